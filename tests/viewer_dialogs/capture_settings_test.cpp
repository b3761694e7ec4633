// Capture settings: the option record's file-name operations, the "Settings"
// profile (layout, first start, values that cannot be used), the settings window's
// control states and notifications, and the single-frame and series option
// dialogs' accept rules.
#include <windows.h>

#include <QAbstractButton>
#include <QApplication>
#include <QGridLayout>
#include <QLineEdit>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <cstring>

#include "core/CaptureProfile.h"
#include "dialogs/CaptureOptionsDlg.h"
#include "dialogs/CaptureSettingsDlg.h"
#include "resource.h"
#include "ui/controls.h"
#include "viewer_fixture.h"
#include "win32/shell.h"

namespace viewertest {
namespace {

using viewer::tagCaptureOptions;

// The viewer's profile root, which ReadCaptureProfile takes as it is. The capture values lie one
// level down, under "Settings", and Path() adds that part.
constexpr char16_t kRoot[] = u"Software\\Zentak\\Tessaview Express";

// Reads up to the first zero, so the field must hold a terminator; whatever lies behind it is not
// compared.
std::u16string Name(const WCHAR* field) {
  return std::u16string(field);
}

// Clears the whole field before copying, so no tail of a longer old name is left for the tests
// that compare raw bytes. The value must be shorter than the field, which leaves at least one zero
// as its terminator.
void SetName(WCHAR (&field)[viewer::kCaptureNameChars], const std::u16string& value) {
  std::fill(std::begin(field), std::end(field), u'\0');
  std::copy(value.begin(), value.end(), field);
}

// ---------------------------------------------------------------------------
// The record's operations.

struct ExtensionCase {
  const char* name;
  const char16_t* file;
  // Either an option dialog or a save type. 122, 1006 and 1007 take the extension from the image
  // type, 123 and 1008 give "avi" whatever the image type is, and 119 stands for an id that has no
  // extension.
  int id;
  // 1000 is bmp, 1001 jpg, 1002 tif and 1003 raw; 999 lies outside them.
  int imageType;
  const char16_t* expected;
};

const ExtensionCase kExtensionCases[] = {
    // The '.' lies in a folder name: nothing is cut.
    {"DotInWindowsFolder", u"C:\\data.old\\frame", 122, 1001, u"C:\\data.old\\frame.jpg"},
    {"DotInPosixFolder", u"/data.old/frame", 1006, 1001, u"/data.old/frame.jpg"},
    {"ReplacesExtension", u"shot.bmp", 122, 1002, u"shot.tif"},
    {"SeriesByImageType", u"/cap/run.bmp", 1007, 1003, u"/cap/run.raw"},
    {"AviDialog", u"/x/clip.bmp", 123, 1000, u"/x/clip.avi"},
    {"AviSaveType", u"/x/clip", 1008, 1000, u"/x/clip.avi"},
    // No extension to give: the old one is still cut.
    {"UnknownImageType", u"/x/shot.bmp", 122, 999, u"/x/shot"},
    {"OtherId", u"/x/shot.bmp", 119, 1000, u"/x/shot"},
};

class SetFileExtension : public ::testing::TestWithParam<ExtensionCase> {};

// The call succeeds even when there is no extension to give: success means the result fits the
// capacity of 260 characters, not that an extension was added.
TEST_P(SetFileExtension, GivesTheExtensionOfTheMode) {
  tagCaptureOptions r{};
  SetName(r.FileName, GetParam().file);
  EXPECT_TRUE(r.SetFileExtension(260, GetParam().id, GetParam().imageType));
  EXPECT_EQ(Name(r.FileName), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SetFileExtension, ::testing::ValuesIn(kExtensionCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct IncrementCase {
  const char* name;
  const char16_t* file;
  const char16_t* expected;
};

// The number is the run of digits at the end of the base, just before the extension. It keeps its
// width while it can (007 becomes 008), grows when it must (99 becomes 100) and starts at 1 when
// there is none.
const IncrementCase kIncrementCases[] = {
    {"KeepsZeroPadding", u"C:\\cap\\img007.bmp", u"C:\\cap\\img008.bmp"},
    {"GrowsADigit", u"C:\\cap\\img99.bmp", u"C:\\cap\\img100.bmp"},
    {"FolderGetsANumber", u"C:\\cap\\series", u"C:\\cap\\series1"},
    {"PosixFolder", u"/cap/series", u"/cap/series1"},
    // The '.' of a folder is no extension, whichever separator came before it.
    {"DotInPosixFolder", u"/cap.d/series", u"/cap.d/series1"},
    {"DotInMixedFolder", u"C:\\x/cap.d\\series", u"C:\\x/cap.d\\series1"},
    {"FirstSingleFrame", u"tessaview.bmp", u"tessaview1.bmp"},
    {"AllDigits", u"/a/0009.raw", u"/a/0010.raw"},
    // More digits than any integer holds: still the next number.
    {"LongNumber", u"x99999999999999999999.raw", u"x100000000000000000000.raw"},
};

class IncrementFileNumber : public ::testing::TestWithParam<IncrementCase> {};

TEST_P(IncrementFileNumber, RenumbersTheBase) {
  tagCaptureOptions r{};
  SetName(r.FileName, GetParam().file);
  EXPECT_TRUE(r.IncrementFileNumber(260));
  EXPECT_EQ(Name(r.FileName), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, IncrementFileNumber, ::testing::ValuesIn(kIncrementCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A name of 259 characters fills a field of 260 with its terminator, so neither one more digit nor
// ".bmp" has room. Both operations must find that out before they touch the field, because the
// caller goes on using the old name after a refusal.
TEST(CaptureRecord, NamesThatWouldNotFitAreRefusedUnchanged) {
  tagCaptureOptions r{};
  const std::u16string full = u"/" + std::u16string(258, u'a');  // 259 characters
  SetName(r.FileName, full);
  EXPECT_FALSE(r.IncrementFileNumber(260));
  EXPECT_FALSE(r.SetFileExtension(260, 1006, 1000));
  EXPECT_EQ(Name(r.FileName), full);
  // A smaller capacity counts too.
  SetName(r.FileName, u"/x/a9");
  // "/x/a10" has 6 characters and needs 7 places with its terminator, so a capacity of 6 is
  // refused and 7 is just enough.
  EXPECT_FALSE(r.IncrementFileNumber(6));
  EXPECT_TRUE(r.IncrementFileNumber(7));
  EXPECT_EQ(Name(r.FileName), u"/x/a10");
}

// The first case is 3600 + 120 + 3 = 3723 seconds. The fourth part adds nothing: with 7 in it the
// second case is still exactly 86399 seconds.
TEST(CaptureRecord, TimeInMilliseconds) {
  EXPECT_EQ((viewer::tagCaptureTime{1, 2, 3, 0}.Milliseconds()), 3723000);
  EXPECT_EQ((viewer::tagCaptureTime{23, 59, 59, 7}.Milliseconds()), 86399000);
}

struct FitCase {
  const char* name;
  int saveType;
  size_t length;  // of FileName
  // For a series, 1053 names the files by date and time and 1054 by number; 1000 is no naming at
  // all and is refused whatever the length.
  int append;
  // 0 means no limit, which makes room for a ten-digit number necessary; a limit of 100 needs just
  // the two digits of 99.
  int totalLimit;
  bool fits;
};

// MAX_PATH - 1 = 259 characters for every name a run gives, and the renumbered
// FileName after it.
const FitCase kFitCases[] = {
    // "<name>" -> "<name>.bmp"; 255 + 4 = 259.
    {"SingleWithExtension", 1006, 255, 0, 0, true},
    {"SingleOneOver", 1006, 256, 0, 0, false},
    {"AviWithExtension", 1008, 255, 0, 0, true},
    // "<folder>/yyyymmddhhmmssmmm_4294967295.bmp": 1 + 17 + 11 + 4 = 33.
    {"SeriesDateTime", 1007, 226, 1053, 0, true},
    {"SeriesDateTimeOver", 1007, 227, 1053, 0, false},
    // Numbers run past 2 digits without a total limit: up to 10 digits.
    {"SeriesNumbers", 1007, 244, 1054, 0, true},
    {"SeriesNumbersOver", 1007, 245, 1054, 0, false},
    // With 100 frames the last number is 99: "<folder>/99.bmp".
    {"SeriesLimitedNumbers", 1007, 252, 1054, 100, true},
    {"SeriesUnknownNaming", 1007, 10, 1000, 0, false},
    {"UnknownSaveType", 1005, 10, 1053, 0, false},
};

class FileNameFits : public ::testing::TestWithParam<FitCase> {};

TEST_P(FileNameFits, AgreesWithTheLongestName) {
  tagCaptureOptions r{};
  // The slash counts towards the length, so exactly length characters are stored. With image type
  // 1000 the extension added to them is ".bmp", 4 characters.
  SetName(r.FileName, u"/" + std::u16string(GetParam().length - 1, u'n'));
  r.ImageType = 1000;
  r.AppendFileName = GetParam().append;
  r.TotalLimitDisk = GetParam().totalLimit;
  // A BOOL is true for any value but 0, so it is turned into a bool before it is compared.
  EXPECT_EQ(r.FileNameFits(GetParam().saveType) != FALSE, GetParam().fits);
}

INSTANTIATE_TEST_SUITE_P(Cases, FileNameFits, ::testing::ValuesIn(kFitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The profile.

struct StoredValue {
  std::u16string name;
  DWORD type;
  // The bytes exactly as stored, including a string's terminator if it was written with one; the
  // layout tests depend on this.
  std::vector<BYTE> data;
};

// Adds a clean capture profile to the viewer fixture, with helpers that write and read raw
// registry values. Going round the viewer's own profile code lets a test plant values that code
// would not write and check the stored layout byte by byte.
class CaptureProfileTest : public ViewerTest {
 protected:
  void SetUp() override {
    ViewerTest::SetUp();
    // The registry lasts as long as the process, and the base set-up clears only the window
    // placements, so capture settings left by an earlier test have to go here.
    ForgetCaptureSettings();
    WCHAR path[MAX_PATH] = {};
    // Asked for after the base set-up has pointed HOME at a private folder. The create flag makes
    // the folder if it does not exist yet, so the call has a path to give.
    ASSERT_EQ(
        SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY | CSIDL_FLAG_CREATE, nullptr, 0, path),
        S_OK);
    desktop_ = path;
  }

  // A null subkey means "Settings" itself, which holds the values shared by the modes; each mode's
  // record has a subkey of its own.
  static std::u16string Path(const char16_t* subkey) {
    std::u16string p = std::u16string(kRoot) + u"\\Settings";
    if (subkey) p += std::u16string(u"\\") + subkey;
    return p;
  }

  // Creates the key when needed and stores the bytes untouched. The size is in bytes and counts a
  // string's terminator only if the caller includes it, which is how a test plants an unterminated
  // string.
  static void Store(const char16_t* subkey, const char16_t* name, DWORD type, const void* data,
                    DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, Path(subkey).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  // Takes an int so that negative values can be planted: -1 is stored as the four bytes FF FF FF
  // FF.
  static void StoreDword(const char16_t* subkey, const char16_t* name, int value) {
    Store(subkey, name, REG_DWORD, &value, 4);
  }

  // Every value of the key in the order it holds them.
  static std::vector<StoredValue> Values(const char16_t* subkey) {
    // A key that does not exist gives an empty list, the same as a key without values, so callers
    // assert the count before they index.
    std::vector<StoredValue> out;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, Path(subkey).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      return out;
    for (DWORD i = 0;; ++i) {
      // The buffers and their sizes belong inside the loop: each call overwrites the sizes with
      // the lengths it found, and the next value needs the full room again. The loop ends at the
      // first call that fails, normally because the values have run out.
      WCHAR name[256];
      DWORD nameChars = 256, type = 0;
      BYTE data[1024];
      DWORD size = sizeof data;
      if (RegEnumValueW(key, i, name, &nameChars, nullptr, &type, data, &size) != ERROR_SUCCESS)
        break;
      out.push_back({std::u16string(name, nameChars), type, std::vector<BYTE>(data, data + size)});
    }
    RegCloseKey(key);
    return out;
  }
  // The result points into the vector passed in, so that vector must be kept in a variable for as
  // long as the pointer is used. A missing name gives null.
  static const StoredValue* Find(const std::vector<StoredValue>& values, const char16_t* name) {
    for (const auto& v : values)
      if (v.name == name) return &v;
    return nullptr;
  }

  std::u16string desktop_;
};

// Receives the window's notifications and notes "Start Capture" at each.
class Owner : public tv::ui::MessageWindow<QWidget> {
 public:
  struct Note {
    int id;
    int code;
    // The button's state at the moment of the notification, not after it, so a test can tell that
    // the button had already changed when the owner was told.
    UINT startChecked;
  };
  std::vector<Note> notes;
  // Set by the fixture once the dialog object exists; while it is null, a note records 0 for the
  // button.
  QWidget* window = nullptr;

 protected:
  BOOL OnCommand(WPARAM wParam, LPARAM) override {
    notes.push_back(
        {LOWORD(wParam), HIWORD(wParam), window ? tv::ui::IsDlgButtonChecked(window, 1012) : 0u});
    return TRUE;
  }
};

class CaptureSettingsTest : public CaptureProfileTest {
 protected:
  // Called by each test rather than in SetUp, because the window reads the profile when it is
  // created and stored values have to be in place by then. The owner learns of the window before
  // creation starts, so a notification sent meanwhile would read the right button.
  CCaptureSettingsDlg& Create() {
    dlg_ = std::make_unique<CCaptureSettingsDlg>();
    owner_.window = dlg_.get();
    EXPECT_TRUE(dlg_->Create(&owner_));
    return *dlg_;
  }
  // Goes through the button itself, so the dialog's handler runs as for a user's click. A disabled
  // button ignores it.
  void Click(int id) { tv::ui::DlgItem<QAbstractButton>(dlg_.get(), id)->click(); }
  bool Enabled(int id) { return tv::ui::GetDlgItem(dlg_.get(), id)->isEnabled(); }

  // Declared before dlg_ so that it is destroyed after the window that notifies it.
  Owner owner_;
  std::unique_ptr<CCaptureSettingsDlg> dlg_;
};

// With an empty profile the window starts on BMP (1000) and single frames (1006). Its current
// options point at the dialog's own single-frame record, not at a copy. The file names come from
// the private desktop folder, while the series gets a folder name without extension.
TEST_F(CaptureSettingsTest, FirstStartDefaults) {
  CCaptureSettingsDlg& dlg = Create();
  EXPECT_EQ(dlg.m_nImageType, 1000);
  EXPECT_EQ(dlg.m_nSaveType, 1006);
  EXPECT_EQ(dlg.m_nJPGQuality, 0);
  EXPECT_EQ(dlg.m_pOptions, &dlg.m_SingleOptions);
  EXPECT_EQ(Name(dlg.m_SingleOptions.FileName), desktop_ + u"/tessaview.bmp");
  EXPECT_EQ(Name(dlg.m_SeriesOptions.FileName), desktop_ + u"/Tessaview");
  EXPECT_EQ(dlg.m_SeriesOptions.AppendFileName, 1053);
  EXPECT_EQ(dlg.m_SeriesOptions.Event, 1084);
  EXPECT_EQ(Name(dlg.m_AVIOptions.FileName), desktop_ + u"/tessaview.avi");
  EXPECT_EQ(dlg.m_AVIOptions.FPS, 30.0);
  EXPECT_EQ(dlg.m_SingleOptions.ImageType, 1000);
  EXPECT_EQ(dlg.m_SeriesOptions.ImageType, 1000);
  EXPECT_EQ(tv::ui::IsDlgButtonChecked(&dlg, 1000), BST_CHECKED);
  EXPECT_EQ(tv::ui::IsDlgButtonChecked(&dlg, 1006), BST_CHECKED);
  // BMP: no quality, no normalising; only the single-frame options.
  EXPECT_FALSE(Enabled(1005));
  EXPECT_FALSE(Enabled(1004));
  EXPECT_TRUE(Enabled(1009));
  EXPECT_FALSE(Enabled(1010));
  EXPECT_FALSE(Enabled(1011));
  EXPECT_TRUE(tv::ui::GetDlgItem(&dlg, 1169)->isHidden());
  // The progress control is disabled as well as hidden until EnableSettings(FALSE) brings it up.
  EXPECT_FALSE(Enabled(1169));
  EXPECT_EQ(tv::ui::GetDlgItemTextW(&dlg, 1012), u"Start Capture");
}

// The stored normalising flag is the one value not taken over at start, although the TIFF type
// stored beside it makes the box available. The image type and the save type are taken, so the
// window opens on the series options.
TEST_F(CaptureSettingsTest, StoredNormalizeStillStartsUnchecked) {
  StoreDword(nullptr, u"NormalizedImage", 1);
  StoreDword(nullptr, u"ImageType", 1002);
  StoreDword(nullptr, u"SaveType", 1007);
  // A window never created read nothing and so overwrites nothing.
  CCaptureSettingsDlg().SaveSettings();
  // Still the three values planted above; a real save writes four, adding the JPEG quality.
  EXPECT_EQ(Values(nullptr).size(), 3u);
  CCaptureSettingsDlg& dlg = Create();
  EXPECT_FALSE(dlg.m_bNormalize);
  EXPECT_EQ(tv::ui::IsDlgButtonChecked(&dlg, 1004), BST_UNCHECKED);
  EXPECT_TRUE(Enabled(1004));
  EXPECT_EQ(dlg.m_pOptions, &dlg.m_SeriesOptions);
  EXPECT_EQ(dlg.m_SeriesOptions.ImageType, 1002);
  // The image type is handed to the single-frame and series records only; the AVI record keeps 0.
  EXPECT_EQ(dlg.m_AVIOptions.ImageType, 0);
  EXPECT_TRUE(Enabled(1010));
  EXPECT_FALSE(Enabled(1009));
}

// One stored value each that a run could not use; the field keeps its default.
struct BadValueCase {
  const char* name;
  const char16_t* subkey;
  const char16_t* value;
  // Just outside the usable range in several rows: image types end at 1003 and save types at 1008,
  // so 1004 and 1009 are the first ones beyond.
  int stored;
};

const BadValueCase kBadValues[] = {
    {"ImageType", nullptr, u"ImageType", 1004},
    {"ImageTypeNegative", nullptr, u"ImageType", -1},
    {"SaveType", nullptr, u"SaveType", 1009},
    {"JPGQuality", nullptr, u"JPGQuality", 11},
    {"JPGQualityNegative", nullptr, u"JPGQuality", -3},
    {"SinglePosition", u"SingleFrame", u"Position", 6},
    {"SeriesPosition", u"MultipleFrame", u"Position", -1},
    {"AviPosition", u"AVI", u"Position", 100},
    {"SeriesNaming", u"MultipleFrame", u"AppendFileName", 1059},
};

class CaptureProfileBadValue : public CaptureProfileTest,
                               public ::testing::WithParamInterface<BadValueCase> {};

// Just one value is stored per case but every field is checked, so a bad value must neither be
// taken nor upset its neighbours.
TEST_P(CaptureProfileBadValue, FallsBackToTheDefault) {
  StoreDword(GetParam().subkey, GetParam().value, GetParam().stored);
  viewer::CaptureFormat format;
  tagCaptureOptions single{}, series{}, avi{};
  // The defaults go in before the profile is read, because reading replaces only the fields for
  // which it finds a usable value. What it rejects simply stays as it was.
  viewer::DefaultCaptureRecords(desktop_, &single, &series, &avi);
  viewer::ReadCaptureProfile(kRoot, &format, &single, &series, &avi);
  EXPECT_EQ(format.imageType, 1000);
  EXPECT_EQ(format.saveType, 1006);
  EXPECT_EQ(format.jpgQuality, 0);
  EXPECT_EQ(single.Position, 0);
  EXPECT_EQ(series.Position, 0);
  EXPECT_EQ(avi.Position, 0);
  EXPECT_EQ(series.AppendFileName, 1053);
}

INSTANTIATE_TEST_SUITE_P(Cases, CaptureProfileBadValue, ::testing::ValuesIn(kBadValues),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureProfileTest, StoredStringsAreAlwaysTerminated) {
  tagCaptureOptions single{}, series{}, avi{};
  viewer::DefaultCaptureRecords(desktop_, &single, &series, &avi);
  // Copied before reading, since the read works on the same record and the comparison below needs
  // the name it held before.
  const std::u16string seriesDefault = Name(series.FileName);
  // Stored without its terminator, over a longer default: read as exactly "abc".
  Store(u"SingleFrame", u"FileName", REG_SZ, u"abc", 6);
  // 260 characters and no room for a terminator: not taken.
  const std::u16string full(260, u'x');
  // 520 bytes fill the field of 260 characters to the last place, so taking them would leave no
  // terminator.
  Store(u"MultipleFrame", u"FileName", REG_SZ, full.data(), 520);
  // Larger than the field: not taken.
  const std::u16string longer(300, u'y');
  Store(u"AVI", u"Message", REG_SZ, longer.data(), DWORD(longer.size() * 2 + 2));
  // A marker: the text can survive only if the read left the field alone.
  SetName(avi.Message, u"kept");
  viewer::CaptureFormat format;
  viewer::ReadCaptureProfile(kRoot, &format, &single, &series, &avi);
  EXPECT_EQ(Name(single.FileName), u"abc");
  EXPECT_EQ(Name(series.FileName), seriesDefault);
  EXPECT_EQ(Name(avi.Message), u"kept");
}

// Saving writes the shared values and the subkey of the chosen mode, here the series. The other
// two subkeys get one value each beforehand, so any rewriting would show as extra values or
// changed sizes.
TEST_F(CaptureSettingsTest, SavingSeriesRewritesOnlyItsSubkey) {
  // 16 characters and the terminator at 2 bytes each: 34.
  Store(u"SingleFrame", u"FileName", REG_SZ, u"/keep/single.bmp", 34);
  StoreDword(u"AVI", u"LimitDisk", 77);
  CCaptureSettingsDlg& dlg = Create();
  // JPEG first, then the series mode. The mode decides which record and which subkey SaveSettings
  // writes.
  Click(1001);
  Click(1007);
  // A reference to the dialog's own record, so the values set here are the ones that are saved.
  tagCaptureOptions& r = dlg.m_SeriesOptions;
  SetName(r.FileName, u"/cap/run");
  r.AppendFileName = 1055;
  r.Event = 1097;
  r.captEvery = {0, 0, 10, 0};
  r.LimitTime = {0, 0, 2, 0};
  r.LimitDisk = 3;
  r.TotalLimitTime = {1, 0, 0, 0};
  r.TotalLimitDisk = 50;
  r.BufferFrames = 1;
  r.FreezeLive = 0;
  SetName(r.Message, u"hi");
  r.InsertMessage = 1;
  r.Position = 5;
  dlg.SaveSettings();

  const auto settings = Values(nullptr);
  // Fatal, because the loop below indexes four entries. The order counts too: values are listed in
  // the order the key holds them.
  ASSERT_EQ(settings.size(), 4u);
  const char16_t* settingsNames[] = {u"ImageType", u"JPGQuality", u"SaveType", u"NormalizedImage"};
  const int settingsValues[] = {1001, 0, 1007, 0};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(settings[i].name, settingsNames[i]);
    EXPECT_EQ(settings[i].type, REG_DWORD);
    ASSERT_EQ(settings[i].data.size(), 4u);
    int v = 0;
    std::memcpy(&v, settings[i].data.data(), 4);
    EXPECT_EQ(v, settingsValues[i]) << i;
  }

  struct Expect {
    const char16_t* name;
    DWORD type;
    size_t size;
  };
  // Names, types, sizes and order as stored. The strings include their terminator, so "/cap/run"
  // takes 9 x 2 = 18 bytes and "hi" takes 6. A time is four 16-bit parts, 8 bytes in all. Two of
  // the flags are kept as binary although they are as long as a DWORD, so a change of type there
  // would break the layout.
  const Expect layout[] = {{u"FileName", REG_SZ, 18},
                           {u"AppendFileName", REG_DWORD, 4},
                           {u"Event", REG_DWORD, 4},
                           {u"captEvery", REG_BINARY, 8},
                           {u"LimitTime", REG_BINARY, 8},
                           {u"LimitDisk", REG_DWORD, 4},
                           {u"TotalLimitTime", REG_BINARY, 8},
                           {u"TotalLimitDisk", REG_DWORD, 4},
                           {u"BufferFrames", REG_BINARY, 4},
                           {u"FreezeLive", REG_BINARY, 4},
                           {u"Message", REG_SZ, 6},
                           {u"InsertDate", REG_DWORD, 4},
                           {u"InsertMessage", REG_DWORD, 4},
                           {u"InsertTimestamp", REG_DWORD, 4},
                           {u"Position", REG_DWORD, 4}};
  const auto series = Values(u"MultipleFrame");
  ASSERT_EQ(series.size(), std::size(layout));
  for (size_t i = 0; i < std::size(layout); ++i) {
    EXPECT_EQ(series[i].name, layout[i].name) << i;
    EXPECT_EQ(series[i].type, layout[i].type) << i;
    EXPECT_EQ(series[i].data.size(), layout[i].size) << i;
  }
  // Hours, minutes, seconds and a fourth part, low byte first: the 10 seconds begin at byte 4.
  const BYTE captEvery[8] = {0, 0, 0, 0, 10, 0, 0, 0};
  EXPECT_EQ(Find(series, u"captEvery")->data, std::vector<BYTE>(captEvery, captEvery + 8));
  const BYTE fileName[] = {'/', 0, 'c', 0, 'a', 0, 'p', 0, '/', 0, 'r', 0, 'u', 0, 'n', 0, 0, 0};
  EXPECT_EQ(Find(series, u"FileName")->data, std::vector<BYTE>(fileName, fileName + 18));

  // The other modes' subkeys are as they were.
  const auto single = Values(u"SingleFrame");
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].data.size(), 34u);
  const auto avi = Values(u"AVI");
  ASSERT_EQ(avi.size(), 1u);
  EXPECT_EQ(avi[0].name, u"LimitDisk");

  // Read back by the next start.
  tagCaptureOptions s{}, m{}, a{};
  viewer::CaptureFormat format;
  viewer::ReadCaptureProfile(kRoot, &format, &s, &m, &a);
  // Compares raw bytes up to FPS, because a series stores neither the frame rate nor the
  // compressor fields. The bytes behind the names' terminators count as well; they match because
  // SetName cleared the longer default name and the record read into started as zeros.
  EXPECT_EQ(0, std::memcmp(&m, &r, offsetof(tagCaptureOptions, FPS)));
  EXPECT_EQ(m.captEvery.seconds, 10);
  EXPECT_EQ(m.TotalLimitTime.hours, 1);
  EXPECT_EQ(m.TotalLimitDisk, 50);
  EXPECT_EQ(m.BufferFrames, 1);
  EXPECT_EQ(format.saveType, 1007);
}

// Two values are stored in an unusual form that must be kept for profiles to stay readable. The
// value called CompressorFlags holds the compressor's name as a string, and the real flags are not
// stored at all. FPS is typed as a DWORD but carries the 8 bytes of a double.
TEST_F(CaptureSettingsTest, AviCompressorNameTravelsInCompressorFlags) {
  CCaptureSettingsDlg& dlg = Create();
  Click(1008);
  tagCaptureOptions& r = dlg.m_AVIOptions;
  r.FPS = 12.5;
  r.CompressorFlags = 0x1234;
  r.CompressorQuality = 7500;
  SetName(r.CompressorName, u"Motion JPEG");
  r.TotalLimitDisk = 40;
  dlg.SaveSettings();

  const auto avi = Values(u"AVI");
  const char16_t* order[] = {u"FileName",           u"FPS",
                             u"CompressorType",     u"CompressorHandler",
                             u"CompressorKeyFrame", u"CompressorQuality",
                             u"CompressorFlags",    u"Event",
                             u"LimitDisk",          u"BufferFrames",
                             u"FreezeLive",         u"Message",
                             u"InsertDate",         u"InsertMessage",
                             u"InsertTimestamp",    u"Position"};
  ASSERT_EQ(avi.size(), std::size(order));
  for (size_t i = 0; i < std::size(order); ++i) EXPECT_EQ(avi[i].name, order[i]) << i;
  const StoredValue* fps = Find(avi, u"FPS");
  EXPECT_EQ(fps->type, REG_DWORD);
  // Fatal, since the copy below reads 8 bytes whatever the stored size is.
  ASSERT_EQ(fps->data.size(), 8u);
  double stored = 0;
  std::memcpy(&stored, fps->data.data(), 8);
  EXPECT_EQ(stored, 12.5);
  const StoredValue* flags = Find(avi, u"CompressorFlags");
  EXPECT_EQ(flags->type, REG_SZ);
  // The whole field of 260 characters is written, zeros included, not just "Motion JPEG" and its
  // terminator.
  ASSERT_EQ(flags->data.size(), 520u);
  EXPECT_EQ(0, std::memcmp(flags->data.data(), r.CompressorName, 520));

  // Reading back: the name returns, the flags keep what the record held.
  tagCaptureOptions s{}, m{}, a{};
  // A marker to show that reading the string stored under this name does not reach the numeric
  // flags.
  a.CompressorFlags = 99;
  viewer::CaptureFormat format;
  viewer::ReadCaptureProfile(kRoot, &format, &s, &m, &a);
  EXPECT_EQ(Name(a.CompressorName), u"Motion JPEG");
  EXPECT_EQ(a.CompressorFlags, 99u);
  EXPECT_EQ(a.CompressorQuality, 7500u);
  EXPECT_EQ(a.FPS, 12.5);
  // The frame limit is not stored: no limit after a restart.
  EXPECT_EQ(a.TotalLimitDisk, 0);
}

// ---------------------------------------------------------------------------
// The window.

TEST_F(CaptureSettingsTest, CapturingLeavesOnlyStartCaptureEnabled) {
  CCaptureSettingsDlg& dlg = Create();
  Click(1012);
  ASSERT_EQ(owner_.notes.size(), 1u);
  // 112 is the settings window's own id, not the button's; the code says which action it was.
  EXPECT_EQ(owner_.notes[0].id, 112);
  EXPECT_EQ(owner_.notes[0].code, CAPSETTINGS_NOTIFY_STARTSTOP);
  // The button is already down when the owner is told, so the owner can read from it whether to
  // start or to stop.
  EXPECT_EQ(owner_.notes[0].startChecked, BST_CHECKED);
  EXPECT_TRUE(dlg.IsCapturing());
  for (int id : {1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010, 1011})
    EXPECT_FALSE(Enabled(id)) << id;
  EXPECT_TRUE(Enabled(1012));
  EXPECT_EQ(tv::ui::GetDlgItemTextW(&dlg, 1012), u"Stop Capture");

  // The same code is sent for stopping; only the button's state differs. Afterwards the controls
  // follow the format and mode again, so the JPEG quality and the series options stay disabled for
  // BMP and single frames.
  Click(1012);
  ASSERT_EQ(owner_.notes.size(), 2u);
  EXPECT_EQ(owner_.notes[1].code, CAPSETTINGS_NOTIFY_STARTSTOP);
  EXPECT_EQ(owner_.notes[1].startChecked, BST_UNCHECKED);
  EXPECT_FALSE(dlg.IsCapturing());
  // Back to the rules of BMP and single frames.
  EXPECT_TRUE(Enabled(1000));
  EXPECT_TRUE(Enabled(1009));
  EXPECT_FALSE(Enabled(1010));
  EXPECT_FALSE(Enabled(1005));
  EXPECT_EQ(tv::ui::GetDlgItemTextW(&dlg, 1012), u"Start Capture");

  // The frame's own start and stop tell nobody.
  dlg.SetCapturing(TRUE);
  EXPECT_EQ(tv::ui::IsDlgButtonChecked(&dlg, 1012), BST_CHECKED);
  EXPECT_FALSE(Enabled(1007));
  dlg.SetCapturing(FALSE);
  EXPECT_TRUE(Enabled(1007));
  // Still the two notes from the clicks. SetCapturing changes the button and the controls
  // silently, otherwise the frame would be told about a start it made itself.
  EXPECT_EQ(owner_.notes.size(), 2u);
}

TEST_F(CaptureSettingsTest, FlushingShowsTheProgressForm) {
  CCaptureSettingsDlg& dlg = Create();
  // TIFF rather than the default, so that EnableSettings(TRUE) has to work the states out again:
  // Normalize comes back enabled, which BMP would not allow.
  Click(1002);
  dlg.EnableSettings(FALSE);
  EXPECT_FALSE(tv::ui::GetDlgItem(&dlg, 1169)->isHidden());
  EXPECT_FALSE(tv::ui::GetDlgItem(&dlg, 1170)->isHidden());
  EXPECT_TRUE(Enabled(1169));
  EXPECT_TRUE(tv::ui::GetDlgItem(&dlg, 1012)->isHidden());
  // One control from each group: format, normalising, mode and options.
  for (int id : {1000, 1004, 1006, 1009}) EXPECT_FALSE(Enabled(id)) << id;
  dlg.EnableSettings(TRUE);
  EXPECT_TRUE(tv::ui::GetDlgItem(&dlg, 1169)->isHidden());
  EXPECT_FALSE(Enabled(1169));
  EXPECT_FALSE(tv::ui::GetDlgItem(&dlg, 1012)->isHidden());
  // TIFF: "Normalize" on, quality off; single frames only.
  EXPECT_TRUE(Enabled(1004));
  EXPECT_FALSE(Enabled(1005));
  EXPECT_TRUE(Enabled(1009));
  EXPECT_FALSE(Enabled(1011));
}

// The saving progress comes and goes without the window growing.
TEST_F(CaptureSettingsTest, ProgressFormKeepsTheWindowSize) {
  CCaptureSettingsDlg& dlg = Create();
  dlg.show();
  // Layout changes are queued as events, so they have to be processed before a size can be
  // trusted, here and after each switch below.
  QCoreApplication::processEvents();
  const QSize size = dlg.size();
  // Repeated because growth of a few pixels per switch would add up.
  for (int i = 0; i < 3; ++i) {
    dlg.EnableSettings(FALSE);
    QCoreApplication::processEvents();
    EXPECT_EQ(dlg.size(), size) << "progress shown " << i;
    dlg.EnableSettings(TRUE);
    QCoreApplication::processEvents();
    EXPECT_EQ(dlg.size(), size) << "progress hidden " << i;
  }
}

TEST_F(CaptureSettingsTest, FormatAndQualityControls) {
  StoreDword(nullptr, u"JPGQuality", 4);
  CCaptureSettingsDlg& dlg = Create();
  auto* bar = tv::ui::DlgItem<QSlider>(&dlg, 1005);
  EXPECT_EQ(bar->value(), 4);
  Click(1001);
  EXPECT_EQ(dlg.m_nImageType, 1001);
  EXPECT_EQ(dlg.m_SingleOptions.ImageType, 1001);
  EXPECT_EQ(dlg.m_SeriesOptions.ImageType, 1001);
  EXPECT_EQ(dlg.m_AVIOptions.ImageType, 0);
  EXPECT_TRUE(Enabled(1005));
  EXPECT_FALSE(Enabled(1004));
  // Moves the slider as the user's key would, from the stored 4 to 5, and the dialog's own value
  // has to follow.
  bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
  EXPECT_EQ(dlg.m_nJPGQuality, 5);
  // Raw is one of the formats that allow normalising, so the box is enabled and each click turns
  // the value over.
  Click(1003);
  Click(1004);
  EXPECT_TRUE(dlg.m_bNormalize);
  Click(1004);
  EXPECT_FALSE(dlg.m_bNormalize);
}

TEST_F(CaptureSettingsTest, AcceptedOptionsAreCopiedSavedAndAnnounced) {
  CCaptureSettingsDlg& dlg = Create();
  Click(1007);
  bool shown = false;
  // Queued before the click, because Click(1010) runs the modal dialog and returns only when it
  // has closed. The timer fires inside that modal loop and acts as the user. All the locals it
  // captures live until the click has returned.
  QTimer::singleShot(0, [&] {
    auto* d = dynamic_cast<CMultipleFrameOpts*>(QApplication::activeModalWidget());
    ASSERT_NE(d, nullptr);
    shown = true;
    tv::ui::SetDlgItemTextW(d, 1051, u"/cap/elsewhere");
    tv::ui::DlgItem<QAbstractButton>(d, 1056)->click();
    d->accept();
  });
  Click(1010);
  // Without this the test could go on although the dialog never opened and nothing was typed.
  ASSERT_TRUE(shown);
  EXPECT_EQ(Name(dlg.m_SeriesOptions.FileName), u"/cap/elsewhere");
  EXPECT_EQ(dlg.m_SeriesOptions.AppendFileName, 1056);
  // Accepting sends one notification with the options code. Choosing the series mode before it
  // sent none.
  ASSERT_EQ(owner_.notes.size(), 1u);
  EXPECT_EQ(owner_.notes[0].code, CAPSETTINGS_NOTIFY_OPTIONS);
  const auto stored = Values(u"MultipleFrame");
  ASSERT_FALSE(stored.empty());
  // The low byte comes first: 1056 is 0x420, so the first stored byte is 0x20.
  EXPECT_EQ(Find(stored, u"AppendFileName")->data[0], BYTE(1056 & 0xFF));

  // Cancel: the record stays, nothing is told.
  QTimer::singleShot(0, [&] {
    auto* d = dynamic_cast<CMultipleFrameOpts*>(QApplication::activeModalWidget());
    ASSERT_NE(d, nullptr);
    tv::ui::SetDlgItemTextW(d, 1051, u"/cap/other");
    d->reject();
  });
  Click(1010);
  EXPECT_EQ(Name(dlg.m_SeriesOptions.FileName), u"/cap/elsewhere");
  // Unchanged from the accepted round, so the cancelled one told the owner nothing.
  EXPECT_EQ(owner_.notes.size(), 1u);
}

// ---------------------------------------------------------------------------
// The option dialogs, shown modeless on a record of their own.

template <class Dialog>
std::unique_ptr<Dialog> OpenOpts(const tagCaptureOptions& record) {
  // The dialog gets its own copy of the record, so the caller's one stays as it was and can be
  // compared with the result. It has to be in place before show(), which fills the controls from
  // it. Being modeless, the dialog returns at once and a test can call accept() directly.
  auto d = std::make_unique<Dialog>(nullptr);
  d->m_pOptions = std::make_unique<tagCaptureOptions>(record);
  d->show();
  return d;
}

// The AVI template's frame-rate edit and limit on the shared behaviour.
class FrameRateOpts : public CCaptureOptions {
 public:
  // Built on the AVI template's id, which makes the shared code treat the name as an AVI file.
  // Edit 1109 is the frame rate and 1080 the frame limit; the constructor adds no checks, so what
  // the tests see comes from the base class.
  explicit FrameRateOpts(QWidget* parent) : CCaptureOptions(viewer::IDD_AVI_OPTS, parent) {
    auto* layout = new QVBoxLayout(this);
    AddFileNameRow(layout, QStringLiteral("Path/Filename"));
    layout->addWidget(tv::ui::CreateEdit(this, 1109));
    auto* grid = new QGridLayout;
    AddCountRow(grid, 0, this, QStringLiteral("Limit number of frames to:"), 1080, 1095);
    layout->addLayout(grid);
    AddOverlayGroup(layout);
    AddButtons(layout);
  }
};

struct SingleNameCase {
  const char* name;
  const char16_t* typed;
  int imageType;
  const char16_t* stored;
};

const SingleNameCase kSingleNames[] = {
    {"TiffGetsItsExtension", u"/x/shot", 1002, u"/x/shot.tif"},
    {"OtherExtensionReplaced", u"/x/shot.bmp", 1002, u"/x/shot.tif"},
    {"DotInFolderKept", u"/x.d/shot", 1001, u"/x.d/shot.jpg"},
};

class SingleFrameAccept : public CaptureProfileTest,
                          public ::testing::WithParamInterface<SingleNameCase> {};

// The typed name gets the extension of the record's image type when it is accepted, replacing
// another one if needed. The point in "/x.d/shot" belongs to the folder and is left alone.
TEST_P(SingleFrameAccept, StoresTheNameWithTheModesExtension) {
  tagCaptureOptions r{};
  r.ImageType = GetParam().imageType;
  auto d = OpenOpts<CSingleFrameOpts>(r);
  tv::ui::SetDlgItemTextW(d.get(), 1051, GetParam().typed);
  d->accept();
  EXPECT_EQ(d->result(), QDialog::Accepted);
  EXPECT_EQ(Name(d->m_pOptions->FileName), GetParam().stored);
}

INSTANTIATE_TEST_SUITE_P(Cases, SingleFrameAccept, ::testing::ValuesIn(kSingleNames),
                         [](const auto& info) { return std::string(info.param.name); });

// The default name depends on the mode: a single frame takes the extension of its image type, a
// series is a folder and takes none, and AVI uses its own although the record says JPEG. Each
// dialog is a temporary that lives until its comparison is done.
TEST_F(CaptureProfileTest, EmptyNamesOpenAsUntitled) {
  tagCaptureOptions r{};
  r.ImageType = 1001;
  EXPECT_EQ(tv::ui::GetDlgItemTextW(OpenOpts<CSingleFrameOpts>(r).get(), 1051), u"untitled.jpg");
  EXPECT_EQ(tv::ui::GetDlgItemTextW(OpenOpts<CMultipleFrameOpts>(r).get(), 1051), u"untitled");
  EXPECT_EQ(tv::ui::GetDlgItemTextW(OpenOpts<FrameRateOpts>(r).get(), 1051), u"untitled.avi");
}

TEST_F(CaptureProfileTest, RefusedNamesKeepTheDialogOpen) {
  tagCaptureOptions r{};
  r.ImageType = 1000;
  r.AppendFileName = 1053;
  auto single = OpenOpts<CSingleFrameOpts>(r);
  tv::ui::SetDlgItemTextW(single.get(), 1051, u"");
  single->accept();
  EXPECT_TRUE(Saw(u"Empty file/path name specified."));
  EXPECT_TRUE(single->isVisible());
  EXPECT_NE(single->result(), QDialog::Accepted);

  // Fits only without its extension: refused, not cut.
  const std::u16string longName = u"/" + std::u16string(256, u'a');
  tv::ui::SetDlgItemTextW(single.get(), 1051, longName);
  single->accept();
  EXPECT_TRUE(single->isVisible());
  EXPECT_EQ(messages_.size(), 2u);
  // The name given on opening is still in the record: neither the empty name nor the long one was
  // written before it was refused.
  EXPECT_EQ(Name(single->m_pOptions->FileName), u"untitled.bmp");

  // A series folder leaves room for the date and time names.
  auto series = OpenOpts<CMultipleFrameOpts>(r);
  // 231 characters and the 33 of the longest date and time name make 264, which is too long; the
  // 201 tried next make 234 and pass.
  tv::ui::SetDlgItemTextW(series.get(), 1051, u"/" + std::u16string(230, u'f'));
  series->accept();
  EXPECT_TRUE(series->isVisible());
  EXPECT_EQ(messages_.size(), 3u);
  tv::ui::SetDlgItemTextW(series.get(), 1051, u"/" + std::u16string(200, u'f'));
  series->accept();
  EXPECT_EQ(series->result(), QDialog::Accepted);
}

TEST_F(CaptureProfileTest, SeriesTimesArePlainIntegersAndZeroIntervalIsContinuous) {
  tagCaptureOptions r{};
  SetName(r.FileName, u"/cap/run");
  r.AppendFileName = 1053;
  r.Event = 1097;
  r.captEvery = {0, 0, 10, 0};
  auto d = OpenOpts<CMultipleFrameOpts>(r);
  EXPECT_EQ(tv::ui::IsDlgButtonChecked(d.get(), 1097), BST_CHECKED);
  EXPECT_EQ(tv::ui::GetDlgItemTextW(d.get(), 1063), u"10");
  EXPECT_TRUE(tv::ui::GetDlgItem(d.get(), 1072)->isEnabled());
  tv::ui::SetDlgItemTextW(d.get(), 1072, u"99");  // LimitTime hours
  tv::ui::SetDlgItemTextW(d.get(), 1074, u"-5");  // minutes
  tv::ui::SetDlgItemTextW(d.get(), 1076, u"75");  // seconds
  tv::ui::SetDlgItemTextW(d.get(), 1080, u"50");
  // All three parts of the interval become 0. A run cannot repeat every 0 seconds, so accepting
  // turns the event mode 1097 into the continuous 1084.
  for (int id : {1059, 1061, 1063}) tv::ui::SetDlgItemTextW(d.get(), id, u"0");
  d->accept();
  ASSERT_EQ(d->result(), QDialog::Accepted);
  const tagCaptureOptions& out = *d->m_pOptions;
  EXPECT_EQ(out.Event, 1084);
  // Taken as typed: the parts only add up to a time.
  EXPECT_EQ(out.LimitTime.hours, 99);
  EXPECT_EQ(out.LimitTime.minutes, -5);
  EXPECT_EQ(out.LimitTime.seconds, 75);
  // 356400 - 300 + 75 = 356175 seconds. The negative minutes are simply part of the sum, and
  // nothing is carried between the parts.
  EXPECT_EQ(out.LimitTime.Milliseconds(), (99 * 3600 - 5 * 60 + 75) * 1000);
  EXPECT_EQ(out.TotalLimitDisk, 50);
  EXPECT_EQ(Name(out.FileName), u"/cap/run");

  // Continuous: the per-event fields are off.
  tagCaptureOptions continuous = r;
  // The record still says 1097, yet with a zero interval the dialog opens as continuous, the same
  // rule as on accepting.
  continuous.captEvery = {};
  auto c = OpenOpts<CMultipleFrameOpts>(continuous);
  EXPECT_EQ(tv::ui::IsDlgButtonChecked(c.get(), 1084), BST_CHECKED);
  for (int id : {1059, 1072, 1079, 1098})
    EXPECT_FALSE(tv::ui::GetDlgItem(c.get(), id)->isEnabled());
  tv::ui::DlgItem<QAbstractButton>(c.get(), 1097)->click();
  // The radio writes to the dialog's copy of the record as soon as it is clicked, without waiting
  // for accept().
  EXPECT_EQ(c->m_pOptions->Event, 1097);
  EXPECT_TRUE(tv::ui::GetDlgItem(c.get(), 1072)->isEnabled());
}

// Times typed into the series dialog and accepted with its button: what a part or the
// whole in milliseconds can hold is taken as typed; what would overflow is refused
// with the dialog left open, the field's old value kept and the field focused.
struct TypedTime {
  const char* name;
  int edit;  // the field typed into
  const char16_t* text;
  bool accepted;
  int16_t stored;  // when accepted
};

// A part is a signed 16-bit number, so 32768 is the first that does not fit. The total is held to
// 32 bits of milliseconds: 1193 hours are 4294800000, still below 4294967296, while 1194 hours are
// 4298400000. Ninety seconds or seventy minutes are no overflow and are not normalised.
const TypedTime kTypedTimes[] = {
    {"NinetySeconds", 1063, u"90", true, 90},
    {"SeventyMinutes", 1074, u"70", true, 70},
    {"ADayOfHours", 1077, u"24", true, 24},
    {"LongestTotal", 1077, u"1193", true, 1193},
    {"PartBeyondSixteenBits", 1090, u"32768", false, 0},
    {"DigitsBeyondAnInteger", 1090, u"99999999999", false, 0},
    {"TotalBeyondTheTimer", 1077, u"1194", false, 0},
};

// The record's part that an edit of the series dialog shows.
int16_t TimePart(const tagCaptureOptions& o, int edit) {
  switch (edit) {
    case 1063:
      return o.captEvery.seconds;
    case 1074:
      return o.LimitTime.minutes;
    case 1077:
      return o.TotalLimitTime.hours;
    // Edit 1090, the seconds of the total limit; a new edit in the table needs a case of its own
    // above.
    default:
      return o.TotalLimitTime.seconds;
  }
}

class TypedTimes : public CaptureProfileTest, public ::testing::WithParamInterface<TypedTime> {};

TEST_P(TypedTimes, AcceptedAsTypedOrRefusedWhenTheyOverflow) {
  const TypedTime& c = GetParam();
  tagCaptureOptions r{};
  SetName(r.FileName, u"/cap/run");
  r.AppendFileName = 1053;
  r.Event = 1097;
  r.captEvery = {0, 0, 10, 0};
  r.LimitTime = {0, 1, 0, 0};
  // With 1193 typed over the hours this becomes 1193:02:47, or 4294967000 ms, the last whole
  // second below 2^32 ms. The largest accepted case therefore tests the whole sum and not just the
  // hours.
  r.TotalLimitTime = {1, 2, 47, 0};
  auto d = OpenOpts<CMultipleFrameOpts>(r);
  QWidget* edit = tv::ui::GetDlgItem(d.get(), c.edit);
  edit->setFocus();
  // Selects the old text, so the keys that follow replace it instead of adding to it.
  QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(edit, QString::fromStdU16String(c.text));
  // Accepted through the real button, so the click may take the focus away from the edit, and the
  // check at the end shows that a refusal leaves it in the offending field.
  QTest::mouseClick(tv::ui::GetDlgItem(d.get(), IDOK), Qt::LeftButton);
  const tagCaptureOptions& out = *d->m_pOptions;
  if (c.accepted) {
    EXPECT_TRUE(messages_.empty());
    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_EQ(TimePart(out, c.edit), c.stored);
    return;
  }
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_NE(messages_[0].find(u"1193 hours"), std::u16string::npos);
  EXPECT_EQ(captions_[0], u"Tessaview Express");
  EXPECT_TRUE(d->isVisible());
  EXPECT_NE(d->result(), QDialog::Accepted);
  // The part must equal the one in r, the record the dialog was opened with: a refused time is not
  // written, not even cut to fit.
  EXPECT_EQ(TimePart(out, c.edit), TimePart(r, c.edit));
  EXPECT_EQ(d->focusWidget(), edit);
}

INSTANTIATE_TEST_SUITE_P(Cases, TypedTimes, ::testing::ValuesIn(kTypedTimes),
                         [](const auto& info) { return std::string(info.param.name); });

// The position list serves every overlay and is enabled as soon as one is on, while the text field
// depends on the message box alone. The boxes write to the record when clicked; the text and the
// position are checked after accept().
TEST_F(CaptureProfileTest, OverlayBoxesToggleAndEnable) {
  tagCaptureOptions r{};
  SetName(r.FileName, u"/x/a.bmp");
  r.ImageType = 1000;
  r.Position = 4;
  auto d = OpenOpts<CSingleFrameOpts>(r);
  EXPECT_FALSE(tv::ui::GetDlgItem(d.get(), 1089)->isEnabled());
  EXPECT_FALSE(tv::ui::GetDlgItem(d.get(), 1088)->isEnabled());
  EXPECT_EQ(tv::ui::GetDlgItemTextW(d.get(), 1089), u"Bottom Center");
  tv::ui::DlgItem<QAbstractButton>(d.get(), 2390)->click();
  EXPECT_EQ(d->m_pOptions->InsertTimestamp, 1);
  EXPECT_TRUE(tv::ui::GetDlgItem(d.get(), 1089)->isEnabled());
  EXPECT_FALSE(tv::ui::GetDlgItem(d.get(), 1088)->isEnabled());
  tv::ui::DlgItem<QAbstractButton>(d.get(), 1087)->click();
  EXPECT_TRUE(tv::ui::GetDlgItem(d.get(), 1088)->isEnabled());
  tv::ui::SetDlgItemTextW(d.get(), 1088, u"line 3");
  // Chosen by message, by index: the stored position is the index in the list, so 4 opened as
  // "Bottom Center" and this one is stored as 1.
  tv::ui::SendDlgItemMessageW(d.get(), 1089, CB_SETCURSEL, 1, 0);
  d->accept();
  EXPECT_EQ(Name(d->m_pOptions->Message), u"line 3");
  EXPECT_EQ(d->m_pOptions->Position, 1);
  EXPECT_EQ(d->m_pOptions->InsertMessage, 1);
}

TEST_F(CaptureProfileTest, BrowseOffersTheModesFilesAndTakesWhatFits) {
  std::vector<tv::ui::FileDialogCall> calls;
  // Empty stands for a dialog the user cancelled.
  std::optional<std::u16string> chosen;
  // Takes over from the fixture's sinks for this test, because those answer a file dialog without
  // recording what it was asked. It refers to calls and chosen, which are declared before it and
  // so outlive it.
  tv::ui::ScopedDialogSinks sinks(
      [this](const tv::ui::MessageBoxCall& c) {
        messages_.push_back(c.text);
        return IDOK;
      },
      [&](const tv::ui::FileDialogCall& c) {
        calls.push_back(c);
        return chosen;
      });
  tagCaptureOptions r{};
  SetName(r.FileName, u"/x/shot.bmp");
  r.ImageType = 1001;
  auto single = OpenOpts<CSingleFrameOpts>(r);
  chosen = u"/y/picked.jpg";
  tv::ui::DlgItem<QAbstractButton>(single.get(), 1052)->click();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, tv::ui::FileDialogKind::Save);
  // The record came in with ".bmp" but its type is JPEG, so the name offered already has the
  // matching extension.
  EXPECT_EQ(calls[0].fileName, u"/x/shot.jpg");
  EXPECT_EQ(calls[0].defExt, u"jpg");
  EXPECT_EQ(calls[0].filter, u"JPEG Files (*.jpg)|*.jpg||");
  EXPECT_EQ(calls[0].flags & OFN_OVERWRITEPROMPT, OFN_OVERWRITEPROMPT);
  EXPECT_EQ(tv::ui::GetDlgItemTextW(single.get(), 1051), u"/y/picked.jpg");
  // Longer than the field: refused, the name stays.
  chosen = u"/" + std::u16string(260, u'z');
  tv::ui::DlgItem<QAbstractButton>(single.get(), 1052)->click();
  // 261 characters do not fit the field: one message is shown and the earlier choice stays, rather
  // than a cut name that would point to another file.
  EXPECT_EQ(tv::ui::GetDlgItemTextW(single.get(), 1051), u"/y/picked.jpg");
  EXPECT_EQ(messages_.size(), 1u);

  auto avi = OpenOpts<FrameRateOpts>(r);
  chosen.reset();
  tv::ui::DlgItem<QAbstractButton>(avi.get(), 1052)->click();
  // Two calls came from the single-frame dialog, so this one is at index 2. Cancelling leaves the
  // name as opened, already with the AVI extension.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].defExt, u"avi");
  EXPECT_EQ(tv::ui::GetDlgItemTextW(avi.get(), 1051), u"/x/shot.avi");

  auto series = OpenOpts<CMultipleFrameOpts>(r);
  chosen = u"/cap/folder";
  tv::ui::DlgItem<QAbstractButton>(series.get(), 1052)->click();
  ASSERT_EQ(calls.size(), 4u);
  // A series is saved into a folder, so Browse asks for a folder instead of a file and the choice
  // is taken without an extension.
  EXPECT_EQ(calls[3].kind, tv::ui::FileDialogKind::Folder);
  EXPECT_EQ(calls[3].title, u"Browse for folder");
  EXPECT_EQ(tv::ui::GetDlgItemTextW(series.get(), 1051), u"/cap/folder");
}

TEST_F(CaptureProfileTest, FrameRateMustBeAPositiveNumber) {
  tagCaptureOptions r{};
  SetName(r.FileName, u"/x/clip.avi");
  r.FPS = 30.0;
  auto d = OpenOpts<FrameRateOpts>(r);
  EXPECT_EQ(tv::ui::GetDlgItemTextW(d.get(), 1109), u"30.00");
  // Text without a number is refused with the same message as a rate that is not above zero.
  tv::ui::SetDlgItemTextW(d.get(), 1109, u"fast");
  d->accept();
  EXPECT_TRUE(Saw(u"FPS should be greater than zero"));
  EXPECT_NE(d->result(), QDialog::Accepted);
  // Cleared so that the next Saw() cannot be satisfied by the first refusal's message.
  messages_.clear();
  tv::ui::SetDlgItemTextW(d.get(), 1109, u" -2.5");
  d->accept();
  EXPECT_TRUE(Saw(u"FPS should be greater than zero"));
  EXPECT_NE(d->result(), QDialog::Accepted);
  // Checked in order: the new rate is taken before the name is refused.
  tv::ui::SetDlgItemTextW(d.get(), 1109, u" 2.5");
  tv::ui::SetDlgItemTextW(d.get(), 1051, u"");
  d->accept();
  EXPECT_TRUE(Saw(u"Empty file/path name specified."));
  // The rate is already in the dialog's record although the dialog was not accepted, and the next
  // accept() starts from there. The leading blank in " 2.5" does no harm.
  EXPECT_EQ(d->m_pOptions->FPS, 2.5);
  tv::ui::SetDlgItemTextW(d.get(), 1051, u"/x/clip2.bmp");
  tv::ui::SetDlgItemTextW(d.get(), 1080, u"40");
  d->accept();
  ASSERT_EQ(d->result(), QDialog::Accepted);
  EXPECT_EQ(Name(d->m_pOptions->FileName), u"/x/clip2.avi");
  EXPECT_EQ(d->m_pOptions->TotalLimitDisk, 40);
}

}  // namespace
}  // namespace viewertest
