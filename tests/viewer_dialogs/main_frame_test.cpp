#include <QAction>
#include <QCoreApplication>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QTest>
#include <array>
#include <map>
#include <regex>

#include "../api/port_holder.h"
#include "core/CameraSetup.h"
#include "resource.h"
#include "ui/placement.h"
#include "viewer_fixture.h"
#include "win32/clock.h"
#include "win32/sync.h"

namespace viewertest {
namespace {

using apitest::PortHolder;

std::u16string ChannelFile(int port) {
  return viewer::ChannelFilePath(port);
}

void WriteCameraFile(int port, const std::u16string& alias, uint32_t width = 64,
                     uint32_t height = 16) {
  viewer::CameraSetup setup;
  setup.alias = alias;
  NUVGRB_RawPixelInfo pixels = viewer::DefaultPixelInfo();
  pixels.cameraData.Width = width;
  pixels.cameraData.Height = height;
  setup.Save(ChannelFile(port), pixels);
}

TEST_F(ViewerTest, OpensPortZeroAndTheTimersShowTheCameraOnlineAtItsRate) {
  host_.Start();
  WriteCameraFile(0, u"");
  CMainFrame& frame = Open();
  ASSERT_NE(frame.m_hCard, nullptr);
  EXPECT_EQ(frame.m_nChannel, 0);
  EXPECT_EQ(frame.DocumentTitle(), QStringLiteral("Channel 1"));
  EXPECT_EQ(frame.windowTitle(), QStringLiteral("Tessaview Express - Channel 1"));
  EXPECT_TRUE(messages_.empty());
  EXPECT_TRUE(frame.CameraParamsDlg().IsStartGrabEnabled());

  EXPECT_EQ(frame.PaneText(ID_PANE_CAMERA), QStringLiteral("Camera offline"));
  frame.OnTimer(TIMER_CAMERA_STATUS);
  EXPECT_EQ(frame.PaneText(ID_PANE_CAMERA), QStringLiteral("Camera online"));

  EXPECT_EQ(frame.StatisticsDlg().GetGrabbingRate(), 0u);  // before the first tick
  // The card counts the camera's frames of each whole second on the clock: one
  // second of the 30 frames/s camera, then the next second begins.
  tv::ManualClock clock(1000000000LL);
  tv::ScopedClock scoped(clock);
  for (int i = 0; i < 30; ++i) host_.card().RunFrame(0);
  clock.Advance(1000000000LL);
  frame.OnTimer(TIMER_STATISTICS);
  EXPECT_EQ(frame.PaneText(ID_PANE_CAMERA_RATE), QStringLiteral("Camera Rate:30"));
  EXPECT_EQ(frame.StatisticsDlg().GetFrameRate(), 30u);
  EXPECT_FALSE(frame.StatisticsDlg().isVisible());  // written while hidden all the same
  // 30 x 64 x 16 x 8 bits: 0.2 Mbit/s, truncated.
  EXPECT_EQ(frame.StatisticsDlg().GetBandwidth(), 0u);

  frame.OnTimer(TIMER_DMA_STATUS);
  EXPECT_EQ(frame.PaneText(ID_PANE_DMA), QStringLiteral("DMA Inactive"));
  tv::ui::SendMessageW(&frame, WM_IMAGE_READY, 0, LPARAM(4000000000u));
  EXPECT_EQ(frame.StatisticsDlg().GetTimestamp(), 4000000000u);
  frame.OnTimer(TIMER_DMA_STATUS);
  EXPECT_EQ(frame.PaneText(ID_PANE_DMA), QStringLiteral("DMA Active"));
  frame.OnTimer(TIMER_DMA_STATUS);
  EXPECT_EQ(frame.PaneText(ID_PANE_DMA), QStringLiteral("DMA Inactive"));

  frame.ShowPixelInfo(12, 34, 200);
  EXPECT_EQ(frame.PaneText(ID_PANE_POSITION), QStringLiteral("12 x 34"));
  EXPECT_EQ(frame.PaneText(ID_PANE_VALUE), QStringLiteral("200"));
  frame.ShowPixelInfo(0, 0, -1);
  EXPECT_EQ(frame.PaneText(ID_PANE_POSITION), QString());
}

// The value under the cursor changes with every frame shown: its pane takes each new
// text without a new layout of the status bar (which repaints every pane), and grows
// for a text wider than it.
TEST_F(ViewerTest, ANewReadOutRepaintsOnlyThePanesItChanges) {
  CMainFrame& frame = Open();
  frame.show();
  QCoreApplication::processEvents();
  frame.ShowPixelInfo(12, 34, 200);
  QCoreApplication::processEvents();
  struct Paints : QObject {
    bool eventFilter(QObject* o, QEvent* e) override {
      if (e->type() == QEvent::Paint) ++count[o->objectName()];
      return false;
    }
    std::map<QString, int> count;
  } paints;
  const QList<QLabel*> panes = frame.statusBar()->findChildren<QLabel*>();
  ASSERT_EQ(panes.size(), 7);
  std::map<QString, QString> before;
  for (QLabel* pane : panes) {
    before[pane->objectName()] = pane->text();
    pane->installEventFilter(&paints);
  }
  frame.ShowPixelInfo(12, 34, 201);
  QCoreApplication::processEvents();
  EXPECT_EQ(frame.PaneText(ID_PANE_VALUE), QStringLiteral("201"));
  EXPECT_GT(paints.count[QString::number(ID_PANE_VALUE)], 0);
  // The frame's timers may have written a pane meanwhile: only a pane whose text
  // stayed must not have been repainted.
  for (QLabel* pane : panes) {
    if (pane->text() == before[pane->objectName()]) {
      EXPECT_EQ(paints.count[pane->objectName()], 0) << pane->objectName().toStdString();
    }
  }

  const QString wide = QStringLiteral("65535 x 65535");
  frame.ShowPixelInfo(65535, 65535, 7);
  QCoreApplication::processEvents();
  auto* position = frame.statusBar()->findChild<QLabel*>(QString::number(ID_PANE_POSITION));
  ASSERT_NE(position, nullptr);
  EXPECT_EQ(position->text(), wide);
  EXPECT_GE(position->contentsRect().width(), position->fontMetrics().horizontalAdvance(wide));
}

TEST_F(ViewerTest, SnapGrabsUntilItsFrameArrives) {
  host_.Start();
  WriteCameraFile(0, u"");
  CMainFrame& frame = Open();
  tv::ui::SendMessageW(&frame, WM_COMMAND, ID_SNAP_IMAGE, 0);
  ASSERT_TRUE(frame.CameraParamsDlg().IsStartGrabChecked());
  host_.Frame(0);
  // The grab thread posts; the snap ends when the user-interface thread takes it.
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return !frame.CameraParamsDlg().IsStartGrabChecked(); }, 30000));
  frame.OnTimer(TIMER_DMA_STATUS);
  EXPECT_EQ(frame.PaneText(ID_PANE_DMA), QStringLiteral("DMA Active"));
  EXPECT_TRUE(messages_.empty());
}

