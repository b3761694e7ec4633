/*
 * Shows the .jpg and .bmp files of a folder one at a time and steps through them by hand or on a
 * timer. A button click in the panel goes as WM_COMMAND to CPlayerCtrl::OnCommand, which hands it
 * to CPlayer::OnButton; that starts a timer or posts a step. A step comes back to the panel's
 * OnStep, which moves the list selection, and the selection change sends the file's path to
 * CPlayer::ShowFile. The panel holds the folder and the list, the player the bitmap, the timers
 * and the mode. CPlayer::OnInitDialog has to create the panel before steps do anything.
 */
#include "Player.h"

#include <QBoxLayout>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <algorithm>

#include "StringTable.h"
#include "dialogs/ViewerProfile.h"
#include "resource.h"
#include "ui/dialogs.h"
#include "ui/strings.h"
#include "win32/registry.h"

namespace {

// Play and fast forward share kForwardTimer. Stop chooses the timer to kill from m_nMode, so code
// that starts a timer has to set the mode too.
constexpr UINT_PTR kRewindTimer = 0, kForwardTimer = 1;
const char16_t kPlayerKey[] = u"Software\\Zentak\\NUVGRB";
const char16_t kPlayerValue[] = u"PlayerFolder";
constexpr DWORD kMaxFolderChars = 260;

struct ButtonDef {
  UINT id;
  const char* text;
  const char* tip;
  bool checkable;
};
// Both windows store a button at id - IDC_PLAYER_REWIND in an array of six, so the ids have to be
// consecutive, from rewind to stop. Only the three buttons that run a timer are checkable.
constexpr ButtonDef kButtons[] = {{IDC_PLAYER_REWIND, "<<", "Rewind", true},
                                  {IDC_PLAYER_STEP_BACK, "<|", "Step Back", false},
                                  {IDC_PLAYER_PLAY, ">", "Play", true},
                                  {IDC_PLAYER_STEP_FORWARD, "|>", "Step Forward", false},
                                  {IDC_PLAYER_FAST_FORWARD, ">>", "Fast Forward", true},
                                  {IDC_PLAYER_STOP, "Stop", "Stop", false}};

QPushButton* MakeButton(QWidget* parent, const ButtonDef& b) {
  auto* button = new QPushButton(QString::fromLatin1(b.text), parent);
  button->setCheckable(b.checkable);
  // In a QDialog an auto-default button could be pressed by Enter typed in the folder field.
  button->setAutoDefault(false);
  button->setToolTip(QString::fromLatin1(b.tip));
  tv::ui::SetDlgCtrlID(button, int(b.id));
  return button;
}

bool EndsWithSeparator(const QString& s) {
  return s.endsWith(QLatin1Char('/')) || s.endsWith(QLatin1Char('\\'));
}

QString Join(const QString& folder, const QString& name) {
  return EndsWithSeparator(folder) ? folder + name : folder + QLatin1Char('/') + name;
}

int Message(QWidget* owner, UINT id, const std::u16string& path) {
  WCHAR text[1024];
  swprintf_s(text, 1024, tv::ui::LoadStringText(id).c_str(), path.c_str());
  return viewer::AppMessageBox(owner, text);
}

// Gives the stored folder, or an empty string when the value is missing, is not REG_SZ or does not
// fit in 260 characters; OnInitDialog then falls back to the desktop.
std::u16string ReadPlayerFolder() {
  HKEY key = nullptr;
  std::u16string folder;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kPlayerKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return folder;
  WCHAR text[kMaxFolderChars + 1] = {};
  // The size passed leaves out the buffer's last element. On return bytes holds the stored size:
  // 16 for "C:\pics" with its terminator, which makes 8 characters, the last of them dropped
  // below.
  DWORD type = 0, bytes = sizeof(WCHAR) * kMaxFolderChars;
  if (RegQueryValueExW(key, kPlayerValue, nullptr, &type, reinterpret_cast<BYTE*>(text), &bytes) ==
          ERROR_SUCCESS &&
      type == REG_SZ)
    folder.assign(text, std::min<size_t>(bytes / sizeof(WCHAR), kMaxFolderChars));
  RegCloseKey(key);
  // A value stored with or without its terminator reads the same.
  while (!folder.empty() && folder.back() == u'\0') folder.pop_back();
  return folder;
}

}  // namespace

