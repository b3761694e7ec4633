// TVExDrvManager offscreen: what it shows of the Parameters key, what Apply writes,
// and the driver's log it reloads and flushes.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <fstream>
#include <sstream>

#include "TVExDrvManagerDlg.h"
#include "api_fixture.h"
#include "device_list.h"
#include "tv_qt_test.h"
#include "tvex/TVEx_ioctl.h"
#include "ui/dialogs.h"
#include "ui/window.h"

namespace {

using Dlg = CTVExDrvManagerDlg;

// Drives the driver manager dialog without a screen and compares its controls, its message boxes
// and the registry values under one Parameters key. A test may first store values, then opens the
// dialog, clicks its controls and reads the key back. Most tests pass the dialog a service table
// whose driver calls only count themselves in g_calls, while writes still reach the registry. The
// last fixture runs the linked services against a started card host and reads the log file. Values
// must be stored before Open, because the controls are filled there.
const char16_t kKey[] = u"SYSTEM\\CurrentControlSet\\Services\\TView_Ex\\Parameters";

// Creates the key when it is missing, since SetUp deletes it. A failed ASSERT_EQ leaves only this
// helper, not the calling test.
void Store(const char16_t* name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
      ERROR_SUCCESS);
  RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
  RegCloseKey(key);
}

// Every value of the key, in its order, with its type.
struct Value {
  std::u16string name;
  DWORD type;
  DWORD data;
  bool operator==(const Value&) const = default;
};
// Enumerates by index until the first call that does not succeed, so a missing key gives an empty
// list. A value with more than 4 bytes of data would also end the loop, because it does not fit
// the DWORD.
std::vector<Value> StoredValues() {
  std::vector<Value> values;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return values;
  for (DWORD i = 0;; ++i) {
    char16_t name[64];
    // Set anew on each pass, because RegEnumValueW overwrites both lengths with the sizes it
    // found; the next, longer name would otherwise be refused.
    DWORD nameLen = 64, type = 0, data = 0, size = 4;
    if (RegEnumValueW(key, i, name, &nameLen, nullptr, &type, reinterpret_cast<BYTE*>(&data),
                      &size) != ERROR_SUCCESS)
      break;
    values.push_back({name, type, data});
  }
  RegCloseKey(key);
  return values;
}
DWORD Stored(const char16_t* name) {
  for (const Value& v : StoredValues())
    if (v.name == name) return v.data;
  // A missing value gives a number no test expects, so it cannot pass for a stored 0.
  return 0xDEADBEEF;
}

// Counts of the driver calls, for services whose card is a stand-in.
struct Calls {
  int load = 0;
  int flush = 0;
  // Returned by both the reload and the flush, so one assignment makes both fail.
  NUVGRB_STATUS answer = NUVGRB_OK;
  std::vector<std::pair<std::u16string, DWORD>> writes;
  // Name of the one value whose write is to fail; while it is empty, every named write goes
  // through to the registry.
  std::u16string failWrite;
};
Calls g_calls;

DrvManagerServices RecordingServices(bool card) {
  DrvManagerServices s = LinkedDrvManagerServices();
  // Copied before the member is replaced, so the lambda calls the linked function and not itself.
  auto write = s.writeValue;
  s.writeValue = [write](const char16_t* name, DWORD value) {
    // Recorded before the outcome is decided, so a write made to fail is still counted and its
    // value never reaches the registry.
    g_calls.writes.emplace_back(name, value);
    return name != g_calls.failWrite && write(name, value);
  };
  if (card) {
    // Any non-null pointer will do as the handle: the replaced calls below ignore it.
    s.Init = [] { return reinterpret_cast<hNUVGRB>(&g_calls); };
  } else {
    s.Init = [] { return hNUVGRB(nullptr); };
  }
  s.Done = [](hNUVGRB) { return NUVGRB_STATUS(NUVGRB_OK); };
  s.LoadLogOptions = [](hNUVGRB) {
    ++g_calls.load;
    return g_calls.answer;
  };
  s.FlushLog = [](hNUVGRB) {
    ++g_calls.flush;
    return g_calls.answer;
  };
  return s;
}

