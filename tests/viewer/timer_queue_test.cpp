// The timer queue of timed capture on a manual clock: a callback that should not
// run is caught when a later timer's callback, dispatched in the same or a later
// round of the queue, has run and the queue has waited for every callback.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <memory>

#include "core/TimerQueue.h"
#include "tv_test.h"
#include "win32/clock.h"

namespace {

constexpr int64_t kMs = 1000000;

struct Probe {
  std::atomic<int> fired{0};
  // Armed again (once) from inside its own callback, as a capture event start arms
  // the event end.
  CTimerQueue* rearmOn = nullptr;
  Probe* rearmWith = nullptr;
};

void Fire(UINT_PTR id, void* user) {
  auto* p = static_cast<Probe*>(user);
  if (p->rearmOn) {
    CTimerQueue* q = std::exchange(p->rearmOn, nullptr);
    q->SetTimer(id, &Fire, p->rearmWith, 100, 0);
  }
  ++p->fired;
}

class TimerQueueTest : public ::testing::Test {
 protected:
  TimerQueueTest() : scoped_(clock_) {}
  void Advance(int64_t ms) { clock_.Advance(ms * kMs); }
  static bool Fired(const Probe& p, int n = 1) {
    return tv::test::WaitFor([&] { return p.fired.load() >= n; });
  }
  // Waits for every callback that began, then lets the queue go.
  void Finish() { queue_.reset(); }

  tv::ManualClock clock_;
  tv::ScopedClock scoped_;
  std::unique_ptr<CTimerQueue> queue_ = std::make_unique<CTimerQueue>();
};

TEST_F(TimerQueueTest, AnIdSetAgainReplacesItsTimerAndOnlyTheNewOneFires) {
  Probe old, replacement, probe;
  ASSERT_TRUE(queue_->SetTimer(1, &Fire, &old, 100, 0));
  ASSERT_TRUE(queue_->SetTimer(1, &Fire, &replacement, 300, 0));
  ASSERT_TRUE(queue_->SetTimer(2, &Fire, &probe, 200, 0));
  Advance(200);
  ASSERT_TRUE(Fired(probe));
  Advance(100);
  ASSERT_TRUE(Fired(replacement));
  Finish();
  EXPECT_EQ(old.fired, 0);
  EXPECT_EQ(replacement.fired, 1);
}

TEST_F(TimerQueueTest, AOneShotTimerFiresOnceAndLeavesTheTableWhileAPeriodicOneStays) {
  Probe once, periodic;
  ASSERT_TRUE(queue_->SetTimer(1, &Fire, &once, 100, 0));
  ASSERT_TRUE(queue_->SetTimer(2, &Fire, &periodic, 100, 100));
  Advance(100);
  ASSERT_TRUE(Fired(once));
  ASSERT_TRUE(Fired(periodic));
  EXPECT_TRUE(tv::test::WaitFor([&] { return !queue_->HasTimer(1); }));
  Advance(100);
  ASSERT_TRUE(Fired(periodic, 2));
  EXPECT_TRUE(queue_->HasTimer(2));
  Finish();
  EXPECT_EQ(once.fired, 1);
}

TEST_F(TimerQueueTest, AfterTheQueueIsReplacedNoOldTimerFires) {
  Probe periodic, once, probe;
  ASSERT_TRUE(queue_->SetTimer(1, &Fire, &periodic, 100, 100));
  ASSERT_TRUE(queue_->SetTimer(2, &Fire, &once, 100, 0));
  queue_->Replace();
  EXPECT_FALSE(queue_->HasTimer(1));
  EXPECT_FALSE(queue_->HasTimer(2));
  ASSERT_TRUE(queue_->SetTimer(3, &Fire, &probe, 200, 0));
  Advance(200);
  ASSERT_TRUE(Fired(probe));
  Finish();
  EXPECT_EQ(periodic.fired, 0);
  EXPECT_EQ(once.fired, 0);
}

// The one-shot's own removal after its callback must not take the timer its
// callback armed under the same id.
TEST_F(TimerQueueTest, AOneShotArmedAgainFromItsCallbackKeepsRunning) {
  Probe second, first;
  first.rearmOn = queue_.get();
  first.rearmWith = &second;
  ASSERT_TRUE(queue_->SetTimer(2, &Fire, &first, 100, 0));
  Advance(100);
  ASSERT_TRUE(Fired(first));
  EXPECT_TRUE(queue_->HasTimer(2));
  Advance(100);
  EXPECT_TRUE(Fired(second));
  Finish();
  EXPECT_EQ(first.fired, 1);
}

TEST_F(TimerQueueTest, NoTimerIsSetOnceTheQueueIsGoneAndKillingAnUnknownIdDoesNothing) {
  Probe p;
  queue_->KillTimer(7);
  EXPECT_FALSE(queue_->HasTimer(7));
  ASSERT_TRUE(queue_->SetTimer(7, &Fire, &p, 100, 0));
  queue_->KillTimer(7);
  EXPECT_FALSE(queue_->HasTimer(7));
  Finish();
  EXPECT_EQ(p.fired, 0);
}

}  // namespace
