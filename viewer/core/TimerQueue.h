// Timers by caller-chosen id over one Win32 timer queue: a timer is replaced or
// cancelled by its id, and a one-shot timer leaves the table after it fired.
//
// Thread-safe. SetTimer, KillTimer and Replace may be called from any thread,
// callbacks included (m_Lock is recursive for its owner). Callbacks run on the
// layer's pool threads, possibly at once for different ids, never under m_Lock,
// so a callback may take locks that callers of SetTimer hold. Deleting a timer
// never waits for its running callback; the destructor does, so it must not be
// called with a lock that a callback takes.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "win32/base.h"
#include "win32/mutex_hold.h"
#include "win32/unique_handle.h"

typedef void (*TimerQueueCallback)(UINT_PTR id, void* user);

class CTimerQueue {
 public:
  CTimerQueue();
  ~CTimerQueue();
  CTimerQueue(const CTimerQueue&) = delete;
  CTimerQueue& operator=(const CTimerQueue&) = delete;

  // Arms `id` (replacing a timer of that id) to fire after dueMs, then every
  // periodMs (0: once). FALSE without a queue or when the layer refuses the timer.
  BOOL SetTimer(UINT_PTR id, TimerQueueCallback callback, void* user, DWORD dueMs, DWORD periodMs);
  void KillTimer(UINT_PTR id);
  // Drops every timer with its queue and starts a new queue; no old timer fires
  // afterwards (a callback already running finishes).
  void Replace();
  bool HasTimer(UINT_PTR id) const;

 private:
  struct Entry;
  static void CALLBACK TimerProc(PVOID context, BOOLEAN);
  // Lets go of timers whose callbacks have all returned.
  void Sweep() TV_REQUIRES(m_Lock);
  // Whether `entry` is still the timer of its id.
  bool IsLive(const Entry* entry) const TV_REQUIRES(m_Lock);

  MutexHandle m_Lock;                               // recursive for its owner thread
  HANDLE m_hQueue TV_GUARDED_BY(m_Lock) = nullptr;  // null after destruction began
  // The live timers. An entry is shared with the layer's callback context until
  // the layer reports every callback of it returned (see m_Retired).
  std::map<UINT_PTR, std::shared_ptr<Entry>> m_Timers TV_GUARDED_BY(m_Lock);
  // Deleted timers (or queues) whose callbacks may still run: each keeps its
  // entries until its completion event is signalled.
  struct Retired {
    UniqueHandle done;
    std::vector<std::shared_ptr<Entry>> entries;
  };
  std::vector<Retired> m_Retired TV_GUARDED_BY(m_Lock);
};
