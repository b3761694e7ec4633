// Work items, registered waits and timer queues over one process-wide worker pool.
#include "win32/threadpool.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <new>
#include <thread>

#include "fork_locks.h"
#include "sync_internal.h"
#include "win32/clock.h"
#include "win32/lasterror.h"
#include "win32/sync.h"
#include "win32/thread_safety.h"
#include "win32/winerror.h"

namespace tv::win32 {
namespace {

// Workers are made on demand and stay, idle, for the life of the process.
// Thread-safe.
class WorkerPool {
 public:
  void Submit(std::function<void()> task, bool longFunction) {
    MutexLock g(mutex_);
    tasks_.push_back(std::move(task));
    if (idle_ > 0 && !longFunction) {
      cv_.notify_one();
      return;
    }
    if (total_ >= kMaxWorkers && !longFunction) return;
    ++total_;
    std::thread([this] { Run(); }).detach();
  }

  // The pool's lock across a fork. The child has none of the parent's workers, and
  // the parent's queued items are the parent's to run: its first item makes a
  // worker of its own.
  void AtFork(ForkStep step) TV_NO_THREAD_SAFETY_ANALYSIS {
    if (step == ForkStep::kPrepare) {
      mutex_.lock();
      return;
    }
    if (step == ForkStep::kChild) {
      tasks_.clear();
      idle_ = 0;
      total_ = 0;
      new (&cv_) std::condition_variable;
    }
    mutex_.unlock();
  }

 private:
  static constexpr int kMaxWorkers = 64;
  void Run() {
    MutexLock lock(mutex_);
    for (;;) {
      while (tasks_.empty()) {
        ++idle_;
        cv_.wait(lock.Native());
        --idle_;
      }
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.Unlock();
      task();
      lock.Lock();
    }
  }
  Mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_ TV_GUARDED_BY(mutex_);
  int idle_ TV_GUARDED_BY(mutex_) = 0;
  int total_ TV_GUARDED_BY(mutex_) = 0;
};

WorkerPool& Pool() {
  static WorkerPool* pool = new WorkerPool;
  return *pool;
}

[[maybe_unused]] const bool g_poolForkHook =
    RegisterForkHook(ForkRank::kWorkers, [](ForkStep step) { Pool().AtFork(step); });

class Tracker;
thread_local std::vector<Tracker*> t_inside;  // trackers whose callback runs on this thread

// Counts the running callbacks of a registration and carries out the completion
// conventions of UnregisterWaitEx and the timer-queue deletions. Thread-safe.
class Tracker {
 public:
  bool Begin() {
    MutexLock g(mutex_);
    if (closed_) return false;
    ++running_;
    return true;
  }
  void End() {
    std::vector<std::shared_ptr<SyncObject>> signal;
    {
      MutexLock g(mutex_);
      if (--running_ == 0 && closed_) signal.swap(completions_);
      cv_.notify_all();
    }
    for (auto& e : signal) SignalEvent(*e);
  }
  bool Closed() {
    MutexLock g(mutex_);
    return closed_;
  }
  BOOL Close(HANDLE completion) {
    std::shared_ptr<SyncObject> event;
    if (completion && completion != INVALID_HANDLE_VALUE) {
      event = ReferenceWaitable(completion);
      if (!event || event->Type() != kTypeEvent) {
        SetLastError(ERROR_INVALID_HANDLE);
        event = nullptr;
      }
    }
    MutexLock lock(mutex_);
    closed_ = true;
    if (completion == INVALID_HANDLE_VALUE) {
      // From inside one of its own callbacks, waiting for that callback would never end.
      int self = int(std::count(t_inside.begin(), t_inside.end(), this));
      while (running_ > self) cv_.wait(lock.Native());
      return TRUE;
    }
    if (running_ == 0) {
      lock.Unlock();
      if (event) SignalEvent(*event);
      return TRUE;
    }
    if (event) {
      completions_.push_back(event);
      return TRUE;
    }
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
  }
  // Runs fn as a callback of these trackers (each already begun).
  static void Run(std::initializer_list<Tracker*> trackers, const std::function<void()>& fn) {
    for (Tracker* t : trackers) t_inside.push_back(t);
    fn();
    for (size_t i = 0; i < trackers.size(); ++i) t_inside.pop_back();
    for (Tracker* t : trackers) t->End();
  }

