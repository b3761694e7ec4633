// CAutoLockMutex: holds a Win32 mutex for the life of a block and logs its waits.
// The object does not own the mutex handle, only the mutex's ownership between
// construction and destruction. Waits without a time limit.
//
// Thread-safety: thread-bound (a mutex belongs to the thread that locked it).
#pragma once

#include <windows.h>

class CAutoLockMutex {
 public:
  explicit CAutoLockMutex(HANDLE mutex);
  ~CAutoLockMutex();
  CAutoLockMutex(const CAutoLockMutex&) = delete;
  CAutoLockMutex& operator=(const CAutoLockMutex&) = delete;

  // True when the mutex is held; a mutex whose last owner ended without
  // releasing it is taken over and counts as held.
  bool Lock();
  void Unlock();
  bool IsLocked() const { return mutex_ != nullptr; }

 private:
  HANDLE mutex_;
};
