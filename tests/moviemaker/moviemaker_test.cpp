// The movie writer through its exports: ids, arguments, files, dropped frames,
// recordings in a row, failures and the compressor list.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QTabWidget>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "MovieGraph.h"
#include "avi_reader.h"
#include "media_probe.h"
#include "moviemaker/ZntMovieMaker.h"
#include "page_harness.h"
#include "tv_qt_test.h"
#include "tv_test.h"
#include "ui/window.h"
#include "win32/debug.h"
#include "win32/module.h"
#include "win32/sync.h"

namespace {

using tv::dshow_test::AviFile;
using tv::dshow_test::ReadAviFile;

std::u16string Wide(const std::string& s) {
  return std::u16string(s.begin(), s.end());  // test paths are ASCII
}

long Stride(int width, int bits) {
  return ((width * bits + 31) / 32) * 4;
}

// The caller's frame i: each byte tells frame, row and column.
std::vector<uint8_t> Frame(int i, int width, int height, int bits) {
  std::vector<uint8_t> f(size_t(Stride(width, bits)) * size_t(std::abs(height)));
  for (size_t k = 0; k < f.size(); ++k) f[k] = uint8_t(i * 7 + (k >> 7) + k);
  return f;
}

// Whether a frame decoded as BGR24 (top row first, rows packed) is the caller's
// frame `f` (a bottom-up DIB of `bits` per pixel); a grey pixel decodes to three
// equal channels. Tells the first difference in *where.
bool DecodesAs(const std::vector<uint8_t>& decoded, const std::vector<uint8_t>& f, int width,
               int height, int bits, std::string* where) {
  const int bytes = bits / 8;
  if (decoded.size() != size_t(width) * size_t(height) * 3) {
    *where = "size " + std::to_string(decoded.size());
    return false;
  }
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width * 3; ++x) {
      uint8_t want = f[size_t(Stride(width, bits) * (height - 1 - y) + (x / 3) * bytes +
                              (bytes == 1 ? 0 : x % 3))];
      if (decoded[size_t(y * width * 3 + x)] != want) {
        *where = "row " + std::to_string(y) + " byte " + std::to_string(x);
        return false;
      }
    }
  return true;
}

class MovieWriter : public testing::Test {
 protected:
  void TearDown() override {
    for (uint32_t id : m_ids) ZntMovieMakerRelease(id);
    tv::moviemaker::SetHandOffTimeout(10000);
  }
  uint32_t Init(int width, int height, double fps, MovieFrameFormat format = MOVIE_FRAME_RGB24) {
    uint32_t id = 0;
    EXPECT_EQ(ZntMovieMakerInitEx(width, height, fps, &format, &id), S_OK);
    m_ids.push_back(id);
    return id;
  }
  AviFile ReadBack(const std::string& path) {
    AviFile avi;
    std::string error;
    EXPECT_TRUE(ReadAviFile(path, &avi, &error)) << error;
    return avi;
  }
  std::vector<uint32_t> m_ids;
};

TEST_F(MovieWriter, ExportsByNameAndOrdinalAreTheSameFunctions) {
  std::string path = TV_MOVIEMAKER_LIB;
  HMODULE lib = LoadLibraryW(Wide(path).c_str());
  ASSERT_NE(lib, nullptr);
  const char* names[] = {"ZntMovieMakerAddBreakFrame",
                         "ZntMovieMakerAddMovieFrame",
                         "ZntMovieMakerAddMovieFrame2",
                         "ZntMovieMakerGetCompressors",
                         "ZntMovieMakerInit",
                         "ZntMovieMakerInit2",
                         "ZntMovieMakerInitEx",
                         "ZntMovieMakerRelease",
                         "ZntMovieMakerSetCompressor",
                         "ZntMovieMakerShowCompressorDlg",
                         "ZntMovieMakerStartMovieRecord",
                         "ZntMovieMakerStopMovieRecord"};
  for (int i = 0; i < 12; ++i) {
    FARPROC byName = GetProcAddress(lib, names[i]);
    ASSERT_NE(byName, nullptr) << names[i];
    EXPECT_EQ(GetProcAddress(lib, MAKEINTRESOURCEA(i + 1)), byName) << names[i];
  }
  EXPECT_EQ(GetProcAddress(lib, MAKEINTRESOURCEA(13)), nullptr);
  FreeLibrary(lib);
}

TEST_F(MovieWriter, IdsAreNeverSharedAndRestartWhenNoWriterIsLeft) {
  uint32_t first = 0, second = 0;
  ASSERT_EQ(ZntMovieMakerInit(64, 48, 30, &first), S_OK);
  EXPECT_EQ(first, 1u);
  ZntMovieMakerRelease(first);
  first = 0;
  ASSERT_EQ(ZntMovieMakerInit(64, 48, 30, &first), S_OK);
  EXPECT_EQ(first, 1u);
  ASSERT_EQ(ZntMovieMakerInit(64, 48, 30, &second), S_OK);
  EXPECT_EQ(second, 2u);
  ZntMovieMakerRelease(first);  // the younger id is never given out again
  uint32_t third = 0;
  ASSERT_EQ(ZntMovieMakerInit(64, 48, 30, &third), S_OK);
  EXPECT_EQ(third, 3u);
  uint32_t again = third;
  EXPECT_EQ(ZntMovieMakerInit(32, 32, 25, &again), S_OK);  // re-initialises, keeps the id
  EXPECT_EQ(again, third);
  // An unknown id is refused and creates nothing.
  EXPECT_EQ(ZntMovieMakerStartMovieRecord(77, u"x.avi"), E_FAIL);
  EXPECT_EQ(ZntMovieMakerStopMovieRecord(77), E_FAIL);
  EXPECT_EQ(ZntMovieMakerAddBreakFrame(77), E_FAIL);
  uint8_t dialog = 9;
  EXPECT_EQ(ZntMovieMakerSetCompressor(77, u"Uncompressed", &dialog), E_FAIL);
  uint32_t fourth = 0;
  ASSERT_EQ(ZntMovieMakerInit(64, 48, 30, &fourth), S_OK);
  EXPECT_EQ(fourth, 4u);
  m_ids = {second, third, fourth};
}

