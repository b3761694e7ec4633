/*
 * Shows a log of received and sent bytes and lets the user send text or hex and pick a baud rate.
 * Received chunks are queued under a mutex and announced by a posted message; the window's thread
 * then moves them into the log and redraws it. Sending builds the bytes from the send box and
 * append settings, stores them in members, logs them and notifies the owner. The log view is
 * updated by comparing the new text with the last text kept, so both must change together.
 */
#include "TerminalDlg.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTextCursor>

#include "../StringTable.h"
#include "../resource.h"
#include "ui/dialogs.h"
#include "ui/strings.h"

namespace {

// The position in these two arrays is the mode number used throughout: 0 is ASCII, 1 is hex.
constexpr int kReceiveAs[] = {IDC_RECEIVE_ASCII, IDC_RECEIVE_HEX};
constexpr int kSendAs[] = {IDC_SEND_ASCII, IDC_SEND_HEX};
// Append check boxes and their bits, in the order the bytes are appended.
constexpr std::pair<int, int> kAppendBoxes[] = {{IDC_APPEND_CR, viewer::kAppendCR},
                                                {IDC_APPEND_LF, viewer::kAppendLF},
                                                {IDC_APPEND_NULL, viewer::kAppendNull},
                                                {IDC_APPEND_OTHER, viewer::kAppendOther}};
constexpr int kMaxSendChars = 259;

bool IsHexDigit(QChar c) {
  return c.isDigit() || (c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f'));
}

QString Q(const std::u16string& s) {
  return QString::fromStdU16String(s);
}

}  // namespace

void CTerminalDlg::OnInitDialog() {
  setWindowTitle(QStringLiteral("Terminal"));
  setMinimumSize(360, 240);
  auto* grid = new QGridLayout(this);
  m_pLog = new QPlainTextEdit(this);
  m_pLog->setReadOnly(true);
  tv::ui::SetDlgCtrlID(m_pLog, IDC_TERMINAL_LOG);
  grid->addWidget(m_pLog, 0, 0, 1, 3);
  grid->setRowStretch(0, 1);

  // Makes an ASCII/HEX pair with its own button group, so the two choices exclude each other, and
  // passes the button's index to the handler as the mode. The clicked signal is raised by the user
  // and not by setChecked, so setting a button from code does not run the handler.
  auto radios = [this](QGroupBox* box, QHBoxLayout* row, const int* ids, QAbstractButton** buttons,
                       auto handler) {
    auto* group = new QButtonGroup(box);
    const char* texts[] = {"ASCII", "HEX"};
    for (int i = 0; i < 2; ++i) {
      auto* r = new QRadioButton(QString::fromLatin1(texts[i]), box);
      tv::ui::SetDlgCtrlID(r, ids[i]);
      buttons[i] = r;
      group->addButton(r);
      row->addWidget(r);
      connect(r, &QRadioButton::clicked, this, [this, handler, i] { (this->*handler)(i); });
    }
  };

  auto* receive = new QGroupBox(QStringLiteral("Receive"), this);
  tv::ui::SetDlgCtrlID(receive, IDC_RECEIVE_BOX);
  auto* receiveRow = new QHBoxLayout(receive);
  auto* receiveAs = new QLabel(QStringLiteral("Receive as:"), receive);
  tv::ui::SetDlgCtrlID(receiveAs, IDC_RECEIVE_AS_LABEL);
  receiveRow->addWidget(receiveAs);
  radios(receive, receiveRow, kReceiveAs, m_pReceiveAs, &CTerminalDlg::OnReceiveAs);
  grid->addWidget(receive, 1, 0);

  auto* baudLabel = new QLabel(QStringLiteral("Baud rate:"), this);
  tv::ui::SetDlgCtrlID(baudLabel, IDC_BAUD_RATE_LABEL);
  auto* rates = new QComboBox(this);
  tv::ui::SetDlgCtrlID(rates, IDC_BAUD_RATE);
  m_pBaudRates = rates;
  for (const char* rate : {"9600", "14400", "19200", "38400", "57600", "115200"})
    rates->addItem(QString::fromLatin1(rate));
  // The activated signal comes from a user's choice and not from setCurrentIndex, so selecting or
  // restoring a rate in code asks no question.
  connect(rates, &QComboBox::activated, this, [this](int i) { OnBaudChosen(i); });
  rates->installEventFilter(this);
  auto* baudRow = new QHBoxLayout;
  baudRow->addWidget(baudLabel);
  baudRow->addWidget(rates);
  grid->addLayout(baudRow, 1, 1);
  auto* clear = new QPushButton(QStringLiteral("Clear Log"), this);
  // Return in a dialog can press an auto-default button; here it is left to the send box, whose
  // returnPressed calls OnSend.
  clear->setAutoDefault(false);
  tv::ui::SetDlgCtrlID(clear, IDC_CLEAR_LOG);
  connect(clear, &QPushButton::clicked, this, [this] { OnClearLog(); });
  grid->addWidget(clear, 1, 2);

  auto* send = new QGroupBox(QStringLiteral("Send"), this);
  tv::ui::SetDlgCtrlID(send, IDC_SEND_BOX);
  auto* sendGrid = new QGridLayout(send);
  auto* sendAsRow = new QHBoxLayout;
  auto* sendAs = new QLabel(QStringLiteral("Send as:"), send);
  tv::ui::SetDlgCtrlID(sendAs, IDC_SEND_AS_LABEL);
  sendAsRow->addWidget(sendAs);
  radios(send, sendAsRow, kSendAs, m_pSendAs, &CTerminalDlg::OnSendAs);
  sendAsRow->addStretch();
  sendGrid->addLayout(sendAsRow, 0, 0, 1, 2);
  auto* box = new QLineEdit(send);
  tv::ui::SetDlgCtrlID(box, IDC_SEND_TEXT);
  m_pSendText = box;
  box->installEventFilter(this);
  // textEdited is not raised by setText, so the space that OnSendBoxEdited adds, or a mode change,
  // does not call the handler again.
  connect(box, &QLineEdit::textEdited, this, [this] { OnSendBoxEdited(); });
  connect(box, &QLineEdit::returnPressed, this, [this] { OnSend(); });
  sendGrid->addWidget(box, 1, 0);
  auto* sendButton = new QPushButton(QStringLiteral("Send"), send);
  sendButton->setAutoDefault(false);
  tv::ui::SetDlgCtrlID(sendButton, IDC_SEND);
  connect(sendButton, &QPushButton::clicked, this, [this] { OnSend(); });
  sendGrid->addWidget(sendButton, 1, 1);
  auto* appendRow = new QHBoxLayout;
  auto* appendLabel = new QLabel(QStringLiteral("Append:"), send);
  tv::ui::SetDlgCtrlID(appendLabel, IDC_APPEND_LABEL);
  appendRow->addWidget(appendLabel);
  const char* appendTexts[] = {"CR", "LF", "NULL", "Other:"};
  for (int k = 0; k < 4; ++k) {
    auto* c = new QCheckBox(QString::fromLatin1(appendTexts[k]), send);
    tv::ui::SetDlgCtrlID(c, kAppendBoxes[k].first);
    m_pAppend[k] = c;
    const int bit = kAppendBoxes[k].second;
    connect(c, &QCheckBox::clicked, this, [this, bit] { OnAppendClicked(bit); });
    appendRow->addWidget(c);
  }
  auto* other = new QLineEdit(send);
  tv::ui::SetDlgCtrlID(other, IDC_OTHER_CHAR);
  m_pOther = other;
  // Two hex digits make one byte.
  other->setMaxLength(2);
  other->setFixedWidth(other->fontMetrics().horizontalAdvance(QStringLiteral("WWW")));
  other->installEventFilter(this);
  connect(other, &QLineEdit::editingFinished, this, [this] { OnOtherLeave(); });
  appendRow->addWidget(other);
  auto* hex = new QLabel(QStringLiteral("hex"), send);
  tv::ui::SetDlgCtrlID(hex, IDC_HEX_LABEL);
  appendRow->addWidget(hex);
  appendRow->addStretch();
  sendGrid->addLayout(appendRow, 2, 0, 1, 2);
  grid->addWidget(send, 2, 0, 1, 3);

  // The controls take their first state from the members, after all of them exist, because
  // SetAppendBoxes also touches the Other edit.
  m_pReceiveAs[m_nReceiveAs]->setChecked(true);
  m_pSendAs[m_nSendAs]->setChecked(true);
  SetAppendBoxes();
  box->setFocus();
  resize(540, 420);
}

// Takes one received chunk for the window to show later. The bytes are escaped before the lock is
// taken, which keeps the lock short. The 0 marks the entry as received; OnSend uses 1.
void CTerminalDlg::AddReceivedData(const BYTE* data, UINT length) {
  viewer::TerminalLogEntry entry{0, viewer::EscapeBytes(data, length)};
  bool wake = false;
  {
    tv::MutexLock lock(m_PendingMutex);
    // A message is posted just when the queue goes from empty to filled, since one message drains
    // it all. If three chunks arrive before the window gets to the message, the first posts it and
    // the other two are taken along.
    wake = m_Pending.empty();
    m_Pending.push_back(std::move(entry));
    // A user-interface thread that stopped taking entries must not make the reader grow
    // the queue without bound.
    if (m_Pending.size() > kMaxLogEntries) m_Pending.pop_front();
  }
  if (wake) tv::ui::PostMessageW(this, WM_TERMINAL_RECEIVED, 0, 0);
}

LRESULT CTerminalDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != WM_TERMINAL_RECEIVED) return CFloatingDlg::WindowProc(message, wParam, lParam);
  std::deque<viewer::TerminalLogEntry> taken;
  {
    tv::MutexLock lock(m_PendingMutex);
    // Swapping empties the queue in one step, so the reader is not held up while the log is drawn.
    taken.swap(m_Pending);
  }
  if (taken.empty()) return 0;
  // The entries that make room go first and the new ones are added after: the view
  // then changes at its start and at its end, never as a whole.
  while (taken.size() > kMaxLogEntries) taken.pop_front();
  // With a limit of 1000, 990 entries in the log and 30 taken, room is 970, so the 20 oldest are
  // erased and the log ends at exactly 1000.
  const size_t room = kMaxLogEntries - taken.size();
  if (m_log.size() > room) {
    m_log.erase(m_log.begin(), m_log.begin() + std::ptrdiff_t(m_log.size() - room));
    RebuildLog();
  }
  for (auto& entry : taken) m_log.push_back(std::move(entry));
  RebuildLog();
  return 0;
}

