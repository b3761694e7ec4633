// The one clock of the process: waits with time-outs, the tick counts, the
// performance counter, the device host's timers and the card model all read it,
// so a test that installs a ManualClock controls every time-dependent path.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "win32/base.h"
#include "win32/thread_safety.h"

namespace tv {

// Thread-safe.
class TVWIN32_API Clock {
 public:
  virtual ~Clock();
  // Monotonic time in nanoseconds; starts near 0 for a manual clock.
  virtual int64_t Now() const = 0;
  // Wall time in nanoseconds since 1970-01-01 UTC.
  virtual int64_t WallNow() const = 0;
  // Blocks on cv (lock held by the caller) until notified or until Now() >= deadline.
  // May return early; callers re-check their predicate and the deadline.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         int64_t deadline) = 0;
  // Sleeps until Now() >= deadline.
  void SleepUntil(int64_t deadline);
  // Saturates: a span past the clock's range sleeps for good.
  void SleepFor(int64_t ns) {
    int64_t deadline;
    SleepUntil(__builtin_add_overflow(Now(), ns, &deadline) ? INT64_MAX : deadline);
  }
};

// The real clock (CLOCK_MONOTONIC / CLOCK_REALTIME).
TVWIN32_API Clock& SystemClock();

// The clock everything uses; SystemClock() unless a test installed another.
TVWIN32_API Clock& CurrentClock();
// Installs `clock` (nullptr restores the system clock). The caller keeps it alive
// until it is replaced.
TVWIN32_API void SetCurrentClock(Clock* clock);

// A clock that moves only when told to. Waiters poll at a short real interval,
// so Advance() needs no registry of waiters and never loses a wake-up.
// Thread-safe.
class TVWIN32_API ManualClock : public Clock {
 public:
  explicit ManualClock(int64_t start = 0, int64_t wallStart = 1767225600LL * 1000000000LL);
  int64_t Now() const override;
  int64_t WallNow() const override;
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 int64_t deadline) override;
  void Advance(int64_t ns);
  void Set(int64_t now);

 private:
  mutable Mutex mutex_;
  int64_t now_ TV_GUARDED_BY(mutex_);
  const int64_t wallOffset_;
};

// Installs a clock for the life of a scope.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock) { SetCurrentClock(&clock); }
  ~ScopedClock() { SetCurrentClock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace tv
