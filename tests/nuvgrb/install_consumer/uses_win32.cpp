// A user of the installed Win32 layer: its headers by their installed names, one call
// into the library.
#include "win32/base.h"
#include "win32/lasterror.h"
#include "win32/winerror.h"

int main() {
  SetLastError(ERROR_INVALID_PARAMETER);
  return GetLastError() == ERROR_INVALID_PARAMETER ? 0 : 1;
}
