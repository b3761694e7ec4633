// Saves to a disk that fills up half-way: the saver answers failure, leaves no
// partial file and keeps the file it was to replace.
//
// The small disk is a 256 KiB tmpfs when this process may mount one (root), so the
// writes fail with ENOSPC as on a real full disk; elsewhere the saving child gets a
// 256 KiB file-size limit, which fails the same writes with EFBIG.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "NUVGRB_unpack.h"
#include "frames.h"
#include "tv_test.h"

using unpacktest::Frame;

namespace {

constexpr uint64_t kDiskBytes = 256 * 1024;

// kTiffNoFlags: a grey frame's file of its own rows, kept until the file is finished.
enum class Saver { kBmp, kBmpW, kDib, kJpeg, kJpegW, kTiff, kTiffW, kTiffNoFlags };

// Bayer and colour files are made on two threads while they are written: a failed
// write must end the save on both.
enum class Kind { kGrey, kBayer, kColour };

// Pixels that no JPEG quality squeezes below the disk's size at 1024 x 768.
std::vector<uint8_t> NoiseFrame(const NUVGRB_RawPixelInfo& info) {
  std::vector<uint8_t> raw(RawFrameBytes(info));
  uint32_t x = 2463534242u;
  for (auto& b : raw) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = uint8_t(x);
  }
  return raw;
}

NUVGRB_STATUS Save(Saver saver, Kind kind, uint32_t width, uint32_t height,
                   const std::string& path) {
  const NUVGRB_RawPixelInfo info =
      Frame(width, height, kind == Kind::kColour ? 24 : 8, kind == Kind::kBayer ? 1 : 0);
  const std::vector<uint8_t> raw = NoiseFrame(info);
  // Grey frames are unpacked whole first; other frames are made in strips.
  const NUVGRB_UnpackFlags tiffFlags = kind == Kind::kGrey ? 3 : 0;
  const std::u16string wide(path.begin(), path.end());
  switch (saver) {
    case Saver::kBmp:
      return NUVGRB_SaveRawToBMPFileA(&info, raw.data(), path.c_str());
    case Saver::kBmpW:
      return NUVGRB_SaveRawToBMPFileW(&info, raw.data(), wide.c_str());
    case Saver::kDib:
      return unpacktest::SaveDibFile(info, raw.data(), path.c_str());
    case Saver::kJpeg:
      return NUVGRB_SaveRawToJPGFileA(&info, raw.data(), path.c_str(), 100);
    case Saver::kJpegW:
      return NUVGRB_SaveRawToJPGFileW(&info, raw.data(), wide.c_str(), 100);
    case Saver::kTiff:
      return NUVGRB_SaveRawToTIFFFileA(&info, raw.data(), path.c_str(), tiffFlags);
    case Saver::kTiffW:
      return NUVGRB_SaveRawToTIFFFileW(&info, raw.data(), wide.c_str(), tiffFlags);
    case Saver::kTiffNoFlags:
      return NUVGRB_SaveRawToTIFFFileA(&info, raw.data(), path.c_str(), 0);
  }
  return 1001;
}

// args: saver, kind, width, height, path, "limit" when the disk is not a mount of its
// own.
// Exits with the save's status (255 for a failed save).
TV_CHILD_MAIN(save_to_small_disk) {
  if (args.at(5) == "limit") {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{kDiskBytes, kDiskBytes};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 101;
  }
  const NUVGRB_STATUS st =
      Save(static_cast<Saver>(std::stoi(args.at(0))), static_cast<Kind>(std::stoi(args.at(1))),
           uint32_t(std::stoul(args.at(2))), uint32_t(std::stoul(args.at(3))), args.at(4));
  return st > 100 && st != 255 ? 102 : int(st);
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct DiskRow {
  const char* name;
  Saver saver;
  uint32_t width, height;  // 1024 x 768 never fits the disk, 64 x 48 always does
  bool goodFileThere;      // a saved image of the name is on the disk already
  Kind kind = Kind::kGrey;
};

class SmallDisk : public testing::TestWithParam<DiskRow> {
 protected:
  void SetUp() override {
    dir_ = tv::test::MakeTempDir("disk");
    mounted_ = geteuid() == 0 && mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                                       ("size=" + std::to_string(kDiskBytes)).c_str()) == 0;
  }
  void TearDown() override {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }

  // The save's status, from a child process of its own.
  int SaveInChild(const DiskRow& row, const std::string& path) {
    const pid_t child = tv::test::StartChild(
        "save_to_small_disk",
        {std::to_string(int(row.saver)), std::to_string(int(row.kind)), std::to_string(row.width),
         std::to_string(row.height), path, mounted_ ? "mount" : "limit"});
    return child > 0 ? tv::test::WaitChild(child) : -1;
  }

  std::string dir_;
  bool mounted_ = false;
};

