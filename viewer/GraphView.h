// The only view of the floating "Histogram" window: the histograms of up to four
// taps and the horizontal and vertical profiles, stacked in a scrollable column.
// Thread-bound (the user-interface thread).
#pragma once

#include <QAbstractScrollArea>
#include <vector>

#include "win32/windef.h"

class CChildView;
class CGraphWnd;
class CDisplayWindowGraph;
class CHistoGraph;
class CViewHint;

class CGraphView : public QAbstractScrollArea {
 public:
  explicit CGraphView(QWidget* parent);
  ~CGraphView() override;

  // The "Histogram" frame of a live view, placed where "HistoFrame" says; hidden.
  static QWidget* CreateHistogramFrame(CChildView* view);

  // Null hint: every graph empties; CImageReadyHint: the graphs of its image.
  void OnUpdate(CChildView* sender, LPARAM hint, CViewHint* pHint);
  void Layout();
  // Profile rows / columns, -1 = the averages.
  void SetProfilePositions(int row, int column);
  // The check boxes of the first histogram follow the display settings.
  void RefreshButtons();

  std::vector<CGraphWnd*> m_graphs;
  CDisplayWindowGraph* m_pHorzProfile = nullptr;
  CDisplayWindowGraph* m_pVertProfile = nullptr;
  CHistoGraph* m_pHisto[4] = {};

 protected:
  void resizeEvent(QResizeEvent*) override;
  void scrollContentsBy(int, int) override;

 private:
  void Label(CGraphWnd* graph, const QString& title, const QString& y, const QString& x);
};
