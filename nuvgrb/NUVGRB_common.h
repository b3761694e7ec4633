// What every export of the SDK shares: the log accessors of its source files,
// the three process-wide last errors, the argument checks and the rule that keeps
// the older and the Ex preparation apart on one PCI Express handle.
//
// Thread-safety: thread-safe. The last errors that the getters answer are
// process-wide values that every thread writes; a value read there after a call
// belongs to that call only while no other thread of the application uses the
// SDK (the SDK's own hot-plug work keeps its errors to itself, see
// NUVGRB_OwnLastErrors). Each thread also keeps the values it wrote itself, and
// the SDK's code reads those: so a call's status is its own, whatever other
// threads record meanwhile.
#pragma once

#include <windows.h>

#include <atomic>

#include "log/Log.h"
#include "nuvgrb/NUVGRB_types.h"

struct NUVGRB_GIS;

// ---- log accessors ----

// The module handle that DllMain stored (nullptr before it ran).
HMODULE GetLogModuleHandle();
void SetLogModuleHandle(HMODULE module);
// NUVGRB_LOG_HANDLE: every record of the SDK goes to the SDK's engine.
DWORD GetLogHandle();

// Names a source file in its records; use once per source file, at namespace
// scope, before the first LOG_FUNCTION / LOG_MESSAGE:
//   NUVGRB_LOG_SOURCE("ProxyFunctions", "NUVGRB3")
#define NUVGRB_LOG_SOURCE(moduleName, libraryName)                 \
  [[maybe_unused]] static inline const char* GetLogModuleName() {  \
    return moduleName;                                             \
  }                                                                \
  [[maybe_unused]] static inline const char* GetLogLibraryName() { \
    return libraryName;                                            \
  }

// ---- last errors ----

// Setters write the calling thread's values and the process-wide ones; the Get
// functions read the calling thread's, the Shared ones the process-wide values
// (what the exported getters answer).
void NUVGRB_SetCardLastError(uint32_t status);
void NUVGRB_SetSystemLastError(uint32_t error);
void NUVGRB_SetDriverLastError(uint32_t result);
uint32_t NUVGRB_GetCardLastError();
uint32_t NUVGRB_GetSystemLastError();
uint32_t NUVGRB_GetDriverLastError();
uint32_t NUVGRB_SharedCardLastError();
uint32_t NUVGRB_SharedSystemLastError();
uint32_t NUVGRB_SharedDriverLastError();

struct NUVGRB_LastErrors {
  std::atomic<uint32_t> card{0};
  std::atomic<uint32_t> system{0};
  std::atomic<uint32_t> driver{0};
};

// While one lives, the SDK calls of its thread set and read last errors of their
// own, starting at 0: for work the SDK does without the application asking (a
// hot-plug callback reopening a card), whose failures would otherwise turn up as
// the outcome of whatever call the application is making meanwhile, and which
// reads its own calls' outcomes back. Nests.
// Thread-safety: thread-bound.
class NUVGRB_OwnLastErrors {
 public:
  NUVGRB_OwnLastErrors();
  ~NUVGRB_OwnLastErrors();
  NUVGRB_OwnLastErrors(const NUVGRB_OwnLastErrors&) = delete;
  NUVGRB_OwnLastErrors& operator=(const NUVGRB_OwnLastErrors&) = delete;

 private:
  NUVGRB_LastErrors own_;
  NUVGRB_LastErrors* const outer_;
};

// Records status as the card's last error and returns it.
inline NUVGRB_STATUS NUVGRB_Fail(NUVGRB_STATUS status) {
  NUVGRB_SetCardLastError(status);
  return status;
}

// ---- argument checks (first thing after the tracer and clearing the last error) ----

// A NULL pointer argument: `text` at ERROR, last error 5, return 5.
#define NUVGRB_CHECK_POINTER_LOGGED(p, text)                                   \
  do {                                                                         \
    if ((p) == nullptr) {                                                      \
      LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_INVALID_PARAMETER, u"" text); \
      return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);                        \
    }                                                                          \
  } while (0)

// A NULL handle: "hNUVGRB is NULL".
#define NUVGRB_CHECK_HANDLE(h) NUVGRB_CHECK_POINTER_LOGGED(h, "hNUVGRB is NULL")

// A NULL pointer argument: "<name> is NULL".
#define NUVGRB_CHECK_POINTER(p) NUVGRB_CHECK_POINTER_LOGGED(p, #p " is NULL")

// A port other than 0 or 1: "Invalid port" at ERROR, last error 5, return 5.
#define NUVGRB_CHECK_PORT(port)                                                       \
  do {                                                                                \
    if ((port) > 1) {                                                                 \
      LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_INVALID_PARAMETER, u"Invalid port"); \
      return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);                               \
    }                                                                                 \
  } while (0)

// ---- the mixing rule (PCI Express handles only) ----

// The record of a refused mix, at ERROR with code 254; functionName is the
// narrow name the calling family puts in the message ("NUVGRB_Prepare" for both
// preparations). Callers then answer NUVGRB_Fail(NUVGRB_ERR_NOT_SUPPORTED).
#define NUVGRB_LOG_MIXING(functionName)                                                    \
  LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_NOT_SUPPORTED,                                \
              u"\"%hs\" \": Mixing of TessaviewEx and Tessaview calls\" is not supported", \
              (functionName))

// NUVGRB_PrepareEx's step: true (and the handle marked as prepared the Ex way)
// unless the older preparation ran on it.
bool NUVGRB_MarkPreparedEx(NUVGRB_GIS* gis);
// The older calls' step: false once NUVGRB_PrepareEx ran on the handle.
bool NUVGRB_IsOldStyleAllowed(const NUVGRB_GIS* gis);
