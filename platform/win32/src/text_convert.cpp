// MultiByteToWideChar / WideCharToMultiByte and the lstr* family.
#include <climits>
#include <cstring>

#include "text_utf.h"
#include "win32/lasterror.h"
#include "win32/text.h"
#include "win32/winerror.h"

namespace {

using namespace tv::win32;

// Converts strings between UTF-8 and UTF-16 and supplies the null-tolerant lstr* functions. The
// ANSI, OEM and thread code pages are all handled as UTF-8, and other code pages are refused. Both
// converters validate their arguments, then loop: decode one code point, encode it in the other
// form, and store it unless the caller passed a zero output size to ask for the length. Failures
// go through one helper that sets the last error and returns 0. The lstr* comparisons share a
// template that takes a folding function.
bool IsUtf8CodePage(UINT cp) {
  return cp == CP_ACP || cp == CP_OEMCP || cp == CP_THREAD_ACP || cp == CP_UTF8;
}

// Zero is unambiguous as a failure result: both converters reject empty input, and every decoded
// code point adds at least one output unit. Success leaves the last error untouched.
int Fail(DWORD error) {
  SetLastError(error);
  return 0;
}

}  // namespace

UINT GetACP(void) {
  return CP_UTF8;
}
UINT GetOEMCP(void) {
  return CP_UTF8;
}

// Returns the number of UTF-16 units written, or needed when cchWideChar is 0. Without
// MB_ERR_INVALID_CHARS, ill-formed bytes become U+FFFD and conversion continues.
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar) {
  if (!IsUtf8CodePage(CodePage)) return Fail(ERROR_INVALID_PARAMETER);
  if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
      (cchWideChar > 0 && lpWideCharStr == nullptr))
    return Fail(ERROR_INVALID_PARAMETER);
  // UTF-8 accepts MB_ERR_INVALID_CHARS only; the others are code-page features.
  if (CodePage == CP_UTF8 && (dwFlags & ~DWORD(MB_ERR_INVALID_CHARS)) != 0)
    return Fail(ERROR_INVALID_FLAGS);
  // With -1 the terminator is converted and counted too; an explicit length gets no terminator
  // added. For "A€" and -1, n is 1 + 3 + 1 = 5 bytes and the result is 3 units.
  size_t n = cbMultiByte == -1 ? strlen(lpMultiByteStr) + 1 : size_t(cbMultiByte);
  const auto* s = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
  size_t out = 0;
  for (size_t i = 0; i < n;) {
    char32_t cp;
    bool ok;
    i += utf::DecodeUtf8(s + i, n - i, &cp, &ok);
    if (!ok && (dwFlags & MB_ERR_INVALID_CHARS)) return Fail(ERROR_NO_UNICODE_TRANSLATION);
    char16_t units[2];
    size_t k = utf::EncodeUtf16(cp, units);
    if (cchWideChar != 0) {
      // Checked for the whole code point before storing, so a surrogate pair is not split at the
      // end of the buffer. Units stored by earlier passes stay there on failure.
      if (out + k > size_t(cchWideChar)) return Fail(ERROR_INSUFFICIENT_BUFFER);
      for (size_t j = 0; j < k; ++j) lpWideCharStr[out + j] = units[j];
    }
    out += k;
    // The count is returned as an int, so it must be stopped before the narrowing cast can change
    // it.
    if (out > size_t(INT_MAX)) return Fail(ERROR_ARITHMETIC_OVERFLOW);
  }
  return int(out);
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        LPBOOL lpUsedDefaultChar) {
  if (!IsUtf8CodePage(CodePage)) return Fail(ERROR_INVALID_PARAMETER);
  if (lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
      (cbMultiByte > 0 && lpMultiByteStr == nullptr))
    return Fail(ERROR_INVALID_PARAMETER);
  // These checks apply to an explicit CP_UTF8 only. The other accepted code pages may pass the
  // default-character arguments and further flags; of the flags, only WC_ERR_INVALID_CHARS has an
  // effect.
  if (CodePage == CP_UTF8) {
    if (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr)
      return Fail(ERROR_INVALID_PARAMETER);
    if ((dwFlags & ~DWORD(WC_ERR_INVALID_CHARS)) != 0) return Fail(ERROR_INVALID_FLAGS);
  }
  if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = FALSE;
  size_t n = cchWideChar == -1 ? wcslen(lpWideCharStr) + 1 : size_t(cchWideChar);
  size_t out = 0;
  for (size_t i = 0; i < n;) {
    char32_t cp;
    bool ok;
    i += utf::DecodeUtf16(lpWideCharStr + i, n - i, &cp, &ok);
    // A lone surrogate is what makes input ill-formed here. Without the flag it is written as the
    // three bytes of U+FFFD.
    if (!ok && (dwFlags & WC_ERR_INVALID_CHARS)) return Fail(ERROR_NO_UNICODE_TRANSLATION);
    char bytes[4];
    size_t k = utf::EncodeUtf8(cp, bytes);
    if (cbMultiByte != 0) {
      if (out + k > size_t(cbMultiByte)) return Fail(ERROR_INSUFFICIENT_BUFFER);
      memcpy(lpMultiByteStr + out, bytes, k);
    }
    out += k;
    if (out > size_t(INT_MAX)) return Fail(ERROR_ARITHMETIC_OVERFLOW);
  }
  return int(out);
}

