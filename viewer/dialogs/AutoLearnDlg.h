// The modal "Auto learn" dialog: turns a measured line and frame into a camera
// resolution for a chosen operating mode. The camera parameters dialog sets the
// measurement and the current tap configuration in m_Learn, runs it (exec) and,
// after OK, takes the six geometry parts and the configuration. Thread-bound.
#pragma once

#include <QDialog>

#include "core/TapLayout.h"

class CAutoLearnDlg : public QDialog {
 public:
  explicit CAutoLearnDlg(QWidget* parent = nullptr);

  viewer::LearnGeometry m_Learn;

  void accept() override;

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void OnModeChoice(int choice);
  void OnPartEdited(int id);
  void OnSpin(int id, int position);
  // Shows m_Learn: the parts (except the edit `typing`), the totals as the spins' ranges.
  void ShowGeometry(int typing = 0);
  UINT viewer::LearnGeometry::*Part(int id) const;
  bool m_bShown = false;
};
