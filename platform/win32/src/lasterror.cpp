/*
 * Keeps the last error code per thread, so threads never overwrite each other's.
 */
#include "win32/lasterror.h"

namespace {
thread_local DWORD t_lastError = 0;
}

DWORD GetLastError(void) {
  return t_lastError;
}
void SetLastError(DWORD error) {
  t_lastError = error;
}
