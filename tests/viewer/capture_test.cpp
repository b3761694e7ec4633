// The capture pipeline offscreen against a stepped simulated card: frames go from
// the grab callback through the save queue and the saving thread into files,
// which are compared with what the SDK writes for the same raw frame.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QProgressBar>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "avi_reader.h"
#include "camera_pattern.h"
#include "core/CameraSetup.h"
#include "media_probe.h"
#include "resource.h"
#include "viewer_fixture.h"
#include "win32/clock.h"

namespace viewertest {
namespace {

namespace fs = std::filesystem;
using viewer::tagCaptureOptions;

constexpr uint32_t kWidth = 64, kHeight = 16;

std::vector<uint8_t> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The raw 8-bit frame a camera of that size and filter sends as frame `n`.
std::vector<uint8_t> CameraFrame(uint32_t width, uint32_t height, bool bayer, uint16_t n) {
  std::vector<uint8_t> raw(size_t(width) * height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      raw[size_t(y) * width + x] =
          uint8_t(bayer ? tv::test::BayerPattern(x, y, n) : tv::test::MonoPattern(x, y, n));
  return raw;
}

std::vector<uint8_t> PatternFrame(uint16_t n) {
  return CameraFrame(kWidth, kHeight, false, n);
}

// The 8-bit picture of a monochrome camera of `bitDepth` bits: the ramp is sent
// scaled to the depth and comes back as it was; the stamped numbers are sent as
// they are and keep their top bits, rounded.
std::vector<uint8_t> MonoPicture(uint32_t width, uint32_t height, uint32_t bitDepth, uint16_t n) {
  std::vector<uint8_t> picture = CameraFrame(width, height, false, n);
  if (bitDepth > 8)
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < 4 && x < width; ++x) {
        uint8_t& v = picture[size_t(y) * width + x];
        v = uint8_t(((uint32_t(v) << (16 - bitDepth)) + 128) >> 8);
      }
  return picture;
}

void SetName(WCHAR (&field)[viewer::kCaptureNameChars], const fs::path& path) {
  const std::u16string name = path.u16string();
  ASSERT_LT(name.size(), size_t(viewer::kCaptureNameChars));
  std::copy(name.begin(), name.end(), field);
  field[name.size()] = u'\0';
}

std::vector<std::string> FileNames(const fs::path& folder) {
  std::vector<std::string> names;
  if (fs::is_directory(folder))
    for (const auto& e : fs::directory_iterator(folder))
      names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The frame number stamped into the first two pixels of the picture's top row,
// the last row of a bottom-up 8-bit BMP.
uint16_t BmpStamp(const std::vector<uint8_t>& bmp) {
  uint32_t offset = 0;
  std::memcpy(&offset, &bmp[10], 4);
  const size_t top = offset + size_t(kWidth) * (kHeight - 1);
  return uint16_t(bmp[top] | bmp[top + 1] << 8);
}

// The 8-bit camera of port 0, which the channel file describes as it is.
struct TestCamera {
  uint32_t width = kWidth, height = kHeight;
  bool bayer = false;  // RGGB
  uint32_t bitDepth = 8;
};

// Holds the movie writer's hand-off mutex on a thread of its own: a thread that
// hands a frame to the writer waits inside the writer until Release().
class HandOffHold {
 public:
  HandOffHold() {
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this, held] {
      HANDLE mutex = CreateMutexW(nullptr, FALSE, u"AviWrt_MainMutex");
      WaitForSingleObject(mutex, INFINITE);
      SetEvent(held);
      // Bounded, so a viewer that waits for the writer fails its test, not hangs.
      WaitForSingleObject(release_, 60000);
      ReleaseMutex(mutex);
      CloseHandle(mutex);
    });
    WaitForSingleObject(held, INFINITE);
    CloseHandle(held);
  }
  ~HandOffHold() {
    Release();
    thread_.join();
    CloseHandle(release_);
  }
  HandOffHold(const HandOffHold&) = delete;
  HandOffHold& operator=(const HandOffHold&) = delete;
  void Release() { SetEvent(release_); }

