// The keys a user expects in the dialogs: Tab goes from field to field (never to
// a spin arrow, a group of radio buttons one stop), the Up and Down keys step a
// number that has arrows beside it, and the arrow keys move within a group of
// radio buttons.
#include <QApplication>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>
#include <QToolButton>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "dialogs/AutoLearnDlg.h"
#include "dialogs/CaptureOptionsDlg.h"
#include "resource.h"
#include "ui/controls.h"
#include "viewer_fixture.h"

namespace viewertest {
namespace {

// The widgets Tab visits from `first` until it comes back to it.
std::vector<QWidget*> TabCycle(QWidget* first) {
  std::vector<QWidget*> cycle{first};
  first->setFocus(Qt::TabFocusReason);
  for (int i = 0; i < 200; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QWidget* now = QApplication::focusWidget();
    if (now == first || now == nullptr) break;
    cycle.push_back(now);
  }
  return cycle;
}

std::string Names(const std::vector<QWidget*>& widgets) {
  std::string s;
  for (QWidget* w : widgets)
    s += std::string(w->metaObject()->className()) + ":" + w->objectName().toStdString() + " ";
  return s;
}

struct TabRow {
  const char* name;
  // Shows the window and answers it with the field Tab starts from.
  std::function<std::pair<QWidget*, QWidget*>(CMainFrame&, std::unique_ptr<QWidget>&)> open;
  size_t stops;  // Tab stops of the window, one per field
};

void PrintTo(const TabRow& r, std::ostream* os) {
  *os << r.name;
}

class TabOrder : public ViewerTest, public ::testing::WithParamInterface<TabRow> {};

TEST_P(TabOrder, GoesFromFieldToField) {
  host_.Start();
  CMainFrame& frame = Open();
  std::unique_ptr<QWidget> own;
  auto [window, first] = GetParam().open(frame, own);
  window->show();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  const std::vector<QWidget*> cycle = TabCycle(first);
  std::map<QWidget*, int> radiosOf;
  for (QWidget* w : cycle) {
    EXPECT_EQ(qobject_cast<QToolButton*>(w), nullptr) << "an arrow: " << Names(cycle);
    if (qobject_cast<QRadioButton*>(w)) ++radiosOf[w->parentWidget()];
  }
  for (const auto& [group, stops] : radiosOf) EXPECT_EQ(stops, 1) << Names(cycle);
  EXPECT_EQ(cycle.size(), GetParam().stops) << Names(cycle);
}

// One stop per field: each spin's arrows and all but one radio button of each
// group used to be stops of their own (Camera parameters took 36 Tab presses).
const TabRow kTabRows[] = {
    {"CameraParameters",
     [](CMainFrame& f, std::unique_ptr<QWidget>&) {
       QWidget* d = &f.CameraParamsDlg();
       return std::pair{d, tv::ui::GetDlgItem(d, IDC_WIDTH_PRE_VALID)};
     },
     24},
    {"CcControl",
     [](CMainFrame& f, std::unique_ptr<QWidget>&) {
       QWidget* d = &f.CCControlDlg();
       return std::pair{d, tv::ui::GetDlgItem(d, 1210)};
     },
     12},
    {"RgbControl",
     [](CMainFrame& f, std::unique_ptr<QWidget>&) {
       QWidget* d = &f.RGBControlDlg();
       return std::pair{d, tv::ui::GetDlgItem(d, 1112)};
     },
     16},
    {"AutoLearn",
     [](CMainFrame&, std::unique_ptr<QWidget>& own) {
       auto d = std::make_unique<CAutoLearnDlg>(nullptr);
       d->m_Learn.clocksPerLine = 640;
       d->m_Learn.linesPerFrame = 480;
       NUVGRB_GetPredefinedTapConfig(1, &d->m_Learn.taps);
       QWidget* w = d.get();
       own = std::move(d);
       return std::pair{w, tv::ui::GetDlgItem(w, 1018)};
     },
     11},
    {"SeriesOptions",
     [](CMainFrame&, std::unique_ptr<QWidget>& own) {
       auto d = std::make_unique<CMultipleFrameOpts>(nullptr);
       d->m_pOptions = std::make_unique<viewer::tagCaptureOptions>();
       d->m_pOptions->AppendFileName = 1053;
       d->m_pOptions->Event = 1097;
       QWidget* w = d.get();
       own = std::move(d);
       return std::pair{w, tv::ui::GetDlgItem(w, 1051)};
     },
     15},
};
INSTANTIATE_TEST_SUITE_P(Windows, TabOrder, ::testing::ValuesIn(kTabRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The Up and Down keys in a field with arrows beside it step its number as the
// arrows do.
TEST_F(ViewerTest, UpAndDownKeysStepANumberWithArrowsBesideIt) {
  host_.Start();
  CMainFrame& frame = Open();
  QWidget* d = &frame.CameraParamsDlg();
  d->show();
  d->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(d));
  auto* width = tv::ui::DlgItem<QLineEdit>(d, IDC_WIDTH);
  width->setText(QStringLiteral("640"));
  width->setFocus();
  QTest::keyClick(width, Qt::Key_Up);
  EXPECT_EQ(width->text(), QStringLiteral("641"));
  QTest::keyClick(width, Qt::Key_Down);
  QTest::keyClick(width, Qt::Key_Down);
  EXPECT_EQ(width->text(), QStringLiteral("639"));
  EXPECT_EQ(QApplication::focusWidget(), width);
}

// The arrow keys move within a group of radio buttons, checking the one they
// reach, which is then the group's Tab stop.
TEST_F(ViewerTest, ArrowKeysMoveWithinAGroupOfRadioButtons) {
  CMultipleFrameOpts d(nullptr);
  d.m_pOptions = std::make_unique<viewer::tagCaptureOptions>();
  d.m_pOptions->AppendFileName = 1053;
  d.show();
  d.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&d));
  QWidget* first = tv::ui::GetDlgItem(&d, 1053);
  ASSERT_TRUE(tv::ui::IsDlgButtonChecked(&d, 1053));
  first->setFocus(Qt::TabFocusReason);
  QTest::keyClick(first, Qt::Key_Down);
  QWidget* next = QApplication::focusWidget();
  ASSERT_NE(next, first);
  EXPECT_EQ(next->parentWidget(), first->parentWidget());
  const int id = tv::ui::GetDlgCtrlID(next);
  EXPECT_TRUE(tv::ui::IsDlgButtonChecked(&d, id));
  EXPECT_FALSE(tv::ui::IsDlgButtonChecked(&d, 1053));
  QTest::keyClick(next, Qt::Key_Up);
  EXPECT_EQ(QApplication::focusWidget(), first);
  EXPECT_TRUE(tv::ui::IsDlgButtonChecked(&d, 1053));
  QTest::keyClick(first, Qt::Key_Down);
  const std::vector<QWidget*> cycle = TabCycle(tv::ui::GetDlgItem(&d, 1051));
  EXPECT_NE(std::find(cycle.begin(), cycle.end(), next), cycle.end()) << Names(cycle);
  EXPECT_EQ(std::find(cycle.begin(), cycle.end(), first), cycle.end()) << Names(cycle);
}

}  // namespace
}  // namespace viewertest
