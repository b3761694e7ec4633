// INI profiles: parsed afresh on every call (files are small, and another process
// may have changed them), written through a temporary file under a lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "file_util.h"
#include "win32/file.h"
#include "win32/lasterror.h"
#include "win32/profile.h"
#include "win32/thread_safety.h"
#include "win32/winerror.h"

namespace tv::win32 {
namespace {

using detail::FoldCase;
using detail::Narrow;
using detail::Widen;

// Remembered from loading so that Store writes the file back in the form it had.
enum class Encoding { kUtf8, kUtf8Bom, kUtf16Le };

struct IniFile {
  Encoding encoding = Encoding::kUtf8;
  // Raw lines without their line ends, comments and blank lines included, so that a rewrite keeps
  // whatever it does not change.
  std::vector<std::u16string> lines;
  bool exists = false;
};

bool IsBlank(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\r';
}

std::u16string Trim(std::u16string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return std::u16string(s.substr(b, e - b));
}

// A bare name such as "app.ini" lands in the Windows directory. A slash, a backslash or a colon in
// second place ("c:app.ini") makes it a path of its own.
std::string PathOf(std::u16string_view name) {
  bool hasDir = name.find_first_of(u"\\/") != std::u16string_view::npos ||
                (name.size() >= 2 && name[1] == u':');
  if (hasDir) return HostPath(name);
  std::string windows = HostPath(std::u16string_view(u"c:\\Windows"));
  mkdir(windows.c_str(), 0700);
  return windows + "/" + Narrow(name);
}

// A missing file counts as success with no lines, which lets a first write create it. On other
// errors `ini` stays empty as well, but the caller gets the code.
DWORD Load(const std::string& path, IniFile* ini) {
  std::string bytes;
  if (const DWORD error = detail::ReadBounded(path, detail::kLargestSettingsFile, &bytes)) {
    if (error == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    return error;
  }
  ini->exists = true;
  std::u16string text;
  if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE) {
    ini->encoding = Encoding::kUtf16Le;
    // An odd last byte is dropped: 7 bytes are the mark, two units and one byte ignored.
    text.resize((bytes.size() - 2) / 2);
    if (!text.empty()) memcpy(text.data(), bytes.data() + 2, text.size() * 2);
  } else if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    ini->encoding = Encoding::kUtf8Bom;
    text = Widen(std::string_view(bytes).substr(3));
  } else {
    text = Widen(bytes);
  }
  size_t pos = 0;
  // A final line end adds no empty line: "a\r\nb\n" gives "a" and "b".
  while (pos < text.size()) {
    size_t end = text.find(u'\n', pos);
    if (end == std::u16string::npos) end = text.size();
    std::u16string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == u'\r') line.pop_back();
    ini->lines.push_back(std::move(line));
    pos = end + 1;
  }
  return ERROR_SUCCESS;
}

// Text after the bracket is ignored, so "[ Foo ] x" names "Foo". Without a closing bracket the
// rest of the line is the name.
std::optional<std::u16string> SectionName(const std::u16string& line) {
  std::u16string t = Trim(line);
  if (t.empty() || t[0] != u'[') return std::nullopt;
  size_t close = t.find(u']');
  return Trim(std::u16string_view(t).substr(
      1, close == std::u16string::npos ? std::u16string::npos : close - 1));
}

// Key and value of an entry line; nothing for comments and lines without '='.
bool Entry(const std::u16string& line, std::u16string* key, std::u16string* value) {
  std::u16string t = Trim(line);
  if (t.empty() || t[0] == u';' || t[0] == u'[') return false;
  // Only the first '=' separates: "a=b=c" is key "a" with value "b=c".
  size_t eq = t.find(u'=');
  if (eq == std::u16string::npos) return false;
  *key = Trim(std::u16string_view(t).substr(0, eq));
  if (value) *value = Trim(std::u16string_view(t).substr(eq + 1));
  return true;
}

// [first, end) line range of the first section with this name, header included.
bool FindSection(const IniFile& ini, const std::u16string& name, size_t* first, size_t* end) {
  std::u16string folded = FoldCase(name);
  for (size_t i = 0; i < ini.lines.size(); ++i) {
    auto s = SectionName(ini.lines[i]);
    if (!s || FoldCase(*s) != folded) continue;
    // The section runs to the next header or the end of the file. For the lines "[a]", "x=1",
    // "[b]", section "a" is the range [0, 2).
    size_t j = i + 1;
    while (j < ini.lines.size() && !SectionName(ini.lines[j])) ++j;
    *first = i;
    *end = j;
    return true;
  }
  return false;
}

