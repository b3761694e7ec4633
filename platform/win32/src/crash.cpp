// Unhandled-exception filter over the fatal signals, and a text crash dump.
#include "win32/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "win32/io.h"
#include "win32/lasterror.h"
#include "win32/sync.h"
#include "win32/thread.h"
#include "win32/thread_safety.h"
#include "win32/winerror.h"

namespace {

// The position in this list is also the index into g_previous, so saving and restoring must walk
// it in the same order.
const int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

// Atomic because the signal handler reads it without taking the install mutex, which the
// interrupted thread might hold.
std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_filter{nullptr};
tv::Mutex g_installMutex;
struct sigaction g_previous[kSignalCount] TV_GUARDED_BY(g_installMutex);
bool g_installed TV_GUARDED_BY(g_installMutex) = false;
// What the dump reports of the fault being handled (one at a time: a second
// fault while the filter runs takes the default action, SA_RESETHAND).
volatile sig_atomic_t g_signal = 0;
void* volatile g_faultAddress = nullptr;

// Each SIGFPE is reported as an integer division by zero, whatever its cause; SIGABRT takes the
// default branch.
DWORD CodeOf(int sig) {
  switch (sig) {
    case SIGSEGV:
      return EXCEPTION_ACCESS_VIOLATION;
    case SIGBUS:
      return EXCEPTION_IN_PAGE_ERROR;
    case SIGILL:
      return EXCEPTION_ILLEGAL_INSTRUCTION;
    case SIGFPE:
      return EXCEPTION_INT_DIVIDE_BY_ZERO;
    default:
      return STATUS_FATAL_APP_EXIT;
  }
}

void OnFatalSignal(int sig, siginfo_t* info, void* context) {
  // Kept in globals because the exception record has no field for the signal number, which
  // MiniDumpWriteDump prints when the filter calls it.
  g_signal = sig;
  g_faultAddress = info ? info->si_addr : nullptr;
  EXCEPTION_RECORD record{};
  record.ExceptionCode = CodeOf(sig);
  record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  record.ExceptionAddress = g_faultAddress;
  if (sig == SIGSEGV || sig == SIGBUS) {
    record.NumberParameters = 2;
    // For memory faults the second parameter carries the address; the first stays zero from the
    // initialization.
    record.ExceptionInformation[1] = ULONG_PTR(g_faultAddress);
  }
  EXCEPTION_POINTERS pointers{&record, context};
  LONG answer = EXCEPTION_CONTINUE_SEARCH;
  // The filter may have been cleared since the signal arrived; the answer then stays at
  // continue-search.
  if (LPTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load()) answer = filter(&pointers);
  // _exit skips exit handlers and static destructors, which could trip over damaged state. The
  // status is the low byte of the code: 0xC0000005 exits with 5.
  if (answer == EXCEPTION_EXECUTE_HANDLER) _exit(int(record.ExceptionCode & 0xFF));
  // Continue the search: the default action, re-raised for this very signal.
  signal(sig, SIG_DFL);
  // The signal is blocked while its handler runs, so the raised one is delivered on return and
  // ends the process by default action.
  raise(sig);
}

// A small fixed-buffer writer: the dump allocates nothing.
class DumpWriter {
 public:
  explicit DumpWriter(HANDLE file) : file_(file) {}
  ~DumpWriter() { Flush(); }
  void Text(const char* s) {
    while (*s) Char(*s++);
  }
  void Number(uint64_t v, unsigned base = 10) {
    // The largest 64-bit value has 20 decimal digits, so 24 places are enough. Digits come out
    // lowest first and are printed backwards.
    char digits[24];
    int n = 0;
    // The body runs at least once, so zero prints as "0".
    do {
      digits[n++] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v);
    if (base == 16) Text("0x");
    while (n) Char(digits[--n]);
  }
  void Char(char c) {
    // Flushing before the store keeps used_ within the 512 bytes of the buffer.
    if (used_ == sizeof(buf_)) Flush();
    buf_[used_++] = c;
  }
  void Flush() {
    DWORD written = 0;
    // One failed write marks the whole dump as failed, but later text is still attempted.
    if (used_ && !WriteFile(file_, buf_, DWORD(used_), &written, nullptr)) ok_ = false;
    used_ = 0;
  }
  bool ok() const { return ok_; }

 private:
  HANDLE file_;
  char buf_[512];
  size_t used_ = 0;
  bool ok_ = true;
};

}  // namespace

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  tv::MutexLock g(g_installMutex);
  LPTOP_LEVEL_EXCEPTION_FILTER old = g_filter.exchange(filter);
  // Handlers go in with the first non-null filter. Replacing one filter by another swaps the
  // pointer alone, so g_previous keeps the handlers from before the first install.
  if (filter && !g_installed) {
    // backtrace() loads its unwinder on first use; do that now, not in a crash.
    void* frames[4];
    backtrace(frames, 4);
    struct sigaction sa {};
    sa.sa_sigaction = OnFatalSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &sa, &g_previous[i]);
    g_installed = true;
  } else if (!filter && g_installed) {
    for (size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
    g_installed = false;
  }
  return old;
}

BOOL MiniDumpWriteDump(HANDLE hProcess, DWORD ProcessId, HANDLE hFile, MINIDUMP_TYPE,
                       PMINIDUMP_EXCEPTION_INFORMATION ExceptionParam, PVOID, PVOID) {
  // The dump describes the calling process from the inside, so another process is refused.
  if (hProcess != GetCurrentProcess() || ProcessId != GetCurrentProcessId() || !hFile ||
      hFile == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DumpWriter out(hFile);
  out.Text("Tessaview crash dump 1\nprocess ");
  out.Number(ProcessId);
  out.Text("\nthread ");
  out.Number(ExceptionParam ? ExceptionParam->ThreadId : GetCurrentThreadId());
  const EXCEPTION_RECORD* record = ExceptionParam && ExceptionParam->ExceptionPointers
                                       ? ExceptionParam->ExceptionPointers->ExceptionRecord
                                       : nullptr;
  if (record) {
    out.Text("\nsignal ");
    out.Number(uint64_t(g_signal));
    // The record may come from a caller outside any signal; g_signal is then still 0 and has no
    // name.
    if (g_signal > 0) {
      out.Text(" (");
      out.Text(sigabbrev_np(g_signal) ? sigabbrev_np(g_signal) : "?");
      out.Text(")");
    }
    out.Text("\nexception code ");
    out.Number(record->ExceptionCode, 16);
    out.Text("\nfaulting address ");
    out.Number(uint64_t(uintptr_t(record->ExceptionAddress)), 16);
  }
  out.Text("\nback trace:\n");
  // What is known so far reaches the file before the stack walk, so a fault during the walk does
  // not lose it.
  out.Flush();
  void* frames[64];
  int n = backtrace(frames, 64);
  for (int i = 0; i < n; ++i) {
    out.Text("  ");
    out.Number(uint64_t(uintptr_t(frames[i])), 16);
    out.Char('\n');
  }
  // Modules: every mapped file, from the kernel's own list of mappings.
  out.Text("loaded modules:\n");
  int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps >= 0) {
    char chunk[512];
    ssize_t got;
    while ((got = read(maps, chunk, sizeof(chunk))) > 0)
      for (ssize_t i = 0; i < got; ++i) out.Char(chunk[i]);
    close(maps);
  }
  out.Flush();
  // Flushed explicitly first, since the destructor's flush would come too late to count in the
  // result.
  return out.ok() ? TRUE : FALSE;
}
