// The movie writer through its exports: ids, arguments, files, dropped frames,
// recordings in a row, failures and the compressor list.
#include <gtest/gtest.h>

#include <QTabWidget>
#include <cmath>
#include <cstring>
#include <thread>

#include "MovieGraph.h"
#include "avi_reader.h"
#include "media_probe.h"
#include "moviemaker/ZntMovieMaker.h"
#include "page_harness.h"
#include "tv_qt_test.h"
#include "tv_test.h"
#include "ui/window.h"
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
  const Case inits[] = {{"ZeroWidth", 0, 48, 30},          {"NegativeWidth", -64, 48, 30},
                        {"ZeroHeight", 64, 0, 30},         {"HugeImage", 40000, 40000, 30},
                        {"ZeroRate", 64, 48, 0},           {"NegativeRate", 64, 48, -5},
                        {"NanRate", 64, 48, std::nan("")}, {"InfiniteRate", 64, 48, INFINITY},
                        {"TooFast", 64, 48, 2e7}};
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
  EXPECT_EQ(avi.format.biHeight, rows);  // stored bottom-up
  if (c.bits == 8) {
    ASSERT_EQ(avi.palette.size(), 256u);
    for (int i = 0; i < 256; ++i)
      EXPECT_TRUE(avi.palette[size_t(i)].rgbRed == i && avi.palette[size_t(i)].rgbBlue == i) << i;
  }
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(avi.index[size_t(i)].size, uint32_t(stride * rows));
    std::vector<uint8_t> f = Frame(i, c.width, c.height, c.bits);
    // The caller's first row is the picture's top row: the last stored row.
    const uint8_t* callerTop = c.height < 0 ? f.data() : f.data() + stride * (rows - 1);
    ASSERT_EQ(memcmp(avi.index[size_t(i)].data + stride * (rows - 1), callerTop, size_t(stride)), 0)
        << i;
  }
  EXPECT_EQ(tv::dshow_test::ProbeFrameCount(path), 100);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, MovieFiles,
    testing::Values(FormatCase{"Rgb24TopDown", 641, -480, MOVIE_FRAME_RGB24, 24},
                    FormatCase{"Rgb32", 160, 120, MOVIE_FRAME_RGB32, 32},
                    FormatCase{"Gray8", 161, 120, MOVIE_FRAME_GRAY8, 8}),
    [](const testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

struct DropCase {
  const char* name;
  std::vector<int64_t> stamps;   // 100-ns units
  std::vector<int64_t> numbers;  // -1: judge by time; a break frame is -2
  std::vector<uint32_t> slots;   // 1: a frame, 0: an empty slot
};

class DroppedFrames : public MovieWriter, public testing::WithParamInterface<DropCase> {};

TEST_P(DroppedFrames, BecomeEmptySlots) {
  const DropCase& c = GetParam();
  uint32_t id = Init(16, 8, 30);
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
        DropCase{"BreakWaitsForGap", {0, 0, 0, 0, 0}, {10, 11, -2, 12, 20}, {1, 1, 1, 1}}),
    [](const testing::TestParamInfo<DropCase>& info) { return info.param.name; });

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
  HRESULT result = E_UNEXPECTED;
  std::thread caller([&] {
    result = ZntMovieMakerAddMovieFrame2(id, f.data(), uint32_t(f.size()), 0, 1);
    returned = true;
  });
  // Blocked for as long as the mutex is held: sampled, never timed.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(returned);
  }
  ReleaseMutex(mutex);
  caller.join();
  EXPECT_EQ(result, S_OK);
  CloseHandle(mutex);
  EXPECT_EQ(ZntMovieMakerStopMovieRecord(id), S_OK);
  EXPECT_EQ(ReadBack(path).index.size(), 2u);
}

TEST_F(MovieWriter, WithoutAStartAFrameTimesOut) {
  tv::moviemaker::SetHandOffTimeout(50);
  uint32_t id = Init(16, 8, 30);
  std::vector<uint8_t> f = Frame(0, 16, 8, 24);
  EXPECT_EQ(ZntMovieMakerAddMovieFrame2(id, f.data(), uint32_t(f.size()), 0, 0),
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
