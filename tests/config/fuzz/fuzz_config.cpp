// libFuzzer target over the camera-file readers: every input is written to a
// file and loaded through both forms, so well-formed XML exercises the XML
// reader and everything else the INI reader.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "nuvgrb/NUVGRB_config.h"

namespace {

std::string g_path;

std::u16string Widen(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/tv-fuzz-config-XXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  // Keep the Win32 layer's state (registry, named objects) out of the user's.
  setenv("TESSAVIEW_STATE_DIR", dir, 1);
  setenv("TESSAVIEW_RUNTIME_DIR", dir, 1);
  g_path = std::string(dir) + "/input.cxf";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(g_path.c_str(), "wb");
  if (f == nullptr) abort();
  if (size != 0 && std::fwrite(data, 1, size, f) != size) abort();
  std::fclose(f);

  // One form per input (the INI reader reads the file once per key, so both
  // would halve the rate); slots of every kind: none, no room, room for the NUL
  // only, small, large.
  if (size % 2 == 0) {
    char16_t w[3][300];
    NUVGRB_CameraParamsW pw = {};
    pw.Manufacturer = {w[0], 0};
    pw.Model = {w[1], 1};
    pw.Description = {w[2], 300};
    pw.Alias = {nullptr, 77};
    NUVGRB_LoadConfigW(Widen(g_path).c_str(), &pw);
  } else {
    char a[3][8];
    NUVGRB_CameraParamsA pa = {};
    pa.Manufacturer = {a[0], 8};
    pa.Model = {a[1], 3};
    pa.Description = {nullptr, 0};
    pa.Alias = {a[2], 0};
    NUVGRB_LoadConfigA(g_path.c_str(), &pa);
  }
  return 0;
}
