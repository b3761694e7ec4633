/*
 * Builds the statistics window as two boxes of read-only number edits, laid out from two small
 * tables. Each table row carries the address of one of the class's edit pointers, and creating the
 * row's edit fills that pointer in. The getters and setters then reach the control through it;
 * until this has run the pointers are null.
 */
#include "StatisticsDlg.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>

void CStatisticsDlg::OnInitDialog() {
  setWindowTitle(QStringLiteral("Statistics"));
  struct Field {
    int id;
    const char* label;
    const char* unit;
    // Address of the member that receives the new edit, so adding a figure takes a member and one
    // table row.
    QLineEdit** edit;
  };
  const Field camera[] = {{IDC_FRAME_RATE, "Frame rate", "fps", &m_pFrameRate},
                          {IDC_CLOCK_RATE, "Clock rate", "MHz", &m_pClockRate},
                          {IDC_CLOCKS_PER_LINE, "Horiz.", "clocks/line", &m_pClocksPerLine},
                          {IDC_LINES_PER_FRAME, "Vert.", "lines/frame", &m_pLinesPerFrame}};
  const Field grabber[] = {{IDC_BANDWIDTH, "Bandwidth", "Mbps", &m_pBandwidth},
                           {IDC_GRABBING_RATE, "Grabbing rate", "fps", &m_pGrabbingRate},
                           {IDC_GRABBING_COUNT, "Grabbing count", "frames", &m_pGrabbingCount},
                           {IDC_DROP_COUNT, "Drop count", "frames", &m_pDropCount},
                           {IDC_OVERRUN_COUNT, "Overrun count", "frames", &m_pOverrunCount},
                           {IDC_TIMESTAMP, "Timestamp", "", &m_pTimestamp}};
  auto* layout = new QVBoxLayout(this);
  // Uses the outer layout created above, so boxes stack in call order: Camera first, then Frame
  // Grabber.
  auto group = [&](const char* title, const Field* fields, size_t n) {
    auto* box = new QGroupBox(QString::fromLatin1(title), this);
    auto* grid = new QGridLayout(box);
    for (size_t i = 0; i < n; ++i) {
      auto* edit = new QLineEdit(box);
      edit->setReadOnly(true);
      edit->setAlignment(Qt::AlignRight);
      tv::ui::SetDlgCtrlID(edit, fields[i].id);
      *fields[i].edit = edit;
      grid->addWidget(new QLabel(QString::fromLatin1(fields[i].label), box), int(i), 0);
      grid->addWidget(edit, int(i), 1);
      grid->addWidget(new QLabel(QString::fromLatin1(fields[i].unit), box), int(i), 2);
    }
    layout->addWidget(box);
  };
  group("Camera", camera, std::size(camera));
  group("Frame Grabber", grabber, std::size(grabber));
}
