// Dialog controls as a dialog procedure sees them: which user actions and which
// program changes reach the dialog, with what code, and what control messages
// answer.
#include "ui/controls.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSlider>
#include <QTest>
#include <QToolButton>
#include <utility>
#include <vector>

#include "tv_qt_test.h"
#include "win32/clock.h"

namespace {

using tv::ui::SendDlgItemMessageW;

struct Notice {
  UINT message;
  int id;    // the control's id, from the sender handle
  int code;  // WM_COMMAND: the notification; WM_HSCROLL: the scroll code
  int arg;   // WM_COMMAND: the id in wParam; WM_HSCROLL: the position word
  bool operator==(const Notice&) const = default;
};

class Dialog : public tv::ui::MessageWindow<QWidget> {
 public:
  std::vector<Notice> seen;
  // WM_NOTIFY from an up-down: {position, delta} as sent; the answer and the
  // delta written back.
  std::vector<std::pair<int, int>> deltas;
  LRESULT deltaAnswer = 0;
  int deltaRewrite = 0;

 protected:
  LRESULT WindowProc(UINT m, WPARAM w, LPARAM l) override {
    auto sender = [l] { return tv::ui::GetDlgCtrlID(tv::ui::WidgetOf(HWND(l))); };
    if (m == WM_COMMAND) seen.push_back({m, sender(), HIWORD(w), LOWORD(w)});
    if (m == WM_HSCROLL) seen.push_back({m, sender(), LOWORD(w), HIWORD(w)});
    if (m == WM_NOTIFY) {
      auto* nm = reinterpret_cast<NMUPDOWN*>(l);
      if (nm->hdr.code != UDN_DELTAPOS ||
          int(w) != tv::ui::GetDlgCtrlID(tv::ui::WidgetOf(nm->hdr.hwndFrom)))
        return 0;
      deltas.push_back({nm->iPos, nm->iDelta});
      if (deltaRewrite) nm->iDelta = deltaRewrite;
      return deltaAnswer;
    }
    return 0;
  }
};

class UiControls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tv::test::QtApp(); }
  Dialog d;
};

TEST_F(UiControls, UserActionsAndEditTextNotifyTheDialogButMessagesDoNot) {
  QLineEdit* edit = tv::ui::CreateEdit(&d, 1035);
  QPlainTextEdit* log = tv::ui::CreateMultiLineEdit(&d, 1034);
  QAbstractButton* button = tv::ui::CreatePushButton(&d, 1036, QStringLiteral("Send"));
  QAbstractButton* check = tv::ui::CreateCheckBox(&d, 1052, QStringLiteral("Packed"));
  QComboBox* list = tv::ui::CreateComboBox(&d, 1045);
  for (const char16_t* s : {u"9600", u"19200"})
    SendDlgItemMessageW(&d, 1045, CB_ADDSTRING, 0, LPARAM(s));

  edit->setText(QStringLiteral("ABC"));  // a program's text notifies as the user's does
  QTest::keyClick(edit, Qt::Key_D);
  tv::ui::SetDlgItemTextW(&d, 1034, u"log");
  button->click();
  check->click();
  tv::ui::CheckDlgButton(&d, 1052, BST_UNCHECKED);
  SendDlgItemMessageW(&d, 1045, CB_SETCURSEL, 1, 0);
  list->setCurrentIndex(0);
  emit list->activated(0);  // what a user's pick sends
  EXPECT_EQ(log->toPlainText(), QStringLiteral("log"));

  const std::vector<Notice> want = {
      {WM_COMMAND, 1035, EN_CHANGE, 1035},  {WM_COMMAND, 1035, EN_CHANGE, 1035},
      {WM_COMMAND, 1034, EN_CHANGE, 1034},  {WM_COMMAND, 1036, BN_CLICKED, 1036},
      {WM_COMMAND, 1052, BN_CLICKED, 1052}, {WM_COMMAND, 1045, CBN_SELCHANGE, 1045}};
  EXPECT_EQ(d.seen, want);
}

