// Named objects in programs that fork workers (no exec): the parent's end is the
// end of what it owned, and the worker's files and handles are its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tv_test.h"
#include "win32/lasterror.h"
#include "win32/sync.h"
#include "win32/winerror.h"

namespace {

std::string Unique(const char* base) {
  static int n = 0;
  return std::string(base) + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

void Touch(const std::string& path) {
  std::ofstream(path) << "1";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// For a forked worker, which outlives nothing it was not asked to: waits for `path`,
// at most two minutes.
bool AwaitFile(const std::string& path) {
  for (int i = 0; i < 60000; ++i) {
    if (Exists(path)) return true;
    usleep(2000);
  }
  return false;
}

// The exit code of a forked worker, 128 + signal when it was killed.
int Reap(pid_t worker) {
  int status = 0;
  if (waitpid(worker, &status, 0) != worker) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// args: {mutex, ready file, worker, go file}. Owns the mutex, forks a worker as
// `worker` says ("none"; "idle"; "names": it makes a name of its own) that lives
// until the go file is there, and waits to be killed.
TV_CHILD_MAIN(owner_with_worker) {
  const std::string& name = args.at(0);
  HANDLE m = CreateMutexA(nullptr, TRUE, name.c_str());
  if (!m || GetLastError() != ERROR_SUCCESS) return 2;
  if (args.at(2) != "none") {
    const pid_t worker = fork();
    if (worker < 0) return 3;
    if (worker == 0) {
      if (args.at(2) == "names" && !CreateEventA(nullptr, TRUE, FALSE, (name + "-w").c_str()))
        _exit(4);
      _exit(AwaitFile(args.at(3)) ? 0 : 5);
    }
  }
  Touch(args.at(1));
  for (;;) pause();
}

struct WorkerCase {
  const char* name;
  const char* worker;
};

class OwnerKilledBesideItsWorker : public testing::TestWithParam<WorkerCase> {};

// The waiter's bound is far below the worker's life: a mutex that stayed owned
// while the worker lives would time out.
TEST_P(OwnerKilledBesideItsWorker, TheMutexIsAbandonedAtOnce) {
  const std::string name = Unique("forked-owner");
  const std::string ready = tv::test::PrivateFile(Unique("ready"));
  const std::string go = tv::test::PrivateFile(Unique("go"));
  const pid_t owner =
      tv::test::StartChild("owner_with_worker", {name, ready, GetParam().worker, go});
  ASSERT_TRUE(tv::test::WaitFor([&] { return Exists(ready); }));
  HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, 0), DWORD(WAIT_TIMEOUT));
  tv::test::KillChild(owner);
  EXPECT_EQ(WaitForSingleObject(m, 20000), DWORD(WAIT_ABANDONED));
  Touch(go);
  ReleaseMutex(m);
  CloseHandle(m);
}

INSTANTIATE_TEST_SUITE_P(Workers, OwnerKilledBesideItsWorker,
                         testing::Values(WorkerCase{"NoWorker", "none"},
                                         WorkerCase{"IdleWorker", "idle"},
                                         WorkerCase{"WorkerWithNamesOfItsOwn", "names"}),
                         [](const auto& info) { return std::string(info.param.name); });

constexpr int kLogs = 16;

// args: {folder}. Uses a named object, then forks a worker that closes every
// descriptor, opens its own logs over the freed numbers, makes a named object and
// writes a line to each log before and after it opens one more file. The worker's
// exit code.
TV_CHILD_MAIN(forking_logger) {
  const std::string& folder = args.at(0);
  HANDLE parents = CreateEventA(nullptr, TRUE, FALSE, Unique("parents").c_str());
  if (!parents) return 2;
  const pid_t worker = fork();
  if (worker < 0) return 3;
  if (worker == 0) {
    syscall(SYS_close_range, 3u, ~0u, 0u);
    int logs[kLogs];
    for (int i = 0; i < kLogs; ++i)
      logs[i] = open((folder + "/log" + std::to_string(i)).c_str(),
                     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (!CreateEventA(nullptr, TRUE, FALSE, Unique("workers").c_str())) _exit(4);
    for (int fd : logs) (void)!write(fd, "first\n", 6);
    (void)!open((folder + "/data").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    for (int fd : logs) (void)!write(fd, "second\n", 7);
    _exit(0);
  }
  return Reap(worker);
}

TEST(ForkedWorker, ItsFilesStayItsOwnWhenItMakesANamedObject) {
  const std::string folder = tv::test::MakeTempDir("logs");
  ASSERT_EQ(tv::test::WaitChild(tv::test::StartChild("forking_logger", {folder})), 0);
  for (int i = 0; i < kLogs; ++i)
    EXPECT_EQ(ReadAll(folder + "/log" + std::to_string(i)), "first\nsecond\n") << "log" << i;
  EXPECT_EQ(ReadAll(folder + "/data"), "");
}

// args: {event, folder}. Makes an auto-reset event and forks a worker that opens
// it itself and closes the handle it inherited; then closes its own. Told by the
// test, the worker sets the event through its handle and takes it. The worker's
// exit code: 0 when both worked.
TV_CHILD_MAIN(inherited_close) {
  const std::string &name = args.at(0), &folder = args.at(1);
  HANDLE inherited = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
  if (!inherited) return 2;
  const pid_t worker = fork();
  if (worker < 0) return 3;
  if (worker == 0) {
    HANDLE mine = OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str());
    if (!mine) _exit(4);
    if (!CloseHandle(inherited)) _exit(5);
    Touch(folder + "/worker-closed");
    if (!AwaitFile(folder + "/go")) _exit(6);
    if (!SetEvent(mine)) _exit(7);
    _exit(WaitForSingleObject(mine, 0) == WAIT_OBJECT_0 ? 0 : 8);
  }
  if (!AwaitFile(folder + "/worker-closed")) return 9;
  CloseHandle(inherited);
  Touch(folder + "/parent-closed");
  return Reap(worker);
}

TEST(ForkedWorker, ClosingAnInheritedHandleLeavesItsOwnHold) {
  const std::string name = Unique("inherited");
  const std::string folder = tv::test::MakeTempDir("inherit");
  const pid_t program = tv::test::StartChild("inherited_close", {name, folder});
  ASSERT_TRUE(tv::test::WaitFor([&] { return Exists(folder + "/parent-closed"); }));
  // The worker's hold keeps the name for every program.
  HANDLE seen = OpenEventA(SYNCHRONIZE, FALSE, name.c_str());
  EXPECT_NE(seen, nullptr) << GetLastError();
  // A new name must not take the event's place under the worker's handle.
  HANDLE other = CreateMutexA(nullptr, FALSE, Unique("newcomer").c_str());
  ASSERT_NE(other, nullptr);
  Touch(folder + "/go");
  EXPECT_EQ(tv::test::WaitChild(program), 0);
  CloseHandle(other);
  if (seen) CloseHandle(seen);
}

}  // namespace
