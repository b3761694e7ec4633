// The live view: the client view of the main frame. It shows the latest frame of
// the frame's DisplayImage at a zoom, with the pixel grid, the marked rectangle of
// the hex dump and the idle overlay, through the display palette for monochrome
// frames; it reads out the pixel under the cursor into the frame's status bar and
// owns the hex dump and the floating "Histogram" window.
//
// Thread-bound (the user-interface thread). It never touches the card; frames come
// in through OnUpdate from the frame's image-ready handler, in a raw copy that the
// grab thread no longer writes, so no lock is held while it unpacks and paints.
#pragma once

#include <QAbstractScrollArea>
#include <QImage>
#include <functional>
#include <memory>

#include "core/DisplayImage.h"
#include "core/DisplayPalette.h"
#include "core/ZoomBuffer.h"
#include "ui/window.h"

class CMainFrame;
class CHexDumpDlg;
class CGraphView;
class ZntOverlayImage;
class QAction;
class QMenu;
class QPainter;

// View hints: OnUpdate tells them apart by their class.
class CViewHint {
 public:
  virtual ~CViewHint() = default;
};
// Geometry, zoom or grid changed.
class CUpdateViewHint : public CViewHint {};
// A new frame is ready in the image.
class CImageReadyHint : public CViewHint {
 public:
  explicit CImageReadyHint(DisplayImage* image) : m_pImage(image) {}
  DisplayImage* m_pImage;
};

// Commands of the live view.
#define ID_VIEW_ZOOM_IN 32772
#define ID_VIEW_ZOOM_OUT 32773
#define ID_VIEW_ZOOM_25 32774
#define ID_VIEW_ZOOM_50 32775
#define ID_VIEW_ZOOM_100 32776
#define ID_VIEW_ZOOM_200 32777
#define ID_VIEW_ZOOM_400 32778
#define ID_VIEW_FIT 32779
#define ID_VIEW_GRID 32780
#define ID_VIEW_HEXDUMP 32806
#define ID_VIEW_HISTOGRAM 32823
#define ID_VIEW_STRETCH 32825
#define ID_VIEW_COLORATION 32826
#define ID_HISTOGRAM_DISPLAY_CHANGED 33101
#define ID_HISTOGRAM_CLOSED 33102
#define IDR_VIEW_CONTEXT 102
#define IDD_HEXDUMP 115
#define IDS_HISTOGRAM_TITLE 101
// The standard id of a frame's first pane: the graph view in the histogram frame.
#define AFX_IDW_PANE_FIRST 59648

class CChildView : public tv::ui::MessageWindow<QAbstractScrollArea> {
 public:
  // `frame` may be null (a view on its own image, for tests); the view then shows
  // `image` and reads out nowhere.
  CChildView(QWidget* parent, CMainFrame* frame, DisplayImage* image);
  ~CChildView() override;

  // Null hint: full reset (the frame has freed the raw copies); CUpdateViewHint: recompute sizes
  // and palettes; CImageReadyHint: show the frame. Other hints are ignored.
  void OnUpdate(CChildView* sender, LPARAM hint, CViewHint* pHint);

  // Display value of image pixel (x, y); -1 without display pixels or for a point
  // outside the image they were unpacked for.
  int64_t GetPixelValue(int x, int y) const;
  void RebuildPalette();
  // The palette anew for changed display settings or markers, and the picture
  // repainted with it.
  void ApplyDisplaySettings();
  void OnTimer(UINT_PTR id) override;

  // Menu texts and accelerators of the view's commands, and their states, on the
  // frame's actions.
  static void DecorateCommands(const std::function<QAction*(UINT)>& command);
  void UpdateCommandUI(const std::function<QAction*(UINT)>& command) const;
  // The view's context menu (102); shown at `global` by the context-menu handler.
  QMenu* CreateContextMenu();

  // The read-out for a point in client (viewport) coordinates.
  void UpdateReadOut(const QPoint& client);
  // Mouse handling of marking and the profile position, in client coordinates
  // (the Qt mouse events call these).
  void OnLButtonDown(const QPoint& client, Qt::MouseButtons buttons, Qt::KeyboardModifiers keys);
  void OnMouseMove(const QPoint& client, Qt::MouseButtons buttons);
  void OnLButtonUp(const QPoint& client, Qt::KeyboardModifiers keys);