TEST_F(UiControls, RadioClickClearsItsGroupButCheckingByMessageDoesNot) {
  QWidget* depth = new QWidget(&d);
  QWidget* type = new QWidget(&d);
  QAbstractButton* eight = tv::ui::CreateRadioButton(&d, 1021, QStringLiteral("8"), depth);
  tv::ui::CreateRadioButton(&d, 1022, QStringLiteral("10"), depth);
  tv::ui::CreateRadioButton(&d, 1051, QStringLiteral("RGB24"), depth);
  tv::ui::CreateRadioButton(&d, 1048, QStringLiteral("Monochrome"), type);

  tv::ui::CheckDlgButton(&d, 1022, BST_CHECKED);
  tv::ui::CheckDlgButton(&d, 1051, BST_CHECKED);
  tv::ui::CheckDlgButton(&d, 1048, BST_CHECKED);
  EXPECT_EQ(tv::ui::IsDlgButtonChecked(&d, 1022), BST_CHECKED);  // both stay, as on Windows
  EXPECT_TRUE(d.seen.empty());

  eight->click();
  eight->click();  // a second click leaves it checked
  EXPECT_EQ(tv::ui::IsDlgButtonChecked(&d, 1021), BST_CHECKED);
  EXPECT_EQ(tv::ui::IsDlgButtonChecked(&d, 1022), BST_UNCHECKED);
  EXPECT_EQ(tv::ui::IsDlgButtonChecked(&d, 1051), BST_UNCHECKED);
  EXPECT_EQ(tv::ui::IsDlgButtonChecked(&d, 1048), BST_CHECKED);  // another group
  ASSERT_EQ(d.seen.size(), 2u);
  EXPECT_EQ(d.seen[0], (Notice{WM_COMMAND, 1021, BN_CLICKED, 1021}));
}

TEST_F(UiControls, TrackBarScrollsOnUserMovesWithTheNewPosition) {
  QSlider* bar = tv::ui::CreateTrackBar(&d, 1110);
  SendDlgItemMessageW(&d, 1110, TBM_SETRANGEMIN, TRUE, -127);
  SendDlgItemMessageW(&d, 1110, TBM_SETRANGEMAX, TRUE, 127);
  SendDlgItemMessageW(&d, 1110, TBM_SETPOS, TRUE, 10);
  EXPECT_TRUE(d.seen.empty());
  EXPECT_EQ(SendDlgItemMessageW(&d, 1110, TBM_GETPOS, 0, 0), 10);
  EXPECT_EQ(SendDlgItemMessageW(&d, 1110, TBM_GETRANGEMIN, 0, 0), -127);

  bar->setSliderPosition(-20);  // dragging the thumb
  EXPECT_EQ(SendDlgItemMessageW(&d, 1110, TBM_GETPOS, 0, 0), -20);
  QTest::keyClick(bar, Qt::Key_Right);
  QTest::keyClick(bar, Qt::Key_PageDown);
  QTest::keyClick(bar, Qt::Key_Home);
  QTest::keyClick(bar, Qt::Key_Home);  // already there: nothing moves, nothing is sent

  ASSERT_EQ(d.seen.size(), 4u);
  EXPECT_EQ(d.seen[0], (Notice{WM_HSCROLL, 1110, TB_THUMBTRACK, WORD(-20)}));
  EXPECT_EQ(d.seen[1].code, TB_LINEDOWN);
  EXPECT_EQ(d.seen[2].code, TB_PAGEUP);
  EXPECT_EQ(d.seen[3].code, TB_TOP);
}

