// MutexHold: holds a Win32 mutex for a block. The guard does not own the mutex
// handle, only the mutex's ownership between construction and destruction.
//
// A wait that does not give the mutex (a bad handle, a time-out) is never taken
// for a hold: IsLocked() answers false, the destructor releases nothing, and the
// caller decides what a missed lock means for its call. A mutex whose last owner
// ended without releasing it (WAIT_ABANDONED) is owned by this thread now and
// counts as held, so the destructor gives it back instead of leaving it owned
// for good. Mutexes are recursive: a thread may nest guards on one mutex.
//
// A layer that reports its locks plugs in a Trace with the four static functions
// of NoMutexTrace (the SDK logs every lock and unlock this way).
//
// Thread-safety: thread-bound (a mutex belongs to the thread that locked it).
#pragma once

#include "win32/lasterror.h"
#include "win32/sync.h"

struct NoMutexTrace {
  static void Locking(HANDLE) {}
  // `waitResult` is WaitForSingleObject's answer, `error` the last error after it.
  static void LockFailed(HANDLE, DWORD /*waitResult*/, DWORD /*error*/) {}
  static void Locked(HANDLE) {}
  static void Unlocked(HANDLE) {}
};

template <class Trace = NoMutexTrace>
class BasicMutexHold {
 public:
  // Waits without a time limit.
  explicit BasicMutexHold(HANDLE mutex) : mutex_(mutex) { Lock(); }
  // Waits at most `milliseconds`.
  BasicMutexHold(HANDLE mutex, DWORD milliseconds) : mutex_(mutex) { Lock(milliseconds); }
  ~BasicMutexHold() { Unlock(); }
  BasicMutexHold(const BasicMutexHold&) = delete;
  BasicMutexHold& operator=(const BasicMutexHold&) = delete;

  // True when the mutex is held. A null handle answers false without a wait; a
  // failed wait forgets the handle, so a later Lock answers false too.
  bool Lock(DWORD milliseconds = INFINITE) {
    Trace::Locking(mutex_);
    if (mutex_ == nullptr) return false;
    const DWORD result = WaitForSingleObject(mutex_, milliseconds);
    if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) {
      Trace::LockFailed(mutex_, result, GetLastError());
      mutex_ = nullptr;
      return false;
    }
    Trace::Locked(mutex_);
    return true;
  }
  // Gives the mutex back early; the destructor then releases nothing.
  void Unlock() {
    if (mutex_ != nullptr) ReleaseMutex(mutex_);
    Trace::Unlocked(mutex_);
    mutex_ = nullptr;
  }
  bool IsLocked() const { return mutex_ != nullptr; }

 private:
  HANDLE mutex_;  // while held (or before the first Lock); null otherwise
};

using MutexHold = BasicMutexHold<>;
