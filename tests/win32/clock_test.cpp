/*
 * Checks that a manual clock moves by Advance alone and that closing an object's last handle is
 * reported to it once.
 */
#include "win32/clock.h"

#include <gtest/gtest.h>

#include <thread>

#include "win32/lasterror.h"
#include "win32/object.h"
#include "win32/winerror.h"

TEST(Clock, ManualClockMovesOnlyWhenAdvanced) {
  tv::ManualClock clock(1000);
  tv::ScopedClock scoped(clock);
  EXPECT_EQ(tv::CurrentClock().Now(), 1000);
  std::thread sleeper([] { tv::CurrentClock().SleepUntil(5000); });
  // Either order works: if this runs before the sleeper starts waiting, 1000 + 4000 has already
  // reached its 5000 and SleepUntil returns at once.
  clock.Advance(4000);
  sleeper.join();
  EXPECT_EQ(tv::CurrentClock().Now(), 5000);
}

TEST(HandleTable, HandlesAreNeverNullOrInvalidAndCloseOnce) {
  struct Probe : tv::win32::KernelObject {
    int* closed;
    explicit Probe(int* c) : closed(c) {}
    void OnLastHandleClosed() override { ++*closed; }
  };
  int closed = 0;
  auto obj = std::make_shared<Probe>(&closed);
  HANDLE a = tv::win32::InsertHandle(obj);
  HANDLE b = tv::win32::InsertHandle(obj);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(a, INVALID_HANDLE_VALUE);
  EXPECT_NE(a, b);
  EXPECT_TRUE(tv::win32::RemoveHandle(a));
  // a and b refer to one object, so closing a alone must not notify it.
  EXPECT_EQ(closed, 0);
  EXPECT_TRUE(tv::win32::RemoveHandle(b));
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(tv::win32::RemoveHandle(b));
  EXPECT_EQ(tv::win32::ReferenceHandle(b), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}
