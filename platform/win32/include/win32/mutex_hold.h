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
// A mutex kept in a MutexHandle is one the lock analysis knows: fields labelled
// TV_GUARDED_BY(it) are read and written only inside a hold of it (see
// win32/thread_safety.h). A hold that waits with a time limit counts as held for
// the analysis; the caller checks IsLocked() before touching what it guards.
//
// Thread-safety: thread-bound (a mutex belongs to the thread that locked it).
#pragma once

#include "win32/lasterror.h"
#include "win32/sync.h"
#include "win32/thread_safety.h"
#include "win32/unique_handle.h"

// Owns a Win32 mutex handle, as UniqueHandle does, and names it to the lock
// analysis. Thread-safe (the mutex is the point).
class TV_CAPABILITY("mutex") MutexHandle : public UniqueHandle {
 public:
  using UniqueHandle::UniqueHandle;
};

struct NoMutexTrace {
  static void Locking(HANDLE) {}
  // `waitResult` is WaitForSingleObject's answer, `error` the last error after it.
  static void LockFailed(HANDLE, DWORD /*waitResult*/, DWORD /*error*/) {}
  static void Locked(HANDLE) {}
  static void Unlocked(HANDLE) {}
};

template <class Trace = NoMutexTrace>
class TV_SCOPED_CAPABILITY BasicMutexHold {
 public:
  // Waits without a time limit. A bare HANDLE is a mutex the analysis cannot
  // name: the hold stands for it (Anonymous below).
  explicit BasicMutexHold(HANDLE mutex) TV_ACQUIRE(anonymous_) : mutex_(mutex) { Lock(); }
  explicit BasicMutexHold(const MutexHandle& mutex) TV_ACQUIRE(mutex) : mutex_(mutex.Get()) {
    Lock();
  }
  // Waits at most `milliseconds`.
  BasicMutexHold(HANDLE mutex, DWORD milliseconds) TV_ACQUIRE(anonymous_) : mutex_(mutex) {
    Lock(milliseconds);
  }
  BasicMutexHold(const MutexHandle& mutex, DWORD milliseconds) TV_ACQUIRE(mutex)
      : mutex_(mutex.Get()) {
    Lock(milliseconds);
  }
  ~BasicMutexHold() TV_RELEASE() { Unlock(); }
  BasicMutexHold(const BasicMutexHold&) = delete;
  BasicMutexHold& operator=(const BasicMutexHold&) = delete;

  // True when this call took the mutex. A null handle answers false without a
  // wait; a failed wait holds nothing, and a later Lock waits again. A guard
  // holds its mutex once: Lock while it holds is refused (false, still held
  // once), so one Unlock or the destructor always gives it back.
  bool Lock(DWORD milliseconds = INFINITE) TV_ACQUIRE() {
    Trace::Locking(mutex_);
    if (mutex_ == nullptr || held_) return false;
    const DWORD result = WaitForSingleObject(mutex_, milliseconds);
    if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) {
      Trace::LockFailed(mutex_, result, GetLastError());
      return false;
    }
    held_ = true;
    Trace::Locked(mutex_);
    return true;
  }
  // Gives the mutex back early; Lock takes it again, and the destructor then
  // releases nothing unless it did.
  void Unlock() TV_RELEASE() {
    if (held_) ReleaseMutex(mutex_);
    held_ = false;
    Trace::Unlocked(mutex_);
  }
  bool IsLocked() const { return held_; }

 private:
  struct TV_CAPABILITY("mutex") Anonymous {};
  [[no_unique_address]] Anonymous anonymous_;
  HANDLE mutex_;
  bool held_ = false;  // this guard owns one count of mutex_
};

using MutexHold = BasicMutexHold<>;