 private:
  HANDLE release_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread thread_;
};

class CaptureTest : public ViewerTest {
 protected:
  virtual TestCamera Camera() const { return {}; }
  // Stopping the grab lets the card's engine settle on the clock, so a manual
  // clock keeps moving, about as fast as real time, while the frame closes.
  void CloseAdvancing(tv::ManualClock& clock) {
    std::atomic<bool> closed{false};
    std::thread ticker([&] {
      while (!closed.load()) {
        clock.Advance(1000000);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    Close();
    closed = true;
    ticker.join();
  }
  void SetUp() override {
    ViewerTest::SetUp();
    const TestCamera camera = Camera();
    host_.Start(1, true, [&](tv::cardsim::CardSettings& s) {
      s.port[0].width = camera.width;
      s.port[0].height = camera.height;
      s.port[0].bayer = camera.bayer ? tv::cardsim::Bayer::kRGGB : tv::cardsim::Bayer::kNone;
      s.port[0].bitDepth = camera.bitDepth;
    });
    viewer::CameraSetup setup;
    NUVGRB_RawPixelInfo pixels = viewer::DefaultPixelInfo();
    pixels.cameraData.Width = camera.width;
    pixels.cameraData.Height = camera.height;
    pixels.cameraData.BitDepth = camera.bitDepth;
    pixels.BayerPattern = camera.bayer;
    pixels.BayerStart = 0;
    setup.Save(viewer::ChannelFilePath(0), pixels);
    dir_ = tv::test::MakeTempDir("capture");
    Open();
    tv::ui::SendMessageW(frame_.get(), WM_COMMAND, ID_GRAB_SEQUENCE, 0);
    ASSERT_TRUE(frame_->CameraParamsDlg().IsStartGrabChecked());
  }

  CCaptureSettingsDlg& Settings() { return frame_->CaptureSettingsDlg(); }

  // The mode, its record and the image format, as the settings window sets them.
  tagCaptureOptions& Use(int saveType, int imageType) {
    CCaptureSettingsDlg& s = Settings();
    s.m_nSaveType = saveType;
    s.m_nImageType = imageType;
    s.m_pOptions = saveType == viewer::SAVE_TYPE_SINGLE   ? &s.m_SingleOptions
                   : saveType == viewer::SAVE_TYPE_SERIES ? &s.m_SeriesOptions
                                                          : &s.m_AVIOptions;
    *s.m_pOptions = tagCaptureOptions{};
    s.m_pOptions->ImageType = imageType;
    s.m_pOptions->Event = viewer::EVENT_CONTINUOUS;
    s.m_pOptions->AppendFileName = viewer::APPEND_3_DIGITS;
    return *s.m_pOptions;
  }
  void Start() {
    Settings().SetCapturing(TRUE);
    frame_->OnCaptureStartStop();
  }
  void Stop() {
    Settings().SetCapturing(FALSE);
    frame_->OnCaptureStartStop();
  }
  // Frames made by the camera, their stamped numbers; each has passed the grab
  // callback when this returns.
  std::vector<uint16_t> Frames(int n) {
    std::vector<uint16_t> stamps;
    for (int i = 0; i < n; ++i) {
      const uint32_t handled = frame_->m_nFramesHandled;
      stamps.push_back(host_.Frame(0));
      EXPECT_TRUE(tv::test::WaitFor([&] { return frame_->m_nFramesHandled > handled; }));
    }
    return stamps;
  }
  // The run has ended and the saving thread has finished it, notices included.
  bool Done() {
    return QTest::qWaitFor(
        [&] { return !Settings().IsCapturing() && !frame_->IsSaving() && QueuedDrained(); }, 30000);
  }
  bool QueuedDrained() {
    QCoreApplication::processEvents();
    return frame_->QueuedFrameCount() == 0;
  }
  // The clip holds exactly the camera's frames `stamps`, each as the SDK unpacks
  // it with `pixels` (8-bit grey, or the first three bytes of each four-byte colour
  // pixel), rows padded to 4 bytes and stored bottom-up; ffprobe reads as many.
  void ExpectClip(const fs::path& path, const std::vector<uint16_t>& stamps,
                  const NUVGRB_RawPixelInfo& pixels) {
    tv::dshow_test::AviFile avi;
    std::string error;
    ASSERT_TRUE(tv::dshow_test::ReadAviFile(path.string(), &avi, &error)) << error;
    const uint32_t w = pixels.cameraData.Width, h = pixels.cameraData.Height;
    const bool colour = pixels.BayerPattern != 0;
    const size_t bytes = colour ? 3 : 1, stride = (w * bytes + 3) / 4 * 4;
    EXPECT_EQ(avi.format.biWidth, int32_t(w));
    EXPECT_EQ(avi.format.biHeight, int32_t(h));
    EXPECT_EQ(avi.format.biBitCount, bytes * 8);
    EXPECT_EQ(avi.format.biCompression, 0u);
    EXPECT_EQ(tv::dshow_test::ProbeFrameCount(path.string()), int(stamps.size()));
    ASSERT_EQ(avi.index.size(), stamps.size());
    for (size_t i = 0; i < stamps.size(); ++i) {
      std::vector<uint8_t> expected =
          colour ? CameraFrame(w, h, Camera().bayer, stamps[i])
                 : MonoPicture(w, h, pixels.cameraData.BitDepth, stamps[i]);
      if (colour) {
        std::vector<uint8_t> unpacked(size_t(w) * h * 4);
        uint64_t unpackedStride = w * 4;
        ASSERT_EQ(NUVGRB_UnpackRawPixelsEx(&pixels, expected.data(), unpacked.data(),
                                           &unpackedStride, 4, nullptr),
                  0u);
        expected.resize(size_t(w) * h * 3);
        for (size_t p = 0; p < size_t(w) * h; ++p)
          std::memcpy(&expected[p * 3], &unpacked[p * 4], 3);
      }
      ASSERT_EQ(avi.index[i].size, stride * h);
      for (uint32_t y = 0; y < h; ++y)
        ASSERT_EQ(std::memcmp(avi.index[i].data + (h - 1 - y) * stride, &expected[y * w * bytes],
                              w * bytes),
                  0)
            << "frame " << i << ", row " << y;
    }
  }
  std::vector<uint8_t> SdkBmp(uint16_t n) {
    std::vector<uint8_t> raw = PatternFrame(n);
    const fs::path path = fs::path(dir_) / "sdk.bmp";
    EXPECT_EQ(
        NUVGRB_SaveRawToBMPFileW(&frame_->m_Image.PixelInfo, raw.data(), path.u16string().c_str()),
        0u);
    return ReadFile(path);
  }

  std::string dir_;
};

// A frame limit counts the frames of the run only, and the frames after it are
// not taken even though the camera keeps sending.
struct LimitCase {
  const char* name;
  int limit;
};

class SeriesLimit : public CaptureTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(SeriesLimit, WritesExactlyTheLimitAsNumberedBmpsEqualToTheSdksOwn) {
  const int limit = GetParam().limit;
  tagCaptureOptions& o = Use(viewer::SAVE_TYPE_SERIES, viewer::IMAGE_TYPE_BMP);
  o.TotalLimitDisk = limit;
  const fs::path folder = fs::path(dir_) / "run";
  SetName(o.FileName, folder);
  Start();
  const std::vector<uint16_t> stamps = Frames(limit + 3);
  ASSERT_TRUE(Done());

  const std::vector<std::string> names = FileNames(folder);
  ASSERT_EQ(names.size(), size_t(limit));
  int previous = -1;
  for (int i = 0; i < limit; ++i) {
    char expected[32];
    std::snprintf(expected, sizeof expected, "%03d.bmp", i);
    EXPECT_EQ(names[size_t(i)], expected);
    const std::vector<uint8_t> bmp = ReadFile(folder / expected);
    EXPECT_EQ(bmp, SdkBmp(stamps[size_t(i)])) << expected;
    EXPECT_GT(int(BmpStamp(bmp)), previous) << expected;
    previous = BmpStamp(bmp);
  }
  // The next run writes into the next folder.
  EXPECT_EQ(fs::path(o.FileName), fs::path(dir_) / "run1");
  EXPECT_TRUE(messages_.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, SeriesLimit,
                         ::testing::Values(LimitCase{"Five", 5}, LimitCase{"Fifty", 50}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureTest, ASingleFrameGoesToTheNamedFileAndTheNameMovesToTheNextNumber) {
  tagCaptureOptions& o = Use(viewer::SAVE_TYPE_SINGLE, viewer::IMAGE_TYPE_BMP);
  SetName(o.FileName, fs::path(dir_) / "shots" / "shot7.bmp");
  Start();
  const std::vector<uint16_t> stamps = Frames(3);
  ASSERT_TRUE(Done());
  EXPECT_EQ(FileNames(fs::path(dir_) / "shots"), std::vector<std::string>{"shot7.bmp"});
  EXPECT_EQ(ReadFile(fs::path(dir_) / "shots" / "shot7.bmp"), SdkBmp(stamps[0]));
  EXPECT_EQ(fs::path(o.FileName), fs::path(dir_) / "shots" / "shot8.bmp");
}

TEST_F(CaptureTest, RawFilesHoldExactlyTheGrabbedBytesWithoutOverlay) {
  tagCaptureOptions& o = Use(viewer::SAVE_TYPE_SERIES, viewer::IMAGE_TYPE_RAW);
  o.TotalLimitDisk = 2;
  o.InsertDate = o.InsertTimestamp = 1;
  SetName(o.FileName, fs::path(dir_) / "raw");
  Start();
  const std::vector<uint16_t> stamps = Frames(2);
  ASSERT_TRUE(Done());
  for (int i = 0; i < 2; ++i) {
    const std::vector<uint8_t> file =
        ReadFile(fs::path(dir_) / "raw" / (i ? "001.raw" : "000.raw"));
    const std::vector<uint8_t> frame = PatternFrame(stamps[size_t(i)]);
    ASSERT_GE(file.size(), frame.size());
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), file.begin())) << i;
  }
  // The whole buffer the SDK handed over, as the display copy of the last frame has it.
  const auto* shown = static_cast<const uint8_t*>(frame_->m_Image.pRaw);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(ReadFile(fs::path(dir_) / "raw" / "001.raw"),
            std::vector<uint8_t>(shown, shown + frame_->m_Image.RawSize));
}

// A raw series over names that exist: a link is followed (the file it names takes
// the frame), a FIFO is refused at once and left as it is, the frame counted as not
// saved.
TEST_F(CaptureTest, RawFilesFollowALinkAndRefuseAFifo) {
  tagCaptureOptions& o = Use(viewer::SAVE_TYPE_SERIES, viewer::IMAGE_TYPE_RAW);
  o.TotalLimitDisk = 2;
  const fs::path folder = fs::path(dir_) / "raw";
  fs::create_directories(folder);
  fs::create_symlink("kept.bin", folder / "000.raw");
  ASSERT_EQ(mkfifo((folder / "001.raw").c_str(), 0600), 0);
  // Someone reads the FIFO: an open for writing would find its reader.
  const int reader = open((folder / "001.raw").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  o.InsertDate = o.InsertTimestamp = 1;
  SetName(o.FileName, folder);
  Start();
  const std::vector<uint16_t> stamps = Frames(2);
  ASSERT_TRUE(Done());
  EXPECT_TRUE(fs::is_symlink(folder / "000.raw"));
  const std::vector<uint8_t> file = ReadFile(folder / "kept.bin");
  const std::vector<uint8_t> frame = PatternFrame(stamps[0]);
  ASSERT_GE(file.size(), frame.size());
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), file.begin()));
  EXPECT_TRUE(fs::is_fifo(folder / "001.raw"));
  char byte = 0;
  EXPECT_LE(read(reader, &byte, 1), 0) << "nothing went into the FIFO";
  close(reader);
  EXPECT_EQ(FileNames(folder), (std::vector<std::string>{"000.raw", "001.raw", "kept.bin"}));
}

// The quality step of the settings picks the JPEG's quantisation: step 0 the
// finest table, step 5 the standard one, step 10 the coarsest.
struct JpegCase {
  const char* name;
  int step;
  std::array<int, 64> table;  // natural order
};

std::array<int, 64> Filled(int v) {
  std::array<int, 64> t{};
  t.fill(v);
  return t;
}

const std::array<int, 64> kStandardLuminance = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

// The first quantisation table of a JPEG file, in natural order.
std::array<int, 64> LuminanceTable(const std::vector<uint8_t>& jpeg) {
  static const int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                  12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                  35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                  58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  std::array<int, 64> table{};
  for (size_t i = 2; i + 4 < jpeg.size();) {
    if (jpeg[i] != 0xFF) break;
    const uint8_t marker = jpeg[i + 1];
    const size_t length = size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
    if (marker == 0xDB && (jpeg[i + 4] >> 4) == 0 && i + 5 + 64 <= jpeg.size()) {
      for (int k = 0; k < 64; ++k) table[size_t(kZigzag[k])] = jpeg[i + 5 + size_t(k)];
      return table;
    }
    i += 2 + length;
  }
  ADD_FAILURE() << "no 8-bit quantisation table";
  return table;
}

class JpegQuality : public CaptureTest, public ::testing::WithParamInterface<JpegCase> {};

TEST_P(JpegQuality, TheStepGivesItsQuantisationTable) {
  tagCaptureOptions& o = Use(viewer::SAVE_TYPE_SINGLE, viewer::IMAGE_TYPE_JPEG);
  Settings().m_nJPGQuality = GetParam().step;
  SetName(o.FileName, fs::path(dir_) / "q.jpg");
  Start();
  Frames(1);
  ASSERT_TRUE(Done());
  EXPECT_EQ(LuminanceTable(ReadFile(fs::path(dir_) / "q.jpg")), GetParam().table);
}

INSTANTIATE_TEST_SUITE_P(Table, JpegQuality,
                         ::testing::Values(JpegCase{"Best", 0, Filled(1)},
                                           JpegCase{"Middle", 5, kStandardLuminance},
                                           JpegCase{"Smallest", 10, Filled(255)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureTest, DateAndTimeNamesCountFramesOfTheSameMillisecond) {
  tv::ManualClock clock(1000000000LL, 1767225600LL * 1000000000LL + 123000000LL);
  tv::ScopedClock scoped(clock);
  tagCaptureOptions& o = Use(viewer::SAVE_TYPE_SERIES, viewer::IMAGE_TYPE_BMP);
  o.AppendFileName = viewer::APPEND_DATE_TIME;
  o.TotalLimitDisk = 3;
  SetName(o.FileName, fs::path(dir_) / "dated");
  Start();
  Frames(2);
  clock.Advance(1000000);  // the next millisecond
  Frames(1);
  ASSERT_TRUE(Done());
  SYSTEMTIME t{};
  GetLocalTime(&t);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", t.wYear, t.wMonth, t.wDay, t.wHour,
                t.wMinute, t.wSecond);
  const std::string s(stamp);
  EXPECT_EQ(FileNames(fs::path(dir_) / "dated"),
            (std::vector<std::string>{s + "123.bmp", s + "123_1.bmp", s + "124.bmp"}));
  CloseAdvancing(clock);  // its threads wait on this clock
}

// A capture event every 10 s lasting 2 s: frames are taken inside the events only.
TEST_F(CaptureTest, TimedCaptureTakesFramesOnlyInsideItsEvents) {
  tv::ManualClock clock(1000000000LL);
  tv::ScopedClock scoped(clock);
  tagCaptureOptions& o = Use(viewer::SAVE_TYPE_SERIES, viewer::IMAGE_TYPE_BMP);
  o.Event = viewer::EVENT_CAPTURE_EVERY;
  o.captEvery = {0, 0, 10, 0};
  o.LimitTime = {0, 0, 2, 0};
  SetName(o.FileName, fs::path(dir_) / "timed");
  Start();
  auto at = [&](int64_t ms, bool inside) {
    clock.Set(1000000000LL + ms * 1000000);
    return tv::test::WaitFor([&] { return frame_->IsAcceptingFrames() == inside; });
  };
  std::vector<uint16_t> taken;
  ASSERT_TRUE(at(0, true));
  taken.push_back(Frames(1)[0]);
  ASSERT_TRUE(at(1999, true));
  taken.push_back(Frames(1)[0]);
  ASSERT_TRUE(at(2000, false));
  Frames(1);
  ASSERT_TRUE(at(9999, false));
  Frames(1);
  ASSERT_TRUE(at(10000, true));
  taken.push_back(Frames(1)[0]);
  ASSERT_TRUE(at(12000, false));
  Frames(1);
  ASSERT_TRUE(at(20000, true));
  taken.push_back(Frames(1)[0]);
  Stop();
  ASSERT_TRUE(Done());
  const fs::path folder = fs::path(dir_) / "timed";
  ASSERT_EQ(FileNames(folder),
            (std::vector<std::string>{"000.bmp", "001.bmp", "002.bmp", "003.bmp"}));
  for (size_t i = 0; i < taken.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%03d.bmp", int(i));
    EXPECT_EQ(BmpStamp(ReadFile(folder / name)), taken[i]) << name;
  }
  CloseAdvancing(clock);  // its threads wait on this clock
}

TEST_F(CaptureTest, BufferedFramesAreWrittenOnlyAfterTheStopWithTheProgressOverAllOfThem) {
  tagCaptureOptions& o = Use(viewer::SAVE_TYPE_SERIES, viewer::IMAGE_TYPE_BMP);
  o.BufferFrames = 1;
  const fs::path folder = fs::path(dir_) / "buffered";
  SetName(o.FileName, folder);
  Start();
  Frames(4);
  EXPECT_EQ(frame_->QueuedFrameCount(), 4u);
  EXPECT_TRUE(FileNames(folder).empty());
  Stop();
  auto* bar = tv::ui::DlgItem<QProgressBar>(&Settings(), 1169);
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->maximum(), 4);
  ASSERT_TRUE(Done());
  EXPECT_TRUE(QTest::qWaitFor([&] { return bar->isHidden(); }, 30000));
  EXPECT_EQ(FileNames(folder).size(), 4u);
}

// A start while the previous run's frames are still being written keeps both runs
// apart: each writes its own folder.
TEST_F(CaptureTest, ARunStartedWhileTheLastOneDrainsKeepsItsOwnFiles) {
  tagCaptureOptions& o = Use(viewer::SAVE_TYPE_SERIES, viewer::IMAGE_TYPE_BMP);
  o.BufferFrames = 1;
  SetName(o.FileName, fs::path(dir_) / "a");
  Start();
  Frames(3);
  Stop();
  Settings().EnableSettings(TRUE);
  o.BufferFrames = 0;
  Start();
  Frames(2);
  ASSERT_TRUE(QTest::qWaitFor([&] { return FileNames(fs::path(dir_) / "a1").size() == 2; }, 30000));
  Stop();
  ASSERT_TRUE(Done());
  EXPECT_EQ(FileNames(fs::path(dir_) / "a").size(), 3u);
  EXPECT_EQ(FileNames(fs::path(dir_) / "a1").size(), 2u);
  EXPECT_EQ(fs::path(o.FileName), fs::path(dir_) / "a2");
}

TEST_F(CaptureTest, ClosingTheViewerWritesEveryBufferedFrameFirst) {
  tagCaptureOptions& o = Use(viewer::SAVE_TYPE_SERIES, viewer::IMAGE_TYPE_BMP);
  o.BufferFrames = 1;
  SetName(o.FileName, fs::path(dir_) / "closing");
  Start();
  Frames(3);
  Close();
  EXPECT_EQ(FileNames(fs::path(dir_) / "closing").size(), 3u);
}

// Applying the camera again while an AVI run records ends the run first: the
// saving thread, held inside the writer with frames still queued, writes what the
// run accepted and closes the clip before the writer is made for the new camera,
// and the new camera's frames stay out of the old clip.
TEST_F(CaptureTest, ReapplyingTheCameraEndsAnAviRunAndClosesItsClipFirst) {
  tagCaptureOptions& o = Use(viewer::SAVE_TYPE_AVI, viewer::IMAGE_TYPE_BMP);
  o.FPS = 10.0;
  const fs::path folder = fs::path(dir_) / "reapply";
  SetName(o.FileName, folder / "clip");
  frame_->ResetMovieWriter();
  const NUVGRB_RawPixelInfo mono = frame_->m_Image.PixelInfo;
  std::vector<uint16_t> stamps;
  bool waited = false;
  {
    HandOffHold hold;
    Start();
    stamps = Frames(3);
    // The saving thread has opened the clip and waits to hand its first frame over.
    ASSERT_TRUE(tv::test::WaitFor([&] { return fs::exists(folder / "clip.avi"); }));
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (!frame_->FlushingDialog()) return;
      waited = true;
      hold.Release();
    });
    poll.start(1);
    frame_->CameraParamsDlg().SetVideoType(1);  // the same camera seen through a Bayer filter
    tv::ui::SendMessageW(frame_.get(), WM_COMMAND,
                         MAKEWPARAM(IDD_CAMERA_PARAMS, CAMPARAMS_NOTIFY_APPLY), 0);
  }
  EXPECT_TRUE(waited);
  EXPECT_FALSE(Settings().IsCapturing());
  ASSERT_TRUE(frame_->CameraParamsDlg().IsStartGrabChecked());
  Frames(2);  // the new camera's: no run takes them
  ASSERT_TRUE(Done());
  ExpectClip(folder / "clip.avi", stamps, mono);
  EXPECT_TRUE(messages_.empty());

  // The next run records through the writer of the new camera.
  Start();
  const std::vector<uint16_t> colour = Frames(2);
  Stop();
  ASSERT_TRUE(Done());
  ExpectClip(folder / "clip1.avi", colour, frame_->m_Image.PixelInfo);
  EXPECT_TRUE(messages_.empty());
}

