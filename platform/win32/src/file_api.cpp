// Files: CreateFile and the file object, file pointers and sizes, sharing.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>

#include "file_internal.h"
#include "file_util.h"
#include "fork_locks.h"
#include "win32/dirs.h"
#include "win32/file.h"
#include "win32/lasterror.h"
#include "win32/object.h"
#include "win32/winerror.h"

namespace tv::win32 {

// Turns a Windows path into one the host can open. Drive letters become directories under the
// state directory: C:\data\a.txt becomes <state>/c/data/a.txt. Paths without a drive letter keep
// their form apart from the slashes.
std::string HostPath(std::string_view windowsPath) {
  std::string s(windowsPath);
  for (auto& c : s)
    if (c == '\\') c = '/';
  // The kernel's object-manager prefix for DOS paths.
  if (s.rfind("/?\?/", 0) == 0) s.erase(0, 4);
  if (s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':') {
    // Lowered so that C: and c: lead to the same directory.
    std::string drive = tv::StateDir() + "/" + char(std::tolower(static_cast<unsigned char>(s[0])));
    // The result is ignored: the directory usually exists already, and a real failure shows up
    // when the path is used.
    mkdir(drive.c_str(), 0700);
    std::string rest = s.substr(2);
    // A drive-relative name is taken from the root of the drive, as there is no current directory
    // per drive: C:x becomes /x below it.
    if (!rest.empty() && rest[0] != '/') rest.insert(rest.begin(), '/');
    return drive + rest;
  }
  return s;
}

std::string HostPath(std::u16string_view windowsPath) {
  return HostPath(detail::Narrow(windowsPath));
}

bool IsDevicePath(std::u16string_view p) {
  auto sep = [](char16_t c) { return c == u'\\' || c == u'/'; };
  return p.size() >= 4 && sep(p[0]) && sep(p[1]) && (p[2] == u'.' || p[2] == u'?') && sep(p[3]);
}

namespace detail {
namespace {

// Opens are grouped by device and inode, not by name, so two hard links or two spellings of a path
// meet in one entry. A list is used because its iterators survive the removal of other elements.
struct ShareTable {
  tv::Mutex mutex;
  std::map<std::pair<dev_t, ino_t>, std::list<OpenFile>> files TV_GUARDED_BY(mutex);
};

ShareTable& Shares() {
  static ShareTable* t = new ShareTable;  // outlives static destructors
  return *t;
}

tv::Mutex& SharesMutex() {
  return Shares().mutex;
}
[[maybe_unused]] const bool g_sharesForkHook =
    RegisterForkHook(ForkRank::kShares, HoldAcrossFork<SharesMutex>);

// The test runs both ways: each side's access must be granted by the other's share mode. A new
// writer that shares everything still conflicts with an earlier reader that shared reading alone.
bool Conflicts(const OpenFile& a, const OpenFile& b) {
  return (a.read && !(b.share & FILE_SHARE_READ)) || (a.write && !(b.share & FILE_SHARE_WRITE)) ||
         (a.del && !(b.share & FILE_SHARE_DELETE)) || (b.read && !(a.share & FILE_SHARE_READ)) ||
         (b.write && !(a.share & FILE_SHARE_WRITE)) || (b.del && !(a.share & FILE_SHARE_DELETE));
}

}  // namespace

bool ShareRegistration::Register(dev_t dev, ino_t ino, bool read, bool write, bool del,
                                 DWORD share) {
  ShareTable& t = Shares();
  // Held from the check to the insertion, so two conflicting opens cannot both pass.
  tv::MutexLock g(t.mutex);
  auto& list = t.files[{dev, ino}];
  OpenFile mine{read, write, del, share};
  for (const auto& other : list)
    if (Conflicts(mine, other)) {
      if (list.empty()) t.files.erase({dev, ino});
      return false;
    }
  list.push_back(mine);
  key_ = {dev, ino};
  // Remembers the exact element, since several opens may have equal access and share values.
  it_ = std::prev(list.end());
  registered_ = true;
  return true;
}

ShareRegistration::~ShareRegistration() {
  Release();
}

void ShareRegistration::Release() {
  // Calling it twice is harmless. FileObject's destructor releases early, and the destructor of
  // this member then finds nothing left to do.
  if (!registered_) return;
  registered_ = false;
  ShareTable& t = Shares();
  tv::MutexLock g(t.mutex);
  auto found = t.files.find(key_);
  found->second.erase(it_);
  // Empty entries are removed, so the map holds just the files that are open.
  if (found->second.empty()) t.files.erase(found);
}

bool DeleteAllowed(const std::string& hostPath) {
  struct stat st {};
  // A name that cannot be examined has no known open to object; the caller's own delete will
  // report what is wrong.
  if (stat(hostPath.c_str(), &st) != 0) return true;
  return DeleteAllowed(st);
}

bool DeleteAllowed(const struct stat& st) {
  ShareTable& t = Shares();
  tv::MutexLock g(t.mutex);
  auto found = t.files.find({st.st_dev, st.st_ino});
  if (found == t.files.end()) return true;
  // One open without FILE_SHARE_DELETE is enough to forbid the deletion.
  for (const auto& f : found->second)
    if (!(f.share & FILE_SHARE_DELETE)) return false;
  return true;
}

DWORD FileTypeOf(mode_t mode) {
  if (S_ISCHR(mode) || S_ISBLK(mode)) return FILE_TYPE_CHAR;
  if (S_ISFIFO(mode) || S_ISSOCK(mode)) return FILE_TYPE_PIPE;
  return FILE_TYPE_DISK;
}

NTSTATUS ErrorToStatus(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS:
      return STATUS_SUCCESS;
    case ERROR_HANDLE_EOF:
      return STATUS_END_OF_FILE;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return STATUS_DISK_FULL;
    case ERROR_ACCESS_DENIED:
      return STATUS_ACCESS_DENIED;
    case ERROR_INVALID_PARAMETER:
      return STATUS_INVALID_PARAMETER;
    case ERROR_IO_DEVICE:
      return STATUS_IO_DEVICE_ERROR;
    default:
      // Errors without an entry of their own collapse into a general failure, so the exact cause
      // remains in the last error alone.
      return STATUS_UNSUCCESSFUL;
  }
}

}  // namespace detail

