// What a user meets at the first start: the default simulated machine with no camera
// file, the window fitted to the image, the toolbar and the status panes.
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QScrollBar>
#include <QStatusBar>
#include <QTest>
#include <QToolBar>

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
  // The whole zoomed image fits the view: no scroll bar, every pixel on screen.
  static void ExpectWholeImageVisible(CChildView& view, QSize image) {
    QCoreApplication::processEvents();
    EXPECT_EQ(view.m_dZoom, 1.0);
    EXPECT_FALSE(view.horizontalScrollBar()->isVisible());
    EXPECT_FALSE(view.verticalScrollBar()->isVisible());
    EXPECT_GE(view.viewport()->width(), image.width());
    EXPECT_GE(view.viewport()->height(), image.height());
  }
};

TEST_F(FirstStart, TheDefaultCameraShowsItsPatternExactly) {
  CMainFrame& frame = OpenOnTheDefaultMachine();
  EXPECT_TRUE(messages_.empty());
  const NUVGRB_CameraDataEx& camera = frame.m_Image.PixelInfo.cameraData;
  ASSERT_EQ(camera.Width, 640u);
  ASSERT_EQ(camera.Height, 480u);
  CChildView& view = *frame.View();
  ExpectWholeImageVisible(view, QSize(640, 480));

  const uint16_t number = ShowOneFrame(frame);
  // Every row as the camera sent it (a wrong width shears alternate rows apart), and
  // all of them on the screen.
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x)
      ASSERT_EQ(view.GetPixelValue(x, y), int64_t(MonoPattern(x, y, number))) << x << "," << y;
  view.Draw();
  const QImage& back = view.BackBuffer();
  ASSERT_GE(back.width(), 640);
  ASSERT_GE(back.height(), 480);
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x)
      ASSERT_EQ(back.pixel(x, y) & 0xFFFFFFu, MonoPattern(x, y, number) * 0x010101u)
          << x << "," << y;
  tv::ui::SendMessageW(&frame, WM_COMMAND, ID_GRAB_SEQUENCE, 0);
}

TEST_F(FirstStart, ApplyingAnotherGeometryFitsTheWindowToIt) {
  CMainFrame& frame = OpenOnTheDefaultMachine();
  CCameraParamsDlg& dlg = frame.CameraParamsDlg();
  // Larger first, so the window has to grow, then smaller again.
  for (const QSize size : {QSize(800, 600), QSize(320, 240), QSize(640, 480)}) {
    tv::ui::SetDlgItemInt(&dlg, 1020, UINT(size.width()), FALSE);
    tv::ui::SetDlgItemInt(&dlg, 1026, UINT(size.height()), FALSE);
    QTest::mouseClick(tv::ui::GetDlgItem(&dlg, 1055), Qt::LeftButton);
    ASSERT_EQ(frame.m_Image.PixelInfo.cameraData.Width, UINT(size.width()));
    ExpectWholeImageVisible(*frame.View(), size);
  }
  EXPECT_TRUE(messages_.empty());
}

// Whether the picture has any pixel that is not transparent.
bool Drawn(const QIcon& icon) {
  const QImage image = icon.pixmap(16, 16).toImage();
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (qAlpha(image.pixel(x, y)) != 0) return true;
  return false;
}

