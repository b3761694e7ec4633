/*
 * Shows the camera picture in a scrollable, zoomable view and handles its mouse, menu and
 * commands. A new frame arrives as a hint in OnUpdate; ShowFrame unpacks its raw data into display
 * pixels, and Compose paints them by the quickest way the zoom and format permit. Zoom, size and
 * camera changes pass through Recompute, which renews the palette, the scroll ranges and the
 * display depth. The view allocates and frees the pixels of the shared DisplayImage, and remembers
 * their size, depth and layout separately, because the image's description can change before they
 * do.
 */
#include "ChildView.h"

#include <windows.h>

#include <QAction>
#include <QApplication>
#include <QBitmap>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPaintEngine>
#include <QPainter>
#include <QRegion>
#include <QScrollBar>
#include <QStatusBar>
#include <algorithm>
#include <cmath>

#include "GraphView.h"
#include "HexDumpDlg.h"
#include "MainFrm.h"
#include "Overlay.h"
#include "dialogs/ViewerProfile.h"
#include "imaging/ippi.h"
#include "imaging/parallel.h"
#include "ui/strings.h"

namespace viewer {

// A value missing from the profile reads as 0, so the switches start off. The markers pass through
// ClampStoredMarker, so a stored number is not used as it stands.
void ReadDisplaySettings() {
  const tv::ui::AppProfile profile = Profile();
  viewer::DisplaySettings& s = TheDisplaySettings();
  auto get = [&](const char16_t* name) {
    return int(profile.GetProfileInt(u"HistoFrame", name, 0));
  };
  s.bMarkers = get(u"bMarkers") != 0;
  s.bColor = get(u"bColor") != 0;
  s.bAdjust = get(u"bAdjust") != 0;
  s.s_nLimB[0] = ClampStoredMarker(get(u"s_nLimB_0"));
  s.s_nLimD[0] = ClampStoredMarker(get(u"s_nLimD_0"));
  s.s_nLimB[1] = ClampStoredMarker(get(u"s_nLimB_1"));
  s.s_nLimD[1] = ClampStoredMarker(get(u"s_nLimD_1"));
}

// Section and value names must stay the same as in ReadDisplaySettings, or the settings are lost
// between runs.
void WriteDisplaySettings() {
  const tv::ui::AppProfile profile = Profile();
  const viewer::DisplaySettings& s = TheDisplaySettings();
  auto put = [&](const char16_t* name, int v) { profile.WriteProfileInt(u"HistoFrame", name, v); };
  put(u"bMarkers", s.bMarkers);
  put(u"bColor", s.bColor);
  put(u"bAdjust", s.bAdjust);
  put(u"s_nLimB_0", s.s_nLimB[0]);
  put(u"s_nLimD_0", s.s_nLimD[0]);
  put(u"s_nLimB_1", s.s_nLimB[1]);
  put(u"s_nLimD_1", s.s_nLimD[1]);
}

}  // namespace viewer

namespace {

// 0 means no override. Recompute gives way only to 24, and a change takes effect the next time it
// runs.
int g_nForcedBpp = 0;

// Cursor 110: a cross of 32 x 32 with its hot spot at (15, 15).
QCursor MakeCrossCursor() {
  QBitmap shape(32, 32), mask(32, 32);
  shape.fill(Qt::color0);
  mask.fill(Qt::color0);
  // The same cross goes into bitmap and mask: where both bits are set Qt draws black, and where
  // both are clear the cursor is transparent. Rows and columns 13 to 17 stay open at the centre,
  // so the pixel under the hot spot can be seen.
  for (QBitmap* b : {&shape, &mask}) {
    QPainter p(b);
    p.setPen(Qt::color1);
    p.drawLine(15, 0, 15, 12);
    p.drawLine(15, 18, 15, 31);
    p.drawLine(0, 15, 12, 15);
    p.drawLine(18, 15, 31, 15);
  }
  return QCursor(shape, mask, 15, 15);
}

// keys only refers to its list and does not own it, so an entry must be used while the table it
// was written in still exists.
struct ViewCommandDef {
  UINT id;
  const char* text;
  std::initializer_list<QKeySequence> keys;
};

}  // namespace

CChildView::CChildView(QWidget* parent, CMainFrame* frame, DisplayImage* image)
    : MessageWindow<QAbstractScrollArea>(parent), m_pMainFrame(frame), m_pImage(image) {
  setObjectName(QStringLiteral("CChildView"));
  setFrameShape(QFrame::StyledPanel);  // the client edge
  // Moves are then reported without a pressed button, which the pixel read-out needs.
  viewport()->setMouseTracking(true);
  // Qt no longer clears the viewport before painting, so Compose has to cover all of it: margins,
  // picture or black.
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  m_hCross = new QCursor(MakeCrossCursor());
  m_pOverlay = ZntOverlayImage::FromProfile();
  viewer::ReadDisplaySettings();
}

// The order matters: the histogram frame goes first, and the display settings are written after
// it. The image object came from outside and is not deleted; its pixels are, and the pointer is
// cleared so that nobody meets freed memory through it.
CChildView::~CChildView() {
  if (m_pHistoFrame) {
    delete m_pHistoFrame;  // its graphs store their own settings first
    m_pHistoFrame = nullptr;
  }
  m_dlgHexDump.reset();
  m_Palette = {};
  m_Zoom.Free();
  if (m_pImage->pPixels) VirtualFree(m_pImage->pPixels, 0, MEM_RELEASE);
  m_pImage->pPixels = nullptr;
  viewer::WriteDisplaySettings();
  delete m_hCross;
}

void CChildView::SetScreenBitsPerPixel(int bpp) {
  g_nForcedBpp = bpp;
}

// Keeps the lowest bit, so the answer is 0 or 1; without a main frame it is port 0.
int CChildView::Port() const {
  return m_pMainFrame ? m_pMainFrame->m_nChannel & 1 : 0;
}

// The graph view is looked up by its object name at each call instead of being stored, so no
// second pointer has to be cleared when the histogram frame goes away.
CGraphView* CChildView::GraphView() const {
  return m_pHistoFrame ? m_pHistoFrame->findChild<CGraphView*>(QString::number(AFX_IDW_PANE_FIRST))
                       : nullptr;
}

