/*
 * Wraps a few hand-declared Win32 and C runtime calls as plain functions for bounded formatting,
 * named events and registry values. Both formatters share one template that measures the text
 * before printing it. Each registry function works below one fixed root, opens its own key and
 * closes it before returning, so nothing is kept between calls. An event handle belongs to whoever
 * created it, until it is passed to CloseWin32.
 */
#include "win32_imports.h"

#include <algorithm>
#include <cstdio>

#include "fx.h"

extern "C" {
int _vsnprintf(char* buffer, size_t count, const char* format, va_list args);
int _vscprintf(const char* format, va_list args);
int _vsnwprintf(char16_t* buffer, size_t count, const char16_t* format, va_list args);
int _vscwprintf(const char16_t* format, va_list args);
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR);
BOOL SetEvent(HANDLE);
BOOL ResetEvent(HANDLE);
BOOL PulseEvent(HANDLE);
DWORD WaitForSingleObject(HANDLE, DWORD);
BOOL CloseHandle(HANDLE);
DWORD GetLastError(void);
LSTATUS RegCreateKeyExW(HKEY, LPCWSTR, DWORD, LPWSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES, PHKEY,
                        LPDWORD);
LSTATUS RegOpenKeyExW(HKEY, LPCWSTR, DWORD, REGSAM, PHKEY);
LSTATUS RegSetValueExW(HKEY, LPCWSTR, DWORD, DWORD, const BYTE*, DWORD);
LSTATUS RegQueryValueExW(HKEY, LPCWSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
LSTATUS RegDeleteValueW(HKEY, LPCWSTR);
LSTATUS RegCloseKey(HKEY);
}

namespace tv::kimports {
namespace {
// The cast through LONG makes the value negative, so widening to a 64-bit pointer sign-extends it
// to 0xFFFFFFFF80000002, the form the predefined root handle has there.
const HKEY kMachine = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000002)));
constexpr REGSAM kAllAccess = 0xF003F;

template <class Ch>
int Format(Ch* buffer, size_t size, const Ch* format, va_list args,
           int (*length)(const Ch*, va_list), int (*print)(Ch*, size_t, const Ch*, va_list)) {
  // Measuring uses up an argument list, so it gets a copy and `args` stays fresh for the printing
  // below.
  va_list copy;
  va_copy(copy, args);
  int len = length(format, copy);
  va_end(copy);
  if (len < 0) {
    if (size) buffer[0] = 0;
    return -1;
  }
  if (size) {
    print(buffer, size - 1, format, args);
    // The print call adds no terminator when the text fills its limit. With size 8 and a length of
    // 20, seven characters are written, the zero goes to index 7 and 20 is returned, which tells
    // the caller the text was cut.
    buffer[std::min(size - 1, size_t(len))] = 0;
  }
  return len;
}
}  // namespace

int VFormatA(char* buffer, size_t size, const char* format, va_list args) {
  return Format<char>(buffer, size, format, args, _vscprintf, _vsnprintf);
}

int VFormatW(char16_t* buffer, size_t size, const char16_t* format, va_list args) {
  return Format<char16_t>(buffer, size, format, args, _vscwprintf, _vsnwprintf);
}

HANDLE CreateNamedEvent(const std::u16string& name, bool autoReset) {
  // The API asks for manual reset, the opposite of `autoReset`. The event starts unsignalled.
  HANDLE h = CreateEventW(nullptr, autoReset ? FALSE : TRUE, FALSE, name.c_str());
  if (h != nullptr && h != INVALID_HANDLE_VALUE) return h;
  // Programs wait on these events for a card to come and go: without one they would
  // wait in vain, so the host says it where its user sees it.
  const DWORD error = GetLastError();
  std::string narrow;
  for (char16_t c : name) narrow.push_back(c < 0x80 ? char(c) : '?');
  std::fprintf(stderr, "tessaview-devhost: the named event %s could not be made (error %u)\n",
               narrow.c_str(), unsigned(error));
  return nullptr;
}
void SetNamedEvent(HANDLE h, bool signalled) {
  if (signalled)
    SetEvent(h);
  else
    ResetEvent(h);
}
void PulseNamedEvent(HANDLE h) {
  PulseEvent(h);
}
bool WaitNamedEvent(HANDLE h, DWORD ms) {
  // Zero means the wait was satisfied; a timeout and a failed wait both give false.
  return WaitForSingleObject(h, ms) == 0;
}
void CloseWin32(HANDLE h) {
  CloseHandle(h);
}

NTSTATUS RegWrite(const std::u16string& key, const std::u16string& value, ULONG type,
                  const void* data, ULONG length) {
  HKEY k;
  // Creates the key if it is missing, or opens the existing one.
  if (RegCreateKeyExW(kMachine, key.c_str(), 0, nullptr, 0, kAllAccess, nullptr, &k, nullptr) != 0)
    return STATUS_ACCESS_DENIED;
  LSTATUS s = RegSetValueExW(k, value.c_str(), 0, type, static_cast<const BYTE*>(data), length);
  RegCloseKey(k);
  return s == 0 ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}

NTSTATUS RegDelete(const std::u16string& key, const std::u16string& value) {
  HKEY k;
  if (RegOpenKeyExW(kMachine, key.c_str(), 0, kAllAccess, &k) != 0)
    return STATUS_OBJECT_NAME_NOT_FOUND;
  LSTATUS s = RegDeleteValueW(k, value.c_str());
  RegCloseKey(k);
  return s == 0 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

bool RegExists(const std::u16string& key) {
  HKEY k;
  if (RegOpenKeyExW(kMachine, key.c_str(), 0, 0x20019, &k) != 0) return false;
  RegCloseKey(k);
  return true;
}

bool RegRead(const std::u16string& key, const std::u16string& value, DWORD* type,
             std::vector<uint8_t>* data) {
  HKEY k;
  if (RegOpenKeyExW(kMachine, key.c_str(), 0, 0x20019, &k) != 0) return false;
  DWORD size = 0;
  // With no buffer, this call only reports the size and type.
  bool ok = RegQueryValueExW(k, value.c_str(), nullptr, type, nullptr, &size) == 0;
  if (ok) {
    data->resize(size);
    // `size` goes in as the capacity and comes back as the bytes stored, so the second resize
    // trims a value that shrank between the calls.
    ok = RegQueryValueExW(k, value.c_str(), nullptr, type, data->data(), &size) == 0;
    data->resize(size);
  }
  RegCloseKey(k);
  return ok;
}

}  // namespace tv::kimports