// ---- CPlayerView ----

void CPlayerView::Render() {
  const int w = width(), h = height();
  if (!m_pShown || w <= 0 || h <= 0) {
    m_BackBuffer = QImage();
    return;
  }
  BITMAPINFO target{};
  target.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  target.bmiHeader.biWidth = w;
  // A negative height makes the DIB top-down, the row order QImage expects.
  target.bmiHeader.biHeight = -h;
  target.bmiHeader.biPlanes = 1;
  target.bmiHeader.biBitCount = 32;
  target.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bitmap = CreateDIBSection(dc, &target, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (dc && bitmap) {
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(bitmap));
    SetStretchBltMode(dc, HALFTONE);
    m_nStretchMode = GetStretchBltMode(dc);
    StretchDIBits(dc, 0, 0, w, h, 0, 0, m_pShown->width, m_pShown->height, m_pShown->bits.data(),
                  m_pShown->Info(), DIB_RGB_COLORS, SRCCOPY);
    // The inner QImage only wraps the section's memory, which DeleteObject frees below; copy()
    // gives the back buffer pixels of its own.
    m_BackBuffer =
        QImage(static_cast<const uchar*>(bits), w, h, w * 4, QImage::Format_RGB32).copy();
    SelectObject(dc, old);
  }
  if (bitmap) DeleteObject(reinterpret_cast<HGDIOBJ>(bitmap));
  if (dc) DeleteDC(dc);
}

void CPlayerView::paintEvent(QPaintEvent*) {
  Render();
  if (m_BackBuffer.isNull()) return;
  QPainter painter(this);
  painter.drawImage(0, 0, m_BackBuffer);
}

// ---- CPlayerCtrl ----

CPlayerCtrl::CPlayerCtrl(CPlayer* player) : m_pPlayer(player) {
  setObjectName(QString::number(IDD_PLAYER_CTRL));
  setWindowTitle(QStringLiteral("Player Control"));
}

CPlayerCtrl::~CPlayerCtrl() {
  OnDestroy();
}

void CPlayerCtrl::OnInitDialog() {
  std::u16string folder = ReadPlayerFolder();
  if (folder.empty()) {
    WCHAR desktop[MAX_PATH] = {};
    if (SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, 0, desktop) == S_OK)
      folder = desktop;
  }
  auto* column = new QVBoxLayout(this);
  auto* path = new QGroupBox(QStringLiteral("Path:"), this);
  auto* pathRow = new QHBoxLayout(path);
  auto* edit = new QLineEdit(QString::fromStdU16String(folder), path);
  tv::ui::SetDlgCtrlID(edit, IDC_PLAYER_FOLDER);
  m_pFolder = edit;
  pathRow->addWidget(edit);
  auto* browse = new QPushButton(QStringLiteral("..."), path);
  browse->setAutoDefault(false);
  tv::ui::SetDlgCtrlID(browse, IDC_PLAYER_BROWSE);
  pathRow->addWidget(browse);
  column->addWidget(path);
  auto* files = new QGroupBox(QStringLiteral("Files:"), this);
  auto* filesColumn = new QVBoxLayout(files);
  auto* list = new QListWidget(files);
  list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  tv::ui::SetDlgCtrlID(list, IDC_PLAYER_FILES);
  m_pFiles = list;
  filesColumn->addWidget(list);
  column->addWidget(files, 1);
  auto* buttons = new QHBoxLayout;
  for (const ButtonDef& b : kButtons) {
    QPushButton* button = MakeButton(this, b);
    const UINT id = b.id;
    m_pButtons[id - IDC_PLAYER_REWIND] = button;
    // A checkable button has already toggled when clicked is emitted, so OnCommand reads the new
    // state.
    connect(button, &QPushButton::clicked, this,
            [this, id] { tv::ui::SendMessageW(this, WM_COMMAND, id, 0); });
    buttons->addWidget(button);
  }
  column->addLayout(buttons);
  auto* size = new QGroupBox(QStringLiteral("Image Size"), this);
  auto* sizeRow = new QHBoxLayout(size);
  auto* group = new QButtonGroup(size);
  const char* sizes[] = {"Full frame", "1/2 frame", "1/4 frame"};
  const UINT sizeIds[] = {IDC_PLAYER_SIZE_FULL, IDC_PLAYER_SIZE_HALF, IDC_PLAYER_SIZE_QUARTER};
  for (int i = 0; i < 3; ++i) {
    auto* r = new QRadioButton(QString::fromLatin1(sizes[i]), size);
    const UINT id = sizeIds[i];
    tv::ui::SetDlgCtrlID(r, int(id));
    group->addButton(r);
    sizeRow->addWidget(r);
    connect(r, &QRadioButton::clicked, this,
            [this, id] { tv::ui::SendMessageW(this, WM_COMMAND, id, 0); });
  }
  column->addWidget(size);

  // textEdited reports typing, not text set by the program, which is why OnBrowse calls FillList
  // itself.
  connect(edit, &QLineEdit::textEdited, this, [this] { OnFolderEdited(); });
  connect(browse, &QPushButton::clicked, this, [this] { OnBrowse(); });
  connect(list, &QListWidget::currentRowChanged, this, [this] { OnSelChange(); });
  FillList();
}

