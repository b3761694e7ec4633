// The hex pixel dump's cells and its link with the marked rectangle, and the idle
// overlay's bouncing steps.
#include <QDir>
#include <QPainter>
#include <QScrollBar>

#include "HexDumpDlg.h"
#include "Overlay.h"
#include "live_view_fixture.h"

namespace viewertest {
namespace {

struct CellCase {
  const char* name;
  uint32_t bitDepth;
  uint8_t bayer;
  bool coloration;
  uint16_t samples[3];  // blue, green, red display samples (monochrome: the first)
  const char16_t* text;
  const char16_t* tip;
  COLORREF background;
  COLORREF foreground;
};

const CellCase kCells[] = {
    {"Mono8Level200", 8, 0, false, {200}, u"C8", u"C8h = 200", RGB(200, 200, 200), RGB(0, 0, 0)},
    {"Mono8Level100",
     8,
     0,
     false,
     {100},
     u"64",
     u"64h = 100",
     RGB(100, 100, 100),
     RGB(255, 255, 255)},
    // The above colour of coloration is red in the dump's 3-byte palette.
    {"Mono12TopWithColoration",
     12,
     0,
     true,
     {4095},
     u"0FFF",
     u"0FFFh = 4095",
     RGB(255, 0, 0),
     RGB(0, 0, 0)},
    {"Bayer8Yellow",
     8,
     1,
     false,
     {0, 255, 255},
     u"R FF\nG FF\nB 00",
     u"Red: FFh = 255\nGreen: FFh = 255\nBlue: 00h = 0",
     RGB(255, 255, 0),
     RGB(0, 0, 0)},
    {"Bayer8DarkBlue",
     8,
     1,
     false,
     {128, 0, 0},
     u"R 00\nG 00\nB 80",
     u"Red: 00h = 0\nGreen: 00h = 0\nBlue: 80h = 128",
     RGB(0, 0, 128),
     RGB(255, 255, 255)},
    // Each 10-bit channel shifted right by 2 for the colours.
    {"Rgb30White",
     30,
     0,
     false,
     {1023, 1023, 1023},
     u"R 03FF\nG 03FF\nB 03FF",
     u"Red: 03FFh = 1023\nGreen: 03FFh = 1023\nBlue: 03FFh = 1023",
     RGB(255, 255, 255),
     RGB(0, 0, 0)},
};

class HexCells : public LiveViewTest, public ::testing::WithParamInterface<CellCase> {};

TEST_P(HexCells, ShowValueTipAndDisplayColours) {
  const CellCase& c = GetParam();
  TestFrame frame(4, 2, c.bitDepth);
  frame.image.PixelInfo.BayerPattern = c.bayer;
  CChildView view(nullptr, nullptr, &frame.image);
  viewer::TheDisplaySettings().bColor = c.coloration;
  view.RebuildPalette();
  CHexDumpDlg dump(&view);
  dump.OnInitDialog();
  EXPECT_EQ(dump.GridRows(), 3);
  EXPECT_EQ(dump.GridColumns(), 5);

  GV_DISPINFO empty;
  empty.row = 1;
  empty.col = 1;
  dump.GetCellInfo(&empty);  // no display pixels yet
  EXPECT_EQ(empty.crBkClr, RGB(0, 0, 0));
  EXPECT_EQ(empty.crFgClr, RGB(255, 255, 255));
  EXPECT_TRUE(empty.strTip.empty());

  // Pixel (2, 1) in display layout: 32-bit screen, colour in four samples.
  const bool colour = viewer::IsColourFrame(frame.image.PixelInfo);
  const size_t bytes = c.bitDepth > 8 && c.bitDepth != 24 ? 2 : 1;
  const size_t stride = 4 * (colour ? 4 : 1) * bytes;
  frame.image.Stride = stride;
  frame.image.pPixels = VirtualAlloc(nullptr, stride * 2, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  auto* px = static_cast<uint8_t*>(frame.image.pPixels) + stride + 2 * (colour ? 4 : 1) * bytes;
  for (int i = 0; i < (colour ? 3 : 1); ++i) {
    if (bytes == 2)
      std::memcpy(px + i * 2, &c.samples[i], 2);
    else
      px[i] = uint8_t(c.samples[i]);
  }
  GV_DISPINFO cell;
  cell.row = 2;
  cell.col = 3;
  cell.nFormat = DT_CENTER | DT_SINGLELINE;
  dump.GetCellInfo(&cell);
  EXPECT_EQ(cell.strText, c.text);
  EXPECT_EQ(cell.strTip, c.tip);
  EXPECT_EQ(cell.crBkClr, c.background);
  EXPECT_EQ(cell.crFgClr, c.foreground);
  EXPECT_EQ((cell.nFormat & DT_SINGLELINE) == 0, colour);

  GV_DISPINFO header;
  header.row = 0;
  header.col = 4;
  dump.GetCellInfo(&header);
  EXPECT_EQ(header.strText, u"4");
  EXPECT_EQ(header.weight, FW_BOLD);
}

INSTANTIATE_TEST_SUITE_P(Table, HexCells, ::testing::ValuesIn(kCells),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LiveViewTest, DraggingARectangleOpensTheDumpAndTheFrameOutlinesItsCells) {
  TestFrame frame(200, 100, 8);
  CChildView view(nullptr, nullptr, &frame.image);
  view.resize(400, 300);
  view.show();
  CImageReadyHint hint(&frame.image);
  view.OnUpdate(nullptr, 0, &hint);
  view.OnLButtonDown(QPoint(10, 20), Qt::LeftButton, Qt::NoModifier);
  view.OnMouseMove(QPoint(12, 22), Qt::LeftButton);
  view.OnLButtonUp(QPoint(12, 22), Qt::NoModifier);
  CHexDumpDlg* dump = view.HexDump();
  ASSERT_NE(dump, nullptr);
  EXPECT_TRUE(dump->isVisible());
  CGridCtrl* grid = dump->Grid();
  // The first corner is the first cell shown; the frame spans the fully visible cells.
  EXPECT_EQ(view.m_ptSelStart.x, 10);
  EXPECT_EQ(view.m_ptSelStart.y, 20);
  EXPECT_GE(view.m_ptSelEnd.x, 10);
  EXPECT_GE(view.m_ptSelEnd.y, 20);
  const int lastColumn = view.m_ptSelEnd.x;
  EXPECT_LE(grid->columnViewportPosition(lastColumn) + grid->columnWidth(lastColumn),
            grid->viewport()->width());

  view.Draw();
  const QImage& back = view.BackBuffer();
  EXPECT_EQ(back.pixel(9, 20) & 0xFFFFFF, 0xFFFF00u);  // left of the first marked pixel
  EXPECT_EQ(back.pixel(8, 20) & 0xFFFFFF, 0xFFFF00u);
  EXPECT_EQ(back.pixel(10, 20) & 0xFFFFFF, 0u);  // the pixel itself (level 0)

  // Closing the dump clears the frame; a plain click hides a shown dump.
  dump->close();
  EXPECT_FALSE(dump->isVisible());
  EXPECT_EQ(view.m_ptSelStart.x, -1);
  tv::ui::SendMessageW(&view, WM_COMMAND, ID_VIEW_HEXDUMP, 0);
  EXPECT_TRUE(dump->isVisible());
  EXPECT_NE(view.m_ptSelStart.x, -1);  // around the visible cells again
  view.m_ptSelStart = {-1, -1};
  view.OnLButtonDown(QPoint(5, 5), Qt::LeftButton, Qt::NoModifier);
  view.OnLButtonUp(QPoint(5, 5), Qt::NoModifier);
  EXPECT_FALSE(dump->isVisible());
}

TEST_F(LiveViewTest, OverlayExistsOnlyWhenEnabledAndBouncesInsideItsBounds) {
  EXPECT_EQ(ZntOverlayImage::FromProfile(), nullptr);
  WriteProfileInt(u"Overlay", u"IsEnable", 1);
  auto idle = ZntOverlayImage::FromProfile();
  ASSERT_NE(idle, nullptr);
  EXPECT_FALSE(idle->m_bStringEnable);  // exists but draws nothing
  EXPECT_FALSE(idle->m_bImageEnable);

  const QString bmp = QDir::temp().filePath(QStringLiteral("overlay-%1.bmp").arg(getpid()));
  QImage picture(30, 20, QImage::Format_RGB32);
  picture.fill(Qt::blue);
  ASSERT_TRUE(picture.save(bmp, "BMP"));
  WriteProfileInt(u"Overlay", u"IsStringEnable", 1);
  WriteProfileInt(u"Overlay", u"IsImageEnable", 1);
  tv::ui::AppProfile(u"Zentak", u"Tessaview Express")
      .WriteProfileString(u"Overlay", u"ImagePath", bmp.toStdU16String());
  auto o = ZntOverlayImage::FromProfile();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->m_nImageWidth, 30);
  EXPECT_EQ(o->m_nImageHeight, 20);
  EXPECT_EQ(o->m_strText1, QStringLiteral("Welcome to Zentak!"));
  EXPECT_EQ(o->m_nTextAlpha, 64);

  // Text: 2 left and 1 up per tick from (100, 200); the bitmap 2 right, 1 down.
  o->m_nTextWidth = 150;
  o->m_nText1Height = o->m_nText2Height = 20;
  o->m_rcBounds = {0, 0, 640, 480};
  o->Step();
  EXPECT_EQ(QPoint(o->m_nTextX, o->m_nTextY), QPoint(98, 199));
  EXPECT_EQ(QPoint(o->m_nImageX, o->m_nImageY), QPoint(102, 101));
  // At the left edge the direction turns and the position stays for that tick.
  o->m_nTextX = 1;
  o->Step();
  EXPECT_EQ(o->m_nTextX, 1);
  EXPECT_EQ(o->m_nTextDx, 2);
  o->Step();
  EXPECT_EQ(o->m_nTextX, 3);
  // At the bottom edge the bitmap turns upwards.
  o->m_nImageY = 460;
  o->Step();
  EXPECT_EQ(o->m_nImageY, 460);
  EXPECT_EQ(o->m_nImageDy, -1);
  // A bitmap larger than the bounds never moves.
  o->m_rcBounds = {0, 0, 20, 10};
  const QPoint at(o->m_nImageX, o->m_nImageY);
  for (int i = 0; i < 5; ++i) o->Step();
  EXPECT_EQ(QPoint(o->m_nImageX, o->m_nImageY), at);

  QImage target(640, 480, QImage::Format_RGB32);
  target.fill(Qt::black);
  {
    QPainter p(&target);
    o->Draw(p);
  }
  EXPECT_NE(target.pixel(at.x() + 5, at.y() + 5) & 0xFF, 0u);  // some blue shows through

  // A missing file: no bitmap.
  tv::ui::AppProfile(u"Zentak", u"Tessaview Express")
      .WriteProfileString(u"Overlay", u"ImagePath", u"/nonexistent/x.bmp");
  EXPECT_EQ(ZntOverlayImage::FromProfile()->m_nImageWidth, 0);
  QFile::remove(bmp);
}

}  // namespace
}  // namespace viewertest