 private:
  Mutex mutex_;
  std::condition_variable cv_;
  int running_ TV_GUARDED_BY(mutex_) = 0;
  bool closed_ TV_GUARDED_BY(mutex_) = false;
  std::vector<std::shared_ptr<SyncObject>> completions_ TV_GUARDED_BY(mutex_);
};

SyncState ManualEvent() {
  SyncState s{};
  s.type = kTypeEvent;
  s.manualReset = 1;
  return s;
}

class RegisteredWait : public KernelObject {
 public:
  static constexpr int64_t kRearmPauseNs = 100'000'000;

  std::shared_ptr<SyncObject> object;
  std::shared_ptr<SyncObject> cancel = std::make_shared<SyncObject>(ManualEvent());
  WAITORTIMERCALLBACK callback = nullptr;
  PVOID context = nullptr;
  int64_t timeoutNs = -1;
  ULONG flags = 0;
  Tracker tracker;

  // The wait thread: one per registration, so a registration's callbacks run in order.
  void Start(std::shared_ptr<RegisteredWait> self) {
    MutexLock g(exitMutex_);
    worker_ = std::thread([self] { self->Loop(); });
  }
  // A registration given up without unregistering (its handle closed) may end on
  // its own thread.
  ~RegisteredWait() override {
    if (worker_.joinable()) worker_.detach();
  }

  // Registration returns once the wait thread counts as a waiter of the object,
  // so that a pulse given after the registration reaches it.
  void WaitUntilArmed() {
    MutexLock lock(exitMutex_);
    while (!armed_) exitCv_.wait(lock.Native());
  }

  // A blocking unregister waits for the wait thread to be gone, not only for its
  // callback: nothing of the registration runs (the clock, thread-local clean-up)
  // once the caller goes on, even when the process ends right after. Otherwise
  // the thread ends by itself.
  void Release(bool wait) {
    std::thread worker;
    {
      MutexLock g(exitMutex_);
      worker = std::move(worker_);
    }
    if (!worker.joinable()) return;
    if (wait && worker.get_id() != std::this_thread::get_id())
      worker.join();
    else
      worker.detach();
  }

 private:
  void Loop() {
    const std::function<void()> counted = [this] {
      MutexLock g(exitMutex_);
      armed_ = true;
      exitCv_.notify_all();
    };
    for (;;) {
      DWORD r = WaitObjects({cancel, object}, false, timeoutNs, counted);
      counted();  // in case the wait was satisfied before it ever slept
      if (r == WAIT_OBJECT_0) return;
      if (r == WAIT_FAILED) {
        // The object's table could not be had (its lock damaged, a holder ended
        // unseen, no descriptor left): the wait is armed again after a pause, never
        // ended without a word; only its unregistration ends it.
        if (WaitObjects({cancel}, false, kRearmPauseNs) == WAIT_OBJECT_0) return;
        continue;
      }
      if (!tracker.Begin()) return;
      BOOLEAN timedOut = r == WAIT_TIMEOUT ? TRUE : FALSE;
      Tracker::Run({&tracker}, [&] { callback(context, timedOut); });
      if (flags & WT_EXECUTEONLYONCE) return;
    }
  }
  Mutex exitMutex_;
  std::condition_variable exitCv_;
  std::thread worker_ TV_GUARDED_BY(exitMutex_);  // joined or detached by Release
  bool armed_ TV_GUARDED_BY(exitMutex_) = false;
};

class TimerQueue;

class Timer : public KernelObject {
 public:
  WAITORTIMERCALLBACK callback = nullptr;
  PVOID parameter = nullptr;
  ULONG flags = 0;
  // Guarded by the queue's mutex (a timer does not know its queue, so the
  // analysis cannot check these):
  int64_t due = INT64_MAX;  // INT64_MAX: not armed
  int64_t periodNs = 0;
  bool expired = false;  // a one-shot timer that has fired
  Tracker tracker;
};

// A queue's thread fires its timers on the worker pool. Thread-safe.
class TimerQueue : public KernelObject {
 public:
  Mutex mutex;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Timer>> timers TV_GUARDED_BY(mutex);
  bool deleted TV_GUARDED_BY(mutex) = false;
  Tracker tracker;  // every callback of every timer
  // The queue thread's state: idle (no timer armed, so not reading the clock) or
  // gone. Blocking deletions wait for these, so a test may retire its clock once
  // they return.
  std::condition_variable stateCv;
  bool idle TV_GUARDED_BY(mutex) = false;
  bool exited TV_GUARDED_BY(mutex) = false;
  std::thread::id thread TV_GUARDED_BY(mutex);

  bool AnyArmed() const TV_REQUIRES(mutex) {
    for (auto& t : timers)
      if (t->due != INT64_MAX) return true;
    return false;
  }

