// CRT-style helpers on char16_t strings.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "win32/text.h"

namespace {

// Provides wide string, number-parsing and number-formatting functions for 16-bit units, where the
// platform's own wchar_t may be wider. The wcsto* integer functions and the _wto* ones share one
// parser that yields a 64-bit magnitude and a sign; thin templates then clamp it to the result
// type and set errno. Formatting runs the other way, from magnitude and sign to digits. The _s
// functions report errors by return value and, given a usable buffer, empty it on failure. Case
// handling is ASCII only.
char16_t AsciiLower(char16_t c) {
  return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
}
char16_t AsciiUpper(char16_t c) {
  return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c;
}
bool IsSpace(char16_t c) {
  return c == u' ' || (c >= u'\t' && c <= u'\r');
}

// The value 99 is above the largest base, 36, so a non-digit, the terminator included, ends the
// parsing loop.
int DigitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'z') return c - u'a' + 10;
  if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
  return 99;
}

// Parses the magnitude as an unsigned 64-bit value; reports overflow, sign and
// where parsing stopped (the start when no digits were found).
struct Parsed {
  uint64_t magnitude = 0;
  bool negative = false;
  bool overflow = false;
  const char16_t* end;
};

// Skips white space, takes one optional sign, settles the base, then accumulates digits. Null
// input or a bad base gives zero with end at the start, and errno is left alone.
Parsed ParseInteger(const char16_t* s, int base) {
  Parsed p;
  p.end = s;
  if (s == nullptr || base < 0 || base == 1 || base > 36) return p;
  const char16_t* q = s;
  while (IsSpace(*q)) ++q;
  if (*q == u'+' || *q == u'-') p.negative = *q++ == u'-';
  // The prefix counts only if a hex digit follows. In "0xg" just the "0" is parsed and end points
  // at the "x". Each test runs only if the one before it passed, which keeps the reads from going
  // past the terminator.
  if ((base == 0 || base == 16) && q[0] == u'0' && (q[1] == u'x' || q[1] == u'X') &&
      DigitValue(q[2]) < 16) {
    q += 2;
    base = 16;
  } else if (base == 0) {
    base = q[0] == u'0' ? 8 : 10;
  }
  const char16_t* digits = q;
  for (int d; (d = DigitValue(*q)) < base; ++q) {
    // Tests before multiplying, since the product could wrap. In base 10, 1844674407370955161
    // followed by 5 still fits, while followed by 6 it overflows. Scanning goes on after an
    // overflow so that end lands behind the last digit.
    if (p.magnitude > (UINT64_MAX - uint64_t(d)) / uint64_t(base))
      p.overflow = true;
    else
      p.magnitude = p.magnitude * uint64_t(base) + uint64_t(d);
  }
  // With no digits, end stays at the very start, before any white space or sign that was skipped.
  if (q != digits) p.end = q;
  return p;
}

template <typename T>
T Signed(const char16_t* s, char16_t** end, int base) {
  Parsed p = ParseInteger(s, base);
  if (end) *end = const_cast<char16_t*>(p.end);
  using U = std::make_unsigned_t<T>;
  // The negative range reaches one further: for a 32-bit type the limit is 2147483647, or
  // 2147483648 after a minus sign.
  U limit = p.negative ? U(std::numeric_limits<T>::max()) + 1 : U(std::numeric_limits<T>::max());
  if (p.overflow || p.magnitude > limit) {
    errno = ERANGE;
    return p.negative ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  }
  // Negates in the unsigned type, because the minimum's magnitude does not fit in T.
  return p.negative ? T(U(0) - U(p.magnitude)) : T(p.magnitude);
}

template <typename U>
U Unsigned(const char16_t* s, char16_t** end, int base) {
  Parsed p = ParseInteger(s, base);
  if (end) *end = const_cast<char16_t*>(p.end);
  // The range check applies to the magnitude before negation, so "-1" is no error and gives the
  // type's maximum value.
  if (p.overflow || p.magnitude > std::numeric_limits<U>::max()) {
    errno = ERANGE;
    return std::numeric_limits<U>::max();
  }
  // The CRT negates unsigned results of a leading '-'.
  return p.negative ? U(U(0) - U(p.magnitude)) : U(p.magnitude);
}

