// The property frame and the page base as a filter's pages meet them: pages made
// by CLSID, a tab each, activation per shown tab, dirty pages applied by Apply and
// OK but not by Cancel, every page disconnected when the frame closes.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLineEdit>
#include <QSlider>
#include <QTabWidget>
#include <QThread>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "dshow/objbase.h"
#include "dshow/proppage.h"
#include "page_harness.h"
#include "tv_qt_test.h"
#include "ui/controls.h"

namespace {

using tv::dshow::ScopedPropertyFrameHook;

TV_DEFINE_GUID(CLSID_FirstPage, 0x6A1F0C01, 0x1111, 0x4A4A, 0x90, 0x01, 0x00, 0x00, 0x00, 0x00,
               0x00, 0x01);
TV_DEFINE_GUID(CLSID_SecondPage, 0x6A1F0C01, 0x1111, 0x4A4A, 0x90, 0x01, 0x00, 0x00, 0x00, 0x00,
               0x00, 0x02);
// No entry of kTemplates carries this id, so creating a page with it fails with
// REGDB_E_CLASSNOTREG. It must stay out of that table.
TV_DEFINE_GUID(CLSID_Unregistered, 0x6A1F0C01, 0x1111, 0x4A4A, 0x90, 0x01, 0x00, 0x00, 0x00, 0x00,
               0x00, 0x03);

// Both pages give their edit this same id. A lookup from the frame is unambiguous only because one
// page window exists at a time.
constexpr int kValueEdit = 2001;

std::vector<std::string> g_log;  // what the pages did, in order

// The object the pages edit: one text.
class Target final : public CUnknown {
 public:
  // A CUnknown starts with a count of zero, so this takes the creator's reference that TearDown
  // gives back. Without it the first balanced AddRef and Release by the frame would delete the
  // target during a test.
  Target() : CUnknown(u"target", nullptr) { NonDelegatingAddRef(); }
  std::u16string value = u"old";
};
// Lets OnConnect get from a bare IUnknown to the Target without an interface of its own. SetUp
// must set it before a frame is shown.
Target* g_target = nullptr;  // the object of the frame shown

void CreateValueDialog(QWidget* d) {
  tv::ui::CreateEdit(d, kValueEdit)->move(10, 10);
}
const DialogTemplate kDialogs[] = {{1, 100, 40, CreateValueDialog}};
const tv::ui::StringResource kStrings[] = {{1, u"First"}, {2, u"Second"}};
// The 1 and 2 are the lengths of the two tables and must change with them. Both pages share dialog
// 1 and differ in their title string, 1 or 2.
const PageResources kResources = {kDialogs, 1, kStrings, 2};

// Shows the target's text; typing marks the page dirty, Apply stores it.
class ValuePage final : public CBasePropertyPage {
 public:
  ValuePage(LPUNKNOWN outer, int title, const char* name)
      : CBasePropertyPage(u"value page", outer, 1, title, &kResources), m_name(name) {}

