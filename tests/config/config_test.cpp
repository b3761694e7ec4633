/*
 * Saves and loads NUVGRB camera records through real files and compares the outcome with expected
 * XML text, field values and return codes. A test builds a record in WideConfig or NarrowConfig,
 * whose '#' fill reveals which text slots a load touched, then calls the library and inspects the
 * file or the record. Reader tests start from one complete XML document or a few INI lines, change
 * a piece, write the result into the fixture's temporary folder and load it. The expectations also
 * pin down the order in which the XML is read, because a load that fails part-way keeps the values
 * read so far and the defaults for the rest. The last tests cover state outside the record:
 * working folder, decimal separator and COM apartment.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nuvgrb/NUVGRB.h"
#include "nuvgrb/NUVGRB_config.h"
#include "tv_test.h"

namespace {

constexpr uint32_t kOk = 0;
// Expected for a null argument in either direction, and for loading a file that does not exist.
constexpr uint32_t kInvalidParameter = 5;
// Expected when a file cannot be created or written, is a directory, FIFO or device, is too large,
// or is XML with a required part missing or a malformed gain.
constexpr uint32_t kFailed = 255;

// Converts UTF-8 to the UTF-16 names and texts the W functions take. Passing -1 makes the first
// call count the terminating NUL as well, so n is one more than the text length: "a.cxf" gives n =
// 6, and the final resize trims the string back to 5.
std::u16string U16(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::u16string w(static_cast<size_t>(n), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  w.resize(static_cast<size_t>(n - 1));
  return w;
}

// Binary mode keeps line ends and byte counts as they are on disk. A file that cannot be opened
// yields an empty string rather than an error, so a wrong path surfaces in the caller's
// comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces whatever the file held. The temporary stream is closed at the end of the statement, so
// the bytes are in the file before the caller's next call opens it. A string_view carries its
// length, which lets embedded NUL bytes through.
void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A wide record with four caller-owned text buffers; not copyable, since the
// record points into it.
struct WideConfig {
  static constexpr uint32_t kCap = 260;
  // The arrays hold 260 units whatever Size the record is given, so a test can announce a smaller
  // capacity and then look beyond it for stray writes.
  char16_t text[4][kCap];
  NUVGRB_CameraParamsW p;

  // The size argument sets just the capacity announced in the record. Zeroing the whole record
  // first makes padding and unnamed bytes defined, which the byte comparisons in the round-trip
  // test depend on.
  explicit WideConfig(uint32_t size = kCap) {
    std::memset(&p, 0, sizeof p);
    for (auto& t : text) {
      // '#' marks units nobody has written. The NUL in the last unit keeps Get inside the array
      // for an untouched slot, which therefore reads as 259 '#' characters, and that is also what
      // a save writes for slots a test leaves unset.
      std::fill(std::begin(t), std::end(t), u'#');
      t[kCap - 1] = u'\0';
    }
    p.Manufacturer = {text[0], size};
    p.Model = {text[1], size};
    p.Description = {text[2], size};
    p.Alias = {text[3], size};
  }
  WideConfig(const WideConfig&) = delete;
  WideConfig& operator=(const WideConfig&) = delete;

  // Slots 0 to 3 are Manufacturer, Model, Description and Alias. There is no bounds check: the
  // text may have at most 259 units so that the NUL still fits. The announced Size is left as it
  // was.
  void Set(int slot, const std::u16string& s) {
    std::copy(s.begin(), s.end(), text[slot]);
    text[slot][s.size()] = u'\0';
  }
  std::u16string Get(int slot) const { return text[slot]; }
};

// The char counterpart of WideConfig for the A functions, with the same '#' fill and the same ban
// on copying, since the record points into its own arrays. Capacities count bytes here, so a
// non-ASCII character takes up more than one.
struct NarrowConfig {
  static constexpr uint32_t kCap = 260;
  char text[4][kCap];
  NUVGRB_CameraParamsA p;

  explicit NarrowConfig(uint32_t size = kCap) {
    std::memset(&p, 0, sizeof p);
    for (auto& t : text) {
      std::fill(std::begin(t), std::end(t), '#');
      t[kCap - 1] = '\0';
    }
    p.Manufacturer = {text[0], size};
    p.Model = {text[1], size};
    p.Description = {text[2], size};
    p.Alias = {text[3], size};
  }
  NarrowConfig(const NarrowConfig&) = delete;
  NarrowConfig& operator=(const NarrowConfig&) = delete;

  // strcpy adds the NUL itself, so the UTF-8 text may be at most 259 bytes long.
  void Set(int slot, const std::string& s) { std::strcpy(text[slot], s.c_str()); }
  std::string Get(int slot) const { return text[slot]; }
};

// Distinct values in every field the file holds.
void FillAllFields(NUVGRB_CameraParamsW* p) {
  NUVGRB_RawPixelInfo& rpi = p->RawPixelInfo;
  NUVGRB_CameraDataEx& cd = rpi.cameraData;
  cd.WidthPreValid = 11;
  cd.Width = 1280;
  cd.WidthPostValid = 12;
  cd.HeightPreValid = 13;
  cd.Height = 1024;
  cd.HeightPostValid = 14;
  cd.BitDepth = 10;
  cd.Packed = 1;
  // The order is Channels {Count, Order, Output, Direction[2]}, then Taps {Count, Output,
  // Direction[4]}. The directions mix 0 and 1 so that swapped indexes would change the result.
  cd.TapConfig = {{2, 3, 1, {1, 0}}, {4, 2, {1, 0, 1, 1}}};
  cd.SwapTaps = 1;
  cd.IgnoreDVAL = 1;
  cd.InvertDVAL = 0;
  cd.InvertLVAL = 1;
  cd.InvertFVAL = 1;
  cd.LineScan = 1;
  rpi.BayerPattern = 1;
  rpi.BayerStart = 3;
  // Covers a small negative value and both ends of a signed byte, 127 and -128.
  rpi.RedOffset = -5;
  rpi.GreenOffset = 127;
  rpi.BlueOffset = -128;
  rpi.RedGain = 1.5;
  // 0.1 has no exact binary form and 1e-7 needs an exponent, so the pair tests that the gains are
  // written in short form ("0.1", "1e-07") and still read back to the same value.
  rpi.GreenGain = 0.1;
  rpi.BlueGain = 1e-7;
  // The largest unsigned value appears in the file as -1, because strobes are written as signed
  // numbers; reading -1 back has to restore 0xFFFFFFFF.
  p->Strobes = {{0xFFFFFFFFu, 2, 5, 9}};
  // The second member, 0 here, has no element in the file. The others follow in the order
  // PulseLimited, PulseCount, PulseGranularity, MasterWidth, MasterPeriod, SlaveWidth, SlaveDelay.
  p->PulseGenerator = {1, 0, 500, 3, 40, 100, 20, 7};
  p->BaudRate = 115200;
}

// ---------------------------------------------------------------------------
// Writer

class ConfigFiles : public testing::Test {
 protected:
  // GoogleTest constructs the fixture anew for each test, so this initialiser asks for a folder
  // once per test.
  std::string dir_ = tv::test::MakeTempDir();
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
};

using ConfigWriter = ConfigFiles;

// Every element of the file with its parent path, id and text, in document order.
std::vector<std::string> Elements(const std::string& xml) {
  // The default parse options drop the XML declaration and whitespace-only text. That is why the
  // indentation between elements does not appear as text in the rows.
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(xml.c_str()));
  std::vector<std::string> rows;
  // Called by traverse for nodes in document order; returning true continues the walk. Its own
  // rows pointer hides the outer vector of that name and has to be set before traverse runs.
  struct Walker : pugi::xml_tree_walker {
    std::vector<std::string>* rows;
    bool for_each(pugi::xml_node& n) override {
      if (n.type() != pugi::node_element) return true;
      std::string path;
      // Climbs to the root and puts each ancestor's name in front, stopping at the document node,
      // which is not an element. Width thus becomes
      // "CameraParams/RawPixelInfo/CameraData/Width=1280".
      for (pugi::xml_node a = n.parent(); a && a.type() == pugi::node_element; a = a.parent())
        path = std::string(a.name()) + "/" + path;
      std::string row = path + n.name();
      if (n.attribute("id")) row += "#" + std::string(n.attribute("id").value());
      // Only an element whose first child is text gets the "=" part. Containers and empty elements
      // end with their name, so an empty Description and a container look alike in the rows.
      if (n.first_child().type() == pugi::node_pcdata) row += "=" + std::string(n.child_value());
      rows->push_back(row);
      return true;
    }
  } walker;
  walker.rows = &rows;
  doc.traverse(walker);
  return rows;
}

// Checks the file against a full list of rows, so an element that is extra, missing or out of
// place fails the comparison. The markup in slot 0 must be escaped in the file for the parser to
// return it unchanged, and slot 2 tests that an empty text still gets its element.
TEST_F(ConfigWriter, WritesEveryElementInOrderWithOneDeclaration) {
  WideConfig cfg;
  cfg.Set(0, u"Maker & Sons <1>");
  cfg.Set(1, u"M\u00FCller \u20AC");
  cfg.Set(2, u"");
  cfg.Set(3, u"short");
  FillAllFields(&cfg.p);
  const std::string path = Path("a.cxf");
  ASSERT_EQ(NUVGRB_SaveConfigW(U16(path).c_str(), &cfg.p), kOk);
  EXPECT_EQ(NUVGRB_CardLastError(), kOk);

  const std::string xml = ReadFile(path);
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  EXPECT_EQ(xml.substr(0, decl.size()), decl);
  // The search starts at 1 to pass over the declaration at position 0; a second one anywhere would
  // be found.
  EXPECT_EQ(xml.find("<?xml", 1), std::string::npos);
  EXPECT_NE(xml.find("<CameraParams major=\"3\" middle=\"3\" minor=\"2\" build=\"110\">"),
            std::string::npos);

  const std::vector<std::string> expected = {
      "CameraParams",
      "CameraParams/Manufacturer=Maker & Sons <1>",
      "CameraParams/Model=M\xC3\xBCller \xE2\x82\xAC",
      "CameraParams/Description",
      "CameraParams/Alias=short",
      "CameraParams/RawPixelInfo",
      "CameraParams/RawPixelInfo/CameraData",
      "CameraParams/RawPixelInfo/CameraData/WidthPreValid=11",
      "CameraParams/RawPixelInfo/CameraData/Width=1280",
      "CameraParams/RawPixelInfo/CameraData/WidthPostValid=12",
      "CameraParams/RawPixelInfo/CameraData/HeightPreValid=13",
      "CameraParams/RawPixelInfo/CameraData/Height=1024",
      "CameraParams/RawPixelInfo/CameraData/HeightPostValid=14",
      "CameraParams/RawPixelInfo/CameraData/BitDepth=10",
      "CameraParams/RawPixelInfo/CameraData/Packed=1",
      "CameraParams/RawPixelInfo/CameraData/TapConfig",
      "CameraParams/RawPixelInfo/CameraData/TapConfig/Channels",
      "CameraParams/RawPixelInfo/CameraData/TapConfig/Channels/Count=2",
      "CameraParams/RawPixelInfo/CameraData/TapConfig/Channels/Order=3",
      "CameraParams/RawPixelInfo/CameraData/TapConfig/Channels/Output=1",
      "CameraParams/RawPixelInfo/CameraData/TapConfig/Channels/Direction#1=1",
      "CameraParams/RawPixelInfo/CameraData/TapConfig/Channels/Direction#2=0",
      "CameraParams/RawPixelInfo/CameraData/TapConfig/Taps",
      "CameraParams/RawPixelInfo/CameraData/TapConfig/Taps/Count=4",
      "CameraParams/RawPixelInfo/CameraData/TapConfig/Taps/Output=2",
      "CameraParams/RawPixelInfo/CameraData/TapConfig/Taps/Direction#1=1",
      "CameraParams/RawPixelInfo/CameraData/TapConfig/Taps/Direction#2=0",
      "CameraParams/RawPixelInfo/CameraData/TapConfig/Taps/Direction#3=1",
      "CameraParams/RawPixelInfo/CameraData/TapConfig/Taps/Direction#4=1",
      "CameraParams/RawPixelInfo/CameraData/SwapTaps=1",
      "CameraParams/RawPixelInfo/CameraData/IgnoreDVAL=1",
      "CameraParams/RawPixelInfo/CameraData/InvertDVAL=0",
      "CameraParams/RawPixelInfo/CameraData/InvertLVAL=1",
      "CameraParams/RawPixelInfo/CameraData/InvertFVAL=1",
      "CameraParams/RawPixelInfo/CameraData/LineScan=1",
      "CameraParams/RawPixelInfo/BayerPattern=1",
      "CameraParams/RawPixelInfo/BayerStart=3",
      "CameraParams/RawPixelInfo/RedOffset=-5",
      "CameraParams/RawPixelInfo/GreenOffset=127",
      "CameraParams/RawPixelInfo/BlueOffset=-128",
      "CameraParams/RawPixelInfo/RedGain=1.5",
      "CameraParams/RawPixelInfo/GreenGain=0.1",
      "CameraParams/RawPixelInfo/BlueGain=1e-07",
      "CameraParams/Strobes",
      "CameraParams/Strobes/Strobe#1=-1",
      "CameraParams/Strobes/Strobe#2=2",
      "CameraParams/Strobes/Strobe#3=5",
      "CameraParams/Strobes/Strobe#4=9",
      "CameraParams/PulseGenerator",
      "CameraParams/PulseGenerator/PulseLimited=1",
      "CameraParams/PulseGenerator/PulseCount=500",
      "CameraParams/PulseGenerator/PulseGranularity=3",
      "CameraParams/PulseGenerator/MasterWidth=40",
      "CameraParams/PulseGenerator/MasterPeriod=100",
      "CameraParams/PulseGenerator/SlaveWidth=20",
      "CameraParams/PulseGenerator/SlaveDelay=7",
      "CameraParams/BaudRate=115200",
  };
  EXPECT_EQ(Elements(xml), expected);

  // One element per line, each child one level deeper than its parent.
  std::istringstream lines(xml);
  std::string line;
  std::getline(lines, line);  // declaration
  while (std::getline(lines, line)) {
    // The position of the first character that is not a tab equals the number of leading tabs. An
    // empty or tab-only line gives npos, and the ASSERT ends the test before line[depth] would
    // index with it. Indentation by blanks fails too, since '<' must follow the tabs directly.
    size_t depth = line.find_first_not_of('\t');
    ASSERT_NE(depth, std::string::npos);
    EXPECT_EQ(line[depth], '<') << line;
  }
}

// A null buffer and an empty text are different cases: the null one has no element at all, the
// empty one has an element without text. With Manufacturer and Description gone, Model moves up to
// row 1 and Alias to row 2. The model text has 30 characters against an announced Size of 3 and
// must still be complete.
TEST_F(ConfigWriter, NullSlotsAreLeftOutAndLongTextsWrittenWhole) {
  WideConfig cfg(3);  // Size is not consulted when writing
  cfg.p.Manufacturer.Buffer = nullptr;
  cfg.p.Description.Buffer = nullptr;
  cfg.Set(1, u"a model name longer than three");
  cfg.Set(3, u"");
  const std::string path = Path("b.cxf");
  ASSERT_EQ(NUVGRB_SaveConfigW(U16(path).c_str(), &cfg.p), kOk);
  std::vector<std::string> rows = Elements(ReadFile(path));
  ASSERT_GE(rows.size(), 4u);
  EXPECT_EQ(rows[1], "CameraParams/Model=a model name longer than three");
  EXPECT_EQ(rows[2], "CameraParams/Alias");
  EXPECT_EQ(rows[3], "CameraParams/RawPixelInfo");
}

TEST_F(ConfigWriter, ReplacesAnExistingFile) {
  const std::string path = Path("c.cxf");
  // Far longer than the new content, so a save that overwrote from the start without shortening
  // the file would leave a tail of 'x'.
  WriteFile(path, std::string(100000, 'x'));
  WideConfig cfg;
  cfg.p.Manufacturer.Buffer = cfg.p.Model.Buffer = cfg.p.Description.Buffer = cfg.p.Alias.Buffer =
      nullptr;
  ASSERT_EQ(NUVGRB_SaveConfigW(U16(path).c_str(), &cfg.p), kOk);
  const std::string xml = ReadFile(path);
  EXPECT_EQ(xml.find("xxxx"), std::string::npos);
  // 16 is the 15 characters of the closing tag plus the line feed, so the file must end exactly
  // there.
  EXPECT_EQ(xml.substr(xml.size() - 16), "</CameraParams>\n");
}

TEST_F(ConfigWriter, FailureToCreateTheFileIs255) {
  WideConfig cfg;
  EXPECT_EQ(NUVGRB_SaveConfigW(U16(Path("missing/dir/a.cxf")).c_str(), &cfg.p), kFailed);
  // The 255 is a return value alone; the card's last error still reads 0 after it. A null
  // argument, by contrast, is recorded there.
  EXPECT_EQ(NUVGRB_CardLastError(), kOk);
  EXPECT_EQ(NUVGRB_SaveConfigW(U16(dir_).c_str(), &cfg.p), kFailed);
}

// In a child process: a file-size limit makes the write fail half-way through.
TV_CHILD_MAIN(config_save_over_limit) {
  // By default this signal ends the process when a write passes the limit. Ignored, it lets the
  // write fail with an error that the save can report. Both the signal setting and the limit apply
  // to the whole process, hence the child.
  signal(SIGXFSZ, SIG_IGN);
  // The untouched slots alone hold 4 x 259 = 1036 characters, so the save must run into a limit of
  // 200 bytes.
  rlimit limit{200, 200};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
  WideConfig cfg;
  // Exit codes for the waiting test: 0 when the save returned 255, 1 for another result, and 2
  // above when the limit could not be set.
  return NUVGRB_SaveConfigW(U16(args.at(0)).c_str(), &cfg.p) == kFailed ? 0 : 1;
}

TEST_F(ConfigWriter, FailedSaveLeavesTheOldFileWhole) {
  const std::string path = Path("good.cxf");
  WideConfig cfg;
  cfg.Set(0, u"good");
  ASSERT_EQ(NUVGRB_SaveConfigW(U16(path).c_str(), &cfg.p), kOk);
  // Snapshot taken before the child tries to save over the same path. An exit code of 0 says that
  // the save failed as intended, and the equal bytes afterwards say that the failed attempt did
  // not truncate or half replace the file.
  const std::string good = ReadFile(path);

  pid_t child = tv::test::StartChild("config_save_over_limit", {path});
  ASSERT_GT(child, 0);
  EXPECT_EQ(tv::test::WaitChild(child), 0);
  EXPECT_EQ(ReadFile(path), good);
}

TEST_F(ConfigWriter, NarrowFormConvertsNameAndTexts) {
  NarrowConfig cfg;
  cfg.Set(0, "Zei\xC3\x9F");
  cfg.Set(1, "M");
  cfg.Set(2, "D");
  cfg.Set(3, "A");
  // The folder entry is found again by ReadFile under the same UTF-8 bytes, so the A function has
  // to treat its file name as UTF-8, just as it does the texts.
  const std::string path = Path("\xC3\xA4 narrow.cxf");
  ASSERT_EQ(NUVGRB_SaveConfigA(path.c_str(), &cfg.p), kOk);
  std::vector<std::string> rows = Elements(ReadFile(path));
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[1], "CameraParams/Manufacturer=Zei\xC3\x9F");
}

// ---------------------------------------------------------------------------
// Arguments

TEST(ConfigArguments, NullArgumentsAre5AndLeaveTheRecord) {
  WideConfig cfg;
  // A marker value: a load with a null name must return before it fills in the default set-up,
  // which would make this 9600.
  cfg.p.BaudRate = 1234;
  const std::u16string name = U16(tv::test::MakeTempDir() + "/x.cxf");
  EXPECT_EQ(NUVGRB_SaveConfigW(nullptr, &cfg.p), kInvalidParameter);
  EXPECT_EQ(NUVGRB_CardLastError(), kInvalidParameter);
  // The folder exists and the name is usable, so the null record is the sole reason for the error.
  EXPECT_EQ(NUVGRB_SaveConfigW(name.c_str(), nullptr), kInvalidParameter);
  EXPECT_EQ(NUVGRB_SaveConfigW(nullptr, nullptr), kInvalidParameter);
  EXPECT_EQ(NUVGRB_SaveConfigA(nullptr, nullptr), kInvalidParameter);
  EXPECT_EQ(NUVGRB_LoadConfigW(nullptr, &cfg.p), kInvalidParameter);
  EXPECT_EQ(cfg.p.BaudRate, 1234u);
  EXPECT_EQ(NUVGRB_LoadConfigW(name.c_str(), nullptr), kInvalidParameter);
  EXPECT_EQ(NUVGRB_LoadConfigA(nullptr, nullptr), kInvalidParameter);
  EXPECT_EQ(NUVGRB_CardLastError(), kInvalidParameter);
}

// ---------------------------------------------------------------------------
// Reader

void ExpectDefaultSetup(const NUVGRB_CameraParamsW& p, uint32_t baudRate = 9600) {
  // The state shared by a missing file, an oversized file and a file without usable keys. The baud
  // rate is a parameter because the INI route gives 0 where the built-in set-up gives 9600; pulse
  // generator values differ as well and are left to the callers.
  const NUVGRB_CameraDataEx& cd = p.RawPixelInfo.cameraData;
  EXPECT_EQ(cd.Width, 640u);
  EXPECT_EQ(cd.Height, 480u);
  EXPECT_EQ(cd.BitDepth, 8u);
  EXPECT_EQ(cd.WidthPreValid + cd.WidthPostValid + cd.HeightPreValid + cd.HeightPostValid, 0u);
  // 1 is the number reported for the default arrangement, one channel and one tap with all
  // directions 0, as the "None" case of the INI tap tests spells it out.
  EXPECT_EQ(NUVGRB_IsTapConfigPredefined(&cd.TapConfig), 1u);
  EXPECT_EQ(double{p.RawPixelInfo.RedGain}, 1.0);
  EXPECT_EQ(double{p.RawPixelInfo.GreenGain}, 1.0);
  EXPECT_EQ(double{p.RawPixelInfo.BlueGain}, 1.0);
  EXPECT_TRUE(p.RawPixelInfo.LutLevels == nullptr);
  EXPECT_TRUE(p.RawPixelInfo.LutValues == nullptr);
  EXPECT_EQ(p.BaudRate, baudRate);
}

TEST(ConfigReader, MissingFileGives5AndTheDefaultSetup) {
  WideConfig cfg;
  // A null buffer with a non-zero Size is contradictory input; the load is expected to correct
  // Size to 0, even though there is no file to read.
  cfg.p.Model.Buffer = nullptr;
  cfg.p.Model.Size = 77;
  cfg.p.BaudRate = 1;
  NUVGRB_SaveConfigW(nullptr, nullptr);  // card last error 5, to see it unchanged
  const std::u16string name = U16(tv::test::MakeTempDir() + "/none.cxf");
  EXPECT_EQ(NUVGRB_LoadConfigW(name.c_str(), &cfg.p), kInvalidParameter);
  EXPECT_EQ(NUVGRB_CardLastError(), kInvalidParameter);
  ExpectDefaultSetup(cfg.p);
  // These defaults belong to the built-in set-up. An INI file without keys gives other ones:
  // MasterWidth and SlaveWidth 0, PulseGranularity 1.
  const NUVGRB_PulseGenerator& pg = cfg.p.PulseGenerator;
  EXPECT_EQ(pg.MasterWidth, 1u);
  EXPECT_EQ(pg.MasterPeriod, 1u);
  EXPECT_EQ(pg.SlaveWidth, 1u);
  EXPECT_EQ(pg.PulseGranularity, 0u);
  EXPECT_EQ(cfg.p.Manufacturer.Size, 260u);
  EXPECT_TRUE(cfg.p.Manufacturer.Buffer == cfg.text[0]);
  // The '#' is still there: with no file to read, the text buffers are not even emptied.
  EXPECT_EQ(cfg.text[0][0], u'#');
  EXPECT_TRUE(cfg.p.Model.Buffer == nullptr);
  EXPECT_EQ(cfg.p.Model.Size, 0u);
}

// In a child process, whose time-out catches a load that waits for a FIFO's writer.
TV_CHILD_MAIN(config_load_named) {
  // Zero-initialised, so the four text slots have null buffers and Size 0.
  NUVGRB_CameraParamsA params{};
  return NUVGRB_LoadConfigA(args.at(0).c_str(), &params) == kFailed ? 0 : 1;
}

// What is not a file (a FIFO, a device) is refused at once with 255.
TEST(ConfigReader, FifoAndDeviceAreRefusedAtOnce) {
  const std::string fifo = tv::test::MakeTempDir() + "/f.cam";
  // Nobody opens the writing end, so a plain blocking open for reading would wait forever.
  // /dev/zero is the opposite trap: it opens at once but has no end to read up to.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    const pid_t child = tv::test::StartChild("config_load_named", {path});
    ASSERT_GT(child, 0);
    // A child that hangs in the load runs into the 20 seconds and fails here instead of stalling
    // the whole test run.
    EXPECT_EQ(tv::test::WaitChild(child, std::chrono::seconds(20)), 0) << path;
  }
}

TEST(ConfigReader, RoundTripOfEveryField) {
  const std::string path = tv::test::MakeTempDir() + "/rt.cxf";
  WideConfig out;
  out.Set(0, u"Maker \u00E9\u6F22");
  out.Set(1, u"Model");
  out.Set(2, u"multi\nline");
  out.Set(3, u"");
  FillAllFields(&out.p);
  // Reserved bytes and the two LUT pointers have no place in the file. They are set to non-zero
  // values here so that the comparison below can tell that a load returns zeros and null, not what
  // was saved.
  std::memset(out.p.RawPixelInfo.Reserved, 0x5A, 8);
  int32_t lut[4];
  out.p.RawPixelInfo.LutLevels = out.p.RawPixelInfo.LutValues = lut;
  ASSERT_EQ(NUVGRB_SaveConfigW(U16(path).c_str(), &out.p), kOk);

  WideConfig in;
  ASSERT_EQ(NUVGRB_LoadConfigW(U16(path).c_str(), &in.p), kOk);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(in.Get(i), out.Get(i)) << i;
  // An XML load leaves Size at the announced capacity. The INI route replaces it with the length
  // stored.
  EXPECT_EQ(in.p.Manufacturer.Size, 260u);
  EXPECT_EQ(in.p.Alias.Size, 260u);

  // Starts from the saved record and resets just the members the file does not carry. memcmp then
  // compares whole structures, including bytes without a name, so a new field that is not saved
  // and loaded makes this fail once FillAllFields sets it.
  NUVGRB_CameraParamsW expected = out.p;
  std::memset(expected.RawPixelInfo.Reserved, 0, 8);
  expected.RawPixelInfo.LutLevels = expected.RawPixelInfo.LutValues = nullptr;
  EXPECT_EQ(std::memcmp(&in.p.RawPixelInfo, &expected.RawPixelInfo, sizeof expected.RawPixelInfo),
            0);
  EXPECT_EQ(std::memcmp(&in.p.Strobes, &expected.Strobes, sizeof expected.Strobes), 0);
  EXPECT_EQ(
      std::memcmp(&in.p.PulseGenerator, &expected.PulseGenerator, sizeof expected.PulseGenerator),
      0);
  EXPECT_EQ(in.p.BaudRate, expected.BaudRate);
}

TEST(ConfigReader, TextsWithMarkupAndControlCharactersComeBackUnchanged) {
  const std::string path = tv::test::MakeTempDir() + "/ctl.cxf";
  WideConfig out;
  out.Set(0, u"<a href=\"x\">&amp;</a>");
  // XML parsers turn a raw CR or CR LF into a single LF, so the carriage returns come back only if
  // the writer encodes them.
  out.Set(1, u"tab\there\r\nCR\rLF\n");
  // XML 1.0 does not allow these characters in a document, not even as character references, so
  // the library needs a way of its own to carry them. The test fixes just the round trip, not the
  // form in the file.
  out.Set(2, u"\x01\x1F control");
  // Guards against trimming of leading and trailing blanks.
  out.Set(3, u"  padded  ");
  ASSERT_EQ(NUVGRB_SaveConfigW(U16(path).c_str(), &out.p), kOk);
  WideConfig in;
  ASSERT_EQ(NUVGRB_LoadConfigW(U16(path).c_str(), &in.p), kOk);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(in.Get(i), out.Get(i)) << i;
}

TEST(ConfigReader, NarrowRoundTrip) {
  const std::string path = tv::test::MakeTempDir() + "/n\xC3\xA4rrow.cxf";
  NarrowConfig out;
  out.Set(0, "Zei\xC3\x9F");
  out.Set(1, "m");
  out.Set(2, "d");
  out.Set(3, "a");
  out.p.BaudRate = 57600;
  ASSERT_EQ(NUVGRB_SaveConfigA(path.c_str(), &out.p), kOk);
  NarrowConfig in;
  ASSERT_EQ(NUVGRB_LoadConfigA(path.c_str(), &in.p), kOk);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(in.Get(i), out.Get(i)) << i;
  EXPECT_EQ(in.p.BaudRate, 57600u);
}

TEST(ConfigReader, DrivePathsNameTheSameFileAsTheFileFunctions) {
  // Drive C: is the folder "c" below the state folder. mkdir has to succeed, so the test needs a
  // state folder in which "c" does not exist yet.
  ASSERT_EQ(mkdir((tv::test::StateDir() + "/c").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tv::test::StateDir() + "/c/cams").c_str(), 0755), 0);
  WideConfig out;
  out.p.BaudRate = 38400;
  ASSERT_EQ(NUVGRB_SaveConfigW(u"c:\\cams\\a.cxf", &out.p), kOk);
  EXPECT_NE(ReadFile(tv::test::StateDir() + "/c/cams/a.cxf").find("<BaudRate>38400</BaudRate>"),
            std::string::npos);
  WideConfig in;
  // Same file, other spelling: upper-case drive letter and forward slashes, against lower case and
  // backslashes in the save.
  ASSERT_EQ(NUVGRB_LoadConfigW(u"C:/cams/a.cxf", &in.p), kOk);
  EXPECT_EQ(in.p.BaudRate, 38400u);
}

// A complete camera file; the reader tests change one piece of it at a time.
// The numbered elements stand out of id order on purpose.
const std::string kFullDoc = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<CameraParams major="3" middle="3" minor="2" build="110">
  <Manufacturer>Maker</Manufacturer>
  <Model>M-1</Model>
  <Description>A camera</Description>
  <Alias>cam</Alias>
  <RawPixelInfo>
    <CameraData>
      <WidthPreValid>1</WidthPreValid>
      <Width>1024</Width>
      <WidthPostValid>2</WidthPostValid>
      <HeightPreValid>3</HeightPreValid>
      <Height>768</Height>
      <HeightPostValid>4</HeightPostValid>
      <BitDepth>12</BitDepth>
      <Packed>1</Packed>
      <TapConfig>
        <Channels>
          <Count>2</Count>
          <Order>0</Order>
          <Output>1</Output>
          <Direction id="2">1</Direction>
          <Direction id="1">0</Direction>
        </Channels>
        <Taps>
          <Count>2</Count>
          <Output>0</Output>
          <Direction id="4">1</Direction>
          <Direction id="3">0</Direction>
          <Direction id="2">1</Direction>
          <Direction id="1">0</Direction>
        </Taps>
      </TapConfig>
      <SwapTaps>1</SwapTaps>
      <IgnoreDVAL>1</IgnoreDVAL>
      <InvertDVAL>0</InvertDVAL>
      <InvertLVAL>1</InvertLVAL>
      <InvertFVAL>0</InvertFVAL>
      <LineScan>1</LineScan>
    </CameraData>
    <BayerPattern>1</BayerPattern>
    <BayerStart>2</BayerStart>
    <RedOffset>-5</RedOffset>
    <GreenOffset>6</GreenOffset>
    <BlueOffset>-7</BlueOffset>
    <RedGain>1.5</RedGain>
    <GreenGain>0.75</GreenGain>
    <BlueGain>2</BlueGain>
  </RawPixelInfo>
  <Strobes>
    <Strobe id="4">9</Strobe>
    <Strobe id="3">-1</Strobe>
    <Strobe id="2">2</Strobe>
    <Strobe id="1">1</Strobe>
  </Strobes>
  <PulseGenerator>
    <PulseLimited>1</PulseLimited>
    <PulseCount>20</PulseCount>
    <PulseGranularity>3</PulseGranularity>
    <MasterWidth>5</MasterWidth>
    <MasterPeriod>10</MasterPeriod>
    <SlaveWidth>2</SlaveWidth>
    <SlaveDelay>4</SlaveDelay>
  </PulseGenerator>
  <BaudRate>115200</BaudRate>
</CameraParams>
)";

// kFullDoc with the text of the first <name> element replaced.
std::string WithText(std::string doc, const std::string& name, const std::string& text) {
  // The search includes the closing '>', so "Width" does not match <WidthPreValid>, but elements
  // with attributes, such as the numbered ones, cannot be found this way. Of several elements with
  // one name, such as Count, the first is changed. The new text goes in unescaped.
  const std::string open = "<" + name + ">", close = "</" + name + ">";
  size_t b = doc.find(open);
  size_t e = doc.find(close, b);
  EXPECT_NE(b, std::string::npos) << name;
  // e - b - open.size() is the length of the old text: for <Width>1024</Width> that is 11 - 7 = 4.
  return doc.replace(b + open.size(), e - b - open.size(), text);
}

// kFullDoc without the first <name> element.
std::string Without(std::string doc, const std::string& name) {
  // Removes both tags and everything between them, so naming a container such as Strobes takes its
  // children along. For <Width>1024</Width> the erased length is 11 + 8 = 19. As doc is a copy,
  // the shared document stays intact.
  const std::string open = "<" + name + ">", close = "</" + name + ">";
  size_t b = doc.find(open);
  size_t e = doc.find(close, b);
  EXPECT_NE(b, std::string::npos) << name;
  return doc.erase(b, e + close.size() - b);
}

class ConfigXmlReader : public ConfigFiles {
 protected:
  // Rewrites the same file on each call, so a test can load several documents one after the other.
  // Texts arrive in the buffers of the caller's record, which must outlive the call.
  uint32_t LoadDoc(const std::string& doc, NUVGRB_CameraParamsW* p) {
    const std::string path = Path("r.cxf");
    WriteFile(path, doc);
    return NUVGRB_LoadConfigW(U16(path).c_str(), p);
  }
};

// The numbered elements stand in descending id order, so reading them by position would fill the
// arrays backwards. The first Strobe in the document has id 4 and value 9 and must end up in
// Strobe[3].
TEST_F(ConfigXmlReader, ReadsEveryValueAndSelectsNumberedElementsById) {
  WideConfig cfg;
  ASSERT_EQ(LoadDoc(kFullDoc, &cfg.p), kOk);
  EXPECT_EQ(cfg.Get(0), u"Maker");
  EXPECT_EQ(cfg.Get(1), u"M-1");
  EXPECT_EQ(cfg.Get(2), u"A camera");
  EXPECT_EQ(cfg.Get(3), u"cam");
  const NUVGRB_RawPixelInfo& rpi = cfg.p.RawPixelInfo;
  const NUVGRB_CameraDataEx& cd = rpi.cameraData;
  EXPECT_EQ(cd.WidthPreValid, 1u);
  EXPECT_EQ(cd.Width, 1024u);
  EXPECT_EQ(cd.WidthPostValid, 2u);
  EXPECT_EQ(cd.HeightPreValid, 3u);
  EXPECT_EQ(cd.Height, 768u);
  EXPECT_EQ(cd.HeightPostValid, 4u);
  EXPECT_EQ(cd.BitDepth, 12u);
  EXPECT_EQ(cd.Packed, 1u);
  // Stands in for separate checks of the tap counts, the channel order and the tap directions. 14
  // differs from the 1 of the default arrangement, so the values really came from the document.
  EXPECT_EQ(NUVGRB_IsTapConfigPredefined(&cd.TapConfig), 14u);
  EXPECT_EQ(cd.TapConfig.Channels.Output, 1u);
  EXPECT_EQ(cd.TapConfig.Channels.Direction[0], 0u);
  EXPECT_EQ(cd.TapConfig.Channels.Direction[1], 1u);
  EXPECT_EQ(cd.SwapTaps, 1u);
  EXPECT_EQ(cd.IgnoreDVAL, 1u);
  EXPECT_EQ(cd.InvertDVAL, 0u);
  EXPECT_EQ(cd.InvertLVAL, 1u);
  EXPECT_EQ(cd.InvertFVAL, 0u);
  EXPECT_EQ(cd.LineScan, 1u);
  EXPECT_EQ(rpi.BayerPattern, 1u);
  EXPECT_EQ(rpi.BayerStart, 2u);
  EXPECT_EQ(rpi.RedOffset, -5);
  EXPECT_EQ(rpi.GreenOffset, 6);
  EXPECT_EQ(rpi.BlueOffset, -7);
  EXPECT_EQ(double{rpi.RedGain}, 1.5);
  EXPECT_EQ(double{rpi.GreenGain}, 0.75);
  EXPECT_EQ(double{rpi.BlueGain}, 2.0);
  EXPECT_EQ(cfg.p.Strobes.Strobe[0], 1u);
  EXPECT_EQ(cfg.p.Strobes.Strobe[1], 2u);
  EXPECT_EQ(cfg.p.Strobes.Strobe[2], 0xFFFFFFFFu);
  EXPECT_EQ(cfg.p.Strobes.Strobe[3], 9u);
  const NUVGRB_PulseGenerator& pg = cfg.p.PulseGenerator;
  EXPECT_EQ(pg.PulseLimited, 1u);
  EXPECT_EQ(pg.PulseCount, 20u);
  EXPECT_EQ(pg.PulseGranularity, 3u);
  EXPECT_EQ(pg.MasterWidth, 5u);
  EXPECT_EQ(pg.MasterPeriod, 10u);
  EXPECT_EQ(pg.SlaveWidth, 2u);
  EXPECT_EQ(pg.SlaveDelay, 4u);
  EXPECT_EQ(cfg.p.BaudRate, 115200u);
}

// Integers are read with automatic base and stored in their field's width.
struct IntegerCase {
  // Becomes the last part of the test's name, so it must be unique within the table and consist of
  // letters and digits.
  const char* name;
  const char* element;
  const char* text;
  // 64 bits wide so that one column can hold both 4294967295 from an unsigned field and -128 from
  // a signed one.
  int64_t expected;
};

// GoogleTest finds this by argument-dependent lookup, which requires it to be in the namespace of
// the type. Without it a failing case would be reported as a dump of the structure's bytes.
void PrintTo(const IntegerCase& c, std::ostream* os) {
  *os << c.name;
}

class ConfigXmlIntegers : public ConfigXmlReader, public testing::WithParamInterface<IntegerCase> {
 protected:
  // Knows just the elements used in the table below; a case for another element needs a line here,
  // or it fails by name. Returning the field through int64_t keeps its own width and sign: "-1"
  // reads as 4294967295 from BitDepth but would be -1 from RedOffset.
  static int64_t Field(const NUVGRB_CameraParamsW& p, const std::string& element) {
    if (element == "BitDepth") return p.RawPixelInfo.cameraData.BitDepth;
    if (element == "SwapTaps") return p.RawPixelInfo.cameraData.SwapTaps;
    if (element == "BayerStart") return p.RawPixelInfo.BayerStart;
    if (element == "RedOffset") return p.RawPixelInfo.RedOffset;
    if (element == "PulseCount") return p.PulseGenerator.PulseCount;
    if (element == "BaudRate") return p.BaudRate;
    ADD_FAILURE() << element;
    return -1;
  }
};

// The base follows the prefix, and reading stops at the first character that does not fit: "010"
// is 8, "0x10" is 16, "12abc" is 12 and "08" is 0, since 8 is no octal digit. Text without a
// number gives 0, and the load still succeeds.
TEST_P(ConfigXmlIntegers, ReadsTheText) {
  WideConfig cfg;
  ASSERT_EQ(LoadDoc(WithText(kFullDoc, GetParam().element, GetParam().text), &cfg.p), kOk);
  EXPECT_EQ(Field(cfg.p, GetParam().element), GetParam().expected);
}

// Values are read with 64 bits and then cut to the field: 258 becomes 2 in a byte, 65537 becomes 1
// in a word, and -129 becomes 127 in a signed byte. Numbers beyond 64 bits are clamped before the
// cut. The largest value ends in ones, giving 4294967295 or, as a signed byte, -1; the smallest
// signed value ends in zeros, giving 0.
INSTANTIATE_TEST_SUITE_P(
    Texts, ConfigXmlIntegers,
    testing::Values(
        IntegerCase{"Octal", "BitDepth", "010", 8}, IntegerCase{"Hex", "BitDepth", "0x10", 16},
        IntegerCase{"HexUpper", "BitDepth", "0X1f", 31},
        IntegerCase{"TrailingLetters", "BitDepth", "12abc", 12},
        IntegerCase{"NoNumber", "BitDepth", "abc", 0}, IntegerCase{"Empty", "BitDepth", "", 0},
        IntegerCase{"MinusOne", "BitDepth", "-1", 4294967295},
        IntegerCase{"LeadingSpaceAndPlus", "BitDepth", " \t\n+24", 24},
        IntegerCase{"BadOctalDigit", "BitDepth", "08", 0},
        IntegerCase{"HexPrefixWithoutDigits", "BitDepth", "0xg", 0},
        IntegerCase{"TooLargeFor64Bits", "BitDepth", "99999999999999999999", 4294967295},
        IntegerCase{"LowBitsOf64", "BitDepth", "0x100000010", 16},
        IntegerCase{"FlagStoredAsRead", "SwapTaps", "7", 7},
        IntegerCase{"ByteKeepsLowBits", "BayerStart", "258", 2},
        IntegerCase{"WordKeepsLowBits", "PulseCount", "65537", 1},
        IntegerCase{"NegativeWord", "PulseCount", "-2", 65534},
        IntegerCase{"BaudRateHex", "BaudRate", "0x1C200", 115200},
        IntegerCase{"SignedNegative", "RedOffset", "-128", -128},
        IntegerCase{"SignedWrapsToLowByte", "RedOffset", "255", -1},
        IntegerCase{"SignedBelowByte", "RedOffset", "-129", 127},
        IntegerCase{"SignedTooLarge", "RedOffset", "99999999999999999999", -1},
        IntegerCase{"SignedTooSmall", "RedOffset", "-99999999999999999999", 0},
        IntegerCase{"SignedHex", "RedOffset", "-0x10", -16}),
    [](const auto& info) { return info.param.name; });

struct GainCase {
  const char* name;
  const char* text;  // nullptr: the element is missing
  uint32_t status;
  // Compared only when status is kOk; the failing cases just put 0 here.
  double expected;
};

void PrintTo(const GainCase& c, std::ostream* os) {
  *os << c.name;
}

class ConfigXmlGains : public ConfigXmlReader, public testing::WithParamInterface<GainCase> {};

// RedGain comes before the changed element and BlueGain after it, so the two bracket the point at
// which a failing load stops.
TEST_P(ConfigXmlGains, ReadsOrFails) {
  const GainCase& c = GetParam();
  const std::string doc =
      c.text ? WithText(kFullDoc, "GreenGain", c.text) : Without(kFullDoc, "GreenGain");
  WideConfig cfg;
  ASSERT_EQ(LoadDoc(doc, &cfg.p), c.status);
  EXPECT_EQ(double{cfg.p.RawPixelInfo.RedGain}, 1.5);
  if (c.status == kOk) {
    EXPECT_EQ(double{cfg.p.RawPixelInfo.GreenGain}, c.expected);
    EXPECT_EQ(double{cfg.p.RawPixelInfo.BlueGain}, 2.0);
    EXPECT_EQ(cfg.p.BaudRate, 115200u);
  } else {
    // The read stops at the gain: what follows keeps the default set-up.
    EXPECT_EQ(double{cfg.p.RawPixelInfo.BlueGain}, 1.0);
    EXPECT_EQ(cfg.p.Strobes.Strobe[0], 0u);
    EXPECT_EQ(cfg.p.BaudRate, 9600u);
  }
}

// Gains are stricter than integers: blanks around the number are accepted, but an empty text,
// trailing letters, a comma, infinity or an exponent out of range makes the load fail. A missing
// element is no failure and gives 0.0, so "Missing" and "Empty" have different results.
INSTANTIATE_TEST_SUITE_P(
    Texts, ConfigXmlGains,
    testing::Values(GainCase{"Decimal", "0.25", kOk, 0.25}, GainCase{"Integer", "3", kOk, 3.0},
                    GainCase{"Spaces", "  2.5 \n", kOk, 2.5}, GainCase{"Signs", "-0.5", kOk, -0.5},
                    GainCase{"Exponent", "1e-3", kOk, 0.001},
                    GainCase{"LeadingPoint", ".5", kOk, 0.5},
                    GainCase{"Missing", nullptr, kOk, 0.0}, GainCase{"Letters", "abc", kFailed, 0},
                    GainCase{"Empty", "", kFailed, 0}, GainCase{"DecimalComma", "1,5", kFailed, 0},
                    GainCase{"TrailingLetters", "1.5x", kFailed, 0},
                    GainCase{"Infinity", "inf", kFailed, 0},
                    GainCase{"HugeExponent", "1e999", kFailed, 0}),
    [](const auto& info) { return info.param.name; });

// The default of 640 survives only where reading stopped before the element was reached. A load
// that runs through stores 0 for an absent number.
TEST_F(ConfigXmlReader, MissingElementGivesZeroNotTheDefault) {
  WideConfig cfg;
  ASSERT_EQ(LoadDoc(Without(kFullDoc, "Width"), &cfg.p), kOk);
  EXPECT_EQ(cfg.p.RawPixelInfo.cameraData.Width, 0u);
  EXPECT_EQ(cfg.p.RawPixelInfo.cameraData.Height, 768u);
}

TEST_F(ConfigXmlReader, MissingTextElementGivesEmptyText) {
  WideConfig cfg;
  ASSERT_EQ(LoadDoc(Without(kFullDoc, "Model"), &cfg.p), kOk);
  EXPECT_EQ(cfg.Get(1), u"");
  EXPECT_EQ(cfg.p.Model.Size, 260u);
}

// Unlike a missing number, a missing Strobes container ends the load. What precedes it (texts,
// camera data, gains) has the document's values, while strobes, pulse generator and baud rate keep
// the defaults, such as 9600 instead of 115200.
TEST_F(ConfigXmlReader, MissingStrobesFailsAfterTheGains) {
  WideConfig cfg;
  ASSERT_EQ(LoadDoc(Without(kFullDoc, "Strobes"), &cfg.p), kFailed);
  EXPECT_EQ(cfg.p.RawPixelInfo.cameraData.Width, 1024u);
  EXPECT_EQ(double{cfg.p.RawPixelInfo.BlueGain}, 2.0);
  for (uint32_t s : cfg.p.Strobes.Strobe) EXPECT_EQ(s, 0u);
  EXPECT_EQ(cfg.p.PulseGenerator.PulseCount, 0u);
  EXPECT_EQ(cfg.p.PulseGenerator.MasterWidth, 1u);
  EXPECT_EQ(cfg.p.PulseGenerator.MasterPeriod, 1u);
  EXPECT_EQ(cfg.p.PulseGenerator.SlaveWidth, 1u);
  EXPECT_EQ(cfg.p.BaudRate, 9600u);
  EXPECT_EQ(cfg.Get(0), u"Maker");
}

// The same kind of stop, but earlier: Packed has been read, while SwapTaps, which is 1 in the
// document, remains 0 and the gains remain 1.0.
TEST_F(ConfigXmlReader, MissingTapConfigFailsAfterPacked) {
  WideConfig cfg;
  ASSERT_EQ(LoadDoc(Without(kFullDoc, "TapConfig"), &cfg.p), kFailed);
  const NUVGRB_CameraDataEx& cd = cfg.p.RawPixelInfo.cameraData;
  EXPECT_EQ(cd.BitDepth, 12u);
  EXPECT_EQ(cd.Packed, 1u);
  EXPECT_EQ(NUVGRB_IsTapConfigPredefined(&cd.TapConfig), 1u);
  EXPECT_EQ(cd.SwapTaps, 0u);
  EXPECT_EQ(double{cfg.p.RawPixelInfo.RedGain}, 1.0);
  EXPECT_EQ(cfg.p.BaudRate, 9600u);
}

TEST_F(ConfigXmlReader, XmlWithoutAnyCameraElementsFails) {
  WideConfig cfg;
  // Well-formed XML is treated as a camera document whatever its elements are called; it does not
  // fall back to the INI reader, which would have returned success with its defaults.
  EXPECT_EQ(LoadDoc("<Other><x/></Other>", &cfg.p), kFailed);
  EXPECT_EQ(cfg.p.RawPixelInfo.cameraData.Width, 0u);  // read as missing before the failure
}

TEST_F(ConfigXmlReader, FirstOfTwoElementsCounts) {
  std::string doc = kFullDoc;
  // Inserted in front of the existing element, so the document holds 333 first and 1024 second.
  doc.insert(doc.find("<Width>"), "<Width>333</Width>");
  WideConfig cfg;
  ASSERT_EQ(LoadDoc(doc, &cfg.p), kOk);
  EXPECT_EQ(cfg.p.RawPixelInfo.cameraData.Width, 333u);
}

TEST_F(ConfigXmlReader, VersionAndRootNameAreNotChecked) {
  std::string doc = kFullDoc;
  // 9 is the length of major="3", quotes included.
  doc.replace(doc.find("major=\"3\""), 9, "major=\"99\"");
  WideConfig a;
  ASSERT_EQ(LoadDoc(doc, &a.p), kOk);
  EXPECT_EQ(a.p.BaudRate, 115200u);

  doc = kFullDoc;
  const size_t open = doc.find("<CameraParams");
  // Replaces the opening tag up to and including its '>', which drops the version attributes too.
  // The closing tag has to be renamed with it: mismatched tags are not XML, and the text would be
  // read as an INI file.
  doc.replace(open, doc.find('>', open) + 1 - open, "<Setup>");
  doc.replace(doc.find("</CameraParams>"), 15, "</Setup>");
  WideConfig b;
  ASSERT_EQ(LoadDoc(doc, &b.p), kOk);
  EXPECT_EQ(b.p.BaudRate, 115200u);
}

TEST_F(ConfigXmlReader, TextSlotsByCapacity) {
  const std::string doc = WithText(kFullDoc, "Manufacturer", "abcdefghij");
  // Four units hold three characters and the NUL, so "abcdefghij" is cut to "abc". The '#' at
  // index 4 proves that writing ended at the announced capacity although the array goes on.
  WideConfig small(4);
  ASSERT_EQ(LoadDoc(doc, &small.p), kOk);
  EXPECT_EQ(small.Get(0), u"abc");
  EXPECT_EQ(small.text[0][4], u'#');
  EXPECT_EQ(small.p.Manufacturer.Size, 4u);

  // Room for the NUL alone: the text becomes empty, which differs from capacity 0 below, where the
  // buffer is not touched.
  WideConfig one(1);
  ASSERT_EQ(LoadDoc(doc, &one.p), kOk);
  EXPECT_EQ(one.Get(0), u"");
  EXPECT_EQ(one.text[0][1], u'#');

  // No room even for the NUL: nothing is written, however long the text.
  WideConfig none(0);
  ASSERT_EQ(LoadDoc(doc, &none.p), kOk);
  EXPECT_EQ(none.text[0][0], u'#');
  EXPECT_EQ(none.p.Manufacturer.Size, 0u);

  // A slot without a buffer is skipped and its Size corrected to 0, while the load as a whole
  // succeeds. The array it used to point to must keep its '#'.
  WideConfig unset;
  unset.p.Alias.Buffer = nullptr;
  unset.p.Alias.Size = 100;
  ASSERT_EQ(LoadDoc(doc, &unset.p), kOk);
  EXPECT_TRUE(unset.p.Alias.Buffer == nullptr);
  EXPECT_EQ(unset.p.Alias.Size, 0u);
  EXPECT_EQ(unset.text[3][0], u'#');
}

TEST_F(ConfigXmlReader, NarrowTextsAreCutByCapacity) {
  const std::string path = Path("n.cxf");
  WriteFile(path, WithText(kFullDoc, "Manufacturer", "abcdefghij"));
  // Capacity counts bytes in this form: four characters plus the NUL.
  NarrowConfig cfg(5);
  ASSERT_EQ(NUVGRB_LoadConfigA(path.c_str(), &cfg.p), kOk);
  EXPECT_EQ(cfg.Get(0), "abcd");
  NarrowConfig none(0);
  ASSERT_EQ(NUVGRB_LoadConfigA(path.c_str(), &none.p), kOk);
  EXPECT_EQ(none.text[0][0], '#');
}

TEST_F(ConfigXmlReader, DirectoryIs255) {
  WideConfig cfg;
  // A directory exists but cannot be read as a file, so the result is 255 and not the 5 of a
  // missing file.
  EXPECT_EQ(NUVGRB_LoadConfigW(U16(dir_).c_str(), &cfg.p), kFailed);
}

// ---------------------------------------------------------------------------
// The older INI camera file

class ConfigIniReader : public ConfigFiles {
 protected:
  // The text is written byte for byte, so tests choose their own line ends. Being neither XML nor
  // oversized, it reaches the INI reader.
  uint32_t LoadIni(const std::string& text, NUVGRB_CameraParamsW* p) {
    const std::string path = Path("old.cam");
    WriteFile(path, text);
    return NUVGRB_LoadConfigW(U16(path).c_str(), p);
  }
};

TEST_F(ConfigIniReader, MapsEveryKey) {
  WideConfig cfg(100);
  // The INI form has no key for the alias. An earlier text must not survive the load, so the slot
  // is emptied and its Size set to 0.
  cfg.Set(3, u"alias before");
  // Several values are chosen to show a conversion. IgnoreDV=5 and InvertFV=2 become 1, while
  // LineScan=2 is kept as 2. BayerMode=258 is 1 x 256 + 2 and yields pattern 1 and start 2.
  // PulseCount=65538 is cut to a word and leaves 2.
  ASSERT_EQ(LoadIni("[Camera]\r\n"
                    "Manufacturer=ABC\r\n"
                    "Model=Cam 2\r\n"
                    "Description=old file\r\n"
                    "[Video]\r\n"
                    "HBlankStart=1\r\nXRes=1024\r\nHBlankEnd=2\r\n"
                    "VBlankStart=3\r\nYRes=768\r\nVBlankEnd=4\r\n"
                    "IgnoreDV=5\r\nInvertDV=0\r\nInvertLV=1\r\nInvertFV=2\r\n"
                    "BitDepth=10\r\nRGB=1\r\nBayerMode=258\r\n"
                    "PulseLimited=3\r\nPulseCount=65538\r\nPulsePeriod=100\r\nPulseWidth=40\r\n"
                    "RedGain=-3\r\nGreenGain=300\r\nBlueGain=7\r\n"
                    "BaudRate=19200\r\nLineScan=2\r\n",
                    &cfg.p),
            kOk);
  EXPECT_EQ(cfg.Get(0), u"ABC");
  // The INI route reports the stored length including the NUL: 4 for "ABC", 6 for "Cam 2".
  EXPECT_EQ(cfg.p.Manufacturer.Size, 4u);
  EXPECT_EQ(cfg.Get(1), u"Cam 2");
  EXPECT_EQ(cfg.p.Model.Size, 6u);
  EXPECT_EQ(cfg.Get(2), u"old file");
  EXPECT_EQ(cfg.Get(3), u"");
  EXPECT_EQ(cfg.p.Alias.Size, 0u);

  const NUVGRB_RawPixelInfo& rpi = cfg.p.RawPixelInfo;
  const NUVGRB_CameraDataEx& cd = rpi.cameraData;
  EXPECT_EQ(cd.WidthPreValid, 1u);
  EXPECT_EQ(cd.Width, 1024u);
  EXPECT_EQ(cd.WidthPostValid, 2u);
  EXPECT_EQ(cd.HeightPreValid, 3u);
  EXPECT_EQ(cd.Height, 768u);
  EXPECT_EQ(cd.HeightPostValid, 4u);
  EXPECT_EQ(cd.IgnoreDVAL, 1u);
  EXPECT_EQ(cd.InvertDVAL, 0u);
  EXPECT_EQ(cd.InvertLVAL, 1u);
  EXPECT_EQ(cd.InvertFVAL, 1u);
  EXPECT_EQ(cd.BitDepth, 10u);
  EXPECT_EQ(cd.LineScan, 2u);
  EXPECT_EQ(rpi.BayerPattern, 1u);
  EXPECT_EQ(rpi.BayerStart, 2u);
  // The old file's gains are offsets; the gains themselves stay neutral.
  EXPECT_EQ(rpi.RedOffset, -3);
  // 300 does not fit a signed byte; its low byte is 300 - 256 = 44.
  EXPECT_EQ(rpi.GreenOffset, 44);
  EXPECT_EQ(rpi.BlueOffset, 7);
  EXPECT_EQ(double{rpi.RedGain}, 1.0);
  EXPECT_EQ(double{rpi.GreenGain}, 1.0);
  EXPECT_EQ(double{rpi.BlueGain}, 1.0);
  const NUVGRB_PulseGenerator& pg = cfg.p.PulseGenerator;
  EXPECT_EQ(pg.PulseLimited, 1u);
  EXPECT_EQ(pg.PulseCount, 2u);
  EXPECT_EQ(pg.MasterPeriod, 100u);
  EXPECT_EQ(pg.MasterWidth, 40u);
  // Granularity and the slave values have no key in this file, so these are the fixed values of
  // the INI route.
  EXPECT_EQ(pg.PulseGranularity, 1u);
  EXPECT_EQ(pg.SlaveWidth, 0u);
  EXPECT_EQ(pg.SlaveDelay, 0u);
  EXPECT_EQ(cfg.p.BaudRate, 19200u);
}

struct IniTapCase {
  const char* name;
  // Lines placed below the [Video] header; each one must end with a line feed.
  const char* keys;
  NUVGRB_TapConfig expected;
};

void PrintTo(const IniTapCase& c, std::ostream* os) {
  *os << c.name;
}

class ConfigIniTaps : public ConfigIniReader, public testing::WithParamInterface<IniTapCase> {};

TEST_P(ConfigIniTaps, TapConfiguration) {
  WideConfig cfg;
  ASSERT_EQ(LoadIni(std::string("[Video]\n") + GetParam().keys, &cfg.p), kOk);
  const NUVGRB_TapConfig& tc = cfg.p.RawPixelInfo.cameraData.TapConfig;
  // Comparing the whole structure also requires unused directions and the channel part to hold
  // exactly the expected values.
  EXPECT_EQ(std::memcmp(&tc, &GetParam().expected, sizeof tc), 0);
}

// NonInterlaced 2 and 5 select two taps, while 0, 1 or no key mean one. TapOrder becomes the taps'
// Output with two taps and has no effect with one. Bits 0 and 1 of ReverseTap set the first two
// directions even for a single tap: 3 gives {1, 1} and 2 gives {0, 1}. 12 has just bits 2 and 3
// set and changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Keys, ConfigIniTaps,
    testing::Values(IniTapCase{"None", "", {{1, 0, 0, {0, 0}}, {1, 0, {0, 0, 0, 0}}}},
                    IniTapCase{"OneTapReversed",
                               "NonInterlaced=1\nReverseTap=1\n",
                               {{1, 0, 0, {0, 0}}, {1, 0, {1, 0, 0, 0}}}},
                    IniTapCase{"OneTapBothBits",
                               "NonInterlaced=0\nTapOrder=1\nReverseTap=3\n",
                               {{1, 0, 0, {0, 0}}, {1, 0, {1, 1, 0, 0}}}},
                    IniTapCase{"TwoTapsInterleavedReversed",
                               "NonInterlaced=2\nTapOrder=1\nReverseTap=3\n",
                               {{1, 0, 0, {0, 0}}, {2, 1, {1, 1, 0, 0}}}},
                    IniTapCase{"TwoTapsSeparate",
                               "NonInterlaced=5\nTapOrder=0\nReverseTap=2\n",
                               {{1, 0, 0, {0, 0}}, {2, 0, {0, 1, 0, 0}}}},
                    IniTapCase{"OtherReverseBitsIgnored",
                               "NonInterlaced=2\nReverseTap=12\n",
                               {{1, 0, 0, {0, 0}}, {2, 0, {0, 0, 0, 0}}}}),
    [](const auto& info) { return info.param.name; });

struct IniStrobeCase {
  const char* name;
  const char* cameraCtrl;
  uint32_t strobes[4];
};

void PrintTo(const IniStrobeCase& c, std::ostream* os) {
  *os << c.name;
}

class ConfigIniStrobes : public ConfigIniReader,
                         public testing::WithParamInterface<IniStrobeCase> {};

TEST_P(ConfigIniStrobes, CameraCtrlBits) {
  WideConfig cfg;
  ASSERT_EQ(LoadIni(std::string("[Video]\nCameraCtrl=") + GetParam().cameraCtrl + "\n", &cfg.p),
            kOk);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(cfg.p.Strobes.Strobe[i], GetParam().strobes[i]) << i;
}

// Strobe i takes bit i of CameraCtrl as its value 1 and bit i + 4 as its value 2. 33 has bits 0
// and 5 set, giving 1 for the first strobe and 2 for the second. 26 has bits 1, 3 and 4 set,
// giving {2, 1, 0, 1}. With 255 both bits apply to all four, hence 3. Bit 8 and an empty value
// give 0.
INSTANTIATE_TEST_SUITE_P(Keys, ConfigIniStrobes,
                         testing::Values(IniStrobeCase{"HighAndPulse", "33", {1, 2, 0, 0}},
                                         IniStrobeCase{"AllInvertedPulse", "255", {3, 3, 3, 3}},
                                         IniStrobeCase{"HighBitsIgnored", "256", {0, 0, 0, 0}},
                                         IniStrobeCase{"Mixed", "26", {2, 1, 0, 1}},
                                         IniStrobeCase{"Missing", "", {0, 0, 0, 0}}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ConfigIniReader, MissingKeysGiveTheIniDefaults) {
  WideConfig cfg;
  ASSERT_EQ(LoadIni("[Video]\nXRes=800\n", &cfg.p), kOk);
  EXPECT_EQ(cfg.p.RawPixelInfo.cameraData.Width, 800u);
  EXPECT_EQ(cfg.p.RawPixelInfo.cameraData.Height, 480u);
  EXPECT_EQ(cfg.p.RawPixelInfo.cameraData.BitDepth, 8u);
  EXPECT_EQ(cfg.p.BaudRate, 0u);  // not the 9600 of the default set-up
  EXPECT_EQ(cfg.p.PulseGenerator.MasterWidth, 0u);
  EXPECT_EQ(cfg.p.PulseGenerator.SlaveWidth, 0u);
  EXPECT_EQ(cfg.Get(0), u"");
  // An empty text still stores its NUL and so counts 1. Size 0 is what the alias gets, for which
  // the file has no key.
  EXPECT_EQ(cfg.p.Manufacturer.Size, 1u);
}

TEST_F(ConfigIniReader, LongTextsAreCutAndSizeSaysWhatWasStored) {
  WideConfig cfg(4);
  ASSERT_EQ(LoadIni("[Camera]\nManufacturer=ABCDEFGH\n", &cfg.p), kOk);
  EXPECT_EQ(cfg.Get(0), u"ABC");
  EXPECT_EQ(cfg.p.Manufacturer.Size, 4u);
}

TEST_F(ConfigIniReader, SlotsWithoutRoomAreLeftAlone) {
  WideConfig cfg(0);
  ASSERT_EQ(LoadIni("[Camera]\nManufacturer=ABCDEFGH\nModel=X\n", &cfg.p), kOk);
  // Includes the alias, which is otherwise emptied by an INI load: with capacity 0 there is no
  // room even for that.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(cfg.text[i][0], u'#') << i;
  EXPECT_EQ(cfg.p.Manufacturer.Size, 0u);
  EXPECT_EQ(cfg.p.Alias.Size, 0u);

  WideConfig unset;
  unset.p.Model.Buffer = nullptr;
  unset.p.Model.Size = 50;
  ASSERT_EQ(LoadIni("[Camera]\nModel=X\n", &unset.p), kOk);
  EXPECT_TRUE(unset.p.Model.Buffer == nullptr);
  EXPECT_EQ(unset.p.Model.Size, 0u);
}

TEST_F(ConfigIniReader, NarrowForm) {
  const std::string path = Path("n\xC3\xA4.cam");
  WriteFile(path, "[Camera]\nManufacturer=Zei\xC3\x9F\n[Video]\nYRes=600\n");
  NarrowConfig cfg(100);
  ASSERT_EQ(NUVGRB_LoadConfigA(path.c_str(), &cfg.p), kOk);
  EXPECT_EQ(cfg.Get(0), "Zei\xC3\x9F");
  // The text has four characters but five UTF-8 bytes, and the NUL makes six.
  EXPECT_EQ(cfg.p.Manufacturer.Size, 6u);
  EXPECT_EQ(cfg.p.RawPixelInfo.cameraData.Height, 600u);
  EXPECT_EQ(cfg.p.Alias.Size, 0u);
}

// A name without a folder is the working folder's file, for both forms of the
// file, even where the Windows folder of the profile functions has one of that name.
TEST_F(ConfigIniReader, ANameWithoutAFolderIsTheWorkingFoldersFile) {
  // The Windows profile functions look for a name without a folder in the Windows folder. Handing
  // "small.cam" to them unchanged would miss this file, or find the decoy written in the second
  // pass.
  WriteFile(Path("small.cam"), "[Camera]\nManufacturer=Mine\n[Video]\nXRes=320\nYRes=240\n");
  const std::string windows = tv::test::StateDir() + "/c/Windows";
  std::filesystem::create_directories(windows);
  const std::string cwd = std::filesystem::current_path();
  // The working folder belongs to the whole process. The loop uses EXPECT, which does not leave
  // the function, so a failed comparison still reaches the lines that restore the folder and
  // delete the decoy.
  std::filesystem::current_path(dir_);
  // The first pass has no file of that name in the Windows folder; the second adds one with width
  // 111, which must not replace the 320 of the working folder's file.
  for (const bool other : {false, true}) {
    if (other)
      WriteFile(windows + "/small.cam", "[Camera]\nManufacturer=OTHER\n[Video]\nXRes=111\n");
    NarrowConfig narrow(100);
    EXPECT_EQ(NUVGRB_LoadConfigA("small.cam", &narrow.p), kOk);
    EXPECT_EQ(narrow.Get(0), "Mine");
    EXPECT_EQ(narrow.p.RawPixelInfo.cameraData.Width, 320u);
    EXPECT_EQ(narrow.p.RawPixelInfo.cameraData.Height, 240u);
    WideConfig wide(100);
    EXPECT_EQ(NUVGRB_LoadConfigW(u"small.cam", &wide.p), kOk);
    EXPECT_EQ(wide.p.RawPixelInfo.cameraData.Width, 320u);
  }
  std::filesystem::current_path(cwd);
  std::filesystem::remove(windows + "/small.cam");
}

// Files that are neither XML nor INI are read as INI files without any key.
struct JunkCase {
  const char* name;
  // A std::string, not a C string, because the binary case contains NUL bytes.
  std::string bytes;
};

void PrintTo(const JunkCase& c, std::ostream* os) {
  *os << c.name;
}

class ConfigJunkFiles : public ConfigIniReader, public testing::WithParamInterface<JunkCase> {};

TEST_P(ConfigJunkFiles, GiveTheIniDefaults) {
  WideConfig cfg;
  ASSERT_EQ(LoadIni(GetParam().bytes, &cfg.p), kOk);
  // 0 replaces the expected 9600: a file that exists but has no keys succeeds with the INI route's
  // baud rate.
  ExpectDefaultSetup(cfg.p, 0);
  EXPECT_EQ(cfg.p.PulseGenerator.PulseGranularity, 1u);
  EXPECT_EQ(cfg.Get(0), u"");
  EXPECT_EQ(cfg.Get(3), u"");
}

// A fixed sequence, so a failure can be repeated. The first bytes are 0x00 and 0xDD (7919 >> 3 =
// 989, low byte 221). The largest product, 4095 x 7919, fits easily in an int.
std::string BinaryBytes() {
  std::string b;
  for (int i = 0; i < 4096; ++i) b.push_back(static_cast<char>((i * 7919) >> 3));
  return b;
}

// Broken XML counts as junk, not as a failed camera document. The mismatched case contains
// <Width>1</Height>, yet the expected width is 640, so nothing is salvaged from it.
INSTANTIATE_TEST_SUITE_P(
    Bytes, ConfigJunkFiles,
    testing::Values(JunkCase{"Empty", ""},
                    JunkCase{"TruncatedXml", kFullDoc.substr(0, kFullDoc.size() / 2)},
                    JunkCase{"MismatchedTags", "<CameraParams><Width>1</Height></CameraParams>"},
                    JunkCase{"Binary", BinaryBytes()},
                    JunkCase{"Text", "just some words\nno sections = here\n"}),
    [](const auto& info) { return info.param.name; });

// A camera file is a couple of kilobytes; a file beyond a megabyte (a clip or an
// image picked by mistake) is refused as unreadable in either form, not read whole
// and, as an INI file, read again for every key.
struct SizeCase {
  const char* name;
  std::string bytes;  // a camera file of width 1024, padded by a comment
  uint32_t result;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << c.name;
}

std::string Padded(const std::string& file, const std::string& open, const std::string& close,
                   size_t size) {
  // Fills with 'x' up to exactly size bytes, closing mark included. kWideIni has 20 bytes, so with
  // ";" and a line end the megabyte case needs 1048576 - 21 - 2 = 1048553 of them. size must not
  // be smaller than the three parts together, because the unsigned subtraction would wrap.
  std::string s = file + open;
  s.append(size - s.size() - close.size(), 'x');
  return s + close;
}

// 1048576 bytes, a limit that is still accepted; one more byte is refused.
constexpr size_t kLargestCameraFile = size_t{1} << 20;
const std::string kWideIni = "[Video]\r\nXRes=1024\r\n";

class ConfigFileSize : public ConfigFiles, public testing::WithParamInterface<SizeCase> {};

TEST_P(ConfigFileSize, BeyondAMegabyteIs255WithTheDefaults) {
  // The INI cases go into a file of this name too and must load, so the content decides which
  // reader is used, not the extension.
  const std::string path = Path("big.cxf");
  WriteFile(path, GetParam().bytes);
  WideConfig cfg;
  ASSERT_EQ(NUVGRB_LoadConfigW(U16(path).c_str(), &cfg.p), GetParam().result);
  // Both files say 1024, so 640 means that the refused file was not read even in part.
  EXPECT_EQ(cfg.p.RawPixelInfo.cameraData.Width, GetParam().result == kOk ? 1024u : 640u);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, ConfigFileSize,
    testing::Values(
        SizeCase{"XmlOfAMegabyte", Padded(kFullDoc, "<!--", "-->", kLargestCameraFile), kOk},
        SizeCase{"IniOfAMegabyte", Padded(kWideIni, ";", "\r\n", kLargestCameraFile), kOk},
        SizeCase{"XmlOneByteMore", Padded(kFullDoc, "<!--", "-->", kLargestCameraFile + 1),
                 kFailed},
        SizeCase{"IniOneByteMore", Padded(kWideIni, ";", "\r\n", kLargestCameraFile + 1), kFailed}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Locale independence

TEST(ConfigLocale, CommaAsUserDecimalSeparatorChangesNothing) {
  // The decimal separator is a user setting beyond this test's record, so its old value is kept
  // here and put back at the end.
  WCHAR saved[16] = {};
  ASSERT_GT(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, saved, 16), 0);
  ASSERT_TRUE(SetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, u","));

  const std::string dir = tv::test::MakeTempDir();
  WideConfig out;
  out.p.RawPixelInfo.RedGain = 1.5;
  ASSERT_EQ(NUVGRB_SaveConfigW(U16(dir + "/l.cxf").c_str(), &out.p), kOk);
  // The file must use a point whatever the user's setting, or it could not be read on a machine
  // with another one.
  EXPECT_NE(ReadFile(dir + "/l.cxf").find("<RedGain>1.5</RedGain>"), std::string::npos);

  WideConfig in;
  ASSERT_EQ(NUVGRB_LoadConfigW(U16(dir + "/l.cxf").c_str(), &in.p), kOk);
  EXPECT_EQ(double{in.p.RawPixelInfo.RedGain}, 1.5);
  // Failing loads, with a missing file and with a null name, have to leave the separator alone as
  // well, so their results do not matter here.
  NUVGRB_LoadConfigW(U16(dir + "/none.cxf").c_str(), &in.p);
  NUVGRB_LoadConfigW(nullptr, &in.p);

  // Reads on several threads at once never leave "." behind.
  std::vector<std::thread> threads;
  // 4 x 20 loads overlapping on one file, each thread with a record of its own. If a load switched
  // the separator for its duration, another could save the temporary "." as the original and
  // restore that.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      WideConfig c;
      for (int i = 0; i < 20; ++i) NUVGRB_LoadConfigW(U16(dir + "/l.cxf").c_str(), &c.p);
    });
  // All loads must be finished before the setting is read, or a temporary value might be seen.
  for (auto& t : threads) t.join();

  WCHAR now[16] = {};
  GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, now, 16);
  EXPECT_EQ(std::u16string(now), u",");
  SetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, saved);
}

// ---------------------------------------------------------------------------
// COM apartment of the calling thread

TEST(ConfigCom, CallsLeaveTheThreadsApartmentAsItWas) {
  const std::string dir = tv::test::MakeTempDir();
  const std::u16string name = U16(dir + "/com.cxf");
  // A new thread starts without COM initialisation of its own, whatever the test's main thread has
  // done.
  std::thread([&] {
    // Not initialised before: the calls undo their own initialisation.
    WideConfig cfg;
    EXPECT_EQ(NUVGRB_SaveConfigW(name.c_str(), &cfg.p), kOk);
    EXPECT_EQ(NUVGRB_LoadConfigW(name.c_str(), &cfg.p), kOk);
    // S_OK means first initialisation on this thread. If a call had left its own behind, the
    // result would be S_FALSE, or RPC_E_CHANGED_MODE for the other apartment type.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
  }).join();
  std::thread([&] {
    // Already in the multithreaded apartment: it stays there.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    WideConfig cfg;
    EXPECT_EQ(NUVGRB_SaveConfigW(name.c_str(), &cfg.p), kOk);
    EXPECT_EQ(NUVGRB_LoadConfigW(name.c_str(), &cfg.p), kOk);
    // Asking for the other apartment type is refused as long as the thread is in the multithreaded
    // one, so the error proves that the calls did not end it. A refused initialisation must not be
    // balanced by CoUninitialize.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
    // After the single CoUninitialize for the thread's own call, the apartment type can be chosen
    // afresh. This would still be refused if the save or the load had left an initialisation open.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    CoUninitialize();
  }).join();
}

}  // namespace
