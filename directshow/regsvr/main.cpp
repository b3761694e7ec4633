// tessaview-regsvr: registers the in-process servers of the install, as an installer
// does on the system the filters were written for, so that programs create them by
// class (the capture graph, propframe CLSID).
//
//   tessaview-regsvr [-u] [MODULE...]
//
// Calls each MODULE's DllRegisterServer (DllUnregisterServer with -u). Without a
// MODULE it takes the two filters of this install: NUVGRB_Streaming.so and
// Chromafold.so in lib/tessaview beside bin/. Registrations go to this user's
// HKEY_CLASSES_ROOT (the registry under the state folder), so each user runs it
// once. Exit status 0 when every module took it, 1 otherwise.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dshow/objbase.h"
#include "win32/module.h"
#include "win32/text.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: tessaview-regsvr [-u] [MODULE...]\n");
  return 2;
}

std::u16string Wide(const std::string& s) {
  std::u16string out(MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, out.data(), int(out.size()));
  out.resize(out.empty() ? 0 : out.size() - 1);
  return out;
}

// lib/tessaview of the install this program belongs to.
std::string InstalledModuleDir() {
  char self[4096] = {};
  const DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  std::string dir(self, n);
  dir.erase(dir.find_last_of('/') == std::string::npos ? 0 : dir.find_last_of('/'));
  return dir + "/../lib/tessaview";
}

}  // namespace

int main(int argc, char** argv) {
  bool unregister = false;
  std::vector<std::string> modules;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-u") == 0)
      unregister = true;
    else if (argv[i][0] == '-')
      return Usage();
    else
      modules.push_back(argv[i]);
  }
  if (modules.empty()) {
    const std::string dir = InstalledModuleDir();
    modules = {dir + "/NUVGRB_Streaming.so", dir + "/Chromafold.so"};
  }
  CoInitializeEx(nullptr, 0);
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  int result = 0;
  for (const std::string& path : modules) {
    HMODULE module = LoadLibraryW(Wide(path).c_str());
    if (module == nullptr) {
      std::fprintf(stderr, "tessaview-regsvr: cannot load %s: %s\n", path.c_str(),
                   tv::win32::LastLoadFailure().c_str());
      result = 1;
      continue;
    }
    auto call = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, entry));
    if (call == nullptr) {
      std::fprintf(stderr, "tessaview-regsvr: %s has no %s\n", path.c_str(), entry);
      result = 1;
      continue;
    }
    const HRESULT hr = call();
    if (FAILED(hr)) {
      std::fprintf(stderr, "tessaview-regsvr: %s of %s failed (0x%08X)\n", entry, path.c_str(),
                   unsigned(hr));
      result = 1;
      continue;
    }
    std::printf("%s %s\n", unregister ? "unregistered" : "registered", path.c_str());
  }
  return result;
}
