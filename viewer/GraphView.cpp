#include "GraphView.h"

#include <windows.h>

#include <QScrollBar>
#include <QVBoxLayout>
#include <cstring>
#include <vector>

#include "ChildView.h"
#include "GraphWnd.h"
#include "dialogs/ViewerProfile.h"
#include "ui/strings.h"

namespace {

const QString kPixels = QStringLiteral("Pixels");
const QString kSignal = QStringLiteral("Signal (ADU)");

// Unpacks the frame's T taps side by side into C (its pixels and stride set).
bool UnpackTaps(const DisplayImage& I, DisplayImage& C, int T) {
  uint64_t stride = C.Stride;
  if (T <= 4)
    return NUVGRB_UnpackRawPixelsEx(&C.PixelInfo, I.pRaw, C.pPixels, &stride,
                                    NUVGRB_UNPACK_FULL_DEPTH, nullptr) == 0;
  // More taps than a tap configuration holds (two channels, an RGB camera with taps):
  // the samples are unpacked in the order they arrive, and each goes to its tap's
  // part of C's lines (tap t of T in the t-th of T side-by-side parts, as the SDK
  // does for four). On the link a clock carries each channel's taps in turn; three
  // unpacked taps take four places, the fourth empty.
  const NUVGRB_CameraDataEx& camera = I.PixelInfo.cameraData;
  const uint32_t channels = camera.TapConfig.Channels.Count;
  const uint32_t taps = camera.TapConfig.Taps.Count;
  const bool packed = camera.Packed != 0;
  const uint32_t places = taps == 3 && !packed ? 4 : taps;
  const uint32_t perPixel = camera.BitDepth > 23 ? 3 : 1;  // samples the unpack gives a pixel
  if (channels == 0 || taps == 0 || uint64_t(channels) * taps * perPixel != uint64_t(T))
    return false;
  NUVGRB_RawPixelInfo arrival = I.PixelInfo;
  NUVGRB_TapConfig& tc = arrival.cameraData.TapConfig;
  tc = NUVGRB_TapConfig{};
  tc.Channels.Count = 1;
  // Packed samples are grouped as those of several taps are.
  if (packed && (uint64_t(camera.WidthPreValid) + camera.Width + camera.WidthPostValid) % 2)
    return false;  // two taps would read a sample past the line
  tc.Taps.Count = packed ? 2 : 1;
  tc.Taps.Output = 2;
  // The empty places make the lines longer than their pixels.
  if (uint64_t(camera.Width) * places % taps) return false;
  arrival.cameraData.Width = uint32_t(uint64_t(camera.Width) * places / taps);
  arrival.BayerPattern = 0;
  arrival.RedOffset = arrival.GreenOffset = arrival.BlueOffset = 0;
  arrival.RedGain = arrival.GreenGain = arrival.BlueGain = 1.0;
  arrival.LutLevels = nullptr;
  arrival.LutValues = nullptr;
  uint64_t lineStride = 0;
  NUVGRB_UnpackRawPixelsEx(&arrival, I.pRaw, nullptr, &lineStride, NUVGRB_UNPACK_FULL_DEPTH,
                           nullptr);
  const uint64_t height = C.PixelInfo.cameraData.Height;
  if (lineStride == 0 || height == 0 || lineStride > (uint64_t(1) << 40) / height) return false;
  std::vector<uint8_t> lines(size_t(lineStride * height));
  if (NUVGRB_UnpackRawPixelsEx(&arrival, I.pRaw, lines.data(), &lineStride,
                               NUVGRB_UNPACK_FULL_DEPTH, nullptr) != 0)
    return false;
  const size_t sample = C.PixelInfo.cameraData.BitDepth > 8 ? 2 : 1;
  const size_t width = C.PixelInfo.cameraData.Width / size_t(T);  // samples of one tap
  const size_t lineSamples = size_t(arrival.cameraData.Width) * perPixel;
  const size_t group = size_t(channels) * places * perPixel;  // one clock of every channel
  if (width == 0) return true;
  // The part of C each place of a clock group feeds, or none for the empty place; the
  // groups run on across line ends, so the place is carried from line to line.
  std::vector<int> part(group);
  for (size_t r = 0; r < group; ++r) {
    const size_t place = r / perPixel, channel = place / places, tap = place % places;
    part[r] = tap >= taps ? -1 : int((channel * taps + tap) * perPixel + r % perPixel);
  }
  struct Cursor {
    size_t row = 0, column = 0;
  };
  std::vector<Cursor> next(static_cast<size_t>(T));
  uint8_t* const base = static_cast<uint8_t*>(C.pPixels);
  size_t r = 0;
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* in = lines.data() + y * lineStride;
    for (size_t s = 0; s < lineSamples; ++s) {
      const int k = part[r];
      if (++r == group) r = 0;
      if (k < 0) continue;
      Cursor& at = next[size_t(k)];
      if (at.row >= height) continue;
      std::memcpy(base + at.row * C.Stride + (size_t(k) * width + at.column) * sample,
                  in + s * sample, sample);
      if (++at.column == width) {
        at.column = 0;
        ++at.row;
      }
    }
  }
  return true;
}

}  // namespace