  // `lock` holds mutex.
  void WaitUntilQuiet(MutexLock& lock, bool untilExited) TV_REQUIRES(mutex) {
    if (std::this_thread::get_id() == thread) return;
    cv.notify_all();
    while (!(exited || (!untilExited && (idle || AnyArmed())))) stateCv.wait(lock.Native());
  }

  void Start() {
    auto self = std::static_pointer_cast<TimerQueue>(shared_from_this());
    std::thread([self] { self->Run(); }).detach();
  }

  void Run() {
    MutexLock lock(mutex);
    thread = std::this_thread::get_id();
    while (!deleted) {
      Clock& clock = CurrentClock();
      int64_t now = clock.Now();
      std::vector<std::shared_ptr<Timer>> due;
      for (auto& t : timers)
        if (t->due <= now && Arm(*t, now)) due.push_back(t);
      if (!due.empty()) {
        // Callbacks in the timer thread run in timer order, without the queue lock.
        lock.Unlock();
        for (auto& t : due) Dispatch(t);
        lock.Lock();
        continue;
      }
      int64_t next = INT64_MAX;
      for (auto& t : timers) next = std::min(next, t->due);
      if (next == INT64_MAX) {
        idle = true;
        stateCv.notify_all();
        cv.wait(lock.Native());
        idle = false;
      } else {
        clock.WaitUntil(cv, lock.Native(), next);
      }
    }
    exited = true;
    stateCv.notify_all();
  }

 private:
  // Moves a due timer to its next time; false when it may no longer run callbacks.
  bool Arm(Timer& t, int64_t now) {
    if (t.periodNs > 0) {
      t.due += t.periodNs;
      if (t.due <= now) t.due = now + t.periodNs;
    } else {
      t.due = INT64_MAX;
      t.expired = true;
    }
    if (!t.tracker.Begin()) return false;
    if (!tracker.Begin()) {
      t.tracker.End();
      return false;
    }
    return true;
  }

  void Dispatch(const std::shared_ptr<Timer>& t) {
    auto queue = std::static_pointer_cast<TimerQueue>(shared_from_this());
    auto run = [t, queue] {
      Tracker::Run({&t->tracker, &queue->tracker}, [&] { t->callback(t->parameter, TRUE); });
    };
    if (t->flags & WT_EXECUTEINTIMERTHREAD)
      run();
    else
      Pool().Submit(run, (t->flags & WT_EXECUTELONGFUNCTION) != 0);
  }
};

// The default timer queue, made on first need. Its thread is the parent's: a
// forked child makes a default queue of its own on its first need.
struct DefaultQueueRef {
  Mutex mutex;
  std::shared_ptr<TimerQueue>* queue TV_GUARDED_BY(mutex) = nullptr;
};

DefaultQueueRef& DefaultRef() {
  static auto* ref = new DefaultQueueRef;  // outlives static destructors
  return *ref;
}

std::shared_ptr<TimerQueue> DefaultQueue() {
  DefaultQueueRef& ref = DefaultRef();
  MutexLock g(ref.mutex);
  if (!ref.queue) {
    auto q = std::make_shared<TimerQueue>();
    q->Start();
    ref.queue = new std::shared_ptr<TimerQueue>(std::move(q));  // kept for the process
  }
  return *ref.queue;
}

void DefaultQueueAtFork(ForkStep step) TV_NO_THREAD_SAFETY_ANALYSIS {
  DefaultQueueRef& ref = DefaultRef();
  if (step == ForkStep::kPrepare) {
    ref.mutex.lock();
    return;
  }
  // The parent's queue, whose lock its thread may hold, stays untouched.
  if (step == ForkStep::kChild) ref.queue = nullptr;
  ref.mutex.unlock();
}

[[maybe_unused]] const bool g_defaultQueueForkHook =
    RegisterForkHook(ForkRank::kTimerQueue, DefaultQueueAtFork);

std::shared_ptr<TimerQueue> QueueFromHandle(HANDLE queue) {
  if (!queue) return DefaultQueue();
  auto q = ReferenceHandleAs<TimerQueue>(queue);
  if (!q) SetLastError(ERROR_INVALID_HANDLE);
  return q;
}

int64_t Ms(DWORD ms) {
  return int64_t(ms) * 1'000'000;
}

}  // namespace
}  // namespace tv::win32

using namespace tv::win32;