TEST_F(MovieWriter, BadArgumentsAreRefusedAtOnce) {
  struct Case {
    const char* name;
    int width, height;
    double fps;
  };
  const Case inits[] = {{"ZeroWidth", 0, 48, 30},
                        {"NegativeWidth", -64, 48, 30},
                        {"ZeroHeight", 64, 0, 30},
                        {"HugeImage", 40000, 40000, 30},
                        {"ZeroRate", 64, 48, 0},
                        {"NegativeRate", 64, 48, -5},
                        {"NanRate", 64, 48, std::nan("")},
                        {"InfiniteRate", 64, 48, INFINITY},
                        {"TooFast", 64, 48, 2e7},
                        // Frame periods beyond what the 100-ns clock of the file holds.
                        {"TinyRate", 64, 48, 1e-300},
                        {"PeriodPast32Bits", 64, 48, 1e7 / 2.2e9}};
  for (const Case& c : inits) {
    uint32_t id = 0;
    EXPECT_EQ(ZntMovieMakerInit2(c.width, c.height, c.fps, &id), E_FAIL) << c.name;
    EXPECT_EQ(id, 0u) << c.name;
  }
  EXPECT_EQ(ZntMovieMakerInit2(64, 48, 30, nullptr), E_FAIL);
  uint32_t id = Init(64, -48, 30);  // negative height: top-down rows
  EXPECT_EQ(ZntMovieMakerStartMovieRecord(id, nullptr), E_FAIL);
  EXPECT_EQ(ZntMovieMakerStartMovieRecord(id, u""), E_FAIL);
  std::u16string tooLong(260, u'a');
  EXPECT_EQ(ZntMovieMakerStartMovieRecord(id, tooLong.c_str()), E_FAIL);
  std::vector<uint8_t> frame = Frame(0, 64, 48, 24);
  EXPECT_EQ(ZntMovieMakerAddMovieFrame2(id, nullptr, uint32_t(frame.size()), 0, 0), E_FAIL);
  EXPECT_EQ(ZntMovieMakerAddMovieFrame2(id, frame.data(), 0, 0, 0), E_FAIL);
  EXPECT_EQ(ZntMovieMakerAddMovieFrame2(id, frame.data(), uint32_t(frame.size() - 1), 0, 0),
            E_FAIL);
  EXPECT_EQ(ZntMovieMakerAddMovieFrame2(0, frame.data(), uint32_t(frame.size()), 0, 0), E_FAIL);
}

struct FormatCase {
  const char* name;
  int width, height;
  MovieFrameFormat format;
  int bits;
};

class MovieFiles : public MovieWriter, public testing::WithParamInterface<FormatCase> {};

