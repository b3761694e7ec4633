/*
 * Drives the card's register tester dialog the way a user would, by commands and control texts,
 * and compares the outcome with the simulated card behind host_. A test starts the host, opens a
 * frame, has the tester built in it and, where visibility or register access matters, opens it
 * through the access-code dialog. From there the tests reach pages by tab index and controls by
 * number. Messages shown on the way collect in messages_, so a test can also demand silence. The
 * parser cases at the top need none of this and run without a fixture.
 */
#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include "cardsim/registers.h"
#include "claims.h"
#include "dialogs/PasswordDlg.h"
#include "dialogs/ViewerProfile.h"
#include "nuvgrb/NUVGRB_noexp.h"
#include "resource.h"
#include "ui/window.h"
#include "viewer_fixture.h"

namespace viewertest {
namespace {

TEST(RegisterText, ParsesUnsigned64BitCNumbersOnly) {
  // Expected values follow C's prefixes: 0x is hex and a leading 0 is octal, so 010 is 8 and 09 is
  // refused because 9 is no octal digit. 18446744073709551615 is the largest 64-bit value; one
  // more must give nullopt and must not wrap to 0. A sign, a bare 0x and trailing letters are
  // refused too, while blanks around the number are accepted.
  const std::pair<const char16_t*, std::optional<uint64_t>> rows[] = {
      {u"42", 42},
      {u" 0x1F ", 0x1F},
      {u"0X0000000000000818", 0x818},
      {u"010", 8},
      {u"0", 0},
      {u"0xFFFFFFFFFFFFFFFF", ~0ull},
      {u"18446744073709551615", ~0ull},
      {u"18446744073709551616", std::nullopt},
      {u"0x10000000000000000", std::nullopt},
      {u"-1", std::nullopt},
      {u"", std::nullopt},
      {u"0x", std::nullopt},
      {u"09", std::nullopt},
      {u"12abc", std::nullopt},
  };
  for (const auto& [text, value] : rows)
    EXPECT_EQ(viewer::ParseRegisterValue(text), value)
        << QString::fromStdU16String(text).toStdString();
}

class TesterTest : public ViewerTest {
 protected:
  // The frame with its tester built, as it is after the frame's first paint.
  CMainFrame& OpenCard() {
    host_.Start();
    CMainFrame& frame = Open();
    // Building the tester here spares the tests a real paint, and Page can be used even while the
    // dialog is still hidden.
    frame.m_CardTesterDlg.Create(&frame);
    return frame;
  }
  // "&Debug" with `code` typed into the access-code dialog and OK pressed.
  void Debug(CMainFrame& frame, const QString& code) {
    // Queued before the command is sent, because SendMessageW does not come back until the modal
    // dialog closes; the timer fires inside the dialog's own event loop. Queued afterwards, it
    // would never run and the test would hang.
    QTimer::singleShot(0, [code] {
      auto* dialog = dynamic_cast<CPasswordDlg*>(QApplication::activeModalWidget());
      ASSERT_NE(dialog, nullptr);
      tv::ui::DlgItem<QLineEdit>(dialog, 1012)->setText(code);
      dialog->OnOK();
    });
    tv::ui::SendMessageW(&frame, WM_COMMAND, ID_DEBUG, 0);
  }
  static CRegTab& Page(CMainFrame& frame, int i) { return *frame.m_CardTesterDlg.Page(i); }
  // Setting the text stands in for typing: the page reacts to it as to an edit, which RowEdit
  // depends on.
  static void Type(CRegTab& page, int id, const char16_t* text) {
    tv::ui::SetDlgItemTextW(&page, id, text);
  }
  static std::u16string Text(CRegTab& page, int id) { return tv::ui::GetDlgItemTextW(&page, id); }
  static bool Checked(CRegTab& page, int id) { return tv::ui::IsDlgButtonChecked(&page, id); }
};

TEST_F(TesterTest, OnlyTheExactAccessCodeOpensTheTester) {
  CMainFrame& frame = OpenCard();
  // Near misses: wrong case, nothing at all, and a trailing blank. The comparison neither folds
  // case nor trims, and a refusal shows no message.
  for (const char* wrong : {"9ROTAMEX", "", "9rotamex "}) {
    Debug(frame, QString::fromLatin1(wrong));
    EXPECT_FALSE(frame.m_CardTesterDlg.isVisible()) << wrong;
  }
  EXPECT_TRUE(messages_.empty());
  Debug(frame, QStringLiteral("9rotamex"));
  EXPECT_TRUE(frame.m_CardTesterDlg.isVisible());
  EXPECT_TRUE(frame.Command(ID_DEBUG)->isChecked());
  // Open: the entry closes it without asking.
  tv::ui::SendMessageW(&frame, WM_COMMAND, ID_DEBUG, 0);
  EXPECT_FALSE(frame.m_CardTesterDlg.isVisible());
}

// The tester is no part of the first picture: the frame builds it after its first
// paint, or when it is first shown before that, hidden either way until then.
TEST_F(TesterTest, IsBuiltAfterTheFramesFirstPaintOrByItsFirstShow) {
  host_.Start();
  {
    // This frame is never shown, so the tester found after Debug can come only from its own first
    // show and not from a paint.
    CMainFrame& frame = Open();
    EXPECT_FALSE(frame.m_CardTesterDlg.Exists());
    Debug(frame, QStringLiteral("9rotamex"));
    EXPECT_TRUE(frame.m_CardTesterDlg.Exists());
    EXPECT_TRUE(frame.m_CardTesterDlg.isVisible());
    EXPECT_EQ(frame.m_CardTesterDlg.parentWidget(), &frame);
    Close();
  }
  CMainFrame& frame = Open();
  EXPECT_FALSE(frame.m_CardTesterDlg.Exists());
  frame.show();
  EXPECT_TRUE(QTest::qWaitFor([&] { return frame.m_CardTesterDlg.Exists(); }, 30000));
  EXPECT_FALSE(frame.m_CardTesterDlg.isVisible());
  EXPECT_EQ(tv::ui::DlgItem<QTabWidget>(&frame.m_CardTesterDlg, 1015)->count(),
            CCardTesterDlg::kPages);
}

TEST_F(TesterTest, TheAccessCodeIsASetting) {
  viewer::Profile().WriteProfileString(u"Settings", u"DebugAccessCode", u"other-code");
  CMainFrame& frame = OpenCard();
  Debug(frame, QStringLiteral("9rotamex"));
  EXPECT_FALSE(frame.m_CardTesterDlg.isVisible());
  Debug(frame, QStringLiteral("other-code"));
  EXPECT_TRUE(frame.m_CardTesterDlg.isVisible());
  // The registry outlives the test: later tests start from the default again.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Zentak\\Tessaview Express\\Settings", 0,
                          KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  // Deleting the value, instead of writing the default back, leaves no setting behind, so the
  // built-in default applies.
  RegDeleteValueW(key, u"DebugAccessCode");
  RegCloseKey(key);
}

TEST_F(TesterTest, PagesInTabOrder) {
  CMainFrame& frame = OpenCard();
  // Tab title and number of register rows, in tab order. The other tests' page numbers are indexes
  // into this list, for example 1 for Framegrabber and 7 for Flash.
  const std::pair<const char16_t*, int> pages[] = {{u"Test", 2},
                                                   {u"Framegrabber", 6},
                                                   {u"UART", 2},
                                                   {u"Pointer queue", 3},
                                                   {u"CC Pulse Generator", 7},
                                                   {u"Statistic", 7},
                                                   {u"Interrupts", 2},
                                                   {u"Flash", 2}};
  auto* tabs = tv::ui::DlgItem<QTabWidget>(&frame.m_CardTesterDlg, 1015);
  ASSERT_EQ(tabs->count(), CCardTesterDlg::kPages);
  for (int i = 0; i < CCardTesterDlg::kPages; ++i) {
    EXPECT_EQ(tabs->tabText(i).toStdU16String(), pages[i].first);
    EXPECT_EQ(Page(frame, i).RowCount(), pages[i].second);
  }
}

// Opened the first time, the tester is large enough for its whole tab strip (no
// scroll arrows) and for everything its pages ask for.
TEST_F(TesterTest, OpensShowingEveryTab) {
  CMainFrame& frame = OpenCard();
  Debug(frame, QStringLiteral("9rotamex"));
  CCardTesterDlg& tester = frame.m_CardTesterDlg;
  ASSERT_TRUE(tester.isVisible());
  QCoreApplication::processEvents();
  auto* tabs = tv::ui::DlgItem<QTabWidget>(&tester, 1015);
  const QTabBar* bar = tabs->tabBar();
  // The strip's size hint is the width it needs for its tabs side by side; if the bar were
  // narrower, it would cut tabs or add scroll arrows.
  EXPECT_LE(bar->sizeHint().width(), bar->width()) << "tab strip cut off at " << tester.width();
  const QRect last = bar->tabRect(bar->count() - 1);
  EXPECT_LE(last.right(), bar->width());
  EXPECT_GE(tester.width(), tester.minimumSizeHint().width());
  EXPECT_GE(tester.height(), tester.minimumSizeHint().height());
}

// The bit boxes carry the register map's names of their bits; a bit of a wider field
// names its field and its place in it in the tooltip.
TEST_F(TesterTest, BitBoxesCarryTheNamesOfTheirBits) {
  CMainFrame& frame = OpenCard();
  // A box number here is 4000 + 100 * row + bit, with rows counted from 0: 4111 is bit 11 of row
  // 1, and 4003 is bit 3 of row 0. An empty tip means that the label already gives the whole name.
  const struct {
    int page, box;
    const char16_t* label;
    const char16_t* tip;
  } boxes[] = {{1, 4000, u"bit 0: Capture Enable", u""},
               {1, 4111, u"bit 11: Swap taps", u""},
               {1, 4102, u"bit 2", u"Camera mode bit 1"},
               {3, 4003, u"bit 3: PTRQ2 load", u""},
               {4, 4000, u"bit 0: PG Enabled", u""},
               {4, 4007, u"bit 7: CC2 source bit 1", u""},
               {5, 4117, u"bit 17", u"Buf2 Current Size bit 1"},
               {6, 4001, u"bit 1: CameraLink Change IRQ", u""},
               {6, 4112, u"bit 12: PTRQ2 Abort IRQ", u""},
               {6, 4100, u"bit 0: CameraLink Real Time Status", u""}};
  for (const auto& b : boxes) {
    auto* box = tv::ui::DlgItem<QAbstractButton>(&Page(frame, b.page), b.box);
    ASSERT_NE(box, nullptr) << b.page << " " << b.box;
    EXPECT_EQ(box->text().toStdU16String(), b.label) << b.page << " " << b.box;
    EXPECT_EQ(box->toolTip().toStdU16String(), b.tip) << b.page << " " << b.box;
  }
}

// Every page fits the tester as it opens: no control of any page (Read and Write
// buttons, bit boxes, field edits) sits behind a horizontal scroll bar.
TEST_F(TesterTest, EveryPageFitsTheTesterAsItOpens) {
  CMainFrame& frame = OpenCard();
  Debug(frame, QStringLiteral("9rotamex"));
  CCardTesterDlg& tester = frame.m_CardTesterDlg;
  ASSERT_TRUE(tester.isVisible());
  auto* tabs = tv::ui::DlgItem<QTabWidget>(&tester, 1015);
  QCoreApplication::processEvents();
  const QSize opened = tester.size();
  for (int i = 0; i < CCardTesterDlg::kPages; ++i) {
    tabs->setCurrentIndex(i);
    // A page gets its final geometry once it is current and the layout events have run, so
    // measuring must wait for them.
    QCoreApplication::processEvents();
    const std::string title = tabs->tabText(i).toStdString();
    auto* scroll = Page(frame, i).findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr) << title;
    EXPECT_LE(scroll->widget()->minimumSizeHint().width(), scroll->viewport()->width())
        << title << " in a tester " << tester.width() << " wide";
    EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible()) << title;
    EXPECT_EQ(tester.size(), opened) << title;
  }
  const QScreen* screen = tester.screen();
  ASSERT_NE(screen, nullptr);
  // Without this limit the checks above could be met by a tester wider than the screen.
  // frameGeometry counts the window border as well.
  EXPECT_LE(tester.frameGeometry().width(), screen->availableGeometry().width());
}

