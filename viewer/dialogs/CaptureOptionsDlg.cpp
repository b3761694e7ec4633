/*
 * Lets the user edit a tagCaptureOptions record through one dialog base whose template id selects
 * the behaviour for a single frame, a series or an AVI clip. Derived constructors build the
 * controls under fixed ids, FindControls then caches pointers to them, and the first show with
 * m_pOptions set fills them from the record. While the dialog is open, clicks on the overlay boxes
 * and the radios go straight into the record through OnCommand, which reapplies the enabling
 * rules. The edits, the position list and the two remaining boxes are read in OnOK, which closes
 * the dialog only when the values it checks pass.
 */
#include "CaptureOptionsDlg.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "StringTable.h"
#include "resource.h"
#include "ui/controls.h"
#include "ui/dialogs.h"
#include "ui/strings.h"
#include "win32/format.h"

using viewer::tagCaptureOptions;
using viewer::tagCaptureTime;

namespace {

// Hours, minutes, seconds, in that order. The order must match the spin array below, kTimeMax and
// the parts in ShowTime and ReadTime, which all share one index.
constexpr int kCaptEvery[3] = {IDC_CAPT_EVERY_HOURS, IDC_CAPT_EVERY_MINUTES,
                               IDC_CAPT_EVERY_SECONDS};
constexpr int kCaptEverySpins[3] = {IDC_CAPT_EVERY_HOURS_SPIN, IDC_CAPT_EVERY_MINUTES_SPIN,
                                    IDC_CAPT_EVERY_SECONDS_SPIN};
constexpr int kLimitTime[3] = {IDC_LIMIT_TIME_HOURS, IDC_LIMIT_TIME_MINUTES,
                               IDC_LIMIT_TIME_SECONDS};
constexpr int kLimitTimeSpins[3] = {IDC_LIMIT_TIME_HOURS_SPIN, IDC_LIMIT_TIME_MINUTES_SPIN,
                                    IDC_LIMIT_TIME_SECONDS_SPIN};
constexpr int kTotalLimitTime[3] = {IDC_TOTAL_LIMIT_TIME_HOURS, IDC_TOTAL_LIMIT_TIME_MINUTES,
                                    IDC_TOTAL_LIMIT_TIME_SECONDS};
constexpr int kTotalLimitTimeSpins[3] = {IDC_TOTAL_LIMIT_TIME_HOURS_SPIN,
                                         IDC_TOTAL_LIMIT_TIME_MINUTES_SPIN,
                                         IDC_TOTAL_LIMIT_TIME_SECONDS_SPIN};
// These are the parts of the duration group that carry no value. FindControls copies them into
// m_pDuration so that ApplyEventRule can grey them along with the edits.
constexpr int kEventGroup[] = {IDC_DURATION_BOX, IDC_DURATION_TIME_LABEL,
                               IDC_DURATION_FRAMES_LABEL};
// The ids double as the values stored in AppendFileName. CMultipleFrameOpts pairs them by index
// with its captions, and OnCommand searches the array to recognise a click on one of them.
constexpr int kAppendRadios[] = {viewer::APPEND_DATE_TIME, viewer::APPEND_2_DIGITS,
                                 viewer::APPEND_3_DIGITS,  viewer::APPEND_4_DIGITS,
                                 viewer::APPEND_5_DIGITS,  viewer::APPEND_6_DIGITS};
// Upper end of both frame-count spins, the one for each event and the one for the total.
constexpr int kMaxFrameCount = 5000;
// The spins' ranges of hours, minutes and seconds; typed times are held to them.
// The arrows' range; a typed number is taken as it is.
constexpr int kTimeMax[3] = {23, 59, 59};

// The format must consume exactly one argument of the type passed in, and the result has to fit 64
// characters with its terminator.
std::u16string Formatted(const char16_t* format, auto value) {
  char16_t text[64];
  swprintf_s(text, 64, format, value);
  return text;
}

// An edit's plain integer: text that is no number reads 0, as GetDlgItemInt answers;
// nothing when its digits do not fit an int.
std::optional<int> ReadInteger(const QLineEdit* edit) {
  // TRUE asks for a signed reading, so a minus sign is accepted.
  BOOL ok = FALSE;
  const int value = int(tv::ui::GetWindowInt(edit, &ok, TRUE));
  if (ok) return value;
  // A failed conversion has two meanings here, and only the text tells them apart. "abc" or an
  // empty edit gives 0, while "99999999999" starts with a digit, so it is a number too large and
  // gives nullopt.
  const std::u16string text = tv::ui::GetWindowTextW(edit);
  size_t i = text.find_first_not_of(u" \t");
  if (i != std::u16string::npos && text[i] == u'-') ++i;
  // When the text is blank, i is npos, and the size test fails before text[i] is read.
  const bool digits = i < text.size() && text[i] >= u'0' && text[i] <= u'9';
  return digits ? std::nullopt : std::optional<int>(0);
}

// Uses the 32-bit range message, with the low bound in wParam and the high bound in lParam.
void SetSpinRange(QWidget* dialog, int spin, int low, int high) {
  tv::ui::SendDlgItemMessageW(dialog, spin, UDM_SETRANGE32, WPARAM(low), LPARAM(high));
}

}  // namespace

