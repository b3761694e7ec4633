/*
 * Asks for an access code and records in m_bGranted whether the typed text matched; the code comes
 * from the profile or a built-in default.
 */
#include "PasswordDlg.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "ViewerProfile.h"
#include "resource.h"
#include "ui/window.h"

std::u16string viewer::AccessCode() {
  return Profile().GetProfileString(u"Settings", u"DebugAccessCode", u"9rotamex");
}

CPasswordDlg::CPasswordDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QString::number(IDD_PASSWORD));
  setWindowTitle(QStringLiteral("Enter password"));
  auto* grid = new QGridLayout(this);
  grid->addWidget(new QLabel(QStringLiteral("Password:"), this), 0, 0);
  m_pPassword = new QLineEdit(this);
  m_pPassword->setEchoMode(QLineEdit::Password);
  tv::ui::SetDlgCtrlID(m_pPassword, IDC_PASSWORD);
  grid->addWidget(m_pPassword, 0, 1);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Ok)->setDefault(true);
  connect(buttons, &QDialogButtonBox::accepted, this, [this] { OnOK(); });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  grid->addWidget(buttons, 1, 0, 1, 2);
  m_pPassword->setFocus();
}

void CPasswordDlg::OnOK() {
  const std::u16string code = viewer::AccessCode();
  // An empty code grants nothing, even to an empty edit. A mismatch leaves m_bGranted as it was,
  // and exec returns Accepted regardless, so the caller must test m_bGranted.
  if (!code.empty() && m_pPassword->text().toStdU16String() == code) m_bGranted = 1;
  // The base class is named because this class's own accept calls OnOK again.
  QDialog::accept();
}