// Editing a row's controls keeps its value edit, fields and bit boxes consistent.
struct EditRow {
  const char* name;
  int page;
  const char16_t* value;  // the value edit first holds this
  int edit;               // then this control is typed into (0: none)
  const char16_t* typed;
  int click;  // or this bit box is clicked
  const char16_t* expected;
  std::vector<int> checked, unchecked;
  // A first of 0 means that no field edit is compared, and second may then be null.
  std::pair<int, const char16_t*> field;  // a field edit and its text afterwards
};

class RowEdit : public TesterTest, public ::testing::WithParamInterface<EditRow> {};

TEST_P(RowEdit, KeepsTheRowConsistent) {
  const EditRow& row = GetParam();
  CMainFrame& frame = OpenCard();
  CRegTab& page = Page(frame, row.page);
  // 2021 is the value edit of row 1, the row whose bit boxes are numbered from 4100. It is filled
  // first, so the later edit or click starts from a known value.
  Type(page, 2021, row.value);
  if (row.edit) Type(page, row.edit, row.typed);
  if (row.click) tv::ui::DlgItem<QAbstractButton>(&page, row.click)->click();
  // Compared as text, since the form matters as well: a value rebuilt from a field or box has 0x
  // and 16 hex digits, while one typed directly stays as typed, such as 0x1F.
  EXPECT_EQ(Text(page, 2021), row.expected);
  for (int id : row.checked) EXPECT_TRUE(Checked(page, id)) << id;
  for (int id : row.unchecked) EXPECT_FALSE(Checked(page, id)) << id;
  if (row.field.first) {
    EXPECT_EQ(Text(page, row.field.first), row.field.second);
  }
}

