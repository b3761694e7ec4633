#include "MainFrm.h"

#include <windows.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QIcon>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>

#include "ChildView.h"
#include "Player.h"
#include "StringTable.h"
#include "core/CardChoice.h"
#include "core/ViewerMath.h"
#include "dialogs/ViewerProfile.h"
#include "log/Log.h"
#include "resource.h"
#include "ui/dialogs.h"
#include "ui/placement.h"
#include "ui/strings.h"

namespace {

constexpr UINT kTimerPeriodMs = 1000;
constexpr uint32_t kPackedFirmware = 0x10007;
constexpr uint32_t kMediumFirmware = 0x20000;
const char16_t kNoCard[] = u"No Tessaview Express card detected!";
const char16_t kHostStopped[] =
    u"The card's device host has stopped. Restart the viewer to use the card again.";

QString Q(const std::u16string& s) {
  return QString::fromStdU16String(s);
}

// The folder above the program's own folder (where "Cam_Files" and "LUT" live).
QString InstallFolder() {
  return QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/..")).absolutePath();
}

}  // namespace

// Outside any namespace, as the resource compiler's initialiser is.
static void InitToolbarPictures() {
  Q_INIT_RESOURCE(toolbar);
}

void DisplayImage::FreeBuffers() {
  if (pRaw) VirtualFree(pRaw, 0, MEM_RELEASE);
  if (pPixels) VirtualFree(pPixels, 0, MEM_RELEASE);
  pRaw = nullptr;
  pPixels = nullptr;
  RawSize = 0;
}

CMainFrame::CMainFrame() {
  InitToolbarPictures();
  m_DisplayMutex.Attach(CreateMutexW(nullptr, FALSE, nullptr));
  m_Image.PixelInfo = viewer::DefaultPixelInfo();
  m_strLutFile = (InstallFolder() + QStringLiteral("/LUT/gamma_45.LUT")).toStdU16String();
  setWindowTitle(tv::ui::LoadQString(IDS_APP_TITLE));
  StartCapturePipeline();
}

CMainFrame::~CMainFrame() {
  qApp->removeEventFilter(this);
  OnDestroy();
  m_pPlayer.reset();
  // The view releases the display pixels of m_Image: it goes before the image.
  delete m_wndView;
  m_wndView = nullptr;
  if (m_hCard) NUVGRB_Done(m_hCard);
  m_hCard = nullptr;
  FreeDisplayCopies();
  m_Image.FreeBuffers();
  if (m_UartStopEvent) CloseHandle(m_UartStopEvent);
}

BOOL CMainFrame::OnCreate(viewer::PendingCardChoice* pending) {
  m_wndView = new CChildView(this, this, &m_Image);
  m_wndView->setMinimumSize(160, 120);
  setCentralWidget(m_wndView);

  viewer::CardChoice choice = pending ? pending->Take() : viewer::ChooseCard();
  m_hCard = choice.card;
  m_nChannel = choice.port;
  if (choice.failure == viewer::CardFailure::kBusy)
    viewer::AppMessageBox(this, u"Card busy!");
  else if (choice.failure == viewer::CardFailure::kNoCard)
    viewer::AppMessageBox(this, kNoCard);

  CreateBars();

  m_CardTesterDlg.SetTarget({[this] { return m_hCard; }, [this] { return m_nChannel; }});
  // Hidden at every start and the costliest to build (eight register pages): made
  // after the first paint, or by its first show if that comes sooner.
  m_CardTesterDlg.CreateAtFirstShow(this);
  // The movie writer takes the stored AVI options whether or not the window is built.
  m_CaptureSettingsDlg.ReadSettings();

  if (m_hCard) {
    uint32_t firmware = 0;
    if (const UINT status =
            NUVGRB_GetVersions(m_hCard, nullptr, nullptr, nullptr, nullptr, &firmware)) {
      // Not known to pack: packed modes stay off, but nothing blames the firmware.
      ReportFailure(QStringLiteral("The card's firmware revision could not be read"), status);
      m_CameraParamsDlg.m_bPackedDisabled = TRUE;
    } else if (firmware < kPackedFirmware) {
      std::u16string location = viewer::Profile().GetProfileString(
          u"Settings", u"FirmwareLocation", u"your Tessaview Express supplier");
      WCHAR text[1024];
      swprintf_s(text, 1024, tv::ui::LoadStringText(IDS_PACKED_FIRMWARE).c_str(), location.c_str());
      viewer::AppMessageBox(this, text, MB_OK | MB_ICONWARNING);
      m_CameraParamsDlg.m_bPackedDisabled = TRUE;
    }
  }

  LoadChannelConfig();
  PushConfigToDialogs();
  // Without a card the user was told so above.
  if (const UINT status = ApplyCamera(); status && m_hCard) ReportCameraRefusal(status);

  tv::ui::SetTimer(this, TIMER_CAMERA_STATUS, kTimerPeriodMs);
  tv::ui::SetTimer(this, TIMER_DMA_STATUS, kTimerPeriodMs);
  tv::ui::SetTimer(this, TIMER_STATISTICS, kTimerPeriodMs);

  // The application shows the frame right after creation.
  viewer::RestorePlacement(this, u"CMainFrame", [](UINT) { return SW_HIDE; });
  UpdateCommandUI();
  return TRUE;
}

void CMainFrame::CreateToolWindows() {
  if (m_bToolWindows) return;
  m_bToolWindows = true;
  // A window a start shows comes after the frame's first map: it leaves the frame
  // the active window, as when it came first.
  const bool afterFrame = isVisible();
  CFloatingDlg* windows[] = {&m_CaptureSettingsDlg, &m_CameraParamsDlg, &m_CCControlDlg,
                             &m_RGBControlDlg,      &m_StatisticsDlg,   &m_TerminalDlg};
  for (CFloatingDlg* w : windows) {
    w->setAttribute(Qt::WA_ShowWithoutActivating, afterFrame);
    w->Create(this);
    w->setAttribute(Qt::WA_ShowWithoutActivating, false);
  }
  PushConfigToDialogs();
  m_CameraParamsDlg.EnableStartGrab(m_bStartGrabEnabled);
  UpdateCommandUI();
}

CCameraParamsDlg& CMainFrame::CameraParamsDlg() {
  CreateToolWindows();
  return m_CameraParamsDlg;
}

CCaptureSettingsDlg& CMainFrame::CaptureSettingsDlg() {
  CreateToolWindows();
  return m_CaptureSettingsDlg;
}

CCCControlDlg& CMainFrame::CCControlDlg() {
  CreateToolWindows();
  return m_CCControlDlg;
}

CRGBControlDlg& CMainFrame::RGBControlDlg() {
  CreateToolWindows();
  return m_RGBControlDlg;
}

CTerminalDlg& CMainFrame::TerminalDlg() {
  CreateToolWindows();
  return m_TerminalDlg;
}

