/*
 * Runs test children by re-executing the test binary with a name that selects an entry from a
 * table filled at static initialization. Arguments are prepared before the fork, so the child goes
 * straight to exec, either directly or through two or three processes that set up a PID namespace.
 * Exit codes travel back through those processes unchanged, and a death by signal becomes 128 plus
 * its number, so the waiting functions read both kinds of child alike. The remaining helpers make
 * directories under the root named in the environment, drop root's rights, and poll for
 * conditions.
 */
#include "tv_test.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

namespace tv::test {

// A function-local static, because registrars in other source files call this during static
// initialization, in no fixed order between files.
std::map<std::string, ChildMain>& ChildTable() {
  static std::map<std::string, ChildMain> table;
  return table;
}

ChildRegistrar::ChildRegistrar(const char* name, ChildMain fn) {
  ChildTable()[name] = fn;
}

std::string SelfPath() {
  char buf[4096];
  // readlink writes no terminating zero, so one byte of the buffer is held back for it.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = 0;
  return buf;
}

namespace {

// The child's argument vector, made before the fork: between a fork of a threaded
// process and its exec the child may not allocate (another thread may have held the
// allocator's lock at the fork, and nobody gives it back in the child).
std::vector<char*> ExecArguments(std::vector<std::string>& argv) {
  // The pointers refer to the strings in `argv`, which must stay alive and unchanged until the
  // exec; execv needs the closing null.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  return cargv;
}

}  // namespace

pid_t StartChild(const std::string& name, const std::vector<std::string>& args) {
  std::string self = SelfPath();
  std::vector<std::string> argv{self, "--tv-child=" + name};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv = ExecArguments(argv);
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return -1;
  }
  if (pid == 0) {
    execv(self.c_str(), cargv.data());
    // _exit skips the exit handlers and stream buffers copied from the parent, which would
    // otherwise run or be written twice.
    _exit(127);
  }
  return pid;
}

namespace {

// The exit of a child that could not make its namespace.
constexpr int kNoNamespace = 77;

[[noreturn]] void ExecChild(const std::string& self, const std::vector<char*>& cargv) {
  execv(self.c_str(), cargv.data());
  _exit(127);
}

// Waits for `pid` and ends this process as it ended.
[[noreturn]] void ExitAs(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

}  // namespace

bool CanUnsharePidNamespace() {
  // Probed in a forked child, since unshare would alter the calling process itself; the answer is
  // kept for later calls.
  static const bool can = [] {
    const pid_t pid = fork();
    if (pid == 0) _exit(unshare(CLONE_NEWPID | CLONE_NEWNS) == 0 ? 0 : kNoNamespace);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  }();
  return can;
}

pid_t StartChildInPidNamespace(const std::string& name, const std::vector<std::string>& args,
                               pid_t pidThere) {
  std::string self = SelfPath();
  std::vector<std::string> argv{self, "--tv-child=" + name};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::vector<char*> cargv = ExecArguments(argv);
  // The kernel gives the next process the number after the last one used: for `pidThere` 42,
  // writing "41" makes the next fork 42.
  const std::string before = std::to_string(pidThere - 1);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return -1;
  }
  if (pid != 0) return pid;
  // The child stands for the namespace here: killed, it takes the namespace along.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The death signal covers only a parent that dies after the prctl; a changed parent pid shows it
  // died earlier.
  if (getppid() != parent) _exit(kNoNamespace);
  if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(kNoNamespace);
  // unshare leaves the caller in its old PID namespace; only its next child enters the new one, as
  // pid 1, hence this second fork.
  const pid_t init = fork();
  if (init < 0) _exit(kNoNamespace);
  if (init > 0) ExitAs(init);
  // The namespace's first process, with a /proc of its own.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Mounts are made private first, so that the new /proc does not spread to the mount namespace
  // this one was copied from.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    _exit(kNoNamespace);
  if (pidThere <= 1) ExecChild(self, cargv);
  const int last = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (last < 0 || write(last, before.data(), before.size()) != ssize_t(before.size()))
    _exit(kNoNamespace);
  close(last);
  const pid_t child = fork();
  if (child < 0) _exit(kNoNamespace);
  if (child == 0) ExecChild(self, cargv);
  // Pid 1 must outlive the child: when it exits, the kernel kills whatever is left in the
  // namespace.
  ExitAs(child);
}

int WaitChild(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (r < 0) return -1;
    // Checked after waitpid, so even a zero time-out still collects a child that has already
    // ended.
    if (std::chrono::steady_clock::now() > deadline) {
      KillChild(pid);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Two killed children give 2, whatever the others returned; with none killed, an exit code of 3
// gives 103 and a SIGKILL from elsewhere 100 + 137 = 237. Of several failures the last in list
// order is reported.
int WaitForked(const std::vector<pid_t>& children, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int hung = 0, failed = 0;
  for (pid_t child : children) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int end = WaitChild(child, std::max(left, std::chrono::milliseconds(0)));
    if (end == -1)
      ++hung;
    else if (end != 0)
      failed = end;
  }
  return hung > 0 ? hung : failed > 0 ? 100 + failed : 0;
}

void KillChild(pid_t pid) {
  if (pid <= 0) return;  // a failed start: -1 would signal every process
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

static std::string TempRoot() {
  // Read once, so the variable must be set before the first directory is made.
  static std::string root = [] {
    const char* env = std::getenv("TV_TEST_TMPROOT");
    if (env && *env) return std::string(env);
    return std::string();
  }();
  return root;
}

std::string MakeTempDir(const std::string& prefix) {
  static std::atomic<int> counter{0};
  // mkdtemp replaces the X's in place, so `path` then holds the real name; the atomic counter
  // keeps prefixes distinct across threads.
  std::string path = TempRoot() + "/" + prefix + std::to_string(counter++) + "-XXXXXX";
  if (!mkdtemp(path.data())) ADD_FAILURE() << "mkdtemp failed for " << path;
  return path;
}

std::vector<std::string> DirectoryEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  // A folder that cannot be opened yields an empty list.
  while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && name != "lost+found") names.push_back(name);
  }
  if (d != nullptr) closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string PrivateFile(const std::string& name) {
  static const std::string dir = MakeTempDir("files");
  return dir + "/" + name;
}

std::string StateDir() {
  return std::getenv("TESSAVIEW_STATE_DIR");
}
std::string RuntimeDir() {
  return std::getenv("TESSAVIEW_RUNTIME_DIR");
}

uid_t NobodyUid() {
  const passwd* pw = getpwnam("nobody");
  return pw != nullptr ? pw->pw_uid : 65534;
}

gid_t NobodyGid() {
  const passwd* pw = getpwnam("nobody");
  return pw != nullptr ? pw->pw_gid : 65534;
}

bool CanBecomeNobody() {
  return geteuid() == 0;
}

bool BecomeNobody() {
  if (!CanBecomeNobody()) return false;
  const uid_t uid = NobodyUid();
  const gid_t gid = NobodyGid();
  // The user id goes last: without root's rights, setgroups and setgid would fail.
  return setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0 && geteuid() == uid;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    // One last look, as the condition may have come true during the final sleep.
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool Sleeps(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The thread's name stands in parentheses and may itself contain spaces or ')', so the state
  // letter is sought after the last one. A thread that is gone leaves the line empty and gives
  // false.
  const size_t end = line.rfind(')');
  return end != std::string::npos && line.compare(end + 1, 3, " S ") == 0;
}

}  // namespace tv::test
