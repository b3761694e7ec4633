/*
 * Tests the player's image loaders and then the player dialog with its control panel. The loader
 * tests build BMP and JPEG files in memory, change single header fields, and check the result code
 * and the rows that ParseBmp or LoadJpegFile gives. The dialog tests write such files into a fresh
 * folder that is named in the registry, build a CPlayer on it, and drive its list, buttons and
 * timers by hand. Files have to be written before Make(), because the list is filled by the time
 * that call returns. The last tests go through the main frame's command instead, so that opening,
 * closing and reopening are covered too.
 */
#include "Player.h"

#include <sys/resource.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>
#include <QTimer>
#include <cstdio>

#include "core/PlayerImage.h"
#include "jpeg/jpeg_codec.h"
#include "resource.h"
#include "ui/window.h"
#include "viewer_fixture.h"

namespace viewertest {
namespace {

// Stores v lowest byte first, as BMP fields are: 30000 (0x7530) becomes 30 75 00 00. There is no
// bounds check, so b must already hold at + 4 bytes.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}

// A BMP file as the viewer saves them: 24 bits without a table, or 8 bits with 256
// grey colours. pixel(x, y) gives the grey level of the pixel (y counted from the top).
template <class Pixel>
std::vector<uint8_t> MakeBmp(int32_t w, int32_t h, uint16_t bits, Pixel pixel) {
  const uint32_t colours = bits == 8 ? 256 : 0;
  // A row is rounded up to a multiple of 4 bytes. Four pixels of 24 bits are 96 bits, (96 + 31) /
  // 32 = 3 words, 12 bytes; three pixels of 8 bits give 55 / 32 = 1 word, 4 bytes.
  const size_t stride = (size_t(w) * bits + 31) / 32 * 4;
  // The pixels start after the 14-byte file header, the 40-byte info header and the table: at 54
  // for 24 bits, at 1078 for 8 bits.
  const size_t offset = 14 + 40 + 4 * colours;
  // The vector starts zeroed, so the fields not written below, compression (BI_RGB) among them,
  // and the row padding are 0.
  std::vector<uint8_t> b(offset + stride * size_t(h));
  b[0] = 'B';
  b[1] = 'M';
  Put32(b, 2, uint32_t(b.size()));
  Put32(b, 10, uint32_t(offset));
  Put32(b, 14, 40);
  Put32(b, 18, uint32_t(w));
  Put32(b, 22, uint32_t(h));
  Put16(b, 26, 1);
  Put16(b, 28, bits);
  Put32(b, 46, colours);
  // The multiplication repeats i in blue, green and red and leaves the fourth byte 0: entry 7 is
  // 07 07 07 00. A pixel's index therefore equals its grey level.
  for (uint32_t i = 0; i < colours; ++i) Put32(b, 54 + 4 * i, i * 0x010101u);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      // Rows are stored bottom-up: with h = 2, y = 0 lands one stride after the offset and y = 1
      // right at it. At 24 bits the level is written three times, at 8 bits once as the table
      // index.
      uint8_t* p = &b[offset + size_t(h - 1 - y) * stride + size_t(x) * bits / 8];
      const uint8_t v = pixel(x, y);
      for (int c = 0; c < bits / 8; ++c) p[c] = v;
    }
  return b;
}

// Two rows of 0, 60, 120, 180. The file has 54 + 2 * 12 = 78 bytes, and ParseBmp accepts it
// unchanged, so a refusal of a spoiled copy comes from the spoiling.
std::vector<uint8_t> SmallBmp() {
  return MakeBmp(4, 2, 24, [](int x, int) { return uint8_t(x * 60); });
}

// A failed ASSERT_TRUE leaves only this function, and the calling test goes on. The file is
// closed, and so flushed, when f goes out of scope.
void WriteFile(const QString& path, const std::vector<uint8_t>& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
}

// ---- malformed BMP files: the player's message for each fault, nothing shown ----

struct BadBmp {
  // The name becomes part of the test's name, so it must be unique in its table and hold only
  // letters, digits and underscores.
  const char* name;
  std::function<void(std::vector<uint8_t>&)> spoil;
};

class MalformedBmp : public ::testing::TestWithParam<BadBmp> {};

TEST_P(MalformedBmp, IsRefused) {
  std::vector<uint8_t> b = SmallBmp();
  // The size is read after spoiling, so the rows that shorten the vector are seen by ParseBmp as
  // truncated files.
  GetParam().spoil(b);
  viewer::DibImage image;
  EXPECT_EQ(viewer::ParseBmp(b.data(), b.size(), &image), viewer::ImageLoad::kInvalid);
}

// Offsets used here: 14 header size, 18 width, 22 height, 26 planes, 28 bits, 30 compression, 46
// colour count. Apart from the oversized picture, each row breaks one thing only.
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedBmp,
    ::testing::Values(BadBmp{"NotBM", [](auto& b) { b[0] = 'X'; }},
                      BadBmp{"ShorterThanTheHeaders", [](auto& b) { b.resize(40); }},
                      BadBmp{"HeaderSizeBelow40", [](auto& b) { Put32(b, 14, 12); }},
                      BadBmp{"HeaderSizePastTheEnd", [](auto& b) { Put32(b, 14, 0xFFFFFFF0u); }},
                      BadBmp{"ZeroWidth", [](auto& b) { Put32(b, 18, 0); }},
                      BadBmp{"NegativeWidth", [](auto& b) { Put32(b, 18, uint32_t(-4)); }},
                      BadBmp{"ZeroHeight", [](auto& b) { Put32(b, 22, 0); }},
                      BadBmp{"HugeHeight", [](auto& b) { Put32(b, 22, 0x7FFFFFFF); }},
                      BadBmp{"MostNegativeHeight", [](auto& b) { Put32(b, 22, 0x80000000u); }},
                      BadBmp{"WidthTimesRowsOverflows32Bits",
                             [](auto& b) {
                               // At 24 bits a row takes 90000 bytes, and 30000 of them make
                               // 2,700,000,000, which is past the largest signed 32-bit number,
                               // 2,147,483,647.
                               Put32(b, 18, 30000);
                               Put32(b, 22, 30000);
                             }},
                      BadBmp{"RowsPastTheEnd", [](auto& b) { b.resize(b.size() - 1); }},
                      BadBmp{"ColourTablePastTheEnd", [](auto& b) { Put32(b, 46, 0xFFFFFFFFu); }},
                      BadBmp{"Compressed", [](auto& b) { Put32(b, 30, 1); }},
                      BadBmp{"MasksAtTwentyFourBits", [](auto& b) { Put32(b, 30, BI_BITFIELDS); }},
                      BadBmp{"TwoBits", [](auto& b) { Put16(b, 28, 2); }},
                      BadBmp{"TwoPlanes", [](auto& b) { Put16(b, 26, 2); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlayerImage, ReadsBottomUpTopDownAndPalettedFiles) {
  // One image takes all three files in turn, so a successful parse must replace what the previous
  // one left.
  viewer::DibImage image;
  std::vector<uint8_t> b = SmallBmp();
  ASSERT_EQ(viewer::ParseBmp(b.data(), b.size(), &image), viewer::ImageLoad::kOk);
  EXPECT_EQ(image.width, 4);
  EXPECT_EQ(image.height, 2);
  Put32(b, 22, uint32_t(-2));  // top-down
  ASSERT_EQ(viewer::ParseBmp(b.data(), b.size(), &image), viewer::ImageLoad::kOk);
  // The header keeps the negative height, which marks the first stored row as the top one.
  EXPECT_EQ(image.Info()->bmiHeader.biHeight, -2);
  // 8 bits with a colour count of 0: the full table follows the header.
  std::vector<uint8_t> grey = MakeBmp(3, 3, 8, [](int, int) { return uint8_t(7); });
  Put32(grey, 46, 0);
  ASSERT_EQ(viewer::ParseBmp(grey.data(), grey.size(), &image), viewer::ImageLoad::kOk);
  // 40 header bytes and 256 entries of 4 bytes: an 8-bit file keeps its table, and its bits stay
  // indices instead of becoming 24-bit rows.
  EXPECT_EQ(image.info.size(), 40u + 1024u);
  EXPECT_EQ(image.bits[0], 7);
}

// ---- BMP files of other programs, turned into 24-bit rows ----

// A 2 x 2 file of `bits` bits (rows bottom-up) with `extra` between the 40-byte header
// and the pixels (masks or a colour table), `compression` and the rows' bytes.
std::vector<uint8_t> OtherBmp(uint16_t bits, uint32_t compression,
                              const std::vector<uint8_t>& extra, uint32_t colours,
                              const std::vector<uint8_t>& rows, uint32_t headerSize = 40) {
  // With a longer header the bytes after the first 40 stay 0 until the caller fills them in.
  std::vector<uint8_t> b(14 + headerSize);
  b[0] = 'B';
  b[1] = 'M';
  Put32(b, 14, headerSize);
  Put32(b, 18, 2);
  Put32(b, 22, 2);
  Put16(b, 26, 1);
  Put16(b, 28, bits);
  Put32(b, 30, compression);
  Put32(b, 46, colours);
  b.insert(b.end(), extra.begin(), extra.end());
  b.insert(b.end(), rows.begin(), rows.end());
  // Offset and size are written last, once everything is in place. With three masks after a
  // 40-byte header the pixels start at 14 + 40 + 12 = 66.
  Put32(b, 10, uint32_t(b.size() - rows.size()));
  Put32(b, 2, uint32_t(b.size()));
  return b;
}

// Lays out masks, table entries and 32-bit pixels lowest byte first: 0x3366CC becomes CC 66 33 00,
// which as a table entry is blue CC, green 66, red 33.
std::vector<uint8_t> Le(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(w >> (8 * i)));
  return out;
}

struct OtherFormat {
  const char* name;
  std::vector<uint8_t> file;
  // Blue, green, red of the four pixels, top row first.
  uint32_t pixels[4];
};

class OtherProgramsBmp : public ::testing::TestWithParam<OtherFormat> {};

TEST_P(OtherProgramsBmp, IsReadAsTwentyFourBitRows) {
  viewer::DibImage image;
  const std::vector<uint8_t>& b = GetParam().file;
  ASSERT_EQ(viewer::ParseBmp(b.data(), b.size(), &image), viewer::ImageLoad::kOk);
  const BITMAPINFOHEADER& h = image.Info()->bmiHeader;
  EXPECT_EQ(h.biBitCount, 24);
  EXPECT_EQ(h.biCompression, BI_RGB);
  // A positive height means that the converted rows are still bottom-up, which the index below
  // relies on.
  EXPECT_EQ(h.biHeight, 2);
  ASSERT_EQ(image.bits.size(), 16u);  // two rows of 6 bytes padded to 8
  for (int i = 0; i < 4; ++i) {
    // i counts from the top left, the file's rows from the bottom. For i = 1 (top right) x is 1
    // and fileRow is 1, so the pixel starts at byte 8 + 3 = 11.
    const int x = i % 2, fileRow = 1 - i / 2;
    const uint8_t* p = &image.bits[size_t(fileRow) * 8 + size_t(x) * 3];
    // Blue goes into the highest byte, so red is expected as 0x0000FF and blue as 0xFF0000, the
    // reverse of the usual RGB notation.
    EXPECT_EQ(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2], GetParam().pixels[i])
        << "pixel " << i;
  }
}

// 5-6-5: red F800, green 07E0, blue 001F; the pixels white, red / green, blue.
const std::vector<uint8_t> kRows565 = {0xE0, 0x07, 0x1F, 0x00,   // bottom: green, blue
                                       0xFF, 0xFF, 0x00, 0xF8};  // top: white, red
// Without masks 16-bit pixels are read as 5-5-5, so red is 7C00. In one-bit rows the leftmost
// pixel is the highest bit: 0x40 is 0 then 1. A colour count of 0 at one bit stands for both
// entries, so 0xC0 picks entry 1 twice. The 32-bit masks leave the low byte unused and put red at
// bits 8 to 15.
INSTANTIATE_TEST_SUITE_P(
    Table, OtherProgramsBmp,
    ::testing::Values(
        OtherFormat{"Rgb565Bitfields",
                    OtherBmp(16, BI_BITFIELDS, Le({0xF800, 0x07E0, 0x001F}), 0, kRows565),
                    {0xFFFFFF, 0x0000FF, 0x00FF00, 0xFF0000}},
        OtherFormat{"Rgb565InAVersionFiveHeader",
                    [] {
                      // A 124-byte header has the masks inside it, at 14 + 40 = 54, so nothing is
                      // inserted between header and pixels.
                      std::vector<uint8_t> b = OtherBmp(16, BI_BITFIELDS, {}, 0, kRows565, 124);
                      Put32(b, 54, 0xF800);
                      Put32(b, 58, 0x07E0);
                      Put32(b, 62, 0x001F);
                      return b;
                    }(),
                    {0xFFFFFF, 0x0000FF, 0x00FF00, 0xFF0000}},
        OtherFormat{"Rgb555",
                    OtherBmp(16, BI_RGB, {}, 0,
                             {0xE0, 0x03, 0x1F, 0x00,    // bottom: green, blue
                              0xFF, 0x7F, 0x00, 0x7C}),  // top: white, red
                    {0xFFFFFF, 0x0000FF, 0x00FF00, 0xFF0000}},
        OtherFormat{"OneBitWithItsTable",
                    OtherBmp(1, BI_RGB, Le({0x000000, 0x3366CC}), 2,
                             {0x40, 0, 0, 0,    // bottom: 0 1
                              0x80, 0, 0, 0}),  // top: 1 0
                    {0xCC6633, 0x000000, 0x000000, 0xCC6633}},
        OtherFormat{
            "OneBitWithoutAColourCount",
            OtherBmp(1, BI_RGB, Le({0xFFFFFF, 0x000000}), 0, {0xC0, 0, 0, 0, 0x00, 0, 0, 0}),
            {0xFFFFFF, 0xFFFFFF, 0x000000, 0x000000}},
        OtherFormat{"ThirtyTwoBitsWithMasks",
                    OtherBmp(32, BI_BITFIELDS, Le({0x0000FF00, 0x00FF0000, 0xFF000000}), 0,
                             Le({0x00000000, 0x0000FF00,     // bottom: black, red
                                 0xFFFFFF00, 0x00FF0000})),  // top: white, green
                    {0xFFFFFF, 0x00FF00, 0x000000, 0x0000FF}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlayerImage, MasksThatLeaveAColourOutAreRefused) {
  // The green mask is 0. The file is refused as a whole instead of being shown without its green.
  std::vector<uint8_t> b = OtherBmp(16, BI_BITFIELDS, Le({0xF800, 0, 0x001F}), 0, kRows565);
  viewer::DibImage image;
  EXPECT_EQ(viewer::ParseBmp(b.data(), b.size(), &image), viewer::ImageLoad::kInvalid);
}

// ---- a JPEG header that claims a huge picture ----

// A small valid JPEG whose frame header then claims `width` x `height`.
std::vector<uint8_t> ClaimingJpeg(uint16_t width, uint16_t height) {
  std::vector<uint8_t> pixels(8 * 8, 90);
  tv::jpeg::ImageView view{pixels.data(), 8, 8, 8, tv::jpeg::PixelFormat::kGrey};
  std::vector<uint8_t> jpeg;
  // EXPECT is used because ASSERT cannot stand in a function that returns a value.
  EXPECT_EQ(tv::jpeg::EncodeToMemory(view, {}, &jpeg), tv::jpeg::kOk);
  // FF C0 starts the baseline frame header. Two length bytes and one precision byte follow, then
  // height and width, high byte first: 30000 is written as 75 30. The compressed data still
  // describe 8 x 8 pixels.
  for (size_t i = 0; i + 8 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = uint8_t(height >> 8);
      jpeg[i + 6] = uint8_t(height);
      jpeg[i + 7] = uint8_t(width >> 8);
      jpeg[i + 8] = uint8_t(width);
      break;
    }
  return jpeg;
}

// Runs in a child process with about 512 MB of address space to spare: reading the
// file must neither ask for gigabytes nor end the process.
TV_CHILD_MAIN(player_huge_jpeg) {
  // The first number in statm is the process's total size in pages. RLIMIT_AS counts what is
  // already mapped, so the 512 MB are added to that size; a bare 512 MB might already be used up.
  FILE* statm = fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (!statm || fscanf(statm, "%lu", &pages) != 1) return 3;
  fclose(statm);
  const rlim_t bytes = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(512) << 20);
  rlimit limit{bytes, bytes};
  if (setrlimit(RLIMIT_AS, &limit) != 0) return 2;
  viewer::DibImage image;
  const auto path = QString::fromStdString(args.at(0)).toStdU16String();
  // The exit code tells the parent what happened: 0 for the expected refusal, 1 for another
  // result, 2 if the limit could not be set, 3 if statm could not be read.
  return viewer::LoadJpegFile(path, &image) == viewer::ImageLoad::kReadFailed ? 0 : 1;
}

TEST(PlayerImage, JpegClaimingAHugePictureIsRefusedBeforeItsRowsExist) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than any limit";
#endif
  const std::string path = tv::test::MakeTempDir("jpeg") + "/huge.jpg";
  WriteFile(QString::fromStdString(path), ClaimingJpeg(30000, 30000));
  // The address space limit applies to the child alone, so the tests that follow keep their
  // memory.
  const pid_t child = tv::test::StartChild("player_huge_jpeg", {path});
  ASSERT_GT(child, 0);
  EXPECT_EQ(tv::test::WaitChild(child), 0);
}

// ---- the player and its control panel ----

class PlayerTest : public ViewerTest {
 protected:
  // The registry value is written here, before a player exists, so a test can still add files to
  // folder_ before it calls Make().
  void SetUp() override {
    ViewerTest::SetUp();
    folder_ = QString::fromStdString(tv::test::MakeTempDir("frames"));
    SetFolderValue(folder_.toStdU16String());
  }
  void TearDown() override {
    // Without the reset the player would live until the fixture object is destroyed, which is
    // after ViewerTest::TearDown has run.
    player_.reset();
    ViewerTest::TearDown();
  }
  void SetFolderValue(const std::u16string& folder) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Zentak\\NUVGRB", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size is in bytes and includes the terminator: n characters take (n + 1) * 2. The player
    // itself stores the value without one.
    RegSetValueExW(key, u"PlayerFolder", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                   DWORD((folder.size() + 1) * 2));
    RegCloseKey(key);
  }
  std::vector<BYTE> FolderValue() {
    HKEY key = nullptr;
    std::vector<BYTE> data(1024);
    DWORD type = 0, size = DWORD(data.size());
    // size goes in as the buffer's capacity and comes back as the bytes stored. Cutting data to it
    // lets callers see whether a terminator was stored.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Zentak\\NUVGRB", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(key, u"PlayerFolder", nullptr, &type, data.data(), &size),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(type, DWORD(REG_SZ));
    data.resize(size);
    return data;
  }
  CPlayer& Make() {
    // A second call builds the new player first and then destroys the old one, so references and
    // pointers from an earlier Make() are dead afterwards. OnInitDialog is called directly,
    // without showing the dialog.
    player_ = std::make_unique<CPlayer>(nullptr, QSize(320, 240));
    player_->OnInitDialog();
    return *player_;
  }
  // Shows the list's first file, which must be good, and returns its picture.
  const viewer::DibImage* ShowFirst(CPlayer& player) {
    // After Make() no row is selected, so this is a real change and loads the file. The pointer
    // returned is owned by the player and is good only while that picture is kept.
    player.m_pCtrl->findChild<QListWidget*>()->setCurrentRow(0);
    return player.m_pBitmap.get();
  }
  // Selects a row and says whether the player answered with this message for the file.
  bool RowSays(CPlayer& player, int row, const char* name, const std::u16string& before,
               const std::u16string& after) {
    // The list signals only a change of row, so the row must not be the current one already, or no
    // new message can come.
    player.m_pCtrl->findChild<QListWidget*>()->setCurrentRow(row);
    const std::u16string path = (folder_ + QLatin1Char('/') + QLatin1String(name)).toStdU16String();
    return Saw(before + path + after);
  }
  void File(const char* name, const std::vector<uint8_t>& bytes = SmallBmp()) {
    WriteFile(folder_ + QLatin1Char('/') + QLatin1String(name), bytes);
  }
  void Click(QWidget* dialog, int id) { tv::ui::DlgItem<QAbstractButton>(dialog, id)->click(); }
  bool Checked(QWidget* dialog, int id) { return tv::ui::IsDlgButtonChecked(dialog, id); }