// Three cases: no hint throws away everything derived from the old image and starts again, a
// CUpdateViewHint recalculates but may keep the pixels, and a CImageReadyHint brings a new frame.
// Other hints are ignored.
void CChildView::OnUpdate(CChildView*, LPARAM, CViewHint* pHint) {
  if (!pHint) {
    FullReset();
    Recompute();
  } else if (dynamic_cast<CUpdateViewHint*>(pHint)) {
    Recompute();
  } else if (auto* ready = dynamic_cast<CImageReadyHint*>(pHint)) {
    ShowFrame(ready->m_pImage);
  }
}

// Leaves no pixels, size or palette behind, so nothing of the old image can be painted. The caller
// follows with Recompute, which builds the palette again.
void CChildView::FullReset() {
  m_Zoom.Free();
  if (m_pImage->pPixels) VirtualFree(m_pImage->pPixels, 0, MEM_RELEASE);
  m_pImage->pPixels = nullptr;
  m_PixelsSize = {};
  m_Palette = {};
}

// Has to run after a change of zoom, window size or camera description, since the scroll ranges,
// the zoom buffer and the hex dump's grid depend on them. It ends by choosing the display depth,
// which ShowFrame uses for the next unpack.
void CChildView::Recompute() {
  RebuildPalette();
  const QSize zoomed = ZoomedImageSize();
  const QSize client = viewport()->size();
  // The range is what does not fit: a picture 2000 wide in a window of 800 scrolls from 0 to 1200,
  // and one that fits gets a range of 0.
  horizontalScrollBar()->setRange(0, std::max(0, zoomed.width() - client.width()));
  verticalScrollBar()->setRange(0, std::max(0, zoomed.height() - client.height()));
  horizontalScrollBar()->setPageStep(std::max(1, client.width()));
  verticalScrollBar()->setPageStep(std::max(1, client.height()));
  horizontalScrollBar()->setSingleStep(std::max(1, client.width() / 10));
  verticalScrollBar()->setSingleStep(std::max(1, client.height() / 10));
  viewport()->update();
  m_Zoom.Free();
  if (m_dlgHexDump) {
    const NUVGRB_CameraDataEx& c = m_pImage->PixelInfo.cameraData;
    // One more than the image each way: image pixel (0, 0) sits in cell (1, 1), as
    // OpenHexDumpAtSelection also assumes.
    m_dlgHexDump->SetGridSize(int(c.Height) + 1, int(c.Width) + 1);
    if (m_dlgHexDump->isVisible()) m_dlgHexDump->InvalidateGrid();
  }
  // The window's backing store holds 32-bit xRGB pixels on 24- and 32-bit X screens
  // alike (a depth-24 visual keeps 32 bits a pixel), so display pixels in that layout
  // are painted without a conversion; 24-bit ones only when a test asks for them.
  m_nDisplayBpp = g_nForcedBpp == 24 ? 24 : 32;
  // Display pixels laid out for the other depth wait for the next frame.
  if (m_nDisplayBpp != m_nPixelsBpp && m_pImage->pPixels) {
    VirtualFree(m_pImage->pPixels, 0, MEM_RELEASE);
    m_pImage->pPixels = nullptr;
  }
}

// Enough for a change of colouring or stretching: neither touches the pixels, the zoom or the
// scroll ranges, so the full Recompute is not needed.
void CChildView::ApplyDisplaySettings() {
  RebuildPalette();
  viewport()->update();  // also when no frame comes to paint it
}

void CChildView::RebuildPalette() {
  const viewer::DisplaySettings& s = viewer::TheDisplaySettings();
  viewer::BuildPalette(m_pImage->PixelInfo.cameraData.BitDepth, m_nLowMarker, m_nHighMarker,
                       s.bColor, s.bAdjust, &m_Palette);
}

// Makes a raw frame visible at once. Existing pixels are dropped if their size or mosaic layout no
// longer fits, a missing buffer is sized by a first unpack call and allocated, and a second call
// fills it. Then the palette is matched to the bit depth, and the hex dump, the read-out, the
// picture and the graphs follow in turn. A failure on the way ends in DropFrame.
void CChildView::ShowFrame(DisplayImage* image) {
  if (!image->pRaw) return;
  const NUVGRB_UnpackFlags flags =
      NUVGRB_UNPACK_FULL_DEPTH | (m_nDisplayBpp == 32 ? NUVGRB_UNPACK_FOUR_CHANNELS : 0);
  // A mosaic kept as it is: the SDK's unpack of the frame read as grey.
  const bool mosaic = viewer::KeepsMosaic(image->PixelInfo, m_nDisplayBpp);
  NUVGRB_RawPixelInfo unpack = image->PixelInfo;
  // Changed in a copy only: the image's own description must keep its pattern, as the later
  // demosaic works from it.
  if (mosaic) unpack.BayerPattern = 0;
  bool fresh = false;
  const NUVGRB_CameraDataEx& camera = image->PixelInfo.cameraData;
  // Display pixels of another image size or layout are never unpacked into.
  if (image->pPixels &&
      (m_PixelsSize != QSize(int(camera.Width), int(camera.Height)) || m_bPixelsMosaic != mosaic)) {
    VirtualFree(image->pPixels, 0, MEM_RELEASE);
    image->pPixels = nullptr;
  }
  if (!image->pPixels) {
    uint64_t stride = 0;
    // The row size only: the answer's status is never 0, a stride of 0 is the refusal.
    const UINT status =
        NUVGRB_UnpackRawPixelsEx(&unpack, image->pRaw, nullptr, &stride, flags, nullptr);
    // The 64-bit product is checked before any allocation: no bytes at all, or more than 2^40, is
    // refused.
    const uint64_t bytes = stride * uint64_t(image->PixelInfo.cameraData.Height);
    if (stride == 0 || bytes == 0 || bytes > (uint64_t(1) << 40))
      return DropFrame(QStringLiteral("The frame could not be unpacked"), status);
    void* pixels = VirtualAlloc(nullptr, size_t(bytes), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!pixels)
      return DropFrame(QStringLiteral("No memory for the frame's pixels"), ERROR_OUTOFMEMORY);
    image->pPixels = pixels;
    // Stride, depth, layout and size are recorded together with the new pixels, because later
    // paints and look-ups judge the buffer by them rather than by the camera description.
    image->Stride = size_t(stride);
    m_nPixelsBpp = m_nDisplayBpp;
    m_bPixelsMosaic = mosaic;
    m_PixelsSize = QSize(int(camera.Width), int(camera.Height));
    fresh = true;
  }
  // The call takes the stride by pointer; a local copy keeps image->Stride as the buffer was
  // allocated.
  uint64_t stride = image->Stride;
  if (const UINT status =
          NUVGRB_UnpackRawPixelsEx(&unpack, image->pRaw, image->pPixels, &stride, flags, nullptr))
    return DropFrame(QStringLiteral("The frame could not be unpacked"), status);
  // A frame of another depth than the palette's gets its own palette.
  if (!viewer::IsColourFrame(image->PixelInfo) &&
      m_Palette.Size() !=
          (size_t(1) << std::min<uint32_t>(image->PixelInfo.cameraData.BitDepth, 16)))
    RebuildPalette();
  if (m_dlgHexDump && m_dlgHexDump->isVisible()) {
    // Cell sizes are renewed only with a new buffer; a further frame in the same one just needs
    // its values redrawn.
    if (fresh) m_dlgHexDump->ResizeCells();
    m_dlgHexDump->InvalidateGrid();
  }
  // The value below a resting mouse changes with the frame although no move event comes, so it is
  // looked up again here.
  UpdateReadOut(viewport()->mapFromGlobal(QCursor::pos()));
  // The margins around the picture stay as they are from frame to frame: only the
  // picture is repainted and handed to the display, unless its pixels were just made.
  if (fresh) {
    viewport()->repaint();
  } else {
    // VisibleRect answers in zoomed picture coordinates, so the scroll position is taken off to
    // get a place in the viewport.
    const RECT vis = VisibleRect();
    const QPoint scroll = ScrollPosition();
    viewport()->repaint(QRect(vis.left - scroll.x(), vis.top - scroll.y(), vis.right - vis.left,
                              vis.bottom - vis.top));
  }
  if (m_pHistoFrame && m_pHistoFrame->isVisible()) {
    if (CGraphView* graphs = GraphView()) {
      CImageReadyHint hint(image);
      graphs->OnUpdate(nullptr, 0, &hint);
    }
  }
}

