/*
 * Draws the profile and histogram graphs into an off-screen image and turns clicks and check boxes
 * on the first histogram into display settings. A Compute call stores an image's numbers and
 * widens or keeps the axis range; the next paint goes through Render, which asks the derived class
 * for legend, data and axes in a fixed order. The scales are worked out afresh in each Render,
 * between the legend and the data, so the mapping from values to pixels holds only from then on.
 * Histograms share the display settings in memory with the live view, which they find by walking
 * up their parents.
 */
#include "GraphWnd.h"

#include <windows.h>

#include <QCheckBox>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <algorithm>
#include <climits>
#include <cmath>

#include "ChildView.h"
#include "GraphView.h"
#include "MainFrm.h"
#include "dialogs/ViewerProfile.h"
#include "imaging/ippi.h"

namespace {

// A COLORREF keeps red in its lowest byte, so RGB(255, 255, 0) is 0x00FFFF and comes out as
// yellow.
QColor Q(COLORREF c) {
  return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF));
}

// A RECT ends one past its last pixel while a QRect made of two points includes both, hence the
// minus one on right and bottom.
QRect ToQRect(const RECT& r) {
  return QRect(QPoint(r.left, r.top), QPoint(r.right - 1, r.bottom - 1));
}

// The size is in pixels, not points, so that text keeps fitting the fixed pixel margins used
// throughout.
QFont Arial(int pixels) {
  QFont font(QStringLiteral("Arial"));
  font.setPixelSize(pixels);
  return font;
}

// A frame drawn as GDI's Rectangle with a hollow brush: on the rectangle's edge.
void Frame(QPainter& dc, const RECT& r, COLORREF colour) {
  dc.setPen(QPen(Q(colour), 0));
  dc.setBrush(Qt::NoBrush);
  // A stroked QRect covers one pixel more than its size.
  dc.drawRect(QRect(r.left, r.top, r.right - r.left - 1, r.bottom - r.top - 1));
}

// The first step of 0.001 x 1, 2, 5, 10 ... whose pixels pass the tests.
double TickStep(double scale, double first, double limit) {
  // Scale is units per pixel, so step / scale is the gap between ticks. With 1000 units on 400
  // pixels the scale is 2.5: a step of 10 gives 4 pixels and fails, 100 gives 40, passes a first
  // of 22.5 and is returned.
  double step = 0.001;
  for (;;) {
    if (step / scale > first) return step;
    if (2 * step / scale > 125) return 2 * step;
    if (5 * step / scale > 125) return 5 * step;
    step *= 10;
    // Ends the search once the step reaches the limit, however coarse the scale is.
    if (!(step < limit)) return step;
  }
}

// The value raised to the next multiple of step (a multiple gains a full step);
// 0 stays 0.
int64_t RaiseToStep(int64_t v, int64_t step) {
  if (v == 0) return 0;
  // With a step of 20, 95 becomes 100 and 100 becomes 120, so a peak stays below the top of its
  // axis.
  return (v / step + 1) * step;
}

// Axis limits and counts are worked out in 64 bits; clamping before the cast keeps a large value
// from wrapping to a negative one.
int Saturate(int64_t v) {
  return int(std::clamp<int64_t>(v, INT_MIN, INT_MAX));
}

}  // namespace

CGraphWnd::CGraphWnd(CGraphView* view, QWidget* parent) : QWidget(parent), m_pGraphView(view) {
  setObjectName(QString::number(IDC_GRAPH));
  // Qt need not clear the background, because paintEvent covers the whole widget with the raster.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setGeometry(0, 0, 100, 100);
}

// The comparison uses m_bShown rather than the widget's visibility, as a child of a hidden window
// is not visible either. CGraphView::Layout reads the same flag to stack the graphs, so a caller
// that changes it has to run Layout afterwards.
void CGraphWnd::ShowGraph(bool show) {
  if (show == m_bShown) return;
  m_bShown = show;
  setVisible(show);
}

// The result tells PlotRect whether to leave room for a legend line; without one the plot starts 9
// pixels higher.
bool CGraphWnd::DrawLegend(QPainter&, const RECT&) {
  return false;
}

void CGraphWnd::DrawData(QPainter&, const RECT&) {}