namespace viewer {

// A decimal number at the start of the text (leading blanks skipped), 0 when there
// is none; independent of the user's locale.
double ParseDecimal(const std::u16string& text) {
  // from_chars works on char, so the text is narrowed first. A non-ASCII character becomes '?',
  // which ends the number instead of turning into a digit by truncation.
  std::string narrow;
  for (char16_t c : text) narrow.push_back(c < 0x80 ? char(c) : '?');
  const size_t start = narrow.find_first_not_of(" \t");
  if (start == std::string::npos) return 0.0;
  // from_chars accepts a leading minus but no plus, so the plus is stepped over here.
  const char* first = narrow.data() + start;
  if (*first == '+') ++first;
  double value = 0.0;
  // Parsing stops at the first character that cannot belong to the number: "29.97 fps" gives
  // 29.97, and "25,5" gives 25 because only a point separates decimals.
  auto [end, ec] = std::from_chars(first, narrow.data() + narrow.size(), value);
  // Text without a number and a value out of double's range both end up as 0.
  return ec == std::errc() ? value : 0.0;
}

}  // namespace viewer

// Creates no controls itself. A derived constructor has to add them before anything calls
// FindControls.
CCaptureOptions::CCaptureOptions(int templateId, QWidget* parent)
    : MessageWindow<QDialog>(parent), m_nTemplateID(templateId) {}

CCaptureOptions::~CCaptureOptions() = default;

// Translates the template id into the save type that FileNameFits expects. A template other than
// the series and AVI ones counts as a single frame.
int CCaptureOptions::SaveType() const {
  switch (m_nTemplateID) {
    case viewer::IDD_MULTIPLE_FRAME_OPTS:
      return viewer::SAVE_TYPE_SERIES;
    case viewer::IDD_AVI_OPTS:
      return viewer::SAVE_TYPE_AVI;
    default:
      return viewer::SAVE_TYPE_SINGLE;
  }
}

// Runs its lookups once. A call made before the derived constructor has built its controls would
// cache the wrong result for good, because the flag is set on entry.
void CCaptureOptions::FindControls() {
  if (m_bControlsFound) return;
  m_bControlsFound = true;
  auto edit = [this](int id) { return tv::ui::DlgItem<QLineEdit>(this, id); };
  auto button = [this](int id) { return tv::ui::DlgItem<QAbstractButton>(this, id); };
  auto control = [this](int id) { return tv::ui::GetDlgItem(this, id); };
  m_pFileName = edit(IDC_FILE_NAME);
  m_pInsertDate = button(IDC_INSERT_DATE);
  m_pInsertMessage = button(IDC_INSERT_MESSAGE);
  m_pMessage = edit(IDC_MESSAGE);
  m_pInsertTimestamp = button(IDC_INSERT_TIMESTAMP);
  m_pPosition = tv::ui::DlgItem<QComboBox>(this, IDC_POSITION);
  m_pFrameRate = edit(IDC_CAPTURE_FPS);
  m_pFrameRateSpin = control(IDC_CAPTURE_FPS_SPIN);
  // Fills the three time groups in one pass. Index i means hours, minutes and seconds for the
  // edits and the spins alike, so an edit and its arrows stay paired.
  for (auto [time, edits, spins] :
       {std::tuple{&m_CaptEvery, &kCaptEvery, &kCaptEverySpins},
        std::tuple{&m_LimitTime, &kLimitTime, &kLimitTimeSpins},
        std::tuple{&m_TotalLimitTime, &kTotalLimitTime, &kTotalLimitTimeSpins}})
    for (int i = 0; i < 3; ++i) {
      time->edits[i] = edit((*edits)[i]);
      time->spins[i] = control((*spins)[i]);
    }
  // Relies on kEventGroup having as many entries as this loop has steps.
  for (int i = 0; i < 3; ++i) m_pDuration[i] = control(kEventGroup[i]);
  m_pLimitDisk = edit(IDC_LIMIT_DISK);
  m_pLimitDiskSpin = control(IDC_LIMIT_DISK_SPIN);
  m_pTotalLimitDisk = edit(IDC_TOTAL_LIMIT_DISK);
  m_pBufferFrames = button(IDC_BUFFER_FRAMES);
  m_pFreezeLive = button(IDC_FREEZE_LIVE);
}

