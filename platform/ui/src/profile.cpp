/*
 * Stores settings as typed registry values under HKEY_CURRENT_USER, with one key per section below
 * the root path built in the constructor. Getters go through Read and setters through Write, and
 * both open a SectionKey for that one call, so no handle is held between calls. Reading gives the
 * caller's default, or nullopt for binary data, when the value is missing or has another type.
 */
#include "ui/profile.h"

#include "win32/registry.h"
#include "win32/winerror.h"

namespace tv::ui {
namespace {

// An open key of the section, closed at scope end.
class SectionKey {
 public:
  SectionKey(const std::u16string& root, const std::u16string& section, bool create) {
    std::u16string path = root + u"\\" + section;
    // Only writing creates the key; reading a section that does not exist leaves the registry as
    // it was.
    LSTATUS rc = create ? RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0,
                                          KEY_ALL_ACCESS, nullptr, &key_, nullptr)
                        : RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key_);
    if (rc != ERROR_SUCCESS) key_ = nullptr;
  }
  ~SectionKey() {
    if (key_) RegCloseKey(key_);
  }
  // A copy would close the same handle a second time.
  SectionKey(const SectionKey&) = delete;
  SectionKey& operator=(const SectionKey&) = delete;
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// The value's type and bytes, nullopt when it is missing.
std::optional<std::pair<DWORD, std::vector<BYTE>>> Read(const std::u16string& root,
                                                        const std::u16string& section,
                                                        const std::u16string& entry) {
  SectionKey key(root, section, false);
  if (!key.get()) return std::nullopt;
  DWORD type = 0, size = 0;
  // The first query passes no buffer and learns only the size; the second fetches the data. If
  // either fails, the value counts as missing.
  if (RegQueryValueExW(key.get(), entry.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
    return std::nullopt;
  std::vector<BYTE> data(size);
  if (RegQueryValueExW(key.get(), entry.c_str(), nullptr, &type, data.data(), &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  // The second query sets size to the bytes it delivered, which may be fewer than the first one
  // announced.
  data.resize(size);
  return std::make_pair(type, std::move(data));
}

BOOL Write(const std::u16string& root, const std::u16string& section, const std::u16string& entry,
           DWORD type, const BYTE* data, DWORD size) {
  SectionKey key(root, section, true);
  return key.get() &&
         RegSetValueExW(key.get(), entry.c_str(), 0, type, data, size) == ERROR_SUCCESS;
}

}  // namespace

// With registryKey A and appName B the root is Software\A\B, and section S lives in
// Software\A\B\S.
AppProfile::AppProfile(std::u16string registryKey, std::u16string appName)
    : root_(u"Software\\" + registryKey + u"\\" + appName) {}

UINT AppProfile::GetProfileInt(const std::u16string& section, const std::u16string& entry,
                               int def) const {
  auto v = Read(root_, section, entry);
  // The default passes through UINT, so a def of -1 comes back as 0xFFFFFFFF.
  if (!v || v->first != REG_DWORD || v->second.size() != sizeof(DWORD)) return UINT(def);
  DWORD d = 0;
  // The lowest byte comes first: 2C 01 00 00 gives 0x12C, which is 300.
  for (int i = 0; i < 4; ++i) d |= DWORD(v->second[i]) << (8 * i);
  return d;
}

std::u16string AppProfile::GetProfileString(const std::u16string& section,
                                            const std::u16string& entry,
                                            const std::u16string& def) const {
  auto v = Read(root_, section, entry);
  if (!v || (v->first != REG_SZ && v->first != REG_EXPAND_SZ)) return def;
  // Two bytes make one UTF-16 unit, and an odd last byte is dropped: 5 bytes give 2 units.
  std::u16string s(v->second.size() / 2, u'\0');
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = char16_t(v->second[2 * i] | (v->second[2 * i + 1] << 8));
  // The stored bytes may or may not carry the terminator.
  if (size_t nul = s.find(u'\0'); nul != std::u16string::npos) s.resize(nul);
  return s;
}

std::optional<std::vector<BYTE>> AppProfile::GetProfileBinary(const std::u16string& section,
                                                              const std::u16string& entry) const {
  auto v = Read(root_, section, entry);
  if (!v || v->first != REG_BINARY) return std::nullopt;
  return std::move(v->second);
}

BOOL AppProfile::WriteProfileInt(const std::u16string& section, const std::u16string& entry,
                                 int value) const {
  BYTE d[4];
  // The inverse of the loop in GetProfileInt; -2 is stored as FE FF FF FF.
  for (int i = 0; i < 4; ++i) d[i] = BYTE(uint32_t(value) >> (8 * i));
  return Write(root_, section, entry, REG_DWORD, d, 4);
}

BOOL AppProfile::WriteProfileString(const std::u16string& section, const std::u16string& entry,
                                    const std::u16string& value) const {
  // The size is in bytes and counts the terminator, so a text of two units is written as 6 bytes.
  return Write(root_, section, entry, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
               DWORD((value.size() + 1) * sizeof(char16_t)));
}

BOOL AppProfile::WriteProfileBinary(const std::u16string& section, const std::u16string& entry,
                                    const BYTE* data, UINT size) const {
  return Write(root_, section, entry, REG_BINARY, data, size);
}

}  // namespace tv::ui
