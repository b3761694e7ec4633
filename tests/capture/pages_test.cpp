// The filter's and the pin's property pages served by the filter's own module, in
// the property frame, over the simulated card.
#include <QAbstractButton>
#include <QLineEdit>
#include <QTabWidget>
#include <ostream>

#include "capture_fixture.h"
#include "dshow/olectl.h"
#include "page_harness.h"
#include "tv_qt_test.h"
#include "ui/window.h"
#include "win32/format.h"

namespace capturetest {
namespace {

// Opens the property frame on the filter or its pin, works its controls from a callback, then
// reads the settings back through COM interfaces. ShowPages is the common path: it asks the object
// for its page list and installs the callback in a hook before the frame opens. Gain and camera
// edits are judged by the button pressed, while pulse edits must reach the filter even when the
// frame is cancelled. The tests set up host and filter first and release the filter last.
class CapturePagesInFrame : public CaptureTest {};

// Shows the pages of `object` and lets `drive` press the buttons.
void ShowPages(IUnknown* object, std::function<void(QWidget*)> drive) {
  ISpecifyPropertyPages* specify = Query<ISpecifyPropertyPages>(object, IID_ISpecifyPropertyPages);
  CAUUID pages{};
  // A failed ASSERT leaves only ShowPages, so the calling test still runs on to its own checks.
  ASSERT_EQ(specify->GetPages(&pages), S_OK);
  specify->Release();
  // Must stay in scope across the call below, which returns only once `drive` has closed the
  // frame.
  tv::dshow::ScopedPropertyFrameHook hook(std::move(drive));
  EXPECT_EQ(OleCreatePropertyFrame(nullptr, 30, 30, u"Tessaview Express Streaming", 1, &object,
                                   pages.cElems, pages.pElems, 0, 0, nullptr),
            S_OK);
  // GetPages allocates the array and the caller owns it, so it is freed once the frame is done
  // with it.
  CoTaskMemFree(pages.pElems);
}

TEST_F(CapturePagesInFrame, FiltersFourPagesApplyOnOkOnly) {
  tv::test::QtApp();
  StartHost();
  CreateFilter();
  INuvGrbOffsetGain* gains = Query<INuvGrbOffsetGain>(filter_, IID_INuvGrbOffsetGain);
  FLOAT before = 0;
  ASSERT_EQ(gains->get_RedGain(&before), S_OK);
  auto typeGain = [&](int button) {
    // `button` is captured by value because typeGain has returned by the time the frame runs this.
    return [button](QWidget* frame) {
      auto* tabs = tv::ui::DlgItem<QTabWidget>(frame, IDC_PROPFRAME_TABS);
      ASSERT_EQ(tabs->count(), 4);
      EXPECT_EQ(tabs->tabText(0), QStringLiteral("Terminal"));
      EXPECT_EQ(tabs->tabText(1), QStringLiteral("Pulse Generator"));
      EXPECT_EQ(tabs->tabText(2), QStringLiteral("Offset/Gain"));
      EXPECT_EQ(tabs->tabText(3), QStringLiteral("Statistic"));
      tabs->setCurrentIndex(2);
      tv::dshow_test::Type(frame, 1124, QStringLiteral("2.5"));
      tv::dshow_test::Click(frame, button);
    };
  };
  // Cancel goes first, while the gain still equals `before`; the OK pass then changes it to 2.5,
  // which a float holds exactly.
  ShowPages(filter_, typeGain(IDCANCEL));
  FLOAT after = 0;
  ASSERT_EQ(gains->get_RedGain(&after), S_OK);
  EXPECT_EQ(after, before);
  ShowPages(filter_, typeGain(IDOK));
  ASSERT_EQ(gains->get_RedGain(&after), S_OK);
  EXPECT_EQ(after, 2.5f);
  gains->Release();
  ReleaseFilter();
}

TEST_F(CapturePagesInFrame, PinsCameraPageAppliesTheSizeOnOk) {
  tv::test::QtApp();
  StartHost();
  CreateFilter();
  ShowPages(pin_, [](QWidget* frame) {
    EXPECT_EQ(tv::ui::DlgItem<QTabWidget>(frame, IDC_PROPFRAME_TABS)->tabText(0),
              QStringLiteral("Camera configuration"));
    tv::dshow_test::Type(frame, 1006, QStringLiteral("32"));
    tv::dshow_test::Click(frame, IDOK);
  });
  DWORD width = 0;
  ASSERT_EQ(camera_->get_Width(&width), S_OK);
  EXPECT_EQ(width, 32u);
  ReleaseFilter();
}

// A cleared "Valid width" is no size: Apply says which value was not taken, keeps
// the page unapplied and the stored set-up loadable.
TEST_F(CapturePagesInFrame, PinsCameraPageRefusesAClearedWidthAndSaysSo) {
  tv::test::QtApp();
  StartHost();
  CreateFilter();
  SetSize(320, 200);
  ShowPages(pin_, [](QWidget* frame) {
    tv::dshow_test::Type(frame, 1006, QString());
    tv::dshow_test::Click(frame, IDC_PROPFRAME_APPLY);
    // Apply still enabled means the page still counts the edit as pending; Cancel then closes the
    // frame without it.
    EXPECT_TRUE(tv::ui::DlgItem<QAbstractButton>(frame, IDC_PROPFRAME_APPLY)->isEnabled());
    tv::dshow_test::Click(frame, IDCANCEL);
  });
  const std::u16string said = Output();
  EXPECT_NE(said.find(u"were not applied: Width"), std::u16string::npos)
      << std::string(said.begin(), said.end());
  // A new filter has to load its size from the stored set-up, so 320 x 200 below shows what was
  // saved, not what the old object held.
  ReleaseFilter();
  CreateFilter();
  DWORD width = 0, height = 0;
  ASSERT_EQ(camera_->get_Width(&width), S_OK);
  ASSERT_EQ(camera_->get_Height(&height), S_OK);
  EXPECT_EQ(width, 320u);
  EXPECT_EQ(height, 200u);
  ReleaseFilter();
}

// A pulse time typed past 16 bits: the record keeps 65535, and the box, the
// frequency and the cycle labels all show what it kept.
struct OverflowCase {
  const char* name;
  int edit;
  // Selects the field to check, so one test body serves both edits.
  uint16_t NUVGRB_PulseGenerator::*member;
};
void PrintTo(const OverflowCase& c, std::ostream* os) {
  *os << c.name;
}
class PulseEditPastSixteenBits : public CapturePagesInFrame,
                                 public ::testing::WithParamInterface<OverflowCase> {};

TEST_P(PulseEditPastSixteenBits, ShowsTheValueTheFilterKept) {
  tv::test::QtApp();
  StartHost();
  CreateFilter();
  INuvGrbPulseGenerator* pulse = Query<INuvGrbPulseGenerator>(filter_, IID_INuvGrbPulseGenerator);
  NUVGRB_PulseGenerator pg{};
  ASSERT_EQ(pulse->get_PulseGenerator(&pg), S_OK);
  // Known non-zero factors: the cycles label should read 3 x 65535 = 196605 for the period edit
  // and 65535 x 1000 = 65535000 for the granularity edit.
  pg.PulseGranularity = 3;
  pg.MasterPeriod = 1000;
  ASSERT_EQ(pulse->put_PulseGenerator(&pg), S_OK);
  const OverflowCase& c = GetParam();
  // Filled inside the callback, as the controls can be read only while the frame is open.
  std::u16string box, frequency, cycles;
  ShowPages(filter_, [&](QWidget* frame) {
    auto* tabs = tv::ui::DlgItem<QTabWidget>(frame, IDC_PROPFRAME_TABS);
    tabs->setCurrentIndex(1);
    // Cut to 16 bits, 70000 would become 4464, so expecting 65535 tells clamping from wrapping.
    tv::dshow_test::Type(frame, c.edit, QStringLiteral("70000"));
    box = tv::ui::GetDlgItemTextW(frame, c.edit);
    frequency = tv::ui::GetDlgItemTextW(frame, 1213);
    cycles = tv::ui::GetDlgItemTextW(frame, 1212);  // the master period's
    tv::dshow_test::Click(frame, IDCANCEL);
  });
  ASSERT_EQ(pulse->get_PulseGenerator(&pg), S_OK);
  EXPECT_EQ(pg.*c.member, 65535);
  EXPECT_EQ(box, u"65535");
  DOUBLE hz = 0;
  ASSERT_EQ(pulse->get_Frequency(&hz), S_OK);
  char16_t text[64] = {};
  swprintf_s(text, std::size(text), u"%2.5f", hz);
  EXPECT_EQ(frequency, text);
  // The cast widens the product to the 64 bits that %I64u reads from the argument list.
  swprintf_s(text, std::size(text), u"%I64u", uint64_t(pg.PulseGranularity) * pg.MasterPeriod);
  EXPECT_EQ(cycles, text);
  pulse->Release();
  ReleaseFilter();
}

const OverflowCase kOverflowCases[] = {
    {"PulsePeriod", 1210, &NUVGRB_PulseGenerator::MasterPeriod},
    {"Granularity", 1205, &NUVGRB_PulseGenerator::PulseGranularity},
};
INSTANTIATE_TEST_SUITE_P(Edits, PulseEditPastSixteenBits, ::testing::ValuesIn(kOverflowCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace capturetest
