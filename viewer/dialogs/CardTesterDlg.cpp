/*
 * Shows the card's register pages in a tab control and reads them all, once or repeatedly.
 * OnInitDialog creates the pages with the shared target, so SetTarget must come first. The poll
 * button's checked state decides whether the timer runs, and each tick goes through PollAllPages.
 * A failing page or closing the window ends the polling.
 */
#include "CardTesterDlg.h"

#include <QGridLayout>
#include <QPushButton>
#include <QTabWidget>

namespace {
constexpr UINT_PTR kPollTimer = 1;
constexpr UINT kPollMs = 500;
}  // namespace

CCardTesterDlg::~CCardTesterDlg() {
  // The pages are children of the tab control; they go first, as owned objects.
  for (auto& page : m_Pages) page.reset();
}

void CCardTesterDlg::OnInitDialog() {
  setWindowTitle(QStringLiteral("Tessaview Express Tester"));
  auto* grid = new QGridLayout(this);
  m_Tabs = new QTabWidget(this);
  // Every page's tab in sight: the window is made wide enough for the whole strip.
  m_Tabs->setUsesScrollButtons(false);
  tv::ui::SetDlgCtrlID(m_Tabs, IDC_TESTER_TABS);
  grid->addWidget(m_Tabs, 0, 0, 1, 3);
  // The order here is the tab order, and a tab's index is also its index in m_Pages; OnTabChanged
  // and Page rely on that.
  m_Pages.push_back(std::make_unique<CRegTestTab>(m_Target));
  m_Pages.push_back(std::make_unique<CRegFgTab>(m_Target));
  m_Pages.push_back(std::make_unique<CRegUartTab>(m_Target));
  m_Pages.push_back(std::make_unique<CRegPtrQueueTab>(m_Target));
  m_Pages.push_back(std::make_unique<CRegCCPulseGenTab>(m_Target));
  m_Pages.push_back(std::make_unique<CRegStatTab>(m_Target));
  m_Pages.push_back(std::make_unique<CRegInterruptsTab>(m_Target));
  m_Pages.push_back(std::make_unique<CRegFlashTab>(m_Target));
  for (auto& page : m_Pages) {
    page->Create(m_Tabs);
    m_Tabs->addTab(page.get(), QString::fromStdU16String(page->Title()));
  }
  // Adding the first tab made it current before the signal below was connected, so the current
  // page is set by hand.
  m_pCurrent = m_Pages.front().get();
  connect(m_Tabs, &QTabWidget::currentChanged, this, [this](int i) { OnTabChanged(i); });

  auto* readAll = new QPushButton(QStringLiteral("READ ALL REGISTERS"), this);
  readAll->setAutoDefault(false);
  tv::ui::SetDlgCtrlID(readAll, IDC_READ_ALL);
  connect(readAll, &QPushButton::clicked, this, [this] { ReadAllPages(); });
  grid->addWidget(readAll, 1, 0);
  auto* poll = new QPushButton(QStringLiteral("POLL ALL REGISTERS"), this);
  poll->setCheckable(true);
  poll->setAutoDefault(false);
  tv::ui::SetDlgCtrlID(poll, IDC_POLL_ALL);
  m_pPoll = poll;
  connect(poll, &QPushButton::clicked, this, [this] { OnPollToggled(); });
  grid->addWidget(poll, 1, 1);
  resize(650, 760);
}

void CCardTesterDlg::OnTabChanged(int index) {
  // Qt reports index -1 when no tab is current; the range check then keeps the previous page.
  if (index >= 0 && index < int(m_Pages.size())) m_pCurrent = m_Pages[size_t(index)].get();
}

BOOL CCardTesterDlg::OnCommand(WPARAM wParam, LPARAM) {
  switch (LOWORD(wParam)) {
    case IDC_READ_ALL:
      ReadAllPages();
      return TRUE;
    case IDC_POLL_ALL:
      OnPollToggled();
      return TRUE;
    default:
      return FALSE;
  }
}

// Ignores each page's result, so one failing page does not keep the later ones from being read.
void CCardTesterDlg::ReadAllPages() {
  for (auto& page : m_Pages) page->ReadAll();
}

void CCardTesterDlg::PollAllPages() {
  for (auto& page : m_Pages)
    if (!page->ReadAll()) {
      // Unchecking by code does not emit clicked(), so OnPollToggled does not run and the timer
      // has to be stopped separately. If the third page fails, pages four to eight are not read in
      // this round.
      if (m_pPoll) m_pPoll->setChecked(false);
      tv::ui::KillTimer(this, kPollTimer);
      return;
    }
}

// Acts on the button's state, not on a count of calls, so running it twice for one click gives the
// same result.
void CCardTesterDlg::OnPollToggled() {
  if (m_pPoll && m_pPoll->isChecked())
    tv::ui::SetTimer(this, kPollTimer, kPollMs);
  else
    tv::ui::KillTimer(this, kPollTimer);
}

void CCardTesterDlg::OnTimer(UINT_PTR id) {
  if (id == kPollTimer) PollAllPages();
}

void CCardTesterDlg::CloseWindow() {
  // Polling stops before the window closes, so a hidden tester does no register reads, and it
  // reopens with the button up.
  tv::ui::KillTimer(this, kPollTimer);
  if (m_pPoll) m_pPoll->setChecked(false);
  CFloatingDlg::CloseWindow();
}

LRESULT CCardTesterDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != WM_CLOSE) return CFloatingDlg::WindowProc(message, wParam, lParam);
  // A WM_CLOSE for a window that is already hidden is dropped, so CloseWindow does not run a
  // second time.
  if (isVisible()) CloseWindow();
  return 0;
}
