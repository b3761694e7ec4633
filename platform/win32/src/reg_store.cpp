// The registry: an in-memory tree per hive, mirrored from and to a text file.
//
// Hive file format (one line each, UTF-8):
//   [Software\Maker\Key]            a key; '%', ']' and control characters are %HH
//   "Name"=dword:0000002a           REG_DWORD of 4 bytes
//   "Name"=qword:000000000000002a   REG_QWORD of 8 bytes
//   "Name"=sz:"text"                REG_SZ with exactly one terminator
//   "Name"=expand_sz:"%TEMP%\x"     REG_EXPAND_SZ likewise
//   "Name"=multi_sz:"a","b"         REG_MULTI_SZ in its canonical form
//   "Name"=hex(3):01,02,ff          anything else, bytes as given (type in decimal)
//   @=...                           the key's default (unnamed) value
// Quoted text escapes '\', '"' and control bytes (\\, \", \xHH).
//
// Keys nest at most 512 levels below their hive, as on Windows: creating a deeper
// key answers ERROR_INVALID_PARAMETER, and a deeper key in a hive file is dropped
// with its values when the file is read (said on the debugger output), the rest of
// the hive kept.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "file_util.h"
#include "fork_locks.h"
#include "win32/debug.h"
#include "win32/dirs.h"
#include "win32/file.h"
#include "win32/lasterror.h"
#include "win32/object.h"
#include "win32/registry.h"
#include "win32/thread_safety.h"
#include "win32/winerror.h"

namespace tv::win32 {
namespace {

using detail::FoldCase;
using detail::Narrow;
using detail::Widen;

struct Value {
  std::u16string name;
  DWORD type = REG_NONE;
  std::string data;
};

// Keys nest at most this deep, as on Windows: every walk of the tree (writing it
// out, freeing it) is then bounded whatever a hive file holds.
constexpr size_t kMaxKeyDepth = 512;

struct Key {
  Key() = default;
  Key(Key&&) = default;
  Key& operator=(Key&&) = default;
  // Frees the subtree key by key rather than by recursion: each key is emptied of
  // its subkeys before it goes.
  ~Key() {
    std::vector<std::unique_ptr<Key>> pending;
    TakeSubkeys(&pending);
    while (!pending.empty()) {
      std::unique_ptr<Key> k = std::move(pending.back());
      pending.pop_back();
      k->TakeSubkeys(&pending);
    }
  }
  void TakeSubkeys(std::vector<std::unique_ptr<Key>>* into) {
    for (auto& [folded, sub] : subkeys)
      if (sub) into->push_back(std::move(sub));
    subkeys.clear();
  }

  std::u16string name;
  std::map<std::u16string, std::unique_ptr<Key>> subkeys;  // by folded name
  std::vector<Value> values;                               // creation order

