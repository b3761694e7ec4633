// The dialogs of the capture module's pages, with the controls and ids of their
// templates, and the pages' titles.
#include <QAbstractButton>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "CapturePages.h"
#include "ui/controls.h"

namespace tv::capture {
namespace {

// Builds the five property page dialogs as Qt widgets and publishes them, with the page titles, as
// kPageResources. Each Create function fills an empty dialog widget with layouts, group boxes and
// controls, and gives the controls the numeric ids by which page code finds them again. Those ids
// are the contract between the two sides: several are computed from a loop index here and turned
// back into an index by the page. The tables at the end tie each dialog id to its builder.
QString L(const char* s) {
  return QString::fromUtf8(s);
}

// An edit with its up-down control beside it, in one cell.
QLayout* EditWithSpin(QWidget* d, int edit, int spin, QWidget* parent) {
  // The row has no parent yet. Callers hand it to addLayout at once, and from then on Qt owns it
  // through the parent layout.
  auto* row = new QHBoxLayout;
  QLineEdit* e = ui::CreateEdit(d, edit, parent);
  row->addWidget(e);
  row->addWidget(ui::CreateUpDown(d, spin, e, parent));
  return row;
}

// The ids in this dialog are used by the camera page in unbroken runs (texts, strobes, depths,
// video types), so a control's place in its loop decides which field it edits.
void CreateCameraDialog(QWidget* d) {
  auto* grid = new QGridLayout(d);
  const char* labels[] = {"Manufacturer:", "Model:", "Description:", "Alias:"};
  for (int i = 0; i < 4; ++i) {
    grid->addWidget(new QLabel(L(labels[i]), d), i, 0);
    grid->addWidget(ui::CreateEdit(d, 1028 + i), i, 1, 1, 2);
  }
  grid->addWidget(ui::CreatePushButton(d, 1032, L("Open...")), 0, 3);
  grid->addWidget(ui::CreatePushButton(d, 1015, L("Save...")), 1, 3);

  auto* res = new QGroupBox(L("Camera resolution:"), d);
  auto* rg = new QGridLayout(res);
  const char* columns[] = {"Pre-Valid", "Valid", "Post-Valid"};
  for (int c = 0; c < 3; ++c) rg->addWidget(new QLabel(L(columns[c]), res), 0, c + 1);
  rg->addWidget(new QLabel(L("Width(pixels):"), res), 1, 0);
  rg->addWidget(new QLabel(L("Height(lines):"), res), 2, 0);
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 2; ++r) {
      // Columns step by 4 and rows by 2, leaving the odd ids for the spins. Valid height is column
      // 1, row 1: 1002 + 4 + 2 = 1008, with its spin at 1009. The camera page maps 1008 back to
      // entry 3 of its sizes.
      int id = 1002 + c * 4 + r * 2;
      rg->addLayout(EditWithSpin(d, id, id + 1, res), r + 1, c + 1);
    }
  rg->addWidget(ui::CreatePushButton(d, 1053, L("Learn"), res), 3, 3);
  grid->addWidget(res, 4, 0, 1, 4);

  // Adds a titled box to one cell of the outer grid. The box becomes the parent of the controls
  // inside it, yet they are still created through d, because pages look controls up on the dialog
  // and not on the box.
  auto group = [&](const char* title, int row, int col) {
    auto* g = new QGroupBox(L(title), d);
    grid->addWidget(g, row, col);
    return g;
  };
  QGroupBox* port = group("Port:", 5, 0);
  (new QVBoxLayout(port))->addWidget(ui::CreateComboBox(d, 1033, port, true));
  QGroupBox* taps = group("Tap reconstraction:", 5, 1);
  (new QVBoxLayout(taps))->addWidget(ui::CreateComboBox(d, 1016, taps));
  QGroupBox* bayer = group("Bayer start", 5, 2);
  (new QVBoxLayout(bayer))->addWidget(ui::CreateComboBox(d, 1047, bayer));
  grid->addWidget(ui::CreateCheckBox(d, 1052, L("Packed")), 5, 3);