  HRESULT OnConnect(IUnknown* unk) override {
    // Show passes exactly this pointer, so comparing addresses identifies the object. The pointer
    // kept below is not counted: the fixture's reference holds the target until TearDown, after
    // the frame has closed.
    if (unk != g_target->GetNonDelegatingUnknown()) return E_NOINTERFACE;
    m_target = g_target;
    Log("connect");
    return S_OK;
  }
  HRESULT OnDisconnect() override {
    Log("disconnect");
    m_target = nullptr;
    return S_OK;
  }
  HRESULT OnActivate() override {
    // Filling the edit raises EN_CHANGE, which comes back through OnReceiveMessage. The flag must
    // be up around the call, or showing a page would already mark it dirty and enable Apply.
    m_loading = true;
    tv::ui::SetDlgItemTextW(tv::ui::WidgetOf(m_hwnd), kValueEdit, m_target->value);
    m_loading = false;
    Log("activate");
    return S_OK;
  }
  HRESULT OnDeactivate() override {
    Log("deactivate");
    return S_OK;
  }
  HRESULT OnApplyChanges() override {
    // No need to read the window here: every EN_CHANGE, the one from filling included, has already
    // copied the edit's text to m_text.
    m_target->value = m_text;
    Log("apply");
    return S_OK;
  }
  INT_PTR OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) override {
    if (msg == WM_INITDIALOG) Log("init");
    // WM_COMMAND packs the control id in the low word of wParam and the notification code in the
    // high word.
    if (msg == WM_COMMAND && LOWORD(wParam) == kValueEdit && HIWORD(wParam) == EN_CHANGE) {
      m_text = tv::ui::GetDlgItemTextW(tv::ui::WidgetOf(hwnd), kValueEdit);
      // The copy above runs during loading too, so that m_text starts as the target's text; only
      // the dirty mark is held back.
      if (!m_loading) SetDirty();
      return TRUE;
    }
    return CBasePropertyPage::OnReceiveMessage(hwnd, msg, wParam, lParam);
  }

 private:
  void Log(const char* what) { g_log.push_back(m_name + " " + what); }
  std::string m_name;
  Target* m_target = nullptr;
  std::u16string m_text;
  bool m_loading = false;
};

CUnknown* NewFirst(LPUNKNOWN outer, HRESULT*) {
  return new ValuePage(outer, 1, "first");
}
CUnknown* NewSecond(LPUNKNOWN outer, HRESULT*) {
  return new ValuePage(outer, 2, "second");
}
const CFactoryTemplate kTemplates[] = {{u"first", &CLSID_FirstPage, NewFirst, nullptr, nullptr},
                                       {u"second", &CLSID_SecondPage, NewSecond, nullptr, nullptr}};

QAbstractButton* Button(QWidget* frame, int id) {
  return tv::ui::DlgItem<QAbstractButton>(frame, id);
}

class PropertyFrame : public ::testing::Test {
 protected:
  // Widgets need the Qt application to exist first, so it is obtained before the first test of the
  // suite.
  static void SetUpTestSuite() { tv::test::QtApp(); }
  void SetUp() override {
    g_log.clear();
    g_target = m_target;
  }
  void TearDown() override { m_target->NonDelegatingRelease(); }
  // Returns only once the frame has closed, so what the pages logged and stored is final when the
  // caller checks it.
  HRESULT Show(std::vector<CLSID> pages) {
    IUnknown* object = m_target->GetNonDelegatingUnknown();
    return OleCreatePropertyFrame(nullptr, 30, 30, u"Test properties", 1, &object,
                                  ULONG(pages.size()), pages.data(), 0, 0, nullptr);
  }

  tv::dshow_test::ScopedClassRegistration m_classes{kTemplates, std::size(kTemplates)};
  Target* m_target = new Target;
};