// The shared way out for a frame that cannot be shown. A visible hex dump and the graphs are told
// as well, the graphs with a null hint, so that they do not keep the previous frame's content.
void CChildView::DropFrame(const QString& why, UINT status) {
  // Never the previous frame's pixels (nor what was drawn from them) as if they were
  // this one's: the view goes black, the graphs empty, and the status bar says why.
  if (m_pImage->pPixels) VirtualFree(m_pImage->pPixels, 0, MEM_RELEASE);
  m_pImage->pPixels = nullptr;
  m_PixelsSize = {};
  if (m_pMainFrame) m_pMainFrame->ReportFailure(why, status);
  if (m_dlgHexDump && m_dlgHexDump->isVisible()) m_dlgHexDump->InvalidateGrid();
  if (m_pHistoFrame && m_pHistoFrame->isVisible())
    if (CGraphView* graphs = GraphView()) graphs->OnUpdate(nullptr, 0, nullptr);
  viewport()->update();
}

// Answers -1 when there is no pixel to read; a grey pixel gives its raw sample. Colour packs the
// three samples into one number, the first one highest: 8-bit samples 1, 2, 3 give 65536 + 512 + 3
// = 66051, and deeper samples take 16 bits each.
int64_t CChildView::GetPixelValue(int x, int y) const {
  const DisplayImage& img = *m_pImage;
  // The pixels' own size once the view unpacked them (the description may already
  // tell of another camera), else the description's.
  const NUVGRB_CameraDataEx& c = img.PixelInfo.cameraData;
  const QSize size = m_PixelsSize.isEmpty() ? QSize(int(std::min<uint32_t>(c.Width, INT_MAX)),
                                                    int(std::min<uint32_t>(c.Height, INT_MAX)))
                                            : m_PixelsSize;
  if (!img.pPixels || x < 0 || y < 0 || x >= size.width() || y >= size.height()) return -1;
  if (m_bPixelsMosaic) {
    // The one pixel demosaiced, as the picture shows it; only while the description
    // still tells of the mosaic's image.
    uint8_t word[4];
    if (size != QSize(int(std::min<uint32_t>(c.Width, INT_MAX)),
                      int(std::min<uint32_t>(c.Height, INT_MAX))) ||
        !viewer::DemosaicDisplayPixels(img, RECT{x, y, x + 1, y + 1}, word, 4))
      return -1;
    return int64_t(word[0]) * 65536 + int64_t(word[1]) * 256 + word[2];
  }
  // The row offset is counted in bytes and as size_t, so a large image does not overflow an int.
  const auto* row = static_cast<const uint8_t*>(img.pPixels) + size_t(y) * img.Stride;
  const uint32_t t = viewer::BitsPerChannel(img.PixelInfo);
  if (!viewer::IsColourFrame(img.PixelInfo))
    return t == 8 ? row[x] : reinterpret_cast<const uint16_t*>(row)[x];
  // Follows the depth the pixels were unpacked with, which can differ from the current display
  // depth until the next frame.
  const size_t channels = m_nPixelsBpp == 32 ? 4 : 3;
  if (t == 8) {
    const uint8_t* p = row + size_t(x) * channels;
    return int64_t(p[0]) * 65536 + int64_t(p[1]) * 256 + p[2];
  }
  const auto* p = reinterpret_cast<const uint16_t*>(row) + size_t(x) * channels;
  return (int64_t(p[0]) << 32) + int64_t(p[1]) * 65536 + p[2];
}

// Fractions are cut off: 101 pixels at zoom 0.25 are 25 wide, not 26.
QSize CChildView::ZoomedImageSize() const {
  const NUVGRB_CameraDataEx& c = m_pImage->PixelInfo.cameraData;
  return QSize(int(double(c.Width) * m_dZoom), int(double(c.Height) * m_dZoom));
}

QPoint CChildView::ScrollPosition() const {
  return QPoint(horizontalScrollBar()->value(), verticalScrollBar()->value());
}