TEST_F(UiControls, UpDownWritesItsBuddyWithinItsRangeAndReadsItBack) {
  QLineEdit* buddy = tv::ui::CreateEdit(&d, 1111);
  QWidget* spin = tv::ui::CreateUpDown(&d, 1112, buddy);
  SendDlgItemMessageW(&d, 1112, UDM_SETRANGE32, WPARAM(-127), 127);
  SendDlgItemMessageW(&d, 1112, UDM_SETPOS32, 0, -200);
  EXPECT_EQ(buddy->text(), QStringLiteral("-127"));
  ASSERT_EQ(d.seen.size(), 1u);  // the buddy's new text notifies
  EXPECT_EQ(d.seen[0], (Notice{WM_COMMAND, 1111, EN_CHANGE, 1111}));

  spin->findChild<QToolButton*>(QStringLiteral("up"))->click();
  EXPECT_EQ(buddy->text(), QStringLiteral("-126"));
  buddy->setText(QStringLiteral("42"));
  BOOL error = TRUE;
  EXPECT_EQ(SendDlgItemMessageW(&d, 1112, UDM_GETPOS32, 0, LPARAM(&error)), 42);
  EXPECT_FALSE(error);
  buddy->setText(QStringLiteral("x"));
  SendDlgItemMessageW(&d, 1112, UDM_GETPOS32, 0, LPARAM(&error));
  EXPECT_TRUE(error);
  int low = 0, high = 0;
  SendDlgItemMessageW(&d, 1112, UDM_GETRANGE32, WPARAM(&low), LPARAM(&high));
  EXPECT_EQ(low, -127);
  EXPECT_EQ(high, 127);
}

TEST_F(UiControls, UpDownAsksItsDialogBeforeAnArrowMovesIt) {
  QLineEdit* buddy = tv::ui::CreateEdit(&d, 1109);
  QWidget* spin = tv::ui::CreateUpDown(&d, 1091, buddy);
  SendDlgItemMessageW(&d, 1091, UDM_SETRANGE32, 1, 30);
  SendDlgItemMessageW(&d, 1091, UDM_SETPOS32, 0, 10);
  EXPECT_TRUE(d.deltas.empty());  // a position set by message asks nothing
  auto* up = spin->findChild<QToolButton*>(QStringLiteral("up"));
  auto* down = spin->findChild<QToolButton*>(QStringLiteral("down"));
  up->click();
  down->click();
  EXPECT_EQ(buddy->text(), QStringLiteral("10"));
  d.deltaRewrite = 5;  // the dialog changes the step
  up->click();
  EXPECT_EQ(buddy->text(), QStringLiteral("15"));
  d.deltaAnswer = 1;  // the dialog keeps the position (and may write the buddy itself)
  buddy->setText(QStringLiteral("2.50"));
  down->click();
  EXPECT_EQ(buddy->text(), QStringLiteral("2.50"));
  const std::vector<std::pair<int, int>> expected = {{10, 1}, {11, -1}, {10, 1}, {15, -1}};
  EXPECT_EQ(d.deltas, expected);
}

