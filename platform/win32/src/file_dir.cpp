// Attributes, directories, deletion and renaming, searching, current and
// temporary directories, FindFirstFile enumeration.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "file_internal.h"
#include "file_util.h"
#include "win32/file.h"
#include "win32/lasterror.h"
#include "win32/object.h"
#include "win32/winerror.h"

namespace tv::win32 {
namespace {

using detail::ErrnoToError;
using detail::FoldChar;
using detail::Narrow;
using detail::Widen;

// The result is zero, so CopyToBuffer can also return it as the length that means failure.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// One second and 250 ns after the Unix epoch gives 10000000 + 2 + 116444736000000000; the
// remainder below 100 ns is dropped. The low DWORD comes from plain truncation and the shift
// supplies the high one.
FILETIME ToFileTime(const timespec& t) {
  // 100 ns units since 1601-01-01.
  uint64_t v = uint64_t(t.tv_sec) * 10000000ull + uint64_t(t.tv_nsec) / 100 + 116444736000000000ull;
  return FILETIME{DWORD(v), DWORD(v >> 32)};
}

DWORD AttributesOf(const struct stat& st, const std::string& name) {
  // Directories return early, so one without write permission is not reported as read-only.
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  DWORD a = 0;
  // This looks at the owner's write bit, not at what the calling user may do. A regular file of
  // mode 0444 gives READONLY; one of mode 0644 sets no bit and falls through to ARCHIVE.
  if (!(st.st_mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
  if (!S_ISREG(st.st_mode)) a |= FILE_ATTRIBUTE_DEVICE;
  (void)name;
  return a ? a : FILE_ATTRIBUTE_ARCHIVE;
}

// Copies `s` into a caller's buffer by the Get*Directory rules: the length
// without terminator on success, the size needed with it when too small.
DWORD CopyToBuffer(const std::u16string& s, DWORD n, LPWSTR buffer) {
  if (s.size() + 1 > 0xFFFFFFFFull) return Fail(ERROR_FILENAME_EXCED_RANGE);
  // For "/tmp/" (5 units) a buffer of 5 returns 6 and stays untouched, while a buffer of 6 is
  // filled and returns 5. Callers tell the two cases apart by comparing the result with the
  // string's length.
  if (!buffer || n < s.size() + 1) return DWORD(s.size() + 1);
  memcpy(buffer, s.data(), s.size() * 2);
  buffer[s.size()] = 0;
  return DWORD(s.size());
}

bool Exists(const std::string& path, struct stat* st) {
  return stat(path.c_str(), st) == 0;
}

// Case-insensitive `*`/`?` matching; "*.*" matches every name, as on Windows.
bool Match(std::u16string_view pattern, std::u16string_view name) {
  if (pattern == u"*.*") pattern = u"*";
  // starP is the position of the latest star and starN the place in the name where its run
  // currently ends. On a mismatch the star takes one more character and matching resumes after it.
  // With "a*b" on "acab", the star first takes nothing, then "c", then "ca", after which "b"
  // matches.
  size_t p = 0, n = 0, starP = std::u16string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' || FoldChar(pattern[p]) == FoldChar(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      starP = p++;
      starN = n;
    } else if (starP != std::u16string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  // Trailing stars may stand for nothing, so "a*" matches "a"; other pattern characters left over
  // make the match fail.
  return p == pattern.size();
}

// Snapshot of a directory's matching entries, taken by FindFirstFile.
// Thread-bound: one enumeration per handle.
class FindObject : public KernelObject {
 public:
  // Filled and sorted before the handle exists and not changed afterwards, so files made or
  // removed later don't disturb a running enumeration.
  std::vector<WIN32_FIND_DATAW> entries;
  // Index of the entry the next FindNextFileW call hands out.
  size_t next = 0;
};

void Fill(const std::string& dir, const std::u16string& name, WIN32_FIND_DATAW* out) {
  // The zeroes also terminate cFileName, since the copy below brings no terminator. This relies on
  // FindFirstFileW dropping names of MAX_PATH units or more.
  memset(out, 0, sizeof *out);
  struct stat st {};
  std::string full = dir + "/" + Narrow(name);
  // A symbolic link is described by its target; lstat is the fallback for a link whose target
  // can't be reached, which then describes the link itself.
  if (stat(full.c_str(), &st) != 0 && lstat(full.c_str(), &st) != 0) return;
  out->dwFileAttributes = AttributesOf(st, full);
  out->ftCreationTime = ToFileTime(st.st_ctim);
  out->ftLastAccessTime = ToFileTime(st.st_atim);
  out->ftLastWriteTime = ToFileTime(st.st_mtim);
  // Directories keep the zero size left by memset.
  if (!S_ISDIR(st.st_mode)) {
    out->nFileSizeHigh = DWORD(uint64_t(st.st_size) >> 32);
    out->nFileSizeLow = DWORD(uint64_t(st.st_size));
  }
  memcpy(out->cFileName, name.data(), name.size() * 2);
}

// Reads the whole source into memory before touching the destination, so an unreadable or
// non-regular source leaves the destination as it was. MoveFileExW deletes the source once this
// returns true, so each failure after the open must return false.
bool CopyFileContents(const std::string& from, const std::string& to, DWORD* error) {
  std::string data;
  if ((*error = detail::ReadBounded(from, UINT64_MAX, &data)) != ERROR_SUCCESS) return false;
  int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    *error = ErrnoToError(errno, to);
    return false;
  }
  size_t done = 0;
  // A write may take fewer bytes than asked, so the loop continues from what was accepted. A
  // result of zero is treated as a full disk, as retrying it could loop forever.
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = ErrnoToError(n < 0 ? errno : ENOSPC);
      close(fd);
      unlink(to.c_str());
      return false;
    }
    done += size_t(n);
  }
  // Some file systems report a delayed write error at close. Ignoring it would let the caller
  // delete the source of an incomplete copy.
  if (close(fd) != 0) {
    *error = ErrnoToError(errno);
    unlink(to.c_str());
    return false;
  }
  return true;
}

}  // namespace
}  // namespace tv::win32

