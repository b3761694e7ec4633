#include "FlushingDlg.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "ui/window.h"

CFlushingDlg::CFlushingDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("143"));
  setWindowFlag(Qt::FramelessWindowHint);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("Flushing images to disk. Please Wait!"), this));
  auto* bar = new QProgressBar(this);
  tv::ui::SetDlgCtrlID(bar, 1169);
  layout->addWidget(bar);
}

int CFlushingDlg::exec() {
  if (auto* bar = tv::ui::DlgItem<QProgressBar>(this, 1169)) {
    bar->setRange(0, m_nTotal);
    bar->setValue(0);
  }
  return QDialog::exec();
}
