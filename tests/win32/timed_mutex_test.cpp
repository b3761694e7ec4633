// tv::TimedMutex: a bounded wait is a try-lock that gives the mutex up to the thread
// that holds it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "win32/thread_safety.h"

namespace {

struct Guarded {
  tv::TimedMutex mu;
  int value TV_GUARDED_BY(mu) = 7;
};

// The value, if the mutex comes free within `span`.
std::optional<int> ReadWithin(Guarded& g, std::chrono::nanoseconds span) {
  if (!g.mu.TryLockFor(span)) return std::nullopt;
  const int value = g.value;
  g.mu.unlock();
  return value;
}

TEST(TimedMutex, ABoundedWaitFailsWhileAnotherThreadHoldsItAndTakesItOnceGiven) {
  Guarded g;
  std::promise<void> held, release;
  std::thread holder([&] {
    g.mu.lock();
    held.set_value();
    release.get_future().wait();
    g.mu.unlock();
  });
  held.get_future().wait();
  EXPECT_EQ(ReadWithin(g, std::chrono::milliseconds(1)), std::nullopt);
  EXPECT_EQ(ReadWithin(g, std::chrono::nanoseconds(0)), std::nullopt);
  release.set_value();
  holder.join();
  EXPECT_EQ(ReadWithin(g, std::chrono::nanoseconds(0)), 7);
  EXPECT_EQ(ReadWithin(g, std::chrono::milliseconds(1)), 7);
}

}  // namespace
