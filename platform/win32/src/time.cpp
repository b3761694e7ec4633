// Wall time, tick counts and the performance counter, from tv::CurrentClock().
#include <ctime>

#include "win32/clock.h"
#include "win32/lasterror.h"
#include "win32/systime.h"
#include "win32/winerror.h"

namespace {

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDelta = 116444736000000000LL;

// Counts days from 1970-01-01, negative before it. Years start in March here, so the leap day
// comes last and the month term needs no leap test. For 1970-01-01, y becomes 1969, era 4, yoe
// 369, doy 306 and doe 135080, and 584388 + 135080 - 719468 gives 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

// Undoes DaysFromCivil. The divisions in yoe take out the leap days before dividing by 365, so the
// last day of a leap year stays in its year. Day 0 gives yoe 369, doy 306 and mp 10, hence January
// 1; January and February then add one to the year, making 1970.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = int64_t(yoe) + era * 400 + (*m <= 2);
}

bool IsLeap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// 100 ns units since 1601 to SYSTEMTIME; the caller guarantees a non-negative value.
void TicksToSystemTime(uint64_t ticks, SYSTEMTIME* st) {
  int64_t ms = int64_t(ticks / 10000);
  int64_t days = ms / 86400000 - 134774;  // days from 1970
  int64_t msOfDay = ms % 86400000;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  st->wYear = WORD(y);
  st->wMonth = WORD(m);
  st->wDay = WORD(d);
  // The added 7 keeps the sum non-negative before 1970: day -134774 leaves -3, and (-3 + 7 + 4) %
  // 7 is 1, a Monday.
  st->wDayOfWeek = WORD(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  st->wHour = WORD(msOfDay / 3600000);
  st->wMinute = WORD(msOfDay / 60000 % 60);
  st->wSecond = WORD(msOfDay / 1000 % 60);
  st->wMilliseconds = WORD(msOfDay % 1000);
}

uint64_t WallTicks() {
  return uint64_t(tv::CurrentClock().WallNow() / 100 + kEpochDelta);
}

}  // namespace

void GetSystemTimeAsFileTime(LPFILETIME time) {
  uint64_t t = WallTicks();
  time->dwLowDateTime = DWORD(t);
  time->dwHighDateTime = DWORD(t >> 32);
}

void GetSystemTime(LPSYSTEMTIME time) {
  TicksToSystemTime(WallTicks(), time);
}

void GetLocalTime(LPSYSTEMTIME time) {
  int64_t ns = tv::CurrentClock().WallNow();
  time_t seconds = time_t(ns / 1'000'000'000);
  struct tm local {};
  localtime_r(&seconds, &local);
  // tm_gmtoff is in seconds east of UTC. A negative offset wraps when cast, and the unsigned
  // addition wraps back, so -18000 s takes off 180,000,000,000 ticks.
  uint64_t ticks = WallTicks() + uint64_t(int64_t(local.tm_gmtoff) * 10'000'000);
  TicksToSystemTime(ticks, time);
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime) {
  if (!fileTime || !systemTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t t = (uint64_t(fileTime->dwHighDateTime) << 32) | fileTime->dwLowDateTime;
  if (t >= 0x8000000000000000ULL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  TicksToSystemTime(t, systemTime);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME fileTime) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes kDays. wDayOfWeek is not looked at. The lower year
  // bound keeps the day count below from going negative.
  if (!st || !fileTime || st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 ||
      st->wMonth > 12 || st->wDay < 1 || st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 ||
      st->wMilliseconds > 999 ||
      st->wDay > kDays[st->wMonth - 1] + (st->wMonth == 2 && IsLeap(st->wYear) ? 1 : 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t days = DaysFromCivil(st->wYear, st->wMonth, st->wDay) + 134774;
  uint64_t ms = uint64_t(days) * 86400000ULL + st->wHour * 3600000ULL + st->wMinute * 60000ULL +
                st->wSecond * 1000ULL + st->wMilliseconds;
  uint64_t t = ms * 10000;
  fileTime->dwLowDateTime = DWORD(t);
  fileTime->dwHighDateTime = DWORD(t >> 32);
  return TRUE;
}

ULONGLONG GetTickCount64(void) {
  return ULONGLONG(tv::CurrentClock().Now() / 1'000'000);
}
DWORD GetTickCount(void) {
  // Keeps the low 32 bits, so the count wraps to 0 after 2^32 ms, about 49.7 days.
  return DWORD(GetTickCount64());
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  // Counts of 100 ns, which must match the 10,000,000 per second that QueryPerformanceFrequency
  // reports: 1 ms is 10,000 counts.
  count->QuadPart = tv::CurrentClock().Now() / 100;
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  frequency->QuadPart = 10'000'000;
  return TRUE;
}