using namespace tv::win32;

DWORD GetFileAttributesW(LPCWSTR lpFileName) {
  if (!lpFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  std::string path = HostPath(std::u16string_view(lpFileName));
  struct stat st {};
  // This follows symbolic links, so a link to nowhere is reported as an error here, although
  // DeleteFileW can still remove it.
  if (!Exists(path, &st)) {
    SetLastError(ErrnoToError(errno, path));
    return INVALID_FILE_ATTRIBUTES;
  }
  return AttributesOf(st, path);
}

DWORD GetFileAttributesA(LPCSTR lpFileName) {
  if (!lpFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  // The widened temporary lives until the call returns, so its pointer stays valid throughout.
  return GetFileAttributesW(Widen(lpFileName).c_str());
}

BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES) {
  if (!lpPathName || !*lpPathName) return Fail(ERROR_PATH_NOT_FOUND);
  // Trailing slashes are trimmed below, but a lone "/" is kept: "/tmp/a//" becomes "/tmp/a".
  std::string path = HostPath(std::u16string_view(lpPathName));
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (mkdir(path.c_str(), 0777) != 0) {
    if (errno == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
    // For mkdir, ENOENT means that a parent folder is missing, hence a path error instead of a
    // file error.
    return Fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrnoToError(errno, path));
  }
  return TRUE;
}

BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES sa) {
  if (!lpPathName) return Fail(ERROR_PATH_NOT_FOUND);
  return CreateDirectoryW(Widen(lpPathName).c_str(), sa);
}

BOOL RemoveDirectoryW(LPCWSTR lpPathName) {
  if (!lpPathName) return Fail(ERROR_PATH_NOT_FOUND);
  std::string path = HostPath(std::u16string_view(lpPathName));
  if (rmdir(path.c_str()) != 0)
    return Fail(errno == ENOTDIR ? ERROR_DIRECTORY : ErrnoToError(errno, path));
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR lpFileName) {
  if (!lpFileName) return Fail(ERROR_PATH_NOT_FOUND);
  std::string path = HostPath(std::u16string_view(lpFileName));
  struct stat st {};
  // lstat looks at the name itself, so a link to a directory is not refused as a directory, and
  // unlink removes the link, not its target.
  if (lstat(path.c_str(), &st) != 0) return Fail(ErrnoToError(errno, path));
  if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  // The kernel would unlink a file that is still open, so the share modes of open handles must be
  // checked here first.
  if (!detail::DeleteAllowed(path)) return Fail(ERROR_SHARING_VIOLATION);
  if (unlink(path.c_str()) != 0) return Fail(ErrnoToError(errno, path));
  return TRUE;
}

BOOL DeleteFileA(LPCSTR lpFileName) {
  if (!lpFileName) return Fail(ERROR_PATH_NOT_FOUND);
  return DeleteFileW(Widen(lpFileName).c_str());
}

BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
  if (!lpExistingFileName || !lpNewFileName) return Fail(ERROR_INVALID_PARAMETER);
  if (dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT) return Fail(ERROR_NOT_SUPPORTED);
  std::string from = HostPath(std::u16string_view(lpExistingFileName));
  std::string to = HostPath(std::u16string_view(lpNewFileName));
  struct stat src {
  }, dst{};
  // The sharing of a name that is no link is looked up from its lstat: no second look.
  const auto deleteAllowed = [](const std::string& path, const struct stat& st) {
    return S_ISLNK(st.st_mode) ? detail::DeleteAllowed(path) : detail::DeleteAllowed(st);
  };
  if (lstat(from.c_str(), &src) != 0) return Fail(ErrnoToError(errno, from));
  if (!deleteAllowed(from, src)) return Fail(ERROR_SHARING_VIOLATION);
  // lstat makes a dangling link count as an existing target too, which then needs
  // MOVEFILE_REPLACE_EXISTING.
  bool targetExists = lstat(to.c_str(), &dst) == 0;
  if (targetExists) {
    if (!(dwFlags & MOVEFILE_REPLACE_EXISTING)) return Fail(ERROR_ALREADY_EXISTS);
    if (S_ISDIR(dst.st_mode) || S_ISDIR(src.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    if (!deleteAllowed(to, dst)) return Fail(ERROR_SHARING_VIOLATION);
  }
  // RENAME_NOREPLACE closes the gap after the lstat: if another process creates the target
  // meanwhile, the kernel answers EEXIST and the move fails without overwriting it.
  int rc = targetExists ? rename(from.c_str(), to.c_str())
                        : renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  // EINVAL can mean that the file system doesn't support the flag, so a plain rename is tried. If
  // the move itself was invalid, such as a folder into its own subfolder, the second call fails as
  // well.
  if (rc != 0 && errno == EINVAL && !targetExists) rc = rename(from.c_str(), to.c_str());
  if (rc == 0) {
    if (dwFlags & MOVEFILE_WRITE_THROUGH) sync();
    return TRUE;
  }
  if (errno == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
  // EXDEV is the one error that goes on to the copy; rename can't cross file systems.
  if (errno != EXDEV) return Fail(ErrnoToError(errno, to));
  if (!(dwFlags & MOVEFILE_COPY_ALLOWED) || S_ISDIR(src.st_mode))
    return Fail(ERROR_NOT_SAME_DEVICE);
  DWORD error;
  if (!CopyFileContents(from, to, &error)) return Fail(error);
  unlink(from.c_str());
  return TRUE;
}

BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName) {
  // Without the replace flag an existing target makes the move fail, while a move to another file
  // system may fall back to copying.
  return MoveFileExW(lpExistingFileName, lpNewFileName, MOVEFILE_COPY_ALLOWED);
}

DWORD SearchPathW(LPCWSTR lpPath, LPCWSTR lpFileName, LPCWSTR lpExtension, DWORD nBufferLength,
                  LPWSTR lpBuffer, LPWSTR* lpFilePart) {
  if (!lpFileName || !*lpFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string name = Narrow(lpFileName);
  for (auto& c : name)
    if (c == '\\') c = '/';
  // Without a slash, npos + 1 wraps to 0 and the whole name is the base. Looking at the base alone
  // keeps dots in folders out of the test: "logs.d/app" with ".txt" becomes "logs.d/app.txt".
  std::string base = name.substr(name.find_last_of('/') + 1);
  if (lpExtension && base.find('.') == std::string::npos) name += Narrow(lpExtension);

  std::vector<std::string> dirs;
  bool hasDir = name.find('/') != std::string::npos || (name.size() > 1 && name[1] == ':');
  if (hasDir) {
    // The empty entry makes the loop below pass the name itself to HostPath, so no search folders
    // are tried.
    dirs.push_back("");
  } else if (lpPath) {
    std::string list = Narrow(lpPath);
    size_t start = 0;
    // The last segment sets start to size + 1, which ends the loop. Empty segments are skipped:
    // "a;;b" yields two folders.
    while (start <= list.size()) {
      size_t end = list.find(';', start);
      if (end == std::string::npos) end = list.size();
      if (end > start) dirs.push_back(HostPath(std::string_view(list).substr(start, end - start)));
      start = end + 1;
    }
  } else {
    // Without a caller's list the order is the executable's folder, the current directory, then
    // PATH, split at colons in the host's manner. The first hit wins, so this order matters.
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
      // readlink writes no terminator, so the string is built from the returned length.
      std::string e(exe, size_t(n));
      dirs.push_back(e.substr(0, e.find_last_of('/')));
    }
    dirs.push_back(".");
    if (const char* path = getenv("PATH")) {
      std::string list = path;
      size_t start = 0;
      while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        if (end > start) dirs.push_back(list.substr(start, end - start));
        start = end + 1;
      }
    }
  }
  for (const auto& dir : dirs) {
    std::string candidate = dir.empty() ? HostPath(std::string_view(name)) : dir + "/" + name;
    struct stat st {};
    // Directories are found too, as on Windows: callers look up log directories so.
    if (stat(candidate.c_str(), &st) != 0) continue;
    char resolved[PATH_MAX];
    if (realpath(candidate.c_str(), resolved)) candidate = resolved;
    std::u16string wide = Widen(candidate);
    DWORD r = CopyToBuffer(wide, nBufferLength, lpBuffer);
    // Equality means the path was copied; a short buffer returns one more and lpFilePart stays
    // unset. In "/usr/lib/a.txt" the last slash is at 8, so the file part starts at 9.
    if (r == wide.size() && lpFilePart) *lpFilePart = lpBuffer + (wide.find_last_of(u'/') + 1);
    return r;
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return 0;
}

DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer) {
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) {
    SetLastError(ErrnoToError(errno));
    return 0;
  }
  return CopyToBuffer(Widen(cwd), nBufferLength, lpBuffer);
}

