// Test support shared by every suite.
//
// The test main gives each test process fresh TESSAVIEW_STATE_DIR and
// TESSAVIEW_RUNTIME_DIR directories (unless the environment already names them,
// as it does for a child started by RunChild), and TESSAVIEW_DEVHOST=off so no
// test starts the embedded device host by accident.
//
// Child processes: define an entry point with TV_CHILD_MAIN(name) { ... return code; }
// and start it with tv::test::StartChild("name", {args}). The child is this same
// executable re-run with --tv-child=name; it shares the parent's directories, so
// named objects, the registry and device sockets are the same.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tv::test {

// Whether this build runs under ThreadSanitizer: a test that repeats a racy step
// many times to catch a fault by chance needs far fewer rounds there, where the
// tool reports the unordered accesses themselves, and each round is much slower.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif
// Whether this build runs under AddressSanitizer (the sanitizer stage's build).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

using ChildMain = int (*)(const std::vector<std::string>& args);

struct ChildRegistrar {
  ChildRegistrar(const char* name, ChildMain fn);
};

// Starts the named child; returns its pid (the test fails and -1 is returned on error).
pid_t StartChild(const std::string& name, const std::vector<std::string>& args = {});
// Whether this process may start children in PID namespaces of their own (it is
// root, and the kernel allows it).
bool CanUnsharePidNamespace();
// Starts the named child as StartChild does, but in a new PID namespace with its own
// /proc, as a container sharing this user's folders runs it; there it has the pid
// `pidThere` (at least 2; 0: the namespace's first process). Returns the pid of the
// process standing for the namespace here, whose end is the child's (77: the
// namespace could not be made); killing it ends the namespace.
pid_t StartChildInPidNamespace(const std::string& name, const std::vector<std::string>& args,
                               pid_t pidThere = 0);
// Waits for the child; returns its exit code, or 128 + signal when it was killed,
// or -1 when it did not end within the time-out (it is then killed).
int WaitChild(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(30));
// Waits for children forked without exec, all within one `bound` (a hang's), and
// kills those still running then: 0 when every one ended with 0, else the number
// killed, else 100 + the exit code (or 128 + signal) of one that failed.
int WaitForked(const std::vector<pid_t>& children, std::chrono::milliseconds bound);
// For a child that moves many megabytes: under the sanitizers on a loaded machine
// it may take several times the usual bound, which is there to catch a hang.
constexpr std::chrono::seconds kHeavyChildTimeout{120};
// SIGKILLs the child and reaps it.
void KillChild(pid_t pid);

// A fresh directory under the process's temporary root, removed with the process's root.
std::string MakeTempDir(const std::string& prefix = "t");
// The names in a folder, sorted, without "." and ".." (and a file system's
// "lost+found").
std::vector<std::string> DirectoryEntries(const std::string& dir);
// A path for `name` in a directory of this process alone (tests run in parallel).
std::string PrivateFile(const std::string& name);
// The directories this process was given.
std::string StateDir();
std::string RuntimeDir();

// Makes this process the user `nobody` (groups too), for a child that must meet the
// file system as an ordinary user: root's override of permissions would hide what
// an ordinary user meets. False, nothing changed, when this process is not root.
bool BecomeNobody();
// Whether BecomeNobody can work here (the process is root), and nobody's ids.
bool CanBecomeNobody();
uid_t NobodyUid();
gid_t NobodyGid();

// Polls `condition` until it is true or `timeout` passes; returns its last value.
// The default bounds a hang, not a pace: a condition that holds on a quiet machine
// within milliseconds may take many seconds on a machine loaded far beyond its
// cores (hot-plug restores, grab threads under the sanitizers).
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Whether thread `tid` of this process sleeps: blocked on a lock or in a wait. A
// test that asserts "still waiting" waits for this first.
bool Sleeps(pid_t tid);

}  // namespace tv::test

#define TV_CHILD_MAIN(name)                                                            \
  static int tv_child_##name(const std::vector<std::string>& args);                    \
  static ::tv::test::ChildRegistrar tv_child_registrar_##name(#name, tv_child_##name); \
  static int tv_child_##name([[maybe_unused]] const std::vector<std::string>& args)
