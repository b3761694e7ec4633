/*
 * Checks the text that log records become and where it ends up. Most tests start an engine with a
 * detail level for each output, pass it a fixed record through Dispatch, and compare the lines
 * that reach a file or the captured debug output. The others drive a file output directly: base
 * name and directory first, then Open, then Print. File contents are read back once the engine or
 * output has closed, and a manual clock stands in wherever the expected text or file name depends
 * on the time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "log/Log.h"
#include "log/LogEngine.h"
#include "log_test_util.h"
#include "tv_test.h"
#include "win32/clock.h"

namespace {

using logtest::DebugCapture;
using logtest::U16;

// The clock counts nanoseconds since 1970, so tests multiply Unix seconds by this.
constexpr int64_t kSecond = 1000000000LL;

// The expected strings below are built from these values; for example, thread 0x1F4 prints as 500
// in PT=4660:500. Tests change single fields of their own copy, so a new value here alters the
// expected lines of many tests.
LogRecord FixedRecord() {
  LogRecord r;
  r.processId = 4660;
  r.threadId = 0x1F4;
  r.timeText = "04.03.2011 09:05:03.7";
  r.moduleName = "ProxyFunctions";
  r.libraryName = "NUVGRB3";
  r.sourceFile = u"c:\\build\\src\\NUVGRB";
  r.function = "NUVGRB_Init";
  r.line = 120;
  r.severity = LOG_SEVERITY_ERROR;
  r.code = 5;
  r.message = u"hNUVGRB is NULL";
  r.day = 4;
  r.month = 3;
  r.year = 2011;
  return r;
}

// The five layouts of one record, written by the file output. The thread 0x1F4
// is first seen at 1700000000 s, so its record id is {1F40000003F100}; its first
// record is at nesting level 0 and the later ones at -1 (no tracer is open).
TEST(FileOutputGolden, OneRecordAtEachDetailLevel) {
  // 1700000000 is 0x6553F100 in hexadecimal, and its last five digits, 3F100, are the end of the
  // expected record id. The clock has to be in place before the engine first sees the thread.
  tv::ManualClock clock(0, 1700000000LL * kSecond);
  tv::ScopedClock scoped(clock);
  std::string dir = tv::test::MakeTempDir("golden") + "/";
  std::u16string udir = U16(dir);
  {
    LogEngine engine;
    // The last three arguments are the detail levels of the system, file and IDE outputs, in that
    // order; 0 leaves an output out. Here only the file output exists, at level 1.
    ASSERT_EQ(engine.Initialize(u"NUVGRB3", udir.c_str(), FALSE, FALSE, 0, 1, 0), 0);
    for (DWORD level = 1; level <= 5; ++level) {
      // The file output already exists, so this call changes its detail level. A second output on
      // the same file would write records twice and break the count of seven lines: the open
      // record, five layouts and the close record.
      ASSERT_TRUE(engine.AddFileOutput(level, u"NUVGRB3", udir.c_str()));
      LogRecord record = FixedRecord();
      engine.Dispatch(&record);
    }
    // Closing writes the last of the seven lines, in the level 5 layout set by the final pass of
    // the loop.
    engine.Close();
  }
  std::u16string text = logtest::ReadUtf16(dir + "NUVGRB3.txt");
  std::vector<std::u16string> lines = logtest::Lines(text);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_NE(lines[0].find(u"   >>>>>>>>>>>>>>>>> Open the log channels: File_Output for: "),
            std::u16string::npos);
  EXPECT_EQ(lines[1], u"ERROR: 5; hNUVGRB is NULL");
  EXPECT_EQ(lines[2], u"SV=ERROR; CD=5; MSG=hNUVGRB is NULL");
  EXPECT_EQ(lines[3], u"F=src\\NUVGRB,NUVGRB_Init,120; SV=ERROR; CD=5; MSG=hNUVGRB is NULL");
  EXPECT_EQ(lines[4],
            u"{1F40000003F100}; ML=15; PT=4660:500; TM=04.03.2011 09:05:03.7; "
            u"F=src\\NUVGRB,NUVGRB_Init,120; SV=ERROR; CD=5; MSG=hNUVGRB is NULL");
  EXPECT_EQ(lines[5],
            u"{1F40000003F100}; ML=15; PT=4660:500; NL=-1; TM=04.03.2011 09:05:03.7; "
            u"MN=ProxyFunctions,NUVGRB3; F=src\\NUVGRB,NUVGRB_Init,120; SV=ERROR; CD=5; "
            u"MSG=hNUVGRB is NULL");
  EXPECT_NE(lines[6].find(u"   <<<<<<<<<<<<<<<<< Close the log channels: File_Output for: "),
            std::u16string::npos);
  EXPECT_NE(lines[6].find(u"SV=MANDATORY; CD=0"), std::u16string::npos);
  // Byte for byte: one mark, then every line followed by "\r\n", nothing else.
  std::u16string expected = u"\xFEFF";
  for (auto& line : lines) expected += line + u"\r\n";
  EXPECT_EQ(text, expected);
}

TEST(FileOutputGolden, FirstRecordOfAThreadIsAtLevelZero) {
  // The capture starts before the engine, so it also receives the open record. Tests that start it
  // after Initialize see only their own record.
  DebugCapture capture;
  LogEngine engine;
  ASSERT_EQ(engine.Initialize(nullptr, nullptr, FALSE, FALSE, 0, 0, 5), 0);
  LogRecord first = FixedRecord();
  // No other test in this file uses this thread id, so none of them can have used up its first
  // record.
  first.threadId = 0x2222;
  // Copied before the first dispatch, so both records enter with equal fields and only the
  // thread's history can make their nesting levels differ.
  LogRecord second = first;
  engine.Dispatch(&first);
  engine.Dispatch(&second);
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 3u);  // the open record, then ours
  EXPECT_NE(lines[1].find(u"; NL=0;"), std::u16string::npos);
  EXPECT_NE(lines[2].find(u"; NL=-1;"), std::u16string::npos);
}

struct PathRow {
  const char* name;
  const char16_t* source;
  const char16_t* printed;
};

class SourcePathShortening : public testing::TestWithParam<PathRow> {};

TEST_P(SourcePathShortening, KeepsTheLastDirectoryAndTheFile) {
  LogEngine engine;
  ASSERT_EQ(engine.Initialize(nullptr, nullptr, FALSE, FALSE, 0, 0, 3), 0);
  DebugCapture capture;
  LogRecord record = FixedRecord();
  record.sourceFile = GetParam().source;
  engine.Dispatch(&record);
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::u16string(u"F=") + GetParam().printed +
                          u",NUVGRB_Init,120; SV=ERROR; CD=5; MSG=hNUVGRB is NULL");
}

// Text before the second separator from the end is dropped, so c:\build\src\LogEngine becomes
// src\LogEngine. With one separator or none the path is printed whole, both slash forms count as
// separators, and a null path prints as a word instead of being read.
INSTANTIATE_TEST_SUITE_P(
    Paths, SourcePathShortening,
    testing::Values(PathRow{"Deep", u"c:\\build\\src\\LogEngine", u"src\\LogEngine"},
                    PathRow{"NoSeparator", u"LogEngine", u"LogEngine"},
                    PathRow{"OneSeparator", u".\\LogEngine", u".\\LogEngine"},
                    PathRow{"SlashForm", u"/work/main/log/LogEngine.cpp", u"log/LogEngine.cpp"},
                    PathRow{"Missing", nullptr, u"undefined"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SeverityRow {
  const char* name;
  uint32_t severity;
  const char16_t* printed;
};

class SeverityNames : public testing::TestWithParam<SeverityRow> {};

TEST_P(SeverityNames, PrintByValue) {
  LogEngine engine;
  ASSERT_EQ(engine.Initialize(nullptr, nullptr, FALSE, FALSE, 0, 0, 1), 0);
  // The IDE output starts with threshold 4, which would drop the rows with severities 0 to 3
  // before they are printed.
  engine.SetSeverityThreshold(LOG_OUTPUT_IDE, 0);
  DebugCapture capture;
  LogRecord record = FixedRecord();
  record.severity = GetParam().severity;
  engine.Dispatch(&record);
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::u16string(GetParam().printed) + u": 5; hNUVGRB is NULL");
}

// Values 5 and 6 share one name. A value outside the known range, such as 9, is still printed,
// with a text that marks it as bad.
INSTANTIATE_TEST_SUITE_P(
    Values, SeverityNames,
    testing::Values(SeverityRow{"Debug", 0, u"DEBUG"}, SeverityRow{"Trace", 1, u"TRACE"},
                    SeverityRow{"Notice", 2, u"NOTICE"}, SeverityRow{"Warning", 3, u"WARNING"},
                    SeverityRow{"Error", 4, u"ERROR"}, SeverityRow{"Mandatory", 5, u"MANDATORY"},
                    SeverityRow{"Channels", 6, u"MANDATORY"},
                    SeverityRow{"Nine", 9, u"bad severity"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogOutputPrint, UnknownDetailLevelWritesAnEmptyLine) {
  LogEngine engine;
  ASSERT_EQ(engine.Initialize(nullptr, nullptr, FALSE, FALSE, 0, 0, 7), 0);
  DebugCapture capture;
  LogRecord record = FixedRecord();
  engine.Dispatch(&record);
  // One empty line is expected, which differs from no line at all: the record still reaches the
  // output, but level 7 has no layout to fill.
  EXPECT_EQ(capture.Lines(), std::vector<std::u16string>{u""});
}

TEST(LogOutputPrint, RecordsBelowTheThresholdSkipTheOutput) {
  LogEngine engine;
  ASSERT_EQ(engine.Initialize(nullptr, nullptr, FALSE, FALSE, 0, 0, 1), 0);  // IDE threshold 4
  DebugCapture capture;
  LogRecord record = FixedRecord();
  // Warning is 3, one below the threshold of 4, so this is the highest severity that must be held
  // back.
  record.severity = LOG_SEVERITY_WARNING;
  engine.Dispatch(&record);
  EXPECT_TRUE(capture.Lines().empty());
}

// A line longer than the 4096-character buffer is kept cut, not written with
// a length of -1.
TEST(FileOutput, OverlongLineIsCutToTheBuffer) {
  std::string dir = tv::test::MakeTempDir("long") + "/";
  std::u16string udir = U16(dir);
  std::string function(5000, 'f');
  {
    LogEngine engine;
    ASSERT_EQ(engine.Initialize(u"NUVGRB3", udir.c_str(), FALSE, FALSE, 0, 3, 0), 0);
    LogRecord record = FixedRecord();
    record.function = function.c_str();
    engine.Dispatch(&record);
    engine.Close();
  }
  auto lines = logtest::Lines(logtest::ReadUtf16(dir + "NUVGRB3.txt"));
  ASSERT_EQ(lines.size(), 3u);
  // The buffer's last character is left for the terminator, hence 4095. The close record still
  // stands on a line of its own, so the cut line must have received its line ending.
  EXPECT_EQ(lines[1].size(), 4095u);
  EXPECT_EQ(lines[1].substr(0, 19), u"F=src\\NUVGRB,ffffff");
}

TEST(FileOutput, ExistingContentKeepsItsFirstBytes) {
  std::string dir = tv::test::MakeTempDir("keep") + "/";
  std::u16string udir = U16(dir);
  {
    // A file some other tool left there, not starting with a mark.
    FILE* f = fopen((dir + "NUVGRB3.txt").c_str(), "wb");
    // The text holds zero bytes, so the length is given explicitly; the same goes for the
    // comparison at the end. The last four bytes are a UTF-16 line ending.
    fwrite("AB\r\0\n\0", 1, 6, f);
    fclose(f);
  }
  FileOutput out(false, false);
  out.SetBaseName(u"NUVGRB3");
  out.SetDirectory(udir.c_str());
  ASSERT_EQ(out.Open(), 0u);
  out.SetDetail(1);
  SYSTEMTIME now;
  GetLocalTime(&now);
  LogRecord record = FixedRecord();
  // Dating the record today, as Open did, keeps Print from taking it for a new day and reopening
  // the file.
  record.day = now.wDay;
  record.month = now.wMonth;
  record.year = now.wYear;
  out.Print(&record, u"ERROR", 0, 0);
  // The size is in bytes and includes what was there before: 6 + 2 * (25 characters + 2 for the
  // line ending) = 60. A mark added to the existing file would make it 62.
  EXPECT_EQ(out.GetSize(), 6u + 2u * (25 + 2));
  out.Close();
  std::string bytes = logtest::ReadBytes(dir + "NUVGRB3.txt");
  ASSERT_GE(bytes.size(), 6u);
  EXPECT_EQ(bytes.substr(0, 6), std::string("AB\r\0\n\0", 6));
}

TEST(FileOutput, NewFileGetsOneMark) {
  std::string dir = tv::test::MakeTempDir("mark") + "/";
  std::u16string udir = U16(dir);
  for (int i = 0; i < 2; ++i) {  // the second open finds the file and appends
    LogEngine engine;
    // Nothing calls Close here; the engine's destructor at the end of each pass writes the close
    // record, which gives two lines per pass.
    ASSERT_EQ(engine.Initialize(u"NUVGRB3", udir.c_str(), FALSE, FALSE, 0, 1, 0), 0);
  }
  std::u16string text = logtest::ReadUtf16(dir + "NUVGRB3.txt");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text[0], 0xFEFF);
  // The search starts after the first character, so it finds a mark that the second open would
  // have put in the middle of the file.
  EXPECT_EQ(text.find(u'\xFEFF', 1), std::u16string::npos);
  EXPECT_EQ(logtest::Lines(text).size(), 4u);  // open and close, twice
}

TEST(FileOutput, OpenCreatesMissingDirectories) {
  std::string dir = tv::test::MakeTempDir("tree") + "/sub/dir";
  std::u16string udir = U16(dir);
  FileOutput out(false, false);
  out.SetBaseName(u"NUVGRB3");
  out.SetDirectory(udir.c_str());
  ASSERT_EQ(out.Open(), 0u);
  // A new file holds just the mark: one UTF-16 character, stored low byte first as FF FE.
  EXPECT_EQ(out.GetSize(), 2u);
  out.Close();
  EXPECT_EQ(logtest::ReadBytes(dir + "/NUVGRB3.txt"), "\xFF\xFE");
}

struct NameRow {
  const char* name;
  const char16_t* directory;
  bool dated;
  const char16_t* file;
};

class FileOutputNames : public testing::TestWithParam<NameRow> {};

// On 4 March 2011 (noon UTC, the same date in any time zone of the test hosts).
TEST_P(FileOutputNames, DirectoryBaseAndDate) {
  tv::ManualClock clock(0, 1299240000LL * kSecond);
  tv::ScopedClock scoped(clock);
  FileOutput out(false, GetParam().dated);
  out.SetBaseName(u"NUVGRB3");
  out.SetDirectory(GetParam().directory);
  // Open stores the date; it may fail here, as D:\Logs is not a place to write to.
  out.Open();
  WCHAR name[MAX_PATH];
  // The dated name uses the day stored by Open, so this call has to come after it. The date is
  // appended as day, month and year: NUVGRB3_04_03_2011.txt.
  ASSERT_TRUE(out.BuildFileName(name));
  EXPECT_EQ(std::u16string(name), GetParam().file);
}

INSTANTIATE_TEST_SUITE_P(
    Names, FileOutputNames,
    testing::Values(NameRow{"WithSeparator", u"D:\\Logs\\", false, u"D:\\Logs\\NUVGRB3.txt"},
                    NameRow{"Dated", u"D:\\Logs\\", true, u"D:\\Logs\\NUVGRB3_04_03_2011.txt"},
                    // A directory without its separator gets one instead of being glued on.
                    NameRow{"SeparatorAdded", u"D:\\Logs", false, u"D:\\Logs\\NUVGRB3.txt"},
                    NameRow{"SlashFormKeepsSlashes", u"/var/log/tv", false,
                            u"/var/log/tv/NUVGRB3.txt"}),
    [](const auto& info) { return std::string(info.param.name); });

// The first record of a new day reopens the file: with the dated name, the new
// day's lines go to that day's file.
TEST(FileOutput, NewDayGoesToTheNewDaysFile) {
  tv::ManualClock clock(0, 1299240000LL * kSecond);  // 4 March 2011, noon UTC
  tv::ScopedClock scoped(clock);
  std::string dir = tv::test::MakeTempDir("days") + "/";
  FileOutput out(false, true);
  out.SetBaseName(u"NUVGRB3");
  out.SetDirectory(U16(dir).c_str());
  ASSERT_EQ(out.Open(), 0u);
  out.SetDetail(1);
  LogRecord record = FixedRecord();  // dated 4 March 2011
  out.Print(&record, u"ERROR", 0, 0);
  // The clock still shows 4 March, so it is the record's own date that makes Print switch files.
  record.day = 5;
  record.message = u"next day";
  out.Print(&record, u"ERROR", 0, 0);
  out.Close();
  EXPECT_EQ(logtest::Lines(logtest::ReadUtf16(dir + "NUVGRB3_04_03_2011.txt")),
            std::vector<std::u16string>{u"ERROR: 5; hNUVGRB is NULL"});
  // The second file is new, so it begins with its own mark, and the earlier line must not appear
  // in it.
  std::u16string next = logtest::ReadUtf16(dir + "NUVGRB3_05_03_2011.txt");
  EXPECT_EQ(next,
            u"\uFEFF"
            u"ERROR: 5; next day\r\n");
}

TEST(LogEngineInitialize, OnlyTheSystemOutputForDetailsOneZeroZero) {
  LogEngine engine;
  EXPECT_EQ(engine.Initialize(nullptr, nullptr, FALSE, FALSE, 1, 0, 0), 0);
  ASSERT_EQ(engine.GetOutputCount(), 1);
  EXPECT_EQ(engine.GetOutput(0)->GetKind(), static_cast<uint32_t>(LOG_OUTPUT_SYSTEM));
  EXPECT_EQ(std::u16string(engine.GetOutput(0)->GetName()), u"System_Output_Stub");
  LogEngine none;
  // With all three detail levels at 0 there is no output to open, and Initialize reports that with
  // -1.
  EXPECT_EQ(none.Initialize(nullptr, nullptr, FALSE, FALSE, 0, 0, 0), -1);
}

TEST(LogEngineInitialize, OpenRecordNamesEveryOutput) {
  DebugCapture capture;
  LogEngine engine;
  ASSERT_EQ(engine.Initialize(nullptr, nullptr, FALSE, FALSE, 1, 0, 5), 0);
  auto lines = capture.Lines();
  // Two outputs are open, but the system output adds nothing to the debug capture, so the open
  // record shows up once.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(u"Open the log channels: System_Output_Stub, IDE_Output for: "),
            std::u16string::npos);
  EXPECT_NE(lines[0].find(u"MN=LogEngine,( ); F="), std::u16string::npos);
  EXPECT_NE(lines[0].find(u",LogEngine::Initialize,107; SV=MANDATORY; CD=0;"),
            std::u16string::npos);
}

// The directory is what the file search finds for LogDir; a LogDir that does
// not exist gives the current directory.
TEST(LogEngineInitialize, LogDirNotFoundGivesTheCurrentDirectory) {
  std::string cwd = tv::test::MakeTempDir("cwd");
  WCHAR previous[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, previous), 0u);
  // The current directory belongs to the whole process, so the old one is saved first and put back
  // after the engine has closed its file.
  ASSERT_TRUE(SetCurrentDirectoryW(U16(cwd).c_str()));
  {
    LogEngine engine;
    EXPECT_EQ(engine.Initialize(u"NUVGRB3", u"no-such-directory", FALSE, FALSE, 0, 1, 0), 0);
    auto* out = static_cast<FileOutput*>(engine.FindOutput(LOG_OUTPUT_FILE));
    ASSERT_NE(out, nullptr);
    std::u16string dir = out->GetDirectory();
    ASSERT_FALSE(dir.empty());
    // The directory must end in a separator because the file name is appended to it.
    EXPECT_TRUE(dir.back() == u'/' || dir.back() == u'\\');
  }
  SetCurrentDirectoryW(previous);
  EXPECT_FALSE(logtest::Lines(logtest::ReadUtf16(cwd + "/NUVGRB3.txt")).empty());
}

TEST(LogEngineInitialize, ExistingLogDirWithoutSeparatorIsNotGluedToTheName) {
  std::string dir = tv::test::MakeTempDir("nosep");
  std::u16string udir = U16(dir);
  {
    LogEngine engine;
    ASSERT_EQ(engine.Initialize(u"NUVGRB3", udir.c_str(), FALSE, FALSE, 0, 1, 0), 0);
  }
  // Finding the open and close records inside the directory shows that a separator was added;
  // without one the file would sit beside it, with the two names run together.
  EXPECT_EQ(logtest::Lines(logtest::ReadUtf16(dir + "/NUVGRB3.txt")).size(), 2u);
}

}  // namespace
