// The capture filter's five pages, each through its own site over a filter whose
// interfaces are plain fields, and the filter's four pages in the property frame.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSlider>
#include <QTabWidget>
#include <QTest>
#include <algorithm>
#include <string>
#include <vector>

#include "CapturePages.h"
#include "fake_capture.h"
#include "page_harness.h"
#include "tv_qt_test.h"
#include "ui/controls.h"
#include "ui/dialogs.h"

namespace {

using tv::capture_test::FakeCapture;
using tv::dshow_test::Click;
using tv::dshow_test::Drag;
using tv::dshow_test::PageHarness;
using tv::dshow_test::Pick;
using tv::dshow_test::Type;

// The table is used twice: the fixture registers it so that a page can be created from its CLSID,
// and PagesRefuseAnObjectWithoutTheirInterface walks it. An entry added to the macro is therefore
// covered by the refusal test without further edits there.
const CFactoryTemplate kTemplates[] = {TVEX_DS_PAGE_TEMPLATES};

std::u16string Text(QWidget* d, int id) {
  return tv::ui::GetDlgItemTextW(d, id);
}
bool Checked(QWidget* d, int id) {
  return tv::ui::IsDlgButtonChecked(d, id) == BST_CHECKED;
}
// The control must exist in the dialog, because the looked-up widget is used directly.
bool Enabled(QWidget* d, int id) {
  return tv::ui::GetDlgItem(d, id)->isEnabled();
}
// Gives the zero-based index of the selected entry, or CB_ERR (-1) when nothing is selected, which
// the baud rate test relies on.
int Selection(QWidget* d, int id) {
  return int(tv::ui::SendDlgItemMessageW(d, id, CB_GETCURSEL, 0, 0));
}
// Looks in the fake's log of calls, so the name must be spelled as the fake records it. It says
// nothing about order or count; tests that care about order read the log themselves.
bool Called(const FakeCapture& f, const std::string& name) {
  return std::find(f.calls.begin(), f.calls.end(), name) != f.calls.end();
}

// Each test gets a fresh fake filter. A test sets the fake's fields, opens a page over it through
// a local PageHarness, works the controls by id and then reads the fields back. As the harness is
// a local of the test body, it is gone before TearDown drops the fixture's reference to the fake.
class CapturePages : public ::testing::Test {
 protected:
  // Qt needs its application object before the first widget is built. The parameterised fixtures
  // below inherit this step.
  static void SetUpTestSuite() { tv::test::QtApp(); }
  void TearDown() override { fake->NonDelegatingRelease(); }
  // Every message box, answered OK.
  tv::ui::ScopedDialogSinks Boxes() {
    // The caller must keep the returned object in a local for as long as boxes may appear. The
    // texts collect in `boxes`, in the order shown, for the test to check.
    return tv::ui::ScopedDialogSinks([this](const tv::ui::MessageBoxCall& c) {
      boxes.push_back(c.text);
      return IDOK;
    });
  }