class DrvManagerDialog : public ::testing::Test {
 protected:
  // The Qt application must exist before any widget is made. Clearing the counters and the key
  // keeps one test's values out of the next.
  void SetUp() override {
    tv::test::QtApp();
    g_calls = Calls();
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kKey);
  }
  void Open(DrvManagerServices services) {
    dialog_ = std::make_unique<Dlg>(std::move(services));
    dialog_->OnInitDialog();
  }
  bool Checked(int id) { return tv::ui::IsDlgButtonChecked(dialog_.get(), id) == BST_CHECKED; }
  // Clicks only when the state differs, so the dialog sees a user's toggle. Qt ignores click() on
  // a disabled button, so logging has to be switched on before a box that depends on it.
  void Check(int id, bool on) {
    auto* box = tv::ui::DlgItem<QCheckBox>(dialog_.get(), id);
    if (box->isChecked() != on) box->click();
  }
  void Click(int id) { tv::ui::DlgItem<QPushButton>(dialog_.get(), id)->click(); }
  std::u16string Text(int id) { return tv::ui::GetDlgItemTextW(dialog_.get(), id); }
  bool Enabled(int id) { return tv::ui::GetDlgItem(dialog_.get(), id)->isEnabled(); }
  void SetOutput(int entry) {
    tv::ui::DlgItem<QComboBox>(dialog_.get(), Dlg::IDC_OUTPUT)->setCurrentIndex(entry);
  }

  std::vector<tv::ui::MessageBoxCall> boxes_;
  // Answers each message box with OK and keeps it for the test, so nothing waits for a user.
  // Declared after boxes_ and before dialog_: members are destroyed in reverse, so the dialog goes
  // first and the list it may still report to goes last.
  tv::ui::ScopedDialogSinks sinks_{[this](const tv::ui::MessageBoxCall& call) {
    boxes_.push_back(call);
    return IDOK;
  }};
  std::unique_ptr<Dlg> dialog_;
};

TEST_F(DrvManagerDialog, EmptyKeyShowsTheDefaultsAndApplyWritesThemInOrder) {
  Open(RecordingServices(false));
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, u"Tessaview Express card not found!!!");
  EXPECT_EQ(boxes_[0].caption, u"ERROR");
  EXPECT_EQ(boxes_[0].type & MB_ICONMASK, MB_ICONERROR);
  EXPECT_EQ(dialog_->windowTitle(), QStringLiteral("Tessaview Express Driver Manager"));

  EXPECT_FALSE(Checked(Dlg::IDC_LOGGING));
  for (const DrvEventBox& box : kDrvEventBoxes) EXPECT_FALSE(Checked(box.id)) << box.id;
  EXPECT_EQ(Text(Dlg::IDC_OUTPUT), u"Debug Console");
  EXPECT_EQ(Text(Dlg::IDC_BUFFER), u"1024");
  EXPECT_TRUE(Checked(Dlg::IDC_DELETE_OLD));
  EXPECT_FALSE(Checked(Dlg::IDC_CHANNEL1));
  EXPECT_FALSE(Checked(Dlg::IDC_CHANNEL2));
  // Logging off: the log controls are disabled, the channel boxes are not.
  for (int id : {1002, 1003, 1004, 1005, 1014, 1016, 1017, 1018, 1019})
    EXPECT_FALSE(Enabled(id)) << id;
  EXPECT_TRUE(Enabled(Dlg::IDC_CHANNEL1));
  EXPECT_TRUE(Enabled(Dlg::IDC_CHANNEL2));
  Check(Dlg::IDC_LOGGING, true);
  EXPECT_TRUE(Enabled(Dlg::IDC_BUFFER));
  EXPECT_TRUE(Enabled(1014));
  Check(Dlg::IDC_LOGGING, false);
  EXPECT_FALSE(Enabled(Dlg::IDC_BUFFER));

  Click(Dlg::IDC_APPLY);
  // Still only the box from opening: Apply without a card writes the key and reports nothing more.
  EXPECT_EQ(boxes_.size(), 1u);
  // The edit's 1024 kB becomes 1024 x 1024 = 0x100000 bytes, and the first list entry is stored as
  // 1, not 0.
  const std::vector<std::pair<std::u16string, DWORD>> expected = {
      {u"LogEnabled", 0}, {u"LogLevel", 0},       {u"LogOutput", 1},     {u"BuffSize", 0x100000},
      {u"DeleteOld", 1},  {u"IgnoreCL_RTS_0", 0}, {u"IgnoreCL_RTS_1", 0}};
  EXPECT_EQ(g_calls.writes, expected);
  std::vector<Value> stored;
  for (const auto& [name, value] : expected) stored.push_back({name, REG_DWORD, value});
  // Compares order and type as well as data, so an extra value or another type fails too.
  EXPECT_EQ(StoredValues(), stored);
  // Without a card: no driver call.
  Click(Dlg::IDC_FLUSH);
  EXPECT_EQ(g_calls.load + g_calls.flush, 0);
}

