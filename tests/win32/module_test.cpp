#include "win32/module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tv_test.h"
#include "win32/lasterror.h"
#include "win32/text.h"
#include "win32/winerror.h"

namespace {

const char* const kLibPath = TV_WIN32_ORDINAL_LIB;

std::string FileNameA(HMODULE h) {
  char buf[4096];
  DWORD n = GetModuleFileNameA(h, buf, sizeof(buf));
  return std::string(buf, n);
}

// FARPROC to a typed function pointer, through void* as -Wcast-function-type wants.
template <typename F>
F As(FARPROC p) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(p));
}

std::string BaseName(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

class OrdinalLibrary : public testing::Test {
 protected:
  void SetUp() override {
    lib_ = LoadLibraryA(kLibPath);
    ASSERT_NE(lib_, nullptr) << kLibPath;
  }
  void TearDown() override { EXPECT_TRUE(FreeLibrary(lib_)); }
  HMODULE lib_ = nullptr;
};

TEST_F(OrdinalLibrary, HandleIsTheModuleOfItsOwnCode) {
  auto own = As<HMODULE (*)()>(GetProcAddress(lib_, "TvTestOwnModule"));
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own(), lib_);
  EXPECT_EQ(GetModuleHandleA(BaseName(kLibPath).c_str()), lib_);
  EXPECT_EQ(GetModuleHandleA(kLibPath), lib_);
  EXPECT_EQ(FileNameA(lib_), kLibPath);
}

struct OrdinalCase {
  const char* name;
  WORD ordinal;
  const char* symbol;  // null: the ordinal must not resolve
};

class OrdinalLookup : public OrdinalLibrary, public testing::WithParamInterface<OrdinalCase> {};

TEST_P(OrdinalLookup, ResolvesThroughTheTable) {
  SetLastError(0);
  FARPROC p = GetProcAddress(lib_, MAKEINTRESOURCEA(GetParam().ordinal));
  if (GetParam().symbol == nullptr) {
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND));
    return;
  }
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p, GetProcAddress(lib_, GetParam().symbol));
}

INSTANTIATE_TEST_SUITE_P(Table, OrdinalLookup,
                         testing::Values(OrdinalCase{"First", 1, "TvTestAdd"},
                                         OrdinalCase{"Second", 2, "TvTestTimesTen"},
                                         OrdinalCase{"Sparse", 5, "TvTestOwnModule"},
                                         OrdinalCase{"Unlisted", 3, nullptr},
                                         OrdinalCase{"ListedButUndefined", 9, nullptr},
                                         OrdinalCase{"Zero", 0, nullptr}),
                         [](const testing::TestParamInfo<OrdinalCase>& info) {
                           return info.param.name;
                         });

TEST_F(OrdinalLibrary, OrdinalsCallTheNamedFunctions) {
  auto add = As<int (*)(int, int)>(GetProcAddress(lib_, MAKEINTRESOURCEA(1)));
  auto times = As<int (*)(int)>(GetProcAddress(lib_, MAKEINTRESOURCEA(2)));
  ASSERT_NE(add, nullptr);
  ASSERT_NE(times, nullptr);
  EXPECT_EQ(add(2, 3), 5);
  EXPECT_EQ(times(4), 40);
}

TEST_F(OrdinalLibrary, OnlyTheModulesOwnSymbolsResolve) {
  EXPECT_NE(GetProcAddress(lib_, "TvTestNameOnly"), nullptr);
  SetLastError(0);
  // Defined by a library this one depends on, not by it.
  EXPECT_EQ(GetProcAddress(lib_, "GetLastError"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND));
  EXPECT_EQ(GetProcAddress(lib_, "NoSuchFunction"), nullptr);
}

TEST_F(OrdinalLibrary, LoadsAreCountedUntilTheLastFree) {
  HMODULE again = LoadLibraryW(std::u16string(kLibPath, kLibPath + strlen(kLibPath)).c_str());
  EXPECT_EQ(again, lib_);
  EXPECT_TRUE(FreeLibrary(again));
  EXPECT_NE(GetProcAddress(lib_, "TvTestAdd"), nullptr);  // still loaded by SetUp's load
}

