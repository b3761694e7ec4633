// Reading files a user names: the bounded reader, and CreateFile on a FIFO. Every
// read runs in a child whose time-out catches a read that would wait for a writer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tv_test.h"
#include "win32/file.h"
#include "win32/lasterror.h"
#include "win32/profile.h"
#include "win32/sync.h"
#include "win32/winerror.h"

namespace {

constexpr uint64_t kBound = 1000;

std::u16string W(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

// Exit code: the reader's error; 200 + the byte count read when it succeeded.
TV_CHILD_MAIN(read_bounded) {
  std::string bytes = "stale";
  const DWORD error = tv::win32::ReadFileBounded(W(args.at(0)), kBound, &bytes);
  if (error != ERROR_SUCCESS) return bytes == "stale" ? int(std::min<DWORD>(error, 250)) : 251;
  return 200 + int(std::min<size_t>(bytes.size(), 50));
}

// Exit code: 0 when CreateFile opened the name for reading and a read answered at
// once with nothing, else the open's error.
TV_CHILD_MAIN(create_file_read) {
  const HANDLE file = CreateFileW(W(args.at(0)).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return int(std::min<DWORD>(GetLastError(), 250));
  char buffer[16];
  DWORD got = 99;
  const BOOL read = ReadFile(file, buffer, sizeof buffer, &got, nullptr);
  CloseHandle(file);
  return read && got == 0 ? 0 : 251;
}

// Exit code: 0 when the profile reader answered the default (nothing read).
TV_CHILD_MAIN(profile_read) {
  char value[16] = {};
  GetPrivateProfileStringA("Video", "XRes", "none", value, sizeof value, args.at(0).c_str());
  return std::string(value) == "none" ? 0 : 1;
}

int InChild(const char* child, const std::string& path) {
  return tv::test::WaitChild(tv::test::StartChild(child, {path}), std::chrono::seconds(20));
}

enum class Kind { kFile, kLargeFile, kMissing, kFolder, kFifo, kDevZero };

struct Row {
  const char* name;
  Kind kind;
  int exit;
};

class ReadBounded : public testing::TestWithParam<Row> {};

TEST_P(ReadBounded, RefusesWhatIsNotAFileWithinTheBound) {
  const Row& row = GetParam();
  const std::string dir = tv::test::MakeTempDir("bounded");
  std::string path = dir + "/name";
  switch (row.kind) {
    case Kind::kFile:
      std::ofstream(path, std::ios::binary) << std::string(kBound, 'x');
      break;
    case Kind::kLargeFile:
      std::ofstream(path, std::ios::binary) << std::string(kBound + 1, 'x');
      break;
    case Kind::kMissing:
      break;
    case Kind::kFolder:
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
      break;
    case Kind::kFifo:
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      break;
    case Kind::kDevZero:
      path = "/dev/zero";
      break;
  }
  EXPECT_EQ(InChild("read_bounded", path), row.exit);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ReadBounded,
    testing::Values(Row{"FileAtTheBound", Kind::kFile, 250},  // 200 + the first 50 bytes
                    Row{"FileBeyondTheBound", Kind::kLargeFile, ERROR_FILE_TOO_LARGE},
                    Row{"Missing", Kind::kMissing, ERROR_FILE_NOT_FOUND},
                    Row{"Folder", Kind::kFolder, ERROR_ACCESS_DENIED},
                    Row{"Fifo", Kind::kFifo, ERROR_ACCESS_DENIED},
                    Row{"DevZero", Kind::kDevZero, ERROR_ACCESS_DENIED}),
    [](const auto& info) { return std::string(info.param.name); });

// An open never waits for the other end of a FIFO; a read finds no writer and ends.
TEST(CreateFileFifo, OpensForReadingWithoutAWriter) {
  const std::string path = tv::test::MakeTempDir("fifo") + "/pipe";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(InChild("create_file_read", path), 0);
}

// The profile reader reads through the bounded reader: a FIFO is no profile.
TEST(ProfileFifo, AnswersTheDefaultWithoutAWriter) {
  const std::string path = tv::test::MakeTempDir("profile") + "/camera.ini";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(InChild("profile_read", path), 0);
}

// A save that ends without Commit leaves the old content and nothing beside it.
TEST(FileSave, AbandonedSaveKeepsTheOldContent) {
  const std::string dir = tv::test::MakeTempDir("abandon");
  const std::string path = dir + "/name";
  std::ofstream(path, std::ios::binary) << "old";
  {
    tv::win32::FileSave save(W(path));
    ASSERT_NE(save.handle(), INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(save.handle(), "newer", 5, &written, nullptr));
  }
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
  struct stat st {};
  EXPECT_EQ(stat((dir + "/name").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(tv::test::DirectoryEntries(dir), std::vector<std::string>{"name"});
}

}  // namespace
