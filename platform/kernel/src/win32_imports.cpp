/*
 * Reaches the Win32 formatting, event and registry functions through weak references, so the code
 * still links and runs where nothing supplies them. Each helper tests the functions it needs
 * before calling them, and otherwise falls back. The two formatters turn to a small built-in one,
 * while the event and registry helpers do nothing or answer null, false or STATUS_NOT_IMPLEMENTED.
 * The registry helpers open, use and close their key within one call, so no key handle is left for
 * the caller to release.
 */
#include "win32_imports.h"

#include <cstdio>
#include <cstring>

#include "fx.h"

extern "C" {
// A weak function that nothing defines has a null address instead of failing the link, so every
// use below must be guarded by a test of the name itself.
__attribute__((weak)) int _vsnprintf(char* buffer, size_t count, const char* format, va_list args);
__attribute__((weak)) int _vscprintf(const char* format, va_list args);
__attribute__((weak)) int _vsnwprintf(char16_t* buffer, size_t count, const char16_t* format,
                                      va_list args);
__attribute__((weak)) int _vscwprintf(const char16_t* format, va_list args);
__attribute__((weak)) HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR);
__attribute__((weak)) BOOL SetEvent(HANDLE);
__attribute__((weak)) BOOL ResetEvent(HANDLE);
__attribute__((weak)) DWORD WaitForSingleObject(HANDLE, DWORD);
__attribute__((weak)) BOOL CloseHandle(HANDLE);
__attribute__((weak)) LSTATUS RegCreateKeyExW(HKEY, LPCWSTR, DWORD, LPWSTR, DWORD, REGSAM,
                                              LPSECURITY_ATTRIBUTES, PHKEY, LPDWORD);
__attribute__((weak)) LSTATUS RegOpenKeyExW(HKEY, LPCWSTR, DWORD, REGSAM, PHKEY);
__attribute__((weak)) LSTATUS RegSetValueExW(HKEY, LPCWSTR, DWORD, DWORD, const BYTE*, DWORD);
__attribute__((weak)) LSTATUS RegQueryValueExW(HKEY, LPCWSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
__attribute__((weak)) LSTATUS RegDeleteValueW(HKEY, LPCWSTR);
__attribute__((weak)) LSTATUS RegCloseKey(HKEY);
}

namespace tv::kimports {
namespace {
// The cast through LONG sign-extends the value where pointers have 64 bits, giving
// 0xFFFFFFFF80000002, the form in which Win32 defines its predefined keys.
const HKEY kMachine = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000002)));
constexpr REGSAM kAllAccess = 0xF003F;

