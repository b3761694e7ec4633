#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "tv_test.h"
#include "win32/lasterror.h"
#include "win32/object.h"
#include "win32/sync.h"
#include "win32/thread.h"
#include "win32/winerror.h"

namespace {

std::string Unique(const char* base) {
  static int n = 0;
  return std::string(base) + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

TEST(NamedObject, PrefixesNameTheSameObjectAndCreateReportsExisting) {
  std::string name = Unique("ev");
  HANDLE a = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  HANDLE b = CreateEventA(nullptr, FALSE, TRUE, ("Global\\" + name).c_str());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  std::u16string wide = u"Local\\" + std::u16string(name.begin(), name.end());
  HANDLE c = OpenEventW(EVENT_ALL_ACCESS, FALSE, wide.c_str());
  ASSERT_NE(c, nullptr);
  // The existing object keeps its own kind and state.
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
  SetEvent(c);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);  // manual reset: still set
  CloseHandle(a);
  CloseHandle(b);
  CloseHandle(c);
  EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST(NamedObject, NameOfAnotherKindIsAnInvalidHandle) {
  std::string name = Unique("kind");
  HANDLE m = CreateMutexA(nullptr, FALSE, name.c_str());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_EQ(OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, Unique("missing").c_str()), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  CloseHandle(m);
}

TEST(NamedObject, NamedMutexAndSemaphoreKeepTheirRules) {
  std::string name = Unique("mx");
  HANDLE m = CreateMutexA(nullptr, TRUE, name.c_str());
  HANDLE again = CreateMutexA(nullptr, TRUE, name.c_str());  // existing: no ownership asked
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);  // recursion on the same object
  EXPECT_TRUE(ReleaseMutex(again));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_OWNER));
  HANDLE s = CreateSemaphoreW(nullptr, 0, 1, u"Global\\tv-named-sem");
  EXPECT_TRUE(ReleaseSemaphore(s, 1, nullptr));
  EXPECT_FALSE(ReleaseSemaphore(s, 1, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_TOO_MANY_POSTS));
  CloseHandle(s);
  CloseHandle(again);
  CloseHandle(m);
}

// Child side of the cross-process tests. args: {what, name, ready-event name}.
TV_CHILD_MAIN(named_peer) {
  const std::string& what = args.at(0);
  const char* name = args.at(1).c_str();
  if (what == "set") {
    HANDLE ev = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
    if (!ev) return 2;
    SetEvent(ev);
    return 0;
  }
  HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, args.at(2).c_str());
  if (!ready) return 2;
  if (what == "hold-event") {
    HANDLE ev = CreateEventA(nullptr, TRUE, TRUE, name);
    if (!ev) return 3;
    SetEvent(ready);
    for (;;) pause();
  }
  HANDLE m = CreateMutexA(nullptr, FALSE, name);
  if (!m || WaitForSingleObject(m, INFINITE) != WAIT_OBJECT_0) return 3;
  SetEvent(ready);
  if (what == "hold-mutex-and-exit") return 0;  // exit without ReleaseMutex
  for (;;) pause();
}

TEST(NamedObjectAcrossProcesses, AutoEventSetWithNobodyWaitingStaysSet) {
  std::string name = Unique("cross-ev");
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
  pid_t child = tv::test::StartChild("named_peer", {"set", name});
  ASSERT_EQ(tv::test::WaitChild(child), 0);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  CloseHandle(ev);
}

TEST(NamedObjectAcrossProcesses, WaiterInOneProcessIsWokenByAnother) {
  std::string name = Unique("cross-wake");
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
  pid_t child = tv::test::StartChild("named_peer", {"set", name});
  EXPECT_EQ(WaitForSingleObject(ev, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(tv::test::WaitChild(child), 0);
  CloseHandle(ev);
}

TEST(NamedObjectAcrossProcesses, WaitAnyOverLocalAndNamedObjects) {
  std::string name = Unique("cross-mixed");
  HANDLE local = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE named = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
  HANDLE both[2] = {local, named};
  pid_t child = tv::test::StartChild("named_peer", {"set", name});
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(tv::test::WaitChild(child), 0);
  SetEvent(local);
  SetEvent(named);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(named, 0), WAIT_TIMEOUT);  // taken by the wait-all
  CloseHandle(local);
  CloseHandle(named);
}

// Voluntary context switches of one thread of this process so far.
long VoluntarySwitches(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  return -1;
}

char ThreadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() ? all[close + 2] : '?';
}