// A held arrow steps at once, then again on each repeat of its window timer while
// held, by the acceleration table's increment for the time held on the process clock:
// 1, then 5 from 2 s, 20 from 5 s. Letting go stops it; the next press starts at the
// first increment again.
TEST_F(UiControls, HeldArrowStepsFasterAsTheAccelerationTableSays) {
  const int64_t start = 1000000000LL;
  tv::ManualClock clock(start);
  tv::ScopedClock scoped(clock);
  QLineEdit* buddy = tv::ui::CreateEdit(&d, 1019);
  QWidget* spin = tv::ui::CreateUpDown(&d, 1020, buddy);
  SendDlgItemMessageW(&d, 1020, UDM_SETRANGE32, 0, 10000);
  SendDlgItemMessageW(&d, 1020, UDM_SETPOS32, 0, 640);
  auto* up = spin->findChild<QToolButton*>(QStringLiteral("up"));
  auto* down = spin->findChild<QToolButton*>(QStringLiteral("down"));
  // The step the repeat `ms` after the press asks for; 0 when it asks nothing.
  auto repeatAt = [&](int64_t ms) {
    clock.Set(start + ms * 1000000LL);
    const size_t seen = d.deltas.size();
    tv::ui::SendMessageW(spin, WM_TIMER, UPDOWN_REPEAT_TIMER, 0);
    return d.deltas.size() > seen ? d.deltas[seen].second : 0;
  };

  QTest::mousePress(up, Qt::LeftButton);
  ASSERT_EQ(d.deltas.size(), 1u);  // the press steps at once
  EXPECT_EQ(d.deltas[0], std::make_pair(640, 1));
  EXPECT_EQ(repeatAt(500), 1);
  EXPECT_EQ(repeatAt(1999), 1);
  EXPECT_EQ(repeatAt(2000), 5);
  EXPECT_EQ(repeatAt(5000), 20);
  QTest::mouseRelease(up, Qt::LeftButton);
  EXPECT_EQ(repeatAt(6000), 0);
  int sum = 640;
  for (const auto& step : d.deltas) sum += step.second;
  EXPECT_EQ(buddy->text(), QString::number(sum));

  clock.Set(start);
  QTest::mousePress(down, Qt::LeftButton);
  EXPECT_EQ(d.deltas.back().second, -1);
  QTest::mouseRelease(down, Qt::LeftButton);

  // A table of the dialog's own replaces the default one.
  UDACCEL table[3] = {};
  EXPECT_EQ(SendDlgItemMessageW(&d, 1020, UDM_GETACCEL, 3, LPARAM(table)), 3);
  EXPECT_EQ(table[1].nSec, 2u);
  EXPECT_EQ(table[2].nInc, 20u);
  const UDACCEL own[] = {{0, 2}, {1, 100}};
  EXPECT_EQ(SendDlgItemMessageW(&d, 1020, UDM_SETACCEL, 2, LPARAM(own)), TRUE);
  EXPECT_EQ(SendDlgItemMessageW(&d, 1020, UDM_SETACCEL, 0, LPARAM(own)), FALSE);
  UDACCEL first{};
  EXPECT_EQ(SendDlgItemMessageW(&d, 1020, UDM_GETACCEL, 1, LPARAM(&first)), 2);
  EXPECT_EQ(first.nInc, 2u);
  QTest::mousePress(up, Qt::LeftButton);
  EXPECT_EQ(d.deltas.back().second, 2);
  EXPECT_EQ(repeatAt(1000), 100);
  QTest::mouseRelease(up, Qt::LeftButton);
}

TEST_F(UiControls, ListKeepsNoSelectionUntilSetAndFindsExactTextsInAnyCase) {
  QComboBox* plain = tv::ui::CreateComboBox(&d, 1047);
  tv::ui::CreateComboBox(&d, 1033, nullptr, true);
  for (const char16_t* s : {u"rggb", u"bggr"})
    SendDlgItemMessageW(&d, 1047, CB_ADDSTRING, 0, LPARAM(s));
  EXPECT_EQ(SendDlgItemMessageW(&d, 1047, CB_GETCURSEL, 0, 0), CB_ERR);
  EXPECT_EQ(plain->itemText(1), QStringLiteral("bggr"));  // unsorted: in order added
  EXPECT_EQ(SendDlgItemMessageW(&d, 1047, CB_FINDSTRINGEXACT, WPARAM(-1), LPARAM(u"BGGR")), 1);
  EXPECT_EQ(SendDlgItemMessageW(&d, 1047, CB_FINDSTRINGEXACT, WPARAM(-1), LPARAM(u"bgg")), CB_ERR);
  EXPECT_EQ(SendDlgItemMessageW(&d, 1047, CB_SETCURSEL, 1, 0), 1);
  EXPECT_EQ(SendDlgItemMessageW(&d, 1047, CB_SETCURSEL, 7, 0), CB_ERR);
  EXPECT_EQ(SendDlgItemMessageW(&d, 1047, CB_GETCURSEL, 0, 0), CB_ERR);  // cleared
  EXPECT_EQ(SendDlgItemMessageW(&d, 1047, CB_GETCOUNT, 0, 0), 2);

  for (const char16_t* s : {u"2", u"1"}) SendDlgItemMessageW(&d, 1033, CB_ADDSTRING, 0, LPARAM(s));
  EXPECT_EQ(SendDlgItemMessageW(&d, 1033, CB_FINDSTRINGEXACT, WPARAM(-1), LPARAM(u"1")), 0);
  EXPECT_TRUE(d.seen.empty());
  EXPECT_EQ(SendDlgItemMessageW(&d, 4242, CB_GETCOUNT, 0, 0), 0);
}

}  // namespace
