// Named objects that all of a user's programs share stay each holder's, whatever
// one other program does: run out of descriptors, run in another PID namespace,
// take every name it may, or die in numbers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "tv_test.h"
#include "win32/lasterror.h"
#include "win32/sync.h"
#include "win32/winerror.h"

namespace {

std::string Unique(const char* base) {
  static int n = 0;
  return std::string(base) + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

// Leaves this process without a free descriptor, as a program that reached its
// limit is, until it is destroyed (a sanitizer's report at exit needs one).
class OutOfDescriptors {
 public:
  OutOfDescriptors() {
    const rlimit low{64, 64};
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = dup(0)) >= 0;) taken_.push_back(fd);
  }
  ~OutOfDescriptors() {
    for (int fd : taken_) close(fd);
  }

 private:
  std::vector<int> taken_;
};

// A third program's look at mutex `args[0]` that this test's process holds: it must
// find it there (ERROR_ALREADY_EXISTS) and owned (a wait times out), and the event
// held beside it. 0 when so.
TV_CHILD_MAIN(try_held_mutex) {
  HANDLE m = CreateMutexA(nullptr, TRUE, args.at(0).c_str());
  if (!m) return 2;
  if (GetLastError() != ERROR_ALREADY_EXISTS) return 3;
  if (!OpenEventA(SYNCHRONIZE, FALSE, (args.at(0) + "-ev").c_str())) return 5;
  return WaitForSingleObject(m, 100) == WAIT_TIMEOUT ? 0 : 4;
}

// Closes every descriptor of this program, the named objects' among them, and
// opens an ordinary file over the freed numbers, as a program that tidies up
// before it goes on does.
void ReuseDescriptors() {
  syscall(SYS_close_range, 3u, ~0u, 0u);
  const std::string path = tv::test::PrivateFile("ordinary");
  for (int i = 0; i < 32; ++i) (void)open(path.c_str(), O_RDWR | O_CREAT, 0600);
}

// args: {what, mutex held elsewhere, "blind" to be out of descriptors, "reuse" to
// reuse the numbers of the ones it had}. The program has the segment open (it holds
// an event) before. A wait answers 0 when it times out, as it must while the holder
// lives; the holder's event is found whatever the program did.
TV_CHILD_MAIN(other_program) {
  const std::string& what = args.at(0);
  const char* held = args.at(1).c_str();
  HANDLE mine = CreateEventA(nullptr, TRUE, FALSE, (std::string(held) + "-mine").c_str());
  HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, held);
  if (!mine || !m) return 2;
  // Each call once with descriptors to spare: a sanitizer's first check of a type
  // needs one.
  if (WaitForSingleObject(m, 0) != WAIT_TIMEOUT) return 5;
  if (HANDLE y = CreateEventA(nullptr, TRUE, FALSE, (std::string(held) + "-y").c_str()))
    CloseHandle(y);
  std::optional<OutOfDescriptors> blind;
  if (args.at(3) == "reuse") ReuseDescriptors();
  if (args.at(2) == "blind") blind.emplace();
  if (!OpenEventA(SYNCHRONIZE, FALSE, (std::string(held) + "-ev").c_str())) return 6;
  if (what == "wait") {
    const DWORD r = WaitForSingleObject(m, 200);
    return r == WAIT_TIMEOUT ? 0 : r == WAIT_ABANDONED ? 10 : 11;
  }
  // Any other name: the calls that look for ended holders.
  for (int i = 0; i < 4; ++i) {
    HANDLE y = CreateEventA(nullptr, TRUE, FALSE, (std::string(held) + "-y").c_str());
    if (y) CloseHandle(y);
  }
  return 0;
}

struct OtherCase {
  const char* name;
  const char* what;     // "wait" on the held mutex, "create" another name
  bool blind;           // out of descriptors
  bool otherNamespace;  // in a PID namespace of its own
  bool reuse;           // closes its descriptors and opens files over their numbers
};

class HeldWhateverAnotherDoes : public testing::TestWithParam<OtherCase> {};