TEST_F(ViewerTest, PortZeroHeldElsewhereOpensChannelTwoWithItsCameraFile) {
  host_.Start();
  WriteCameraFile(1, u"Right", 32, 8);
  PortHolder other({"0"});
  CMainFrame& frame = Open();
  ASSERT_NE(frame.m_hCard, nullptr);
  EXPECT_EQ(frame.m_nChannel, 1);
  EXPECT_EQ(frame.m_Image.PixelInfo.cameraData.Width, 32u);
  EXPECT_EQ(frame.DocumentTitle(), QStringLiteral("Right"));
  EXPECT_TRUE(messages_.empty());
}

TEST_F(ViewerTest, BothPortsHeldElsewhereIsCardBusyAndTheFrameRunsWithoutACard) {
  host_.Start();
  PortHolder other({"0", "1"});
  CMainFrame& frame = Open();
  EXPECT_EQ(frame.m_hCard, nullptr);
  EXPECT_EQ(messages_, std::vector<std::u16string>{u"Card busy!"});
  // A switch opens the card again and finds the channel taken.
  tv::ui::SendMessageW(&frame, WM_COMMAND, ID_CHANNEL_2, 0);
  EXPECT_TRUE(Saw(u"Selected channel busy"));
}

// The program looks for its card on a thread while Qt starts; the frame takes that
// choice. One nobody took must let its port go, or the next start finds it busy.
TEST_F(ViewerTest, ACardChosenAheadIsTheFramesAndOneNobodyTookFreesItsPort) {
  host_.Start();
  WriteCameraFile(1, u"Right", 32, 8);
  { viewer::PendingCardChoice untaken; }
  viewer::PendingCardChoice ahead;
  CMainFrame& frame = Open(&ahead);
  ASSERT_NE(frame.m_hCard, nullptr);
  EXPECT_EQ(frame.m_nChannel, 0);
  EXPECT_EQ(ahead.Take().card, nullptr) << "a choice is handed over once";
  // With port 0 held elsewhere a choice ahead finds port 1 and its camera file, as
  // the frame's own choice does.
  Close();
  PortHolder other({"0"});
  viewer::PendingCardChoice second;
  CMainFrame& next = Open(&second);
  ASSERT_NE(next.m_hCard, nullptr);
  EXPECT_EQ(next.m_nChannel, 1);
  EXPECT_EQ(next.DocumentTitle(), QStringLiteral("Right"));
  EXPECT_TRUE(messages_.empty());
}

