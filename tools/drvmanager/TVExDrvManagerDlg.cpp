/*
 * Builds the settings dialog in code and moves values between its controls and the controller,
 * which holds the logic. The constructor only creates, lays out and connects the controls;
 * OnInitDialog must run afterwards to open the card, fill the output list and show the values.
 * From then on Apply reads the controls into a DrvControls and passes it on, and Flush goes
 * straight to the controller. Controls are found again by their numeric ids rather than through
 * member pointers.
 */
#include "TVExDrvManagerDlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/window.h"

namespace {

// Returns the control it was given, so that creation, numbering and adding to a layout fit into
// one expression.
template <class T>
T* WithId(T* control, int id) {
  tv::ui::SetDlgCtrlID(control, id);
  return control;
}

QString Q(const char16_t* text) {
  return QString::fromUtf16(text);
}

}  // namespace

using Dlg = CTVExDrvManagerDlg;

// The QDialog base is complete before m_controller is built, so the window handle can be taken
// here as the owner of the controller's message boxes.
CTVExDrvManagerDlg::CTVExDrvManagerDlg(DrvManagerServices services, QWidget* parent)
    : QDialog(parent), m_controller(std::move(services), tv::ui::HwndOf(this)) {
  setWindowTitle(QStringLiteral("Tessaview Express Driver Manager"));
  auto* logging = WithId(new QCheckBox(QStringLiteral("Logging"), this), IDC_LOGGING);
  auto* outputLabel =
      WithId(new QLabel(QStringLiteral("Log output type:"), this), IDC_OUTPUT_LABEL);
  auto* output = WithId(new QComboBox(this), IDC_OUTPUT);
  auto* bufferLabel =
      WithId(new QLabel(QStringLiteral("Buffer size, kB:"), this), IDC_BUFFER_LABEL);
  auto* buffer = WithId(new QLineEdit(this), IDC_BUFFER);
  auto* flush = WithId(new QPushButton(QStringLiteral("Flush buffer"), this), IDC_FLUSH);
  auto* deleteOld = WithId(
      new QCheckBox(QStringLiteral("Delete existing log file on startup"), this), IDC_DELETE_OLD);
  auto* events = WithId(new QGroupBox(QStringLiteral("Log events:"), this), IDC_EVENTS);
  auto* eventGrid = new QGridLayout(events);
  int n = 0;
  for (const DrvEventBox& box : kDrvEventBoxes) {
    // Fills the grid column by column, five rows deep: box 4 goes to row 4 of column 0, box 5 to
    // row 0 of column 1, and the ninth box ends at row 3 of column 1.
    eventGrid->addWidget(WithId(new QCheckBox(Q(box.caption), events), box.id), n % 5, n / 5);
    ++n;
  }
  auto* status = new QGroupBox(QStringLiteral("Disable CameraLink status check"), this);
  auto* statusRow = new QHBoxLayout(status);
  statusRow->addWidget(WithId(new QCheckBox(QStringLiteral("Channel 1"), status), IDC_CHANNEL1));
  statusRow->addWidget(WithId(new QCheckBox(QStringLiteral("Channel 2"), status), IDC_CHANNEL2));
  auto* apply = WithId(new QPushButton(QStringLiteral("Apply"), this), IDC_APPLY);
  // Makes the Enter key press Apply.
  apply->setDefault(true);
  auto* close = WithId(new QPushButton(QStringLiteral("Close"), this), IDC_CLOSE);

  auto* form = new QGridLayout;
  form->addWidget(logging, 0, 0);
  form->addWidget(outputLabel, 1, 0);
  form->addWidget(output, 1, 1);
  form->addWidget(bufferLabel, 2, 0);
  form->addWidget(buffer, 2, 1);
  form->addWidget(flush, 2, 2);
  form->addWidget(deleteOld, 3, 0, 1, 3);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(apply);
  buttons->addWidget(close);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(events);
  layout->addWidget(status);
  layout->addLayout(buttons);

  // Qt emits clicked for the user's clicks and not for setChecked, so Show has to call
  // EnableByLogging itself.
  connect(logging, &QCheckBox::clicked, this, [this] { EnableByLogging(); });
  connect(apply, &QPushButton::clicked, this, [this] { OnApply(); });
  connect(flush, &QPushButton::clicked, this, [this] { OnFlush(); });
  connect(close, &QPushButton::clicked, this, [this] { reject(); });
}

