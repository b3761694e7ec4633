// AVI output of the viewer: the writer's wrap counters, the queue cap, the clip
// frames built from unpacked frames, the error box and the movie writer of each
// camera set-up.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <cstring>
#include <functional>
#include <thread>

#include "AVIWriter.h"
#include "avi_reader.h"
#include "core/CameraSetup.h"
#include "core/CaptureProfile.h"
#include "dialogs/AVIOptsDlg.h"
#include "dialogs/ViewerProfile.h"
#include "page_harness.h"
#include "resource.h"
#include "tv_test.h"
#include "ui/controls.h"
#include "viewer_fixture.h"

namespace viewertest {
namespace {

struct WrapCase {
  const char* name;
  std::vector<std::pair<uint32_t, uint32_t>> frames;  // {time stamp, frame number}
  uint64_t time;                                      // of the last frame, 100 ns
  int64_t frameNumber;                                // of the last frame
};

class AVIWraps : public testing::TestWithParam<WrapCase> {};

TEST_P(AVIWraps, ExtendTheLastFrame) {
  CAVIWriter writer;
  CAVIWriter::Stamp last{};
  for (const auto& [t, n] : GetParam().frames) last = writer.Extend(t, n);
  EXPECT_EQ(last.time, GetParam().time);
  EXPECT_EQ(last.frameNumber, GetParam().frameNumber);
}

// Half the range is the line between a wrap and a repeated (or late) frame.
INSTANTIATE_TEST_SUITE_P(
    Table, AVIWraps,
    testing::Values(
        WrapCase{"FrameNumber65535Then0", {{0, 65535}, {0, 0}}, 0, 65536},
        WrapCase{"FrameNumberTwoWraps", {{0, 65535}, {0, 0}, {0, 40000}, {0, 3}}, 0, 131075},
        WrapCase{"FrameNumberStepsBack10", {{0, 500}, {0, 490}}, 0, 490},
        WrapCase{"FrameNumberBackByHalfLess1", {{0, 0x8000}, {0, 1}}, 0, 1},
        WrapCase{"FrameNumberBackByHalf", {{0, 0x8000}, {0, 0}}, 0, 65536},
        WrapCase{"StampJustBelow2To32Then200",
                 {{0xFFFFFFFFu - 295, 1}, {200, 2}},
                 (0x100000000ull + 200) * 10,
                 2},
        WrapCase{"StampStepsBack10", {{1000, 1}, {990, 2}}, 9900, 2},
        WrapCase{"StampBackByHalf", {{0x80000000u, 1}, {0, 2}}, 0x100000000ull * 10, 2}),
    [](const testing::TestParamInfo<WrapCase>& info) { return info.param.name; });

TEST(AVIWriterCounters, AStartForgetsTheWrapsAndAReleaseTheId) {
  CAVIWriter writer;
  writer.Extend(0xFFFFFFF0u, 65535);
  writer.Extend(5, 0);
  writer.ResetCounters();
  CAVIWriter::Stamp s = writer.Extend(7, 3);
  EXPECT_EQ(s.time, 70u);
  EXPECT_EQ(s.frameNumber, 3);

  const MovieFrameFormat format = MOVIE_FRAME_GRAY8;
  ASSERT_EQ(ZntMovieMakerInitEx(16, -8, 30.0, &format, &writer.m_nID), 0);
  ASSERT_NE(writer.m_nID, 0u);
  writer.Release();
  EXPECT_EQ(writer.m_nID, 0u);
  // A failing initialisation leaves the cleared id as it is.
  EXPECT_LT(ZntMovieMakerInitEx(0, -8, 30.0, &format, &writer.m_nID), 0);
  EXPECT_EQ(writer.m_nID, 0u);
}

TEST(AVIQueueCap, IsAboutOneGigabyteOfRawFrames) {
  EXPECT_EQ(viewer::AviQueueCap(8, 640, 480), 3577u);   // 1098907648 / 307200
  EXPECT_EQ(viewer::AviQueueCap(10, 640, 480), 1788u);  // two bytes a pixel
  EXPECT_EQ(viewer::AviQueueCap(24, 1024, 768), 465u);
  EXPECT_EQ(viewer::AviQueueCap(8, 0, 480), 0x41800000u);
  EXPECT_EQ(viewer::AviQueueCap(64, 0x10000, 0x10000), 0u);  // no 32-bit overflow
}

TEST(AVIClipFrame, GreyRowsArePaddedToFourBytes) {
  const uint32_t w = 5, h = 3;
  std::vector<uint8_t> unpacked(w * h);
  for (size_t i = 0; i < unpacked.size(); ++i) unpacked[i] = uint8_t(10 + i);
  std::vector<uint8_t> clip;
  ASSERT_TRUE(viewer::MakeClipFrame(unpacked.data(), w, h, 1, &clip));
  ASSERT_EQ(clip.size(), 8u * h);
  for (uint32_t y = 0; y < h; ++y) {
    EXPECT_EQ(memcmp(clip.data() + 8 * y, unpacked.data() + w * y, w), 0) << y;  // top row first
    EXPECT_EQ(clip[8 * y + 5] | clip[8 * y + 6] | clip[8 * y + 7], 0) << y;
  }
}

TEST(AVIClipFrame, ColourTakesThreeOfFourBytes) {
  const uint32_t w = 3, h = 2;
  std::vector<uint8_t> unpacked(w * h * 4);
  for (size_t i = 0; i < unpacked.size(); ++i) unpacked[i] = uint8_t(i);
  std::vector<uint8_t> clip;
  ASSERT_TRUE(viewer::MakeClipFrame(unpacked.data(), w, h, 4, &clip));
  const std::vector<uint8_t> expected = {0,  1,  2,  4,  5,  6,  8,  9,  10, 0, 0, 0,
                                         12, 13, 14, 16, 17, 18, 20, 21, 22, 0, 0, 0};
  EXPECT_EQ(clip, expected);
}

TEST(AVIClipFrame, RefusesWhatItCannotBuild) {
  std::vector<uint8_t> unpacked(64, 1), clip(3, 1);
  EXPECT_FALSE(viewer::MakeClipFrame(unpacked.data(), 4, 4, 2, &clip));  // no such pixel size
  EXPECT_TRUE(clip.empty());
  EXPECT_FALSE(viewer::MakeClipFrame(unpacked.data(), 0, 4, 1, &clip));
  EXPECT_FALSE(viewer::MakeClipFrame(nullptr, 4, 4, 1, &clip));
  EXPECT_FALSE(viewer::MakeClipFrame(unpacked.data(), 0x40000000, 8, 4, &clip));  // over 4 GiB
}

struct ErrorBoxCase {
  const char* name;
  HRESULT result;
  const char16_t* text;  // nullptr: no box
};

class AVIErrorBox : public ViewerTest, public testing::WithParamInterface<ErrorBoxCase> {};

TEST_P(AVIErrorBox, ShowsTheFailureOnTheUserInterfaceThread) {
  const ErrorBoxCase& c = GetParam();
  CMainFrame frame;
  std::vector<tv::ui::MessageBoxCall> boxes;
  std::vector<QThread*> threads;
  tv::ui::ScopedDialogSinks sinks([&](const tv::ui::MessageBoxCall& call) {
    boxes.push_back(call);
    threads.push_back(QThread::currentThread());
    return IDOK;
  });
  EXPECT_EQ(frame.ShowAVIError(&frame, c.result), c.text != nullptr);
  // From another thread: the answer at once, the box later on the frame's thread.
  BOOL fromWorker = -1;
  std::thread worker([&] { fromWorker = frame.ShowAVIError(&frame, c.result); });
  worker.join();
  EXPECT_EQ(fromWorker, c.text != nullptr);
  QCoreApplication::processEvents();
  if (!c.text) {
    EXPECT_TRUE(boxes.empty());
    return;
  }
  ASSERT_EQ(boxes.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(boxes[i].text, c.text);
    EXPECT_EQ(boxes[i].caption, u"AVI Error!");
    EXPECT_EQ(boxes[i].type, MB_OK | MB_ICONERROR);
    EXPECT_EQ(boxes[i].owner, tv::ui::HwndOf(&frame));
    EXPECT_EQ(threads[i], frame.thread());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AVIErrorBox,
    testing::Values(ErrorBoxCase{"Timeout", MOVIE_WRITER_TIMEOUT, u"AVI Writer timeout"},
                    ErrorBoxCase{"KnownText", HRESULT_FROM_WIN32(ERROR_DISK_FULL),
                                 u"0x80070070: There is not enough space on the disk."},
                    ErrorBoxCase{"NoText", HRESULT(0x8BADF00Du), u"Unknown Error: 0x8BADF00D"},
                    ErrorBoxCase{"Success", S_OK, nullptr},
                    ErrorBoxCase{"SuccessWithInformation", S_FALSE, nullptr}),
    [](const testing::TestParamInfo<ErrorBoxCase>& info) { return info.param.name; });

std::u16string Wide(const std::string& s) {
  return std::u16string(s.begin(), s.end());  // test paths are ASCII
}

// What the frame's writer records: `count` frames of rows that tell their number,
// a tenth of a second apart.
tv::dshow_test::AviFile RecordOneFrame(uint32_t id, uint32_t width, uint32_t height, int bytes,
                                       int count = 1) {
  const std::string path = tv::test::PrivateFile("one.avi");
  const size_t stride = (width * bytes + 3) / 4 * 4;
  std::vector<uint8_t> frame(stride * height);
  for (size_t y = 0; y < height; ++y) memset(frame.data() + stride * y, int(y), stride);
  EXPECT_EQ(ZntMovieMakerStartMovieRecord(id, Wide(path).c_str()), S_OK);
  for (int i = 0; i < count; ++i)
    EXPECT_EQ(ZntMovieMakerAddMovieFrame2(id, frame.data(), uint32_t(frame.size()),
                                          uint64_t(i) * 1000000, i),
              S_OK);
  EXPECT_EQ(ZntMovieMakerStopMovieRecord(id), S_OK);
  tv::dshow_test::AviFile avi;
  std::string error;
  EXPECT_TRUE(tv::dshow_test::ReadAviFile(path, &avi, &error)) << error;
  return avi;
}

struct WriterCase {
  const char* name;
  uint32_t width, height, bitDepth;
  uint8_t bayer;
  int clipBits;
};

class AVIResetWriter : public ViewerTest, public testing::WithParamInterface<WriterCase> {};

TEST_P(AVIResetWriter, FollowsThePixelDescriptionAndTheOptions) {
  const WriterCase& c = GetParam();
  CMainFrame frame;
  frame.SetUpMovieWriter();
  ASSERT_NE(frame.m_AVIWriter.m_nID, 0u);
  frame.m_Image.PixelInfo.cameraData.Width = c.width;
  frame.m_Image.PixelInfo.cameraData.Height = c.height;
  frame.m_Image.PixelInfo.cameraData.BitDepth = c.bitDepth;
  frame.m_Image.PixelInfo.BayerPattern = c.bayer;
  frame.m_CaptureSettingsDlg.m_AVIOptions.FPS = 12.5;
  frame.ResetMovieWriter();
  ASSERT_NE(frame.m_AVIWriter.m_nID, 0u);
  EXPECT_TRUE(messages_.empty());
  tv::dshow_test::AviFile avi =
      RecordOneFrame(frame.m_AVIWriter.m_nID, c.width, c.height, c.clipBits / 8);
  EXPECT_EQ(avi.format.biWidth, int32_t(c.width));
  EXPECT_EQ(avi.format.biHeight, int32_t(c.height));  // stored bottom-up
  EXPECT_EQ(avi.format.biBitCount, c.clipBits);
  EXPECT_EQ(double(avi.rate) / avi.scale, 12.5);
  // The caller's first row is the picture's top row: the last row stored.
  ASSERT_EQ(avi.index.size(), 1u);
  const size_t stride = (c.width * c.clipBits / 8 + 3) / 4 * 4;
  EXPECT_EQ(avi.index[0].data[stride * (c.height - 1)], 0);
  EXPECT_EQ(avi.index[0].data[0], uint8_t(c.height - 1));
}

INSTANTIATE_TEST_SUITE_P(
    Table, AVIResetWriter,
    testing::Values(WriterCase{"Bayer", 1024, 768, 8, 1, 24}, WriterCase{"Rgb", 40, 30, 24, 0, 24},
                    WriterCase{"Mono8", 64, 16, 8, 0, 8}, WriterCase{"Mono12", 64, 16, 12, 0, 8}),
    [](const testing::TestParamInfo<WriterCase>& info) { return info.param.name; });

using AVIWriterSetUp = ViewerTest;

// The writer's library brings the codec libraries in: the frame makes its writer only
// once its first paint has shown the window, from the event loop.
TEST_F(AVIWriterSetUp, IsMadeAfterTheFramesFirstPaint) {
  CMainFrame frame;
  EXPECT_EQ(frame.m_AVIWriter.m_nID, 0u);
  frame.show();
  EXPECT_TRUE(QTest::qWaitFor([&] { return frame.m_AVIWriter.m_nID != 0; }, 30000));
  // 640 x 480 RGB24 without a camera, as before any camera file.
  EXPECT_EQ(RecordOneFrame(frame.m_AVIWriter.m_nID, 640, 480, 3).format.biBitCount, 24);
  EXPECT_TRUE(messages_.empty());
}

// The capture window is built after the first paint, but its options are the
// profile's from the start: the writer takes the stored AVI record, and an exit that
// never built the window stores the mode and its record back as they were.
TEST_F(AVIWriterSetUp, TakesTheStoredOptionsWithoutTheCaptureWindow) {
  ForgetCaptureSettings();
  const std::u16string root = viewer::Profile().Root();
  viewer::CaptureFormat stored;
  stored.saveType = viewer::SAVE_TYPE_AVI;
  viewer::tagCaptureOptions single{}, series{}, avi{};
  viewer::DefaultCaptureRecords(u"/clips", &single, &series, &avi);
  avi.FPS = 12.5;
  viewer::WriteCaptureProfile(root, stored, avi);

  CMainFrame& frame = Open();  // no card: the writer follows the options all the same
  EXPECT_FALSE(frame.m_CaptureSettingsDlg.Exists());
  frame.ResetMovieWriter();
  ASSERT_NE(frame.m_AVIWriter.m_nID, 0u);
  const tv::dshow_test::AviFile clip = RecordOneFrame(frame.m_AVIWriter.m_nID, 640, 480, 1);
  EXPECT_EQ(double(clip.rate) / clip.scale, 12.5);
  Close();

  viewer::CaptureFormat format;
  viewer::tagCaptureOptions s{}, m{}, a{};
  viewer::ReadCaptureProfile(root, &format, &s, &m, &a);
  EXPECT_EQ(format.saveType, viewer::SAVE_TYPE_AVI);
  EXPECT_EQ(a.FPS, 12.5);
  EXPECT_EQ(std::u16string(a.FileName), std::u16string(avi.FileName));
  ForgetCaptureSettings();
}

TEST_F(AVIWriterSetUp, AFailedInitialisationLeavesNoIdAndOneBox) {
  CMainFrame frame;
  frame.m_CaptureSettingsDlg.m_AVIOptions.FPS = 30.0;
  frame.m_Image.PixelInfo.cameraData.Width = 0;  // the writer refuses a width of 0
  frame.ResetMovieWriter();
  EXPECT_EQ(frame.m_AVIWriter.m_nID, 0u);
  EXPECT_EQ(messages_, std::vector<std::u16string>{u"0x80004005: Unspecified error."});
  frame.m_Image.PixelInfo.cameraData.Width = 64;
  frame.ResetMovieWriter();
  EXPECT_NE(frame.m_AVIWriter.m_nID, 0u);
}

// The AVI options on the frame's own writer, the dialog shown modeless on a copy of
// the record as the capture settings window gives it.
class AVIOptions : public ViewerTest {
 protected:
  void SetUp() override {
    ViewerTest::SetUp();
    Open();  // no card: the writer follows the pixel description and options all the same
    messages_.clear();
    frame_->m_Image.PixelInfo = viewer::DefaultPixelInfo();  // 640 x 480 x 8
    frame_->ResetMovieWriter();
  }
  std::unique_ptr<CAVIOpts> OpenDialog(const char16_t* compressor, QWidget* parent) {
    auto d = std::make_unique<CAVIOpts>(parent);
    viewer::tagCaptureOptions r{};
    std::copy_n(u"/x/clip.avi", 12, r.FileName);
    std::u16string name(compressor);
    std::copy(name.begin(), name.end(), r.CompressorName);
    r.FPS = 1.0;
    d->m_pOptions = std::make_unique<viewer::tagCaptureOptions>(r);
    d->show();
    return d;
  }
  QStringList Listed(QWidget* d) {
    QStringList names;
    auto* list = tv::ui::DlgItem<QComboBox>(d, 1171);
    for (int i = 0; i < list->count(); ++i) names << list->itemText(i);
    return names;
  }
  // The compression of the frame's writer, seen in a recorded clip.
  uint32_t WriterCompression() {
    return RecordOneFrame(frame_->m_AVIWriter.m_nID, 640, 480, 1).format.biCompression;
  }
  bool OptionsEnabled(QWidget* d) { return tv::ui::GetDlgItem(d, 1172)->isEnabled(); }
};

constexpr uint32_t kMjpg = MAKEFOURCC('M', 'J', 'P', 'G');

TEST_F(AVIOptions, ListsTheWritersCompressorsAndSelectsTheRecords) {
  auto d = OpenDialog(u"Motion JPEG Compressor", frame_.get());
  QStringList names = Listed(d.get());
  ASSERT_GE(names.size(), 2);
  EXPECT_EQ(names[0], QStringLiteral("Uncompressed"));
  EXPECT_EQ(tv::ui::GetDlgItemTextW(d.get(), 1171), u"Motion JPEG Compressor");
  EXPECT_TRUE(OptionsEnabled(d.get()));   // the compressor has a settings page
  EXPECT_EQ(WriterCompression(), kMjpg);  // chosen in the writer at once
  d.reset();

  // A name the writer no longer offers selects the first.
  d = OpenDialog(u"Gone Codec", frame_.get());
  EXPECT_EQ(tv::ui::GetDlgItemTextW(d.get(), 1171), u"Uncompressed");
  EXPECT_FALSE(OptionsEnabled(d.get()));
  EXPECT_EQ(WriterCompression(), 0u);
}

TEST_F(AVIOptions, ASelectionActsAtOnceAndCancelPutsTheRecordsCompressorBack) {
  auto d = OpenDialog(u"Uncompressed", frame_.get());
  const int mjpeg = Listed(d.get()).indexOf(QStringLiteral("Motion JPEG Compressor"));
  ASSERT_GT(mjpeg, 0);
  tv::dshow_test::Pick(d.get(), 1171, mjpeg);
  EXPECT_EQ(std::u16string(d->m_pOptions->CompressorName), u"Motion JPEG Compressor");
  EXPECT_TRUE(OptionsEnabled(d.get()));
  EXPECT_EQ(WriterCompression(), kMjpg);
  // "Options" opens the compressor's page with the dialog as its parent.
  bool shown = false;
  tv::dshow::ScopedPropertyFrameHook hook([&](QWidget* page) {
    shown = true;
    tv::dshow_test::Click(page, IDCANCEL);
  });
  tv::dshow_test::Click(d.get(), 1172);
  EXPECT_TRUE(shown);
  d->reject();
  EXPECT_EQ(WriterCompression(), 0u);
}

TEST_F(AVIOptions, FrameRateSpinStepsTheDecimalRate) {
  auto d = OpenDialog(u"Uncompressed", frame_.get());
  QWidget* spin = tv::ui::GetDlgItem(d.get(), 1091);
  auto step = [&](const char16_t* from, const char* arrow) {
    tv::ui::SetDlgItemTextW(d.get(), 1109, from);
    spin->findChild<QToolButton*>(QString::fromLatin1(arrow))->click();
    return tv::ui::GetDlgItemTextW(d.get(), 1109);
  };
  EXPECT_EQ(tv::ui::GetDlgItemTextW(d.get(), 1109), u"1.00");
  EXPECT_EQ(step(u"1.00", "down"), u"0.00");
  EXPECT_EQ(step(u"0.50", "down"), u"1.00");  // below zero becomes 1
  EXPECT_EQ(step(u"29.97", "up"), u"30.97");  // decimals kept, past the spin's range
  EXPECT_EQ(step(u"9999.5", "up"), u"10000.00");
  EXPECT_EQ(step(u"fast", "up"), u"1.00");
}

TEST_F(AVIOptions, LearnFromCardTakesTheGrabbingRate) {
  auto d = OpenDialog(u"Uncompressed", frame_.get());
  tv::dshow_test::Click(d.get(), 1173);
  EXPECT_EQ(tv::ui::GetDlgItemTextW(d.get(), 1109), u"1.00");  // no rate yet: unchanged
  frame_->StatisticsDlg().SetGrabbingRate(25);
  tv::dshow_test::Click(d.get(), 1173);
  EXPECT_EQ(tv::ui::GetDlgItemTextW(d.get(), 1109), u"25.00");
}

TEST_F(AVIOptions, WithoutTheMainFrameTheCompressorFeaturesStayIdle) {
  auto d = OpenDialog(u"Motion JPEG Compressor", nullptr);
  EXPECT_TRUE(Listed(d.get()).isEmpty());
  EXPECT_FALSE(OptionsEnabled(d.get()));
  frame_->StatisticsDlg().SetGrabbingRate(25);
  tv::dshow_test::Click(d.get(), 1173);
  EXPECT_EQ(tv::ui::GetDlgItemTextW(d.get(), 1109), u"1.00");
  d->reject();
  EXPECT_EQ(WriterCompression(), 0u);
}

// The whole road: the capture settings open the AVI options, the accepted
// compressor and rate reach the frame's writer and the profile.
TEST_F(AVIOptions, TheAcceptedCompressorRecordsTheClipAndIsStored) {
  CMainFrame& frame = *frame_;
  CCaptureSettingsDlg& settings = frame.CaptureSettingsDlg();
  tv::ui::DlgItem<QAbstractButton>(&settings, 1008)->click();
  bool shown = false;
  QTimer::singleShot(0, [&] {
    auto* d = dynamic_cast<CAVIOpts*>(QApplication::activeModalWidget());
    ASSERT_NE(d, nullptr);
    shown = true;
    tv::dshow_test::Pick(d, 1171, Listed(d).indexOf(QStringLiteral("Motion JPEG Compressor")));
    tv::ui::SetDlgItemTextW(d, 1109, u"12.5");
    d->accept();
  });
  tv::ui::DlgItem<QAbstractButton>(&settings, 1011)->click();
  ASSERT_TRUE(shown);
  EXPECT_EQ(std::u16string(settings.m_AVIOptions.CompressorName), u"Motion JPEG Compressor");
  tv::dshow_test::AviFile avi = RecordOneFrame(frame.m_AVIWriter.m_nID, 640, 480, 1);
  EXPECT_EQ(avi.format.biCompression, kMjpg);
  EXPECT_EQ(double(avi.rate) / avi.scale, 12.5);

  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Zentak\\Tessaview Express\\Settings\\AVI",
                          0, KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  ASSERT_EQ(RegQueryValueExW(key, u"FPS", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 8u);
  double fps = 0;
  RegQueryValueExW(key, u"FPS", nullptr, &type, reinterpret_cast<BYTE*>(&fps), &size);
  EXPECT_EQ(fps, 12.5);
  WCHAR name[260] = {};
  size = sizeof(name);
  ASSERT_EQ(RegQueryValueExW(key, u"CompressorFlags", nullptr, &type, reinterpret_cast<BYTE*>(name),
                             &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD(REG_SZ));
  EXPECT_EQ(size, 520u);
  EXPECT_EQ(std::u16string(name), u"Motion JPEG Compressor");
  RegCloseKey(key);
}

// The settings made in the compressor's own dialog record the clips after the
// options are accepted (the writer is made anew for them), and still after the
// options are opened and accepted again without touching the compressor.
TEST_F(AVIOptions, TheCompressorsSettingsOutliveTheAccept) {
  CCaptureSettingsDlg& settings = frame_->CaptureSettingsDlg();
  tv::ui::DlgItem<QAbstractButton>(&settings, 1008)->click();
  auto accept = [&](const std::function<void(CAVIOpts*)>& edit) {
    bool shown = false;
    QTimer::singleShot(0, [&] {
      auto* d = dynamic_cast<CAVIOpts*>(QApplication::activeModalWidget());
      ASSERT_NE(d, nullptr);
      shown = true;
      edit(d);
      d->accept();
    });
    tv::ui::DlgItem<QAbstractButton>(&settings, 1011)->click();
    EXPECT_TRUE(shown);
  };
  // Frames after the first are key frames only at the distance chosen (15 by default).
  auto keyFrames = [&] {
    tv::dshow_test::AviFile avi = RecordOneFrame(frame_->m_AVIWriter.m_nID, 640, 480, 1, 3);
    EXPECT_EQ(avi.format.biCompression, MAKEFOURCC('F', 'M', 'P', '4'));
    int keys = 0;
    for (const auto& e : avi.index) keys += (e.flags & 0x10) != 0;
    return keys;
  };
  accept([&](CAVIOpts* d) {
    const int mpeg4 = Listed(d).indexOf(QStringLiteral("MPEG-4 Part 2 Compressor"));
    ASSERT_GT(mpeg4, 0);
    tv::dshow_test::Pick(d, 1171, mpeg4);
    bool shown = false;
    tv::dshow::ScopedPropertyFrameHook hook([&](QWidget* page) {
      shown = true;
      tv::dshow_test::Type(page, 1003, QStringLiteral("1"));  // a key frame every frame
      tv::dshow_test::Click(page, IDOK);
    });
    tv::dshow_test::Click(d, 1172);
    EXPECT_TRUE(shown);
  });
  EXPECT_EQ(keyFrames(), 3);
  accept([](CAVIOpts*) {});
  EXPECT_EQ(keyFrames(), 3);
  frame_->ResetMovieWriter();  // as a camera applied again does
  EXPECT_EQ(keyFrames(), 3);
  EXPECT_TRUE(messages_.empty());
}

}  // namespace
}  // namespace viewertest
