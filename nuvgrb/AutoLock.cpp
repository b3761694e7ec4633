#include "AutoLock.h"

#include "NUVGRB_common.h"

NUVGRB_LOG_SOURCE("GrabProxyFunctions", "NUVGRB3")

namespace {
// The records name the header, where the lock lives for its users.
const WCHAR kAutoLockSource[] = u"AutoLock.h";
}  // namespace

#define AUTOLOCK_LOG(function, code, ...)                                                         \
  do {                                                                                            \
    if (LogIsEnabled(GetLogHandle(), LOG_SEVERITY_TRACE, GetLogModuleHandle()))                   \
      LogMessageAt(GetLogHandle(), GetLogModuleHandle(), GetLogModuleName(), GetLogLibraryName(), \
                   kAutoLockSource, function, __LINE__, LOG_SEVERITY_TRACE, (code), __VA_ARGS__); \
  } while (0)

CAutoLockMutex::CAutoLockMutex(HANDLE mutex) : mutex_(mutex) {
  Lock();
}

CAutoLockMutex::CAutoLockMutex(HANDLE mutex, DWORD milliseconds) : mutex_(mutex) {
  Lock(milliseconds);
}

CAutoLockMutex::~CAutoLockMutex() {
  Unlock();
}

bool CAutoLockMutex::Lock(DWORD milliseconds) {
  AUTOLOCK_LOG("CAutoLockMutex::Lock", 0, u"Lock handle %p", mutex_);
  if (!mutex_) return false;
  DWORD result = WaitForSingleObject(mutex_, milliseconds);
  // An abandoned mutex is owned by this thread now: keep it, so the destructor
  // gives it back, instead of leaving it owned for good.
  if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) {
    DWORD error = GetLastError();
    if (result == WAIT_FAILED) NUVGRB_SetSystemLastError(error);
    AUTOLOCK_LOG("CAutoLockMutex::Lock", static_cast<INT>(error), u"Lock handle %p failed", mutex_);
    mutex_ = nullptr;
    return false;
  }
  AUTOLOCK_LOG("CAutoLockMutex::Lock", 0, u"Lock handle %p succeeded", mutex_);
  return true;
}

void CAutoLockMutex::Unlock() {
  if (mutex_) ReleaseMutex(mutex_);
  AUTOLOCK_LOG("CAutoLockMutex::Unlock", 0, u"Handle %p unlocked", mutex_);
  mutex_ = nullptr;
}
