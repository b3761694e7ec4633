// Tool window 1101 "Tessaview Express Tester": the card's registers of the current
// channel on eight pages, read on request or every 500 ms, written on request.
// While it is visible the main frame holds the tester access the reads and writes
// need. Thread-bound (the user-interface thread).
#pragma once

#include <memory>
#include <vector>

#include "FloatingDlg.h"
#include "RegTab.h"
#include "resource.h"

class QAbstractButton;
class QTabWidget;

class CCardTesterDlg : public CFloatingDlg {
 public:
  // Always hidden at start, whatever its stored placement says.
  CCardTesterDlg() : CFloatingDlg(0, -1) {}
  ~CCardTesterDlg() override;
  UINT GetTemplateID() const override { return IDD_CARD_TESTER; }
  const char16_t* ClassName() const override { return u"CCardTesterDlg"; }
  int VisibilityCode() const override { return CARDTESTER_NOTIFY_VISIBILITY; }

  // Where the pages find the card and channel; set before Create.
  void SetTarget(RegTarget target) { m_Target = std::move(target); }

  void CloseWindow() override;
  void OnTimer(UINT_PTR id) override;

  // Every page's read-all in tab order ("READ ALL REGISTERS"); each page reports its
  // own first failure.
  void ReadAllPages();
  // The poll: stops at the first failing page, whose message is the only one, and
  // switches polling off rather than failing again every 500 ms.
  void PollAllPages();
  void OnPollToggled();
  void OnTabChanged(int index);

  CRegTab* Page(int index) const { return m_Pages[size_t(index)].get(); }
  CRegTab* CurrentPage() const { return m_pCurrent; }
  static constexpr int kPages = 8;

 protected:
  void OnInitDialog() override;
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  // WM_CLOSE (posted by the owner when the access was refused) closes the window.
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  RegTarget m_Target;
  QTabWidget* m_Tabs = nullptr;
  QAbstractButton* m_pPoll = nullptr;
  std::vector<std::unique_ptr<CRegTab>> m_Pages;
  CRegTab* m_pCurrent = nullptr;
};