// Adds an entry and drops the oldest beyond the limit, without touching the view; the caller must
// follow with RebuildLog.
void CTerminalDlg::AddEntry(viewer::TerminalLogEntry entry) {
  m_log.push_back(std::move(entry));
  while (m_log.size() > kMaxLogEntries) m_log.pop_front();
}

// Renders the whole log as text in the current modes, then finds the common start and end of the
// old and new text and replaces what lies between them in the view.
void CTerminalDlg::RebuildLog() {
  const std::u16string text = viewer::BuildLogText(m_log, m_nSendAs, m_nReceiveAs);
  QPlainTextEdit* log = m_pLog;
  if (!log) {
    m_strLog = text;
    return;
  }
  // The view holds the log with its line ends as line breaks; only the part that
  // differs is replaced, so a chunk costs its own length, not the whole log's.
  const QString before = Q(m_strLog).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  const QString after = Q(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  // The kept text becomes the base of the next comparison, so it is replaced after the old one has
  // been copied.
  m_strLog = text;
  qsizetype head = 0;
  const qsizetype shorter = std::min(before.size(), after.size());
  while (head < shorter && before[head] == after[head]) ++head;
  qsizetype tail = 0;
  // The limit keeps the common end from overlapping the common start. For "aa" growing to "aaa",
  // head is 2 and tail must stay 0; otherwise the selection would end before it begins.
  while (tail < shorter - head &&
         before[before.size() - 1 - tail] == after[after.size() - 1 - tail])
    ++tail;
  if (head != before.size() || head != after.size()) {
    QTextCursor edit(log->document());
    edit.setPosition(int(head));
    // Selects the old stretch, which insertText then replaces. When "a", "b" on two lines loses
    // its first line, head is 0 and tail 2, so positions 0 to 2 are replaced by nothing.
    edit.setPosition(int(before.size() - tail), QTextCursor::KeepAnchor);
    edit.insertText(after.mid(head, after.size() - tail - head));
  }
  QTextCursor caret = log->textCursor();
  // The count includes the document's closing separator. "abc" and a line break count 5, giving
  // position 3, the end of "abc"; an empty log counts 1, and the -1 is raised to 0.
  caret.setPosition(std::max(0, int(log->document()->characterCount()) - 2));
  log->setTextCursor(caret);
  log->ensureCursorVisible();
}

// Sends the box's content: the bytes and their length are stored before the owner is notified, so
// that it finds them in place. An empty box is not turned away; it is logged and notified too.
void CTerminalDlg::OnSend() {
  QLineEdit* box = m_pSendText;
  if (!box) return;
  m_strSend = box->text().left(kMaxSendChars).section(QLatin1Char('\n'), 0, 0).toStdU16String();
  // Same order as kAppendBoxes: CR, LF, NULL, Other.
  const uint8_t appendBytes[4] = {m_byCR, m_byLF, m_byNULL, m_byOther};
  viewer::TerminalSend send = viewer::BuildSendBytes(m_strSend, m_nSendAs, m_nAppend, appendBytes);
  m_strSendData = send.bytes;
  m_nSendDataLen = DWORD(send.bytes.size());
  m_strSend = send.display;
  AddEntry({1, send.display});
  RebuildLog();
  NotifyOwner(TERMINAL_NOTIFY_SEND);
  box->clear();
}

// The kept text is cleared along with the view, or the next RebuildLog would compare against text
// no longer shown. Chunks still queued are left alone and appear afterwards.
void CTerminalDlg::OnClearLog() {
  m_log.clear();
  m_strLog.clear();
  if (m_pLog) m_pLog->clear();
}

// The mode applies to the log as a whole, so entries already received are rendered again too.
void CTerminalDlg::OnReceiveAs(int mode) {
  if (mode == m_nReceiveAs) return;
  m_nReceiveAs = mode;
  if (m_pReceiveAs[mode]) m_pReceiveAs[mode]->setChecked(true);
  RebuildLog();
}

void CTerminalDlg::OnSendAs(int mode) {
  // Clicking the button that is already chosen raises clicked again; without this return the text
  // would be converted a second time.
  if (mode == m_nSendAs) return;
  m_nSendAs = mode;
  if (m_pSendAs[mode]) m_pSendAs[mode]->setChecked(true);
  if (QLineEdit* box = m_pSendText) {
    const std::u16string text = box->text().toStdU16String();
    // Text typed so far is carried over into the new notation.
    box->setText(Q(mode == 1 ? viewer::TextToHex(text) : viewer::HexToText(text)));
  }
  SetAppendBoxes();
  RebuildLog();
}

// Takes the new state from the box itself, then refreshes the boxes because the Other edit is
// enabled by its bit.
void CTerminalDlg::OnAppendClicked(int bit) {
  bool on = false;
  for (int k = 0; k < 4; ++k)
    if (kAppendBoxes[k].second == bit) on = m_pAppend[k] && m_pAppend[k]->isChecked();
  m_nAppend = on ? (m_nAppend | bit) : (m_nAppend & ~bit);
  SetAppendBoxes();
}

// Brings the append controls in line with the mode, the bits and the Other byte. In hex mode the
// boxes are disabled but keep their ticks, so they return unchanged with ASCII.
void CTerminalDlg::SetAppendBoxes() {
  const bool text = m_nSendAs == 0;
  for (int k = 0; k < 4; ++k) {
    if (!m_pAppend[k]) continue;
    m_pAppend[k]->setChecked((m_nAppend & kAppendBoxes[k].second) != 0);
    m_pAppend[k]->setEnabled(text);
  }
  if (m_pOther) m_pOther->setEnabled(text && (m_nAppend & viewer::kAppendOther));
  // Two upper-case digits, padded with zero: byte 10 shows as "0A".
  m_strOther =
      QStringLiteral("%1").arg(m_byOther, 2, 16, QLatin1Char('0')).toUpper().toStdU16String();
  tv::ui::SetWindowTextW(m_pOther, m_strOther);
}

// Reached both from editingFinished and from the focus-out event; a second run on the same text
// stores the same byte.
void CTerminalDlg::OnOtherLeave() {
  const std::u16string text = tv::ui::GetWindowTextW(m_pOther);
  // A lone digit is not a byte: the previous one stays.
  const int byte = viewer::HexPairToByte(text);
  if (byte >= 0) m_byOther = BYTE(byte);
  m_strOther = text;
}

void CTerminalDlg::OnSendBoxEdited() {
  if (m_nSendAs != 1) return;
  QLineEdit* box = m_pSendText;
  // Each byte takes three characters, two digits and a space, so a remainder of 2 means a pair was
  // just completed: "41" (2) becomes "41 ", and "41 42" (5) becomes "41 42 ".
  if (box && box->text().size() % 3 == 2) {
    box->setText(box->text() + QLatin1Char(' '));
    box->end(false);
  }
}

// Watches the send box, the Other edit and the rate list. Returning true swallows a key; the mouse
// and focus events are noted and still passed on.
bool CTerminalDlg::eventFilter(QObject* watched, QEvent* e) {
  const bool sendText = watched == m_pSendText, other = watched == m_pOther;
  if (e->type() == QEvent::KeyPress && (sendText || other)) {
    const QString typed = static_cast<QKeyEvent*>(e)->text();
    // Keys such as Backspace or Return carry no printable text and must pass, or editing and
    // sending would stop working.
    if (!typed.isEmpty() && typed.at(0).isPrint()) {
      const QChar c = typed.at(0);
      const bool hexOnly = other || m_nSendAs == 1;
      // A space is accepted in the send box, where it separates bytes, but not in the Other edit.
      if (hexOnly && !IsHexDigit(c) && !(sendText && c == QLatin1Char(' '))) return true;
    }
  }
  if (e->type() == QEvent::MouseButtonPress && watched == m_pBaudRates) OnBaudDropDown();
  if (e->type() == QEvent::FocusOut && other) OnOtherLeave();
  return CFloatingDlg::eventFilter(watched, e);
}

// Notes the choice before the list can change it, so that a refusal has something to go back to;
// no selection counts as the first item.
void CTerminalDlg::OnBaudDropDown() {
  QComboBox* rates = m_pBaudRates;
  m_nBaudSel = rates && rates->currentIndex() >= 0 ? rates->currentIndex() : 0;
}

// The list already shows the new rate here. Going from 9600 (index 0) to 115200 (index 5) asks
// first: "No" puts index 0 back without telling the owner, "Yes" keeps 5 and notifies. Choosing
// the same rate again skips the question but still notifies.
void CTerminalDlg::OnBaudChosen(int index) {
  QComboBox* rates = m_pBaudRates;
  if (!rates) return;
  if (index != m_nBaudSel) {
    const int answer = viewer::AppMessageBox(this, u"Do you realy want to change baud rate?",
                                             MB_YESNO | MB_ICONQUESTION);
    if (answer != IDYES) {
      rates->setCurrentIndex(m_nBaudSel);
      return;
    }
  }
  m_nBaudSel = index;
  NotifyOwner(TERMINAL_NOTIFY_BAUDRATE);
}

BOOL CTerminalDlg::SelectBaudRate(uint32_t rate) {
  QComboBox* rates = m_pBaudRates;
  if (!rates) return FALSE;
  // findText matches the whole text by default, so 1920 does not find "19200". An unlisted rate
  // leaves the selection as it was.
  const int index = rates->findText(QString::number(rate));
  if (index < 0) return FALSE;
  rates->setCurrentIndex(index);
  // The rate in use: what "No" goes back to, however the user then changes the list
  // (the mouse, the keys or the wheel).
  m_nBaudSel = index;
  return TRUE;
}

// Returns 0 when nothing is selected or the window has no list yet.
uint32_t CTerminalDlg::SelectedBaudRate() const {
  QComboBox* rates = m_pBaudRates;
  return rates && rates->currentIndex() >= 0 ? rates->currentText().toUInt() : 0;
}

// Lets a caller test a rate without changing the selection.
BOOL CTerminalDlg::ListsBaudRate(uint32_t rate) const {
  QComboBox* rates = m_pBaudRates;
  return rates && rates->findText(QString::number(rate)) >= 0;
}