// Worked through: the camera mode field covers bits 1 to 5. Of 255 just the low five bits fit,
// 0x1F, and shifted left by one they give 0x3E, while the field being typed into keeps its text
// 255. In SwapTapsBit, 0x18 has bits 3 and 4 set and the click adds bit 11, 0x800, giving 0x818;
// the field then shows (0x818 >> 1) & 0x1F = 0x0C. In IrqStatusValue, 0x1F sets bits 0 to 4. zz
// does not parse, so the row stays as it was.
INSTANTIATE_TEST_SUITE_P(Table, RowEdit,
                         ::testing::Values(EditRow{"CameraModeField",
                                                   1,
                                                   u"0",
                                                   3020,
                                                   u"255",
                                                   0,
                                                   u"0x000000000000003E",
                                                   {4101, 4102, 4103, 4104, 4105},
                                                   {4100, 4106},
                                                   {3020, u"255"}},
                                           EditRow{"SwapTapsBit",
                                                   1,
                                                   u"0x18",
                                                   0,
                                                   u"",
                                                   4111,
                                                   u"0x0000000000000818",
                                                   {4103, 4104, 4111},
                                                   {4100},
                                                   {3020, u"0x0C"}},
                                           EditRow{"IrqStatusValue",
                                                   6,
                                                   u"0x1F",
                                                   0,
                                                   u"",
                                                   0,
                                                   u"0x1F",
                                                   {4100, 4101, 4102, 4103, 4104},
                                                   {4105, 4112},
                                                   {0, nullptr}},
                                           EditRow{"TextThatIsNoNumberChangesNothing",
                                                   1,
                                                   u"0x18",
                                                   3020,
                                                   u"zz",
                                                   0,
                                                   u"0x18",
                                                   {4103, 4104},
                                                   {4101},
                                                   {0, nullptr}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TesterTest, WriteThenReadBackAndFieldsOfWhatWasRead) {
  CMainFrame& frame = OpenCard();
  Debug(frame, QStringLiteral("9rotamex"));
  ASSERT_TRUE(frame.m_CardTesterDlg.isVisible());
  CRegTab& test = Page(frame, 0);
  Type(test, 2020, u"0x0123456789ABCDEF");
  // 2220 writes the text of edit 2020 to the register. The check asks the card itself and not the
  // page, so an edit that merely kept its text cannot pass.
  tv::ui::SendMessageW(&test, WM_COMMAND, 2220, 0);
  EXPECT_EQ(host_.card().ReadRegister64(0, tv::cardsim::REG_TEST_PATTERN), 0x0123456789ABCDEFull);
  // Emptied first, so that the pattern seen afterwards must have come from the card.
  Type(test, 2020, u"");
  tv::ui::SendMessageW(&test, WM_COMMAND, 2500, 0);
  EXPECT_EQ(Text(test, 2020), u"0x0123456789ABCDEF");
  // Revision 0.1.0.7 of the card, field by field.
  EXPECT_EQ(Text(test, 3023), u"0x07");
  EXPECT_EQ(Text(test, 3022), u"0x00");
  EXPECT_EQ(Text(test, 3021), u"0x01");

  // Text that is not a number is refused, never written as 0.
  Type(test, 2020, u"12abc");
  tv::ui::SendMessageW(&test, WM_COMMAND, 2220, 0);
  EXPECT_TRUE(Saw(u"12abc"));
  EXPECT_EQ(host_.card().ReadRegister64(0, tv::cardsim::REG_TEST_PATTERN), 0x0123456789ABCDEFull);

  // The flash data register byte by byte.
  host_.card().WriteRegister64(0, tv::cardsim::REG_FLASH_DATA, 0x8877665544332211ull);
  CRegTab& flash = Page(frame, 7);
  tv::ui::SendMessageW(&flash, WM_COMMAND, 2121, 0);
  const uint64_t data = host_.card().ReadRegister64(0, tv::cardsim::REG_FLASH_DATA);
  for (int k = 0; k < 8; ++k) {
    WCHAR expected[8];
    // Byte k counts from the least significant end. If data is 0x8877665544332211, k = 0 gives
    // 0x11 in edit 3026 and k = 7 gives 0x88 in edit 3033.
    swprintf_s(expected, 8, u"0x%02X", unsigned((data >> (8 * k)) & 0xFF));
    EXPECT_EQ(Text(flash, 3026 + k), expected) << k;
  }
  // The one message is the refusal of 12abc; the successful commands showed none.
  EXPECT_EQ(messages_.size(), 1u);
}

TEST_F(TesterTest, AccessHeldElsewhereClosesTheTester) {
  CMainFrame& frame = OpenCard();
  {
    HeldClaim other(Claim::kTester);
    Debug(frame, QStringLiteral("9rotamex"));
    EXPECT_TRUE(Saw(u"Can't access registers"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !frame.m_CardTesterDlg.isVisible(); }, 30000));
    // With the flag clear, closing must not hand back an access that belongs to the other process,
    // which the next check proves.
    EXPECT_FALSE(frame.m_bTesterAccess);
    // The frame gave back nothing it did not hold: the other process keeps its access.
    EXPECT_EQ(ClaimOnce(Claim::kTester), 13);
  }
  Debug(frame, QStringLiteral("9rotamex"));
  EXPECT_TRUE(frame.m_CardTesterDlg.isVisible());
}

TEST_F(TesterTest, PollingStopsAtTheFirstFailedRead) {
  CMainFrame& frame = OpenCard();
  Debug(frame, QStringLiteral("9rotamex"));
  CCardTesterDlg& tester = frame.m_CardTesterDlg;
  auto* poll = tv::ui::DlgItem<QAbstractButton>(&tester, 1003);
  poll->click();
  // A running poll shows as a child QTimer of this name, and the 1 in it is the id passed to
  // OnTimer.
  EXPECT_NE(tester.findChild<QTimer*>(QStringLiteral("tv.timer.1")), nullptr);
  tester.OnTimer(1);
  EXPECT_TRUE(messages_.empty());
  // The reads fail from now on.
  ASSERT_EQ(noexp_NUVGRB_ReleaseTesterAccess(frame.m_hCard), 0u);
  tester.OnTimer(1);
  // Exactly one: the round ends at the first failure instead of reporting one register after
  // another. The count is asserted because messages_[0] is read next.
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0], u"ERROR!!! Can not read address 0x00000000");
  EXPECT_FALSE(poll->isChecked());
  EXPECT_EQ(tester.findChild<QTimer*>(QStringLiteral("tv.timer.1")), nullptr);

  // Closing the window stops a running poll too.
  poll->click();
  tester.CloseWindow();
  EXPECT_EQ(tester.findChild<QTimer*>(QStringLiteral("tv.timer.1")), nullptr);
}

}  // namespace
}  // namespace viewertest
