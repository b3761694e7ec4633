// The main frame's handlers of the CC control, the terminal and its UART reader,
// the card tester with its access code, and the player.
#include <windows.h>

#include "MainFrm.h"
#include "Player.h"
#include "StringTable.h"
#include "dialogs/PasswordDlg.h"
#include "resource.h"
#include "ui/dialogs.h"
#include "ui/strings.h"

namespace {

constexpr uint32_t kReadChunk = 80;
constexpr DWORD kReaderWaitMs = 100;

// What the reader needs, copied when it starts: the card and port do not change
// while it runs (the frame stops it before a channel switch), so it never reads the
// frame's own members.
struct UartReader {
  hNUVGRB card;
  uint8_t channel;
  HANDLE stop;
  CTerminalDlg* terminal;
};

DWORD WINAPI UartReaderThread(LPVOID param) {
  const UartReader reader = *static_cast<UartReader*>(param);
  delete static_cast<UartReader*>(param);
  while (WaitForSingleObject(reader.stop, kReaderWaitMs) == WAIT_TIMEOUT) {
    BYTE data[kReadChunk + 1];  // room for the terminating zero
    uint32_t count = kReadChunk;
    if (NUVGRB_UART_ReadEx(reader.card, reader.channel, data, &count, kReaderWaitMs) == 0 &&
        count != 0) {
      data[count] = 0;
      reader.terminal->AddReceivedData(data, count);
    }
  }
  return 0;
}

// The message of a card call that failed: the card lacks it, or it failed.
void Failed(QWidget* owner, NUVGRB_STATUS status) {
  viewer::AppMessageBox(owner, status == 254 ? IDS_NOT_SUPPORTED : IDS_OPERATION_FAILED);
}

}  // namespace

void CMainFrame::OnCCControlApply() {
  CCControlDlg().GetCCState(&m_Camera.strobes);
  if (NUVGRB_STATUS status = NUVGRB_SetCCStateEx(m_hCard, m_nChannel, &m_Camera.strobes))
    Failed(this, status);
  SaveChannelConfig();
}

void CMainFrame::OnCCControlStart() {
  if (!CCControlDlg().IsStartChecked()) {
    if (NUVGRB_STATUS status = NUVGRB_StartPulseGeneratorEx(m_hCard, m_nChannel, 0))
      Failed(this, status);
    return;
  }
  NUVGRB_PulseGenerator& g = m_Camera.pulseGenerator;
  CCControlDlg().GetPulseGenerator(&g);
  UINT refused = 0;
  if (g.MasterWidth >= g.MasterPeriod)
    refused = IDS_MASTER_WIDTH_TOO_LONG;
  else if (g.SlaveWidth >= g.MasterPeriod)
    refused = IDS_SLAVE_WIDTH_TOO_LONG;
  else if (g.SlaveDelay >= g.MasterPeriod)
    refused = IDS_SLAVE_DELAY_TOO_LONG;
  if (refused) {
    viewer::AppMessageBox(this, refused);
    CCControlDlg().SetStartChecked(FALSE);
    return;
  }
  CCControlDlg().GetCCState(&m_Camera.strobes);
  NUVGRB_STATUS status = NUVGRB_SetCCStateEx(m_hCard, m_nChannel, &m_Camera.strobes);
  SaveChannelConfig();
  if (status == 0) status = NUVGRB_SetCCPulseGeneratorEx(m_hCard, m_nChannel, &g);
  if (status == 0) status = NUVGRB_SetCCStateEx(m_hCard, m_nChannel, &m_Camera.strobes);
  if (status == 0) status = NUVGRB_StartPulseGeneratorEx(m_hCard, m_nChannel, 1);
  if (status != 0) {
    // Not running: the button says so again.
    Failed(this, status);
    CCControlDlg().SetStartChecked(FALSE);
  }
}

