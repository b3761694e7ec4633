// Lookup tables: the file format, the five tables, the frame's two commands and
// the tables as every unpack of the channel (display and saving) applies them.
#include <windows.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <fstream>
#include <sstream>

#include "core/LookupTable.h"
#include "dialogs/DlgLUT.h"
#include "resource.h"
#include "viewer_fixture.h"

namespace viewertest {
namespace {

std::u16string WriteLut(const std::string& name, const std::string& text) {
  const std::string path = tv::test::MakeTempDir("lut") + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  return QString::fromStdString(path).toStdU16String();
}

std::vector<int32_t> Rows(const viewer::LutSet& set, uint32_t depth, bool levels) {
  const viewer::LutTable* t = set.ForDepth(depth);
  if (!t) return {};
  const auto& v = levels ? t->levels : t->values;
  return std::vector<int32_t>(v.begin(), v.begin() + std::ptrdiff_t(t->rows));
}

struct LutCase {
  const char* name;
  std::string text;
  std::vector<int32_t> levels12, values12, levels16, levels10, levels8;
  size_t refused;
};

const LutCase kLutCases[] = {
    {"HeaderCommentAndTwoRows",
     ":Header\nGamma 0.45,\n-- made by hand\n:Table\n0,0\n4095,4095\n",
     {0, 4095},
     {0, 4095},
     {0, 4095 * 16},
     {0, 1023},
     {0, 255},
     0},
    {"HexadecimalAndOctal", ":Table\r\n0x10,020\r\n", {16}, {16}, {256}, {4}, {1}, 0},
    // Levels that share a converted level are kept once, except at 12 bits.
    {"ConsecutiveEqualLevelsKeptOnce",
     ":Table\n0,0\n1,1\n2,2\n3,3\n4,4\n",
     {0, 1, 2, 3, 4},
     {0, 1, 2, 3, 4},
     {0, 16, 32, 48, 64},
     {0, 1},
     {0},
     0},
    // A number that cannot be read keeps the previous row's.
    {"UnreadableNumberKeepsThePreviousRows",
     ":Table\n8,80\n9,x\n",
     {8, 9},
     {80, 80},
     {128, 144},
     {2},
     {0},
     0},
    {"TableSectionRunsToTheEnd",
     "-- comment\n:Header\nh\n:Table\n1,2\n:Other\n",
     {1, 1},
     {2, 2},
     {16},
     {0},
     {0},
     0},
    // Descending levels would make the SDK refuse the whole table: the row is refused.
    {"DescendingLevelIsRefused",
     ":Table\n100,1\n50,2\n200,3\n",
     {100, 200},
     {1, 3},
     {1600, 3200},
     {25, 50},
     {6, 12},
     5},
};

class LutFile : public ::testing::TestWithParam<LutCase> {};

TEST_P(LutFile, BuildsTheFiveTables) {
  const LutCase& c = GetParam();
  viewer::LutRead read = viewer::ReadLutFile(WriteLut("t.lut", c.text));
  ASSERT_TRUE(read.tables);
  EXPECT_TRUE(read.complete);
  EXPECT_EQ(Rows(*read.tables, 12, true), c.levels12);
  EXPECT_EQ(Rows(*read.tables, 12, false), c.values12);
  EXPECT_EQ(Rows(*read.tables, 16, true), c.levels16);
  EXPECT_EQ(Rows(*read.tables, 10, true), c.levels10);
  EXPECT_EQ(Rows(*read.tables, 8, true), c.levels8);
  EXPECT_EQ(read.tables->Refused(), c.refused);
  EXPECT_EQ(read.tables->ForDepth(24), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, LutFile, ::testing::ValuesIn(kLutCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LutTables, RowsBeyondCapacityAreRefusedAndShortTablesAreExtended) {
  std::string text = ":Table\n";
  for (int level = 0; level <= 256; ++level)
    text += std::to_string(level * 16) + "," + std::to_string(level) + "\n";
  viewer::LutRead read = viewer::ReadLutFile(WriteLut("big.lut", text));
  ASSERT_TRUE(read.tables);
  // 257 distinct 8-bit levels for a table of 256: the last is refused.
  const viewer::LutTable* t8 = read.tables->ForDepth(8);
  EXPECT_EQ(t8->rows, 256u);
  EXPECT_EQ(read.tables->Refused(), 1u);

  // Every table has its 2^depth entries; past the rows, the last row's value up to
  // the top level.
  const viewer::LutTable* t16 = read.tables->ForDepth(16);
  ASSERT_EQ(t16->levels.size(), 65536u);
  ASSERT_EQ(t16->values.size(), 65536u);
  EXPECT_EQ(t16->rows, 257u);
  EXPECT_EQ(t16->levels[256], 256 * 256);
  EXPECT_EQ(t16->levels[257], 256 * 256);
  // The top entry reaches at least the depth's top level (here the last row lies
  // beyond it already).
  EXPECT_EQ(t16->levels.back(), 65536);
  EXPECT_EQ(t16->values.back(), 256 * 16);
  for (size_t i = 1; i < t16->levels.size(); ++i) ASSERT_LE(t16->levels[i - 1], t16->levels[i]);
}

// Lines of any length, a CR LF pair at any offset and a last line without an end
// are each one line.
TEST(LutTables, LinesSplitBetweenReadsAreWhole) {
  std::string text = "-- ";
  text += std::string(16383 - text.size(), 'x');  // its CR is the piece's last byte
  text += "\r\n:Table\r\n";
  for (int level = 0; level < 256; ++level) {
    text += std::to_string(level * 16) + "," + std::to_string(level) + "\r\n";
    text += "-- " + std::string(size_t(level * 7 % 97), 'y') + "\r\n";
  }
  text += std::string(40000, '-') + "\r\n4095,255";  // a long line, then one without an end
  viewer::LutRead read = viewer::ReadLutFile(WriteLut("split.lut", text));
  ASSERT_TRUE(read.tables);
  EXPECT_TRUE(read.complete);
  const viewer::LutTable* t12 = read.tables->ForDepth(12);
  ASSERT_EQ(t12->rows, 257u);
  for (int level = 0; level < 256; ++level) {
    EXPECT_EQ(t12->levels[size_t(level)], level * 16);
    EXPECT_EQ(t12->values[size_t(level)], level);
  }
  EXPECT_EQ(t12->levels[256], 4095);
  EXPECT_EQ(read.tables->Refused(), 0u);
}

TEST(LutTables, HeaderAndMissingFiles) {
  std::u16string header;
  EXPECT_TRUE(viewer::ReadLutHeader(
      WriteLut("h.lut", ":Header\r\nGamma 0.45,\r\n-- note\r\nsecond\r\n:Table\r\n0,0\r\n"),
      &header));
  EXPECT_EQ(header, u"Gamma 0.45\r\nsecond");
  EXPECT_FALSE(viewer::ReadLutHeader(u"/nonexistent/x.lut", &header));
  EXPECT_FALSE(viewer::ReadLutFile(u"/nonexistent/x.lut").tables);
}

// An 8-bit table that halves every level, written as the file's 12-bit rows.
std::string HalvingLut() {
  std::string text = ":Header\nhalf\n:Table\n";
  for (int level = 0; level < 256; ++level)
    text += std::to_string(level * 16) + "," + std::to_string((level >> 1) * 16) + "\n";
  return text;
}

class LutFrame : public ViewerTest {
 protected:
  CMainFrame& OpenWithCamera(uint32_t depth) {
    CMainFrame& frame = Open();
    NUVGRB_RawPixelInfo pixels = viewer::DefaultPixelInfo();
    pixels.cameraData.Width = 64;
    pixels.cameraData.Height = 4;
    pixels.cameraData.BitDepth = depth;
    viewer::CameraSetup setup;
    setup.Save(viewer::ChannelFilePath(frame.m_nChannel), pixels);
    frame.LoadChannelConfig();
    frame.PushConfigToDialogs();
    messages_.clear();
    return frame;
  }
};

TEST_F(LutFrame, HalvingTableMakesSavedBitmapsAndTheDisplayExactlyHalfTheRawLevels) {
  CMainFrame& frame = OpenWithCamera(8);
  frame.m_strLutFile = WriteLut("half.lut", HalvingLut());
  tv::ui::SendMessageW(&frame, WM_COMMAND, ID_LOOKUP_TABLE, 0);
  EXPECT_TRUE(frame.m_bLutEnabled);
  EXPECT_TRUE(frame.Command(ID_LOOKUP_TABLE)->isChecked());
  ASSERT_NE(Packed(frame.m_Image.PixelInfo.LutLevels), nullptr);

  // What the saving path does with the channel's description and the frame.
  std::vector<uint8_t> raw(64 * 4);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(i);
  const std::string bmp = tv::test::MakeTempDir("bmp") + "/f.bmp";
  ASSERT_EQ(NUVGRB_SaveRawToBMPFileW(&frame.m_Image.PixelInfo, raw.data(),
                                     QString::fromStdString(bmp).toStdU16String().c_str()),
            0u);
  std::ifstream in(bmp, std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(file.size(), 54u);
  uint32_t offset = 0;
  int32_t height = 0;
  memcpy(&offset, file.data() + 10, 4);
  memcpy(&height, file.data() + 22, 4);
  ASSERT_EQ(file.size(), offset + 64u * 4u);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 64; ++x) {
      const int row = height > 0 ? 3 - y : y;  // bottom-up unless the height is negative
      ASSERT_EQ(uint8_t(file[offset + size_t(row) * 64 + size_t(x)]),
                raw[size_t(y) * 64 + size_t(x)] >> 1)
          << x << "," << y;
    }

  // The live view shows the displayed frame through the same description.
  frame.m_Image.pRaw = VirtualAlloc(nullptr, raw.size(), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  frame.m_Image.RawSize = UINT32(raw.size());
  memcpy(frame.m_Image.pRaw, raw.data(), raw.size());
  frame.OnImageReady(-1);
  ASSERT_NE(frame.m_Image.pPixels, nullptr);
  const auto* shown = static_cast<const uint8_t*>(frame.m_Image.pPixels);
  for (size_t y = 0; y < 4; ++y)
    for (size_t x = 0; x < 64; ++x)
      ASSERT_EQ(shown[y * frame.m_Image.Stride + x], raw[y * 64 + x] >> 1) << x << "," << y;

  // The toolbar button again switches the table off.
  tv::ui::SendMessageW(&frame, WM_COMMAND, ID_LOOKUP_TABLE, 0);
  EXPECT_FALSE(frame.m_bLutEnabled);
  EXPECT_EQ(Packed(frame.m_Image.PixelInfo.LutLevels), nullptr);
}

TEST_F(LutFrame, TwelveBitRowsApplyToASixteenBitCamera) {
  CMainFrame& frame = OpenWithCamera(16);
  std::string text = ":Table\n";
  for (int level = 0; level < 4096; ++level)
    text += std::to_string(level) + "," + std::to_string(4095 - level) + "\n";
  frame.m_strLutFile = WriteLut("invert.lut", text);
  tv::ui::SendMessageW(&frame, WM_COMMAND, ID_LOOKUP_TABLE, 0);
  ASSERT_NE(Packed(frame.m_Image.PixelInfo.LutLevels), nullptr);
  std::vector<uint16_t> raw(64 * 4, 0x1234), out(64 * 4);
  raw[1] = 0xFFFF;
  uint64_t stride = 128;
  ASSERT_EQ(NUVGRB_UnpackRawPixelsEx(&frame.m_Image.PixelInfo, raw.data(), out.data(), &stride, 1,
                                     nullptr),
            0u);
  EXPECT_EQ(out[0], (4095 - 0x123) * 16);
  EXPECT_EQ(out[1], 0);  // the top level maps like the last row
}

TEST_F(LutFrame, DescriptionChangesChooseTheTableOfTheirDepthAndOldTablesStayValid) {
  CMainFrame& frame = OpenWithCamera(8);
  frame.m_strLutFile = WriteLut("half.lut", HalvingLut());
  tv::ui::SendMessageW(&frame, WM_COMMAND, ID_LOOKUP_TABLE, 0);
  // A frame queued for saving keeps the description and its tables.
  const NUVGRB_RawPixelInfo queued = frame.m_Image.PixelInfo;
  const std::shared_ptr<const viewer::LutSet> keep = frame.m_pSelectedLut;
  ASSERT_TRUE(keep);

  // A new camera file of another depth: the 12-bit table of the new tables.
  NUVGRB_RawPixelInfo pixels = viewer::DefaultPixelInfo();
  pixels.cameraData.Width = 64;
  pixels.cameraData.Height = 4;
  pixels.cameraData.BitDepth = 12;
  viewer::CameraSetup setup;
  const std::u16string other = WriteLut("cam12.cxf", "");
  setup.Save(other, pixels);
  ASSERT_TRUE(frame.LoadLut(WriteLut("other.lut", ":Table\n0,1\n")));
  ASSERT_EQ(frame.LoadConfigFile(other, true), 0u);
  EXPECT_EQ(Packed(frame.m_Image.PixelInfo.LutLevels), frame.m_pLuts->ForDepth(12)->levels.data());
  EXPECT_NE(frame.m_pSelectedLut, keep);
  // The queued frame still reads its own 8-bit table.
  EXPECT_EQ(Packed(queued.LutValues)[255], 127);
}

TEST_F(LutFrame, RgbCamerasAreRefusedByBothCommands) {
  CMainFrame& frame = OpenWithCamera(8);
  frame.m_strLutFile = WriteLut("half.lut", HalvingLut());
  tv::ui::SendMessageW(&frame, WM_COMMAND, ID_LOOKUP_TABLE, 0);
  ASSERT_TRUE(frame.m_bLutEnabled);
  frame.CameraParamsDlg().SetVideoType(2);
  for (UINT command : {ID_LOOKUP_TABLE, ID_LOOKUP_TABLE_DIALOG}) {
    messages_.clear();
    tv::ui::SendMessageW(&frame, WM_COMMAND, command, 0);
    EXPECT_EQ(messages_,
              std::vector<std::u16string>{u"Lookup tables for RGB images are not supported"});
    EXPECT_FALSE(frame.m_bLutEnabled);
    EXPECT_EQ(Packed(frame.m_Image.PixelInfo.LutLevels), nullptr);
  }
}

TEST_F(LutFrame, AMissingTableOpensTheDialogUntilAFileLoads) {
  CMainFrame& frame = OpenWithCamera(8);
  frame.m_strLutFile = u"/nonexistent/gamma_45.LUT";
  const std::u16string good = WriteLut("half.lut", HalvingLut());
  int shown = 0;
  std::u16string header;
  std::function<void()> answer = [&] {
    auto* d = dynamic_cast<CDlgLUT*>(QApplication::activeModalWidget());
    ASSERT_NE(d, nullptr);
    ++shown;
    if (shown == 1) {
      // Still the missing file: OK loads nothing, so the dialog comes again.
      EXPECT_EQ(tv::ui::GetDlgItemTextW(d, 1163), u"/nonexistent/gamma_45.LUT");
      tv::ui::CheckDlgButton(d, 1167, BST_CHECKED);
      d->m_bEnable = 1;
      QTimer::singleShot(0, answer);
      d->accept();
      return;
    }
    nextFile_ = good;
    tv::ui::DlgItem<QPushButton>(d, 1164)->click();
    header = tv::ui::DlgItem<QTextEdit>(d, 1166)->toPlainText().toStdU16String();
    d->accept();
  };
  QTimer::singleShot(0, answer);
  tv::ui::SendMessageW(&frame, WM_COMMAND, ID_LOOKUP_TABLE, 0);
  EXPECT_EQ(shown, 2);
  EXPECT_EQ(header, u"half");
  EXPECT_TRUE(Saw(u"File </nonexistent/gamma_45.LUT> does not exist"));
  EXPECT_TRUE(frame.m_bLutEnabled);
  EXPECT_EQ(frame.m_strLutFile, good);
  EXPECT_NE(Packed(frame.m_Image.PixelInfo.LutLevels), nullptr);
}

// The message about a missing table comes while no half-made dialog is on the
// screen, and the dialog then comes up laid out and usable.
TEST_F(LutFrame, MissingTableMessageComesBeforeTheDialogShows) {
  CMainFrame& frame = OpenWithCamera(8);
  frame.m_strLutFile = u"/nonexistent/gamma_45.LUT";
  std::vector<std::string> dialogsAtMessage;
  tv::ui::ScopedDialogSinks sinks([&](const tv::ui::MessageBoxCall& c) {
    messages_.push_back(c.text);
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible() && dynamic_cast<CDlgLUT*>(w))
        dialogsAtMessage.push_back(std::to_string(w->width()) + "x" + std::to_string(w->height()));
    return IDOK;
  });
  bool checked = false;
  QTimer::singleShot(0, [&] {
    auto* d = dynamic_cast<CDlgLUT*>(QApplication::activeModalWidget());
    ASSERT_NE(d, nullptr);
    checked = true;
    EXPECT_GE(d->width(), d->minimumSizeHint().width());
    EXPECT_GE(d->height(), d->minimumSizeHint().height());
    auto* edit = tv::ui::DlgItem<QLineEdit>(d, 1163);
    ASSERT_NE(edit, nullptr);
    EXPECT_TRUE(edit->isVisible());
    EXPECT_GT(edit->width(), 50);
    EXPECT_EQ(edit->text(), QStringLiteral("/nonexistent/gamma_45.LUT"));
    d->reject();
  });
  tv::ui::SendMessageW(&frame, WM_COMMAND, ID_LOOKUP_TABLE_DIALOG, 0);
  EXPECT_TRUE(checked);
  EXPECT_TRUE(Saw(u"File </nonexistent/gamma_45.LUT> does not exist"));
  EXPECT_EQ(dialogsAtMessage, std::vector<std::string>{})
      << "the message came from inside its show";
}

}  // namespace
}  // namespace viewertest
