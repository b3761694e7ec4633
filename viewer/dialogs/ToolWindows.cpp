/*
 * Fills the terminal's baud-rate list and looks rates up in it by their decimal text; each lookup
 * finds the combo box by control id 1133 and returns FALSE or 0 without it.
 */
#include "ToolWindows.h"

#include <QComboBox>
#include <QFormLayout>

void CTerminalDlg::OnInitDialog() {
  setWindowTitle(QStringLiteral("Terminal"));
  auto* layout = new QFormLayout(this);
  auto* rates = new QComboBox(this);
  tv::ui::SetDlgCtrlID(rates, 1133);
  for (const char* rate : {"9600", "14400", "19200", "38400", "57600", "115200"})
    rates->addItem(QString::fromLatin1(rate));
  layout->addRow(QStringLiteral("Baud rate"), rates);
}

BOOL CTerminalDlg::SelectBaudRate(uint32_t rate) {
  auto* rates = tv::ui::DlgItem<QComboBox>(this, 1133);
  if (!rates) return FALSE;
  // Whole entries are compared: 9600 gives index 0, while 960 gives -1 and leaves the selection
  // alone.
  const int index = rates->findText(QString::number(rate));
  if (index < 0) return FALSE;
  rates->setCurrentIndex(index);
  return TRUE;
}

uint32_t CTerminalDlg::SelectedBaudRate() const {
  auto* rates = tv::ui::DlgItem<QComboBox>(this, 1133);
  return rates && rates->currentIndex() >= 0 ? rates->currentText().toUInt() : 0;
}

BOOL CTerminalDlg::ListsBaudRate(uint32_t rate) const {
  auto* rates = tv::ui::DlgItem<QComboBox>(this, 1133);
  return rates && rates->findText(QString::number(rate)) >= 0;
}
