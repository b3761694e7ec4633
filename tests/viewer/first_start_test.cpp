// What a user meets at the first start: the default simulated machine with no camera
// file.
#include <QAction>
#include <QTest>

#include "ChildView.h"
#include "camera_pattern.h"
#include "cardsim/machine.h"
#include "resource.h"
#include "viewer_fixture.h"

namespace viewertest {
namespace {

using tv::test::MonoPattern;

class FirstStart : public ViewerTest {
 protected:
  // The card of the default machine, stepped; no channel file exists.
  CMainFrame& OpenOnTheDefaultMachine() {
    host_.Start(1, true, [](tv::cardsim::CardSettings& s) {
      s = tv::cardsim::DefaultMachine().cards.at(0);
      s.stepped = true;
    });
    CMainFrame& frame = Open();
    frame.show();
    QCoreApplication::processEvents();
    return frame;
  }
  // Starts the grab and waits until the view shows the card's next frame.
  uint16_t ShowOneFrame(CMainFrame& frame) {
    tv::ui::SendMessageW(&frame, WM_COMMAND, ID_GRAB_SEQUENCE, 0);
    const uint16_t number = host_.Frame(0);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          return frame.m_Image.pPixels &&
                 frame.View()->GetPixelValue(0, 0) == int64_t(MonoPattern(0, 0, number));
        },
        30000));
    return number;
  }
};

TEST_F(FirstStart, TheDefaultCameraShowsItsPatternExactly) {
  CMainFrame& frame = OpenOnTheDefaultMachine();
  EXPECT_TRUE(messages_.empty());
  const NUVGRB_CameraDataEx& camera = frame.m_Image.PixelInfo.cameraData;
  ASSERT_EQ(camera.Width, 640u);
  ASSERT_EQ(camera.Height, 480u);
  CChildView& view = *frame.View();

  const uint16_t number = ShowOneFrame(frame);
  // Every row as the camera sent it (a wrong width shears alternate rows apart).
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x)
      ASSERT_EQ(view.GetPixelValue(x, y), int64_t(MonoPattern(x, y, number))) << x << "," << y;
  tv::ui::SendMessageW(&frame, WM_COMMAND, ID_GRAB_SEQUENCE, 0);
}

}  // namespace
}  // namespace viewertest