// The offset is m_nXMin already divided by the scale, so the minimum lands on plot.left. With a
// scale of 2, a minimum of 0 and the plot at 59, x = 100 lands on 59 + 50 = 109.
int CGraphWnd::MapX(double x, const RECT& plot) const {
  return plot.left + int(x / m_dXScale - m_dXOffset);
}

// Pixels count downwards, so the value is taken off the bottom: m_nYMin lands on plot.bottom, one
// row below the last plot row, and larger values lie higher.
int CGraphWnd::MapY(double y, const RECT& plot) const {
  return plot.bottom - int(y / m_dYScale - m_dYOffset);
}

// The left margin holds the y labels, the bottom one the tick labels and the axis title. A 300 x
// 225 widget with a legend and no buttons gets a plot from (59, 21) to (273, 201).
RECT CGraphWnd::PlotRect(const RECT& R, bool legend) const {
  const int M = GetTopMargin();
  return RECT{R.left + 59, R.top + M + (legend ? 21 : 12), R.right - 27, R.bottom - 24};
}

// An empty plot or range leaves that axis's scale as it was, which avoids a division by zero. The
// range is taken in doubles because the starting limits, INT_MAX and INT_MIN, would overflow an
// int subtraction.
void CGraphWnd::ComputeScale(const RECT& P) {
  const int w = P.right - P.left, h = P.bottom - P.top;
  const double xRange = double(m_nXMax) - double(m_nXMin);
  const double yRange = double(m_nYMax) - double(m_nYMin);
  if (w > 0 && xRange > 0) {
    m_dXScale = xRange / w;
    m_dXStep = TickStep(m_dXScale, 22.5, 1000);
    m_dXOffset = m_nXMin / m_dXScale;
  }
  if (h > 0 && yRange > 0) {
    m_dYScale = yRange / h;
    m_dYStep = TickStep(m_dYScale, 27, 100000);
    m_dYOffset = m_nYMin / m_dYScale;
  }
}

void CGraphWnd::DrawXTicks(QPainter& dc, const RECT& P) {
  // A step of zero would keep the loop below from ever ending.
  if (!(m_dXStep > 0)) return;
  for (double x = m_nXMin; x <= m_nXMax; x += m_dXStep) {
    const int px = MapX(x, P);
    dc.drawLine(px, P.top, px, P.top + 3);
    dc.drawLine(px, P.bottom - 1, px, P.bottom - 4);
    dc.drawText(QRect(QPoint(px - 25, P.bottom), QPoint(px + 24, P.bottom + 8)),
                Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine, QString::number(int(x)));
  }
}

// Runs after DrawData, so the ticks lie over the curve or the bars.
void CGraphWnd::DrawAxes(QPainter& dc, const RECT& P) {
  if (!m_bHasData) return;
  dc.setFont(Arial(9));
  dc.setPen(QPen(Q(m_crAxes), 0));
  DrawXTicks(dc, P);
  if (!(m_dYStep > 0)) return;
  // Enough decimals to tell neighbouring labels apart: for a step of 0.05 the logarithm is about
  // -1.3, which rounds up to 2 places.
  const int decimals = m_dYStep < 1 ? int(std::ceil(std::fabs(std::log10(m_dYStep)))) : 0;
  for (double y = m_nYMin; y <= m_nYMax; y += m_dYStep) {
    const int py = MapY(y, P);
    dc.drawLine(P.left, py, P.left + 3, py);
    dc.drawLine(P.right - 1, py, P.right - 4, py);
    const QString label =
        m_dYStep < 1 ? QString::number(y, 'f', decimals) : QString::number(int(y));
    dc.drawText(QRect(QPoint(P.left - 50, py - 9), QPoint(P.left - 3, py + 8)),
                Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, label);
  }
}

void CGraphWnd::DrawNoData(QPainter& dc, const RECT& P) {
  dc.setFont(Arial(9));
  dc.setPen(Q(m_crText));
  dc.drawText(ToQRect(P), Qt::AlignCenter | Qt::TextSingleLine, QStringLiteral("NO DATA"));
}

