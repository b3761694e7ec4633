#include "PasswordDlg.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "ViewerProfile.h"
#include "ui/window.h"

std::u16string viewer::AccessCode() {
  return Profile().GetProfileString(u"Settings", u"DebugAccessCode", u"9rotamex");
}

CPasswordDlg::CPasswordDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("45112"));
  setWindowTitle(QStringLiteral("Enter password"));
  auto* grid = new QGridLayout(this);
  grid->addWidget(new QLabel(QStringLiteral("Password:"), this), 0, 0);
  auto* edit = new QLineEdit(this);
  edit->setEchoMode(QLineEdit::Password);
  tv::ui::SetDlgCtrlID(edit, 1012);
  grid->addWidget(edit, 0, 1);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Ok)->setDefault(true);
  connect(buttons, &QDialogButtonBox::accepted, this, [this] { OnOK(); });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  grid->addWidget(buttons, 1, 0, 1, 2);
  edit->setFocus();
}

void CPasswordDlg::OnOK() {
  const std::u16string code = viewer::AccessCode();
  if (!code.empty() && tv::ui::GetDlgItemTextW(this, 1012) == code) m_bGranted = 1;
  QDialog::accept();
}
