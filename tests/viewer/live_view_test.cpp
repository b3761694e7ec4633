// The live view against the stepped simulated card: what the back buffer shows at
// each zoom, the grid, the read-out panes, the 24-bit path, and the grab thread
// that never waits for a busy display.
#include <QAction>
#include <QBackingStore>
#include <QPaintEvent>
#include <QPainter>
#include <QTest>
#include <cmath>
#include <functional>
#include <vector>

#include "GraphView.h"
#include "GraphWnd.h"
#include "camera_pattern.h"
#include "core/CameraSetup.h"
#include "live_view_fixture.h"
#include "resource.h"

namespace viewertest {
namespace {

using tv::test::MonoPattern;

// The red, green and blue of a 32-bit pixel as stored, whatever its fourth byte (a
// premultiplied image's pixel() would scale them by it).
uint32_t Rgb(const QImage& image, int x, int y) {
  return reinterpret_cast<const uint32_t*>(image.constScanLine(y))[x] & 0xFFFFFFu;
}

class LiveViewCard : public LiveViewTest {
 protected:
  // The card's port-0 camera and the channel file agree on depth and colour.
  CMainFrame& OpenWith(uint32_t bitDepth, tv::cardsim::Bayer bayer = tv::cardsim::Bayer::kNone) {
    host_.Start(1, true, [&](tv::cardsim::CardSettings& s) {
      s.port[0].bitDepth = bitDepth;
      s.port[0].bayer = bayer;
    });
    viewer::CameraSetup setup;
    NUVGRB_RawPixelInfo pixels = viewer::DefaultPixelInfo();
    pixels.cameraData.Width = 64;
    pixels.cameraData.Height = 16;
    pixels.cameraData.BitDepth = bitDepth;
    pixels.BayerPattern = bayer != tv::cardsim::Bayer::kNone;
    pixels.BayerStart = 0;
    setup.Save(viewer::ChannelFilePath(0), pixels);
    CMainFrame& frame = Open();
    frame.resize(800, 600);
    frame.show();
    QCoreApplication::processEvents();
    return frame;
  }
  // Grabs one frame and waits until the view shows it; its camera frame number.
  uint16_t ShowOneFrame(CMainFrame& frame) {
    if (!frame.CameraParamsDlg().IsStartGrabChecked())
      tv::ui::SendMessageW(&frame, WM_COMMAND, ID_GRAB_SEQUENCE, 0);
    const uint16_t number = host_.Frame(0);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          return frame.m_Image.pPixels &&
                 frame.View()->GetPixelValue(0, 0) == int64_t(MonoPattern(0, 0, number));
        },
        30000));
    return number;
  }
  void Send(CMainFrame& frame, UINT id) { tv::ui::SendMessageW(&frame, WM_COMMAND, id, 0); }
};

TEST_F(LiveViewCard, ZoomOneShowsTheCameraPatternAndEveryZoomIsNearestNeighbour) {
  CMainFrame& frame = OpenWith(8);
  CChildView& view = *frame.View();
  const uint16_t number = ShowOneFrame(frame);
  view.Draw();
  const QImage& back = view.BackBuffer();
  ASSERT_GE(back.width(), 64);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 64; ++x)
      ASSERT_EQ(Rgb(back, x, y), MonoPattern(x, y, number) * 0x010101u) << x << "," << y;

  const struct {
    UINT command;
    double zoom;
  } zooms[] = {{ID_VIEW_ZOOM_25, 0.25},
               {ID_VIEW_ZOOM_50, 0.5},
               {ID_VIEW_ZOOM_200, 2},
               {ID_VIEW_ZOOM_400, 4}};
  for (const auto& z : zooms) {
    Send(frame, z.command);
    ASSERT_EQ(view.m_dZoom, z.zoom);
    EXPECT_TRUE(frame.Command(z.command)->isChecked());
    view.Draw();
    const QImage& zoomed = view.BackBuffer();
    const QPoint scroll = view.ScrollPosition();
    const QSize size = view.ZoomedImageSize();
    EXPECT_EQ(size, QSize(int(64 * z.zoom), int(16 * z.zoom)));
    for (int cy = 0; cy < std::min(zoomed.height(), size.height() - scroll.y()); ++cy)
      for (int cx = 0; cx < std::min(zoomed.width(), size.width() - scroll.x()); ++cx) {
        const int X = cx + scroll.x(), Y = cy + scroll.y();
        const auto sx = std::min(63u, uint32_t(std::floor((X + 0.5) / z.zoom)));
        const auto sy = std::min(15u, uint32_t(std::floor((Y + 0.5) / z.zoom)));
        ASSERT_EQ(Rgb(zoomed, cx, cy), MonoPattern(sx, sy, number) * 0x010101u)
            << "zoom " << z.zoom << " at " << X << "," << Y;
      }
  }
}