// The order matters: the legend decides the plot's top, the plot's size decides the scales, and
// both data and axes are drawn with those scales. The returned image is the member itself and is
// replaced by the next call; a widget without area yields a null image.
const QImage& CGraphWnd::Render() {
  const RECT R{0, 0, width(), height()};
  if (R.right <= 0 || R.bottom <= 0) {
    m_Raster = QImage();
    return m_Raster;
  }
  m_Raster = QImage(width(), height(), QImage::Format_RGB32);
  m_Raster.fill(Qt::black);
  QPainter dc(&m_Raster);
  Frame(dc, R, m_crFrame);
  dc.setFont(Arial(9));
  const int M = GetTopMargin();
  // The part below the check boxes; title, axis titles and legend are placed in it, so the buttons
  // push all of them down together.
  const RECT T{R.left, R.top + M, R.right, R.bottom};
  if (M) Frame(dc, T, m_crFrame);
  dc.setPen(Q(m_crText));
  dc.drawText(ToQRect(T), Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine, m_strTitle);
  dc.drawText(ToQRect(T), Qt::AlignHCenter | Qt::AlignBottom | Qt::TextSingleLine, m_strXLabel);
  dc.save();
  // The origin moves to the middle of the left edge before the quarter turn, so a rectangle
  // centred on it, as long as T is high, centres the y title along that edge. The save and restore
  // keep the later drawing upright.
  dc.translate(T.left, (T.top + T.bottom) / 2);
  dc.rotate(-90);
  dc.drawText(QRect(-(T.bottom - T.top) / 2, 0, T.bottom - T.top, 12),
              Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine, m_strYLabel);
  dc.restore();
  const RECT legend{T.left + 118, T.top + 9, T.right - 81, T.bottom - 24};
  const bool L = DrawLegend(dc, legend);
  const RECT P = PlotRect(R, L);
  ComputeScale(P);
  DrawData(dc, P);
  DrawAxes(dc, P);
  return m_Raster;
}

void CGraphWnd::paintEvent(QPaintEvent*) {
  Render();
  QPainter p(this);
  if (!m_Raster.isNull()) p.drawImage(0, 0, m_Raster);
}

// ---- Profiles --------------------------------------------------------------------

CDisplayWindowGraph::CDisplayWindowGraph(CGraphView* view, QWidget* parent)
    : CGraphWnd(view, parent) {
  // An inverted range stands for none yet: ComputeScale skips it, and the first data fail
  // AutoRange's test and so set a real range.
  m_nXMin = m_nYMin = INT_MAX;
  m_nXMax = m_nYMax = INT_MIN;
}

void CDisplayWindowGraph::ComputeHorizontalProfile(const DisplayImage* image) {
  ComputeProfile(image, true);
}

void CDisplayWindowGraph::ComputeVerticalProfile(const DisplayImage* image) {
  ComputeProfile(image, false);
}

// Stores one value for each column (horizontal) or each row (vertical), taken from the single line
// m_nPosition or averaged across the image. Without pixels only the data flag is cleared, and the
// axis range stays for the next image.
void CDisplayWindowGraph::ComputeProfile(const DisplayImage* image, bool horizontal) {
  if (!image || !image->pPixels) {
    m_bHasData = false;
    return;
  }
  const uint32_t W = image->PixelInfo.cameraData.Width, H = image->PixelInfo.cameraData.Height;
  const bool bytes = image->PixelInfo.cameraData.BitDepth == 8;
  const auto* base = static_cast<const uint8_t*>(image->pPixels);
  auto at = [&](uint32_t x, uint32_t y) -> uint32_t {
    // Rows are found through Stride, in bytes, since they may be padded; the cast to 16 bits comes
    // only after the row is found.
    const uint8_t* row = base + size_t(y) * image->Stride;
    return bytes ? row[x] : reinterpret_cast<const uint16_t*>(row)[x];
  };
  const uint32_t count = horizontal ? W : H, across = horizontal ? H : W;
  m_pProfile.assign(count, 0);
  m_nCount = int(std::min<uint32_t>(count, INT_MAX));
  // -1 asks for the average, and so does a position outside the image, such as row 900 kept from a
  // larger frame when the new one has 480.
  const bool average = m_nPosition < 0 || uint32_t(m_nPosition) >= across;
  for (uint32_t i = 0; i < count; ++i) {
    if (!average) {
      m_pProfile[i] = horizontal ? at(i, uint32_t(m_nPosition)) : at(uint32_t(m_nPosition), i);
      continue;
    }
    uint64_t sum = 0;
    for (uint32_t j = 0; j < across; ++j) sum += horizontal ? at(i, j) : at(j, i);
    m_pProfile[i] = across ? uint32_t(sum / across) : 0;
  }
  if (horizontal) {
    // Two halves of W / 2 columns; an odd width leaves the last column out.
    const uint32_t half = W / 2;
    // 64 bits, because half an image of 16-bit samples soon exceeds a 32-bit sum. The averages
    // cover the whole height even when the profile shows a single row.
    uint64_t left = 0, right = 0;
    for (uint32_t y = 0; y < H; ++y)
      for (uint32_t x = 0; x < half; ++x) {
        left += at(x, y);
        right += at(half + x, y);
      }
    const uint64_t n = uint64_t(half) * H;
    m_nAvgTap1 = n ? int(left / n) : 0;
    m_nAvgTap2 = n ? int(right / n) : 0;
  } else {
    // -1 in both makes DrawLegend leave the averages out.
    m_nAvgTap1 = m_nAvgTap2 = -1;
  }
  AutoRange();
  m_bHasData = true;
}

