// Saves write the file the name resolves to, as an ordinary user meets it: every
// saver of a named file (BMP, JPEG, TIFF, a DIB, a camera file) over every kind of
// name. Each save runs in a child that is `nobody` when the test runs as root, so
// root's override of permissions cannot hide a refusal; the child's time-out only
// catches a save that hangs (on a FIFO, say).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "frames.h"
#include "nuvgrb/NUVGRB.h"
#include "tv_test.h"

namespace {

enum class Saver { kBmp, kJpeg, kTiff, kDib, kCamera };
const char* const kSaverNames[] = {"Bmp", "Jpeg", "Tiff", "Dib", "Camera"};

// Saves one frame (or a camera file) as `saver` to `path`: large enough that the
// BMP and TIFF savers' workers make its rows while the file is being opened.
NUVGRB_STATUS Save(Saver saver, const std::string& path) {
  const NUVGRB_RawPixelInfo info = unpacktest::Frame(512, 384, 8, 1);
  std::vector<uint8_t> raw(512 * 384);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(i * 7);
  const std::u16string wide(path.begin(), path.end());
  switch (saver) {
    case Saver::kBmp:
      return NUVGRB_SaveRawToBMPFileA(&info, raw.data(), path.c_str());
    case Saver::kJpeg:
      return NUVGRB_SaveRawToJPGFileW(&info, raw.data(), wide.c_str(), 90);
    case Saver::kTiff:
      return NUVGRB_SaveRawToTIFFFileA(&info, raw.data(), path.c_str(), 0);
    case Saver::kDib:
      return unpacktest::SaveDibFile(info, raw.data(), path.c_str());
    case Saver::kCamera: {
      NUVGRB_CameraParamsA params{};
      params.RawPixelInfo = info;
      return NUVGRB_SaveConfigA(path.c_str(), &params);
    }
  }
  return 1001;
}

// The child's answer as its exit code: 0 for a save that succeeded, the system last
// error of a refused one (5 for ERROR_ACCESS_DENIED); 253 for a refusal that names
// no system error, 254 for another status.
TV_CHILD_MAIN(named_save) {
  if (args.at(2) == "nobody" && !tv::test::BecomeNobody()) return 252;
  const NUVGRB_STATUS st = Save(Saver(std::stoi(args.at(0))), args.at(1));
  if (st == NUVGRB_OK) return 0;
  if (st != NUVGRB_ERR_FAILED) return 254;
  const uint32_t error = NUVGRB_SystemLastError();
  return error == 0 ? 253 : int(std::min<uint32_t>(error, 251));
}

enum class Name {
  kPrivateFile,      // 0600: stays private
  kSymlink,          // the file it names takes the image; the link stays
  kDanglingSymlink,  // the file it names is made
  kHardLink,         // both names see the image
  kReadOnlyFile,     // 0444: refused, error 5
  kFifo,             // refused at once, still a FIFO
  kDevNull,          // refused, still the system's device
  kReadOnlyFolder,   // the user's file in a 0555 folder: written in place
  kStickyFolder,     // another user's 0666 file in a 1777 folder: written in place
};

struct Row {
  const char* name;
  Name kind;
  int exit;  // the child's answer: 0 saved, 5 refused with ERROR_ACCESS_DENIED
};

const Row kRows[] = {
    {"PrivateFile", Name::kPrivateFile, 0},
    {"Symlink", Name::kSymlink, 0},
    {"DanglingSymlink", Name::kDanglingSymlink, 0},
    {"HardLink", Name::kHardLink, 0},
    {"ReadOnlyFile", Name::kReadOnlyFile, ERROR_ACCESS_DENIED},
    {"Fifo", Name::kFifo, ERROR_ACCESS_DENIED},
    {"DevNull", Name::kDevNull, ERROR_ACCESS_DENIED},
    {"ReadOnlyFolder", Name::kReadOnlyFolder, 0},
    {"StickyFolder", Name::kStickyFolder, 0},
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteOld(const std::string& path, mode_t mode) {
  std::ofstream(path, std::ios::binary) << "old!";
  chmod(path.c_str(), mode);
}

class NamedSave : public testing::TestWithParam<std::tuple<Saver, Row>> {
 protected:
  void SetUp() override {
    asNobody_ = tv::test::CanBecomeNobody();
    // Under /tmp, which every user may pass, not under the test's private root.
    dir_ = "/tmp/tv-named-save-XXXXXX";
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    chmod(dir_.c_str(), 0755);
    GiveToUser(dir_);
  }
  void TearDown() override {
    const std::string command = "chmod -R u+w " + dir_ + " 2>/dev/null; rm -rf " + dir_;
    (void)!system(command.c_str());
  }

  // The file or folder becomes the saving user's.
  void GiveToUser(const std::string& path) {
    if (asNobody_) {
      ASSERT_EQ(lchown(path.c_str(), tv::test::NobodyUid(), tv::test::NobodyGid()), 0);
    }
  }

  int SaveInChild(Saver saver, const std::string& path) {
    const pid_t child = tv::test::StartChild(
        "named_save", {std::to_string(int(saver)), path, asNobody_ ? "nobody" : "self"});
    return tv::test::WaitChild(child, std::chrono::seconds(20));
  }

  bool asNobody_ = false;
  std::string dir_;
};

TEST_P(NamedSave, WritesTheFileTheNameResolvesTo) {
  const auto& [saver, row] = GetParam();
  // What this saver writes to a new name.
  const std::string fresh =
      tv::test::PrivateFile(std::string("fresh-") + row.name + kSaverNames[int(saver)]);
  ASSERT_EQ(Save(saver, fresh), NUVGRB_OK);
  const std::string image = ReadAll(fresh);
  ASSERT_FALSE(image.empty());

  std::string folder = dir_, path = dir_ + "/name", other = dir_ + "/other";
  switch (row.kind) {
    case Name::kPrivateFile:
      WriteOld(path, 0600);
      GiveToUser(path);
      break;
    case Name::kSymlink:
      WriteOld(other, 0640);
      GiveToUser(other);
      ASSERT_EQ(symlink("other", path.c_str()), 0);
      break;
    case Name::kDanglingSymlink:
      ASSERT_EQ(symlink("other", path.c_str()), 0);
      break;
    case Name::kHardLink:
      WriteOld(path, 0644);
      GiveToUser(path);
      ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
      break;
    case Name::kReadOnlyFile:
      WriteOld(path, 0444);
      GiveToUser(path);
      break;
    case Name::kFifo:
      ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
      chmod(path.c_str(), 0666);
      break;
    case Name::kDevNull:
      path = "/dev/null";
      break;
    case Name::kReadOnlyFolder:
      folder = dir_ + "/closed";
      path = folder + "/name";
      ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
      WriteOld(path, 0644);
      GiveToUser(path);
      GiveToUser(folder);
      chmod(folder.c_str(), 0555);
      break;
    case Name::kStickyFolder:
      if (!asNobody_) GTEST_SKIP() << "another user's file needs root to set up";
      folder = dir_ + "/shared";
      path = folder + "/name";
      ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
      chmod(folder.c_str(), 01777);
      WriteOld(path, 0666);  // root's
      break;
  }
  struct stat before {};
  ASSERT_EQ(lstat(path.c_str(), &before), 0);
  const std::vector<std::string> entries = tv::test::DirectoryEntries(folder);

  EXPECT_EQ(SaveInChild(saver, path), row.exit);

  struct stat after {};
  ASSERT_EQ(lstat(path.c_str(), &after), 0);
  // Nothing is left beside the name, and the name stays what it was.
  std::vector<std::string> expected = entries;
  if (row.kind == Name::kDanglingSymlink) expected = {"name", "other"};
  EXPECT_EQ(tv::test::DirectoryEntries(folder), expected);
  EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
  switch (row.kind) {
    case Name::kPrivateFile:
      EXPECT_TRUE(ReadAll(path) == image) << "not the image";
      EXPECT_EQ(after.st_mode & 07777, 0600u);
      EXPECT_EQ(after.st_uid, before.st_uid);
      break;
    case Name::kSymlink:
    case Name::kDanglingSymlink: {
      EXPECT_TRUE(ReadAll(other) == image) << "not the image";
      struct stat target {};
      ASSERT_EQ(stat(other.c_str(), &target), 0);
      if (row.kind == Name::kSymlink) {
        EXPECT_EQ(target.st_mode & 07777, 0640u);
      }
      break;
    }
    case Name::kHardLink:
      EXPECT_TRUE(ReadAll(other) == image) << "not the image";
      EXPECT_EQ(after.st_nlink, 2u);
      EXPECT_EQ(after.st_ino, before.st_ino);
      break;
    case Name::kReadOnlyFile:
      EXPECT_EQ(ReadAll(path), "old!");
      EXPECT_EQ(after.st_mode & 07777, 0444u);
      break;
    case Name::kFifo:
      break;
    case Name::kDevNull:
      EXPECT_TRUE(S_ISCHR(after.st_mode));
      EXPECT_EQ(after.st_rdev, before.st_rdev);
      EXPECT_EQ(after.st_ino, before.st_ino);
      break;
    case Name::kReadOnlyFolder:
    case Name::kStickyFolder:
      EXPECT_TRUE(ReadAll(path) == image) << "not the image";
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Savers, NamedSave,
                         testing::Combine(testing::Values(Saver::kBmp, Saver::kJpeg, Saver::kTiff,
                                                          Saver::kDib, Saver::kCamera),
                                          testing::ValuesIn(kRows)),
                         [](const auto& info) {
                           return std::string(kSaverNames[int(std::get<0>(info.param))]) +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