// Destroying m_controller closes the card if End has not done so already.
CTVExDrvManagerDlg::~CTVExDrvManagerDlg() = default;

// Meant to run once, before the dialog is shown: a second call would add the three output entries
// again.
void CTVExDrvManagerDlg::OnInitDialog() {
  m_controller.Start();
  // The entries must be in the list before Show selects one. Their order is part of the meaning:
  // the index plus one is the stored LogOutput, so "File" at index 1 stands for 2.
  auto* output = tv::ui::DlgItem<QComboBox>(this, IDC_OUTPUT);
  for (const char* text : {"Debug Console", "File", "Memory buffer"})
    output->addItem(QString::fromUtf8(text));
  Show(m_controller.Shown());
}

void CTVExDrvManagerDlg::Show(const DrvControls& c) {
  tv::ui::CheckDlgButton(this, IDC_LOGGING, c.logging ? BST_CHECKED : BST_UNCHECKED);
  for (const DrvEventBox& box : kDrvEventBoxes)
    tv::ui::CheckDlgButton(this, box.id, (c.eventBits & box.bit) ? BST_CHECKED : BST_UNCHECKED);
  // An index of -1 clears the selection, which is how an output outside the known range appears.
  tv::ui::DlgItem<QComboBox>(this, IDC_OUTPUT)->setCurrentIndex(c.output);
  tv::ui::SetDlgItemTextW(this, IDC_BUFFER, c.bufferKb);
  tv::ui::CheckDlgButton(this, IDC_DELETE_OLD, c.deleteOld ? BST_CHECKED : BST_UNCHECKED);
  tv::ui::CheckDlgButton(this, IDC_CHANNEL1, c.channel1 ? BST_CHECKED : BST_UNCHECKED);
  tv::ui::CheckDlgButton(this, IDC_CHANNEL2, c.channel2 ? BST_CHECKED : BST_UNCHECKED);
  EnableByLogging();
}

// The reverse of Show. Disabled controls are read like the others, so switching logging off does
// not lose the log settings below it. The buffer size stays text here; the controller checks it.
DrvControls CTVExDrvManagerDlg::Read() const {
  DrvControls c;
  c.logging = tv::ui::IsDlgButtonChecked(this, IDC_LOGGING) == BST_CHECKED;
  for (const DrvEventBox& box : kDrvEventBoxes)
    if (tv::ui::IsDlgButtonChecked(this, box.id) == BST_CHECKED) c.eventBits |= box.bit;
  c.output = tv::ui::DlgItem<QComboBox>(this, IDC_OUTPUT)->currentIndex();
  c.bufferKb = tv::ui::GetDlgItemTextW(this, IDC_BUFFER);
  c.deleteOld = tv::ui::IsDlgButtonChecked(this, IDC_DELETE_OLD) == BST_CHECKED;
  c.channel1 = tv::ui::IsDlgButtonChecked(this, IDC_CHANNEL1) == BST_CHECKED;
  c.channel2 = tv::ui::IsDlgButtonChecked(this, IDC_CHANNEL2) == BST_CHECKED;
  return c;
}

void CTVExDrvManagerDlg::EnableByLogging() {
  const bool on = tv::ui::IsDlgButtonChecked(this, IDC_LOGGING) == BST_CHECKED;
  // The casts give the list a single element type, int, which the loop needs to deduce it from the
  // dialog's unnamed enum.
  for (int id : {int(IDC_OUTPUT_LABEL), int(IDC_OUTPUT), int(IDC_BUFFER_LABEL), int(IDC_BUFFER),
                 int(IDC_FLUSH), int(IDC_EVENTS), int(IDC_DELETE_OLD)})
    tv::ui::GetDlgItem(this, id)->setEnabled(on);
  for (const DrvEventBox& box : kDrvEventBoxes) tv::ui::GetDlgItem(this, box.id)->setEnabled(on);
}

void CTVExDrvManagerDlg::OnApply() {
  // The result is not needed: Apply shows its own error messages, and the dialog stays open with
  // what the user entered, ready for another try.
  m_controller.Apply(Read());
}

void CTVExDrvManagerDlg::OnFlush() {
  m_controller.Flush();
}
