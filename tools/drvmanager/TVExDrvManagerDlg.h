// Dialog 102 of the driver settings manager: the driver's log options and the
// Camera Link status check per channel.
//
// Thread-safety: thread-bound (the user-interface thread).
#pragma once

#include <QDialog>

#include "DrvManagerController.h"

class CTVExDrvManagerDlg : public QDialog {
 public:
  enum {
    IDD = 102,
    IDC_APPLY = 1000,
    IDC_LOGGING = 1001,
    IDC_OUTPUT = 1002,
    IDC_OUTPUT_LABEL = 1003,
    IDC_EVENTS = 1004,
    IDC_CHANNEL1 = 1010,
    IDC_CHANNEL2 = 1015,
    IDC_BUFFER_LABEL = 1016,
    IDC_BUFFER = 1017,
    IDC_FLUSH = 1018,
    IDC_DELETE_OLD = 1019,
    IDC_CLOSE = 2,
  };

  explicit CTVExDrvManagerDlg(DrvManagerServices services = LinkedDrvManagerServices(),
                              QWidget* parent = nullptr);
  ~CTVExDrvManagerDlg() override;

  void OnInitDialog();
  CDrvManagerController& Controller() { return m_controller; }

 private:
  void Show(const DrvControls& controls);
  DrvControls Read() const;
  void EnableByLogging();
  void OnApply();
  void OnFlush();

  CDrvManagerController m_controller;
};
