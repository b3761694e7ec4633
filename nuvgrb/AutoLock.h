// CAutoLockMutex: holds a Win32 mutex for the life of a block and logs its waits;
// the one mutex guard of the SDK. The object does not own the mutex handle, only
// the mutex's ownership between construction and destruction. Waits without a time
// limit unless one is given.
//
// Thread-safety: thread-bound (a mutex belongs to the thread that locked it).
#pragma once

#include <windows.h>

class CAutoLockMutex {
 public:
  explicit CAutoLockMutex(HANDLE mutex);
  // Waits at most `milliseconds`; IsLocked tells whether the mutex was had.
  CAutoLockMutex(HANDLE mutex, DWORD milliseconds);
  ~CAutoLockMutex();
  CAutoLockMutex(const CAutoLockMutex&) = delete;
  CAutoLockMutex& operator=(const CAutoLockMutex&) = delete;

  // True when the mutex is held; a mutex whose last owner ended without
  // releasing it is taken over and counts as held. A wait that fails (not one that
  // times out) records the system error as the SDK's last one.
  bool Lock(DWORD milliseconds = INFINITE);
  void Unlock();
  bool IsLocked() const { return mutex_ != nullptr; }

 private:
  HANDLE mutex_;
};
