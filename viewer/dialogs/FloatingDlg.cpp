#include "FloatingDlg.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QScreen>
#include <algorithm>
#include <vector>

#include "ViewerProfile.h"

namespace {

// Where a tool window first goes, with no stored place: beside its owner where
// the screen has room, right of it or else left, level with its top or under the
// tool windows shown there already, clear of them; else under the owner; else
// beside it over another tool window; else in the screen's bottom right corner.
// Over the owner it would hide the toolbar and the picture.
QPoint FirstPlace(const QWidget* window, const QWidget* owner) {
  const QRect room = owner->screen()->availableGeometry();
  const QRect main = owner->frameGeometry();
  // A window not yet shown has no frame: it gets the owner's.
  const QSize size = window->size() + (main.size() - owner->size());
  std::vector<QRect> others;
  std::vector<int> tops{main.top(), room.bottom() + 1 - size.height()};
  for (const CFloatingDlg* other : owner->findChildren<CFloatingDlg*>(Qt::FindDirectChildrenOnly))
    if (other != window && other->isVisible()) {
      others.push_back(other->frameGeometry());
      tops.push_back(others.back().bottom() + 1);
    }
  std::sort(tops.begin(), tops.end());
  std::vector<QRect> candidates;
  for (const int x : {main.right() + 1, main.left() - size.width()})
    for (const int y : tops)
      if (y >= main.top()) candidates.emplace_back(QPoint(x, y), size);
  candidates.emplace_back(QPoint(main.left(), main.bottom() + 1), size);
  auto clear = [&](const QRect& r) {
    return std::none_of(others.begin(), others.end(),
                        [&](const QRect& o) { return o.intersects(r); });
  };
  for (const bool alone : {true, false})
    for (const QRect& r : candidates)
      if (room.contains(r) && !r.intersects(main) && (!alone || clear(r))) return r.topLeft();
  return QPoint(std::max(room.left(), room.right() + 1 - size.width()),
                std::max(room.top(), room.bottom() + 1 - size.height()));
}

}  // namespace

CFloatingDlg::CFloatingDlg(int visible, int showState)
    : m_bVisible(visible), m_nShowState(showState) {}

BOOL CFloatingDlg::Create(QWidget* parent) {
  if (m_bCreated) return FALSE;
  setParent(parent, Qt::Dialog);
  setModal(false);
  OnInitDialog();
  m_bCreated = true;
  // A window that chose its own size in OnInitDialog keeps it (made no smaller than
  // its content needs); the others take the size of their content.
  if (testAttribute(Qt::WA_Resized))
    resize(size().expandedTo(sizeHint()));
  else
    adjustSize();

  // A stored place is the window's; without one it is chosen at the first show,
  // beside the windows shown by then.
  m_bPlaced = true;
  const bool restored = viewer::RestorePlacement(this, ClassName(), [this](UINT saved) {
    return m_nShowState > 0 ? SW_SHOW : m_nShowState < 0 ? SW_HIDE : saved;
  });
  if (!restored) {
    m_bPlaced = false;
    if (m_nShowState != 0) m_bVisible = m_nShowState > 0;
    setVisible(m_bVisible != 0);
  }
  m_bVisible = isVisible() ? 1 : 0;
  return TRUE;
}

void CFloatingDlg::setVisible(bool visible) {
  // Create shows or hides the window itself, once it has set m_bCreated.
  if (visible && !m_bCreated && m_pCreateParent) {
    Create(m_pCreateParent);
    if (isVisible()) return;
  }
  if (visible && m_bCreated && !m_bPlaced && parentWidget()) {
    m_bPlaced = true;
    move(FirstPlace(this, parentWidget()));
  }
  tv::ui::MessageWindow<QDialog>::setVisible(visible);
}

void CFloatingDlg::NotifyOwner(UINT code) {
  tv::ui::SendMessageW(parentWidget(), WM_COMMAND, MAKEWPARAM(GetTemplateID(), code),
                       LPARAM(tv::ui::HwndOf(this)));
}

void CFloatingDlg::NotifyVisibility(bool visible) {
  if (VisibilityCode() < 0) return;
  // A show of a window already shown tells nothing new; a close is always told.
  if (visible && m_bToldVisible) return;
  m_bToldVisible = visible;
  NotifyOwner(UINT(VisibilityCode()));
}

void CFloatingDlg::CloseWindow() {
  m_bVisible = 0;
  hide();
  NotifyVisibility(false);
}

void CFloatingDlg::OnDestroy() {
  if (!m_bCreated) return;
  // A window never shown keeps the place its first show would have given it.
  if (!m_bPlaced && parentWidget()) move(FirstPlace(this, parentWidget()));
  viewer::StorePlacement(this, ClassName(), m_bVisible ? SW_SHOW : SW_HIDE);
  m_bVisible = 0;
  m_bCreated = false;
  hide();
  NotifyVisibility(false);
}

UINT CFloatingDlg::GetItemUint(const QWidget* control) const {
  if (!m_bCreated) return 0;
  BOOL ok = FALSE;
  return tv::ui::GetWindowInt(control, &ok, FALSE);
}

void CFloatingDlg::SetItemUint(QWidget* control, UINT value) {
  if (!m_bCreated || !control) return;
  tv::ui::SetWindowInt(control, value, FALSE);
  // The figures move even while the user-interface thread is busy.
  control->repaint();
}

void CFloatingDlg::keyPressEvent(QKeyEvent* e) {
  switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      OnOK();
      return;
    case Qt::Key_Escape:
      OnCancel();
      return;
    default:
      QDialog::keyPressEvent(e);
  }
}

void CFloatingDlg::closeEvent(QCloseEvent* e) {
  CloseWindow();
  e->ignore();
}

void CFloatingDlg::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  m_bVisible = 1;
  NotifyVisibility(true);
}
