// RGB offsets and gains: the linked offsets, the frame's apply into the pixel
// description, and white balance from the displayed picture.
#include <windows.h>

#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QPushButton>
#include <QSlider>

#include "core/ColourBalance.h"
#include "resource.h"
#include "viewer_fixture.h"

namespace viewertest {
namespace {

// A member of a packed record by value: gtest binds references to what it compares.
template <typename T>
T Packed(T v) {
  return v;
}

using viewer::RgbChannel;

struct LinkCase {
  const char* name;
  RgbChannel moved;
  int slider;  // the moved colour's slider
  int to;
  int red, green, blue;
};

// Linked at red 10, green 0, blue -5: the differences red - green 10, red - blue 15.
const LinkCase kLinkCases[] = {
    {"RedMovesGreenAndBlue", RgbChannel::kRed, 1110, 20, 20, 10, 5},
    {"GreenMovesRedAndBlue", RgbChannel::kGreen, 1111, -10, 0, -10, -15},
    {"BlueMovesRedAndGreen", RgbChannel::kBlue, 1116, 0, 15, 5, 0},
    // The others stop at the range's end instead of wrapping.
    {"FollowersStopAtTheRange", RgbChannel::kRed, 1110, -120, -120, -128, -128},
};

class RgbLinked : public ViewerTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(RgbLinked, OffsetsKeepTheirDifferencesAndApply) {
  CMainFrame& frame = Open();
  CRGBControlDlg& rgb = frame.RGBControlDlg();
  rgb.SetRedOffset(10);
  rgb.SetBlueOffset(-5);
  tv::ui::DlgItem<QCheckBox>(&rgb, 1122)->click();
  tv::ui::DlgItem<QSlider>(&rgb, GetParam().slider)->setValue(GetParam().to);
  EXPECT_EQ(rgb.GetRedOffset(), GetParam().red);
  EXPECT_EQ(rgb.GetGreenOffset(), GetParam().green);
  EXPECT_EQ(rgb.GetBlueOffset(), GetParam().blue);
  // The move applied: the description holds the offsets.
  EXPECT_EQ(Packed(frame.m_Image.PixelInfo.RedOffset), GetParam().red);
  EXPECT_EQ(Packed(frame.m_Image.PixelInfo.GreenOffset), GetParam().green);
  EXPECT_EQ(Packed(frame.m_Image.PixelInfo.BlueOffset), GetParam().blue);
  EXPECT_EQ(tv::ui::DlgItem<QSlider>(&rgb, 1116)->value(), GetParam().blue);
}

INSTANTIATE_TEST_SUITE_P(Cases, RgbLinked, ::testing::ValuesIn(kLinkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each offset is one field with its arrows beside it, as the window is drawn:
// nothing shows the number a second time. The arrows step the field, within the
// offsets' range; the slider and the picture's description follow.
TEST_F(ViewerTest, EachOffsetIsOneFieldThatItsArrowsStep) {
  CMainFrame& frame = Open();
  CRGBControlDlg& rgb = frame.RGBControlDlg();
  EXPECT_TRUE(rgb.findChildren<QAbstractSpinBox*>().isEmpty());
  rgb.SetRedOffset(10);
  QWidget* arrows = tv::ui::GetDlgItem(&rgb, 1113);
  ASSERT_NE(arrows, nullptr);
  for (QAbstractButton* arrow : arrows->findChildren<QAbstractButton*>())
    EXPECT_TRUE(arrow->text().isEmpty()) << arrow->text().toStdString();
  auto* up = arrows->findChild<QAbstractButton*>(QStringLiteral("up"));
  ASSERT_NE(up, nullptr);
  up->click();
  EXPECT_EQ(tv::ui::GetDlgItemTextW(&rgb, 1112), u"11");
  EXPECT_EQ(tv::ui::DlgItem<QSlider>(&rgb, 1110)->value(), 11);
  EXPECT_EQ(Packed(frame.m_Image.PixelInfo.RedOffset), 11);
  rgb.SetBlueOffset(-128);
  auto* down = tv::ui::GetDlgItem(&rgb, 1118)->findChild<QAbstractButton*>(QStringLiteral("down"));
  ASSERT_NE(down, nullptr);
  down->click();
  EXPECT_EQ(tv::ui::GetDlgItemTextW(&rgb, 1117), u"-128");
}

TEST_F(ViewerTest, TypedOffsetsBeyondTheRangeAreClampedNotWrapped) {
  CMainFrame& frame = Open();
  CRGBControlDlg& rgb = frame.RGBControlDlg();
  tv::ui::SetDlgItemTextW(&rgb, 1112, u"200");
  tv::ui::SetDlgItemTextW(&rgb, 1114, u"-300");
  // The edit losing the focus re-reads, writes back and applies.
  tv::ui::SendMessageW(&rgb, WM_COMMAND, MAKEWPARAM(1112, 0), 0);
  EXPECT_EQ(tv::ui::GetDlgItemTextW(&rgb, 1112), u"127");
  EXPECT_EQ(Packed(frame.m_Image.PixelInfo.RedOffset), 127);
  EXPECT_EQ(Packed(frame.m_Image.PixelInfo.GreenOffset), -128);
  // Stored in the channel's camera file as applied.
  NUVGRB_RawPixelInfo stored{};
  viewer::CameraSetup setup;
  setup.Load(viewer::ChannelFilePath(frame.m_nChannel), &stored);
  EXPECT_EQ(stored.RedOffset, 127);
}

TEST(WhiteBalance, ZeroMeanKeepsUnityGain) {
  // Two pixels, blue-green-red-fourth: red 100, green 50, blue 0.
  const uint8_t pixels[] = {0, 50, 100, 0, 0, 50, 100, 0};
  viewer::WhiteBalance wb = viewer::AnalyseWhiteBalance(pixels, 8, 2, 1, 8);
  EXPECT_EQ(wb.gainRed, 1.0);
  EXPECT_EQ(wb.gainGreen, 2.0);
  EXPECT_EQ(wb.gainBlue, 1.0);
  const uint16_t wide[] = {0, 0, 0, 0};
  wb = viewer::AnalyseWhiteBalance(wide, 8, 1, 1, 12);
  EXPECT_EQ(wb.gainRed, 1.0);
}

class RgbAnalyse : public ViewerTest {
 protected:
  // A uniform RGB24 picture of the given colour as the displayed frame.
  void ShowColour(CMainFrame& frame, uint8_t red, uint8_t green, uint8_t blue) {
    NUVGRB_RawPixelInfo& info = frame.m_Image.PixelInfo;
    info.cameraData = {};
    info.cameraData.Width = 8;
    info.cameraData.Height = 4;
    info.cameraData.BitDepth = 24;
    NUVGRB_GetPredefinedTapConfig(1, &info.cameraData.TapConfig);
    // Where each raw byte lands, as the SDK unpacks it: one marked byte at a time.
    constexpr size_t kRaw = 8 * 4 * 8;
    std::vector<uint8_t> probe(kRaw), out(8 * 4 * 4);
    std::vector<uint8_t> colour(kRaw, 0);
    const uint8_t want[3] = {blue, green, red};
    for (size_t j = 0; j < kRaw; ++j) {
      std::fill(probe.begin(), probe.end(), 0);
      probe[j] = 1;
      uint64_t stride = 32;
      ASSERT_EQ(NUVGRB_UnpackRawPixelsEx(&info, probe.data(), out.data(), &stride, 4, nullptr), 0u);
      for (size_t o = 0; o < out.size(); ++o)
        if (out[o] == 1 && o % 4 < 3) colour[j] = want[o % 4];
    }
    frame.m_Image.pRaw = VirtualAlloc(nullptr, kRaw, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    frame.m_Image.RawSize = kRaw;
    memcpy(frame.m_Image.pRaw, colour.data(), kRaw);
  }
};

TEST_F(RgbAnalyse, MeansGiveTheGainsThatApplyTakes) {
  CMainFrame& frame = Open();
  CRGBControlDlg& rgb = frame.RGBControlDlg();
  ShowColour(frame, 100, 50, 25);
  // Gains already in the description do not colour the analysis.
  frame.m_Image.PixelInfo.RedGain = 3.0;
  tv::ui::DlgItem<QPushButton>(&rgb, 1124)->click();
  EXPECT_EQ(tv::ui::GetDlgItemTextW(&rgb, 1173), u"Mean RGB = {100, 50, 25}");
  EXPECT_EQ(tv::ui::GetDlgItemTextW(&rgb, 1174), u"1.000000");
  EXPECT_EQ(tv::ui::GetDlgItemTextW(&rgb, 1175), u"2.000000");
  EXPECT_EQ(tv::ui::GetDlgItemTextW(&rgb, 1176), u"4.000000");

  // "Unity" shows 1.0 but keeps the analysed gains for the next "Apply".
  tv::ui::DlgItem<QPushButton>(&rgb, 1182)->click();
  EXPECT_EQ(tv::ui::GetDlgItemTextW(&rgb, 1119), u"1.0000000");
  EXPECT_EQ(Packed(frame.m_Image.PixelInfo.RedGain), 1.0);
  tv::ui::DlgItem<QPushButton>(&rgb, 1055)->click();
  EXPECT_EQ(tv::ui::GetDlgItemTextW(&rgb, 1123), u"4.0000000");
  EXPECT_EQ(Packed(frame.m_Image.PixelInfo.RedGain), 1.0);
  EXPECT_EQ(Packed(frame.m_Image.PixelInfo.GreenGain), 2.0);
  EXPECT_EQ(Packed(frame.m_Image.PixelInfo.BlueGain), 4.0);
}

TEST_F(RgbAnalyse, ABlackChannelOrAMonochromePictureNeverGivesAnInfiniteGain) {
  CMainFrame& frame = Open();
  CRGBControlDlg& rgb = frame.RGBControlDlg();
  ShowColour(frame, 80, 40, 0);
  tv::ui::DlgItem<QPushButton>(&rgb, 1124)->click();
  tv::ui::DlgItem<QPushButton>(&rgb, 1055)->click();
  EXPECT_EQ(Packed(frame.m_Image.PixelInfo.BlueGain), 1.0);
  EXPECT_EQ(Packed(frame.m_Image.PixelInfo.GreenGain), 2.0);

  // Monochrome: nothing is analysed.
  frame.m_Image.PixelInfo.cameraData.BitDepth = 8;
  tv::ui::SetDlgItemTextW(&rgb, 1173, u"unchanged");
  tv::ui::DlgItem<QPushButton>(&rgb, 1124)->click();
  EXPECT_EQ(tv::ui::GetDlgItemTextW(&rgb, 1173), u"unchanged");
}

}  // namespace
}  // namespace viewertest