// Paint events a widget receives while it lives.
struct PaintCount : QObject {
  explicit PaintCount(QWidget* w) : widget(w) { w->installEventFilter(this); }
  ~PaintCount() override { widget->removeEventFilter(this); }
  bool eventFilter(QObject*, QEvent* e) override {
    count += e->type() == QEvent::Paint;
    return false;
  }
  QWidget* widget;
  int count = 0;
};

// With the grab stopped the picture still follows the display settings: the view
// repaints when they change.
struct PaletteChange {
  const char* name;
  void (*change)(CMainFrame& frame);
  void (*prepare)(CMainFrame& frame) = nullptr;  // before the frame comes
};

class LiveViewPalette : public LiveViewCard, public ::testing::WithParamInterface<PaletteChange> {};

TEST_P(LiveViewPalette, RepaintsTheStillPicture) {
  CMainFrame& frame = OpenWith(8);
  CChildView& view = *frame.View();
  if (GetParam().prepare) GetParam().prepare(frame);
  ShowOneFrame(frame);
  Send(frame, ID_GRAB_SEQUENCE);  // stopped: no frame comes to paint it
  ASSERT_FALSE(frame.CameraParamsDlg().IsStartGrabChecked());
  QCoreApplication::processEvents();
  const QImage before = view.viewport()->grab(QRect(0, 0, 64, 16)).toImage();
  PaintCount paints(view.viewport());
  GetParam().change(frame);
  QCoreApplication::processEvents();
  EXPECT_GT(paints.count, 0);
  EXPECT_NE(view.viewport()->grab(QRect(0, 0, 64, 16)).toImage(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, LiveViewPalette,
    ::testing::Values(
        PaletteChange{"ColorationMenu", [](CMainFrame& f) { f.Command(ID_COLORATION)->trigger(); }},
        PaletteChange{"StretchMenu",
                      [](CMainFrame& f) {
                        f.View()->m_nLowMarker = 20;
                        f.View()->m_nHighMarker = 40;
                        f.Command(ID_STRETCH)->trigger();
                      }},
        PaletteChange{"HistogramMarkerClick",
                      [](CMainFrame& f) {
                        // A right click in the middle of
                        // the plot: the high marker.
                        CHistoGraph& h = *f.View()->GraphView()->m_pHisto[0];
                        const RECT& P = h.m_rcPlot;
                        QTest::mouseClick(&h, Qt::RightButton, {},
                                          QPoint((P.left + P.right) / 2, (P.top + P.bottom) / 2));
                      },
                      [](CMainFrame& f) {
                        tv::ui::SendMessageW(f.View(), WM_COMMAND, ID_VIEW_HISTOGRAM, 0);
                        QCoreApplication::processEvents();
                        f.View()->GraphView()->m_pHisto[0]->m_btnMarkers->click();
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LiveViewCard, GridLinesOnlyFromZoomFourOnTheLeftAndTopEdgeOfEachPixel) {
  CMainFrame& frame = OpenWith(8);
  CChildView& view = *frame.View();
  const uint16_t number = ShowOneFrame(frame);
  Send(frame, ID_VIEW_ZOOM_200);
  EXPECT_FALSE(frame.Command(ID_VIEW_GRID)->isEnabled());
  Send(frame, ID_VIEW_GRID);
  EXPECT_FALSE(view.m_bGrid);

  Send(frame, ID_VIEW_ZOOM_400);
  EXPECT_TRUE(frame.Command(ID_VIEW_GRID)->isEnabled());
  Send(frame, ID_VIEW_GRID);
  EXPECT_TRUE(view.m_bGrid);
  EXPECT_TRUE(frame.Command(ID_VIEW_GRID)->isChecked());
  view.ScrollTo(QPoint(0, 0));
  view.Draw();
  const QImage& back = view.BackBuffer();
  const uint32_t grid = 0x000040;  // RGB(0, 0, 64)
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < std::min(256, back.width()); ++x) {
      const uint32_t expected =
          x % 4 == 0 || y % 4 == 0
              ? grid
              : MonoPattern(uint32_t(x / 4), uint32_t(y / 4), number) * 0x010101u;
      ASSERT_EQ(Rgb(back, x, y), expected) << x << "," << y;
    }
  // Nothing after the last row: the area below the image keeps the background.
  if (back.height() > 64) {
    EXPECT_NE(Rgb(back, 1, 64), grid);
  }
}

TEST_F(LiveViewCard, TenBitCameraHasAThousandLevelsAndReadsOutTheTenBitValue) {
  CMainFrame& frame = OpenWith(10);
  CChildView& view = *frame.View();
  const uint16_t number = ShowOneFrame(frame);
  EXPECT_EQ(view.m_Palette.Size(), 1024u);
  EXPECT_EQ(frame.m_Image.Stride, 128u);  // 16-bit words
  view.UpdateReadOut(QPoint(10, 5));
  const uint32_t v = MonoPattern(10, 5, number) << 2;
  EXPECT_EQ(frame.PaneText(ID_PANE_POSITION), QStringLiteral("11 x 6"));
  EXPECT_EQ(frame.PaneText(ID_PANE_VALUE), QString::number(v));
  // Outside the image the panes are empty.
  view.UpdateReadOut(QPoint(70, 5));
  EXPECT_EQ(frame.PaneText(ID_PANE_VALUE), QString());
  // The ramp through the 1024-level palette: level v shows grey ceil(v x 254 / 1023).
  view.Draw();
  const auto grey = uint32_t(std::ceil(v * 254.0 / 1023));
  EXPECT_EQ(Rgb(view.BackBuffer(), 10, 5), grey * 0x010101u);
}

TEST_F(LiveViewCard, BayerOnTheTwentyFourBitPathHasThreeBytesAPixel) {
  CChildView::SetScreenBitsPerPixel(24);
  CMainFrame& frame = OpenWith(8, tv::cardsim::Bayer::kRGGB);
  CChildView& view = *frame.View();
  ASSERT_EQ(view.m_nDisplayBpp, 24);
  tv::ui::SendMessageW(&frame, WM_COMMAND, ID_GRAB_SEQUENCE, 0);
  host_.Frame(0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return frame.m_Image.pPixels != nullptr; }, 30000));
  EXPECT_EQ(frame.m_Image.Stride, 64u * 3);
  view.Draw();
  const QImage& back = view.BackBuffer();
  for (const QPoint q : {QPoint(5, 5), QPoint(20, 9), QPoint(63, 15)}) {
    const auto* px = static_cast<const uint8_t*>(frame.m_Image.pPixels) +
                     size_t(q.y()) * frame.m_Image.Stride + size_t(q.x()) * 3;
    const uint32_t blue = px[0], green = px[1], red = px[2];
    EXPECT_EQ(view.GetPixelValue(q.x(), q.y()), int64_t(blue * 65536 + green * 256 + red));
    EXPECT_EQ(Rgb(back, q.x(), q.y()), red << 16 | green << 8 | blue);
    view.UpdateReadOut(q);
    EXPECT_EQ(frame.PaneText(ID_PANE_VALUE),
              QStringLiteral("(%1,%2,%3)").arg(red).arg(green).arg(blue));
  }
}

// The window is painted straight from the display pixels (8-bit colour at 1:1) or
// from the zoom buffer, with no back buffer between: what the window shows is the
// frame's colours, in the picture and only there, at every zoom and scroll position.
struct WindowPaintCase {
  const char* name;
  tv::cardsim::Bayer bayer;
  UINT zoom;
  QPoint scroll;
};

class LiveViewWindowPaint : public LiveViewCard,
                            public ::testing::WithParamInterface<WindowPaintCase> {};

TEST_P(LiveViewWindowPaint, ShowsTheFramesColoursAndTheBackgroundAroundThem) {
  const WindowPaintCase& c = GetParam();
  CMainFrame& frame = OpenWith(8, c.bayer);
  frame.resize(400, 300);
  CChildView& view = *frame.View();
  ShowOneFrame(frame);
  Send(frame, c.zoom);
  view.ScrollTo(c.scroll);
  ASSERT_EQ(view.m_nDisplayBpp, 32);
  // Painted into an image of each 32-bit layout a window's backing store has.
  QImage premultiplied(view.viewport()->size(), QImage::Format_ARGB32_Premultiplied);
  view.viewport()->render(&premultiplied);
  for (const QImage& shown : {view.viewport()->grab().toImage(), premultiplied}) {
    const QPoint scroll = view.ScrollPosition();
    const QSize zoomed = view.ZoomedImageSize();
    const uint32_t background = view.palette().color(QPalette::Button).rgb() & 0xFFFFFFu;
    for (int cy = 0; cy < shown.height(); ++cy)
      for (int cx = 0; cx < shown.width(); ++cx) {
        const int X = cx + scroll.x(), Y = cy + scroll.y();
        uint32_t expected = background;
        if (X < zoomed.width() && Y < zoomed.height()) {
          const double z = view.m_dZoom;
          const auto sx = std::min(63u, uint32_t(std::floor((X + 0.5) / z)));
          const auto sy = std::min(15u, uint32_t(std::floor((Y + 0.5) / z)));
          if (c.bayer == tv::cardsim::Bayer::kNone) {
            expected = uint32_t(view.GetPixelValue(int(sx), int(sy))) * 0x010101u;
          } else {
            const auto bgr = uint32_t(view.GetPixelValue(int(sx), int(sy)));  // blue, green, red
            expected = (bgr & 0xFF) << 16 | (bgr & 0xFF00) | bgr >> 16;
          }
        }
        ASSERT_EQ(Rgb(shown, cx, cy), expected) << shown.format() << " at " << X << "," << Y;
      }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LiveViewWindowPaint,
    ::testing::Values(
        // 1:1 colour is the display pixels themselves; the others go through the zoom buffer.
        WindowPaintCase{"BayerOneToOne", tv::cardsim::Bayer::kRGGB, ID_VIEW_ZOOM_100, {}},
        WindowPaintCase{
            "BayerZoomedScrolled", tv::cardsim::Bayer::kRGGB, ID_VIEW_ZOOM_400, {40, 20}},
        WindowPaintCase{"MonoOneToOne", tv::cardsim::Bayer::kNone, ID_VIEW_ZOOM_100, {}},
        WindowPaintCase{"MonoHalf", tv::cardsim::Bayer::kNone, ID_VIEW_ZOOM_50, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// An 8-bit Bayer picture at 1:1 is demosaiced straight into the image the view is
// painted on: byte for byte what the painter left there when it copied in the SDK's
// four-sample unpack, the read-out the same pixels. Odd sizes, every BayerStart,
// both 32-bit layouts a backing store has, the view painted at an offset into the
// image and into its window's own backing store, scrolled pictures larger than it.
struct MosaicPaintCase {
  const char* name;
  uint32_t width, height;
  uint8_t start;
  QPoint scroll;
};

class LiveViewMosaicPaint : public LiveViewTest,
                            public ::testing::WithParamInterface<MosaicPaintCase> {};

// Compares the rows of `rect` of two images byte for byte.
void ExpectSameBytes(const QImage& got, const QImage& want, const QRect& rect, const char* what) {
  for (int y = rect.top(); y <= rect.bottom(); ++y) {
    const uchar* g = got.constScanLine(y) + rect.left() * 4;
    const uchar* w = want.constScanLine(y) + rect.left() * 4;
    for (int i = 0; i < rect.width() * 4; ++i)
      ASSERT_EQ(g[i], w[i]) << what << " " << got.format() << " at " << rect.left() + i / 4 << ","
                            << y << " byte " << i % 4;
  }
}

TEST_P(LiveViewMosaicPaint, IsTheFourSampleUnpackCopiedIn) {
  const MosaicPaintCase& c = GetParam();
  TestFrame frame(c.width, c.height, 8);
  frame.image.PixelInfo.BayerPattern = 1;
  frame.image.PixelInfo.BayerStart = c.start;
  uint32_t seed = 12345;
  for (auto& b : frame.raw) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 23);
  CChildView view(nullptr, nullptr, &frame.image);
  view.resize(160, 120);
  view.show();
  QCoreApplication::processEvents();
  CImageReadyHint hint(&frame.image);
  view.OnUpdate(nullptr, 0, &hint);
  view.ScrollTo(c.scroll);
  ASSERT_EQ(view.ScrollPosition(), c.scroll);
  QCoreApplication::processEvents();

  // The plain path: the SDK's four-sample pixels in a zeroed buffer, copied in.
  const uint64_t stride = uint64_t(c.width) * 4;
  std::vector<uint8_t> words(stride * c.height, 0);
  uint64_t s = stride;
  ASSERT_EQ(
      NUVGRB_UnpackRawPixelsEx(&frame.image.PixelInfo, frame.raw.data(), words.data(), &s,
                               NUVGRB_UNPACK_FULL_DEPTH | NUVGRB_UNPACK_FOUR_CHANNELS, nullptr),
      NUVGRB_OK);
  const QImage plain(words.data(), int(c.width), int(c.height), qsizetype(stride),
                     QImage::Format_RGB32);
  const QSize client = view.viewport()->size();
  const QRect picture =
      QRect(-c.scroll, QSize(int(c.width), int(c.height))) & QRect(QPoint(0, 0), client);
  ASSERT_FALSE(picture.isEmpty());
  const auto copiedIn = [&](const QImage& painted, QPoint at) {
    QImage want = painted.copy();
    QPainter p(&want);
    p.setClipRect(picture.translated(at));
    p.drawImage(at - c.scroll, plain);
    return want;
  };
  const QPoint offset(5, 3);
  for (const QImage::Format format : {QImage::Format_RGB32, QImage::Format_ARGB32_Premultiplied}) {
    QImage painted(client + QSize(9, 7), format);
    painted.fill(QColor(10, 20, 30));
    view.viewport()->render(&painted, offset);
    ExpectSameBytes(painted, copiedIn(painted, offset), picture.translated(offset), "rendered");
  }
  view.OnUpdate(nullptr, 0, &hint);  // the next frame, into the window's own pixels
  auto* store = dynamic_cast<QImage*>(view.backingStore()->paintDevice());
  ASSERT_NE(store, nullptr);
  const QPoint origin = view.viewport()->mapTo(&view, QPoint(0, 0));
  ASSERT_NE(origin, QPoint(0, 0));
  ExpectSameBytes(*store, copiedIn(*store, origin), picture.translated(origin), "window");

  for (const QPoint q : {QPoint(0, 0), QPoint(int(c.width) - 1, int(c.height) - 1),
                         QPoint(int(c.width) / 2, 1), QPoint(1, int(c.height) / 2)}) {
    const uint8_t* w = words.data() + size_t(q.y()) * stride + size_t(q.x()) * 4;
    EXPECT_EQ(view.GetPixelValue(q.x(), q.y()), int64_t(w[0]) * 65536 + w[1] * 256 + w[2])
        << q.x() << "," << q.y();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LiveViewMosaicPaint,
    ::testing::Values(MosaicPaintCase{"Start0OddWidth", 37, 9, 0, {}},
                      MosaicPaintCase{"Start1OddSize", 63, 15, 1, {}},
                      MosaicPaintCase{"Start2ScrolledOddSize", 301, 203, 2, {17, 11}},
                      MosaicPaintCase{"Start3ScrolledOddWidth", 299, 204, 3, {40, 7}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LiveViewCard, FramesArrivingWhileTheDisplayIsHeldAreSkippedWithoutBlockingTheGrab) {
  CMainFrame& frame = OpenWith(8);
  tv::ui::SendMessageW(&frame, WM_COMMAND, ID_GRAB_SEQUENCE, 0);
  ASSERT_EQ(WaitForSingleObject(frame.m_DisplayMutex.Get(), 0), WAIT_OBJECT_0);
  // Three buffers: each frame after the third needs a buffer that the grab thread
  // gave back after its callback, which therefore returned while the lock was held.
  for (int i = 0; i < 8; ++i) host_.Frame(0);
  // Stopping joins the grab thread, so every callback of those frames has run.
  Send(frame, ID_GRAB_SEQUENCE);
  ASSERT_FALSE(frame.CameraParamsDlg().IsStartGrabChecked());
  QCoreApplication::processEvents();
  EXPECT_EQ(frame.m_Image.pRaw, nullptr);
  EXPECT_EQ(frame.m_Image.pPixels, nullptr);
  ReleaseMutex(frame.m_DisplayMutex.Get());
  QCoreApplication::processEvents();
  EXPECT_EQ(frame.m_Image.pPixels, nullptr);

  Send(frame, ID_GRAB_SEQUENCE);
  const uint16_t number = host_.Frame(0);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return frame.m_Image.pPixels && frame.View()->GetPixelValue(0, 0) == (number & 0xFF); },
      30000));
  EXPECT_EQ(frame.View()->GetPixelValue(1, 0), number >> 8);
}

// Runs a step inside a paint of the widget it watches.
class PaintHook : public QObject {
 public:
  std::function<void()> onPaint;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint && onPaint) onPaint();
    return false;
  }
};

uint16_t RawStamp(const DisplayImage& image) {
  const auto* raw = static_cast<const uint8_t*>(image.pRaw);
  return raw ? uint16_t(raw[0] | raw[1] << 8) : 0;
}

// The paint of a frame holds no lock the grab thread needs: the next frame, which
// the grab thread finishes with while that paint still runs, is handed over (never
// into the buffer being painted) and shown after it.
TEST_F(LiveViewCard, AFrameGrabbedWhileTheViewPaintsIsShownNextWithoutTouchingThePaintedOne) {
  CMainFrame& frame = OpenWith(8);
  CChildView& view = *frame.View();
  ShowOneFrame(frame);
  uint16_t painted = 0, during = 0;
  bool fired = false;
  PaintHook hook;
  hook.onPaint = [&] {
    // Only the paint of the frame grabbed below, in the step that shows it.
    if (fired || painted == 0 || RawStamp(frame.m_Image) != painted ||
        view.GetPixelValue(0, 0) != MonoPattern(0, 0, painted))
      return;
    fired = true;
    const uint32_t handled = frame.m_nFramesHandled;
    during = host_.Frame(0);
    EXPECT_TRUE(tv::test::WaitFor([&] { return frame.m_nFramesHandled != handled; }));
    EXPECT_EQ(RawStamp(frame.m_Image), painted);
  };
  view.viewport()->installEventFilter(&hook);
  painted = host_.Frame(0);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return fired && view.GetPixelValue(0, 0) == MonoPattern(0, 0, during) &&
               view.GetPixelValue(1, 0) == MonoPattern(1, 0, during);
      },
      10000));
  EXPECT_TRUE(fired);
  EXPECT_EQ(RawStamp(frame.m_Image), during);
  view.viewport()->removeEventFilter(&hook);
}