namespace {

using detail::ErrnoToError;

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

// Takes ownership of fd, which the destructor closes. The creator sets regular_ and type_
// afterwards, from the result of fstat.
FileObject::FileObject(int fd, std::string path, DWORD access, DWORD flags, bool directory)
    : fd_(fd), path_(std::move(path)), flags_(flags), directory_(directory) {
  readable_ = (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
  writable_ = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
}

FileObject::~FileObject() {
  // Only an open that was granted may delete the file it names; the name goes while
  // the file is still open.
  if ((flags_ & FILE_FLAG_DELETE_ON_CLOSE) && share_.registered()) unlink(path_.c_str());
  // The sharing entry goes before the descriptor: once the file is closed and has no
  // name, a file made next may get its inode number, and must not meet this open.
  share_.Release();
  if (fd_ >= 0) close(fd_);
}

// Common end of Read and Write. The OVERLAPPED is completed on failure too, so whoever waits on it
// wakes up, and the byte count is reported even when an error cut the transfer short.
BOOL FileObject::Finish(LPOVERLAPPED ov, DWORD error, DWORD done, LPDWORD transferred) {
  if (transferred) *transferred = done;
  if (ov) CompleteOverlapped(ov, detail::ErrorToStatus(error), done);
  if (error != ERROR_SUCCESS) return Fail(error);
  return TRUE;
}

BOOL FileObject::Read(LPVOID buffer, DWORD length, LPDWORD transferred, LPOVERLAPPED ov) {
  if (transferred) *transferred = 0;
  if (directory_) return Fail(ERROR_INVALID_FUNCTION);
  if (!readable_) return Fail(ERROR_ACCESS_DENIED);
  // An overlapped handle has no file pointer to go by, so the caller must give the offset.
  if (overlapped() && !ov) return Fail(ERROR_INVALID_PARAMETER);
  if (length && !buffer) return Fail(ERROR_NOACCESS);
  // Keeps the transfer and the pointer move that follows it together, as against other reads,
  // writes and seeks on this object.
  tv::MutexLock g(mutex_);
  auto* p = static_cast<char*>(buffer);
  DWORD done = 0;
  // Joins the two halves: OffsetHigh 1 and Offset 0x10 give 0x100000010.
  off_t offset = ov ? off_t(uint64_t(ov->Offset) | uint64_t(ov->OffsetHigh) << 32) : 0;
  if (ov && overlapped() && length > 0) {
    struct stat st {};
    // An overlapped read starting at or past the end fails with ERROR_HANDLE_EOF, whereas a
    // synchronous one succeeds with 0 bytes.
    if (fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && offset >= st.st_size)
      return Finish(ov, ERROR_HANDLE_EOF, 0, transferred);
  }
  while (done < length) {
    ssize_t n = ov ? pread(fd_, p + done, length - done, offset + done)
                   : read(fd_, p + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Finish(ov, ErrnoToError(errno), done, transferred);
    // End of file after some data is a success with a short count.
    if (n == 0) break;
    done += DWORD(n);
    if (!regular_) break;  // pipes and devices answer with what they have
  }
  // A synchronous handle moves its file pointer past what an OVERLAPPED read read.
  if (ov && !overlapped()) lseek(fd_, offset + done, SEEK_SET);
  return Finish(ov, ERROR_SUCCESS, done, transferred);
}

BOOL FileObject::Write(LPCVOID buffer, DWORD length, LPDWORD transferred, LPOVERLAPPED ov) {
  if (transferred) *transferred = 0;
  if (directory_) return Fail(ERROR_INVALID_FUNCTION);
  if (!writable_) return Fail(ERROR_ACCESS_DENIED);
  if (overlapped() && !ov) return Fail(ERROR_INVALID_PARAMETER);
  if (length && !buffer) return Fail(ERROR_NOACCESS);
  tv::MutexLock g(mutex_);
  const auto* p = static_cast<const char*>(buffer);
  DWORD done = 0;
  off_t offset = 0;
  if (ov) {
    // Both halves set to all ones is the Win32 way to ask for an append, not an actual offset.
    if (ov->Offset == 0xFFFFFFFFu && ov->OffsetHigh == 0xFFFFFFFFu) {
      offset = lseek(fd_, 0, SEEK_END);  // write at the end of file
    } else {
      offset = off_t(uint64_t(ov->Offset) | uint64_t(ov->OffsetHigh) << 32);
    }
  }
  while (done < length) {
    ssize_t n = ov ? pwrite(fd_, p + done, length - done, offset + done)
                   : write(fd_, p + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    // A full disk never passes for success: the caller learns how much went out.
    if (n <= 0) return Finish(ov, ErrnoToError(n < 0 ? errno : ENOSPC), done, transferred);
    done += DWORD(n);
  }
  if (ov && !overlapped()) lseek(fd_, offset + done, SEEK_SET);
  return Finish(ov, ERROR_SUCCESS, done, transferred);
}

BOOL FileObject::WriteGathered(const WriteSegment* segments, DWORD count, LPDWORD transferred) {
  if (transferred) *transferred = 0;
  if (directory_) return Fail(ERROR_INVALID_FUNCTION);
  if (!writable_) return Fail(ERROR_ACCESS_DENIED);
  // There is no OVERLAPPED parameter to take an offset from, so overlapped handles are refused.
  if (overlapped()) return Fail(ERROR_INVALID_PARAMETER);
  tv::MutexLock g(mutex_);
  DWORD done = 0;
  DWORD next = 0;     // the first segment not wholly written
  size_t offset = 0;  // bytes of it already written
  // writev accepts at most IOV_MAX pieces per call; longer lists go out in several rounds of the
  // outer loop.
  iovec batch[IOV_MAX];
  for (;;) {
    int n = 0;
    for (DWORD i = next; i < count && n < IOV_MAX; ++i) {
      // The segment where the last round stopped is resumed part-way; later ones start from their
      // beginning.
      const size_t skip = i == next ? offset : 0;
      if (segments[i].length > skip)
        batch[n++] = {const_cast<char*>(static_cast<const char*>(segments[i].buffer)) + skip,
                      segments[i].length - skip};
    }
    // Nothing left but empty segments, or none at all, so everything is written.
    if (n == 0) break;
    const ssize_t written = writev(fd_, batch, n);
    if (written < 0 && errno == EINTR) continue;
    // A full disk never passes for success: the caller learns how much went out.
    if (written <= 0) {
      if (transferred) *transferred = done;
      return Fail(ErrnoToError(written < 0 ? errno : ENOSPC));
    }
    done += DWORD(written);
    // Advances past what was written. With lengths 4, 0 and 6 and 7 bytes written, it uses up the
    // first two segments and stops in the third with offset 3, where the next batch resumes.
    for (size_t left = size_t(written); left > 0;) {
      const size_t rest = segments[next].length - offset;
      if (left < rest) {
        offset += left;
        break;
      }
      left -= rest;
      ++next;
      offset = 0;
    }
  }
  if (transferred) *transferred = done;
  return TRUE;
}

BOOL FileObject::CancelIo(LPOVERLAPPED ov, bool anyThread) {
  // Nothing of a file object is ever pending.
  if (!ov && !anyThread) return TRUE;
  // No request is waiting that a specific OVERLAPPED or another thread's cancel could match.
  return Fail(ERROR_NOT_FOUND);
}

BOOL FileObject::FlushBuffers() {
  if (!writable_) return Fail(ERROR_ACCESS_DENIED);
  // fsync answers EINVAL for pipes and terminals and EROFS on a read-only file system; there is
  // nothing to flush there, so both count as success.
  if (fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) return Fail(ErrnoToError(errno));
  return TRUE;
}

bool FileObject::Seek(int64_t distance, DWORD method, int64_t* position) {
  tv::MutexLock g(mutex_);
  int64_t base;
  if (method == FILE_BEGIN) {
    base = 0;
  } else if (method == FILE_CURRENT) {
    // Fails on pipes and the like, which have no position; the negative base is caught below with
    // errno still set.
    base = lseek(fd_, 0, SEEK_CUR);
  } else if (method == FILE_END) {
    struct stat st {};
    base = fstat(fd_, &st) == 0 ? st.st_size : -1;
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (base < 0) {
    SetLastError(ErrnoToError(errno));
    return false;
  }
  // The base is not negative here, so adding a negative distance cannot overflow.
  if ((distance < 0 && base + distance < 0)) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return false;
  }
  // Written as a subtraction because the sum itself could overflow.
  if (distance > 0 && base > INT64_MAX - distance) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (lseek(fd_, base + distance, SEEK_SET) < 0) {
    SetLastError(ErrnoToError(errno));
    return false;
  }
  *position = base + distance;
  return true;
}

bool FileObject::Size(int64_t* size) {
  struct stat st {};
  if (fstat(fd_, &st) != 0) {
    SetLastError(ErrnoToError(errno));
    return false;
  }
  *size = st.st_size;
  return true;
}

// Sets the length to the current file pointer. This can also lengthen the file, and the added part
// reads as zeros.
BOOL FileObject::Truncate() {
  if (!writable_) return Fail(ERROR_ACCESS_DENIED);
  tv::MutexLock g(mutex_);
  off_t pos = lseek(fd_, 0, SEEK_CUR);
  if (pos < 0 || ftruncate(fd_, pos) != 0) return Fail(ErrnoToError(errno));
  return TRUE;
}

namespace {

// The shared pointer keeps the object alive for the whole call, even if another thread closes the
// handle meanwhile.
std::shared_ptr<FileObject> FileOf(HANDLE h) {
  auto f = ReferenceHandleAs<FileObject>(h);
  if (!f) SetLastError(ERROR_INVALID_HANDLE);
  return f;
}

HANDLE OpenFile(const std::u16string& name, DWORD access, DWORD share, DWORD disposition,
                DWORD flags) {
  auto failed = [](DWORD e) {
    SetLastError(e);
    return INVALID_HANDLE_VALUE;
  };
  // Device names go to the registered opener before any file rule applies; the disposition is
  // neither checked nor passed on.
  if (IsDevicePath(name)) {
    DeviceOpenFn opener = GetDeviceOpener();
    if (!opener) return failed(ERROR_FILE_NOT_FOUND);
    return opener(name.c_str(), access, share, flags);
  }
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING)
    return failed(ERROR_INVALID_PARAMETER);
  bool read = access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA);
  bool write = access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA);
  bool del = access & (DELETE | GENERIC_ALL);
  if (disposition == TRUNCATE_EXISTING && !write) return failed(ERROR_INVALID_PARAMETER);
  if (name.empty()) return failed(ERROR_PATH_NOT_FOUND);
  std::string path = HostPath(name);

  // No look at the name first: a directory refuses an open for writing (EISDIR:
  // access denied), and any other open of one is told by the fstat below.
  int mode = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  // With append access and no general write right, the kernel puts each write at the end of the
  // file.
  if (write && !(access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA))) mode |= O_APPEND;
  // An open never waits: a FIFO without a writer, or a line without a carrier, would
  // hold the caller for ever. What is opened is told by the fstat below, and waits as
  // its kind does once open.
  mode |= O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // Without data access the descriptor merely names the file: it can be examined with fstat but
  // not read, and opening it does not need read permission on the file.
  if (!read && !write) mode = O_PATH | O_CLOEXEC;
  if (flags & FILE_FLAG_WRITE_THROUGH) mode |= O_DSYNC;
  mode_t perms = (flags & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;

  int fd = -1;
  bool existed = false;
  // Bounds the race in which another process creates and deletes the name between the two opens
  // below.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    if (disposition == CREATE_NEW) {
      fd = open(path.c_str(), mode | O_CREAT | O_EXCL, perms);
      if (fd < 0) return failed(ErrnoToError(errno, path));
    } else if (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) {
      // O_PATH makes the kernel ignore O_CREAT, so creation uses an ordinary read-only open
      // instead.
      int m = (mode & O_PATH) ? O_RDONLY | O_CLOEXEC : mode;
      // Exclusive creation first, then a plain open, tells for certain whether the file was
      // already there, which a single O_CREAT would not.
      fd = open(path.c_str(), m | O_CREAT | O_EXCL, perms);
      if (fd < 0 && errno == EEXIST) {
        existed = true;
        fd = open(path.c_str(), mode);
        if (fd < 0 && errno == ENOENT) continue;  // deleted in between: create again
      }
      if (fd < 0) return failed(ErrnoToError(errno, path));
    } else {
      fd = open(path.c_str(), mode);
      if (fd < 0) return failed(ErrnoToError(errno, path));
      existed = true;
    }
  }
  // The name vanished between the two opens in each of the eight rounds.
  if (fd < 0) return failed(ERROR_SHARING_VIOLATION);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    DWORD e = ErrnoToError(errno);
    close(fd);
    return failed(e);
  }
  if (S_ISDIR(st.st_mode)) {
    close(fd);
    // As on Windows, a directory opens just with backup semantics, and not for writing.
    if (!(flags & FILE_FLAG_BACKUP_SEMANTICS) || write) return failed(ERROR_ACCESS_DENIED);
    // Opened anew because the first descriptor may be an O_PATH one, which cannot list entries.
    fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failed(ErrnoToError(errno, path));
    SetLastError(disposition == OPEN_ALWAYS ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return InsertHandle(std::make_shared<FileObject>(fd, path, access, flags, true));
  }
  // Takes back the non-blocking mode that was needed for the open alone. O_PATH descriptors refuse
  // F_SETFL, so they are left out.
  if (!(mode & O_PATH) && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    DWORD e = ErrnoToError(errno);
    close(fd);
    return failed(e);
  }
  // From here on the object owns fd; an early return closes it through the destructor.
  auto file = std::make_shared<FileObject>(fd, path, access, flags, false);
  file->regular_ = S_ISREG(st.st_mode);
  file->type_ = detail::FileTypeOf(st.st_mode);
  // An open without data access (attributes only) neither checks nor restricts sharing.
  if ((read || write || del) &&
      !file->share_.Register(st.st_dev, st.st_ino, read, write, del, share))
    return failed(ERROR_SHARING_VIOLATION);  // the file object closes fd
  // Truncate only once sharing allowed the open: a refused open must not destroy data.
  if (existed && file->regular_ &&
      (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) && ftruncate(fd, 0) != 0)
    return failed(ErrnoToError(errno));
  // The open succeeded either way; the last error tells the caller whether the file was there
  // before.
  SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)
                   ? ERROR_ALREADY_EXISTS
                   : ERROR_SUCCESS);
  return InsertHandle(std::move(file));
}

}  // namespace
}  // namespace tv::win32

