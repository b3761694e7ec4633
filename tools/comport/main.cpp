// NuvComEX: virtual COM ports on the two serial channels of the first card.
#include <QApplication>

#include "NuvComEXDlg.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  CNuvComEXDlg dialog;
  if (!dialog.OnInitDialog()) return 0;
  dialog.exec();
  return 0;
}
