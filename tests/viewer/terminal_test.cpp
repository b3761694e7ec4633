#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QTest>
#include <QTextDocument>
#include <QWheelEvent>
#include <thread>

#include "claims.h"
#include "core/CameraSetup.h"
#include "core/TerminalText.h"
#include "resource.h"
#include "ui/window.h"
#include "viewer_fixture.h"
#include "win32/sync.h"

namespace viewertest {
namespace {

constexpr uint8_t kAppendBytes[4] = {0x0D, 0x0A, 0x00, 0x3B};

struct SendRow {
  const char* name;
  const char16_t* box;
  int sendAs;
  int append;
  std::string bytes;
  const char16_t* display;
};

class SendBytes : public ::testing::TestWithParam<SendRow> {};

TEST_P(SendBytes, BuildsTheBytesAndTheirDisplay) {
  const SendRow& row = GetParam();
  viewer::TerminalSend send = viewer::BuildSendBytes(row.box, row.sendAs, row.append, kAppendBytes);
  EXPECT_EQ(send.bytes, row.bytes);
  EXPECT_EQ(send.display, row.display);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SendBytes,
    ::testing::Values(
        SendRow{"TextEndsWithCR", u"hello", 0, viewer::kAppendCR, "hello\r", u"hello\\0D"},
        SendRow{"EscapesInText", u"A\\0D\\0aB", 0, 0, "A\r\nB", u"A\\0D\\0aB"},
        SendRow{"AllAppendBytesInOrder", u"x", 0, 15, std::string("x\r\n\0;", 5),
                u"x\\0D\\0A\\00;"},
        SendRow{"EmptyTextStillSendsTheAppendBytes", u"", 0, viewer::kAppendCR, "\r", u"\\0D"},
        SendRow{"HexIgnoresTheAppendBits", u"41 42 ", 1, viewer::kAppendCR, "AB", u"AB"},
        SendRow{"HexLoneTrailingDigitIsDropped", u"41 4", 1, 0, "A", u"A"},
        SendRow{"HexNonPrintable", u"1B 7f", 1, 0, "\x1b\x7f", u"\\1B\\7f"},
        SendRow{"EmptyHexSendsNothing", u"", 1, viewer::kAppendCR, "", u""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TerminalLog, ReceivedRunsShareALineInEitherView) {
  std::deque<viewer::TerminalLogEntry> log;
  const uint8_t chunks[][2] = {{'A', 'B'}, {'C', 0x0D}};
  log.push_back({0, viewer::EscapeBytes(chunks[0], 2)});
  log.push_back({0, viewer::EscapeBytes(chunks[1], 2)});
  log.push_back({0, u"D"});
  EXPECT_EQ(viewer::BuildLogText(log, 0, 0), u"<ABC\r\nD");
  EXPECT_EQ(viewer::BuildLogText(log, 0, 1), u"<41 42 43 0D 44 ");
  log.push_front({1, u"hello\\0D"});
  EXPECT_EQ(viewer::BuildLogText(log, 0, 0), u">hello\r\n\r\n<ABC\r\nD");
  EXPECT_EQ(viewer::BuildLogText(log, 1, 0), u">68 65 6C 6C 6F 0D \r\n<ABC\r\nD");
}

class TerminalDlgTest : public ViewerTest {
 protected:
  void SetUp() override {
    ViewerTest::SetUp();
    ASSERT_TRUE(dlg_.Create(nullptr));
  }
  void Drain() { QCoreApplication::sendPostedEvents(&dlg_); }
  QLineEdit* Box() { return tv::ui::DlgItem<QLineEdit>(&dlg_, 1132); }
  CTerminalDlg dlg_;
};

TEST_F(TerminalDlgTest, SendKeepsTheEntryAndEmptiesTheBox) {
  Box()->setText(QStringLiteral("hello"));
  dlg_.OnSend();
  EXPECT_EQ(dlg_.m_strSendData, "hello\r");
  EXPECT_EQ(dlg_.m_nSendDataLen, 6u);
  EXPECT_EQ(dlg_.m_strLog, u">hello\r\n");
  EXPECT_TRUE(Box()->text().isEmpty());
  dlg_.OnClearLog();
  const BYTE rx[] = {'o', 'k'};
  dlg_.AddReceivedData(rx, 2);
  Drain();
  EXPECT_EQ(dlg_.m_strLog, u"<ok");
}

TEST_F(TerminalDlgTest, HexModeTakesOnlyDigitsAndGroupsThem) {
  tv::ui::DlgItem<QAbstractButton>(&dlg_, 1145)->click();
  EXPECT_FALSE(tv::ui::GetDlgItem(&dlg_, 1147)->isEnabled());
  QTest::keyClicks(Box(), QStringLiteral("4g1z42"));
  EXPECT_EQ(Box()->text(), QStringLiteral("41 42 "));
  dlg_.OnSend();
  EXPECT_EQ(dlg_.m_strSendData, "AB");
  // Back to text converts the box.
  Box()->setText(QStringLiteral("41 0D"));
  tv::ui::DlgItem<QAbstractButton>(&dlg_, 1144)->click();
  EXPECT_EQ(Box()->text(), QStringLiteral("A\\0D"));
}

TEST_F(TerminalDlgTest, CancelledBaudQuestionKeepsTheRate) {
  auto* rates = tv::ui::DlgItem<QComboBox>(&dlg_, 1133);
  dlg_.SelectBaudRate(9600);
  dlg_.OnBaudDropDown();
  rates->setCurrentIndex(5);
  answer_ = IDNO;
  dlg_.OnBaudChosen(5);
  EXPECT_TRUE(Saw(u"Do you realy want to change baud rate?"));
  EXPECT_EQ(dlg_.SelectedBaudRate(), 9600u);
}

// However the user moves through the list, "No" goes back to the rate in use, also
// one the program selected (the rate read from the card).
struct BaudMove {
  const char* name;
  void (*move)(QComboBox* rates);
};

class BaudQuestion : public TerminalDlgTest, public ::testing::WithParamInterface<BaudMove> {};

TEST_P(BaudQuestion, NoRestoresTheRateInUse) {
  auto* rates = tv::ui::DlgItem<QComboBox>(&dlg_, 1133);
  dlg_.show();
  dlg_.SelectBaudRate(57600);
  answer_ = IDNO;
  rates->setFocus();
  GetParam().move(rates);
  EXPECT_TRUE(Saw(u"Do you realy want to change baud rate?"));
  EXPECT_EQ(dlg_.SelectedBaudRate(), 57600u);
}

INSTANTIATE_TEST_SUITE_P(
    Moves, BaudQuestion,
    ::testing::Values(BaudMove{"ArrowKey", [](QComboBox* r) { QTest::keyClick(r, Qt::Key_Up); }},
                      BaudMove{"Wheel",
                               [](QComboBox* r) {
                                 const QPointF at(r->width() / 2.0, r->height() / 2.0);
                                 QWheelEvent wheel(at, r->mapToGlobal(at), QPoint(), QPoint(0, 120),
                                                   Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                                                   false);
                                 QCoreApplication::sendEvent(r, &wheel);
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

// A chunk received into a full log changes the view at its start (the oldest entry
// goes) and at its end, never the whole of it.
TEST_F(TerminalDlgTest, ReceivedChunkChangesOnlyTheEndsOfTheView) {
  auto* view = tv::ui::DlgItem<QPlainTextEdit>(&dlg_, 1131);
  ASSERT_NE(view, nullptr);
  for (size_t i = 0; i < CTerminalDlg::kMaxLogEntries; ++i) {
    if (i % 2) {
      Box()->setText(QStringLiteral("send %1").arg(i));
      dlg_.OnSend();
    } else {
      const std::string chunk = "reply " + std::to_string(i) + "\r";
      dlg_.AddReceivedData(reinterpret_cast<const BYTE*>(chunk.data()), UINT(chunk.size()));
      Drain();
    }
  }
  ASSERT_EQ(dlg_.m_log.size(), CTerminalDlg::kMaxLogEntries);
  qsizetype touched = 0;
  QObject::connect(view->document(), &QTextDocument::contentsChange,
                   [&](int, int removed, int added) { touched += removed + added; });
  Box()->setText(QStringLiteral("last"));
  dlg_.OnSend();
  touched = 0;
  const std::string chunk = "answer\r";
  dlg_.AddReceivedData(reinterpret_cast<const BYTE*>(chunk.data()), UINT(chunk.size()));
  Drain();
  EXPECT_LT(touched, 100) << "of " << view->document()->characterCount();
  EXPECT_EQ(view->toPlainText(), QString::fromStdU16String(dlg_.m_strLog)
                                     .replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
  EXPECT_EQ(dlg_.m_log.size(), CTerminalDlg::kMaxLogEntries);
}

TEST_F(TerminalDlgTest, LogIsCappedAndReceivingNeverWaitsForTheWindow) {
  // The user-interface thread takes nothing while the reader runs and joins it.
  std::thread reader([this] {
    for (int i = 0; i < int(CTerminalDlg::kMaxLogEntries) + 50; ++i) {
      const BYTE b = BYTE('a' + i % 26);
      dlg_.AddReceivedData(&b, 1);
    }
  });
  reader.join();
  Drain();
  EXPECT_EQ(dlg_.m_log.size(), CTerminalDlg::kMaxLogEntries);
  Box()->setText(QStringLiteral("x"));
  dlg_.OnSend();
  EXPECT_EQ(dlg_.m_log.size(), CTerminalDlg::kMaxLogEntries);
  EXPECT_EQ(dlg_.m_log.back().kind, 1);
}

// ---- the frame's UART against the simulated camera ----

int ClaimUart(int port) {
  return ClaimOnce(Claim::kUart, port);
}

class TerminalFrameTest : public ViewerTest {
 protected:
  // The card runs free, so serial bytes move on the clock by themselves.
  void StartHost() { host_.Start(1, false); }
  CMainFrame& OpenWithTerminal() {
    StartHost();
    CMainFrame& frame = Open();
    tv::ui::SendMessageW(&frame, WM_COMMAND, ID_TERMINAL, 0);
    EXPECT_TRUE(frame.TerminalDlg().isVisible());
    return frame;
  }
  bool LogShows(CMainFrame& frame, const std::u16string& text) {
    return QTest::qWaitFor(
        [&] { return frame.TerminalDlg().m_strLog.find(text) != std::u16string::npos; }, 30000);
  }
};

TEST_F(TerminalFrameTest, CameraAnswersWhatTheTerminalSends) {
  CMainFrame& frame = OpenWithTerminal();
  CTerminalDlg& term = frame.TerminalDlg();
  ASSERT_NE(frame.m_pUartThread, nullptr);
  // The terminal's sends keep the port's write time-outs. The driver's default (10 ms
  // and 1 ms a byte, in wall time) ends a send with nothing sent when the free card's
  // interrupt thread is held back longer than that by a busy machine; the terminal
  // does not look at the outcome. A generous bound leaves only what holds at any
  // load: what the terminal sends reaches the camera.
  COMMTIMEOUTS timeouts = {};
  ASSERT_EQ(NUVGRB_UART_GetTimeoutsEx(frame.m_hCard, frame.m_nChannel, &timeouts), 0u);
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant = 30000;
  ASSERT_EQ(NUVGRB_UART_SetTimeoutsEx(frame.m_hCard, frame.m_nChannel, &timeouts), 0u);
  tv::ui::DlgItem<QLineEdit>(&term, 1132)->setText(QStringLiteral("i"));
  term.OnSend();
  ASSERT_TRUE(LogShows(frame, u"<TV-SIM\r\n"))
      << QString::fromStdU16String(term.m_strLog).toStdString() << "\n"
      << host_.card().Control("counters 0");
  EXPECT_EQ(term.m_strLog.rfind(u">i\r\n", 0), 0u);

  ASSERT_EQ(host_.card().Control("serial 0 echo"), "ok");
  term.OnClearLog();
  tv::ui::DlgItem<QAbstractButton>(&term, 1145)->click();
  tv::ui::DlgItem<QLineEdit>(&term, 1132)->setText(QStringLiteral("41 42"));
  term.OnSend();
  EXPECT_EQ(term.m_strSendData, "AB");
  EXPECT_TRUE(LogShows(frame, u"\r\n<AB"));
  EXPECT_TRUE(messages_.empty());
}

TEST_F(TerminalFrameTest, ClosingEndsTheReaderAndFreesTheUart) {
  CMainFrame& frame = OpenWithTerminal();
  EXPECT_EQ(ClaimUart(0), 3);
  tv::ui::SendMessageW(&frame, WM_COMMAND, ID_TERMINAL, 0);
  EXPECT_FALSE(frame.TerminalDlg().isVisible());
  EXPECT_EQ(frame.m_pUartThread, nullptr);
  EXPECT_EQ(ClaimUart(0), 0);
  // Opening again reads the rate from the card.
  tv::ui::SendMessageW(&frame, WM_COMMAND, ID_TERMINAL, 0);
  ASSERT_EQ(NUVGRB_UART_SetBREx(frame.m_hCard, 0, 57600), 0u);
  tv::ui::SendMessageW(&frame, WM_COMMAND, ID_TERMINAL, 0);
  tv::ui::SendMessageW(&frame, WM_COMMAND, ID_TERMINAL, 0);
  EXPECT_EQ(frame.m_nBaudRate, 57600u);
  EXPECT_EQ(frame.TerminalDlg().SelectedBaudRate(), 57600u);
}

// A rate kept in the channel file is the card's from the start, so the terminal
// shows it and the file keeps it across exit and the next start.
TEST_F(TerminalFrameTest, StoredBaudRateReachesTheCardAndSurvivesTerminalAndRestart) {
  StartHost();
  viewer::CameraSetup setup;
  setup.baudRate = 115200;
  NUVGRB_RawPixelInfo pixels = viewer::DefaultPixelInfo();
  pixels.cameraData.Width = 64;
  pixels.cameraData.Height = 16;
  setup.Save(viewer::ChannelFilePath(0), pixels);
  for (int run = 0; run < 2; ++run) {
    CMainFrame& frame = Open();
    ASSERT_EQ(NUVGRB_UART_InitEx(frame.m_hCard, 0), 0u) << run;
    uint32_t rate = 0;
    EXPECT_EQ(NUVGRB_UART_GetBREx(frame.m_hCard, 0, &rate), 0u);
    EXPECT_EQ(rate, 115200u) << run;
    ASSERT_EQ(NUVGRB_UART_DoneEx(frame.m_hCard, 0), 0u);
    tv::ui::SendMessageW(&frame, WM_COMMAND, ID_TERMINAL, 0);
    ASSERT_TRUE(frame.TerminalDlg().isVisible());
    EXPECT_EQ(frame.TerminalDlg().SelectedBaudRate(), 115200u) << run;
    tv::ui::SendMessageW(&frame, WM_COMMAND, ID_TERMINAL, 0);  // closed: the next start has none
    tv::ui::SendMessageW(&frame, WM_COMMAND, ID_APP_EXIT, 0);
    frame_.reset();
    viewer::CameraSetup stored;
    stored.Load(viewer::ChannelFilePath(0), &pixels);
    EXPECT_EQ(stored.baudRate, 115200u) << run;
  }
  EXPECT_TRUE(messages_.empty());
}

TEST_F(TerminalFrameTest, ChannelSwitchMovesTheUart) {
  CMainFrame& frame = OpenWithTerminal();
  tv::ui::SendMessageW(&frame, WM_COMMAND, ID_CHANNEL_2, 0);
  ASSERT_EQ(frame.m_nChannel, 1);
  EXPECT_NE(frame.m_pUartThread, nullptr);
  EXPECT_EQ(ClaimUart(0), 0);
  EXPECT_EQ(ClaimUart(1), 3);
}

TEST_F(TerminalFrameTest, RefusedUartStartsNoReaderAndReleasesNothing) {
  StartHost();
  HeldClaim other(Claim::kUart, 0);
  CMainFrame& frame = Open();
  tv::ui::SendMessageW(&frame, WM_COMMAND, ID_TERMINAL, 0);
  EXPECT_TRUE(Saw(u"Can't initialize serial port interface."));
  EXPECT_EQ(frame.m_pUartThread, nullptr);
  // Hiding waits for no thread and gives back no claim of the other process.
  tv::ui::SendMessageW(&frame, WM_COMMAND, ID_TERMINAL, 0);
  EXPECT_FALSE(frame.TerminalDlg().isVisible());
  EXPECT_EQ(ClaimUart(0), 3);
}

// With the line held by another program, what the user still tries in the terminal is
// refused by the card, and the status bar says so instead of nothing happening.
TEST_F(TerminalFrameTest, RefusedSendAndRateAreReported) {
  StartHost();
  HeldClaim other(Claim::kUart, 0);
  CMainFrame& frame = Open();
  frame.show();
  tv::ui::SendMessageW(&frame, WM_COMMAND, ID_TERMINAL, 0);
  ASSERT_TRUE(Saw(u"Can't initialize serial port interface."));
  CTerminalDlg& term = frame.TerminalDlg();
  auto* box = tv::ui::DlgItem<QLineEdit>(&term, 1132);
  box->setFocus();
  QTest::keyClicks(box, QStringLiteral("i"));
  QTest::mouseClick(tv::ui::GetDlgItem(&term, 1146), Qt::LeftButton);
  EXPECT_TRUE(frame.statusBar()->currentMessage().contains(QStringLiteral("not sent")))
      << frame.statusBar()->currentMessage().toStdString();

  frame.statusBar()->clearMessage();
  answer_ = IDYES;
  auto* rates = tv::ui::DlgItem<QComboBox>(&term, 1133);
  const int other19200 = rates->findText(QStringLiteral("19200"));
  ASSERT_GE(other19200, 0);
  ASSERT_NE(rates->currentIndex(), other19200);
  rates->setCurrentIndex(other19200);
  emit rates->activated(other19200);
  EXPECT_TRUE(frame.statusBar()->currentMessage().contains(QStringLiteral("19200")))
      << frame.statusBar()->currentMessage().toStdString();
}

}  // namespace
}  // namespace viewertest