// Keeps the y range while the data fit and the peak lies in its upper half, so the axis does not
// jump with each frame. In a range of 0 to 200 a peak of 120 changes nothing. Values from 30 to 90
// fall below the half: the margin of 15 gives 15 to 105, the step is 20, and the new range is 0 to
// 120.
void CDisplayWindowGraph::AutoRange() {
  // An empty profile has no minimum or maximum to dereference.
  if (m_pProfile.empty()) return;
  const auto [mn, mx] = std::minmax_element(m_pProfile.begin(), m_pProfile.end());
  const int64_t lo = *mn, hi = *mx;
  const int64_t yMin = m_nYMin, yMax = m_nYMax;
  if (!(yMin <= lo && hi <= yMax && yMax - (yMax - yMin) / 2 <= hi)) {
    const float margin = float(hi - lo) * 0.25f;
    int64_t newMin = std::max<int64_t>(0, int64_t(float(lo) - margin));
    int64_t newMax = int64_t(float(hi) + margin);
    const int64_t span = newMax - newMin;
    const int64_t step = span > 1000 ? 500 : span > 100 ? 100 : 20;
    newMax = RaiseToStep(newMax, step);
    newMin = newMin / step * step;
    m_nYMin = Saturate(newMin);
    m_nYMax = Saturate(newMax);
  }
  // An all-black image gives 0 to 0, which has no scale; 10 gives the axis a height.
  if (m_nYMin == 0 && m_nYMax == 0) m_nYMax = 10;
  m_nXMin = 0;
  m_nXMax = m_nCount - 1;
}

bool CDisplayWindowGraph::DrawLegend(QPainter& dc, const RECT& r) {
  if (!m_bHasData) return false;
  if (m_nAvgTap1 != -1 || m_nAvgTap2 != -1) {
    dc.setPen(Q(m_crText));
    const QRect line(QPoint(r.left, r.top), QPoint(r.right - 1, r.top + 11));
    dc.drawText(line, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                QStringLiteral("Avg Tap1 = %1").arg(m_nAvgTap1));
    dc.drawText(line, Qt::AlignRight | Qt::AlignTop | Qt::TextSingleLine,
                QStringLiteral("Avg Tap2 = %1").arg(m_nAvgTap2));
  }
  // True even without averages, so the plots of both profiles begin at the same height.
  return true;
}

void CDisplayWindowGraph::DrawData(QPainter& dc, const RECT& P) {
  if (!m_bHasData) {
    DrawNoData(dc, P);
    return;
  }
  Frame(dc, P, m_crAxes);
  dc.setPen(QPen(Q(m_crData), 0));
  QPolygon line;
  for (int i = 0; i < m_nCount; ++i) {
    const QPoint pt(MapX(i, P), MapY(m_pProfile[size_t(i)], P));
    // Wide images put many columns on one pixel, about 19 for 4096 columns on 214 pixels;
    // neighbours that map to the same point are kept once.
    if (line.isEmpty() || line.back() != pt) line << pt;
  }
  dc.drawPolyline(line);
}

// ---- Histograms ------------------------------------------------------------------

CHistoGraph::CHistoGraph(CGraphView* view, int tap, QWidget* parent)
    : CGraphWnd(view, parent), m_nTap(tap) {
  m_nXMin = 0;
  m_nYMin = 0;
  m_nXMax = 128;
  // Lower than any count, so the first ComputeHistogram sets the top of the axis.
  m_nYMax = INT_MIN;
}

