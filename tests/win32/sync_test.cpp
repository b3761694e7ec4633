/*
 * Exercises unnamed events, mutexes and semaphores, waits on several handles, handle duplication
 * and the interlocked operations inside one process. Helper threads block in infinite waits while
 * the main thread changes the objects, and a wait with a zero time-out probes an object's state.
 * That probe is a real wait and takes what it finds: it uses up an auto-reset signal or a
 * semaphore count, and adds a level to a mutex. Where a result depends on thread timing, the tests
 * poll a counter through tv::test::WaitFor.
 */
#include "win32/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tv_test.h"
#include "win32/clock.h"
#include "win32/interlocked.h"
#include "win32/lasterror.h"
#include "win32/thread.h"
#include "win32/winerror.h"

namespace {

struct WakeCase {
  const char* name;
  BOOL manualReset;
  int released;  // waiters one SetEvent lets through
};

class EventWake : public ::testing::TestWithParam<WakeCase> {};

TEST_P(EventWake, OneSetReleasesAllOrOneOfSeveralWaiters) {
  const WakeCase& c = GetParam();
  HANDLE ev = CreateEventA(nullptr, c.manualReset, FALSE, nullptr);
  ASSERT_NE(ev, nullptr);
  std::atomic<int> passed{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      EXPECT_EQ(WaitForSingleObject(ev, INFINITE), WAIT_OBJECT_0);
      ++passed;
    });
  // The waiters need not be asleep yet: the event stays set until a wait takes it, so a thread
  // that starts late still gets through.
  ASSERT_TRUE(SetEvent(ev));
  ASSERT_TRUE(tv::test::WaitFor([&] { return passed.load() >= c.released; }));
  if (!c.manualReset) {
    // The one release consumed the signal: nobody else can get through.
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    EXPECT_EQ(passed.load(), 1);
    // Let the remaining two through one at a time. Setting an auto-reset event that is already set
    // adds nothing, so without waiting for the count between sets two of them could merge and
    // leave a waiter blocked at the join.
    for (int k = 2; k <= 3; ++k) {
      SetEvent(ev);
      ASSERT_TRUE(tv::test::WaitFor([&] { return passed.load() == k; }));
    }
  } else {
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);  // stays set
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(passed.load(), 3);
  EXPECT_TRUE(CloseHandle(ev));
}