  QString folder_;
  std::unique_ptr<CPlayer> player_;
};

TEST_F(PlayerTest, ListsJpgAndBmpInNameOrderWithoutChangingTheWorkingDirectory) {
  // The name must end in .jpg or .bmp in either case, with something before the dot. The order
  // ignores case: by character codes B2.Bmp would come before a.JPG.
  for (const char* name : {"b.bmp", "c.tif", "x.jpg.txt", "a.JPG", "B2.Bmp", ".bmp", "z.jpeg"})
    File(name);
  QDir(folder_).mkdir(QStringLiteral("sub.bmp.d"));
  const QString cwd = QDir::currentPath();
  CPlayer& player = Make();
  EXPECT_EQ(player.m_pCtrl->Files(), QStringList({QStringLiteral("a.JPG"), QStringLiteral("b.bmp"),
                                                  QStringLiteral("B2.Bmp")}));
  EXPECT_EQ(player.m_pCtrl->Selection(), -1);
  EXPECT_EQ(QDir::currentPath(), cwd);
  // Typing another folder refills the list.
  auto* edit = tv::ui::DlgItem<QLineEdit>(player.m_pCtrl, 1048);
  // The folder does not exist. The list must become empty and not keep the files of the former
  // folder.
  edit->setText(folder_ + QStringLiteral("/none"));
  player.m_pCtrl->OnFolderEdited();
  EXPECT_TRUE(player.m_pCtrl->Files().isEmpty());
}