TEST_F(ViewerTest, BothPortsHeldElsewhereChosenAheadIsCardBusyToo) {
  host_.Start();
  PortHolder other({"0", "1"});
  viewer::PendingCardChoice ahead;
  CMainFrame& frame = Open(&ahead);
  EXPECT_EQ(frame.m_hCard, nullptr);
  EXPECT_EQ(messages_, std::vector<std::u16string>{u"Card busy!"});
}

TEST_F(ViewerTest, NoDeviceHostMeansNoCardAndTheFrameKeepsRunning) {
  CMainFrame& frame = Open();
  EXPECT_EQ(frame.m_hCard, nullptr);
  EXPECT_EQ(messages_, std::vector<std::u16string>{u"No Tessaview Express card detected!"});
  frame.OnTimer(TIMER_CAMERA_STATUS);
  frame.OnTimer(TIMER_STATISTICS);
  EXPECT_EQ(frame.PaneText(ID_PANE_CAMERA), QStringLiteral("Camera offline"));
  EXPECT_EQ(frame.ApplyCamera(), 3u);
  messages_.clear();
  EXPECT_TRUE(frame.ApplyCameraParams());
  EXPECT_EQ(messages_, std::vector<std::u16string>{u"No Tessaview Express card detected!"});
  messages_.clear();
  tv::ui::SendMessageW(&frame, WM_COMMAND, ID_CHANNEL_2, 0);
  EXPECT_EQ(messages_, std::vector<std::u16string>{u"No Tessaview Express card detected!"});
}

struct FirmwareCase {
  const char* name;
  uint32_t revision;
  bool warned;
};

// One below the packing revision warns and disables "Packed"; the revision itself does not.
const FirmwareCase kFirmware[] = {{"BelowPacking", 0x10006, true}, {"Packing", 0x10007, false}};

class ViewerFirmware : public ViewerTest, public ::testing::WithParamInterface<FirmwareCase> {};