void CCaptureOptions::showEvent(QShowEvent* e) {
  FindControls();
  // Initialises once, on the first show that has a record. A show without one leaves m_bShown
  // clear, so a later show can still fill the controls, and hiding and reshowing does not
  // overwrite what the user typed.
  if (!m_bShown && m_pOptions) {
    m_bShown = true;
    OnInitDialog();
  }
  QDialog::showEvent(e);
}

// The edit has the only stretch factor in the row, so it takes the extra width when the dialog
// grows.
void CCaptureOptions::AddFileNameRow(QBoxLayout* layout, const QString& label) {
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(label, this));
  row->addWidget(tv::ui::CreateEdit(this, IDC_FILE_NAME), 1);
  row->addWidget(tv::ui::CreatePushButton(this, IDC_BROWSE, QStringLiteral("...")));
  layout->addLayout(row);
}

// The controls are children of the group box but are created with the dialog as first argument,
// which is also where FindControls looks up their ids.
void CCaptureOptions::AddOverlayGroup(QBoxLayout* layout) {
  auto* box = new QGroupBox(this);
  auto* grid = new QGridLayout(box);
  grid->addWidget(
      tv::ui::CreateCheckBox(this, IDC_INSERT_DATE, QStringLiteral("Insert Date and Time"), box), 0,
      0, 1, 2);
  grid->addWidget(
      tv::ui::CreateCheckBox(this, IDC_INSERT_MESSAGE, QStringLiteral("Insert Text Message:"), box),
      1, 0);
  grid->addWidget(tv::ui::CreateEdit(this, IDC_MESSAGE, box), 1, 1);
  grid->addWidget(
      tv::ui::CreateCheckBox(this, IDC_INSERT_TIMESTAMP, QStringLiteral("Insert Timestamp"), box),
      2, 0, 1, 2);
  grid->addWidget(new QLabel(QStringLiteral("Position:"), box), 3, 0);
  grid->addWidget(tv::ui::CreateComboBox(this, IDC_POSITION, box), 3, 1);
  layout->addWidget(box);
}

// Lays out three grid columns per unit after the label column: edit, arrows, letter. The seconds
// (i = 2) therefore land in columns 7, 8 and 9.
void CCaptureOptions::AddTimeRow(QGridLayout* grid, int row, QWidget* parent, const QString& label,
                                 const int (&edits)[3], const int (&spins)[3]) {
  // An empty label leaves column 0 free, so the caller can put its own radio button or static text
  // there.
  if (!label.isEmpty()) grid->addWidget(new QLabel(label, parent), row, 0);
  const char* units[] = {"h", "m", "s"};
  for (int i = 0; i < 3; ++i) {
    QLineEdit* edit = tv::ui::CreateEdit(this, edits[i], parent);
    grid->addWidget(edit, row, 1 + 3 * i);
    grid->addWidget(tv::ui::CreateUpDown(this, spins[i], edit, parent), row, 2 + 3 * i);
    grid->addWidget(new QLabel(QString::fromLatin1(units[i]), parent), row, 3 + 3 * i);
  }
}

// Uses columns 1 and 2, which lines the count up with the hours edit and arrows of a time row in
// the same grid.
void CCaptureOptions::AddCountRow(QGridLayout* grid, int row, QWidget* parent, const QString& label,
                                  int edit, int spin) {
  grid->addWidget(new QLabel(label, parent), row, 0);
  QLineEdit* e = tv::ui::CreateEdit(this, edit, parent);
  grid->addWidget(e, row, 1);
  grid->addWidget(tv::ui::CreateUpDown(this, spin, e, parent), row, 2);
}

