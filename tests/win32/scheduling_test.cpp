// Thread scheduling by NT priority level, observed through the kernel's own record
// of each thread: the levels' mapping with and without the privilege to raise, the
// threads a raised thread makes, the one line a refusal writes, and the guard that
// makes a runaway real-time thread ordinary.
#include "win32/scheduling.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "win32/debug.h"
#include "win32/sync.h"
#include "win32/thread.h"

namespace {

using tv::Scheduled;

// sched_getattr's record (its first version).
struct SchedAttr {
  uint32_t size;
  uint32_t policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime;
  uint64_t deadline;
  uint64_t period;
};

struct Observed {
  int policy = -1;  // without SCHED_RESET_ON_FORK
  int rtPriority = 0;
  int nice = 0;
  uint64_t slice = 0;  // ns, ordinary threads only
};

Observed ObserveSelf() {
  SchedAttr a{};
  Observed o;
  if (syscall(SYS_sched_getattr, 0, &a, sizeof a, 0) != 0) return o;
  o.policy = int(a.policy);
  o.rtPriority = int(a.priority);
  o.nice = a.nice;
  o.slice = a.runtime;
  return o;
}

// The nice value the process runs at (a program started under `nice` has its own);
// fresh threads start there.
int ProcessNice() {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, id_t(getpid()));
  return errno == 0 ? nice : 0;
}

// Runs `fn` on a fresh thread, whose scheduling starts as the process's normal.
template <typename Fn>
void OnFreshThread(Fn fn) {
  std::thread(fn).join();
}

struct Privilege {
  bool realTime = false;
  bool raiseNice = false;
};

Privilege Probe() {
  Privilege p;
  OnFreshThread([&] {
    sched_param rt{};
    rt.sched_priority = 1;
    p.realTime = sched_setscheduler(0, SCHED_FIFO, &rt) == 0;
    sched_param normal{};
    sched_setscheduler(0, SCHED_OTHER, &normal);
    p.raiseNice = setpriority(PRIO_PROCESS, 0, -20) == 0;
  });
  return p;
}

// A host that grants some raises but not others (a partial RLIMIT_NICE, say) has
// no single expected outcome: only all or nothing is checked.
bool FullyPrivileged(const Privilege& p) {
  return p.realTime && p.raiseNice;
}
bool Unprivileged(const Privilege& p) {
  rlimit nice{}, rtprio{};
  getrlimit(RLIMIT_NICE, &nice);
  getrlimit(RLIMIT_RTPRIO, &rtprio);
  return !p.realTime && !p.raiseNice && nice.rlim_cur == 0 && rtprio.rlim_cur == 0;
}

constexpr uint64_t kPromptSlice = 100'000;

struct LevelCase {
  const char* name;
  int level;
  // With every privilege: the policy, its real-time priority or the nice value.
  int policy;
  int value;
  bool prompt;  // asks for the short slice (real time where it falls back to ordinary)
  bool raises;  // needs a privilege the unprivileged lack
};

class ThreadScheduling : public ::testing::TestWithParam<LevelCase> {};