TEST_P(ViewerFirmware, PackingNeedsItsRevision) {
  host_.Start(1, true, [](tv::cardsim::CardSettings& s) { s.fpgaRevision = GetParam().revision; });
  CMainFrame& frame = Open();
  ASSERT_NE(frame.m_hCard, nullptr);
  EXPECT_EQ(Saw(u"0.1.0.7 or greater"), GetParam().warned);
  EXPECT_EQ(frame.CameraParamsDlg().m_bPackedDisabled, GetParam().warned ? TRUE : FALSE);
  frame.CameraParamsDlg().SetBitDepth(10);
  frame.CameraParamsDlg().SetVideoType(0);  // runs the enable and packed rules
  frame.CameraParamsDlg().SetPacked(TRUE);
  EXPECT_EQ(tv::ui::GetDlgItem(&frame.CameraParamsDlg(), 1178)->isEnabled(), !GetParam().warned);
  NUVGRB_CameraDataEx camera{};
  EXPECT_EQ(frame.CameraParamsDlg().GetCameraData(&camera)->Packed, GetParam().warned ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Revisions, ViewerFirmware, ::testing::ValuesIn(kFirmware),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ViewerTest, FourTapsOfEightBitsNeedMediumModeFirmwareAndNothingIsApplied) {
  host_.Start();  // revision 0x10007
  WriteCameraFile(0, u"");
  CMainFrame& frame = Open();
  const NUVGRB_CameraDataEx before = frame.m_Image.PixelInfo.cameraData;
  NUVGRB_TapConfig fourTaps{};
  NUVGRB_GetPredefinedTapConfig(10, &fourTaps);
  frame.CameraParamsDlg().SetTapConfig(&fourTaps);
  frame.CameraParamsDlg().SetWidth(4096);
  tv::ui::SendMessageW(&frame, WM_COMMAND, MAKEWPARAM(IDD_CAMERA_PARAMS, CAMPARAMS_NOTIFY_APPLY),
                       0);
  EXPECT_TRUE(Saw(u"version 0.2.0.0 or greater"));
  EXPECT_EQ(frame.m_Image.PixelInfo.cameraData.Width, before.Width);
  EXPECT_EQ(frame.m_Image.PixelInfo.cameraData.TapConfig.Taps.Count, before.TapConfig.Taps.Count);
  NUVGRB_RawPixelInfo stored{};
  viewer::CameraSetup().Load(ChannelFile(0), &stored);
  EXPECT_EQ(stored.cameraData.Width, before.Width);

  // A geometry whose frame cannot be handed out is refused with nothing applied either.
  messages_.clear();
  NUVGRB_GetPredefinedTapConfig(1, &fourTaps);
  frame.CameraParamsDlg().SetTapConfig(&fourTaps);
  frame.CameraParamsDlg().SetHeight(0xFFFFFFFFu);
  frame.CameraParamsDlg().SetWidth(0xFFFFFFFFu);
  EXPECT_FALSE(frame.ApplyCameraParams());
  EXPECT_EQ(messages_, std::vector<std::u16string>{u"Invalid camera parameters."});
  EXPECT_EQ(frame.m_Image.PixelInfo.cameraData.Width, before.Width);
  viewer::CameraSetup().Load(ChannelFile(0), &stored);
  EXPECT_EQ(stored.cameraData.Width, before.Width);
}

TEST_F(ViewerTest, ChannelSwitchShowsTheOtherAliasAndSavesTheCurrentFile) {
  host_.Start();
  WriteCameraFile(1, u"Right", 32, 8);
  CMainFrame& frame = Open();
  ASSERT_EQ(frame.m_nChannel, 0);
  frame.UpdateCommandUI();
  EXPECT_EQ(frame.Command(ID_CHANNEL_1)->text(), QStringLiteral("Channel 1"));
  EXPECT_EQ(frame.Command(ID_CHANNEL_2)->text(), QStringLiteral("Channel 2: Right"));
  EXPECT_TRUE(frame.Command(ID_CHANNEL_1)->isChecked());

  tv::ui::SetDlgItemTextW(&frame.CameraParamsDlg(), 1031, u"Left");
  ASSERT_TRUE(frame.ApplyCameraParams());
  tv::ui::SendMessageW(&frame, WM_COMMAND, ID_CHANNEL_2, 0);
  EXPECT_EQ(frame.m_nChannel, 1);
  EXPECT_EQ(frame.DocumentTitle(), QStringLiteral("Right"));
  EXPECT_EQ(frame.m_Image.PixelInfo.cameraData.Width, 32u);
  EXPECT_EQ(viewer::ReadAlias(ChannelFile(0)), u"Left");
  EXPECT_EQ(frame.Command(ID_CHANNEL_1)->text(), QStringLiteral("Channel 1: Left"));
  EXPECT_TRUE(frame.Command(ID_CHANNEL_2)->isChecked());

  // While grabbing, the channels cannot be switched.
  tv::ui::SendMessageW(&frame, WM_COMMAND, ID_GRAB_SEQUENCE, 0);
  EXPECT_TRUE(frame.CameraParamsDlg().IsStartGrabChecked());
  EXPECT_FALSE(frame.Command(ID_CHANNEL_1)->isEnabled());
  tv::ui::SendMessageW(&frame, WM_COMMAND, ID_GRAB_SEQUENCE, 0);
  EXPECT_TRUE(frame.Command(ID_CHANNEL_1)->isEnabled());
  EXPECT_TRUE(messages_.empty());
}

TEST_F(ViewerTest, ExitStoresEveryPlacementAndTheNextStartRestoresThem) {
  host_.Start();
  {
    CMainFrame& frame = Open();
    EXPECT_TRUE(frame.CameraParamsDlg().isVisible());  // the only one at first start
    EXPECT_FALSE(frame.RGBControlDlg().isVisible());
    tv::ui::SendMessageW(&frame, WM_COMMAND, ID_RGB_CONTROL, 0);
    frame.m_CardTesterDlg.show();
    frame.RGBControlDlg().move(123, 77);
    Close();
  }
  tv::ui::AppProfile profile(u"Zentak", u"Tessaview Express");
  struct Expect {
    const char16_t* name;
    UINT show;
  };
  const Expect stored[] = {{u"CCaptureSettingsDlg", SW_HIDE}, {u"CCameraParamsDlg", SW_SHOW},
                           {u"CCCControlDlg", SW_HIDE},       {u"CRGBControlDlg", SW_SHOW},
                           {u"CStatisticsDlg", SW_HIDE},      {u"CTerminalDlg", SW_HIDE},
                           {u"CCardTesterDlg", SW_SHOW}};
  for (const auto& e : stored) {
    auto bytes = profile.GetProfileBinary(u"FloatingWindows", e.name);
    ASSERT_TRUE(bytes) << QString::fromStdU16String(e.name).toStdString();
    ASSERT_EQ(bytes->size(), 44u);
    WINDOWPLACEMENT wp{};
    tv::ui::PlacementFromBytes(bytes->data(), bytes->size(), &wp);
    EXPECT_EQ(wp.showCmd, e.show) << QString::fromStdU16String(e.name).toStdString();
  }
  auto frameBytes = profile.GetProfileBinary(u"FloatingWindows", u"CMainFrame");
  ASSERT_TRUE(frameBytes);
  EXPECT_EQ(frameBytes->size(), 44u);

  CMainFrame& again = Open();
  EXPECT_TRUE(again.RGBControlDlg().isVisible());
  EXPECT_EQ(again.RGBControlDlg().pos(), QPoint(123, 77));
  EXPECT_FALSE(again.m_CardTesterDlg.isVisible());  // hidden at every start
  EXPECT_EQ(again.m_CardTesterDlg.m_bVisible, 0);
}

// The six tool windows of the frame, in the order it builds them.
std::vector<CFloatingDlg*> ToolWindows(CMainFrame& f) {
  return {&f.m_CaptureSettingsDlg, &f.m_CameraParamsDlg, &f.m_CCControlDlg,
          &f.m_RGBControlDlg,      &f.m_StatisticsDlg,   &f.m_TerminalDlg};
}

std::string NameOf(const CFloatingDlg* w) {
  return QString::fromStdU16String(w->ClassName()).toStdString();
}

// The first picture needs none of the tool windows: they are built after the frame's
// first paint and then show the channel's set-up as if built with the frame.
TEST_F(ViewerTest, ToolWindowsAreBuiltAfterTheFirstPaintWithTheChannelsSetUp) {
  host_.Start();
  viewer::CameraSetup setup;
  setup.alias = u"Left";
  setup.baudRate = 57600;
  setup.pulseGenerator.MasterPeriod = 1234;
  NUVGRB_RawPixelInfo pixels = viewer::DefaultPixelInfo();
  pixels.cameraData.Width = 128;
  pixels.cameraData.Height = 32;
  pixels.RedOffset = -5;
  setup.Save(ChannelFile(0), pixels);

  CMainFrame& frame = Open();
  for (const CFloatingDlg* w : ToolWindows(frame)) EXPECT_FALSE(w->Exists()) << NameOf(w);
  // The card took the camera: grab and snap are offered before the camera window exists.
  EXPECT_TRUE(frame.Command(ID_GRAB_SEQUENCE)->isEnabled());
  EXPECT_TRUE(frame.Command(ID_SNAP_IMAGE)->isEnabled());

  frame.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return frame.m_TerminalDlg.Exists(); }, 30000));
  for (const CFloatingDlg* w : ToolWindows(frame)) EXPECT_TRUE(w->Exists()) << NameOf(w);
  CCameraParamsDlg& cam = frame.m_CameraParamsDlg;
  EXPECT_TRUE(cam.isVisible());  // shown at every start until the user closes it
  EXPECT_TRUE(frame.Command(ID_CAMERA_PARAMETERS)->isChecked());
  EXPECT_EQ(cam.GetWidth(), 128u);
  EXPECT_EQ(cam.GetHeight(), 32u);
  EXPECT_EQ(tv::ui::GetDlgItemTextW(&cam, IDC_ALIAS), u"Left");
  EXPECT_TRUE(cam.IsStartGrabEnabled());
  EXPECT_EQ(frame.m_RGBControlDlg.GetRedOffset(), -5);
  EXPECT_EQ(frame.m_CCControlDlg.GetMasterPeriod(), 1234u);
  EXPECT_EQ(frame.m_TerminalDlg.SelectedBaudRate(), 57600u);
}