// ---- lstr* ----

namespace {

// Maps one UTF-16 unit to lower case for lstrcmpiW. It covers ASCII, Latin-1, Latin Extended-A,
// Greek and Cyrillic ranges; other units, surrogates included, compare as they are.
char16_t FoldCase(char16_t c) {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return char16_t(c + 32);  // Latin-1
  if (c >= 0x100 && c <= 0x17F) {                                    // Latin Extended-A pairs
    // In these two runs the capitals are odd, so 0x139 folds to 0x13A; in the rest of the block
    // they are even, so 0x100 folds to 0x101.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
      return (c & 1) ? char16_t(c + 1) : c;
    if (c == 0x178) return 0xFF;  // Y with diaeresis pairs with Latin-1's
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    return (c & 1) ? c : char16_t(c + 1);
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return char16_t(c + 32);  // Greek
  if (c >= 0x410 && c <= 0x42F) return char16_t(c + 32);                // Cyrillic
  if (c >= 0x400 && c <= 0x40F) return char16_t(c + 80);
  return c;
}

// Orders strings by folded unit value, not by language rules, and returns -1, 0 or 1. A null
// pointer compares as an empty string, so null equals "".
template <typename C, typename F>
int Compare(const C* a, const C* b, F fold) {
  static const C kEmpty[1] = {};
  if (a == nullptr) a = kEmpty;
  if (b == nullptr) b = kEmpty;
  for (;; ++a, ++b) {
    auto x = fold(*a), y = fold(*b);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}

// Copies at most n - 1 units and always terminates when n is positive: "hello" with n = 4 gives
// "hel". With n of 0 or less the destination is left untouched.
template <typename C>
C* CopyN(C* dst, const C* src, int n) {
  if (dst == nullptr || src == nullptr) return nullptr;
  if (n <= 0) return dst;
  int i = 0;
  for (; i < n - 1 && src[i] != 0; ++i) dst[i] = src[i];
  dst[i] = 0;
  return dst;
}

}  // namespace

int lstrlenW(LPCWSTR s) {
  return s ? int(wcslen(s)) : 0;
}
int lstrlenA(LPCSTR s) {
  return s ? int(strlen(s)) : 0;
}

// A null argument gives nullptr and writes nothing. There is no size check, so the destination
// must have room for the source and its terminator.
LPWSTR lstrcpyW(LPWSTR d, LPCWSTR s) {
  return (d && s) ? wcscpy(d, s) : nullptr;
}
LPSTR lstrcpyA(LPSTR d, LPCSTR s) {
  return (d && s) ? strcpy(d, s) : nullptr;
}
LPWSTR lstrcpynW(LPWSTR d, LPCWSTR s, int n) {
  return CopyN(d, s, n);
}
LPSTR lstrcpynA(LPSTR d, LPCSTR s, int n) {
  return CopyN(d, s, n);
}
LPWSTR lstrcatW(LPWSTR d, LPCWSTR s) {
  return (d && s) ? wcscat(d, s) : nullptr;
}
LPSTR lstrcatA(LPSTR d, LPCSTR s) {
  return (d && s) ? strcat(d, s) : nullptr;
}

int lstrcmpW(LPCWSTR a, LPCWSTR b) {
  return Compare(a, b, [](char16_t c) { return c; });
}
int lstrcmpiW(LPCWSTR a, LPCWSTR b) {
  return Compare(a, b, FoldCase);
}
int lstrcmpA(LPCSTR a, LPCSTR b) {
  // The cast makes bytes from 0x80 up sort after ASCII even where char is signed.
  return Compare(a, b, [](char c) { return (unsigned char)c; });
}
int lstrcmpiA(LPCSTR a, LPCSTR b) {
  return Compare(a, b, [](char c) {
    unsigned char u = (unsigned char)c;
    return (u >= 'A' && u <= 'Z') ? u + 32 : int(u);
  });
}
