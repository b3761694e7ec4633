/*
 * Tests registered waits, queued work items and timer queues by counting callbacks that run on
 * other threads. Callbacks get a pointer to an object on the test's stack, either counters (Calls)
 * or a pair of events that hold the callback inside (Blocking). Tests therefore wait for the
 * callback, or remove the wait or timer in its blocking form, before that object goes away.
 * Time-outs and timers run on a manual clock that moves only when a test advances it, so due times
 * do not depend on real time.
 */
#include "win32/threadpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tv_test.h"
#include "win32/clock.h"
#include "win32/lasterror.h"
#include "win32/sync.h"
#include "win32/winerror.h"

namespace {

// fired counts all calls and timedOut those among them that got TRUE, so timedOut is not a
// separate total.
struct Calls {
  std::atomic<int> fired{0};
  std::atomic<int> timedOut{0};
};

void CALLBACK Count(PVOID p, BOOLEAN timerOrWaitFired) {
  auto* c = static_cast<Calls*>(p);
  // Counted before fired, because tests poll fired: once they see the new total, the time-out
  // count is already up to date.
  if (timerOrWaitFired) ++c->timedOut;
  ++c->fired;
}

struct RegisterCase {
  const char* name;
  ULONG flags;
  int sets;
  int expectedCalls;
};

class RegisteredWaitCalls : public ::testing::TestWithParam<RegisterCase> {};

TEST_P(RegisteredWaitCalls, OnceOrForEverySignal) {
  const RegisterCase& c = GetParam();
  // Auto-reset, so each signal is taken by one wait and gives one callback. With a manual-reset
  // event a repeating wait would find it signalled again and again.
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  Calls calls;
  HANDLE wait = nullptr;
  ASSERT_TRUE(RegisterWaitForSingleObject(&wait, ev, Count, &calls, INFINITE, c.flags));
  for (int i = 0; i < c.sets; ++i) {
    SetEvent(ev);
    // The next set only after this one was taken, so no two merge.
    ASSERT_TRUE(tv::test::WaitFor([&] { return calls.fired.load() == i + 1; }));
  }
  // The blocking form guarantees that no callback is still using calls when the counts are read
  // and the object is destroyed.
  EXPECT_TRUE(UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));
  EXPECT_EQ(calls.fired.load(), c.expectedCalls);
  EXPECT_EQ(calls.timedOut.load(), 0);
  CloseHandle(ev);
}