void CChildView::ScrollTo(const QPoint& pos) {
  // The scroll bars limit the value to their range, so callers may pass positions beyond the
  // picture's edge.
  horizontalScrollBar()->setValue(pos.x());
  verticalScrollBar()->setValue(pos.y());
}

QPoint CChildView::ToImage(const QPoint& client) const {
  const QPoint p = client + ScrollPosition();
  // Rounds down rather than towards zero. At zoom 2, unscrolled, a point at -1 gives -0.5 and so
  // pixel -1, which callers reject; cutting off the fraction would make it pixel 0.
  return QPoint(int(std::floor(p.x() / m_dZoom)), int(std::floor(p.y() / m_dZoom)));
}

// The part of the zoomed picture inside the viewport, with right and bottom exclusive. If the
// scroll position lies beyond the picture, the result is empty instead of reversed.
RECT CChildView::VisibleRect() const {
  const QPoint s = ScrollPosition();
  const QSize client = viewport()->size(), zoomed = ZoomedImageSize();
  RECT r;
  r.left = s.x();
  r.top = s.y();
  r.right = std::min(s.x() + client.width(), zoomed.width());
  r.bottom = std::min(s.y() + client.height(), zoomed.height());
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r;
}

// Composes the same picture as paintEvent, but into the back buffer m_bmpBack, which is made anew
// when the viewport size has changed.
void CChildView::Draw() {
  const QSize client = viewport()->size();
  if (client.isEmpty()) return;
  if (m_bmpBack.size() != client) m_bmpBack = QImage(client, QImage::Format_RGB32);
  QPainter p(&m_bmpBack);
  Compose(p, client);
}

// The image it returns points straight into pPixels, so it must be drawn and dropped before those
// pixels are freed. Any condition that fails only means that Compose tries another way.
bool CChildView::WrapDisplayPixels(const RECT& vis, QImage* picture) const {
  // 8-bit colour pixels unpacked with four samples already are the screen's pixels:
  // at 1:1 the view paints them where they lie.
  const DisplayImage& img = *m_pImage;
  if (m_dZoom != 1.0 || m_nDisplayBpp != 32 || m_nPixelsBpp != 32 || !img.pPixels ||
      m_bPixelsMosaic || !viewer::IsColourFrame(img.PixelInfo) ||
      viewer::BitsPerChannel(img.PixelInfo) != 8 || img.Stride > size_t(INT32_MAX) ||
      vis.right > m_PixelsSize.width() || vis.bottom > m_PixelsSize.height() ||
      vis.right <= vis.left || vis.bottom <= vis.top)
    return false;
  // Skips whole rows by the stride, then 4 bytes for each pixel left of the visible part.
  const auto* first =
      static_cast<const uchar*>(img.pPixels) + size_t(vis.top) * img.Stride + size_t(vis.left) * 4;
  // The const constructor shares the bytes; painting never detaches it.
  *picture = QImage(first, vis.right - vis.left, vis.bottom - vis.top, qsizetype(img.Stride),
                    QImage::Format_RGB32);
  return true;
}

// Gives the image behind the painter and, in *at, where the visible part lies in it. Null means
// that writing directly is not possible here, and the caller then falls back to an ordinary draw.
QImage* CChildView::InPlaceTarget(QPainter& p, const QRect& visClient, QRect* at) const {
  // Only where the painter writes the pixels of an image of screen words as they are
  // (the raster engine, a translation) and this paint may touch the whole picture.
  QPaintEngine* engine = p.paintEngine();
  if (!engine || engine->type() != QPaintEngine::Raster) return nullptr;
  QPaintDevice* device = engine->paintDevice();
  if (!device || device->devType() != QInternal::Image) return nullptr;
  auto* target = static_cast<QImage*>(device);
  // 32-bit words as the copy of an opaque picture leaves them (an X backing store is
  // premultiplied ARGB even on a depth-24 screen).
  const QImage::Format format = target->format();
  if ((format != QImage::Format_RGB32 && format != QImage::Format_ARGB32_Premultiplied) ||
      target->devicePixelRatio() != 1.0 || !target->isDetached())
    return nullptr;
  const QTransform& toDevice = p.deviceTransform();
  // With scaling or rotation, picture pixels and target pixels would no longer match one to one.
  if (toDevice.type() > QTransform::TxTranslate) return nullptr;
  *at = toDevice.mapRect(visClient);
  if (!target->rect().contains(*at)) return nullptr;
  // An empty system clip means no limit. Otherwise the whole target rectangle has to lie inside
  // it, since writing directly to memory ignores the painter's clipping.
  const QRegion allowed = engine->systemClip();
  if (!allowed.isEmpty() && !(QRegion(*at) - allowed).isEmpty()) return nullptr;
  return target;
}

// Looks the visible grey pixels up in the 32-bit palette and writes the result straight into the
// target, with no image in between. It needs zoom 1, 8-bit samples and exactly 256 palette
// entries, so that any byte is a valid index.
bool CChildView::PaintGreyInPlace(QPainter& p, const RECT& vis, const QRect& visClient) {
  const DisplayImage& img = *m_pImage;
  if (m_dZoom != 1.0 || m_nDisplayBpp != 32 || m_nPixelsBpp != 32 || !img.pPixels ||
      viewer::IsColourFrame(img.PixelInfo) || viewer::BitsPerChannel(img.PixelInfo) != 8 ||
      m_Palette.p32.size() != 256 || img.Stride > size_t(INT32_MAX) ||
      vis.right > m_PixelsSize.width() || vis.bottom > m_PixelsSize.height() ||
      vis.right <= vis.left || vis.bottom <= vis.top)
    return false;
  QRect at;
  QImage* target = InPlaceTarget(p, visClient, &at);
  if (!target) return false;
  // Grey has one byte a pixel: with a stride of 640, the visible corner (10, 20) starts at byte 20
  // * 640 + 10 = 12810.
  const auto* first =
      static_cast<const Ipp8u*>(img.pPixels) + size_t(vis.top) * img.Stride + size_t(vis.left);
  auto* out = reinterpret_cast<Ipp32u*>(
      target->bits() + qsizetype(at.top()) * target->bytesPerLine() + qsizetype(at.left()) * 4);
  tv::imaging::InlineLoops onThisThread;  // a window of pixels for every frame
  // A refused look-up also answers false, so Compose still draws the picture another way.
  return ippiLUTPalette_8u32u_C1R(first, int(img.Stride), out, int(target->bytesPerLine()),
                                  IppiSize{at.width(), at.height()}, m_Palette.p32.data(),
                                  8) == ippStsNoErr;
}

