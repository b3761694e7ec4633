/*
 * Checks calendar conversion and the time queries. Table rows turn a SYSTEMTIME into a FILETIME
 * and back, or must be refused. The remaining tests install a manual clock and show that wall
 * time, tick counts and the performance counter all follow it, so advancing the clock moves them
 * together.
 */
#include <gtest/gtest.h>

#include "win32/clock.h"
#include "win32/lasterror.h"
#include "win32/systime.h"
#include "win32/winerror.h"

namespace {

// fileTime counts 100 ns ticks since the start of 1601, so one second is 10,000,000 and one
// millisecond 10,000.
struct TimeCase {
  const char* name;
  SYSTEMTIME st;
  uint64_t fileTime;
};

class TimeConversion : public ::testing::TestWithParam<TimeCase> {};

uint64_t Ticks(const FILETIME& ft) {
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

TEST_P(TimeConversion, RoundTripsThroughFileTime) {
  const TimeCase& c = GetParam();
  FILETIME ft{};
  ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft));
  EXPECT_EQ(Ticks(ft), c.fileTime);
  SYSTEMTIME back{};
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
  EXPECT_EQ(back.wYear, c.st.wYear);
  EXPECT_EQ(back.wMonth, c.st.wMonth);
  EXPECT_EQ(back.wDay, c.st.wDay);
  // The day of the week is derived from the date on the way back, so the rows must name the right
  // one.
  EXPECT_EQ(back.wDayOfWeek, c.st.wDayOfWeek);
  EXPECT_EQ(back.wHour, c.st.wHour);
  EXPECT_EQ(back.wMinute, c.st.wMinute);
  EXPECT_EQ(back.wSecond, c.st.wSecond);
  EXPECT_EQ(back.wMilliseconds, c.st.wMilliseconds);
}

// {year, month, day of week, day, hour, minute, second, ms}
INSTANTIATE_TEST_SUITE_P(
    Times, TimeConversion,
    ::testing::Values(
        TimeCase{"Epoch1601", {1601, 1, 1, 1, 0, 0, 0, 0}, 0},
        TimeCase{"Epoch1970", {1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ULL},
        TimeCase{"LeapDay2000", {2000, 2, 2, 29, 12, 34, 56, 789}, 125963012967890000ULL},
        TimeCase{"EndOf2026", {2026, 12, 4, 31, 23, 59, 59, 999}, 134432351999990000ULL}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadTime {
  const char* name;
  SYSTEMTIME st;
};

class TimeValidation : public ::testing::TestWithParam<BadTime> {};

TEST_P(TimeValidation, OutOfRangeFieldsAreRefused) {
  FILETIME ft{};
  EXPECT_FALSE(SystemTimeToFileTime(&GetParam().st, &ft));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

// 1900 has no February 29, since a century year is a leap year only if 400 divides it; 2000 in the
// table above is one. Before1601 is the day just before tick zero.
INSTANTIATE_TEST_SUITE_P(Times, TimeValidation,
                         ::testing::Values(BadTime{"Feb29In1900", {1900, 2, 0, 29, 0, 0, 0, 0}},
                                           BadTime{"Month13", {2020, 13, 0, 1, 0, 0, 0, 0}},
                                           BadTime{"Hour24", {2020, 1, 0, 1, 24, 0, 0, 0}},
                                           BadTime{"Before1601", {1600, 12, 0, 31, 0, 0, 0, 0}},
                                           BadTime{"Day0", {2020, 1, 0, 0, 0, 0, 0, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Time, EverythingReadsTheInstalledClock) {
  tv::ManualClock clock(5'000'000'000LL);  // wall time 2026-01-01 00:00:00 UTC
  tv::ScopedClock scoped(clock);
  SYSTEMTIME st{};
  GetSystemTime(&st);
  EXPECT_EQ(st.wYear, 2026);
  EXPECT_EQ(st.wMonth, 1);
  EXPECT_EQ(st.wDay, 1);
  EXPECT_EQ(st.wDayOfWeek, 4);
  EXPECT_EQ(st.wHour, 0);
  // The tick count comes from the clock's own reading, 5,000,000,000 ns = 5000 ms, and not from
  // its wall time.
  EXPECT_EQ(GetTickCount64(), 5000u);
  LARGE_INTEGER f, c0, c1;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c0);
  clock.Advance(1'500'000'000LL);
  QueryPerformanceCounter(&c1);
  // Multiplying before dividing keeps the fraction of a second: 1.5 s gives 1500 at whatever
  // frequency is reported.
  EXPECT_EQ((c1.QuadPart - c0.QuadPart) * 1000 / f.QuadPart, 1500);
  EXPECT_EQ(GetTickCount(), 6500u);
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  GetSystemTime(&st);
  EXPECT_EQ(st.wSecond, 1);
  EXPECT_EQ(st.wMilliseconds, 500);
  // Ticks from 1601 to 1970, plus the seconds from 1970 to the start of 2026 and the one that has
  // passed, plus half a second as 5,000,000 ticks.
  EXPECT_EQ(Ticks(ft), 116444736000000000ULL + (1767225600ULL + 1) * 10000000ULL + 5000000ULL);
}

TEST(Time, TickCountWrapsAt32Bits) {
  // 2^32 ms plus 7 ms, in nanoseconds. The 32-bit count keeps only the 7, while the 64-bit count
  // keeps the whole sum.
  tv::ManualClock clock((int64_t(1) << 32) * 1'000'000 + 7'000'000);
  tv::ScopedClock scoped(clock);
  EXPECT_EQ(GetTickCount(), 7u);
  EXPECT_EQ(GetTickCount64(), (uint64_t(1) << 32) + 7);
}

}  // namespace