QString CPlayerCtrl::Folder() const {
  return QString::fromStdU16String(tv::ui::GetWindowTextW(m_pFolder));
}

QAbstractButton* CPlayerCtrl::Button(UINT id) const {
  return id >= IDC_PLAYER_REWIND && id <= IDC_PLAYER_STOP ? m_pButtons[id - IDC_PLAYER_REWIND]
                                                          : nullptr;
}

QStringList CPlayerCtrl::Files() const {
  QStringList names;
  if (QListWidget* list = m_pFiles)
    for (int i = 0; i < list->count(); ++i) names << list->item(i)->text();
  return names;
}

int CPlayerCtrl::Selection() const {
  QListWidget* list = m_pFiles;
  return list ? list->currentRow() : -1;
}

void CPlayerCtrl::FillList() {
  QListWidget* list = m_pFiles;
  if (!list) return;
  // Clearing and refilling could otherwise raise currentRowChanged and have OnSelChange load a
  // file. The list ends with nothing selected and the player keeps its picture.
  const QSignalBlocker quiet(list);
  list->clear();
  const QString folder = Folder();
  if (folder.isEmpty()) return;
  // The folder is searched where it is; the process's current directory stays.
  const std::u16string pattern = Join(folder, QStringLiteral("*.*")).toStdU16String();
  QStringList names;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(pattern.c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const QString name = QString::fromStdU16String(found.cFileName);
      const QString tail = name.right(4).toLower();
      // The length test drops a name that is nothing but ".jpg" or ".bmp". Only the last four
      // characters count, so "a.JPG" passes and "a.jpeg" does not.
      if (name.size() > 4 && (tail == QStringLiteral(".jpg") || tail == QStringLiteral(".bmp")))
        names << name;
    } while (FindNextFileW(find, &found));
    FindClose(find);
  }
  // A sorted list box orders names without regard to case.
  std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
    const int c = a.compare(b, Qt::CaseInsensitive);
    // Names that differ only in case still get a fixed order: "A.jpg" before "a.jpg".
    return c != 0 ? c < 0 : a < b;
  });
  list->addItems(names);
  list->setCurrentRow(-1);
}

void CPlayerCtrl::OnFolderEdited() {
  FillList();
}

void CPlayerCtrl::OnBrowse() {
  tv::ui::FileDialogCall call{tv::ui::FileDialogKind::Folder,
                              tv::ui::HwndOf(this),
                              u"Browse for folder",
                              Folder().toStdU16String(),
                              u"",
                              u"",
                              u"",
                              0};
  std::optional<std::u16string> chosen = tv::ui::ShowFileDialog(call);
  if (!chosen) return;
  if (chosen->empty()) {
    viewer::AppMessageBox(this, u"Unacceptable folder selected.");
    return;
  }
  tv::ui::SetWindowTextW(m_pFolder, *chosen);
  FillList();
}

