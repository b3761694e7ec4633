// Dialog 102 of the virtual COM port manager: two channels, each a list of COM
// names, a create/delete button and a state text.
//
// Thread-safety: thread-bound (the user-interface thread).
#pragma once

#include <QDialog>

#include "ComPortController.h"

class QCloseEvent;

class CNuvComEXDlg : public QDialog {
 public:
  enum {
    IDD = 102,
    IDC_COMBO_CH1 = 1002,
    IDC_COMBO_CH2 = 1003,
    IDC_EDIT_CH1 = 1004,
    IDC_BUTTON_CH1 = 1005,
    IDC_EDIT_CH2 = 1006,
    IDC_BUTTON_CH2 = 1007,
    IDC_EXIT = 2,
  };

  explicit CNuvComEXDlg(ComPortSdk sdk = LinkedComPortSdk(), QWidget* parent = nullptr);

  // Opens the card and fills the controls; false when the program is to end.
  bool OnInitDialog();
  CComPortController& Controller() { return m_controller; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void OnButton(int channel);
  void OnExit();
  void Refresh();

  CComPortController m_controller;
};
