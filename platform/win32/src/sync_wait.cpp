// The process's dispatcher: waits, events, mutexes, semaphores and handle calls.
// One lock guards the state of every local object, so a wait on several objects
// sees them all at one instant and wait-all acquires atomically. Named objects are
// guarded by their segment's lock, taken before the dispatcher lock: a program
// stopped inside a segment's lock delays the waits on that segment's objects, never
// the process's other waits, whose lock is never held while another program's is
// waited for.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <new>

#include "file_util.h"
#include "fork_locks.h"
#include "sync_internal.h"
#include "win32/clock.h"
#include "win32/lasterror.h"
#include "win32/sync.h"
#include "win32/thread.h"
#include "win32/thread_safety.h"
#include "win32/winerror.h"

namespace tv::win32 {
namespace {

struct Dispatcher {
  tv::Mutex mutex;
  std::condition_variable cv;
  // Threads waiting on local and named objects at once sleep on the futex of the
  // named objects' segment: one entry {local object, segment} per local object of
  // such a wait, so a change of that object wakes them there.
  std::vector<std::pair<const SyncObject*, NamedSegment*>> mixedSleepers TV_GUARDED_BY(mutex);
};

Dispatcher& D() {
  static Dispatcher* d = new Dispatcher;  // outlives threads still ending at exit
  return *d;
}

// The dispatcher's lock across a fork. The child's one thread is no waiter: the
// sleepers of the parent are forgotten and the condition variable, which counts
// them, is made anew (waking one that counts phantom sleepers would never return).
void DispatcherAtFork(ForkStep step) TV_NO_THREAD_SAFETY_ANALYSIS {
  Dispatcher& d = D();
  switch (step) {
    case ForkStep::kPrepare:
      d.mutex.lock();
      return;
    case ForkStep::kParent:
      d.mutex.unlock();
      return;
    case ForkStep::kChild:
      d.mixedSleepers.clear();
      new (&d.cv) std::condition_variable;
      d.mutex.unlock();
      return;
  }
}

[[maybe_unused]] const bool g_dispatcherForkHook =
    RegisterForkHook(ForkRank::kDispatcher, DispatcherAtFork);

// Per-thread record: the thread's own object (made on first need for threads we did
// not create) and the mutexes it owns, abandoned when the thread ends.
struct ThreadState {
  std::shared_ptr<ThreadObject> self;
  std::vector<std::shared_ptr<SyncObject>> owned;
  DWORD exitCode = 0;
  void Finish();
};

// The record lives on the heap behind trivially destructible thread_locals: at
// process exit the main thread's thread_locals die before static destructors,
// and those (a library's log engine closing its file, say) still take mutexes.
// A record wanted after the thread's own clean-up is made anew and left to the
// process's end.
thread_local ThreadState* t_statePtr = nullptr;
thread_local bool t_stateFinished = false;

struct ThreadStateGuard {
  ~ThreadStateGuard() {
    ThreadState* s = t_statePtr;
    t_statePtr = nullptr;
    t_stateFinished = true;
    if (s) {
      s->Finish();
      delete s;
    }
  }
};
thread_local ThreadStateGuard t_stateGuard;

ThreadState& CurrentState() {
  if (!t_statePtr) {
    t_statePtr = new ThreadState;
    if (!t_stateFinished) (void)&t_stateGuard;  // registers the guard's clean-up
  }
  return *t_statePtr;
}

bool SameOwner(const OwnerId& a, const OwnerId& b) {
  return a.pid == b.pid && a.tid == b.tid && a.start == b.start;
}

void Abandon(SyncState& s) {
  s.owner = OwnerId{};
  s.count = 0;
  s.abandoned = 1;
}

// Set by WakeLocal: the thread notifies the local waiters once it has let go of
// D().mutex, so that they do not wake only to wait for that lock.
thread_local bool t_notifyLocal = false;

void NotifyLocalAfterUnlock() {
  if (!t_notifyLocal) return;
  t_notifyLocal = false;
  D().cv.notify_all();
}

// Wakes the waiters of a local object; the caller calls NotifyLocalAfterUnlock
// after releasing D().mutex. Every waiter counts itself in the
// object's waiters under that lock before it sleeps, so an object nobody waits
// on wakes nobody.
void WakeLocal(SyncObject& o) TV_REQUIRES(D().mutex) {
  if (o.State().waiters == 0) return;
  t_notifyLocal = true;
  for (const auto& [object, segment] : D().mixedSleepers)
    if (object == &o) WakeSegment(segment);
}

// Wakes waiters of a domain whose lock the caller holds (through ObjectLock).
// Nobody sleeps on an object without counting itself in its waiters under that
// lock first, so an object without waiters needs no wake-up call.
void Wake(SyncObject& o) {
  if (!o.Segment()) {
    D().mutex.AssertHeld();  // a local object's domain lock
    WakeLocal(o);
  } else if (o.State().waiters > 0)
    WakeSegment(o.Segment());
}

// Holds the lock of one object's domain. Which lock that is (the dispatcher's
// mutex or a named segment's) is known only at run time, which the analysis
// cannot follow.
// A named object's lock may be refused (LockSegment): the caller answers the
// error that locked() leaves.
class ObjectLock {
 public:
  explicit ObjectLock(SyncObject& o) TV_NO_THREAD_SAFETY_ANALYSIS : o_(o) {
    if (o_.Segment())
      locked_ = LockSegment(o_.Segment());
    else
      D().mutex.lock();
  }
  ~ObjectLock() TV_NO_THREAD_SAFETY_ANALYSIS {
    if (o_.Segment()) {
      if (locked_) UnlockSegment(o_.Segment());
    } else {
      D().mutex.unlock();
      NotifyLocalAfterUnlock();
    }
  }
  bool locked() const { return locked_; }

