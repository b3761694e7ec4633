// What the user asks of a card that refuses: the status bar or a message says so, and
// nothing looks done that was not.
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QStatusBar>
#include <QTest>
#include <algorithm>
#include <fstream>

#include "core/CameraSetup.h"
#include "resource.h"
#include "viewer_fixture.h"

namespace viewertest {
namespace {

QString StatusOf(CMainFrame& frame) {
  return frame.statusBar()->currentMessage();
}

// The room the status bar leaves its message: from its left margin to the first pane
// shown, or to its right margin.
int MessageRoom(QStatusBar* bar) {
  int right = bar->width() - 12;
  for (QLabel* pane : bar->findChildren<QLabel*>())
    if (pane->isVisible()) right = std::min(right, pane->x() - 2);
  return right - 6;
}

void Click(QWidget* dialog, int id) {
  dialog->show();
  QTest::mouseClick(tv::ui::GetDlgItem(dialog, id), Qt::LeftButton);
}

// The card stops answering while the viewer runs (its device host is gone): each
// thing the user then does is refused by the SDK.
struct RefusalRow {
  const char* name;
  void (*act)(CMainFrame&);
  const char16_t* message;  // the message box that says it, or none
  const char* status;       // the status bar's words, or none
};

// What needs the card's grab, channel, set-up or serial line says that the host has
// stopped: nothing else is wrong, and no channel is busy.
constexpr char16_t kStopped[] = u"The card's device host has stopped.";
constexpr char kStoppedStatus[] = "The card's device host has stopped.";

const RefusalRow kRefusals[] = {
    {"GrabButton", [](CMainFrame& f) { f.Command(ID_GRAB_SEQUENCE)->trigger(); }, kStopped,
     kStoppedStatus},
    {"SnapButton", [](CMainFrame& f) { f.Command(ID_SNAP_IMAGE)->trigger(); }, kStopped,
     kStoppedStatus},
    {"CameraApply", [](CMainFrame& f) { Click(&f.CameraParamsDlg(), 1055); }, kStopped,
     kStoppedStatus},
    {"CCLineSource", [](CMainFrame& f) { Click(&f.CCControlDlg(), 1220 + 3); }, u"Operation failed",
     nullptr},
    {"CCStart",
     [](CMainFrame& f) {
       f.CCControlDlg().SetGranularity(1);
       f.CCControlDlg().SetMasterPeriod(100);
       f.CCControlDlg().SetMasterWidth(50);
       Click(&f.CCControlDlg(), 1204);
     },
     u"Operation failed", nullptr},
    {"ChannelSwitch", [](CMainFrame& f) { f.Command(ID_CHANNEL_2)->trigger(); }, kStopped,
     kStoppedStatus},
    {"Terminal", [](CMainFrame& f) { f.Command(ID_TERMINAL)->trigger(); }, kStopped,
     kStoppedStatus},
};

class Refusals : public ViewerTest, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(Refusals, AreToldAndNothingLooksDone) {
  const RefusalRow& row = GetParam();
  host_.Start();
  CMainFrame& frame = Open();
  frame.show();
  ASSERT_TRUE(messages_.empty());
  frame.statusBar()->clearMessage();
  host_.Stop();  // every card call fails from here on
  row.act(frame);
  if (row.message) {
    EXPECT_TRUE(Saw(row.message)) << messages_.size();
  } else {
    EXPECT_TRUE(messages_.empty());
  }
  if (row.status) {
    EXPECT_TRUE(StatusOf(frame).startsWith(QString::fromLatin1(row.status)))
        << StatusOf(frame).toStdString();
    QApplication::processEvents();
    EXPECT_LE(frame.statusBar()->fontMetrics().horizontalAdvance(StatusOf(frame)),
              MessageRoom(frame.statusBar()))
        << "cannot be read in a window " << frame.width() << " wide";
  }
  EXPECT_FALSE(frame.CameraParamsDlg().IsStartGrabChecked());
  EXPECT_FALSE(frame.CCControlDlg().IsStartChecked());
}

INSTANTIATE_TEST_SUITE_P(Table, Refusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// A refusal told in the status bar can be read at the width the window is fitted to:
// the panes give way while it shows, a file name too long for the bar is shortened in
// its middle (the sentence, the file's own name and the status stay), and the user's
// next click brings the panes back.
struct ReadableRow {
  const char* name;
  bool folder;  // the channel file is a folder: it can be neither read nor written
  void (*act)(CMainFrame&);
  const char* words;
  const char* status;
};

const ReadableRow kReadable[] = {
    {"ChannelFileUnreadableAtStart", true, [](CMainFrame&) {}, "The channel file ",
     "(status 255)."},
    {"SetupNotSaved", true, [](CMainFrame& f) { Click(&f.CameraParamsDlg(), 1055); },
     "The camera set-up was not saved to ", "(status 255)."},
    {"RgbTwoTapsNotApplied", false,
     [](CMainFrame& f) {
       NUVGRB_TapConfig twoTaps{};
       NUVGRB_GetPredefinedTapConfig(3, &twoTaps);
       f.CameraParamsDlg().SetVideoType(2);
       f.CameraParamsDlg().SetRgbBitDepth(24);
       f.CameraParamsDlg().SetTapConfig(&twoTaps);
       Click(&f.CameraParamsDlg(), 1055);
     },
     "The camera set-up was not applied", "(status 254)."},
};

class ReadableRefusals : public ViewerTest, public ::testing::WithParamInterface<ReadableRow> {};

TEST_P(ReadableRefusals, FitTheFittedWindowsStatusBar) {
  const ReadableRow& row = GetParam();
  // Firmware that takes more than 24 bits a clock, so the card itself answers.
  host_.Start(1, true, [](tv::cardsim::CardSettings& s) { s.fpgaRevision = 0x20000; });
  const QString channel = QString::fromStdU16String(viewer::ChannelFilePath(0));
  if (row.folder) {
    ASSERT_TRUE(QDir().mkpath(channel));
  }
  CMainFrame& frame = Open();
  frame.show();
  QApplication::processEvents();
  const QSize fitted = frame.size();
  row.act(frame);
  QApplication::processEvents();
  ASSERT_EQ(frame.size(), fitted);
  QStatusBar* bar = frame.statusBar();
  const QString shown = bar->currentMessage();
  EXPECT_TRUE(shown.startsWith(QString::fromLatin1(row.words))) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith(QString::fromLatin1(row.status))) << shown.toStdString();
  EXPECT_LE(bar->fontMetrics().horizontalAdvance(shown), MessageRoom(bar))
      << shown.toStdString() << " in a window " << fitted.width() << " wide";
  if (shown.contains(QStringLiteral("channel"))) {
    EXPECT_TRUE(shown.contains(QStringLiteral("channel0.cxf"))) << shown.toStdString();
    EXPECT_TRUE(bar->toolTip().contains(channel)) << bar->toolTip().toStdString();
  }

  QTest::mouseClick(bar, Qt::LeftButton);
  EXPECT_TRUE(bar->currentMessage().isEmpty());
  for (QLabel* pane : bar->findChildren<QLabel*>()) EXPECT_TRUE(pane->isVisible());
}

INSTANTIATE_TEST_SUITE_P(Table, ReadableRefusals, ::testing::ValuesIn(kReadable),
                         [](const auto& info) { return std::string(info.param.name); });

// The About box shows what the card did not answer as unknown, not as version 0.0.0.
TEST_F(ViewerTest, AboutShowsUnansweredVersionsAsUnknown) {
  host_.Start();
  CMainFrame& frame = Open();
  host_.Stop();
  frame.Command(ID_APP_ABOUT)->trigger();
  auto* about = frame.findChild<QDialog*>(QString::number(IDD_ABOUTBOX));
  ASSERT_NE(about, nullptr);
  for (int id : {1139, 1140, 1141})
    EXPECT_EQ(tv::ui::DlgItem<QLabel>(about, id)->text(), QStringLiteral("Unknown")) << id;
  EXPECT_TRUE(tv::ui::DlgItem<QLabel>(about, 1138)->text().contains(QStringLiteral("build")));
  about->close();
}

// A camera file the SDK cannot read changes nothing, whether the user loads it or it is
// the channel's own file at start; the status bar names it.
TEST_F(ViewerTest, UnreadableCameraFilesChangeNothingAndAreNamed) {
  host_.Start();
  const std::u16string channel = viewer::ChannelFilePath(0);
  {
    viewer::CameraSetup setup;
    NUVGRB_RawPixelInfo pixels = viewer::DefaultPixelInfo();
    pixels.cameraData.Width = 64;
    pixels.cameraData.Height = 16;
    ASSERT_EQ(setup.Save(channel, pixels), 0u);  // makes the folder
  }
  // Well-formed, but without the tap configuration every set-up has.
  const std::string broken =
      "<?xml version=\"1.0\"?><CameraParams><RawPixelInfo><CameraData>"
      "<Width>32</Width></CameraData></RawPixelInfo></CameraParams>";
  std::ofstream(QString::fromStdU16String(channel).toStdString()) << broken;
  CMainFrame& frame = Open();
  EXPECT_TRUE(StatusOf(frame).contains(QStringLiteral("channel0.cxf could not be read")))
      << StatusOf(frame).toStdString();
  EXPECT_EQ(Packed(frame.m_Image.PixelInfo.cameraData.Width), 640u);  // the set-up in use

  frame.CameraParamsDlg().SetWidth(64);
  frame.CameraParamsDlg().SetHeight(16);
  ASSERT_TRUE(frame.ApplyCameraParams());
  const std::string other = dataDir_ + "/other.cxf";
  std::ofstream(other) << broken;
  nextFile_ = QString::fromStdString(other).toStdU16String();
  frame.statusBar()->clearMessage();
  Click(&frame.CameraParamsDlg(), 1016);  // Load
  EXPECT_TRUE(StatusOf(frame).contains(QStringLiteral("other.cxf could not be read")))
      << StatusOf(frame).toStdString();
  EXPECT_EQ(Packed(frame.m_Image.PixelInfo.cameraData.Width), 64u);
  EXPECT_EQ(frame.CameraParamsDlg().GetWidth(), 64u);
  EXPECT_TRUE(messages_.empty());
}

}  // namespace
}  // namespace viewertest