TEST_F(PlayerTest, PlayStopsAtTheEndOfTheList) {
  File("f1.bmp");
  File("f2.bmp");
  CPlayer& player = Make();
  CPlayerCtrl& ctrl = *player.m_pCtrl;
  // With nothing selected, stepping forward goes from -1 to row 0.
  Click(&ctrl, 1042);  // step forward: posted to the panel
  // No event loop runs in the test, so the posted command is delivered here; without this line the
  // selection would still be -1.
  QCoreApplication::sendPostedEvents(&ctrl);
  EXPECT_EQ(ctrl.Selection(), 0);
  ASSERT_NE(player.m_pBitmap, nullptr);
  // Step back on the first file does nothing; rewind from it stops at once.
  Click(&ctrl, 1040);
  QCoreApplication::sendPostedEvents(&ctrl);
  EXPECT_EQ(ctrl.Selection(), 0);
  Click(&ctrl, 1039);
  EXPECT_EQ(player.m_nMode, 1039);
  // The tick is delivered by hand, so the test does not wait. Timer 0 belongs to rewind (1039) and
  // timer 1 to play (1041); 1044 is the mode when stopped.
  player.OnTimer(0);
  EXPECT_EQ(player.m_nMode, 1044);
  EXPECT_FALSE(Checked(&ctrl, 1039));

  Click(&ctrl, 1041);
  EXPECT_EQ(player.m_nMode, 1041);
  EXPECT_TRUE(Checked(&player, 1041));
  // The tick moves to the last file, and play goes on; only the next tick, which finds no further
  // file, stops it.
  player.OnTimer(1);
  EXPECT_EQ(ctrl.Selection(), 1);
  EXPECT_EQ(player.m_nMode, 1041);
  player.OnTimer(1);  // the end: play stops and ">" pops up
  EXPECT_EQ(player.m_nMode, 1044);
  EXPECT_FALSE(Checked(&ctrl, 1041));
  EXPECT_FALSE(Checked(&player, 1041));
  // The timer is a child object of the player. Its absence shows that it was removed and not just
  // ignored.
  EXPECT_EQ(player.findChild<QTimer*>(QStringLiteral("tv.timer.1")), nullptr);
}