// A window never built has nothing newer than what was stored: an exit before the
// tool windows were built leaves their placements as they were, byte for byte.
TEST_F(ViewerTest, AnExitBeforeTheToolWindowsWereBuiltKeepsTheirPlacements) {
  host_.Start();
  tv::ui::AppProfile profile(u"Zentak", u"Tessaview Express");
  std::map<std::u16string, std::array<BYTE, sizeof(WINDOWPLACEMENT)>> stored;
  UINT show = SW_SHOW;
  LONG corner = 31;
  // The six tool windows' names (the tester and the frame store theirs at any exit).
  for (const char16_t* name : std::vector<const char16_t*>(kWindowClasses, kWindowClasses + 6)) {
    // Smaller than any of the windows, so a window that stored itself would differ.
    WINDOWPLACEMENT wp{};
    wp.length = sizeof wp;
    wp.showCmd = show;
    wp.rcNormalPosition = {corner, corner + 10, corner + 3, corner + 12};
    stored[name] = tv::ui::PlacementBytes(wp);
    profile.WriteProfileBinary(u"FloatingWindows", name, stored[name].data(),
                               sizeof(WINDOWPLACEMENT));
    show = show == SW_SHOW ? SW_HIDE : SW_SHOW;
    corner += 17;
  }
  Open();
  Close();
  for (const auto& [name, bytes] : stored) {
    auto now = profile.GetProfileBinary(u"FloatingWindows", name.c_str());
    ASSERT_TRUE(now) << QString::fromStdU16String(name).toStdString();
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), now->begin(), now->end()))
        << QString::fromStdU16String(name).toStdString();
  }
}