TEST_F(PropertyFrame, ShowsATabPerPageAndActivatesOnlyTheShownOne) {
  // Proves the hook was called; otherwise its expectations could be skipped without a failure.
  bool ran = false;
  ScopedPropertyFrameHook hook([&](QWidget* frame) {
    ran = true;
    EXPECT_EQ(frame->windowTitle(), QStringLiteral("Test properties"));
    auto* tabs = tv::ui::DlgItem<QTabWidget>(frame, IDC_PROPFRAME_TABS);
    // ASSERT inside the lambda leaves only the lambda: the frame then closes and the checks after
    // Show still run.
    ASSERT_NE(tabs, nullptr);
    ASSERT_EQ(tabs->count(), 2);
    EXPECT_EQ(tabs->tabText(0), QStringLiteral("First"));
    EXPECT_EQ(tabs->tabText(1), QStringLiteral("Second"));
    // Every page is connected before any window is made, and a window is made only when its page
    // is first shown, hence no "second init" yet.
    EXPECT_EQ(g_log, (std::vector<std::string>{"first connect", "second connect", "first init",
                                               "first activate"}));
    auto* edit = tv::ui::DlgItem<QLineEdit>(frame, kValueEdit);
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->text(), QStringLiteral("old"));
    EXPECT_FALSE(Button(frame, IDC_PROPFRAME_APPLY)->isEnabled());
    g_log.clear();
    tabs->setCurrentIndex(1);
    // The old page is deactivated before the new one's window is created.
    EXPECT_EQ(g_log,
              (std::vector<std::string>{"first deactivate", "second init", "second activate"}));
    // One page window at a time: the control found is the second page's.
    EXPECT_EQ(frame->findChildren<QLineEdit*>().size(), 1);
    g_log.clear();
  });
  EXPECT_EQ(Show({CLSID_FirstPage, CLSID_SecondPage}), S_OK);
  EXPECT_TRUE(ran);
  // Only the shown page is deactivated at closing; then all are disconnected in tab order,
  // including the first, which was deactivated at the tab switch.
  EXPECT_EQ(g_log, (std::vector<std::string>{"second deactivate", "first disconnect",
                                             "second disconnect"}));
  EXPECT_EQ(m_target->value, u"old");
}

struct ButtonCase {
  const char* name;
  // Button ids clicked in order; with none, the hook just returns and the frame closes by itself.
  std::vector<int> presses;  // after typing "new" on the first page
  const char16_t* kept;
};

class PropertyFrameButtons : public PropertyFrame,
                             public ::testing::WithParamInterface<ButtonCase> {};

// OK and Apply apply the dirty page, Cancel and a frame closed by its owner do not.
const ButtonCase kButtonCases[] = {
    {"Ok", {IDOK}, u"new"},
    {"Cancel", {IDCANCEL}, u"old"},
    {"ApplyThenCancel", {IDC_PROPFRAME_APPLY, IDCANCEL}, u"new"},
    {"Closed", {}, u"old"},
};

