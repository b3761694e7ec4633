#include "FloatingDlg.h"

#include <QCloseEvent>
#include <QKeyEvent>

#include "ViewerProfile.h"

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

  const bool restored = viewer::RestorePlacement(this, ClassName(), [this](UINT saved) {
    return m_nShowState > 0 ? SW_SHOW : m_nShowState < 0 ? SW_HIDE : saved;
  });
  if (!restored) {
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
