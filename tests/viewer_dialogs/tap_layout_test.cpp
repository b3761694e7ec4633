// The tap configuration tools: the preview's read-out cells, the custom grid, and
// the auto-learn geometry from a measured camera.
#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include "core/TapLayout.h"
#include "dialogs/AutoLearnDlg.h"
#include "dialogs/CameraParamsDlg.h"
#include "dialogs/CustomTapConfig.h"
#include "resource.h"
#include "ui/controls.h"
#include "viewer_fixture.h"

namespace viewertest {
namespace {

// Configuration numbers start at one, while the dialogs' lists count from zero: list index 6
// stands for configuration 7. The record is zeroed first, so that nothing in it is left
// indeterminate.
NUVGRB_TapConfig Predefined(uint32_t n) {
  NUVGRB_TapConfig t{};
  NUVGRB_GetPredefinedTapConfig(n, &t);
  return t;
}

// One preview state. The size of the last member doubles as the number of cells drawn per step, so
// it must list one cell for each tap drawn.
struct PreviewCase {
  const char* name;
  NUVGRB_TapConfig taps;
  // Counts the steps drawn so far, starting at one. On the 20 x 22 grid one tap needs 440 steps.
  // Quad Converge gives each tap 10 columns, so its step 11 already starts the second line: row 1
  // from the top, row 20 from the bottom.
  unsigned step;
  // Each cell is column, row and tap index, all from zero: {18, 0, 1} is tap 2 on its second cell
  // in from the right edge.
  std::vector<viewer::TapCell> last;  // the cells of the last step, in drawing order
};

// A 160 x 176 preview: 20 x 22 cells, so h = 11 lines per channel half.
const PreviewCase kPreviewCases[] = {
    {"OneTapLeftToRightFirstCell", Predefined(1), 1, {{0, 0, 0}}},
    // Row by row: step 21 is the first cell of the second line.
    {"OneTapLeftToRightWrapsToTheNextLine", Predefined(1), 21, {{0, 1, 0}}},
    {"OneTapLeftToRightLastCell", Predefined(1), 440, {{19, 21, 0}}},
    {"ConvergeSeparateFromBothEdges", Predefined(7), 2, {{1, 0, 0}, {18, 0, 1}}},
    {"InterleavedPairsFromTheLeft", Predefined(3), 2, {{2, 0, 0}, {3, 0, 1}}},
    // Channel 2 runs bottom-up from the last line of its half.
    {"QuadConvergeTopDownAndBottomUp",
     Predefined(14),
     1,
     {{0, 0, 0}, {19, 0, 1}, {0, 21, 2}, {19, 21, 3}}},
    {"QuadConvergeSecondLine",
     Predefined(14),
     11,
     {{0, 1, 0}, {19, 1, 1}, {0, 20, 2}, {19, 20, 3}}},
    // Three taps as pairs: only taps 1 and 2 are drawn.
    {"ThreeAlternateTapsDrawTwo",
     {{1, 0, 0, {0, 0}}, {3, 1, {0, 0, 0, 0}}},
     1,
     {{0, 0, 0}, {1, 0, 1}}},
};

class TapPreview : public ::testing::TestWithParam<PreviewCase> {};

TEST_P(TapPreview, DrawsItsCellsStepByStep) {
  const PreviewCase& c = GetParam();
  unsigned step = c.step;
  std::vector<viewer::TapCell> cells = viewer::TapPreviewCells(c.taps, 160, 176, &step);
  // The step is passed by pointer because the function sets it back to zero past the end; an
  // unchanged value shows that the case lies within the animation.
  EXPECT_EQ(step, c.step);
  // The result holds every step up to the current one, not just the newest: step 11 with four taps
  // gives 44 cells. This must be an assertion that stops the test, because the next line counts
  // back from the end and would leave a shorter vector.
  ASSERT_EQ(cells.size(), c.step * c.last.size());
  EXPECT_EQ(std::vector<viewer::TapCell>(cells.end() - c.last.size(), cells.end()), c.last);
}

INSTANTIATE_TEST_SUITE_P(Cases, TapPreview, ::testing::ValuesIn(kPreviewCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TapPreviewLimits, StartsOverAfterTheLastCellAndDrawsNothingForEmptyConfigurations) {
  // One more than the 20 x 22 = 440 cells that a single tap fills.
  unsigned step = 441;
  EXPECT_TRUE(viewer::TapPreviewCells(Predefined(1), 160, 176, &step).empty());
  EXPECT_EQ(step, 0u);

  NUVGRB_TapConfig none = Predefined(1);
  none.Taps.Count = 0;
  step = 5;
  EXPECT_TRUE(viewer::TapPreviewCells(none, 160, 176, &step).empty());
  EXPECT_EQ(step, 0u);
  none = Predefined(1);
  none.Channels.Count = 0;
  step = 5;
  EXPECT_TRUE(viewer::TapPreviewCells(none, 160, 176, &step).empty());
  // Narrower than one segment per tap: no cell, no division by zero.
  step = 1;
  // 16 pixels are two columns of 8, which shared among four taps leaves no whole column for any of
  // them.
  EXPECT_TRUE(viewer::TapPreviewCells(Predefined(10), 16, 176, &step).empty());

  // Two channels of four taps: eight tap indices, but the record holds four tap
  // directions; the others keep the previous column and stay inside the grid.
  NUVGRB_TapConfig wide = Predefined(10);
  wide.Channels.Count = 2;
  wide.Channels.Direction[1] = 1;
  step = 3;
  const auto cells = viewer::TapPreviewCells(wide, 160, 176, &step);
  // Three steps of eight tap indices, two channels times four taps.
  ASSERT_EQ(cells.size(), 24u);
  for (const auto& c : cells) {
    EXPECT_GE(c.x, 0);
    EXPECT_LT(c.x, 20);
    EXPECT_LT(c.tap, 8);
  }
  // Within a step the cells follow the tap indices, so entries 3 and 4 are taps 4 and 5 of the
  // first step.
  EXPECT_EQ(cells[4].x, cells[3].x);  // tap 5 reuses tap 4's column
}

class CustomGrid : public ViewerTest {
 protected:
  // Runs the dialog on `start`, lets `edit` change the grid, presses OK.
  NUVGRB_TapConfig Run(const NUVGRB_TapConfig& start,
                       const std::function<void(CCustomTapConfig&)>& edit, bool* accepted) {
    CCustomTapConfig dialog;
    dialog.m_tapConfig = start;
    // Queued before exec() blocks, so it runs inside the dialog's own event loop. When accept()
    // refuses, the dialog stays visible, and without the reject() exec() would never return.
    QTimer::singleShot(0, [&] {
      edit(dialog);
      dialog.accept();
      if (dialog.isVisible()) dialog.reject();  // refused: leave the modal loop
    });
    *accepted = dialog.exec() == QDialog::Accepted;
    // Read after exec() has returned, so it holds whatever the dialog stored when it closed.
    return dialog.m_tapConfig;
  }
  // Finds a value cell by its row's label, which must match exactly. Row 0 holds the column titles
  // and is skipped. An unknown label gives null, which the callers do not expect, so a renamed row
  // has to be renamed here too.
  static QComboBox* Cell(CCustomTapConfig& d, const char* text) {
    for (int row = 1; row < d.m_Grid->rowCount(); ++row)
      if (d.m_Grid->item(row, 0)->text() == QString::fromLatin1(text))
        return qobject_cast<QComboBox*>(d.m_Grid->cellWidget(row, 1));
    return nullptr;
  }
};

TEST_F(CustomGrid, ShowsTheConfigurationAndStoresTheChosenCells) {
  bool accepted = false;
  NUVGRB_TapConfig shown{};
  NUVGRB_TapConfig out = Run(
      Predefined(7),
      [&](CCustomTapConfig& d) {
        // The title row and eleven settings.
        ASSERT_EQ(d.m_Grid->rowCount(), 12);
        EXPECT_EQ(d.m_Grid->item(0, 1)->text(), QStringLiteral("Value"));
        EXPECT_EQ(Cell(d, "# of Segment per Line (taps)")->currentText(), QStringLiteral("2"));
        EXPECT_EQ(Cell(d, "Tap 2 direction")->currentText(), QStringLiteral("Right-Left"));
        Cell(d, "# of Channels")->setCurrentText(QStringLiteral("2"));
        Cell(d, "# of Segment per Line (taps)")->setCurrentText(QStringLiteral("4"));
        Cell(d, "Taps geometry")->setCurrentText(QStringLiteral("Alternate"));
        shown = d.m_tapConfig;
      },
      &accepted);
  EXPECT_TRUE(accepted);
  EXPECT_EQ(out.Channels.Count, 2);
  EXPECT_EQ(out.Taps.Count, 4);
  // Alternate is stored as output 1. The direction of tap 2 was not edited and keeps its
  // Right-Left from configuration 7, although the tap count grew from 2 to 4.
  EXPECT_EQ(out.Taps.Output, 1);
  EXPECT_EQ(out.Taps.Direction[1], 1);
}

// Index -1 leaves the combo box with nothing selected. The flag starts as true, so the false seen
// at the end can only come from the refused dialog.
TEST_F(CustomGrid, ACellWithoutAChoiceKeepsTheDialogOpen) {
  bool accepted = true;
  Run(
      Predefined(1), [&](CCustomTapConfig& d) { Cell(d, "Taps geometry")->setCurrentIndex(-1); },
      &accepted);
  EXPECT_FALSE(accepted);
}

class CameraParamsTaps : public ViewerTest {
 protected:
  // The base fixture is set up before the dialog is created; a failed creation ends the test here,
  // before its body runs.
  void SetUp() override {
    ViewerTest::SetUp();
    ASSERT_TRUE(dlg_.Create(&owner_));
  }
  // Acts as a user's choice. Qt emits activated() only for user interaction, not for
  // setCurrentIndex(), so the signal is emitted by hand.
  void Choose(int choice) {
    auto* list = tv::ui::DlgItem<QComboBox>(&dlg_, 1034);
    list->setCurrentIndex(choice);
    emit list->activated(choice);
  }
  // Declared before the dialog, so it is destroyed after it and the dialog never outlives its
  // owner.
  tv::ui::MessageWindow<QWidget> owner_;
  CCameraParamsDlg dlg_;
};

TEST_F(CameraParamsTaps, ACustomConfigurationEqualToAPredefinedOneSelectsIt) {
  // Must be queued before the choice below, which opens the custom grid modally and comes back
  // only once this has accepted it.
  QTimer::singleShot(0, [] {
    auto* d = dynamic_cast<CCustomTapConfig*>(QApplication::activeModalWidget());
    ASSERT_NE(d, nullptr);
    for (int row = 1; row < d->m_Grid->rowCount(); ++row) {
      auto* combo = qobject_cast<QComboBox*>(d->m_Grid->cellWidget(row, 1));
      const QString label = d->m_Grid->item(row, 0)->text();
      if (label == QStringLiteral("# of Segment per Line (taps)")) combo->setCurrentIndex(1);
      if (label == QStringLiteral("Tap 2 direction")) combo->setCurrentIndex(1);
    }
    d->accept();
  });
  // The entry after the fourteen predefined ones, which take indices 0 to 13, opens the custom
  // grid.
  Choose(14);
  // Two taps with the second running right to left are configuration 7, so the list moves from the
  // custom entry to index 6.
  EXPECT_EQ(tv::ui::DlgItem<QComboBox>(&dlg_, 1034)->currentIndex(), 6);  // Converge Separate
  NUVGRB_TapConfig taps{};
  dlg_.GetTapConfig(&taps);
  EXPECT_EQ(NUVGRB_IsTapConfigPredefined(&taps), 7u);
}

TEST_F(CameraParamsTaps, MoreShowsThePreviewAndRestartsItsAnimation) {
  CTapReconstrPreview* preview = dlg_.m_Preview;
  dlg_.show();
  EXPECT_FALSE(preview->isVisible());
  QPushButton* more = tv::ui::DlgItem<QPushButton>(&dlg_, 1033);
  more->click();
  EXPECT_TRUE(preview->isVisible());
  EXPECT_EQ(more->text(), QStringLiteral("Less <<<"));
  // The ticks are called directly and no event loop runs in between, so the step count does not
  // depend on real time.
  for (int i = 0; i < 5; ++i) preview->OnTimer(1);
  preview->grab();  // paints now
  EXPECT_EQ(preview->m_nStep, 5u);
  // The first cell of "1 tap, L->R" is red, the sixth still the background.
  EXPECT_EQ(preview->BackBuffer().pixelColor(2, 2), QColor(255, 0, 0));
  // Cells are 8 pixels wide: five steps fill columns 0 to 4, and x = 42 lies in column 5.
  EXPECT_NE(preview->BackBuffer().pixelColor(8 * 5 + 2, 2), QColor(255, 0, 0));
  more->click();
  EXPECT_EQ(more->text(), QStringLiteral("More >>>"));
  more->click();
  EXPECT_EQ(preview->m_nStep, 0u);
}

// The window made larger after it was shown animates into its whole new area: the
// third and fourth of four segmented taps start beyond the first 160 pixels.
TEST_F(CameraParamsTaps, PreviewAnimatesIntoItsCurrentArea) {
  CTapReconstrPreview preview;
  const NUVGRB_TapConfig four = Predefined(10);
  preview.SetTapConfig(&four);
  preview.resize(160, 176);
  preview.show();
  QCoreApplication::processEvents();
  preview.resize(320, 352);
  QCoreApplication::processEvents();
  preview.OnTimer(1);
  preview.repaint();
  const QImage& back = preview.BackBuffer();
  ASSERT_EQ(back.size(), QSize(320, 352));
  // After a single step no tap has come near the last line, so the bottom right pixel still has
  // the background colour. At 320 pixels each of the four segments is 80 wide, and the last two
  // begin at 160 and 240.
  const QRgb background = back.pixel(back.width() - 1, back.height() - 1);
  int beyond = 0;
  for (int y = 0; y < back.height(); ++y)
    for (int x = 160; x < back.width(); ++x) beyond += back.pixel(x, y) != background;
  EXPECT_GT(beyond, 0) << "cells only in the area of the first show";
}

// A measured camera frame, an edit made to it, and the split expected afterwards.
struct LearnCase {
  const char* name;
  uint32_t mode;  // predefined configuration
  UINT clocks, lines;
  std::function<bool(viewer::LearnGeometry&)> act;  // answers whether it beeped
  bool beeped;
  UINT widthPre, width, widthPost, height;
};

using G = viewer::LearnGeometry;
// The total width is clocks times taps: 1024 clocks with the two taps of configuration 5 make
// 2048. With 48 post-valid, the pre-valid part can be at most 2000, so 2100 is cut to that and the
// active width drops to 0.
const LearnCase kLearnCases[] = {
    {"TwoTapsDoubleTheLine", 5, 1024, 1000, [](G&) { return false; }, false, 0, 2048, 0, 1000},
    {"PreValidBeyondTotalLessPostIsClamped", 5, 1024, 1000,
     [](G& g) {
       g.Edit(&G::widthPost, 48);
       return g.Edit(&G::widthPre, 2100);
     },
     true, 2000, 0, 48, 1000},
    {"PartThatFitsIsKept", 5, 1024, 1000, [](G& g) { return g.Edit(&G::widthPre, 16); }, false, 16,
     2032, 0, 1000},
    {"OneTapModeHalvesAndResetsTheParts", 5, 1024, 1000,
     [](G& g) {
       g.Edit(&G::widthPre, 16);
       g.SetMode(Predefined(1));
       return false;
     },
     false, 0, 1024, 0, 1000},
    // Two channels: the frame's lines come twice.
    {"QuadConvergeDoublesTheHeight", 14, 644, 512, [](G&) { return false; }, false, 0, 1288, 0,
     1024},
};

class AutoLearnTable : public ::testing::TestWithParam<LearnCase> {};

TEST_P(AutoLearnTable, SplitsTheMeasuredFrame) {
  const LearnCase& c = GetParam();
  viewer::LearnGeometry g;
  g.clocksPerLine = c.clocks;
  g.linesPerFrame = c.lines;
  // The measured numbers are set first, because the split is worked out from them and the mode
  // together. Changing the mode again later drops any parts already entered.
  g.SetMode(Predefined(c.mode));
  EXPECT_EQ(c.act(g), c.beeped);
  EXPECT_EQ(g.widthPre, c.widthPre);
  EXPECT_EQ(g.width, c.width);
  EXPECT_EQ(g.widthPost, c.widthPost);
  EXPECT_EQ(g.height, c.height);
  // Holds after every edit: the three parts always add up to the measured line, so a clamp can
  // never lose or invent pixels.
  EXPECT_EQ(g.widthPre + g.width + g.widthPost, g.totalWidth);
}

INSTANTIATE_TEST_SUITE_P(Cases, AutoLearnTable, ::testing::ValuesIn(kLearnCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ViewerTest, AutoLearnDialogClampsATypedPartWithABeep) {
  std::vector<UINT> beeps;
  // The sink refers to a local vector, so the previous one is put back as soon as the typing is
  // done and before anything is checked.
  auto previous = tv::ui::SetBeepSink([&](UINT type) { beeps.push_back(type); });
  CAutoLearnDlg dlg;
  // Filled in before show(), since the fields already display the split when the dialog appears.
  dlg.m_Learn.clocksPerLine = 1024;
  dlg.m_Learn.linesPerFrame = 1000;
  dlg.m_Learn.taps = Predefined(5);
  dlg.show();
  EXPECT_EQ(tv::ui::GetDlgItemTextW(&dlg, 1020), u"2048");
  auto* post = tv::ui::DlgItem<QLineEdit>(&dlg, 1022);
  // Selecting the old text makes the typed digits replace it rather than add to it.
  post->selectAll();
  QTest::keyClicks(post, QStringLiteral("48"));
  auto* pre = tv::ui::DlgItem<QLineEdit>(&dlg, 1018);
  pre->selectAll();
  QTest::keyClicks(pre, QStringLiteral("2100"));
  tv::ui::SetBeepSink(previous);
  EXPECT_EQ(pre->text(), QStringLiteral("2000"));
  EXPECT_EQ(tv::ui::GetDlgItemTextW(&dlg, 1020), u"0");
  // The field is checked at each key: 2, 21 and 210 fit, and only 2100 exceeds 2048 - 48 = 2000,
  // hence exactly one beep.
  EXPECT_EQ(beeps, std::vector<UINT>{0xFFFFFFFFu});
  int low = -1, high = -1;
  tv::ui::SendDlgItemMessageW(&dlg, 1019, UDM_GETRANGE32, WPARAM(&low), LPARAM(&high));
  // The arrows' upper limit is the whole line, not the 2000 that the post-valid part leaves free.
  EXPECT_EQ(high, 2048);

  // Quad Converge: two channels, so the height doubles; the parts reset.
  auto* list = tv::ui::DlgItem<QComboBox>(&dlg, 1034);
  list->setCurrentIndex(13);
  emit list->activated(13);
  EXPECT_EQ(tv::ui::GetDlgItemTextW(&dlg, 1026), u"2000");
  EXPECT_EQ(pre->text(), QStringLiteral("0"));
}

// Each pre-valid and post-valid part is one field with its arrows beside it, as
// the dialog is drawn: nothing shows the number a second time. The arrows step the
// field and stop where the part and its partner fill the line.
TEST_F(ViewerTest, AutoLearnPartsAreOneFieldEachThatTheirArrowsStep) {
  CAutoLearnDlg dlg;
  dlg.m_Learn.clocksPerLine = 1024;
  dlg.m_Learn.linesPerFrame = 1000;
  dlg.m_Learn.taps = Predefined(5);
  dlg.show();
  EXPECT_TRUE(dlg.findChildren<QAbstractSpinBox*>().isEmpty());
  // A missing arrow is recorded as a failure and the lambda returns, so that null is not clicked.
  auto arrow = [&](int spin, const char* which) {
    auto* b =
        tv::ui::GetDlgItem(&dlg, spin)->findChild<QAbstractButton*>(QString::fromLatin1(which));
    if (b == nullptr) return ADD_FAILURE() << "no arrow " << which << " beside " << spin;
    b->click();
  };
  auto* post = tv::ui::DlgItem<QLineEdit>(&dlg, 1022);
  post->selectAll();
  QTest::keyClicks(post, QStringLiteral("48"));
  arrow(1019, "up");
  EXPECT_EQ(tv::ui::GetDlgItemTextW(&dlg, 1018), u"1");
  // 2048 - 1 - 48 = 1999.
  EXPECT_EQ(tv::ui::GetDlgItemTextW(&dlg, 1020), u"1999");
  auto* pre = tv::ui::DlgItem<QLineEdit>(&dlg, 1018);
  pre->selectAll();
  QTest::keyClicks(pre, QStringLiteral("2000"));
  // 2000 and 48 already fill the 2048 of the line, so this click must change nothing.
  arrow(1019, "up");
  EXPECT_EQ(pre->text(), QStringLiteral("2000"));
  EXPECT_EQ(tv::ui::GetDlgItemTextW(&dlg, 1020), u"0");
  // The vertical parts work the same way: one line before the picture leaves 999 of the 1000.
  arrow(1029, "up");
  EXPECT_EQ(tv::ui::GetDlgItemTextW(&dlg, 1028), u"1");
  EXPECT_EQ(tv::ui::GetDlgItemTextW(&dlg, 1026), u"999");
}

TEST_F(ViewerTest, LearnTakesTheSimulatedCamerasSize) {
  host_.Start(1, true, [](tv::cardsim::CardSettings& s) {
    s.port[0].width = 1288;
    s.port[0].height = 1024;
  });
  CMainFrame& frame = Open();
  // A frame has to pass before the button is pressed, so that there is something to measure.
  host_.card().RunFrame(0);
  bool shown = false;
  QTimer::singleShot(0, [&] {
    auto* d = dynamic_cast<CAutoLearnDlg*>(QApplication::activeModalWidget());
    ASSERT_NE(d, nullptr);
    // Without this flag the test could pass over the checks in here if the dialog never opened.
    shown = true;
    EXPECT_EQ(tv::ui::GetDlgItemTextW(d, 1105), u"1288");
    EXPECT_EQ(tv::ui::GetDlgItemTextW(d, 1106), u"1024");
    d->accept();
  });
  tv::ui::DlgItem<QPushButton>(&frame.CameraParamsDlg(), 1030)->click();
  EXPECT_TRUE(shown);
  EXPECT_EQ(frame.CameraParamsDlg().GetWidth(), 1288u);
  EXPECT_EQ(frame.CameraParamsDlg().GetHeight(), 1024u);
  EXPECT_TRUE(messages_.empty());

  UINT32 out[2] = {0, 0};
  // The message answers 1 and writes width, then height, to the two-element array; without an
  // array it answers 0.
  EXPECT_EQ(tv::ui::SendMessageW(&frame, WM_AUTO_LEARN, 0, LPARAM(out)), 1);
  EXPECT_EQ(out[0], 1288u);
  EXPECT_EQ(out[1], 1024u);
  EXPECT_EQ(tv::ui::SendMessageW(&frame, WM_AUTO_LEARN, 0, 0), 0);
}

TEST_F(ViewerTest, LearnWithoutACardReportsTheFailureAndOpensNothing) {
  CMainFrame& frame = Open();
  // Drops whatever opening the window without a card may have reported, so the message found below
  // comes from the button.
  messages_.clear();
  tv::ui::DlgItem<QPushButton>(&frame.CameraParamsDlg(), 1030)->click();
  EXPECT_TRUE(Saw(u"Operation failed"));
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

}  // namespace
}  // namespace viewertest
