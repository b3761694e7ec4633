/*
 * Lets the user edit a tap configuration in a property grid and draws an animated preview of one.
 * The grid's rows come from a property set resource, and the configuration is written to the cells
 * on the first show and read back in accept. The caller therefore sets m_tapConfig before showing
 * the dialog and reads it after OK. The preview is a separate widget with its own copy of a
 * configuration, advanced by a timer while it is shown.
 */
#include "CustomTapConfig.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPainter>
#include <QResizeEvent>
#include <QShowEvent>
#include <QTableWidget>
#include <QVBoxLayout>

#include "core/TapLayout.h"
#include "resource.h"
#include "win32/resource.h"

namespace {

QString Q(const std::u16string& s) {
  return QString::fromStdU16String(s);
}

// A fixed (header) cell: shown, not edited.
QTableWidgetItem* FixedItem(const std::u16string& text) {
  auto* item = new QTableWidgetItem(Q(text));
  item->setFlags(Qt::ItemIsEnabled);
  return item;
}

}  // namespace

// Starts from predefined configuration 1, so there is a configuration even if the caller sets
// none.
CCustomTapConfig::CCustomTapConfig(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Custom tap config"));
  tv::ui::SetDlgCtrlID(this, IDD_CUSTOM_TAP_CONFIG);
  NUVGRB_GetPredefinedTapConfig(1, &m_tapConfig);

  // A missing or empty resource leaves the property map unparsed. The map must be filled before
  // SetUpGrid, which takes its rows and columns from it.
  if (HRSRC res = FindResourceW(nullptr, MAKEINTRESOURCEW(IDR_TAP_PROPERTIES), u"RT_PROPERTYSET"))
    if (DWORD size = SizeofResource(nullptr, res))
      m_PropertyMap.Parse(LockResource(LoadResource(nullptr, res)), size);

  auto* layout = new QVBoxLayout(this);
  m_Grid = new QTableWidget(this);
  tv::ui::SetDlgCtrlID(m_Grid, IDC_TAP_GRID);
  layout->addWidget(m_Grid);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  SetUpGrid();
}

// Row 0 holds the column titles and each property sits in the row it names itself. The editors are
// left blank here, because the configuration is not exchanged until showEvent.
void CCustomTapConfig::SetUpGrid() {
  const auto& columns = m_PropertyMap.GetColumns();
  const auto& properties = m_PropertyMap.GetProperties();
  m_Grid->horizontalHeader()->hide();
  m_Grid->verticalHeader()->hide();
  m_Grid->setColumnCount(int(columns.size()));
  m_Grid->setRowCount(int(properties.size()) + 1);
  for (size_t c = 0; c < columns.size(); ++c) m_Grid->setItem(0, int(c), FixedItem(columns[c]));
  for (const auto& [key, p] : properties) {
    // With five properties the grid has six rows, so rows 1 to 5 are accepted. A property naming
    // row 0 would overwrite the titles, and one naming row 6 lies outside the grid.
    if (p->m_nRow < 1 || p->m_nRow >= m_Grid->rowCount()) continue;
    m_Grid->setItem(p->m_nRow, 0, FixedItem(p->m_strText));
    // Without a second column there is no place for an editor, so just the name is shown.
    if (columns.size() < 2) continue;
    if (p->m_nType == PROPERTY_LIST) {
      auto* combo = new QComboBox(m_Grid);
      for (const auto& choice : static_cast<const CListProperty*>(p.get())->m_arrChoices)
        combo->addItem(Q(choice));
      // A combo box selects its first entry by itself; -1 keeps it blank until a real value is
      // set.
      combo->setCurrentIndex(-1);
      m_Grid->setCellWidget(p->m_nRow, 1, combo);
    } else {
      auto* edit = new QLineEdit(m_Grid);
      edit->setValidator(nullptr);
      m_Grid->setCellWidget(p->m_nRow, 1, edit);
    }
  }
  m_Grid->resizeColumnToContents(0);
  if (m_Grid->columnCount() > 1) m_Grid->horizontalHeader()->setStretchLastSection(true);
  m_Grid->setMinimumWidth(360);
  m_Grid->setMinimumHeight(m_Grid->rowCount() * 30);
}

void CCustomTapConfig::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // The cells are filled once only, so hiding and showing the dialog again keeps what the user
  // typed.
  if (m_bShown) return;
  m_bShown = true;
  // The exchange towards the grid, with the configuration the caller set.
  for (const auto& [row, text] : viewer::TapConfigToCells(m_PropertyMap, m_tapConfig)) {
    // The match is exact and case-sensitive. Text that is not among the choices gives index -1,
    // which leaves the combo box blank.
    if (auto* combo = qobject_cast<QComboBox*>(m_Grid->cellWidget(row, 1)))
      combo->setCurrentIndex(combo->findText(Q(text), Qt::MatchExactly | Qt::MatchCaseSensitive));
    else if (auto* edit = qobject_cast<QLineEdit*>(m_Grid->cellWidget(row, 1)))
      edit->setText(Q(text));
  }
}

