/*
 * Two separate services for start-up. When an exception goes unhandled, one filter builds a folder
 * and a time-stamped name and writes a minidump there. The other opens the log from options that
 * were read beforehand. They share no state, and neither reports a failure to its caller.
 */
#include "AppStart.h"

#include <windows.h>

#include "log/Log.h"

namespace viewer {

// The time goes down to the second: folder "D:/", base "viewer" and 5 March 2024, 07:08:09 give
// "D:/viewer_20240305070809.dmp".
std::u16string DumpFileName(const std::u16string& folder, const std::u16string& baseName,
                            const SYSTEMTIME& t) {
  WCHAR name[MAX_PATH];
  swprintf_s(name, MAX_PATH, u"%s%s_%04d%02d%02d%02d%02d%02d.dmp", folder.c_str(), baseName.c_str(),
             t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
  return name;
}

LONG CrashFilter(PEXCEPTION_POINTERS pointers) {
  WCHAR appData[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr,
                              SHGFP_TYPE_CURRENT, appData)))
    return EXCEPTION_CONTINUE_SEARCH;
  std::u16string folder = std::u16string(appData) + u"/Zentak/Dump/";
  // The result is not looked at, because an existing folder also gives an error code; a folder
  // that is really missing shows when CreateFileW fails.
  SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);

  WCHAR program[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, program, MAX_PATH);
  std::u16string base = program;
  if (size_t slash = base.find_last_of(u"/\\"); slash != std::u16string::npos)
    base.erase(0, slash + 1);
  // "viewer.exe" becomes "viewer"; a dot in first place is kept, so the base never ends up empty
  // through this cut.
  if (size_t dot = base.rfind(u'.'); dot != std::u16string::npos && dot > 0) base.erase(dot);

  SYSTEMTIME now{};
  GetLocalTime(&now);
  std::u16string path = DumpFileName(folder, base, now);
  // CREATE_ALWAYS lets a second dump within the same second replace the first.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    // The filter runs on the faulting thread, so the current thread id is the right one. FALSE
    // says that `pointers` is an address in the calling process.
    MINIDUMP_EXCEPTION_INFORMATION info{GetCurrentThreadId(), pointers, FALSE};
    MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, &info,
                      nullptr, nullptr);
    CloseHandle(file);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

void InstallCrashFilter() {
  SetUnhandledExceptionFilter(CrashFilter);
}

void StartLogging(const LogOptions& o) {
  LogOpen(0, u"NUVGRB3", o.logDir.c_str(), FALSE, FALSE, o.sysDetail, o.fileDetail, o.ideDetail);
  auto cap = [](DWORD threshold) { return threshold >= 5 ? DWORD(4) : threshold; };
  // Only outputs with a non-zero detail get a threshold; the default of 7 is set as 4, while 3
  // stays 3.
  if (o.sysDetail) LogSetSeverityThreshold(0, LOG_OUTPUT_SYSTEM, cap(o.sysThreshold));
  if (o.fileDetail) LogSetSeverityThreshold(0, LOG_OUTPUT_FILE, cap(o.fileThreshold));
  if (o.ideDetail) LogSetSeverityThreshold(0, LOG_OUTPUT_IDE, cap(o.ideThreshold));
}

}  // namespace viewer
