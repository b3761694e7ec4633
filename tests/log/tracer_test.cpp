#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/Log.h"
#include "log/LogEngine.h"
#include "log_test_util.h"

namespace {

using logtest::DebugCapture;

DWORD g_handle = 0;
DWORD GetLogHandle() {
  return g_handle;
}
HMODULE GetLogModuleHandle() {
  return nullptr;
}
const char* GetLogModuleName() {
  return "TracerTest";
}
const char* GetLogLibraryName() {
  return "NUVGRB3";
}

// Opens an engine for one test with the debugger output at level 5, every
// severity let through.
class TracerTest : public testing::Test {
 protected:
  explicit TracerTest(DWORD handle = 0x2001) : handle_(handle) {}
  void SetUp() override {
    g_handle = handle_;
    ASSERT_EQ(LogCreateEngine(handle_), 0);
    ASSERT_EQ(LogOpen(handle_, u"NUVGRB3", nullptr, FALSE, FALSE, 0, 0, 5), 0);
    ASSERT_EQ(LogSetSeverityThreshold(handle_, LOG_OUTPUT_IDE, 0), 0);
  }
  void TearDown() override { LogClose(handle_); }
  LogEngine* Engine() { return LogFindEngine(handle_); }

  DWORD handle_;
};

// The nesting level printed in a level-5 line.
int NestingOf(const std::u16string& line) {
  size_t at = line.find(u"; NL=");
  if (at == std::u16string::npos) return 1000;
  return std::stoi(logtest::Narrow(line.substr(at + 5, 4)));
}

std::u16string MessageOf(const std::u16string& line) {
  return line.substr(line.find(u"MSG=") + 4);
}

void Inner() {
  LOG_FUNCTION();
}

void Outer() {
  LOG_FUNCTION();
  Inner();
}

TEST_F(TracerTest, NestedFunctionsCarryTheirLevels) {
  DebugCapture capture;
  Outer();
  LOG_MESSAGE(LOG_SEVERITY_NOTICE, 0, u"after %d", 1);
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 5u);
  std::vector<std::pair<std::u16string, int>> seen;
  for (auto& l : lines) seen.emplace_back(MessageOf(l), NestingOf(l));
  std::vector<std::pair<std::u16string, int>> expected = {
      {u"Enter", 0}, {u"Enter", 1}, {u"Leave", 1}, {u"Leave", 0}, {u"after 1", -1}};
  EXPECT_EQ(seen, expected);
  EXPECT_NE(lines[1].find(u",Inner,"), std::u16string::npos);
  EXPECT_NE(lines[0].find(u"MN=TracerTest,NUVGRB3;"), std::u16string::npos);
  EXPECT_NE(lines[0].find(u"SV=TRACE; CD=0;"), std::u16string::npos);
  EXPECT_EQ(Engine()->GetStackSize(GetCurrentThreadId()), 1);
}

// A tracer that found its engine without outputs pushed nothing; when the engine
// gets its outputs before that tracer ends, the tracer must not take away a
// level that another tracer pushed.
TEST(TracerPop, TracerThatPushedNothingPopsNothing) {
  g_handle = 0x2101;
  ASSERT_EQ(LogCreateEngine(g_handle), 0);
  std::optional<LogFunctionTracer> early;
  early.emplace(__LINE__, u"t", "Early", GetLogModuleName, GetLogModuleHandle, GetLogLibraryName,
                GetLogHandle);
  ASSERT_EQ(LogOpen(g_handle, u"NUVGRB3", nullptr, FALSE, FALSE, 1, 0, 0), 0);
  LogEngine* engine = LogFindEngine(g_handle);
  DWORD self = GetCurrentThreadId();
  {
    LOG_FUNCTION_NAMED("Late");
    ASSERT_EQ(engine->GetStackSize(self), 2);
    early.reset();
    EXPECT_EQ(engine->GetStackSize(self), 2);
  }
  EXPECT_EQ(engine->GetStackSize(self), 1);
  LogClose(g_handle);
}