// Looks for an editor first and then for a plain item; a cell with neither gives an empty string.
std::u16string CCustomTapConfig::CellText(int row) const {
  QWidget* w = m_Grid->cellWidget(row, 1);
  if (auto* combo = qobject_cast<QComboBox*>(w)) return combo->currentText().toStdU16String();
  if (auto* edit = qobject_cast<QLineEdit*>(w)) return edit->text().toStdU16String();
  QTableWidgetItem* item = m_Grid->item(row, 1);
  return item ? item->text().toStdU16String() : std::u16string();
}

// The dialog stays open, with the grid focused, when the cells do not convert to a configuration.
void CCustomTapConfig::accept() {
  if (!viewer::CellsToTapConfig(
          m_PropertyMap, [this](int row) { return CellText(row); }, &m_tapConfig)) {
    m_Grid->setFocus();
    return;
  }
  QDialog::accept();
}

CTapReconstrPreview::CTapReconstrPreview(QWidget* parent) : MessageWindow<QWidget>(parent) {
  tv::ui::SetDlgCtrlID(this, IDC_TAP_PREVIEW);
  setMinimumSize(160, 176);
  // paintEvent covers the whole widget, so Qt need not erase the background first, which would
  // flicker at this rate.
  setAttribute(Qt::WA_OpaquePaintEvent);
  NUVGRB_GetPredefinedTapConfig(1, &m_tapConfig);
}

void CTapReconstrPreview::GetTapConfig(NUVGRB_TapConfig* taps) const {
  if (taps) *taps = m_tapConfig;
}

// A null pointer is ignored. A new configuration restarts the animation at step 0 and is painted
// at once, not at the next tick.
void CTapReconstrPreview::SetTapConfig(const NUVGRB_TapConfig* taps) {
  if (!taps) return;
  m_tapConfig = *taps;
  m_nStep = 0;
  repaint();
}

void CTapReconstrPreview::OnTimer(UINT_PTR id) {
  if (id != 1) return;
  ++m_nStep;
  update();
}

// The timer runs only between show and hide, so a hidden preview costs nothing, and each show
// starts from the first step.
void CTapReconstrPreview::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  m_rcClient = rect();
  m_nStep = 0;
  tv::ui::SetTimer(this, 1, 40);
}

void CTapReconstrPreview::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  m_rcClient = rect();
  m_nStep = 0;
  tv::ui::KillTimer(this, 1);
}

void CTapReconstrPreview::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // The animation fills the area the window has now, not the one of its last show.
  m_rcClient = rect();
}

void CTapReconstrPreview::paintEvent(QPaintEvent*) {
  if (m_rcClient.isEmpty()) m_rcClient = rect();
  // One colour per tap index, as blue-green-red values.
  static const QRgb kBrushes[8] = {0x0000FF, 0x00FF00, 0xFF0000, 0xBFBF00,
                                   0xFFFF00, 0xFF00FF, 0x00FFFF, 0x4040FF};
  // QRgb keeps red in the high byte, but these values keep blue there, so the two are swapped.
  // 0x0000FF gives QColor(255, 0, 0), which is red.
  auto colour = [](QRgb bgr) { return QColor(qBlue(bgr), qGreen(bgr), qRed(bgr)); };
  // Off screen, then one copy: the picture changes every 40 ms.
  m_BackBuffer = QImage(size(), QImage::Format_RGB32);
  QPainter p(&m_BackBuffer);
  // A new QImage has undefined contents, so it is filled before anything is drawn.
  p.fillRect(m_BackBuffer.rect(), palette().color(QPalette::Button));
  p.setPen(Qt::black);
  // The step is passed by address, so the call is able to change it as well as read it.
  for (const viewer::TapCell& c :
       viewer::TapPreviewCells(m_tapConfig, m_rcClient.width(), m_rcClient.height(), &m_nStep)) {
    // Colours repeat after eight taps: tap index 9 is drawn like index 1.
    p.setBrush(colour(kBrushes[c.tap % 8]));
    // Cells lie 8 pixels apart. The cell at x 3, y 2 starts at (24, 16) and covers 6 by 6 pixels
    // with its outline, leaving a gap of 2.
    p.drawRect(8 * c.x, 8 * c.y, 5, 5);
  }
  // Painting on the image must be finished before the image is drawn to the widget.
  p.end();
  QPainter(this).drawImage(0, 0, m_BackBuffer);
}
