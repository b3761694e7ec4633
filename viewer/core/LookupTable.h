// Lookup-table files and the five tables the viewer builds from one, one per bit
// depth (8, 10, 12, 14, 16), as the pixel description hangs them into every unpack.
//
// A LUT file is 8-bit text, one entry per line: "--" starts a comment, ':' a
// section. The lines after the first ":Header" line up to the next section line
// are shown to the user; every line after the first ":...Table..." section line
// is a row "level, value" of 12-bit quantities (decimal, 0x hexadecimal or
// leading-0 octal, with an optional sign); a number that cannot be read keeps the
// previous row's (0 before the first).
//
// A LutSet is immutable once read and shared: frames still being unpacked or
// queued for saving keep the set they started with (reentrant, and safe to read
// from any thread).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace viewer {

// One table: 2^depth entries, as the SDK reads that many. The rows taken from the
// file come first; the entries after them continue the last row, so every level
// from the last row's up keeps its value (a table without rows is never used).
struct LutTable {
  uint32_t depth = 0;
  size_t rows = 0;
  std::vector<int32_t> levels;
  std::vector<int32_t> values;
};

class LutSet {
 public:
  static constexpr uint32_t kDepths[5] = {8, 10, 12, 14, 16};

  // The table of a bit depth; nullptr for other depths or a table without rows.
  const LutTable* ForDepth(uint32_t depth) const;

  // Adds a file row to the five tables, converted to each depth. A table takes at
  // most its capacity of rows, and only rows whose levels ascend; the others are
  // refused (counted, and logged as errors by the reader).
  void AddRow(int32_t level, int32_t value);
  // Extends each table's rows to its full 2^depth entries.
  void Finish();
  size_t Refused() const { return m_nRefused; }

  LutTable m_Tables[5];

 private:
  size_t m_nRefused = 0;
};

struct LutRead {
  std::shared_ptr<const LutSet> tables;  // null when the file could not be read
  bool complete = false;                 // the file is read whole or not at all: set with tables
};

// A LUT file holds at most 65,536 rows of a level and a value (about 1 MB of text
// with a header): a file beyond this is refused unread.
inline constexpr uint64_t kLargestLutFile = uint64_t{2} << 20;

// Reads a LUT file's rows into a new set; FIFOs, devices and folders are refused
// at once, as are files beyond kLargestLutFile.
LutRead ReadLutFile(const std::u16string& path);
// The header text (lines joined by "\r\n", a trailing comma of the text dropped
// after each line); false when the file cannot be opened.
bool ReadLutHeader(const std::u16string& path, std::u16string* header);

}  // namespace viewer
