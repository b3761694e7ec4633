// The log bootstrap: reads the SDK's log options from the current user's
// registry (Software\Zentak\NUVGRB3\SDK\Log) and opens the deliverable's engine;
// its destruction closes the engine. One static instance per deliverable, built
// when the deliverable loads.
//
// Thread-safety: thread-bound (runs on the loading thread before anything else).
#pragma once

#include <windows.h>

#include "log/Log.h"

// The options as read, defaults filled in.
struct LogOptions {
  DWORD sysDetail = 1;
  DWORD fileDetail = 0;
  DWORD ideDetail = 0;
  DWORD sysThreshold = 0;
  DWORD fileThreshold = 7;
  DWORD ideThreshold = 0;
  bool hasLogDir = false;
  WCHAR logDir[MAX_PATH + 1] = {};  // always terminated
};

// Reads the options key of HKEY_CURRENT_USER; a missing key or value, or a value
// of another type, keeps its default. Failures go to the debugger only.
void ReadLogOptions(LogOptions* options);

class CStaticInit {
 public:
  // logHandle 0 opens the process's default engine (the programs); any other
  // handle is registered first (the libraries and plug-ins).
  explicit CStaticInit(DWORD logHandle = NUVGRB_LOG_HANDLE);
  virtual ~CStaticInit();
  CStaticInit(const CStaticInit&) = delete;
  CStaticInit& operator=(const CStaticInit&) = delete;

  bool IsOpened() const { return opened_; }

 private:
  DWORD logHandle_;
  bool opened_ = false;
};