TEST_P(SmallDisk, FailedSaveLeavesNoPartialFileAndKeepsTheOldOne) {
  const DiskRow& row = GetParam();
  const std::string path = dir_ + "/frame.img";
  std::string old;
  if (row.goodFileThere) {
    ASSERT_EQ(Save(row.saver, row.kind, 32, 16, path), NUVGRB_OK);
    old = ReadAll(path);
    ASSERT_FALSE(old.empty());
  }
  const bool fits = uint64_t{row.width} * row.height * 2 < kDiskBytes;
  const int status = SaveInChild(row, path);
  if (!fits) {
    EXPECT_EQ(status, 255);
    EXPECT_EQ(tv::test::DirectoryEntries(dir_), row.goodFileThere
                                                    ? std::vector<std::string>{"frame.img"}
                                                    : std::vector<std::string>{});
    EXPECT_EQ(ReadAll(path), old);
  } else {
    EXPECT_EQ(status, 0);
    EXPECT_EQ(tv::test::DirectoryEntries(dir_), std::vector<std::string>{"frame.img"});
    const std::string saved = ReadAll(path);
    EXPECT_NE(saved, old);
    EXPECT_GT(saved.size(), uint64_t{row.width} * row.height / 2);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SmallDisk,
    testing::Values(DiskRow{"BmpNew", Saver::kBmp, 1024, 768, false},
                    DiskRow{"BmpOverGoodFile", Saver::kBmp, 1024, 768, true},
                    DiskRow{"BmpWideNameOverGoodFile", Saver::kBmpW, 1024, 768, true},
                    DiskRow{"DibNew", Saver::kDib, 1024, 768, false},
                    DiskRow{"DibOverGoodFile", Saver::kDib, 1024, 768, true},
                    DiskRow{"JpegNew", Saver::kJpeg, 1024, 768, false},
                    DiskRow{"JpegOverGoodFile", Saver::kJpeg, 1024, 768, true},
                    DiskRow{"JpegWideNameOverGoodFile", Saver::kJpegW, 1024, 768, true},
                    DiskRow{"TiffNew", Saver::kTiff, 1024, 768, false},
                    DiskRow{"TiffOverGoodFile", Saver::kTiff, 1024, 768, true},
                    DiskRow{"TiffWideNameOverGoodFile", Saver::kTiffW, 1024, 768, true},
                    DiskRow{"TiffOfTheRowsNew", Saver::kTiffNoFlags, 1024, 768, false},
                    DiskRow{"TiffOfTheRowsOverGoodFile", Saver::kTiffNoFlags, 1024, 768, true},
                    DiskRow{"BayerBmpNew", Saver::kBmp, 1024, 768, false, Kind::kBayer},
                    DiskRow{"BayerBmpOverGoodFile", Saver::kBmp, 1024, 768, true, Kind::kBayer},
                    DiskRow{"ColourBmpNew", Saver::kBmp, 1024, 768, false, Kind::kColour},
                    DiskRow{"BayerTiffNew", Saver::kTiff, 1024, 768, false, Kind::kBayer},
                    DiskRow{"ColourTiffOverGoodFile", Saver::kTiff, 1024, 768, true, Kind::kColour},
                    // A save that fits replaces the old file and leaves nothing else.
                    DiskRow{"BmpThatFitsReplaces", Saver::kBmp, 64, 48, true},
                    DiskRow{"JpegThatFitsReplaces", Saver::kJpegW, 64, 48, true},
                    DiskRow{"TiffThatFitsReplaces", Saver::kTiff, 64, 48, true},
                    DiskRow{"ColourTiffThatFitsReplaces", Saver::kTiff, 64, 48, true,
                            Kind::kColour}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
