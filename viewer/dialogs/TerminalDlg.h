// Tool window 120 "Terminal": the camera's serial line of the selected channel. It
// builds the bytes to send and keeps the log; the main frame owns the UART, writes
// the bytes, sets the baud rate and runs the reader thread that hands received
// chunks back through AddReceivedData.
//
// Thread-bound (the user-interface thread), except AddReceivedData, which is
// thread-safe and never waits for the user-interface thread: it queues the entry
// under m_PendingMutex (held only to push or to take the queue) and posts
// WM_TERMINAL_RECEIVED when the queue was empty.
#pragma once

#include <deque>
#include <mutex>
#include <string>

#include "FloatingDlg.h"
#include "core/TerminalText.h"
#include "resource.h"
#include "win32/thread_safety.h"

class QAbstractButton;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;

class CTerminalDlg : public CFloatingDlg {
 public:
  // The log keeps this many entries; older ones are dropped first.
  static constexpr size_t kMaxLogEntries = 1000;

  CTerminalDlg() : CFloatingDlg(0, 0) {}
  UINT GetTemplateID() const override { return IDD_TERMINAL; }
  const char16_t* ClassName() const override { return u"CTerminalDlg"; }

  // Appends one received entry (any thread).
  void AddReceivedData(const BYTE* data, UINT length);

  // Selects the entry "%d" of the rate; FALSE (selection kept) when the list has none.
  BOOL SelectBaudRate(uint32_t rate);
  BOOL ListsBaudRate(uint32_t rate) const;
  // The number of the selected entry, 0 when none is selected.
  uint32_t SelectedBaudRate() const;

  int VisibilityCode() const override { return TERMINAL_NOTIFY_VISIBILITY; }

  // What the controls run (also called by tests).
  void OnSend();
  void OnClearLog();
  void OnReceiveAs(int mode);
  void OnSendAs(int mode);
  void OnAppendClicked(int bit);
  void OnOtherLeave();
  void OnBaudDropDown();
  void OnBaudChosen(int index);

  int m_nBaudSel = 0;
  std::u16string m_strSend;
  std::string m_strSendData;
  DWORD m_nSendDataLen = 0;
  std::u16string m_strLog;
  std::deque<viewer::TerminalLogEntry> m_log;
  int m_nReceiveAs = 0;
  int m_nSendAs = 0;
  int m_nAppend = viewer::kAppendCR;
  std::u16string m_strOther;
  BYTE m_byCR = 0x0D, m_byLF = 0x0A, m_byNULL = 0x00, m_byOther = 0x3B;

 protected:
  void OnInitDialog() override;
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void AddEntry(viewer::TerminalLogEntry entry);
  void RebuildLog();
  void SetAppendBoxes();
  void OnSendBoxEdited();

  // The controls, made with the window.
  QPlainTextEdit* m_pLog = nullptr;
  QAbstractButton* m_pReceiveAs[2] = {};  // ASCII, HEX
  QComboBox* m_pBaudRates = nullptr;
  QAbstractButton* m_pSendAs[2] = {};  // ASCII, HEX
  QLineEdit* m_pSendText = nullptr;
  QAbstractButton* m_pAppend[4] = {};  // in the order of kAppendBoxes
  QLineEdit* m_pOther = nullptr;

  tv::Mutex m_PendingMutex;
  std::deque<viewer::TerminalLogEntry> m_Pending TV_GUARDED_BY(m_PendingMutex);
};