INSTANTIATE_TEST_SUITE_P(Waits, RegisteredWaitCalls,
                         ::testing::Values(RegisterCase{"Repeating", WT_EXECUTEDEFAULT, 3, 3},
                                           RegisterCase{"LongFunction", WT_EXECUTELONGFUNCTION, 2,
                                                        2},
                                           RegisterCase{"OnlyOnce", WT_EXECUTEONLYONCE, 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// After its one callback the registration must stop waiting on the event. The second signal is set
// while it is still registered, so a wait that went on would consume it and the zero-time wait
// below would time out.
TEST(RegisteredWait, OnlyOnceLeavesLaterSignalsAlone) {
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  Calls calls;
  HANDLE wait = nullptr;
  ASSERT_TRUE(RegisterWaitForSingleObject(&wait, ev, Count, &calls, INFINITE, WT_EXECUTEONLYONCE));
  SetEvent(ev);
  ASSERT_TRUE(tv::test::WaitFor([&] { return calls.fired.load() == 1; }));
  SetEvent(ev);
  EXPECT_TRUE(UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);  // nobody took the second signal
  EXPECT_EQ(calls.fired.load(), 1);
  CloseHandle(ev);
}

// The rows cover both reset modes and a named event, since each may wake its waiters in a
// different way.
struct PulseCase {
  const char* name;
  BOOL manualReset;
  const char* eventName;  // nullptr: a local event
};

class RegisteredWaitPulse : public ::testing::TestWithParam<PulseCase> {};

// A pulse reaches only the waiters of its moment; a registered wait counts as one
// from the return of its registration, so a pulse given right after it is not lost.
TEST_P(RegisteredWaitPulse, PulseRightAfterRegisteringReachesTheCallback) {
  const PulseCase& c = GetParam();
  HANDLE ev = CreateEventA(nullptr, c.manualReset, FALSE, c.eventName);
  ASSERT_NE(ev, nullptr);
  Calls calls;
  HANDLE wait = nullptr;
  ASSERT_TRUE(RegisterWaitForSingleObject(&wait, ev, Count, &calls, INFINITE, WT_EXECUTEONLYONCE));
  // Deliberately without any pause after registering: if the wait began later on its own thread,
  // the pulse would find no waiter and the callback would never come.
  EXPECT_TRUE(PulseEvent(ev));
  ASSERT_TRUE(tv::test::WaitFor([&] { return calls.fired.load() == 1; }));
  EXPECT_TRUE(UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));
  EXPECT_EQ(calls.timedOut.load(), 0);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);  // a pulse leaves the event reset
  CloseHandle(ev);
}

INSTANTIATE_TEST_SUITE_P(Events, RegisteredWaitPulse,
                         ::testing::Values(PulseCase{"AutoReset", FALSE, nullptr},
                                           PulseCase{"ManualReset", TRUE, nullptr},
                                           PulseCase{"Named", TRUE,
                                                     "Global\\tv-test-registered-pulse"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RegisteredWait, TimeOutCallsBackWithTrueOnTheInstalledClock) {
  // Declared before scoped, so the clock outlives its installation.
  tv::ManualClock clock(0);
  tv::ScopedClock scoped(clock);
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  Calls calls;
  HANDLE wait = nullptr;
  ASSERT_TRUE(RegisterWaitForSingleObject(&wait, ev, Count, &calls, 100, WT_EXECUTEONLYONCE));
  // Each poll advances the clock by 50 ms, so a 100 ms time-out needs at least two steps.
  // Advancing inside the poll also works if the waiting thread reads its start time only after
  // some steps have passed.
  ASSERT_TRUE(tv::test::WaitFor([&] {
    clock.Advance(50'000'000);
    return calls.fired.load() == 1;
  }));
  EXPECT_TRUE(UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));
  EXPECT_EQ(calls.timedOut.load(), 1);
  CloseHandle(ev);
}

// A callback that stays inside until told to leave.
struct Blocking {
  // Both events are manual-reset and so stay signalled once set: it does not matter whether the
  // waiting side arrives before or after the signal.
  HANDLE entered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE leave = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // Set by a test that is about to make a blocking unregister, to stretch the end of the callback.
  std::atomic<bool> unregistering{false};
  std::atomic<bool> finished{false};
  ~Blocking() {
    CloseHandle(entered);
    CloseHandle(leave);
  }
};

void CALLBACK BlockUntilLeave(PVOID p, BOOLEAN) {
  auto* b = static_cast<Blocking*>(p);
  SetEvent(b->entered);
  WaitForSingleObject(b->leave, INFINITE);
  if (b->unregistering.load()) {
    // Give an unregister that does not wait every chance to return first.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Written last, so a true value means the callback has nothing more to do with the object.
  b->finished = true;
}

TEST(UnregisterWaitEx, InvalidHandleValueWaitsForTheRunningCallback) {
  Blocking b;
  // Created signalled, so the callback starts without a SetEvent. Being auto-reset, it gives just
  // one callback.
  HANDLE ev = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  HANDLE wait = nullptr;
  ASSERT_TRUE(
      RegisterWaitForSingleObject(&wait, ev, BlockUntilLeave, &b, INFINITE, WT_EXECUTEDEFAULT));
  ASSERT_EQ(WaitForSingleObject(b.entered, INFINITE), WAIT_OBJECT_0);
  // Must come before the leave signal, or the callback could pass its check without the delay and
  // an unregister that fails to wait might go unnoticed.
  b.unregistering = true;
  SetEvent(b.leave);
  EXPECT_TRUE(UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));
  // Read once, without polling: the flag has to be set already when the unregister returns.
  EXPECT_TRUE(b.finished.load());
  CloseHandle(ev);
}

// called tells that the callback ran, ended that its thread has run its thread-local destructors.
// The gap between the two is what the test looks at.
struct ThreadEnd {
  std::atomic<bool> called{false};
  std::atomic<bool> ended{false};
};

// Set by its destructor, which runs as its thread ends.
struct ThreadEndMark {
  // Stays null on threads that never ran the callback, so their copy does nothing when they end.
  ThreadEnd* end = nullptr;
  ~ThreadEndMark() {
    if (end) end->ended = true;
  }
};
thread_local ThreadEndMark t_threadEndMark;

void CALLBACK MarkThreadEnd(PVOID p, BOOLEAN) {
  // The pointer is stored before called is set, so once the test sees called, the end of the
  // thread will be recorded.
  t_threadEndMark.end = static_cast<ThreadEnd*>(p);
  t_threadEndMark.end->called = true;
}

// Nothing of the registration runs after a waiting unregister returns, not even
// the end of its thread: a process may exit right after.
TEST(UnregisterWaitEx, InvalidHandleValueReturnsOnceTheWaitThreadIsGone) {
  ThreadEnd end;
  HANDLE ev = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  HANDLE wait = nullptr;
  ASSERT_TRUE(
      RegisterWaitForSingleObject(&wait, ev, MarkThreadEnd, &end, INFINITE, WT_EXECUTEONLYONCE));
  // Waits until the callback has run; otherwise the unregister could cancel the wait first and
  // ended would never be set.
  ASSERT_TRUE(tv::test::WaitFor([&] { return end.called.load(); }));
  EXPECT_TRUE(UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));
  // A single read again: the thread must be gone by now, and its last write goes to an object on
  // this stack.
  EXPECT_TRUE(end.ended.load());
  CloseHandle(ev);
}

// With an event, the unregister returns at once and the event reports completion. The callback is
// held inside, so done must still be unset after the call and become set only once leave lets it
// finish.
TEST(UnregisterWaitEx, EventIsSignalledWhenTheRunningCallbackReturns) {
  Blocking b;
  HANDLE ev = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE wait = nullptr;
  ASSERT_TRUE(
      RegisterWaitForSingleObject(&wait, ev, BlockUntilLeave, &b, INFINITE, WT_EXECUTEDEFAULT));
  ASSERT_EQ(WaitForSingleObject(b.entered, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(UnregisterWaitEx(wait, done));
  EXPECT_EQ(WaitForSingleObject(done, 0), WAIT_TIMEOUT);  // the callback is still inside
  SetEvent(b.leave);
  EXPECT_EQ(WaitForSingleObject(done, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(b.finished.load());
  CloseHandle(done);
  CloseHandle(ev);
}

TEST(UnregisterWaitEx, NullReturnsAtOnceAndReportsTheRunningCallback) {
  Blocking b;
  HANDLE ev = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  HANDLE wait = nullptr;
  ASSERT_TRUE(
      RegisterWaitForSingleObject(&wait, ev, BlockUntilLeave, &b, INFINITE, WT_EXECUTEDEFAULT));
  ASSERT_EQ(WaitForSingleObject(b.entered, INFINITE), WAIT_OBJECT_0);
  // FALSE with ERROR_IO_PENDING does not mean the request failed: the wait is unregistered, but a
  // callback is still running.
  EXPECT_FALSE(UnregisterWait(wait));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  EXPECT_FALSE(b.finished.load());
  SetEvent(b.leave);
  // This form does not wait for the callback, so the test must, before b and its events are
  // destroyed.
  ASSERT_TRUE(tv::test::WaitFor([&] { return b.finished.load(); }));
  // Unregistered: a later signal calls nobody.
  SetEvent(ev);
  // The signal is still there to take, which shows that the repeating wait no longer consumes it.
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  CloseHandle(ev);
}

// The event handle itself is the context pointer, so no object has to outlive the call.
DWORD WINAPI SetFromWorker(LPVOID p) {
  SetEvent(static_cast<HANDLE>(p));
  return 0;
}

TEST(QueueUserWorkItem, RunsTheItem) {
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(QueueUserWorkItem(SetFromWorker, ev, WT_EXECUTEDEFAULT));
  ASSERT_TRUE(QueueUserWorkItem(SetFromWorker, ev, WT_EXECUTELONGFUNCTION));
  EXPECT_EQ(WaitForSingleObject(ev, INFINITE), WAIT_OBJECT_0);
  CloseHandle(ev);
}

// The member order matters: the clock is installed before the queue is created, so the queue's
// timers read it from the start. TearDown runs before the members are destroyed and removes the
// queue, with a wait for its callbacks, while the clock still exists.
class TimerQueueTest : public ::testing::Test {
 protected:
  tv::ManualClock clock{0};
  tv::ScopedClock scoped{clock};
  HANDLE queue = CreateTimerQueue();
  // The clock counts nanoseconds. The factor is widened first, because from 2148 ms on the product
  // would overflow an int.
  void AdvanceMs(int ms) { clock.Advance(int64_t(ms) * 1'000'000); }
  void TearDown() override {
    // Tests that delete the queue themselves set it to null, so it is not deleted twice.
    if (queue) {
      EXPECT_TRUE(DeleteTimerQueueEx(queue, INVALID_HANDLE_VALUE));
    }
  }
};

// At 150 ms the original due time of 100 has passed but the new one of 300 has not. At 350 ms the
// timer fires. The further 1000 ms show that a period of 0 means a single call.
TEST_F(TimerQueueTest, RearmedTimerFiresOnlyOnceAtItsNewTime) {
  Calls rearmed, sentinel;
  HANDLE t = nullptr, s = nullptr;
  ASSERT_TRUE(CreateTimerQueueTimer(&t, queue, Count, &rearmed, 100, 0, WT_EXECUTEINTIMERTHREAD));
  ASSERT_TRUE(ChangeTimerQueueTimer(queue, t, 300, 0));
  ASSERT_TRUE(CreateTimerQueueTimer(&s, queue, Count, &sentinel, 120, 0, WT_EXECUTEINTIMERTHREAD));
  AdvanceMs(150);
  // Callbacks in the timer thread run in order: the sentinel's proves the queue saw 150 ms.
  ASSERT_TRUE(tv::test::WaitFor([&] { return sentinel.fired.load() == 1; }));
  EXPECT_EQ(rearmed.fired.load(), 0);
  AdvanceMs(200);
  ASSERT_TRUE(tv::test::WaitFor([&] { return rearmed.fired.load() == 1; }));
  AdvanceMs(1000);
  // Deleting with a wait settles the count: no callback can arrive after the checks below.
  EXPECT_TRUE(DeleteTimerQueueEx(queue, INVALID_HANDLE_VALUE));
  queue = nullptr;
  EXPECT_EQ(rearmed.fired.load(), 1);
  EXPECT_EQ(rearmed.timedOut.load(), 1);  // timer callbacks always get TRUE
}

TEST_F(TimerQueueTest, PeriodicTimerFiresEveryPeriodUntilDeleted) {
  Calls calls;
  HANDLE t = nullptr;
  ASSERT_TRUE(CreateTimerQueueTimer(&t, queue, Count, &calls, 10, 10, WT_EXECUTEDEFAULT));
  for (int i = 1; i <= 3; ++i) {
    AdvanceMs(10);
    // Waits for each call before the next step, so every period is seen on its own and none can
    // merge.
    ASSERT_TRUE(tv::test::WaitFor([&] { return calls.fired.load() == i; })) << i;
  }
  // The blocking delete makes the final count stable: the 100 ms that follow would otherwise be
  // worth ten more periods.
  EXPECT_TRUE(DeleteTimerQueueTimer(queue, t, INVALID_HANDLE_VALUE));
  AdvanceMs(100);
  EXPECT_EQ(calls.fired.load(), 3);
  EXPECT_FALSE(DeleteTimerQueueTimer(queue, t, nullptr));  // already gone
}

// The timer is due at 5 ms and its callback is held inside, so done must stay unset until leave is
// signalled. As with registered waits, the delete itself returns at once.
TEST_F(TimerQueueTest, DeleteWithEventSignalsItAfterTheRunningCallback) {
  Blocking b;
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE t = nullptr;
  ASSERT_TRUE(CreateTimerQueueTimer(&t, queue, BlockUntilLeave, &b, 5, 0, WT_EXECUTEDEFAULT));
  AdvanceMs(5);
  ASSERT_EQ(WaitForSingleObject(b.entered, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(DeleteTimerQueueTimer(queue, t, done));
  EXPECT_EQ(WaitForSingleObject(done, 0), WAIT_TIMEOUT);
  SetEvent(b.leave);
  EXPECT_EQ(WaitForSingleObject(done, INFINITE), WAIT_OBJECT_0);
  CloseHandle(done);
}

TEST_F(TimerQueueTest, DeleteQueueWithNullReportsTheRunningCallback) {
  Blocking b;
  HANDLE t = nullptr;
  ASSERT_TRUE(CreateTimerQueueTimer(&t, queue, BlockUntilLeave, &b, 5, 0, WT_EXECUTEDEFAULT));
  AdvanceMs(5);
  ASSERT_EQ(WaitForSingleObject(b.entered, INFINITE), WAIT_OBJECT_0);
  EXPECT_FALSE(DeleteTimerQueueEx(queue, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  // The queue is gone although the call returned FALSE, so TearDown must not delete it again.
  queue = nullptr;
  SetEvent(b.leave);
  ASSERT_TRUE(tv::test::WaitFor([&] { return b.finished.load(); }));
}

// A null queue stands for the default queue. TearDown removes only the fixture's own queue, so
// this timer is deleted here, with a wait, before the counters and the clock go away.
TEST_F(TimerQueueTest, DefaultQueueRunsTimers) {
  Calls calls;
  HANDLE t = nullptr;
  ASSERT_TRUE(CreateTimerQueueTimer(&t, nullptr, Count, &calls, 20, 0, WT_EXECUTEONLYONCE));
  AdvanceMs(20);
  ASSERT_TRUE(tv::test::WaitFor([&] { return calls.fired.load() == 1; }));
  EXPECT_TRUE(DeleteTimerQueueTimer(nullptr, t, INVALID_HANDLE_VALUE));
}

}  // namespace