CHistoGraph::~CHistoGraph() = default;

// The histogram window is created as a child of the live view, so the view turns up among the
// ancestors; null when there is none, which callers check for.
CChildView* CHistoGraph::LiveView() const {
  for (QObject* o = parent(); o; o = o->parent())
    if (auto* view = dynamic_cast<CChildView*>(o)) return view;
  return nullptr;
}

// Selects the entry of the marker limits in the shared settings; entry 0 serves when there is no
// live view.
int CHistoGraph::Port() const {
  const CChildView* view = LiveView();
  return view ? view->Port() : 0;
}

void CHistoGraph::SetTapColor(bool rgb) {
  // A fourth colour tap has no colour of its own: it stays yellow.
  m_crData = rgb && m_nTap < 3 ? COLORREF(0xFFu << (8 * m_nTap)) : RGB(255, 255, 0);
}

// Expects the image CGraphView::OnUpdate prepares: grey samples with the taps side by side,
// Taps.Count telling how many. An unusable depth or stride returns early and leaves the previous
// histogram in place.
void CHistoGraph::ComputeHistogram(const DisplayImage& C, bool rgb) {
  const NUVGRB_RawPixelInfo& info = C.PixelInfo;
  const uint32_t depth = info.cameraData.BitDepth;
  const int T = std::max(1, int(info.cameraData.TapConfig.Taps.Count));
  if (!C.pPixels || depth == 0 || depth > 16 || C.Stride > size_t(INT_MAX)) return;
  const int N = 1 << depth;
  m_nLevels = N;
  m_nTaps = T;
  // N + 1 boundaries: the top level N - 1 gets its own bin.
  m_pLevels.assign(size_t(N) + 1, 0);
  m_pHist.assign(size_t(N), 0);
  const int Wb = int(std::min<uint32_t>(info.cameraData.Width, INT_MAX)) / T;
  // Colour parts are taken in reverse: with three, tap 0, drawn red, reads part 2, and tap 2,
  // drawn blue, reads part 0.
  const int k = rgb ? T - 1 - m_nTap : m_nTap;
  const int H = int(std::min<uint32_t>(info.cameraData.Height, INT_MAX));
  if (Wb > 0 && H > 0 && k >= 0 && k < T) {
    const IppiSize roi{Wb, H};
    const auto* base = static_cast<const uint8_t*>(C.pPixels);
    // The part starts k * Wb samples into each row, which is twice as many bytes for 16-bit
    // samples; the stride handed to IPP stays in bytes in both cases.
    if (depth == 8)
      ippiHistogramEven_8u_C1R(base + size_t(k) * size_t(Wb), int(C.Stride), roi, m_pHist.data(),
                               m_pLevels.data(), N + 1, 0, N);
    else
      ippiHistogramEven_16u_C1R(reinterpret_cast<const Ipp16u*>(base + size_t(k) * size_t(Wb) * 2),
                                int(C.Stride), roi, m_pHist.data(), m_pLevels.data(), N + 1, 0, N);
  }
  const viewer::DisplaySettings& s = viewer::TheDisplaySettings();
  const int p = Port();
  const int limB = s.s_nLimB[p], limD = s.s_nLimD[p];
  // Must run before the loop below, which replaces the pixel counts by logarithmic values that
  // cannot be summed.
  if (limB >= 0 || limD >= 0) {
    int64_t above = 0, below = 0;
    for (int j = std::max(0, limB); limB >= 0 && j < N; ++j) above += m_pHist[size_t(j)];
    for (int j = 0; limD > 0 && j <= std::min(limD, N - 1); ++j) below += m_pHist[size_t(j)];
    m_nCountAbove = Saturate(above);
    m_nCountBelow = Saturate(below);
  }
  int top = 0;
  // Level 0 stays out of the conversion and of the peak, and DrawData does not draw it either, so
  // a large black area does not flatten the other bars.
  for (int j = 1; j < N; ++j) {
    m_pHist[size_t(j)] = viewer::LogCountValue(m_pHist[size_t(j)]);
    top = std::max(top, m_pHist[size_t(j)]);
  }
  m_nYMin = 0;
  // The axis top is kept while the peak lies between 60 % and 100 % of it. A peak of 450 gives a
  // top of 500, which then holds until the peak falls below 300 or passes 500.
  if (top < m_nYMax * 0.6 || m_nYMax < top) {
    const int64_t step = top > 10000 ? 10000 : top > 1000 ? 500 : top > 100 ? 100 : 20;
    m_nYMax = Saturate(RaiseToStep(top, step));
  }
  m_nXMin = 0;
  m_nXMax = N;
  m_bHasData = true;
}

