#include <dlfcn.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <string>

#include "elf_symbols.h"
#include "nuvgrb/NUVGRB.h"
#include "tv_test.h"

// The SDK's handle type, for calling its exports through pointers of their own type.
struct NUVGRB_GIS;

namespace {

const char kPlugin[] = SDK_TEST_PLUGIN_PATH;
const char kSdk[] = NUVGRB_LIBRARY_PATH;

TEST(SdkPlugin, ExportsOnlyWhatItsMapNames) {
  const std::set<std::string> expected{"TvOrdinalTable", "SdkTestPlugin_AttachedModule",
                                       "SdkTestPlugin_CardLastError", "SdkTestPlugin_Done",
                                       "SdkTestPlugin_SdkFunction"};
  EXPECT_EQ(tv::test::DefinedDynamicSymbols(kPlugin), expected);
}

// The program has the SDK library loaded with its names in the global scope, the
// worst case for binding: the plug-in still reaches its own copy, whose last
// errors are its own.
TEST(SdkPlugin, SdkCallsBindToItsOwnCopyBesideTheSdkLibrary) {
  void* sdk = dlopen(kSdk, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(sdk, nullptr) << dlerror();
  std::u16string path(kPlugin, kPlugin + sizeof kPlugin - 1);
  HMODULE plugin = LoadLibraryW(path.c_str());
  ASSERT_NE(plugin, nullptr);

  auto sdkLastError = reinterpret_cast<uint32_t (*)()>(dlsym(sdk, "NUVGRB_CardLastError"));
  auto sdkDone = reinterpret_cast<uint32_t (*)(NUVGRB_GIS*)>(dlsym(sdk, "NUVGRB_Done"));
  auto function =
      reinterpret_cast<const void* (*)()>(GetProcAddress(plugin, "SdkTestPlugin_SdkFunction"));
  auto done = reinterpret_cast<uint32_t (*)(void*)>(GetProcAddress(plugin, "SdkTestPlugin_Done"));
  auto lastError =
      reinterpret_cast<uint32_t (*)()>(GetProcAddress(plugin, "SdkTestPlugin_CardLastError"));
  ASSERT_TRUE(sdkLastError && sdkDone && function && done && lastError);

  EXPECT_NE(function(), reinterpret_cast<const void*>(sdkLastError));
  EXPECT_EQ(tv::win32::ModuleFromAddress(function()), plugin);

  EXPECT_EQ(done(nullptr), 5u);  // a NULL handle is refused with 5 and recorded
  EXPECT_EQ(lastError(), 5u);
  EXPECT_EQ(sdkLastError(), 0u);
  EXPECT_EQ(sdkDone(nullptr), 5u);
  EXPECT_EQ(sdkLastError(), 5u);

  EXPECT_TRUE(FreeLibrary(plugin));
  dlclose(sdk);
}

TEST(SdkPlugin, OrdinalsAndDllMainAreThePlugins) {
  std::u16string path(kPlugin, kPlugin + sizeof kPlugin - 1);
  HMODULE plugin = LoadLibraryW(path.c_str());
  ASSERT_NE(plugin, nullptr);
  void* lib = dlopen(kPlugin, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  auto table = tv::test::OrdinalTable(lib);
  dlclose(lib);
  ASSERT_EQ(table.size(), 4u);
  for (const auto& e : table) {
    FARPROC byName = GetProcAddress(plugin, e.name.c_str());
    ASSERT_NE(byName, nullptr) << e.name;
    EXPECT_EQ(GetProcAddress(plugin, MAKEINTRESOURCEA(e.ordinal)), byName) << e.ordinal;
  }
  auto attached = reinterpret_cast<HMODULE (*)()>(GetProcAddress(plugin, MAKEINTRESOURCEA(1)));
  ASSERT_NE(attached, nullptr);
  EXPECT_EQ(attached(), plugin);
  FreeLibrary(plugin);
}

// A program that has the SDK library does not have libtiff with it (nor its codec
// libraries, for every start to map and relocate); the first TIFF save loads it.
TV_CHILD_MAIN(sdk_tiff_at_first_save) {
  auto tiffLoaded = [] { return dlopen(TV_TIFF_LIBRARY, RTLD_LAZY | RTLD_NOLOAD) != nullptr; };
  void* sdk = dlopen(kSdk, RTLD_NOW);
  if (sdk == nullptr) return 2;
  if (tiffLoaded()) return 3;
  auto tapConfig = reinterpret_cast<decltype(&NUVGRB_GetPredefinedTapConfig)>(
      dlsym(sdk, "NUVGRB_GetPredefinedTapConfig"));
  auto save = reinterpret_cast<decltype(&NUVGRB_SaveRawToTIFFFileA)>(
      dlsym(sdk, "NUVGRB_SaveRawToTIFFFileA"));
  if (!tapConfig || !save) return 4;
  NUVGRB_RawPixelInfo info{};
  info.cameraData.Width = 8;
  info.cameraData.Height = 2;
  info.cameraData.BitDepth = 8;
  tapConfig(1, &info.cameraData.TapConfig);
  const uint8_t pixels[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  if (save(&info, pixels, args.at(0).c_str(), NUVGRB_UnpackFlags(0)) != 0) return 5;
  return tiffLoaded() ? 0 : 6;
}

TEST(SdkLibrary, LoadsLibtiffAtItsFirstTiffSaveNotWithItself) {
  const std::string file = tv::test::PrivateFile("first.tif");
  EXPECT_EQ(tv::test::WaitChild(tv::test::StartChild("sdk_tiff_at_first_save", {file})), 0);
  char magic[4] = {};
  std::ifstream(file, std::ios::binary).read(magic, sizeof magic);
  EXPECT_EQ(std::string(magic, sizeof magic), std::string("II*\0", 4));
}

}  // namespace