 private:
  SyncObject& o_;
  bool locked_ = true;
};

// Takes the locks of `segments` in their order, a living holder waited for until
// `until` on the monotonic clock (-1: without end); none held when one is not had.
TableLock LockSegments(const std::vector<NamedSegment*>& segments, int64_t until) {
  for (size_t i = 0; i < segments.size(); ++i) {
    const TableLock r = LockSegmentFor(
        segments[i], until < 0 ? -1 : std::max<int64_t>(0, until - SystemClock().Now()));
    if (r == TableLock::kTaken) continue;
    while (i-- > 0) UnlockSegment(segments[i]);
    return r;
  }
  return TableLock::kTaken;
}

void AbandonOwned(std::vector<std::shared_ptr<SyncObject>>& owned) {
  OwnerId me = CurrentOwner();
  for (auto& m : owned) {
    ObjectLock lock(*m);
    if (!lock.locked()) continue;  // owned until the process ends
    SyncState& s = m->State();
    if (s.owner.pid != 0 && SameOwner(s.owner, me)) {
      Abandon(s);
      Wake(*m);
    }
  }
  owned.clear();
}

void ThreadState::Finish() {
  AbandonOwned(owned);
  if (self) MarkThreadEnded(*self, exitCode);
}

// A mutex owned by a thread of a process that is gone is abandoned, never stuck.
void ReapDeadOwner(SyncObject& o, const OwnerId& me) {
  SyncState& s = o.State();
  if (s.type != kTypeMutex || s.owner.pid == 0 || !o.Segment()) return;
  if (s.owner.start == me.start) return;
  if (!OwnerAlive(o.Segment(), s.owner)) Abandon(s);
}

bool Signalled(const SyncState& s, const OwnerId& me) {
  switch (s.type) {
    case kTypeMutex:
      return s.owner.pid == 0 || SameOwner(s.owner, me);
    default:
      return s.count > 0;
  }
}

// Takes what a satisfied wait takes; returns whether an abandoned mutex was acquired.
bool Acquire(SyncObject& o, const OwnerId& me, bool viaPulse,
             const std::shared_ptr<SyncObject>& ref) {
  SyncState& s = o.State();
  if (viaPulse) {
    --s.pulseTokens;
    return false;
  }
  switch (s.type) {
    case kTypeEvent:
      if (!s.manualReset) s.count = 0;
      return false;
    case kTypeSemaphore:
      --s.count;
      return false;
    case kTypeMutex: {
      if (s.owner.pid != 0) {
        ++s.count;
        return false;
      }
      s.owner = me;
      s.count = 1;
      bool abandoned = s.abandoned != 0;
      s.abandoned = 0;
      NoteMutexOwned(ref);
      return abandoned;
    }
    default:
      return false;
  }
}

std::string WideToUtf8(LPCWSTR w) {
  return detail::Narrow(w);
}

// The namespace prefixes select the same per-user namespace here.
bool NormaliseName(std::string& name) {
  for (const char* prefix : {"Global\\", "Local\\"}) {
    size_t n = std::strlen(prefix);
    if (name.size() >= n && strncasecmp(name.c_str(), prefix, n) == 0) {
      name.erase(0, n);
      break;
    }
  }
  if (name.size() > 3 * MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  return true;
}

HANDLE CreateObject(const char* name, SyncState initial, bool initialOwner) {
  OwnerId me = CurrentOwner();
  if (!name || !*name) {
    if (initialOwner) {
      initial.owner = me;
      initial.count = 1;
    }
    auto o = std::make_shared<SyncObject>(initial);
    if (initialOwner) NoteMutexOwned(o);
    HANDLE h = InsertHandle(o);
    SetLastError(ERROR_SUCCESS);
    return h;
  }
  std::string n = name;
  if (!NormaliseName(n)) return nullptr;
  bool existed = false;
  auto o = CreateNamed(n, initial, &existed);
  if (!o) return nullptr;
  if (!existed && initialOwner) {
    // Nobody else can see the object before it is in the segment, but another
    // process may open and wait on it at once: take ownership through the lock.
    ObjectLock lock(*o);
    if (!lock.locked()) return nullptr;
    SyncState& s = o->State();
    if (s.owner.pid == 0) {
      s.owner = me;
      s.count = 1;
      NoteMutexOwned(o);
    }
  }
  HANDLE h = InsertHandle(o);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

HANDLE OpenObject(const char* name, uint32_t type) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string n = name;
  if (!NormaliseName(n)) return nullptr;
  auto o = OpenNamed(n, type);
  if (!o) return nullptr;
  return InsertHandle(o);
}

template <class T>
std::shared_ptr<SyncObject> Typed(HANDLE h, uint32_t type) {
  auto o = ReferenceWaitable(h);
  if (o && o->Type() != type) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return o;
}

SyncState EventState(BOOL manual, BOOL initial) {
  SyncState s{};
  s.type = kTypeEvent;
  s.manualReset = manual ? 1 : 0;
  s.count = initial ? 1 : 0;
  return s;
}

SyncState MutexState() {
  SyncState s{};
  s.type = kTypeMutex;
  return s;
}

bool SemaphoreState(LONG initial, LONG maximum, SyncState* s) {
  if (maximum <= 0 || initial < 0 || initial > maximum) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  *s = SyncState{};
  s->type = kTypeSemaphore;
  s->count = initial;
  s->maximum = maximum;
  return true;
}

}  // namespace

SyncObject::SyncObject(const SyncState& initial) : local_(initial), state_(&local_) {}

ThreadObject::ThreadObject()
    : SyncObject([] {
        SyncState s{};
        s.type = kTypeThread;
        return s;
      }()) {}

void NoteMutexOwned(const std::shared_ptr<SyncObject>& mutex) {
  CurrentState().owned.push_back(mutex);
}

void NoteMutexReleased(SyncObject* mutex) {
  auto& v = CurrentState().owned;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it->get() == mutex) {
      v.erase(it);
      return;
    }
  }
}

