// The modal "Auto learn" dialog: turns a measured line and frame into a camera
// resolution for a chosen operating mode. The camera parameters dialog sets the
// measurement and the current tap configuration in m_Learn, runs it (exec) and,
// after OK, takes the six geometry parts and the configuration. Thread-bound.
#pragma once

#include <QDialog>

#include "core/TapLayout.h"
#include "ui/window.h"

class QComboBox;
class QLineEdit;

class CAutoLearnDlg : public tv::ui::MessageWindow<QDialog> {
 public:
  explicit CAutoLearnDlg(QWidget* parent = nullptr);

  viewer::LearnGeometry m_Learn;

  void accept() override;

 protected:
  void showEvent(QShowEvent* e) override;
  // A part's arrows (UDN_DELTAPOS) step it as typing does, clamped to what fits.
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  // The six geometry parts in the order width pre-valid, valid, post-valid, height
  // pre-valid, valid, post-valid; the valid parts are computed and have no spin.
  static constexpr int kParts = 6;
  void OnModeChoice(int choice);
  void OnPartEdited(int part);
  void OnSpin(int part, int position);
  // Shows m_Learn: the parts (except the one being typed in), the totals as the
  // spins' ranges.
  void ShowGeometry(int typing = -1);
  bool m_bShown = false;

  // The controls, made with the dialog.
  QLineEdit* m_pLearnedClocks = nullptr;
  QLineEdit* m_pLearnedLines = nullptr;
  QComboBox* m_pTaps = nullptr;
  QLineEdit* m_pParts[kParts] = {};
  QWidget* m_pSpins[kParts] = {};  // the arrows beside a part's edit
};