// Writes the digits without knowing the buffer's size. The caller must leave room for the longest
// result, which is 64 digits in radix 2, plus any sign and the terminator.
char16_t* ToText(uint64_t magnitude, bool negative, char16_t* buf, int radix) {
  if (buf == nullptr) return nullptr;
  if (radix < 2 || radix > 36) {
    buf[0] = 0;
    return buf;
  }
  char16_t tmp[66];
  int n = 0;
  // Digits come out lowest first and are reversed below: 26 in radix 16 gives "a", then "1", and
  // ends as "1a". The do loop makes zero yield "0".
  do {
    int d = int(magnitude % unsigned(radix));
    tmp[n++] = char16_t(d < 10 ? u'0' + d : u'a' + d - 10);
    magnitude /= unsigned(radix);
  } while (magnitude != 0);
  int o = 0;
  if (negative) buf[o++] = u'-';
  while (n > 0) buf[o++] = tmp[--n];
  buf[o] = 0;
  return buf;
}

errno_t ToTextSized(uint64_t magnitude, bool negative, char16_t* buf, size_t size, int radix) {
  if (buf == nullptr || size == 0) return EINVAL;
  buf[0] = 0;
  if (radix < 2 || radix > 36) return EINVAL;
  // Formatting into a local buffer that holds a sign, 64 digits and the terminator lets the length
  // be checked before buf is filled. When it does not fit, buf stays an empty string.
  char16_t tmp[68];
  ToText(magnitude, negative, tmp, radix);
  size_t len = wcslen(tmp);
  if (len + 1 > size) return ERANGE;
  memcpy(buf, tmp, (len + 1) * sizeof(char16_t));
  return 0;
}

}  // namespace

