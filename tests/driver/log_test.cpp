// The kernel log: options from the Parameters key reloaded by request, debugger
// output, the file after each message, the memory ring written on a flush, and a
// log shared by every card.
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "driver_fixture.h"
#include "fx.h"

namespace tvex_test {
namespace {

// Every reader of the log goes through this path, and DeleteOldTest removes the same file, so all
// of them agree on one log.
std::string LogFile() {
  return tv::test::StateDir() + "/c/tv_ex.log";
}

// A log that does not exist reads as an empty string, the same as one that was emptied. Binary
// mode keeps each "\r\n" as written, which the line checks depend on.
std::string ReadLog() {
  std::ifstream in(LogFile(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The search resumes one character past each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Options set in the key reach a running driver only through this request. A failed ASSERT leaves
// this helper alone, and the calling test carries on.
void Reload(const Client& c) {
  ASSERT_TRUE(c.Call(TVEXCTL_LOAD_LOG_OPTIONS, {}, 0).ok);
}

// Only stores the values. They take effect at the next driver entry, as in RunHost, or when Reload
// is called.
void Options(DWORD level, DWORD output, DWORD deleteOld = 1, DWORD buffSize = 0x4000) {
  SetOption(u"LogEnabled", 1);
  SetOption(u"LogLevel", level);
  SetOption(u"LogOutput", output);
  SetOption(u"DeleteOld", deleteOld);
  SetOption(u"BuffSize", buffSize);
}

// The sink can be called from a thread other than the test's, so debugger_ is touched only under
// mutex_.
class LogTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    tv::kmdf::SetDebugSink([this](const std::string& text) {
      std::lock_guard lock(mutex_);
      debugger_ += text;
    });
  }
  // The sink captures this fixture. It stays in place while the base class shuts down and is
  // removed before mutex_ and debugger_ are destroyed.
  void TearDown() override {
    DriverTest::TearDown();
    tv::kmdf::SetDebugSink(nullptr);
  }
  // Returns a copy, so a test can search the text without holding the lock while more lines
  // arrive.
  std::string Debugger() {
    std::lock_guard lock(mutex_);
    return debugger_;
  }

  std::mutex mutex_;
  std::string debugger_;
};

// This level lets TVEx_INF and TVEx_ERR lines through and holds back TVEx_REG and TVEx_DMA; output
// 1 selects the debugger.
TEST_F(LogTest, DebuggerGetsTaggedLinesOfTheChosenClassesOnly) {
  Options(0x1 | 0x20000, 1);
  Client a, b;
  Reload(a);
  a.GetHandle();
  b.GetHandle();
  // The first handle takes bit 0x10, so the second is refused. That refusal is what produces the
  // TVEx_ERR line looked for below.
  ASSERT_EQ(a.SetMask(0x10).Result(), 0u);
  ASSERT_EQ(b.SetMask(0x10).Result(), uint32_t(NuvGrbErr_AccessFlagBusy));
  a.ClaimTester(0x10);
  a.ReadRegister(0, cs::REG_TEST_PATTERN);
  std::string text = Debugger();
  size_t start = text.find("ZntKM_Log: Logging stated at: ");
  ASSERT_NE(start, std::string::npos) << text;
  EXPECT_LT(start, text.find("TVEx_INF: "));
  EXPECT_NE(text.find("TVEx_INF: TVExMAIN_EvtDeviceControl -> ENTER\r\n"), std::string::npos);
  EXPECT_NE(text.find("TVEx_ERR: ERROR!!! Access flag 0x00000010 can not be set for"),
            std::string::npos);
  EXPECT_EQ(text.find("TVEx_REG: "), std::string::npos);
  EXPECT_EQ(text.find("TVEx_DMA: "), std::string::npos);
  // Debugger lines carry no sequence number or time.
  EXPECT_EQ(text.find("\tTVEx_"), std::string::npos);

  SetOption(u"LogEnabled", 0);
  Reload(a);
  EXPECT_NE(Debugger().find("ZntKM_Log: LOG IS DISABLED!\n"), std::string::npos);
  // Searching from this offset ignores the lines logged before the log was switched off.
  size_t before = Debugger().size();
  a.Call(TVEXCTL_GET_VERSIONS, {}, 28);
  EXPECT_EQ(Debugger().find("TVEx_", before), std::string::npos);
}

// Output 3 selects the memory ring. The 100 bytes asked for are not a strict limit: the start line
// and the version request line, both expected in the flushed text, already exceed them together.
TEST_F(LogTest, MemoryRingReachesTheFileOnlyWhenFlushed) {
  Options(0x1, 3, 1, 100);
  Client c;
  Reload(c);
  c.Call(TVEXCTL_GET_VERSIONS, {}, 28);
  // Lets outstanding work finish first, so an empty file is not just a write that has yet to
  // happen.
  host_.Flush();
  EXPECT_EQ(ReadLog(), "");  // emptied by DeleteOld, nothing flushed yet

  ASSERT_TRUE(c.Call(TVEXCTL_FLUSH_LOG, {}, 0).ok);
  // Polled, so the test does not rely on the file being complete when the request returns.
  ASSERT_TRUE(tv::test::WaitFor([] { return Count(ReadLog(), "TVEXCTL_GET_VERSIONS") == 1; }));
  std::string text = ReadLog();
  // With position 0, rfind matches only at the very start, so the flush line must come first.
  EXPECT_EQ(text.rfind("ZntKM_Log: Flushing stated at: ", 0), 0u) << text;
  std::regex start(R"(ZntKM_Log: Logging stated at: \d\d/\d\d/\d{4}, \d\d:\d\d:\d\d\r\n)");
  EXPECT_TRUE(std::regex_search(text, start)) << text;
  // Numbering starts at zero and the two lines must be adjacent, because [^\r]* cannot run past
  // the end of the first.
  std::regex first(
      R"(\r\n00000000\t\d{4}\.\d{8}\tTVEx_INF: [^\r]*\r\n00000001\t\d{4}\.\d{8}\tTVEx_INF: )");
  EXPECT_TRUE(std::regex_search(text, first)) << text;
  EXPECT_NE(text.find("\tTVEx_INF: TVExMAIN_EvtDeviceControl: TVEXCTL_GET_VERSIONS request\r\n"),
            std::string::npos);

  // A second flush appends its own flush line and only the newer lines.
  c.Call(TVEXCTL_GET_CL_STATUS, Header(0, 0), 8);
  ASSERT_TRUE(c.Call(TVEXCTL_FLUSH_LOG, {}, 0).ok);
  ASSERT_TRUE(tv::test::WaitFor([] { return Count(ReadLog(), "CL_Status: ") == 1; }));
  text = ReadLog();
  EXPECT_EQ(Count(text, "ZntKM_Log: Flushing stated at: "), 2u);
  // Still one occurrence, although the first flush already wrote it: flushed text leaves the ring.
  EXPECT_EQ(Count(text, "TVEXCTL_GET_VERSIONS"), 1u);
}

TEST_F(LogTest, RingKeepsTheNewestLinesWhenItOverruns) {
  Options(0x1 | 0x1000, 3, 1, 8192);
  Client c;
  Reload(c);
  c.GetHandle();
  c.ClaimTester();
  for (int i = 0; i < 200; ++i) c.ReadRegister(0, cs::REG_FPGA_REVISION);
  // Puts a recognisable line after the 200 reads, so finding it in the file shows that the newest
  // text was kept.
  c.Call(TVEXCTL_GET_CL_STATUS, Header(0, 0), 8);
  ASSERT_TRUE(c.Call(TVEXCTL_FLUSH_LOG, {}, 0).ok);
  ASSERT_TRUE(tv::test::WaitFor([] { return Count(ReadLog(), "CL_Status: ") == 1; }));
  std::string text = ReadLog();
  // Leaves 200 characters over the ring size, since the file also carries the flush line.
  EXPECT_LE(text.size(), 8192u + 200u);
  // Every line that reached the file is whole: numbered lines begin after a break.
  std::regex numbered(R"([0-9a-f]{8}\t\d{4}\.\d{8}\tTVEx_)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), numbered);
       it != std::sregex_iterator(); ++it) {
    size_t at = size_t(it->position());
    // The position is unsigned, so at - 2 would wrap round for a match at the start of the text.
    ASSERT_GE(at, 2u);
    EXPECT_EQ(text.substr(at - 2, 2), "\r\n") << at;
  }
  EXPECT_EQ(text.find("Logging stated at"), std::string::npos);  // the oldest text gave way
}

class TwoCardLogTest : public LogTest {
 protected:
  // Replaces LogTest's set-up instead of extending it, because the host needs two cards. The sink
  // must therefore be installed again here; the inherited TearDown removes it.
  void SetUp() override {
    StartHost(2);
    tv::kmdf::SetDebugSink([this](const std::string& text) {
      std::lock_guard lock(mutex_);
      debugger_ += text;
    });
  }
};

TEST_F(TwoCardLogTest, FileLogOutlivesTheRemovalOfOneCard) {
  Options(0x1, 2);
  {
    // The scope closes the handle on card 0 before that card is removed.
    Client first(u"\\\\.\\TSVWEX_00");
    Reload(first);
  }
  Client second(u"\\\\.\\TSVWEX_01");
  second.Call(TVEXCTL_GET_VERSIONS, {}, 28);
  // The options were loaded through the first card, yet a request to the second is logged: both
  // share one log.
  ASSERT_TRUE(tv::test::WaitFor([] { return Count(ReadLog(), "TVEXCTL_GET_VERSIONS") == 1; }));
  ASSERT_TRUE(host_.Remove(0));
  second.Call(TVEXCTL_GET_VERSIONS, {}, 28);
  ASSERT_TRUE(tv::test::WaitFor([] { return Count(ReadLog(), "TVEXCTL_GET_VERSIONS") == 2; }));
  // Only card 0 was removed, so this line is its release, written to the log that card 1 goes on
  // using.
  EXPECT_NE(ReadLog().find("TVExEvtReleaseHardware -> LEAVE"), std::string::npos);
}

}  // namespace
}  // namespace tvex_test

namespace tvex_test {
namespace {

// Options that are in place before the driver loads.
class DriverEntryLogTest : public ::testing::Test {
 protected:
  // Installed before any host exists, so the lines of driver entry are captured as well.
  void SetUp() override {
    tv::kmdf::SetDebugSink([this](const std::string& text) {
      std::lock_guard lock(mutex_);
      debugger_ += text;
    });
  }
  void TearDown() override {
    tv::kmdf::SetDebugSink(nullptr);
    ClearOptions();
  }
  // One life of a host with one card.
  void RunHost() {
    // The host is local: load, device and stop all happen in one call, and calling twice gives two
    // separate driver starts.
    tv::devhost::Host host;
    std::string error;
    ASSERT_TRUE(host.LoadDriver(TV_EX_MODULE, &error)) << error;
    tv::cardsim::CardSettings settings;
    settings.stepped = true;
    ASSERT_EQ(host.AddDevice(std::make_shared<tv::cardsim::Card>(settings)), 0);
    // Stopped before the violations are taken, so those raised during shutdown count too.
    host.Stop();
    EXPECT_THAT(host.TakeViolations(), ::testing::IsEmpty());
  }
  std::string Debugger() {
    std::lock_guard lock(mutex_);
    return debugger_;
  }

