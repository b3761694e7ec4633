// NuvComEX offscreen: its controls, texts and message boxes, and the virtual COM
// ports the driver makes for it.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QPushButton>
#include <csignal>
#include <cstdio>
#include <fstream>

#include "NuvComEXDlg.h"
#include "api_fixture.h"
#include "cardbus/cardbus.h"
#include "com_ports.h"
#include "nuvgrb/NUVGRB_grab.h"
#include "nuvgrb/NUVGRB_uart.h"
#include "tv_qt_test.h"
#include "ui/dialogs.h"
#include "ui/window.h"

namespace {

using Dlg = CNuvComEXDlg;

// What a channel's text field shows while it has no virtual port. The tests compare the whole
// string, so a change of the dialog's wording must be made here too.
const char16_t kSelectText[] = u"Please, select the virtual port name and press \"Create port\"";

using tv::test::ComPortOpens;
using tv::test::SerialComm;

// Compares whole names, so COM1 is not found in a list that holds only COM10. The list is fetched
// anew on each call.
bool InSerialComm(const std::u16string& name) {
  auto names = SerialComm();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The dialog with its message boxes captured.
class ComPortDialog : public ::testing::Test {
 protected:
  // Qt needs its application object before any widget exists. The dialog is not opened here, so
  // that a test or derived fixture can first set up a card or replace SDK calls.
  void SetUp() override { tv::test::QtApp(); }

  // Starts the dialog as the program does; false when it ends at once.
  bool Open(ComPortSdk sdk = LinkedComPortSdk()) {
    // The new dialog is constructed before the old one is destroyed. A test that needs the first
    // manager gone before the next one starts must reset `dialog_` itself.
    dialog_ = std::make_unique<Dlg>(sdk);
    return dialog_->OnInitDialog();
  }
  // `entry` counts from 0, so entry 4 is COM5. Qt sends `activated` only for a user's choice, not
  // for setCurrentIndex(), hence the explicit emit.
  void Choose(int comboId, int entry) {
    auto* combo = tv::ui::DlgItem<QComboBox>(dialog_.get(), comboId);
    combo->setCurrentIndex(entry);
    emit combo->activated(entry);
  }
  // Qt ignores click() on a disabled button, so a test sees that a click worked only by the texts,
  // boxes or ports that follow it.
  void Click(int id) { tv::ui::DlgItem<QPushButton>(dialog_.get(), id)->click(); }
  std::u16string Text(int id) { return tv::ui::GetDlgItemTextW(dialog_.get(), id); }
  bool Enabled(int id) { return tv::ui::GetDlgItem(dialog_.get(), id)->isEnabled(); }

  // Boxes add up over a whole test and are not cleared between clicks. Declared before `sinks_`,
  // which writes to it, and before `dialog_`: members are destroyed in reverse order, so a box
  // shown while the dialog is being destroyed still has somewhere to go.
  std::vector<tv::ui::MessageBoxCall> boxes_;
  tv::ui::ScopedDialogSinks sinks_{[this](const tv::ui::MessageBoxCall& call) {
    boxes_.push_back(call);
    return IDOK;
  }};
  std::unique_ptr<Dlg> dialog_;
};

TEST_F(ComPortDialog, WithoutACardShowsTheCardErrorAndEnds) {
  EXPECT_FALSE(Open());
  ASSERT_EQ(boxes_.size(), 1u);
  char16_t expected[160];
  // Built after Open(), so that the two codes are those the failed start left behind.
  _snwprintf(expected, 160,
             u"Can not initialize Tessaview Express card, Card error code = %08x, System error "
             u"code=%08x",
             NUVGRB_CardLastError(), NUVGRB_SystemLastError());
  EXPECT_EQ(boxes_[0].text, expected);
  // Without this, a message reporting card error 00000000 would pass as well.
  EXPECT_NE(NUVGRB_CardLastError(), 0u);
  EXPECT_EQ(boxes_[0].caption, u"NuvComX Express Error");
  EXPECT_EQ(boxes_[0].type, MB_ICONERROR | MB_SYSTEMMODAL);
}

class ComPortOnCard : public ComPortDialog {
 protected:
  void SetUp() override {
    ComPortDialog::SetUp();
    host_.Start(1);
    // A fatal assertion inside Start() returns only from Start(), so SetUp has to stop by itself.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Open());
  }
  void TearDown() override {
    // The dialog goes first, while the host still serves the card it uses.
    dialog_.reset();
    host_.Stop();
  }
  apitest::CardHost host_;
};

TEST_F(ComPortOnCard, StartsWithCom1OnBothChannelsAndRefusesEqualNames) {
  EXPECT_EQ(dialog_->windowTitle(), QStringLiteral("Tessaview Express COM port emulator"));
  for (int id : {Dlg::IDC_COMBO_CH1, Dlg::IDC_COMBO_CH2}) {
    auto* combo = tv::ui::DlgItem<QComboBox>(dialog_.get(), id);
    ASSERT_EQ(combo->count(), 10);
    EXPECT_EQ(combo->itemText(9), QStringLiteral("COM10"));
    EXPECT_EQ(Text(id), u"COM1");
  }
  EXPECT_EQ(Text(Dlg::IDC_EDIT_CH1), kSelectText);
  EXPECT_EQ(Text(Dlg::IDC_EDIT_CH2), kSelectText);
  EXPECT_EQ(Text(Dlg::IDC_BUTTON_CH1), u"Create port");
  EXPECT_EQ(Text(Dlg::IDC_EXIT), u"&Exit");
  // Nothing was chosen, so both channels still name COM1 and the request is refused; the button's
  // unchanged text shows that no port was made.
  Click(Dlg::IDC_BUTTON_CH1);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, u"Incorrect param: Port1 = Port2");
  EXPECT_EQ(boxes_[0].caption, u"NuvComX Express Error");
  EXPECT_EQ(Text(Dlg::IDC_BUTTON_CH1), u"Create port");
}

TEST_F(ComPortOnCard, CreatesAndDeletesCom5OnChannel2) {
  Choose(Dlg::IDC_COMBO_CH2, 4);
  Click(Dlg::IDC_BUTTON_CH2);
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(Text(Dlg::IDC_EDIT_CH2),
            u"Channel 2: virtual COM5 port created successfully! Press \"Delete port\" to delete "
            u"virtual port");
  EXPECT_EQ(Text(Dlg::IDC_BUTTON_CH2), u"Delete port");
  EXPECT_FALSE(Enabled(Dlg::IDC_COMBO_CH2));
  EXPECT_TRUE(Enabled(Dlg::IDC_COMBO_CH1));
  EXPECT_TRUE(ComPortOpens(u"\\\\.\\COM5"));
  EXPECT_TRUE(InSerialComm(u"COM5"));

  Click(Dlg::IDC_BUTTON_CH2);
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(Text(Dlg::IDC_EDIT_CH2), kSelectText);
  EXPECT_EQ(Text(Dlg::IDC_BUTTON_CH2), u"Create port");
  EXPECT_TRUE(Enabled(Dlg::IDC_COMBO_CH2));
  // The device may disappear a little after the click returns, so this is polled.
  EXPECT_TRUE(tv::test::WaitFor([] { return !ComPortOpens(u"\\\\.\\COM5"); }));
  EXPECT_FALSE(InSerialComm(u"COM5"));

  // The same name again.
  Click(Dlg::IDC_BUTTON_CH2);
  EXPECT_EQ(Text(Dlg::IDC_BUTTON_CH2), u"Delete port");
  EXPECT_TRUE(ComPortOpens(u"\\\\.\\COM5"));
}

TEST_F(ComPortOnCard, ExitDeletesBothPorts) {
  // Entries 2 and 4 are COM3 and COM5.
  Choose(Dlg::IDC_COMBO_CH1, 2);
  Choose(Dlg::IDC_COMBO_CH2, 4);
  Click(Dlg::IDC_BUTTON_CH1);
  Click(Dlg::IDC_BUTTON_CH2);
  ASSERT_TRUE(ComPortOpens(u"\\\\.\\COM3"));
  ASSERT_TRUE(ComPortOpens(u"\\\\.\\COM5"));
  Click(Dlg::IDC_EXIT);
  EXPECT_TRUE(boxes_.empty());
  EXPECT_TRUE(tv::test::WaitFor([] { return !ComPortOpens(u"\\\\.\\COM3"); }));
  EXPECT_TRUE(tv::test::WaitFor([] { return !ComPortOpens(u"\\\\.\\COM5"); }));
  EXPECT_TRUE(SerialComm().empty());
}

// A UART another handle owns: the UART message with the SDK's status.
TEST_F(ComPortOnCard, UartOwnedElsewhereShowsItsStatus) {
  // This claim succeeds with the dialog already open: a manager takes a channel's UART only when
  // it makes a port.
  hNUVGRB other = NUVGRB_Init();
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(NUVGRB_UART_InitEx(other, 0), NUVGRB_OK);
  // COM2, because channel 2 still names COM1: with equal names the click would end in the
  // equal-names message instead of reaching the UART.
  Choose(Dlg::IDC_COMBO_CH1, 1);
  Click(Dlg::IDC_BUTTON_CH1);
  ASSERT_EQ(boxes_.size(), 1u);
  // rfind() from position 0 is a prefix test, so the codes that follow are not compared. The
  // message counts ports from 1: UART 0 is port 1.
  EXPECT_EQ(boxes_[0].text.rfind(u"Can not initialize the UART port 1, Card error code = ", 0), 0u)
      << std::string(boxes_[0].text.begin(), boxes_[0].text.end());
  EXPECT_EQ(Text(Dlg::IDC_BUTTON_CH1), u"Create port");
  NUVGRB_Done(other);
}

// A manager that makes COM5 on channel 1 and then waits to be killed.
TV_CHILD_MAIN(comport_maker) {
  CComPortController maker;
  if (!maker.Start()) return 2;
  // Channel and entry both count from 0: channel 1, COM5.
  maker.Select(0, 4);
  maker.CreateOrDelete(0);
  if (!maker.Created(0)) return 3;
  // A manual-reset event stays set, so the signal is not lost if the test starts waiting later.
  HANDLE made = CreateEventW(nullptr, TRUE, FALSE, u"Local\\comport_test_made");
  SetEvent(made);
  Sleep(INFINITE);
  return 0;
}

// A port outlives the manager that made it, also a killed one: the next manager
// shows it on its channel and deletes it.
TEST_F(ComPortOnCard, PortOfAKilledManagerIsShownAndDeletedByTheNext) {
  dialog_.reset();
  HANDLE made = CreateEventW(nullptr, TRUE, FALSE, u"Local\\comport_test_made");
  const pid_t child = tv::test::StartChild("comport_maker");
  ASSERT_GT(child, 0);
  ASSERT_EQ(WaitForSingleObject(made, 30000), WAIT_OBJECT_0);
  CloseHandle(made);
  // SIGKILL lets no destructor or exit code of the maker run, so nothing on its side can delete
  // the port.
  kill(child, SIGKILL);
  tv::test::WaitChild(child);
  ASSERT_TRUE(InSerialComm(u"COM5"));
  // The killed process's claim on the serial line ends with its connection.
  ASSERT_TRUE(tv::test::WaitFor([] {
    // Each try uses a handle of its own and closes it even on success; a claim kept here would
    // block the dialog opened next.
    hNUVGRB h = NUVGRB_Init();
    const bool free = h != nullptr && NUVGRB_UART_InitEx(h, 0) == NUVGRB_OK;
    if (h) NUVGRB_Done(h);
    return free;
  }));

  ASSERT_TRUE(Open());
  EXPECT_EQ(Text(Dlg::IDC_COMBO_CH1), u"COM5");
  EXPECT_EQ(Text(Dlg::IDC_EDIT_CH1),
            u"Channel 1: virtual COM5 port created successfully! Press \"Delete port\" to delete "
            u"virtual port");
  EXPECT_EQ(Text(Dlg::IDC_BUTTON_CH1), u"Delete port");
  EXPECT_FALSE(Enabled(Dlg::IDC_COMBO_CH1));
  EXPECT_EQ(Text(Dlg::IDC_EDIT_CH2), kSelectText) << "nothing on channel 2";
  Click(Dlg::IDC_BUTTON_CH1);
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(Text(Dlg::IDC_BUTTON_CH1), u"Create port");
  EXPECT_TRUE(tv::test::WaitFor([] { return !ComPortOpens(u"\\\\.\\COM5"); }));
  EXPECT_FALSE(InSerialComm(u"COM5"));
  // And the name is free again.
  Click(Dlg::IDC_BUTTON_CH1);
  EXPECT_EQ(Text(Dlg::IDC_BUTTON_CH1), u"Delete port");
}

// ---- failures the driver seldom gives, through a stand-in for one SDK call ----

bool g_failCreate = false;
// Global because the plain functions below read them; SetUp clears them, as a value would
// otherwise carry over into the next test.
bool g_failDelete = false;

// A forced failure returns without calling the driver, so no port comes into being.
NUVGRB_STATUS CreateMayFail(hNUVGRB card, uint8_t port, uint32_t number) {
  return g_failCreate ? NUVGRB_ERR_FAILED : NUVGRB_UART_CreateSerialPortEx(card, port, number);
}
NUVGRB_STATUS DeleteMayFail(hNUVGRB card, uint8_t port) {
  // A forced failure leaves the real port in place, which is why COM5 still opens after a refused
  // deletion.
  return g_failDelete ? NUVGRB_ERR_FAILED : NUVGRB_UART_DeleteSerialPortEx(card, port);
}

class ComPortFailures : public ComPortOnCard {
 protected:
  void SetUp() override {
    // Skips ComPortOnCard::SetUp, which would open the dialog with the unchanged SDK calls. Its
    // TearDown still applies.
    ComPortDialog::SetUp();
    g_failCreate = g_failDelete = false;
    host_.Start(1);
    if (HasFatalFailure()) return;
    ComPortSdk sdk = LinkedComPortSdk();
    sdk.CreatePort = CreateMayFail;
    sdk.DeletePort = DeleteMayFail;
    ASSERT_TRUE(Open(sdk));
  }
};

// After a refused creation the channel's UART is free for a retry or another program.
TEST_F(ComPortFailures, RefusedCreationGivesTheUartBack) {
  g_failCreate = true;
  Choose(Dlg::IDC_COMBO_CH2, 4);
  Click(Dlg::IDC_BUTTON_CH2);
  EXPECT_EQ(Text(Dlg::IDC_EDIT_CH2),
            u"Error!!! Channel 2: virtual COM5 port has not been created. Please, try another "
            u"value");
  EXPECT_EQ(Text(Dlg::IDC_BUTTON_CH2), u"Create port");
  hNUVGRB other = NUVGRB_Init();
  ASSERT_NE(other, nullptr);
  // UART 1 is channel 2's line. The handle must be closed before the retry below, which needs the
  // same line.
  EXPECT_EQ(NUVGRB_UART_InitEx(other, 1), NUVGRB_OK) << "claim given back";
  NUVGRB_Done(other);

  g_failCreate = false;
  Click(Dlg::IDC_BUTTON_CH2);
  EXPECT_EQ(Text(Dlg::IDC_BUTTON_CH2), u"Delete port");
}

TEST_F(ComPortFailures, RefusedDeletionIsShownAndThePortKept) {
  Choose(Dlg::IDC_COMBO_CH2, 4);
  Click(Dlg::IDC_BUTTON_CH2);
  ASSERT_EQ(Text(Dlg::IDC_BUTTON_CH2), u"Delete port");
  g_failDelete = true;
  Click(Dlg::IDC_BUTTON_CH2);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text.rfind(u"Can not delete the virtual COM5 port of channel 2, ", 0), 0u);
  EXPECT_EQ(boxes_[0].caption, u"NuvComX Express Error");
  EXPECT_EQ(Text(Dlg::IDC_BUTTON_CH2), u"Delete port");
  EXPECT_TRUE(ComPortOpens(u"\\\\.\\COM5"));
  g_failDelete = false;
  Click(Dlg::IDC_BUTTON_CH2);
  EXPECT_EQ(Text(Dlg::IDC_BUTTON_CH2), u"Create port");
  EXPECT_TRUE(tv::test::WaitFor([] { return !ComPortOpens(u"\\\\.\\COM5"); }));
}

// The CardBus card has one serial line: channel 2 is disabled.
TEST_F(ComPortDialog, CardBusCardDisablesChannel2) {
  // The temporary stream closes the file at the end of this statement, so the settings are on disk
  // before ResetCards() runs.
  std::ofstream(tv::test::StateDir() + "/machine.ini", std::ios::trunc)
      << "[cardbus]\nslot = 1\nstepped = 1\n";
  tv::cardbus::ResetCards();
  ASSERT_TRUE(Open());
  EXPECT_FALSE(Enabled(Dlg::IDC_COMBO_CH2));
  EXPECT_FALSE(Enabled(Dlg::IDC_BUTTON_CH2));
  EXPECT_TRUE(Enabled(Dlg::IDC_COMBO_CH1));
  EXPECT_TRUE(Enabled(Dlg::IDC_BUTTON_CH1));
  // Closed before the settings are removed and the cards reset, so that no dialog still uses the
  // card and later tests start without it.
  dialog_.reset();
  std::remove((tv::test::StateDir() + "/machine.ini").c_str());
  tv::cardbus::ResetCards();
}

}  // namespace