void CHistoGraph::ComputeScale(const RECT& P) {
  CGraphWnd::ComputeScale(P);
  // Overrides the step the base class chose; it is never zero, so the label loop in DrawAxes needs
  // no check of it.
  m_dYStep = 100;  // one decade
}

void CHistoGraph::DrawData(QPainter& dc, const RECT& P) {
  if (!m_bHasData) {
    DrawNoData(dc, P);
    return;
  }
  // Remembered for LevelAt, which turns a later click back into a level.
  m_rcPlot = P;
  Frame(dc, P, m_crAxes);
  const int pw = P.right - P.left, ph = P.bottom - P.top;
  const float xs = m_nXMax > m_nXMin ? float(pw) / float(m_nXMax - m_nXMin) : 0.0f;
  float ys = float(ph) / float(int64_t(m_nYMax) - m_nYMin);
  // A histogram without counts above level 0 can have a y range of 0, and the division then gives
  // no finite number.
  if (!std::isfinite(ys)) ys = 0;
  dc.setPen(QPen(Q(m_crData), 0));
  dc.setBrush(Q(m_crData));
  int x0 = P.left;
  // The top level is drawn too: saturated pixels must show.
  const int last = std::min<int>(m_nXMax, int(m_pHist.size()));
  for (int i = m_nXMin + 1; i < last; ++i) {
    const size_t b = size_t(i - m_nXMin);
    int right = int(float(b < m_pLevels.size() ? m_pLevels[b] : int(b)) * xs + float(P.left) + 1);
    const int64_t v = int64_t(m_pHist[size_t(i)]) - m_nYMin;
    const int top = v < 1 ? P.bottom : int(float(P.bottom) - float(v) * ys);
    // Where levels are narrower than a pixel, the bar would have no width; one more pixel keeps it
    // visible.
    if (right == x0) ++right;
    if (top < P.bottom)
      dc.fillRect(QRect(QPoint(x0, top), QPoint(right - 1, P.bottom - 1)), Q(m_crData));
    x0 = right;
  }
  viewer::DisplaySettings& s = viewer::TheDisplaySettings();
  const int p = Port();
  // Painting writes to the shared settings here: limits are pulled into the present range and stay
  // so. A limit of 3000 set on 12-bit data becomes 256 once an 8-bit frame is drawn, and -1
  // becomes 0.
  s.s_nLimB[p] = std::clamp(s.s_nLimB[p], m_nXMin, m_nXMax);
  s.s_nLimD[p] = std::clamp(s.s_nLimD[p], m_nXMin, m_nXMax);
  if (!s.bMarkers) return;
  const int xb = int(float(s.s_nLimB[p] - m_nXMin) * xs + float(P.left));
  int xd = int(float(s.s_nLimD[p] - m_nXMin) * xs + float(P.left));
  // Two markers on the same column would hide each other, so the low one moves two pixels left.
  if (xd == xb) xd -= 2;
  dc.setPen(QPen(Q(m_crFrame), 0));
  dc.drawLine(xb, P.top, xb, P.bottom - 1);
  dc.setPen(QPen(Q(m_crText), 0));
  dc.drawLine(xd, P.top, xd, P.bottom - 1);
  dc.setFont(Arial(9));
  dc.drawText(ToQRect(P), Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine,
              QStringLiteral("%1 Pixs < %2  %3 Pixs > %4")
                  .arg(m_nCountBelow)
                  .arg(s.s_nLimD[p])
                  .arg(m_nCountAbove)
                  .arg(s.s_nLimB[p]));
}

