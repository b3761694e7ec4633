// Wall time, tick counts and the performance counter, all read from
// tv::CurrentClock() so tests control them. Thread-safe.
#pragma once

#include "win32/base.h"

WINBASEAPI void GetSystemTime(LPSYSTEMTIME time);
WINBASEAPI void GetLocalTime(LPSYSTEMTIME time);
WINBASEAPI void GetSystemTimeAsFileTime(LPFILETIME time);
WINBASEAPI BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime);
// Fails with ERROR_INVALID_PARAMETER for a field out of range (wDayOfWeek is ignored).
WINBASEAPI BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime);
WINBASEAPI DWORD GetTickCount(void);
WINBASEAPI ULONGLONG GetTickCount64(void);
// 10 MHz, as current Windows reports.
WINBASEAPI BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
WINBASEAPI BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
