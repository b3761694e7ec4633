/*
 * Lets the user choose a lookup table file, by typing or by browsing, and shows that file's header
 * and an on/off box. Each way of choosing ends in the same two steps: ReadHeader fills m_strHeader
 * from m_strFileName, then ShowHeader displays it. The public members change as the user edits,
 * not at OK, so the caller has to go by exec's result to tell a cancelled run.
 */
#include "DlgLUT.h"

#include <windows.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>

#include "StringTable.h"
#include "core/LookupTable.h"
#include "resource.h"
#include "ui/dialogs.h"
#include "ui/window.h"

namespace {
QString Q(const std::u16string& s) {
  return QString::fromStdU16String(s);
}
}  // namespace

CDlgLUT::CDlgLUT(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Lookup Table Settings"));
  tv::ui::SetDlgCtrlID(this, IDD_LUT);
  auto* layout = new QGridLayout(this);
  auto* fileBox = new QGroupBox(QStringLiteral("File Name"), this);
  auto* f = new QGridLayout(fileBox);
  f->addWidget(new QLabel(QStringLiteral("Path/Filename"), fileBox), 0, 0);
  auto* edit = new QLineEdit(fileBox);
  tv::ui::SetDlgCtrlID(edit, IDC_LUT_FILE);
  m_pFileName = edit;
  f->addWidget(edit, 0, 1);
  auto* browse = new QPushButton(QStringLiteral("..."), fileBox);
  // Keeps the button from becoming the dialog's default, which Enter would press.
  browse->setAutoDefault(false);
  tv::ui::SetDlgCtrlID(browse, IDC_LUT_BROWSE);
  f->addWidget(browse, 0, 2);
  layout->addWidget(fileBox, 0, 0);

  auto* headerBox = new QGroupBox(QStringLiteral("Header"), this);
  auto* h = new QVBoxLayout(headerBox);
  auto* header = new QTextEdit(headerBox);
  header->setReadOnly(true);
  tv::ui::SetDlgCtrlID(header, IDC_LUT_HEADER);
  m_pHeader = header;
  h->addWidget(header);
  layout->addWidget(headerBox, 1, 0);

  auto* enable = new QCheckBox(QStringLiteral("Enable"), this);
  tv::ui::SetDlgCtrlID(enable, IDC_LUT_ENABLE);
  m_pEnable = enable;
  layout->addWidget(enable, 2, 0);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  layout->addWidget(buttons, 3, 0);

  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(browse, &QPushButton::clicked, this, [this] { OnBrowse(); });
  connect(enable, &QCheckBox::toggled, this, [this](bool on) { m_bEnable = on ? 1 : 0; });
  // editingFinished comes on Enter and on loss of focus, not from setText, so OnBrowse and
  // showEvent read the header themselves.
  connect(edit, &QLineEdit::editingFinished, this, [this, edit] {
    m_strFileName = edit->text().toStdU16String();
    ReadHeader();
    ShowHeader();
  });
}

int CDlgLUT::exec() {
  if (!m_strFileName.empty()) ReadHeader();
  return QDialog::exec();
}

void CDlgLUT::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  m_pFileName->setText(Q(m_strFileName));
  // Quiet, because exec has already reported a missing file.
  if (!m_strFileName.empty()) ReadHeader(true);
  ShowHeader();
  // A change of state here fires toggled, which writes m_bEnable back as 1 or 0.
  m_pEnable->setChecked(m_bEnable != 0);
}

BOOL CDlgLUT::ReadHeader(bool quiet) {
  if (viewer::ReadLutHeader(m_strFileName, &m_strHeader)) return TRUE;
  if (!quiet) {
    const std::u16string text = u"File <" + m_strFileName + u"> does not exist";
    // exec calls this before the dialog is shown; the message then belongs to the parent window.
    viewer::AppMessageBox(isVisible() ? this : parentWidget(), text);
  }
  return FALSE;
}

void CDlgLUT::ShowHeader() {
  // Only the displayed copy loses its carriage returns; m_strHeader stays as read.
  m_pHeader->setPlainText(Q(m_strHeader).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
}

void CDlgLUT::OnBrowse() {
  tv::ui::FileDialogCall call{tv::ui::FileDialogKind::Open,
                              tv::ui::HwndOf(this),
                              u"Select Lookup Table File",
                              u"",
                              u"",
                              u"LUT Files (*.lut)|*.lut|All files|*.*||",
                              u"lut",
                              OFN_HIDEREADONLY};
  // Cancelling yields no path and leaves name and header alone.
  if (auto path = tv::ui::ShowFileDialog(call)) {
    m_strFileName = *path;
    m_pFileName->setText(Q(m_strFileName));
    ReadHeader();
    ShowHeader();
  }
}
