// The modal "Lookup Table Settings" dialog (template 144): picks a LUT file, shows
// its header and whether the table is enabled. The frame sets m_strFileName and
// m_bEnable before running it (exec) and reads them after. Thread-bound.
#pragma once

#include <windows.h>

#include <QDialog>
#include <string>

class QAbstractButton;
class QLineEdit;
class QTextEdit;

class CDlgLUT : public QDialog {
 public:
  explicit CDlgLUT(QWidget* parent = nullptr);

  std::u16string GetFileName() const { return m_strFileName; }

  std::u16string m_strFileName;
  std::u16string m_strHeader;
  BOOL m_bEnable = 0;

  // Tells the user first when the file does not exist, then runs the dialog: the
  // message never comes from inside the dialog's own show.
  int exec() override;

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  // Reads the header of m_strFileName into m_strHeader; tells the user when the
  // file does not exist, unless `quiet`. FALSE when it does not.
  BOOL ReadHeader(bool quiet = false);
  void ShowHeader();
  void OnBrowse();

  // The controls, made with the dialog.
  QLineEdit* m_pFileName = nullptr;
  QTextEdit* m_pHeader = nullptr;
  QAbstractButton* m_pEnable = nullptr;
};