// Each shown pixel covers 4 x 4 source pixels, 8 black and 8 white: 8 * 255 / 16 = 127.5, rounded
// to 128. A stretch that picks single pixels would give 0 or 255.
TEST_F(PlayerTest, QuarterFrameIsAHalftoneStretch) {
  // 2 x 2 checks of black and white: a halftone quarter averages them to grey.
  File("big.bmp", MakeBmp(1024, 768, 24,
                          [](int x, int y) { return uint8_t(((x / 2 + y / 2) % 2) ? 255 : 0); }));
  CPlayer& player = Make();
  player.m_pCtrl->findChild<QListWidget*>()->setCurrentRow(0);
  ASSERT_NE(player.m_pBitmap, nullptr);
  EXPECT_EQ(player.m_nPicWidth, 1024);
  Click(player.m_pCtrl, 1026);
  EXPECT_EQ(player.m_nSizeMode, 1026);
  EXPECT_EQ(player.m_nPicWidth, 256);
  EXPECT_EQ(player.m_nPicHeight, 192);
  EXPECT_EQ(player.m_wndPicture.size(), QSize(256, 192));
  EXPECT_EQ(player.m_wndPicture.StretchMode(), HALFTONE);
  const QImage& shown = player.m_wndPicture.BackBuffer();
  ASSERT_EQ(shown.size(), QSize(256, 192));
  EXPECT_EQ(qGray(shown.pixel(10, 10)), 128);
  EXPECT_EQ(qGray(shown.pixel(200, 150)), 128);
}