  tv::dshow_test::ScopedClassRegistration classes_{kTemplates, std::size(kTemplates)};
  // A counted COM object, so it is held by raw pointer and given up with NonDelegatingRelease, not
  // with delete.
  FakeCapture* fake = new FakeCapture;
  std::vector<std::u16string> boxes;
};

// ---- camera configuration -------------------------------------------------------

struct CameraCase {
  const char* name;
  DWORD bitDepth;
  // An automation boolean: -1 is true, 0 is false.
  SHORT raw;
  DWORD bayerPattern;
  DWORD videoTypeAfter;  // what the pin holds once the page is up
  // Control ids to check. An id may be in both `checked` and `disabled`, since a radio can show
  // the state while being locked, as 1021 does in Depth24. The lists name only the controls that
  // matter to the row.
  std::vector<int> checked, disabled, enabled;
};

// CapturePages already derives from ::testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class CameraActivation : public CapturePages, public ::testing::WithParamInterface<CameraCase> {};

// The rows differ in which input decides. Depth24 ends with type 2 from its depth alone, while
// Bayer12 and RawStreamWithBayerFlag end with 1 because the pin holds a pattern. List 1047 is
// enabled only in Bayer12, where there is colour and the stream is not raw.
const CameraCase kCameraCases[] = {
    // Above 16 bits is RGB: the pin is told at once, the depth radios are off.
    {"Depth24", 24, 0, 0, 2, {1050, 1051, 1021}, {1021, 1022, 1023, 1024, 1025, 1047}, {1051}},
    // The raw stream carries no colour.
    {"RawStream", 12, -1, 0, 0, {1048, 1023}, {1049, 1050, 1047, 1051}, {1021, 1025}},
    // ... not even when the pin still holds a Bayer flag.
    {"RawStreamWithBayerFlag", 8, -1, 1, 1, {1049, 1021}, {1049, 1050, 1047}, {1021}},
    {"Bayer12", 12, 0, 1, 1, {1049, 1023}, {1051}, {1047, 1021, 1049, 1050}},
};

// The fake is filled before Activate, because that is when the page reads the pin.
TEST_P(CameraActivation, ShowsThePinsVideoTypeAndDepth) {
  const CameraCase& c = GetParam();
  fake->bitDepth = c.bitDepth;
  fake->rawStream = c.raw;
  fake->bayerPattern = c.bayerPattern;
  PageHarness page(CLSID_TVEx_CameraPropPage, fake->Object());
  ASSERT_EQ(page.Activate(), S_OK);
  QWidget* d = page.Dialog();
  EXPECT_EQ(fake->videoType, c.videoTypeAfter);
  // The page tells the pin a type only when it is not 0, so the RawStream row also proves that no
  // needless call is made.
  EXPECT_EQ(Called(*fake, "put_VideoType"), c.videoTypeAfter != 0);  // told while activating
  for (int id : c.checked) EXPECT_TRUE(Checked(d, id)) << id;
  for (int id : c.disabled) EXPECT_FALSE(Enabled(d, id)) << id;
  for (int id : c.enabled) EXPECT_TRUE(Enabled(d, id)) << id;
  EXPECT_EQ(page.DirtyReports(), 0);  // filling the controls is not an edit
}

// The row's name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Pins, CameraActivation, ::testing::ValuesIn(kCameraCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CapturePages, CameraPageShowsThePinsTextsFlagsAndLists) {
  fake->texts[0] = u"Acme";
  fake->texts[3] = u"left";
  fake->flags[0] = -1;  // each box its own flag
  fake->flags[2] = -1;
  fake->port = 1;
  fake->tapConfig = 13;
  fake->bayerStart = 3;
  PageHarness page(CLSID_TVEx_CameraPropPage, fake->Object());
  ASSERT_EQ(page.Activate(), S_OK);
  QWidget* d = page.Dialog();
  EXPECT_EQ(Text(d, 1028), u"Acme");
  EXPECT_EQ(Text(d, 1029), u"");
  EXPECT_EQ(Text(d, 1031), u"left");
  // Flags 0 and 2 were set, so boxes 1017 and 1019 are on and their neighbours off. The
  // alternation would expose a box wired to the wrong flag.
  const bool want[] = {true, false, true, false};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Checked(d, 1017 + i), want[i]) << 1017 + i;
  // The pin counts ports from 0 and the list shows them from 1, so port 1 is entry 1 with the text
  // "2".
  EXPECT_EQ(Selection(d, 1033), 1);
  EXPECT_EQ(Text(d, 1033), u"2");
  // The pin's value is the zero-based list index: 13 is the last of the 14 entries counted at the
  // end of this test.
  EXPECT_EQ(Text(d, 1016), u"4 tap, Quad Converge");
  EXPECT_EQ(Text(d, 1047), u"gbrg");
  EXPECT_EQ(Text(d, 1006), u"1024");
  // A second activation refills the rebuilt window without doubling the lists.
  ASSERT_EQ(page.Deactivate(), S_OK);
  ASSERT_EQ(page.Activate(), S_OK);
  EXPECT_EQ(tv::ui::SendDlgItemMessageW(page.Dialog(), 1016, CB_GETCOUNT, 0, 0), 14);
}

