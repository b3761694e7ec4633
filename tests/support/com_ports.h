// Virtual COM ports as an ordinary serial program and the system's device map see
// them. For test targets that link the Win32 layer.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace tv::test {

// True when a plain client opens the port (e.g. u"\\\\.\\COM5") and closes it again.
inline bool ComPortOpens(const char16_t* name) {
  HANDLE port =
      CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (port == INVALID_HANDLE_VALUE) return false;
  CloseHandle(port);
  return true;
}

// The COM names of the SERIALCOMM device map, whatever their value names; a value
// that is not text is named as "?".
inline std::vector<std::u16string> SerialComm() {
  std::vector<std::u16string> names;
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return names;
  for (DWORD i = 0;; ++i) {
    char16_t name[256], data[64] = {};
    DWORD nameLen = 256, type = 0, dataLen = sizeof data - sizeof data[0];
    if (RegEnumValueW(key, i, name, &nameLen, nullptr, &type, reinterpret_cast<BYTE*>(data),
                      &dataLen) != ERROR_SUCCESS)
      break;
    names.emplace_back(type == REG_SZ ? data : u"?");
  }
  RegCloseKey(key);
  return names;
}

}  // namespace tv::test