void CPlayerCtrl::OnSelChange() {
  QListWidget* list = m_pFiles;
  const QString folder = Folder();
  if (!list || list->currentRow() < 0 || folder.isEmpty()) return;
  const std::u16string path = Join(folder, list->currentItem()->text()).toStdU16String();
  // The message carries a pointer to the local path, so it has to be sent, not posted: the string
  // is gone once this method returns.
  tv::ui::SendMessageW(m_pPlayer, WM_PLAYER_SHOW_FILE, 0, LPARAM(path.c_str()));
}

// Answers 0 only when the selection already stands at the end it is asked to pass, which tells
// CPlayer::OnTimer to stop. With three files, next from row 2 gives 0, and next with nothing
// selected goes to row 0. An empty list, an unknown direction or a step back without a selection
// gives 1 and changes nothing.
LRESULT CPlayerCtrl::OnStep(WPARAM direction) {
  QListWidget* list = m_pFiles;
  if (!list || list->count() == 0) return 1;
  const int current = list->currentRow();
  int next;
  if (direction == PLAYER_STEP_NEXT) {
    if (current == list->count() - 1) return 0;
    next = current < 0 ? 0 : current + 1;
  } else if (direction == PLAYER_STEP_PREVIOUS) {
    if (current == 0) return 0;
    // With nothing selected, stepping back selects nothing.
    if (current < 0) return 1;
    next = current - 1;
  } else {
    return 1;
  }
  list->setCurrentRow(next);  // the selection change shows the file
  return 1;
}

LRESULT CPlayerCtrl::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // WM_PLAYER_STEP and WM_PLAYER_SHOW_FILE have the same number, WM_USER + 2, so the receiving
  // window decides the meaning: the panel takes it as a step, the player as a file to show.
  if (message == WM_PLAYER_STEP) return OnStep(wParam);
  return MessageWindow<QDialog>::WindowProc(message, wParam, lParam);
}

BOOL CPlayerCtrl::OnCommand(WPARAM wParam, LPARAM) {
  const UINT id = LOWORD(wParam);
  if (id >= IDC_PLAYER_REWIND && id <= IDC_PLAYER_STOP) {
    // Read first, because OnButton begins with Stop, which unchecks the buttons in both windows.
    const bool checked = Button(id) && Button(id)->isChecked();
    if (id == IDC_PLAYER_REWIND || id == IDC_PLAYER_PLAY || id == IDC_PLAYER_FAST_FORWARD)
      if (QAbstractButton* twin = m_pPlayer->Button(id)) twin->setChecked(checked);
    m_pPlayer->OnButton(id, checked);
    return TRUE;
  }
  if (id >= IDC_PLAYER_SIZE_FULL && id <= IDC_PLAYER_SIZE_QUARTER) {
    m_pPlayer->SetSizeMode(int(id));
    return TRUE;
  }
  return FALSE;
}

void CPlayerCtrl::reject() {
  if (m_pPlayer) m_pPlayer->close();
}

void CPlayerCtrl::closeEvent(QCloseEvent* e) {
  // The panel does not close alone. The player's close runs OnClose, which saves the folder and
  // hides both windows.
  e->ignore();
  if (m_pPlayer) m_pPlayer->close();
}

void CPlayerCtrl::OnDestroy() {
  if (m_bDestroyed) return;
  m_bDestroyed = true;
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kPlayerKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return;
  // The characters without the terminating zero, as the value was always stored.
  const std::u16string folder = Folder().toStdU16String();
  // "C:\pics" is stored as 14 bytes; ReadPlayerFolder takes its length from the byte count and
  // needs no terminator.
  RegSetValueExW(key, kPlayerValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.data()),
                 DWORD(folder.size() * sizeof(WCHAR)));
  RegCloseKey(key);
}

// ---- CPlayer ----