TEST_F(PlayerTest, BadFilesGiveTheirMessageAndKeepThePicture) {
  // The prefixes a_, b_ and c_ fix the rows 0, 1 and 2, because the list is sorted by name.
  File("a_good.bmp");
  std::vector<uint8_t> bad = SmallBmp();
  Put32(bad, 18, 0);
  File("b_bad.bmp", bad);
  WriteFile(folder_ + QStringLiteral("/c_bad.jpg"), {0xFF, 0xD8, 0xFF, 0x00});
  CPlayer& player = Make();
  const viewer::DibImage* good = ShowFirst(player);
  ASSERT_NE(good, nullptr);
  EXPECT_TRUE(RowSays(player, 1, "b_bad.bmp", u"File '", u"\" is invalid."));
  EXPECT_TRUE(RowSays(player, 2, "c_bad.jpg", u"Can't read file '", u"'."));
  // The same pointer, in the player and in the picture window, shows that the old image was
  // neither replaced nor dropped by the failed loads.
  EXPECT_EQ(player.m_pBitmap.get(), good);
  EXPECT_EQ(player.m_wndPicture.m_pShown, good);
  // A file that went away.
  player.ShowFile((folder_ + QStringLiteral("/gone.bmp")).toStdU16String());
  EXPECT_TRUE(Saw(u"Can't open file '" + (folder_ + QStringLiteral("/gone.bmp")).toStdU16String() +
                  u"' ."));
}

