// Dialog 143: the progress of the frames still queued for saving while the viewer
// closes. The main frame moves its bar and ends it when the saving thread is
// done. Thread-bound (the user-interface thread).
#pragma once

#include <QDialog>

class QProgressBar;

class CFlushingDlg : public QDialog {
 public:
  explicit CFlushingDlg(QWidget* parent = nullptr);
  // The bar's range is 0 to m_nTotal from the moment the dialog opens.
  int exec() override;

  int m_nTotal = 100;
  QProgressBar* const m_pProgress;
};