TEST_F(ViewerTest, AboutShowsTheVersionsOfLibraryDriverAndFirmware) {
  host_.Start();
  CMainFrame& frame = Open();
  tv::ui::SendMessageW(&frame, WM_COMMAND, ID_APP_ABOUT, 0);
  QWidget* about = frame.findChild<QWidget*>(QString::number(IDD_ABOUTBOX));
  ASSERT_NE(about, nullptr);
  EXPECT_EQ(tv::ui::GetDlgItemTextW(about, 1138), u"3.3.2 (build 110)");
  EXPECT_EQ(tv::ui::GetDlgItemTextW(about, 1140), u"0.1.0.7");
  EXPECT_EQ(tv::ui::GetDlgItemTextW(about, 1141), u"Application");
  EXPECT_EQ(about->windowTitle(), QStringLiteral("About Tessaview Express"));
}

// The About box closes on its OK button, which is its default button, so Enter closes
// it as well.
TEST_F(ViewerTest, AboutClosesOnOkAndOnEnter) {
  host_.Start();
  CMainFrame& frame = Open();
  frame.show();
  for (bool enter : {true, false}) {
    frame.Command(ID_APP_ABOUT)->trigger();
    QPointer<QDialog> about = frame.findChild<QDialog*>(QString::number(IDD_ABOUTBOX));
    ASSERT_TRUE(about && about->isVisible());
    auto* ok = tv::ui::DlgItem<QPushButton>(about, IDOK);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text().remove(QLatin1Char('&')), QStringLiteral("OK"));
    EXPECT_TRUE(ok->isDefault());
    if (enter)
      QTest::keyClick(about, Qt::Key_Return);
    else
      QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_FALSE(about && about->isVisible()) << (enter ? "Enter" : "OK");
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(about.isNull());
  }
}