CStatisticsDlg& CMainFrame::StatisticsDlg() {
  CreateToolWindows();
  return m_StatisticsDlg;
}

void CMainFrame::CreateBars() {
  struct CommandDef {
    UINT id;
    const char* text;
  };
  const CommandDef commands[] = {
      {ID_PLAY_FILES, "Play Files"},
      {ID_APP_EXIT, "E&xit"},
      {ID_CHANNEL_1, "Channel &1"},
      {ID_CHANNEL_2, "Channel &2"},
      {ID_CAMERA_PARAMETERS, "Ca&mera parameters"},
      {ID_CC_CONTROL, "&CC Control"},
      {ID_RGB_CONTROL, "&RGB Control"},
      {ID_CAPTURE_SETTINGS, "Ca&pture settings"},
      {ID_TERMINAL, "T&erminal"},
      {ID_STATISTICS, "St&atistics"},
      {ID_DEBUG, "&Debug"},
      {ID_GRAB_SEQUENCE, "Grab Sequence"},
      {ID_SNAP_IMAGE, "Snap Image"},
      {ID_START_STOP_CAPTURE, "Start/stop capture"},
      {ID_LOOKUP_TABLE_DIALOG, "&Lookup table"},
      {ID_LOOKUP_TABLE, "Lookup table"},
      {ID_HEX_DUMP, "Hex dump"},
      {ID_HISTOGRAM, "Histogram"},
      {ID_STRETCH, "Stretch"},
      {ID_COLORATION, "Coloration"},
      {ID_APP_ABOUT, "&About Tessaview..."},
      {ID_HELP_MANUAL, "Help Manual"},
      {ID_VIEW_TOOLBAR, "&Toolbar"},
      {ID_VIEW_STATUS_BAR, "&Status Bar"},
  };
  auto add = [this](UINT id, const QString& text) {
    auto* action = new QAction(text, this);
    action->setObjectName(QString::number(id));
    connect(action, &QAction::triggered, this,
            [this, id] { tv::ui::SendMessageW(this, WM_COMMAND, id, 0); });
    m_Commands[id] = action;
    return action;
  };
  for (const auto& c : commands) add(c.id, QString::fromLatin1(c.text));
  for (UINT id = ID_VIEW_FIRST; id <= ID_VIEW_LAST; ++id)
    if (!m_Commands.count(id)) add(id, QString());
  CChildView::DecorateCommands([this](UINT id) { return Command(id); });
  for (UINT id = ID_VIEW_FIRST; id <= ID_VIEW_LAST; ++id) addAction(m_Commands[id]);
  for (UINT id : {ID_CHANNEL_1, ID_CHANNEL_2, ID_CAMERA_PARAMETERS, ID_CC_CONTROL, ID_RGB_CONTROL,
                  ID_CAPTURE_SETTINGS, ID_TERMINAL, ID_STATISTICS, ID_DEBUG, ID_GRAB_SEQUENCE,
                  ID_START_STOP_CAPTURE, ID_LOOKUP_TABLE_DIALOG, ID_LOOKUP_TABLE, ID_VIEW_TOOLBAR,
                  ID_VIEW_STATUS_BAR})
    m_Commands[id]->setCheckable(true);
  m_Commands[ID_HELP_MANUAL]->setShortcut(QKeySequence(Qt::Key_F1));
  addAction(m_Commands[ID_HELP_MANUAL]);

  QMenuBar* bar = menuBar();
  QMenu* file = bar->addMenu(QStringLiteral("&File"));
  file->addAction(m_Commands[ID_PLAY_FILES]);
  file->addSeparator();
  file->addAction(m_Commands[ID_APP_EXIT]);
  QMenu* view = bar->addMenu(QStringLiteral("&View"));
  view->addAction(m_Commands[ID_VIEW_TOOLBAR]);
  view->addAction(m_Commands[ID_VIEW_STATUS_BAR]);
  view->addSeparator();
  for (UINT id = ID_VIEW_FIRST; id <= ID_VIEW_LAST; ++id) view->addAction(m_Commands[id]);
  view->addSeparator();
  for (UINT id : {ID_HEX_DUMP, ID_HISTOGRAM, ID_STRETCH, ID_COLORATION})
    view->addAction(m_Commands[id]);
  QMenu* channel = bar->addMenu(QStringLiteral("&Channel"));
  channel->addAction(m_Commands[ID_CHANNEL_1]);
  channel->addAction(m_Commands[ID_CHANNEL_2]);
  QMenu* tools = bar->addMenu(QStringLiteral("&Tools"));
  for (UINT id : {ID_CAMERA_PARAMETERS, ID_CC_CONTROL, ID_RGB_CONTROL, ID_CAPTURE_SETTINGS,
                  ID_TERMINAL, ID_STATISTICS, ID_LOOKUP_TABLE_DIALOG})
    tools->addAction(m_Commands[id]);
  QMenu* help = bar->addMenu(QStringLiteral("&Help"));
  help->addAction(m_Commands[ID_HELP_MANUAL]);
  help->addAction(m_Commands[ID_DEBUG]);
  help->addAction(m_Commands[ID_APP_ABOUT]);
  for (QMenu* menu : {file, view, channel, tools, help})
    connect(menu, &QMenu::aboutToShow, this, [this] { UpdateCommandUI(); });

  m_wndToolBar = addToolBar(QStringLiteral("Standard toolabr"));
  m_wndToolBar->setObjectName(QString::number(IDR_MAINFRAME));
  m_wndToolBar->setMovable(true);
  // Pictures only, so every button fits beside the others in a window as wide as a
  // 640-pixel image; the tooltip names the command.
  m_wndToolBar->setIconSize(QSize(16, 16));
  m_wndToolBar->setToolButtonStyle(Qt::ToolButtonIconOnly);
  const struct {
    UINT id;
    const char* icon;  // 0: a separator
  } buttons[] = {{ID_CHANNEL_1, "channel1"},
                 {ID_CHANNEL_2, "channel2"},
                 {0, nullptr},
                 {ID_GRAB_SEQUENCE, "grab"},
                 {ID_SNAP_IMAGE, "snap"},
                 {ID_START_STOP_CAPTURE, "capture"},
                 {0, nullptr},
                 {ID_CAMERA_PARAMETERS, "camera"},
                 {ID_CC_CONTROL, "cc"},
                 {ID_RGB_CONTROL, "rgb"},
                 {ID_CAPTURE_SETTINGS, "capturesettings"},
                 {ID_TERMINAL, "terminal"},
                 {ID_STATISTICS, "statistics"},
                 {ID_HEX_DUMP, "hexdump"},
                 {ID_LOOKUP_TABLE, "lut"},
                 {0, nullptr},
                 {ID_HISTOGRAM, "histogram"},
                 {0, nullptr},
                 {ID_VIEW_ZOOM_IN, "zoomin"},
                 {ID_VIEW_ZOOM_OUT, "zoomout"},
                 {ID_VIEW_FIT, "fit"},
                 {ID_VIEW_ZOOM_100, "zoom100"},
                 {ID_VIEW_GRID, "grid"},
                 {0, nullptr},
                 {ID_APP_ABOUT, "about"}};
  for (const auto& b : buttons) {
    if (b.id == 0) {
      m_wndToolBar->addSeparator();
      continue;
    }
    QAction* action = m_Commands[b.id];
    action->setIcon(QIcon(QStringLiteral(":/toolbar/%1.svg").arg(QLatin1String(b.icon))));
    QString tip = action->text().remove(QLatin1Char('&'));
    if (tip.endsWith(QStringLiteral("..."))) tip.chop(3);
    action->setToolTip(tip);
    m_wndToolBar->addAction(action);
  }

  // Each pane is as wide as the longest text it shows; the status bar keeps the
  // frame at least as wide as its panes, so none is drawn over another. (No size
  // grip: it would only appear once shown and change the width the panes need.)
  // Panes are of a fixed size: a new text (the value under the cursor changes with
  // every frame) then repaints its pane only, where a pane that may change its size
  // has the whole status bar laid out and repainted.
  const std::pair<UINT, QStringList> panes[] = {
      {ID_PANE_CAMERA_RATE, {QStringLiteral("Camera Rate:00000")}},
      {ID_PANE_GRABBING_RATE, {QStringLiteral("Grabbing Rate:00000")}},
      {ID_PANE_GRABBING_COUNT, {QStringLiteral("Grabbing Count:00000000")}},
      {ID_PANE_POSITION, {}},
      {ID_PANE_VALUE, {QStringLiteral("(65535,65535,65535)")}},
      {ID_PANE_DMA, {tv::ui::LoadQString(IDS_DMA_ACTIVE)}},
      {ID_PANE_CAMERA, {tv::ui::LoadQString(IDS_CAMERA_ONLINE)}}};
  statusBar()->setSizeGripEnabled(false);
  for (const auto& [id, texts] : panes) {
    auto* pane = new QLabel(this);
    pane->setObjectName(QString::number(id));
    int widest = pane->fontMetrics().horizontalAdvance(tv::ui::LoadQString(id));
    for (const QString& text : texts)
      widest = std::max(widest, pane->fontMetrics().horizontalAdvance(text));
    pane->setFixedSize(widest + 8, pane->sizeHint().height());
    statusBar()->addPermanentWidget(pane);
    m_Panes[id] = pane;
  }
  statusBar()->setMinimumWidth(statusBar()->minimumSizeHint().width());
  // A failure's message takes the bar while it shows: the panes fill it, so beside
  // them it would have no room at the window's fitted width.
  connect(statusBar(), &QStatusBar::messageChanged, this, [this](const QString& message) {
    for (const auto& [id, pane] : m_Panes) pane->setVisible(message.isEmpty());
    if (!message.isEmpty()) return;
    m_Failure.reset();
    statusBar()->setToolTip(QString());
  });
  statusBar()->installEventFilter(this);
  qApp->installEventFilter(this);
  SetPane(ID_PANE_DMA, tv::ui::LoadQString(IDS_DMA_INACTIVE));
  SetPane(ID_PANE_CAMERA, tv::ui::LoadQString(IDS_CAMERA_OFFLINE));
}