using namespace tv::win32;

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                   HANDLE) {
  if (!lpFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // Security attributes and the template handle are accepted but have no effect.
  return OpenFile(lpFileName, dwDesiredAccess, dwShareMode, dwCreationDisposition,
                  dwFlagsAndAttributes);
}

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                   HANDLE) {
  if (!lpFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return OpenFile(detail::Widen(lpFileName), dwDesiredAccess, dwShareMode, dwCreationDisposition,
                  dwFlagsAndAttributes);
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                     DWORD dwMoveMethod) {
  auto file = FileOf(hFile);
  if (!file) return INVALID_SET_FILE_POINTER;
  // With a high part the low word is taken as unsigned, so high 1 and low 0 mean 4294967296.
  // Without one the distance is signed, and -1 steps back one byte.
  int64_t distance =
      lpDistanceToMoveHigh
          ? int64_t(uint64_t(uint32_t(*lpDistanceToMoveHigh)) << 32 | uint32_t(lDistanceToMove))
          : int64_t(lDistanceToMove);
  if (!lpDistanceToMoveHigh) {
    // The result must fit the 32 bits the caller will look at.
    int64_t now;
    if (dwMoveMethod == FILE_CURRENT && !file->Seek(0, FILE_CURRENT, &now))
      return INVALID_SET_FILE_POINTER;
    int64_t size = 0;
    if (dwMoveMethod == FILE_END && !file->Size(&size)) return INVALID_SET_FILE_POINTER;
    int64_t base = dwMoveMethod == FILE_BEGIN ? 0 : dwMoveMethod == FILE_CURRENT ? now : size;
    // The limit is 0xFFFFFFFE because 0xFFFFFFFF is the failure value. An unknown move method
    // passes through and is refused by Seek.
    if (dwMoveMethod <= FILE_END && base + distance > int64_t(0xFFFFFFFE)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_SET_FILE_POINTER;
    }
  }
  int64_t position;
  if (!file->Seek(distance, dwMoveMethod, &position)) return INVALID_SET_FILE_POINTER;
  if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = LONG(uint64_t(position) >> 32);
  DWORD low = DWORD(uint64_t(position));
  // A position such as 0x1FFFFFFFF has a low half equal to the failure value; the cleared last
  // error lets the caller tell it from a failure.
  if (low == INVALID_SET_FILE_POINTER) SetLastError(ERROR_SUCCESS);
  return low;
}

BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                      DWORD dwMoveMethod) {
  auto file = FileOf(hFile);
  if (!file) return FALSE;
  int64_t position;
  if (!file->Seek(liDistanceToMove.QuadPart, dwMoveMethod, &position)) return FALSE;
  if (lpNewFilePointer) lpNewFilePointer->QuadPart = position;
  return TRUE;
}

DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
  auto file = FileOf(hFile);
  int64_t size;
  if (!file || !file->Size(&size)) return INVALID_FILE_SIZE;
  if (lpFileSizeHigh) *lpFileSizeHigh = DWORD(uint64_t(size) >> 32);
  DWORD low = DWORD(uint64_t(size));
  // Same ambiguity as in SetFilePointer: a size whose low half is 0xFFFFFFFF is told from a
  // failure by the cleared last error.
  if (low == INVALID_FILE_SIZE) SetLastError(ERROR_SUCCESS);
  return low;
}

BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
  auto file = FileOf(hFile);
  int64_t size;
  if (!file || !file->Size(&size)) return FALSE;
  // The handle is checked before the pointer, so a call with both wrong reports the handle.
  if (!lpFileSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  lpFileSize->QuadPart = size;
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE hFile) {
  // Looks up the wider IoObject, so objects other than files answer with their own flush.
  auto obj = ReferenceHandleAs<IoObject>(hFile);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return obj->FlushBuffers();
}

DWORD GetFileType(HANDLE hFile) {
  auto object = ReferenceHandle(hFile);
  if (!object) return FILE_TYPE_UNKNOWN;  // ERROR_INVALID_HANDLE set
  const auto* file = dynamic_cast<const FileObject*>(object.get());
  // FILE_TYPE_UNKNOWN together with ERROR_SUCCESS means a valid handle whose type is not known, as
  // for objects that are not files.
  SetLastError(ERROR_SUCCESS);
  return file != nullptr ? file->type_ : FILE_TYPE_UNKNOWN;
}

BOOL SetEndOfFile(HANDLE hFile) {
  auto file = FileOf(hFile);
  // FileOf has already set the last error when there is no file.
  return file ? file->Truncate() : FALSE;
}
