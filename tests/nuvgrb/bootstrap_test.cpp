/*
 * Checks that the log bootstrap turns registry values into the right log engine, outputs and
 * thresholds, and that records then reach the log file. A fixture writes values under one key, a
 * CStaticInit object opens the engine behind NUVGRB_LOG_HANDLE, and the test looks at the engine,
 * the captured debugger text or the file. Values must be written before CStaticInit is
 * constructed, and the file is read after it is destroyed, since the close record comes last. Both
 * fixtures use the same key and clear it before and after a test. The last test repeats the path
 * in a child process that closes its engine while exiting.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../log/log_test_util.h"
#include "NUVGRB_common.h"
#include "StaticInit.h"
#include "log/LogEngine.h"
#include "tv_test.h"

namespace {

using logtest::DebugCapture;
using logtest::U16;

const WCHAR kKey[] = u"Software\\Zentak\\NUVGRB3\\SDK\\Log";

// The type decides which of the two data fields is used: REG_SZ rows must have a non-null text, as
// a string is built from it, and the other rows store the four bytes of number.
struct Value {
  const char16_t* name;
  DWORD type;
  DWORD number;          // REG_DWORD and REG_BINARY rows
  const char16_t* text;  // REG_SZ rows; u"$DIR" is the test's log directory
};

struct Output {
  DWORD detail;  // 0: the engine has no output of this kind
  DWORD threshold;
};

// One registry state and the engine it must lead to. When engine is false, the outputs and
// minSeverity are not compared. In the rows with an engine, minSeverity equals the lowest
// threshold among its open outputs: 0 and 4 give 0.
struct BootRow {
  const char* name;
  bool keyExists;
  std::vector<Value> values;
  bool engine;
  Output sys, file, ide;
  uint32_t minSeverity;
};

// Writes the row's options into the test's own registry and runs the bootstrap.
class BootstrapTable : public testing::TestWithParam<BootRow> {
 protected:
  // Deletes the key first, so values left by a run that ended early cannot leak into this one. A
  // row without a key stops after the directory is made, which leaves the key absent for the
  // bootstrap to find.
  void SetUp() override {
    RegDeleteKeyW(HKEY_CURRENT_USER, kKey);
    dir_ = U16(tv::test::MakeTempDir("boot"));
    if (!GetParam().keyExists) return;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    for (const Value& v : GetParam().values) {
      if (v.type == REG_SZ) {
        std::u16string text = std::u16string(v.text) == u"$DIR" ? dir_ : v.text;
        // The size is in bytes and includes the terminator: a text of 3 characters is stored as (3
        // + 1) * 2 = 8 bytes.
        RegSetValueExW(key, v.name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * 2));
      } else {
        // REG_BINARY stores the same four bytes as REG_DWORD would, so a DetailAsBinary row
        // differs from a valid one by its type alone.
        RegSetValueExW(key, v.name, 0, v.type, reinterpret_cast<const BYTE*>(&v.number), 4);
      }
    }
    RegCloseKey(key);
  }
  void TearDown() override { RegDeleteKeyW(HKEY_CURRENT_USER, kKey); }

  std::u16string dir_;
};

// An ASSERT here returns from this helper and not from the test, so the caller still goes on to
// the next kind. The kind in each message tells which output failed. With detail 0 the expected
// threshold is never looked at.
void ExpectOutput(LogEngine* engine, uint32_t kind, Output expected) {
  LogOutput* out = engine->FindOutput(kind);
  if (expected.detail == 0) {
    EXPECT_EQ(out, nullptr) << "kind " << kind;
    return;
  }
  ASSERT_NE(out, nullptr) << "kind " << kind;
  EXPECT_EQ(out->GetDetail(), expected.detail) << "kind " << kind;
  EXPECT_EQ(out->GetThreshold(), expected.threshold) << "kind " << kind;
}

TEST_P(BootstrapTable, OpensTheEngineTheOptionsDescribe) {
  const BootRow& row = GetParam();
  // Capturing has to start before the bootstrap runs, because its first message about the registry
  // key is checked below.
  DebugCapture capture;
  {
    // The inner block ends the bootstrap object's life, so the lookup after it can show that the
    // destructor removed the engine.
    CStaticInit init(NUVGRB_LOG_HANDLE);
    // Holds for the EveryOutputOff row too: having no engine because no output is wanted does not
    // count as a failed opening.
    EXPECT_TRUE(init.IsOpened());
    LogEngine* engine = LogFindEngine(NUVGRB_LOG_HANDLE);
    ASSERT_EQ(engine != nullptr, row.engine);
    if (engine) {
      ExpectOutput(engine, LOG_OUTPUT_SYSTEM, row.sys);
      ExpectOutput(engine, LOG_OUTPUT_FILE, row.file);
      ExpectOutput(engine, LOG_OUTPUT_IDE, row.ide);
      EXPECT_EQ(engine->GetMinSeverity(), row.minSeverity);
    }
  }
  EXPECT_EQ(LogFindEngine(NUVGRB_LOG_HANDLE), nullptr);
  auto texts = capture.Texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts[0], u"Open registry key\n");
  // The size test guards texts[1], as a bootstrap that found its key may have written one message
  // only. Comparing the result with !keyExists works both ways: the message must appear for an
  // absent key and must not appear for an existing one.
  bool failure =
      texts.size() > 1 &&
      texts[1] == u"RegOpenKeyEx(\"\\Software\\Zentak\\NUVGRB3\\SDK\\Log\") failed (2)\n";
  EXPECT_EQ(failure, !row.keyExists);
}

constexpr Output kOff{0, 0};

// The rows fix these defaults: without a usable SysOutDetail the system output is open with detail
// 1 and threshold 0, and the file output starts at threshold 4. A value of the wrong type counts
// as not given, so the string "1" leaves the file threshold at 4. A debugger threshold of 9 reads
// back as 4. In DebuggerAndSystemThreshold, SysOutDetail is absent and stays 1, the thresholds are
// 3 and 2, and so the engine's minimum is 2.
INSTANTIATE_TEST_SUITE_P(
    Options, BootstrapTable,
    testing::Values(BootRow{"KeyAbsent", false, {}, true, {1, 0}, kOff, kOff, 0},
                    BootRow{"EmptyKey", true, {}, true, {1, 0}, kOff, kOff, 0},
                    BootRow{"DetailAsString",
                            true,
                            {{u"SysOutDetail", REG_SZ, 0, u"3"}},
                            true,
                            {1, 0},
                            kOff,
                            kOff,
                            0},
                    BootRow{"DetailAsBinary",
                            true,
                            {{u"SysOutDetail", REG_BINARY, 3, nullptr}},
                            true,
                            {1, 0},
                            kOff,
                            kOff,
                            0},
                    BootRow{"EveryOutputOff",
                            true,
                            {{u"SysOutDetail", REG_DWORD, 0, nullptr}},
                            false,
                            kOff,
                            kOff,
                            kOff,
                            0},
                    BootRow{"FileWithDefaultThreshold",
                            true,
                            {{u"SysOutDetail", REG_DWORD, 0, nullptr},
                             {u"FileOutDetail", REG_DWORD, 5, nullptr},
                             {u"LogDir", REG_SZ, 0, u"$DIR"}},
                            true,
                            kOff,
                            {5, 4},
                            kOff,
                            4},
                    BootRow{"FileTracing",
                            true,
                            {{u"SysOutDetail", REG_DWORD, 0, nullptr},
                             {u"FileOutDetail", REG_DWORD, 5, nullptr},
                             {u"FileSeverityThrsh", REG_DWORD, 1, nullptr},
                             {u"LogDir", REG_SZ, 0, u"$DIR"}},
                            true,
                            kOff,
                            {5, 1},
                            kOff,
                            1},
                    BootRow{"SystemAndFile",
                            true,
                            {{u"FileOutDetail", REG_DWORD, 3, nullptr},
                             {u"LogDir", REG_SZ, 0, u"$DIR"}},
                            true,
                            {1, 0},
                            {3, 4},
                            kOff,
                            0},
                    BootRow{"ThresholdAsStringKeepsDefault",
                            true,
                            {{u"SysOutDetail", REG_DWORD, 0, nullptr},
                             {u"FileOutDetail", REG_DWORD, 2, nullptr},
                             {u"FileSeverityThrsh", REG_SZ, 0, u"1"},
                             {u"LogDir", REG_SZ, 0, u"$DIR"}},
                            true,
                            kOff,
                            {2, 4},
                            kOff,
                            4},
                    BootRow{"DebuggerHighThreshold",
                            true,
                            {{u"SysOutDetail", REG_DWORD, 0, nullptr},
                             {u"IdeOutDetail", REG_DWORD, 2, nullptr},
                             {u"IdeSeverityThrsh", REG_DWORD, 9, nullptr}},
                            true,
                            kOff,
                            kOff,
                            {2, 4},
                            4},
                    BootRow{"DebuggerAndSystemThreshold",
                            true,
                            {{u"SysSeverityThrsh", REG_DWORD, 3, nullptr},
                             {u"IdeOutDetail", REG_DWORD, 1, nullptr},
                             {u"IdeSeverityThrsh", REG_DWORD, 2, nullptr}},
                            true,
                            {1, 3},
                            kOff,
                            {1, 2},
                            2}),
    [](const auto& info) { return std::string(info.param.name); });

// Keeps an empty key open through the test body, so each test can write its own raw bytes,
// including strings a normal caller would not store.
class BootstrapLogDir : public testing::Test {
 protected:
  void SetUp() override {
    RegDeleteKeyW(HKEY_CURRENT_USER, kKey);
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key_, nullptr),
              ERROR_SUCCESS);
  }
  // Closes the handle before deleting the key, so that no open handle keeps the deleted key alive.
  void TearDown() override {
    RegCloseKey(key_);
    RegDeleteKeyW(HKEY_CURRENT_USER, kKey);
  }
  void SetDword(const char16_t* name, DWORD value) {
    RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
  }
  HKEY key_ = nullptr;
};

// A LogDir stored without its terminator fills the whole buffer; it must end
// there, not run into whatever follows.
TEST_F(BootstrapLogDir, UnterminatedValueIsCutWhereItsDataEnds) {
  // The byte count passed below is exactly MAX_PATH * 2, which leaves out the terminator that the
  // string object itself has.
  std::u16string full(MAX_PATH, u'd');
  RegSetValueExW(key_, u"LogDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(full.data()),
                 MAX_PATH * 2);
  LogOptions options;
  // The filler makes a missing terminator visible: without a zero right after the data, the string
  // read back would go on with '#' and the comparison would fail.
  std::fill(std::begin(options.logDir), std::end(options.logDir), u'#');
  ReadLogOptions(&options);
  ASSERT_TRUE(options.hasLogDir);
  EXPECT_EQ(std::u16string(options.logDir), full);

  std::u16string shortDir = u"abc";
  // Six bytes are three characters with no terminator. The zero must follow the data's own length;
  // one placed only at the end of the buffer would give "abc###...".
  RegSetValueExW(key_, u"LogDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(shortDir.data()), 6);
  std::fill(std::begin(options.logDir), std::end(options.logDir), u'#');
  ReadLogOptions(&options);
  EXPECT_EQ(std::u16string(options.logDir), u"abc");
}

TEST_F(BootstrapLogDir, TooLongValueIsNotUsed) {
  // This one is terminated properly, so length alone is the reason for refusal: 280 characters
  // plus the terminator take 562 bytes. The option must read as absent, with an empty text and not
  // a cut-off path.
  std::u16string tooLong(MAX_PATH + 20, u'd');
  RegSetValueExW(key_, u"LogDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(tooLong.c_str()),
                 static_cast<DWORD>((tooLong.size() + 1) * 2));
  LogOptions options;
  ReadLogOptions(&options);
  EXPECT_FALSE(options.hasLogDir);
  EXPECT_EQ(options.logDir[0], 0);
}

HMODULE TestModule() {
  return nullptr;
}
// Passed to the tracer as a function and called for the plain record. With the library name below
// it forms the MN field, "MN=ProxyFunctions,NUVGRB3;".
const char* GetLogModuleName() {
  return "ProxyFunctions";
}
const char* GetLogLibraryName() {
  return "NUVGRB3";
}

// The tracer lives as long as the call, so its two records enclose the error record. That record
// is written only when fail is true.
void TracedCall(bool fail) {
  LogFunctionTracer tracer(__LINE__, TV_LOG_SOURCE_FILE, "TracedCall", GetLogModuleName, TestModule,
                           GetLogLibraryName, GetLogHandle);
  if (fail)
    LogMessageAt(GetLogHandle(), nullptr, GetLogModuleName(), GetLogLibraryName(),
                 TV_LOG_SOURCE_FILE, "TracedCall", __LINE__, LOG_SEVERITY_ERROR, 5,
                 u"hNUVGRB is NULL");
}

struct FileRow {
  const char* name;
  // 7 is a marker that is never written to the registry: the test then leaves the value out and
  // the default applies.
  DWORD threshold;  // FileSeverityThrsh
  bool traces;      // "Enter"/"Leave" reach the file
};

class BootstrapFile : public BootstrapLogDir, public testing::WithParamInterface<FileRow> {};

// With LogDir given without its separator, the SDK's records go to
// <LogDir>/NUVGRB3.txt; TRACE records only when the threshold lets them.
TEST_P(BootstrapFile, RecordsReachTheFileByThreshold) {
  // The narrow form is kept for opening the file later; the UTF-16 form goes into the registry.
  std::string dir = tv::test::MakeTempDir("bootfile");
  std::u16string udir = U16(dir);
  RegSetValueExW(key_, u"LogDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(udir.c_str()),
                 static_cast<DWORD>((udir.size() + 1) * 2));
  // Detail 5 gives records with named fields such as SV, CD, MSG and MN, which the searches below
  // rely on.
  SetDword(u"FileOutDetail", 5);
  if (GetParam().threshold != 7) SetDword(u"FileSeverityThrsh", GetParam().threshold);
  {
    // The engine must be closed before the file is read, or the close record expected on the last
    // line would not be there yet.
    CStaticInit init(NUVGRB_LOG_HANDLE);
    TracedCall(false);
    TracedCall(true);
  }
  auto lines = logtest::Lines(logtest::ReadUtf16(dir + "/NUVGRB3.txt"));
  int enters = 0, errors = 0;
  for (auto& line : lines) {
    if (line.find(u"MSG=Enter") != std::u16string::npos) ++enters;
    if (line.find(u"SV=ERROR; CD=5; MSG=hNUVGRB is NULL") != std::u16string::npos) {
      ++errors;
      EXPECT_NE(line.find(u"MN=ProxyFunctions,NUVGRB3;"), std::u16string::npos);
      EXPECT_NE(line.find(u"; NL=0;"), std::u16string::npos);
    }
  }
  // Both calls are traced, so 2 or 0 are the only right counts. The error comes from the second
  // call alone and passes each threshold in the table.
  EXPECT_EQ(enters, GetParam().traces ? 2 : 0);
  EXPECT_EQ(errors, 1);
  // SysOutDetail is not set here, so the system output is open by default and is named before the
  // file output.
  EXPECT_NE(
      logtest::Narrow(lines.front()).find("Open the log channels: System_Output_Stub, File_Output"),
      std::string::npos);
  EXPECT_NE(logtest::Narrow(lines.back()).find("Close the log channels"), std::string::npos);
}

// Tracing shows at 0 and 1 and stops at 2, so the limit lies between Trace and Notice.
INSTANTIATE_TEST_SUITE_P(Thresholds, BootstrapFile,
                         testing::Values(FileRow{"Default", 7, false}, FileRow{"Trace", 1, true},
                                         FileRow{"Debug", 0, true}, FileRow{"Notice", 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A program that links the SDK: the bootstrap is a static object, so the engine
// closes while the process exits, after main has returned.
TV_CHILD_MAIN(static_bootstrap) {
  // Static storage delays the destructor until process exit, so the close record comes after the
  // return below.
  static CStaticInit init(NUVGRB_LOG_HANDLE);
  LogMessageAt(GetLogHandle(), nullptr, "ProxyFunctions", "NUVGRB3", u"b", "Main", 1,
               LOG_SEVERITY_ERROR, 5, u"before exit");
  return init.IsOpened() ? 0 : 2;
}

// The close record is written from a static destructor, after the main thread's
// thread-local state is gone: the mutex wait there must still work.
TEST_F(BootstrapLogDir, EngineClosesAtProcessExit) {
  std::string dir = tv::test::MakeTempDir("atexit");
  std::u16string udir = U16(dir);
  RegSetValueExW(key_, u"LogDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(udir.c_str()),
                 static_cast<DWORD>((udir.size() + 1) * 2));
  // Detail 1 selects the short form, "ERROR: 5; before exit", in place of the named fields.
  SetDword(u"FileOutDetail", 1);
  pid_t child = tv::test::StartChild("static_bootstrap");
  // Waiting for the child's end is needed because the last record is written during its exit.
  ASSERT_EQ(tv::test::WaitChild(child), 0);
  auto lines = logtest::Lines(logtest::ReadUtf16(dir + "/NUVGRB3.txt"));
  // Open, error and close make three lines. The ASSERT protects the indexing that follows.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], u"ERROR: 5; before exit");
  EXPECT_NE(lines[2].find(u"Close the log channels"), std::u16string::npos);
}

}  // namespace