// A frame after the first repaints the picture only: the margins around it stay as
// they are, at 1:1 and zoomed, and the window holds the new picture.
TEST_F(LiveViewCard, ANextFrameRepaintsOnlyThePictureAndTheWindowHoldsIt) {
  CMainFrame& frame = OpenWith(8);
  CChildView& view = *frame.View();
  for (const auto& [zoom, picture] : {std::pair{ID_VIEW_ZOOM_100, QRect(0, 0, 64, 16)},
                                      std::pair{ID_VIEW_ZOOM_400, QRect(0, 0, 256, 64)}}) {
    Send(frame, zoom);
    ShowOneFrame(frame);
    QCoreApplication::processEvents();
    QRegion painted;
    struct Regions : QObject {
      QRegion* painted;
      bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) *painted += static_cast<QPaintEvent*>(e)->region();
        return false;
      }
    } regions;
    regions.painted = &painted;
    view.viewport()->installEventFilter(&regions);
    ShowOneFrame(frame);
    view.viewport()->removeEventFilter(&regions);
    EXPECT_EQ(painted, QRegion(picture)) << zoom;
    // The window's own pixels (its backing store, which the grey picture at 1:1 is
    // written into directly) show the new frame where the view lies.
    const auto* store = dynamic_cast<const QImage*>(frame.backingStore()->paintDevice());
    ASSERT_NE(store, nullptr);
    const QPoint origin = view.viewport()->mapTo(&frame, QPoint(0, 0));
    const int z = picture.width() / 64;
    for (int y = 0; y < picture.height(); ++y)
      for (int x = 0; x < picture.width(); ++x)
        ASSERT_EQ(store->pixel(origin + QPoint(x, y)) & 0xFFFFFFu,
                  uint32_t(view.GetPixelValue(x / z, y / z)) * 0x010101u)
            << zoom << " at " << x << "," << y;
  }
}