// The conversions drivers use, for a process without the Win32 formatter:
// flags, width, precision, h/l/ll/I64 sizes, d i u x X c s S p %.
template <class Ch>
int MiniFormat(Ch* buffer, size_t size, const Ch* format, va_list args, bool wide) {
  // The whole result is gathered as UTF-16 before any of it is copied, which lets the full length
  // be returned even when the buffer is too small.
  std::u16string out;
  for (const Ch* f = format; *f; ++f) {
    if (*f != '%') {
      out += char16_t(*f);
      continue;
    }
    ++f;
    // The conversion is rebuilt as a narrow printf specification. A '*' is replaced by its
    // argument, taken here because arguments must be consumed in order: "%-*d" with 5 becomes
    // "%-5d".
    std::string spec = "%";
    while (*f && strchr("-+ #0", char(*f))) spec += char(*f++);
    if (*f == '*') {
      spec += std::to_string(va_arg(args, int));
      ++f;
    }
    while (*f >= '0' && *f <= '9') spec += char(*f++);
    if (*f == '.') {
      spec += char(*f++);
      if (*f == '*') {
        spec += std::to_string(va_arg(args, int));
        ++f;
      }
      while (*f >= '0' && *f <= '9') spec += char(*f++);
    }
    int size64 = 0, narrow = 0, wideArg = 0;
    for (;;) {
      if (*f == 'h') {
        narrow = 1;
        ++f;
      } else if (*f == 'l' && f[1] == 'l') {
        size64 = 1;
        f += 2;
      } else if (*f == 'l' || *f == 'w') {
        // A single l does not select 64 bits: long has 32 bits in Win32, so "%lu" reads an int
        // even where the platform's own long is wider.
        wideArg = 1;
        ++f;
      } else if (*f == 'I' && f[1] == '6' && f[2] == '4') {
        size64 = 1;
        f += 3;
      } else if (*f == 'I' && f[1] == '3' && f[2] == '2') {
        f += 3;
      } else if (*f == 'I' || *f == 'z') {
        size64 = 1;
        ++f;
      } else
        break;
    }
    char conv = char(*f);
    if (!conv) return -1;
    char tmp[128];
    switch (conv) {
      case '%':
        out += u'%';
        break;
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        // Only the portable ll is passed on, so "%08I64x" is printed with "%08llx".
        spec += size64 ? "ll" : "";
        spec += conv;
        if (size64)
          snprintf(tmp, sizeof tmp, spec.c_str(), va_arg(args, long long));
        else
          snprintf(tmp, sizeof tmp, spec.c_str(), va_arg(args, int));
        for (char* p = tmp; *p; ++p) out += char16_t(*p);
        break;
      }
      case 'p':
        snprintf(tmp, sizeof tmp, "%016llX", (unsigned long long)(uintptr_t)va_arg(args, void*));
        for (char* p = tmp; *p; ++p) out += char16_t(*p);
        break;
      case 'c':
      case 'C':
        out += char16_t(va_arg(args, int));
        break;
      case 's':
      case 'S':
      case 'Z': {
        // An h forces a narrow string and an l or w a wide one, with h winning. Without them %s
        // follows the width of the format and %S is the opposite.
        bool argWide = conv == 'Z' ? false
                       : narrow    ? false
                       : wideArg   ? true
                                   : (conv == 's') == wide;
        // This argument points to a counted string, which need not be null-terminated, so it can't
        // take the paths below.
        if (conv == 'Z') {
          auto* u = va_arg(args, PUNICODE_STRING);
          if (u) out += tv::kmdf::FromUnicode(u);
          break;
        }
        if (argWide) {
          auto* s = va_arg(args, const char16_t*);
          out += s ? std::u16string(s) : u"(null)";
        } else {
          auto* s = va_arg(args, const char*);
          out += tv::kmdf::Widen(s ? s : "(null)");
        }
        break;
      }
      default:
        // The size of an unknown argument can't be told, so the later ones could not be located
        // either; "%f" ends the whole call.
        return -1;
    }
  }
  std::string narrowOut;
  size_t len;
  if (sizeof(Ch) == 1) {
    narrowOut = tv::kmdf::Narrow(out);
    len = narrowOut.size();
  } else {
    len = out.size();
  }
  // Size counts characters including the terminator, and 0 only measures. With size 4, "hello"
  // leaves "hel" and returns 5.
  if (size) {
    size_t n = std::min(len, size - 1);
    for (size_t i = 0; i < n; ++i) buffer[i] = sizeof(Ch) == 1 ? Ch(narrowOut[i]) : Ch(out[i]);
    buffer[n] = 0;
  }
  return int(len);
}
}  // namespace

int VFormatA(char* buffer, size_t size, const char* format, va_list args) {
  if (_vsnprintf && _vscprintf) {
    va_list copy;
    // Measuring consumes a va_list, so it works on a copy and leaves args for the writing call.
    va_copy(copy, args);
    int len = _vscprintf(format, copy);
    va_end(copy);
    if (len < 0) {
      if (size) buffer[0] = 0;
      return -1;
    }
    if (size) {
      _vsnprintf(buffer, size - 1, format, args);
      // _vsnprintf does not terminate a result that fills its count, so the end is set here: size
      // 8 and length 3 give index 3, size 4 and length 5 also give index 3.
      buffer[std::min(size - 1, size_t(len))] = 0;
    }
    return len;
  }
  return MiniFormat<char>(buffer, size, format, args, false);
}