TEST_F(FirstStart, EveryToolbarButtonShowsItsPictureAtTheWidthOfTheImage) {
  CMainFrame& frame = OpenOnTheDefaultMachine();
  auto* bar = frame.findChild<QToolBar*>(QStringLiteral("100"));
  ASSERT_NE(bar, nullptr);
  // The narrowest window the image asks for: without the status bar, whose panes
  // may need more.
  tv::ui::SendMessageW(&frame, WM_COMMAND, ID_VIEW_STATUS_BAR, 0);
  ASSERT_FALSE(frame.statusBar()->isVisible());
  // Every button fits beside the others within that width.
  EXPECT_LE(bar->sizeHint().width(), 640 + 2 * frame.View()->frameWidth());
  int buttons = 0;
  for (QAction* action : bar->actions()) {
    if (action->isSeparator()) continue;
    ++buttons;
    QString name = action->text().remove(QLatin1Char('&'));
    if (name.endsWith(QStringLiteral("..."))) name.chop(3);
    ASSERT_FALSE(name.isEmpty());
    EXPECT_TRUE(Drawn(action->icon())) << name.toStdString() << " has no picture";
    EXPECT_EQ(action->toolTip(), name);
    QWidget* button = bar->widgetForAction(action);
    ASSERT_NE(button, nullptr) << name.toStdString();
    EXPECT_TRUE(button->isVisible()) << name.toStdString() << " is in the overflow menu";
    EXPECT_TRUE(bar->rect().contains(button->geometry())) << name.toStdString();
    EXPECT_LE(button->width(), 32) << name.toStdString() << " shows its text";
  }
  EXPECT_EQ(buttons, 20);
}

TEST_F(FirstStart, StatusPanesHoldTheirLongestTextsSideBySide) {
  CMainFrame& frame = OpenOnTheDefaultMachine();
  // As narrow as the image, or as a user drags it: the panes keep their room.
  frame.resize(640 + 2 * frame.View()->frameWidth(), frame.height());
  QCoreApplication::processEvents();
  struct Pane {
    UINT id;
    QStringList texts;
  };
  const Pane panes[] = {
      {ID_PANE_CAMERA_RATE, {QStringLiteral("Camera Rate:00000")}},
      {ID_PANE_GRABBING_RATE, {QStringLiteral("Grabbing Rate:00000")}},
      {ID_PANE_GRABBING_COUNT, {QStringLiteral("Grabbing Count:00000000")}},
      {ID_PANE_POSITION, {QStringLiteral("0000 x 0000")}},
      {ID_PANE_VALUE, {QStringLiteral("(65535,65535,65535)")}},
      {ID_PANE_DMA, {QStringLiteral("DMA Inactive"), QStringLiteral("DMA Active")}},
      {ID_PANE_CAMERA, {QStringLiteral("Camera offline"), QStringLiteral("Camera online")}},
  };
  QRect previous;
  for (const Pane& p : panes) {
    auto* label = frame.statusBar()->findChild<QLabel*>(QString::number(p.id));
    ASSERT_NE(label, nullptr) << p.id;
    EXPECT_TRUE(label->isVisible()) << p.id;
    const QRect at(label->mapTo(&frame, QPoint(0, 0)), label->size());
    for (const QString& text : p.texts)
      EXPECT_GE(label->contentsRect().width(), label->fontMetrics().horizontalAdvance(text))
          << text.toStdString();
    EXPECT_LE(at.right(), frame.width()) << p.id;
    if (!previous.isNull()) {
      EXPECT_GT(at.left(), previous.right()) << p.id << " overlaps";
    }
    previous = at;
  }
}

// The menus a user opens: the card tester's "Debug" sits in "Help".
TEST_F(FirstStart, DebugIsInTheHelpMenu) {
  CMainFrame& frame = OpenOnTheDefaultMachine();
  auto texts = [&](const QString& title) {
    QStringList out;
    for (QAction* menu : frame.menuBar()->actions())
      if (menu->text() == title && menu->menu())
        for (QAction* a : menu->menu()->actions()) out << a->text();
    return out;
  };
  EXPECT_TRUE(texts(QStringLiteral("&Help")).contains(QStringLiteral("&Debug")));
  EXPECT_FALSE(texts(QStringLiteral("&Tools")).contains(QStringLiteral("&Debug")));
  EXPECT_TRUE(texts(QStringLiteral("&Tools")).contains(QStringLiteral("&Lookup table")));
}

}  // namespace
}  // namespace viewertest
