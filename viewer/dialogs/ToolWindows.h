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

class CRGBControlDlg : public CFloatingDlg {
 public:
  CRGBControlDlg() : CFloatingDlg(0, 0) {}
  UINT GetTemplateID() const override { return 118; }
  const char16_t* ClassName() const override { return u"CRGBControlDlg"; }

 protected:
  void OnInitDialog() override { setWindowTitle(QStringLiteral("RGB Control")); }
  class CCCControlDlg : public CFloatingDlg {
   public:
    CCCControlDlg() : CFloatingDlg(0, 0) {}
    UINT GetTemplateID() const override { return 114; }
    const char16_t* ClassName() const override { return u"CCCControlDlg"; }

   protected:
    void OnInitDialog() override { setWindowTitle(QStringLiteral("CC Control")); }
  };

  class CTerminalDlg : public CFloatingDlg {
   public:
    CTerminalDlg() : CFloatingDlg(0, 0) {}
    UINT GetTemplateID() const override { return 120; }
    const char16_t* ClassName() const override { return u"CTerminalDlg"; }

    // Selects the entry "%d" of the rate; FALSE (selection kept) when the list has none.
    BOOL SelectBaudRate(uint32_t rate);
    BOOL ListsBaudRate(uint32_t rate) const;
    // The number of the selected entry, 0 when none is selected.
    uint32_t SelectedBaudRate() const;

   protected:
    void OnInitDialog() override;
  };

  class CCardTesterDlg : public CFloatingDlg {
   public:
    // Always hidden at start, whatever its stored placement says.
    CCardTesterDlg() : CFloatingDlg(0, -1) {}
    UINT GetTemplateID() const override { return 1101; }
    const char16_t* ClassName() const override { return u"CCardTesterDlg"; }

   protected:
    void OnInitDialog() override { setWindowTitle(QStringLiteral("Card tester")); }
  };
