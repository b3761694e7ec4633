// Saves and reads of files a user names: the one save routine and the one bounded
// reader of the layer (win32/file.h).
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <new>
#include <set>
#include <string>
#include <utility>

#include "file_internal.h"
#include "file_util.h"
#include "win32/file.h"
#include "win32/lasterror.h"
#include "win32/object.h"
#include "win32/sync.h"
#include "win32/thread_safety.h"
#include "win32/threadpool.h"
#include "win32/winerror.h"

namespace tv::win32 {

struct FileSave::State {
  std::string target;     // the host path the save writes
  std::string temporary;  // the file beside it, renamed over it at commit
  bool flush = false;
  int replacedFd = -1;  // the file being replaced, held from the look at it to its release
  int besideFd = -1;    // the new file's descriptor, owned by the save's handle
  // The target's open for writing, for the life of the save: other opens of this
  // process meet it as they would meet a direct write's.
  detail::ShareRegistration targetShare;
};

namespace detail {
namespace {

// The end of the chain of symbolic links that `path` starts; `path` itself when it
// is no link (or cannot be read as one: the open that follows reports why). A link
// to nowhere gives the name it points at.
std::string ResolveLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {  // the kernel's own limit on a path's links
    char buf[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    if (n <= 0 || size_t(n) == sizeof buf) return path;
    std::string link(buf, size_t(n));
    if (link[0] != '/') {
      const size_t slash = path.find_last_of('/');
      if (slash != std::string::npos) link.insert(0, path, 0, slash + 1);
    }
    path = std::move(link);
  }
  return path;  // the open answers the loop
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The name of a save's new content beside its target: the writer's process id and
// a count of its own.
std::string BesideName(long pid, unsigned count) {
  char name[48];
  std::snprintf(name, sizeof name, ".tv-save-%ld-%u.tmp", pid, count);
  return name;
}

// A save's new file carries this mark from the moment its writer holds it locked
// until just before it takes the target's name: a file without it was not made by
// a save, or not left by one.
constexpr char kSaveMark[] = "user.tessaview.save";

// Whether another open file description holds a lock on the file of `fd`: a living
// writer's save. True when the kernel cannot tell.
bool LockedElsewhere(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;
  return fl.l_type != F_UNLCK;
}

// Removes from `folder` the files of saves whose writer ended (killed between
// making its file and the rename), once per folder and process: at its first save
// beside a file there. A file is removed only when it bears a save's mark and no
// writer holds its lock: a file of the user's with a look-alike name, a writer in
// another PID namespace or on another machine keep theirs.
void RemoveAbandonedSaves(const std::string& folder) {
  static tv::Mutex mutex;
  static auto* cleared TV_PT_GUARDED_BY(mutex) = new std::set<std::string>;
  {
    tv::MutexLock hold(mutex);
    if (!cleared->insert(folder).second) return;
  }
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    long pid = 0;
    unsigned count = 0;
    if (std::sscanf(entry->d_name, ".tv-save-%ld-%u.tmp", &pid, &count) != 2) continue;
    if (BesideName(pid, count) != entry->d_name) continue;
    // Only a regular file is opened: the open of a device may act.
    struct stat named {
    }, st{}, now{};
    if (fstatat(dirfd(dir), entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(named.st_mode))
      continue;
    const int fd = openat(dirfd(dir), entry->d_name,
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    char mark[2];
    const bool abandoned = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                           fgetxattr(fd, kSaveMark, mark, sizeof mark) == 1 && mark[0] == '1' &&
                           !LockedElsewhere(fd);
    // The name still the file looked at: names of saves are never made twice.
    if (abandoned && fstatat(dirfd(dir), entry->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == st.st_dev && now.st_ino == st.st_ino)
      unlinkat(dirfd(dir), entry->d_name, 0);
    close(fd);
  }
  closedir(dir);
}

// Takes the save's lock on its new file, marks it as a save's and gives it the mode
// and owner of `like` (nullptr: those it was made with). Owner first: a change of
// owner clears the set-id bits the mode then restores. A file system without
// extended attributes keeps the file unmarked: a save that leaves it then leaves it
// for the user.
bool HoldAndMark(int fd, const struct stat* like) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  struct stat ts {};
  return fcntl(fd, F_OFD_SETLK, &fl) == 0 &&
         (fsetxattr(fd, kSaveMark, "1", 1, 0) == 0 || errno == ENOTSUP || errno == EPERM ||
          errno == EACCES) &&
         (!like || (fstat(fd, &ts) == 0 &&
                    ((ts.st_uid == like->st_uid && ts.st_gid == like->st_gid) ||
                     fchown(fd, like->st_uid, like->st_gid) == 0) &&
                    ((ts.st_mode & 07777) == (like->st_mode & 07777) ||
                     fchmod(fd, like->st_mode & 07777) == 0)));
}

// Gives the unnamed file `fd` the name `name`; false with errno when it cannot.
bool LinkUnnamed(int fd, const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno != ENOENT) return false;  // no /proc here: the call that needs a capability
  return linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0;
}

// A new file beside `target` holding nothing yet, with the mode and owner that `like`
// gives (nullptr: a new name's, as the umask leaves it); -1 with errno when the
// folder or the owner does not allow it. The file is made without a name, held
// and marked, and only then named: a writer killed at any point leaves nothing, or
// a marked file the next save there removes. Where the file system cannot make a
// file without a name, it is named first, made for this user alone until it is
// held and marked.
int OpenBeside(const std::string& target, const struct stat* like, std::string* temporary) {
  // Another user's file (one in a sticky folder, say, which only its owner may
  // replace) is kept by the owner change failing for all but root.
  const std::string folder = FolderOf(target);
  RemoveAbandonedSaves(folder);
  static std::atomic<uint32_t> counter{0};
  const mode_t mode = like ? 0600 : 0666;
  int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_NOCTTY | O_CLOEXEC, mode);
  if (fd >= 0) {
    if (!HoldAndMark(fd, like)) {
      const int error = errno;
      close(fd);
      errno = error;
      return -1;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string name = folder + "/" + BesideName(long(getpid()), counter++);
      if (LinkUnnamed(fd, name)) {
        *temporary = name;
        return fd;
      }
      if (errno != EEXIST) break;
    }
    close(fd);  // it could not be named (no /proc, say): named first, below
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return -1;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = folder + "/" + BesideName(long(getpid()), counter++);
    fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return -1;
    if (HoldAndMark(fd, like)) {
      *temporary = name;
      return fd;
    }
    const int error = errno;
    unlink(name.c_str());
    close(fd);
    errno = error;
    return -1;
  }
  errno = EEXIST;
  return -1;
}

HANDLE HandleOf(int fd, const std::string& path) {
  return InsertHandle(std::make_shared<FileObject>(fd, path, GENERIC_WRITE, 0, false));
}

// Files replaced by saves are let go on a worker of the layer's pool: the close of
// the last reference to a file without a name frees its blocks, and ext4 on a disk
// mounted with discard waits there for the device (0.6 - 1 ms for a 0.8 MB file).
// A save that replaces a file first waits for the releases before it, so a series
// never holds the space of more old files at once than a rename over each would.
// Thread-safe; a child forked while a release was under way does not wait for it.
class Releases {
 public:
  void Add(int fd) {
    owner_.store(getpid(), std::memory_order_relaxed);
    pending_.fetch_add(1, std::memory_order_relaxed);
    if (!QueueUserWorkItem(&Releases::Run, reinterpret_cast<void*>(intptr_t{fd}), 0)) Done(fd);
  }
  void Wait() {
    if (pending_.load(std::memory_order_acquire) == 0 ||
        owner_.load(std::memory_order_relaxed) != getpid())
      return;
    for (int n; (n = pending_.load(std::memory_order_acquire)) > 0;) pending_.wait(n);
  }

