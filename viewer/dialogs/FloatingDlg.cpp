#include "FloatingDlg.h"

#include <QCloseEvent>
#include <QKeyEvent>

#include "ViewerProfile.h"
#include "ui/placement.h"

CFloatingDlg::CFloatingDlg(int visible, int showState)
    : m_bVisible(visible), m_nShowState(showState) {}

BOOL CFloatingDlg::Create(QWidget* parent) {
  if (m_bCreated) return FALSE;
  setParent(parent, Qt::Dialog);
  setModal(false);
  OnInitDialog();
  m_bCreated = true;
  adjustSize();

  WINDOWPLACEMENT saved{};
  auto bytes = viewer::Profile().GetProfileBinary(viewer::kPlacementSection, ClassName());
  if (bytes && tv::ui::PlacementFromBytes(bytes->data(), bytes->size(), &saved)) {
    // The window keeps its template size; only its corner comes back.
    WINDOWPLACEMENT wp{};
    tv::ui::GetWindowPlacement(this, &wp);
    const LONG w = wp.rcNormalPosition.right - wp.rcNormalPosition.left;
    const LONG h = wp.rcNormalPosition.bottom - wp.rcNormalPosition.top;
    wp.rcNormalPosition = {saved.rcNormalPosition.left, saved.rcNormalPosition.top,
                           saved.rcNormalPosition.left + w, saved.rcNormalPosition.top + h};
    wp.showCmd = m_nShowState > 0 ? SW_SHOW : m_nShowState < 0 ? SW_HIDE : saved.showCmd;
    tv::ui::SetWindowPlacement(this, &wp);
  } else {
    if (m_nShowState != 0) m_bVisible = m_nShowState > 0;
    setVisible(m_bVisible != 0);
  }
  m_bVisible = isVisible() ? 1 : 0;
  return TRUE;
}

void CFloatingDlg::NotifyOwner(UINT code) {
  tv::ui::SendMessageW(parentWidget(), WM_COMMAND, MAKEWPARAM(GetTemplateID(), code),
                       LPARAM(tv::ui::HwndOf(this)));
}

void CFloatingDlg::CloseWindow() {
  m_bVisible = 0;
  hide();
}

void CFloatingDlg::OnDestroy() {
  if (!m_bCreated) return;
  WINDOWPLACEMENT wp{};
  tv::ui::GetWindowPlacement(this, &wp);
  wp.showCmd = m_bVisible ? SW_SHOW : SW_HIDE;
  auto bytes = tv::ui::PlacementBytes(wp);
  viewer::Profile().WriteProfileBinary(viewer::kPlacementSection, ClassName(), bytes.data(),
                                       UINT(bytes.size()));
  m_bVisible = 0;
  m_bCreated = false;
  hide();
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
}
