/*
 * Loads the log settings from the current user's registry and starts one log engine with them. The
 * constructor fills a LogOptions whose defaults survive whatever cannot be read, registers a
 * nonzero handle, opens the engine and then applies the severity thresholds. The destructor closes
 * the engine under the same handle, guided by opened_.
 */
#include "StaticInit.h"

namespace {

const WCHAR kOptionsKey[] = u"Software\\Zentak\\NUVGRB3\\SDK\\Log";

void DebugPrint(const WCHAR* format, LONG error) {
  WCHAR text[256];
  _snwprintf(text, 256, format, error);
  // _snwprintf leaves the text unterminated when it fills the buffer, so the last element is
  // forced to zero.
  text[255] = 0;
  OutputDebugStringW(text);
}

// Reads into a local first, so a missing value, another type or a wrong size leaves the caller's
// default untouched.
void ReadDword(HKEY key, const WCHAR* name, DWORD* value) {
  DWORD type = 0;
  DWORD data = 0;
  DWORD size = sizeof data;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) ==
          ERROR_SUCCESS &&
      type == REG_DWORD && size == sizeof data)
    *value = data;
}

}  // namespace

void ReadLogOptions(LogOptions* options) {
  OutputDebugStringW(u"Open registry key\n");
  HKEY root = nullptr;
  HKEY key = nullptr;
  LONG r = RegOpenCurrentUser(KEY_READ, &root);
  if (r != ERROR_SUCCESS) {
    DebugPrint(u"RegOpenCurrentUser failed (%d)\n", r);
  } else {
    r = RegOpenKeyExW(root, kOptionsKey, 0, KEY_READ, &key);
    if (r != ERROR_SUCCESS) {
      DebugPrint(u"RegOpenKeyEx(\"\\Software\\Zentak\\NUVGRB3\\SDK\\Log\") failed (%d)\n", r);
      key = nullptr;
    }
    RegCloseKey(root);
  }
  if (!key) return;
  ReadDword(key, u"SysOutDetail", &options->sysDetail);
  ReadDword(key, u"FileOutDetail", &options->fileDetail);
  ReadDword(key, u"IdeOutDetail", &options->ideDetail);
  ReadDword(key, u"SysSeverityThrsh", &options->sysThreshold);
  ReadDword(key, u"FileSeverityThrsh", &options->fileThreshold);
  ReadDword(key, u"IdeSeverityThrsh", &options->ideThreshold);
  // The value may be stored without its terminator: the buffer keeps one spare
  // character, and the text ends where the data ends.
  DWORD type = 0;
  DWORD size = MAX_PATH * sizeof(WCHAR);
  if (RegQueryValueExW(key, u"LogDir", nullptr, &type, reinterpret_cast<BYTE*>(options->logDir),
                       &size) == ERROR_SUCCESS &&
      type == REG_SZ) {
    // At most 520 bytes arrive, so the index is at most 260, the spare element. Eight bytes
    // without a terminator put the zero at index 4.
    options->logDir[size / sizeof(WCHAR)] = 0;
    options->hasLogDir = true;
  } else {
    // A value of another type may already have been copied into the buffer, so it is emptied
    // again.
    options->logDir[0] = 0;
  }
  RegCloseKey(key);
}

CStaticInit::CStaticInit(DWORD logHandle) : logHandle_(logHandle) {
  LogOptions options;
  ReadLogOptions(&options);
  opened_ = false;
  bool ok = false;
  const WCHAR* logDir = options.hasLogDir ? options.logDir : nullptr;
  if (logHandle_ != 0) {
    if (LogCreateEngine(logHandle_) == 0) {
      ok = LogOpen(logHandle_, u"NUVGRB3", logDir, FALSE, FALSE, options.sysDetail,
                   options.fileDetail, options.ideDetail) == 0;
      // Set even if LogOpen failed: it means the destructor must call LogClose, not that logging
      // works.
      opened_ = true;
    }
  } else {
    ok = LogOpen(0, u"NUVGRB3", logDir, FALSE, FALSE, options.sysDetail, options.fileDetail,
                 options.ideDetail) == 0;
    opened_ = true;
  }
  if (!ok) return;
  // An output with detail 0 gets no threshold.
  if (options.sysDetail)
    LogSetSeverityThreshold(logHandle_, LOG_OUTPUT_SYSTEM, options.sysThreshold);
  if (options.fileDetail)
    LogSetSeverityThreshold(logHandle_, LOG_OUTPUT_FILE, options.fileThreshold);
  if (options.ideDetail) LogSetSeverityThreshold(logHandle_, LOG_OUTPUT_IDE, options.ideThreshold);
}

CStaticInit::~CStaticInit() {
  if (opened_) LogClose(logHandle_);
}