// Removes one matching outer pair and no more. A lone quote, or a pair of different quotes, stays
// as it is.
std::u16string StripQuotes(std::u16string v) {
  if (v.size() >= 2 && (v[0] == u'"' || v[0] == u'\'') && v.back() == v[0])
    return v.substr(1, v.size() - 2);
  return v;
}

// What a GetPrivateProfileString call answers: one string, or a list of names.
struct Answer {
  bool list = false;
  bool found = false;  // the key was there (value queries)
  // A value query puts exactly one item here, the default if need be; Deliver and QueryInt rely on
  // that when they read items[0].
  std::vector<std::u16string> items;
};

// A null `app` asks for the section names, a null `key` for the keys of one section, and otherwise
// one value is looked up. A load error is not passed on: the file then reads as empty and the
// default is answered.
Answer Query(const char16_t* app, const char16_t* key, const char16_t* def, const char16_t* file) {
  Answer a;
  IniFile ini;
  if (file) Load(PathOf(file), &ini);
  if (!app) {
    a.list = true;
    for (const auto& line : ini.lines)
      if (auto s = SectionName(line)) a.items.push_back(*s);
    return a;
  }
  size_t first = 0, end = 0;
  // When the section is missing, `first` and `end` stay 0 and `found` keeps the loops below from
  // running.
  bool found = FindSection(ini, app, &first, &end);
  if (!key) {
    a.list = true;
    std::u16string k;
    for (size_t i = first + 1; found && i < end; ++i)
      if (Entry(ini.lines[i], &k, nullptr)) a.items.push_back(k);
    return a;
  }
  std::u16string folded = FoldCase(key), k, v;
  for (size_t i = first + 1; found && i < end; ++i) {
    if (Entry(ini.lines[i], &k, &v) && FoldCase(k) == folded) {
      // The first matching key wins, which is also the one Write replaces.
      a.items.push_back(StripQuotes(v));
      a.found = true;
      return a;
    }
  }
  // `found` stays false here, which is how QueryInt knows to use its numeric default instead.
  std::u16string d = def ? def : u"";
  while (!d.empty() && IsBlank(d.back())) d.pop_back();  // as Windows trims the default
  a.items.push_back(d);
  return a;
}

// Fills a caller's buffer by the truncation rules of profile.h.
template <class Char>
DWORD Deliver(const std::vector<std::basic_string<Char>>& items, bool list, Char* out, DWORD n) {
  if (!out || n == 0) return 0;
  if (!list) {
    const auto& s = items[0];
    // One place is kept for the terminator: "hello" with n = 4 copies "hel" and returns 3, with n
    // = 6 it fits and returns 5.
    size_t len = s.size() < n ? s.size() : n - 1;
    memcpy(out, s.data(), len * sizeof(Char));
    out[len] = 0;
    return DWORD(len);
  }
  size_t pos = 0;
  for (const auto& s : items) {
    if (pos + s.size() + 2 > n) {
      // Cut: as much as fits, then the two terminators.
      if (n < 2) {
        out[0] = 0;
        return 0;
      }
      size_t room = n - 2 - pos;
      memcpy(out + pos, s.data(), room * sizeof(Char));
      out[n - 2] = 0;
      out[n - 1] = 0;
      return n - 2;
    }
    memcpy(out + pos, s.data(), s.size() * sizeof(Char));
    pos += s.size();
    out[pos++] = 0;
  }
  out[pos] = 0;
  // An empty list also ends in two terminators where there is room for them.
  if (pos == 0 && n > 1) out[1] = 0;
  // Counts each string's own terminator but not the final one: "ab" and "cd" in a large buffer
  // give 6.
  return DWORD(pos);
}