// The counterpart for pixels kept as a mosaic: just the visible part is demosaiced, directly into
// the target. The unpacked size must still equal the described one, or neighbours would be read at
// the wrong places.
bool CChildView::PaintMosaicInPlace(QPainter& p, const RECT& vis, const QRect& visClient) {
  const DisplayImage& img = *m_pImage;
  const NUVGRB_CameraDataEx& c = img.PixelInfo.cameraData;
  // The demosaic reads the mosaic's neighbours by the description's size.
  if (m_dZoom != 1.0 || m_nDisplayBpp != 32 || !m_bPixelsMosaic || !img.pPixels ||
      m_PixelsSize != QSize(int(std::min<uint32_t>(c.Width, INT_MAX)),
                            int(std::min<uint32_t>(c.Height, INT_MAX))) ||
      vis.right > m_PixelsSize.width() || vis.bottom > m_PixelsSize.height() ||
      vis.right <= vis.left || vis.bottom <= vis.top)
    return false;
  QRect at;
  QImage* target = InPlaceTarget(p, visClient, &at);
  if (!target || target->bytesPerLine() > INT32_MAX) return false;
  tv::imaging::InlineLoops onThisThread;  // a window of pixels for every frame
  return viewer::DemosaicDisplayPixels(
      img, vis,
      target->bits() + qsizetype(at.top()) * target->bytesPerLine() + qsizetype(at.left()) * 4,
      int(target->bytesPerLine()));
}

// Paints from back to front: margins, picture, pixel grid, selection frame, overlay. paintEvent
// and Draw share it, so it must work on a window as well as on an image. Without a usable picture
// the area turns black and only the overlay is drawn on it.
void CChildView::Compose(QPainter& p, const QSize& client) {
  const QPoint scroll = ScrollPosition();
  const RECT vis = VisibleRect();
  // VisibleRect starts at the scroll position, so this rectangle begins at (0, 0) and margins can
  // appear only to the right and below.
  const QRect visClient(vis.left - scroll.x(), vis.top - scroll.y(), vis.right - vis.left,
                        vis.bottom - vis.top);
  // Only the margins around the picture get the background: the picture covers the rest.
  for (const QRect& r : QRegion(QRect(QPoint(0, 0), client)) - QRegion(visClient))
    p.fillRect(r, palette().color(QPalette::Button));
  if (m_pOverlay) {
    const RECT& b = m_pOverlay->m_rcBounds;
    // The timer is set again only when the visible part has changed, not at each paint. It leads
    // to OnTimer, which moves the overlay on.
    if (b.left != vis.left || b.top != vis.top || b.right != vis.right || b.bottom != vis.bottom) {
      m_pOverlay->m_rcBounds = vis;
      tv::ui::SetTimer(this, 1, 40);
    }
  }
  RECT zr{};
  QImage picture;
  if (!m_pImage->pPixels || m_Palette.Size() == 0) RebuildPalette();
  // The direct ways come first. When one succeeds, picture stays null, which later tells the code
  // that nothing is left to draw.
  if (PaintGreyInPlace(p, vis, visClient) || PaintMosaicInPlace(p, vis, visClient)) {
    zr = vis;
  } else if (WrapDisplayPixels(vis, &picture)) {
    zr = vis;
  } else if (m_pImage->pPixels && m_nPixelsBpp == m_nDisplayBpp &&
             viewer::BuildZoomBuffer(*m_pImage, m_dZoom, m_nDisplayBpp, vis, m_Palette, &m_Zoom,
                                     &zr, m_bPixelsMosaic)) {
    // Shares the bytes of m_Zoom without copying them, so the buffer must not be freed before the
    // picture is drawn.
    picture = QImage(static_cast<const uchar*>(m_Zoom.bytes.data()), zr.right - zr.left,
                     zr.bottom - zr.top, qsizetype(m_Zoom.rowBytes),
                     m_nDisplayBpp == 32 ? QImage::Format_RGB32 : QImage::Format_BGR888);
  } else {
    p.fillRect(visClient, Qt::black);
    if (m_pOverlay) {
      // The overlay draws in zoomed picture coordinates, hence the shift by the scroll position.
      p.translate(-scroll);
      m_pOverlay->Draw(p);
    }
    return;
  }
  // Keeps the picture and the grid lines inside the visible part, even where zr reaches further.
  p.setClipRect(visClient);
  // An opaque picture in the target's own format: a plain copy of rows.
  if (!picture.isNull()) p.drawImage(QPoint(zr.left - scroll.x(), zr.top - scroll.y()), picture);

  // The in-place and wrapped ways need zoom 1, so at zoom 4 and above the picture came from
  // BuildZoomBuffer, and m_Zoom.image tells which image pixels need lines.
  if (m_dZoom >= 4 && m_bGrid) {
    p.setPen(QPen(QColor(0, 0, 64), 0));
    const int top = zr.top - scroll.y(), bottom = zr.bottom - scroll.y();
    const int left = zr.left - scroll.x(), right = zr.right - scroll.x();
    // GDI lines leave out their last point.
    for (LONG x = m_Zoom.image.left; x < m_Zoom.image.right; ++x) {
      const int cx = int(std::floor(x * m_dZoom)) - scroll.x();
      p.drawLine(cx, top, cx, bottom - 1);
    }
    for (LONG y = m_Zoom.image.top; y < m_Zoom.image.bottom; ++y) {
      const int cy = int(std::floor(y * m_dZoom)) - scroll.y();
      p.drawLine(left, cy, right - 1, cy);
    }
  }
  // The clip ends here because the selection frame lies outside the selected pixels and may reach
  // into the margins.
  p.setClipping(false);
  if (m_ptSelStart.x != -1 && m_ptSelEnd.x != -1) {
    // The drag may have gone either way, so the ends are sorted, and 1 is added to include the
    // last pixel. From x = 3 back to 1 this gives 1 to 4, that is pixels 1, 2 and 3.
    const LONG l = std::min(m_ptSelStart.x, m_ptSelEnd.x),
               r = std::max(m_ptSelStart.x, m_ptSelEnd.x) + 1;
    const LONG t = std::min(m_ptSelStart.y, m_ptSelEnd.y),
               b = std::max(m_ptSelStart.y, m_ptSelEnd.y) + 1;
    // QRect's corner points are inclusive, so 1 is taken off. Pixels 1 to 3 at zoom 4, unscrolled,
    // cover 4 to 15.
    const QRect sel(QPoint(int(std::floor(l * m_dZoom)) - scroll.x(),
                           int(std::floor(t * m_dZoom)) - scroll.y()),
                    QPoint(int(std::floor(r * m_dZoom)) - scroll.x() - 1,
                           int(std::floor(b * m_dZoom)) - scroll.y() - 1));
    // The frame is 2 screen pixels wide and lies around the selection, leaving the selected pixels
    // themselves uncovered.
    const QRect outer = sel.adjusted(-2, -2, 2, 2);
    const QColor yellow(255, 255, 0);
    p.fillRect(QRect(outer.topLeft(), QSize(outer.width(), 2)), yellow);
    p.fillRect(QRect(QPoint(outer.left(), sel.bottom() + 1), QSize(outer.width(), 2)), yellow);
    p.fillRect(QRect(QPoint(outer.left(), sel.top()), QSize(2, sel.height())), yellow);
    p.fillRect(QRect(QPoint(sel.right() + 1, sel.top()), QSize(2, sel.height())), yellow);
  }
  if (m_pOverlay) {
    p.translate(-scroll);
    m_pOverlay->Draw(p);
  }
}

