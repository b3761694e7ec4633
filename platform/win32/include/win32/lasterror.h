// Per-thread last error, as Win32 keeps it.
#pragma once

#include "win32/base.h"

WINBASEAPI DWORD GetLastError(void);
WINBASEAPI void SetLastError(DWORD error);