// Cuts UTF-8 text on a character boundary no later than `max` bytes.
std::string CutUtf8(const std::string& s, size_t max) {
  // s[cut] is the first byte left out. If it continues a character, the cut moves back to that
  // character's start: for the bytes 61 C3 A9 and a max of 2, the cut moves from 2 to 1 and only
  // 61 is kept.
  if (s.size() <= max) return s;
  size_t cut = max;
  while (cut > 0 && (uint8_t(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

tv::Mutex g_writeMutex;  // in-process half of the write lock

// Every line is written with CR LF, so a file that used bare LF is converted by its first change,
// and the last line gains a line end.
DWORD Store(const std::string& path, const IniFile& ini) {
  std::u16string text;
  for (const auto& line : ini.lines) {
    text += line;
    text += u"\r\n";
  }
  std::string bytes;
  switch (ini.encoding) {
    case Encoding::kUtf16Le:
      bytes = "\xFF\xFE";
      bytes.append(reinterpret_cast<const char*>(text.data()), text.size() * 2);
      break;
    case Encoding::kUtf8Bom:
      bytes = "\xEF\xBB\xBF" + Narrow(text);
      break;
    case Encoding::kUtf8:
      bytes = Narrow(text);
      break;
  }
  return detail::SaveSettingsFile(path, bytes);
}

// A null `key` deletes the section, a null `value` deletes the key, and otherwise the key is set.
// The file is loaded only after the locks are requested and stored before they are released, so
// that the change builds on the current content.
BOOL Write(const char16_t* app, const char16_t* key, const char16_t* value, const char16_t* file) {
  if (!app && !key && !value) {
    // Flushing the cache: there is none; Windows answers FALSE here.
    SetLastError(ERROR_SUCCESS);
    return FALSE;
  }
  if (!app || !file) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string path = PathOf(file);
  // Keeps the slash: "/x/a.ini" gives "/x/". Without a slash, npos + 1 is 0 and the result is
  // empty, hence the "." below.
  std::string dir = path.substr(0, path.find_last_of('/') + 1);
  if (dir.empty()) dir = ".";
  tv::MutexLock g(g_writeMutex);
  // Across processes: a lock on the directory, which leaves no file behind.
  int lockFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lockFd < 0) {
    // What is missing here is the directory, so the answer is "path not found" rather than "file
    // not found".
    SetLastError(detail::ErrnoToError(errno) == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND
                                                                     : detail::ErrnoToError(errno));
    return FALSE;
  }
  while (flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
  }
  IniFile ini;
  DWORD error = Load(path, &ini);
  size_t first = 0, end = 0;
  // A failed load leaves both `found` and `changed` false, so a file that could not be read is
  // never overwritten.
  bool found = error == ERROR_SUCCESS && FindSection(ini, app, &first, &end);
  bool changed = false;
  if (error == ERROR_SUCCESS) {
    if (!key) {
      if (found) {
        // Takes the header and everything up to the next one, comments included. A section that
        // does not exist is no error.
        ini.lines.erase(ini.lines.begin() + long(first), ini.lines.begin() + long(end));
        changed = true;
      }
    } else {
      std::u16string folded = FoldCase(key), k;
      // `at` equal to `end` means the key was not found.
      size_t at = end;
      for (size_t i = first + 1; found && i < end; ++i)
        if (Entry(ini.lines[i], &k, nullptr) && FoldCase(k) == folded) {
          at = i;
          break;
        }
      // Uses the caller's spelling of the key, which replaces the old one in the file.
      std::u16string line = std::u16string(key) + u"=" + (value ? value : u"");
      // Deleting a key that is not there matches neither branch: nothing is written and the call
      // still succeeds.
      if (found && at < end) {
        if (value) {
          ini.lines[at] = line;
        } else {
          ini.lines.erase(ini.lines.begin() + long(at));
        }
        changed = true;
      } else if (value) {
        if (!found) {
          // Sets the new section off with a blank line, unless the file is empty or already ends
          // in one.
          if (!ini.lines.empty() && !Trim(ini.lines.back()).empty()) ini.lines.emplace_back();
          ini.lines.push_back(u"[" + std::u16string(app) + u"]");
          ini.lines.push_back(line);
        } else {
          // After the section's last entry, before the blank lines that close it.
          size_t pos = end;
          while (pos > first + 1 && Trim(ini.lines[pos - 1]).empty()) --pos;
          // For "[a]", "x=1", "", "[b]" the range is [0, 3) and the new line goes in at index 2.
          // The search stops just below the header, so an entry never lands above it.
          ini.lines.insert(ini.lines.begin() + long(pos), line);
        }
        changed = true;
      }
    }
    if (changed) error = Store(path, ini);
  }
  // Closing the descriptor releases the directory lock, so it has to follow Store.
  close(lockFd);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

// Keeps null apart from the empty string: a null name asks for a list or a deletion, while "" is a
// name like any other.
std::optional<std::u16string> WideOpt(LPCSTR s) {
  if (!s) return std::nullopt;
  return Widen(s);
}

// The pointer is good only while the optional lives, so callers keep theirs in named locals.
const char16_t* Ptr(const std::optional<std::u16string>& s) {
  return s ? s->c_str() : nullptr;
}

// Reads blanks, a sign and digits, and stops at the first other character: "12abc" gives 12. A key
// that exists but has no digits gives 0, not `def`. Large values wrap modulo 2^32.
UINT ParseInt(const std::u16string& s, INT def, bool found) {
  if (!found) return UINT(def);
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == u'-' || s[i] == u'+')) negative = s[i++] == u'-';
  uint32_t value = 0;
  if (i + 1 < s.size() && s[i] == u'0' && (s[i + 1] == u'x' || s[i + 1] == u'X')) {
    for (i += 2; i < s.size(); ++i) {
      char16_t c = s[i];
      int d = c >= u'0' && c <= u'9'   ? c - u'0'
              : c >= u'a' && c <= u'f' ? c - u'a' + 10
              : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                       : -1;
      if (d < 0) break;
      // For "0x1F" the value goes from 1 to 1 * 16 + 15 = 31.
      value = value * 16 + uint32_t(d);
    }
  } else {
    for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i)
      value = value * 10 + uint32_t(s[i] - u'0');
  }
  // "-5" comes back as 4294967291, which a caller reads as -5 once cast to INT.
  return negative ? UINT(0u - value) : UINT(value);
}

UINT QueryInt(const char16_t* app, const char16_t* key, INT def, const char16_t* file) {
  // Without this check Query would answer with a list of names, possibly an empty one, and
  // items[0] below needs an item.
  if (!app || !key) return UINT(def);
  Answer a = Query(app, key, nullptr, file);
  return ParseInt(a.items[0], def, a.found);
}

}  // namespace
}  // namespace tv::win32