QAction* CMainFrame::Command(UINT id) const {
  auto it = m_Commands.find(id);
  return it == m_Commands.end() ? nullptr : it->second;
}

QString CMainFrame::PaneText(UINT id) const {
  auto it = m_Panes.find(id);
  return it == m_Panes.end() ? QString() : it->second->text();
}

void CMainFrame::SetPane(UINT id, const QString& text) {
  auto it = m_Panes.find(id);
  if (it == m_Panes.end()) return;
  QLabel* pane = it->second;
  if (pane->text() == text) return;
  // A text wider than its pane (a position beyond four digits) widens it for good,
  // and the frame with it.
  if (const int width = pane->fontMetrics().horizontalAdvance(text) + 8; width > pane->width()) {
    pane->setFixedWidth(width);
    statusBar()->setMinimumWidth(statusBar()->minimumSizeHint().width());
  }
  pane->setText(text);
}

void CMainFrame::UpdateCommandUI() {
  if (m_Commands.empty()) return;
  // Nothing is built for this: a window not yet built is hidden and not grabbing.
  const bool grabbing = m_CameraParamsDlg.IsStartGrabChecked();
  const bool grabEnabled =
      m_CameraParamsDlg.Exists() ? m_CameraParamsDlg.IsStartGrabEnabled() : m_bStartGrabEnabled;
  for (UINT id : {ID_CHANNEL_1, ID_CHANNEL_2}) {
    QAction* a = m_Commands[id];
    a->setEnabled(!grabbing);
    a->setChecked(id == UINT(ID_CHANNEL_1 + m_nChannel));
    const int port = int(id - ID_CHANNEL_1);
    std::u16string alias =
        port == m_nChannel ? m_Camera.alias : viewer::ReadAlias(viewer::ChannelFilePath(port));
    QString text = QStringLiteral("Channel %1").arg(port + 1);
    if (!alias.empty()) text += QStringLiteral(": ") + Q(alias);
    a->setText(text);
  }
  const std::pair<UINT, CFloatingDlg*> toggles[] = {{ID_CAMERA_PARAMETERS, &m_CameraParamsDlg},
                                                    {ID_CC_CONTROL, &m_CCControlDlg},
                                                    {ID_RGB_CONTROL, &m_RGBControlDlg},
                                                    {ID_CAPTURE_SETTINGS, &m_CaptureSettingsDlg},
                                                    {ID_TERMINAL, &m_TerminalDlg},
                                                    {ID_STATISTICS, &m_StatisticsDlg},
                                                    {ID_DEBUG, &m_CardTesterDlg}};
  for (const auto& [id, window] : toggles) m_Commands[id]->setChecked(window->isVisible());
  m_Commands[ID_GRAB_SEQUENCE]->setChecked(grabbing);
  m_Commands[ID_GRAB_SEQUENCE]->setEnabled(grabEnabled);
  m_Commands[ID_SNAP_IMAGE]->setEnabled(grabEnabled);
  m_Commands[ID_VIEW_TOOLBAR]->setChecked(m_wndToolBar->isVisible());
  m_Commands[ID_VIEW_STATUS_BAR]->setChecked(statusBar()->isVisible());
  for (UINT id : {ID_LOOKUP_TABLE_DIALOG, ID_LOOKUP_TABLE})
    m_Commands[id]->setChecked(m_bLutEnabled);
  m_Commands[ID_START_STOP_CAPTURE]->setChecked(m_CaptureSettingsDlg.IsCapturing());
  if (m_wndView) m_wndView->UpdateCommandUI([this](UINT id) { return Command(id); });
}

