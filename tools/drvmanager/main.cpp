// TVExDrvManager: the driver's log options and Camera Link status checks.
#include <QApplication>

#include "TVExDrvManagerDlg.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  CTVExDrvManagerDlg dialog;
  dialog.OnInitDialog();
  dialog.exec();
  dialog.Controller().End();
  return 0;
}