using namespace tv::win32;

DWORD GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                               LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName) {
  Answer a = Query(lpAppName, lpKeyName, lpDefault, lpFileName);
  return Deliver(a.items, a.list, lpReturnedString, nSize);
}

DWORD GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault,
                               LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName) {
  auto app = WideOpt(lpAppName), key = WideOpt(lpKeyName), def = WideOpt(lpDefault),
       file = WideOpt(lpFileName);
  Answer a = Query(Ptr(app), Ptr(key), Ptr(def), Ptr(file));
  std::vector<std::string> items;
  // Converted before delivery, so `nSize` and the returned length count bytes, not UTF-16 units.
  for (const auto& s : a.items) items.push_back(Narrow(s));
  // A value cut to fit must not end in half a character.
  if (!a.list && nSize > 0 && items[0].size() >= nSize) items[0] = CutUtf8(items[0], nSize - 1);
  return Deliver(items, a.list, lpReturnedString, nSize);
}

UINT GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault, LPCWSTR lpFileName) {
  return QueryInt(lpAppName, lpKeyName, nDefault, lpFileName);
}

UINT GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault, LPCSTR lpFileName) {
  auto app = WideOpt(lpAppName), key = WideOpt(lpKeyName), file = WideOpt(lpFileName);
  return QueryInt(Ptr(app), Ptr(key), nDefault, Ptr(file));
}

BOOL WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString,
                                LPCWSTR lpFileName) {
  return Write(lpAppName, lpKeyName, lpString, lpFileName);
}

BOOL WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString,
                                LPCSTR lpFileName) {
  // A null `lpString` stays null through WideOpt and Ptr, so it still means deletion.
  auto app = WideOpt(lpAppName), key = WideOpt(lpKeyName), value = WideOpt(lpString),
       file = WideOpt(lpFileName);
  return Write(Ptr(app), Ptr(key), Ptr(value), Ptr(file));
}
