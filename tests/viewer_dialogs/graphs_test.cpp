// The "Histogram" window: which tap histograms show, the histogram's counts and
// markers, the profiles' ranges, and what it keeps in "HistoFrame".
#include <QCheckBox>
#include <QFontMetrics>
#include <QScrollBar>
#include <QTest>
#include <cmath>
#include <cstring>

#include "GraphView.h"
#include "GraphWnd.h"
#include "live_view_fixture.h"
#include "resource.h"

namespace viewertest {
namespace {

class GraphsTest : public LiveViewTest {
 protected:
  // The histogram window of a view on `frame`, shown.
  CGraphView& OpenHistogram(CChildView& view) {
    tv::ui::SendMessageW(&view, WM_COMMAND, ID_VIEW_HISTOGRAM, 0);
    EXPECT_NE(view.m_pHistoFrame, nullptr);
    EXPECT_TRUE(view.m_pHistoFrame->isVisible());
    return *view.GraphView();
  }
};

struct TapCase {
  const char* name;
  uint32_t bitDepth;
  uint8_t tapConfig;
  bool shown[4];
  COLORREF colour[3];  // of the shown ones
};

const TapCase kTaps[] = {
    {"OneTap", 8, 1, {true, false, false, false}, {RGB(255, 255, 0)}},
    {"FourTaps",
     8,
     10,
     {true, true, true, true},
     {RGB(255, 255, 0), RGB(255, 255, 0), RGB(255, 255, 0)}},
    // One tap of an RGB camera: three bands of the tripled width, red, green, blue.
    {"RgbOneTap",
     24,
     1,
     {true, true, true, false},
     {RGB(255, 0, 0), RGB(0, 255, 0), RGB(0, 0, 255)}},
};

class TapHistograms : public GraphsTest, public ::testing::WithParamInterface<TapCase> {};

TEST_P(TapHistograms, ShowOneHistogramPerTap) {
  const TapCase& c = GetParam();
  TestFrame frame(64, 16, c.bitDepth, c.tapConfig);
  CChildView view(nullptr, nullptr, &frame.image);
  CGraphView& graphs = OpenHistogram(view);
  CImageReadyHint hint(&frame.image);
  view.OnUpdate(nullptr, 0, &hint);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(graphs.m_pHisto[i]->m_bShown, c.shown[i]) << i;
    EXPECT_EQ(graphs.m_pHisto[i]->height() > 0, c.shown[i]) << i;
    if (c.shown[i] && i < 3) {
      EXPECT_TRUE(graphs.m_pHisto[i]->m_bHasData);
      EXPECT_EQ(graphs.m_pHisto[i]->m_crData, c.colour[i]) << i;
    }
  }
  // The profiles stack below the shown histograms.
  int shown = 0;
  for (bool s : c.shown) shown += s;
  EXPECT_EQ(graphs.m_pHorzProfile->y(), graphs.m_pHisto[0]->height() * shown);
  EXPECT_EQ(graphs.m_pHisto[0]->m_strTitle, QStringLiteral("Histogram - Tap 1"));
  // The window's default 220 pixels are narrower than a graph: 300 by 225, scrolled.
  EXPECT_EQ(graphs.m_pHisto[0]->size(), QSize(300, 225));
  EXPECT_GT(graphs.horizontalScrollBar()->maximum(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, TapHistograms, ::testing::ValuesIn(kTaps),
                         [](const auto& info) { return std::string(info.param.name); });

// More taps in all than a tap configuration holds: the first four histograms show, each
// with the samples of its own tap, as four taps in all do (the SDK separates those).
// `link` is the order of one clock's samples on the link, repeated along the lines: a
// tap's digit, or '-' for the empty slot three unpacked taps leave. Tap t's samples carry
// the level 10 x t + 5, an empty slot 250; an RGB camera's histograms show its taps'
// samples from the last (red of the last tap) back.
struct ManyTapsCase {
  const char* name;
  uint32_t bitDepth;
  NUVGRB_TapConfig tapConfig;
  int taps;  // T in all
  const char* link;
};

const ManyTapsCase kManyTaps[] = {
    {"TwoChannelsOfFourTaps", 8, {{2, 0, 0, {0, 0}}, {4, 0, {0, 0, 0, 0}}}, 8, "01234567"},
    {"TwoChannelsOfTwoTenBitTaps", 10, {{2, 0, 0, {0, 0}}, {2, 0, {0, 0, 0, 0}}}, 4, "0123"},
    {"TwoChannelsOfFourTenBitTaps", 10, {{2, 0, 0, {0, 0}}, {4, 0, {0, 0, 0, 0}}}, 8, "01234567"},
    {"TwoChannelsOfThreeTaps", 8, {{2, 0, 0, {0, 0}}, {3, 0, {0, 0, 0, 0}}}, 6, "012-345-"},
    {"TwoChannelsOfThreeTenBitTaps", 10, {{2, 0, 0, {0, 0}}, {3, 0, {0, 0, 0, 0}}}, 6, "012-345-"},
    {"RgbTwoTaps", 24, {{1, 0, 0, {0, 0}}, {2, 0, {0, 0, 0, 0}}}, 6, "012345"},
};

class ManyTaps : public GraphsTest, public ::testing::WithParamInterface<ManyTapsCase> {};

TEST_P(ManyTaps, FirstFourHistogramsShowTheirOwnTaps) {
  const ManyTapsCase& c = GetParam();
  TestFrame frame(48, 16, c.bitDepth);
  frame.image.PixelInfo.cameraData.TapConfig = c.tapConfig;
  const size_t places = std::strlen(c.link);
  frame.raw.assign(frame.raw.size() / size_t(c.taps) * places, 0);  // empty places take room
  frame.image.pRaw = frame.raw.data();
  frame.image.RawSize = UINT32(frame.raw.size());
  const bool rgb = c.bitDepth >= 24;
  const size_t samples = frame.raw.size() / (frame.BitsPerSample() > 8 ? 2 : 1);
  for (size_t i = 0, s = 0; i < samples; ++i) {
    if (rgb && i % 4 == 3) continue;  // the spare sample of an RGB pixel
    const char tap = c.link[s++ % places];
    const auto level = uint16_t(tap == '-' ? 250 : 10 * (tap - '0') + 5);
    if (frame.BitsPerSample() > 8)
      std::memcpy(&frame.raw[i * 2], &level, 2);
    else
      frame.raw[i] = uint8_t(level);
  }
  CChildView view(nullptr, nullptr, &frame.image);
  CGraphView& graphs = OpenHistogram(view);
  CImageReadyHint hint(&frame.image);
  view.OnUpdate(nullptr, 0, &hint);
  const int perTap = 48 * (rgb ? 3 : 1) / c.taps * 16;
  for (int i = 0; i < 4; ++i) {
    const CHistoGraph& h = *graphs.m_pHisto[i];
    ASSERT_TRUE(h.m_bShown) << i;
    ASSERT_TRUE(h.m_bHasData) << i;
    EXPECT_GT(h.height(), 0) << i;
    const int level = 10 * (rgb ? c.taps - 1 - i : i) + 5;
    for (int j = 1; j < h.m_nLevels; ++j)
      ASSERT_EQ(h.m_pHist[size_t(j)], j == level ? viewer::LogCountValue(perTap) : 0)
          << "histogram " << i << " level " << j;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ManyTaps, ::testing::ValuesIn(kManyTaps),
                         [](const auto& info) { return std::string(info.param.name); });

// A frame that cannot be unpacked leaves no graph of the frame before as if it were its.
TEST_F(GraphsTest, FrameThatCannotBeUnpackedEmptiesTheGraphs) {
  TestFrame frame(64, 16, 8);
  frame.Fill(100);
  CChildView view(nullptr, nullptr, &frame.image);
  CGraphView& graphs = OpenHistogram(view);
  CImageReadyHint hint(&frame.image);
  view.OnUpdate(nullptr, 0, &hint);
  ASSERT_TRUE(graphs.m_pHisto[0]->m_bHasData);
  frame.image.PixelInfo.cameraData.TapConfig.Taps.Count = 0;  // refused by the SDK
  view.OnUpdate(nullptr, 0, &hint);
  EXPECT_FALSE(graphs.m_pHisto[0]->m_bHasData);
  EXPECT_FALSE(graphs.m_pHorzProfile->m_bHasData);
}

TEST_F(GraphsTest, SaturatedPixelsAreCountedInTheLastBinAndAboveTheHighMarker) {
  TestFrame frame(64, 16, 8);
  frame.Fill(255);
  for (int i = 0; i < 1000; ++i) frame.Set(uint32_t(i % 64), uint32_t(i / 64), 0);
  const int rest = 64 * 16 - 1000;
  CChildView view(nullptr, nullptr, &frame.image);
  viewer::DisplaySettings& s = viewer::TheDisplaySettings();
  CGraphView& graphs = OpenHistogram(view);
  s.s_nLimD[0] = 1;
  s.s_nLimB[0] = 200;
  CImageReadyHint hint(&frame.image);
  view.OnUpdate(nullptr, 0, &hint);
  const CHistoGraph& h = *graphs.m_pHisto[0];
  ASSERT_EQ(h.m_nLevels, 256);
  EXPECT_EQ(h.m_pHist[0], 1000);  // the first bin keeps its count
  EXPECT_EQ(h.m_pHist[255], viewer::LogCountValue(rest));
  for (int j = 1; j < 255; ++j) ASSERT_EQ(h.m_pHist[size_t(j)], 0) << j;
  EXPECT_EQ(h.m_nCountBelow, 1000);
  EXPECT_EQ(h.m_nCountAbove, rest);
  EXPECT_EQ(h.m_nXMax, 256);
  EXPECT_EQ(h.m_nYMax, 200);  // the top log value 124, raised to the next hundred
}

TEST_F(GraphsTest, ClicksSetTheMarkersAndARightClickLeftOfTheLowMarkerMeetsIt) {
  TestFrame frame(64, 16, 8);
  frame.Fill(100);
  CChildView view(nullptr, nullptr, &frame.image);
  viewer::DisplaySettings& s = viewer::TheDisplaySettings();
  s.bMarkers = true;
  WriteProfileInt(u"HistoFrame", u"bMarkers", 1);
  CGraphView& graphs = OpenHistogram(view);
  CImageReadyHint hint(&frame.image);
  view.OnUpdate(nullptr, 0, &hint);
  CHistoGraph& h = *graphs.m_pHisto[0];
  h.resize(700, 300);  // more pixels than levels
  h.Render();
  const RECT P = h.m_rcPlot;
  ASSERT_GT(P.right, P.left);
  auto at = [&](int level) {
    return QPoint(P.left + int(std::ceil(level * (P.right - P.left) / 256.0)),
                  (P.top + P.bottom) / 2);
  };
  h.OnRButtonUp(at(200));
  EXPECT_EQ(s.s_nLimB[0], 200);
  EXPECT_EQ(view.m_nHighMarker, 200);
  h.OnLButtonUp(at(100));
  EXPECT_EQ(s.s_nLimD[0], 100);
  EXPECT_EQ(view.m_nLowMarker, 100);
  // A low marker is never set above the high one.
  h.OnLButtonUp(at(220));
  EXPECT_EQ(s.s_nLimD[0], 200);
  h.OnLButtonUp(at(100));
  h.OnRButtonUp(at(50));
  EXPECT_EQ(s.s_nLimB[0], 100);
  EXPECT_EQ(view.m_nHighMarker, 100);
  // Outside the plot nothing moves.
  h.OnLButtonUp(QPoint(P.left - 5, P.top + 5));
  EXPECT_EQ(s.s_nLimD[0], 100);

  // "Markers" off: clicks still move the stored markers, the view keeps none.
  h.OnCheckBox(IDC_HISTO_MARKERS, false);
  EXPECT_EQ(view.m_nLowMarker, -1);
  h.OnRButtonUp(at(180));
  EXPECT_EQ(s.s_nLimB[0], 180);
  EXPECT_EQ(view.m_nHighMarker, -1);
}

TEST_F(GraphsTest, ExitWritesHistoFrameAndClosingTheHistogramKeepsTheMarkers) {
  host_.Start();
  CMainFrame& frame = Open();
  CChildView& view = *frame.View();
  tv::ui::SendMessageW(&frame, WM_COMMAND, ID_VIEW_HISTOGRAM, 0);
  ASSERT_NE(view.m_pHistoFrame, nullptr);
  EXPECT_TRUE(frame.Command(ID_VIEW_HISTOGRAM)->isChecked());
  viewer::DisplaySettings& s = viewer::TheDisplaySettings();
  s.s_nLimD[0] = 12;
  s.s_nLimB[0] = 34;
  s.bColor = true;
  view.m_pHistoFrame->move(40, 50);
  // The user closes the window: it goes, and the next command makes a new one.
  view.m_pHistoFrame->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(view.m_pHistoFrame, nullptr);
  EXPECT_EQ(ProfileInt(u"HistoFrame", u"left"), 40);
  EXPECT_EQ(ProfileInt(u"HistoFrame", u"top"), 50);
  EXPECT_EQ(ProfileInt(u"HistoFrame", u"s_nLimB_0"), 34);
  Close();
  EXPECT_EQ(ProfileInt(u"HistoFrame", u"s_nLimD_0"), 12);
  EXPECT_EQ(ProfileInt(u"HistoFrame", u"s_nLimB_0"), 34);
  EXPECT_EQ(ProfileInt(u"HistoFrame", u"bColor"), 1);
  EXPECT_EQ(ProfileInt(u"HistoFrame", u"bMarkers"), 0);
}

// Closed and opened again, the window comes back at the place and size it had, under a
// window manager that draws a frame around it too.
TEST_F(GraphsTest, ReopenedWindowKeepsItsPlaceAndSize) {
  TestFrame frame(64, 16, 8);
  CChildView view(nullptr, nullptr, &frame.image);
  OpenHistogram(view);
  QWidget* window = view.m_pHistoFrame;
  QCoreApplication::processEvents();
  window->move(40, 50);
  window->resize(330, 420);
  QCoreApplication::processEvents();
  const QRect frameRect = window->frameGeometry();
  const QSize client = window->size();
  for (int i = 0; i < 3; ++i) {
    window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(view.m_pHistoFrame, nullptr);
    OpenHistogram(view);
    window = view.m_pHistoFrame;
    QCoreApplication::processEvents();
    EXPECT_EQ(window->frameGeometry(), frameRect) << "reopened " << i + 1 << " times";
    EXPECT_EQ(window->size(), client) << "reopened " << i + 1 << " times";
  }
}

// The first histogram's check boxes and their labels are whole and in view at the
// window's default size, 220 pixels wide (narrower than the graph): each label as
// wide and high as its text, none over another, none past the window's edge.
TEST_F(GraphsTest, CheckBoxesAndTheirLabelsFitTheWindowsDefaultSize) {
  TestFrame frame(64, 16, 8, 1);
  CChildView view(nullptr, nullptr, &frame.image);
  CGraphView& graphs = OpenHistogram(view);
  ASSERT_EQ(view.m_pHistoFrame->width(), 220);
  CHistoGraph& first = *graphs.m_pHisto[0];
  QFont arial(QStringLiteral("Arial"));
  arial.setPixelSize(11);
  const QFontMetrics metrics(arial);
  const QRect visible = graphs.viewport()->rect();
  auto inView = [&](const QRect& r) {
    return QRect(first.mapTo(graphs.viewport(), r.topLeft()), r.size());
  };
  const struct {
    QCheckBox* box;
    QRect label;
    QString text;
  } items[] = {
      {first.m_btnColor, first.m_rcColorLabel, QStringLiteral("Colorization")},
      {first.m_btnMarkers, first.m_rcMarkersLabel, QStringLiteral("Markers")},
      {first.m_btnStretch, first.m_rcStretchLabel, QStringLiteral("Stretch between markers")}};
  std::vector<QRect> taken;
  for (const auto& item : items) {
    const std::string name = item.text.toStdString();
    ASSERT_NE(item.box, nullptr) << name;
    EXPECT_TRUE(item.box->isVisible()) << name;
    EXPECT_TRUE(item.box->size().expandedTo(item.box->sizeHint()) == item.box->size()) << name;
    EXPECT_GE(item.label.width(), metrics.horizontalAdvance(item.text)) << name;
    EXPECT_GE(item.label.height(), metrics.height()) << name;
    for (const QRect& r : {item.box->geometry(), item.label}) {
      EXPECT_TRUE(visible.contains(inView(r))) << name;
      for (const QRect& other : taken) EXPECT_FALSE(r.intersects(other)) << name;
    }
    taken.push_back(item.box->geometry());
    taken.push_back(item.label);
  }
}

TEST_F(GraphsTest, StretchAndColorationCommandsFollowTheHistogramBoxes) {
  TestFrame frame(64, 16, 8);
  CChildView view(nullptr, nullptr, &frame.image);
  CGraphView& graphs = OpenHistogram(view);
  CHistoGraph& first = *graphs.m_pHisto[0];
  tv::ui::SendMessageW(&view, WM_COMMAND, ID_VIEW_COLORATION, 0);
  EXPECT_TRUE(viewer::TheDisplaySettings().bColor);
  EXPECT_TRUE(first.m_btnColor->isChecked());
  EXPECT_EQ(view.m_Palette.p32[0], 0x00FF00u);
  first.m_btnStretch->setChecked(true);
  EXPECT_TRUE(viewer::TheDisplaySettings().bAdjust);
}

TEST_F(GraphsTest, ProfilesAutoRangeAndFallBackToAveragesOutsideTheFrame) {
  TestFrame frame(65, 16, 8);
  frame.Fill(100);
  for (uint32_t y = 0; y < 16; ++y) frame.Set(64, y, 250);  // the odd last column
  CChildView view(nullptr, nullptr, &frame.image);
  CImageReadyHint hint(&frame.image);
  view.OnUpdate(nullptr, 0, &hint);
  CDisplayWindowGraph horizontal(nullptr);
  horizontal.m_nPosition = 16;  // beyond the height: column averages
  horizontal.ComputeHorizontalProfile(&frame.image);
  ASSERT_TRUE(horizontal.m_bHasData);
  EXPECT_EQ(horizontal.m_nCount, 65);
  EXPECT_EQ(horizontal.m_pProfile[0], 100u);
  EXPECT_EQ(horizontal.m_pProfile[64], 250u);
  EXPECT_EQ(horizontal.m_nAvgTap1, 100);  // the last column is left out
  EXPECT_EQ(horizontal.m_nAvgTap2, 100);
  EXPECT_EQ(horizontal.m_nXMax, 64);

  CDisplayWindowGraph vertical(nullptr);
  vertical.ComputeVerticalProfile(&frame.image);
  EXPECT_EQ(vertical.m_nAvgTap1, -1);
  // A flat frame of 100: margin 0, the top raised a full step of 20.
  frame.Fill(100);
  view.OnUpdate(nullptr, 0, &hint);
  CDisplayWindowGraph flat(nullptr);
  flat.ComputeVerticalProfile(&frame.image);
  EXPECT_EQ(flat.m_nYMin, 100);
  EXPECT_EQ(flat.m_nYMax, 120);
  flat.resize(320, 240);
  flat.Render();  // scales a flat range without dividing by zero

  // A one-pixel-wide frame has no halves: both means 0, no division by zero.
  TestFrame thin(1, 4, 8);
  thin.Fill(7);
  CChildView thinView(nullptr, nullptr, &thin.image);
  CImageReadyHint thinHint(&thin.image);
  thinView.OnUpdate(nullptr, 0, &thinHint);
  CDisplayWindowGraph narrow(nullptr);
  narrow.ComputeHorizontalProfile(&thin.image);
  EXPECT_EQ(narrow.m_nAvgTap1, 0);
  EXPECT_EQ(narrow.m_nAvgTap2, 0);
  narrow.resize(320, 240);
  narrow.Render();
  narrow.ComputeHorizontalProfile(nullptr);
  EXPECT_FALSE(narrow.m_bHasData);
}

TEST_F(GraphsTest, GraphScalingSkipsEmptyPlotsAndEmptyRanges) {
  CHistoGraph h(nullptr, 0);
  h.m_bHasData = true;
  h.m_pHist.assign(4, 0);
  h.m_pLevels = {0, 1, 2, 3, 4};
  h.m_nXMax = h.m_nXMin = 0;
  h.m_nYMax = h.m_nYMin = 0;
  for (const QSize size : {QSize(10, 10), QSize(320, 240)}) {
    h.resize(size);
    h.Render();
    EXPECT_EQ(h.m_dXScale, 1.0);
  }
}

}  // namespace
}  // namespace viewertest

namespace viewertest {
namespace {

TEST_F(GraphsTest, PlainClickSetsTheProfilesToItsRowAndColumnAndCtrlClickToAverages) {
  TestFrame frame(64, 16, 8);
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 64; ++x) frame.Set(x, y, x + 10 * y);
  CChildView view(nullptr, nullptr, &frame.image);
  view.resize(300, 200);
  CGraphView& graphs = OpenHistogram(view);
  CImageReadyHint hint(&frame.image);
  view.OnUpdate(nullptr, 0, &hint);
  view.OnLButtonDown(QPoint(5, 3), Qt::LeftButton, Qt::NoModifier);
  view.OnLButtonUp(QPoint(5, 3), Qt::NoModifier);
  EXPECT_EQ(graphs.m_pHorzProfile->m_nPosition, 3);
  EXPECT_EQ(graphs.m_pVertProfile->m_nPosition, 5);
  EXPECT_EQ(graphs.m_pHorzProfile->m_pProfile[7], 7u + 30u);  // row 3
  EXPECT_EQ(graphs.m_pVertProfile->m_pProfile[2], 5u + 20u);  // column 5
  EXPECT_EQ(view.m_ptSelEnd.x, -1);                           // a click marks nothing

