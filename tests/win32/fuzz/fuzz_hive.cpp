// libFuzzer target over the two text stores of the Win32 layer: every input is
// written as the current user's registry hive and as a profile (INI) file; the
// hive is written to once (parsed, then written out whole) and read back through
// the calls programs use, the profile read section by section and written to.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "win32/profile.h"
#include "win32/registry.h"
#include "win32/winerror.h"

namespace {

std::string g_hive;
std::u16string g_profile;

// Bounds the walk per input (every call reads the hive file again), not the
// tree's depth: the store bounds that, and parses and writes out the whole tree.
constexpr int kMaxKeys = 48;
constexpr int kMaxSections = 64;

void WriteInput(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  if (size != 0 && std::fwrite(data, 1, size, f) != size) abort();
  std::fclose(f);
}

void ReadValues(HKEY key) {
  for (DWORD i = 0;; ++i) {
    char16_t name[256];
    DWORD nameSize = 256, type = 0, dataSize = 0;
    LSTATUS s = RegEnumValueW(key, i, name, &nameSize, nullptr, &type, nullptr, &dataSize);
    if (s == ERROR_NO_MORE_ITEMS || i >= 256) return;
    if (s != ERROR_SUCCESS) continue;
    std::vector<BYTE> data(dataSize + 2);
    DWORD size = dataSize;
    RegQueryValueExW(key, name, nullptr, &type, data.data(), &size);
  }
}

void WalkHive() {
  std::vector<HKEY> pending;
  HKEY root;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, u"", 0, KEY_READ, &root) != ERROR_SUCCESS) abort();
  pending.push_back(root);
  for (int visited = 0; !pending.empty(); ++visited) {
    HKEY key = pending.back();
    pending.pop_back();
    if (visited < kMaxKeys) {
      ReadValues(key);
      for (DWORD i = 0;; ++i) {
        char16_t name[256];
        DWORD nameSize = 256;
        LSTATUS s = RegEnumKeyExW(key, i, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
        if (s != ERROR_SUCCESS) break;
        HKEY sub;
        if (RegOpenKeyExW(key, name, 0, KEY_READ, &sub) == ERROR_SUCCESS) pending.push_back(sub);
      }
    }
    RegCloseKey(key);
  }
}

void ReadProfile() {
  std::vector<char16_t> sections(4096);
  GetPrivateProfileStringW(nullptr, nullptr, u"", sections.data(), DWORD(sections.size()),
                           g_profile.c_str());
  int count = 0;
  for (const char16_t* s = sections.data(); *s != 0 && count < kMaxSections; ++count) {
    const std::u16string section(s);
    s += section.size() + 1;
    std::vector<char16_t> keys(4096);
    GetPrivateProfileStringW(section.c_str(), nullptr, u"", keys.data(), DWORD(keys.size()),
                             g_profile.c_str());
    for (const char16_t* k = keys.data(); *k != 0;) {
      const std::u16string key(k);
      k += key.size() + 1;
      char16_t value[64];
      GetPrivateProfileStringW(section.c_str(), key.c_str(), u"d", value, 64, g_profile.c_str());
      GetPrivateProfileIntW(section.c_str(), key.c_str(), -1, g_profile.c_str());
    }
  }
  WritePrivateProfileStringW(u"Fuzz", u"Written", u"1", g_profile.c_str());
  char small[5];
  GetPrivateProfileStringA("Fuzz", nullptr, "", small, sizeof small,
                           std::string(g_profile.begin(), g_profile.end()).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // In memory where there is room: every write of the stores is flushed to disk.
  char shm[] = "/dev/shm/tv-fuzz-hive-XXXXXX", tmp[] = "/tmp/tv-fuzz-hive-XXXXXX";
  const char* dir = mkdtemp(shm) != nullptr ? shm : mkdtemp(tmp);
  if (dir == nullptr) abort();
  // Keep the layer's state (registry, named objects) out of the user's.
  setenv("TESSAVIEW_STATE_DIR", dir, 1);
  setenv("TESSAVIEW_RUNTIME_DIR", dir, 1);
  g_hive = tv::win32::RegistryDirectory() + "/user.reg";
  const std::string profile = std::string(dir) + "/input.ini";
  g_profile.assign(profile.begin(), profile.end());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WriteInput(g_hive, data, size);
  const DWORD one = 1;
  RegSetValueExW(HKEY_CURRENT_USER, u"Written", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                 4);
  WalkHive();

  WriteInput(std::string(g_profile.begin(), g_profile.end()), data, size);
  ReadProfile();
  return 0;
}
