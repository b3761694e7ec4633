// The viewer when the device host of its card dies under a grab: it says so once,
// never calls the card busy, and exits promptly.
#include <QStatusBar>
#include <QTest>
#include <chrono>

#include "viewer_fixture.h"

namespace viewertest {
namespace {

// A device host with one free-running card, in a process of its own that the test
// kills.
TV_CHILD_MAIN(viewer_card_host) {
  apitest::CardHost host;
  host.Start(1, false);
  for (;;) pause();
}

constexpr char16_t kStopped[] = u"device host has stopped";

TEST_F(ViewerTest, HostKilledUnderAGrabIsToldOnceAndNothingIsBusy) {
  const pid_t hostProcess = tv::test::StartChild("viewer_card_host");
  ASSERT_GT(hostProcess, 0);
  ASSERT_TRUE(tv::test::WaitFor([] {
    hNUVGRB card = NUVGRB_Init();
    if (card != nullptr) NUVGRB_Done(card);
    return card != nullptr;
  }));
  viewer::CameraSetup setup;
  NUVGRB_RawPixelInfo pixels = viewer::DefaultPixelInfo();
  pixels.cameraData.Width = 64;
  pixels.cameraData.Height = 16;
  pixels.cameraData.BitDepth = 8;
  setup.Save(viewer::ChannelFilePath(0), pixels);
  CMainFrame& frame = Open();
  frame.show();
  tv::ui::SendMessageW(&frame, WM_COMMAND, ID_GRAB_SEQUENCE, 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return frame.m_Image.pPixels != nullptr; }, 30000));

  tv::test::KillChild(hostProcess);
  frame.OnTimer(TIMER_CAMERA_STATUS);
  // Grab Sequence off and on, then the other channel, as a user tries next.
  tv::ui::SendMessageW(&frame, WM_COMMAND, ID_GRAB_SEQUENCE, 0);
  tv::ui::SendMessageW(&frame, WM_COMMAND, ID_GRAB_SEQUENCE, 0);
  tv::ui::SendMessageW(&frame, WM_COMMAND, ID_CHANNEL_2, 0);
  frame.OnTimer(TIMER_CAMERA_STATUS);

  int told = 0;
  for (const auto& m : messages_) {
    told += m.find(kStopped) != std::u16string::npos;
    EXPECT_EQ(m.find(u"busy"), std::u16string::npos) << std::string(m.begin(), m.end());
  }
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(Saw(u"Restart the viewer"));
  const QString status = frame.statusBar()->currentMessage();
  EXPECT_TRUE(status.contains(QString::fromUtf16(kStopped))) << status.toStdString();
  EXPECT_FALSE(frame.CameraParamsDlg().IsStartGrabChecked());

  const auto before = std::chrono::steady_clock::now();
  Close();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
}

}  // namespace
}  // namespace viewertest