  view.OnLButtonUp(QPoint(5, 3), Qt::ControlModifier);
  EXPECT_EQ(graphs.m_pHorzProfile->m_nPosition, -1);
  EXPECT_EQ(graphs.m_pHorzProfile->m_pProfile[7], 7u + 75u);  // the column's mean
  // Beyond the image's bottom edge: the row is outside the frame, so averages.
  view.OnLButtonUp(QPoint(5, 100), Qt::NoModifier);
  EXPECT_EQ(graphs.m_pHorzProfile->m_pProfile[7], 7u + 75u);
}

TEST_F(GraphsTest, ADepthChangeRebuildsThePaletteForTheNewLevels) {
  TestFrame frame(64, 16, 10);
  frame.image.PixelInfo.cameraData.BitDepth = 8;
  CChildView view(nullptr, nullptr, &frame.image);
  CImageReadyHint hint(&frame.image);
  view.OnUpdate(nullptr, 0, &hint);
  EXPECT_EQ(view.m_Palette.Size(), 256u);
  view.OnUpdate(nullptr, 0, nullptr);  // the frame's camera changes
  frame.image.PixelInfo.cameraData.BitDepth = 10;
  view.OnUpdate(nullptr, 0, &hint);
  EXPECT_EQ(view.m_Palette.Size(), 1024u);
  frame.Set(3, 2, 1023);
  view.OnUpdate(nullptr, 0, &hint);
  EXPECT_EQ(view.GetPixelValue(3, 2), 1023);
}

}  // namespace
}  // namespace viewertest
