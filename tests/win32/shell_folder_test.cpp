/*
 * Checks where the shell folder calls place CSIDL folders on a Linux host, and when they create
 * them. The fixture gives each test an empty temporary HOME with no XDG overrides, and puts the
 * environment back afterwards. Tests arrange variables, directories or a user-dirs file, make a
 * call that fills the shared path buffer, then compare the buffer and often the disk with what is
 * expected.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "tv_test.h"
#include "win32/shell.h"
#include "win32/winerror.h"

namespace {

bool IsDir(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Cuts each UTF-16 unit down to one char, so it is right only for ASCII paths.
std::string Narrow(const WCHAR* w) {
  return std::string(w, w + std::char_traits<char16_t>::length(w));
}

// HOME and the XDG variables point at a private tree for each test.
class ShellFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tv::test::MakeTempDir("home");
    Set("HOME", home_);
    Unset("XDG_DATA_HOME");
    Unset("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      // The flag tells a variable that was unset from one set to an empty string.
      if (value.first)
        setenv(name.c_str(), value.second.c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }
  void Remember(const std::string& name) {
    // The first value seen wins: a test that sets XDG_DATA_HOME after SetUp removed it must not
    // replace the original with "unset".
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = {v != nullptr, v ? v : ""};
  }
  void Set(const std::string& name, const std::string& value) {
    Remember(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Remember(name);
    unsetenv(name.c_str());
  }
  std::string home_;
  std::map<std::string, std::pair<bool, std::string>> saved_;
  // Starts non-empty so that a check for an empty result proves the failed call cleared it.
  WCHAR path_[MAX_PATH] = u"junk";
};

TEST_F(ShellFolder, LocalAppDataFollowsXdgDataHomeAndIsCreatedOnlyOnRequest) {
  // The new HOME has no .local/share yet, and without the create flag that is a failure.
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, path_), E_FAIL);
  EXPECT_EQ(path_[0], 0);
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, path_),
            S_OK);
  EXPECT_EQ(Narrow(path_), home_ + "/.local/share");
  EXPECT_TRUE(IsDir(home_ + "/.local/share"));

  std::string data = tv::test::MakeTempDir("data");
  Set("XDG_DATA_HOME", data);
  // No create flag is needed, since the directory already exists.
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, path_), S_OK);
  EXPECT_EQ(Narrow(path_), data);
}

TEST_F(ShellFolder, DesktopComesFromUserDirsElseHomeDesktop) {
  mkdir((home_ + "/Desktop").c_str(), 0700);
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, 0, path_), S_OK);
  EXPECT_EQ(Narrow(path_), home_ + "/Desktop");

  mkdir((home_ + "/.config").c_str(), 0700);
  std::ofstream(home_ + "/.config/user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                   << "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
  // Desktop still exists, so this shows the file's entry wins over it, with $HOME expanded and the
  // missing directory made.
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_DESKTOP | CSIDL_FLAG_CREATE, nullptr, 0, path_), S_OK);
  EXPECT_EQ(Narrow(path_), home_ + "/Schreibtisch");
  EXPECT_TRUE(IsDir(home_ + "/Schreibtisch"));
}

TEST_F(ShellFolder, SubDirIsJoinedAndCreatedWithItsParents) {
  // Here the base folder itself is missing, which gives E_FAIL; further down the base exists and
  // only the subfolder is missing, which gives a path-not-found code.
  EXPECT_EQ(
      SHGetFolderPathAndSubDirW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, u"Zentak\\Dump", path_),
      E_FAIL);
  EXPECT_EQ(SHGetFolderPathAndSubDirW(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0,
                                      u"Zentak\\Dump", path_),
            S_OK);
  EXPECT_EQ(Narrow(path_), home_ + "/.local/share/Zentak/Dump");
  EXPECT_TRUE(IsDir(home_ + "/.local/share/Zentak/Dump"));
  EXPECT_EQ(SHGetFolderPathAndSubDirW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, u"Other", path_),
            HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
}

TEST_F(ShellFolder, RefusesUnknownFoldersEscapingSubDirsAndOverlongPaths) {
  EXPECT_EQ(SHGetFolderPathW(nullptr, 0x0005 /* documents: no mapping */, nullptr, 0, path_),
            E_INVALIDARG);
  // An absolute path, a climb written with a backslash, and one hidden behind a real step: in
  // a/../../b the first .. returns to the base and the second leaves it.
  for (const char16_t* sub : {u"/etc", u"..\\x", u"a/../../b"}) {
    EXPECT_EQ(SHGetFolderPathAndSubDirW(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr,
                                        0, sub, path_),
              E_INVALIDARG);
    EXPECT_EQ(path_[0], 0);
  }
  // The subfolder alone has MAX_PATH characters, so it cannot fit the buffer with its terminator,
  // whatever the length of the base.
  std::u16string deep(MAX_PATH, u'x');
  EXPECT_EQ(SHGetFolderPathAndSubDirW(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0,
                                      deep.c_str(), path_),
            HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE));
}

}  // namespace