std::shared_ptr<ThreadObject> CurrentThreadObject() {
  ThreadState& state = CurrentState();
  if (!state.self) {
    auto self = std::make_shared<ThreadObject>();
    self->tid = int32_t(syscall(SYS_gettid));
    state.self = self;
  }
  return state.self;
}

void SetCurrentThreadObject(std::shared_ptr<ThreadObject> self) {
  CurrentState().self = std::move(self);
}
void SetCurrentThreadExitCode(DWORD code) {
  CurrentState().exitCode = code;
}

std::shared_ptr<SyncObject> CurrentProcessObject() {
  // Signalled when the process ends, which no thread of it will ever see.
  static auto* process = new std::shared_ptr<SyncObject>(std::make_shared<SyncObject>([] {
    SyncState s{};
    s.type = kTypeProcess;
    return s;
  }()));
  return *process;
}

std::shared_ptr<SyncObject> ReferenceWaitable(HANDLE handle) {
  if (handle == GetCurrentProcess()) return CurrentProcessObject();
  if (handle == GetCurrentThread()) return CurrentThreadObject();
  auto o = ReferenceHandleAs<SyncObject>(handle);
  if (!o) SetLastError(ERROR_INVALID_HANDLE);
  return o;
}

void MarkThreadEnded(ThreadObject& thread, DWORD exitCode) {
  {
    tv::MutexLock g(D().mutex);
    thread.exitCode.store(exitCode);
    thread.State().count = 1;
    WakeLocal(thread);
  }
  NotifyLocalAfterUnlock();
}