 private:
  static DWORD WINAPI Run(void* fd);
  void Done(int fd) {
    close(fd);
    pending_.fetch_sub(1, std::memory_order_release);
    pending_.notify_all();
  }
  std::atomic<int> pending_{0};
  std::atomic<pid_t> owner_{0};
};

Releases& TheReleases() {
  static Releases* releases = new Releases;  // never destroyed: a worker may use it at exit
  return *releases;
}

DWORD WINAPI Releases::Run(void* fd) {
  TheReleases().Done(int(reinterpret_cast<intptr_t>(fd)));
  return 0;
}

}  // namespace

// Opens the save of the host path `path` (FileSave's rules); INVALID_HANDLE_VALUE
// with the last error when it is refused.
HANDLE OpenSave(const std::string& path, FileSave::State* s) {
  const auto refused = [](DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  };
  // A name made or removed between the looks below is looked at again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    s->target = ResolveLinks(path);
    const char* target = s->target.c_str();
    struct stat st {};
    // Told before any open: an open of a FIFO or a device may wait or act.
    if (stat(target, &st) == 0 && !S_ISREG(st.st_mode)) return refused(ERROR_ACCESS_DENIED);
    int fd = open(target, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // A new name: it is given at commit, so a save that fails or is given up
      // leaves the name as it found it, whoever saved it meanwhile.
      const int beside = OpenBeside(s->target, nullptr, &s->temporary);
      if (beside < 0) return refused(ErrnoToError(errno, s->target));
      s->besideFd = beside;
      return HandleOf(beside, s->temporary);
    }
    if (fd < 0 && errno == ENXIO) return refused(ERROR_ACCESS_DENIED);  // became a FIFO
    if (fd < 0) return refused(ErrnoToError(errno, s->target));
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return refused(ERROR_ACCESS_DENIED);
    }
    if (!s->targetShare.Register(st.st_dev, st.st_ino, false, true, false, FILE_SHARE_READ)) {
      close(fd);
      return refused(ERROR_SHARING_VIOLATION);
    }
    if (st.st_nlink == 0) {  // removed since the open
      close(fd);
      s->targetShare.Release();
      continue;
    }
    if (st.st_nlink == 1) {
      TheReleases().Wait();
      const int beside = OpenBeside(s->target, &st, &s->temporary);
      if (beside >= 0) {
        s->replacedFd = fd;
        s->besideFd = beside;
        return HandleOf(beside, s->temporary);
      }
    }
    // In place: another name of the file, or a folder that lets this user write the
    // file but not make one beside it.
    if (ftruncate(fd, 0) != 0 || fcntl(fd, F_SETFL, 0) != 0) {
      const DWORD error = ErrnoToError(errno);
      close(fd);
      s->targetShare.Release();
      return refused(error);
    }
    return HandleOf(fd, s->target);
  }
  return refused(ERROR_SHARING_VIOLATION);
}