void CChildView::paintEvent(QPaintEvent*) {
  if (!isVisible()) return;
  // Straight into the window's backing store: no back buffer between.
  QPainter p(viewport());
  Compose(p, viewport()->size());
}

void CChildView::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  m_Zoom.Free();
  Recompute();
}

// Repaints the whole viewport, because picture, grid, selection and overlay are all placed by the
// scroll position.
void CChildView::scrollContentsBy(int, int) {
  viewport()->update();
}

void CChildView::OnTimer(UINT_PTR) {
  if (!m_pOverlay) return;
  m_pOverlay->Step();
  viewport()->update();
}

// Changes the zoom while keeping the image point at the middle of the window where it is. Values
// outside the limits are ignored.
void CChildView::SetZoom(double z) {
  // Written with negations so that a value that is not a number, for which every comparison is
  // false, is refused too.
  if (!(z >= kMinZoom) || !(z <= kMaxZoom)) return;
  const NUVGRB_CameraDataEx& c = m_pImage->PixelInfo.cameraData;
  // Half the int range leaves room for adding scroll and window sizes to zoomed coordinates.
  if (double(c.Width) * z > INT32_MAX / 2 || double(c.Height) * z > INT32_MAX / 2) return;
  const QSize client = viewport()->size(), zoomed = ZoomedImageSize();
  const QPoint scroll = ScrollPosition();
  // The middle of the visible part in image pixels. With scroll 100, a window of 800 and a picture
  // of 2000 at zoom 1 it is 500; at zoom 2 the new scroll position becomes 1000 - 400 = 600.
  const double cx = (scroll.x() + std::min(zoomed.width(), client.width()) / 2.0) / m_dZoom;
  const double cy = (scroll.y() + std::min(zoomed.height(), client.height()) / 2.0) / m_dZoom;
  const QPoint centre(int(std::floor(cx)), int(std::floor(cy)));
  m_dZoom = z;
  CUpdateViewHint hint;
  // Must come before ScrollTo: the scroll bars would cut the new position to the range of the old
  // zoom.
  OnUpdate(this, 0, &hint);
  ScrollTo(QPoint(int(std::floor(centre.x() * z)) - client.width() / 2,
                  int(std::floor(centre.y() * z)) - client.height() / 2));
}

BOOL CChildView::OnCommand(WPARAM wParam, LPARAM) {
  const UINT id = LOWORD(wParam);
  viewer::DisplaySettings& s = viewer::TheDisplaySettings();
  switch (id) {
    case ID_VIEW_ZOOM_IN:
      SetZoom(m_dZoom * 2);
      break;
    case ID_VIEW_ZOOM_OUT:
      SetZoom(m_dZoom / 2);
      break;
    case ID_VIEW_ZOOM_25:
    case ID_VIEW_ZOOM_50:
    case ID_VIEW_ZOOM_100:
    case ID_VIEW_ZOOM_200:
    case ID_VIEW_ZOOM_400:
      // Relies on the five ids following one another: ID_VIEW_ZOOM_200 is 3 after the first,
      // giving 0.25 * 8 = 2.
      SetZoom(0.25 * double(1 << (id - ID_VIEW_ZOOM_25)));
      break;
    case ID_VIEW_FIT: {
      const NUVGRB_CameraDataEx& c = m_pImage->PixelInfo.cameraData;
      const QSize client = viewport()->size();
      // Avoids dividing by zero before a camera is known. The smaller ratio wins so that both
      // sides fit, and clamping keeps SetZoom from refusing a very small or large result.
      if (c.Width && c.Height && !client.isEmpty())
        SetZoom(std::clamp(
            std::min(double(client.height()) / c.Height, double(client.width()) / c.Width),
            kMinZoom, kMaxZoom));
      break;
    }
    case ID_VIEW_GRID:
      if (m_dZoom >= 4) {
        m_bGrid = !m_bGrid;
        CUpdateViewHint hint;
        OnUpdate(this, 0, &hint);
      }
      break;
    case ID_VIEW_HEXDUMP:
      ToggleHexDump();
      break;
    case ID_VIEW_HISTOGRAM:
      ToggleHistogram();
      break;
    case ID_VIEW_STRETCH:
      // The histogram window has buttons for the same switches, so they are refreshed before the
      // picture is painted anew.
      s.bAdjust = !s.bAdjust;
      RefreshHistogramButtons();
      ApplyDisplaySettings();
      break;
    case ID_VIEW_COLORATION:
      s.bColor = !s.bColor;
      RefreshHistogramButtons();
      ApplyDisplaySettings();
      break;
    case ID_HISTOGRAM_DISPLAY_CHANGED:
      ApplyDisplaySettings();
      break;
    case ID_HISTOGRAM_CLOSED:
      // The pointer is forgotten, so neither the destructor nor a later toggle uses the closed
      // frame; the next toggle creates another.
      m_pHistoFrame = nullptr;
      break;
    default:
      return FALSE;
  }
  return TRUE;
}

