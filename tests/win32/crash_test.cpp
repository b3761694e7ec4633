/*
 * Checks the unhandled exception filter and the dump it writes by crashing a child process. The
 * parent starts the child with a dump path and an answer, waits for its exit code and then reads
 * the dump text. The child stores both arguments in globals, installs the filter and faults on a
 * small address; the filter writes the dump and returns the stored answer, which decides how the
 * child ends.
 */
#include "win32/crash.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tv_test.h"
#include "win32/file.h"
#include "win32/lasterror.h"
#include "win32/sync.h"
#include "win32/thread.h"
#include "win32/winerror.h"

namespace {

// The filter receives nothing but the exception pointers, so path and answer reach it through
// globals set before it is installed.
std::u16string g_dumpPath;
LONG g_answer = EXCEPTION_CONTINUE_SEARCH;

LONG WriteDump(PEXCEPTION_POINTERS pointers) {
  HANDLE file = CreateFileW(g_dumpPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    MINIDUMP_EXCEPTION_INFORMATION info{GetCurrentThreadId(), pointers, FALSE};
    MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, &info,
                      nullptr, nullptr);
    CloseHandle(file);
  }
  return g_answer;
}

// args: dump path, "search" or "execute".
TV_CHILD_MAIN(crash_with_filter) {
  g_dumpPath.assign(args[0].begin(), args[0].end());
  g_answer = args[1] == "execute" ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH;
  SetUnhandledExceptionFilter(WriteDump);
  volatile uintptr_t address = 16;  // opaque to the compiler's bounds analysis
  *reinterpret_cast<volatile int*>(address) = 1;
  return 0;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct CrashCase {
  const char* name;
  const char* answer;
  int exitCode;  // as WaitChild reports it
};

// 5 is the low byte of the exception code 0xC0000005, as an exit status keeps 8 bits. The other
// answer lets SIGSEGV end the child: 128 + 11 = 139.
const CrashCase kCrashCases[] = {
    {"ContinueSearchDiesOfTheSignal", "search", 128 + SIGSEGV},
    {"ExecuteHandlerExitsWithTheCode", "execute", 5},
};

class UnhandledException : public ::testing::TestWithParam<CrashCase> {};

TEST_P(UnhandledException, FilterSeesTheFaultAndItsDumpNamesIt) {
  std::string dump = tv::test::MakeTempDir("crash") + "/x.dmp";
  pid_t child = tv::test::StartChild("crash_with_filter", {dump, GetParam().answer});
  // Waiting comes before reading, as the dump is complete once the child is gone.
  EXPECT_EQ(tv::test::WaitChild(child), GetParam().exitCode);
  std::string text = Slurp(dump);
  EXPECT_NE(text.find("signal 11 (SEGV)"), std::string::npos) << text;
  EXPECT_NE(text.find("exception code 0xc0000005"), std::string::npos);
  // 0x10 is the address 16 the child wrote to.
  EXPECT_NE(text.find("faulting address 0x10"), std::string::npos);
  EXPECT_NE(text.find("back trace:\n  0x"), std::string::npos);
  EXPECT_NE(text.find("loaded modules:\n"), std::string::npos);
  EXPECT_NE(text.find("libtvwin32.so"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Answers, UnhandledException, ::testing::ValuesIn(kCrashCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MiniDump, RefusesAnotherProcessAndABadFile) {
  // Cleared so that an old error cannot pass for the new one.
  SetLastError(0);
  EXPECT_FALSE(MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId() + 1,
                                 INVALID_HANDLE_VALUE, MiniDumpNormal, nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), INVALID_HANDLE_VALUE,
                                 MiniDumpNormal, nullptr, nullptr, nullptr));
}

}  // namespace
