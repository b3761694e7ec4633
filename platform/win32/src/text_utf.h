// UTF-8 / UTF-16 decoding shared by the converters and the formatter.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tv::win32::utf {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point from s[0..n), n > 0. Returns the units consumed (>= 1);
// *ok is false for an ill-formed sequence, which then consumes its maximal
// ill-formed subpart and decodes as U+FFFD.
inline size_t DecodeUtf8(const unsigned char* s, size_t n, char32_t* cp, bool* ok) {
  unsigned char b = s[0];
  *ok = false;
  *cp = kReplacement;
  if (b < 0x80) {
    *cp = b;
    *ok = true;
    return 1;
  }
  size_t len;
  char32_t value;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    value = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    value = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    value = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t i = 1;
  for (; i < len; ++i) {
    if (i >= n) return i;
    unsigned char c = s[i];
    if (c < lo || c > hi) return i;
    lo = 0x80;
    hi = 0xBF;
    value = (value << 6) | (c & 0x3F);
  }
  *cp = value;
  *ok = true;
  return len;
}

// Decodes one code point from s[0..n), n > 0; a lone surrogate is ill-formed.
inline size_t DecodeUtf16(const char16_t* s, size_t n, char32_t* cp, bool* ok) {
  char16_t u = s[0];
  if (u < 0xD800 || u > 0xDFFF) {
    *cp = u;
    *ok = true;
    return 1;
  }
  if (u <= 0xDBFF && n > 1 && s[1] >= 0xDC00 && s[1] <= 0xDFFF) {
    *cp = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (s[1] - 0xDC00);
    *ok = true;
    return 2;
  }
  *cp = kReplacement;
  *ok = false;
  return 1;
}

inline size_t EncodeUtf8(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = char(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = char(0xC0 | (cp >> 6));
    out[1] = char(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = char(0xE0 | (cp >> 12));
    out[1] = char(0x80 | ((cp >> 6) & 0x3F));
    out[2] = char(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = char(0xF0 | (cp >> 18));
  out[1] = char(0x80 | ((cp >> 12) & 0x3F));
  out[2] = char(0x80 | ((cp >> 6) & 0x3F));
  out[3] = char(0x80 | (cp & 0x3F));
  return 4;
}

inline size_t EncodeUtf16(char32_t cp, char16_t* out) {
  if (cp < 0x10000) {
    out[0] = char16_t(cp);
    return 1;
  }
  cp -= 0x10000;
  out[0] = char16_t(0xD800 + (cp >> 10));
  out[1] = char16_t(0xDC00 + (cp & 0x3FF));
  return 2;
}

}  // namespace tv::win32::utf
