// Lines of the console's input: a script file or the keyboard (standard input),
// read through a file handle. The text is the system's ANSI code page.
//
// Thread-safety: thread-bound.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace tvconsole {

class LineReader {
 public:
  enum class Result { kLine, kTooLong, kEnd };

  // Reads from `file`; closes it at the end when `owned`.
  LineReader(HANDLE file, bool owned, size_t maxChars);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its line end. A line longer than maxChars characters
  // is consumed up to its end and answered kTooLong, so it never runs in pieces.
  // kEnd once the input is exhausted (a last line without a line end still comes).
  Result Next(std::u16string* line);

 private:
  bool Fill();

  HANDLE file_;
  bool owned_;
  size_t maxChars_;
  std::vector<char> buffer_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
};

// Opens a script file for reading; INVALID_HANDLE_VALUE when it cannot be opened.
HANDLE OpenScript(const char* fileName);

}  // namespace tvconsole
