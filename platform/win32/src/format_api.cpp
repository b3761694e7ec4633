// The printf-style entry points: each applies its own truncation rule to the
// one engine's output (rules in win32/format.h).
#include <cerrno>
#include <climits>
#include <cstring>

#include "format_engine.h"
#include "win32/format.h"
#include "win32/winerror.h"

namespace {

using tv::win32::fmt::Format;
using tv::win32::fmt::Sink;

// Counts the terminator, so at most 1023 units of text are kept.
constexpr size_t kWsprintfLimit = 1024;

// Sink's len is the full length of the text, even past the capacity, and the cases below rest on
// that. With count 5, "abcd" is terminated and returns 4, "abcde" fills the buffer with no
// terminator and returns 5, and "abcdef" returns -1, also unterminated.
template <typename C>
int VSnprintf(C* buf, size_t count, const C* format, va_list args) {
  if (format == nullptr || (buf == nullptr && count != 0)) {
    errno = EINVAL;
    return -1;
  }
  Sink<C> s{buf, count};
  if (!Format(s, format, args)) {
    if (count > 0) buf[0] = 0;
    errno = EINVAL;
    return -1;
  }
  if (s.len > size_t(INT_MAX)) return -1;
  // A null buffer gets here only with count 0. The test must precede the comparisons below, which
  // would turn a nonzero length into -1.
  if (buf == nullptr) return int(s.len);  // size query
  if (s.len < count) {
    buf[s.len] = 0;
    return int(s.len);
  }
  return s.len == count ? int(s.len) : -1;
}

// Unlike VSnprintf, leaves a terminated buffer on every path once the buffer check has passed.
// count caps the text; size is the room including the terminator.
template <typename C>
int VSnprintfS(C* buf, size_t size, size_t count, const C* format, va_list args) {
  if (buf == nullptr || size == 0) {
    errno = EINVAL;
    return -1;
  }
  buf[0] = 0;
  if (format == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // With size 8, count 3 gives cap 3, while _TRUNCATE or a count of 8 or more gives 7, leaving a
  // unit for the terminator.
  size_t cap = (count != _TRUNCATE && count < size) ? count : size - 1;
  Sink<C> s{buf, cap};
  if (!Format(s, format, args)) {
    buf[0] = 0;
    errno = EINVAL;
    return -1;
  }
  if (s.len <= cap && s.len <= size_t(INT_MAX)) {
    buf[s.len] = 0;
    return int(s.len);
  }
  // A cut the caller asked for keeps the prefix: size 8 and count 3 leave "abc" of "abcdef" and
  // return -1, with no errno set here. Any other overflow empties the buffer and sets ERANGE.
  if (count == _TRUNCATE || count < size) {
    buf[cap] = 0;
    return -1;
  }
  buf[0] = 0;
  errno = ERANGE;
  return -1;
}

// Never truncates: with size 4, "abc" fits, while "abcd" leaves an empty string and ERANGE.
template <typename C>
int VSprintfS(C* buf, size_t size, const C* format, va_list args) {
  if (buf == nullptr || size == 0) {
    errno = EINVAL;
    return -1;
  }
  buf[0] = 0;
  if (format == nullptr) {
    errno = EINVAL;
    return -1;
  }
  Sink<C> s{buf, size - 1};
  bool ok = Format(s, format, args);
  if (!ok || s.len > size - 1 || s.len > size_t(INT_MAX)) {
    buf[0] = 0;
    errno = ok ? ERANGE : EINVAL;
    return -1;
  }
  buf[s.len] = 0;
  return int(s.len);
}

// The sink has no room, so the text is only measured. The result excludes the terminator; a caller
// sizing a buffer adds one.
template <typename C>
int VScprintf(const C* format, va_list args) {
  if (format == nullptr) {
    errno = EINVAL;
    return -1;
  }
  Sink<C> s{nullptr, 0};
  if (!Format(s, format, args) || s.len > size_t(INT_MAX)) {
    errno = EINVAL;
    return -1;
  }
  return int(s.len);
}

// Takes no size, so the caller must supply room for up to 1024 units. Text of 1500 units is cut to
// 1023 and 1023 is returned, with no sign of the cut.
template <typename C>
int WvSprintf(C* buf, const C* format, va_list args) {
  if (buf == nullptr || format == nullptr) return -1;
  Sink<C> s{buf, kWsprintfLimit - 1};
  if (!Format(s, format, args)) {
    buf[0] = 0;
    return -1;
  }
  size_t n = s.len < kWsprintfLimit - 1 ? s.len : kWsprintfLimit - 1;
  buf[n] = 0;
  return int(n);
}

// cch counts units including the terminator. On overflow the prefix stays: cch 4 turns "abcdef"
// into "abc" with STRSAFE_E_INSUFFICIENT_BUFFER. A format the engine rejects leaves an empty
// string instead.
template <typename C>
HRESULT StringCchVPrintf(C* dest, size_t cch, const C* format, va_list args) {
  if (dest == nullptr || cch == 0 || cch > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
  if (format == nullptr) {
    dest[0] = 0;
    return STRSAFE_E_INVALID_PARAMETER;
  }
  Sink<C> s{dest, cch - 1};
  if (!Format(s, format, args)) {
    dest[0] = 0;
    return STRSAFE_E_INVALID_PARAMETER;
  }
  if (s.len <= cch - 1) {
    dest[s.len] = 0;
    return S_OK;
  }
  dest[cch - 1] = 0;
  return STRSAFE_E_INSUFFICIENT_BUFFER;
}

// Returns max when the first max units hold no terminator; StringCchCat and StringCchLength treat
// that as an error.
template <typename C>
size_t Length(const C* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n] != 0) ++n;
  return n;
}

// Copies src after dest[0..start) within cch units, truncating as the
// safe-string functions do.
template <typename C>
HRESULT CopyAt(C* dest, size_t cch, size_t start, const C* src) {
  // Needs start < cch, otherwise the terminator lands past the end. With cch 5 and start 3,
  // appending "xyz" to "abc" gives "abcx", and src left at 'y' signals the cut.
  size_t i = start;
  for (; i < cch - 1 && *src != 0; ++i) dest[i] = *src++;
  dest[i] = 0;
  return *src == 0 ? S_OK : STRSAFE_E_INSUFFICIENT_BUFFER;
}

template <typename C>
HRESULT StringCchCopy(C* dest, size_t cch, const C* src) {
  if (dest == nullptr || cch == 0 || cch > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
  static const C kEmpty[1] = {};
  return CopyAt(dest, cch, 0, src ? src : kEmpty);
}

template <typename C>
HRESULT StringCchCat(C* dest, size_t cch, const C* src) {
  if (dest == nullptr || cch == 0 || cch > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
  size_t have = Length(dest, cch);
  // No terminator within cch: going on would break CopyAt's need for start < cch. A full but
  // terminated dest passes, and then only an empty src succeeds.
  if (have == cch) return STRSAFE_E_INVALID_PARAMETER;
  static const C kEmpty[1] = {};
  return CopyAt(dest, cch, have, src ? src : kEmpty);
}

template <typename C>
HRESULT StringCchLength(const C* psz, size_t cchMax, size_t* pcch) {
  // Invalid arguments set n to cchMax without reading psz. The terminator must lie within cchMax:
  // "abc" yields 3 with cchMax 4 but fails with cchMax 3.
  size_t n = (psz == nullptr || cchMax > STRSAFE_MAX_CCH) ? cchMax : Length(psz, cchMax);
  bool ok = psz != nullptr && cchMax <= STRSAFE_MAX_CCH && n < cchMax;
  if (pcch) *pcch = ok ? n : 0;
  return ok ? S_OK : STRSAFE_E_INVALID_PARAMETER;
}

}  // namespace

// Must be a function's last statement, since it returns, and the last fixed parameter must be
// named format. result holds the value so that va_end runs before the return.
#define TV_VARIADIC(call) \
  va_list args;           \
  va_start(args, format); \
  auto result = call;     \
  va_end(args);           \
  return result

int _snprintf(char* buffer, size_t count, const char* format, ...) {
  TV_VARIADIC(VSnprintf(buffer, count, format, args));
}
int _vsnprintf(char* buffer, size_t count, const char* format, va_list args) {
  return VSnprintf(buffer, count, format, args);
}
int _snwprintf(char16_t* buffer, size_t count, const char16_t* format, ...) {
  TV_VARIADIC(VSnprintf(buffer, count, format, args));
}
int _vsnwprintf(char16_t* buffer, size_t count, const char16_t* format, va_list args) {
  return VSnprintf(buffer, count, format, args);
}

int _snprintf_s(char* buffer, size_t size, size_t count, const char* format, ...) {
  TV_VARIADIC(VSnprintfS(buffer, size, count, format, args));
}
int _vsnprintf_s(char* buffer, size_t size, size_t count, const char* format, va_list args) {
  return VSnprintfS(buffer, size, count, format, args);
}
int _snwprintf_s(char16_t* buffer, size_t size, size_t count, const char16_t* format, ...) {
  TV_VARIADIC(VSnprintfS(buffer, size, count, format, args));
}
int _vsnwprintf_s(char16_t* buffer, size_t size, size_t count, const char16_t* format,
                  va_list args) {
  return VSnprintfS(buffer, size, count, format, args);
}

int sprintf_s(char* buffer, size_t size, const char* format, ...) {
  TV_VARIADIC(VSprintfS(buffer, size, format, args));
}
int vsprintf_s(char* buffer, size_t size, const char* format, va_list args) {
  return VSprintfS(buffer, size, format, args);
}
int swprintf_s(char16_t* buffer, size_t size, const char16_t* format, ...) {
  TV_VARIADIC(VSprintfS(buffer, size, format, args));
}
int vswprintf_s(char16_t* buffer, size_t size, const char16_t* format, va_list args) {
  return VSprintfS(buffer, size, format, args);
}

int _scprintf(const char* format, ...) {
  TV_VARIADIC(VScprintf(format, args));
}
// As with vprintf, args cannot be reused afterwards; a caller that measures and then formats needs
// a va_copy.
int _vscprintf(const char* format, va_list args) {
  return VScprintf(format, args);
}
int _scwprintf(const char16_t* format, ...) {
  TV_VARIADIC(VScprintf(format, args));
}
int _vscwprintf(const char16_t* format, va_list args) {
  return VScprintf(format, args);
}

int wsprintfA(LPSTR buffer, LPCSTR format, ...) {
  TV_VARIADIC(WvSprintf(buffer, format, args));
}
int wsprintfW(LPWSTR buffer, LPCWSTR format, ...) {
  TV_VARIADIC(WvSprintf(buffer, format, args));
}
int wvsprintfA(LPSTR buffer, LPCSTR format, va_list args) {
  return WvSprintf(buffer, format, args);
}
int wvsprintfW(LPWSTR buffer, LPCWSTR format, va_list args) {
  return WvSprintf(buffer, format, args);
}

HRESULT StringCchPrintfA(LPSTR dest, size_t cch, LPCSTR format, ...) {
  TV_VARIADIC(StringCchVPrintf(dest, cch, format, args));
}
HRESULT StringCchPrintfW(LPWSTR dest, size_t cch, LPCWSTR format, ...) {
  TV_VARIADIC(StringCchVPrintf(dest, cch, format, args));
}
HRESULT StringCchVPrintfA(LPSTR dest, size_t cch, LPCSTR format, va_list args) {
  return StringCchVPrintf(dest, cch, format, args);
}
HRESULT StringCchVPrintfW(LPWSTR dest, size_t cch, LPCWSTR format, va_list args) {
  return StringCchVPrintf(dest, cch, format, args);
}
HRESULT StringCbPrintfA(LPSTR dest, size_t cb, LPCSTR format, ...) {
  TV_VARIADIC(StringCchVPrintf(dest, cb, format, args));
}
// Bytes become units, rounding down: 7 bytes give 3 units, and 1 byte gives 0, which is refused.
// The narrow forms pass cb on as it is, since a char is one byte.
HRESULT StringCbPrintfW(LPWSTR dest, size_t cb, LPCWSTR format, ...) {
  TV_VARIADIC(StringCchVPrintf(dest, cb / sizeof(WCHAR), format, args));
}
HRESULT StringCbVPrintfA(LPSTR dest, size_t cb, LPCSTR format, va_list args) {
  return StringCchVPrintf(dest, cb, format, args);
}
HRESULT StringCbVPrintfW(LPWSTR dest, size_t cb, LPCWSTR format, va_list args) {
  return StringCchVPrintf(dest, cb / sizeof(WCHAR), format, args);
}

HRESULT StringCchCopyA(LPSTR dest, size_t cch, LPCSTR src) {
  return StringCchCopy(dest, cch, src);
}
HRESULT StringCchCopyW(LPWSTR dest, size_t cch, LPCWSTR src) {
  return StringCchCopy(dest, cch, src);
}
HRESULT StringCchCatA(LPSTR dest, size_t cch, LPCSTR src) {
  return StringCchCat(dest, cch, src);
}
HRESULT StringCchCatW(LPWSTR dest, size_t cch, LPCWSTR src) {
  return StringCchCat(dest, cch, src);
}
HRESULT StringCbCopyA(LPSTR dest, size_t cb, LPCSTR src) {
  return StringCchCopy(dest, cb, src);
}
HRESULT StringCbCopyW(LPWSTR dest, size_t cb, LPCWSTR src) {
  return StringCchCopy(dest, cb / sizeof(WCHAR), src);
}
HRESULT StringCbCatA(LPSTR dest, size_t cb, LPCSTR src) {
  return StringCchCat(dest, cb, src);
}
HRESULT StringCbCatW(LPWSTR dest, size_t cb, LPCWSTR src) {
  return StringCchCat(dest, cb / sizeof(WCHAR), src);
}
// A null pcch is accepted, leaving just a check for a terminator within cchMax.
HRESULT StringCchLengthA(LPCSTR psz, size_t cchMax, size_t* pcch) {
  return StringCchLength(psz, cchMax, pcch);
}
HRESULT StringCchLengthW(LPCWSTR psz, size_t cchMax, size_t* pcch) {
  return StringCchLength(psz, cchMax, pcch);
}