TEST_F(PlayerTest, JpegClaimingAHugePictureIsACantReadMessageAndKeepsThePicture) {
  File("a_good.bmp");
  File("b_huge.jpg", ClaimingJpeg(30000, 30000));
  CPlayer& player = Make();
  const viewer::DibImage* good = ShowFirst(player);
  ASSERT_NE(good, nullptr);
  // The same header as in the child process test, here without a memory limit: the refusal has to
  // reach the user as a message.
  EXPECT_TRUE(RowSays(player, 1, "b_huge.jpg", u"Can't read file '", u"'."));
  EXPECT_EQ(player.m_pBitmap.get(), good);
}

TEST_F(PlayerTest, ShowsAFiveSixFiveBmpInItsColours) {
  File("rgb565.bmp", OtherBmp(16, BI_BITFIELDS, Le({0xF800, 0x07E0, 0x001F}), 0, kRows565));
  CPlayer& player = Make();
  player.m_pCtrl->findChild<QListWidget*>()->setCurrentRow(0);
  EXPECT_TRUE(messages_.empty());
  ASSERT_NE(player.m_pBitmap, nullptr);
  EXPECT_EQ(player.m_nPicWidth, 2);
  const QImage& shown = player.m_wndPicture.BackBuffer();
  ASSERT_EQ(shown.size(), QSize(2, 2));
  // The mask drops the alpha byte. QImage has red in the high byte, unlike the expected values of
  // OtherFormat.
  EXPECT_EQ(shown.pixel(1, 0) & 0xFFFFFFu, 0xFF0000u);  // red, top right
  EXPECT_EQ(shown.pixel(0, 1) & 0xFFFFFFu, 0x00FF00u);  // green, bottom left
}

