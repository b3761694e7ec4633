/*
 * Converts text between UTF-8 and UTF-16, folds case one UTF-16 unit at a time, and turns errno
 * values into Win32 errors. Both converters ask for the size first, then fill a string of exactly
 * that size. The functions share no state, and only ErrnoToError reads the file system.
 */
#include "file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "win32/file.h"
#include "win32/text.h"
#include "win32/winerror.h"

namespace tv::win32::detail {

std::u16string Widen(std::string_view s) {
  // By the Win32 contract a length of 0 is an error, so empty input is answered here. The length
  // is passed explicitly, so n counts no terminator.
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::u16string out(size_t(n > 0 ? n : 0), u'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
  return out;
}

std::string Narrow(std::u16string_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Every mapping is one unit to one unit, so folding keeps the length: U+00E9 becomes U+00C9. Units
// outside the ranges, surrogates included, pass unchanged.
char16_t FoldChar(char16_t c) {
  if (c >= u'a' && c <= u'z') return char16_t(c - 32);
  // Latin-1 letters, except the multiplication sign and y-diaeresis.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return char16_t(c - 32);
  // Greek and Cyrillic small letters.
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return char16_t(c - 32);
  if (c >= 0x430 && c <= 0x44F) return char16_t(c - 32);
  // These letters sit 80 above their capitals, not 32: U+0451 becomes U+0401.
  if (c >= 0x450 && c <= 0x45F) return char16_t(c - 80);
  return c;
}

std::u16string FoldCase(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) c = FoldChar(c);
  return out;
}

size_t WideLength(LPCWSTR s) {
  size_t n = 0;
  if (s)
    while (s[n]) ++n;
  return n;
}

DWORD ErrnoToError(int err, const std::string& path) {
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT: {
      if (!path.empty()) {
        auto slash = path.find_last_of('/');
        // Only a slash past index 0 leaves a parent to check: "/a/b" stats "/a", while "/b" or a
        // bare name is reported as file not found without a stat.
        if (slash != std::string::npos && slash > 0) {
          struct stat st {};
          std::string parent = path.substr(0, slash);
          if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
        }
      }
      return ERROR_FILE_NOT_FOUND;
    }
    case ENOTDIR:
    case ELOOP:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return err == EROFS ? ERROR_WRITE_PROTECT : ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return ERROR_DISK_FULL;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case EBUSY:
    case ETXTBSY:
      return ERROR_BUSY;
    case EIO:
      return ERROR_IO_DEVICE;
    case ENXIO:
    case ENODEV:
      return ERROR_DEV_NOT_EXIST;
    default:
      return ERROR_GEN_FAILURE;
  }
}

}  // namespace tv::win32::detail