  Value* FindValue(std::u16string_view n) {
    std::u16string f = FoldCase(n);
    for (auto& v : values)
      if (FoldCase(v.name) == f) return &v;
    return nullptr;
  }
  Key* Sub(std::u16string_view n) {
    auto it = subkeys.find(FoldCase(n));
    return it == subkeys.end() ? nullptr : it->second.get();
  }
};

enum HiveId { kClasses = 0, kUser = 1, kMachine = 2, kHardware = 3, kHiveCount = 4 };
const char* const kHiveFiles[kHiveCount] = {"classes", "user", "machine", "hardware"};

struct Hive {
  tv::Mutex mutex;
  Key root TV_GUARDED_BY(mutex);
  std::string content TV_GUARDED_BY(mutex);  // the file content `root` was parsed from
  bool loaded TV_GUARDED_BY(mutex) = false;
};

Hive*& Hives() {
  static Hive* hives = new Hive[kHiveCount];  // outlives static destructors
  return hives;
}

Hive& GetHive(int id) {
  return Hives()[id];
}

// The descriptor of each hive's change lock while one is held: a child forked
// meanwhile closes its copy, or it would hold the lock for every program as long
// as it lives.
std::atomic<int> g_hiveLockFds[kHiveCount] = {-1, -1, -1, -1};

// A hive's lock may be held while its holder waits for another program's change:
// a fork does not wait for it. The child makes the hives anew, read again from
// their files when first used, and lets go of the change locks it inherited.
void RegistryAtFork(ForkStep step) {
  if (step == ForkStep::kPrepare) {
    Hives();  // made by now
    return;
  }
  if (step != ForkStep::kChild) return;
  for (auto& fd : g_hiveLockFds)
    if (const int inherited = fd.exchange(-1); inherited >= 0) close(inherited);
  Hives() = new Hive[kHiveCount];  // the parent's, whose locks may be taken, stay unused
}

[[maybe_unused]] const bool g_registryForkHook =
    RegisterForkHook(ForkRank::kRegistry, RegistryAtFork);

using Path = std::vector<std::u16string>;

// An open key: which hive and the path from its root. Operations look the path up
// afresh, so a key deleted by another handle or process is noticed.
class RegKeyObject : public KernelObject {
 public:
  RegKeyObject(int hive, Path path, REGSAM access)
      : hive_(hive), path_(std::move(path)), access_(access) {}
  int hive_;
  Path path_;
  REGSAM access_;
};

// ---- text form --------------------------------------------------------------

void AppendHexByte(std::string& out, unsigned char b) {
  static const char kHex[] = "0123456789abcdef";
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      AppendHexByte(out, u);
    } else {
      out += c;
    }
  }
  out += '"';
}

// Parses a quoted string at s[*pos]; advances past the closing quote.
bool ParseQuoted(std::string_view s, size_t* pos, std::string* out) {
  size_t i = *pos;
  if (i >= s.size() || s[i] != '"') return false;
  ++i;
  out->clear();
  while (i < s.size() && s[i] != '"') {
    if (s[i] == '\\') {
      if (i + 1 >= s.size()) return false;
      char e = s[i + 1];
      if (e == 'x') {
        if (i + 3 >= s.size()) return false;
        int hi = HexDigit(s[i + 2]), lo = HexDigit(s[i + 3]);
        if (hi < 0 || lo < 0) return false;
        *out += char(hi * 16 + lo);
        i += 4;
      } else {
        *out += e;
        i += 2;
      }
    } else {
      *out += s[i++];
    }
  }
  if (i >= s.size()) return false;
  *pos = i + 1;
  return true;
}

std::string EscapeKeyName(std::string_view s) {
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '%' || c == ']' || u < 0x20 || u == 0x7f) {
      out += '%';
      AppendHexByte(out, u);
    } else {
      out += c;
    }
  }
  return out;
}