CGraphView::CGraphView(QWidget* parent) : QAbstractScrollArea(parent) {
  setObjectName(QString::number(AFX_IDW_PANE_FIRST));
  viewport()->setAutoFillBackground(true);
  QPalette black = viewport()->palette();
  black.setColor(QPalette::Window, Qt::black);
  viewport()->setPalette(black);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);

  // Each histogram starts from the stored settings, not from those in memory.
  viewer::DisplaySettings& s = viewer::TheDisplaySettings();
  s.bMarkers = s.bColor = s.bAdjust = false;
  viewer::ReadDisplaySettings();
  for (int i = 0; i < 4; ++i) {
    auto* h = new CHistoGraph(this, i, viewport());
    m_pHisto[i] = h;
    if (i == 0) h->SetShowButtons(true);
    Label(h, QStringLiteral("Histogram - Tap %1").arg(i + 1), kPixels, kSignal);
    m_graphs.push_back(h);
    h->OnCreate();
    h->m_bShown = true;
    h->ShowGraph(i == 0);
  }
  m_pHorzProfile = new CDisplayWindowGraph(this, viewport());
  Label(m_pHorzProfile, QStringLiteral("HORIZONTAL - Average"), kSignal, kPixels);
  m_graphs.push_back(m_pHorzProfile);
  m_pVertProfile = new CDisplayWindowGraph(this, viewport());
  Label(m_pVertProfile, QStringLiteral("VERTICAL - Average"), kSignal, kPixels);
  m_graphs.push_back(m_pVertProfile);
  Layout();
}

CGraphView::~CGraphView() {
  for (CHistoGraph* h : m_pHisto) h->OnDestroy();
  for (QObject* o = parent(); o; o = o->parent())
    if (auto* view = dynamic_cast<CChildView*>(o)) {
      tv::ui::SendMessageW(view, WM_COMMAND, ID_HISTOGRAM_CLOSED, 0);
      break;
    }
}

QWidget* CGraphView::CreateHistogramFrame(CChildView* view) {
  auto* frame = new QWidget(view, Qt::Tool);
  frame->setAttribute(Qt::WA_DeleteOnClose);
  frame->setObjectName(QStringLiteral("HistoFrame"));
  frame->setWindowTitle(tv::ui::LoadQString(IDS_HISTOGRAM_TITLE));
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new CGraphView(frame));
  const tv::ui::AppProfile profile = viewer::Profile();
  auto get = [&](const char16_t* name, int def) {
    return int(profile.GetProfileInt(u"HistoFrame", name, def));
  };
  const int left = get(u"left", 0), top = get(u"top", 0);
  const int right = get(u"right", 220), bottom = get(u"bottom", 500);
  // The frame's place and the size inside the frame, as the graphs store them.
  frame->resize(std::max(1, right - left), std::max(1, bottom - top));
  frame->move(left, top);
  return frame;
}

void CGraphView::Label(CGraphWnd* graph, const QString& title, const QString& y, const QString& x) {
  graph->m_strTitle = title;
  graph->m_strYLabel = y;
  graph->m_strXLabel = x;
}

