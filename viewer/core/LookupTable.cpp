#include "LookupTable.h"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <string>
#include <string_view>

#include "PropertyMap.h"
#include "log/Log.h"

namespace viewer {
namespace {

struct Conversion {
  int scaleUp;    // multiply
  int shiftDown;  // arithmetic shift right
  bool keepEqualLevels;
};
// Indexed like LutSet::kDepths; file values are 12-bit.
constexpr Conversion kConversions[5] = {
    {1, 4, false}, {1, 2, false}, {1, 0, true}, {4, 0, false}, {16, 0, false}};

void LogRefusal(const char16_t* why, uint32_t depth, int32_t level) {
  LogMessageAt(0, nullptr, "MainFrame", "Tessaview", TV_LOG_SOURCE_FILE, "LoadLut", __LINE__,
               LOG_SEVERITY_ERROR, -1, u"LUT row with level %d refused for the %u-bit table: %s",
               int(level), unsigned(depth), why);
}

// Calls `line` for every line of the bytes (CR LF or LF ends one; a last line
// without an end counts too) until it answers false.
void ForEachLine(std::string_view bytes, const std::function<bool(const std::string&)>& line) {
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    std::string_view text = bytes.substr(0, nl);
    bytes.remove_prefix(nl == std::string_view::npos ? bytes.size() : nl + 1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (!line(std::string(text))) return;
  }
}

// The file's bytes by the platform's bounded reader: a FIFO or a device is refused
// at once, and a file beyond kLargestLutFile (a wrong file picked) is not read.
bool ReadLutBytes(const std::u16string& path, std::string* bytes) {
  return tv::win32::ReadFileBounded(path, kLargestLutFile, bytes) == ERROR_SUCCESS;
}

bool StartsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

// Reads a number as the C library does with base 0; `*value` is kept when the text
// holds none.
void ReadNumber(const std::string& text, int32_t* value) {
  std::u16string wide;
  for (char c : text) wide += char16_t(uint8_t(c));
  LONG v = 0;
  if (ParseBaseNumber(wide.c_str(), &v)) *value = v;
}

}  // namespace

const LutTable* LutSet::ForDepth(uint32_t depth) const {
  for (const LutTable& t : m_Tables)
    if (t.depth == depth) return t.rows ? &t : nullptr;
  return nullptr;
}

void LutSet::AddRow(int32_t level, int32_t value) {
  for (int i = 0; i < 5; ++i) {
    LutTable& t = m_Tables[i];
    const Conversion& c = kConversions[i];
    if (t.depth == 0) t.depth = kDepths[i];
    // Rows beyond 12 bits come from outside: scaled in 64 bits and saturated.
    auto convert = [&c](int32_t x) {
      return int32_t(
          std::clamp<int64_t>((int64_t(x) * c.scaleUp) >> c.shiftDown, INT32_MIN, INT32_MAX));
    };
    const int32_t l = convert(level), v = convert(value);
    if (t.rows && !c.keepEqualLevels && t.levels[t.rows - 1] == l) continue;
    const size_t capacity = size_t(1) << t.depth;
    const char16_t* refusal = nullptr;
    if (t.rows == capacity)
      refusal = u"the table is full";
    else if (t.rows && l < t.levels[t.rows - 1])
      refusal = u"levels must ascend";
    if (refusal) {
      LogRefusal(refusal, t.depth, level);
      ++m_nRefused;
      continue;
    }
    t.levels.push_back(l);
    t.values.push_back(v);
    ++t.rows;
  }
}

void LutSet::Finish() {
  for (LutTable& t : m_Tables) {
    if (t.rows == 0) continue;
    const size_t capacity = size_t(1) << t.depth;
    const int32_t lastLevel = t.levels.back(), lastValue = t.values.back();
    t.levels.resize(capacity, lastLevel);
    t.values.resize(capacity, lastValue);
    // The last entry reaches the top of the depth, so the levels above the last
    // row's map to its value too.
    if (t.rows < capacity) t.levels.back() = std::max<int32_t>(lastLevel, int32_t(capacity - 1));
  }
}

LutRead ReadLutFile(const std::u16string& path) {
  LutRead read;
  std::string bytes;
  if (!ReadLutBytes(path, &bytes)) return read;
  auto set = std::make_shared<LutSet>();
  for (int i = 0; i < 5; ++i) set->m_Tables[i].depth = LutSet::kDepths[i];
  bool inTable = false;
  int32_t level = 0, value = 0;
  ForEachLine(bytes, [&](const std::string& line) {
    if (StartsWith(line, "--")) return true;
    if (!inTable) {
      inTable = StartsWith(line, ":") && line.find(":Table") != std::string::npos;
      return true;
    }
    const size_t comma = line.find(',');
    ReadNumber(line.substr(0, comma), &level);
    ReadNumber(comma == std::string::npos ? std::string() : line.substr(comma + 1), &value);
    set->AddRow(level, value);
    return true;
  });
  read.complete = true;
  set->Finish();
  read.tables = std::move(set);
  return read;
}

bool ReadLutHeader(const std::u16string& path, std::u16string* header) {
  header->clear();
  std::string bytes;
  if (!ReadLutBytes(path, &bytes)) return false;
  bool inHeader = false;
  ForEachLine(bytes, [&](const std::string& line) {
    if (!inHeader) {
      inHeader = line.find(":Header") != std::string::npos;
      return true;
    }
    if (StartsWith(line, ":")) return false;
    if (StartsWith(line, "--")) return true;
    if (!header->empty()) *header += u"\r\n";
    for (char c : line) *header += char16_t(uint8_t(c));
    if (!header->empty() && header->back() == u',') header->pop_back();
    return true;
  });
  return true;
}

}  // namespace viewer
