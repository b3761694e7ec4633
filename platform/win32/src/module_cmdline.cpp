// GetCommandLineW/A: the process's arguments as one Windows command line.
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "text_utf.h"
#include "win32/module.h"

namespace {

using namespace tv::win32;

// Quotes one argument so that the Windows parsing rules (backslashes are literal
// unless they precede a quote) give it back unchanged.
void AppendQuoted(std::string& out, const std::string& arg) {
  // An empty argument still gets its quotes, since it would otherwise vanish from the line.
  // Backslashes alone need none: a\b is copied as it stands.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    out += arg;
    return;
  }
  out += '"';
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == '\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      // These backslashes end up before the closing quote, so they are doubled to keep it a
      // delimiter: one at the end becomes two.
      out.append(backslashes * 2, '\\');
      break;
    }
    if (arg[i] == '"') {
      // Two backslashes before a quote become five: four that read back as two, and one that
      // escapes the quote.
      out.append(backslashes * 2 + 1, '\\');
      out += '"';
    } else {
      out.append(backslashes, '\\');
      out += arg[i];
    }
  }
  out += '"';
}

struct CommandLine {
  std::string narrow;
  std::u16string wide;
};

CommandLine& Get() {
  // Built once, on the first call. Later calls hand out the same two buffers, so their pointers
  // stay valid and a caller's write into one is seen by others.
  static CommandLine line = [] {
    CommandLine result;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = 0;
    while (start < raw.size()) {
      size_t end = raw.find('\0', start);
      // Without a final NUL the last argument runs to the end of the data.
      if (end == std::string::npos) end = raw.size();
      if (!result.narrow.empty()) result.narrow += ' ';
      AppendQuoted(result.narrow, raw.substr(start, end - start));
      start = end + 1;
    }
    const std::string& s = result.narrow;
    for (size_t i = 0; i < s.size();) {
      char32_t cp;
      bool ok;
      i += utf::DecodeUtf8(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i, &cp,
                           &ok);
      char16_t units[2];
      result.wide.append(units, utf::EncodeUtf16(cp, units));
    }
    return result;
  }();
  return line;
}

}  // namespace

LPWSTR GetCommandLineW(void) {
  return Get().wide.data();
}
LPSTR GetCommandLineA(void) {
  return Get().narrow.data();
}
