/*
 * Drives the camera parameters window, the statistics window and the numeric edit through their
 * real controls, found by id. Each window is created on an Owner that records the notifications
 * sent to it, so a test can check both what a control shows and what the owner was told, in order.
 * The parameterised tests feed depths, tap choices and typed text in through setters, list choices
 * or key strokes and read the outcome back through getters or control states. The CameraParams
 * fixture creates its window in SetUp; the tests of the state before creation construct the dialog
 * themselves.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "dialogs/CameraParamsDlg.h"
#include "dialogs/NumericEdit.h"
#include "dialogs/StatisticsDlg.h"
#include "resource.h"
#include "viewer_fixture.h"
#include "win32/clock.h"

namespace viewertest {
namespace {

// The owner of a tool window, recording its notifications.
class Owner : public tv::ui::MessageWindow<QWidget> {
 public:
  std::vector<std::pair<UINT, UINT>> commands;  // id, code

 protected:
  // The word parameter carries the control id in its low half and the notification code in its
  // high half. TRUE marks the command as handled.
  BOOL OnCommand(WPARAM w, LPARAM) override {
    commands.push_back({LOWORD(w), HIWORD(w)});
    return TRUE;
  }
};

class CameraParams : public ViewerTest {
 protected:
  // The base set-up comes first, because it registers the strings and sets up the private folders
  // before the window is built. A failed creation is fatal here, so no test body runs on a window
  // without controls.
  void SetUp() override {
    ViewerTest::SetUp();
    ASSERT_TRUE(dlg_.Create(&owner_));
  }
  bool Checked(int id) { return tv::ui::IsDlgButtonChecked(&dlg_, id) == BST_CHECKED; }
  bool Enabled(int id) { return tv::ui::GetDlgItem(&dlg_, id)->isEnabled(); }
  // QComboBox emits activated only for a choice made by the user, not for setCurrentIndex, so the
  // signal is sent by hand to make the dialog react as it does to a real choice.
  void Choose(int choice) {
    auto* list = tv::ui::DlgItem<QComboBox>(&dlg_, 1034);
    list->setCurrentIndex(choice);
    emit list->activated(choice);
  }

  // Declared before dlg_ and so destroyed after it: the owner outlives the window created on it.
  Owner owner_;
  CCameraParamsDlg dlg_;
};

struct PackedCase {
  const char* name;
  UINT depth;
  BOOL packedDisabled;
  uint32_t packed;  // what GetCameraData yields with the box checked
};

// 8, 14 and 16 bits are never packed; with old firmware nothing is.
const PackedCase kPacked[] = {{"Mono8", 8, FALSE, 0},
                              {"Mono10", 10, FALSE, 1},
                              {"Mono12", 12, FALSE, 1},
                              {"Mono14", 14, FALSE, 0},
                              {"Mono16", 16, FALSE, 0},
                              {"Mono10OldFirmware", 10, TRUE, 0},
                              {"Mono12OldFirmware", 12, TRUE, 0}};

class CameraParamsPacked : public CameraParams, public ::testing::WithParamInterface<PackedCase> {};

TEST_P(CameraParamsPacked, PackedFlagFollowsDepthAndFirmware) {
  // Set before the camera data goes in: in.Packed is 1, yet with this flag on, SetCameraData must
  // leave the box unchecked and disabled.
  dlg_.m_bPackedDisabled = GetParam().packedDisabled;
  NUVGRB_CameraDataEx in{};
  in.Width = 64;
  in.Height = 16;
  in.BitDepth = GetParam().depth;
  in.Packed = 1;
  NUVGRB_GetPredefinedTapConfig(1, &in.TapConfig);
  dlg_.SetVideoType(0);
  dlg_.SetCameraData(&in);
  if (GetParam().packedDisabled) {
    EXPECT_FALSE(Checked(1178));
    EXPECT_FALSE(Enabled(1178));
  }
  // Packing is asked for in every case, so a 0 coming back is down to the depth or the firmware
  // flag: 10 bits gives 1, 8 bits gives 0, and 10 bits with old firmware gives 0.
  dlg_.SetPacked(TRUE);
  NUVGRB_CameraDataEx out{};
  EXPECT_EQ(dlg_.GetCameraData(&out)->Packed, GetParam().packed);
  EXPECT_EQ(out.BitDepth, GetParam().depth);
  EXPECT_EQ(out.Width, 64u);
}

INSTANTIATE_TEST_SUITE_P(Table, CameraParamsPacked, ::testing::ValuesIn(kPacked),
                         [](const auto& info) { return std::string(info.param.name); });

struct DepthCase {
  const char* name;
  UINT depth;
  // Mono radios are 1043 to 1047 and RGB radios 1048 to 1050. An RGB depth counts three
  // components, so 30 checks the radio for 10 bits in the mono group as well as its own.
  int monoRadio;  // checked id, 0 for none
  int rgbRadio;
};

// Both groups move together; a depth without a radio unchecks the whole group.
const DepthCase kDepths[] = {{"Rgb30", 30, 1044, 1049}, {"Mono12", 12, 1045, 1050},
                             {"Mono8", 8, 1043, 1048},  {"Rgb24", 24, 1043, 1048},
                             {"Mono16", 16, 1047, 0},   {"TooSmall", 6, 0, 0},
                             {"Zero", 0, 0, 0},         {"TooLarge", 60, 0, 0}};

class CameraParamsDepth : public CameraParams, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(CameraParamsDepth, SetBitDepthKeepsBothGroupsInStep) {
  dlg_.SetBitDepth(GetParam().depth);
  for (int id = 1043; id <= 1050; ++id)
    EXPECT_EQ(Checked(id), id == GetParam().monoRadio || id == GetParam().rgbRadio) << id;
  // A group with nothing checked answers 6 bits a component: 6 for mono and 3 x 6 = 18 for RGB.
  // Mono16 has a mono radio only, so just the RGB half is checked for it.
  if (!GetParam().monoRadio) {
    EXPECT_EQ(dlg_.GetMonoBitDepth(), 6u);
  }
  if (!GetParam().rgbRadio) {
    EXPECT_EQ(dlg_.GetRgbBitDepth(), 18u);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CameraParamsDepth, ::testing::ValuesIn(kDepths),
                         [](const auto& info) { return std::string(info.param.name); });

struct SwapCase {
  const char* name;
  int choice;
  UINT depth;
  // The limit itself is still allowed: two taps of 12 bits make 24 and leave the box enabled, two
  // of 14 make 28 and disable it.
  bool disabled;
};

// Channels x taps x bits above the 24 bits of one base clock disable "Swap taps".
const SwapCase kSwap[] = {{"QuadConvergeAt8", 13, 8, true},
                          {"TwoSeparateAt12", 4, 12, false},
                          {"TwoSeparateAt14", 4, 14, true},
                          {"OneTapAt16", 0, 16, false},
                          {"ThreeTapsAt8", 8, 8, false}};

class CameraParamsSwap : public CameraParams, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(CameraParamsSwap, SwapTapsFollowsTheBitsOfOneClock) {
  dlg_.SetVideoType(0);
  dlg_.SetBitDepth(GetParam().depth);
  Choose(GetParam().choice);
  EXPECT_EQ(tv::ui::DlgItem<QComboBox>(&dlg_, 1034)->currentIndex(), GetParam().choice);
  EXPECT_EQ(dlg_.IsSwapTapsDisabled(), GetParam().disabled ? TRUE : FALSE);
  // The list counts from 0 and the predefined configurations from 1, so choice 4 must yield
  // configuration 5. The comparison covers the whole structure, not just the tap count.
  NUVGRB_TapConfig expected{}, got{};
  NUVGRB_GetPredefinedTapConfig(uint32_t(GetParam().choice + 1), &expected);
  dlg_.GetTapConfig(&got);
  EXPECT_EQ(std::memcmp(&expected, &got, sizeof got), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, CameraParamsSwap, ::testing::ValuesIn(kSwap),
                         [](const auto& info) { return std::string(info.param.name); });

// One depth is kept per component: 10 bits set before the switch to RGB reads as 30 there and as
// 10 again once the type is Bayer. The Bayer start picks a radio by offset, so 2 checks 1051 + 2 =
// 1053.
TEST_F(CameraParams, VideoTypeEnablesItsGroupsAndRgbAnswersTheRgbDepth) {
  dlg_.SetBitDepth(10);
  dlg_.SetVideoType(2);
  EXPECT_EQ(dlg_.GetVideoType(), 2);
  for (int id = 1043; id <= 1047; ++id) EXPECT_FALSE(Enabled(id)) << id;
  for (int id = 1048; id <= 1050; ++id) EXPECT_TRUE(Enabled(id)) << id;
  for (int id = 1051; id <= 1054; ++id) EXPECT_FALSE(Enabled(id)) << id;
  EXPECT_TRUE(Enabled(1178));
  EXPECT_EQ(dlg_.GetBitDepth(), 30u);

  dlg_.SetVideoType(1);
  for (int id = 1051; id <= 1054; ++id) EXPECT_TRUE(Enabled(id)) << id;
  EXPECT_EQ(dlg_.GetBitDepth(), 10u);
  dlg_.SetBayerStart(2);
  EXPECT_EQ(dlg_.GetBayerStart(), 2);
  EXPECT_TRUE(Checked(1053));
  dlg_.SetVideoType(-1);
  EXPECT_EQ(dlg_.GetVideoType(), -1);
  EXPECT_FALSE(Enabled(1041));  // CMYG stays off
}

// Notifications arrive under the window's id 113, with the code telling them apart. Enter in a
// field sends the apply code, while Esc sends nothing and leaves the window open. The button
// changes its label on the click itself, without waiting for the owner to answer.
TEST_F(CameraParams, EnterAppliesEscDoesNothingAndStartGrabRelabelsThenNotifies) {
  dlg_.show();
  auto* width = tv::ui::DlgItem<QLineEdit>(&dlg_, 1020);
  QTest::keyClick(width, Qt::Key_Return);
  QTest::keyClick(width, Qt::Key_Escape);
  EXPECT_TRUE(dlg_.isVisible());
  auto* grab = tv::ui::DlgItem<QPushButton>(&dlg_, 1056);
  grab->click();
  EXPECT_EQ(grab->text(), QStringLiteral("Stop grab"));
  std::vector<std::pair<UINT, UINT>> expected{{113, CAMPARAMS_NOTIFY_APPLY},
                                              {113, CAMPARAMS_NOTIFY_STARTGRAB}};
  EXPECT_EQ(owner_.commands, expected);
  dlg_.SetStartGrabChecked(FALSE);  // the frame's answer: no notification
  EXPECT_EQ(grab->text(), QStringLiteral("Start grab"));
  tv::ui::DlgItem<QPushButton>(&dlg_, 1016)->click();
  tv::ui::DlgItem<QPushButton>(&dlg_, 1017)->click();
  // Two from before plus one for each of these clicks; a notification from SetStartGrabChecked
  // would make it five.
  EXPECT_EQ(owner_.commands.size(), 4u);
  EXPECT_EQ(owner_.commands[2].second, UINT(CAMPARAMS_NOTIFY_LOAD));
  EXPECT_EQ(owner_.commands[3].second, UINT(CAMPARAMS_NOTIFY_SAVE));
}

TEST(CameraParamsWithoutWindow, GettersAnswerTheirDefaults) {
  tv::test::QtApp();
  CCameraParamsDlg dlg;
  EXPECT_EQ(dlg.GetMonoBitDepth(), 8u);
  EXPECT_EQ(dlg.GetRgbBitDepth(), 24u);
  EXPECT_EQ(dlg.GetVideoType(), 0);
  EXPECT_EQ(dlg.GetWidth(), 0u);
  EXPECT_EQ(dlg.m_bVisible, 1);
  dlg.SetWidth(5);  // nothing happens
  NUVGRB_CameraDataEx camera;
  // Filled with a pattern so that a width of 0 shows GetCameraData wrote the field even though
  // there is no window to read from.
  std::memset(&camera, 0xAB, sizeof camera);
  EXPECT_EQ(dlg.GetCameraData(&camera)->Width, 0u);
}

TEST(StatisticsWindow, IgnoresEnterAndEscAndShowsUnsignedFigures) {
  tv::test::QtApp();
  Owner owner;
  CStatisticsDlg stats;
  EXPECT_EQ(stats.GetGrabbingRate(), 0u);  // no window yet
  ASSERT_TRUE(stats.Create(&owner));
  EXPECT_FALSE(stats.isVisible());
  stats.show();
  QTest::keyClick(&stats, Qt::Key_Return);
  QTest::keyClick(&stats, Qt::Key_Escape);
  EXPECT_TRUE(stats.isVisible());
  EXPECT_TRUE(owner.commands.empty());
  // Above 2147483647, the largest signed 32-bit number: shown as signed it would read -294967296.
  stats.SetTimestamp(4000000000u);
  EXPECT_EQ(tv::ui::GetDlgItemTextW(&stats, 1133), u"4000000000");
  EXPECT_EQ(stats.GetTimestamp(), 4000000000u);
  // Closing only hides the window; its controls remain and still take values.
  stats.CloseWindow();
  stats.SetDropCount(7);  // written while hidden, shown when reopened
  stats.show();
  EXPECT_EQ(stats.GetDropCount(), 7u);
}

struct TypingCase {
  const char* name;
  const char* typed;
  // What remains after each key is accepted or refused on its own: a minus counts only as the
  // first character, so "5-" stays "5" and "--3" becomes "-3".
  const char* shown;
};

const TypingCase kTyping[] = {{"LeadingMinus", "-5", "-5"},
                              {"TrailingMinus", "5-", "5"},
                              {"Letters", "a1b2", "12"},
                              {"Fraction", "1.5", "1.5"},
                              {"SecondMinus", "--3", "-3"}};

class NumericEditTyping : public ::testing::TestWithParam<TypingCase> {};

TEST_P(NumericEditTyping, OnlyNumbersReachTheControl) {
  tv::test::QtApp();
  Owner owner;
  auto* edit = new CNumericEdit(&owner);
  tv::ui::SetDlgCtrlID(edit, 1120);
  QTest::keyClicks(edit, QString::fromLatin1(GetParam().typed));
  EXPECT_EQ(edit->text(), QString::fromLatin1(GetParam().shown));
}

INSTANTIATE_TEST_SUITE_P(Table, NumericEditTyping, ::testing::ValuesIn(kTyping),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NumericEditFocus, LosingTheFocusTellsTheOwner) {
  tv::test::QtApp();
  Owner owner;
  auto* edit = new CNumericEdit(&owner);
  tv::ui::SetDlgCtrlID(edit, 1120);
  // The same edit deep in group boxes still tells the dialog, not the box.
  auto* box = new QGroupBox(new QGroupBox(&owner));
  auto* boxed = new CNumericEdit(box);
  tv::ui::SetDlgCtrlID(boxed, 1121);
  // The event is sent straight to each edit, so the test does not depend on the offscreen window
  // being active. Delivery is synchronous, and both commands are recorded when the loop ends.
  for (QWidget* w : {static_cast<QWidget*>(edit), static_cast<QWidget*>(boxed)}) {
    QFocusEvent out(QEvent::FocusOut);
    QCoreApplication::sendEvent(w, &out);
  }
  EXPECT_EQ(owner.commands, (std::vector<std::pair<UINT, UINT>>{{1120, 0}, {1121, 0}}));
}

// The arrows beside each geometry number step that number.
TEST_F(CameraParams, GeometryArrowsStepTheNumberInTheirField) {
  dlg_.show();
  // The last two rows sit on the limits, 0 and 10000, where the arrow must leave the number as it
  // is.
  const struct {
    int edit;
    const char* arrow;
    const char16_t* before;
    const char16_t* after;
  } steps[] = {{1020, "up", u"640", u"641"},
               {1026, "down", u"480", u"479"},
               {1018, "down", u"0", u"0"},
               {1028, "up", u"10000", u"10000"}};
  for (const auto& s : steps) {
    tv::ui::SetDlgItemTextW(&dlg_, s.edit, s.before);
    // The arrows of a field are a control whose id is the field's plus one, with its two buttons
    // found by object name.
    QWidget* spin = tv::ui::GetDlgItem(&dlg_, s.edit + 1);
    ASSERT_NE(spin, nullptr);
    auto* arrow = spin->findChild<QAbstractButton*>(QString::fromLatin1(s.arrow));
    ASSERT_NE(arrow, nullptr);
    QTest::mouseClick(arrow, Qt::LeftButton);
    EXPECT_EQ(tv::ui::GetDlgItemTextW(&dlg_, s.edit), s.after) << s.edit << " " << s.arrow;
  }
  // Applied as shown.
  NUVGRB_CameraDataEx camera{};
  dlg_.GetCameraData(&camera);
  EXPECT_EQ(camera.Width, 641u);
  EXPECT_EQ(camera.Height, 479u);
}

// A held arrow speeds up: one at a time, five at a time once it was held 2 s.
TEST_F(CameraParams, HeldGeometryArrowSpeedsUp) {
  // The clock counts nanoseconds and moves only when told to, so the two seconds of holding pass
  // at once.
  tv::ManualClock clock(1000000000LL);
  tv::ScopedClock scoped(clock);
  dlg_.show();
  tv::ui::SetDlgItemTextW(&dlg_, 1020, u"640");
  auto* up = tv::ui::GetDlgItem(&dlg_, 1021)->findChild<QAbstractButton*>(QStringLiteral("up"));
  ASSERT_NE(up, nullptr);
  QTest::mousePress(up, Qt::LeftButton);
  EXPECT_EQ(dlg_.GetWidth(), 641u);
  clock.Advance(2000000000LL);
  // Read after the clock has moved, so the next change seen is a fast step: 641 becomes 646. The
  // repeat itself comes from the event loop, which the wait below runs for up to 5 s.
  const UINT held = dlg_.GetWidth();
  ASSERT_TRUE(QTest::qWaitFor([&] { return dlg_.GetWidth() != held; }, 5000));
  EXPECT_EQ(dlg_.GetWidth(), held + 5);
  QTest::mouseRelease(up, Qt::LeftButton);
}

}  // namespace
}  // namespace viewertest