  // Composes the back buffer for the current scroll position, as the paint step
  // composes the window.
  void Draw();
  const QImage& BackBuffer() const { return m_bmpBack; }
  QPoint ScrollPosition() const;
  void ScrollTo(const QPoint& pos);
  QSize ZoomedImageSize() const;
  // The display pixel size that the recompute picks: a test sets 24 or 32 (0: the
  // window's own, 32).
  static void SetScreenBitsPerPixel(int bpp);

  DisplayImage& Image() const { return *m_pImage; }
  CHexDumpDlg* HexDump() const { return m_dlgHexDump.get(); }
  CGraphView* GraphView() const;
  CMainFrame* MainFrame() const { return m_pMainFrame; }
  int Port() const;

  std::unique_ptr<ZntOverlayImage> m_pOverlay;
  viewer::DisplayPalette m_Palette;  // both palettes; empty = none
  int m_nLowMarker = -1;
  int m_nHighMarker = -1;
  int m_nDisplayBpp = 32;
  viewer::ZoomBuffer m_Zoom;
  double m_dZoom = 1.0;
  bool m_bGrid = false;
  POINT m_ptSelStart{-1, -1};
  POINT m_ptSelEnd{-1, -1};
  std::unique_ptr<CHexDumpDlg> m_dlgHexDump;
  QWidget* m_pHistoFrame = nullptr;
  bool m_bSelSync = false;

  // Bounds of the zoom: a zoomed image never leaves 32-bit coordinates.
  static constexpr double kMinZoom = 1.0 / 64;
  static constexpr double kMaxZoom = 64.0;

 protected:
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void scrollContentsBy(int dx, int dy) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void contextMenuEvent(QContextMenuEvent*) override;
  bool viewportEvent(QEvent* e) override;

 private:
  void FullReset();
  // Composes the picture, its margins, the grid, the marking and the overlay.
  void Compose(QPainter& p, const QSize& client);
  // The display pixels of rcVis as they are, when they already are screen pixels.
  bool WrapDisplayPixels(const RECT& vis, QImage* picture) const;
  // A grey picture at 1:1 through the palette straight into the image the painter
  // paints on (the window's backing store), without the zoom buffer and its copy;
  // false when that image or the paint does not allow it.
  bool PaintGreyInPlace(QPainter& p, const RECT& vis, const QRect& visClient);
  // The same for a mosaic (KeepsMosaic) demosaiced at 1:1 straight into that image.
  bool PaintMosaicInPlace(QPainter& p, const RECT& vis, const QRect& visClient);
  // The image the painter writes 32-bit screen words into as they are, and where in
  // it the picture's rectangle visClient lies; null when the paint does not allow
  // writing the picture there directly.
  QImage* InPlaceTarget(QPainter& p, const QRect& visClient, QRect* at) const;
  void Recompute();
  void ShowFrame(DisplayImage* image);
  // A frame that cannot be shown: what showed the previous one is cleared, `why` and
  // the status go to the status bar.
  void DropFrame(const QString& why, UINT status);
  void SetZoom(double z);
  void CreateHexDump();
  void ToggleHexDump();
  void ToggleHistogram();
  void OpenHexDumpAtSelection();
  void RefreshHistogramButtons();
  QPoint ToImage(const QPoint& client) const;
  RECT VisibleRect() const;
  void SetViewCursor(bool cross);

  CMainFrame* m_pMainFrame;
  DisplayImage* m_pImage;
  QImage m_bmpBack;
  int m_nPixelsBpp = 32;         // the depth the display pixels were unpacked for
  bool m_bPixelsMosaic = false;  // and whether they are a mosaic (viewer::KeepsMosaic)
  QSize m_PixelsSize;            // and the image size they hold
  QCursor* m_hCross = nullptr;
  int m_nCursorShape = -1;  // the viewport's: -1 none set yet, 0 arrow, 1 cross
  bool m_bCapture = false;
};

namespace viewer {
// The display settings from and to the profile section "HistoFrame".
void ReadDisplaySettings();
void WriteDisplaySettings();
}  // namespace viewer
