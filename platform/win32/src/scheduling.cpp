// Thread scheduling by NT priority level.
#include "win32/scheduling.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "win32/debug.h"

namespace tv {
namespace {

// Ordinary levels as nice values: the normal level is nice 0, and each level
// above it takes a larger share against the threads of other processes, up to the
// highest the host allows at 15 (time-critical in a normal process).
constexpr int kNice[16] = {19, 19, 17, 15, 13, 11, 10, 5, 0, -5, -10, -12, -14, -16, -18, -20};

// The kernel's record for sched_setattr (its first version; glibc declares no
// wrapper and the kernel header clashes with glibc's sched_param).
struct SchedAttr {
  uint32_t size;
  uint32_t policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime;  // for an ordinary thread: the slice it asks for, in ns (0 = default)
  uint64_t deadline;
  uint64_t period;
};
static_assert(sizeof(SchedAttr) == 48);
constexpr uint64_t kResetOnFork = 0x01;

std::atomic<bool> g_burstHit{false};
std::atomic<bool> g_refusalLogged{false};
std::once_flag g_guardOnce;

// SIGXCPU: a real-time thread ran past the burst limit. Every real-time thread of
// the process becomes ordinary (the tasks read with plain system calls: this runs
// in a signal handler).
void OnBurst(int) {
  const int saved = errno;
  g_burstHit.store(true);
  const int dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(8) char buffer[4096];
    long n;
    while ((n = syscall(SYS_getdents64, dir, buffer, sizeof buffer)) > 0) {
      for (long at = 0; at < n;) {
        const char* entry = buffer + at;
        unsigned short length;
        __builtin_memcpy(&length, entry + 16, sizeof length);
        const char* name = entry + 19;
        pid_t tid = 0;
        for (; *name >= '0' && *name <= '9'; ++name) tid = tid * 10 + (*name - '0');
        const int policy = tid > 0 ? sched_getscheduler(tid) : -1;
        if (policy >= 0 && (policy & ~SCHED_RESET_ON_FORK) != SCHED_OTHER) {
          sched_param p{};
          sched_setscheduler(tid, SCHED_OTHER, &p);
        }
        at += length;
      }
    }
    close(dir);
  }
  static const char kLine[] =
      "a real-time thread ran half a second without blocking: the process's real-time "
      "threads are ordinary threads from now on\n";
  [[maybe_unused]] ssize_t written = write(STDERR_FILENO, kLine, sizeof kLine - 1);
  errno = saved;
}

// Installed before the first thread becomes real-time; a program that handles
// SIGXCPU or limits real-time bursts itself keeps its own arrangement.
void InstallBurstGuard() {
  struct sigaction old {};
  if (sigaction(SIGXCPU, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) ||
      old.sa_handler != SIG_DFL)
    return;
  rlimit limit{};
  if (getrlimit(RLIMIT_RTTIME, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY) return;
  struct sigaction act {};
  act.sa_handler = OnBurst;
  sigemptyset(&act.sa_mask);
  act.sa_flags = SA_RESTART;
  sigaction(SIGXCPU, &act, nullptr);
  limit.rlim_cur = rlim_t(kRealTimeBurstMicroseconds);
  if (limit.rlim_max < limit.rlim_cur) limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_RTTIME, &limit);
}

void LogRefusal(int level) {
  if (g_refusalLogged.exchange(true)) return;
  char line[200];
  std::snprintf(line, sizeof line,
                "thread priority %d not granted (no privilege to raise scheduling): the "
                "process's threads keep ordinary priority\n",
                level);
  OutputDebugStringA(line);
}

bool Refused() {
  return errno == EPERM || errno == EACCES;
}

// An ordinary thread at `nice`; above the normal level also with the shortest
// slice the scheduler grants (0.1 ms), which lets it pre-empt a running thread as
// it wakes instead of waiting for that thread's slice to end (a raised level is
// about promptness more than share; no privilege is needed for the slice).
// Threads the thread makes start at the normal level: a raised level is the
// thread's own, not its helpers'.
bool MakeOrdinary(pid_t tid, int nice, bool prompt) {
  SchedAttr attr{};
  attr.size = sizeof attr;
  attr.policy = SCHED_OTHER;
  attr.flags = kResetOnFork;
  attr.nice = nice;
  attr.runtime = prompt ? 100'000 : 0;
  return syscall(SYS_sched_setattr, tid, &attr, 0) == 0;
}

}  // namespace

Scheduled ScheduleThreadAtPriority(int32_t tid, int level) {
  if (level < 0 || level > kHighPriority) return Scheduled::kUnchanged;
  if (tid == 0) tid = int32_t(syscall(SYS_gettid));
  const bool realTime = level >= kLowRealtimePriority;
  if (realTime && !g_burstHit.load()) {
    std::call_once(g_guardOnce, InstallBurstGuard);
    sched_param p{};
    p.sched_priority = level - (kLowRealtimePriority - 1);
    if (sched_setscheduler(tid, SCHED_FIFO | SCHED_RESET_ON_FORK, &p) == 0)
      return Scheduled::kAsAsked;
    if (!Refused()) return Scheduled::kUnchanged;
  }
  const int nice = kNice[realTime ? 15 : level];
  const bool prompt = level > 8;
  if (MakeOrdinary(tid, nice, prompt)) return realTime ? Scheduled::kOrdinary : Scheduled::kAsAsked;
  if (!Refused()) return Scheduled::kUnchanged;
  LogRefusal(level);
  // Not raised, but still prompt where that was asked.
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, id_t(tid));
  if (prompt && errno == 0) MakeOrdinary(tid, current, true);
  return Scheduled::kUnchanged;
}

}  // namespace tv
