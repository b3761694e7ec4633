// Threads on pthreads. A thread's end (return, ExitThread) runs its thread-local
// record's destructor, which abandons the mutexes it owns and signals its handle.
#include "win32/thread.h"

#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>

#include "sync_internal.h"
#include "win32/clock.h"
#include "win32/lasterror.h"
#include "win32/scheduling.h"
#include "win32/sync.h"
#include "win32/thread_safety.h"
#include "win32/winerror.h"

namespace tv::win32 {
namespace {

// A thread made by CreateThread: it may start suspended.
class CreatedThread : public ThreadObject {
 public:
  tv::Mutex mutex;
  std::condition_variable cv;
  int suspendCount TV_GUARDED_BY(mutex) = 0;
  bool started TV_GUARDED_BY(mutex) = false;
};

struct StartBlock {
  std::shared_ptr<CreatedThread> self;
  LPTHREAD_START_ROUTINE start;
  LPVOID parameter;
};

void* Trampoline(void* arg) {
  StartBlock block = *static_cast<StartBlock*>(arg);
  delete static_cast<StartBlock*>(arg);
  CreatedThread& self = *block.self;
  self.tid.store(int32_t(syscall(SYS_gettid)));
  SetCurrentThreadObject(block.self);
  {
    tv::MutexLock lock(self.mutex);
    self.started = true;
    self.cv.notify_all();
    while (self.suspendCount != 0) self.cv.wait(lock.Native());
  }
  block.self.reset();
  SetCurrentThreadExitCode(block.start(block.parameter));
  return nullptr;
}

std::shared_ptr<ThreadObject> ThreadFromHandle(HANDLE h) {
  auto o = ReferenceWaitable(h);
  if (!o) return nullptr;
  auto t = std::dynamic_pointer_cast<ThreadObject>(o);
  if (!t) SetLastError(ERROR_INVALID_HANDLE);
  return t;
}

}  // namespace
}  // namespace tv::win32

using namespace tv::win32;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, LPDWORD threadId) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto self = std::make_shared<CreatedThread>();
  {
    tv::MutexLock lock(self->mutex);  // not yet shared, but the label asks for it
    self->suspendCount = (flags & CREATE_SUSPENDED) ? 1 : 0;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stackSize)
    pthread_attr_setstacksize(
        &attr, stackSize < SIZE_T(PTHREAD_STACK_MIN) ? SIZE_T(PTHREAD_STACK_MIN) : stackSize);
  pthread_t thread;
  auto* block = new StartBlock{self, start, parameter};
  int rc = pthread_create(&thread, &attr, Trampoline, block);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete block;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  {
    tv::MutexLock lock(self->mutex);
    while (!self->started) self->cv.wait(lock.Native());
  }
  if (threadId) *threadId = DWORD(self->tid.load());
  return InsertHandle(self);
}

uintptr_t _beginthreadex(void*, unsigned stackSize, unsigned(__stdcall* start)(void*),
                         void* parameter, unsigned flags, unsigned* threadId) {
  DWORD id = 0;
  HANDLE h = CreateThread(nullptr, stackSize, start, parameter, flags, &id);
  if (!h) {
    errno = EAGAIN;
    return 0;
  }
  if (threadId) *threadId = id;
  return reinterpret_cast<uintptr_t>(h);
}

void ExitThread(DWORD exitCode) {
  SetCurrentThreadExitCode(exitCode);
  pthread_exit(nullptr);
}

void _endthreadex(unsigned exitCode) {
  ExitThread(exitCode);
}

DWORD ResumeThread(HANDLE thread) {
  auto t = ThreadFromHandle(thread);
  if (!t) return DWORD(-1);
  auto created = std::dynamic_pointer_cast<CreatedThread>(t);
  if (!created) return 0;
  tv::MutexLock g(created->mutex);
  int previous = created->suspendCount;
  if (previous > 0 && --created->suspendCount == 0) created->cv.notify_all();
  return DWORD(previous);
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  auto t = ThreadFromHandle(thread);
  if (!t) return FALSE;
  if (!exitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *exitCode = t->exitCode.load();
  return TRUE;
}

DWORD GetThreadId(HANDLE thread) {
  auto t = ThreadFromHandle(thread);
  return t ? DWORD(t->tid.load()) : 0;
}

// Every logged call and every mutex acquisition asks for the ids: each thread
// keeps its own, read once. A child of fork() reads them afresh (its one thread
// has a new id, the process a new pid).
namespace {
thread_local DWORD t_threadId = 0;
std::atomic<DWORD> g_processId{0};

void ForgetIdsInForkChild() {
  t_threadId = 0;
  g_processId.store(0, std::memory_order_relaxed);
}
[[maybe_unused]] const int g_idsForgottenOnFork =
    pthread_atfork(nullptr, nullptr, ForgetIdsInForkChild);
}  // namespace

DWORD GetCurrentThreadId(void) {
  if (t_threadId == 0) t_threadId = DWORD(syscall(SYS_gettid));
  return t_threadId;
}
DWORD GetCurrentProcessId(void) {
  DWORD pid = g_processId.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = DWORD(getpid());
    g_processId.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
  auto t = ThreadFromHandle(thread);
  if (!t) return FALSE;
  // The levels of a thread in a normal-class process (base priority 8).
  int level;
  switch (priority) {
    case THREAD_PRIORITY_IDLE:
      level = 1;
      break;
    case THREAD_PRIORITY_TIME_CRITICAL:
      level = 15;
      break;
    case THREAD_PRIORITY_LOWEST:
    case THREAD_PRIORITY_BELOW_NORMAL:
    case THREAD_PRIORITY_NORMAL:
    case THREAD_PRIORITY_ABOVE_NORMAL:
    case THREAD_PRIORITY_HIGHEST:
      level = 8 + priority;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
  t->priority.store(priority);
  // No privilege is needed for these levels on the real system: where the host
  // refuses to raise, the level is still the thread's and the call succeeds.
  const int32_t tid = t->tid.load();
  if (tid != 0 && t->exitCode.load() == STILL_ACTIVE) tv::ScheduleThreadAtPriority(tid, level);
  return TRUE;
}

int GetThreadPriority(HANDLE thread) {
  auto t = ThreadFromHandle(thread);
  return t ? t->priority.load() : THREAD_PRIORITY_ERROR_RETURN;
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  if (milliseconds == INFINITE) {
    for (;;) pause();
  }
  tv::CurrentClock().SleepFor(int64_t(milliseconds) * 1'000'000);
}

DWORD SleepEx(DWORD milliseconds, BOOL) {
  Sleep(milliseconds);
  return 0;
}

BOOL SwitchToThread(void) {
  sched_yield();
  return TRUE;
}
