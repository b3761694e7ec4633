/*
 * Supplies the time and the timed waits through one replaceable clock pointer. Callers get the
 * system-backed clock until another is installed; the manual clock moves only when told to.
 * Deadlines are nanoseconds on the clock's own Now() scale, not wall time. A wait may return
 * before its deadline, so callers loop and test the time again, as SleepUntil does.
 */
#include "win32/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

namespace tv {
namespace {

int64_t ReadClock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

class RealClock final : public Clock {
 public:
  int64_t Now() const override { return ReadClock(CLOCK_MONOTONIC); }
  int64_t WallNow() const override { return ReadClock(CLOCK_REALTIME); }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 int64_t deadline) override {
    int64_t left = deadline - Now();
    if (left <= 0) return;
    // At most a day per wait (callers wait again): the standard library's deadline
    // arithmetic overflows on a span near the largest one.
    cv.wait_for(lock, std::chrono::nanoseconds(std::min<int64_t>(left, 86400000000000LL)));
  }
};

std::atomic<Clock*> g_current{nullptr};

}  // namespace

Clock::~Clock() = default;

void Clock::SleepUntil(int64_t deadline) {
  Mutex m;
  std::condition_variable cv;
  MutexLock lock(m);
  while (Now() < deadline) WaitUntil(cv, lock.Native(), deadline);
}

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

Clock& CurrentClock() {
  Clock* c = g_current.load(std::memory_order_acquire);
  return c ? *c : SystemClock();
}

// Only the pointer is kept, so the clock must outlive its use here; null brings the system clock
// back.
void SetCurrentClock(Clock* clock) {
  g_current.store(clock, std::memory_order_release);
}

ManualClock::ManualClock(int64_t start, int64_t wallStart)
    : now_(start), wallOffset_(wallStart - start) {}

int64_t ManualClock::Now() const {
  MutexLock g(mutex_);
  return now_;
}

int64_t ManualClock::WallNow() const {
  MutexLock g(mutex_);
  return now_ + wallOffset_;
}

void ManualClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            int64_t deadline) {
  if (Now() >= deadline) return;
  // Advance and Set notify nobody, so this polls: it releases the caller's lock for about 1 ms of
  // real time, then returns for the caller to test the manual time again.
  cv.wait_for(lock, std::chrono::milliseconds(1));
}

void ManualClock::Advance(int64_t ns) {
  MutexLock g(mutex_);
  now_ += ns;
}

void ManualClock::Set(int64_t now) {
  MutexLock g(mutex_);
  now_ = now;
}

}  // namespace tv