TEST_F(CapturePages, LearnFillsTheValidSizeAndClearsTheMarginsUnlessItFails) {
  // Margins other than zero, so that their clearing by the learn button can be seen. The middle
  // entry of each triple is the valid size, the outer two are the margins.
  fake->width[0] = 8;
  fake->height[2] = 4;
  fake->learnedPixels = 1280;
  fake->learnedLines = 1024;
  PageHarness page(CLSID_TVEx_CameraPropPage, fake->Object());
  ASSERT_EQ(page.Activate(), S_OK);
  QWidget* d = page.Dialog();
  Click(d, 1053);
  EXPECT_EQ(Text(d, 1006), u"1280");
  EXPECT_EQ(Text(d, 1008), u"1024");
  for (int id : {1002, 1004, 1010, 1012}) EXPECT_EQ(Text(d, id), u"0") << id;
  EXPECT_EQ(page.Page()->IsPageDirty(), S_OK);
  EXPECT_EQ(fake->width[1], 1024u);  // the pin gets them at Apply
  ASSERT_EQ(page.Page()->Apply(), S_OK);
  EXPECT_EQ(fake->width[0], 0u);
  EXPECT_EQ(fake->width[1], 1280u);
  EXPECT_EQ(fake->height[1], 1024u);

  // A failed learn must leave the edits alone: the 640 typed just before has to survive the click,
  // although the fake still holds 1280.
  fake->learnResult = E_FAIL;
  Type(d, 1006, QStringLiteral("640"));
  Click(d, 1053);
  EXPECT_EQ(Text(d, 1006), u"640");
}

TEST_F(CapturePages, TapChoiceGoesToThePinAtOnceAndPackedAloneMarksThePage) {
  PageHarness page(CLSID_TVEx_CameraPropPage, fake->Object());
  ASSERT_EQ(page.Activate(), S_OK);
  QWidget* d = page.Dialog();
  Pick(d, 1016, 2);  // "2 tap, L->R Interleaved": predefined configuration 3
  EXPECT_EQ(fake->tapConfig, 2u);
  // The tap choice has already reached the pin, so there is nothing left for Apply and the page
  // stays clean. The packing box is the opposite: it marks the page and waits.
  EXPECT_EQ(page.DirtyReports(), 0);
  Click(d, 1052);
  EXPECT_EQ(page.DirtyReports(), 1);
  EXPECT_EQ(fake->packed, 0);
  // Drops the calls made by activation and by the tap choice, leaving only those of Apply in the
  // log.
  fake->calls.clear();
  ASSERT_EQ(page.Page()->Apply(), S_OK);
  EXPECT_NE(fake->packed, 0);
  // Apply's order: depth, packing, sizes, taps, port, video type.
  std::vector<std::string> order;
  // Folds a run of put_TapConfig calls into one, so Apply may set the taps several times in a row.
  // Only adjacent repeats are folded: put_TapConfig, put_TapConfig, put_Port becomes
  // put_TapConfig, put_Port, while a tap call at another place, or any other call made twice,
  // still fails the comparison.
  for (const std::string& c : fake->calls)
    if (c != "put_TapConfig" || order.empty() || order.back() != c) order.push_back(c);
  EXPECT_EQ(order, (std::vector<std::string>{"put_BitDepth", "put_Packed", "put_WidthTriple",
                                             "put_HeightTriple", "put_TapConfig", "put_Port",
                                             "put_VideoType"}));
}

TEST_F(CapturePages, CameraFilesAreSavedAfterApplyingAndLoadedIntoTheControls) {
  std::vector<tv::ui::FileDialogCall> dialogs;
  // Message boxes get no handler here; the file dialogs are recorded and both answered with the
  // same path.
  tv::ui::ScopedDialogSinks sinks({}, [&](const tv::ui::FileDialogCall& c) {
    dialogs.push_back(c);
    return std::optional<std::u16string>(u"/tmp/cam.cxf");
  });
  PageHarness page(CLSID_TVEx_CameraPropPage, fake->Object());
  ASSERT_EQ(page.Activate(), S_OK);
  QWidget* d = page.Dialog();
  Type(d, 1028, QStringLiteral("Zeta"));
  Click(d, 1015);
  // Saving goes through the pin, so the typed text has to be there before the file is written.
  EXPECT_EQ(fake->texts[0], u"Zeta");
  EXPECT_EQ(fake->saved, std::vector<std::u16string>{u"/tmp/cam.cxf"});
  EXPECT_EQ(page.Page()->IsPageDirty(), S_OK);  // saving is not applying
  // Stands for what a loaded file would change in the pin. The page must read the pin again after
  // loading for the text to show up in 1029.
  fake->texts[1] = u"from file";
  Click(d, 1032);
  EXPECT_EQ(fake->loaded, std::vector<std::u16string>{u"/tmp/cam.cxf"});
  EXPECT_EQ(Text(d, 1029), u"from file");
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0].kind, tv::ui::FileDialogKind::Save);
  EXPECT_EQ(dialogs[0].defExt, u"cxf");
  EXPECT_NE(dialogs[0].flags & OFN_OVERWRITEPROMPT, 0u);
  EXPECT_NE(dialogs[1].flags & OFN_FILEMUSTEXIST, 0u);
}