TEST_P(HeldWhateverAnotherDoes, TheMutexStaysItsHoldersOwn) {
  const OtherCase& c = GetParam();
  if (c.otherNamespace && !tv::test::CanUnsharePidNamespace())
    GTEST_SKIP() << "no PID namespace of its own can be made here";
  const std::string name = Unique("held");
  HANDLE m = CreateMutexA(nullptr, TRUE, name.c_str());
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, (name + "-ev").c_str());
  ASSERT_NE(m, nullptr);
  ASSERT_NE(ev, nullptr);
  const std::vector<std::string> args{c.what, name, c.blind ? "blind" : "sighted",
                                      c.reuse ? "reuse" : "keep"};
  const pid_t other = c.otherNamespace ? tv::test::StartChildInPidNamespace("other_program", args)
                                       : tv::test::StartChild("other_program", args);
  EXPECT_EQ(tv::test::WaitChild(other), 0);
  EXPECT_EQ(tv::test::WaitChild(tv::test::StartChild("try_held_mutex", {name})), 0);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(ev);
  CloseHandle(m);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, HeldWhateverAnotherDoes,
    testing::Values(OtherCase{"WaitsOutOfDescriptors", "wait", true, false, false},
                    OtherCase{"CreatesOutOfDescriptors", "create", true, false, false},
                    OtherCase{"WaitsInAnotherPidNamespace", "wait", false, true, false},
                    OtherCase{"CreatesInAnotherPidNamespace", "create", false, true, false},
                    OtherCase{"WaitsOverReusedDescriptors", "wait", false, false, true},
                    OtherCase{"CreatesOverReusedDescriptors", "create", false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Takes names until refused, then holds them. args: {semaphore to release when
// done, name prefix}. 0: refused with ERROR_NO_SYSTEM_RESOURCES, as it must be.
TV_CHILD_MAIN(name_filler) {
  HANDLE done = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, args.at(0).c_str());
  if (!done) return 2;
  int taken = 0;
  while (CreateMutexA(nullptr, FALSE, (args.at(1) + std::to_string(taken)).c_str()))
    if (++taken == 4096) return 3;
  if (GetLastError() != ERROR_NO_SYSTEM_RESOURCES) return 4;
  ReleaseSemaphore(done, 1, nullptr);
  for (;;) pause();
}

// args: {name}. Opens the mutex this test's process holds, then makes a name of its
// own. 0 when both work.
TV_CHILD_MAIN(open_and_make) {
  HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, args.at(0).c_str());
  if (!m) return GetLastError() == ERROR_NO_SYSTEM_RESOURCES ? 3 : 2;
  HANDLE mine = CreateMutexA(nullptr, FALSE, (args.at(0) + "-new").c_str());
  if (!mine) return GetLastError() == ERROR_NO_SYSTEM_RESOURCES ? 5 : 4;
  return GetLastError() == ERROR_SUCCESS ? 0 : 6;
}

struct FillCase {
  const char* name;
  int fillers;
  bool killed;  // -9, before the other program comes
};

class TableFillers : public testing::TestWithParam<FillCase> {};

// Fillers take every name they may: a living one leaves the others the names they
// need, and the records of killed ones are there again for the next program.
TEST_P(TableFillers, LeaveTheNextProgramItsNames) {
  const FillCase& c = GetParam();
  const std::string held = Unique("mine");
  HANDLE m = CreateMutexA(nullptr, TRUE, held.c_str());
  const std::string doneName = Unique("filled");
  HANDLE done = CreateSemaphoreA(nullptr, 0, c.fillers, doneName.c_str());
  ASSERT_NE(m, nullptr);
  ASSERT_NE(done, nullptr);
  const std::string prefix = Unique("fill") + "-";
  std::vector<pid_t> fillers;
  for (int i = 0; i < c.fillers; ++i)
    fillers.push_back(tv::test::StartChild("name_filler", {doneName, prefix}));
  for (pid_t filler : fillers) {
    ASSERT_EQ(WaitForSingleObject(done, 120000), WAIT_OBJECT_0);
    (void)filler;
  }
  if (c.killed)
    for (pid_t filler : fillers) tv::test::KillChild(filler);
  EXPECT_EQ(tv::test::WaitChild(tv::test::StartChild("open_and_make", {held})), 0);
  if (!c.killed)
    for (pid_t filler : fillers) tv::test::KillChild(filler);
  ReleaseMutex(m);
  CloseHandle(done);
  CloseHandle(m);
}

INSTANTIATE_TEST_SUITE_P(Fillers, TableFillers,
                         testing::Values(FillCase{"OneLiving", 1, false},
                                         FillCase{"SixtySixKilled", 66, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
