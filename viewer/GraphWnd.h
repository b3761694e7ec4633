// The graphs of the "Histogram" window: a framed, titled plot with axes and an
// automatic scale painted into an off-screen 32-bit image (CGraphWnd), the line
// profiles of the frame (CDisplayWindowGraph) and the per-tap histograms with the
// display markers (CHistoGraph). Thread-bound (the user-interface thread).
#pragma once

#include <QImage>
#include <QWidget>
#include <vector>

#include "core/DisplayImage.h"
#include "resource.h"
#include "win32/gdi.h"
#include "win32/windef.h"

class CGraphView;
class CChildView;
class QCheckBox;
class QPainter;

class CGraphWnd : public QWidget {
 public:
  explicit CGraphWnd(CGraphView* view, QWidget* parent = nullptr);

  virtual bool DrawLegend(QPainter& dc, const RECT& rect);
  virtual void DrawData(QPainter& dc, const RECT& plot);
  virtual void DrawAxes(QPainter& dc, const RECT& plot);
  // Scales, offsets and tick steps for the plot; an empty plot or an empty data
  // range leaves them as they are.
  virtual void ComputeScale(const RECT& plot);
  virtual void ResetData() { m_bHasData = false; }
  virtual int GetTopMargin() const { return 0; }
  virtual void SetShowButtons(bool show) { m_bShowButtons = show; }
  virtual void ShowGraph(bool show);

  // Paints the whole graph into the off-screen image and answers it.
  const QImage& Render();
  // The plot rectangle of a client area, as painting computes it.
  RECT PlotRect(const RECT& client, bool legend) const;

  COLORREF m_crAxes = RGB(255, 255, 255);
  COLORREF m_crFrame = RGB(255, 0, 0);
  COLORREF m_crData = RGB(255, 255, 0);
  COLORREF m_crText = RGB(0, 255, 0);
  CGraphView* m_pGraphView;
  QString m_strTitle, m_strYLabel, m_strXLabel;
  int m_nXMin = 0, m_nYMin = 0, m_nXMax = 0, m_nYMax = 0;
  double m_dXStep = 1.0, m_dYStep = 1.0;
  double m_dXOffset = 0, m_dXScale = 1.0;
  double m_dYOffset = 0, m_dYScale = 1.0;
  bool m_bHasData = false;
  bool m_bShowButtons = false;
  bool m_bShown = true;

 protected:
  void paintEvent(QPaintEvent*) override;
  int MapX(double x, const RECT& plot) const;
  int MapY(double y, const RECT& plot) const;
  void DrawNoData(QPainter& dc, const RECT& plot);
  void DrawXTicks(QPainter& dc, const RECT& plot);
  QImage m_Raster;  // the CDIBRaster32 of the last painting
};

class CDisplayWindowGraph : public CGraphWnd {
 public:
  explicit CDisplayWindowGraph(CGraphView* view, QWidget* parent = nullptr);

  void ComputeHorizontalProfile(const DisplayImage* image);
  void ComputeVerticalProfile(const DisplayImage* image);
  bool DrawLegend(QPainter& dc, const RECT& rect) override;
  void DrawData(QPainter& dc, const RECT& plot) override;

  std::vector<uint32_t> m_pProfile;
  int m_nCount = 0;
  int m_nAvgTap1 = 0;
  int m_nAvgTap2 = 0;
  int m_nPosition = -1;

 private:
  void ComputeProfile(const DisplayImage* image, bool horizontal);
  void AutoRange();
};

class CHistoGraph : public CGraphWnd {
 public:
  CHistoGraph(CGraphView* view, int tap, QWidget* parent = nullptr);
  ~CHistoGraph() override;

  // The histogram of this graph's tap in the tap-separated copy C.
  void ComputeHistogram(const DisplayImage& copy, bool rgb);
  virtual void SetTapColor(bool rgb);
  void DrawData(QPainter& dc, const RECT& plot) override;
  void DrawAxes(QPainter& dc, const RECT& plot) override;
  void ComputeScale(const RECT& plot) override;
  // With the check boxes: one line each above the plot.
  int GetTopMargin() const override;
  void SetShowButtons(bool show) override;

  // The creation work: check boxes, then the live view's markers.
  void OnCreate();
  // The destruction work: "HistoFrame" gets the window's place and the settings.
  void OnDestroy();
  // Mouse buttons released at a client point.
  void OnLButtonUp(const QPoint& p);
  void OnRButtonUp(const QPoint& p);
  void OnCheckBox(int id, bool checked);
  // Places the check boxes and sets them from the display settings.
  void PlaceButtons();
  // The height of a check box's line.
  int ButtonLine() const;
  static inline const QString kColorLabel = QStringLiteral("Colorization");
  static inline const QString kMarkersLabel = QStringLiteral("Markers");
  static inline const QString kStretchLabel = QStringLiteral("Stretch between markers");

  int m_nTaps = 1;
  std::vector<int> m_pLevels;
  std::vector<int> m_pHist;
  int m_nLevels = 4096;
  int m_nTap;
  int m_nCountBelow = 0;
  int m_nCountAbove = 0;
  bool m_bLog = true;
  QCheckBox* m_btnMarkers = nullptr;
  QCheckBox* m_btnColor = nullptr;
  QCheckBox* m_btnStretch = nullptr;
  QRect m_rcMarkersLabel, m_rcColorLabel, m_rcStretchLabel;
  RECT m_rcPlot{};

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  int LevelAt(const QPoint& p, bool* inside) const;
  int Port() const;
  CChildView* LiveView() const;
  void SetViewMarker(bool high, int level);
};