std::string UnescapeKeyName(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out += char(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::u16string UnitsOf(const std::string& data) {
  std::u16string units(data.size() / 2, u'\0');
  if (!units.empty()) memcpy(units.data(), data.data(), units.size() * 2);
  return units;
}

std::string BytesOf(std::u16string_view units) {
  return std::string(reinterpret_cast<const char*>(units.data()), units.size() * 2);
}

// The text that round-trips to exactly `units`, if there is one.
std::optional<std::string> ExactNarrow(std::u16string_view units) {
  std::string n = Narrow(units);
  if (Widen(n) != units) return std::nullopt;
  return n;
}

void AppendValueData(std::string& out, const Value& v) {
  char buf[32];
  if (v.type == REG_DWORD && v.data.size() == 4) {
    uint32_t x;
    memcpy(&x, v.data.data(), 4);
    snprintf(buf, sizeof buf, "dword:%08x", x);
    out += buf;
    return;
  }
  if (v.type == REG_QWORD && v.data.size() == 8) {
    uint64_t x;
    memcpy(&x, v.data.data(), 8);
    snprintf(buf, sizeof buf, "qword:%016llx", static_cast<unsigned long long>(x));
    out += buf;
    return;
  }
  if ((v.type == REG_SZ || v.type == REG_EXPAND_SZ) && v.data.size() >= 2 &&
      v.data.size() % 2 == 0) {
    std::u16string units = UnitsOf(v.data);
    if (units.back() == 0 && units.find(u'\0') == units.size() - 1) {
      if (auto text = ExactNarrow(std::u16string_view(units).substr(0, units.size() - 1))) {
        out += v.type == REG_SZ ? "sz:" : "expand_sz:";
        AppendQuoted(out, *text);
        return;
      }
    }
  }
  if (v.type == REG_MULTI_SZ && v.data.size() >= 4 && v.data.size() % 2 == 0) {
    std::u16string units = UnitsOf(v.data);
    if (units[units.size() - 1] == 0 && units[units.size() - 2] == 0) {
      std::u16string_view body(units.data(), units.size() - 1);  // strings, each terminated
      std::string items;
      bool canonical = true;
      size_t start = 0;
      while (start < body.size()) {
        size_t end = body.find(u'\0', start);
        auto text = end > start ? ExactNarrow(body.substr(start, end - start)) : std::nullopt;
        if (!text) {
          canonical = false;
          break;
        }
        if (!items.empty()) items += ',';
        AppendQuoted(items, *text);
        start = end + 1;
      }
      if (canonical) {
        out += "multi_sz:" + items;
        return;
      }
    }
  }
  snprintf(buf, sizeof buf, "hex(%u):", v.type);
  out += buf;
  for (size_t i = 0; i < v.data.size(); ++i) {
    if (i) out += ',';
    AppendHexByte(out, static_cast<unsigned char>(v.data[i]));
  }
}

bool ParseHexNumber(std::string_view s, size_t digits, uint64_t* out) {
  if (s.size() != digits) return false;
  uint64_t x = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0) return false;
    x = x * 16 + uint64_t(d);
  }
  *out = x;
  return true;
}

bool ParseValueData(std::string_view s, Value* v) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view kind = s.substr(0, colon), rest = s.substr(colon + 1);
  uint64_t x;
  if (kind == "dword") {
    if (!ParseHexNumber(rest, 8, &x)) return false;
    uint32_t d = uint32_t(x);
    v->type = REG_DWORD;
    v->data.assign(reinterpret_cast<const char*>(&d), 4);
    return true;
  }
  if (kind == "qword") {
    if (!ParseHexNumber(rest, 16, &x)) return false;
    v->type = REG_QWORD;
    v->data.assign(reinterpret_cast<const char*>(&x), 8);
    return true;
  }
  if (kind == "sz" || kind == "expand_sz") {
    std::string text;
    size_t pos = 0;
    if (!ParseQuoted(rest, &pos, &text) || pos != rest.size()) return false;
    v->type = kind == "sz" ? REG_SZ : REG_EXPAND_SZ;
    std::u16string units = Widen(text);
    units.push_back(0);
    v->data = BytesOf(units);
    return true;
  }
  if (kind == "multi_sz") {
    std::u16string units;
    size_t pos = 0;
    while (pos < rest.size()) {
      std::string text;
      if (!ParseQuoted(rest, &pos, &text)) return false;
      units += Widen(text);
      units.push_back(0);
      if (pos < rest.size() && rest[pos++] != ',') return false;
    }
    units.push_back(0);
    v->type = REG_MULTI_SZ;
    v->data = BytesOf(units);
    return true;
  }
  if (kind.size() > 5 && kind.substr(0, 4) == "hex(" && kind.back() == ')') {
    std::string_view num = kind.substr(4, kind.size() - 5);
    uint64_t type = 0;
    if (num.empty() || num.size() > 10) return false;
    for (char c : num) {
      if (c < '0' || c > '9') return false;
      type = type * 10 + uint64_t(c - '0');
    }
    if (type > 0xFFFFFFFFu) return false;
    v->type = DWORD(type);
    v->data.clear();
    size_t i = 0;
    while (i < rest.size()) {
      if (i + 1 >= rest.size()) return false;
      int hi = HexDigit(rest[i]), lo = HexDigit(rest[i + 1]);
      if (hi < 0 || lo < 0) return false;
      v->data += char(hi * 16 + lo);
      i += 2;
      if (i < rest.size() && rest[i++] != ',') return false;
    }
    return true;
  }
  return false;
}

