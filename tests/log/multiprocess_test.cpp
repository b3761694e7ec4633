#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/Log.h"
#include "log/LogEngine.h"
#include "log_test_util.h"
#include "tv_test.h"

namespace {

using logtest::U16;

constexpr int kLinesPerWriter = 300;

constexpr char kDebugOutput[] = "debug:";

// Writes kLinesPerWriter ERROR records through the default engine's file output
// into the folder of the first argument, or, when it is "debug:<path>", through
// its debugger output into that file; with two more arguments, a folder and a line
// count, it says it has the log open ("ready-<tag>") and writes that many lines
// once the folder holds "go", so all writers hold the log at once.
TV_CHILD_MAIN(log_writer) {
  std::string tag = args.at(1);
  if (args[0].rfind(kDebugOutput, 0) == 0) {
    setenv("TESSAVIEW_DEBUG_OUTPUT", ("file:" + args[0].substr(strlen(kDebugOutput))).c_str(), 1);
    if (LogOpen(0, u"NUVGRB3", nullptr, FALSE, FALSE, 0, 0, 2) != 0) return 2;
    LogSetSeverityThreshold(0, LOG_OUTPUT_IDE, 0);
  } else {
    std::u16string dir = U16(args.at(0));
    if (LogOpen(0, u"NUVGRB3", dir.c_str(), FALSE, FALSE, 0, 2, 0) != 0) return 2;
    LogSetSeverityThreshold(0, LOG_OUTPUT_FILE, 7);
  }
  if (args.size() > 2) {
    std::ofstream(args[2] + "/ready-" + tag);
    if (!tv::test::WaitFor([&] { return std::filesystem::exists(args[2] + "/go"); })) return 3;
  }
  const int lines = args.size() > 3 ? std::stoi(args[3]) : kLinesPerWriter;
  for (int i = 0; i < lines; ++i)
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

// Every writer's lines, each a record of its own, whole and in order; the number
// of channel records.
int ExpectEveryWritersLines(const std::vector<std::string>& text,
                            const std::vector<std::string>& tags, int lines) {
  std::map<std::string, int> next;
  for (const std::string& tag : tags) next[tag] = 0;
  int channels = 0;
  for (const std::string& s : text) {
    if (s.find("the log channels") != std::string::npos) {
      ++channels;
      continue;
    }
    // Level 2: "SV=ERROR; CD=<n>; MSG=<tag> line <n> of the writer"
    char tag[16] = {};
    int code = -1, n = -1;
    if (sscanf(s.c_str(), "SV=ERROR; CD=%d; MSG=%15s line %d of the writer", &code, tag, &n) != 3 ||
        next.count(tag) == 0) {
      ADD_FAILURE() << "not one record: \"" << s << "\"";
      continue;
    }
    EXPECT_EQ(n, code) << s;
    EXPECT_EQ(n, next[tag]) << s;  // each writer's lines whole and in order
    next[tag] = n + 1;
  }
  for (const std::string& tag : tags) EXPECT_EQ(next[tag], lines) << tag;
  return channels;
}

// The same for the shared log file, where each writer also opens and closes the
// channels.
void ExpectEveryWritersLines(const std::string& dir, const std::vector<std::string>& tags,
                             int lines = kLinesPerWriter) {
  std::u16string text = logtest::ReadUtf16(dir + "NUVGRB3.txt");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text[0], 0xFEFF);
  EXPECT_EQ(text.find(u'\xFEFF', 1), std::u16string::npos) << "a second byte-order mark";
  std::vector<std::string> narrow;
  for (const auto& line : logtest::Lines(text)) narrow.push_back(logtest::Narrow(line));
  EXPECT_EQ(ExpectEveryWritersLines(narrow, tags, lines), int(2 * tags.size()));
}

TEST(SharedLogFile, TwoProcessesAppendWholeLines) {
  std::string dir = tv::test::MakeTempDir("shared") + "/";
  pid_t a = tv::test::StartChild("log_writer", {dir, "alpha"});
  pid_t b = tv::test::StartChild("log_writer", {dir, "beta"});
  ASSERT_EQ(tv::test::WaitChild(a), 0);
  ASSERT_EQ(tv::test::WaitChild(b), 0);
  ExpectEveryWritersLines(dir, {"alpha", "beta"});
}

// More programs than one named object once had room for, all with the log open.
TEST(SharedLogFile, TwentyProcessesHoldingTheLogAtOnceAllWrite) {
  std::string dir = tv::test::MakeTempDir("twenty") + "/";
  std::string gate = tv::test::MakeTempDir("gate");
  std::vector<std::string> tags;
  std::vector<pid_t> writers;
  for (int i = 0; i < 20; ++i) {
    tags.push_back("w" + std::to_string(i));
    writers.push_back(tv::test::StartChild("log_writer", {dir, tags.back(), gate, "20"}));
  }
  EXPECT_TRUE(
      tv::test::WaitFor([&] { return tv::test::DirectoryEntries(gate).size() == tags.size(); }));
  std::ofstream(gate + "/go");
  for (pid_t w : writers) EXPECT_EQ(tv::test::WaitChild(w), 0);
  ExpectEveryWritersLines(dir, tags, 20);
}

// The debugger output of several programs, all writing at once into one file.
TEST(SharedDebugOutput, ThreeProcessesWriteOneLinePerRecord) {
  const std::string file = tv::test::MakeTempDir("debug") + "/out.txt";
  std::string gate = tv::test::MakeTempDir("gate");
  const std::vector<std::string> tags = {"alpha", "beta", "gamma"};
  std::vector<pid_t> writers;
  for (const std::string& tag : tags)
    writers.push_back(tv::test::StartChild(
        "log_writer", {kDebugOutput + file, tag, gate, std::to_string(kLinesPerWriter)}));
  EXPECT_TRUE(
      tv::test::WaitFor([&] { return tv::test::DirectoryEntries(gate).size() == tags.size(); }));
  std::ofstream(gate + "/go");
  for (pid_t w : writers) EXPECT_EQ(tv::test::WaitChild(w), 0);
  std::vector<std::string> lines;
  std::istringstream in(logtest::ReadBytes(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ExpectEveryWritersLines(lines, tags, kLinesPerWriter);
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

// A program of the user's beside the log's writers. args: {what, file made when it
// is ready, file that ends it}. "filler" takes every name it may and holds them;
// "blind" runs out of file descriptors and then makes a name again and again.
TV_CHILD_MAIN(names_neighbour) {
  int taken = 0;
  if (args.at(0) == "filler") {
    while (CreateMutexA(nullptr, FALSE, ("filler-" + std::to_string(taken)).c_str()))
      if (++taken == 4096) return 2;
    std::ofstream(args.at(1)) << taken;
    for (;;) pause();
  }
  HANDLE first = CreateEventA(nullptr, TRUE, FALSE, "blind-first");
  if (!first) return 3;
  std::ofstream(args.at(1)) << "ready";
  // Once with descriptors to spare: a sanitizer's first check of a type needs one.
  if (HANDLE y = CreateEventA(nullptr, TRUE, FALSE, "blind-0")) CloseHandle(y);
  Sleep(1);
  const rlimit low{64, 64};
  setrlimit(RLIMIT_NOFILE, &low);
  std::vector<int> fds;
  for (int fd; (fd = dup(0)) >= 0;) fds.push_back(fd);
  while (!std::filesystem::exists(args.at(2))) {
    HANDLE y = CreateEventA(nullptr, TRUE, FALSE, ("blind-" + std::to_string(++taken)).c_str());
    if (y) CloseHandle(y);
    Sleep(10);
  }
  for (int fd : fds) close(fd);  // a sanitizer's report at exit needs one
  return 0;
}

class LogBesideNeighbour : public testing::TestWithParam<const char*> {};

// Whatever one other program of the user does with named objects, a program's log
// file holds every record it wrote.
TEST_P(LogBesideNeighbour, HoldsEveryRecord) {
  const std::string dir = tv::test::MakeTempDir("neighbour") + "/";
  const std::string ready = dir + "ready", stop = dir + "stop";
  const pid_t neighbour = tv::test::StartChild("names_neighbour", {GetParam(), ready, stop});
  ASSERT_TRUE(tv::test::WaitFor([&] { return std::filesystem::exists(ready); }));
  EXPECT_EQ(tv::test::WaitChild(tv::test::StartChild("log_writer", {dir, "alpha"})), 0);
  std::ofstream(stop) << "stop";
  if (std::string(GetParam()) == "filler")
    tv::test::KillChild(neighbour);
  else
    EXPECT_EQ(tv::test::WaitChild(neighbour), 0);
  ExpectEveryWritersLines(dir, {"alpha"});
}

INSTANTIATE_TEST_SUITE_P(Neighbours, LogBesideNeighbour, testing::Values("filler", "blind"),
                         [](const auto& info) {
                           return std::string(info.param) == "filler" ? "HoldingEveryNameItMay"
                                                                      : "OutOfDescriptors";
                         });

}  // namespace