TEST_F(PlayerTest, ShowsAJpegAtItsSize) {
  std::vector<uint8_t> pixels(16 * 8, 90);
  tv::jpeg::ImageView view{pixels.data(), 16, 8, 16, tv::jpeg::PixelFormat::kGrey};
  std::vector<uint8_t> jpeg;
  ASSERT_EQ(tv::jpeg::EncodeToMemory(view, {}, &jpeg), tv::jpeg::kOk);
  File("grey.jpg", jpeg);
  CPlayer& player = Make();
  player.m_pCtrl->findChild<QListWidget*>()->setCurrentRow(0);
  ASSERT_NE(player.m_pBitmap, nullptr);
  EXPECT_EQ(player.m_nPicWidth, 16);
  EXPECT_EQ(player.m_nPicHeight, 8);
  // JPEG is lossy, so the level may be off by 2.
  EXPECT_NEAR(qGray(player.m_wndPicture.BackBuffer().pixel(3, 3)), 90, 2);
}

TEST_F(PlayerTest, FolderIsStoredWithoutItsTerminator) {
  CPlayer& player = Make();
  auto* edit = tv::ui::DlgItem<QLineEdit>(player.m_pCtrl, 1048);
  edit->setText(QStringLiteral("/data/frames"));
  player.OnClose();
  const std::u16string text = u"/data/frames";
  std::vector<BYTE> stored = FolderValue();
  // 12 characters give 24 bytes; with a terminator it would be 26.
  ASSERT_EQ(stored.size(), text.size() * 2);
  EXPECT_EQ(memcmp(stored.data(), text.data(), stored.size()), 0);
  // And it reads back as the folder of the next player.
  CPlayer& again = Make();
  EXPECT_EQ(again.m_pCtrl->Folder(), QStringLiteral("/data/frames"));
}

