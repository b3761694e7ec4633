// Named objects in programs whose other threads are busy with them: children
// forked meanwhile, and a program stopped while it holds the named-object table.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "named_table.h"
#include "tv_test.h"

namespace {

constexpr int kChildren = 30;

// What a forked child of the busy program does: names of its own, its own
// unnamed waits, a work item of the pool; 0 when all of it worked.
int UseNamesInChild(int index) {
  const std::string name = "child-" + std::to_string(getpid()) + "-" + std::to_string(index);
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  HANDLE mutex = CreateMutexA(nullptr, TRUE, (name + "-m").c_str());
  if (!event || !mutex) return 20 + int(GetLastError() % 50);
  if (!SetEvent(event) || WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0) return 3;
  if (!ReleaseMutex(mutex)) return 4;
  HANDLE local = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (WaitForSingleObject(local, 10) != WAIT_TIMEOUT) return 5;
  if (!QueueUserWorkItem(
          [](PVOID e) -> DWORD {
            SetEvent(static_cast<HANDLE>(e));
            return 0;
          },
          local, 0))
    return 6;
  if (WaitForSingleObject(local, INFINITE) != WAIT_OBJECT_0) return 7;
  for (HANDLE h : {event, mutex, local}) CloseHandle(h);
  return 0;
}

// args: {threads}. `threads` threads busy with names (and the pool) fork children
// that use names and waits of their own. The children still running after the
// bound, killed then, are hung: the exit code is their count, or 100 + a child's
// failure.
TV_CHILD_MAIN(forking_busy) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < std::stoi(args.at(0)); ++i)
    threads.emplace_back(tv::test::BusyWithNames, "forker-" + std::to_string(i), std::cref(stop));
  Sleep(200);  // the threads are well into their rounds
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t child = fork();
    if (child == 0) _exit(UseNamesInChild(i));
    children.push_back(child);
    Sleep(10);
  }
  // A bound for a hang: the children's work is milliseconds.
  const int end = tv::test::WaitForked(children, std::chrono::seconds(60));
  stop = true;
  for (auto& t : threads) t.join();
  return end;
}

class ForkedChildOfBusyProgram : public testing::TestWithParam<int> {};

TEST_P(ForkedChildOfBusyProgram, FindsTheLayerFree) {
  EXPECT_EQ(tv::test::WaitChild(tv::test::StartChild("forking_busy", {std::to_string(GetParam())}),
                                std::chrono::seconds(180)),
            0);
}

INSTANTIATE_TEST_SUITE_P(Threads, ForkedChildOfBusyProgram, testing::Values(1, 4),
                         [](const auto& info) { return std::to_string(info.param) + "Threads"; });

// args: {event, ready file}. Waits on the named event without a time-out; 0 when
// the wait was satisfied, 10 + its answer otherwise.
TV_CHILD_MAIN(infinite_named_wait) {
  HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, args.at(0).c_str());
  if (!event) return 2;
  std::ofstream(args.at(1)) << "1";
  const DWORD r = WaitForSingleObject(event, INFINITE);
  return r == WAIT_OBJECT_0 ? 0 : 10 + int(r);
}

bool Exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

// A program stopped for 8 s while it holds the table's lock: this process's own
// unnamed waits go on meanwhile, beside a thread of it that waits on a named
// event; that wait and another program's, both without a time-out, are still
// waiting when it goes on, and are satisfied then.
TEST(StoppedHolderOfTheTable, DelaysNamedWaitsWithoutEndingOrSpreadingThem) {
  const std::string name = "stopped-holder-" + std::to_string(getpid());
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(event, nullptr);
  const std::string waiterReady = tv::test::PrivateFile("waiter-ready");
  const pid_t waiter = tv::test::StartChild("infinite_named_wait", {name, waiterReady});
  const std::string busyReady = tv::test::PrivateFile("busy-ready");
  const pid_t busy = tv::test::StartChild("named_busy", {busyReady});
  // Whatever fails, neither program outlives the test.
  struct Reaper {
    pid_t pids[2];
    ~Reaper() {
      for (pid_t pid : pids) {
        if (pid <= 0) continue;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reaper{{busy, waiter}};
  ASSERT_TRUE(tv::test::WaitFor([&] { return Exists(waiterReady) && Exists(busyReady); }));

  ASSERT_TRUE(tv::test::StopInsideNamedTable(busy));
  const auto stopped = std::chrono::steady_clock::now();
  std::atomic<DWORD> namedResult{WAIT_IO_COMPLETION};  // not an answer of a wait
  std::atomic<pid_t> namedTid{0};
  std::thread named([&] {
    namedTid = pid_t(syscall(SYS_gettid));
    namedResult = WaitForSingleObject(event, INFINITE);
  });
  ASSERT_TRUE(tv::test::WaitFor([&] { return namedTid != 0 && tv::test::Sleeps(namedTid); }));
  std::atomic<bool> localDone{false}, namedEndedFirst{false};
  std::thread local([&] {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    SetEvent(e);
    WaitForSingleObject(e, INFINITE);
    CloseHandle(e);
    namedEndedFirst = namedResult != WAIT_IO_COMPLETION;
    localDone = true;
  });
  EXPECT_TRUE(tv::test::WaitFor([&] { return localDone.load(); }));
  EXPECT_FALSE(namedEndedFirst);
  // The holder stays stopped well past the bound kept for holders that are gone.
  std::this_thread::sleep_until(stopped + std::chrono::seconds(8));
  EXPECT_EQ(namedResult, DWORD(WAIT_IO_COMPLETION));
  kill(busy, SIGCONT);
  EXPECT_TRUE(SetEvent(event));
  named.join();
  local.join();
  EXPECT_EQ(namedResult, DWORD(WAIT_OBJECT_0));
  EXPECT_EQ(tv::test::WaitChild(waiter), 0);
  reaper.pids[1] = -1;  // reaped
  CloseHandle(event);
}

}  // namespace