BOOL CMainFrame::OnCommand(WPARAM wParam, LPARAM lParam) {
  const UINT id = LOWORD(wParam), code = HIWORD(wParam);
  switch (id) {
    case IDD_CAMERA_PARAMS:
      OnCameraParamsNotify(code);
      break;
    case IDD_CAPTURE_SETTINGS:
      if (code == CAPSETTINGS_NOTIFY_STARTSTOP) OnCaptureStartStop();
      if (code == CAPSETTINGS_NOTIFY_OPTIONS) ResetMovieWriter();
      break;
    case IDD_CC_CONTROL:
      if (code == CCCONTROL_NOTIFY_APPLY) OnCCControlApply();
      if (code == CCCONTROL_NOTIFY_START) OnCCControlStart();
      break;
    case IDD_TERMINAL:
      if (code == TERMINAL_NOTIFY_SEND) OnTerminalSend();
      if (code == TERMINAL_NOTIFY_VISIBILITY) OnTerminalVisibility();
      if (code == TERMINAL_NOTIFY_BAUDRATE) OnTerminalBaudRate();
      break;
    case IDD_CARD_TESTER:
      if (code == CARDTESTER_NOTIFY_VISIBILITY) OnCardTesterVisibility();
      break;
    case ID_PLAY_FILES:
      OnPlayFiles();
      break;
    case ID_LOOKUP_TABLE_DIALOG:
      OnLookupTableDialog();
      break;
    case ID_LOOKUP_TABLE:
      OnLookupTable();
      break;
    case IDD_RGB_CONTROL:
      if (code == RGBCONTROL_NOTIFY_APPLY) OnRGBControlApply();
      if (code == RGBCONTROL_NOTIFY_ANALYZE) OnRGBControlAnalyze();
      break;
    case ID_APP_EXIT:
      close();
      break;
    case ID_CHANNEL_1:
    case ID_CHANNEL_2:
      OnChannel(id);
      break;
    case ID_CAMERA_PARAMETERS:
      ToggleToolWindow(CameraParamsDlg());
      break;
    case ID_CC_CONTROL:
      ToggleToolWindow(CCControlDlg());
      break;
    case ID_RGB_CONTROL:
      ToggleToolWindow(RGBControlDlg());
      break;
    case ID_CAPTURE_SETTINGS:
      ToggleToolWindow(CaptureSettingsDlg());
      break;
    case ID_TERMINAL:
      ToggleToolWindow(TerminalDlg());
      break;
    case ID_STATISTICS:
      ToggleToolWindow(StatisticsDlg());
      break;
    case ID_DEBUG:
      OnDebug();
      break;
    case ID_GRAB_SEQUENCE:
      m_bSnapPending = false;
      CameraParamsDlg().SetStartGrabChecked(!m_CameraParamsDlg.IsStartGrabChecked());
      ActOnStartGrab();
      break;
    case ID_START_STOP_CAPTURE:
      CaptureSettingsDlg().SetCapturing(!m_CaptureSettingsDlg.IsCapturing());
      OnCaptureStartStop();
      break;
    case ID_SNAP_IMAGE:
      m_bSnapPending = true;
      CameraParamsDlg().SetStartGrabChecked(TRUE);
      ActOnStartGrab();
      break;
    case ID_APP_ABOUT:
      OnAppAbout();
      break;
    case ID_HELP_MANUAL:
      viewer::AppMessageBox(this, IDS_NO_MANUAL, MB_OK | MB_ICONINFORMATION);
      break;
    case ID_VIEW_TOOLBAR:
      m_wndToolBar->setVisible(!m_wndToolBar->isVisible());
      break;
    case ID_VIEW_STATUS_BAR:
      statusBar()->setVisible(!statusBar()->isVisible());
      break;
    default:
      // The live view handles its own commands, as the active view does.
      if (!m_wndView || !tv::ui::SendMessageW(m_wndView, WM_COMMAND, wParam, lParam)) return FALSE;
      break;
  }
  UpdateCommandUI();
  return TRUE;
}

void CMainFrame::paintEvent(QPaintEvent* e) {
  MessageWindow<QMainWindow>::paintEvent(e);
  // The first paint has shown the window: what the picture does not need is made
  // after it, from the event loop, so that this paint reaches the screen first.
  if (!m_bFirstPaintPosted) {
    m_bFirstPaintPosted = true;
    tv::ui::PostMessageW(this, WM_AFTER_FIRST_PAINT, 0, 0);
  }
}

LRESULT CMainFrame::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_AFTER_FIRST_PAINT) {
    CreateToolWindows();
    SetUpMovieWriter();
    m_CardTesterDlg.Create(this);
    return 0;
  }
  if (message == WM_IMAGE_READY) {
    OnImageReady(lParam);
    return 0;
  }
  if (message == WM_AUTO_LEARN) return OnAutoLearn(wParam, lParam);
  if (message == WM_AVI_ERROR) return ShowAVIError(this, HRESULT(uint32_t(wParam)));
  switch (message) {
    case WM_SAVING_DONE:
      OnSavingDone(wParam, lParam);
      return 0;
    case WM_OUT_OF_MEMORY:
      OnOutOfMemory(wParam, lParam);
      return 0;
    case WM_FLUSH_PROGRESS:
      OnFlushProgress(wParam);
      return 0;
    case WM_FLUSH_START:
      OnFlushStart(wParam);
      return 0;
    case WM_CAPTURE_END:
      OnCaptureEnd(wParam);
      return 0;
    default:
      break;
  }
  return MessageWindow<QMainWindow>::WindowProc(message, wParam, lParam);
}

void CMainFrame::OnImageReady(LPARAM timeStamp) {
  // The newest frame is taken over by a swap; the grab thread hands over the next
  // one into the buffer given back while this one is unpacked and painted.
  {
    MutexHold hold(m_DisplayMutex);
    if (m_bReadyFresh) {
      std::swap(m_ReadyCopy.pRaw, m_Image.pRaw);
      std::swap(m_ReadyCopy.RawSize, m_Image.RawSize);
      timeStamp = LPARAM(m_nReadyTimeStamp);
      m_bReadyFresh = false;
    }
  }
  // A snap ends with its frame.
  if (m_bSnapPending.exchange(false)) {
    CameraParamsDlg().SetStartGrabChecked(FALSE);
    ActOnStartGrab();
    UpdateCommandUI();
  }
  if (timeStamp != -1) StatisticsDlg().SetTimestamp(UINT(timeStamp));
  m_bDmaActive = true;
  if (m_wndView) {
    CImageReadyHint hint(&m_Image);
    m_wndView->OnUpdate(nullptr, 0, &hint);
  }
}