TEST(TracerPop, WithoutOutputsTracersNeitherPushNorPop) {
  g_handle = 0x2102;
  ASSERT_EQ(LogCreateEngine(g_handle), 0);
  {
    LOG_FUNCTION_NAMED("Quiet");
    EXPECT_EQ(LogFindEngine(g_handle)->GetStackSize(GetCurrentThreadId()), 0);
  }
  EXPECT_EQ(LogFindEngine(g_handle)->GetThreadCount(), 0u);
  LogClose(g_handle);
  LogClose(g_handle);
}

// A record that only the system output's stub would take is never built, yet it
// counts on its thread as a written one does: once the debugger output takes
// records too, the thread's next one is not its first (level -1, not 0).
TEST(DiscardedRecords, CountOnTheirThreadAsWrittenOnesDo) {
  g_handle = 0x2103;
  ASSERT_EQ(LogCreateEngine(g_handle), 0);
  ASSERT_EQ(LogOpen(g_handle, u"NUVGRB3", nullptr, FALSE, FALSE, 1, 0, 5), 0);
  LogSetSeverityThreshold(g_handle, LOG_OUTPUT_SYSTEM, 0);
  LogSetSeverityThreshold(g_handle, LOG_OUTPUT_IDE, LOG_SEVERITY_ERROR);
  DebugCapture capture;
  LOG_MESSAGE(LOG_SEVERITY_NOTICE, 0, u"to the stub");
  EXPECT_EQ(LogFindEngine(g_handle)->GetStackSize(GetCurrentThreadId()), 1);
  LogSetSeverityThreshold(g_handle, LOG_OUTPUT_IDE, 0);
  LOG_MESSAGE(LOG_SEVERITY_NOTICE, 0, u"to the debugger");
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(MessageOf(lines[0]), u"to the debugger");
  EXPECT_EQ(NestingOf(lines[0]), -1);
  LogClose(g_handle);
}

class ThreadStacks : public TracerTest {
 protected:
  ThreadStacks() : TracerTest(0x2002) {}
};

// Thread ids come back after a thread ends. A new thread that gets the id of
// one that ended inside its tracers starts at level 0, with its own first-seen
// time, instead of inheriting the dead thread's levels.
TEST_F(ThreadStacks, ReusedThreadIdStartsAfresh) {
  std::promise<DWORD> id;
  std::promise<void> go;
  DebugCapture capture;
  std::thread worker([&] {
    id.set_value(GetCurrentThreadId());
    go.get_future().wait();
    LOG_MESSAGE(LOG_SEVERITY_DEBUG, 0, u"first record");
  });
  DWORD tid = id.get_future().get();
  // What an ended thread with this id left: two open levels.
  Engine()->EnterFunction(tid, 0);
  Engine()->EnterFunction(tid, 0);
  go.set_value();
  worker.join();
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(NestingOf(lines[0]), 0);
  EXPECT_EQ(Engine()->GetStackSize(tid), 1);
}

// Engines come and go while other threads write through them; the table and
// the engines' thread tables are shared by all.
TEST(LogConcurrency, WritersSurviveOpenAndCloseOfTheirEngine) {
  constexpr DWORD kHandle = 0x2201;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&stop] {
      while (!stop.load()) {
        LogFunctionTracer tracer(__LINE__, u"t", "Writer", GetLogModuleName, GetLogModuleHandle,
                                 GetLogLibraryName, [] { return kHandle; });
        LogMessageAt(kHandle, nullptr, "m", "l", u"f", "fn", 1, LOG_SEVERITY_ERROR, 0, u"x%d", 1);
      }
    });
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(LogCreateEngine(kHandle), 0);
    ASSERT_EQ(LogOpen(kHandle, u"NUVGRB3", nullptr, FALSE, FALSE, 1, 0, 0), 0);
    LogSetSeverityThreshold(kHandle, LOG_OUTPUT_SYSTEM, 0);
    std::this_thread::yield();
    LogClose(kHandle);
  }
  stop = true;
  for (auto& w : writers) w.join();
  EXPECT_EQ(LogFindEngine(kHandle), nullptr);
}

}  // namespace