void CCaptureOptions::AddButtons(QBoxLayout* layout) {
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  QAbstractButton* ok = tv::ui::CreatePushButton(this, IDOK, QStringLiteral("Accept"));
  // As the default button, Accept is also what Enter triggers in the dialog. The cast holds only
  // as long as CreatePushButton makes a real QPushButton.
  static_cast<QPushButton*>(ok)->setDefault(true);
  row->addWidget(ok);
  row->addWidget(tv::ui::CreatePushButton(this, IDCANCEL, QStringLiteral("Cancel")));
  layout->addLayout(row);
}

// Pads each part to two digits, so 5 shows as 05, while a larger number such as 123 is shown
// whole. Edits the template lacks are skipped.
void CCaptureOptions::ShowTime(const TimeControls& time, const tagCaptureTime& t) {
  const int16_t parts[3] = {t.hours, t.minutes, t.seconds};
  for (int i = 0; i < 3; ++i)
    if (time.edits[i]) tv::ui::SetWindowTextW(time.edits[i], Formatted(u"%2.2d", int(parts[i])));
}

// Reads into a copy and assigns it only when all parts pass, so a refused time leaves *t as it
// was. On failure it tells the user, moves the focus to the field at fault and returns false; the
// caller must then stop.
bool CCaptureOptions::ReadTime(const TimeControls& time, tagCaptureTime* t) {
  tagCaptureTime read = *t;
  int16_t* parts[3] = {&read.hours, &read.minutes, &read.seconds};
  bool overflow = false;
  QWidget* field = nullptr;
  for (int i = 0; i < 3 && !overflow; ++i) {
    // A part without an edit keeps its value from *t, so a template without this time row passes
    // the record's time through.
    if (!time.edits[i]) continue;
    const std::optional<int> v = ReadInteger(time.edits[i]);
    // The parts are stored as int16_t, so 40000 is refused here instead of wrapping to a negative
    // number.
    if (v && *v >= INT16_MIN && *v <= INT16_MAX) {
      *parts[i] = int16_t(*v);
    } else {
      overflow = true;
      field = time.edits[i];
    }
  }
  // Each part can fit by itself while the sum is still too long. No single field is to blame then,
  // so the focus goes to the hours.
  if (!overflow && read.Milliseconds() > tagCaptureTime::kMaxMilliseconds) {
    overflow = true;
    field = time.edits[0];
  }
  if (!overflow) {
    *t = read;
    return true;
  }
  viewer::AppMessageBox(this, IDS_TIME_TOO_LONG);
  if (field) field->setFocus();
  return false;
}

// Works from the record, not from the boxes, so the record must be updated first. With only
// InsertTimestamp at 1, the position list is enabled and the message edit stays grey.
void CCaptureOptions::ApplyOverlayRule() {
  FindControls();
  const tagCaptureOptions& r = *m_pOptions;
  if (m_pPosition)
    m_pPosition->setEnabled(r.InsertDate == 1 || r.InsertMessage == 1 || r.InsertTimestamp == 1);
  if (m_pMessage) m_pMessage->setEnabled(r.InsertMessage == 1);
}

void CCaptureOptions::ApplyEventRule() {
  // An AVI clip has its limits enabled whatever the event is. For the other templates they apply
  // only to timed captures, so "Continuous" greys them.
  const BOOL enable =
      m_pOptions->Event == viewer::EVENT_CAPTURE_EVERY || m_nTemplateID == viewer::IDD_AVI_OPTS;
  FindControls();
  // The total limits are left out of these lists on purpose of the rule: they stay usable with
  // either event.
  for (int i = 0; i < 3; ++i)
    for (QWidget* w : {static_cast<QWidget*>(m_CaptEvery.edits[i]), m_CaptEvery.spins[i],
                       static_cast<QWidget*>(m_LimitTime.edits[i]), m_LimitTime.spins[i]})
      if (w) w->setEnabled(enable != FALSE);
  for (QWidget* w : m_pDuration)
    if (w) w->setEnabled(enable != FALSE);
  for (QWidget* w : {static_cast<QWidget*>(m_pLimitDisk), m_pLimitDiskSpin})
    if (w) w->setEnabled(enable != FALSE);
}

