// Narrow text to UTF-16 through the Win32 layer, for the SDK's narrow forms
// (file names and texts in the ANSI code page, XML and INI keys in UTF-8).
// Thread-safety: reentrant.
#pragma once

#include <windows.h>

#include <string>

// `s` (NUL-terminated) in `codePage` as UTF-16; empty for text that does not convert.
inline std::u16string NUVGRB_Widen(UINT codePage, const char* s) {
  int n = MultiByteToWideChar(codePage, 0, s, -1, nullptr, 0);
  if (n <= 1) return {};
  std::u16string w(static_cast<size_t>(n), u'\0');
  n = MultiByteToWideChar(codePage, 0, s, -1, w.data(), n);
  w.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
  return w;
}