void CMainFrame::FreeDisplayCopies() {
  for (RawCopy* copy : {&m_GrabCopy, &m_ReadyCopy}) {
    if (copy->pRaw) VirtualFree(copy->pRaw, 0, MEM_RELEASE);
    *copy = {};
  }
  m_bReadyFresh = false;
  if (m_Image.pRaw) VirtualFree(m_Image.pRaw, 0, MEM_RELEASE);
  m_Image.pRaw = nullptr;
  m_Image.RawSize = 0;
}

void CMainFrame::GrabCallback(void* userData, NUVGRB_FrameInfo* frame) {
  if (!frame) return;
  auto* self = static_cast<CMainFrame*>(userData);
  self->GrabbingThread(frame);
  ++self->m_nFramesHandled;
}

void CMainFrame::GrabbingThread(const NUVGRB_FrameInfo* frame) {
  if (LogIsEnabled(0, LOG_SEVERITY_TRACE, nullptr))
    LogMessageAt(0, nullptr, "MainFrame", "NUVGRB3", TV_LOG_SOURCE_FILE,
                 "CMainFrame::GrabbingThread", __LINE__, LOG_SEVERITY_TRACE, -1,
                 u"FrameInfo: #%i, ts=%i, status=%i", int(frame->FrameNumber),
                 int(frame->TimeStamp), int(frame->Status));
  if (frame->Status != 0) return;
  // Queued frames take the description of the moment whenever the display lock is
  // free, else the last one taken.
  if (MutexHold hold(m_DisplayMutex, std::defer_lock); hold.TryLock(0)) TakeGrabDescription();
  EnqueueFrame(frame);
  if (m_bFreezeLive) return;  // the live view keeps its last picture while capturing
  if (!frame->Buffer || frame->BufferSize == 0) return;
  // The copy goes into the grab thread's own buffer, outside the lock.
  if (m_GrabCopy.RawSize != frame->BufferSize) {
    if (m_GrabCopy.pRaw) VirtualFree(m_GrabCopy.pRaw, 0, MEM_RELEASE);
    m_GrabCopy.pRaw =
        VirtualAlloc(nullptr, frame->BufferSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    m_GrabCopy.RawSize = m_GrabCopy.pRaw ? frame->BufferSize : 0;
    if (!m_GrabCopy.pRaw) return;
  }
  memcpy(m_GrabCopy.pRaw, frame->Buffer, frame->BufferSize);
  // The grab thread never waits for the user-interface thread: a lock held for
  // anything but a swap skips this frame.
  MutexHold hold(m_DisplayMutex, std::defer_lock);
  if (!hold.TryLock(0)) return;
  // A frame not yet taken is replaced by this newer one; its message is on its way.
  std::swap(m_GrabCopy, m_ReadyCopy);
  m_nReadyTimeStamp = frame->TimeStamp;
  const bool post = !m_bReadyFresh;
  m_bReadyFresh = true;
  hold.Unlock();
  if (post) tv::ui::PostMessageW(this, WM_IMAGE_READY, 0, -1);
}

void CMainFrame::ToggleToolWindow(CFloatingDlg& window) {
  if (window.isVisible())
    window.CloseWindow();
  else
    window.show();
}

void CMainFrame::ActOnStartGrab() {
  if (m_CameraParamsDlg.IsStartGrabChecked()) {
    if (m_bHostStopped) {
      CameraParamsDlg().SetStartGrabChecked(FALSE);
      return;
    }
    SeedGrabDescription();
    if (const UINT status =
            NUVGRB_StartGrabEx(m_hCard, m_nChannel, 1, &CMainFrame::GrabCallback, this)) {
      CameraParamsDlg().SetStartGrabChecked(FALSE);
      if (!CardHostStopped()) ReportFailure(QStringLiteral("Grabbing did not start"), status);
    }
  } else {
    NUVGRB_StopGrabEx(m_hCard, m_nChannel);
    m_bSnapPending = false;
    // Grabbing stopped: so does a running capture.
    if (m_CaptureSettingsDlg.IsCapturing()) OnCaptureStartStop();
  }
}

void CMainFrame::OnCameraParamsNotify(UINT code) {
  switch (code) {
    case CAMPARAMS_NOTIFY_APPLY:
      ApplyCameraParams();
      break;
    case CAMPARAMS_NOTIFY_LOAD: {
      QString folder = InstallFolder() + QStringLiteral("/Cam_Files/");
      tv::ui::FileDialogCall call{
          tv::ui::FileDialogKind::Open,
          tv::ui::HwndOf(this),
          u"",
          QDir(folder).exists() ? folder.toStdU16String() : std::u16string(),
          u"",
          u"Camera files (*.cam, *.cxf)|*.cam; *.cxf|Tessaview Express Camera files "
          u"(*.cxf)|*.cxf|Tessaview Camera files (*.cam)|*.cam|All files|*.*||",
          u"",
          OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT};
      if (auto path = tv::ui::ShowFileDialog(call)) {
        // A file that cannot be read changes nothing.
        if (const UINT status = LoadConfigFile(*path, true)) {
          ReportFailure(QStringLiteral("The camera file %1 could not be read"), status, Q(*path));
          break;
        }
        PushConfigToDialogs();
        if (const UINT status = ApplyCamera()) ReportCameraRefusal(status);
      }
      break;
    }
    case CAMPARAMS_NOTIFY_SAVE: {
      if (!ApplyCameraParams()) break;
      tv::ui::FileDialogCall call{tv::ui::FileDialogKind::Save,
                                  tv::ui::HwndOf(this),
                                  u"",
                                  u"",
                                  u"",
                                  u"Camera XML files (*.cxf)|*.cxf||",
                                  u"cxf",
                                  OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT};
      if (auto path = tv::ui::ShowFileDialog(call)) SaveConfigFile(*path);
      break;
    }
    case CAMPARAMS_NOTIFY_STARTGRAB:
      ActOnStartGrab();
      break;
    default:
      break;
  }
}

void CMainFrame::LoadChannelConfig() {
  const std::u16string path = viewer::ChannelFilePath(m_nChannel);
  // No file yet is the default set-up; a file that cannot be read changes nothing.
  const bool exists = GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  if (const UINT status = LoadConfigFile(path, exists); status && exists)
    ReportFailure(QStringLiteral("The channel file %1 could not be read: the set-up in use stays"),
                  status, Q(path));
  viewer::ReadDisplaySettings();
}

void CMainFrame::SaveChannelConfig() {
  SaveConfigFile(viewer::ChannelFilePath(m_nChannel));
  m_CaptureSettingsDlg.SaveSettings();
}

UINT CMainFrame::LoadConfigFile(const std::u16string& path, bool keepOnFailure) {
  viewer::CameraSetup loaded = m_Camera;
  NUVGRB_RawPixelInfo pixels{};
  const UINT status = loaded.Load(path, &pixels);
  if (status && keepOnFailure) return status;
  // No frame meets the new description.
  NUVGRB_StopGrabEx(m_hCard, m_nChannel);
  m_Camera = loaded;
  {
    MutexHold hold(m_DisplayMutex);
    m_Image.PixelInfo = pixels;
    // The new description (camera file, channel switch) takes the table of its depth
    // in the same step, so no unpack sees a table of another depth.
    SelectLutLocked();
  }
  m_nBaudRate = m_Camera.baudRate;
  return status;
}

void CMainFrame::SaveConfigFile(const std::u16string& path) {
  m_Camera.baudRate = m_nBaudRate;
  if (const UINT status = m_Camera.Save(path, m_Image.PixelInfo))
    ReportFailure(QStringLiteral("The camera set-up was not saved to %1"), status, Q(path));
}

bool CMainFrame::CardHostStopped() {
  if (m_bHostStopped) return true;
  if (!m_hCard || NUVGRB_SystemLastError() != ERROR_BROKEN_PIPE) return false;
  m_bHostStopped = true;
  m_Failure.reset();
  statusBar()->showMessage(QString::fromUtf16(kHostStopped));
  viewer::AppMessageBox(this, kHostStopped, MB_OK | MB_ICONERROR);
  return true;
}

void CMainFrame::ReportFailure(const QString& what, UINT status, const QString& file) {
  m_Failure = ShownFailure{what, file, status};
  ShowFailure();
}

void CMainFrame::ShowFailure() {
  if (!m_Failure) return;
  const ShownFailure failure = *m_Failure;
  auto text = [&](const QString& file) {
    return (file.isEmpty() ? failure.what : failure.what.arg(file)) +
           QStringLiteral(" (status %1).").arg(failure.status);
  };
  const QString whole = text(failure.file);
  // The room the bar leaves a message once the panes give way: its width less the
  // margins it keeps on either side.
  const int room = std::max(statusBar()->width(), statusBar()->minimumWidth()) - 24;
  const QFontMetrics metrics = statusBar()->fontMetrics();
  QString shown = whole;
  if (!failure.file.isEmpty() && metrics.horizontalAdvance(whole) > room) {
    const int rest = metrics.horizontalAdvance(text(QString()));
    shown = text(metrics.elidedText(failure.file, Qt::ElideMiddle, std::max(0, room - rest)));
  }
  statusBar()->showMessage(shown);
  statusBar()->setToolTip(whole);
}

bool CMainFrame::eventFilter(QObject* watched, QEvent* e) {
  if (watched == statusBar() && e->type() == QEvent::Resize) {
    ShowFailure();
  } else if (m_Failure &&
             (e->type() == QEvent::MouseButtonPress || e->type() == QEvent::KeyPress) &&
             !QApplication::activeModalWidget()) {
    // Only the viewer's own windows; a press in a message box that tells more about
    // the failure leaves it standing.
    for (auto* w = qobject_cast<QWidget*>(watched); w; w = w->parentWidget())
      if (w == this) {
        statusBar()->clearMessage();
        break;
      }
  }
  return MessageWindow<QMainWindow>::eventFilter(watched, e);
}

void CMainFrame::ReportCameraRefusal(UINT status) {
  if (CardHostStopped()) return;  // nothing is wrong with the set-up, no port is busy
  ReportFailure(QStringLiteral("The camera set-up was not applied"), status);
  const NUVGRB_CameraDataEx& camera = m_Image.PixelInfo.cameraData;
  if (status == 3)
    viewer::AppMessageBox(this, kNoCard);
  else if (status == 254 || viewer::BitsPerClock(camera.TapConfig, camera.BitDepth) <= 24)
    viewer::AppMessageBox(this, u"Invalid camera parameters.");
  else
    viewer::AppMessageBox(this, m_nChannel == 1 ? u"Medium mode not supported on Channel 2."
                                                : u"Port2 is busy. It is being used by Channel 2.");
}

void CMainFrame::PushConfigToDialogs() {
  // Windows not yet built take the set-up when they are (CreateToolWindows).
  if (!m_bToolWindows) return;
  CCameraParamsDlg& cam = m_CameraParamsDlg;
  if (cam.Exists()) {
    tv::ui::SetDlgItemTextW(&cam, IDC_MANUFACTURER, m_Camera.manufacturer);
    tv::ui::SetDlgItemTextW(&cam, IDC_MODEL, m_Camera.model);
    tv::ui::SetDlgItemTextW(&cam, IDC_DESCRIPTION, m_Camera.description);
    tv::ui::SetDlgItemTextW(&cam, IDC_ALIAS, m_Camera.alias);
  }
  const NUVGRB_RawPixelInfo& pixels = m_Image.PixelInfo;
  const uint32_t depth = pixels.cameraData.BitDepth;
  cam.SetCameraData(&pixels.cameraData);
  if (depth > 16) {
    cam.SetRgbBitDepth(depth);
    cam.SetMonoBitDepth(depth / 3);
  } else {
    cam.SetMonoBitDepth(depth);
    cam.SetRgbBitDepth(depth * 3);
  }
  cam.SetVideoType(depth >= 24 ? 2 : pixels.BayerPattern ? 1 : 0);
  cam.SetBayerStart(pixels.BayerStart);
  m_CCControlDlg.SetPulseGenerator(&m_Camera.pulseGenerator);
  m_CCControlDlg.SetCCState(&m_Camera.strobes);
  m_RGBControlDlg.SetRedOffset(pixels.RedOffset);
  m_RGBControlDlg.SetGreenOffset(pixels.GreenOffset);
  m_RGBControlDlg.SetBlueOffset(pixels.BlueOffset);
  m_RGBControlDlg.SetRedGain(pixels.RedGain);
  m_RGBControlDlg.SetGreenGain(pixels.GreenGain);
  m_RGBControlDlg.SetBlueGain(pixels.BlueGain);
  m_TerminalDlg.SelectBaudRate(m_nBaudRate);
}

void CMainFrame::FitToImage(const NUVGRB_CameraDataEx& camera) {
  const double zoom = m_wndView ? m_wndView->m_dZoom : 1.0;
  const QSize decoration = frameGeometry().size() - geometry().size();
  // Around the image: the view's border, and the bars that are shown.
  const int border = m_wndView ? 2 * m_wndView->frameWidth() : 0;
  int64_t bars = menuBar()->sizeHint().height();
  if (m_wndToolBar->isVisibleTo(this)) bars += m_wndToolBar->sizeHint().height();
  if (statusBar()->isVisibleTo(this)) bars += statusBar()->sizeHint().height();
  int64_t w = int64_t(camera.Width * zoom) + border + decoration.width();
  int64_t h = bars + int64_t(camera.Height * zoom) + border + decoration.height();
  const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  const QRect work = screen ? screen->availableGeometry() : QRect(0, 0, 1600, 1200);
  const int scroll = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  if (w > work.width()) {
    w = work.width();
    h += scroll;
  }
  if (h > work.height()) {
    w = std::min<int64_t>(work.width(), w + scroll);
    h = work.height();
  }
  resize(int(w - decoration.width()), int(h - decoration.height()));
}

UINT CMainFrame::ApplyCamera() {
  if (!m_hCard) return 3;
  const NUVGRB_CameraDataEx camera = m_Image.PixelInfo.cameraData;
  // Checked before anything is resized or prepared.
  if (UINT status = viewer::CheckGeometry(camera)) return status;
  FitToImage(camera);
  NUVGRB_StopGrabEx(m_hCard, m_nChannel);
  // Before the grab restarts: no frame of the new camera may join the old clip.
  CloseAviRun();
  {
    MutexHold hold(m_DisplayMutex);
    FreeDisplayCopies();
  }
  if (m_wndView) m_wndView->OnUpdate(nullptr, 0, nullptr);

  const UINT prepared = NUVGRB_PrepareEx(m_hCard, m_nChannel, &camera);
  // Kept for a camera window not yet built, which shows it once it is.
  m_bStartGrabEnabled = prepared == 0;
  if (prepared) {
    m_CameraParamsDlg.SetStartGrabChecked(FALSE);
    m_CameraParamsDlg.EnableStartGrab(FALSE);
    return prepared;
  }
  m_CameraParamsDlg.EnableStartGrab(TRUE);
  if (m_CameraParamsDlg.IsStartGrabChecked()) ActOnStartGrab();
  if (m_bWriterPending)
    m_bWriterForCamera = true;  // the deferred set-up takes this camera
  else
    ResetMovieWriter();
  SetDocumentTitle(m_Camera.alias.empty() ? QStringLiteral("Channel %1").arg(m_nChannel + 1)
                                          : Q(m_Camera.alias));
  // A rate missing from the list keeps the current one instead of sending 0.
  if (uint32_t listed = m_TerminalDlg.SelectedBaudRate();
      listed && m_TerminalDlg.ListsBaudRate(m_nBaudRate))
    m_nBaudRate = listed;
  // The line takes a rate only while it is claimed: claim it for the call unless the
  // terminal holds it (another program that holds it keeps its own rate).
  const bool claimed = !m_bUartOpen && NUVGRB_UART_InitEx(m_hCard, m_nChannel) == 0;
  SetLineRate();
  if (claimed) NUVGRB_UART_DoneEx(m_hCard, m_nChannel);
  return 0;
}

void CMainFrame::SetDocumentTitle(const QString& document) {
  m_strDocument = document;
  setWindowTitle(tv::ui::LoadQString(IDS_APP_TITLE) + QStringLiteral(" - ") + document);
}

BOOL CMainFrame::ApplyCameraParams() {
  CCameraParamsDlg& cam = CameraParamsDlg();
  NUVGRB_CameraDataEx camera{};
  cam.GetCameraData(&camera);
  const uint64_t bits = viewer::BitsPerClock(camera.TapConfig, camera.BitDepth);
  if (bits > 24) {
    uint32_t firmware = 0;
    if (const UINT status =
            NUVGRB_GetVersions(m_hCard, nullptr, nullptr, nullptr, nullptr, &firmware)) {
      ReportFailure(QStringLiteral("The card's firmware revision could not be read: nothing "
                                   "was applied"),
                    status);
      return FALSE;
    }
    if (firmware < kMediumFirmware) {
      viewer::AppMessageBox(this, tv::ui::LoadStringText(IDS_MEDIUM_MODE_FIRMWARE));
      return FALSE;
    }
  }
  if (camera.Width == 0 || camera.Height == 0) {
    viewer::AppMessageBox(this, tv::ui::LoadStringText(IDS_ZERO_SIZE));
    return FALSE;
  }
  // A frame the display could not hold is refused before anything changes: the grab,
  // the picture and the channel file stay with the camera in use.
  if (viewer::CheckGeometry(camera)) {
    viewer::AppMessageBox(this, u"Invalid camera parameters.");
    return FALSE;
  }
  m_Camera.manufacturer = tv::ui::GetDlgItemTextW(&cam, IDC_MANUFACTURER);
  m_Camera.model = tv::ui::GetDlgItemTextW(&cam, IDC_MODEL);
  m_Camera.description = tv::ui::GetDlgItemTextW(&cam, IDC_DESCRIPTION);
  m_Camera.alias = tv::ui::GetDlgItemTextW(&cam, IDC_ALIAS);
  // Frames in flight keep the description they were grabbed with.
  NUVGRB_StopGrabEx(m_hCard, m_nChannel);
  {
    MutexHold hold(m_DisplayMutex);
    m_Image.PixelInfo.cameraData = camera;
    m_Image.PixelInfo.BayerPattern = cam.GetVideoType() == 1 ? 1 : 0;
    m_Image.PixelInfo.BayerStart = uint8_t(cam.GetBayerStart());
    SelectLutLocked();
  }

  if (const UINT status = ApplyCamera()) ReportCameraRefusal(status);
  SaveChannelConfig();
  return TRUE;
}

void CMainFrame::OnChannel(UINT id) {
  const uint8_t port = uint8_t(id - ID_CHANNEL_1);
  if (port == m_nChannel && m_hCard) return;
  CameraParamsDlg().SetStartGrabChecked(FALSE);
  ActOnStartGrab();
  // No channel of a card whose host has stopped is busy: none can be had.
  if (m_bHostStopped) return;
  const bool hadCard = m_hCard != nullptr;
  if (!hadCard) m_hCard = NUVGRB_Init();
  if (!m_hCard) {
    viewer::AppMessageBox(this, kNoCard);
    return;
  }
  if (port != m_nChannel) NUVGRB_ReleaseDMAAccessEx(m_hCard, m_nChannel);
  if (NUVGRB_GetDMAAccessEx(m_hCard, port) == 0) {
    if (m_TerminalDlg.m_bVisible) CloseUart();
    SaveChannelConfig();
    m_nChannel = port;
    LoadChannelConfig();
    PushConfigToDialogs();
    if (const UINT status = ApplyCamera()) ReportCameraRefusal(status);
    // Opens the UART of the new port when the terminal is visible.
    OnTerminalVisibility();
    return;
  }
  // Taken again at once; should another program have claimed it meanwhile, the grab
  // is refused from now on and the user is told why.
  if (CardHostStopped()) return;
  if (port != m_nChannel)
    if (const UINT status = NUVGRB_GetDMAAccessEx(m_hCard, m_nChannel))
      ReportFailure(QStringLiteral("Channel %1 could not be taken back").arg(m_nChannel + 1),
                    status);
  viewer::AppMessageBox(this, u"Selected channel busy");
  if (!hadCard) {
    NUVGRB_Done(m_hCard);
    m_hCard = nullptr;
  }
}

void CMainFrame::OnTimer(UINT_PTR id) {
  switch (id) {
    case TIMER_CAMERA_STATUS: {
      uint8_t online = 0;
      if (!m_bHostStopped && NUVGRB_GetCameraStatusEx(m_hCard, m_nChannel, &online) != 0) {
        online = 0;
        CardHostStopped();
      }
      SetPane(ID_PANE_CAMERA, tv::ui::LoadQString(online ? IDS_CAMERA_ONLINE : IDS_CAMERA_OFFLINE));
      break;
    }
    case TIMER_DMA_STATUS:
      SetPane(ID_PANE_DMA, tv::ui::LoadQString(m_bDmaActive.exchange(false) ? IDS_DMA_ACTIVE
                                                                            : IDS_DMA_INACTIVE));
      break;
    case TIMER_STATISTICS: {
      NUVGRB_GrabStat stat{};
      NUVGRB_GetGrabStatEx(m_hCard, m_nChannel, &stat);
      const uint32_t bandwidth =
          viewer::CameraBandwidth(stat.CameraFrameRate, m_Image.PixelInfo.cameraData);
      CStatisticsDlg& stats = StatisticsDlg();
      stats.SetFrameRate(stat.CameraFrameRate);
      stats.SetBandwidth(bandwidth);
      stats.SetGrabbingRate(stat.GrabbingRate);
      stats.SetGrabbingCount(stat.GrabbingCount);
      stats.SetDropCount(stat.DropCount);
      stats.SetOverrunCount(stat.OverrunCount);
      stats.SetClockRate(stat.CameraClockRate);
      stats.SetClocksPerLine(stat.HorizontalClocks);
      stats.SetLinesPerFrame(stat.VerticalLines);
      SetPane(ID_PANE_CAMERA_RATE, QStringLiteral("Camera Rate:%1").arg(stat.CameraFrameRate));
      SetPane(ID_PANE_GRABBING_RATE, QStringLiteral("Grabbing Rate:%1").arg(stat.GrabbingRate));
      SetPane(ID_PANE_GRABBING_COUNT, QStringLiteral("Grabbing Count:%1").arg(stat.GrabbingCount));
      break;
    }
    default:
      break;
  }
}

void CMainFrame::ShowPixelInfo(int x, int y, int64_t value) {
  viewer::PixelInfoText text = viewer::FormatPixelInfo(x, y, value, m_Image.PixelInfo);
  SetPane(ID_PANE_POSITION, Q(text.position));
  SetPane(ID_PANE_VALUE, Q(text.value));
}

void CMainFrame::OnAppAbout() {
  uint32_t libMS = 0, libLS = 0, drvMS = 0, drvLS = 0, firmware = 0, imageId = 0;
  // The library answers its own version without a card; what the card did not answer
  // shows as unknown rather than as zeros.
  const UINT versions = NUVGRB_GetVersions(m_hCard, &libMS, &libLS, &drvMS, &drvLS, &firmware);
  const bool card = m_hCard && versions == 0;
  const bool image = NUVGRB_GetFPGAImageIDEx(m_hCard, &imageId) == 0;
  const QString unknown = QStringLiteral("Unknown");
  auto version = [](uint32_t ms, uint32_t ls) {
    return QStringLiteral("%1.%2.%3 (build %4)")
        .arg(ms >> 16)
        .arg(ms & 0xFFFF)
        .arg(ls >> 16)
        .arg(ls & 0xFFFF);
  };
  auto* about = new QDialog(this);
  about->setObjectName(QString::number(IDD_ABOUTBOX));
  about->setWindowTitle(QStringLiteral("About Tessaview Express"));
  about->setAttribute(Qt::WA_DeleteOnClose);
  auto* form = new QFormLayout(about);
  auto row = [&](int id, const char* label, const QString& text) {
    auto* value = new QLabel(text, about);
    tv::ui::SetDlgCtrlID(value, id);
    form->addRow(QString::fromLatin1(label), value);
  };
  row(IDC_APP_VERSION, "Application version:", QCoreApplication::applicationVersion());
  row(IDC_LIBRARY_VERSION, "Library version:", version(libMS, libLS));
  row(IDC_DRIVER_VERSION, "Driver version:", card ? version(drvMS, drvLS) : unknown);
  row(IDC_FIRMWARE_REVISION, "Firmware revision",
      !card ? unknown
            : QStringLiteral("%1.%2.%3.%4")
                  .arg(firmware >> 24)
                  .arg((firmware >> 16) & 0xFF)
                  .arg((firmware >> 8) & 0xFF)
                  .arg(firmware & 0xFF));
  row(IDC_FIRMWARE_IMAGE, "Firmware image ID",
      !image          ? unknown
      : imageId == 10 ? QStringLiteral("Application")
      : imageId == 15 ? QStringLiteral("Factory")
                      : QString::number(imageId, 16).toUpper());
  // OK is the default button: Enter closes the box as its button does.
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, about);
  QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
  tv::ui::SetDlgCtrlID(ok, IDOK);
  ok->setDefault(true);
  connect(buttons, &QDialogButtonBox::accepted, about, &QDialog::accept);
  form->addRow(buttons);
  // Non-blocking: a modal loop would stall the timers and any caller without a user.
  about->open();
}

