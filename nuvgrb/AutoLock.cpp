/*
 * Writes the trace records of the mutex guard: one static hook each for a wait about to start,
 * failed or won, and for an unlock. The hooks hold no state and never touch the mutex; its handle
 * is just printed.
 */
#include "AutoLock.h"

#include "NUVGRB_common.h"

NUVGRB_LOG_SOURCE("GrabProxyFunctions", "NUVGRB3")

namespace {
// The records name the header, where the lock lives for its users.
const WCHAR kAutoLockSource[] = u"AutoLock.h";
}  // namespace

// The level test comes first, so with TRACE off the message arguments are not even evaluated.
#define AUTOLOCK_LOG(function, code, ...)                                                         \
  do {                                                                                            \
    if (LogIsEnabled(GetLogHandle(), LOG_SEVERITY_TRACE, GetLogModuleHandle()))                   \
      LogMessageAt(GetLogHandle(), GetLogModuleHandle(), GetLogModuleName(), GetLogLibraryName(), \
                   kAutoLockSource, function, __LINE__, LOG_SEVERITY_TRACE, (code), __VA_ARGS__); \
  } while (0)

void CAutoLockTrace::Locking(HANDLE mutex) {
  AUTOLOCK_LOG("CAutoLockMutex::Lock", 0, u"Lock handle %p", mutex);
}

void CAutoLockTrace::LockFailed(HANDLE mutex, DWORD waitResult, DWORD error) {
  // After a timeout the record below is still written, but the last system error keeps its earlier
  // value.
  if (waitResult == WAIT_FAILED) NUVGRB_SetSystemLastError(error);
  AUTOLOCK_LOG("CAutoLockMutex::Lock", static_cast<INT>(error), u"Lock handle %p failed", mutex);
}

void CAutoLockTrace::Locked(HANDLE mutex) {
  AUTOLOCK_LOG("CAutoLockMutex::Lock", 0, u"Lock handle %p succeeded", mutex);
}

void CAutoLockTrace::Unlocked(HANDLE mutex) {
  AUTOLOCK_LOG("CAutoLockMutex::Unlock", 0, u"Handle %p unlocked", mutex);
}