void CCaptureOptions::OnInitDialog() {
  FindControls();
  tagCaptureOptions& r = *m_pOptions;
  // Nine characters are copied: the eight letters and the terminator.
  if (r.FileName[0] == u'\0') std::copy_n(u"untitled", 9, r.FileName);
  // A series is excluded because its files get their names from the base name and the chosen
  // suffix.
  if (m_nTemplateID != viewer::IDD_MULTIPLE_FRAME_OPTS)
    r.SetFileExtension(viewer::kCaptureNameChars, m_nTemplateID, r.ImageType);
  tv::ui::SetWindowTextW(m_pFileName, r.FileName);

  // The record stores the ids of its radios.
  tv::ui::CheckDlgButton(this, r.AppendFileName, BST_CHECKED);

  // The rate is present only in templates that have its edit. The arrows get the range 1 to 30 for
  // AVI alone.
  if (m_pFrameRate) {
    tv::ui::SetWindowTextW(m_pFrameRate, Formatted(u"%.2f", r.FPS));
    if (m_nTemplateID == viewer::IDD_AVI_OPTS) SetSpinRange(this, IDC_CAPTURE_FPS_SPIN, 1, 30);
    m_pFrameRate->setEnabled(true);
    if (m_pFrameRateSpin) m_pFrameRateSpin->setEnabled(true);
  }

  // An interval of zero cannot drive a timed capture, so the event falls back to continuous. This
  // must come before the radio is checked and before ApplyEventRule, since both read r.Event.
  if (r.captEvery.IsZero()) r.Event = viewer::EVENT_CONTINUOUS;
  tv::ui::CheckDlgButton(this, r.Event, BST_CHECKED);

  for (const auto* spins : {&kCaptEverySpins, &kLimitTimeSpins, &kTotalLimitTimeSpins})
    for (int i = 0; i < 3; ++i) SetSpinRange(this, (*spins)[i], 0, kTimeMax[i]);
  ShowTime(m_CaptEvery, r.captEvery);
  ShowTime(m_LimitTime, r.LimitTime);
  ShowTime(m_TotalLimitTime, r.TotalLimitTime);
  for (auto [edit, spin, value] :
       {std::tuple{m_pLimitDisk, IDC_LIMIT_DISK_SPIN, r.LimitDisk},
        std::tuple{m_pTotalLimitDisk, IDC_TOTAL_LIMIT_DISK_SPIN, r.TotalLimitDisk}}) {
    SetSpinRange(this, spin, 0, kMaxFrameCount);
    if (edit) tv::ui::SetWindowTextW(edit, Formatted(u"%d", value));
  }
  // Needs the event settled above, because it decides which of the fields just filled are enabled.
  ApplyEventRule();

  if (m_pBufferFrames) m_pBufferFrames->setChecked(r.BufferFrames != 0);
  if (m_pFreezeLive) m_pFreezeLive->setChecked(r.FreezeLive != 0);

  // Empties the list first so that the six entries are not added to existing ones. Their order
  // matters: Position is stored as the index in this list.
  tv::ui::SendDlgItemMessageW(this, IDC_POSITION, CB_RESETCONTENT, 0, 0);
  for (UINT id = IDS_POSITION_FIRST; id < IDS_POSITION_FIRST + 6; ++id) {
    const std::u16string text = tv::ui::LoadStringText(id);
    tv::ui::SendDlgItemMessageW(this, IDC_POSITION, CB_ADDSTRING, 0, LPARAM(text.c_str()));
  }
  tv::ui::SendDlgItemMessageW(this, IDC_POSITION, CB_SETCURSEL, WPARAM(r.Position), 0);
  // Only the value 1 counts as on, the same test that ApplyOverlayRule and OnCommand use.
  for (auto [box, field] :
       {std::pair{m_pInsertDate, r.InsertDate}, std::pair{m_pInsertMessage, r.InsertMessage},
        std::pair{m_pInsertTimestamp, r.InsertTimestamp}})
    if (box) box->setChecked(field == 1);
  tv::ui::SetWindowTextW(m_pMessage, r.Message);
  ApplyOverlayRule();
}

