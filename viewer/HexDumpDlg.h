// The "Hex dump" window of the live view: a virtual grid with one cell per image
// pixel, its value in hexadecimal on the display colour, with 1-based column and
// row numbers in the fixed first row and column. The grid holds no data; it asks
// GetCellInfo for each cell it draws. Thread-bound (the user-interface thread).
#pragma once

#include <QDialog>
#include <QTableView>
#include <string>

#include "resource.h"
#include "win32/gdi.h"
#include "win32/windef.h"

class CChildView;
class CHexDumpModel;

// Cell text formats of the grid.
#define DT_CENTER 0x00000001u
#define DT_VCENTER 0x00000004u
#define DT_WORDBREAK 0x00000010u
#define DT_SINGLELINE 0x00000020u
#define FW_NORMAL 400
#define FW_BOLD 700

// The grid's request for one cell.
struct GV_DISPINFO {
  int row = 0;
  int col = 0;
  UINT nFormat = 0;
  COLORREF crBkClr = 0;
  COLORREF crFgClr = 0;
  int weight = FW_NORMAL;
  std::u16string strText;
  std::u16string strTip;  // the cell's tip
};

// The grid control: a table view whose first row and column are its headers.
class CGridCtrl : public QTableView {
 public:
  using QTableView::QTableView;
  using QTableView::updateGeometries;
};

class CHexDumpDlg : public QDialog {
 public:
  explicit CHexDumpDlg(CChildView* view);
  ~CHexDumpDlg() override;

  BOOL OnInitDialog();
  // Fills one cell; row 0 and column 0 are the fixed headers. Always TRUE.
  virtual BOOL GetCellInfo(GV_DISPINFO* info) const;
  // Sizes rows and columns from the current texts, then resynchronises.
  void ResizeCells();
  // Scrolls so that (column, row) is the first non-fixed cell shown.
  void ScrollToCell(int column, int row);
  // The view's marked rectangle becomes the fully visible cells (less one each).
  void Resynchronise();
  // Rows and columns, fixed ones included (H + 1, W + 1).
  void SetGridSize(int rows, int columns);
  int GridRows() const { return m_nRows; }
  int GridColumns() const { return m_nColumns; }
  void InvalidateGrid();
  CGridCtrl* Grid() const { return m_Grid; }

 protected:
  void closeEvent(QCloseEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void showEvent(QShowEvent* e) override;

 private:
  CChildView* m_pView;
  CGridCtrl* m_Grid;
  CHexDumpModel* m_pModel;
  int m_nRows = 1, m_nColumns = 1;
};