void AbandonSave(FileSave::State* s, HANDLE* handle) {
  const DWORD error = GetLastError();
  // The new file goes while its lock still tells it is no one else's to remove.
  if (!s->temporary.empty()) unlink(s->temporary.c_str());
  if (*handle != INVALID_HANDLE_VALUE) CloseHandle(std::exchange(*handle, INVALID_HANDLE_VALUE));
  if (s->replacedFd >= 0) close(std::exchange(s->replacedFd, -1));  // it keeps its name
  s->temporary.clear();
  s->targetShare.Release();
  SetLastError(error);
}

BOOL CommitSave(FileSave::State* s, HANDLE* handle) {
  if (*handle == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  DWORD error = ERROR_SUCCESS;
  if (s->flush && !FlushFileBuffers(*handle)) error = GetLastError();
  // The rename drops the old file's name only: the save still holds it, and lets it
  // go after (Releases). The new file is renamed while its handle, and with it the
  // lock that keeps it from another program's clean-up, is still open; the mark
  // of a save in progress goes once the file has the target's name, where no
  // clean-up looks.
  if (error == ERROR_SUCCESS && !s->temporary.empty()) {
    if (rename(s->temporary.c_str(), s->target.c_str()) != 0) {
      error = ErrnoToError(errno, s->target);
    } else {
      s->temporary.clear();
      fremovexattr(s->besideFd, kSaveMark);
    }
  }
  CloseHandle(std::exchange(*handle, INVALID_HANDLE_VALUE));
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    AbandonSave(s, handle);
    return FALSE;
  }
  if (s->replacedFd >= 0) TheReleases().Add(std::exchange(s->replacedFd, -1));
  s->temporary.clear();
  s->targetShare.Release();
  return TRUE;
}