// Picks a folder for a series and a file for the other templates. The choice goes into the record
// at once, not only on Accept, and the edit is then refilled from the record.
void CCaptureOptions::OnBrowse() {
  tagCaptureOptions& r = *m_pOptions;
  tv::ui::FileDialogCall call{};
  call.owner = tv::ui::HwndOf(this);
  if (m_nTemplateID == viewer::IDD_MULTIPLE_FRAME_OPTS) {
    call.kind = tv::ui::FileDialogKind::Folder;
    call.title = u"Browse for folder";
    call.initialDir = r.FileName;
  } else {
    r.SetFileExtension(viewer::kCaptureNameChars, m_nTemplateID, r.ImageType);
    call.kind = tv::ui::FileDialogKind::Save;
    call.fileName = r.FileName;
    call.flags = OFN_OVERWRITEPROMPT;
    struct SaveAs {
      int imageType;
      const char16_t* defExt;
      const char16_t* filter;
    };
    // The AVI dialog's row first; the others by image type.
    static constexpr SaveAs kSaveAs[] = {
        {0, u"avi", u"AVI Files (*.avi)|*.avi||"},
        {viewer::IMAGE_TYPE_BMP, u"bmp", u"Bitmap Files (*.bmp)|*.bmp||"},
        {viewer::IMAGE_TYPE_JPEG, u"jpg", u"JPEG Files (*.jpg)|*.jpg||"},
        {viewer::IMAGE_TYPE_TIFF, u"tif", u"TIFF Files (*.tif)|*.tif||"},
        {viewer::IMAGE_TYPE_RAW, u"raw", u"RAW Files (*.raw)|*.raw||"},
    };
    for (const SaveAs& row : kSaveAs) {
      // For AVI only the row with type 0 passes; otherwise the row whose type equals the record's
      // does. If no row matches, the default extension and filter keep their initial values from
      // call{}.
      if (m_nTemplateID == viewer::IDD_AVI_OPTS ? row.imageType != 0 : row.imageType != r.ImageType)
        continue;
      call.defExt = row.defExt;
      call.filter = row.filter;
      break;
    }
  }
  // A cancelled chooser returns nothing, and the record then keeps its name.
  if (auto chosen = tv::ui::ShowFileDialog(call)) {
    // A path that does not fit is not cut into another one.
    if (chosen->size() < size_t(viewer::kCaptureNameChars)) {
      // Clearing the whole array first supplies the terminator and removes the tail of a longer
      // earlier name. The strict size test above leaves room for that terminator.
      std::fill(std::begin(r.FileName), std::end(r.FileName), u'\0');
      std::copy(chosen->begin(), chosen->end(), r.FileName);
    } else {
      viewer::AppMessageBox(this, IDS_FILENAME_TOO_LONG);
    }
  }
  tv::ui::SetWindowTextW(m_pFileName, r.FileName);
}

// Values are stored in the record as they are read, so a refusal further down returns with the
// earlier ones already stored and the dialog still open. The file name is handled differently: it
// is prepared in a copy.
void CCaptureOptions::OnOK() {
  FindControls();
  tagCaptureOptions& r = *m_pOptions;
  const LRESULT position = tv::ui::SendDlgItemMessageW(this, IDC_POSITION, CB_GETCURSEL, 0, 0);
  // With nothing selected the list answers a negative index, and the stored position is kept.
  if (position >= 0) r.Position = int(position);
  const std::u16string message = tv::ui::GetWindowTextW(m_pMessage);
  // A message that is too long is cut, unlike a file name. Copying at most kCaptureNameChars - 1
  // characters into the cleared array keeps it terminated.
  std::fill(std::begin(r.Message), std::end(r.Message), u'\0');
  std::copy_n(message.begin(), std::min<size_t>(message.size(), viewer::kCaptureNameChars - 1),
              r.Message);

  if (m_pFrameRate) {
    // ParseDecimal gives 0 for text that is no number, so for AVI an unreadable rate is refused by
    // the same test as a rate of 0.
    r.FPS = viewer::ParseDecimal(tv::ui::GetWindowTextW(m_pFrameRate));
    // A clip's frame period comes from the rate: a negative one is refused as 0 is.
    if (r.FPS <= 0.0 && m_nTemplateID == viewer::IDD_AVI_OPTS) {
      viewer::AppMessageBox(this, IDS_FPS_ZERO);
      return;
    }
  }

  if (!ReadTime(m_CaptEvery, &r.captEvery)) return;
  // Repeats the rule from OnInitDialog, since the user may have chosen "Capture every" and left
  // the interval at 00:00:00.
  if (r.captEvery.IsZero()) r.Event = viewer::EVENT_CONTINUOUS;
  BOOL ok = FALSE;
  if (m_pLimitDisk) r.LimitDisk = int(tv::ui::GetWindowInt(m_pLimitDisk, &ok, TRUE));
  if (!ReadTime(m_LimitTime, &r.LimitTime)) return;
  if (m_pTotalLimitDisk) r.TotalLimitDisk = int(tv::ui::GetWindowInt(m_pTotalLimitDisk, &ok, TRUE));
  if (!ReadTime(m_TotalLimitTime, &r.TotalLimitTime)) return;

  const std::u16string name = tv::ui::GetWindowTextW(m_pFileName);
  if (name.empty()) {
    viewer::AppMessageBox(this, IDS_EMPTY_FILENAME);
    return;
  }
  // Names are refused rather than cut: a cut name may be another file's.
  tagCaptureOptions named = r;
  // Strictly less, because the array must also hold the terminator.
  bool fits = name.size() < size_t(viewer::kCaptureNameChars);
  if (fits) {
    std::fill(std::begin(named.FileName), std::end(named.FileName), u'\0');
    std::copy(name.begin(), name.end(), named.FileName);
    // The name is tested in its final form, as setting the extension may change its length. A name
    // that fits as typed can therefore still be refused here.
    if (m_nTemplateID != viewer::IDD_MULTIPLE_FRAME_OPTS)
      fits = named.SetFileExtension(viewer::kCaptureNameChars, m_nTemplateID, named.ImageType);
    // The short circuit keeps FileNameFits from judging a name whose extension could not be set.
    fits = fits && named.FileNameFits(SaveType());
  }
  if (!fits) {
    viewer::AppMessageBox(this, IDS_FILENAME_TOO_LONG);
    return;
  }
  // Reached only once the name has passed every test above, so a refused name never replaces the
  // record's.
  std::copy(std::begin(named.FileName), std::end(named.FileName), r.FileName);

  if (m_pBufferFrames) r.BufferFrames = m_pBufferFrames->isChecked();
  if (m_pFreezeLive) r.FreezeLive = m_pFreezeLive->isChecked();
  QDialog::accept();
}