TEST_P(MovieFiles, HundredFramesWithTheCallersTopRowFirst) {
  const FormatCase& c = GetParam();
  uint32_t id = Init(c.width, c.height, 30, c.format);
  std::string path = tv::test::PrivateFile(std::string(c.name) + ".avi");
  ASSERT_EQ(ZntMovieMakerStartMovieRecord(id, Wide(path).c_str()), S_OK);
  for (int i = 0; i < 100; ++i) {
    std::vector<uint8_t> f = Frame(i, c.width, c.height, c.bits);
    ASSERT_EQ(
        ZntMovieMakerAddMovieFrame2(id, f.data(), uint32_t(f.size()), uint64_t(i) * 333333, i),
        S_OK)
        << i;
  }
  ASSERT_EQ(ZntMovieMakerStopMovieRecord(id), S_OK);
  AviFile avi = ReadBack(path);
  long stride = Stride(c.width, c.bits);
  int rows = std::abs(c.height);
  ASSERT_EQ(avi.index.size(), 100u);
  EXPECT_EQ(avi.format.biBitCount, c.bits);
  EXPECT_EQ(avi.format.biHeight, rows);                        // stored bottom-up
  EXPECT_EQ(avi.format.biSizeImage, uint32_t(stride * rows));  // the rows' padding counted
  if (c.bits == 8) {
    ASSERT_EQ(avi.palette.size(), 256u);
    for (int i = 0; i < 256; ++i)
      EXPECT_TRUE(avi.palette[size_t(i)].rgbRed == i && avi.palette[size_t(i)].rgbBlue == i) << i;
  }
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(avi.index[size_t(i)].size, uint32_t(stride * rows));
    std::vector<uint8_t> f = Frame(i, c.width, c.height, c.bits);
    // Every row as the caller gave it; its first row is the picture's top row,
    // the last stored row.
    for (int r = 0; r < rows; ++r) {
      const uint8_t* caller = f.data() + stride * (c.height < 0 ? rows - 1 - r : r);
      ASSERT_EQ(memcmp(avi.index[size_t(i)].data + stride * r, caller, size_t(stride)), 0)
          << "frame " << i << " stored row " << r;
    }
  }
  EXPECT_EQ(tv::dshow_test::ProbeFrameCount(path), 100);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, MovieFiles,
    // Rgb24 is large enough for its frames to reach the file from the caller's
    // own bytes (the top-down frames are turned over into a copy first).
    testing::Values(FormatCase{"Rgb24TopDown", 641, -480, MOVIE_FRAME_RGB24, 24},
                    FormatCase{"Rgb24", 320, 280, MOVIE_FRAME_RGB24, 24},
                    FormatCase{"Rgb32", 160, 120, MOVIE_FRAME_RGB32, 32},
                    FormatCase{"Gray8", 161, 120, MOVIE_FRAME_GRAY8, 8}),
    [](const testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

struct DropCase {
  const char* name;
  std::vector<int64_t> stamps;   // 100-ns units
  std::vector<int64_t> numbers;  // -1: judge by time; a break frame is -2
  std::vector<uint32_t> slots;   // 1: a frame, 0: an empty slot
  double fps = 30;
};

// At 1000 frames per second: 10 frames, a break frame or none, then 6 frames
// 250 000 periods later, a gap beyond the drop cap. Either way the gap is one
// pause: 16 frames without an empty slot.
DropCase LongPause(const char* name, bool withBreak) {
  DropCase c{name, {}, {}, std::vector<uint32_t>(16, 1), 1000};
  for (int64_t i = 0; i < 16; ++i) {
    if (i == 10 && withBreak) {
      c.stamps.push_back(0);
      c.numbers.push_back(-2);
    }
    c.stamps.push_back((i < 10 ? i : 250000 + i) * 10000);
    c.numbers.push_back(-1);
  }
  return c;
}

class DroppedFrames : public MovieWriter, public testing::WithParamInterface<DropCase> {};

TEST_P(DroppedFrames, BecomeEmptySlots) {
  const DropCase& c = GetParam();
  uint32_t id = Init(16, 8, c.fps);
  std::string path = tv::test::PrivateFile("drops.avi");
  ASSERT_EQ(ZntMovieMakerStartMovieRecord(id, Wide(path).c_str()), S_OK);
  std::vector<uint8_t> f = Frame(0, 16, 8, 24);
  for (size_t i = 0; i < c.numbers.size(); ++i) {
    if (c.numbers[i] == -2) {
      ASSERT_EQ(ZntMovieMakerAddBreakFrame(id), S_OK);
      continue;
    }
    ASSERT_EQ(ZntMovieMakerAddMovieFrame2(id, f.data(), uint32_t(f.size()), uint64_t(c.stamps[i]),
                                          c.numbers[i]),
              S_OK);
  }
  ASSERT_EQ(ZntMovieMakerStopMovieRecord(id), S_OK);
  AviFile avi = ReadBack(path);
  std::vector<uint32_t> slots;
  for (auto& e : avi.index) slots.push_back(e.size != 0 ? 1 : 0);
  EXPECT_EQ(slots, c.slots);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DroppedFrames,
    testing::Values(
        DropCase{"StampOnePeriodLate", {0, 333333, 1000000}, {-1, -1, -1}, {1, 1, 0, 1}},
        DropCase{"StampLessThanHalfLate", {0, 333333, 800000}, {-1, -1, -1}, {1, 1, 1}},
        DropCase{"StampEarly", {1000000, 333333, 1333333}, {-1, -1, -1}, {1, 1, 1}},
        DropCase{"NumbersGap", {0, 0, 0}, {10, 11, 14}, {1, 1, 0, 0, 1}},
        DropCase{"NumbersRepeat", {0, 0, 0}, {10, 11, 11}, {1, 1, 1}},
        DropCase{"NumbersBackwards", {0, 0, 0}, {10, 11, 5}, {1, 1, 1}},
        DropCase{"BreakCancelsGap", {0, 0, 0, 0}, {10, 11, -2, 20}, {1, 1, 1}},
        DropCase{"BreakWaitsForGap", {0, 0, 0, 0, 0}, {10, 11, -2, 12, 20}, {1, 1, 1, 1}},
        LongPause("LongPauseAfterBreak", true), LongPause("LongPauseWithoutBreak", false),
        DropCase{"BreakCancelsShortStampGap", {0, 333333, 0, 1666666}, {-1, -1, -2, -1}, {1, 1, 1}},
        // Numbers and stamps at the ends of their ranges: the distances still count.
        DropCase{"NumbersAtTheTop", {0, 0, 0}, {INT64_MAX - 1, INT64_MAX, INT64_MAX}, {1, 1, 1}},
        DropCase{"NumbersAcrossTheRange", {0, 0}, {INT64_MIN, INT64_MAX}, {1, 1}},
        DropCase{"StampsAtTheEndOfTheClock", {0, -1, -1}, {-1, -1, -1}, {1, 1, 1}},
        DropCase{"SlowestRateKeepsItsGaps", {0, 0}, {0, 2}, {1, 0, 1}, 1e7 / INT32_MAX}),
    [](const testing::TestParamInfo<DropCase>& info) { return info.param.name; });

struct LongGapCase {
  const char* name;
  int64_t periods;    // from the third frame to the fourth, without a break frame
  bool byStamps;      // judged by time stamps, not by frame numbers
  size_t emptySlots;  // what the clip holds between the two
};

void PrintTo(const LongGapCase& c, std::ostream* os) {
  *os << c.name;
}

class LongGaps : public MovieWriter, public testing::WithParamInterface<LongGapCase> {};

// Three frames, a long gap, three more: every frame acknowledged reads back from
// the clip in its order, pixel by pixel. The gap is empty slots as far as the
// file holds them (60 000), else a pause.
TEST_P(LongGaps, KeepEveryAcknowledgedFrame) {
  const LongGapCase& c = GetParam();
  constexpr int kW = 16, kH = 8;
  constexpr uint64_t kPeriod = 333333;  // 30 frames/s, truncated to 100 ns
  uint32_t id = Init(kW, kH, 30);
  std::string path = tv::test::PrivateFile(std::string(c.name) + ".avi");
  ASSERT_EQ(ZntMovieMakerStartMovieRecord(id, Wide(path).c_str()), S_OK);
  for (int i = 0; i < 6; ++i) {
    const int64_t number = i < 3 ? i : c.periods + i - 1;
    std::vector<uint8_t> f = Frame(i, kW, kH, 24);
    ASSERT_EQ(ZntMovieMakerAddMovieFrame2(id, f.data(), uint32_t(f.size()),
                                          c.byStamps ? uint64_t(number) * kPeriod : 0,
                                          c.byStamps ? -1 : number),
              S_OK)
        << "frame " << i;
  }
  ASSERT_EQ(ZntMovieMakerStopMovieRecord(id), S_OK);
  int w = 0, h = 0;
  auto decoded = tv::dshow_test::DecodeFrames(path, 3 /* AV_PIX_FMT_BGR24 */, &w, &h);
  ASSERT_EQ(decoded.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    std::string where;
    EXPECT_TRUE(DecodesAs(decoded[size_t(i)], Frame(i, kW, kH, 24), kW, kH, 24, &where))
        << "frame " << i << " " << where;
  }
  AviFile avi = ReadBack(path);
  ASSERT_EQ(avi.index.size(), 6 + c.emptySlots);
  for (size_t i = 0; i < avi.index.size(); ++i)
    ASSERT_EQ(avi.index[i].size == 0, i >= 3 && i < 3 + c.emptySlots) << "slot " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LongGaps,
    testing::Values(LongGapCase{"MostTheFileHoldsEmpty", 60001, false, 60000},
                    LongGapCase{"OnePastWhatTheFileHoldsEmpty", 60002, false, 0},
                    LongGapCase{"SeventyThousandByNumbers", 70000, false, 0},
                    LongGapCase{"SeventyThousandByStamps", 70000, true, 0},
                    LongGapCase{"HundredThousandByNumbers", 100000, false, 0}),
    [](const testing::TestParamInfo<LongGapCase>& info) { return info.param.name; });

struct RateCase {
  const char* name;
  double fps;
  const char* rate;      // as ffprobe states it
  const char* duration;  // of 200 frames, as ffprobe states it
};

void PrintTo(const RateCase& c, std::ostream* os) {
  *os << c.name;
}

class ClipRates : public MovieWriter, public testing::WithParamInterface<RateCase> {};

// ffprobe reads the camera's rate from the clip, also past the 1000 frames/s up
// to which libavformat states a rate by itself, and the clip lasts as long as
// the camera took.
TEST_P(ClipRates, AreTheCamerasRate) {
  const RateCase& c = GetParam();
  uint32_t id = Init(16, 8, c.fps);
  std::string path = tv::test::PrivateFile(std::string(c.name) + ".avi");
  ASSERT_EQ(ZntMovieMakerStartMovieRecord(id, Wide(path).c_str()), S_OK);
  for (int i = 0; i < 200; ++i) {
    std::vector<uint8_t> f = Frame(i, 16, 8, 24);
    ASSERT_EQ(ZntMovieMakerAddMovieFrame2(id, f.data(), uint32_t(f.size()), 0, i), S_OK) << i;
  }
  ASSERT_EQ(ZntMovieMakerStopMovieRecord(id), S_OK);
  EXPECT_EQ(tv::dshow_test::ProbeStreamEntry(path, "r_frame_rate"), c.rate);
  EXPECT_EQ(tv::dshow_test::ProbeStreamEntry(path, "avg_frame_rate"), c.rate);
  EXPECT_EQ(tv::dshow_test::ProbeStreamEntry(path, "duration"), c.duration);
  EXPECT_EQ(tv::dshow_test::ProbeFrameCount(path), 200);
}

INSTANTIATE_TEST_SUITE_P(Table, ClipRates,
                         testing::Values(RateCase{"Thirty", 30, "10000000/333333", "6.666660"},
                                         RateCase{"Thousand", 1000, "1000/1", "0.200000"},
                                         RateCase{"TwoThousand", 2000, "2000/1", "0.100000"},
                                         RateCase{"TenMillion", 1e7, "10000000/1", "0.000020"}),
                         [](const testing::TestParamInfo<RateCase>& info) {
                           return info.param.name;
                         });

TEST_F(MovieWriter, TwoRecordingsInARowHoldTheirOwnFrames) {
  uint32_t id = Init(32, 16, 30);
  for (int round = 0; round < 2; ++round) {
    std::string path = tv::test::PrivateFile("round" + std::to_string(round) + ".avi");
    ASSERT_EQ(ZntMovieMakerStartMovieRecord(id, Wide(path).c_str()), S_OK);
    EXPECT_EQ(ZntMovieMakerStartMovieRecord(id, Wide(path).c_str()), E_FAIL);  // already started
    int frames = 5 + round * 3;
    for (int i = 0; i < frames; ++i) {
      std::vector<uint8_t> f = Frame(round * 100 + i, 32, 16, 24);
      ASSERT_EQ(ZntMovieMakerAddMovieFrame2(id, f.data(), uint32_t(f.size()), 0, i), S_OK);
    }
    ASSERT_EQ(ZntMovieMakerStopMovieRecord(id), S_OK);
    AviFile avi = ReadBack(path);
    ASSERT_EQ(avi.index.size(), size_t(frames));
    std::vector<uint8_t> first = Frame(round * 100, 32, 16, 24);
    EXPECT_EQ(memcmp(avi.index[0].data, first.data(), first.size()), 0);
  }
}

TEST_F(MovieWriter, AFullDiskIsReportedUntilStop) {
  uint32_t id = Init(64, 48, 30);
  ASSERT_EQ(ZntMovieMakerStartMovieRecord(id, u"/dev/full"), S_OK);
  std::vector<uint8_t> f = Frame(0, 64, 48, 24);
  HRESULT first = S_OK;
  // The failure of a delivery shows at the latest with the frame after it.
  for (int i = 0; i < 3 && first == S_OK; ++i)
    first = ZntMovieMakerAddMovieFrame2(id, f.data(), uint32_t(f.size()), 0, i);
  EXPECT_EQ(first, HRESULT_FROM_WIN32(ERROR_DISK_FULL));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(ZntMovieMakerAddMovieFrame2(id, f.data(), uint32_t(f.size()), 0, 10 + i),
              HRESULT_FROM_WIN32(ERROR_DISK_FULL));
  EXPECT_EQ(ZntMovieMakerAddBreakFrame(id), HRESULT_FROM_WIN32(ERROR_DISK_FULL));
  ZntMovieMakerStopMovieRecord(id);
  std::string path = tv::test::PrivateFile("after.avi");
  ASSERT_EQ(ZntMovieMakerStartMovieRecord(id, Wide(path).c_str()), S_OK);
  EXPECT_EQ(ZntMovieMakerAddMovieFrame2(id, f.data(), uint32_t(f.size()), 0, 0), S_OK);
  EXPECT_EQ(ZntMovieMakerStopMovieRecord(id), S_OK);
}

// Writes of this process beyond `bytes` fail as on a full disk (EFBIG, no signal).
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(uint64_t bytes) {
    getrlimit(RLIMIT_FSIZE, &m_old);
    m_oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = m_old;
    limit.rlim_cur = rlim_t(bytes);
    m_set = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~ScopedFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &m_old);
    signal(SIGXFSZ, m_oldHandler);
  }
  bool Set() const { return m_set; }

 private:
  rlimit m_old{};
  sighandler_t m_oldHandler = SIG_DFL;
  bool m_set = false;
};

