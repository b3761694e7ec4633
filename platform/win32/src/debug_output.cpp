// The OutputDebugString sink.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "file_util.h"
#include "fork_locks.h"
#include "win32/debug.h"
#include "win32/text.h"
#include "win32/thread_safety.h"

namespace {

using namespace tv::win32;

// Recursive: a capture may call OutputDebugString itself.
struct Sink {
  tv::RecursiveMutex mutex;
  DebugOutputCapture capture TV_GUARDED_BY(mutex);
};

Sink& TheSink() {
  // Built on first use, so calls made during static initialization of other sources find it ready.
  static Sink sink;
  return sink;
}

// The sink's lock across a fork. A recursive lock knows its holder's thread, which
// the child's one thread is not: the child makes it anew.
void SinkAtFork(ForkStep step) TV_NO_THREAD_SAFETY_ANALYSIS {
  Sink& sink = TheSink();
  if (step == ForkStep::kPrepare)
    sink.mutex.lock();
  else if (step == ForkStep::kParent)
    sink.mutex.unlock();
  else
    new (&sink.mutex) tv::RecursiveMutex;
}
[[maybe_unused]] const bool g_sinkForkHook = RegisterForkHook(ForkRank::kDebugSink, SinkAtFork);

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

// A capture replaces the normal output altogether. The wide text is null for the narrow entry
// point, and is then made from the UTF-8.
void Deliver(Sink& sink, const std::string& utf8, const std::u16string* utf16)
    TV_REQUIRES(sink.mutex) {
  if (sink.capture) {
    // A wide caller's own text is passed on as it was, without a round trip through UTF-8.
    sink.capture(utf16 ? *utf16 : ToUtf16(utf8.c_str()));
    return;
  }
  tv::win32::WriteDebugOutput(utf8);
}

}  // namespace

namespace tv::win32 {

void WriteDebugOutput(const std::string& utf8) {
  // Deliver already holds this lock on the way here, which the recursive mutex permits; direct
  // callers take it here for the first time.
  tv::RecursiveMutexLock hold(TheSink().mutex);
  // Looked up for each message, so a change in the environment takes effect at once. Unset or
  // unrecognized values discard the text.
  const char* where = getenv("TESSAVIEW_DEBUG_OUTPUT");
  if (where == nullptr) return;
  if (strcmp(where, "stderr") == 0) {
    WriteAll(STDERR_FILENO, utf8);
  } else if (strncmp(where, "file:", 5) == 0 && where[5] != 0) {
    // Opened and closed per message; append mode puts each write at the current end, even when
    // others write to the same file.
    int fd = open(where + 5, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    WriteAll(fd, utf8);
    close(fd);
  }
}

}  // namespace tv::win32

void OutputDebugStringA(LPCSTR text) {
  if (text == nullptr) return;
  Sink& sink = TheSink();
  tv::RecursiveMutexLock hold(sink.mutex);
  Deliver(sink, text, nullptr);
}

void OutputDebugStringW(LPCWSTR text) {
  if (text == nullptr) return;
  std::u16string wide(text);
  Sink& sink = TheSink();
  tv::RecursiveMutexLock hold(sink.mutex);
  Deliver(sink, ToUtf8(text), &wide);
}

namespace tv::win32 {

// Hands back the old capture so that the caller can restore it. Captures run under this same lock,
// so on return no other thread is still inside the old one.
DebugOutputCapture SetDebugOutputCapture(DebugOutputCapture capture) {
  Sink& sink = TheSink();
  tv::RecursiveMutexLock hold(sink.mutex);
  DebugOutputCapture previous = std::move(sink.capture);
  sink.capture = std::move(capture);
  return previous;
}

}  // namespace tv::win32