// Handles clicks only and returns TRUE when the id was one of its own, FALSE to leave the command
// to others. m_pOptions must be set by then, as the record is dereferenced for every click.
BOOL CCaptureOptions::OnCommand(WPARAM wParam, LPARAM) {
  const int id = LOWORD(wParam);
  if (HIWORD(wParam) != BN_CLICKED) return FALSE;
  FindControls();
  tagCaptureOptions& r = *m_pOptions;
  switch (id) {
    case IDOK:
      // Reported as handled even when OnOK refuses the input and keeps the dialog open.
      OnOK();
      return TRUE;
    case IDCANCEL:
      // Leaves the record alone: what earlier clicks and Browse have stored remains in it.
      reject();
      return TRUE;
    case IDC_BROWSE:
      OnBrowse();
      return TRUE;
    case IDC_INSERT_DATE:
    case IDC_INSERT_MESSAGE:
    case IDC_INSERT_TIMESTAMP: {
      int& field = id == IDC_INSERT_DATE      ? r.InsertDate
                   : id == IDC_INSERT_MESSAGE ? r.InsertMessage
                                              : r.InsertTimestamp;
      // The record is what gets toggled, and the box is then set to match. A stored value other
      // than 1 counts as off, so the first click turns it to 1.
      field = field == 1 ? 0 : 1;
      QAbstractButton* box = id == IDC_INSERT_DATE      ? m_pInsertDate
                             : id == IDC_INSERT_MESSAGE ? m_pInsertMessage
                                                        : m_pInsertTimestamp;
      if (box) box->setChecked(field == 1);
      ApplyOverlayRule();
      return TRUE;
    }
    case viewer::EVENT_CONTINUOUS:
    case viewer::EVENT_CAPTURE_EVERY:
      // The radio's id is itself the stored event value, which is why OnInitDialog can pass
      // r.Event to CheckDlgButton.
      r.Event = id;
      ApplyEventRule();
      return TRUE;
    default:
      // The append radios need no rule of their own, so storing the id is enough.
      if (std::find(std::begin(kAppendRadios), std::end(kAppendRadios), id) !=
          std::end(kAppendRadios)) {
        r.AppendFileName = id;
        return TRUE;
      }
      return FALSE;
  }
}

