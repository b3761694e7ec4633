// What runs before the main frame: the crash filter and the viewer's own log.
#pragma once

#include <string>

#include "win32/base.h"
#include "win32/crash.h"
#include "win32/systime.h"

namespace viewer {

// Installs CrashFilter as the unhandled-exception filter. Thread-safe.
void InstallCrashFilter();
// Writes "<local app data>/Zentak/Dump/<program>_<yyyymmddhhmmss>.dmp" and answers
// EXCEPTION_CONTINUE_SEARCH, so the fault then takes its usual course. Runs on
// the faulting thread; any failure only means no dump.
LONG CrashFilter(PEXCEPTION_POINTERS pointers);
// The dump file's name: folder (with its trailing separator), base name, time.
std::u16string DumpFileName(const std::u16string& folder, const std::u16string& baseName,
                            const SYSTEMTIME& time);

// The "Log" values of the viewer's profile.
struct LogOptions {
  DWORD sysDetail = 0;
  DWORD fileDetail = 0;
  DWORD ideDetail = 0;
  DWORD sysThreshold = 7;
  DWORD fileThreshold = 7;
  DWORD ideThreshold = 7;
  std::u16string logDir;
};
// Opens the default log engine (handle 0, library name "NUVGRB3") with the
// options; each enabled output gets its threshold, 5 and above taken as 4.
// Errors are not reported: logging then stays off. Thread-bound.
void StartLogging(const LogOptions& options);

}  // namespace viewer