struct BufferRow {
  const char* name;
  const char16_t* text;
  bool accepted;
  DWORD bytes;  // BuffSize written when accepted
};

class BufferSizeTest : public DrvManagerDialog, public ::testing::WithParamInterface<BufferRow> {};

// The edit is a whole number of kB from 8 to 4194303, read in 64 bits, blanks
// around it allowed; anything else (no number, letters, a sign, out of range) is
// refused with the same message and nothing written.
TEST_P(BufferSizeTest, TheEditBecomesBuffSize) {
  const BufferRow& row = GetParam();
  Open(RecordingServices(true));
  tv::ui::SetDlgItemTextW(dialog_.get(), Dlg::IDC_BUFFER, row.text);
  Click(Dlg::IDC_APPLY);
  if (row.accepted) {
    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(Stored(u"BuffSize"), row.bytes);
    EXPECT_EQ(g_calls.load, 1);
  } else {
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, u"Buffer size must be from 8 to 4194303 kB");
    EXPECT_EQ(boxes_[0].caption, u"ERROR");
    EXPECT_TRUE(g_calls.writes.empty());
    EXPECT_EQ(g_calls.load, 0);
    EXPECT_EQ(Text(Dlg::IDC_BUFFER), row.text) << "the entry stays for correction";
  }
}

