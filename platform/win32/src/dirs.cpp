#include "win32/dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "file_util.h"
#include "win32/lasterror.h"
#include "win32/winerror.h"

namespace tv {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string();
}

// mkdir -p with mode 0700 for what it creates.
bool MakeDirs(const std::string& path) {
  if (path.empty()) return false;
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// A directory only this user reaches: refused when it is not a directory of this
// user (a link, another user's: ERROR_ACCESS_DENIED), tightened to 0700 when it is
// open to others. A refusal leaves its reason as the last error.
bool MakePrivate(const std::string& dir) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    SetLastError(win32::detail::ErrnoToError(errno, dir));
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if ((st.st_mode & 077) == 0 || chmod(dir.c_str(), 0700) == 0) return true;
  SetLastError(win32::detail::ErrnoToError(errno, dir));
  return false;
}

}  // namespace

std::string StateDir() {
  std::string dir = Env("TESSAVIEW_STATE_DIR");
  if (dir.empty()) {
    std::string base = Env("XDG_CONFIG_HOME");
    if (base.empty()) base = Env("HOME") + "/.config";
    dir = base + "/tessaview";
  }
  MakeDirs(dir);
  return dir;
}

std::string RuntimeDirChoice() {
  std::string dir = Env("TESSAVIEW_RUNTIME_DIR");
  if (dir.empty()) {
    std::string base = Env("XDG_RUNTIME_DIR");
    dir = base.empty() ? "/tmp/tessaview-" + std::to_string(getuid()) : base + "/tessaview";
  }
  return dir;
}

std::string RuntimeDir() {
  const std::string dir = RuntimeDirChoice();
  // Sockets and shared segments live here: nobody else may reach them.
  if (!MakeDirs(dir)) {
    SetLastError(win32::detail::ErrnoToError(errno, dir));
    return {};
  }
  if (!MakePrivate(dir)) return {};
  return dir;
}

std::string PrivateStateDir() {
  std::string dir = StateDir();
  return MakePrivate(dir) ? dir : std::string();
}

}  // namespace tv