void Serialize(const Key& key, const std::string& path, std::string& out) {
  if (!path.empty() || !key.values.empty()) {
    out += '[' + EscapeKeyName(path) + "]\n";
    for (const auto& v : key.values) {
      if (v.name.empty()) {
        out += '@';
      } else {
        AppendQuoted(out, Narrow(v.name));
      }
      out += '=';
      AppendValueData(out, v);
      out += '\n';
    }
  }
  for (const auto& [folded, sub] : key.subkeys) {
    std::string name = Narrow(sub->name);
    Serialize(*sub, path.empty() ? name : path + '\\' + name, out);
  }
}

Path SplitPath(std::u16string_view s) {
  Path out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(u'\\', start);
    if (end == std::u16string_view::npos) end = s.size();
    if (end > start) out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

Key* CreatePath(Key& root, const Path& path, bool* created = nullptr) {
  Key* k = &root;
  for (const auto& name : path) {
    auto& slot = k->subkeys[FoldCase(name)];
    if (!slot) {
      slot = std::make_unique<Key>();
      slot->name = name;
      if (created) *created = true;
    }
    k = slot.get();
  }
  return k;
}

Key* FindPath(Key& root, const Path& path) {
  Key* k = &root;
  for (const auto& name : path) {
    k = k->Sub(name);
    if (!k) return nullptr;
  }
  return k;
}

// A bad line is skipped: a damaged hive loses that value, never the rest. A key
// nested too deep is dropped with its values, and said so on the debugger output.
void Parse(const std::string& text, const char* file, Key* root) {
  *root = Key();
  Key* current = root;
  size_t pos = 0;
  for (size_t lineNumber = 1; pos < text.size(); ++lineNumber) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t close = line.rfind(']');
      if (close == std::string_view::npos || close == 0) continue;
      const Path path = SplitPath(Widen(UnescapeKeyName(line.substr(1, close - 1))));
      if (path.size() > kMaxKeyDepth) {
        const std::string note = "Registry: " + std::string(file) + ".reg line " +
                                 std::to_string(lineNumber) + ": a key of " +
                                 std::to_string(path.size()) + " levels (at most " +
                                 std::to_string(kMaxKeyDepth) + ") dropped with its values\n";
        OutputDebugStringA(note.c_str());
        current = nullptr;
        continue;
      }
      current = CreatePath(*root, path);
      continue;
    }
    if (current == nullptr) continue;
    Value v;
    size_t i = 0;
    if (line[0] == '@') {
      i = 1;
    } else {
      std::string name;
      if (!ParseQuoted(line, &i, &name)) continue;
      v.name = Widen(name);
    }
    if (i >= line.size() || line[i] != '=') continue;
    if (!ParseValueData(line.substr(i + 1), &v)) continue;
    if (Value* old = current->FindValue(v.name)) {
      *old = std::move(v);
    } else {
      current->values.push_back(std::move(v));
    }
  }
}

// HKEY_LOCAL_MACHINE\HARDWARE is volatile, as on Windows, and belongs to the running
// system rather than to the stored settings: it lives in the runtime directory,
// beside the device host's socket, so device hosts that share a state directory
// keep their device maps apart. Without a runtime directory of this user's there is
// no such hive: it reads empty and refuses writes.
std::string HiveDirectory(int id) {
  return id == kHardware ? tv::RuntimeDir() : RegistryDirectory();
}

// Empty when the hive has no directory.
std::string HiveFile(int id, const char* suffix) {
  const std::string dir = HiveDirectory(id);
  return dir.empty() ? dir : dir + "/" + kHiveFiles[id] + suffix;
}

std::string HivePath(int id) {
  return HiveFile(id, ".reg");
}