BOOL SetCurrentDirectoryW(LPCWSTR lpPathName) {
  if (!lpPathName) return Fail(ERROR_INVALID_PARAMETER);
  std::string path = HostPath(std::u16string_view(lpPathName));
  // The working directory belongs to the process, so this changes how relative paths resolve in
  // its other threads too.
  if (chdir(path.c_str()) != 0) return Fail(ErrnoToError(errno, path));
  return TRUE;
}

DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer) {
  const char* env = getenv("TMPDIR");
  // An empty TMPDIR counts as unset, which also guarantees that back() below has a character to
  // read.
  std::string dir = env && *env ? env : "/tmp";
  if (dir.back() != '/') dir += '/';
  return CopyToBuffer(Widen(dir), nBufferLength, lpBuffer);
}

HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
  if (!lpFileName || !lpFindFileData) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string path = HostPath(std::u16string_view(lpFileName));
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::u16string pattern = Widen(slash == std::string::npos ? path : path.substr(slash + 1));
  DIR* d = opendir(dir.c_str());
  if (!d) {
    SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrnoToError(errno));
    return INVALID_HANDLE_VALUE;
  }
  std::vector<std::u16string> names;
  // A path ending in a slash leaves no pattern, so it reports that no file was found.
  if (!pattern.empty()) {
    while (dirent* e = readdir(d)) {
      std::u16string name = Widen(e->d_name);
      if (name.size() < MAX_PATH && Match(pattern, name)) names.push_back(std::move(name));
    }
  }
  closedir(d);
  if (names.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // readdir gives no useful order; sorting by folded name makes the enumeration independent of it
  // and of letter case.
  std::sort(names.begin(), names.end(), [](const std::u16string& a, const std::u16string& b) {
    return detail::FoldCase(a) < detail::FoldCase(b);
  });
  auto find = std::make_shared<FindObject>();
  find->entries.resize(names.size());
  for (size_t i = 0; i < names.size(); ++i) Fill(dir, names[i], &find->entries[i]);
  *lpFindFileData = find->entries[0];
  // Entry 0 has just been handed out, so FindNextFileW continues at 1.
  find->next = 1;
  SetLastError(ERROR_SUCCESS);
  return InsertHandle(std::move(find));
}

BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
  auto find = ReferenceHandleAs<FindObject>(hFindFile);
  if (!find) return Fail(ERROR_INVALID_HANDLE);
  if (!lpFindFileData) return Fail(ERROR_INVALID_PARAMETER);
  // The index stays at the end, so repeated calls keep reporting ERROR_NO_MORE_FILES.
  if (find->next >= find->entries.size()) return Fail(ERROR_NO_MORE_FILES);
  *lpFindFileData = find->entries[find->next++];
  return TRUE;
}

BOOL FindClose(HANDLE hFindFile) {
  auto find = ReferenceHandleAs<FindObject>(hFindFile);
  // The lookup as a FindObject comes first, so a handle that fails it is not removed from here.
  if (!find || !RemoveHandle(hFindFile)) return Fail(ERROR_INVALID_HANDLE);
  return TRUE;
}