namespace tv::wcrt {

size_t wcslen(const char16_t* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

size_t wcsnlen(const char16_t* s, size_t maxlen) {
  size_t n = 0;
  while (n < maxlen && s[n] != 0) ++n;
  return n;
}

char16_t* wcscpy(char16_t* dst, const char16_t* src) {
  size_t i = 0;
  for (; src[i] != 0; ++i) dst[i] = src[i];
  dst[i] = 0;
  return dst;
}

// Pads with zeros up to n, but adds no terminator when src has n or more units.
char16_t* wcsncpy(char16_t* dst, const char16_t* src, size_t n) {
  size_t i = 0;
  for (; i < n && src[i] != 0; ++i) dst[i] = src[i];
  for (; i < n; ++i) dst[i] = 0;
  return dst;
}

char16_t* wcscat(char16_t* dst, const char16_t* src) {
  wcscpy(dst + wcslen(dst), src);
  return dst;
}

// The terminator comes on top of the n units, so dst needs room for n + 1 after its current text.
char16_t* wcsncat(char16_t* dst, const char16_t* src, size_t n) {
  char16_t* d = dst + wcslen(dst);
  size_t i = 0;
  for (; i < n && src[i] != 0; ++i) d[i] = src[i];
  d[i] = 0;
  return dst;
}

errno_t wcscpy_s(char16_t* dst, size_t size, const char16_t* src) {
  if (dst == nullptr || size == 0) return EINVAL;
  if (src == nullptr) {
    dst[0] = 0;
    return EINVAL;
  }
  // The scan stops at size units, so a longer source is not read further. With size 4, "abc" fits
  // and "abcd" gives ERANGE, as the terminator needs a place.
  size_t len = wcsnlen(src, size);
  if (len >= size) {
    dst[0] = 0;
    return ERANGE;
  }
  memmove(dst, src, len * sizeof(char16_t));
  dst[len] = 0;
  return 0;
}

// count limits how much of src is taken. With size 4 and "hello", a count of 3 stores "hel" and
// returns 0, a count of 4 empties dst and returns ERANGE, and _TRUNCATE stores "hel" and returns
// STRUNCATE.
errno_t wcsncpy_s(char16_t* dst, size_t size, const char16_t* src, size_t count) {
  if (dst == nullptr || size == 0) return EINVAL;
  if (src == nullptr) {
    dst[0] = 0;
    return count == 0 ? 0 : EINVAL;
  }
  size_t len = wcsnlen(src, count == _TRUNCATE ? size : count);
  if (count == _TRUNCATE && len >= size) {
    memmove(dst, src, (size - 1) * sizeof(char16_t));
    dst[size - 1] = 0;
    return STRUNCATE;
  }
  if (len >= size) {
    dst[0] = 0;
    return ERANGE;
  }
  memmove(dst, src, len * sizeof(char16_t));
  dst[len] = 0;
  return 0;
}

errno_t wcscat_s(char16_t* dst, size_t size, const char16_t* src) {
  if (dst == nullptr || size == 0) return EINVAL;
  size_t have = wcsnlen(dst, size);
  if (have == size || src == nullptr) {  // destination not terminated within its size
    dst[0] = 0;
    return EINVAL;
  }
  size_t len = wcslen(src);
  // Equality fails too, because the terminator needs a unit: with size 6, "abc" takes "de" but not
  // "def".
  if (have + len >= size) {
    dst[0] = 0;
    return ERANGE;
  }
  memmove(dst + have, src, len * sizeof(char16_t));
  dst[have + len] = 0;
  return 0;
}

int wcscmp(const char16_t* a, const char16_t* b) {
  return wcsncmp(a, b, SIZE_MAX);
}

// Compares unit values, so surrogates sort below U+E000 to U+FFFF. Stopping at a shared terminator
// is what lets wcscmp pass SIZE_MAX as the limit.
int wcsncmp(const char16_t* a, const char16_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    if (a[i] == 0) return 0;
  }
  return 0;
}

int _wcsicmp(const char16_t* a, const char16_t* b) {
  return _wcsnicmp(a, b, SIZE_MAX);
}

// Folds A to Z only, so accented letters differ by case here although lstrcmpiW matches many of
// them.
int _wcsnicmp(const char16_t* a, const char16_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    char16_t x = AsciiLower(a[i]), y = AsciiLower(b[i]);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
  return 0;
}

const char16_t* wcschr(const char16_t* s, char16_t c) {
  for (;; ++s) {
    // The match is tested before the end, so searching for 0 finds the terminator. wcsrchr keeps
    // the same order for the same reason.
    if (*s == c) return s;
    if (*s == 0) return nullptr;
  }
}
char16_t* wcschr(char16_t* s, char16_t c) {
  return const_cast<char16_t*>(wcschr(static_cast<const char16_t*>(s), c));
}

const char16_t* wcsrchr(const char16_t* s, char16_t c) {
  const char16_t* found = nullptr;
  for (;; ++s) {
    if (*s == c) found = s;
    if (*s == 0) return found;
  }
}
char16_t* wcsrchr(char16_t* s, char16_t c) {
  return const_cast<char16_t*>(wcsrchr(static_cast<const char16_t*>(s), c));
}

const char16_t* wcsstr(const char16_t* s, const char16_t* sub) {
  size_t n = wcslen(sub);
  if (n == 0) return s;
  // Near the end of s, wcsncmp meets the terminator as a mismatch and reads no further. An empty
  // sub has already matched at the start.
  for (; *s != 0; ++s)
    if (wcsncmp(s, sub, n) == 0) return s;
  return nullptr;
}
char16_t* wcsstr(char16_t* s, const char16_t* sub) {
  return const_cast<char16_t*>(wcsstr(static_cast<const char16_t*>(s), sub));
}

// The copy comes from malloc and belongs to the caller, who releases it with free. Null is
// returned for null input or when allocation fails.
char16_t* _wcsdup(const char16_t* s) {
  if (s == nullptr) return nullptr;
  size_t bytes = (wcslen(s) + 1) * sizeof(char16_t);
  auto* d = static_cast<char16_t*>(malloc(bytes));
  if (d != nullptr) memcpy(d, s, bytes);
  return d;
}

char16_t* _wcslwr(char16_t* s) {
  for (char16_t* p = s; p && *p; ++p) *p = AsciiLower(*p);
  return s;
}

char16_t* _wcsupr(char16_t* s) {
  for (char16_t* p = s; p && *p; ++p) *p = AsciiUpper(*p);
  return s;
}

LONG wcstol(const char16_t* s, char16_t** end, int base) {
  return Signed<LONG>(s, end, base);
}
ULONG wcstoul(const char16_t* s, char16_t** end, int base) {
  return Unsigned<ULONG>(s, end, base);
}
int64_t _wcstoi64(const char16_t* s, char16_t** end, int base) {
  return Signed<int64_t>(s, end, base);
}
uint64_t _wcstoui64(const char16_t* s, char16_t** end, int base) {
  return Unsigned<uint64_t>(s, end, base);
}

double wcstod(const char16_t* s, char16_t** end) {
  if (end) *end = const_cast<char16_t*>(s);
  if (s == nullptr) return 0.0;
  // Numbers are ASCII: narrow the leading run of candidate characters and let
  // the C library parse it in the "C" locale's syntax.
  const char16_t* q = s;
  while (IsSpace(*q)) ++q;
  std::string narrow;
  // Each unit kept becomes exactly one char, so an offset in narrow is also an offset from q.
  for (const char16_t* p = q; *p != 0 && *p < 0x80 && !IsSpace(*p); ++p) narrow.push_back(char(*p));
  char* stop = nullptr;
  double v = strtod(narrow.c_str(), &stop);
  size_t used = size_t(stop - narrow.c_str());
  // For "  1.5kg", strtod uses 3 characters and end points at the "k". If nothing was parsed, end
  // keeps the start of s set above.
  if (used != 0 && end) *end = const_cast<char16_t*>(q + used);
  return v;
}

int _wtoi(const char16_t* s) {
  return Signed<int>(s, nullptr, 10);
}
LONG _wtol(const char16_t* s) {
  return Signed<LONG>(s, nullptr, 10);
}
int64_t _wtoi64(const char16_t* s) {
  return Signed<int64_t>(s, nullptr, 10);
}
double _wtof(const char16_t* s) {
  return wcstod(s, nullptr);
}

namespace {
// Subtracting in unsigned arithmetic gives INT64_MIN its magnitude of 2^63, where negating the
// signed value would overflow.
uint64_t Magnitude(int64_t v) {
  return v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
}
}  // namespace

// Non-decimal radixes show the 32-bit two's complement pattern of 32-bit values.
char16_t* _itow(int value, char16_t* buf, int radix) {
  // The cast to 32 bits comes before widening, so -1 in radix 16 gives "ffffffff" and not sixteen
  // digits. A minus sign appears in radix 10 only.
  if (radix != 10) return ToText(uint32_t(value), false, buf, radix);
  return ToText(Magnitude(value), value < 0, buf, radix);
}
char16_t* _ltow(LONG value, char16_t* buf, int radix) {
  return _itow(value, buf, radix);
}
char16_t* _ultow(ULONG value, char16_t* buf, int radix) {
  return ToText(value, false, buf, radix);
}
char16_t* _i64tow(int64_t value, char16_t* buf, int radix) {
  // Here the pattern is 64 bits wide, so -1 in radix 16 gives sixteen "f" digits.
  if (radix != 10) return ToText(uint64_t(value), false, buf, radix);
  return ToText(Magnitude(value), value < 0, buf, radix);
}
char16_t* _ui64tow(uint64_t value, char16_t* buf, int radix) {
  return ToText(value, false, buf, radix);
}

// Follows the same radix rule as _itow, but a result that does not fit returns ERANGE.
errno_t _itow_s(int value, char16_t* buf, size_t size, int radix) {
  if (radix != 10) return ToTextSized(uint32_t(value), false, buf, size, radix);
  return ToTextSized(Magnitude(value), value < 0, buf, size, radix);
}
errno_t _i64tow_s(int64_t value, char16_t* buf, size_t size, int radix) {
  if (radix != 10) return ToTextSized(uint64_t(value), false, buf, size, radix);
  return ToTextSized(Magnitude(value), value < 0, buf, size, radix);
}
errno_t _ui64tow_s(uint64_t value, char16_t* buf, size_t size, int radix) {
  return ToTextSized(value, false, buf, size, radix);
}

}  // namespace tv::wcrt
