/*
 * Runs the directory-creating shell calls against real host directories. A table drives the wide
 * Ex call with paths under a fresh temporary root, comparing the returned code with the last
 * error, then asks the host's stat what is there. Drive-letter paths get their own test, since
 * they land under the state directory instead.
 */
#include "win32/shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "tv_test.h"
#include "win32/dirs.h"
#include "win32/lasterror.h"
#include "win32/winerror.h"

namespace {

struct ShellCase {
  const char* label;
  const char* path;  // "$" stands for a fresh directory holding a file "file" and a directory "dir"
  int result;
  // False means the host is not asked at all, not that the path is checked to be absent.
  bool isDirAfter;
};

class ShellCreateDirectory : public ::testing::TestWithParam<ShellCase> {};

TEST_P(ShellCreateDirectory, GivesTheShellsResult) {
  std::string root = tv::test::MakeTempDir("shell");
  std::ofstream(root + "/file") << "x";
  mkdir((root + "/dir").c_str(), 0700);
  std::string path = GetParam().path;
  if (auto at = path.find('$'); at != std::string::npos) path.replace(at, 1, root);
  // Widens byte by byte, which is right for ASCII only, so the root and the table's paths must
  // stay ASCII.
  std::u16string wide(path.begin(), path.end());
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, wide.c_str(), nullptr), GetParam().result);
  EXPECT_EQ(GetLastError(), DWORD(GetParam().result));
  if (GetParam().isDirAfter) {
    struct stat st {};
    std::string host = path;
    // The host's stat takes only '/' as a separator, while the table mixes both kinds.
    for (auto& c : host)
      if (c == '\\') c = '/';
    ASSERT_EQ(stat(host.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShellCreateDirectory,
    ::testing::Values(
        ShellCase{"NewNested", "$\\a\\b\\c", ERROR_SUCCESS, true},
        ShellCase{"TrailingSeparator", "$/new/", ERROR_SUCCESS, true},
        ShellCase{"ExistingDirectory", "$\\dir", ERROR_ALREADY_EXISTS, true},
        ShellCase{"ExistingFile", "$\\file", ERROR_FILE_EXISTS, false},
        ShellCase{"ParentIsAFile", "$\\file\\sub", ERROR_PATH_NOT_FOUND, false},
        ShellCase{"Relative", "relative\\dir", ERROR_BAD_PATHNAME, false},
        ShellCase{"Empty", "", ERROR_BAD_PATHNAME, false},
        ShellCase{
            "TooLong",
            "$\\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
            ERROR_FILENAME_EXCED_RANGE, false}),
    [](const auto& info) { return std::string(info.param.label); });

// The first create expects success, so the state directory must not already hold this path when
// the test starts.
TEST(ShellCreateDirectoryDrive, DrivePathsLandInTheStateDirectory) {
  EXPECT_EQ(SHCreateDirectoryExA(nullptr, "C:\\ProgramData\\Tessaview\\Logs", nullptr),
            ERROR_SUCCESS);
  struct stat st {};
  EXPECT_EQ(stat((tv::StateDir() + "/c/ProgramData/Tessaview/Logs").c_str(), &st), 0);
  // Another drive-letter case and other separators still reach the directory made above.
  EXPECT_EQ(SHCreateDirectoryW(nullptr, u"c:/ProgramData/Tessaview/Logs"), ERROR_ALREADY_EXISTS);
}

}  // namespace