INSTANTIATE_TEST_SUITE_P(Events, EventWake,
                         ::testing::Values(WakeCase{"AutoReset", FALSE, 1},
                                           WakeCase{"ManualReset", TRUE, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Event, ResetAndPulseWithoutWaitersLeaveItReset) {
  HANDLE ev = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  // The event was created set, so the time-out below proves that the reset cleared it.
  EXPECT_TRUE(ResetEvent(ev));
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  SetEvent(ev);
  // With nobody waiting the pulse releases no one, and it also clears the set made just before.
  EXPECT_TRUE(PulseEvent(ev));
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  CloseHandle(ev);
}

TEST(Event, PulseReleasesEveryWaiterOfAManualEvent) {
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> passed{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i)
    waiters.emplace_back([&] {
      EXPECT_EQ(WaitForSingleObject(ev, INFINITE), WAIT_OBJECT_0);
      ++passed;
    });
  // Pulse until both were asleep at a pulse; each pulse leaves the event reset.
  ASSERT_TRUE(tv::test::WaitFor([&] {
    PulseEvent(ev);
    return passed.load() == 2;
  }));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  CloseHandle(ev);
}

struct AnyCase {
  const char* name;
  // Indexes in the order they are set. {2, 1} is deliberately descending: the answer is still
  // index 1, so the position in the array decides and not which event was set first.
  std::vector<int> signalled;
  DWORD expected;
};

class WaitAny : public ::testing::TestWithParam<AnyCase> {};

TEST_P(WaitAny, LowestSignalledIndexWins) {
  HANDLE h[4];
  for (auto& e : h) e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  for (int i : GetParam().signalled) SetEvent(h[i]);
  EXPECT_EQ(WaitForMultipleObjects(4, h, FALSE, 0), GetParam().expected);
  for (auto& e : h) CloseHandle(e);
}

INSTANTIATE_TEST_SUITE_P(Waits, WaitAny,
                         ::testing::Values(AnyCase{"None", {}, WAIT_TIMEOUT},
                                           AnyCase{"Last", {3}, WAIT_OBJECT_0 + 3},
                                           AnyCase{"TwoAndOne", {2, 1}, WAIT_OBJECT_0 + 1},
                                           AnyCase{"All", {3, 0, 2, 1}, WAIT_OBJECT_0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WaitAll, TakesNothingUntilEverythingCanBeTaken) {
  HANDLE a = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  HANDLE sem = CreateSemaphoreA(nullptr, 0, 1, nullptr);
  HANDLE both[2] = {a, sem};
  // The event is set but the semaphore's count is 0. The failed wait must leave the event set, or
  // the infinite wait on it further down would never return.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);

  std::atomic<bool> done{false};
  std::thread waiter([&] {
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, INFINITE), WAIT_OBJECT_0);
    done = true;
  });
  // While the semaphore is empty the blocked wait-all must leave the event alone.
  EXPECT_EQ(WaitForSingleObject(a, INFINITE), WAIT_OBJECT_0);
  // The event was just taken here and the semaphore is still empty, so the waiter cannot have
  // finished.
  EXPECT_FALSE(done.load());
  SetEvent(a);
  ReleaseSemaphore(sem, 1, nullptr);
  waiter.join();
  // Both signals were used up by the one wait-all.
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);
  CloseHandle(a);
  CloseHandle(sem);
}

TEST(WaitAll, RejectsTheSameObjectTwice) {
  HANDLE a = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  HANDLE dup = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), a, GetCurrentProcess(), &dup, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  // Two different handles to one event, so the refusal has to come from comparing the objects
  // behind them.
  HANDLE h[2] = {a, dup};
  EXPECT_EQ(WaitForMultipleObjects(2, h, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(WaitForMultipleObjects(0, h, FALSE, 0), WAIT_FAILED);
  CloseHandle(a);
  CloseHandle(dup);
}

TEST(Wait, TimeOutFollowsTheInstalledClock) {
  tv::ManualClock clock(0);
  tv::ScopedClock scoped(clock);
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // -1 marks a wait that has not ended; any measured time is zero or more.
  std::atomic<int64_t> waited{-1};
  std::thread waiter([&] {
    int64_t start = tv::CurrentClock().Now();
    EXPECT_EQ(WaitForSingleObject(ev, 5000), WAIT_TIMEOUT);
    waited = tv::CurrentClock().Now() - start;
  });
  ASSERT_TRUE(tv::test::WaitFor([&] {
    // Each poll moves the clock by 250 ms, counted in nanoseconds, so the 5000 ms time-out needs
    // at least 20 polls. One big jump would not do: the waiter may read its start time only after
    // the jump and then wait on a clock that stands still.
    clock.Advance(250'000'000);
    return waited.load() >= 0;
  }));
  waiter.join();
  EXPECT_GE(waited.load(), 5'000'000'000);
  CloseHandle(ev);
}

TEST(Wait, BadHandlesFail) {
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // Nothing else is created after this close, so the old handle value cannot have been given to a
  // new object.
  CloseHandle(ev);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(CloseHandle(ev));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(SetEvent(nullptr));
}

TEST(Mutex, RecursesAndOnlyTheOwnerReleases) {
  HANDLE m = CreateMutexA(nullptr, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  // Needs a second thread, because the owner's own wait would succeed by recursion. The last error
  // belongs to the thread, so it is read in here as well.
  std::thread other([&] {
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_OWNER));
  });
  other.join();
  // Created owned plus two waits makes three levels: three releases succeed and the fourth is
  // refused.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ReleaseMutex(m)) << i;
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_OWNER));
  std::thread taker([&] {
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
  });
  taker.join();
  CloseHandle(m);
}

struct AbandonCase {
  const char* name;
  bool exitThread;
};

class MutexAbandon : public ::testing::TestWithParam<AbandonCase> {};

// The argument points at a pair on the test's stack, which stays alive because the test waits for
// this thread to end.
DWORD WINAPI TakeAndEnd(LPVOID p) {
  auto* args = static_cast<std::pair<HANDLE, bool>*>(p);
  WaitForSingleObject(args->first, INFINITE);
  WaitForSingleObject(args->first, INFINITE);  // recursion count is dropped with it
  // ExitThread does not return. Both ways of ending give exit code 7, so the test can check them
  // alike.
  if (args->second) ExitThread(7);
  return 7;
}

TEST_P(MutexAbandon, EndingOwnerPassesOwnershipAsAbandoned) {
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  std::pair<HANDLE, bool> args{m, GetParam().exitThread};
  HANDLE t = CreateThread(nullptr, 0, TakeAndEnd, &args, 0, nullptr);
  ASSERT_NE(t, nullptr);
  // The mutex sits at index 1, so an abandoned result is WAIT_ABANDONED_0 + 1 although the thread
  // at index 0 is signalled normally.
  HANDLE both[2] = {t, m};
  // The thread's handle and the abandoned mutex are both ready once it is gone.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, INFINITE), WAIT_ABANDONED_0 + 1);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_TRUE(ReleaseMutex(m));
  // The dead owner held two levels, but the new owner starts with one, so a second release fails.
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // no longer abandoned
  ReleaseMutex(m);
  CloseHandle(t);
  CloseHandle(m);
}

