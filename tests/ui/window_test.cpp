/*
 * Checks the Win32-style message layer over Qt widgets: sent and posted messages, controls found
 * by id, their text and numbers, the owner of a control, and timers. Recorder stands at the
 * receiving end and keeps what reaches it, for the tests to inspect. A sent message is recorded by
 * the time the call returns, a posted one only when Qt delivers posted events, and a timer only
 * while events are being processed.
 */
#include "ui/window.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <thread>
#include <vector>

#include "tv_qt_test.h"
#include "ui/controls.h"

namespace {

using tv::ui::MessageWindow;

// A frame that records what reaches it.
class Recorder : public MessageWindow<QWidget> {
 public:
  struct Msg {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
  };
  // Holds commands from OnCommand and messages from WM_USER upwards from WindowProc, in order of
  // arrival.
  std::vector<Msg> seen;
  std::vector<UINT_PTR> timers;
  void OnTimer(UINT_PTR id) override { timers.push_back(id); }

 protected:
  BOOL OnCommand(WPARAM w, LPARAM l) override {
    seen.push_back({WM_COMMAND, w, l});
    // This value travels back as the result of SendMessageW, which the first test compares with
    // TRUE.
    return TRUE;
  }
  LRESULT WindowProc(UINT m, WPARAM w, LPARAM l) override {
    if (m >= WM_USER) {
      seen.push_back({m, w, l});
      // The answer depends on the message, so a sender can tell it came from here: WM_USER + 6
      // gives 6 * 10 = 60. Lower messages go on to the base class, which leads WM_COMMAND to
      // OnCommand.
      return LRESULT(m - WM_USER) * 10;
    }
    return MessageWindow<QWidget>::WindowProc(m, w, l);
  }
};

class UiWindow : public ::testing::Test {
 protected:
  // Qt needs its application object before the first widget is made.
  void SetUp() override { tv::test::QtApp(); }
};

TEST_F(UiWindow, SentCommandIsHandledBeforeSendReturns) {
  Recorder frame;
  QWidget tool;
  LRESULT r =
      tv::ui::SendMessageW(&frame, WM_COMMAND, MAKEWPARAM(113, 4), LPARAM(tv::ui::HwndOf(&tool)));
  EXPECT_EQ(r, TRUE);
  ASSERT_EQ(frame.seen.size(), 1u);
  // The low word carries the control id 113 and the high word the notification code 4; lParam
  // carries the sender's handle, which WidgetOf turns back into the widget.
  EXPECT_EQ(LOWORD(frame.seen[0].wParam), 113);
  EXPECT_EQ(HIWORD(frame.seen[0].wParam), 4);
  EXPECT_EQ(tv::ui::WidgetOf(HWND(frame.seen[0].lParam)), &tool);
  EXPECT_EQ(tv::ui::SendMessageW(&frame, WM_USER + 6, 0, 0), 60);
  EXPECT_EQ(tv::ui::SendMessageW(nullptr, WM_USER, 0, 0), 0);
}

TEST_F(UiWindow, WorkerPostsReturnAtOnceAndArriveInOrderOnTheUiThread) {
  Recorder frame;
  std::thread worker([&] {
    // The loop counter goes along as lParam, so the order of arrival can be checked.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(tv::ui::PostMessageW(&frame, WM_USER + 1, 0, i));
  });
  worker.join();  // the worker never waited for the user-interface thread
  EXPECT_TRUE(frame.seen.empty());
  // Delivers the frame's queued messages on this thread without running an event loop; up to here
  // nothing may have been recorded.
  QCoreApplication::sendPostedEvents(&frame);
  ASSERT_EQ(frame.seen.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(frame.seen[i].lParam, i);
  EXPECT_FALSE(tv::ui::PostMessageW(nullptr, WM_USER, 0, 0));
}

TEST_F(UiWindow, ControlsAreFoundByIdAndReadAsWin32Reads) {
  QWidget dialog;
  auto* edit = new QLineEdit(&dialog);
  auto* box = new QCheckBox(&dialog);
  auto* label = new QLabel(new QWidget(&dialog));  // a grandchild is found too
  tv::ui::SetDlgCtrlID(edit, 1018);
  tv::ui::SetDlgCtrlID(box, 1168);
  tv::ui::SetDlgCtrlID(label, 1137);
  EXPECT_EQ(tv::ui::GetDlgItem(&dialog, 1018), edit);
  EXPECT_EQ(tv::ui::DlgItem<QCheckBox>(&dialog, 1168), box);
  // The id exists but belongs to a check box, so the typed lookup gives null rather than a wrongly
  // cast pointer.
  EXPECT_EQ(tv::ui::DlgItem<QLineEdit>(&dialog, 1168), nullptr);
  EXPECT_EQ(tv::ui::GetDlgItem(&dialog, 4242), nullptr);
  EXPECT_EQ(tv::ui::GetDlgCtrlID(label), 1137);
  EXPECT_EQ(tv::ui::GetDlgCtrlID(&dialog), 0);

  EXPECT_TRUE(tv::ui::SetDlgItemTextW(&dialog, 1137, u"Factory"));
  EXPECT_EQ(label->text(), QStringLiteral("Factory"));
  EXPECT_FALSE(tv::ui::SetDlgItemTextW(&dialog, 4242, u"x"));
  EXPECT_TRUE(tv::ui::CheckDlgButton(&dialog, 1168, BST_CHECKED));
  EXPECT_EQ(tv::ui::IsDlgButtonChecked(&dialog, 1168), BST_CHECKED);
  // A line edit has no check state and reads as unchecked.
  EXPECT_EQ(tv::ui::IsDlgButtonChecked(&dialog, 1018), BST_UNCHECKED);

  struct IntCase {
    const char16_t* text;
    BOOL isSigned;
    BOOL ok;
    UINT value;
  };
  // Blanks and a sign lead, digits stop at the first other character, overflow fails.
  const IntCase cases[] = {{u"4000000000", FALSE, TRUE, 4000000000u},
                           {u"  42px", FALSE, TRUE, 42},
                           {u"-5", TRUE, TRUE, UINT(-5)},
                           {u"-5", FALSE, FALSE, 0},
                           {u"4294967296", FALSE, FALSE, 0},
                           {u"2147483648", TRUE, FALSE, 0},
                           {u"-2147483648", TRUE, TRUE, 0x80000000u},
                           {u"", FALSE, FALSE, 0}};
  // The limits follow the signed flag: 4294967296 is one above the largest unsigned value and
  // 2147483648 one above the largest signed one, while -2147483648 just fits and comes back as
  // 0x80000000.
  for (const auto& c : cases) {
    tv::ui::SetDlgItemTextW(&dialog, 1018, c.text);
    // 2 is neither TRUE nor FALSE, so the check below also proves that the call wrote its result.
    BOOL ok = 2;
    EXPECT_EQ(tv::ui::GetDlgItemInt(&dialog, 1018, &ok, c.isSigned), c.value)
        << QString::fromStdU16String(c.text).toStdString();
    EXPECT_EQ(ok, c.ok) << QString::fromStdU16String(c.text).toStdString();
    // A dialog holding the control reads it the same way.
    ok = 2;
    EXPECT_EQ(tv::ui::GetWindowInt(edit, &ok, c.isSigned), c.value);
    EXPECT_EQ(ok, c.ok);
  }
  // The value is passed as 4294967289; the signed flag makes it appear as -7.
  tv::ui::SetDlgItemInt(&dialog, 1018, UINT(-7), TRUE);
  EXPECT_EQ(edit->text(), QStringLiteral("-7"));
  tv::ui::SetDlgItemInt(&dialog, 1018, 4000000000u, FALSE);
  EXPECT_EQ(edit->text(), QStringLiteral("4000000000"));
  EXPECT_TRUE(tv::ui::SetWindowInt(edit, UINT(-8), TRUE));
  EXPECT_EQ(tv::ui::GetWindowTextW(edit), u"-8");
  EXPECT_TRUE(tv::ui::SetWindowTextW(label, u"Model"));
  EXPECT_EQ(label->text(), QStringLiteral("Model"));

  // No control: nothing to write, nothing read.
  BOOL ok = 2;
  EXPECT_EQ(tv::ui::GetWindowInt(nullptr, &ok, FALSE), 0u);
  EXPECT_EQ(ok, FALSE);
  EXPECT_FALSE(tv::ui::SetWindowInt(nullptr, 1, FALSE));
  EXPECT_FALSE(tv::ui::SetWindowTextW(nullptr, u"x"));
  EXPECT_EQ(tv::ui::GetWindowTextW(nullptr), u"");
}

// A control's owner is the window that takes its messages, however deep it sits.
TEST_F(UiWindow, OwnerOfAControlIsItsNearestMessageWindow) {
  Recorder frame;
  auto* direct = new QLineEdit(&frame);
  auto* box = new QWidget(&frame);
  auto* inner = new QWidget(box);
  auto* deep = new QLineEdit(inner);
  EXPECT_EQ(tv::ui::GetOwnerWindow(direct), &frame);
  EXPECT_EQ(tv::ui::GetOwnerWindow(deep), &frame);
  // A window of its own inside the frame (a tool window) owns its controls.
  auto* tool = new Recorder;
  // Qt::Dialog keeps the tool a window of its own although the frame is its parent; the frame also
  // deletes it as a child.
  tool->setParent(&frame, Qt::Dialog);
  // Drops anything recorded while the widgets were put together, so the last check covers the
  // lookups alone.
  frame.seen.clear();
  auto* toolEdit = new QLineEdit(new QWidget(tool));
  EXPECT_EQ(tv::ui::GetOwnerWindow(toolEdit), tool);
  // The search starts above the given widget: a message window's owner is the next one up, not
  // itself.
  EXPECT_EQ(tv::ui::GetOwnerWindow(tool), &frame);
  // Without a message window above it: its top-level window.
  QWidget plain;
  auto* lone = new QLineEdit(new QWidget(&plain));
  EXPECT_EQ(tv::ui::GetOwnerWindow(lone), &plain);
  EXPECT_EQ(tv::ui::GetOwnerWindow(&plain), &plain);
  EXPECT_EQ(tv::ui::GetOwnerWindow(nullptr), nullptr);
  // Finding the owner handles nothing on the way.
  EXPECT_TRUE(frame.seen.empty());
}

TEST_F(UiWindow, TimerSendsItsIdUntilKilledAndASecondSetReplacesIt) {
  Recorder frame;
  EXPECT_EQ(tv::ui::SetTimer(&frame, 3, 1000), 3u);
  // Same id, new interval: the 1000 ms timer must give way to this one, leaving a single QTimer
  // under the frame.
  EXPECT_EQ(tv::ui::SetTimer(&frame, 3, 1), 3u);
  EXPECT_EQ(frame.findChildren<QTimer*>().size(), 1);
  // Runs the event loop until the first tick, for 10 seconds at the longest.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !frame.timers.empty(); }, 10000));
  EXPECT_EQ(frame.timers.front(), 3u);
  EXPECT_TRUE(tv::ui::KillTimer(&frame, 3));
  // The id is gone after the first kill, so a second one reports failure.
  EXPECT_FALSE(tv::ui::KillTimer(&frame, 3));
  EXPECT_TRUE(frame.findChildren<QTimer*>().empty());
}

}  // namespace
