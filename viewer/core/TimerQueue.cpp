#include "core/TimerQueue.h"

#include <windows.h>

#include <utility>

#include "win32/mutex_hold.h"

struct CTimerQueue::Entry {
  CTimerQueue* owner;
  UINT_PTR id;
  TimerQueueCallback callback;
  void* user;
  DWORD dueMs;
  DWORD periodMs;
  HANDLE hTimer = nullptr;
};

CTimerQueue::CTimerQueue() : m_Lock(CreateMutexW(nullptr, FALSE, nullptr)) {
  m_hQueue = CreateTimerQueue();
}

CTimerQueue::~CTimerQueue() {
  HANDLE queue;
  std::map<UINT_PTR, std::shared_ptr<Entry>> timers;
  {
    // Torn down with or without its lock: the owner calls in no more.
    MutexHold hold(m_Lock);
    queue = std::exchange(m_hQueue, nullptr);
    timers.swap(m_Timers);
  }
  // Outside the lock: a running callback may need it (a one-shot removing itself).
  if (queue) DeleteTimerQueueEx(queue, INVALID_HANDLE_VALUE);
  std::vector<Retired> retired;
  {
    MutexHold hold(m_Lock);
    retired.swap(m_Retired);
  }
  for (Retired& r : retired) WaitForSingleObject(r.done.Get(), INFINITE);
}

BOOL CTimerQueue::SetTimer(UINT_PTR id, TimerQueueCallback callback, void* user, DWORD dueMs,
                           DWORD periodMs) {
  MutexHold hold(m_Lock);
  if (!hold.IsLocked() || !m_hQueue) return FALSE;
  if (m_Timers.count(id)) KillTimer(id);
  Sweep();
  auto entry = std::make_shared<Entry>(Entry{this, id, callback, user, dueMs, periodMs});
  if (!CreateTimerQueueTimer(&entry->hTimer, m_hQueue, &CTimerQueue::TimerProc, entry.get(), dueMs,
                             periodMs, WT_EXECUTEDEFAULT))
    return FALSE;
  m_Timers[id] = std::move(entry);
  return TRUE;
}

void CTimerQueue::KillTimer(UINT_PTR id) {
  MutexHold hold(m_Lock);
  if (!hold.IsLocked()) return;
  auto it = m_Timers.find(id);
  if (!m_hQueue || it == m_Timers.end()) return;
  // The entry stays with its completion event until a callback already running
  // for it has returned; deleting does not wait for that callback.
  UniqueHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  DeleteTimerQueueTimer(m_hQueue, it->second->hTimer, done.Get());
  m_Retired.push_back({std::move(done), {std::move(it->second)}});
  m_Timers.erase(it);
}

void CTimerQueue::Replace() {
  MutexHold hold(m_Lock);
  if (!hold.IsLocked() || !m_hQueue) return;
  UniqueHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  DeleteTimerQueueEx(m_hQueue, done.Get());
  Retired r{std::move(done), {}};
  for (auto& [id, entry] : m_Timers) r.entries.push_back(std::move(entry));
  m_Timers.clear();
  m_Retired.push_back(std::move(r));
  m_hQueue = CreateTimerQueue();
  Sweep();
}

bool CTimerQueue::HasTimer(UINT_PTR id) const {
  MutexHold hold(m_Lock);
  return hold.IsLocked() && m_Timers.count(id) != 0;
}

void CTimerQueue::Sweep() {
  for (auto it = m_Retired.begin(); it != m_Retired.end();) {
    if (WaitForSingleObject(it->done.Get(), 0) == WAIT_OBJECT_0) {
      it = m_Retired.erase(it);
    } else {
      ++it;
    }
  }
}

void CALLBACK CTimerQueue::TimerProc(PVOID context, BOOLEAN) {
  // The entry lives until this callback returns (it is retired, not freed, when
  // deleted); its owner waits for it before going away.
  auto* entry = static_cast<Entry*>(context);
  CTimerQueue* owner = entry->owner;
  {
    // A timer deleted after the layer began this callback does not fire.
    MutexHold hold(owner->m_Lock);
    if (!hold.IsLocked() || !owner->IsLive(entry)) return;
  }
  entry->callback(entry->id, entry->user);
  if (entry->periodMs != 0) return;
  // Only this entry: the callback may have armed the id again.
  MutexHold hold(owner->m_Lock);
  if (hold.IsLocked() && owner->IsLive(entry)) owner->KillTimer(entry->id);
}

bool CTimerQueue::IsLive(const Entry* entry) const {
  auto it = m_Timers.find(entry->id);
  return it != m_Timers.end() && it->second.get() == entry;
}