CPlayer::CPlayer(QWidget* parent, QSize picture)
    : m_wndPicture(nullptr), m_nPicWidth(picture.width()), m_nPicHeight(picture.height()) {
  setParent(parent, Qt::Dialog);
  setObjectName(QString::number(IDD_PLAYER));
  setWindowTitle(QStringLiteral("Player Dialog"));
  // The picture is a member, though it has a Qt parent. It is destroyed before the base class
  // deletes its children and leaves the parent's list then, so it is not deleted twice.
  m_wndPicture.setParent(this);
  tv::ui::SetDlgCtrlID(&m_wndPicture, IDC_PLAYER_PICTURE);
  for (const ButtonDef& b : kButtons) {
    QPushButton* button = MakeButton(this, b);
    button->hide();
    m_pButtons[b.id - IDC_PLAYER_REWIND] = button;
  }
}

CPlayer::~CPlayer() {
  // Stop unchecks the panel's buttons through m_pCtrl, so it runs before the panel is deleted.
  // Deleting the panel saves the folder if OnClose has not done so.
  Stop();
  delete m_pCtrl;
  m_pCtrl = nullptr;
}

void CPlayer::OnInitDialog() {
  m_pCtrl = new CPlayerCtrl(this);
  m_pCtrl->setParent(this, Qt::Dialog);
  m_pCtrl->OnInitDialog();
  tv::ui::CheckDlgButton(m_pCtrl, m_nSizeMode, BST_CHECKED);
  m_pCtrl->show();
  Layout();
  m_bWindow = true;
}

void CPlayer::BringToTop() {
  show();
  raise();
  activateWindow();
}

void CPlayer::Layout() {
  m_wndPicture.setGeometry(5, 5, m_nPicWidth, m_nPicHeight);
  // The six buttons of the template stay hidden, so the picture alone sets the size.
  setFixedSize(5 + m_nPicWidth + 5, 5 + m_nPicHeight + 5);
}

// mode is the command id of a size button. It is kept even without a bitmap and takes effect with
// the first file. Each side is divided, rounding down: a 641 x 480 bitmap at half size gives 320 x
// 240.
void CPlayer::SetSizeMode(int mode) {
  m_nSizeMode = mode;
  if (!m_pBitmap) return;
  const int divisor = mode == IDC_PLAYER_SIZE_QUARTER ? 4 : mode == IDC_PLAYER_SIZE_HALF ? 2 : 1;
  m_nPicWidth = m_pBitmap->width / divisor;
  m_nPicHeight = m_pBitmap->height / divisor;
  Layout();
  // repaint() does nothing on a hidden widget; the direct call brings the back buffer up to date
  // anyway.
  m_wndPicture.Render();
  m_wndPicture.repaint();
}

// Loads into a new image and replaces m_pBitmap only on success, so after a failure the message
// appears and the last good picture stays. A name with another ending keeps the picture too,
// without a message.
void CPlayer::ShowFile(const std::u16string& path) {
  const QString tail = QString::fromStdU16String(path).right(4).toLower();
  auto image = std::make_unique<viewer::DibImage>();
  viewer::ImageLoad result = viewer::ImageLoad::kInvalid;
  if (tail == QStringLiteral(".jpg"))
    result = viewer::LoadJpegFile(path, image.get());
  else if (tail == QStringLiteral(".bmp"))
    result = viewer::LoadBmpFile(path, image.get());
  else
    image.reset();
  if (image) {
    switch (result) {
      case viewer::ImageLoad::kOk:
        m_pBitmap = std::move(image);
        break;
      case viewer::ImageLoad::kOpenFailed:
        Message(this, IDS_CANT_OPEN_FILE, path);
        break;
      case viewer::ImageLoad::kReadFailed:
        Message(this, IDS_CANT_READ_FILE, path);
        break;
      case viewer::ImageLoad::kInvalid:
        Message(this, IDS_INVALID_FILE, path);
        break;
    }
  }
  // A successful load freed the bitmap the view pointed to, so the pointer is renewed before
  // SetSizeMode renders.
  m_wndPicture.m_pShown = m_pBitmap.get();
  SetSizeMode(m_nSizeMode);
}

