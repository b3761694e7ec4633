/*
 * Lays out a dialog with two channels and turns its clicks into calls on a CComPortController,
 * which holds the state. A chosen name goes to Select and a button press to CreateOrDelete, after
 * which Refresh copies the controller's state back into the controls. OnInitDialog has to succeed
 * before the dialog is shown, since it opens the card and fills the name lists. The exit button
 * and closeEvent both have the controller delete its ports and close the card.
 */
#include "NuvComEXDlg.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/window.h"

namespace {

// Indexed by channel, with one entry for each of the kChannels. The edit and button ids
// interleave, so an id cannot be computed from the channel alone.
const int kCombo[] = {CNuvComEXDlg::IDC_COMBO_CH1, CNuvComEXDlg::IDC_COMBO_CH2};
const int kButton[] = {CNuvComEXDlg::IDC_BUTTON_CH1, CNuvComEXDlg::IDC_BUTTON_CH2};
const int kEdit[] = {CNuvComEXDlg::IDC_EDIT_CH1, CNuvComEXDlg::IDC_EDIT_CH2};

template <class T>
T* WithId(T* control, int id) {
  tv::ui::SetDlgCtrlID(control, id);
  return control;
}

}  // namespace

CNuvComEXDlg::CNuvComEXDlg(ComPortSdk sdk, QWidget* parent)
    : QDialog(parent), m_controller(sdk, tv::ui::HwndOf(this)) {
  setWindowTitle(QStringLiteral("Tessaview Express COM port emulator"));
  auto* group = new QGroupBox(QStringLiteral("Virtual port name:"), this);
  auto* grid = new QGridLayout(group);
  for (int channel = 0; channel < CComPortController::kChannels; ++channel) {
    // Channel n takes grid rows 2n and 2n + 1: controls above, state text below. The second
    // channel uses rows 2 and 3.
    grid->addWidget(new QLabel(QStringLiteral("Channel %1:").arg(channel + 1), group), channel * 2,
                    0);
    auto* combo = WithId(new QComboBox(group), kCombo[channel]);
    grid->addWidget(combo, channel * 2, 1);
    auto* button = WithId(new QPushButton(QStringLiteral("Create port"), group), kButton[channel]);
    grid->addWidget(button, channel * 2, 2);
    auto* edit = WithId(new QPlainTextEdit(group), kEdit[channel]);
    edit->setReadOnly(true);
    grid->addWidget(edit, channel * 2 + 1, 0, 1, 3);
    // The activated signal comes from user choices, not from setCurrentIndex, so filling the list
    // does not call Select.
    connect(combo, &QComboBox::activated, this,
            [this, channel](int entry) { m_controller.Select(channel, entry); });
    connect(button, &QPushButton::clicked, this, [this, channel] { OnButton(channel); });
  }
  auto* exit = WithId(new QPushButton(QStringLiteral("&Exit"), this), IDC_EXIT);
  connect(exit, &QPushButton::clicked, this, [this] { OnExit(); });
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(group);
  layout->addWidget(exit, 0, Qt::AlignRight);
}

bool CNuvComEXDlg::OnInitDialog() {
  if (!m_controller.Start()) return false;
  for (int channel = 0; channel < CComPortController::kChannels; ++channel) {
    auto* combo = tv::ui::DlgItem<QComboBox>(this, kCombo[channel]);
    for (int entry = 0; entry < CComPortController::kNames; ++entry)
      combo->addItem(QString::fromStdU16String(CComPortController::PortName(entry)));
    // Start has already set the selection for ports it found, so an existing COM3 shows as entry
    // 2.
    combo->setCurrentIndex(m_controller.Selection(channel));
  }
  Refresh();
  return true;
}

void CNuvComEXDlg::OnButton(int channel) {
  m_controller.CreateOrDelete(channel);
  Refresh();
}

void CNuvComEXDlg::OnExit() {
  m_controller.Exit();
  accept();
}

void CNuvComEXDlg::closeEvent(QCloseEvent* event) {
  // After OnExit this does nothing more, as the controller has dropped its card handle.
  m_controller.Exit();
  QDialog::closeEvent(event);
}

void CNuvComEXDlg::Refresh() {
  for (int channel = 0; channel < CComPortController::kChannels; ++channel) {
    // The name list is locked while the channel has a port, because deletion and its messages use
    // the selected name.
    tv::ui::GetDlgItem(this, kCombo[channel])->setEnabled(m_controller.ListEnabled(channel));
    tv::ui::GetDlgItem(this, kButton[channel])->setEnabled(m_controller.ChannelUsable(channel));
    tv::ui::SetDlgItemTextW(this, kButton[channel], m_controller.ButtonText(channel));
    tv::ui::SetDlgItemTextW(this, kEdit[channel], m_controller.StateText(channel));
  }
}
