/*
 * Shows the live view's pixels as hexadecimal text in a scrolling table and marks the visible
 * cells back in that view. The table asks the model for one role at a time; the model adds 1 to
 * row and column and has the dialog's GetCellInfo work the cell out afresh from the view, so
 * nothing is cached here. OnInitDialog must run before the grid shows anything, since it attaches
 * the model and takes the grid size from the camera data. Scrolling, resizing and showing all end
 * in Resynchronise, which writes the view's selection points unless the view's m_bSelSync is set.
 */
#include "HexDumpDlg.h"

#include <windows.h>

#include <QAbstractTableModel>
#include <QCloseEvent>
#include <QHeaderView>
#include <QScrollBar>
#include <QVBoxLayout>
#include <cmath>

#include "ChildView.h"
#include "core/ViewerMath.h"

namespace {

// A COLORREF holds red in its lowest byte, so 0x0000FF becomes QColor(255, 0, 0).
QColor ToQColor(COLORREF c) {
  return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF));
}

// The grid centres a cell's text vertically whether DT_VCENTER is set or not.
Qt::Alignment Alignment(UINT format) {
  return ((format & DT_CENTER) ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignVCenter;
}

}  // namespace

// The grid's virtual mode: every role of a cell comes from GetCellInfo.
class CHexDumpModel : public QAbstractTableModel {
 public:
  explicit CHexDumpModel(CHexDumpDlg* dlg) : QAbstractTableModel(dlg), m_pDlg(dlg) {}
  int rowCount(const QModelIndex& parent) const override {
    // The fixed row is drawn by the header, so it is not counted: 480 image lines give GridRows()
    // 481 and 480 model rows. A valid parent has no children, as the table is flat.
    return parent.isValid() ? 0 : std::max(0, m_pDlg->GridRows() - 1);
  }
  int columnCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : std::max(0, m_pDlg->GridColumns() - 1);
  }
  QVariant data(const QModelIndex& index, int role) const override {
    return Role(index.row() + 1, index.column() + 1, role);
  }
  QVariant headerData(int section, Qt::Orientation o, int role) const override {
    return o == Qt::Horizontal ? Role(0, section + 1, role) : Role(section + 1, 0, role);
  }
  // A reset makes the view ask for the row and column counts again, so the new counts must be
  // stored before it.
  void Reset() {
    beginResetModel();
    endResetModel();
  }

 private:
  // Takes grid coordinates, where 0 is a fixed row or column. The defaults set here stand wherever
  // GetCellInfo leaves a field alone, as it does for the corner cell.
  QVariant Role(int row, int col, int role) const {
    GV_DISPINFO info;
    info.row = row;
    info.col = col;
    info.nFormat = DT_CENTER | DT_SINGLELINE;
    info.crBkClr = RGB(255, 255, 255);
    m_pDlg->GetCellInfo(&info);
    switch (role) {
      case Qt::DisplayRole:
        return QString::fromStdU16String(info.strText);
      case Qt::ToolTipRole:
        return info.strTip.empty() ? QVariant() : QString::fromStdU16String(info.strTip);
      case Qt::BackgroundRole:
        // Header cells answer no colour, which leaves them to the style's own header colours.
        return row && col ? QVariant(ToQColor(info.crBkClr)) : QVariant();
      case Qt::ForegroundRole:
        return row && col ? QVariant(ToQColor(info.crFgClr)) : QVariant();
      case Qt::TextAlignmentRole:
        return QVariant(Alignment(info.nFormat));
      case Qt::FontRole: {
        QFont font(QStringLiteral("Courier New"));
        font.setStyleHint(QFont::Monospace);
        font.setBold(info.weight >= FW_BOLD);
        return font;
      }
      default:
        return {};
    }
  }
  CHexDumpDlg* m_pDlg;
};

