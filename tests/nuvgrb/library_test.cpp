#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "../log/log_test_util.h"
#include "elf_symbols.h"
#include "tv_test.h"

namespace {

using logtest::U16;

const char kLibrary[] = NUVGRB_LIBRARY_PATH;

// Ordinals of this frame; the other families add theirs to the table.
struct Export {
  WORD ordinal;
  const char* name;
};
const Export kFrameExports[] = {
    {15, "NUVGRB_CardLastError"},
    {16, "NUVGRB_SystemLastError"},
    {44, "NUVGRB_DriverLastError"},
};

using tv::test::DefinedDynamicSymbols;
using tv::test::NeededLibraries;
using tv::test::OrdinalExport;
using tv::test::OrdinalTable;

// Every exported name is in the ordinal table and every entry is exported: a
// function is exported exactly when it is implemented and numbered.
TEST(SdkLibrary, ExportsExactlyTheNumberedApi) {
  void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  std::set<std::string> expected{"TvOrdinalTable"};
  std::set<WORD> ordinals;
  for (const OrdinalExport& e : OrdinalTable(lib)) {
    EXPECT_TRUE(expected.insert(e.name).second) << "twice in the table: " << e.name;
    EXPECT_TRUE(ordinals.insert(e.ordinal).second) << "ordinal used twice: " << e.ordinal;
    EXPECT_TRUE((e.ordinal >= 1 && e.ordinal <= 109) || (e.ordinal >= 200 && e.ordinal <= 207))
        << e.ordinal;
    EXPECT_NE(dlsym(lib, e.name.c_str()), nullptr) << e.name;
  }
  for (const Export& e : kFrameExports) EXPECT_TRUE(ordinals.count(e.ordinal)) << e.name;
  EXPECT_EQ(DefinedDynamicSymbols(kLibrary), expected);
  auto cardLastError = reinterpret_cast<uint32_t (*)()>(dlsym(lib, "NUVGRB_CardLastError"));
  ASSERT_NE(cardLastError, nullptr);
  EXPECT_EQ(cardLastError(), 0u);
  dlclose(lib);
}

// The card simulator and the CardBus driver's stand-in are modules of their own
// (the device host's, tvcardbus.so): the SDK library holds none of their code, not
// even as local names.
TEST(SdkLibrary, HoldsNoSimulatorCode) {
  const std::set<std::string> names = tv::test::DefinedSymbols(kLibrary);
  ASSERT_TRUE(names.count("NUVGRB_CardLastError"));
  for (const std::string& name : names)
    for (const char* simulator : {"2tv7cardsim", "2tv7cardbus", "TvCardBus"})
      EXPECT_EQ(name.find(simulator), std::string::npos) << name;
}

// A program that links the SDK must not get a threading runtime whose idle
// workers spin: the SDK's parallel loops run on its own pool.
TEST(SdkLibrary, NeedsNoOpenMpRuntime) {
  const std::vector<std::string> needed = NeededLibraries(kLibrary);
  ASSERT_FALSE(needed.empty());
  for (const std::string& lib : needed) {
    EXPECT_EQ(lib.find("gomp"), std::string::npos) << lib;
    EXPECT_EQ(lib.find("libomp"), std::string::npos) << lib;
    EXPECT_EQ(lib.find("iomp"), std::string::npos) << lib;
  }
}

TEST(SdkLibrary, OrdinalsResolveToTheSameAddressesAsTheirNames) {
  std::u16string path = U16(kLibrary);
  HMODULE module = LoadLibraryW(path.c_str());
  ASSERT_NE(module, nullptr);
  void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  std::vector<OrdinalExport> table = OrdinalTable(lib);
  dlclose(lib);
  for (const Export& e : kFrameExports) {
    bool listed = false;
    for (const OrdinalExport& t : table) listed |= t.ordinal == e.ordinal && t.name == e.name;
    EXPECT_TRUE(listed) << e.name;
  }
  std::set<WORD> used;
  for (const OrdinalExport& e : table) {
    used.insert(e.ordinal);
    FARPROC byName = GetProcAddress(module, e.name.c_str());
    FARPROC byOrdinal = GetProcAddress(module, MAKEINTRESOURCEA(e.ordinal));
    ASSERT_NE(byName, nullptr) << e.name;
    EXPECT_EQ(byOrdinal, byName) << e.ordinal;
  }
  // An ordinal that nothing implements yet resolves to nothing.
  for (WORD ordinal = 1; ordinal <= 207; ++ordinal) {
    if (used.count(ordinal)) continue;
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(ordinal)), nullptr) << ordinal;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    break;
  }
  FreeLibrary(module);
}

// Loads and unloads the library; the bootstrap opens and closes its engine.
TV_CHILD_MAIN(load_library) {
  void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return 2;
  auto cardLastError = reinterpret_cast<uint32_t (*)()>(dlsym(lib, "NUVGRB_CardLastError"));
  if (!cardLastError || cardLastError() != 0) return 3;
  dlclose(lib);
  return 0;
}

TEST(SdkLibrary, LoadingOpensTheLogFromTheRegistry) {
  std::string dir = tv::test::MakeTempDir("sdklog");
  std::u16string udir = U16(dir);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Zentak\\NUVGRB3\\SDK\\Log", 0, nullptr,
                            0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  DWORD detail = 5;
  RegSetValueExW(key, u"FileOutDetail", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&detail), 4);
  RegSetValueExW(key, u"LogDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(udir.c_str()),
                 static_cast<DWORD>((udir.size() + 1) * 2));
  RegCloseKey(key);
  pid_t child = tv::test::StartChild("load_library");
  EXPECT_EQ(tv::test::WaitChild(child), 0);
  RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Zentak\\NUVGRB3\\SDK\\Log");
  auto lines = logtest::Lines(logtest::ReadUtf16(dir + "/NUVGRB3.txt"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(u"Open the log channels: System_Output_Stub, File_Output for: "),
            std::u16string::npos);
  EXPECT_NE(lines[0].find(u"MN=LogEngine,( );"), std::u16string::npos);
  EXPECT_NE(lines[1].find(u"Close the log channels"), std::u16string::npos);
}

}  // namespace