// Brings the tree up to date with the file.
DWORD Refresh(int id, Hive& hive) TV_REQUIRES(hive.mutex) {
  std::string text;
  if (const DWORD error = detail::ReadBounded(HivePath(id), detail::kLargestSettingsFile, &text)) {
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return error;
    text.clear();
  }
  if (hive.loaded && text == hive.content) return ERROR_SUCCESS;
  Parse(text, kHiveFiles[id], &hive.root);
  hive.content = std::move(text);
  hive.loaded = true;
  return ERROR_SUCCESS;
}

// Serialises changes across processes; the in-process mutex is taken first.
class HiveFileLock {
 public:
  explicit HiveFileLock(int id) : id_(id) {
    const std::string path = HiveFile(id, ".lock");
    if (path.empty()) return;
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    g_hiveLockFds[id_].store(fd_);
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        Close();
        return;
      }
    }
  }
  ~HiveFileLock() { Close(); }  // releases the flock
  bool ok() const { return fd_ >= 0; }

 private:
  void Close() {
    if (fd_ < 0) return;
    g_hiveLockFds[id_].store(-1);
    close(fd_);
    fd_ = -1;
  }
  int id_;
  int fd_ = -1;
};

struct Resolved {
  int hive = -1;
  Path path;
  REGSAM access = 0;
};

// The key a handle names; `sub`, a path below it, decides the hive where it leads
// from the machine's root into HARDWARE.
LSTATUS Resolve(HKEY key, Resolved* out, const Path& sub = {}) {
  auto v = reinterpret_cast<ULONG_PTR>(key);
  if (key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE) {
    out->hive = int(v & 0xF);
    out->path.clear();
    out->access = KEY_ALL_ACCESS;
  } else {
    DWORD saved = GetLastError();
    auto obj = ReferenceHandleAs<RegKeyObject>(key);
    SetLastError(saved);
    if (!obj) return ERROR_INVALID_HANDLE;
    out->hive = obj->hive_;
    out->path = obj->path_;
    out->access = obj->access_;
  }
  if (out->hive == kMachine && out->path.empty() && !sub.empty() &&
      FoldCase(sub[0]) == FoldCase(u"HARDWARE"))
    out->hive = kHardware;
  return ERROR_SUCCESS;
}