void CMainFrame::OnTerminalVisibility() {
  if (!m_TerminalDlg.m_bVisible) {
    CloseUart();
    return;
  }
  if (m_bUartOpen) return;
  if (NUVGRB_UART_InitEx(m_hCard, m_nChannel) != 0) {
    if (!CardHostStopped()) viewer::AppMessageBox(this, IDS_CANT_INIT_UART);
    return;
  }
  m_bUartOpen = true;
  m_nUartChannel = m_nChannel;
  // Unread, the rate shown stays the stored one, which may not be the line's.
  if (const UINT status = NUVGRB_UART_GetBREx(m_hCard, m_nChannel, &m_nBaudRate))
    ReportFailure(QStringLiteral("The camera line's rate could not be read"), status);
  TerminalDlg().SelectBaudRate(m_nBaudRate);
  if (!m_UartStopEvent) m_UartStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ResetEvent(m_UartStopEvent);
  m_pUartThread = CreateThread(nullptr, 0, UartReaderThread,
                               new UartReader{m_hCard, m_nChannel, m_UartStopEvent, &m_TerminalDlg},
                               0, nullptr);
}

void CMainFrame::CloseUart() {
  if (m_pUartThread) {
    SetEvent(m_UartStopEvent);
    // The reader never waits for this thread, so this wait ends.
    WaitForSingleObject(m_pUartThread, INFINITE);
    CloseHandle(m_pUartThread);
    m_pUartThread = nullptr;
  }
  if (m_bUartOpen) {
    NUVGRB_UART_DoneEx(m_hCard, m_nUartChannel);
    m_bUartOpen = false;
  }
}

void CMainFrame::OnTerminalSend() {
  uint32_t n = m_TerminalDlg.m_nSendDataLen;
  if (n == 0) return;
  std::string bytes(size_t(n) + 2, '\0');
  memcpy(bytes.data(), m_TerminalDlg.m_strSendData.data(),
         std::min<size_t>(n, m_TerminalDlg.m_strSendData.size()));
  if (const UINT status = NUVGRB_UART_WriteEx(m_hCard, m_nChannel, bytes.data(), &n, 0))
    ReportFailure(QStringLiteral("The camera line refused the text: it was not sent"), status);
}

void CMainFrame::OnTerminalBaudRate() {
  m_nBaudRate = TerminalDlg().SelectedBaudRate();
  SetLineRate();
}

void CMainFrame::SetLineRate() {
  if (const UINT status = NUVGRB_UART_SetBREx(m_hCard, m_nChannel, m_nBaudRate))
    ReportFailure(
        QStringLiteral("The camera line kept its rate instead of %1 baud").arg(m_nBaudRate),
        status);
}

void CMainFrame::OnCardTesterVisibility() {
  if (m_CardTesterDlg.m_bVisible) {
    if (m_bTesterAccess) return;
    if (noexp_NUVGRB_GetTesterAccess(m_hCard) != 0) {
      viewer::AppMessageBox(this, IDS_CANT_ACCESS_REGISTERS);
      tv::ui::PostMessageW(&m_CardTesterDlg, WM_CLOSE, 0, 0);
      return;
    }
    m_bTesterAccess = true;
  } else if (m_bTesterAccess) {
    noexp_NUVGRB_ReleaseTesterAccess(m_hCard);
    m_bTesterAccess = false;
  }
}

void CMainFrame::OnDebug() {
  if (m_CardTesterDlg.isVisible()) {
    m_CardTesterDlg.CloseWindow();
    return;
  }
  CPasswordDlg dialog(this);
  dialog.m_bGranted = 0;
  if (dialog.exec() == QDialog::Accepted && dialog.m_bGranted) m_CardTesterDlg.show();
}

void CMainFrame::OnPlayFiles() {
  if (m_pPlayer && m_pPlayer->IsWindow()) {
    m_pPlayer->BringToTop();
    return;
  }
  m_pPlayer = std::make_unique<CPlayer>(this, size());
  m_pPlayer->OnInitDialog();
  m_pPlayer->show();
}