bool SignalEvent(SyncObject& object) {
  ObjectLock lock(object);
  if (!lock.locked()) return false;
  object.State().count = 1;
  Wake(object);
  return true;
}

DWORD WaitObjects(const std::vector<std::shared_ptr<SyncObject>>& objects, bool waitAll,
                  int64_t timeoutNs, const std::function<void()>& counted) {
  const size_t n = objects.size();
  OwnerId me = CurrentOwner();
  Clock& clock = CurrentClock();
  const int64_t deadline = timeoutNs < 0 ? INT64_MAX : clock.Now() + timeoutNs;

  std::vector<NamedSegment*> segments;
  bool anyLocal = false;
  bool anyEvent = false;
  for (auto& o : objects) {
    if (o->Segment())
      segments.push_back(o->Segment());
    else
      anyLocal = true;
    anyEvent |= o->Type() == kTypeEvent;
  }
  std::sort(segments.begin(), segments.end());
  segments.erase(std::unique(segments.begin(), segments.end()), segments.end());

  std::vector<uint32_t> seenPulse(n);
  bool first = true;
  bool isWaiter = false;
  // The time this wait gives a program that holds a table's lock, on the monotonic
  // clock: a test clock may stand still while that program runs.
  const int64_t tableUntil = timeoutNs < 0 ? -1 : SystemClock().Now() + timeoutNs;
  for (;;) {
    // The tables' locks first, with no lock of this process held meanwhile.
    if (const TableLock r = LockSegments(segments, tableUntil); r != TableLock::kTaken) {
      // A named object's count of waiters stays until its table can be had again,
      // which costs its next change a spare wake-up at most.
      if (isWaiter) {
        tv::MutexLock g(D().mutex);
        for (auto& o : objects)
          if (!o->Segment()) --o->State().waiters;
      }
      return r == TableLock::kTimedOut ? WAIT_TIMEOUT : WAIT_FAILED;
    }
    if (first) {
      // What this wait takes is owned by this process's record there.
      for (auto* seg : segments)
        if (!EnrolInSegment(seg)) {
          for (auto it = segments.rbegin(); it != segments.rend(); ++it) UnlockSegment(*it);
          return WAIT_FAILED;
        }
    }
    tv::MutexLock lock(D().mutex);
    if (first && anyEvent)
      for (size_t i = 0; i < n; ++i) seenPulse[i] = objects[i]->State().pulseGen;
    first = false;
    for (auto& o : objects) ReapDeadOwner(*o, me);

    DWORD result = WAIT_TIMEOUT;
    bool done = false;
    if (waitAll) {
      bool all = true;
      for (auto& o : objects) all = all && Signalled(o->State(), me);
      if (all) {
        DWORD abandonedIndex = DWORD(-1);
        for (size_t i = 0; i < n; ++i)
          if (Acquire(*objects[i], me, false, objects[i]) && abandonedIndex == DWORD(-1))
            abandonedIndex = DWORD(i);
        result = abandonedIndex == DWORD(-1) ? WAIT_OBJECT_0 : WAIT_ABANDONED_0 + abandonedIndex;
        done = true;
      }
    } else {
      for (size_t i = 0; i < n && !done; ++i) {
        SyncState& s = objects[i]->State();
        bool pulse = s.type == kTypeEvent && s.pulseGen != seenPulse[i] && s.pulseTokens > 0 &&
                     !Signalled(s, me);
        if (Signalled(s, me) || pulse) {
          bool abandoned = Acquire(*objects[i], me, pulse, objects[i]);
          result = (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + DWORD(i);
          done = true;
        }
      }
    }
    // A satisfied wait does not read the clock again: its caller may be about to
    // retire a test clock.
    int64_t now = done ? 0 : clock.Now();
    if (done || now >= deadline) {
      if (isWaiter)
        for (auto& o : objects) --o->State().waiters;
      for (auto it = segments.rbegin(); it != segments.rend(); ++it) UnlockSegment(*it);
      return result;
    }

    // The thread stays a waiter from its first sleep until it returns, so a pulse
    // that falls between two sleeps (a time slice ended, a spurious wake) still
    // reaches it.
    if (!isWaiter) {
      for (auto& o : objects) ++o->State().waiters;
      if (counted) counted();
    }
    isWaiter = true;
    if (segments.empty()) {
      if (deadline == INT64_MAX)
        D().cv.wait(lock.Native());
      else
        clock.WaitUntil(D().cv, lock.Native(), deadline);
      continue;
    }
    // A named object is woken through its segment's futex, and so are local
    // objects waited on beside one named segment (WakeLocal): such a wait sleeps
    // until something changes. Mutexes are looked at now and then for an owner
    // that died (often when another process owns one); objects in several
    // segments and a test clock are polled. Any other wait looks again now and
    // then too: a program killed between a change and its wake-up leaves the
    // sleepers unwoken until someone takes the table's lock after it.
    bool foreignOwner = false, anyMutex = false;
    for (auto& o : objects) {
      const SyncState& s = o->State();
      anyMutex |= s.type == kTypeMutex;
      foreignOwner |= s.type == kTypeMutex && s.owner.pid != 0 && s.owner.start != me.start;
    }
    int64_t slice = anyMutex ? 200'000'000 : 1'000'000'000;
    if (foreignOwner) slice = 5'000'000;
    if (segments.size() > 1 || &clock != &SystemClock()) slice = 1'000'000;
    if (&clock == &SystemClock()) slice = std::min(slice, deadline - now);
    const bool mixed = anyLocal && segments.size() == 1;
    if (mixed)
      for (auto& o : objects)
        if (!o->Segment()) D().mixedSleepers.emplace_back(o.get(), segments[0]);
    uint32_t generation = SegmentGeneration(segments[0]);
    for (auto it = segments.rbegin(); it != segments.rend(); ++it) UnlockSegment(*it);
    lock.Unlock();
    WaitSegment(segments[0], generation, slice);
    lock.Lock();
    if (mixed)
      for (auto& o : objects) {
        if (o->Segment()) continue;
        auto& sleepers = D().mixedSleepers;
        sleepers.erase(
            std::find(sleepers.begin(), sleepers.end(),
                      std::pair<const SyncObject*, NamedSegment*>(o.get(), segments[0])));
      }
  }
}

uint64_t NamedObjectProgram() {
  return CurrentOwner().start;
}

std::vector<uint64_t> NamedObjectHoldingPrograms(LPCWSTR name) {
  if (!name || !*name) return {};
  std::string n = WideToUtf8(name);
  if (!NormaliseName(n)) return {};
  return NamedHoldersElsewhere(n);
}

}  // namespace tv::win32

