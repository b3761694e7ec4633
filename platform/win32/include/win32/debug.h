// OutputDebugStringA/W: the debugger sink of the layer.
//
// By default the text goes nowhere. TESSAVIEW_DEBUG_OUTPUT=stderr writes it to
// standard error; TESSAVIEW_DEBUG_OUTPUT=file:<path> appends it to <path>. The
// text is written as given (UTF-8), without an added newline, as a debugger shows
// it. The variable is read at each call. A capture installed by a test receives
// every text instead, as UTF-16. Thread-safe: calls are serialised, so lines from
// different threads never interleave.
#pragma once

#include <functional>
#include <string>

#include "win32/base.h"

WINBASEAPI void OutputDebugStringA(LPCSTR lpOutputString);
WINBASEAPI void OutputDebugStringW(LPCWSTR lpOutputString);

namespace tv::win32 {

using DebugOutputCapture = std::function<void(const std::u16string&)>;

// Writes `utf8` where TESSAVIEW_DEBUG_OUTPUT says (nowhere, stderr or a file), past
// any capture: the one destination of every debugger output of the process, the
// device host's kernel debug output included.
TVWIN32_API void WriteDebugOutput(const std::string& utf8);

// Installs (or, with an empty function, removes) the capture; returns the previous
// one. The capture runs under the sink's lock: after this returns, the previous
// capture is no longer running and will not be called again. It may call
// OutputDebugString itself (the lock is recursive).
TVWIN32_API DebugOutputCapture SetDebugOutputCapture(DebugOutputCapture capture);

// Installs a capture for its lifetime and restores the previous one afterwards.
class ScopedDebugOutputCapture {
 public:
  explicit ScopedDebugOutputCapture(DebugOutputCapture capture)
      : previous_(SetDebugOutputCapture(std::move(capture))) {}
  ~ScopedDebugOutputCapture() { SetDebugOutputCapture(std::move(previous_)); }
  ScopedDebugOutputCapture(const ScopedDebugOutputCapture&) = delete;
  ScopedDebugOutputCapture& operator=(const ScopedDebugOutputCapture&) = delete;

 private:
  DebugOutputCapture previous_;
};

}  // namespace tv::win32