BOOL RegisterWaitForSingleObject(PHANDLE newWaitObject, HANDLE object, WAITORTIMERCALLBACK callback,
                                 PVOID context, ULONG milliseconds, ULONG flags) {
  if (!newWaitObject || !callback) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto o = ReferenceWaitable(object);
  if (!o) return FALSE;
  auto r = std::make_shared<RegisteredWait>();
  r->object = std::move(o);
  r->callback = callback;
  r->context = context;
  r->timeoutNs = milliseconds == INFINITE ? -1 : Ms(milliseconds);
  r->flags = flags;
  *newWaitObject = InsertHandle(r);
  r->Start(r);
  r->WaitUntilArmed();
  return TRUE;
}

BOOL UnregisterWaitEx(HANDLE waitHandle, HANDLE completionEvent) {
  auto r = ReferenceHandleAs<RegisteredWait>(waitHandle);
  if (!r) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  RemoveHandle(waitHandle);
  SignalEvent(*r->cancel);
  BOOL result = r->tracker.Close(completionEvent);
  r->Release(completionEvent == INVALID_HANDLE_VALUE);
  return result;
}

BOOL UnregisterWait(HANDLE waitHandle) {
  return UnregisterWaitEx(waitHandle, nullptr);
}

BOOL QueueUserWorkItem(LPTHREAD_START_ROUTINE function, PVOID context, ULONG flags) {
  if (!function) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Pool().Submit([function, context] { function(context); }, (flags & WT_EXECUTELONGFUNCTION) != 0);
  return TRUE;
}

HANDLE CreateTimerQueue(void) {
  auto q = std::make_shared<TimerQueue>();
  q->Start();
  return InsertHandle(q);
}

BOOL CreateTimerQueueTimer(PHANDLE newTimer, HANDLE queue, WAITORTIMERCALLBACK callback,
                           PVOID parameter, DWORD dueTime, DWORD period, ULONG flags) {
  if (!newTimer || !callback) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto q = QueueFromHandle(queue);
  if (!q) return FALSE;
  auto t = std::make_shared<Timer>();
  t->callback = callback;
  t->parameter = parameter;
  t->flags = flags;
  tv::MutexLock g(q->mutex);
  if (q->deleted) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  t->due = tv::CurrentClock().Now() + Ms(dueTime);
  t->periodNs = (flags & WT_EXECUTEONLYONCE) ? 0 : Ms(period);
  q->timers.push_back(t);
  *newTimer = InsertHandle(t);
  q->cv.notify_all();
  return TRUE;
}

BOOL ChangeTimerQueueTimer(HANDLE queue, HANDLE timer, ULONG dueTime, ULONG period) {
  auto q = QueueFromHandle(queue);
  auto t = ReferenceHandleAs<Timer>(timer);
  if (!q || !t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  tv::MutexLock g(q->mutex);
  if (std::find(q->timers.begin(), q->timers.end(), t) == q->timers.end()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A one-shot timer that has fired is not re-armed, as on Windows.
  if (t->expired) return TRUE;
  t->due = tv::CurrentClock().Now() + Ms(dueTime);
  t->periodNs = (t->flags & WT_EXECUTEONLYONCE) ? 0 : Ms(period);
  q->cv.notify_all();
  return TRUE;
}

BOOL DeleteTimerQueueTimer(HANDLE queue, HANDLE timer, HANDLE completionEvent) {
  auto q = QueueFromHandle(queue);
  auto t = ReferenceHandleAs<Timer>(timer);
  if (!q || !t) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  {
    tv::MutexLock lock(q->mutex);
    auto it = std::find(q->timers.begin(), q->timers.end(), t);
    if (it == q->timers.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    q->timers.erase(it);
    // Closed under the queue lock, so the queue thread cannot begin another callback.
    t->tracker.Close(nullptr);
    if (completionEvent == INVALID_HANDLE_VALUE) q->WaitUntilQuiet(lock, false);
  }
  RemoveHandle(timer);
  return t->tracker.Close(completionEvent);
}

BOOL DeleteTimerQueueEx(HANDLE queue, HANDLE completionEvent) {
  if (!queue) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto q = QueueFromHandle(queue);
  if (!q) return FALSE;
  std::vector<std::shared_ptr<Timer>> timers;
  {
    tv::MutexLock g(q->mutex);
    q->deleted = true;
    timers.swap(q->timers);
    for (auto& t : timers) t->tracker.Close(nullptr);
    q->cv.notify_all();
  }
  RemoveHandle(queue);
  BOOL result = q->tracker.Close(completionEvent);
  if (completionEvent == INVALID_HANDLE_VALUE) {
    tv::MutexLock lock(q->mutex);
    q->WaitUntilQuiet(lock, true);
  }
  return result;
}

BOOL DeleteTimerQueue(HANDLE queue) {
  return DeleteTimerQueueEx(queue, nullptr);
}
