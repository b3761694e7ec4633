// The console of a character-mode program: its standard handles, its keyboard
// (the runtime's conio calls) and wide-character output to it.
//
// Linux has no console window apart from the terminal: the console's keyboard is
// the standard input and its screen the standard output.
// - GetStdHandle gives a file handle over the standard input, output or error;
//   ReadFile on the input answers with what has arrived (at most a line from a
//   terminal) and with 0 bytes at the end of the input. The handles belong to the
//   process: GetStdHandle returns the same one each time; do not close it.
// - _kbhit answers nonzero when a _getch would return at once: a key waits, or the
//   keyboard input has ended (a redirected input at its end). On a terminal it
//   looks for single keys, not lines: the terminal is switched to non-canonical
//   mode without echo during the call and restored afterwards, so keys typed
//   without Enter count.
// - _getch reads one key (one byte of the input) without echo, waiting for it; at
//   the end of the input it answers EOF (-1).
// - _cputws and wprintf / vwprintf (the layer's formatter, so %s is wide) write to
//   the screen. Every call writes its whole text at once under one lock, so the
//   lines of several threads never mix and everything stays in call order.
//
// All functions are thread-safe.
#pragma once

#include <cstdarg>

#include "win32/base.h"
#include "win32/text.h"

#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)

// INVALID_HANDLE_VALUE with ERROR_INVALID_PARAMETER for another value, or with
// the system's error when the stream is closed.
WINBASEAPI HANDLE GetStdHandle(DWORD nStdHandle);

extern "C" {
TVWIN32_API int _kbhit(void);
TVWIN32_API int _getch(void);
// 0, or -1 when the text could not be written.
TVWIN32_API int _cputws(const char16_t* text);
}

namespace tv::wcrt {
// The characters written, or -1 for an invalid format or a failed write.
TVWIN32_API int wprintf(const char16_t* format, ...);
TVWIN32_API int vwprintf(const char16_t* format, va_list args);
}  // namespace tv::wcrt