struct MixedWaiter {
  HANDLE both[2];
  std::atomic<pid_t> tid{0};
  std::atomic<DWORD> result{WAIT_FAILED};
};

DWORD WINAPI WaitOnBoth(LPVOID p) {
  auto* w = static_cast<MixedWaiter*>(p);
  w->tid = pid_t(GetCurrentThreadId());
  w->result = WaitForMultipleObjects(2, w->both, FALSE, INFINITE);
  return 0;
}

// The hot-plug wait of every open card handle: a local event beside a named one.
// Asleep, it makes no syscall (a poller would switch hundreds of times in the
// pause); it wakes on a change of either object.
TEST(NamedObject, WaitOnLocalAndNamedSleepsUntilEitherChanges) {
  const std::string name = Unique("idle-mixed");
  for (DWORD which : {0u, 1u}) {
    MixedWaiter w{{CreateEventA(nullptr, FALSE, FALSE, nullptr),
                   CreateEventA(nullptr, FALSE, FALSE, name.c_str())}};
    HANDLE t = CreateThread(nullptr, 0, WaitOnBoth, &w, 0, nullptr);
    ASSERT_NE(t, nullptr);
    while (w.tid == 0 || ThreadState(w.tid) != 'S') Sleep(1);
    const long before = VoluntarySwitches(w.tid);
    Sleep(300);
    const long after = VoluntarySwitches(w.tid);
    EXPECT_EQ(w.result.load(), WAIT_FAILED);
    EXPECT_LE(after - before, 1) << "the waiter woke while nothing happened";
    SetEvent(w.both[which]);
    EXPECT_EQ(WaitForSingleObject(t, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(w.result.load(), WAIT_OBJECT_0 + which);
    CloseHandle(t);
    CloseHandle(w.both[0]);
    CloseHandle(w.both[1]);
  }
}

DWORD WINAPI TakeNamedAndReturn(LPVOID name) {
  HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, static_cast<const char*>(name));
  DWORD r = WaitForSingleObject(m, INFINITE);
  CloseHandle(m);  // the ownership outlives the handle until the thread ends
  return r;
}

TEST(NamedObject, ThreadEndingWithANamedMutexAbandonsIt) {
  std::string name = Unique("thread-mx");
  HANDLE m = CreateMutexA(nullptr, FALSE, name.c_str());
  HANDLE t = CreateThread(nullptr, 0, TakeNamedAndReturn, name.data(), 0, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, INFINITE), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(t);
  CloseHandle(m);
}

struct DeathCase {
  const char* name;
  const char* childMode;
  bool kill;
};

class NamedMutexOwnerDeath : public ::testing::TestWithParam<DeathCase> {};

TEST_P(NamedMutexOwnerDeath, NextWaiterGetsItAbandoned) {
  std::string name = Unique("cross-mx");
  std::string readyName = Unique("ready");
  HANDLE ready = CreateEventA(nullptr, FALSE, FALSE, readyName.c_str());
  // Held open here so the mutex outlives a child that exits.
  HANDLE m = CreateMutexA(nullptr, FALSE, name.c_str());
  ASSERT_NE(m, nullptr);
  pid_t child = tv::test::StartChild("named_peer", {GetParam().childMode, name, readyName});
  ASSERT_EQ(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);
  if (GetParam().kill)
    tv::test::KillChild(child);
  else
    EXPECT_EQ(tv::test::WaitChild(child), 0);
  EXPECT_EQ(WaitForSingleObject(m, INFINITE), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  ReleaseMutex(m);
  CloseHandle(m);
  CloseHandle(ready);
}

INSTANTIATE_TEST_SUITE_P(Owners, NamedMutexOwnerDeath,
                         ::testing::Values(DeathCase{"Killed", "hold-mutex", true},
                                           DeathCase{"ExitsHoldingIt", "hold-mutex-and-exit",
                                                     false}),
                         [](const auto& info) { return std::string(info.param.name); });

// args: {event}. Sets the event and is killed inside the set: after the change
// shows and before the sleeping waiters are woken.
TV_CHILD_MAIN(killed_while_setting) {
  HANDLE ev = OpenEventA(EVENT_MODIFY_STATE, FALSE, args.at(0).c_str());
  if (!ev) return 2;
  tv::win32::SetNamedWakeHook([] { raise(SIGKILL); });
  SetEvent(ev);
  return 3;
}

struct Waiter {
  HANDLE ev;
  std::atomic<pid_t> tid{0};
  std::atomic<DWORD> result{WAIT_FAILED};
};

DWORD WINAPI WaitForever(LPVOID p) {
  auto* w = static_cast<Waiter*>(p);
  w->tid = pid_t(GetCurrentThreadId());
  w->result = WaitForSingleObject(w->ev, INFINITE);
  return 0;
}

// Nobody touches the table after the setter's death: the waiter still sees the set
// event, within the bound that catches a waiter left asleep for good.
TEST(NamedObjectAcrossProcesses, WaiterOfAProgramKilledWhileSettingSeesTheEvent) {
  const std::string name = Unique("killed-setter");
  auto* w = new Waiter{CreateEventA(nullptr, FALSE, FALSE, name.c_str())};
  ASSERT_NE(w->ev, nullptr);
  HANDLE t = CreateThread(nullptr, 0, WaitForever, w, 0, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(tv::test::WaitFor([&] { return w->tid != 0 && tv::test::Sleeps(w->tid); }));
  EXPECT_EQ(tv::test::WaitChild(tv::test::StartChild("killed_while_setting", {name})),
            128 + SIGKILL);
  EXPECT_EQ(WaitForSingleObject(t, 20000), WAIT_OBJECT_0);
  SetEvent(w->ev);  // a waiter left asleep is let go, so the test ends
  ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(w->result.load(), WAIT_OBJECT_0);
  CloseHandle(t);
  CloseHandle(w->ev);
  delete w;
}

TEST(NamedObjectAcrossProcesses, NameHeldOnlyByADeadProcessIsGone) {
  std::string name = Unique("stale");
  std::string readyName = Unique("ready");
  HANDLE ready = CreateEventA(nullptr, FALSE, FALSE, readyName.c_str());
  pid_t child = tv::test::StartChild("named_peer", {"hold-event", name, readyName});
  ASSERT_EQ(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);
  tv::test::KillChild(child);
  EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  HANDLE fresh = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);  // not the dead one's set state
  CloseHandle(fresh);
  CloseHandle(ready);
}

// A runtime directory left with a damaged segment by an earlier run.
TV_CHILD_MAIN(named_damaged_segment) {
  std::string dir = args.at(0);
  setenv("TESSAVIEW_RUNTIME_DIR", dir.c_str(), 1);
  int fd = open((dir + "/named-objects").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || write(fd, "garbage", 7) != 7) return 2;
  close(fd);
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, "after-damage");
  if (!ev || GetLastError() != ERROR_SUCCESS) return 3;
  HANDLE again = OpenEventA(SYNCHRONIZE, FALSE, "after-damage");
  return again ? 0 : 4;
}

TEST(NamedObjectAcrossProcesses, DamagedSegmentFromAnEarlierRunIsReplaced) {
  std::string dir = tv::test::MakeTempDir("run");
  chmod(dir.c_str(), 0700);
  pid_t child = tv::test::StartChild("named_damaged_segment", {dir});
  EXPECT_EQ(tv::test::WaitChild(child), 0);
}

// A program of a private runtime folder. args: {folder, what, name}: "make" makes
// the event and ends; "hold" makes it, says so in `folder`/ready and lives on;
// "after" makes it and answers 0, or 10 + the error when it is refused.
TV_CHILD_MAIN(private_named) {
  setenv("TESSAVIEW_RUNTIME_DIR", args.at(0).c_str(), 1);
  const std::string& what = args.at(1);
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, args.at(2).c_str());
  if (what == "after") return ev ? 0 : 10 + int(GetLastError());
  if (!ev) return 2;
  if (what == "hold") {
    std::ofstream(args.at(0) + "/ready") << "1";
    for (;;) pause();
  }
  return 0;
}

