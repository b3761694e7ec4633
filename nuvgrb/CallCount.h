// CallCount: the calls of an object in progress, and a wait for the moment there
// are none, so that whoever frees what those calls use waits for them first.
//
// Thread-safety: thread-safe. The count and its idle event (manual reset, set
// exactly while no call is in progress) change together under one lock, taken
// with nothing called under it: a waiter that sees a call counted never finds the
// event of the last call's leaving still set.
#pragma once

#include <windows.h>

#include "win32/mutex_hold.h"

class CallCount {
 public:
  CallCount();
  ~CallCount();
  CallCount(const CallCount&) = delete;
  CallCount& operator=(const CallCount&) = delete;

  // False when the lock or the event could not be made (system last error set).
  bool Valid() const { return lock_ && idle_ != nullptr; }
  void Enter();
  void Leave();
  // Waits at most `milliseconds` for no call to be in progress; true when none is.
  bool WaitIdle(DWORD milliseconds);
  // The calls in progress as the count stands.
  LONG Count();

  // Counts a call for the life of a block.
  class Scope {
   public:
    explicit Scope(CallCount& count) : count_(count) { count_.Enter(); }
    ~Scope() { count_.Leave(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    CallCount& count_;
  };

 private:
  MutexHandle lock_;
  HANDLE idle_ = nullptr;
  LONG count_ TV_GUARDED_BY(lock_) = 0;
};