  std::mutex mutex_;
  std::string debugger_;
};

TEST_F(DriverEntryLogTest, UnknownOutputLeavesTheLogOffWithAWarning) {
  Options(0x1, 4);
  RunHost();
  std::string text = Debugger();
  EXPECT_NE(
      text.find("TV_EX: Log options: Enabled=0x00000001, Level=0x00000001, Output=0x00000004"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("TV_EX: WARNING!!! ZntKM_LogInit failed, Log engine works incorrectly\r\n"),
            std::string::npos);
  // The search is case-sensitive, so the "TV_EX:" notices above do not match; only ordinary log
  // lines would.
  EXPECT_EQ(text.find("TVEx_"), std::string::npos);
}

// Without a sink of the test's own, the driver's debugger lines ("Debug Console")
// go where TESSAVIEW_DEBUG_OUTPUT sends the process's debugger output: a file.
TEST_F(DriverEntryLogTest, DebugConsoleGoesWhereTheDebugOutputVariableSays) {
  tv::kmdf::SetDebugSink(nullptr);
  const std::string path = tv::test::PrivateFile("debug-output.txt");
  // Removes what an earlier run may have left, which could satisfy the checks by itself.
  std::remove(path.c_str());
  setenv("TESSAVIEW_DEBUG_OUTPUT", ("file:" + path).c_str(), 1);
  Options(0x1, 1);
  RunHost();
  unsetenv("TESSAVIEW_DEBUG_OUTPUT");
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("ZntKM_Log: Logging stated at: "), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("TVEx_INF: DriverEntry -> ENTER\r\n"), std::string::npos);
}

class DeleteOldTest : public DriverEntryLogTest, public ::testing::WithParamInterface<DWORD> {};

TEST_P(DeleteOldTest, DecidesWhetherAStartAppends) {
  // Starts from no file, so the counts come from the two runs below alone.
  std::remove(LogFile().c_str());
  Options(0x1, 2, GetParam());
  RunHost();
  RunHost();
  // With the flag at 1 the second start wipes the first one's lines and one entry remains; with 0
  // both remain.
  EXPECT_EQ(Count(ReadLog(), "DriverEntry -> ENTER\r\n"), GetParam() ? 1u : 2u);
  EXPECT_EQ(Count(ReadLog(), "ZntKM_Log: Logging stated at: "), GetParam() ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Flag, DeleteOldTest, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param ? "Empties" : "Appends"; });

}  // namespace
}  // namespace tvex_test
