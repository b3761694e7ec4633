// Events, mutexes, semaphores, waits and handle management, with Win32 semantics.
// Unnamed objects live in the process; named ones are shared by every process of
// the user through the runtime directory. All calls are thread-safe.
#pragma once

#include "win32/base.h"
#include "win32/winerror.h"  // the waits answer WAIT_OBJECT_0, WAIT_TIMEOUT, ...

#define SYNCHRONIZE 0x00100000u
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u
#define EVENT_MODIFY_STATE 0x0002u
#define EVENT_ALL_ACCESS 0x001F0003u
#define MUTEX_MODIFY_STATE 0x0001u
#define MUTEX_ALL_ACCESS 0x001F0001u
#define SEMAPHORE_MODIFY_STATE 0x0002u
#define SEMAPHORE_ALL_ACCESS 0x001F0003u
#define DUPLICATE_CLOSE_SOURCE 0x00000001u
#define DUPLICATE_SAME_ACCESS 0x00000002u

WINBASEAPI HANDLE CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState,
                               LPCSTR name);
WINBASEAPI HANDLE CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState,
                               LPCWSTR name);
WINBASEAPI HANDLE OpenEventA(DWORD access, BOOL inherit, LPCSTR name);
WINBASEAPI HANDLE OpenEventW(DWORD access, BOOL inherit, LPCWSTR name);
WINBASEAPI BOOL SetEvent(HANDLE event);
WINBASEAPI BOOL ResetEvent(HANDLE event);
// Releases the threads waiting at the moment of the call (one for an auto-reset
// event), then leaves the event reset.
WINBASEAPI BOOL PulseEvent(HANDLE event);

WINBASEAPI HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, LPCSTR name);
WINBASEAPI HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, LPCWSTR name);
WINBASEAPI HANDLE OpenMutexA(DWORD access, BOOL inherit, LPCSTR name);
WINBASEAPI HANDLE OpenMutexW(DWORD access, BOOL inherit, LPCWSTR name);
WINBASEAPI BOOL ReleaseMutex(HANDLE mutex);

WINBASEAPI HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES sa, LONG initialCount, LONG maximumCount,
                                   LPCSTR name);
WINBASEAPI HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES sa, LONG initialCount, LONG maximumCount,
                                   LPCWSTR name);
WINBASEAPI HANDLE OpenSemaphoreA(DWORD access, BOOL inherit, LPCSTR name);
WINBASEAPI HANDLE OpenSemaphoreW(DWORD access, BOOL inherit, LPCWSTR name);
WINBASEAPI BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount);

// Time-outs run on tv::CurrentClock().
WINBASEAPI DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
WINBASEAPI DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable);
// Wait-any returns the lowest signalled index; wait-all acquires every object at
// once or none.
WINBASEAPI DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                        DWORD milliseconds);
WINBASEAPI DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll,
                                          DWORD milliseconds, BOOL alertable);

WINBASEAPI BOOL CloseHandle(HANDLE handle);
// Only the current process is supported as source and target.
WINBASEAPI BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess,
                                LPHANDLE target, DWORD access, BOOL inherit, DWORD options);

// Pseudo handles: valid in the calling process (and thread) only, closing them is a no-op.
WINBASEAPI HANDLE GetCurrentProcess(void);
WINBASEAPI HANDLE GetCurrentThread(void);

#ifdef UNICODE
#define CreateEvent CreateEventW
#define OpenEvent OpenEventW
#define CreateMutex CreateMutexW
#define OpenMutex OpenMutexW
#define CreateSemaphore CreateSemaphoreW
#define OpenSemaphore OpenSemaphoreW
#else
#define CreateEvent CreateEventA
#define OpenEvent OpenEventA
#define CreateMutex CreateMutexA
#define OpenMutex OpenMutexA
#define CreateSemaphore CreateSemaphoreA
#define OpenSemaphore OpenSemaphoreA
#endif