void CGraphView::Layout() {
  const int w = std::max(300, viewport()->width());
  const int h = int(w / 1.3333333333333);
  const QPoint scroll(horizontalScrollBar()->value(), verticalScrollBar()->value());
  int k = 0, total = 0, widest = 0;
  for (CGraphWnd* g : m_graphs) {
    const int gh = g->m_bShown ? h : 0;
    g->setGeometry(-scroll.x(), h * k - scroll.y(), w, gh);
    if (g->m_bShown) ++k;
    total += gh;
    widest = std::max(widest, w);
  }
  horizontalScrollBar()->setRange(0, std::max(0, widest - viewport()->width()));
  verticalScrollBar()->setRange(0, std::max(0, total - viewport()->height()));
  horizontalScrollBar()->setPageStep(std::max(1, viewport()->width()));
  verticalScrollBar()->setPageStep(std::max(1, viewport()->height()));
}

void CGraphView::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  Layout();
}

void CGraphView::scrollContentsBy(int, int) {
  Layout();
}

void CGraphView::SetProfilePositions(int row, int column) {
  m_pHorzProfile->m_nPosition = row;
  m_pVertProfile->m_nPosition = column;
}

void CGraphView::RefreshButtons() {
  m_pHisto[0]->PlaceButtons();
}

void CGraphView::OnUpdate(CChildView*, LPARAM, CViewHint* pHint) {
  if (!pHint) {
    for (CGraphWnd* g : m_graphs) {
      g->ResetData();
      g->repaint();
    }
    return;
  }
  auto* ready = dynamic_cast<CImageReadyHint*>(pHint);
  if (!ready || !ready->m_pImage) return;
  const DisplayImage& I = *ready->m_pImage;
  m_pHorzProfile->ComputeHorizontalProfile(&I);
  Label(m_pHorzProfile, QStringLiteral("HORIZONTAL - Average"), kSignal, kPixels);
  m_pHorzProfile->repaint();
  m_pVertProfile->ComputeVerticalProfile(&I);
  Label(m_pVertProfile, QStringLiteral("VERTICAL - Average"), kSignal, kPixels);
  m_pVertProfile->repaint();
  if (!I.pRaw) return;

  DisplayImage C;
  C.PixelInfo = I.PixelInfo;
  NUVGRB_CameraDataEx& cam = C.PixelInfo.cameraData;
  int T = int(cam.TapConfig.Channels.Count) * int(cam.TapConfig.Taps.Count);
  cam.TapConfig.Channels.Count = 1;
  const bool rgb = I.PixelInfo.cameraData.BitDepth > 23;
  if (rgb) {
    cam.BitDepth /= 3;
    cam.Width *= 3;
    T *= 3;
  }
  T = std::clamp(T, 1, 255);
  cam.TapConfig.Taps.Count = uint8_t(T);
  // The record holds four directions; taps beyond them read as left to right.
  for (uint8_t& d : cam.TapConfig.Taps.Direction) d = 0;
  cam.TapConfig.Taps.Output = 0;
  C.PixelInfo.BayerPattern = 0;
  C.PixelInfo.LutLevels = nullptr;
  C.PixelInfo.LutValues = nullptr;
  // Grey samples, the row rounded to four bytes as the SDK's.
  const uint64_t stride = (uint64_t(cam.Width) * (cam.BitDepth > 8 ? 2 : 1) + 3) / 4 * 4;
  const uint64_t bytes = stride * uint64_t(cam.Height);
  if (stride == 0 || bytes == 0 || bytes > (uint64_t(1) << 40)) return;
  C.pPixels = VirtualAlloc(nullptr, size_t(bytes), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (!C.pPixels) return;
  C.Stride = size_t(stride);
  if (UnpackTaps(I, C, T)) {
    const int before = m_pHisto[0]->m_nTaps;
    for (int i = 0; i < 4; ++i) {
      CHistoGraph* h = m_pHisto[i];
      h->ShowGraph(i < T);
      if (i < T) {
        h->ComputeHistogram(C, rgb);
        h->SetTapColor(rgb);
        h->repaint();
      }
    }
    if (T != before) Layout();
  } else {
    // No histogram of this frame: none of the last one's stays as if it were.
    for (CHistoGraph* h : m_pHisto) {
      h->ResetData();
      h->repaint();
    }
  }
  VirtualFree(C.pPixels, 0, MEM_RELEASE);
}