TEST_F(OrdinalLibrary, HandleExFromAddressTakesAReferenceUnlessAskedNot) {
  FARPROC add = GetProcAddress(lib_, "TvTestAdd");
  HMODULE h = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                 reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(add)), &h));
  EXPECT_EQ(h, lib_);
  ASSERT_TRUE(FreeLibrary(h));  // the reference just taken
  h = nullptr;
  ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, kLibPath, &h));
  EXPECT_EQ(h, lib_);
  EXPECT_NE(GetProcAddress(lib_, "TvTestAdd"), nullptr);  // SetUp's reference still holds it
  SetLastError(0);
  EXPECT_FALSE(GetModuleHandleExA(
      GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, kLibPath, &h));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

struct LoadNameCase {
  const char* name;
  std::function<std::string()> spelling;
};

void PrintTo(const LoadNameCase& c, std::ostream* os) {
  *os << c.name;
}

class LoadByName : public OrdinalLibrary, public testing::WithParamInterface<LoadNameCase> {};

TEST_P(LoadByName, FindsTheSameModule) {
  HMODULE h = LoadLibraryA(GetParam().spelling().c_str());
  EXPECT_EQ(h, lib_);
  if (h != nullptr) {
    EXPECT_TRUE(FreeLibrary(h));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoadByName,
    testing::Values(
        LoadNameCase{"FullPath", [] { return std::string(kLibPath); }},
        // The library sits next to the test program, which is searched after dlopen's path.
        LoadNameCase{"BareNameInProgramDirectory", [] { return BaseName(kLibPath); }},
        LoadNameCase{"Backslashes",
                     [] {
                       std::string s = kLibPath;
                       for (char& c : s)
                         if (c == '/') c = '\\';
                       return s;
                     }}),
    [](const testing::TestParamInfo<LoadNameCase>& info) { return info.param.name; });

TEST(Module, TheLastFreeLibraryUnloads) {
  HMODULE h = LoadLibraryA(kLibPath);
  ASSERT_NE(h, nullptr);
  HMODULE extra = nullptr;
  ASSERT_TRUE(GetModuleHandleExA(0, kLibPath, &extra));
  EXPECT_NE(GetProcAddress(h, MAKEINTRESOURCEA(1)), nullptr);
  EXPECT_TRUE(FreeLibrary(extra));
  EXPECT_EQ(GetModuleHandleA(kLibPath), h);
  EXPECT_TRUE(FreeLibrary(h));
  EXPECT_EQ(GetModuleHandleA(kLibPath), nullptr);
}

TEST(Module, ProgramHandleAndFileName) {
  HMODULE program = GetModuleHandleW(nullptr);
  ASSERT_NE(program, nullptr);
  std::string exe = FileNameA(nullptr);
  EXPECT_EQ(BaseName(exe), "test_win32");
  EXPECT_EQ(FileNameA(program), exe);
  EXPECT_EQ(GetModuleHandleA("test_win32"), program);
  static int local;
  EXPECT_EQ(tv::win32::ModuleFromAddress(&local), program);
  EXPECT_NE(tv::win32::ModuleFromAddress(reinterpret_cast<const void*>(&GetLastError)), program);
  EXPECT_EQ(tv::win32::ModuleFromAddress(nullptr), nullptr);
}

TEST(Module, FileNameTruncatesAsWindows) {
  std::string exe = FileNameA(nullptr);
  char16_t buf[8];
  SetLastError(0);
  EXPECT_EQ(GetModuleFileNameW(nullptr, buf, 8), 8u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(buf[7], u'\0');
  EXPECT_EQ(std::u16string(buf), std::u16string(exe.begin(), exe.begin() + 7));
  SetLastError(0);
  EXPECT_EQ(GetModuleFileNameW(nullptr, buf, 0), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
}

TEST(Module, MissingLibraryAndModule) {
  SetLastError(0);
  EXPECT_EQ(LoadLibraryA("libtv-no-such-library.so"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
  // The loader's reason names the name as given, not the second place looked in.
  EXPECT_THAT(tv::win32::LastLoadFailure(),
              ::testing::StartsWith("libtv-no-such-library.so: cannot open shared object file"));
  // A file that is there but no library says so, not "not found".
  const std::string notLibrary = tv::test::StateDir() + "/not-a-library.so";
  std::ofstream(notLibrary) << "text";
  EXPECT_EQ(LoadLibraryA(notLibrary.c_str()), nullptr);
  EXPECT_THAT(tv::win32::LastLoadFailure(), ::testing::HasSubstr("not-a-library.so"));
  EXPECT_THAT(tv::win32::LastLoadFailure(), ::testing::Not(::testing::HasSubstr("No such file")));
  SetLastError(0);
  EXPECT_EQ(GetModuleHandleW(u"no-such-module.dll"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
  // A handle that is no module: clear failures, no crash.
  auto bogus = reinterpret_cast<HMODULE>(uintptr_t(0x10));
  char buf[16];
  SetLastError(0);
  EXPECT_EQ(GetModuleFileNameA(bogus, buf, sizeof(buf)), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(bogus, "TvTestAdd"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
  EXPECT_FALSE(FreeLibrary(bogus));
}

TV_CHILD_MAIN(command_line) {
  std::string expected =
      R"( --tv-child=command_line plain "two words" "" "say \"hi\"" trail\ "dir\ x\\")";
  std::string line = GetCommandLineA();
  if (line.size() < expected.size() ||
      line.compare(line.size() - expected.size(), expected.size(), expected) != 0) {
    fprintf(stderr, "got: %s\n", line.c_str());
    return 1;
  }
  std::u16string wide = GetCommandLineW();
  return wide.size() == line.size() ? 0 : 2;
}

TEST(Module, CommandLineQuotesArgumentsTheWindowsWay) {
  pid_t child = tv::test::StartChild(
      "command_line", {"plain", "two words", "", "say \"hi\"", "trail\\", "dir\\ x\\"});
  EXPECT_EQ(tv::test::WaitChild(child), 0);
}

// A loaded library's thread-local storage comes, for each thread, from the heap, at
// whatever address the heap gives. The process must end cleanly while threads that
// hold such blocks still run, wherever they lie; the sanitizer build's leak check
// walks them at exit, and takes a block 16 bytes into a page for one with the C
// library's own size header in front of it. Each thread here fills the library's
// size of block until the next one falls there, then makes its own, and stays.
constexpr uintptr_t kPage = 4096, kAfterHeader = 16;
// The sanitizer's heap gives a size's blocks at every place of a page in turn; the
// C library's heap, in a thread's arena, none 16 bytes into one (nor is the check there).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kHeapReachesEveryPlace = true;
#elif defined(__has_feature)
constexpr bool kHeapReachesEveryPlace = __has_feature(address_sanitizer);
#else
constexpr bool kHeapReachesEveryPlace = false;
#endif

bool PlaceThreadBlock(unsigned char* (*threadByte)(), std::vector<void*>* held) {
  uintptr_t last = 0;
  for (size_t i = 0; i < held->capacity(); ++i) {
    void* block = malloc(1);
    held->push_back(block);
    const uintptr_t at = reinterpret_cast<uintptr_t>(block), step = at - last;
    last = at;
    if (i > 0 && (at + step) % kPage == kAfterHeader) break;
  }
  return reinterpret_cast<uintptr_t>(threadByte()) % kPage == kAfterHeader;
}

TV_CHILD_MAIN(thread_locals_at_exit) {
  auto threadByte =
      As<unsigned char* (*)()>(GetProcAddress(LoadLibraryA(kLibPath), "TvTestThreadByte"));
  if (threadByte == nullptr) return 2;
  // The heap's next place need not be the next block it gives: a few threads.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::promise<bool> placed;
    std::future<bool> result = placed.get_future();
    std::thread([placed = std::move(placed), threadByte]() mutable {
      std::vector<void*> held;
      held.reserve(4 * kPage);
      placed.set_value(PlaceThreadBlock(threadByte, &held));
      for (;;) pause();
    }).detach();
    if (result.get()) return 0;
  }
  return kHeapReachesEveryPlace ? 3 : 0;
}

TEST(Module, ProcessEndsCleanlyWhileThreadsHoldALibrarysThreadLocals) {
  pid_t child = tv::test::StartChild("thread_locals_at_exit");
  EXPECT_EQ(tv::test::WaitChild(child), 0) << "3: no thread's block fell 16 bytes into a page";
}

}  // namespace
