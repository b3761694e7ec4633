// Scheduling of the process's own threads by NT priority level: the one place the
// layers turn a priority into the host's scheduling (SetThreadPriority,
// KeSetPriorityThread, the card model's threads that stand for hardware).
// Thread-safe.
#pragma once

#include <cstdint>

#include "win32/base.h"

namespace tv {

// NT priority levels: 1 - 15 are ordinary (8 the normal thread of a normal process),
// 16 - 31 real-time; an interrupt and its DPC pre-empt them all.
constexpr int kLowRealtimePriority = 16;
constexpr int kHighPriority = 31;

// How long a real-time thread may run without blocking before every real-time
// thread of the process is made ordinary for good (SIGXCPU from RLIMIT_RTTIME, set
// when the first thread becomes real-time unless the process has a limit already):
// the work at those levels is a frame or a DPC, well below a millisecond, so a
// thread running this long is a fault that must not hold a processor.
constexpr int64_t kRealTimeBurstMicroseconds = 500'000;

enum class Scheduled {
  kAsAsked,   // at the level asked
  kOrdinary,  // real-time refused: at the highest ordinary level instead
  kUnchanged  // refused: the thread keeps the scheduling it had
};

// Schedules thread `tid` (a kernel thread id of this process; 0 = the caller) at NT
// priority `level` (0 - 31; others are refused). Levels 16 - 31 run first in first
// out at real-time priority level - 15 (1 - 16: above every ordinary thread, below
// the kernel's own threaded interrupts); levels 1 - 15 are ordinary threads with a
// nice value (8 → 0, 15 → -20, 1 → 19; 0 is nice 19), and those above 8 also ask
// for the shortest slice, so that they pre-empt a running thread when they wake.
// Threads the thread creates (and children of fork()) start at the normal level.
// Without the privilege to raise (CAP_SYS_NICE, RLIMIT_RTPRIO, RLIMIT_NICE), real
// time falls back to nice -20 where that is allowed, else the nice value stays (the
// slice is still shortened); the first refusal in a process writes one line to the
// debug output. Once the burst limit was hit, real-time levels get nice -20.
TVWIN32_API Scheduled ScheduleThreadAtPriority(int32_t tid, int level);

}  // namespace tv
