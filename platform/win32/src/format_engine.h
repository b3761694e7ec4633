// The one formatting engine behind every printf-style entry point.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace tv::win32::fmt {

// Collects output into a fixed buffer and keeps counting past its end, so the
// entry points learn the full length and apply their own truncation rule.
template <typename C>
struct Sink {
  C* buf;
  size_t cap;
  size_t len = 0;

  void Put(C c) {
    if (len < cap) buf[len] = c;
    ++len;
  }
  void Fill(C c, size_t n) {
    for (size_t i = 0; i < n; ++i) Put(c);
  }
};

// Formats `format` with the C runtime's semantics for C (char: narrow, UTF-8;
// char16_t: wide). Returns false for an invalid format (unknown conversion, %n).
bool Format(Sink<char>& out, const char* format, va_list args);
bool Format(Sink<char16_t>& out, const char16_t* format, va_list args);

}  // namespace tv::win32::fmt
