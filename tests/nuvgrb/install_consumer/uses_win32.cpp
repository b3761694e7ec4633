// A user of the installed Win32 layer: its headers by their installed names, a call
// into the library, and a wait whose answer is named by the header that declares it.
#include "win32/base.h"
#include "win32/lasterror.h"
#include "win32/sync.h"

int main() {
  SetLastError(ERROR_INVALID_PARAMETER);
  if (GetLastError() != ERROR_INVALID_PARAMETER) return 1;
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  if (event == nullptr) return 1;
  const DWORD waited = WaitForSingleObject(event, 0);
  CloseHandle(event);
  return waited == WAIT_OBJECT_0 ? 0 : 1;
}