// Builds only the name, overlay and button parts. The timing and limit controls do not exist here,
// and the base class skips them through its null checks.
CSingleFrameOpts::CSingleFrameOpts(QWidget* parent)
    : CCaptureOptions(viewer::IDD_SINGLE_FRAME_OPTS, parent) {
  setWindowTitle(QStringLiteral("Single Frame Settings"));
  auto* layout = new QVBoxLayout(this);
  AddFileNameRow(layout, QStringLiteral("Path/Filename"));
  AddOverlayGroup(layout);
  AddButtons(layout);
}

// Builds the full set of controls. The two radio sets sit in separate group boxes, which keeps
// them independent, as Qt makes radio buttons exclusive among siblings.
CMultipleFrameOpts::CMultipleFrameOpts(QWidget* parent)
    : CCaptureOptions(viewer::IDD_MULTIPLE_FRAME_OPTS, parent) {
  setWindowTitle(QStringLiteral("Series of Frames Settings"));
  auto* layout = new QVBoxLayout(this);
  AddFileNameRow(layout, QStringLiteral("Path/Filename"));

  auto* naming = new QGroupBox(QStringLiteral("Append to file names"), this);
  auto* namingGrid = new QGridLayout(naming);
  const char* names[] = {"Date and Time",  "2 Digit Number", "3 Digit Number",
                         "4 Digit Number", "5 Digit Number", "6 Digit Number"};
  // Captions and ids are matched by index and placed two to a row: i = 3 is "4 Digit Number" with
  // APPEND_4_DIGITS, in row 1, column 1.
  for (int i = 0; i < 6; ++i)
    namingGrid->addWidget(
        tv::ui::CreateRadioButton(this, kAppendRadios[i], QString::fromLatin1(names[i]), naming),
        i / 2, i % 2);
  layout->addWidget(naming);

  auto* events = new QGroupBox(this);
  auto* eventsGrid = new QGridLayout(events);
  eventsGrid->addWidget(tv::ui::CreateRadioButton(this, viewer::EVENT_CONTINUOUS,
                                                  QStringLiteral("Continuous"), events),
                        0, 0);
  eventsGrid->addWidget(tv::ui::CreateRadioButton(this, viewer::EVENT_CAPTURE_EVERY,
                                                  QStringLiteral("Capture every:"), events),
                        1, 0);
  // No label is passed, because the "Capture every:" radio already fills column 0 of this row.
  AddTimeRow(eventsGrid, 1, events, QString(), kCaptEvery, kCaptEverySpins);
  layout->addWidget(events);

  auto* duration = new QGroupBox(QStringLiteral("Capture duration for each event:"), this);
  // The group box needs an id so that FindControls can find it and ApplyEventRule can grey it. In
  // Qt a disabled parent disables its children too.
  tv::ui::SetDlgCtrlID(duration, kEventGroup[0]);
  auto* durationGrid = new QGridLayout(duration);
  durationGrid->addWidget(tv::ui::CreateStatic(this, kEventGroup[1],
                                               QStringLiteral("Limit capture time to:"), duration),
                          0, 0);
  AddTimeRow(durationGrid, 0, duration, QString(), kLimitTime, kLimitTimeSpins);
  durationGrid->addWidget(
      tv::ui::CreateStatic(this, kEventGroup[2], QStringLiteral("Limit number of frames to:"),
                           duration),
      1, 0);
  QLineEdit* limit = tv::ui::CreateEdit(this, IDC_LIMIT_DISK, duration);
  durationGrid->addWidget(limit, 1, 1);
  durationGrid->addWidget(tv::ui::CreateUpDown(this, IDC_LIMIT_DISK_SPIN, limit, duration), 1, 2);
  layout->addWidget(duration);

  // Kept outside the duration box, so greying that box for a continuous capture does not reach the
  // total limits.
  auto* totals = new QGridLayout;
  AddTimeRow(totals, 0, this, QStringLiteral("Limit total capture time to:"), kTotalLimitTime,
             kTotalLimitTimeSpins);
  AddCountRow(totals, 1, this, QStringLiteral("Limit total number of frames to:"),
              IDC_TOTAL_LIMIT_DISK, IDC_TOTAL_LIMIT_DISK_SPIN);
  layout->addLayout(totals);
  layout->addWidget(
      tv::ui::CreateCheckBox(this, IDC_BUFFER_FRAMES, QStringLiteral("Buffer frames to memory")));
  layout->addWidget(tv::ui::CreateCheckBox(
      this, IDC_FREEZE_LIVE, QStringLiteral("Freeze preview window while capturing")));
  AddOverlayGroup(layout);
  AddButtons(layout);
}