// Levels and what the scheduler shows for them. 8 is the normal thread; 1 and 7
// lower, which needs no privilege; 9 and 15 are the ends of the raised ordinary
// levels; 16 and 31 the ends of real time, which must stay below the kernel's
// threaded interrupts (50).
TEST_P(ThreadScheduling, LevelReachesTheScheduler) {
  const LevelCase& c = GetParam();
  const Privilege privilege = Probe();
  if (!FullyPrivileged(privilege) && !Unprivileged(privilege))
    GTEST_SKIP() << "the host grants some raises and not others";
  // The levels' nice values are those of a process at nice 0.
  if (ProcessNice() != 0) GTEST_SKIP() << "the process runs at nice " << ProcessNice();
  Scheduled result{};
  Observed seen;
  OnFreshThread([&] {
    result = tv::ScheduleThreadAtPriority(0, c.level);
    seen = ObserveSelf();
  });
  if (FullyPrivileged(privilege) || !c.raises) {
    EXPECT_EQ(result, Scheduled::kAsAsked);
    EXPECT_EQ(seen.policy, c.policy);
    EXPECT_EQ(c.policy == SCHED_FIFO ? seen.rtPriority : seen.nice, c.value);
  } else {
    // Refused: the thread keeps the normal level, and wakes promptly all the same.
    EXPECT_EQ(result, Scheduled::kUnchanged);
    EXPECT_EQ(seen.policy, SCHED_OTHER);
    EXPECT_EQ(seen.nice, 0);
  }
  if (seen.policy == SCHED_OTHER) {
    EXPECT_EQ(seen.slice == kPromptSlice, c.prompt);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Levels, ThreadScheduling,
    ::testing::Values(LevelCase{"Lowest", 1, SCHED_OTHER, 19, false, false},
                      LevelCase{"BelowNormal", 7, SCHED_OTHER, 5, false, false},
                      LevelCase{"Normal", 8, SCHED_OTHER, 0, false, false},
                      LevelCase{"AboveNormal", 9, SCHED_OTHER, -5, true, true},
                      LevelCase{"HighestOrdinary", 15, SCHED_OTHER, -20, true, true},
                      LevelCase{"LowRealTime", 16, SCHED_FIFO, 1, true, true},
                      LevelCase{"HighRealTime", 31, SCHED_FIFO, 16, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct Win32Case {
  const char* name;
  int priority;
  int nice;  // of a thread in a normal-class process, with the privilege to raise
};

class Win32ThreadPriority : public ::testing::TestWithParam<Win32Case> {};

struct Parked {
  HANDLE go;
  Observed seen;
};

DWORD WINAPI ObserveWhenReleased(LPVOID p) {
  auto* parked = static_cast<Parked*>(p);
  WaitForSingleObject(parked->go, INFINITE);
  parked->seen = ObserveSelf();
  return 0;
}

// Set from another thread through the handle, as a program sets its worker's.
TEST_P(Win32ThreadPriority, ReachesTheThreadThroughItsHandle) {
  const Win32Case& c = GetParam();
  const Privilege privilege = Probe();
  if (!FullyPrivileged(privilege) && !Unprivileged(privilege))
    GTEST_SKIP() << "the host grants some raises and not others";
  if (ProcessNice() != 0) GTEST_SKIP() << "the process runs at nice " << ProcessNice();
  Parked parked{CreateEventW(nullptr, TRUE, FALSE, nullptr), {}};
  HANDLE thread = CreateThread(nullptr, 0, ObserveWhenReleased, &parked, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(SetThreadPriority(thread, c.priority));
  EXPECT_EQ(GetThreadPriority(thread), c.priority);
  SetEvent(parked.go);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  CloseHandle(parked.go);
  EXPECT_EQ(parked.seen.policy, SCHED_OTHER);
  EXPECT_EQ(parked.seen.nice, c.nice < 0 && Unprivileged(privilege) ? 0 : c.nice);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, Win32ThreadPriority,
    ::testing::Values(Win32Case{"Idle", THREAD_PRIORITY_IDLE, 19},
                      Win32Case{"Lowest", THREAD_PRIORITY_LOWEST, 10},
                      Win32Case{"BelowNormal", THREAD_PRIORITY_BELOW_NORMAL, 5},
                      Win32Case{"Normal", THREAD_PRIORITY_NORMAL, 0},
                      Win32Case{"AboveNormal", THREAD_PRIORITY_ABOVE_NORMAL, -5},
                      Win32Case{"Highest", THREAD_PRIORITY_HIGHEST, -10},
                      Win32Case{"TimeCritical", THREAD_PRIORITY_TIME_CRITICAL, -20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ThreadSchedulingRefusals, OutOfRangeLevelsChangeNothing) {
  for (int level : {-1, 32, 1000}) {
    Scheduled result{};
    Observed seen;
    OnFreshThread([&] {
      result = tv::ScheduleThreadAtPriority(0, level);
      seen = ObserveSelf();
    });
    EXPECT_EQ(result, Scheduled::kUnchanged) << level;
    EXPECT_EQ(seen.policy, SCHED_OTHER) << level;
    EXPECT_EQ(seen.nice, ProcessNice()) << level;
    EXPECT_NE(seen.slice, kPromptSlice) << level;
  }
}

// A raised level is the thread's own: the helper threads it starts (an imaging
// pool, a callback's threads) must not inherit real time or a raised nice.
TEST(ThreadScheduling, ThreadsMadeByARaisedThreadStartNormal) {
  if (ProcessNice() != 0) GTEST_SKIP() << "the process runs at nice " << ProcessNice();
  for (int level : {15, 31}) {
    Observed child;
    OnFreshThread([&] {
      tv::ScheduleThreadAtPriority(0, level);
      std::thread([&] { child = ObserveSelf(); }).join();
    });
    EXPECT_EQ(child.policy, SCHED_OTHER) << level;
    EXPECT_EQ(child.nice, 0) << level;
    EXPECT_NE(child.slice, kPromptSlice) << level;
  }
}

// In a child process without the privilege to raise (the test drops root if it has
// it): every raise is refused, the thread is still made prompt, and the refusals
// together write one line at most, never one a call.
TEST(ThreadSchedulingRefusals, UnprivilegedRaisesChangeNothingAndLogOnce) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipeFds[0]);
    // A user namespace may not map the unprivileged id: nothing to test then.
    if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(77);
    if (!Unprivileged(Probe())) _exit(77);
    const int normal = ProcessNice();
    std::string failure;
    std::vector<std::u16string> lines;
    {
      tv::win32::ScopedDebugOutputCapture capture(
          [&](const std::u16string& text) { lines.push_back(text); });
      const Scheduled results[] = {tv::ScheduleThreadAtPriority(0, 31),
                                   tv::ScheduleThreadAtPriority(0, 15),
                                   tv::ScheduleThreadAtPriority(0, 31)};
      for (Scheduled r : results)
        if (r != Scheduled::kUnchanged) failure += "a raise was not refused; ";
      const Observed seen = ObserveSelf();
      if (seen.policy != SCHED_OTHER || seen.nice != normal) failure += "the scheduling changed; ";
      if (seen.slice != kPromptSlice) failure += "not made prompt; ";
      // The Win32 call succeeds where the host refuses, as no privilege is needed
      // for it on the real system.
      if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL) ||
          GetThreadPriority(GetCurrentThread()) != THREAD_PRIORITY_TIME_CRITICAL)
        failure += "SetThreadPriority failed; ";
    }
    if (lines.size() > 1) failure += std::to_string(lines.size()) + " lines logged; ";
    if (write(pipeFds[1], failure.data(), failure.size()) < 0) _exit(2);
    _exit(0);
  }
  close(pipeFds[1]);
  std::string failure;
  char buffer[256];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) failure.append(buffer, size_t(n));
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no unprivileged process to test with";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(failure, "");
}

// A real-time thread that never blocks is a fault (its work is a frame or a DPC):
// after the burst limit it, and every other real-time thread of the process, runs
// as an ordinary thread, later real-time requests are ordinary ones, and the
// process lives. In a child process, which the guard changes for good.
TEST(ThreadSchedulingGuard, RunawayRealTimeThreadIsMadeOrdinary) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!Probe().realTime) _exit(77);
    if (tv::ScheduleThreadAtPriority(0, tv::kHighPriority) != Scheduled::kAsAsked) _exit(4);
    // Another real-time thread, blocked meanwhile: it is made ordinary too.
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    int siblingPolicy = -1;
    std::thread sibling([&] {
      tv::ScheduleThreadAtPriority(0, tv::kLowRealtimePriority);
      WaitForSingleObject(never, INFINITE);
      siblingPolicy = ObserveSelf().policy;
    });
    timespec start{}, now{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    // Spins without a system call that blocks, for at most ten times the limit.
    do {
      clock_gettime(CLOCK_MONOTONIC, &now);
    } while (sched_getscheduler(0) != SCHED_OTHER &&
             (now.tv_sec - start.tv_sec) * 1'000'000 < 10 * tv::kRealTimeBurstMicroseconds);
    const bool demoted = sched_getscheduler(0) == SCHED_OTHER;
    SetEvent(never);
    sibling.join();
    const bool stillOrdinary =
        tv::ScheduleThreadAtPriority(0, tv::kHighPriority) == Scheduled::kOrdinary &&
        ObserveSelf().policy == SCHED_OTHER;
    _exit(!demoted ? 1 : siblingPolicy != SCHED_OTHER ? 2 : !stillOrdinary ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the guard ended the process";
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no real-time privilege";
  // 1: still real-time after ten limits; 2: the blocked sibling kept real time;
  // 3: real time granted again after the guard fired; 4: real time refused although
  // the process may have it.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