TEST_F(PlayerTest, PlayFilesMakesOnePlayerAndAnotherAfterItClosed) {
  host_.Start();
  CMainFrame& frame = Open();
  tv::ui::SendMessageW(&frame, WM_COMMAND, ID_PLAY_FILES, 0);
  ASSERT_NE(frame.m_pPlayer, nullptr);
  CPlayer* first = frame.m_pPlayer.get();
  EXPECT_TRUE(first->isVisible());
  // While the player is open, the command must keep the existing object.
  tv::ui::SendMessageW(&frame, WM_COMMAND, ID_PLAY_FILES, 0);
  EXPECT_EQ(frame.m_pPlayer.get(), first);
  first->close();
  // Closing ends the window, but the frame still owns the object, so first can be asked. The next
  // command may replace the object, and first is not used after it.
  EXPECT_FALSE(first->IsWindow());
  tv::ui::SendMessageW(&frame, WM_COMMAND, ID_PLAY_FILES, 0);
  EXPECT_TRUE(frame.m_pPlayer->IsWindow());
}

// Escape in either window closes the player as its close box does; "Play Files"
// brings a player back.
struct EscapeRow {
  const char* name;
  // A plain function pointer, because the widget can be chosen only once the test has a player.
  // The lambdas given for it must not capture anything.
  QWidget* (*target)(CPlayer& player);
};

// WithParamInterface adds the parameter alone; TestWithParam would bring in a second
// ::testing::Test base beside that of PlayerTest.
class PlayerEscape : public PlayerTest, public ::testing::WithParamInterface<EscapeRow> {};

TEST_P(PlayerEscape, ClosesThePlayerAndPlayFilesOpensAnother) {
  host_.Start();
  CMainFrame& frame = Open();
  tv::ui::SendMessageW(&frame, WM_COMMAND, ID_PLAY_FILES, 0);
  ASSERT_NE(frame.m_pPlayer, nullptr);
  CPlayer& player = *frame.m_pPlayer;
  const QString other = QString::fromStdString(tv::test::MakeTempDir("other"));
  // This folder differs from the one SetUp stored, so finding it in the registry later proves that
  // closing wrote it.
  tv::ui::SetDlgItemTextW(player.m_pCtrl, 1048, other.toStdU16String());
  QWidget* target = GetParam().target(player);
  target->activateWindow();
  QTest::keyClick(target, Qt::Key_Escape);
  EXPECT_FALSE(player.IsWindow());
  EXPECT_FALSE(player.isVisible());
  EXPECT_FALSE(player.m_pCtrl->isVisible());
  // The close handling ran: the folder is stored.
  const std::vector<BYTE> stored = FolderValue();
  // All stored bytes are turned into text. A stored terminator would become an extra character and
  // make the comparison fail.
  EXPECT_EQ(QString::fromUtf16(reinterpret_cast<const char16_t*>(stored.data()),
                               qsizetype(stored.size() / 2)),
            other);
  // From here the player is reached through the frame again, since the reference above may no
  // longer point to a living object.
  tv::ui::SendMessageW(&frame, WM_COMMAND, ID_PLAY_FILES, 0);
  EXPECT_TRUE(frame.m_pPlayer->IsWindow());
  EXPECT_TRUE(frame.m_pPlayer->isVisible());
  EXPECT_TRUE(frame.m_pPlayer->m_pCtrl->isVisible());
}

INSTANTIATE_TEST_SUITE_P(
    Windows, PlayerEscape,
    ::testing::Values(EscapeRow{"PlayerControl", [](CPlayer& p) -> QWidget* { return p.m_pCtrl; }},
                      EscapeRow{"PlayerDialog", [](CPlayer& p) -> QWidget* { return &p; }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace viewertest
