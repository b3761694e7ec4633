// Registered waits, work items and timer queues. All calls are thread-safe; the
// callbacks run on threads of the layer's own pool.
#pragma once

#include "win32/base.h"
#include "win32/thread.h"

#define WT_EXECUTEDEFAULT 0x00000000u
#define WT_EXECUTEINIOTHREAD 0x00000001u
#define WT_EXECUTEINWAITTHREAD 0x00000004u
#define WT_EXECUTEONLYONCE 0x00000008u
#define WT_EXECUTELONGFUNCTION 0x00000010u
#define WT_EXECUTEINTIMERTHREAD 0x00000020u
#define WT_EXECUTEINPERSISTENTTHREAD 0x00000080u
#define WT_TRANSFER_IMPERSONATION 0x00000100u

typedef void(CALLBACK* WAITORTIMERCALLBACK)(PVOID context, BOOLEAN timerOrWaitFired);

WINBASEAPI BOOL RegisterWaitForSingleObject(PHANDLE newWaitObject, HANDLE object,
                                            WAITORTIMERCALLBACK callback, PVOID context,
                                            ULONG milliseconds, ULONG flags);
// Fails with ERROR_IO_PENDING when a callback is still running (it is left to finish).
WINBASEAPI BOOL UnregisterWait(HANDLE waitHandle);
// completionEvent: INVALID_HANDLE_VALUE waits for running callbacks; an event is
// signalled once they are done; NULL returns at once.
WINBASEAPI BOOL UnregisterWaitEx(HANDLE waitHandle, HANDLE completionEvent);
WINBASEAPI BOOL QueueUserWorkItem(LPTHREAD_START_ROUTINE function, PVOID context, ULONG flags);

// A NULL queue is the process's default timer queue.
WINBASEAPI HANDLE CreateTimerQueue(void);
WINBASEAPI BOOL CreateTimerQueueTimer(PHANDLE newTimer, HANDLE queue, WAITORTIMERCALLBACK callback,
                                      PVOID parameter, DWORD dueTime, DWORD period, ULONG flags);
WINBASEAPI BOOL ChangeTimerQueueTimer(HANDLE queue, HANDLE timer, ULONG dueTime, ULONG period);
// Same completion-event conventions as UnregisterWaitEx.
WINBASEAPI BOOL DeleteTimerQueueTimer(HANDLE queue, HANDLE timer, HANDLE completionEvent);
WINBASEAPI BOOL DeleteTimerQueueEx(HANDLE queue, HANDLE completionEvent);
WINBASEAPI BOOL DeleteTimerQueue(HANDLE queue);
