/*
 * Shows a frameless wait box whose progress bar restarts at 0 each time the dialog runs.
 */
#include "FlushingDlg.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "resource.h"
#include "ui/window.h"

CFlushingDlg::CFlushingDlg(QWidget* parent) : QDialog(parent), m_pProgress(new QProgressBar(this)) {
  setObjectName(QString::number(IDD_FLUSHING));
  setWindowFlag(Qt::FramelessWindowHint);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("Flushing images to disk. Please Wait!"), this));
  tv::ui::SetDlgCtrlID(m_pProgress, IDC_SAVING_PROGRESS);
  layout->addWidget(m_pProgress);
}

int CFlushingDlg::exec() {
  // Read here, so m_nTotal has to be set before exec; 0 would give Qt's busy bar.
  m_pProgress->setRange(0, m_nTotal);
  m_pProgress->setValue(0);
  return QDialog::exec();
}