using namespace tv::win32;

namespace {

int64_t TimeoutNs(DWORD ms) {
  return ms == INFINITE ? -1 : int64_t(ms) * 1'000'000;
}

}  // namespace

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
  return CreateObject(name, EventState(manualReset, initialState), false);
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  std::string n = name ? WideToUtf8(name) : std::string();
  return CreateEventA(sa, manualReset, initialState, name ? n.c_str() : nullptr);
}

HANDLE OpenEventA(DWORD, BOOL, LPCSTR name) {
  return OpenObject(name, kTypeEvent);
}
HANDLE OpenEventW(DWORD access, BOOL inherit, LPCWSTR name) {
  std::string n = name ? WideToUtf8(name) : std::string();
  return OpenEventA(access, inherit, name ? n.c_str() : nullptr);
}

BOOL SetEvent(HANDLE event) {
  auto o = Typed<SyncObject>(event, kTypeEvent);
  if (!o) return FALSE;
  return SignalEvent(*o) ? TRUE : FALSE;
}

BOOL ResetEvent(HANDLE event) {
  auto o = Typed<SyncObject>(event, kTypeEvent);
  if (!o) return FALSE;
  ObjectLock lock(*o);
  if (!lock.locked()) return FALSE;
  o->State().count = 0;
  return TRUE;
}

BOOL PulseEvent(HANDLE event) {
  auto o = Typed<SyncObject>(event, kTypeEvent);
  if (!o) return FALSE;
  ObjectLock lock(*o);
  if (!lock.locked()) return FALSE;
  SyncState& s = o->State();
  s.count = 0;
  if (s.waiters > 0) {
    ++s.pulseGen;
    s.pulseTokens = s.manualReset ? s.waiters : 1;
    Wake(*o);
  }
  return TRUE;
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR name) {
  return CreateObject(name, MutexState(), initialOwner != FALSE);
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, LPCWSTR name) {
  std::string n = name ? WideToUtf8(name) : std::string();
  return CreateMutexA(sa, initialOwner, name ? n.c_str() : nullptr);
}