INSTANTIATE_TEST_SUITE_P(Mutexes, MutexAbandon,
                         ::testing::Values(AbandonCase{"Returns", false},
                                           AbandonCase{"ExitThread", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Semaphore, CountsAndRefusesTooManyPosts) {
  HANDLE s = CreateSemaphoreA(nullptr, 1, 2, nullptr);
  LONG previous = -1;
  EXPECT_TRUE(ReleaseSemaphore(s, 1, &previous));
  EXPECT_EQ(previous, 1);
  // The count is already at its maximum of 2. The refused post leaves it there, as the two
  // successful waits and the time-out below show.
  EXPECT_FALSE(ReleaseSemaphore(s, 1, &previous));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_TOO_MANY_POSTS));
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  // A post of 3 can never fit a maximum of 2 and is refused whole: the next post still finds a
  // previous count of 0.
  EXPECT_FALSE(ReleaseSemaphore(s, 3, nullptr));
  EXPECT_TRUE(ReleaseSemaphore(s, 2, &previous));
  EXPECT_EQ(previous, 0);
  CloseHandle(s);
}

struct SemaphoreArgs {
  const char* name;
  LONG initial;
  LONG maximum;
};

class SemaphoreCreate : public ::testing::TestWithParam<SemaphoreArgs> {};

TEST_P(SemaphoreCreate, RejectsImpossibleCounts) {
  EXPECT_EQ(CreateSemaphoreA(nullptr, GetParam().initial, GetParam().maximum, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

// In ZeroMaximum the initial count equals the maximum, so the maximum of 0 alone is the reason for
// the refusal.
INSTANTIATE_TEST_SUITE_P(Semaphores, SemaphoreCreate,
                         ::testing::Values(SemaphoreArgs{"NegativeInitial", -1, 1},
                                           SemaphoreArgs{"InitialAboveMaximum", 3, 2},
                                           SemaphoreArgs{"ZeroMaximum", 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Handles, DuplicateSharesTheObjectAndCloseSourceClosesIt) {
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE dup = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), ev, GetCurrentProcess(), &dup, 0, FALSE,
                              DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
  // DUPLICATE_CLOSE_SOURCE has already closed this handle; the event lives on through the
  // duplicate.
  EXPECT_FALSE(CloseHandle(ev));
  SetEvent(dup);
  EXPECT_EQ(WaitForSingleObject(dup, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(dup));
  // These are pseudo-handles, and closing them succeeds without ending anything.
  EXPECT_TRUE(CloseHandle(GetCurrentThread()));
  EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
}

// Increment and decrement return the new value, the other read-modify-write calls the old one. So
// the exchange after adding 3 to 5 returns 8, and Or returns 9 while leaving 9 | 6 = 15 for And to
// return.
TEST(Interlocked, ReturnConventions) {
  volatile LONG v = 5;
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 5);
  EXPECT_EQ(InterlockedExchange(&v, 1), 8);
  EXPECT_EQ(InterlockedCompareExchange(&v, 9, 2), 1);  // no match: unchanged
  EXPECT_EQ(InterlockedCompareExchange(&v, 9, 1), 1);
  EXPECT_EQ(v, 9);
  EXPECT_EQ(InterlockedOr(&v, 6), 9);
  EXPECT_EQ(InterlockedAnd(&v, 3), 15);
  EXPECT_EQ(v, 3);
  // Above 32 bits, so an operation that kept only the low half would give a wrong result.
  volatile LONG64 w = 0x100000000LL;
  EXPECT_EQ(InterlockedIncrement64(&w), 0x100000001LL);
  EXPECT_EQ(InterlockedCompareExchange64(&w, 1, 0x100000001LL), 0x100000001LL);
  EXPECT_EQ(w, 1);
  int a = 0, b = 0;
  PVOID volatile p = &a;
  // The new value comes before the expected one: p still holds &a, so it becomes &b, which the
  // exchange below returns.
  EXPECT_EQ(InterlockedCompareExchangePointer(&p, &b, &a), &a);
  EXPECT_EQ(InterlockedExchangePointer(&p, nullptr), &b);
  volatile CHAR c = 0;
  EXPECT_EQ(InterlockedExchange8(&c, 1), 0);  // the old value, as a flag's test-and-set
  EXPECT_EQ(InterlockedExchange8(&c, 0), 1);
  volatile LONG r = 0;
  WriteRelease(&r, -7);
  EXPECT_EQ(ReadAcquire(&r), -7);
}

}  // namespace