struct FailureCase {
  const char* name;
  std::string (*path)();
  // A full disk after this share of the whole clip, less `back` bytes; 0: none.
  double fullAt;
  int64_t back;
  HRESULT start;  // S_OK: the stop reports the failure
  HRESULT stop;   // S_FALSE: any failure
  const char16_t* compressor = u"Uncompressed";
};

class FailedRecordings : public MovieWriter, public testing::WithParamInterface<FailureCase> {};

// Whatever fails and wherever, the start or at the latest the stop says so.
TEST_P(FailedRecordings, AreReportedByStartOrStop) {
  const FailureCase& c = GetParam();
  constexpr int kFrames = 40;
  uint32_t id = Init(64, 48, 30);
  uint8_t dialog = 0;
  ASSERT_EQ(ZntMovieMakerSetCompressor(id, c.compressor, &dialog), S_OK);
  std::vector<uint8_t> f = Frame(0, 64, 48, 24);
  auto record = [&](std::vector<HRESULT>* frames) {
    for (int i = 0; i < kFrames; ++i)
      frames->push_back(ZntMovieMakerAddMovieFrame2(id, f.data(), uint32_t(f.size()), 0, i));
    return ZntMovieMakerStopMovieRecord(id);
  };
  std::string path = c.path();
  std::unique_ptr<ScopedFileSizeLimit> limit;
  if (c.fullAt != 0) {
    // The same clip written whole first tells where the disk is to fill.
    std::vector<HRESULT> frames;
    ASSERT_EQ(ZntMovieMakerStartMovieRecord(id, Wide(path).c_str()), S_OK);
    ASSERT_EQ(record(&frames), S_OK);
    uint64_t whole = ReadBack(path).bytes.size();
    limit = std::make_unique<ScopedFileSizeLimit>(uint64_t(double(whole) * c.fullAt) - c.back);
    ASSERT_TRUE(limit->Set());
  }
  HRESULT start = ZntMovieMakerStartMovieRecord(id, Wide(path).c_str());
  ASSERT_EQ(start, c.start);
  if (FAILED(start)) return;
  std::vector<HRESULT> frames;
  HRESULT stop = record(&frames);
  limit.reset();
  if (c.stop == S_FALSE)
    EXPECT_TRUE(FAILED(stop)) << std::hex << stop;
  else
    EXPECT_EQ(stop, c.stop);
  // The frames that failed answered that same first failure.
  for (HRESULT hr : frames) EXPECT_TRUE(SUCCEEDED(hr) || hr == stop) << std::hex << hr;
  // The next recording starts clean.
  std::string next = tv::test::PrivateFile("next.avi");
  ASSERT_EQ(ZntMovieMakerStartMovieRecord(id, Wide(next).c_str()), S_OK);
  EXPECT_EQ(ZntMovieMakerAddMovieFrame2(id, f.data(), uint32_t(f.size()), 0, 0), S_OK);
  EXPECT_EQ(ZntMovieMakerStopMovieRecord(id), S_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailedRecordings,
    testing::Values(
        FailureCase{"DiskFullFromTheStart", [] { return std::string("/dev/full"); }, 0, 0, S_OK,
                    HRESULT_FROM_WIN32(ERROR_DISK_FULL)},
        FailureCase{"DiskFullMidway", [] { return tv::test::PrivateFile("mid.avi"); }, 0.5, 0, S_OK,
                    HRESULT_FROM_WIN32(ERROR_DISK_FULL)},
        FailureCase{"DiskFullAtTheIndex", [] { return tv::test::PrivateFile("index.avi"); }, 1, 8,
                    S_OK, HRESULT_FROM_WIN32(ERROR_DISK_FULL)},
        // An encoded frame's packet meets the full disk in a later frame's call or the stop.
        FailureCase{"DiskFullMidwayEncoded", [] { return tv::test::PrivateFile("mid.avi"); }, 0.5,
                    0, S_OK, HRESULT_FROM_WIN32(ERROR_DISK_FULL), u"HuffYUV Lossless Compressor"},
        FailureCase{"DiskFullFromTheStartEncoded", [] { return std::string("/dev/full"); }, 0, 0,
                    S_OK, HRESULT_FROM_WIN32(ERROR_DISK_FULL), u"Motion JPEG Compressor"},
        FailureCase{"MissingFolder",
                    [] { return tv::test::PrivateFile("no-such-folder") + "/clip.avi"; }, 0, 0,
                    HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), S_OK},
        FailureCase{"Folder", [] { return tv::test::MakeTempDir(); }, 0, 0,
                    HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), S_OK},
        // Opens for writing, but refuses every write.
        FailureCase{"KernelFile", [] { return std::string("/proc/version"); }, 0, 0, S_OK,
                    S_FALSE}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// Initialising another id ends the first id's recording: its file keeps every
// frame it acknowledged, and it hears so at once, not after a hand-off time-out.
TEST_F(MovieWriter, ARecordingTakenOverIsToldAtOnce) {
  uint32_t first = Init(32, 16, 30);
  std::string firstPath = tv::test::PrivateFile("first.avi");
  std::vector<uint8_t> f = Frame(0, 32, 16, 24);
  ASSERT_EQ(ZntMovieMakerStartMovieRecord(first, Wide(firstPath).c_str()), S_OK);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(ZntMovieMakerAddMovieFrame2(first, f.data(), uint32_t(f.size()), 0, i), S_OK);
  uint32_t second = Init(32, 16, 30);
  EXPECT_EQ(ReadBack(firstPath).index.size(), 3u);  // finished by the take-over
  EXPECT_EQ(ZntMovieMakerAddMovieFrame2(first, f.data(), uint32_t(f.size()), 0, 3),
            MOVIE_WRITER_TAKEN_OVER);
  EXPECT_EQ(ZntMovieMakerAddBreakFrame(first), MOVIE_WRITER_TAKEN_OVER);

  // While the second id records, the first one touches nothing of its recording.
  std::string secondPath = tv::test::PrivateFile("second.avi");
  ASSERT_EQ(ZntMovieMakerStartMovieRecord(second, Wide(secondPath).c_str()), S_OK);
  ASSERT_EQ(ZntMovieMakerAddMovieFrame2(second, f.data(), uint32_t(f.size()), 0, 0), S_OK);
  EXPECT_EQ(ZntMovieMakerAddMovieFrame2(first, f.data(), uint32_t(f.size()), 0, 4),
            MOVIE_WRITER_TAKEN_OVER);
  EXPECT_EQ(ZntMovieMakerStopMovieRecord(first), MOVIE_WRITER_TAKEN_OVER);
  EXPECT_EQ(ZntMovieMakerStartMovieRecord(first, Wide(firstPath).c_str()), E_FAIL);  // busy
  EXPECT_EQ(ZntMovieMakerAddMovieFrame2(first, f.data(), uint32_t(f.size()), 0, 5), E_FAIL);
  EXPECT_EQ(ZntMovieMakerAddBreakFrame(first), E_FAIL);
  EXPECT_EQ(ZntMovieMakerStopMovieRecord(first), S_OK);  // nothing of its own to stop
  ASSERT_EQ(ZntMovieMakerAddMovieFrame2(second, f.data(), uint32_t(f.size()), 0, 1), S_OK);
  EXPECT_EQ(ZntMovieMakerStopMovieRecord(second), S_OK);
  EXPECT_EQ(ReadBack(secondPath).index.size(), 2u);
  EXPECT_EQ(ReadBack(firstPath).index.size(), 3u);
}

struct ThreadsCase {
  const char* name;
  int threads, frames;
};

class RecordingThreads : public MovieWriter, public testing::WithParamInterface<ThreadsCase> {};

// Threads record their own ids at once, each taking the writer over when it is
// refused: every frame acknowledged is in its thread's file, and nobody waits
// out a hand-off time-out.
TEST_P(RecordingThreads, KeepEveryAcknowledgedFrame) {
  const ThreadsCase& c = GetParam();
  struct Clip {
    std::string path;
    size_t acknowledged = 0;
  };
  std::vector<std::vector<Clip>> clips(size_t(c.threads));
  std::vector<uint32_t> ids(size_t(c.threads), 0);
  for (uint32_t& id : ids) id = Init(32, 16, 30);
  std::atomic<int> timeouts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < c.threads; ++t)
    threads.emplace_back([&, t] {
      uint32_t id = ids[size_t(t)];
      std::vector<Clip>& mine = clips[size_t(t)];
      std::vector<uint8_t> f = Frame(t, 32, 16, 24);
      bool recording = false;
      for (int i = 0; i < c.frames; ++i) {
        if (!recording) {
          std::string path = tv::test::PrivateFile("t" + std::to_string(t) + "-" +
                                                   std::to_string(mine.size()) + ".avi");
          if (ZntMovieMakerStartMovieRecord(id, Wide(path).c_str()) != S_OK) {
            uint32_t again = id;  // another id records: take the writer over
            ZntMovieMakerInit2(32, 16, 30, &again);
            if (ZntMovieMakerStartMovieRecord(id, Wide(path).c_str()) != S_OK) continue;
          }
          mine.push_back({path});
          recording = true;
        }
        HRESULT hr = ZntMovieMakerAddMovieFrame2(id, f.data(), uint32_t(f.size()), 0, i);
        if (hr == S_OK) {
          ++mine.back().acknowledged;
        } else {
          if (hr == MOVIE_WRITER_TIMEOUT) ++timeouts;
          ZntMovieMakerStopMovieRecord(id);
          recording = false;
        }
      }
      if (recording) ZntMovieMakerStopMovieRecord(id);
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(timeouts, 0);
  size_t total = 0;
  for (const auto& mine : clips)
    for (const Clip& clip : mine) {
      total += clip.acknowledged;
      if (clip.acknowledged == 0) continue;  // the graph was never run: maybe no file
      EXPECT_EQ(ReadBack(clip.path).index.size(), clip.acknowledged) << clip.path;
    }
  EXPECT_GT(total, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, RecordingThreads,
                         testing::Values(ThreadsCase{"TwoThreads", 2, 20},
                                         ThreadsCase{"EightThreads", 8, 50}),
                         [](const testing::TestParamInfo<ThreadsCase>& info) {
                           return info.param.name;
                         });

// A frame handed over while another thread releases the last id and makes a new
// writer: the hand-off keeps what it uses alive (the sanitizers watch).
TEST_F(MovieWriter, FramesWhileTheLastIdIsReleased) {
  tv::moviemaker::SetHandOffTimeout(20);
  std::atomic<bool> stop{false};
  std::vector<uint8_t> f = Frame(0, 16, 8, 24);
  std::thread frames([&] {
    while (!stop)
      for (uint32_t id = 1; id <= 2; ++id)
        ZntMovieMakerAddMovieFrame2(id, f.data(), uint32_t(f.size()), 0, 0);
  });
  for (int round = 0; round < 200; ++round) {
    uint32_t id = 0;
    ASSERT_EQ(ZntMovieMakerInit2(16, 8, 30, &id), S_OK);
    if (round % 2 == 0) {
      std::string path = tv::test::PrivateFile("r" + std::to_string(round % 4) + ".avi");
      EXPECT_EQ(ZntMovieMakerStartMovieRecord(id, Wide(path).c_str()), S_OK);
    }
    ZntMovieMakerRelease(id);
  }
  stop = true;
  frames.join();
}

TEST_F(MovieWriter, HeldMainMutexBlocksTheHandOff) {
  uint32_t id = Init(16, 8, 30);
  std::string path = tv::test::PrivateFile("mutex.avi");
  ASSERT_EQ(ZntMovieMakerStartMovieRecord(id, Wide(path).c_str()), S_OK);
  std::vector<uint8_t> f = Frame(0, 16, 8, 24);
  ASSERT_EQ(ZntMovieMakerAddMovieFrame2(id, f.data(), uint32_t(f.size()), 0, 0),
            S_OK);  // graph built and running
  // The writer made the named mutex: the initial-owner flag does not apply.
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "AviWrt_MainMutex");
  ASSERT_NE(mutex, nullptr);
  ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  std::atomic<bool> returned{false};
  std::atomic<pid_t> callerTid{0};
  HRESULT result = E_UNEXPECTED;
  std::thread caller([&] {
    callerTid = gettid();
    result = ZntMovieMakerAddMovieFrame2(id, f.data(), uint32_t(f.size()), 0, 1);
    returned = true;
  });
  // Asleep in the hand-off's wait for the mutex, and still there.
  EXPECT_TRUE(tv::test::WaitFor([&] { return callerTid != 0 && tv::test::Sleeps(callerTid); }));
  EXPECT_FALSE(returned);
  ReleaseMutex(mutex);
  caller.join();
  EXPECT_EQ(result, S_OK);
  CloseHandle(mutex);
  EXPECT_EQ(ZntMovieMakerStopMovieRecord(id), S_OK);
  EXPECT_EQ(ReadBack(path).index.size(), 2u);
}

// A frame for an id that is not started is answered at once, without the
// hand-off mutex: while another user holds it (a thread here, another process as
// well) the answer comes all the same. The recording started after it is whole.
TEST_F(MovieWriter, AFrameBeforeTheStartIsAnsweredAtOnce) {
  uint32_t id = Init(16, 8, 30);
  std::vector<uint8_t> f = Frame(0, 16, 8, 24);
  std::mutex lock;
  std::condition_variable changed;
  bool held = false, answered = false, answeredWhileHeld = false;
  std::thread holder([&] {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "AviWrt_MainMutex");
    WaitForSingleObject(mutex, INFINITE);
    {
      std::unique_lock<std::mutex> l(lock);
      held = true;
      changed.notify_all();
      // Bounded only so that a frame call that waits for the mutex fails the
      // test instead of hanging it.
      changed.wait_for(l, std::chrono::seconds(60), [&] { return answered; });
      answeredWhileHeld = answered;
    }
    ReleaseMutex(mutex);
    CloseHandle(mutex);
  });
  {
    std::unique_lock<std::mutex> l(lock);
    changed.wait(l, [&] { return held; });
  }
  HRESULT hr = ZntMovieMakerAddMovieFrame2(id, f.data(), uint32_t(f.size()), 0, 0);
  {
    std::lock_guard<std::mutex> l(lock);
    answered = true;
    changed.notify_all();
  }
  holder.join();
  EXPECT_EQ(hr, MOVIE_WRITER_TIMEOUT);
  EXPECT_TRUE(answeredWhileHeld);
  std::string path = tv::test::PrivateFile("after-start.avi");
  ASSERT_EQ(ZntMovieMakerStartMovieRecord(id, Wide(path).c_str()), S_OK);
  ASSERT_EQ(ZntMovieMakerAddMovieFrame2(id, f.data(), uint32_t(f.size()), 0, 1), S_OK);
  ASSERT_EQ(ZntMovieMakerStopMovieRecord(id), S_OK);
  EXPECT_EQ(ReadBack(path).index.size(), 1u);
  // Stopped again: not started.
  EXPECT_EQ(ZntMovieMakerAddMovieFrame2(id, f.data(), uint32_t(f.size()), 0, 2),
            MOVIE_WRITER_TIMEOUT);
}

TEST_F(MovieWriter, TheCompressorListAndItsRefusalsDuringARecording) {
  uint32_t id = Init(64, 48, 30);
  int count = 0, maxLen = 0;
  ASSERT_EQ(ZntMovieMakerGetCompressors(id, nullptr, &count, &maxLen), S_OK);
  ASSERT_GE(count, 1);
  ASSERT_GE(maxLen, 2);
  int again = 0, againLen = 0;
  ASSERT_EQ(ZntMovieMakerGetCompressors(id, nullptr, &again, &againLen), S_OK);
  EXPECT_EQ(again, count);
  EXPECT_EQ(againLen, maxLen);
  EXPECT_EQ(ZntMovieMakerGetCompressors(id, nullptr, &count, &maxLen), E_FAIL);  // names NULL
  std::vector<std::u16string> buffers(size_t(count), std::u16string(size_t(maxLen), u'#'));
  std::vector<char16_t*> names;
  for (auto& b : buffers) names.push_back(b.data());
  ASSERT_EQ(ZntMovieMakerGetCompressors(id, names.data(), &count, &maxLen), S_OK);
  EXPECT_EQ(std::u16string(names[0]), u"Uncompressed");
  // A short buffer gets the start of the name and a terminator, never more.
  std::u16string small(4, u'#');
  char16_t* one[1] = {small.data()};
  int oneCount = 1, oneLen = 3;
  ASSERT_EQ(ZntMovieMakerGetCompressors(id, one, &oneCount, &oneLen), S_OK);
  EXPECT_EQ(small, std::u16string(u"Un\0#", 4));

  uint8_t dialog = 7;
  EXPECT_EQ(ZntMovieMakerSetCompressor(id, u"No Such Compressor", &dialog), S_OK);
  EXPECT_EQ(dialog, 0);
  EXPECT_EQ(ZntMovieMakerShowCompressorDlg(id, nullptr), S_OK);  // none chosen: nothing shown
  std::string path = tv::test::PrivateFile("busy.avi");
  ASSERT_EQ(ZntMovieMakerStartMovieRecord(id, Wide(path).c_str()), S_OK);
  EXPECT_EQ(ZntMovieMakerSetCompressor(id, u"Uncompressed", &dialog), E_FAIL);
  EXPECT_EQ(ZntMovieMakerShowCompressorDlg(id, nullptr), E_FAIL);
  EXPECT_EQ(ZntMovieMakerStopMovieRecord(id), S_OK);
}

struct LosslessCase {
  const char* name;
  const char16_t* compressor;
  MovieFrameFormat format;
  int bits;
};

class LosslessClips : public MovieWriter, public testing::WithParamInterface<LosslessCase> {};

// The caller scribbles over its one buffer as soon as each call returns: every
// frame still decodes to exactly what the buffer held during its call, however
// late the writer encodes it.
TEST_P(LosslessClips, HoldEachFrameAsItWasHandedOver) {
  const LosslessCase& c = GetParam();
  constexpr int kW = 64, kH = 48, kFrames = 12;
  uint32_t id = Init(kW, kH, 30, c.format);
  uint8_t dialog = 0;
  ASSERT_EQ(ZntMovieMakerSetCompressor(id, c.compressor, &dialog), S_OK);
  std::string path = tv::test::PrivateFile(std::string(c.name) + ".avi");
  ASSERT_EQ(ZntMovieMakerStartMovieRecord(id, Wide(path).c_str()), S_OK);
  std::vector<uint8_t> buffer(Frame(0, kW, kH, c.bits).size());
  for (int i = 0; i < kFrames; ++i) {
    buffer = Frame(i, kW, kH, c.bits);
    ASSERT_EQ(ZntMovieMakerAddMovieFrame2(id, buffer.data(), uint32_t(buffer.size()), 0, i), S_OK);
    std::fill(buffer.begin(), buffer.end(), uint8_t(0x5A));
  }
  ASSERT_EQ(ZntMovieMakerStopMovieRecord(id), S_OK);
  int w = 0, h = 0;
  auto decoded = tv::dshow_test::DecodeFrames(path, 3 /* AV_PIX_FMT_BGR24 */, &w, &h);
  ASSERT_EQ(decoded.size(), size_t(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    std::string where;
    EXPECT_TRUE(DecodesAs(decoded[size_t(i)], Frame(i, kW, kH, c.bits), kW, kH, c.bits, &where))
        << "frame " << i << " " << where;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LosslessClips,
    testing::Values(LosslessCase{"Uncompressed", u"Uncompressed", MOVIE_FRAME_RGB24, 24},
                    LosslessCase{"Ffv1", u"FFV1 Lossless Compressor", MOVIE_FRAME_RGB24, 24},
                    LosslessCase{"Ffv1Grey", u"FFV1 Lossless Compressor", MOVIE_FRAME_GRAY8, 8},
                    LosslessCase{"Huffyuv", u"HuffYUV Lossless Compressor", MOVIE_FRAME_RGB24, 24},
                    LosslessCase{"UtVideoGrey", u"Ut Video Lossless Compressor", MOVIE_FRAME_GRAY8,
                                 8}),
    [](const testing::TestParamInfo<LosslessCase>& info) { return info.param.name; });

TEST_F(MovieWriter, EachCompressorMakesAClipThatDecodes) {
  uint32_t id = Init(64, 48, 25);
  int count = 0, maxLen = 0;
  ASSERT_EQ(ZntMovieMakerGetCompressors(id, nullptr, &count, &maxLen), S_OK);
  std::vector<std::u16string> buffers(size_t(count), std::u16string(size_t(maxLen), u'\0'));
  std::vector<char16_t*> names;
  for (auto& b : buffers) names.push_back(b.data());
  ASSERT_EQ(ZntMovieMakerGetCompressors(id, names.data(), &count, &maxLen), S_OK);
  for (int k = 1; k < count; ++k) {
    uint8_t dialog = 0;
    ASSERT_EQ(ZntMovieMakerSetCompressor(id, names[size_t(k)], &dialog), S_OK);
    std::string path = tv::test::PrivateFile("codec" + std::to_string(k) + ".avi");
    ASSERT_EQ(ZntMovieMakerStartMovieRecord(id, Wide(path).c_str()), S_OK);
    for (int i = 0; i < 100; ++i) {
      std::vector<uint8_t> f = Frame(i, 64, 48, 24);
      ASSERT_EQ(ZntMovieMakerAddMovieFrame2(id, f.data(), uint32_t(f.size()), 0, i), S_OK);
    }
    ASSERT_EQ(ZntMovieMakerStopMovieRecord(id), S_OK);
    int w = 0, h = 0;
    EXPECT_EQ(tv::dshow_test::DecodeFrames(path, 3 /* AV_PIX_FMT_BGR24 */, &w, &h).size(), 100u)
        << k;
  }
}

// The compressor's own page in the property frame; what is set there is what the
// next recording uses.
TEST_F(MovieWriter, CompressorDialogShowsThePageAndLowerQualityMakesSmallerFrames) {
  tv::test::QtApp();
  uint32_t id = Init(64, 48, 25);
  uint8_t dialog = 0;
  ASSERT_EQ(ZntMovieMakerSetCompressor(id, u"Motion JPEG Compressor", &dialog), S_OK);
  ASSERT_EQ(dialog, 1);
  auto frameBytes = [&](const std::string& name) {
    std::string path = tv::test::PrivateFile(name);
    EXPECT_EQ(ZntMovieMakerStartMovieRecord(id, Wide(path).c_str()), S_OK);
    for (int i = 0; i < 10; ++i) {
      std::vector<uint8_t> f = Frame(i, 64, 48, 24);
      EXPECT_EQ(ZntMovieMakerAddMovieFrame2(id, f.data(), uint32_t(f.size()), 0, i), S_OK);
    }
    EXPECT_EQ(ZntMovieMakerStopMovieRecord(id), S_OK);
    size_t total = 0;
    for (const auto& e : ReadBack(path).index) total += e.size;
    return total;
  };
  size_t before = frameBytes("default.avi");
  bool shown = false;
  tv::dshow::ScopedPropertyFrameHook hook([&](QWidget* frame) {
    shown = true;
    EXPECT_EQ(frame->windowTitle(), QStringLiteral("Video compressor properties"));
    EXPECT_EQ(tv::ui::DlgItem<QTabWidget>(frame, IDC_PROPFRAME_TABS)->tabText(0),
              QStringLiteral("Compression"));
    tv::dshow_test::Drag(frame, 1001, 10);
    tv::dshow_test::Click(frame, IDOK);
  });
  ASSERT_EQ(ZntMovieMakerShowCompressorDlg(id, nullptr), S_OK);
  EXPECT_TRUE(shown);
  size_t after = frameBytes("coarse.avi");
  EXPECT_GT(before, 0u);
  EXPECT_LT(after, before);
}

}  // namespace

// ---- libav's part -------------------------------------------------------------------------

class MovieWriterLog : public MovieWriter {
 protected:
  // Records a clip of `frames` frames through `compressor`; answers the first
  // failure of a frame or the stop.
  HRESULT Record(const char16_t* compressor, int width, int height, double fps, int frames,
                 const std::string& path) {
    uint32_t id = Init(width, height, fps);
    uint8_t dialog = 0;
    EXPECT_EQ(ZntMovieMakerSetCompressor(id, compressor, &dialog), S_OK);
    EXPECT_EQ(ZntMovieMakerStartMovieRecord(id, Wide(path).c_str()), S_OK);
    HRESULT hr = S_OK;
    std::vector<uint8_t> f = Frame(0, width, height, 24);
    for (int i = 0; i < frames && SUCCEEDED(hr); ++i)
      hr = ZntMovieMakerAddMovieFrame2(id, f.data(), uint32_t(f.size()), 0, i);
    HRESULT stop = ZntMovieMakerStopMovieRecord(id);
    return FAILED(hr) ? hr : stop;
  }
  std::string Log() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_log;
  }

 private:
  std::mutex m_mutex;
  std::string m_log;
  tv::win32::ScopedDebugOutputCapture m_capture{[this](const std::u16string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log.append(text.begin(), text.end());  // libav's texts are ASCII
  }};
};

// An encoder that refuses the picture fails the recording, and the debugger
// output says why in libav's words: its own message and its error text.
TEST_F(MovieWriterLog, AnEncoderFailureCarriesLibavsTextIntoTheLog) {
  std::string path = tv::test::PrivateFile("too-wide.avi");
  EXPECT_TRUE(FAILED(Record(u"MPEG-4 Part 2 Compressor", 9000, 16, 30, 1, path)));
  std::string log = Log();
  EXPECT_NE(log.find("dimensions too large for MPEG-4"), std::string::npos) << log;
  EXPECT_NE(log.find("mpeg4 compressor: avcodec_open2: Invalid argument"), std::string::npos)
      << log;
}

// A clip made at 30 frames per second says 30 in the coded stream too, not only
// in the file's header.
TEST_F(MovieWriterLog, TheCodedStreamKeepsTheClipsRate) {
  std::string path = tv::test::PrivateFile("rate.avi");
  ASSERT_EQ(Record(u"MPEG-4 Part 2 Compressor", 64, 48, 30, 3, path), S_OK);
  // The decoder's rate comes from the coded stream, the average from the header.
  EXPECT_EQ(tv::dshow_test::ProbeStreamEntry(path, "r_frame_rate"), "30/1");
  EXPECT_EQ(tv::dshow_test::ProbeStreamEntry(path, "avg_frame_rate"), "10000000/333333");
  EXPECT_EQ(Log(), "");  // nothing went wrong, nothing to say
}

// ---- stand-ins for the compressor ----

// Passes frames on unchanged, each once Admit lets it.
class PassThroughFilter : public CTransformFilter {
 public:
  PassThroughFilter() : CTransformFilter(u"Pass-through", nullptr, GUID_NULL) {}
  HRESULT CheckInputType(const CMediaType* mt) override {
    return mt->majortype == MEDIATYPE_Video ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override {
    return *in == *out ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT GetMediaType(int pos, CMediaType* mt) override {
    if (pos > 0) return VFW_S_NO_MORE_ITEMS;
    *mt = m_pInput->CurrentMediaType();
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* req) override {
    ALLOCATOR_PROPERTIES want = *req, got{};
    want.cBuffers = 1;
    want.cbBuffer = long(m_pInput->CurrentMediaType().GetSampleSize());
    want.cbAlign = 1;
    return alloc->SetProperties(&want, &got);
  }
  HRESULT Transform(IMediaSample* in, IMediaSample* out) override {
    HRESULT hr = Admit();
    if (hr != S_OK) return hr;
    BYTE *src = nullptr, *dst = nullptr;
    in->GetPointer(&src);
    out->GetPointer(&dst);
    memcpy(dst, src, size_t(in->GetActualDataLength()));
    out->SetActualDataLength(in->GetActualDataLength());
    return S_OK;
  }

 protected:
  virtual HRESULT Admit() = 0;
  // What the stand-ins wait for; each wait is bounded only so that a broken test ends.
  std::mutex m_mutex;
  std::condition_variable m_changed;
};

// Stalls in its first frame until it is let go, as a first encode of a large
// frame on a loaded machine does.
class StallingFilter final : public PassThroughFilter {
 public:
  void WaitUntilStalling() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_stalling; });
  }
  void LetGo() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_letGo = true;
    m_changed.notify_all();
  }

 private:
  HRESULT Admit() override {
    if (!m_stalled.exchange(true)) {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_stalling = true;
      m_changed.notify_all();
      m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_letGo; });
    }
    return S_OK;
  }
  std::atomic<bool> m_stalled{false};
  bool m_stalling = false, m_letGo = false;
};

