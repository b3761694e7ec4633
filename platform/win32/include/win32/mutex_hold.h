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
// win32/thread_safety.h). A wait with a time limit may fail, so it is a try-lock:
// the hold starts deferred (std::defer_lock) and TryLock(ms) answers whether it
// took the mutex; the analysis counts the mutex held only where TryLock said so.
//
// Thread-safety: thread-bound (a mutex belongs to the thread that locked it).
#pragma once

#include <mutex>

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
  // Holds nothing yet: TryLock or Lock takes the mutex.
  BasicMutexHold(HANDLE mutex, std::defer_lock_t) TV_EXCLUDES(anonymous_) : mutex_(mutex) {}
  BasicMutexHold(const MutexHandle& mutex, std::defer_lock_t) TV_EXCLUDES(mutex)
      : mutex_(mutex.Get()) {}
  ~BasicMutexHold() TV_RELEASE() { Unlock(); }
  BasicMutexHold(const BasicMutexHold&) = delete;
  BasicMutexHold& operator=(const BasicMutexHold&) = delete;

  // Waits without a time limit. False only for a null or bad handle, or when this
  // guard holds already (see Wait).
  bool Lock() TV_ACQUIRE() { return Wait(INFINITE); }
  // Waits at most `milliseconds`; true when this call took the mutex, and only
  // there may the caller touch what it guards.
  bool TryLock(DWORD milliseconds) TV_TRY_ACQUIRE(true) { return Wait(milliseconds); }
  // Gives the mutex back early; Lock takes it again, and the destructor then
  // releases nothing unless it did.
  void Unlock() TV_RELEASE() {
    if (held_) ReleaseMutex(mutex_);
    held_ = false;
    Trace::Unlocked(mutex_);
  }
  bool IsLocked() const { return held_; }

 private:
  // True when this call took the mutex. A null handle answers false without a
  // wait; a failed wait holds nothing, and a later wait tries again. A guard
  // holds its mutex once: a wait while it holds is refused (false, still held
  // once), so one Unlock or the destructor always gives it back.
  bool Wait(DWORD milliseconds) {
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

  struct TV_CAPABILITY("mutex") Anonymous {};
  [[no_unique_address]] Anonymous anonymous_;
  HANDLE mutex_;
  bool held_ = false;  // this guard owns one count of mutex_
};

using MutexHold = BasicMutexHold<>;