// ---- terminal -----------------------------------------------------------------------

TEST_F(CapturePages, SendWritesTheLineWithCrLfAndClearsTheEdit) {
  PageHarness page(CLSID_TVEx_TerminalPropPage, fake->Object());
  ASSERT_EQ(page.Activate(), S_OK);
  EXPECT_EQ(fake->inits, 1);
  QWidget* d = page.Dialog();
  Type(d, 1035, QStringLiteral("ABC"));
  Click(d, 1036);
  // The three ASCII letters followed by CR and LF.
  EXPECT_EQ(fake->written, (std::vector<BYTE>{0x41, 0x42, 0x43, 0x0D, 0x0A}));
  EXPECT_EQ(fake->lastTimeout, 100);
  EXPECT_EQ(Text(d, 1035), u"");
  // A long line is cut to 252 characters before its line end.
  fake->written.clear();
  Type(d, 1035, QString(300, QLatin1Char('x')));
  Click(d, 1036);
  // 252 characters plus the two bytes of the line end.
  EXPECT_EQ(fake->written.size(), 254u);
  // Disconnecting, not sending, is what flushes and closes the line, once each.
  ASSERT_EQ(page.Disconnect(), S_OK);
  EXPECT_EQ(fake->flushes, 1);
  EXPECT_EQ(fake->dones, 1);
}

struct ReadCase {
  const char* name;
  // The bytes the fake line really holds; `reported` is the number it claims, and the two may
  // differ, as in HugeReport.
  std::string waiting;
  DWORD reported;
  HRESULT availResult;
  DWORD room;  // what Read is asked for
  const char16_t* log;
};

class TerminalRead : public CapturePages, public ::testing::WithParamInterface<ReadCase> {};

// Read takes what the line reports waiting, nothing when the report failed, and
// never more than its bound.
const ReadCase kReadCases[] = {
    {"NothingWaiting", "", 0, S_OK, 0, u""},
    {"Reply", "ID=7", 4, S_OK, 4, u"ID=7"},
    {"FailedReport", "OK", 2, E_FAIL, 0, u""},
    {"HugeReport", "OK", 0x7FFFFFFF, S_OK, 64 * 1024, u"OK"},
};

TEST_P(TerminalRead, ShowsWhatWasRead) {
  const ReadCase& c = GetParam();
  fake->waiting.assign(c.waiting.begin(), c.waiting.end());
  fake->reportedWaiting = c.reported;
  fake->availResult = c.availResult;
  PageHarness page(CLSID_TVEx_TerminalPropPage, fake->Object());
  ASSERT_EQ(page.Activate(), S_OK);
  QWidget* d = page.Dialog();
  // Old text in the log shows that a read replaces it instead of adding to it, even when nothing
  // was read.
  tv::ui::SetDlgItemTextW(d, 1034, u"old");
  Click(d, 1037);
  EXPECT_EQ(fake->lastReadRoom, c.room);
  EXPECT_EQ(Text(d, 1034), c.log);
  // Read-only for the user; the program can still set the text, as the line with "old" did.
  EXPECT_TRUE(tv::ui::DlgItem<QPlainTextEdit>(d, 1034)->isReadOnly());
  Click(d, 1044);
  EXPECT_EQ(Text(d, 1034), u"");
}

