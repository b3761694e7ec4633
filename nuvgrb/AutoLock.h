// CAutoLockMutex: holds a Win32 mutex for the life of a block and logs its waits;
// the one mutex guard of the SDK. It is the platform's guard (win32/mutex_hold.h:
// a failed wait is never a hold, an abandoned mutex is taken over and given back,
// waits without a time limit unless one is given) with the SDK's trace records:
// every lock, failure and unlock at TRACE, and a failed wait (not one that times
// out) records the system error as the SDK's last one.
//
// Thread-safety: thread-bound (a mutex belongs to the thread that locked it).
#pragma once

#include <windows.h>

#include "win32/mutex_hold.h"

struct CAutoLockTrace {
  static void Locking(HANDLE mutex);
  static void LockFailed(HANDLE mutex, DWORD waitResult, DWORD error);
  static void Locked(HANDLE mutex);
  static void Unlocked(HANDLE mutex);
};

using CAutoLockMutex = BasicMutexHold<CAutoLockTrace>;
