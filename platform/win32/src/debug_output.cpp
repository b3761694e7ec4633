// The OutputDebugString sink.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "file_util.h"
#include "win32/debug.h"
#include "win32/text.h"

namespace {

using namespace tv::win32;

std::recursive_mutex& Lock() {
  static std::recursive_mutex m;
  return m;
}

DebugOutputCapture& Capture() {
  static DebugOutputCapture capture;
  return capture;
}

void WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a debugger sink never fails its caller
    }
    p += n;
    left -= size_t(n);
  }
}

std::u16string ToUtf16(const char* s) {
  return tv::win32::detail::Widen(s);
}

std::string ToUtf8(const char16_t* s) {
  return tv::win32::detail::Narrow(s);
}

// Called with the lock held.
void Deliver(const std::string& utf8, const std::u16string* utf16) {
  if (Capture()) {
    Capture()(utf16 ? *utf16 : ToUtf16(utf8.c_str()));
    return;
  }
  tv::win32::WriteDebugOutput(utf8);
}

}  // namespace

namespace tv::win32 {

void WriteDebugOutput(const std::string& utf8) {
  std::lock_guard<std::recursive_mutex> hold(Lock());
  const char* where = getenv("TESSAVIEW_DEBUG_OUTPUT");
  if (where == nullptr) return;
  if (strcmp(where, "stderr") == 0) {
    WriteAll(STDERR_FILENO, utf8);
  } else if (strncmp(where, "file:", 5) == 0 && where[5] != 0) {
    int fd = open(where + 5, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    WriteAll(fd, utf8);
    close(fd);
  }
}

}  // namespace tv::win32

void OutputDebugStringA(LPCSTR text) {
  if (text == nullptr) return;
  std::lock_guard<std::recursive_mutex> hold(Lock());
  Deliver(text, nullptr);
}

void OutputDebugStringW(LPCWSTR text) {
  if (text == nullptr) return;
  std::u16string wide(text);
  std::lock_guard<std::recursive_mutex> hold(Lock());
  Deliver(ToUtf8(text), &wide);
}

namespace tv::win32 {

DebugOutputCapture SetDebugOutputCapture(DebugOutputCapture capture) {
  std::lock_guard<std::recursive_mutex> hold(Lock());
  DebugOutputCapture previous = std::move(Capture());
  Capture() = std::move(capture);
  return previous;
}

}  // namespace tv::win32