// For ApplyThenCancel, Apply stores "new" and is disabled again, and Cancel then takes nothing
// back, so "new" is kept. Cancel alone leaves "old".
TEST_P(PropertyFrameButtons, DirtyPageIsAppliedOnlyByOkOrApply) {
  const ButtonCase& c = GetParam();
  ScopedPropertyFrameHook hook([&](QWidget* frame) {
    tv::ui::DlgItem<QLineEdit>(frame, kValueEdit)->setText(QStringLiteral("new"));
    EXPECT_TRUE(Button(frame, IDC_PROPFRAME_APPLY)->isEnabled());
    for (int id : c.presses) {
      Button(frame, id)->click();
      if (id == IDC_PROPFRAME_APPLY) {
        EXPECT_FALSE(Button(frame, IDC_PROPFRAME_APPLY)->isEnabled());
        EXPECT_EQ(m_target->value, u"new");
      }
    }
  });
  EXPECT_EQ(Show({CLSID_FirstPage}), S_OK);
  EXPECT_EQ(m_target->value, std::u16string(c.kept));
  EXPECT_EQ(g_log.back(), "first disconnect");
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Presses, PropertyFrameButtons, ::testing::ValuesIn(kButtonCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PropertyFrame, WithoutAUserOrAHookClosesAtOnceAsCancel) {
  EXPECT_EQ(Show({CLSID_FirstPage}), S_OK);
  EXPECT_EQ(g_log, (std::vector<std::string>{"first connect", "first init", "first activate",
                                             "first deactivate", "first disconnect"}));
}

TEST_F(PropertyFrame, PagesThatCannotBeMadeAreLeftOutOrReported) {
  // -1 stands for a hook that never ran, which a count of 0 tabs could not be told from.
  int tabs = -1;
  ScopedPropertyFrameHook hook([&](QWidget* frame) {
    tabs = tv::ui::DlgItem<QTabWidget>(frame, IDC_PROPFRAME_TABS)->count();
  });
  EXPECT_EQ(Show({CLSID_Unregistered, CLSID_SecondPage}), S_OK);
  EXPECT_EQ(tabs, 1);
  tabs = -1;
  // One failing page among others is dropped and the call succeeds; when no page is left, the
  // creation error is returned.
  EXPECT_EQ(Show({CLSID_Unregistered}), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(tabs, -1);  // nothing shown
  EXPECT_EQ(OleCreatePropertyFrame(nullptr, 0, 0, u"x", 1, nullptr, 0, nullptr, 0, 0, nullptr),
            E_POINTER);
}

TEST_F(PropertyFrame, AWorkerThreadsFrameRunsOnTheUserInterfaceThread) {
  QThread* ranOn = nullptr;
  ScopedPropertyFrameHook hook([&](QWidget*) { ranOn = QThread::currentThread(); });
  std::atomic<bool> done{false};
  HRESULT hr = E_FAIL;
  std::thread worker([&] {
    hr = Show({CLSID_FirstPage});
    // Set after hr, so that the loop ends only when the result is there.
    done = true;
  });
  // The worker waits for this thread, which serves its request meanwhile.
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  // Joining before the loop has ended would deadlock, since the worker waits for this thread to
  // run the frame.
  worker.join();
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(ranOn, QCoreApplication::instance()->thread());
}

TEST_F(PropertyFrame, CompressorPageSetsQualityAndKeyFrameDistanceOnOk) {
  IBaseFilter* mjpeg = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_TvMjpegCompressor, nullptr, CLSCTX_INPROC_SERVER,
                             IID_IBaseFilter, reinterpret_cast<void**>(&mjpeg)),
            S_OK);
  IAMVideoCompression* settings = nullptr;
  ASSERT_EQ(mjpeg->QueryInterface(IID_IAMVideoCompression, reinterpret_cast<void**>(&settings)),
            S_OK);
  CLSID page = CLSID_TvCompressorPropertyPage;
  // Borrowed without an AddRef; the reference in mjpeg outlasts the frame.
  IUnknown* object = mjpeg;
  ScopedPropertyFrameHook hook([&](QWidget* frame) {
    EXPECT_EQ(tv::ui::DlgItem<QTabWidget>(frame, IDC_PROPFRAME_TABS)->tabText(0),
              QStringLiteral("Compression"));
    auto* quality = tv::ui::DlgItem<QSlider>(frame, 1001);
    ASSERT_NE(quality, nullptr);
    EXPECT_EQ(quality->value(), 75);
    EXPECT_EQ(tv::ui::GetDlgItemTextW(frame, 1003), u"15");
    EXPECT_FALSE(Button(frame, IDC_PROPFRAME_APPLY)->isEnabled());  // filling is not editing
    quality->setSliderPosition(30);
    // The text beside the slider follows it at once, before anything is applied.
    EXPECT_EQ(tv::ui::GetDlgItemTextW(frame, 1002), u"30");
    tv::ui::SetDlgItemTextW(frame, 1003, u"5");
    EXPECT_TRUE(Button(frame, IDC_PROPFRAME_APPLY)->isEnabled());
    Button(frame, IDOK)->click();
  });
  EXPECT_EQ(OleCreatePropertyFrame(nullptr, 30, 30, u"Video compressor properties", 1, &object, 1,
                                   &page, 0, 0, nullptr),
            S_OK);
  double q = 0;
  long keys = 0;
  EXPECT_EQ(settings->get_Quality(&q), S_OK);
  // The page counts quality in hundredths and the interface from 0 to 1, so slider position 30
  // arrives as 0.30.
  EXPECT_DOUBLE_EQ(q, 0.30);
  EXPECT_EQ(settings->get_KeyFrameRate(&keys), S_OK);
  EXPECT_EQ(keys, 5);
  settings->Release();
  mjpeg->Release();
}

}  // namespace
