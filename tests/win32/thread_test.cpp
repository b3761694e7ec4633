/*
 * Runs real threads through the Win32-style calls and checks their exit codes, waits, suspension,
 * priorities and ids. Most worker tests pass a Gate from the test's stack: the worker records its
 * id, waits for the gate's event and returns 42. The event's initial state decides whether the
 * worker blocks or runs straight through. Each of these tests waits for the thread to end before
 * it closes the event and lets the Gate go. The id tests compare the results with the kernel's
 * own, also in a second thread and in a forked child.
 */
#include "win32/thread.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "win32/lasterror.h"
#include "win32/sync.h"
#include "win32/winerror.h"

namespace {

// seenId is 0 until a worker has started. It is atomic because the test can read it while the
// worker exists.
struct Gate {
  HANDLE go;
  std::atomic<DWORD> seenId{0};
};

DWORD WINAPI WaitForGate(LPVOID p) {
  auto* g = static_cast<Gate*>(p);
  // Stored before the wait, so a nonzero id shows that the thread ran even if it is still held at
  // the gate.
  g->seenId = GetCurrentThreadId();
  WaitForSingleObject(g->go, INFINITE);
  return 42;
}

// Adapts the worker to the signature _beginthreadex expects, which returns unsigned instead of
// DWORD.
unsigned __stdcall WaitForGateCrt(void* p) {
  return WaitForGate(p);
}

TEST(Thread, ExitCodeIsStillActiveUntilTheThreadEnds) {
  // The gate starts closed, so the worker cannot end before the STILL_ACTIVE and WAIT_TIMEOUT
  // checks.
  Gate g{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  DWORD id = 0;
  HANDLE t = CreateThread(nullptr, 0, WaitForGate, &g, 0, &id);
  ASSERT_NE(t, nullptr);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
  SetEvent(g.go);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(g.seenId.load(), id);
  EXPECT_EQ(GetThreadId(t), id);
  EXPECT_NE(id, GetCurrentThreadId());
  CloseHandle(t);
  CloseHandle(g.go);
}

TEST(Thread, BeginThreadExGivesAWaitableHandle) {
  // The gate starts open, so the worker runs to its end without further help.
  Gate g{CreateEventA(nullptr, TRUE, TRUE, nullptr)};
  unsigned id = 0;
  uintptr_t t = _beginthreadex(nullptr, 0, WaitForGateCrt, &g, 0, &id);
  ASSERT_NE(t, 0u);
  EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(t), INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(g.seenId.load(), id);
  CloseHandle(reinterpret_cast<HANDLE>(t));
  CloseHandle(g.go);
}

TEST(Thread, SuspendedThreadRunsOnlyAfterResume) {
  // With the gate open, only the suspension can hold the thread back. That gives the timeout and
  // the zero seenId below their meaning.
  Gate g{CreateEventA(nullptr, TRUE, TRUE, nullptr)};
  HANDLE t = CreateThread(nullptr, 0, WaitForGate, &g, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
  EXPECT_EQ(g.seenId.load(), 0u);
  // ResumeThread returns the suspend count from before the call: 1 for a thread created suspended.
  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_NE(g.seenId.load(), 0u);
  CloseHandle(t);
  CloseHandle(g.go);
}

// GetCurrentThread() gives a pseudo handle that means whichever thread uses it. Duplicating it
// yields a real handle tied to this thread, which must be closed.
TEST(Thread, PseudoHandleDuplicatesToTheCallingThread) {
  HANDLE self = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self,
                              0, FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetThreadId(self), GetCurrentThreadId());
  EXPECT_EQ(WaitForSingleObject(self, 0), WAIT_TIMEOUT);  // running
  CloseHandle(self);
  EXPECT_EQ(WaitForSingleObject(GetCurrentProcess(), 0), WAIT_TIMEOUT);
}

struct PriorityCase {
  const char* name;
  int priority;
  bool accepted;
};

class ThreadPriority : public ::testing::TestWithParam<PriorityCase> {};

TEST_P(ThreadPriority, ValidLevelsAreKeptOthersRefused) {
  const PriorityCase& c = GetParam();
  // Sets a known level first, so that after a refused value the read below shows that NORMAL was
  // kept.
  EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL));
  EXPECT_EQ(SetThreadPriority(GetCurrentThread(), c.priority), c.accepted ? TRUE : FALSE);
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()),
            c.accepted ? c.priority : THREAD_PRIORITY_NORMAL);
  // The change applies to the thread that runs the tests, so it is undone for those that follow.
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
}

// 3 is refused although it lies between two accepted levels, HIGHEST (2) and TIME_CRITICAL (15):
// validity is not a simple range.
INSTANTIATE_TEST_SUITE_P(Threads, ThreadPriority,
                         ::testing::Values(PriorityCase{"Highest", THREAD_PRIORITY_HIGHEST, true},
                                           PriorityCase{"TimeCritical",
                                                        THREAD_PRIORITY_TIME_CRITICAL, true},
                                           PriorityCase{"Idle", THREAD_PRIORITY_IDLE, true},
                                           PriorityCase{"Three", 3, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The event is a valid handle of the wrong kind, so the calls must check the object's type and not
// just that the handle exists.
TEST(Thread, BadHandles) {
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD code;
  EXPECT_FALSE(GetExitCodeThread(ev, &code));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_EQ(GetThreadPriority(ev), THREAD_PRIORITY_ERROR_RETURN);
  CloseHandle(ev);
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
}

}  // namespace

namespace {

// Uses the raw system call for the thread id, so the comparison does not depend on the code under
// test.
bool IdsAreTheKernels() {
  return GetCurrentProcessId() == DWORD(getpid()) &&
         GetCurrentThreadId() == DWORD(syscall(SYS_gettid));
}

// The ids are read once per thread and process; a new thread and a child of fork()
// must not see the ones read before.
TEST(ThreadIds, EachThreadAndAForkChildSeeTheirOwn) {
  // Also makes this thread read its ids before the fork, so the child inherits whatever was
  // remembered.
  ASSERT_TRUE(IdsAreTheKernels());
  const DWORD mine = GetCurrentThreadId();
  std::atomic<bool> otherOk{false};
  std::atomic<DWORD> other{0};
  std::thread t([&] {
    otherOk = IdsAreTheKernels();
    other = GetCurrentThreadId();
  });
  t.join();
  EXPECT_TRUE(otherOk);
  EXPECT_NE(other.load(), mine);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status and leaves with _exit, which skips the exit handlers
  // and buffered output copied from the parent.
  if (child == 0) _exit(IdsAreTheKernels() && GetCurrentThreadId() != mine ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(IdsAreTheKernels());
}

}  // namespace