int VFormatW(char16_t* buffer, size_t size, const char16_t* format, va_list args) {
  // The same two passes as VFormatA, with sizes and lengths in char16_t units, not bytes.
  if (_vsnwprintf && _vscwprintf) {
    va_list copy;
    va_copy(copy, args);
    int len = _vscwprintf(format, copy);
    va_end(copy);
    if (len < 0) {
      if (size) buffer[0] = 0;
      return -1;
    }
    if (size) {
      _vsnwprintf(buffer, size - 1, format, args);
      buffer[std::min(size - 1, size_t(len))] = 0;
    }
    return len;
  }
  return MiniFormat<char16_t>(buffer, size, format, args, true);
}

HANDLE CreateNamedEvent(const std::u16string& name, bool autoReset) {
  if (!CreateEventW) return nullptr;
  // Win32 asks for manual reset, hence the inverted flag. The event starts unsignalled, but if the
  // name already exists, that event is opened with its state and reset mode unchanged.
  HANDLE h = CreateEventW(nullptr, autoReset ? FALSE : TRUE, FALSE, name.c_str());
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}
void SetNamedEvent(HANDLE h, bool signalled) {
  if (signalled && SetEvent) SetEvent(h);
  if (!signalled && ResetEvent) ResetEvent(h);
}
bool WaitNamedEvent(HANDLE h, DWORD ms) {
  // Only 0, the signalled result, counts as success; a timeout and a failed wait both give false.
  // A successful wait on an auto-reset event also resets it.
  return WaitForSingleObject && WaitForSingleObject(h, ms) == 0;
}
void CloseWin32(HANDLE h) {
  if (CloseHandle) CloseHandle(h);
}

NTSTATUS RegWrite(const std::u16string& key, const std::u16string& value, ULONG type,
                  const void* data, ULONG length) {
  // RegCloseKey is required up front too, so that no key is opened that could not be closed.
  if (!RegCreateKeyExW || !RegSetValueExW || !RegCloseKey) return STATUS_NOT_IMPLEMENTED;
  HKEY k;
  // Creating also opens a key that exists, so writing works in both cases.
  if (RegCreateKeyExW(kMachine, key.c_str(), 0, nullptr, 0, kAllAccess, nullptr, &k, nullptr) != 0)
    return STATUS_ACCESS_DENIED;
  LSTATUS s = RegSetValueExW(k, value.c_str(), 0, type, static_cast<const BYTE*>(data), length);
  RegCloseKey(k);
  return s == 0 ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}

NTSTATUS RegDelete(const std::u16string& key, const std::u16string& value) {
  if (!RegOpenKeyExW || !RegDeleteValueW || !RegCloseKey) return STATUS_NOT_IMPLEMENTED;
  HKEY k;
  // Opening instead of creating keeps a delete from leaving a new, empty key behind.
  if (RegOpenKeyExW(kMachine, key.c_str(), 0, kAllAccess, &k) != 0)
    return STATUS_OBJECT_NAME_NOT_FOUND;
  LSTATUS s = RegDeleteValueW(k, value.c_str());
  RegCloseKey(k);
  return s == 0 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

bool RegExists(const std::u16string& key) {
  if (!RegOpenKeyExW || !RegCloseKey) return false;
  HKEY k;
  // Asks for only some of the bits in kAllAccess, so a key the caller may read but not change can
  // still be opened.
  if (RegOpenKeyExW(kMachine, key.c_str(), 0, 0x20019, &k) != 0) return false;
  RegCloseKey(k);
  return true;
}

bool RegRead(const std::u16string& key, const std::u16string& value, DWORD* type,
             std::vector<uint8_t>* data) {
  if (!RegOpenKeyExW || !RegQueryValueExW || !RegCloseKey) return false;
  HKEY k;
  if (RegOpenKeyExW(kMachine, key.c_str(), 0, 0x20019, &k) != 0) return false;
  DWORD size = 0;
  // With no buffer the query reports just the byte count, which sizes the vector for the second
  // call.
  bool ok = RegQueryValueExW(k, value.c_str(), nullptr, type, nullptr, &size) == 0;
  if (ok) {
    data->resize(size);
    ok = RegQueryValueExW(k, value.c_str(), nullptr, type, data->data(), &size) == 0;
    // The second call updates size, so the vector is fitted to it. If the value grew in between,
    // that call fails and the result is false; the contents count only when true is returned.
    data->resize(size);
  }
  RegCloseKey(k);
  return ok;
}

}  // namespace tv::kimports