// At the first start no tool window has a stored place: each opens beside the
// main window where the screen has room (right, then left, under those already
// there), never over the frame's toolbar and picture. The frame stands on the
// test's wide screen, with room on both sides.
TEST_F(ViewerTest, ToolWindowsFirstOpenBesideTheMainWindow) {
  host_.Start();
  CMainFrame& frame = Open();
  frame.move(1500, 100);
  frame.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
  const QRect screen = frame.screen()->availableGeometry();
  ASSERT_TRUE(screen.contains(frame.frameGeometry())) << "no screen beside the frame";
  std::vector<QWidget*> shown{&frame.CameraParamsDlg()};
  for (QWidget* w : std::initializer_list<QWidget*>{&frame.CCControlDlg(), &frame.StatisticsDlg(),
                                                    &frame.RGBControlDlg()}) {
    w->show();
    shown.push_back(w);
  }
  const QRect main = frame.frameGeometry();
  for (size_t i = 0; i < shown.size(); ++i) {
    const QRect r = shown[i]->frameGeometry();
    ASSERT_TRUE(shown[i]->isVisible()) << i;
    EXPECT_TRUE(screen.contains(r)) << i;
    EXPECT_FALSE(r.intersects(main)) << i;
    EXPECT_TRUE(r.left() == main.right() + 1 || r.right() + 1 == main.left()) << i;
    for (size_t k = 0; k < i; ++k) EXPECT_FALSE(r.intersects(shown[k]->frameGeometry())) << i << k;
  }
  // Camera parameters, shown at the start, takes the first place.
  EXPECT_EQ(shown[0]->frameGeometry().topLeft(), QPoint(main.right() + 1, main.top()));
}

// No manual is installed: Help Manual, from the Help menu or with F1, says so in a
// titled message box.
TEST_F(ViewerTest, HelpManualSaysThatNoManualIsInstalled) {
  host_.Start();
  CMainFrame& frame = Open();
  frame.show();
  frame.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&frame));
  QTest::keyClick(&frame, Qt::Key_F1);
  const std::vector<std::u16string> said{u"No manual is installed with this viewer."};
  EXPECT_EQ(messages_, said);
  EXPECT_EQ(captions_, std::vector<std::u16string>{u"Tessaview Express"});
  messages_.clear();
  QAction* manual = nullptr;
  for (QAction* menu : frame.menuBar()->actions())
    if (menu->text() == QStringLiteral("&Help"))
      for (QAction* item : menu->menu()->actions())
        if (item->text() == QStringLiteral("Help Manual")) manual = item;
  ASSERT_NE(manual, nullptr);
  manual->trigger();
  EXPECT_EQ(messages_, said);
}

}  // namespace
}  // namespace viewertest