TEST_F(LiveViewCard, CameraChangeResetsTheViewToBlack) {
  CMainFrame& frame = OpenWith(8);
  CChildView& view = *frame.View();
  ShowOneFrame(frame);
  frame.CameraParamsDlg().SetHeight(8);
  ASSERT_TRUE(frame.ApplyCameraParams());
  EXPECT_EQ(frame.m_Image.pPixels, nullptr);
  EXPECT_EQ(view.GetPixelValue(0, 0), -1);
  view.Draw();
  EXPECT_EQ(Rgb(view.BackBuffer(), 3, 3), 0u);
  view.UpdateReadOut(QPoint(3, 3));
  EXPECT_EQ(frame.PaneText(ID_PANE_POSITION), QString());
}

// A geometry typed into the camera dialog whose frame the display cannot hold (64 K x
// 64 K bytes) is refused as a whole: the grab goes on with the camera in use, the view
// keeps its picture and the channel file its description.
TEST_F(LiveViewCard, RefusedGeometryChangesNothing) {
  CMainFrame& frame = OpenWith(8);
  CChildView& view = *frame.View();
  CCameraParamsDlg& dlg = frame.CameraParamsDlg();
  ShowOneFrame(frame);
  const NUVGRB_RawPixelInfo before = frame.m_Image.PixelInfo;
  for (const int id : {1020, 1026}) {
    QWidget* edit = tv::ui::GetDlgItem(&dlg, id);
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(edit, QStringLiteral("65536"));
  }
  QTest::mouseClick(tv::ui::GetDlgItem(&dlg, 1055), Qt::LeftButton);
  EXPECT_EQ(messages_, std::vector<std::u16string>{u"Invalid camera parameters."});
  const NUVGRB_CameraDataEx& now = frame.m_Image.PixelInfo.cameraData;
  EXPECT_EQ(now.Width, before.cameraData.Width);
  EXPECT_EQ(now.Height, before.cameraData.Height);
  EXPECT_EQ(now.BitDepth, before.cameraData.BitDepth);
  EXPECT_EQ(Packed(frame.m_Image.PixelInfo.LutLevels), Packed(before.LutLevels));
  NUVGRB_RawPixelInfo stored{};
  viewer::CameraSetup().Load(viewer::ChannelFilePath(0), &stored);
  EXPECT_EQ(stored.cameraData.Width, 64u);
  EXPECT_EQ(stored.cameraData.Height, 16u);
  ASSERT_TRUE(dlg.IsStartGrabChecked());
  const uint16_t number = ShowOneFrame(frame);
  EXPECT_EQ(view.GetPixelValue(63, 15), int64_t(MonoPattern(63, 15, number)));
  EXPECT_EQ(view.GetPixelValue(64, 0), -1);
  // Called directly, the refusal is its answer.
  messages_.clear();
  EXPECT_FALSE(frame.ApplyCameraParams());
  EXPECT_EQ(messages_, std::vector<std::u16string>{u"Invalid camera parameters."});
}

