// The tool window whose contents come later (capture settings): created, placed
// and toggled by the main frame like the others. Thread-bound.
#pragma once

#include "CCControlDlg.h"
#include "CardTesterDlg.h"
#include "FloatingDlg.h"
#include "RGBControlDlg.h"
#include "TerminalDlg.h"

class CCaptureSettingsDlg : public CFloatingDlg {
 public:
  CCaptureSettingsDlg() : CFloatingDlg(0, 0) {}
  UINT GetTemplateID() const override { return 112; }
  const char16_t* ClassName() const override { return u"CCaptureSettingsDlg"; }
  // Writes the capture options to the profile (nothing to write yet).
  void SaveSettings() {}

 protected:
  void OnInitDialog() override { setWindowTitle(QStringLiteral("Capture settings")); }
};