void CMainFrame::focusInEvent(QFocusEvent*) {
  if (m_wndView) m_wndView->setFocus();
}

void CMainFrame::closeEvent(QCloseEvent* e) {
  OnDestroy();
  QMainWindow::closeEvent(e);
}

void CMainFrame::OnDestroy() {
  if (m_bDestroyed) return;
  m_bDestroyed = true;
  NUVGRB_StopGrabEx(m_hCard, m_nChannel);
  StopCapturePipeline();
  for (UINT_PTR id : {TIMER_CAMERA_STATUS, TIMER_DMA_STATUS, TIMER_STATISTICS})
    tv::ui::KillTimer(this, id);
  SaveChannelConfig();
  // The frame's placement keeps the show command it has.
  WINDOWPLACEMENT wp{};
  tv::ui::GetWindowPlacement(this, &wp);
  viewer::StorePlacement(this, u"CMainFrame", wp.showCmd);
  // The tool windows' own close-time work, before any destructor runs.
  CFloatingDlg* windows[] = {&m_CaptureSettingsDlg, &m_CameraParamsDlg, &m_CCControlDlg,
                             &m_RGBControlDlg,      &m_StatisticsDlg,   &m_TerminalDlg,
                             &m_CardTesterDlg};
  for (CFloatingDlg* w : windows) w->OnDestroy();
  // Whatever the windows' notifications left (a terminal closed before this).
  CloseUart();
  if (m_pPlayer && m_pPlayer->IsWindow()) m_pPlayer->OnClose();
}