// Refuses its first frame with E_ABORT, when told to; passes every later one.
class RefusingFilter final : public PassThroughFilter {
 public:
  void Refuse() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refuse = true;
    m_changed.notify_all();
  }

 private:
  HRESULT Admit() override {
    if (m_refused.exchange(true)) return S_OK;
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_refuse; });
    return E_ABORT;
  }
  std::atomic<bool> m_refused{false};
  bool m_refuse = false;
};

// The caller's frames wait while the graph works on an earlier one, however long
// that takes: the hand-off time-out is for a graph that does not move at all.
TEST_F(MovieWriter, AStallingGraphFailsNoFrame) {
  tv::moviemaker::SetHandOffTimeout(20);
  uint32_t id = Init(64, 48, 30);
  auto* stand = new StallingFilter;
  stand->AddRef();
  ASSERT_TRUE(tv::moviemaker::SetCompressorFilter(stand));
  std::string path = tv::test::PrivateFile("stall.avi");
  ASSERT_EQ(ZntMovieMakerStartMovieRecord(id, Wide(path).c_str()), S_OK);
  std::vector<uint8_t> f = Frame(0, 64, 48, 24);
  constexpr int kFrames = 4;
  std::vector<HRESULT> results;
  std::atomic<bool> done{false};
  std::thread caller([&] {
    for (int i = 0; i < kFrames; ++i)
      results.push_back(ZntMovieMakerAddMovieFrame2(id, f.data(), uint32_t(f.size()), 0, i));
    done = true;
  });
  stand->WaitUntilStalling();
  // Many time-outs long: a caller that gave up returns meanwhile.
  tv::test::WaitFor([&] { return done.load(); }, std::chrono::milliseconds(1000));
  stand->LetGo();
  caller.join();
  EXPECT_EQ(results, std::vector<HRESULT>(kFrames, S_OK));
  EXPECT_EQ(ZntMovieMakerStopMovieRecord(id), S_OK);
  EXPECT_EQ(ReadBack(path).index.size(), size_t(kFrames));
  stand->Release();
}