INSTANTIATE_TEST_SUITE_P(Reads, TerminalRead, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CapturePages, BaudListSelectsOnlyAListedRateAndSetsTheChoice) {
  fake->rate = 4800;
  PageHarness other(CLSID_TVEx_TerminalPropPage, fake->Object());
  ASSERT_EQ(other.Activate(), S_OK);
  // 4800 is not in the list, so nothing is selected rather than the nearest rate.
  EXPECT_EQ(Selection(other.Dialog(), 1045), CB_ERR);
  ASSERT_EQ(other.Deactivate(), S_OK);
  fake->rate = 19200;
  ASSERT_EQ(other.Activate(), S_OK);
  EXPECT_EQ(Text(other.Dialog(), 1045), u"19200");
  EXPECT_EQ(fake->inits, 1);  // the line stays open across activations
  // Entry 5 is 115200, and the choice reaches the line without Apply.
  Pick(other.Dialog(), 1045, 5);
  EXPECT_EQ(fake->rate, 115200u);
  EXPECT_TRUE(tv::ui::GetDlgItem(other.Dialog(), 1046)->isHidden());
}

TEST_F(CapturePages, TerminalWithoutALineOrARateIsUnusable) {
  auto sinks = Boxes();
  fake->rateResult = E_FAIL;
  PageHarness page(CLSID_TVEx_TerminalPropPage, fake->Object());
  EXPECT_EQ(page.Activate(), E_FAIL);
  EXPECT_EQ(boxes, std::vector<std::u16string>{u"get_BautRate failed"});
  // The window is still there after the failed activation, so its send button can be tried; it
  // must write nothing.
  Type(page.Dialog(), 1035, QStringLiteral("ABC"));
  Click(page.Dialog(), 1036);
  EXPECT_TRUE(fake->written.empty());
  ASSERT_EQ(page.Deactivate(), S_OK);

  // A second filter, as the first one has opened its line already. The fixture does not know about
  // this one, so the test releases it itself.
  FakeCapture* closed = new FakeCapture;
  closed->initResult = E_FAIL;
  {
    // The inner block destroys the harness before the filter's last reference is given up below.
    PageHarness none(CLSID_TVEx_TerminalPropPage, closed->Object());
    EXPECT_EQ(none.Activate(), E_FAIL);
    ASSERT_EQ(none.Disconnect(), S_OK);
    EXPECT_EQ(closed->dones, 0);  // nothing opened, nothing closed
  }
  closed->NonDelegatingRelease();
}

// ---- pulse generator ------------------------------------------------------------------

TEST_F(CapturePages, FrequencyFollowsGranularityAndPeriod) {
  fake->pulse.PulseGranularity = 3;
  fake->pulse.MasterPeriod = 1000;
  PageHarness page(CLSID_TVEx_PulseGeneratorPropPage, fake->Object());
  ASSERT_EQ(page.Activate(), S_OK);
  QWidget* d = page.Dialog();
  // One period is 1000 steps x 3 x 10 ns = 30000 ns, which is 33333.33333 Hz. Halving the steps to
  // 500 below gives 15000 ns and doubles the frequency.
  EXPECT_EQ(Text(d, 1213), u"33333.33333");
  Type(d, 1210, QStringLiteral("500"));  // reaches the pin's record at once
  EXPECT_EQ(fake->pulse.MasterPeriod, 500);
  EXPECT_EQ(Text(d, 1213), u"66666.66667");
  EXPECT_TRUE(Checked(d, 1200));
  EXPECT_FALSE(Enabled(d, 1202));
  EXPECT_EQ(Text(d, 1039), u"'1'");
}

// Each pulse time shows its ns and its cycles of the 10 ns clock (steps x
// granularity), following the edits as they change.
TEST_F(CapturePages, PulseTimesShowTheirNanosecondsAndCycles) {
  fake->pulse.PulseGranularity = 3;
  fake->pulse.MasterWidth = 5;
  fake->pulse.MasterPeriod = 1000;
  fake->pulse.SlaveDelay = 0;
  // The largest 16-bit value: 65535 x 3 = 196605 cycles and 1966050 ns, so neither product fits in
  // 16 bits.
  fake->pulse.SlaveWidth = 65535;
  PageHarness page(CLSID_TVEx_PulseGeneratorPropPage, fake->Object());
  ASSERT_EQ(page.Activate(), S_OK);
  QWidget* d = page.Dialog();
  // Joins the two labels of one pulse time, so that a single comparison checks both.
  auto shown = [&](int ns, int cycles) { return Text(d, ns) + u" ns, " + Text(d, cycles); };
  EXPECT_EQ(shown(1220, 1209), u"= 150 ns, 15");
  EXPECT_EQ(shown(1221, 1212), u"= 30000 ns, 3000");
  EXPECT_EQ(shown(1222, 1216), u"= 0 ns, 0");
  EXPECT_EQ(shown(1223, 1219), u"= 1966050 ns, 196605");
  // 7 steps x 3 = 21 cycles of 10 ns, or 210 ns.
  Type(d, 1207, QStringLiteral("7"));
  EXPECT_EQ(shown(1220, 1209), u"= 210 ns, 21");
  // The granularity scales all the times, so the width becomes 7 x 2 = 14 cycles and the period
  // 1000 x 2 = 2000, though neither edit was touched.
  Type(d, 1205, QStringLiteral("2"));
  EXPECT_EQ(shown(1220, 1209), u"= 140 ns, 14");
  EXPECT_EQ(shown(1221, 1212), u"= 20000 ns, 2000");
}

