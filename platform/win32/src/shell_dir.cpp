// SHCreateDirectoryEx: CreateDirectory for a whole path, with the shell's results.
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "file_util.h"
#include "win32/file.h"
#include "win32/lasterror.h"
#include "win32/shell.h"
#include "win32/winerror.h"

namespace {

// Hands the code back both as the return value and as the last error, so callers can write return
// Result(...); success too overwrites whatever last error stood before.
int Result(int code) {
  SetLastError(DWORD(code));
  return code;
}

// A bare drive such as C: passes, and so does C:\dir, but C:dir is refused because it depends on
// the drive's current directory. Without a drive, a leading slash of either kind is required.
bool IsFullPath(std::u16string_view p) {
  if (p.size() >= 2 && p[1] == u':') return p.size() == 2 || p[2] == u'\\' || p[2] == u'/';
  return !p.empty() && (p[0] == u'\\' || p[0] == u'/');
}

}  // namespace

int SHCreateDirectoryExW(HWND, LPCWSTR pszPath, const SECURITY_ATTRIBUTES*) {
  if (!pszPath || !*pszPath || !IsFullPath(pszPath)) return Result(ERROR_BAD_PATHNAME);
  if (tv::win32::detail::WideLength(pszPath) >= MAX_PATH) return Result(ERROR_FILENAME_EXCED_RANGE);
  std::string path = tv::win32::HostPath(std::u16string_view(pszPath));
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st {};
  // An existing target must be answered before the loop, which counts directories already there as
  // success.
  if (stat(path.c_str(), &st) == 0)
    return Result(S_ISDIR(st.st_mode) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS);
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over the leading slash: /a/b yields /a, then npos makes substr
    // return all of /a/b and ends the loop.
    pos = path.find('/', pos + 1);
    std::string partial = path.substr(0, pos);
    if (mkdir(partial.c_str(), 0777) == 0) continue;
    if (errno == EEXIST && stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (errno == EEXIST || errno == ENOTDIR || errno == ENOENT) return Result(ERROR_PATH_NOT_FOUND);
    return Result(int(tv::win32::detail::ErrnoToError(errno, partial)));
  }
  return Result(ERROR_SUCCESS);
}

int SHCreateDirectoryExA(HWND hwnd, LPCSTR pszPath, const SECURITY_ATTRIBUTES* psa) {
  // Null has to be caught before Widen; an empty string is left to the wide version's check.
  if (!pszPath) return Result(ERROR_BAD_PATHNAME);
  return SHCreateDirectoryExW(hwnd, tv::win32::detail::Widen(pszPath).c_str(), psa);
}

int SHCreateDirectoryW(HWND hwnd, LPCWSTR pszPath) {
  return SHCreateDirectoryExW(hwnd, pszPath, nullptr);
}
