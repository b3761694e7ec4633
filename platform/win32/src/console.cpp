/*
 * Maps console calls onto the process's standard descriptors. Standard handles wrap duplicates of
 * descriptors 0 to 2, made on first request and kept for later ones. Key input reads the terminal
 * directly, with line editing and echo switched off for the length of one call. Wide output is
 * formatted first, converted to UTF-8 and then written under one shared lock, so texts from
 * different threads do not mix.
 */
#include "win32/console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "file_internal.h"
#include "win32/file.h"
#include "win32/format.h"
#include "win32/lasterror.h"
#include "win32/thread_safety.h"
#include "win32/winerror.h"

namespace {

tv::Mutex g_outputLock;  // one writer at a time on stdout

// Switches a terminal on fd to single-key input without echo for the life of
// the object; does nothing for other inputs.
class RawKeys {
 public:
  RawKeys(int fd, cc_t minChars) : fd_(fd) {
    // Fails when the descriptor is not a terminal, for example a pipe; the object then changes
    // nothing and restores nothing.
    tty_ = tcgetattr(fd_, &saved_) == 0;
    if (!tty_) return;
    termios raw = saved_;
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
    // With 0 a read returns at once even without input; with 1 it waits for a key.
    raw.c_cc[VMIN] = minChars;
    raw.c_cc[VTIME] = 0;
    tcsetattr(fd_, TCSANOW, &raw);
  }
  ~RawKeys() {
    if (tty_) tcsetattr(fd_, TCSANOW, &saved_);
  }
  // A copy would restore the saved settings a second time, possibly over newer ones.
  RawKeys(const RawKeys&) = delete;
  RawKeys& operator=(const RawKeys&) = delete;

 private:
  int fd_;
  bool tty_ = false;
  termios saved_{};
};

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // Zero counts as failure too, otherwise the loop could spin without progress.
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

int WriteWide(const char16_t* text, size_t length) {
  std::string narrow;
  // WideCharToMultiByte rejects a length of 0, so empty text skips the conversion and succeeds.
  if (length > 0) {
    int need = WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<LPCWSTR>(text), int(length),
                                   nullptr, 0, nullptr, nullptr);
    if (need <= 0) return -1;
    narrow.resize(size_t(need));
    WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<LPCWSTR>(text), int(length), narrow.data(),
                        need, nullptr, nullptr);
  }
  tv::MutexLock g(g_outputLock);
  return WriteAll(STDOUT_FILENO, narrow.data(), narrow.size()) ? 0 : -1;
}

}  // namespace

HANDLE GetStdHandle(DWORD nStdHandle) {
  static tv::Mutex lock;
  static HANDLE handles[3] TV_GUARDED_BY(lock) = {nullptr, nullptr, nullptr};
  int fd;
  DWORD access;
  switch (nStdHandle) {
    case STD_INPUT_HANDLE:
      fd = STDIN_FILENO, access = GENERIC_READ;
      break;
    case STD_OUTPUT_HANDLE:
      fd = STDOUT_FILENO, access = GENERIC_WRITE;
      break;
    case STD_ERROR_HANDLE:
      fd = STDERR_FILENO, access = GENERIC_WRITE;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
  tv::MutexLock g(lock);
  if (handles[fd]) return handles[fd];
  // The duplicate is numbered 3 or higher, so closing the handle leaves the process's own standard
  // descriptor open.
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  auto file = std::make_shared<tv::win32::FileObject>(copy, std::string(), access, 0u, false);
  struct stat st {};
  const bool known = fstat(copy, &st) == 0;
  file->regular_ = known && S_ISREG(st.st_mode);
  file->type_ = known ? tv::win32::detail::FileTypeOf(st.st_mode) : FILE_TYPE_UNKNOWN;
  handles[fd] = tv::win32::InsertHandle(file);
  return handles[fd];
}

int _kbhit(void) {
  // In line mode poll would report nothing until Enter was pressed.
  RawKeys raw(STDIN_FILENO, 0);
  pollfd p{STDIN_FILENO, POLLIN, 0};
  int n;
  do n = poll(&p, 1, 0);
  while (n < 0 && errno == EINTR);
  // Hangup and error count as a key because a read would then return at once as well.
  return n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) ? 1 : 0;
}

int _getch(void) {
  RawKeys raw(STDIN_FILENO, 1);
  unsigned char c;
  for (;;) {
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    return EOF;
  }
}

int _cputws(const char16_t* text) {
  if (!text) return -1;
  return WriteWide(text, tv::wcrt::wcslen(text));
}

namespace tv::wcrt {

int vwprintf(const char16_t* format, va_list args) {
  if (!format) return -1;
  // Measuring consumes an argument list, so it works on a copy and the original is kept for
  // formatting.
  va_list count;
  va_copy(count, args);
  int length = _vscwprintf(format, count);
  va_end(count);
  if (length < 0) return -1;
  std::vector<char16_t> text(size_t(length) + 1);
  _vsnwprintf(text.data(), text.size(), format, args);
  // The result counts UTF-16 units, not bytes: é and a newline give 2 although 3 bytes go out.
  return WriteWide(text.data(), size_t(length)) == 0 ? length : -1;
}

int wprintf(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vwprintf(format, args);
  va_end(args);
  return n;
}

}  // namespace tv::wcrt