HANDLE OpenMutexA(DWORD, BOOL, LPCSTR name) {
  return OpenObject(name, kTypeMutex);
}
HANDLE OpenMutexW(DWORD access, BOOL inherit, LPCWSTR name) {
  std::string n = name ? WideToUtf8(name) : std::string();
  return OpenMutexA(access, inherit, name ? n.c_str() : nullptr);
}

BOOL ReleaseMutex(HANDLE mutex) {
  auto o = Typed<SyncObject>(mutex, kTypeMutex);
  if (!o) return FALSE;
  OwnerId me = CurrentOwner();
  bool released = false;
  {
    ObjectLock lock(*o);
    if (!lock.locked()) return FALSE;
    SyncState& s = o->State();
    if (s.owner.pid == 0 || !SameOwner(s.owner, me)) {
      SetLastError(ERROR_NOT_OWNER);
      return FALSE;
    }
    if (--s.count == 0) {
      s.owner = OwnerId{};
      released = true;
      Wake(*o);
    }
  }
  if (released) NoteMutexReleased(o.get());
  return TRUE;
}

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCSTR name) {
  SyncState s;
  if (!SemaphoreState(initialCount, maximumCount, &s)) return nullptr;
  return CreateObject(name, s, false);
}

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES sa, LONG initialCount, LONG maximumCount,
                        LPCWSTR name) {
  std::string n = name ? WideToUtf8(name) : std::string();
  return CreateSemaphoreA(sa, initialCount, maximumCount, name ? n.c_str() : nullptr);
}

HANDLE OpenSemaphoreA(DWORD, BOOL, LPCSTR name) {
  return OpenObject(name, kTypeSemaphore);
}
HANDLE OpenSemaphoreW(DWORD access, BOOL inherit, LPCWSTR name) {
  std::string n = name ? WideToUtf8(name) : std::string();
  return OpenSemaphoreA(access, inherit, name ? n.c_str() : nullptr);
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount) {
  auto o = Typed<SyncObject>(semaphore, kTypeSemaphore);
  if (!o) return FALSE;
  if (releaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ObjectLock lock(*o);
  if (!lock.locked()) return FALSE;
  SyncState& s = o->State();
  if (int64_t(s.count) + releaseCount > s.maximum) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  if (previousCount) *previousCount = s.count;
  s.count += releaseCount;
  Wake(*o);
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  auto o = ReferenceWaitable(handle);
  if (!o) return WAIT_FAILED;
  return WaitObjects({o}, false, TimeoutNs(milliseconds));
}

DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL) {
  return WaitForSingleObject(handle, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<SyncObject>> objects;
  for (DWORD i = 0; i < count; ++i) {
    auto o = ReferenceWaitable(handles[i]);
    if (!o) return WAIT_FAILED;
    if (waitAll)
      for (auto& other : objects)
        if (other.get() == o.get() || (other->Segment() && other->Segment() == o->Segment() &&
                                       &other->State() == &o->State())) {
          // Acquiring one object twice in one atomic step has no meaning.
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
    objects.push_back(std::move(o));
  }
  return WaitObjects(objects, waitAll != FALSE, TimeoutNs(milliseconds));
}

DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                               BOOL) {
  return WaitForMultipleObjects(count, handles, waitAll, milliseconds);
}

HANDLE GetCurrentProcess(void) {
  return reinterpret_cast<HANDLE>(intptr_t(-1));
}
HANDLE GetCurrentThread(void) {
  return reinterpret_cast<HANDLE>(intptr_t(-2));
}

BOOL CloseHandle(HANDLE handle) {
  if (handle == GetCurrentProcess() || handle == GetCurrentThread()) return TRUE;
  if (!RemoveHandle(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, LPHANDLE target,
                     DWORD, BOOL, DWORD options) {
  auto isSelf = [](HANDLE p) {
    if (p == GetCurrentProcess()) return true;
    auto o = ReferenceHandleAs<SyncObject>(p);
    return o && o->Type() == kTypeProcess;
  };
  if (!isSelf(sourceProcess) || !isSelf(targetProcess)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::shared_ptr<KernelObject> o;
  if (source == GetCurrentProcess())
    o = CurrentProcessObject();
  else if (source == GetCurrentThread())
    o = CurrentThreadObject();
  else
    o = ReferenceHandle(source);
  if (!o) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(source);
  if (!target) {
    if (options & DUPLICATE_CLOSE_SOURCE) return TRUE;
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *target = InsertHandle(std::move(o));
  return TRUE;
}