REGSAM MapAccess(REGSAM sam) {
  REGSAM out = sam & ~REGSAM(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
  if (sam & 0x80000000u) out |= KEY_READ;        // GENERIC_READ
  if (sam & 0x40000000u) out |= KEY_WRITE;       // GENERIC_WRITE
  if (sam & 0x20000000u) out |= KEY_EXECUTE;     // GENERIC_EXECUTE
  if (sam & 0x10000000u) out |= KEY_ALL_ACCESS;  // GENERIC_ALL
  if (sam & 0x02000000u) out |= KEY_ALL_ACCESS;  // MAXIMUM_ALLOWED
  return out & 0x00FFFFFFu;
}

// Runs `fn(key)` on the key a handle names, with the hive up to date.
template <class Fn>
LSTATUS ReadKey(HKEY hkey, REGSAM need, Fn fn, const Path& sub = {}) {
  Resolved r;
  if (LSTATUS s = Resolve(hkey, &r, sub)) return s;
  if ((r.access & need) != need) return ERROR_ACCESS_DENIED;
  Hive& hive = GetHive(r.hive);
  tv::MutexLock g(hive.mutex);
  if (DWORD e = Refresh(r.hive, hive)) return LSTATUS(e);
  Key* key = FindPath(hive.root, r.path);
  if (!key) return ERROR_KEY_DELETED;
  return fn(*key, r);
}

// As ReadKey, then writes the hive back when `fn` returns success with *changed set.
template <class Fn>
LSTATUS WriteKey(HKEY hkey, REGSAM need, Fn fn, const Path& sub = {}) {
  Resolved r;
  if (LSTATUS s = Resolve(hkey, &r, sub)) return s;
  if ((r.access & need) != need) return ERROR_ACCESS_DENIED;
  Hive& hive = GetHive(r.hive);
  tv::MutexLock g(hive.mutex);
  HiveFileLock lock(r.hive);
  if (!lock.ok()) return ERROR_ACCESS_DENIED;
  // Forget the cached tree whatever happens: a failed write must not leave
  // changes in memory that the file does not have.
  hive.loaded = false;
  if (DWORD e = Refresh(r.hive, hive)) return LSTATUS(e);
  Key* key = FindPath(hive.root, r.path);
  if (!key) return ERROR_KEY_DELETED;
  bool changed = false;
  LSTATUS s = fn(*key, r, &changed);
  if (s != ERROR_SUCCESS || !changed) {
    hive.loaded = false;
    return s;
  }
  std::string text = "; Registry hive, one [key] per section; edit only while no program runs.\n";
  Serialize(hive.root, "", text);
  if (DWORD e = detail::SaveSettingsFile(HivePath(r.hive), text)) {
    hive.loaded = false;
    return LSTATUS(e);
  }
  hive.content = std::move(text);
  hive.loaded = true;
  return ERROR_SUCCESS;
}

bool IsStringType(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Copies `data` out with the Windows size rules.
LSTATUS CopyOut(const std::string& data, LPBYTE out, LPDWORD size) {
  if (data.size() > 0xFFFFFFFFu) return ERROR_MORE_DATA;
  if (out) {
    if (*size < data.size()) {
      *size = DWORD(data.size());
      return ERROR_MORE_DATA;
    }
    if (!data.empty()) memcpy(out, data.data(), data.size());
  }
  if (size) *size = DWORD(data.size());
  return ERROR_SUCCESS;
}

// Name buffers: success writes the name terminated and its length without the
// terminator; too small a buffer gives ERROR_MORE_DATA.
LSTATUS CopyName(const std::u16string& name, LPWSTR out, LPDWORD cch) {
  if (!out || !cch) return ERROR_INVALID_PARAMETER;
  if (*cch <= name.size()) return ERROR_MORE_DATA;
  memcpy(out, name.data(), name.size() * 2);
  out[name.size()] = 0;
  *cch = DWORD(name.size());
  return ERROR_SUCCESS;
}

LSTATUS OpenOrCreate(HKEY parent, std::u16string_view subkey, REGSAM sam, bool create, PHKEY result,
                     LPDWORD disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  Path sub = SplitPath(subkey);
  for (const auto& name : sub)
    if (name.size() > 255) return ERROR_INVALID_PARAMETER;
  Resolved r;
  auto fn = [&](Key& key, const Resolved& res, bool* changed) -> LSTATUS {
    r = res;
    Key* target = FindPath(key, sub);
    if (!target) {
      if (!create) return ERROR_FILE_NOT_FOUND;
      if (!(res.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
      if (res.path.size() + sub.size() > kMaxKeyDepth) return ERROR_INVALID_PARAMETER;
      CreatePath(key, sub, changed);
    }
    return ERROR_SUCCESS;
  };
  LSTATUS s;
  bool created = false;
  if (create) {
    s = WriteKey(
        parent, 0,
        [&](Key& key, const Resolved& res, bool* changed) {
          LSTATUS st = fn(key, res, changed);
          created = *changed;
          return st;
        },
        sub);
  } else {
    s = ReadKey(
        parent, 0,
        [&](Key& key, const Resolved& res) {
          bool unused = false;
          return fn(key, res, &unused);
        },
        sub);
  }
  if (s != ERROR_SUCCESS) return s;
  Path full = r.path;
  full.insert(full.end(), sub.begin(), sub.end());
  HANDLE h = InsertHandle(std::make_shared<RegKeyObject>(r.hive, std::move(full), MapAccess(sam)));
  *result = static_cast<HKEY>(h);
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

std::u16string WideArg(LPCWSTR s) {
  return s ? std::u16string(s) : std::u16string();
}
std::u16string WideArg(LPCSTR s) {
  return s ? Widen(s) : std::u16string();
}

LSTATUS QueryRaw(HKEY hkey, const std::u16string& name, LPDWORD reserved, DWORD* type,
                 std::string* data) {
  if (reserved) return ERROR_INVALID_PARAMETER;
  return ReadKey(hkey, KEY_QUERY_VALUE, [&](Key& key, const Resolved&) -> LSTATUS {
    Value* v = key.FindValue(name);
    if (!v) return ERROR_FILE_NOT_FOUND;
    *type = v->type;
    *data = v->data;
    return ERROR_SUCCESS;
  });
}

LSTATUS SetRaw(HKEY hkey, const std::u16string& name, DWORD type, std::string data) {
  if (name.size() > 16383) return ERROR_INVALID_PARAMETER;
  return WriteKey(hkey, KEY_SET_VALUE, [&](Key& key, const Resolved&, bool* changed) -> LSTATUS {
    Value* v = key.FindValue(name);
    if (!v) {
      key.values.push_back(Value{name, type, std::move(data)});
    } else {
      v->type = type;
      v->data = std::move(data);
    }
    *changed = true;
    return ERROR_SUCCESS;
  });
}

LSTATUS DeleteValue(HKEY hkey, const std::u16string& name) {
  return WriteKey(hkey, KEY_SET_VALUE, [&](Key& key, const Resolved&, bool* changed) -> LSTATUS {
    std::u16string f = FoldCase(name);
    for (auto it = key.values.begin(); it != key.values.end(); ++it) {
      if (FoldCase(it->name) == f) {
        key.values.erase(it);
        *changed = true;
        return ERROR_SUCCESS;
      }
    }
    return ERROR_FILE_NOT_FOUND;
  });
}

LSTATUS DeleteKey(HKEY hkey, const std::u16string& subkey) {
  Path sub = SplitPath(subkey);
  return WriteKey(
      hkey, 0,
      [&](Key& key, const Resolved& r, bool* changed) -> LSTATUS {
        if (sub.empty() && r.path.empty()) return ERROR_ACCESS_DENIED;  // a hive root
        Hive& hive = GetHive(r.hive);
        hive.mutex.AssertHeld();  // WriteKey holds it while `fn` runs
        Path full = r.path;
        full.insert(full.end(), sub.begin(), sub.end());
        Key* target = FindPath(key, sub);
        if (!target) return ERROR_FILE_NOT_FOUND;
        if (!target->subkeys.empty()) return ERROR_ACCESS_DENIED;
        Path parentPath(full.begin(), full.end() - 1);
        Key* parent = FindPath(hive.root, parentPath);
        parent->subkeys.erase(FoldCase(full.back()));
        *changed = true;
        return ERROR_SUCCESS;
      },
      sub);
}

}  // namespace

std::string RegistryDirectory() {
  std::string dir = tv::StateDir() + "/registry";
  mkdir(dir.c_str(), 0700);
  return dir;
}

}  // namespace tv::win32

using namespace tv::win32;

LSTATUS RegOpenCurrentUser(REGSAM samDesired, PHKEY phkResult) {
  return OpenOrCreate(HKEY_CURRENT_USER, u"", samDesired, false, phkResult, nullptr);
}

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  return OpenOrCreate(hKey, WideArg(lpSubKey), samDesired, false, phkResult, nullptr);
}

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  return OpenOrCreate(hKey, WideArg(lpSubKey), samDesired, false, phkResult, nullptr);
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR, DWORD,
                        REGSAM samDesired, const LPSECURITY_ATTRIBUTES, PHKEY phkResult,
                        LPDWORD lpdwDisposition) {
  if (!lpSubKey || Reserved) return ERROR_INVALID_PARAMETER;
  return OpenOrCreate(hKey, lpSubKey, samDesired, true, phkResult, lpdwDisposition);
}

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR, DWORD, REGSAM samDesired,
                        const LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition) {
  if (!lpSubKey || Reserved) return ERROR_INVALID_PARAMETER;
  return OpenOrCreate(hKey, WideArg(lpSubKey), samDesired, true, phkResult, lpdwDisposition);
}

