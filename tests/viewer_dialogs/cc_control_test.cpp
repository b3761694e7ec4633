#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <vector>

#include "resource.h"
#include "ui/controls.h"
#include "ui/window.h"
#include "viewer_fixture.h"
#include "win32/clock.h"

namespace viewertest {
namespace {

std::u16string Text(const QWidget* dlg, int id) {
  return tv::ui::GetDlgItemTextW(dlg, id);
}

class CCControlTest : public ViewerTest {
 protected:
  void SetUp() override {
    ViewerTest::SetUp();
    ASSERT_TRUE(dlg_.Create(nullptr));
    dlg_.SetGranularity(1);
    dlg_.SetMasterPeriod(100);
  }
  // Types into a ns edit and leaves it, as the edit reports losing the focus.
  void Enter(int edit, const char16_t* text) {
    tv::ui::SetDlgItemTextW(&dlg_, edit, text);
    tv::ui::SendMessageW(&dlg_, WM_COMMAND, MAKEWPARAM(edit, 0), 0);
  }
  CCCControlDlg dlg_;
};

struct NsRow {
  const char* name;
  UINT granularity;
  const char16_t* typed;
  UINT cycles;
  const char16_t* shown;
};

class NsEntry : public CCControlTest, public ::testing::WithParamInterface<NsRow> {};

// The conversion of each ns edit: ns / granularity / 10, truncated, into 1..65535.
TEST_P(NsEntry, StoresCyclesAndShowsTheirNanoseconds) {
  const NsRow& row = GetParam();
  dlg_.SetGranularity(row.granularity);
  Enter(1207, row.typed);
  EXPECT_EQ(dlg_.GetMasterWidth(), row.cycles);
  EXPECT_EQ(Text(&dlg_, 1209), QString::number(row.cycles).toStdU16String());
  EXPECT_EQ(Text(&dlg_, 1207), row.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NsEntry,
    ::testing::Values(NsRow{"ZeroBecomesOne", 1, u"5", 1, u"10"},
                      NsRow{"AboveTheTopBecomesTheTop", 1, u"1000000", 65535, u"655350"},
                      NsRow{"TruncatedAtGranularityTwo", 2, u"1234", 61, u"1220"},
                      NsRow{"NegativeWrapsToTheTop", 1, u"-5", 65535, u"655350"},
                      NsRow{"TextIsZero", 1, u"abc", 1, u"10"}),
    [](const auto& info) { return std::string(info.param.name); });

// One click on an arrow beside a field steps the number that field stands for: the
// count, the granularity, or a ns edit's cycle count, whose ns are shown again. Down
// works from any count above one and stops at one.
struct ArrowClick {
  const char* name;
  int spin;
  const char* arrow;
  UINT (CCCControlDlg::*value)() const;
  UINT expected;
  int edit;
  const char16_t* shown;
};

class Arrows : public CCControlTest, public ::testing::WithParamInterface<ArrowClick> {};

TEST_P(Arrows, StepTheirField) {
  const ArrowClick& c = GetParam();
  dlg_.SetPulseMode(1);  // "Send only": the count is enabled
  dlg_.SetPulseCount(5);
  Enter(1207, u"500");  // 50 cycles
  Enter(1214, u"10");   // 1
  Enter(1217, u"70");   // 7
  dlg_.show();
  QWidget* spin = tv::ui::GetDlgItem(&dlg_, c.spin);
  ASSERT_NE(spin, nullptr);
  auto* button = spin->findChild<QAbstractButton*>(QString::fromLatin1(c.arrow));
  ASSERT_NE(button, nullptr) << "no " << c.arrow << " arrow";
  EXPECT_TRUE(button->isEnabled());
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ((dlg_.*c.value)(), c.expected);
  EXPECT_EQ(Text(&dlg_, c.edit), c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Arrows,
    ::testing::Values(
        ArrowClick{"MasterWidthDown", 1208, "down", &CCCControlDlg::GetMasterWidth, 49, 1207,
                   u"490"},
        ArrowClick{"MasterPeriodUp", 1211, "up", &CCCControlDlg::GetMasterPeriod, 101, 1210,
                   u"1010"},
        ArrowClick{"SlaveDelayDownStopsAtOne", 1215, "down", &CCCControlDlg::GetSlaveDelay, 1, 1214,
                   u"10"},
        ArrowClick{"SlaveWidthUp", 1218, "up", &CCCControlDlg::GetSlaveWidth, 8, 1217, u"80"},
        ArrowClick{"CountDown", 1203, "down", &CCCControlDlg::GetPulseCount, 4, 1202, u"4"},
        ArrowClick{"GranularityUpRescalesTheNs", 1206, "up", &CCCControlDlg::GetGranularity, 2,
                   1210, u"2000"}),
    [](const auto& info) { return std::string(info.param.name); });

// A held arrow speeds up on the window's own table, timed by the process clock: one
// cycle at a time up to 6 s, then 2, 5, 10, 50 and 200 from 6, 9, 12, 15 and 18 s.
// The press steps once and the repeats come after 500 ms and then every 50 ms, so
// held for 4 s from 99 the period stands at 171 (the common table would give 330).
TEST_F(CCControlTest, HeldArrowSpeedsUpOnTheWindowsOwnTable) {
  const int64_t start = 1000000000LL;
  tv::ManualClock clock(start);
  tv::ScopedClock scoped(clock);
  dlg_.SetMasterPeriod(99);
  dlg_.show();
  QWidget* spin = tv::ui::GetDlgItem(&dlg_, 1211);
  auto* up = spin->findChild<QAbstractButton*>(QStringLiteral("up"));
  ASSERT_NE(up, nullptr);
  // The repeat the held arrow's timer delivers `ms` after the press.
  auto repeatAt = [&](int64_t ms) {
    clock.Set(start + ms * 1000000LL);
    tv::ui::SendMessageW(spin, WM_TIMER, UPDOWN_REPEAT_TIMER, 0);
  };
  QTest::mousePress(up, Qt::LeftButton);
  EXPECT_EQ(dlg_.GetMasterPeriod(), 100u);
  for (int64_t ms = 500; ms <= 4000; ms += 50) repeatAt(ms);
  EXPECT_EQ(dlg_.GetMasterPeriod(), 171u);
  EXPECT_EQ(Text(&dlg_, 1210), u"1710");

  const std::pair<int64_t, UINT> steps[] = {{5950, 1},   {6000, 2},   {8950, 2},    {9000, 5},
                                            {12000, 10}, {15000, 50}, {18000, 200}, {60000, 200}};
  for (const auto& [ms, step] : steps) {
    const UINT before = dlg_.GetMasterPeriod();
    repeatAt(ms);
    EXPECT_EQ(dlg_.GetMasterPeriod() - before, step) << "held " << ms << " ms";
  }
  QTest::mouseRelease(up, Qt::LeftButton);
  const UINT released = dlg_.GetMasterPeriod();
  repeatAt(61000);
  EXPECT_EQ(dlg_.GetMasterPeriod(), released);

  // Every arrow of the window steps on the same table.
  for (int id : {1203, 1206, 1208, 1211, 1215, 1218}) {
    UDACCEL table[8] = {};
    ASSERT_EQ(tv::ui::SendDlgItemMessageW(&dlg_, id, UDM_GETACCEL, 8, LPARAM(table)), 6) << id;
    EXPECT_EQ(table[0].nSec, 3u) << id;
    EXPECT_EQ(table[5].nSec, 18u) << id;
    EXPECT_EQ(table[5].nInc, 200u) << id;
  }
}

// The arrows stay where they are while the cycle counts beside the fields change,
// from the first "XXXXX" through 1 to 65535: nothing moves under the pointer.
TEST_F(CCControlTest, ArrowsStayPutAsTheCountsChange) {
  dlg_.show();
  auto place = [&] {
    QApplication::processEvents();
    std::vector<QRect> places;
    for (int id : {1203, 1206, 1208, 1211, 1215, 1218}) {
      QWidget* spin = tv::ui::GetDlgItem(&dlg_, id);
      places.emplace_back(spin->mapTo(&dlg_, QPoint(0, 0)), spin->size());
    }
    return places;
  };
  const std::vector<QRect> first = place();
  for (UINT cycles : {1u, 65535u}) {
    dlg_.SetMasterWidth(cycles);
    dlg_.SetMasterPeriod(cycles);
    dlg_.SetSlaveDelay(cycles);
    dlg_.SetSlaveWidth(cycles);
    EXPECT_EQ(place(), first) << cycles;
  }
}

TEST_F(CCControlTest, GranularityScalesEveryDisplayAndTheFrequency) {
  EXPECT_EQ(Text(&dlg_, 1213), u"1000000.00");
  Enter(1207, u"500");
  EXPECT_EQ(dlg_.GetMasterWidth(), 50u);
  tv::ui::SetDlgItemTextW(&dlg_, 1205, u"100");
  tv::ui::SendMessageW(&dlg_, WM_COMMAND, MAKEWPARAM(1205, 0), 0);
  EXPECT_EQ(dlg_.GetMasterWidth(), 50u);
  EXPECT_EQ(dlg_.GetMasterPeriod(), 100u);
  EXPECT_EQ(Text(&dlg_, 1207), u"50000");
  EXPECT_EQ(Text(&dlg_, 1210), u"100000");
  EXPECT_EQ(Text(&dlg_, 1213), u"10000.00");
  // A granularity of 0 is never used for a conversion.
  tv::ui::SetDlgItemTextW(&dlg_, 1205, u"0");
  tv::ui::SendMessageW(&dlg_, WM_COMMAND, MAKEWPARAM(1205, 0), 0);
  EXPECT_EQ(dlg_.GetGranularity(), 1u);
}

TEST_F(CCControlTest, EnterAppliesTheEditBeingTypedInAndKeepsTheWindowOpen) {
  dlg_.show();
  auto* period = tv::ui::DlgItem<QLineEdit>(&dlg_, 1210);
  period->setFocus();
  period->setText(QStringLiteral("2000"));
  QTest::keyClick(period, Qt::Key_Return);
  EXPECT_EQ(dlg_.GetMasterPeriod(), 200u);
  EXPECT_EQ(Text(&dlg_, 1213), u"500000.00");
  EXPECT_TRUE(dlg_.isVisible());
}

TEST_F(CCControlTest, PulseGeneratorRecordAndModeRule) {
  tv::ui::DlgItem<QAbstractButton>(&dlg_, 1201)->click();  // "Send only"
  NUVGRB_PulseGenerator g;
  EXPECT_EQ(dlg_.GetPulseGenerator(&g)->PulseLimited, 1);
  EXPECT_TRUE(tv::ui::GetDlgItem(&dlg_, 1202)->isEnabled());

  const NUVGRB_PulseGenerator in{0, 0, 7, 3, 40, 100, 20, 10};
  dlg_.SetPulseGenerator(&in);
  EXPECT_TRUE(tv::ui::IsDlgButtonChecked(&dlg_, 1200));
  EXPECT_FALSE(tv::ui::GetDlgItem(&dlg_, 1202)->isEnabled());
  dlg_.GetPulseGenerator(&g);
  EXPECT_EQ(memcmp(&g, &in, sizeof g), 0);
  EXPECT_EQ(Text(&dlg_, 1210), u"3000");  // 100 cycles x 3 x 10 ns
  EXPECT_EQ(Text(&dlg_, 1217), u"600");
}

TEST_F(CCControlTest, CCStateFillsWholeFieldsOfCheckedLinesOnly) {
  const NUVGRB_CCStrobes in{{2, 9, 255, 0}};
  dlg_.SetCCState(&in);
  EXPECT_TRUE(tv::ui::IsDlgButtonChecked(&dlg_, 1222));
  EXPECT_TRUE(tv::ui::IsDlgButtonChecked(&dlg_, 1239));
  NUVGRB_CCStrobes out{{0xABCDEF07u, 0xABCDEF07u, 0xABCDEF07u, 0xABCDEF07u}};
  dlg_.GetCCState(&out);
  // CC3 has no source checked: the caller's value stays instead of 255.
  EXPECT_EQ(out.Strobe[0], 2u);
  EXPECT_EQ(out.Strobe[1], 9u);
  EXPECT_EQ(out.Strobe[2], 0xABCDEF07u);
  EXPECT_EQ(out.Strobe[3], 0u);
}

TEST_F(CCControlTest, StartedDisablesTheTimingButNotTheSources) {
  dlg_.SetStartChecked(TRUE);
  EXPECT_EQ(Text(&dlg_, 1204), u"Stop");
  for (int id : {1200, 1202, 1205, 1207, 1210, 1214, 1217})
    EXPECT_FALSE(tv::ui::GetDlgItem(&dlg_, id)->isEnabled()) << id;
  EXPECT_TRUE(tv::ui::GetDlgItem(&dlg_, 1259)->isEnabled());
  dlg_.SetStartChecked(FALSE);
  EXPECT_EQ(Text(&dlg_, 1204), u"Start");
  EXPECT_TRUE(tv::ui::GetDlgItem(&dlg_, 1210)->isEnabled());
}

namespace {
// The frame's pulse dialog on a running card, counting in single cycles.
CCCControlDlg& PulsesOf(CMainFrame& frame, int period, int width) {
  CCCControlDlg& cc = frame.CCControlDlg();
  cc.SetGranularity(1);
  cc.SetMasterPeriod(period);
  cc.SetMasterWidth(width);
  return cc;
}
}  // namespace

TEST_F(ViewerTest, StartRefusesAWidthNotBelowThePeriodAndSendsNothing) {
  host_.Start();
  CMainFrame& frame = Open();
  CCCControlDlg& cc = PulsesOf(frame, 100, 100);
  cc.SetStartChecked(TRUE);
  EXPECT_TRUE(Saw(u"Master pulse width should not exceed Master pulse period"));
  EXPECT_FALSE(cc.IsStartChecked());
  NUVGRB_PulseGenerator g{};
  ASSERT_EQ(NUVGRB_GetCCPulseGeneratorEx(frame.m_hCard, 0, &g), 0u);
  EXPECT_NE(g.MasterPeriod, 100);
}

// A generator of 10 Hz (granularity 1000: 10 us cycles, period 10000 cycles) drives
// CC1 of a camera triggered by CC1: the camera sends ten frames a second.
TEST_F(ViewerTest, StartedGeneratorTriggersTheCameraAtItsRate) {
  host_.Start();
  ASSERT_EQ(host_.card().Control("set 0 trigger=cc1"), "ok");
  CMainFrame& frame = Open();
  tv::ManualClock clock(tv::SystemClock().Now());
  tv::ScopedClock scoped(clock);
  CCCControlDlg& cc = frame.CCControlDlg();
  tv::ui::DlgItem<QAbstractButton>(&cc, 1222)->click();  // CC1: master pulse
  tv::ui::DlgItem<QAbstractButton>(&cc, 1200)->click();  // continuous
  cc.SetGranularity(1000);
  cc.SetMasterPeriod(10000);
  cc.SetMasterWidth(5000);
  cc.SetSlaveDelay(10);
  cc.SetSlaveWidth(20);
  cc.SetStartChecked(TRUE);
  EXPECT_TRUE(messages_.empty());
  ASSERT_TRUE(cc.IsStartChecked());

  NUVGRB_PulseGenerator g{};
  ASSERT_EQ(NUVGRB_GetCCPulseGeneratorEx(frame.m_hCard, 0, &g), 0u);
  EXPECT_EQ(g.PulseLimited, 0);
  EXPECT_EQ(g.PulseGranularity, 1000);
  EXPECT_EQ(g.MasterPeriod, 10000);
  EXPECT_EQ(g.MasterWidth, 5000);
  EXPECT_EQ(g.SlaveDelay, 10);
  EXPECT_EQ(g.SlaveWidth, 20);
  NUVGRB_CCStrobes strobes{};
  ASSERT_EQ(NUVGRB_GetCCStateEx(frame.m_hCard, 0, &strobes), 0u);
  EXPECT_EQ(strobes.Strobe[0], NUVGRB_CC_MASTER);
  EXPECT_EQ(frame.m_Camera.strobes.Strobe[0], NUVGRB_CC_MASTER);

  const uint64_t before = host_.card().Counters(0).cameraFrames;
  for (int step = 0; step < 250; ++step) {  // 2.5 s of the card's clock
    clock.Advance(10000000);
    host_.card().Poll();
  }
  const uint64_t frames = host_.card().Counters(0).cameraFrames - before;
  EXPECT_GE(frames, 24u);
  EXPECT_LE(frames, 26u);
  frame.OnTimer(TIMER_STATISTICS);
  EXPECT_EQ(frame.PaneText(ID_PANE_CAMERA_RATE), QStringLiteral("Camera Rate:10"));

  cc.SetStartChecked(FALSE);
  // A frame started by the last edge ends first.
  clock.Advance(10000000);
  host_.card().Poll();
  const uint64_t stopped = host_.card().Counters(0).cameraFrames;
  for (int step = 0; step < 50; ++step) {
    clock.Advance(10000000);
    host_.card().Poll();
  }
  EXPECT_EQ(host_.card().Counters(0).cameraFrames, stopped);
}

// How a user leaves a field: the focus goes elsewhere for real.
struct LeaveRow {
  const char* name;
  void (*leave)(QLineEdit* from, QWidget* dialog);
};

class LeaveField : public ViewerTest, public ::testing::WithParamInterface<LeaveRow> {};

// The ns edits sit in the "Pulse generator" group box: what the user typed reaches
// the dialog when the edit loses the focus, and Start sends it to the card.
TEST_P(LeaveField, TypedNanosecondsReachTheCardAtStart) {
  host_.Start();
  CMainFrame& frame = Open();
  CCCControlDlg& cc = frame.CCControlDlg();
  cc.SetGranularity(1);
  cc.show();
  cc.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&cc));
  for (const auto& [id, text] : {std::pair{1210, "1000"}, std::pair{1207, "500"}}) {
    auto* edit = tv::ui::DlgItem<QLineEdit>(&cc, id);
    QTest::mouseClick(edit, Qt::LeftButton);
    ASSERT_TRUE(edit->hasFocus()) << id;
    edit->selectAll();
    QTest::keyClicks(edit, QString::fromLatin1(text));
    GetParam().leave(edit, &cc);
    ASSERT_FALSE(edit->hasFocus()) << id;
  }
  EXPECT_EQ(cc.GetMasterPeriod(), 100u);
  EXPECT_EQ(cc.GetMasterWidth(), 50u);
  QTest::mouseClick(tv::ui::GetDlgItem(&cc, 1204), Qt::LeftButton);
  EXPECT_TRUE(messages_.empty());
  ASSERT_TRUE(cc.IsStartChecked());
  NUVGRB_PulseGenerator g{};
  ASSERT_EQ(NUVGRB_GetCCPulseGeneratorEx(frame.m_hCard, 0, &g), 0u);
  EXPECT_EQ(g.MasterPeriod, 100);
  EXPECT_EQ(g.MasterWidth, 50);
  EXPECT_EQ(frame.m_Camera.pulseGenerator.MasterWidth, 50);
  cc.SetStartChecked(FALSE);
}

INSTANTIATE_TEST_SUITE_P(Ways, LeaveField,
                         ::testing::Values(LeaveRow{"Tab",
                                                    [](QLineEdit* from, QWidget*) {
                                                      QTest::keyClick(from, Qt::Key_Tab);
                                                    }},
                                           LeaveRow{"ClickOnTheGranularity",
                                                    [](QLineEdit*, QWidget* dialog) {
                                                      QTest::mouseClick(
                                                          tv::ui::GetDlgItem(dialog, 1205),
                                                          Qt::LeftButton);
                                                    }}),
                         [](const auto& info) { return std::string(info.param.name); });

// A card that no longer answers: Start tells the user and stays unchecked.
TEST_F(ViewerTest, StartThatTheCardRefusesIsReportedAndUnchecked) {
  host_.Start();
  CMainFrame& frame = Open();
  CCCControlDlg& cc = PulsesOf(frame, 100, 50);
  cc.show();
  host_.Stop();  // every card call fails from here on
  QTest::mouseClick(tv::ui::GetDlgItem(&cc, 1204), Qt::LeftButton);
  EXPECT_TRUE(Saw(u"Operation failed")) << messages_.size();
  EXPECT_FALSE(cc.IsStartChecked());
  EXPECT_EQ(Text(&cc, 1204), u"Start");
}

}  // namespace
}  // namespace viewertest
