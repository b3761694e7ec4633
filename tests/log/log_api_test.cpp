/*
 * Exercises the handle-based log API inside one process: registering and closing engines,
 * formatting messages and times, and filtering by severity. A nonzero handle goes through
 * LogCreateEngine, then LogOpen, whose last three numbers switch on the system, file and debugger
 * outputs, and finally LogClose. The engines sit in a table shared by the whole process, so a test
 * that leaves one open can change what a later lookup of the same handle finds. The severity tests
 * read the gate back through both LogIsEnabled and the engine itself.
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

namespace {

using logtest::DebugCapture;

// Handles of this file; each test uses its own so the process-wide table never
// carries one test's engine into another.
constexpr DWORD kHandleA = 0x1001;
constexpr DWORD kHandleB = 0x1002;
constexpr DWORD kHandleC = 0x1003;
constexpr DWORD kHandleD = 0x1004;
constexpr DWORD kHandleE = 0x1005;

TEST(LogEngineTable, DefaultEngineLivesUnderMinusOne) {
  // Handle 0 is opened without LogCreateEngine, which refuses 0.
  ASSERT_EQ(LogOpen(0, u"NUVGRB3", nullptr, FALSE, FALSE, 1, 0, 0), 0);
  LogEngine* engine = LogFindEngine(0);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(LogFindEngine(0xFFFFFFFFu), engine);
  EXPECT_EQ(LogGetEngineTable()->Get(0xFFFFFFFFu), engine);
  LogClose(0);
  EXPECT_EQ(LogFindEngine(0), nullptr);
}

// Registration does not count as an open: one create and two opens are undone by two closes. A
// further close of the now missing handle still returns 0.
TEST(LogEngineTable, EachOpenNeedsOneClose) {
  ASSERT_EQ(LogCreateEngine(kHandleA), 0);
  ASSERT_EQ(LogOpen(kHandleA, u"NUVGRB3", nullptr, FALSE, FALSE, 1, 0, 0), 0);
  ASSERT_EQ(LogOpen(kHandleA, u"NUVGRB3", nullptr, FALSE, FALSE, 1, 0, 0), 0);
  LogClose(kHandleA);
  EXPECT_NE(LogFindEngine(kHandleA), nullptr);
  LogClose(kHandleA);
  EXPECT_EQ(LogFindEngine(kHandleA), nullptr);
  EXPECT_EQ(LogClose(kHandleA), 0);
}

// The failed open takes the registered engine out of the table, so no LogClose is needed here.
TEST(LogEngineTable, OpenWithEveryOutputOffRemovesEvenARegisteredEngine) {
  ASSERT_EQ(LogCreateEngine(kHandleB), 0);
  EXPECT_EQ(LogOpen(kHandleB, u"NUVGRB3", nullptr, FALSE, FALSE, 0, 0, 0), -1);
  EXPECT_EQ(LogFindEngine(kHandleB), nullptr);
}

TEST(LogEngineTable, UnregisteredHandleDoesNothing) {
  EXPECT_EQ(LogOpen(kHandleC, u"NUVGRB3", nullptr, FALSE, FALSE, 1, 0, 0), -1);
  EXPECT_FALSE(LogIsEnabled(kHandleC, LOG_SEVERITY_MANDATORY, nullptr));
  LogRecord record;
  EXPECT_EQ(LogWrite(kHandleC, &record), -1);
  EXPECT_EQ(LogSetSeverityThreshold(kHandleC, LOG_OUTPUT_SYSTEM, 0), -1);
}

struct CreateRow {
  // Becomes the suffix of the generated test's name, so it must be unique among the rows and hold
  // only characters gtest accepts there.
  const char* name;
  DWORD handle;
  int result;
};

class LogCreateEngineTable : public testing::TestWithParam<CreateRow> {};

TEST_P(LogCreateEngineTable, RefusesZeroAndTheReservedRange) {
  EXPECT_EQ(LogCreateEngine(GetParam().handle), GetParam().result);
  // Checks both directions: a result of 0 must leave an engine in the table, and -1 must leave
  // none.
  EXPECT_EQ(LogFindEngine(GetParam().handle) != nullptr, GetParam().result == 0);
  // Runs for refused handles too, where there is nothing to remove. For accepted ones, a single
  // close removes an engine that was registered but never opened.
  LogClose(GetParam().handle);
  EXPECT_EQ(LogFindEngine(GetParam().handle), nullptr);
}

// The rows 0x8080807F and 0x80808080 are neighbours, pinning the exact edge between accepted and
// refused handles.
INSTANTIATE_TEST_SUITE_P(Handles, LogCreateEngineTable,
                         testing::Values(CreateRow{"Zero", 0, -1},
                                         CreateRow{"FirstReserved", 0x80808080u, -1},
                                         CreateRow{"AllOnes", 0xFFFFFFFFu, -1},
                                         CreateRow{"LastAllowed", 0x8080807Fu, 0},
                                         CreateRow{"Sdk", NUVGRB_LOG_HANDLE, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LogEngineTable, RegisteringTwiceKeepsOneEngine) {
  ASSERT_EQ(LogCreateEngine(NUVGRB_LOG_HANDLE), 0);
  LogEngine* first = LogFindEngine(NUVGRB_LOG_HANDLE);
  ASSERT_EQ(LogCreateEngine(NUVGRB_LOG_HANDLE), 0);
  EXPECT_EQ(LogFindEngine(NUVGRB_LOG_HANDLE), first);
  LogClose(NUVGRB_LOG_HANDLE);
}

TEST(LogFormatMessage, CutsLongMessagesTo511Characters) {
  std::u16string arg(600, u'x');
  WCHAR* message = LogFormatMessage(u"%s", arg.c_str());
  EXPECT_EQ(std::u16string(message), arg.substr(0, 511));
  LogReleaseMessage(message);
  // In a wide format string, %hs takes a narrow argument, hence the plain "code".
  message = LogFormatMessage(u"%hs=%d", "code", 42);
  EXPECT_EQ(std::u16string(message), u"code=42");
  LogReleaseMessage(message);
}

struct TimeRow {
  const char* name;
  // SYSTEMTIME puts the day of the week before the day of the month, so {2011, 3, 5, 4, ...} is
  // Friday, 4 March, not the 5th.
  SYSTEMTIME time;
  const char* text;
};

class LogTimeText : public testing::TestWithParam<TimeRow> {};

TEST_P(LogTimeText, FormatsAndStoresTheDate) {
  LogRecord record;
  char* text = LogMakeTimeStringFrom(GetParam().time, &record);
  EXPECT_STREQ(text, GetParam().text);
  EXPECT_EQ(record.day, GetParam().time.wDay);
  EXPECT_EQ(record.month, GetParam().time.wMonth);
  EXPECT_EQ(record.year, GetParam().time.wYear);
  LogReleaseTimeString(text);
}

INSTANTIATE_TEST_SUITE_P(
    Times, LogTimeText,
    testing::Values(
        // Milliseconds print without leading zeros.
        TimeRow{"SevenMs", {2011, 3, 5, 4, 9, 5, 3, 7}, "04.03.2011 09:05:03.7"},
        TimeRow{"FifteenMs", {2011, 3, 5, 4, 9, 5, 3, 15}, "04.03.2011 09:05:03.15"},
        TimeRow{"LastMsOfYear", {1999, 12, 5, 31, 23, 59, 59, 999}, "31.12.1999 23:59:59.999"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogSetSeverityThreshold, SevenActsAsErrorAndTheMinimumFollowsEnabledOutputs) {
  std::string dir = tv::test::MakeTempDir("thr");
  std::u16string udir = logtest::U16(dir);
  ASSERT_EQ(LogCreateEngine(kHandleD), 0);
  ASSERT_EQ(LogOpen(kHandleD, u"NUVGRB3", udir.c_str(), FALSE, FALSE, 0, 1, 0), 0);
  LogEngine* engine = LogFindEngine(kHandleD);
  // A newly opened file output admits only MANDATORY, which is why ERROR is refused until the
  // threshold is lowered.
  EXPECT_EQ(engine->GetMinSeverity(), static_cast<uint32_t>(LOG_SEVERITY_MANDATORY));
  EXPECT_FALSE(LogIsEnabled(kHandleD, LOG_SEVERITY_ERROR, nullptr));
  ASSERT_EQ(LogSetSeverityThreshold(kHandleD, LOG_OUTPUT_FILE, 7), 0);
  // The 7 passed in is stored as 4, so ERROR gets through while WARNING stays below the gate.
  EXPECT_EQ(engine->FindOutput(LOG_OUTPUT_FILE)->GetThreshold(), 4u);
  EXPECT_EQ(engine->GetMinSeverity(), 4u);
  EXPECT_TRUE(LogIsEnabled(kHandleD, LOG_SEVERITY_ERROR, nullptr));
  EXPECT_FALSE(LogIsEnabled(kHandleD, LOG_SEVERITY_WARNING, nullptr));
  // A second open adds the system output at threshold 0: everything passes the gate.
  ASSERT_EQ(LogOpen(kHandleD, u"NUVGRB3", nullptr, FALSE, FALSE, 1, 0, 0), 0);
  LogClose(kHandleD);  // that open only counted; the engine still has the file output only
  // The engine pointer is still valid because two opens were made and only one has been closed.
  EXPECT_EQ(engine->GetOutputCount(), 1);
  LogClose(kHandleD);
}

TEST(LogSetSeverityThreshold, EnabledSystemOutputAtZeroOpensEverySeverity) {
  ASSERT_EQ(LogCreateEngine(kHandleE), 0);
  ASSERT_EQ(LogOpen(kHandleE, u"NUVGRB3", nullptr, FALSE, FALSE, 1, 0, 3), 0);
  LogSetSeverityThreshold(kHandleE, LOG_OUTPUT_SYSTEM, 0);
  EXPECT_EQ(LogFindEngine(kHandleE)->GetMinSeverity(), 0u);
  EXPECT_TRUE(LogIsEnabled(kHandleE, LOG_SEVERITY_DEBUG, nullptr));
  LogSetSeverityThreshold(kHandleE, LOG_OUTPUT_IDE, 2);
  EXPECT_EQ(LogFindEngine(kHandleE)->FindOutput(LOG_OUTPUT_IDE)->GetThreshold(), 2u);
  // The gate is the lowest threshold among the enabled outputs: with system at 0 and debugger at 2
  // it stays 0, so raising one output does not close it for the other.
  EXPECT_EQ(LogFindEngine(kHandleE)->GetMinSeverity(), 0u);
  LogClose(kHandleE);
}

}  // namespace