struct LockDamage {
  const char* name;
  bool randomBytes;  // else an owner thread that does not exist
  bool held;         // a living program holds a record
  int answer;        // of the next program's create
};

class DamagedTableLock : public ::testing::TestWithParam<LockDamage> {};

// Remade when nobody holds a record; refused with ERROR_ACCESS_DENIED when a
// living program does; never a hang (the child's bound).
TEST_P(DamagedTableLock, TheNextProgramGetsAnAnswer) {
  const LockDamage& c = GetParam();
  const std::string dir = tv::test::MakeTempDir("damaged-lock");
  chmod(dir.c_str(), 0700);
  pid_t holder = -1;
  if (c.held) {
    holder = tv::test::StartChild("private_named", {dir, "hold", "held"});
    ASSERT_TRUE(tv::test::WaitFor([&] { return access((dir + "/ready").c_str(), F_OK) == 0; }));
  } else {
    ASSERT_EQ(tv::test::WaitChild(tv::test::StartChild("private_named", {dir, "make", "made"})), 0);
  }
  // The lock lies at byte 56 of the table.
  unsigned char damage[40];
  if (c.randomBytes) {
    unsigned seed = 87;
    for (unsigned char& b : damage) b = static_cast<unsigned char>(rand_r(&seed));
  }
  const int nowhere = 0x3FFFFFFF;  // past the largest thread id there can be
  const int fd = open((dir + "/named-objects").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  if (c.randomBytes)
    ASSERT_EQ(pwrite(fd, damage, sizeof damage, 56), ssize_t(sizeof damage));
  else
    ASSERT_EQ(pwrite(fd, &nowhere, sizeof nowhere, 56), ssize_t(sizeof nowhere));
  close(fd);
  EXPECT_EQ(tv::test::WaitChild(tv::test::StartChild("private_named", {dir, "after", "after"}),
                                std::chrono::seconds(60)),
            c.answer);
  if (holder > 0) tv::test::KillChild(holder);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedTableLock,
    ::testing::Values(LockDamage{"MissingOwnerNobodyHolds", false, false, 0},
                      LockDamage{"MissingOwnerWhileHeld", false, true, 10 + ERROR_ACCESS_DENIED},
                      LockDamage{"RandomBytesNobodyHolds", true, false, 0},
                      LockDamage{"RandomBytesWhileHeld", true, true, 10 + ERROR_ACCESS_DENIED}),
    [](const auto& info) { return std::string(info.param.name); });

enum class TableChange { kRemoved, kResized, kOtherVersion };

struct ChangeCase {
  const char* name;
  TableChange change;
};

class TableUnderALivingProgram : public ::testing::TestWithParam<ChangeCase> {};

// A table removed, or made of another build, while a program holds names in it:
// the next program gets a clear error instead of a second table whose names and
// mutexes would be made again, and the table in use stays.
TEST_P(TableUnderALivingProgram, IsNotReplaced) {
  const std::string dir = tv::test::MakeTempDir("living-table");
  chmod(dir.c_str(), 0700);
  const std::string table = dir + "/named-objects";
  const pid_t holder = tv::test::StartChild("private_named", {dir, "hold", "held"});
  ASSERT_TRUE(tv::test::WaitFor([&] { return access((dir + "/ready").c_str(), F_OK) == 0; }));
  struct stat before {};
  ASSERT_EQ(stat(table.c_str(), &before), 0);
  switch (GetParam().change) {
    case TableChange::kRemoved:
      ASSERT_EQ(unlink(table.c_str()), 0);
      break;
    case TableChange::kResized:
      ASSERT_EQ(truncate(table.c_str(), before.st_size + 4096), 0);
      break;
    case TableChange::kOtherVersion: {
      const int fd = open(table.c_str(), O_WRONLY);
      const uint32_t version = 99;  // the word after the magic
      ASSERT_EQ(pwrite(fd, &version, sizeof version, 4), ssize_t(sizeof version));
      close(fd);
      break;
    }
  }
  EXPECT_EQ(tv::test::WaitChild(tv::test::StartChild("private_named", {dir, "after", "after"}),
                                std::chrono::seconds(60)),
            10 + ERROR_ACCESS_DENIED);
  struct stat after {};
  if (GetParam().change == TableChange::kRemoved) {
    EXPECT_NE(stat(table.c_str(), &after), 0);
  } else {
    ASSERT_EQ(stat(table.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
  tv::test::KillChild(holder);
}

INSTANTIATE_TEST_SUITE_P(Changes, TableUnderALivingProgram,
                         ::testing::Values(ChangeCase{"Removed", TableChange::kRemoved},
                                           ChangeCase{"Resized", TableChange::kResized},
                                           ChangeCase{"OtherVersion", TableChange::kOtherVersion}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