struct AviCameraCase {
  const char* name;
  TestCamera camera;
};

class AviRun : public CaptureTest, public ::testing::WithParamInterface<AviCameraCase> {
 protected:
  TestCamera Camera() const override { return GetParam().camera; }
};

// An AVI run: one clip of the run's frames, grey for a monochrome camera, colour
// for a Bayer camera, top row first as the writer was told.
TEST_P(AviRun, WritesItsFramesIntoOneClip) {
  tagCaptureOptions& o = Use(viewer::SAVE_TYPE_AVI, viewer::IMAGE_TYPE_BMP);
  o.FPS = 10.0;
  o.TotalLimitDisk = 3;
  SetName(o.FileName, fs::path(dir_) / "clips" / "clip");
  frame_->ResetMovieWriter();
  Start();
  const std::vector<uint16_t> stamps = Frames(3);
  ASSERT_TRUE(Done());
  ExpectClip(fs::path(dir_) / "clips" / "clip.avi", stamps, frame_->m_Image.PixelInfo);
  EXPECT_EQ(fs::path(o.FileName), fs::path(dir_) / "clips" / "clip1");
  EXPECT_TRUE(messages_.empty());
}

INSTANTIATE_TEST_SUITE_P(Cameras, AviRun,
                         ::testing::Values(AviCameraCase{"Mono8", {kWidth, kHeight, false}},
                                           AviCameraCase{"Mono12", {kWidth, kHeight, false, 12}},
                                           AviCameraCase{"Mono16", {kWidth, kHeight, false, 16}},
                                           AviCameraCase{"Bayer1024x768", {1024, 768, true}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The picture of an 8-bit grey BMP, top row first.
std::vector<uint8_t> BmpPicture(const std::vector<uint8_t>& bmp, uint32_t w, uint32_t h) {
  std::vector<uint8_t> picture;
  if (bmp.size() < 54) return picture;
  uint32_t offset = 0;
  std::memcpy(&offset, &bmp[10], 4);
  const size_t stride = (w + 3) / 4 * 4;
  if (bmp.size() < offset + stride * h) return picture;
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = &bmp[offset + (h - 1 - y) * stride];
    picture.insert(picture.end(), row, row + w);
  }
  return picture;
}

class DeepMonoCapture : public CaptureTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  TestCamera Camera() const override { return {kWidth, kHeight, false, GetParam()}; }
};

// A series of BMPs of a deep monochrome camera holds its picture at 8 bits.
TEST_P(DeepMonoCapture, BmpSeriesHoldsThePicture) {
  tagCaptureOptions& o = Use(viewer::SAVE_TYPE_SERIES, viewer::IMAGE_TYPE_BMP);
  o.TotalLimitDisk = 2;
  const fs::path folder = fs::path(dir_) / "deep";
  SetName(o.FileName, folder);
  Start();
  const std::vector<uint16_t> stamps = Frames(2);
  ASSERT_TRUE(Done());
  ASSERT_EQ(FileNames(folder), (std::vector<std::string>{"000.bmp", "001.bmp"}));
  for (size_t i = 0; i < 2; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%03zu.bmp", i);
    EXPECT_EQ(BmpPicture(ReadFile(folder / name), kWidth, kHeight),
              MonoPicture(kWidth, kHeight, GetParam(), stamps[i]))
        << name;
  }
  EXPECT_TRUE(messages_.empty());
}

INSTANTIATE_TEST_SUITE_P(Depths, DeepMonoCapture, ::testing::Values(10u, 12u, 14u, 16u),
                         [](const auto& info) { return "Mono" + std::to_string(info.param); });

// A one-frame clip into a file on a full disk: the frame is taken before its
// write fails, so the stop reports it; the AVI error box shows it once.
TEST_F(CaptureTest, AClipThatFailsAtItsEndShowsTheAviErrorOnce) {
  tagCaptureOptions& o = Use(viewer::SAVE_TYPE_AVI, viewer::IMAGE_TYPE_BMP);
  o.FPS = 10.0;
  o.TotalLimitDisk = 1;
  const fs::path folder = fs::path(dir_) / "full";
  fs::create_directories(folder);
  fs::create_symlink("/dev/full", folder / "clip.avi");
  SetName(o.FileName, folder / "clip");
  frame_->ResetMovieWriter();
  Start();
  Frames(1);
  ASSERT_TRUE(Done());
  const std::u16string box = u"0x80070070: There is not enough space on the disk.";
  EXPECT_TRUE(QTest::qWaitFor([&] { return Saw(box); }, 30000));
  QCoreApplication::processEvents();
  EXPECT_EQ(std::count(messages_.begin(), messages_.end(), box), 1);
}

// Some writes meet a full disk: those files lead to the device that answers every
// write with "no space left". The message counts the frames with a noun that
// agrees and names the folder.
struct FullDiskCase {
  const char* name;
  std::vector<const char*> full;  // the files of the series on the full disk
  const char16_t* said;           // the message up to the folder's name
};

void PrintTo(const FullDiskCase& c, std::ostream* os) {
  *os << c.name;
}

class FullDisk : public CaptureTest, public ::testing::WithParamInterface<FullDiskCase> {};

TEST_P(FullDisk, TheMessageCountsTheFramesNotSavedAndNamesTheFolder) {
  tagCaptureOptions& o = Use(viewer::SAVE_TYPE_SERIES, viewer::IMAGE_TYPE_BMP);
  const fs::path folder = fs::path(dir_) / "full";
  fs::create_directories(folder);
  for (const char* name : GetParam().full) fs::create_symlink("/dev/full", folder / name);
  SetName(o.FileName, folder);
  o.TotalLimitDisk = 5;
  Start();
  Frames(5);
  ASSERT_TRUE(Done());
  const std::u16string want = std::u16string(GetParam().said) + u" \"" + folder.u16string() +
                              u"\".\nCheck the folder and the free space of its disk.";
  EXPECT_TRUE(QTest::qWaitFor([&] { return Saw(want); }, 30000))
      << (messages_.empty() ? std::string("no message")
                            : QString::fromStdU16String(messages_.back()).toStdString());
  EXPECT_EQ(fs::file_size(folder / "001.bmp"), 2102u);
}

INSTANTIATE_TEST_SUITE_P(Writes, FullDisk,
                         ::testing::Values(FullDiskCase{"OneFrame",
                                                        {"003.bmp"},
                                                        u"1 captured frame could not be saved in"},
                                           FullDiskCase{
                                               "ThreeFrames",
                                               {"002.bmp", "003.bmp", "004.bmp"},
                                               u"3 captured frames could not be saved in"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace viewertest