TEST_F(CapturePages, StartSendsTheControlsWithValuesClampedTo16Bits) {
  // Clamping a value raises a message box, which has to be answered for the start to go on.
  auto sinks = Boxes();
  PageHarness page(CLSID_TVEx_PulseGeneratorPropPage, fake->Object());
  ASSERT_EQ(page.Activate(), S_OK);
  QWidget* d = page.Dialog();
  EXPECT_TRUE(Enabled(d, 1204));
  EXPECT_FALSE(Enabled(d, 1042));
  // Switching to a limited number of pulses goes into the pin's record at once and opens the count
  // edit 1202, which is disabled otherwise.
  Click(d, 1201);
  EXPECT_EQ(fake->pulse.PulseLimited, 1);
  Type(d, 1202, QStringLiteral("7"));
  Type(d, 1207, QStringLiteral("70000"));  // would wrap to 4464
  Pick(d, 1041, 9);
  EXPECT_EQ(fake->strobes[3], 9u);  // at once
  Click(d, 1204);
  EXPECT_EQ(fake->starts, 1);
  EXPECT_EQ(fake->pulse.PulseCount, 7);
  EXPECT_EQ(fake->pulse.MasterWidth, 65535);
  EXPECT_EQ(Text(d, 1207), u"65535");
  // One box for the one value out of range; the count of 7 needs none.
  EXPECT_EQ(boxes.size(), 1u);
  // Start and stop are enabled in turn, so only the one that makes sense can be pressed.
  EXPECT_FALSE(Enabled(d, 1204));
  EXPECT_TRUE(Enabled(d, 1042));
  Click(d, 1042);
  EXPECT_EQ(fake->stops, 1);
  EXPECT_TRUE(Enabled(d, 1204));

  fake->startResult = E_FAIL;  // a refused start leaves the buttons
  Click(d, 1204);
  EXPECT_TRUE(Enabled(d, 1204));
  EXPECT_FALSE(Enabled(d, 1042));
}

// ---- offset/gain --------------------------------------------------------------------------

struct LinkCase {
  const char* name;
  // In the order of the filter's offsets, which is also that of the track bars 1110, 1115 and
  // 1119.
  CHAR start[3];
  int edit;  // the edit typed into
  const char* typed;
  CHAR after[3];
};

class LinkedOffsets : public CapturePages, public ::testing::WithParamInterface<LinkCase> {};

// The typed value is clamped first, then its change is added to the other two, each clamped on its
// own. TypedValueClamped: 200 becomes 127, a change of 107 from 20, so 0 and 10 become 107 and
// 117. StopsAt127: a change of 50 takes 100 to the limit of 127 while the others still move the
// full 50.
const LinkCase kLinkCases[] = {
    {"GreenMovesBoth", {10, 0, -5}, 1116, "30", {40, 30, 25}},
    {"StopsAt127", {100, 0, 0}, 1116, "50", {127, 50, 50}},
    {"RedDown", {0, 0, 0}, 1111, "-120", {-120, -120, -120}},
    {"TypedValueClamped", {0, 10, 20}, 1120, "200", {107, 117, 127}},
};