CHexDumpDlg::CHexDumpDlg(CChildView* view) : QDialog(view, Qt::Tool), m_pView(view) {
  setObjectName(QString::number(IDD_HEXDUMP));
  setWindowTitle(QStringLiteral("Hex dump"));
  setSizeGripEnabled(true);
  m_Grid = new CGridCtrl(this);
  m_Grid->setObjectName(QString::number(IDC_HEXDUMP_GRID));
  m_pModel = new CHexDumpModel(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(m_Grid);
  resize(400, 300);
}

CHexDumpDlg::~CHexDumpDlg() = default;

BOOL CHexDumpDlg::OnInitDialog() {
  for (QHeaderView* h : {m_Grid->horizontalHeader(), m_Grid->verticalHeader()}) {
    h->setSectionResizeMode(QHeaderView::Fixed);
    // Qt's own minimum section size could otherwise override the sizes that ResizeCells measures.
    h->setMinimumSectionSize(1);
    h->setDefaultSectionSize(28);
  }
  // ScrollToCell computes scroll bar values in pixels, so both directions must scroll per pixel
  // rather than per item.
  m_Grid->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  m_Grid->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  m_Grid->setWordWrap(true);
  m_Grid->setModel(m_pModel);
  const NUVGRB_CameraDataEx& c = m_pView->Image().PixelInfo.cameraData;
  SetGridSize(int(c.Height) + 1, int(c.Width) + 1);
  for (QScrollBar* bar : {m_Grid->horizontalScrollBar(), m_Grid->verticalScrollBar()})
    connect(bar, &QScrollBar::valueChanged, this, [this] { Resynchronise(); });
  ResizeCells();
  return TRUE;
}

void CHexDumpDlg::SetGridSize(int rows, int columns) {
  m_nRows = std::max(1, rows);
  m_nColumns = std::max(1, columns);
  m_pModel->Reset();
}

// Each header paints in a viewport of its own, so updating the grid's viewport alone would leave
// the numbers stale.
void CHexDumpDlg::InvalidateGrid() {
  m_Grid->viewport()->update();
  m_Grid->horizontalHeader()->viewport()->update();
  m_Grid->verticalHeader()->viewport()->update();
}

BOOL CHexDumpDlg::GetCellInfo(GV_DISPINFO* info) const {
  const int r = info->row, c = info->col;
  if (r == 0 && c == 0) return TRUE;
  if (r == 0 || c == 0) {
    info->strText = viewer::FormatText(u"%d", r == 0 ? c : r);
    info->weight = FW_BOLD;
    info->strTip.clear();
    return TRUE;
  }
  // Grid cells count from 1 and pixels from 0. A result of -1 means there is no value; such cells
  // get blanks as wide as real digits, so measuring them still gives a usable size.
  const int64_t v = m_pView->GetPixelValue(c - 1, r - 1);
  const NUVGRB_RawPixelInfo& p = m_pView->Image().PixelInfo;
  const uint32_t d = viewer::BitsPerChannel(p);
  if (viewer::IsColourFrame(p)) {
    info->nFormat = (info->nFormat & ~DT_SINGLELINE) | DT_WORDBREAK;
    const auto u = uint64_t(v);
    // The channels are packed with red lowest, in 8-bit lanes at depth 8 and 16-bit lanes
    // otherwise. At depth 8, 0x332211 gives red 0x11, green 0x22 and blue 0x33.
    const unsigned shift = d == 8 ? 8 : 16, mask = (1u << shift) - 1;
    const unsigned red = unsigned(u & mask), green = unsigned((u >> shift) & mask),
                   blue = unsigned((u >> (2 * shift)) & mask);
    if (d == 8) {
      info->strText = v == -1 ? u"R   \nG   \nB   "
                              : viewer::FormatText(u"R %02X\nG %02X\nB %02X", red, green, blue);
      if (v != -1)
        info->strTip = viewer::FormatText(u"Red: %02Xh = %d\nGreen: %02Xh = %d\nBlue: %02Xh = %d",
                                          red, red, green, green, blue, blue);
    } else {
      info->strText = v == -1 ? u"R     \nG     \nB     "
                              : viewer::FormatText(u"R %04X\nG %04X\nB %04X", red, green, blue);
      if (v != -1)
        info->strTip = viewer::FormatText(u"Red: %04Xh = %d\nGreen: %04Xh = %d\nBlue: %04Xh = %d",
                                          red, red, green, green, blue, blue);
    }
    if (v != -1) {
      // Deeper channels are shifted down to 8 bits for the background: at depth 10, 1023 >> 2 is
      // 255. The limit of 255 catches values above the stated depth, which would spill into the
      // next colour byte.
      const unsigned down = d > 8 ? d - 8 : 0;
      const unsigned r8 = std::min(255u, red >> down), g8 = std::min(255u, green >> down),
                     b8 = std::min(255u, blue >> down);
      info->crBkClr = RGB(r8, g8, b8);
      // Weighted brightness picks a readable text colour: full green gives 211 and black text,
      // full red gives 125 and white text.
      const int brightness = int(std::sqrt(0.241 * r8 * r8 + 0.691 * g8 * g8 + 0.068 * b8 * b8));
      info->crFgClr = brightness > 128 ? RGB(0, 0, 0) : RGB(255, 255, 255);
    }
  } else {
    if (d == 8) {
      info->strText = v == -1 ? u"  " : viewer::FormatText(u"%02X", unsigned(v));
      if (v != -1) info->strTip = viewer::FormatText(u"%02Xh = %d", unsigned(v), int(v));
    } else {
      info->strText = v == -1 ? u"    " : viewer::FormatText(u"%04X", unsigned(v));
      if (v != -1) info->strTip = viewer::FormatText(u"%04Xh = %d", unsigned(v), int(v));
    }
    if (v != -1) {
      // Text turns black above half the range: at depth 8 half is 128, so 128 is still white and
      // 129 is black. Capping the depth at 32 keeps the shift within 64 bits.
      const int64_t half = (int64_t(1) << std::min<uint32_t>(d, 32)) / 2;
      info->crFgClr = v > half ? RGB(0, 0, 0) : RGB(255, 255, 255);
      const viewer::DisplayPalette& palette = m_pView->m_Palette;
      if (size_t(v) < palette.Size()) {
        // Palette entries are three bytes with blue first, hence the reversed order; value 5
        // starts at byte 15.
        const uint8_t* e = &palette.p24[size_t(v) * 3];
        info->crBkClr = RGB(e[2], e[1], e[0]);
      } else {
        info->crBkClr = COLORREF(v);
      }
    }
  }
  // Runs after both branches so that a cell without a value ends up white on black with no tip,
  // whatever was set before.
  if (v == -1) {
    info->crBkClr = RGB(0, 0, 0);
    info->crFgClr = RGB(255, 255, 255);
    info->strTip.clear();
  }
  return TRUE;
}

void CHexDumpDlg::ResizeCells() {
  // The font must match the one the model answers for Qt::FontRole, or the measured sizes will not
  // fit the drawn text. The large rectangle keeps lines from wrapping, so only the line breaks in
  // a colour cell add height.
  auto extent = [this](int row, int col) {
    GV_DISPINFO info;
    info.row = row;
    info.col = col;
    GetCellInfo(&info);
    QFont font(QStringLiteral("Courier New"));
    font.setStyleHint(QFont::Monospace);
    font.setBold(info.weight >= FW_BOLD);
    const QRect r = QFontMetrics(font).boundingRect(QRect(0, 0, 10000, 10000), Qt::AlignLeft,
                                                    QString::fromStdU16String(info.strText));
    return QSize(r.width() + 8, r.height() + 4);
  };
  // Three cells stand for the whole grid: the last column and row numbers are the longest, and
  // pixel texts share one fixed-width pattern.
  const QSize A = extent(0, m_nColumns - 1), B = extent(m_nRows - 1, 0), D = extent(1, 1);
  m_Grid->horizontalHeader()->setFixedHeight(A.height());
  m_Grid->verticalHeader()->setFixedWidth(B.width());
  m_Grid->horizontalHeader()->setDefaultSectionSize(std::max(A.width(), D.width()));
  m_Grid->verticalHeader()->setDefaultSectionSize(std::max(B.height(), D.height()));
  Resynchronise();
}

void CHexDumpDlg::ScrollToCell(int column, int row) {
  // Brings the scroll bar ranges up to date first, because setValue clamps to the current range.
  // The products below rely on all sections having the default size: column 5 scrolls to 4 * w.
  m_Grid->updateGeometries();
  const int w = m_Grid->horizontalHeader()->defaultSectionSize();
  const int h = m_Grid->verticalHeader()->defaultSectionSize();
  m_Grid->horizontalScrollBar()->setValue(std::max(0, column - 1) * w);
  m_Grid->verticalScrollBar()->setValue(std::max(0, row - 1) * h);
  InvalidateGrid();
}

void CHexDumpDlg::Resynchronise() {
  // A hidden dump shows nothing, so it marks nothing either.
  if (m_pView->m_bSelSync || !isVisible()) return;
  const QWidget* vp = m_Grid->viewport();
  // Finds the fully visible sections. With 28-pixel columns scrolled by 10 in a 100-pixel
  // viewport, column 0 starts at -10 and column 3 ends at 102, so the result is 1 to 2. A negative
  // last index means the cells end before the viewport does, so the last cell is taken. At least
  // one cell remains even if it is cut off.
  auto range = [](int first, int last, int count, auto pos, auto size, int extent) {
    if (count <= 0) return std::pair<int, int>(-1, -1);
    if (first < 0) first = 0;
    if (pos(first) < 0 && first + 1 < count) ++first;
    if (last < 0) last = count - 1;
    if (pos(last) + size(last) > extent && last > first) --last;
    return std::pair<int, int>(first, last);
  };
  const int cols = m_pModel->columnCount({}), rows = m_pModel->rowCount({});
  auto [c0, c1] = range(
      m_Grid->columnAt(0), m_Grid->columnAt(vp->width() - 1), cols,
      [&](int c) { return m_Grid->columnViewportPosition(c); },
      [&](int c) { return m_Grid->columnWidth(c); }, vp->width());
  auto [r0, r1] = range(
      m_Grid->rowAt(0), m_Grid->rowAt(vp->height() - 1), rows,
      [&](int r) { return m_Grid->rowViewportPosition(r); },
      [&](int r) { return m_Grid->rowHeight(r); }, vp->height());
  if (c0 < 0 || r0 < 0) return;
  // Model indexes leave out the fixed row and column, so they serve directly as 0-based pixel
  // coordinates.
  m_pView->m_ptSelStart = {c0, r0};
  m_pView->m_ptSelEnd = {c1, r1};
  m_pView->viewport()->update();
}

void CHexDumpDlg::resizeEvent(QResizeEvent* e) {
  QDialog::resizeEvent(e);
  Resynchronise();
}

// Scrolling and resizing mark nothing while the window is hidden, and closing clears the marks, so
// they are set anew here.
void CHexDumpDlg::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  Resynchronise();
}

// The close is refused and the window only hidden, so the grid and its scroll position survive
// until the next show. Both selection points go back to -1 unless m_bSelSync is set, in which case
// the selection is left alone.
void CHexDumpDlg::closeEvent(QCloseEvent* e) {
  e->ignore();
  hide();
  if (!m_pView->m_bSelSync) {
    m_pView->m_ptSelStart = {-1, -1};
    m_pView->m_ptSelEnd = {-1, -1};
    m_pView->viewport()->update();
  }
}