void CChildView::RefreshHistogramButtons() {
  if (CGraphView* graphs = GraphView()) graphs->RefreshButtons();
}

// Creates the dump once and keeps it; later calls return at once. The shortcuts are shared by
// walking the ids from ID_VIEW_ZOOM_IN to ID_VIEW_GRID, so these must stay one unbroken range.
void CChildView::CreateHexDump() {
  if (m_dlgHexDump) return;
  m_dlgHexDump = std::make_unique<CHexDumpDlg>(this);
  m_dlgHexDump->OnInitDialog();
  // The view's accelerators work in the dump too, as its own pre-translation does.
  if (m_pMainFrame)
    for (UINT id = ID_VIEW_ZOOM_IN; id <= ID_VIEW_GRID; ++id)
      if (QAction* a = m_pMainFrame->Command(id)) m_dlgHexDump->addAction(a);
}

void CChildView::ToggleHexDump() {
  CreateHexDump();
  if (!m_dlgHexDump->isVisible()) {
    m_dlgHexDump->show();
  } else {
    m_dlgHexDump->hide();
    // A start of -1 means no selection, so hiding the dump also removes the yellow frame at the
    // next paint.
    m_ptSelStart = {-1, -1};
  }
}

void CChildView::ToggleHistogram() {
  if (!m_pHistoFrame) m_pHistoFrame = CGraphView::CreateHistogramFrame(this);
  if (!m_pHistoFrame) return;
  m_pHistoFrame->setVisible(!m_pHistoFrame->isVisible());
}

// Gives the view's commands their texts and shortcuts. The actions belong to the caller and are
// found through the callback; ids for which it returns null are skipped.
void CChildView::DecorateCommands(const std::function<QAction*(UINT)>& command) {
  const ViewCommandDef defs[] = {
      {ID_VIEW_ZOOM_IN,
       "Zoom &in",
       {QKeySequence(QKeyCombination(Qt::ControlModifier | Qt::KeypadModifier, Qt::Key_Plus)),
        QKeySequence(Qt::CTRL | Qt::Key_Plus), QKeySequence(Qt::CTRL | Qt::Key_Equal)}},
      {ID_VIEW_ZOOM_OUT,
       "Zoom &out",
       {QKeySequence(QKeyCombination(Qt::ControlModifier | Qt::KeypadModifier, Qt::Key_Minus)),
        QKeySequence(Qt::CTRL | Qt::Key_Minus)}},
      {ID_VIEW_ZOOM_25, "25%", {QKeySequence(Qt::ALT | Qt::Key_4)}},
      {ID_VIEW_ZOOM_50, "50%", {QKeySequence(Qt::ALT | Qt::Key_2)}},
      {ID_VIEW_ZOOM_100, "&100%", {QKeySequence(Qt::CTRL | Qt::Key_1)}},
      {ID_VIEW_ZOOM_200, "200%", {QKeySequence(Qt::CTRL | Qt::Key_2)}},
      {ID_VIEW_ZOOM_400, "400%", {QKeySequence(Qt::CTRL | Qt::Key_4)}},
      {ID_VIEW_FIT, "Fit to window", {QKeySequence(Qt::CTRL | Qt::Key_0)}},
      {ID_VIEW_GRID, "&Grid", {QKeySequence(Qt::CTRL | Qt::Key_G)}},
      {ID_VIEW_HEXDUMP, "He&x Pixel Dump", {}},
      {ID_VIEW_HISTOGRAM, "Histogram", {}},
      {ID_VIEW_STRETCH, "Stretch between markers", {}},
      {ID_VIEW_COLORATION, "Coloration", {}},
  };
  for (const ViewCommandDef& d : defs) {
    QAction* a = command(d.id);
    if (!a) continue;
    a->setText(QString::fromLatin1(d.text));
    a->setShortcuts(QList<QKeySequence>(d.keys));
    // Depends on the order of the ids: zooming in and out lie below ID_VIEW_ZOOM_25 and are plain
    // commands, the rest can show a check mark.
    a->setCheckable(d.id >= ID_VIEW_ZOOM_25);
    a->setShortcutContext(Qt::WindowShortcut);
  }
}

void CChildView::UpdateCommandUI(const std::function<QAction*(UINT)>& command) const {
  auto set = [&](UINT id, bool enabled, bool checked) {
    if (QAction* a = command(id)) {
      a->setEnabled(enabled);
      a->setChecked(checked);
    }
  };
  set(ID_VIEW_ZOOM_IN, true, false);
  set(ID_VIEW_ZOOM_OUT, true, false);
  // Exact comparison works, since these factors are powers of two and a double holds them exactly.
  // After fitting to the window it is normal that none of them is checked.
  for (UINT id = ID_VIEW_ZOOM_25; id <= ID_VIEW_ZOOM_400; ++id)
    set(id, true, m_dZoom == 0.25 * double(1 << (id - ID_VIEW_ZOOM_25)));
  set(ID_VIEW_FIT, true, false);
  set(ID_VIEW_GRID, m_dZoom >= 4, m_bGrid);
  set(ID_VIEW_HEXDUMP, true, m_dlgHexDump && m_dlgHexDump->isVisible());
  set(ID_VIEW_HISTOGRAM, true, m_pHistoFrame && m_pHistoFrame->isVisible());
  set(ID_VIEW_STRETCH, true, viewer::TheDisplaySettings().bAdjust);
  set(ID_VIEW_COLORATION, true, viewer::TheDisplaySettings().bColor);
}