TEST_P(LinkedOffsets, MoveTogetherAndReachTheFilterAtOnce) {
  const LinkCase& c = GetParam();
  std::copy(c.start, c.start + 3, fake->offsets);
  PageHarness page(CLSID_TVEx_OffsetGainPropPage, fake->Object());
  ASSERT_EQ(page.Activate(), S_OK);
  QWidget* d = page.Dialog();
  // Links the three offsets; it must come before the typing, which then moves all of them.
  Click(d, 1123);
  Type(d, c.edit, QString::fromLatin1(c.typed));
  // Cast to int so that a failure prints numbers and not characters.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(int(fake->offsets[i]), int(c.after[i])) << i;
  const int bars[] = {1110, 1115, 1119};
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(tv::ui::DlgItem<QSlider>(d, bars[i])->value(), int(c.after[i])) << i;
  // At least one report, since the number of them per edit is not fixed.
  EXPECT_GE(page.DirtyReports(), 1);
}

INSTANTIATE_TEST_SUITE_P(Offsets, LinkedOffsets, ::testing::ValuesIn(kLinkCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CapturePages, DraggingATrackBarAppliesButArrowKeysDoNot) {
  PageHarness page(CLSID_TVEx_OffsetGainPropPage, fake->Object());
  ASSERT_EQ(page.Activate(), S_OK);
  QWidget* d = page.Dialog();
  auto* red = tv::ui::DlgItem<QSlider>(d, 1110);
  // The key press moves neither the filter's offset nor the dirty state; only the drag below
  // counts as an edit.
  QTest::keyClick(red, Qt::Key_Right);
  EXPECT_EQ(fake->offsets[0], 0);
  EXPECT_EQ(page.DirtyReports(), 0);
  Drag(d, 1110, -40);
  EXPECT_EQ(fake->offsets[0], -40);
  EXPECT_EQ(Text(d, 1111), u"-40");
  Click(d, 1114);  // "zero"
  EXPECT_EQ(fake->offsets[0], 0);
  EXPECT_EQ(red->value(), 0);
}

TEST_F(CapturePages, GainsTakeOnlyFiniteNonNegativeNumbersAndApplyOnApply) {
  PageHarness page(CLSID_TVEx_OffsetGainPropPage, fake->Object());
  ASSERT_EQ(page.Activate(), S_OK);
  QWidget* d = page.Dialog();
  EXPECT_EQ(Text(d, 1124), u"1.000000");
  // Text that is no number, a negative one, the two special values, and one beyond the range of a
  // double. Apply still succeeds for each, but the filter keeps its gain of 1.
  for (const char* bad : {"abc", "-1", "inf", "nan", "1e999"}) {
    Type(d, 1124, QString::fromLatin1(bad));
    ASSERT_EQ(page.Page()->Apply(), S_OK);
    EXPECT_EQ(fake->gains[0], 1.0f) << bad;
  }
  Type(d, 1125, QStringLiteral("1.5"));
  EXPECT_EQ(fake->gains[1], 1.0f);  // not before Apply
  ASSERT_EQ(page.Page()->Apply(), S_OK);
  EXPECT_EQ(fake->gains[1], 1.5f);
  // Resets the edits only; the page is marked, and the filter would get the values at the next
  // Apply.
  Click(d, 1059);  // "Unity"
  EXPECT_EQ(Text(d, 1125), u"1.000000");
  EXPECT_EQ(page.Page()->IsPageDirty(), S_OK);
}

TEST_F(CapturePages, WhiteBalanceProposalIsShownAndTakenByApply) {
  PageHarness page(CLSID_TVEx_OffsetGainPropPage, fake->Object());
  ASSERT_EQ(page.Activate(), S_OK);
  QWidget* d = page.Dialog();
  // No analysis result is available yet, so the means show as zeros.
  Click(d, 1127);  // before the first colour frame
  EXPECT_EQ(Text(d, 1173), u"Mean RGB = {0,0,0}");
  fake->analyzeResult = S_OK;
  fake->means[0] = 100, fake->means[1] = 200, fake->means[2] = 50;
  // The figures fit together: the largest mean, 200, divided by 100, 200 and 50 gives 2, 1 and 4.
  fake->proposed[0] = 2.0, fake->proposed[1] = 1.0, fake->proposed[2] = 4.0;
  Click(d, 1127);
  EXPECT_EQ(Text(d, 1173), u"Mean RGB = {100,200,50}");
  EXPECT_EQ(Text(d, 1176), u"4.000000");
  // Copies the proposal into the gain edits; the filter gets it only with Apply.
  Click(d, 1055);
  EXPECT_EQ(Text(d, 1124), u"2.000000");
  ASSERT_EQ(page.Page()->Apply(), S_OK);
  EXPECT_EQ(fake->gains[2], 4.0f);
}

// ---- statistic --------------------------------------------------------------------------

TEST_F(CapturePages, StatisticShowsTheNineReadingsAgainOnRequest) {
  // Eight different values, so that two readings shown in each other's edit would be noticed.
  for (int i = 0; i < 8; ++i) fake->stats[i] = DWORD(i + 1);
  fake->bandwidth = 0x100000005ull;
  PageHarness page(CLSID_TVEx_StatisticPropPage, fake->Object());
  ASSERT_EQ(page.Activate(), S_OK);
  QWidget* d = page.Dialog();
  // In the order of the fake's readings, which is not the order of the ids: 1132 comes before
  // 1131.
  const int edits[] = {1128, 1179, 1180, 1181, 1129, 1130, 1132, 1131};
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(Text(d, edits[i]), QString::number(i + 1).toStdU16String()) << edits[i];
  EXPECT_EQ(Text(d, 1177), u"5");  // the low 32 bits
  // Above the largest signed 32-bit value, so a signed conversion would show a negative number.
  fake->stats[5] = 4000000000u;
  Click(d, 1054);
  EXPECT_EQ(Text(d, 1130), u"4000000000");
}

TEST_F(CapturePages, PagesRefuseAnObjectWithoutTheirInterface) {
  struct Plain : CUnknown {
    // CUnknown starts with a count of 0, so the object takes its first reference itself; the
    // release at the end of the test is its counterpart.
    Plain() : CUnknown(u"plain", nullptr) { NonDelegatingAddRef(); }
  };
  auto* plain = new Plain;
  for (const CFactoryTemplate& t : kTemplates) {
    // Starts as success, so E_NOINTERFACE can only come from creating the page.
    HRESULT hr = S_OK;
    PageHarness page(*t.m_ClsID, plain->GetNonDelegatingUnknown(), &hr);
    EXPECT_EQ(hr, E_NOINTERFACE);
  }
  plain->NonDelegatingRelease();
}

// ---- the frame --------------------------------------------------------------------------

TEST_F(CapturePages, FrameShowsTheFiltersFourPagesAndOnlyOkApplies) {
  // GetPages allocates the array of page ids and the caller owns it, hence the CoTaskMemFree at
  // the end, after both frames have used it.
  CAUUID pages{};
  ASSERT_EQ(fake->GetPages(&pages), S_OK);
  IUnknown* object = fake->Object();
  auto show = [&](int button) {
    // The frame call below blocks until a button closes it, so the checks and the clicks are set
    // up beforehand and run from the hook.
    tv::dshow::ScopedPropertyFrameHook hook([&](QWidget* frame) {
      auto* tabs = tv::ui::DlgItem<QTabWidget>(frame, IDC_PROPFRAME_TABS);
      ASSERT_EQ(tabs->count(), 4);
      EXPECT_EQ(tabs->tabText(0), QStringLiteral("Terminal"));
      EXPECT_EQ(tabs->tabText(1), QStringLiteral("Pulse Generator"));
      EXPECT_EQ(tabs->tabText(2), QStringLiteral("Offset/Gain"));
      EXPECT_EQ(tabs->tabText(3), QStringLiteral("Statistic"));
      tabs->setCurrentIndex(2);
      Type(frame, 1124, QStringLiteral("2.5"));
      Click(frame, button);
    });
    EXPECT_EQ(OleCreatePropertyFrame(nullptr, 30, 30, u"Tessaview Express Streaming", 1, &object,
                                     pages.cElems, pages.pElems, 0, 0, nullptr),
              S_OK);
  };
  // Cancel comes first: the same 2.5 is typed in both rounds, and after this one the gain must
  // still be 1.
  show(IDCANCEL);
  EXPECT_EQ(fake->gains[0], 1.0f);
  show(IDOK);
  EXPECT_EQ(fake->gains[0], 2.5f);
  EXPECT_EQ(fake->dones, 2);  // each time the terminal closed the line it opened
  CoTaskMemFree(pages.pElems);
}

}  // namespace
