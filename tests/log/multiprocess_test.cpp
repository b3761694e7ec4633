#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "log/Log.h"
#include "log/LogEngine.h"
#include "log_test_util.h"
#include "tv_test.h"

namespace {

using logtest::U16;

constexpr int kLinesPerWriter = 300;

// Writes kLinesPerWriter ERROR records through the default engine's file output.
TV_CHILD_MAIN(log_writer) {
  std::u16string dir = U16(args.at(0));
  std::string tag = args.at(1);
  if (LogOpen(0, u"NUVGRB3", dir.c_str(), FALSE, FALSE, 0, 2, 0) != 0) return 2;
  LogSetSeverityThreshold(0, LOG_OUTPUT_FILE, 7);
  for (int i = 0; i < kLinesPerWriter; ++i)
    LogMessageAt(0, nullptr, "Writer", "NUVGRB3", u"w", "Write", 1, LOG_SEVERITY_ERROR, i,
                 u"%hs line %d of the writer", tag.c_str(), i);
  LogClose(0);
  return 0;
}

// Takes the log file's mutex and keeps it until it is killed.
TV_CHILD_MAIN(mutex_holder) {
  HANDLE mutex = CreateMutexW(nullptr, TRUE, u"QOLIB_WRITING_MUTEX");
  if (!mutex) return 2;
  if (WaitForSingleObject(mutex, 0) != WAIT_OBJECT_0) return 3;  // owned, recursively
  FILE* f = fopen(args.at(0).c_str(), "wb");
  if (!f) return 4;
  fclose(f);
  for (;;) Sleep(1000);
}

TEST(SharedLogFile, TwoProcessesAppendWholeLines) {
  std::string dir = tv::test::MakeTempDir("shared") + "/";
  pid_t a = tv::test::StartChild("log_writer", {dir, "alpha"});
  pid_t b = tv::test::StartChild("log_writer", {dir, "beta"});
  ASSERT_EQ(tv::test::WaitChild(a), 0);
  ASSERT_EQ(tv::test::WaitChild(b), 0);
  std::u16string text = logtest::ReadUtf16(dir + "NUVGRB3.txt");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text[0], 0xFEFF);
  EXPECT_EQ(text.find(u'\xFEFF', 1), std::u16string::npos) << "a second byte-order mark";
  std::map<std::string, int> next{{"alpha", 0}, {"beta", 0}};
  int channels = 0;
  for (const auto& line : logtest::Lines(text)) {
    std::string s = logtest::Narrow(line);
    if (s.find("the log channels") != std::string::npos) {
      ++channels;
      continue;
    }
    // Level 2: "SV=ERROR; CD=<n>; MSG=<tag> line <n> of the writer"
    char tag[16] = {};
    int code = -1, n = -1;
    ASSERT_EQ(sscanf(s.c_str(), "SV=ERROR; CD=%d; MSG=%15s line %d of the writer", &code, tag, &n),
              3)
        << s;
    ASSERT_TRUE(next.count(tag)) << s;
    EXPECT_EQ(n, code) << s;
    EXPECT_EQ(n, next[tag]) << s;  // each writer's lines whole and in order
    next[tag] = n + 1;
  }
  EXPECT_EQ(next["alpha"], kLinesPerWriter);
  EXPECT_EQ(next["beta"], kLinesPerWriter);
  EXPECT_EQ(channels, 4);
}

TEST(SharedLogFile, WriterKilledHoldingTheMutexDoesNotStallTheNext) {
  std::string dir = tv::test::MakeTempDir("killed") + "/";
  std::string ready = dir + "ready";
  pid_t holder = tv::test::StartChild("mutex_holder", {ready});
  ASSERT_TRUE(tv::test::WaitFor([&] { return std::filesystem::exists(ready); }));
  tv::test::KillChild(holder);
  std::u16string udir = U16(dir);
  {
    LogEngine engine;
    ASSERT_EQ(engine.Initialize(u"NUVGRB3", udir.c_str(), FALSE, FALSE, 0, 1, 0), 0);
    LogRecord record;
    record.message = u"after the crash";
    record.severity = LOG_SEVERITY_ERROR;
    record.code = 1;
    engine.Dispatch(&record);
    // The output gave the mutex back: another thread gets it at once.
    std::thread other([] {
      HANDLE mutex = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, u"QOLIB_WRITING_MUTEX");
      ASSERT_NE(mutex, nullptr);
      EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
      ReleaseMutex(mutex);
      CloseHandle(mutex);
    });
    other.join();
  }
  auto lines = logtest::Lines(logtest::ReadUtf16(dir + "NUVGRB3.txt"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], u"ERROR: 1; after the crash");
}

}  // namespace