TEST_F(LiveViewCard, ZoomCommandsHaveTheirAcceleratorsAndStayBounded) {
  CMainFrame& frame = OpenWith(8);
  CChildView& view = *frame.View();
  const QList<QKeySequence> in = frame.Command(ID_VIEW_ZOOM_IN)->shortcuts();
  EXPECT_TRUE(in.contains(
      QKeySequence(QKeyCombination(Qt::ControlModifier | Qt::KeypadModifier, Qt::Key_Plus))));
  EXPECT_TRUE(in.contains(QKeySequence(Qt::CTRL | Qt::Key_Equal)));
  EXPECT_EQ(frame.Command(ID_VIEW_ZOOM_25)->shortcut(), QKeySequence(Qt::ALT | Qt::Key_4));
  EXPECT_EQ(frame.Command(ID_VIEW_FIT)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_0));
  EXPECT_EQ(frame.Command(ID_VIEW_GRID)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_G));
  EXPECT_EQ(frame.Command(ID_VIEW_HEXDUMP)->text(), QStringLiteral("He&x Pixel Dump"));

  for (int i = 0; i < 40; ++i) Send(frame, ID_VIEW_ZOOM_IN);
  EXPECT_EQ(view.m_dZoom, CChildView::kMaxZoom);
  for (int i = 0; i < 40; ++i) Send(frame, ID_VIEW_ZOOM_OUT);
  EXPECT_EQ(view.m_dZoom, CChildView::kMinZoom);
  Send(frame, ID_VIEW_ZOOM_100);
  EXPECT_TRUE(frame.Command(ID_VIEW_ZOOM_100)->isChecked());

  // Fit: the smaller of the two ratios; an image of no size leaves the zoom alone.
  Send(frame, ID_VIEW_FIT);
  const QSize client = view.viewport()->size();
  EXPECT_DOUBLE_EQ(view.m_dZoom, std::min(client.height() / 16.0, client.width() / 64.0));
  frame.m_Image.PixelInfo.cameraData.Width = 0;
  const double before = view.m_dZoom;
  Send(frame, ID_VIEW_FIT);
  EXPECT_EQ(view.m_dZoom, before);
  frame.m_Image.PixelInfo.cameraData.Width = 64;
}

// A frame the SDK cannot unpack never shows the previous frame's pixels as its own.
TEST_F(LiveViewTest, FrameThatCannotBeUnpackedLeavesNoOldPixels) {
  TestFrame frame(64, 16, 8);
  frame.Fill(100);
  CChildView view(nullptr, nullptr, &frame.image);
  CImageReadyHint hint(&frame.image);
  view.OnUpdate(nullptr, 0, &hint);
  ASSERT_EQ(view.GetPixelValue(3, 3), 100);
  frame.Fill(50);
  frame.image.PixelInfo.cameraData.TapConfig.Taps.Count = 0;  // refused by the SDK
  view.OnUpdate(nullptr, 0, &hint);
  EXPECT_EQ(view.GetPixelValue(3, 3), -1);
  view.Draw();
  EXPECT_EQ(view.BackBuffer().pixel(3, 3) & 0xFFFFFFu, 0u) << "black, not the old picture";
}

}  // namespace
}  // namespace viewertest