// The upper limit comes from the DWORD: 4194303 x 1024 = 4294966272 still fits, while 4194304 x
// 1024 is 2^32 and would wrap to 0.
INSTANTIATE_TEST_SUITE_P(
    Table, BufferSizeTest,
    ::testing::Values(
        BufferRow{"Sixty4", u"64", true, 65536}, BufferRow{"BlanksAround", u" 16\t ", true, 16384},
        BufferRow{"Smallest", u"8", true, 8192},
        BufferRow{"Largest", u"4194303", true, 4294966272u}, BufferRow{"Letters", u"abc", false, 0},
        BufferRow{"Empty", u"", false, 0}, BufferRow{"OnlyBlanks", u"  ", false, 0},
        BufferRow{"Zero", u"0", false, 0}, BufferRow{"NumberThenLetters", u"12abc", false, 0},
        BufferRow{"Plus", u"+16", false, 0}, BufferRow{"OneTooLarge", u"4194304", false, 0},
        BufferRow{"BeyondSixtyFourBits", u"99999999999999999999999", false, 0},
        BufferRow{"TooSmall", u"7", false, 0}, BufferRow{"Negative", u"-64", false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// What the controls cannot show stays as stored until the user changes that control.
TEST_F(DrvManagerDialog, ValuesTheControlsCannotShowAreKept) {
  Store(u"LogLevel", 3);     // bit 2 has no check box
  Store(u"LogOutput", 7);    // no list entry
  Store(u"BuffSize", 1500);  // not whole kB
  Open(RecordingServices(true));
  EXPECT_TRUE(Checked(1007));  // "Infomation"
  EXPECT_EQ(tv::ui::DlgItem<QComboBox>(dialog_.get(), Dlg::IDC_OUTPUT)->currentIndex(), -1);
  // 1500 / 1024 is cut to 1. That is below the 8 kB minimum, yet the Apply that follows accepts it
  // because the edit was not touched, and writes 1500 back rather than 1024.
  EXPECT_EQ(Text(Dlg::IDC_BUFFER), u"1");
  Click(Dlg::IDC_APPLY);
  EXPECT_EQ(Stored(u"LogLevel"), 3u);
  EXPECT_EQ(Stored(u"LogOutput"), 7u);
  EXPECT_EQ(Stored(u"BuffSize"), 1500u);

  Check(Dlg::IDC_LOGGING, true);
  Check(1007, false);
  Check(1005, true);  // "Errors"
  SetOutput(2);
  tv::ui::SetDlgItemTextW(dialog_.get(), Dlg::IDC_BUFFER, u"16");
  Click(Dlg::IDC_APPLY);
  EXPECT_TRUE(boxes_.empty());
  // From 3, clearing box 1007 removes 1 and box 1005 adds 0x20000; the 2 without a box stays,
  // which gives 0x20002.
  EXPECT_EQ(Stored(u"LogLevel"), 0x20002u);
  // Stored values run one above the list index, so entry 2 becomes 3.
  EXPECT_EQ(Stored(u"LogOutput"), 3u);
  EXPECT_EQ(Stored(u"BuffSize"), 16384u);
}

// A value that cannot be written is named, and the driver is not told to reload.
TEST_F(DrvManagerDialog, FailedWriteIsReportedAndNothingReloads) {
  Open(RecordingServices(true));
  // Read at the time of each write, so it can be set after the dialog is open.
  g_calls.failWrite = u"BuffSize";
  Click(Dlg::IDC_APPLY);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_NE(boxes_[0].text.find(u"BuffSize"), std::u16string::npos);
  EXPECT_EQ(boxes_[0].text.find(u"LogLevel"), std::u16string::npos);
  EXPECT_EQ(g_calls.writes.size(), 7u) << "the others are still written";
  EXPECT_EQ(g_calls.load, 0);
}

TEST_F(DrvManagerDialog, RefusedReloadAndFlushShowTheStatus) {
  Open(RecordingServices(true));
  Check(Dlg::IDC_LOGGING, true);
  // Set after opening, so only the reload by Apply and the flush get the error; each shows its own
  // box with the status in decimal.
  g_calls.answer = NUVGRB_ERR_NOT_SUPPORTED;
  Click(Dlg::IDC_APPLY);
  Click(Dlg::IDC_FLUSH);
  ASSERT_EQ(boxes_.size(), 2u);
  EXPECT_EQ(boxes_[0].text, u"Tessaview error, code=254");
  EXPECT_EQ(boxes_[1].text, u"Tessaview error, code=254");
  EXPECT_EQ(boxes_[1].caption, u"ERROR");
}

// ---- with the driver ----

std::string DriverLog() {
  std::ifstream in(tv::test::StateDir() + "/c/tv_ex.log", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class DrvManagerOnCard : public DrvManagerDialog {
 protected:
  void SetUp() override {
    DrvManagerDialog::SetUp();
    host_.Start(1);
    // A fatal failure inside Start returns only from Start, so it is checked here before the
    // dialog is opened on a card that is not there.
    if (HasFatalFailure()) return;
    Open(LinkedDrvManagerServices());
    ASSERT_TRUE(dialog_->Controller().HasCard());
  }
  void TearDown() override {
    // The dialog goes before the host stops, so it is destroyed while its card is still being
    // served.
    dialog_.reset();
    host_.Stop();
  }
  apitest::CardHost host_;
};

TEST_F(DrvManagerOnCard, AppliedFileLogStartsAndTheRingIsFlushed) {
  Check(Dlg::IDC_LOGGING, true);
  SetOutput(1);  // "File"
  Check(1005, true);
  Click(Dlg::IDC_APPLY);
  EXPECT_TRUE(boxes_.empty());
  // An error for the log: a serial request from a handle number nobody was given.
  const auto paths = tv::test::InterfacePaths(TVEX_GUID_DEVINTERFACE_TVEX);
  ASSERT_EQ(paths.size(), 1u);
  HANDLE device = CreateFileW(paths[0].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  _TVExIoctlHeader header = {0, 12345};
  BYTE reply[8] = {};
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(device, TVEXCTL_UART_GET_RX_COUNT, &header, TVEX_HEADER_SIZE, reply,
                               sizeof reply, &returned, nullptr));
  CloseHandle(device);
  // Polled, as the log may reach the file after the request has returned. The rfind from position
  // 0 requires the start line to open the file; the error may stand anywhere.
  EXPECT_TRUE(tv::test::WaitFor([] {
    const std::string log = DriverLog();
    return log.rfind("ZntKM_Log: Logging stated at: ", 0) == 0 &&
           log.find("TVEx_ERR: ") != std::string::npos;
  })) << DriverLog();

  SetOutput(2);  // "Memory buffer"
  Click(Dlg::IDC_APPLY);
  // With the output now the memory buffer, the flush is what puts the marker awaited below into
  // the file.
  Click(Dlg::IDC_FLUSH);
  EXPECT_TRUE(boxes_.empty());
  EXPECT_TRUE(tv::test::WaitFor([] {
    return DriverLog().find("ZntKM_Log: Flushing stated at: ") != std::string::npos;
  })) << DriverLog();
}

}  // namespace