DWORD SaveContents(const std::string& path, std::string_view bytes, DWORD flags) {
  FileSave::State s;
  s.flush = (flags & FileSave::kFlush) != 0;
  HANDLE h = OpenSave(path, &s);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  for (size_t done = 0; done < bytes.size();) {
    const DWORD chunk = DWORD(std::min<size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, bytes.data() + done, chunk, &written, nullptr)) {
      const DWORD error = GetLastError();
      AbandonSave(&s, &h);
      return error;
    }
    done += written;
  }
  return CommitSave(&s, &h) ? ERROR_SUCCESS : GetLastError();
}

DWORD SaveSettingsFile(const std::string& path, std::string_view bytes) {
  if (bytes.size() > kLargestSettingsFile) return ERROR_FILE_TOO_LARGE;
  return SaveContents(path, bytes, FileSave::kFlush);
}

DWORD ReadBounded(const std::string& path, uint64_t maxBytes, std::string* out) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return ErrnoToError(errno, path);
  DWORD error = ERROR_SUCCESS;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error = ErrnoToError(errno);
  } else if (!S_ISREG(st.st_mode)) {
    error = ERROR_ACCESS_DENIED;
  } else if (uint64_t(st.st_size) > maxBytes) {
    error = ERROR_FILE_TOO_LARGE;
  } else {
    try {
      std::string bytes;
      bytes.reserve(size_t(st.st_size));
      char buf[65536];
      for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          error = ErrnoToError(errno);
          break;
        }
        if (n == 0) break;
        if (uint64_t(n) > maxBytes - bytes.size()) {  // it grew since the fstat
          error = ERROR_FILE_TOO_LARGE;
          break;
        }
        bytes.append(buf, size_t(n));
      }
      if (error == ERROR_SUCCESS) *out = std::move(bytes);
    } catch (const std::bad_alloc&) {
      error = ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  close(fd);
  return error;
}

}  // namespace detail

FileSave::FileSave(std::u16string_view name, DWORD flags) : state_(std::make_unique<State>()) {
  state_->flush = (flags & kFlush) != 0;
  if (name.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return;
  }
  if (IsDevicePath(name)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return;
  }
  handle_ = detail::OpenSave(HostPath(name), state_.get());
}

FileSave::~FileSave() {
  Abandon();
}

void FileSave::Abandon() {
  detail::AbandonSave(state_.get(), &handle_);
}

BOOL FileSave::Commit() {
  return detail::CommitSave(state_.get(), &handle_);
}

DWORD SaveFileContents(std::u16string_view name, std::string_view bytes, DWORD flags) {
  if (name.empty()) return ERROR_PATH_NOT_FOUND;
  if (IsDevicePath(name)) return ERROR_ACCESS_DENIED;
  return detail::SaveContents(HostPath(name), bytes, flags);
}

DWORD ReadFileBounded(std::u16string_view name, uint64_t maxBytes, std::string* bytes) {
  if (name.empty()) return ERROR_PATH_NOT_FOUND;
  if (IsDevicePath(name)) return ERROR_ACCESS_DENIED;
  return detail::ReadBounded(HostPath(name), maxBytes, bytes);
}

}  // namespace tv::win32
