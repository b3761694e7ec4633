// Threads, process and thread ids, sleeping. Thread-safe.
#pragma once

#include "win32/base.h"

#define STILL_ACTIVE 259u
#define CREATE_SUSPENDED 0x00000004u
#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN 0x7fffffff

typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID parameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

// The handle is waitable: it is signalled when the thread ends. A thread that ends
// while owning mutexes abandons them.
WINBASEAPI HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stackSize,
                               LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                               LPDWORD threadId);
// Returns the thread handle as uintptr_t, 0 on failure.
WINBASEAPI uintptr_t _beginthreadex(void* security, unsigned stackSize,
                                    unsigned(__stdcall* start)(void*), void* parameter,
                                    unsigned flags, unsigned* threadId);
WINBASEAPI void _endthreadex(unsigned exitCode);
WINBASEAPI __attribute__((noreturn)) void ExitThread(DWORD exitCode);
WINBASEAPI DWORD ResumeThread(HANDLE thread);
WINBASEAPI BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
WINBASEAPI DWORD GetThreadId(HANDLE thread);
WINBASEAPI DWORD GetCurrentThreadId(void);
WINBASEAPI DWORD GetCurrentProcessId(void);
// A priority is the thread's level in a normal-class process (8 + priority, IDLE 1,
// TIME_CRITICAL 15), scheduled as tv::ScheduleThreadAtPriority does; the call
// succeeds where the host refuses to raise (no privilege is needed on the real
// system), and GetThreadPriority reports the priority set.
WINBASEAPI BOOL SetThreadPriority(HANDLE thread, int priority);
WINBASEAPI int GetThreadPriority(HANDLE thread);

// Sleeps on tv::CurrentClock().
WINBASEAPI void Sleep(DWORD milliseconds);
WINBASEAPI DWORD SleepEx(DWORD milliseconds, BOOL alertable);
WINBASEAPI BOOL SwitchToThread(void);
