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
  };
  const Field camera[] = {{1128, "Frame rate", "fps"},
                          {1179, "Clock rate", "MHz"},
                          {1180, "Horiz.", "clocks/line"},
                          {1181, "Vert.", "lines/frame"}};
  const Field grabber[] = {{1177, "Bandwidth", "Mbps"},        {1129, "Grabbing rate", "fps"},
                           {1130, "Grabbing count", "frames"}, {1132, "Drop count", "frames"},
                           {1131, "Overrun count", "frames"},  {1133, "Timestamp", ""}};
  auto* layout = new QVBoxLayout(this);
  auto group = [&](const char* title, const Field* fields, size_t n) {
    auto* box = new QGroupBox(QString::fromLatin1(title), this);
    auto* grid = new QGridLayout(box);
    for (size_t i = 0; i < n; ++i) {
      auto* edit = new QLineEdit(box);
      edit->setReadOnly(true);
      edit->setAlignment(Qt::AlignRight);
      tv::ui::SetDlgCtrlID(edit, fields[i].id);
      grid->addWidget(new QLabel(QString::fromLatin1(fields[i].label), box), int(i), 0);
      grid->addWidget(edit, int(i), 1);
      grid->addWidget(new QLabel(QString::fromLatin1(fields[i].unit), box), int(i), 2);
    }
    layout->addWidget(box);
  };
  group("Camera", camera, std::size(camera));
  group("Frame Grabber", grabber, std::size(grabber));
}

UINT CStatisticsDlg::Get(int id) const {
  return GetItemUint(id);
}

void CStatisticsDlg::Set(int id, UINT value) {
  SetItemUint(id, value);
}