QMenu* CChildView::CreateContextMenu() {
  auto* menu = new QMenu(this);
  menu->setObjectName(QString::number(IDR_VIEW_CONTEXT));
  const std::pair<UINT, const char*> items[] = {{ID_VIEW_ZOOM_IN, "Zoom &in"},
                                                {ID_VIEW_ZOOM_OUT, "Zoom &out"},
                                                {ID_VIEW_ZOOM_100, "Zoom 1:1"},
                                                {ID_VIEW_FIT, "Fit to window"}};
  for (const auto& [id, text] : items) {
    QAction* a = menu->addAction(QString::fromLatin1(text));
    a->setObjectName(QString::number(id));
    connect(a, &QAction::triggered, this, [this, id = id] {
      // Commands go to the main frame when there is one, so a menu choice takes the same route as
      // its other commands; a view standing alone receives them itself.
      QObject* target = m_pMainFrame ? static_cast<QObject*>(m_pMainFrame) : this;
      tv::ui::SendMessageW(target, WM_COMMAND, id, 0);
    });
  }
  return menu;
}

void CChildView::contextMenuEvent(QContextMenuEvent* e) {
  QMenu* menu = CreateContextMenu();
  // popup returns at once and each request builds a new menu, so the menu has to delete itself
  // when it closes.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  const QPoint at =
      e->reason() == QContextMenuEvent::Keyboard ? mapToGlobal(QPoint(0, 0)) : e->globalPos();
  menu->popup(at);
}

void CChildView::SetViewCursor(bool cross) {
  // Each change is a request to the display server: made only when the shape changes.
  const int shape = cross ? 1 : 0;
  if (m_nCursorShape == shape) return;
  m_nCursorShape = shape;
  if (cross)
    viewport()->setCursor(*m_hCross);
  else
    viewport()->setCursor(Qt::ArrowCursor);
}

// Passes position and value of the pixel under the pointer to the main frame. Positions count from
// 1 there, so image pixel (0, 0) is reported as (1, 1), and 0, 0 with value -1 means no pixel.
void CChildView::UpdateReadOut(const QPoint& client) {
  int x = 0, y = 0;
  int64_t value = -1;
  if (!m_pImage->pPixels) {
    SetViewCursor(false);
  } else {
    const QPoint q = ToImage(client);
    const NUVGRB_CameraDataEx& c = m_pImage->PixelInfo.cameraData;
    if (q.x() >= 0 && q.y() >= 0 && uint32_t(q.x()) < c.Width && uint32_t(q.y()) < c.Height &&
        viewport()->rect().contains(client)) {
      SetViewCursor(true);
      value = GetPixelValue(q.x(), q.y());
      x = q.x() + 1;
      y = q.y() + 1;
    } else {
      SetViewCursor(false);
    }
  }
  if (m_pMainFrame) m_pMainFrame->ShowPixelInfo(x, y, value);
}

void CChildView::OnLButtonDown(const QPoint& client, Qt::MouseButtons buttons,
                               Qt::KeyboardModifiers keys) {
  // Accepts the left button alone and without modifier keys, so a Ctrl click starts no selection
  // but still reaches OnLButtonUp.
  if (buttons != Qt::LeftButton || keys != Qt::NoModifier) return;
  const QPoint q = ToImage(client);
  const NUVGRB_CameraDataEx& c = m_pImage->PixelInfo.cameraData;
  if (q.x() < 0 || q.y() < 0 || uint32_t(q.x()) >= c.Width || uint32_t(q.y()) >= c.Height) return;
  m_ptSelStart = {q.x(), q.y()};
  // The end stays unset until the mouse moves, which is how OnLButtonUp tells a click from a drag.
  m_ptSelEnd = {-1, -1};
  m_bCapture = true;
  viewport()->update();
}

void CChildView::OnMouseMove(const QPoint& client, Qt::MouseButtons buttons) {
  UpdateReadOut(client);
  if ((buttons & Qt::LeftButton) && m_ptSelStart.x != -1) {
    const QPoint q = ToImage(client);
    m_ptSelEnd = {q.x(), q.y()};
    viewport()->update();
  }
}

// After a drag the selection opens in the hex dump. A plain click hides the dump and, if the
// histogram is visible, moves its profile lines to the clicked pixel; with Ctrl held they are
// removed.
void CChildView::OnLButtonUp(const QPoint& client, Qt::KeyboardModifiers keys) {
  m_bCapture = false;
  if (m_ptSelStart.x != -1 && m_ptSelEnd.x != -1) {
    OpenHexDumpAtSelection();
    return;
  }
  if (m_dlgHexDump && m_dlgHexDump->isVisible()) m_dlgHexDump->hide();
  if (!m_pHistoFrame || !m_pHistoFrame->isVisible()) return;
  CGraphView* graphs = GraphView();
  if (!graphs) return;
  if (keys & Qt::ControlModifier) {
    graphs->SetProfilePositions(-1, -1);
  } else {
    const QPoint q = ToImage(client);
    // Row first, then column, the reverse of the usual x, y order.
    graphs->SetProfilePositions(q.y(), q.x());
  }
  // Sends the current image again, so the graphs follow the new positions without waiting for
  // another frame.
  CImageReadyHint hint(m_pImage);
  graphs->OnUpdate(nullptr, 0, &hint);
}

void CChildView::OpenHexDumpAtSelection() {
  // Stays set while the dump is shown and scrolled to the first selected cell, and is cleared
  // before Resynchronise runs. The added 1 skips the dump's first row and column.
  m_bSelSync = true;
  CreateHexDump();
  m_dlgHexDump->show();
  m_dlgHexDump->ScrollToCell(m_ptSelStart.x + 1, m_ptSelStart.y + 1);
  m_bSelSync = false;
  m_dlgHexDump->Resynchronise();
  viewport()->update();
}

bool CChildView::viewportEvent(QEvent* e) {
  // The pointer went over the scroll bars or out of the view: empty panes.
  if (e->type() == QEvent::Leave) UpdateReadOut(QPoint(-1, -1));
  return QAbstractScrollArea::viewportEvent(e);
}

// button() is the one that caused this event, buttons() all that are held now; OnLButtonDown needs
// the second to refuse combinations.
void CChildView::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton)
    OnLButtonDown(e->position().toPoint(), e->buttons(), e->modifiers());
}

void CChildView::mouseMoveEvent(QMouseEvent* e) {
  OnMouseMove(e->position().toPoint(), e->buttons());
}

void CChildView::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) OnLButtonUp(e->position().toPoint(), e->modifiers());
}