// A refused delivery ends the stream while the caller copies its next frame into
// the sample it took: that frame goes nowhere, least of all into the next
// recording, whose file holds its own frames only.
TEST_F(MovieWriter, AFrameCopiedWhileTheStreamEndsStaysOutOfTheNextRecording) {
  uint32_t id = Init(64, 48, 30);
  auto* stand = new RefusingFilter;
  stand->AddRef();
  ASSERT_TRUE(tv::moviemaker::SetCompressorFilter(stand));
  int fills = 0;
  // The second frame's copy waits until the refusal of the first ended the stream.
  ASSERT_TRUE(tv::moviemaker::SetFillHook([&](CPushSourceReadRAW* source) {
    if (++fills != 2) return;
    stand->Refuse();
    tv::test::WaitFor([&] { return FAILED(source->PendingError()); }, std::chrono::seconds(60));
  }));
  std::string path = tv::test::PrivateFile("refused.avi");
  ASSERT_EQ(ZntMovieMakerStartMovieRecord(id, Wide(path).c_str()), S_OK);
  std::vector<uint8_t> f = Frame(0, 64, 48, 24);
  EXPECT_EQ(ZntMovieMakerAddMovieFrame2(id, f.data(), uint32_t(f.size()), 0, 0), S_OK);
  EXPECT_EQ(ZntMovieMakerAddMovieFrame2(id, f.data(), uint32_t(f.size()), 0, 1), E_ABORT);
  EXPECT_EQ(ZntMovieMakerStopMovieRecord(id), E_ABORT);
  ASSERT_TRUE(tv::moviemaker::SetFillHook(nullptr));

  std::string next = tv::test::PrivateFile("next.avi");
  ASSERT_EQ(ZntMovieMakerStartMovieRecord(id, Wide(next).c_str()), S_OK);
  std::vector<uint8_t> g = Frame(50, 64, 48, 24);
  EXPECT_EQ(ZntMovieMakerAddMovieFrame2(id, g.data(), uint32_t(g.size()), 0, 0), S_OK);
  EXPECT_EQ(ZntMovieMakerStopMovieRecord(id), S_OK);
  AviFile avi = ReadBack(next);
  ASSERT_EQ(avi.index.size(), 1u);
  EXPECT_EQ(memcmp(avi.index[0].data, g.data(), g.size()), 0);
  stand->Release();
}