  QGroupBox* depth = group("Camera bit depth:", 6, 0);
  auto* dl = new QVBoxLayout(depth);
  const char* depths[] = {"8", "10", "12", "14", "16"};
  for (int i = 0; i < 5; ++i)
    dl->addWidget(ui::CreateRadioButton(d, 1021 + i, L(depths[i]), depth));
  // Sits with the depths but outside their run of ids, 1021 to 1025. The camera page enables it
  // for RGB only, just when it disables the other five.
  dl->addWidget(ui::CreateRadioButton(d, 1051, L("RGB24"), depth));
  QGroupBox* strobes = group("Strobes:", 6, 1);
  auto* sl = new QVBoxLayout(strobes);
  const char* checks[] = {"Ignore DVAL", "Invert DVAL", "Invert LVAL", "Invert FVAL"};
  // The caption order is that of the page's flag array: 1017 is entry 0, ignore DVAL, and 1020 is
  // entry 3, invert FVAL.
  for (int i = 0; i < 4; ++i) sl->addWidget(ui::CreateCheckBox(d, 1017 + i, L(checks[i]), strobes));
  QGroupBox* video = group("Video type", 6, 2);
  auto* vl = new QVBoxLayout(video);
  const char* types[] = {"Monochrome", "Bayer", "RGB"};
  // The offset from 1048 is the video type number itself, so these three captions cannot change
  // places without changing the page.
  for (int i = 0; i < 3; ++i) vl->addWidget(ui::CreateRadioButton(d, 1048 + i, L(types[i]), video));
}

void CreateTerminalDialog(QWidget* d) {
  auto* layout = new QVBoxLayout(d);
  auto* send = new QGroupBox(L("Send"), d);
  auto* sl = new QHBoxLayout(send);
  sl->addWidget(ui::CreateEdit(d, 1035, send));
  sl->addWidget(ui::CreatePushButton(d, 1036, L("Send"), send));
  layout->addWidget(send);
  layout->addWidget(ui::CreateMultiLineEdit(d, 1034));
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(ui::CreatePushButton(d, 1037, L("Read")));
  buttons->addWidget(ui::CreatePushButton(d, 1044, L("Clear Log")));
  buttons->addWidget(new QLabel(L("Baud rate:"), d));
  buttons->addWidget(ui::CreateComboBox(d, 1045));
  QWidget* setRate = ui::CreatePushButton(d, 1046, L("Set Baudrate"));
  // A child hidden explicitly stays hidden when its dialog is shown. The button still exists under
  // its id, so code that looks up 1046 finds it.
  setRate->hide();
  buttons->addWidget(setRate);
  layout->addLayout(buttons);
}

// Rows 0 and 1 hold the pulse count and the granularity; from row 2 on a running counter places
// the rest, so a further pulse time pushes everything below it down.
void CreatePulseDialog(QWidget* d) {
  auto* outer = new QVBoxLayout(d);
  auto* pg = new QGroupBox(L("CC pulse generator"), d);
  outer->addWidget(pg);
  auto* grid = new QGridLayout(pg);
  auto* count = new QGroupBox(L("Number of pulses"), pg);
  auto* cl = new QHBoxLayout(count);
  cl->addWidget(ui::CreateRadioButton(d, 1200, L("Continuous"), count));
  cl->addWidget(ui::CreateRadioButton(d, 1201, L("Send only"), count));
  cl->addLayout(EditWithSpin(d, 1202, 1203, count));
  cl->addWidget(new QLabel(L("pulses"), count));
  grid->addWidget(count, 0, 0, 1, 4);
  grid->addWidget(new QLabel(L("Granularity:"), pg), 1, 0);
  // The granularity is the length of one step in units of 10 ns. With 5, a step is 50 ns, so by
  // these units a pulse width of 20 steps lasts 1000 ns, or 100 cycles.
  grid->addLayout(EditWithSpin(d, 1205, 1206, pg), 1, 1);
  grid->addWidget(new QLabel(L("x10 ns"), pg), 1, 2);
  // Label, edit and spin of each pulse time (in granularity steps), then the time
  // in ns and in cycles of the 10 ns clock, which the page keeps up to date.
  struct Time {
    const char* group;
    const char* label;
    int edit;
    int ns;
    int cycles;
  };
  // No spin id is listed because it is the edit's id plus one: 1207 has its spin at 1208. The id
  // after the spin belongs to the cycles text, so edit ids need a gap of at least three.
  const Time times[] = {{"Master", "Pulse width", 1207, 1220, 1209},
                        {"Master", "Pulse period", 1210, 1221, 1212},
                        {"Slave", "Pulse delay", 1214, 1222, 1216},
                        {"Slave", "Pulse width", 1217, 1223, 1219}};
  int row = 2;
  for (const Time& t : times) {
    grid->addWidget(new QLabel(L(t.group) + L(": ") + L(t.label), pg), row, 0);
    grid->addLayout(EditWithSpin(d, t.edit, t.edit + 1, pg), row, 1);
    auto* cycles = new QHBoxLayout;
    // The X texts are only there until the page writes the computed times into these two statics.
    cycles->addWidget(ui::CreateStatic(d, t.ns, L("= XXXXX"), pg));
    cycles->addWidget(new QLabel(L("ns ("), pg));
    cycles->addWidget(ui::CreateStatic(d, t.cycles, L("XXXXX"), pg));
    cycles->addWidget(new QLabel(L(" cycles)"), pg));
    grid->addLayout(cycles, row, 2, 1, 2);
    ++row;
  }
  grid->addWidget(new QLabel(L("Frequency:"), pg), row, 0);
  QLineEdit* freq = ui::CreateEdit(d, 1213, pg);
  // The frequency is a result shown to the user, not an input; an edit box is used but typing is
  // blocked.
  freq->setReadOnly(true);
  grid->addWidget(freq, row, 1);
  grid->addWidget(new QLabel(L("Hz"), pg), row, 2);
  ++row;
  // The six timing pictures (resources 104 to 109) are drawn as captions here.
  auto* lines = new QHBoxLayout;
  // The four lists take 1038 to 1041. The next id, 1042, is the Stop button below, so a fifth line
  // could not simply extend this loop.
  for (int i = 0; i < 4; ++i) {
    auto* g = new QGroupBox(L("CC") + QString::number(i + 1), pg);
    (new QVBoxLayout(g))->addWidget(ui::CreateComboBox(d, 1038 + i, g));
    lines->addWidget(g);
  }
  grid->addLayout(lines, row++, 0, 1, 4);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(ui::CreatePushButton(d, 1204, L("Start"), pg));
  buttons->addWidget(ui::CreatePushButton(d, 1042, L("Stop"), pg));
  grid->addLayout(buttons, row, 0, 1, 4);
}

void CreateOffsetGainDialog(QWidget* d) {
  auto* layout = new QVBoxLayout(d);
  auto* offsets = new QGroupBox(L("RGB Offset"), d);
  auto* og = new QGridLayout(offsets);
  const char* colours[] = {"Red", "Green", "Blue"};
  // Parallel arrays, one place per colour. The ids follow no even step (the track bars are 5 and
  // then 4 apart), so they are listed and not computed. Green, for example, has bar 1115, edit
  // 1116, spin 1117 and zero button 1118.
  const int bars[] = {1110, 1115, 1119}, edits[] = {1111, 1116, 1120}, spins[] = {1112, 1117, 1121},
            zeros[] = {1114, 1118, 1122};
  for (int i = 0; i < 3; ++i) {
    og->addWidget(new QLabel(L(colours[i]), offsets), i, 0);
    og->addWidget(ui::CreateTrackBar(d, bars[i], offsets), i, 1);
    og->addLayout(EditWithSpin(d, edits[i], spins[i], offsets), i, 2);
    og->addWidget(ui::CreatePushButton(d, zeros[i], L("zero"), offsets), i, 3);
  }
  og->addWidget(ui::CreateCheckBox(d, 1123, L("Link"), offsets), 3, 0);
  layout->addWidget(offsets);
  auto* gains = new QGroupBox(L("RGB Gain"), d);
  auto* gl = new QHBoxLayout(gains);
  // The three gain edits carry no labels, so only their order from left to right tells them apart.
  for (int id : {1124, 1125, 1126}) gl->addWidget(ui::CreateEdit(d, id, gains));
  gl->addWidget(ui::CreatePushButton(d, 1059, L("Unity"), gains));
  layout->addWidget(gains);
  auto* wb = new QGroupBox(L("White balance"), d);
  auto* wl = new QGridLayout(wb);
  wl->addWidget(ui::CreatePushButton(d, 1127, L("Analyze"), wb), 0, 0);
  wl->addWidget(ui::CreatePushButton(d, 1055, L("Apply"), wb), 0, 1);
  wl->addWidget(ui::CreateStatic(d, 1173, L("Mean RGB = {0,0,0}"), wb), 1, 0, 1, 2);
  const char* labels[] = {"Red gain = ", "Green gain = ", "Blue gain = "};
  for (int i = 0; i < 3; ++i) {
    wl->addWidget(new QLabel(L(labels[i]), wb), 2 + i, 0);
    // The ids run with the labels: 1174 is the red gain, 1175 green and 1176 blue. The zeros are
    // starting texts, to be replaced through these ids.
    wl->addWidget(ui::CreateStatic(d, 1174 + i, L("0.000000"), wb), 2 + i, 1);
  }
  layout->addWidget(wb);
}

void CreateStatisticDialog(QWidget* d) {
  auto* layout = new QHBoxLayout(d);
  struct Reading {
    int id;
    const char* label;
    const char* unit;
  };
  // Builds one box with a row for each reading and places it to the right of the earlier ones. The
  // grid is handed back so that a caller can add more below the readings. All edits are read-only,
  // as they show measured values.
  auto group = [&](const char* title, std::initializer_list<Reading> readings) {
    auto* g = new QGroupBox(L(title), d);
    auto* grid = new QGridLayout(g);
    int row = 0;
    for (const Reading& r : readings) {
      grid->addWidget(new QLabel(L(r.label), g), row, 0);
      QLineEdit* e = ui::CreateEdit(d, r.id, g);
      e->setReadOnly(true);
      grid->addWidget(e, row, 1);
      grid->addWidget(new QLabel(L(r.unit), g), row, 2);
      ++row;
    }
    layout->addWidget(g);
    return grid;
  };
  group("Camera", {{1128, "Frame rate", "fps"},
                   {1179, "Clock rate", "MHz"},
                   {1180, "Horiz.", "clocks/line"},
                   {1181, "Vert.", "lines/frame"},
                   {1177, "Bandwidth", "Mbps"}});
  // The ids are not in display order: the drop count, 1132, stands above the overrun count, 1131.
  // Each id must stay with its label if rows are moved.
  QGridLayout* grabber = group("Frame Grabber", {{1129, "Grabbing rate", "fps"},
                                                 {1130, "Grabbing count", "frames"},
                                                 {1132, "Drop count", "frames"},
                                                 {1131, "Overrun count", "frames"}});
  // Row 4 is the first free one, since the four readings above fill rows 0 to 3. Another reading
  // in this group would need the button moved down.
  grabber->addWidget(ui::CreatePushButton(d, 1054, L("Get Statistic")), 4, 1);
}

// The first number is the id a page names in its constructor, as the camera page does with 101,
// and the last entry is the function that fills that dialog. A new page needs a row here and a
// title below.
const DialogTemplate kDialogs[] = {
    {101, 362, 204, CreateCameraDialog},    {102, 250, 160, CreateTerminalDialog},
    {114, 300, 230, CreatePulseDialog},     {118, 260, 200, CreateOffsetGainDialog},
    {119, 300, 110, CreateStatisticDialog},
};
const ui::StringResource kStrings[] = {{101, u"Camera configuration"},
                                       {102, u"Terminal"},
                                       {103, u"Pulse Generator"},
                                       {104, u"Offset/Gain"},
                                       {105, u"Statistic"}};

}  // namespace

// The extern declaration in CapturePages.h gives this constant external linkage; a namespace-level
// const would otherwise be private to its source file and the pages could not link to it. The
// counts come from the arrays, so added rows are picked up without further change.
const PageResources kPageResources = {kDialogs, std::size(kDialogs), kStrings, std::size(kStrings)};

}  // namespace tv::capture