void CHistoGraph::DrawAxes(QPainter& dc, const RECT& P) {
  // Drawn before the data check, because the check boxes are there with or without a histogram.
  if (m_bShowButtons) {
    dc.setFont(Arial(11));
    dc.setPen(Qt::white);
    const int flags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine;
    dc.drawText(m_rcMarkersLabel, flags, kMarkersLabel);
    dc.drawText(m_rcColorLabel, flags, kColorLabel);
    dc.drawText(m_rcStretchLabel, flags, kStretchLabel);
  }
  if (!m_bHasData) return;
  dc.setFont(Arial(9));
  dc.setPen(QPen(Q(m_crAxes), 0));
  DrawXTicks(dc, P);
  for (double y = m_nYMin; y <= m_nYMax; y += m_dYStep) {
    const int py = MapY(y, P);
    dc.drawLine(P.left, py, P.left + 3, py);
    dc.drawLine(P.right - 1, py, P.right - 4, py);
    const int decade = int(y) / 100;
    // y counts 100 to a decade, so 300 is labelled 1000. From 10^19 on the power no longer fits an
    // int64_t and is written as 1e19.
    const QString label = decade < 19 ? QString::number(int64_t(std::pow(10.0, decade)))
                                      : QStringLiteral("1e%1").arg(decade);
    dc.drawText(QRect(QPoint(P.left - 51, py - 9), QPoint(P.left - 3, py + 8)),
                Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, label);
  }
}

void CHistoGraph::SetShowButtons(bool show) {
  CGraphWnd::SetShowButtons(show);
  PlaceButtons();
}

int CHistoGraph::ButtonLine() const {
  return std::max(style()->pixelMetric(QStyle::PM_IndicatorHeight, nullptr, this),
                  QFontMetrics(Arial(11)).height()) +
         2;
}

// Has to match PlaceButtons, which starts 4 pixels down and gives each of the three boxes one
// ButtonLine; a fourth box needs a change here too.
int CHistoGraph::GetTopMargin() const {
  return m_bShowButtons ? 4 + 3 * ButtonLine() : 0;
}

// May be called repeatedly: the boxes are created once, then only moved and set to the current
// settings. It also fills the label rectangles that DrawAxes writes the texts into.
void CHistoGraph::PlaceButtons() {
  if (!m_bShowButtons) return;
  // A line each, box then label as wide as its text: the three side by side cut
  // "Stretch between markers" short even at 400 pixels, and the window's default
  // 220 pixels are narrower than the graph.
  const QFontMetrics text(Arial(11));
  const int l = rect().left() + 4, line = ButtonLine();
  int t = rect().top() + 4;
  const viewer::DisplaySettings& s = viewer::TheDisplaySettings();
  auto box = [&](QCheckBox*& b, int id, bool checked, const QString& label, QRect* labelRect) {
    if (!b) {
      b = new QCheckBox(this);
      tv::ui::SetDlgCtrlID(b, id);
      connect(b, &QCheckBox::toggled, this, [this, id](bool on) { OnCheckBox(id, on); });
    }
    const QSize size = b->sizeHint();
    b->setGeometry(l, t + (line - size.height()) / 2, size.width(), size.height());
    // Without the blocker setChecked would emit toggled and run OnCheckBox as if the user had
    // clicked.
    const QSignalBlocker quiet(b);
    b->setChecked(checked);
    b->show();
    *labelRect = QRect(l + size.width() + 2, t, text.horizontalAdvance(label) + 2, line);
    t += line;
  };
  box(m_btnColor, IDC_HISTO_COLOR, s.bColor, kColorLabel, &m_rcColorLabel);
  box(m_btnMarkers, IDC_HISTO_MARKERS, s.bMarkers, kMarkersLabel, &m_rcMarkersLabel);
  box(m_btnStretch, IDC_HISTO_STRETCH, s.bAdjust, kStretchLabel, &m_rcStretchLabel);
}

void CHistoGraph::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  PlaceButtons();
}

// Callers pass -1 for a marker that is not to be shown. Nothing happens without a live view.
void CHistoGraph::SetViewMarker(bool high, int level) {
  CChildView* view = LiveView();
  if (!view) return;
  (high ? view->m_nHighMarker : view->m_nLowMarker) = level;
  view->ApplyDisplaySettings();
}

// Called by CGraphView's constructor, not by Qt, once the stored settings have been read, so the
// live view starts with the stored markers.
void CHistoGraph::OnCreate() {
  PlaceButtons();
  const viewer::DisplaySettings& s = viewer::TheDisplaySettings();
  const int p = Port();
  SetViewMarker(true, s.bMarkers ? s.s_nLimB[p] : -1);
  SetViewMarker(false, s.bMarkers ? s.s_nLimD[p] : -1);
}

