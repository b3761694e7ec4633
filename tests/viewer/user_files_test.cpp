// The viewer's readers of files a user names (LUT files, the player's BMP and JPEG
// images) given what is not a file, or far more than a table: each is refused at
// once, in a child whose address space has little room beyond what it holds, and
// whose time-out only catches a read that waits for a FIFO's writer.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/LookupTable.h"
#include "core/PlayerImage.h"
#include "tv_test.h"

namespace {

enum class Reader { kLut, kLutHeader, kBmp, kJpeg };

// Exit code 0: the reader refused the file; 1: it took it; 2, 3: no limit set.
TV_CHILD_MAIN(user_file_reader) {
  FILE* statm = fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (!statm || fscanf(statm, "%lu", &pages) != 1) return 3;
  fclose(statm);
  // 64 MiB beyond what is mapped: a reader that reads /dev/zero or a 50 MB file
  // whole would pass it.
  const rlim_t bytes = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(64) << 20);
  rlimit limit{bytes, bytes};
  if (setrlimit(RLIMIT_AS, &limit) != 0) return 2;
  const std::string& name = args.at(1);
  const std::u16string path(name.begin(), name.end());
  viewer::DibImage image;
  std::u16string header;
  switch (Reader(std::stoi(args.at(0)))) {
    case Reader::kLut:
      return viewer::ReadLutFile(path).tables ? 1 : 0;
    case Reader::kLutHeader:
      return viewer::ReadLutHeader(path, &header) ? 1 : 0;
    case Reader::kBmp:
      return viewer::LoadBmpFile(path, &image) == viewer::ImageLoad::kOk ? 1 : 0;
    case Reader::kJpeg:
      return viewer::LoadJpegFile(path, &image) == viewer::ImageLoad::kOk ? 1 : 0;
  }
  return 4;
}

enum class Name { kFifo, kDevZero, kFiftyMegabytesWithoutLineEnds };

struct Row {
  const char* name;
  Reader reader;
  Name kind;
};

class UserFile : public testing::TestWithParam<Row> {};

TEST_P(UserFile, IsRefusedAtOnceWithBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than any limit";
#endif
  const Row& row = GetParam();
  std::string path = tv::test::MakeTempDir("userfile") + "/name";
  switch (row.kind) {
    case Name::kFifo:
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      break;
    case Name::kDevZero:
      path = "/dev/zero";
      break;
    case Name::kFiftyMegabytesWithoutLineEnds:
      std::ofstream(path, std::ios::binary) << ":Table\n" << std::string(50 << 20, '7');
      break;
  }
  const pid_t child =
      tv::test::StartChild("user_file_reader", {std::to_string(int(row.reader)), path});
  ASSERT_GT(child, 0);
  EXPECT_EQ(tv::test::WaitChild(child, tv::test::kHeavyChildTimeout), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Readers, UserFile,
    testing::Values(Row{"LutFifo", Reader::kLut, Name::kFifo},
                    Row{"LutHeaderFifo", Reader::kLutHeader, Name::kFifo},
                    Row{"BmpFifo", Reader::kBmp, Name::kFifo},
                    Row{"JpegFifo", Reader::kJpeg, Name::kFifo},
                    Row{"LutDevZero", Reader::kLut, Name::kDevZero},
                    Row{"LutHeaderDevZero", Reader::kLutHeader, Name::kDevZero},
                    Row{"LutFiftyMegabytes", Reader::kLut, Name::kFiftyMegabytesWithoutLineEnds}),
    [](const auto& info) { return std::string(info.param.name); });

// A table at the bound's scale still reads: 65,536 rows.
TEST(UserFileBound, AFullSixteenBitTableIsRead) {
  std::string text = ":Header\nfull\n:Table\n";
  for (int level = 0; level < 65536; ++level)
    text += std::to_string(level) + "," + std::to_string(65535 - level) + "\r\n";
  ASSERT_LT(text.size(), viewer::kLargestLutFile);
  const std::string path = tv::test::MakeTempDir("fulllut") + "/full.lut";
  std::ofstream(path, std::ios::binary) << text;
  const viewer::LutRead read = viewer::ReadLutFile(std::u16string(path.begin(), path.end()));
  ASSERT_TRUE(read.tables);
  EXPECT_TRUE(read.complete);
}

}  // namespace
