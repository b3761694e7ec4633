// A small library exporting functions by name and by ordinal, for the module tests.
#include "win32/module.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int TvTestAdd(int a, int b) {
  return a + b;
}
EXPORT int TvTestTimesTen(int a) {
  return a * 10;
}
// Defined here but absent from the ordinal table: reachable by name only.
EXPORT int TvTestNameOnly() {
  return 7;
}
EXPORT HMODULE TvTestOwnModule() {
  return tv::win32::ModuleFromAddress(reinterpret_cast<const void*>(&TvTestOwnModule));
}

// One byte of each thread's own: the loader allocates a thread's block of the
// library's thread-local storage on that thread's first use.
thread_local unsigned char t_byte;
EXPORT unsigned char* TvTestThreadByte() {
  return &t_byte;
}

// Ordinal 9 names a function the library does not define: it must fail cleanly.
TV_ORDINAL_TABLE({1, "TvTestAdd"}, {2, "TvTestTimesTen"}, {5, "TvTestOwnModule"},
                 {9, "TvTestMissing"})