// Each branch acts only on a real change. Markers go straight into the live view, while colour and
// stretch are set in the shared settings first and then announced by a message, so the receiver
// finds the new value.
void CHistoGraph::OnCheckBox(int id, bool checked) {
  viewer::DisplaySettings& s = viewer::TheDisplaySettings();
  const int p = Port();
  if (id == IDC_HISTO_MARKERS && checked != s.bMarkers) {
    s.bMarkers = checked;
    SetViewMarker(true, checked ? s.s_nLimB[p] : -1);
    SetViewMarker(false, checked ? s.s_nLimD[p] : -1);
  } else if (id == IDC_HISTO_COLOR || id == IDC_HISTO_STRETCH) {
    bool& flag = id == IDC_HISTO_COLOR ? s.bColor : s.bAdjust;
    if (checked != flag) {
      flag = checked;
      if (CChildView* view = LiveView())
        tv::ui::SendMessageW(view, WM_COMMAND, ID_HISTOGRAM_DISPLAY_CHANGED, 0);
    }
  }
  update();
}

// The inverse of the drawing: with the plot at 59, 214 pixels wide and a range of 0 to 256, x =
// 166 gives 256 * 107 / 214 = 128. Until a histogram has been drawn the plot has no width, and the
// early return avoids dividing by it.
int CHistoGraph::LevelAt(const QPoint& p, bool* inside) const {
  const int w = m_rcPlot.right - m_rcPlot.left;
  *inside = w > 0 && p.x() >= m_rcPlot.left && p.x() < m_rcPlot.right && p.y() >= m_rcPlot.top &&
            p.y() < m_rcPlot.bottom;
  if (!*inside) return 0;
  return int(m_nXMin + (int64_t(m_nXMax) - m_nXMin) * (p.x() - m_rcPlot.left) / w);
}

void CHistoGraph::OnRButtonUp(const QPoint& pt) {
  bool inside = false;
  const int level = LevelAt(pt, &inside);
  if (!inside) return;
  viewer::DisplaySettings& s = viewer::TheDisplaySettings();
  const int p = Port();
  // Keeps the high limit from passing below the low one: with the low limit at 100, a click at
  // level 80 sets 100. The limit is stored even while the markers are hidden.
  s.s_nLimB[p] = std::max(level, s.s_nLimD[p]);
  SetViewMarker(true, s.bMarkers ? s.s_nLimB[p] : -1);
  repaint();
}

void CHistoGraph::OnLButtonUp(const QPoint& pt) {
  bool inside = false;
  const int level = LevelAt(pt, &inside);
  if (!inside) return;
  viewer::DisplaySettings& s = viewer::TheDisplaySettings();
  const int p = Port();
  // The mirror of the right button: the low limit stops at the high one.
  s.s_nLimD[p] = std::min(level, s.s_nLimB[p]);
  SetViewMarker(false, s.bMarkers ? s.s_nLimD[p] : -1);
  repaint();
}

void CHistoGraph::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) OnLButtonUp(e->position().toPoint());
  if (e->button() == Qt::RightButton) OnRButtonUp(e->position().toPoint());
}

// Called by CGraphView's destructor for each of its histograms while they still belong to the
// window, so window() finds the frame to measure.
void CHistoGraph::OnDestroy() {
  const tv::ui::AppProfile profile = viewer::Profile();
  if (const QWidget* frame = window()) {
    // The place of the frame and the size inside it, as the window is made again
    // (CGraphView::CreateHistogramFrame): a window manager's frame is not added twice.
    const QPoint at = frame->pos();
    profile.WriteProfileInt(u"HistoFrame", u"left", at.x());
    profile.WriteProfileInt(u"HistoFrame", u"top", at.y());
    // Stored as an edge, not a width: a frame at 100 that is 220 wide writes 320, and the reader
    // subtracts left again.
    profile.WriteProfileInt(u"HistoFrame", u"right", at.x() + frame->width());
    profile.WriteProfileInt(u"HistoFrame", u"bottom", at.y() + frame->height());
  }
  // The markers stay in memory as the user set them, so the live view's own
  // write at exit keeps them in the profile.
  viewer::WriteDisplaySettings();
}