QAbstractButton* CPlayer::Button(UINT id) const {
  return id >= IDC_PLAYER_REWIND && id <= IDC_PLAYER_STOP ? m_pButtons[id - IDC_PLAYER_REWIND]
                                                          : nullptr;
}

void CPlayer::SetChecked(UINT id, bool checked) {
  // setChecked does not emit clicked, so no WM_COMMAND comes back from here.
  if (QAbstractButton* b = Button(id)) b->setChecked(checked);
  if (m_pCtrl)
    if (QAbstractButton* b = m_pCtrl->Button(id)) b->setChecked(checked);
}

void CPlayer::Stop() {
  // m_nMode tells which timer is running, so it is read here before the reset below.
  tv::ui::KillTimer(this, m_nMode == int(IDC_PLAYER_REWIND) ? kRewindTimer : kForwardTimer);
  for (UINT id : {IDC_PLAYER_REWIND, IDC_PLAYER_PLAY, IDC_PLAYER_FAST_FORWARD})
    SetChecked(id, false);
  m_nMode = int(IDC_PLAYER_STOP);
}

// Stopping first leaves at most one timer running and clears the other checked buttons. Clicking
// Play while it plays comes in unchecked, so nothing starts again and the player stays stopped.
// The Stop button needs no case of its own.
void CPlayer::OnButton(UINT id, bool checked) {
  Stop();
  switch (id) {
    case IDC_PLAYER_REWIND:
      SetChecked(id, checked);
      if (checked) {
        tv::ui::SetTimer(this, kRewindTimer, 1);
        m_nMode = int(id);
      }
      break;
    case IDC_PLAYER_PLAY:
    case IDC_PLAYER_FAST_FORWARD:
      SetChecked(id, checked);
      if (checked) {
        // 40 ms gives Play at most about 25 files a second.
        tv::ui::SetTimer(this, kForwardTimer, id == IDC_PLAYER_PLAY ? 40 : 1);
        m_nMode = int(id);
      }
      break;
    case IDC_PLAYER_STEP_BACK:
      if (m_pCtrl) tv::ui::PostMessageW(m_pCtrl, WM_PLAYER_STEP, PLAYER_STEP_PREVIOUS, 0);
      break;
    case IDC_PLAYER_STEP_FORWARD:
      if (m_pCtrl) tv::ui::PostMessageW(m_pCtrl, WM_PLAYER_STEP, PLAYER_STEP_NEXT, 0);
      break;
    default:
      break;
  }
}

void CPlayer::OnTimer(UINT_PTR id) {
  if (id != kRewindTimer && id != kForwardTimer) return;
  const WPARAM step = id == kRewindTimer ? PLAYER_STEP_PREVIOUS : PLAYER_STEP_NEXT;
  // Sent, not posted, since the answer is needed: 0 means the end of the list. Rewinding shows row
  // 0 on one tick and stops on the next.
  if (m_pCtrl && tv::ui::SendMessageW(m_pCtrl, WM_PLAYER_STEP, step, 0) == 0) Stop();
}

LRESULT CPlayer::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_PLAYER_SHOW_FILE) {
    if (wParam == 0 && lParam) ShowFile(reinterpret_cast<const char16_t*>(lParam));
    return 0;
  }
  return MessageWindow<QDialog>::WindowProc(message, wParam, lParam);
}

BOOL CPlayer::OnCommand(WPARAM wParam, LPARAM) {
  const UINT id = LOWORD(wParam);
  if (id < IDC_PLAYER_REWIND || id > IDC_PLAYER_STOP) return FALSE;
  OnButton(id, Button(id)->isChecked());
  return TRUE;
}

void CPlayer::OnClose() {
  m_bWindow = false;
  Stop();
  if (m_pCtrl) {
    m_pCtrl->OnDestroy();
    m_pCtrl->hide();
  }
  hide();
}

void CPlayer::closeEvent(QCloseEvent* e) {
  OnClose();
  e->accept();
}