LSTATUS RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  return OpenOrCreate(hKey, WideArg(lpSubKey), KEY_ALL_ACCESS, true, phkResult, nullptr);
}

LSTATUS RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
  return OpenOrCreate(hKey, WideArg(lpSubKey), KEY_ALL_ACCESS, true, phkResult, nullptr);
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                         LPBYTE lpData, LPDWORD lpcbData) {
  if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
  DWORD type;
  std::string data;
  if (LSTATUS s = QueryRaw(hKey, WideArg(lpValueName), lpReserved, &type, &data)) return s;
  if (lpType) *lpType = type;
  return CopyOut(data, lpData, lpcbData);
}

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                         LPBYTE lpData, LPDWORD lpcbData) {
  if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
  DWORD type;
  std::string data;
  if (LSTATUS s = QueryRaw(hKey, WideArg(lpValueName), lpReserved, &type, &data)) return s;
  if (lpType) *lpType = type;
  if (IsStringType(type)) data = Narrow(UnitsOf(data));
  return CopyOut(data, lpData, lpcbData);
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                       const BYTE* lpData, DWORD cbData) {
  if (Reserved) return ERROR_INVALID_PARAMETER;
  if (!lpData && cbData) return ERROR_NOACCESS;
  std::string data(reinterpret_cast<const char*>(lpData), lpData ? cbData : 0);
  return SetRaw(hKey, WideArg(lpValueName), dwType, std::move(data));
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType,
                       const BYTE* lpData, DWORD cbData) {
  if (Reserved) return ERROR_INVALID_PARAMETER;
  if (!lpData && cbData) return ERROR_NOACCESS;
  std::string data(reinterpret_cast<const char*>(lpData), lpData ? cbData : 0);
  if (IsStringType(dwType)) data = BytesOf(Widen(data));
  return SetRaw(hKey, WideArg(lpValueName), dwType, std::move(data));
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  return DeleteValue(hKey, WideArg(lpValueName));
}

LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  return DeleteValue(hKey, WideArg(lpValueName));
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  return DeleteKey(hKey, lpSubKey);
}

LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  return DeleteKey(hKey, WideArg(lpSubKey));
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                      LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                      PFILETIME lpftLastWriteTime) {
  if (lpReserved) return ERROR_INVALID_PARAMETER;
  return ReadKey(hKey, KEY_ENUMERATE_SUB_KEYS, [&](Key& key, const Resolved&) -> LSTATUS {
    if (dwIndex >= key.subkeys.size()) return ERROR_NO_MORE_ITEMS;
    auto it = key.subkeys.begin();
    std::advance(it, dwIndex);
    if (LSTATUS s = CopyName(it->second->name, lpName, lpcchName)) return s;
    if (lpClass && lpcchClass && *lpcchClass > 0) *lpClass = 0;
    if (lpcchClass) *lpcchClass = 0;
    if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{0, 0};
    return ERROR_SUCCESS;
  });
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                      LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  return ReadKey(hKey, KEY_QUERY_VALUE, [&](Key& key, const Resolved&) -> LSTATUS {
    if (dwIndex >= key.values.size()) return ERROR_NO_MORE_ITEMS;
    const Value& v = key.values[dwIndex];
    if (LSTATUS s = CopyName(v.name, lpValueName, lpcchValueName)) return s;
    if (lpType) *lpType = v.type;
    return CopyOut(v.data, lpData, lpcbData);
  });
}

LSTATUS RegCloseKey(HKEY hKey) {
  if (hKey == HKEY_CLASSES_ROOT || hKey == HKEY_CURRENT_USER || hKey == HKEY_LOCAL_MACHINE)
    return ERROR_SUCCESS;
  DWORD saved = GetLastError();
  auto obj = ReferenceHandleAs<RegKeyObject>(hKey);
  SetLastError(saved);
  if (!obj || !RemoveHandle(hKey)) return ERROR_INVALID_HANDLE;
  return ERROR_SUCCESS;
}
