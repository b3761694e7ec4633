/*
 * Builds the pages of a register tester from a description and moves values between the controls
 * and the card. Each page's constructor declares rows, bit boxes and fields; Create then makes the
 * widgets, so the rows must be complete before it runs. The value edit holds the row's current
 * value: fields and bits are views of it that change its text, and Write sends what it says.
 * m_Rows keeps the last value read. While code fills controls m_bUpdating is 0, which silences the
 * edit handlers; 1 means that changes come from the user.
 */
#include "RegTab.h"

#include <windows.h>

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <map>
#include <vector>

#include "../StringTable.h"
#include "../resource.h"
#include "nuvgrb/NUVGRB_noexp.h"
#include "ui/dialogs.h"
#include "ui/strings.h"

namespace {

// LowBit and HighBit are both part of the field, and the mask is not yet shifted: bits 8 to 15
// give 0xFF. A shift by 64 is undefined in C++, hence the separate case for a full-width field.
uint64_t FieldMask(const RegField& f) {
  const UINT32 width = f.HighBit - f.LowBit + 1;
  return width >= 64 ? ~0ull : (1ull << width) - 1;
}

// Each argument of the type its conversion reads: %X a 32-bit value, %I64X 64 bits.
template <class... Args>
std::u16string Format(const char16_t* format, Args... args) {
  WCHAR text[128];
  swprintf_s(text, 128, format, args...);
  return text;
}

}  // namespace

// Reads a whole text as C writes numbers: "0x1F" is 31, "017" is 15, " 42 " is 42. Empty text, a
// sign, a digit foreign to the base or a value beyond 64 bits gives nullopt, so a result of 0 was
// really typed.
std::optional<uint64_t> viewer::ParseRegisterValue(const std::u16string& text) {
  size_t i = 0, end = text.size();
  while (i < end && (text[i] == u' ' || text[i] == u'\t')) ++i;
  while (end > i && (text[end - 1] == u' ' || text[end - 1] == u'\t')) --end;
  if (i == end) return std::nullopt;
  unsigned base = 10;
  // A bare "0x" is too short for this branch and goes to the octal one, which refuses the 'x'; a
  // single "0" stays decimal.
  if (end - i > 2 && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
    base = 16;
    i += 2;
  } else if (end - i > 1 && text[i] == u'0') {
    base = 8;
    ++i;
  }
  uint64_t value = 0;
  for (; i < end; ++i) {
    const char16_t c = text[i];
    unsigned d;
    if (c >= u'0' && c <= u'9')
      d = unsigned(c - u'0');
    else if (c >= u'a' && c <= u'f')
      d = unsigned(c - u'a' + 10);
    else if (c >= u'A' && c <= u'F')
      d = unsigned(c - u'A' + 10);
    else
      return std::nullopt;
    // Tests before multiplying, as the product could wrap. For 18446744073709551615 the last step
    // has value 1844674407370955161 and d 5, exactly the limit; with a last digit of 6 the limit
    // is one lower and the text is refused.
    if (d >= base || value > (~0ull - d) / base) return std::nullopt;
    value = value * base + d;
  }
  return value;
}

namespace {

// The label of a bit box: "bit N", with the register map's name of the bit; a bit of
// a wider field keeps the short label and names its field in the tooltip.
QString BitLabel(const RegRow& row, int bit, QString* tip) {
  const QString number = QStringLiteral("bit %1").arg(bit);
  // The register map's names of single bits, by register.
  static const std::map<UINT32, std::map<int, const char*>> kNamed = {
      {0x10, {{0, "Capture Enable"}}},
      {0x18,
       {{0, "Line Scan"},
        {6, "Packed"},
        {7, "Ignore DVAL"},
        {8, "Invert FVAL"},
        {9, "Invert LVAL"},
        {10, "Invert DVAL"},
        {11, "Swap taps"}}},
      {0x40, {{0, "PTRQ1 reset"}, {1, "PTRQ2 reset"}, {2, "PTRQ1 load"}, {3, "PTRQ2 load"}}},
      {0x60, {{0, "PG Enabled"}, {1, "PGM"}}},
  };
  static const char* const kInterrupts[] = {"CameraLink Real Time Status",
                                            "CameraLink Change IRQ",
                                            "DMA1 Done IRQ",
                                            "DMA2 Done IRQ",
                                            "FIFO1 Overrun IRQ",
                                            "FIFO2 Overrun IRQ",
                                            "Frame Drop IRQ",
                                            "UART Rx IRQ",
                                            "UART Tx IRQ",
                                            "DMA1 Abort IRQ",
                                            "DMA2 Abort IRQ",
                                            "PTRQ1 Abort IRQ",
                                            "PTRQ2 Abort IRQ"};
  auto named = [&](const QString& name) { return number + QStringLiteral(": ") + name; };
  if ((row.Offset == 0xE0 || row.Offset == 0xE8) && bit <= 12)
    return named(QString::fromLatin1(kInterrupts[bit]));
  // Single names go before the CC formula, which covers bits 2 to 17 of 0x60. Bit 7 there gives (7
  // - 2) / 4 + 1 = 2 and (7 - 2) % 4 = 1, so "bit 7: CC2 source bit 1".
  if (auto r = kNamed.find(row.Offset); r != kNamed.end())
    if (auto b = r->second.find(bit); b != r->second.end())
      return named(QString::fromLatin1(b->second));
  // The CC lines' source selectors: four bits each from bit 2.
  if (row.Offset == 0x60 && bit >= 2 && bit <= 17)
    return named(QStringLiteral("CC%1 source bit %2").arg((bit - 2) / 4 + 1).arg((bit - 2) % 4));
  // A bit of a wider field: the field's name and the bit's place in it.
  for (const RegField& f : row.Fields)
    if (f.EditId != 0 && UINT32(bit) >= f.LowBit && UINT32(bit) <= f.HighBit) {
      // Field labels end in a colon that would stand in the middle of the tooltip. Bit 18 of
      // register 0x58 lies in the field from bit 16 and gets "Q1 FIFO status bit 2".
      QString name = QString::fromStdU16String(f.Label).trimmed();
      if (name.endsWith(QLatin1Char(':'))) name.chop(1);
      *tip = QStringLiteral("%1 bit %2").arg(name).arg(UINT32(bit) - f.LowBit);
      return number;
    }
  return number;
}

}  // namespace

CRegTab::CRegTab(UINT templateId, const char16_t* title, RegTarget target)
    : m_nTemplate(templateId), m_szTitle(title), m_Target(std::move(target)) {}

RegRow& CRegTab::AddRow(UINT32 offset, const char16_t* label) {
  // The row's index is also its offset in each of the three id ranges; OnCommand subtracts the
  // base to get the row back.
  const UINT32 r = UINT32(m_nRows++);
  RegRow& row = m_Rows[r];
  row.Offset = offset;
  row.Label = label;
  row.ValueEditId = IDC_REG_VALUE_FIRST + r;
  row.ReadButtonId = IDC_REG_READ_FIRST + r;
  row.WriteButtonId = IDC_REG_WRITE_FIRST + r;
  return row;
}

void CRegTab::AddBits(RegRow& row, int first, int last, UINT32 firstId) {
  // Ids run with the bits, so the range firstId to firstId + last - first must be free of other
  // boxes on the page: OnBitClicked finds a bit by its id alone.
  for (int b = first; b <= last; ++b) row.BitCheckId[b] = firstId + UINT32(b - first);
}

void CRegTab::AddField(RegRow& row, UINT32 editId, UINT32 low, UINT32 high, const char16_t* label,
                       const char16_t* format) {
  // An EditId of 0 marks a free slot and ends the list for the loops elsewhere, so fields fill the
  // slots without gaps and editId must not be 0. With no free slot nothing is added.
  for (RegField& f : row.Fields)
    if (f.EditId == 0) {
      f = RegField{editId, low, high, format, label};
      return;
    }
}

int CRegTab::RowCount() const {
  int n = 0;
  while (n < kRows && m_Rows[n].ValueEditId != 0) ++n;
  return n;
}

void CRegTab::Create(QWidget* parent) {
  setParent(parent);
  setObjectName(QString::number(m_nTemplate));
  auto* outer = new QVBoxLayout(this);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  auto* body = new QWidget(scroll);
  auto* grid = new QGridLayout(body);
  int line = 0;
  auto button = [&](UINT id, const char* text) {
    auto* b = new QPushButton(QString::fromLatin1(text), body);
    b->setAutoDefault(false);
    tv::ui::SetDlgCtrlID(b, int(id));
    connect(b, &QPushButton::clicked, this,
            [this, id] { tv::ui::SendMessageW(this, WM_COMMAND, MAKEWPARAM(id, 0), 0); });
    return b;
  };
  for (int r = 0; r < RowCount(); ++r) {
    RegRow& row = m_Rows[r];
    grid->addWidget(new QLabel(QString::fromStdU16String(row.Label), body), line++, 0, 1, 8);
    auto* value = new QLineEdit(body);
    tv::ui::SetDlgCtrlID(value, int(row.ValueEditId));
    m_Controls[r].value = value;
    connect(value, &QLineEdit::textChanged, this, [this, r] {
      if (m_bUpdating) OnValueEdited(r);
    });
    grid->addWidget(value, line, 0, 1, 4);
    grid->addWidget(button(row.ReadButtonId, "Read"), line, 4, 1, 2);
    grid->addWidget(button(row.WriteButtonId, "Write"), line, 6, 1, 2);
    ++line;
    std::vector<QCheckBox*> boxes;
    int widest = 0;
    // Highest bit first, as a binary number is written; a bit without an id gets no box and leaves
    // no gap.
    for (int b = 63; b >= 0; --b) {
      if (!row.BitCheckId[b]) continue;
      QString tip;
      auto* box = new QCheckBox(BitLabel(row, b, &tip), body);
      box->setToolTip(tip);
      const UINT32 id = row.BitCheckId[b];
      tv::ui::SetDlgCtrlID(box, int(id));
      m_Controls[r].bits[b] = box;
      connect(box, &QCheckBox::clicked, this, [this, id] {
        if (m_bUpdating) OnBitClicked(id);
      });
      boxes.push_back(box);
      widest = std::max(widest, box->sizeHint().width());
    }
    // Eight boxes a line where their labels leave room, else four, two or one: the
    // register map's long bit names would widen the page beyond the tester.
    int columns = kColumns;
    while (columns > 1 && columns * (widest + std::max(0, grid->horizontalSpacing())) > kPageWidth)
      columns /= 2;
    // Each box spans kColumns / columns grid columns, so every layout fills the same eight. With
    // four a line, the sixth box (i = 5) goes to the second line, at grid column 2.
    for (size_t i = 0; i < boxes.size(); ++i)
      grid->addWidget(boxes[i], line + int(i) / columns, (int(i) % columns) * (kColumns / columns),
                      1, kColumns / columns);
    // Rounds up: 18 boxes in fours take 5 lines, and a row without boxes takes none.
    line += (int(boxes.size()) + columns - 1) / columns;
    for (int i = 0; i < 21 && row.Fields[i].EditId; ++i) {
      const RegField& f = row.Fields[i];
      grid->addWidget(new QLabel(QString::fromStdU16String(f.Label), body), line, 0, 1, 4);
      auto* edit = new QLineEdit(body);
      tv::ui::SetDlgCtrlID(edit, int(f.EditId));
      m_Controls[r].fields[i] = edit;
      const UINT32 id = f.EditId;
      connect(edit, &QLineEdit::textChanged, this, [this, id] {
        if (m_bUpdating) OnFieldEdited(id);
      });
      grid->addWidget(edit, line++, 4, 1, 4);
    }
  }
  grid->addWidget(button(IDC_READ_ALL, "Read all registers"), line++, 0, 1, 4);
  // The empty line below takes the spare height, which keeps the rows together at the top.
  grid->setRowStretch(line, 1);
  scroll->setWidget(body);
  outer->addWidget(scroll);
}

BOOL CRegTab::OnCommand(WPARAM wParam, LPARAM) {
  const UINT id = LOWORD(wParam);
  if (id == IDC_READ_ALL) {
    ReadAll();
  } else if (id >= IDC_REG_READ_FIRST && id < IDC_REG_READ_FIRST + UINT(RowCount())) {
    ReadRows(int(id - IDC_REG_READ_FIRST), int(id - IDC_REG_READ_FIRST));
  } else if (id >= IDC_REG_WRITE_FIRST && id < IDC_REG_WRITE_FIRST + UINT(RowCount())) {
    WriteRow(int(id - IDC_REG_WRITE_FIRST));
  } else {
    return FALSE;
  }
  return TRUE;
}

void CRegTab::Error(const std::u16string& text) {
  viewer::AppMessageBox(this, text, MB_OK | MB_ICONERROR);
}

BOOL CRegTab::ReadRows(int first, int last) {
  BOOL ok = TRUE;
  for (int r = first; r <= last; ++r) {
    uint64_t value = 0;
    // The first failure ends the loop, so a failing card raises one message rather than one per
    // row.
    if (noexp_NUVGRB_ReadConf(m_Target.card(), m_Target.channel(), m_Rows[r].Offset, &value) != 0) {
      Error(Format(u"ERROR!!! Can not read address 0x%08X", m_Rows[r].Offset));
      ok = FALSE;
      break;
    }
    m_Rows[r].Value = value;
  }
  // All rows asked for are shown, also after a failure: those not read go back to the last value
  // stored, and text typed but not written is lost.
  for (int r = first; r <= last; ++r) ShowRow(r);
  return ok;
}

BOOL CRegTab::WriteRow(int r) {
  // Takes the edit's text, not the stored Value, which stays at the last value read.
  const std::optional<uint64_t> value = ValueOf(r);
  if (!value) {
    Error(u"ERROR!!! '" + tv::ui::GetWindowTextW(m_Controls[r].value) +
          u"' is not a register value");
    return FALSE;
  }
  if (noexp_NUVGRB_WriteConf(m_Target.card(), m_Target.channel(), m_Rows[r].Offset, *value) != 0) {
    Error(Format(u"ERROR!!! Can not write value 0x%016I64X to address 0x%08X", *value,
                 m_Rows[r].Offset));
    return FALSE;
  }
  return TRUE;
}

std::optional<uint64_t> CRegTab::ValueOf(int r) const {
  return viewer::ParseRegisterValue(tv::ui::GetWindowTextW(m_Controls[r].value));
}

void CRegTab::SetValueText(int r, uint64_t value) {
  // Silences OnValueEdited, so the caller has to refresh fields and bits itself. The flag ends at
  // 1 whatever it was before; a caller cannot keep its own silence across this call.
  m_bUpdating = 0;
  tv::ui::SetWindowTextW(m_Controls[r].value, Format(u"0x%016I64X", value));
  m_bUpdating = 1;
}

void CRegTab::ShowFields(int r, uint64_t value, int onlyBit) {
  m_bUpdating = 0;
  for (int i = 0; i < 21 && m_Rows[r].Fields[i].EditId; ++i) {
    const RegField& f = m_Rows[r].Fields[i];
    // A single changed bit rewrites just the field that holds it, so text typed in the others
    // stays. A negative onlyBit means all fields.
    if (onlyBit >= 0 && (UINT32(onlyBit) < f.LowBit || UINT32(onlyBit) > f.HighBit)) continue;
    // With 0x01020304 the field of bits 8 to 15 shows (value >> 8) & 0xFF = 3. The cast gives the
    // format its 32-bit argument, so a field may be at most 32 bits wide.
    tv::ui::SetWindowTextW(m_Controls[r].fields[i],
                           Format(f.Format, UINT32((value >> f.LowBit) & FieldMask(f))));
  }
  m_bUpdating = 1;
}

void CRegTab::ShowBits(int r, uint64_t value) {
  m_bUpdating = 0;
  // setChecked does not emit clicked, so no box reports back to OnBitClicked.
  for (int b = 0; b < 64; ++b)
    if (QAbstractButton* box = m_Controls[r].bits[b]) box->setChecked((value >> b) & 1);
  m_bUpdating = 1;
}

void CRegTab::ShowRow(int r) {
  SetValueText(r, m_Rows[r].Value);
  ShowFields(r, m_Rows[r].Value);
  ShowBits(r, m_Rows[r].Value);
}

void CRegTab::OnValueEdited(int r) {
  // Half-typed text such as "0x" does not parse and leaves fields and bits at the last good value.
  // The edit itself is not rewritten, which would move the cursor.
  if (const std::optional<uint64_t> value = ValueOf(r)) {
    ShowFields(r, *value);
    ShowBits(r, *value);
  }
}

void CRegTab::OnFieldEdited(UINT32 editId) {
  for (int r = 0; r < RowCount(); ++r)
    for (int i = 0; i < 21 && m_Rows[r].Fields[i].EditId; ++i) {
      const RegField& f = m_Rows[r].Fields[i];
      if (f.EditId != editId) continue;
      const auto field =
          viewer::ParseRegisterValue(tv::ui::GetWindowTextW(m_Controls[r].fields[i]));
      const auto value = ValueOf(r);
      if (!field || !value) return;
      const uint64_t mask = FieldMask(f) << f.LowBit;
      // Digits beyond the field's width are cut off. With 0x01020304 in the row and "0x1FF" typed
      // for bits 8 to 15, mask is 0xFF00 and the result 0x0102FF04. The field's own edit keeps the
      // text as typed.
      const uint64_t updated = (*value & ~mask) | ((*field << f.LowBit) & mask);
      // ShowFields is not called: it would rewrite the edit being typed in, and on these pages no
      // other field shares its bits.
      SetValueText(r, updated);
      ShowBits(r, updated);
      return;
    }
}

void CRegTab::OnBitClicked(UINT32 boxId) {
  for (int r = 0; r < RowCount(); ++r)
    for (int b = 0; b < 64; ++b) {
      if (m_Rows[r].BitCheckId[b] != boxId) continue;
      QAbstractButton* box = m_Controls[r].bits[b];
      const auto value = ValueOf(r);
      if (!value) {
        // Nothing to change a bit of: the box keeps showing the row as it is.
        m_bUpdating = 0;
        if (box) box->setChecked(!box->isChecked());
        m_bUpdating = 1;
        return;
      }
      const uint64_t bit = 1ull << b;
      // The box already has its new state when clicked arrives, so the bit is copied from it, not
      // flipped.
      const uint64_t updated = box && box->isChecked() ? (*value | bit) : (*value & ~bit);
      SetValueText(r, updated);
      ShowFields(r, updated, b);
      return;
    }
}

// ---- the pages ----

CRegTestTab::CRegTestTab(RegTarget t) : CRegTab(IDD_REG_TEST, u"Test", std::move(t)) {
  AddRow(0x00, u"Test Pattern Register (BAR0 Address 0x0000)");
  RegRow& rev = AddRow(0x08, u"FPGA Revision Register (BAR0 Address 0x0008)");
  AddField(rev, IDC_REG_FIELD_FIRST + 3, 0, 7, u"Firmware sub-minor revision:");
  AddField(rev, IDC_REG_FIELD_FIRST + 2, 8, 15, u"Firmware minor revision:");
  AddField(rev, IDC_REG_FIELD_FIRST + 1, 16, 23, u"Firmware major revision:");
  AddField(rev, IDC_REG_FIELD_FIRST, 24, 31, u"Customer identifier:");
}

CRegFgTab::CRegFgTab(RegTarget t) : CRegTab(IDD_REG_FG, u"Framegrabber", std::move(t)) {
  AddBits(AddRow(0x10, u"Control register: (BAR0 Address 0x0010)"), 0, 0, IDC_REG_BITS_A);
  RegRow& camera = AddRow(0x18, u"Camera Parameters Register (BAR0 Address 0x0018)");
  // Bits 1 to 5 have both a box and a place in the field below; a field value of 3 ticks bits 1
  // and 2.
  AddBits(camera, 0, 11, IDC_REG_BITS_B);
  AddField(camera, IDC_REG_FIELD_FIRST, 1, 5, u"Camera mode:");
  AddRow(0x20, u"Line Scan Register (BAR0 Address 0x0020)");
  AddRow(0xA8, u"NumPixels Register (BAR0 Address 0x00A8)");
  AddRow(0xB0, u"NumLines Register (BAR0 Address 0x00B0)");
  AddRow(0x28, u"ClockRate Register (BAR0 Address 0x0028)");
}

CRegUartTab::CRegUartTab(RegTarget t) : CRegTab(IDD_REG_UART, u"UART", std::move(t)) {
  AddRow(0x30, u"UART BAUD Rate Register (BAR0 Address 0x0030)");
  AddRow(0x38, u"UART Data Register (BAR0 Address 0x038)");
}

CRegPtrQueueTab::CRegPtrQueueTab(RegTarget t)
    : CRegTab(IDD_REG_PTR_QUEUE, u"Pointer queue", std::move(t)) {
  AddBits(AddRow(0x40, u"Pointer Queue Control Register (BAR0 Address 0x0040)"), 0, 3,
          IDC_REG_BITS_A);
  AddRow(0x48, u"PointerQ Address Register (BAR0 Address 0x0048)");
  AddRow(0x50, u"PointerQ Size Register (BAR0 Address 0x0050)");
}

CRegCCPulseGenTab::CRegCCPulseGenTab(RegTarget t)
    : CRegTab(IDD_REG_CC_PULSE_GEN, u"CC Pulse Generator", std::move(t)) {
  AddBits(AddRow(0x60, u"CC Control Register (BAR0 Address 0x0060)"), 0, 17, IDC_REG_BITS_A);
  AddRow(0x68, u"CC Granularity Register (BAR0 Address 0x0068)");
  AddRow(0x70, u"CC Master Width Register (BAR0 Address 0x0070)");
  AddRow(0x78, u" CC Master Period Register (BAR0 Address 0x0078)");
  AddRow(0x80, u"CC NumPulses Register (BAR0 Address 0x0080)");
  AddRow(0x88, u"CC Slave Delay Register (BAR0 Address 0x0088)");
  AddRow(0x90, u"CC Slave Width Register (BAR0 Address 0x0090)");
}

CRegStatTab::CRegStatTab(RegTarget t) : CRegTab(IDD_REG_STAT, u"Statistic", std::move(t)) {
  // Each row of boxes needs an id range of its own here, A to D, and the field ids run from 0 to
  // 20 over the whole page, each used once, because the handlers look up by id and not by row.
  RegRow& buffers = AddRow(0xA0, u"Buffer Status Register (BAR0 Address 0x00A0) ");
  AddBits(buffers, 0, 63, IDC_REG_BITS_B);
  AddField(buffers, IDC_REG_FIELD_FIRST + 5, 0, 15, u"Buf1 Current Size:");
  AddField(buffers, IDC_REG_FIELD_FIRST + 6, 16, 31, u"Buf2 Current Size:");
  AddField(buffers, IDC_REG_FIELD_FIRST + 7, 32, 47, u"Buf1 Max Size:");
  AddField(buffers, IDC_REG_FIELD_FIRST + 8, 48, 63, u"Buf2 Max Size:");
  RegRow& queues = AddRow(0x58, u"PointerQ Status Register (BAR0 Address 0x0058)");
  // Bits 36 to 39 and 44 to 47 belong to no field, so their boxes carry neither a name nor a
  // tooltip.
  AddBits(queues, 0, 47, IDC_REG_BITS_C);
  AddField(queues, IDC_REG_FIELD_FIRST + 9, 0, 7, u"Q1 state machine:");
  AddField(queues, IDC_REG_FIELD_FIRST + 10, 8, 15, u"Q2 state machine:");
  AddField(queues, IDC_REG_FIELD_FIRST + 11, 16, 23, u"Q1 FIFO status:");
  AddField(queues, IDC_REG_FIELD_FIRST + 12, 24, 31, u"Q2 FIFO status:");
  AddField(queues, IDC_REG_FIELD_FIRST + 17, 32, 35, u"Q1 DMA Core status:");
  AddField(queues, IDC_REG_FIELD_FIRST + 18, 40, 43, u"Q2 DMA Core status:");
  AddRow(0xB8, u"NumDrop Register (BAR0 Address 0x00B8)");
  AddRow(0xC0, u"NumOverrun Register (BAR0 Address 0x00C0)");
  RegRow& perf = AddRow(0xC8, u"DmaPerf Register (BAR0 Address 0x00C8)");
  AddBits(perf, 0, 63, IDC_REG_BITS_A);
  AddField(perf, IDC_REG_FIELD_FIRST, 0, 7, u"DMA state machine:");
  AddField(perf, IDC_REG_FIELD_FIRST + 1, 8, 11, u"DMA Core Status:");
  AddField(perf, IDC_REG_FIELD_FIRST + 2, 16, 31, u"DMA Page Count:", u"0x%04X");
  AddField(perf, IDC_REG_FIELD_FIRST + 3, 32, 47, u"DMA Frame Count:", u"0x%04X");
  AddField(perf, IDC_REG_FIELD_FIRST + 4, 48, 63, u"DMA Abort Count:", u"0x%04X");
  RegRow& timed = AddRow(0xD0, u"Dma Perf Timed (BAR0 offset 0x00D0)");
  AddBits(timed, 0, 63, IDC_REG_BITS_D);
  AddField(timed, IDC_REG_FIELD_FIRST + 13, 16, 31, u"DMA Page Count:", u"0x%04X");
  AddField(timed, IDC_REG_FIELD_FIRST + 14, 32, 47, u"DMA Frame Count:", u"0x%04X");
  AddField(timed, IDC_REG_FIELD_FIRST + 15, 48, 63, u"DMA Abort Count:", u"0x%04X");
  AddField(timed, IDC_REG_FIELD_FIRST + 16, 0, 15, u"Camera Frame Rate:", u"0x%04X");
  RegRow& stamp = AddRow(0xD8, u"Timestamp Register (BAR0 Address 0x00D8)");
  AddField(stamp, IDC_REG_FIELD_FIRST + 19, 0, 31, u"Time 1:", u"0x%08X");
  AddField(stamp, IDC_REG_FIELD_FIRST + 20, 32, 63, u"Time 2:", u"0x%08X");
}

CRegInterruptsTab::CRegInterruptsTab(RegTarget t)
    : CRegTab(IDD_REG_INTERRUPTS, u"Interrupts", std::move(t)) {
  // Bit 0 has no box in the mask row; starting at + 1 keeps the id of bit b at IDC_REG_BITS_A + b.
  AddBits(AddRow(0xE0, u"IRQ Mask Register ( BAR0 Address 0x00E0 )"), 1, 12, IDC_REG_BITS_A + 1);
  AddBits(AddRow(0xE8, u"IRQ Status Register ( BAR0 Address 0x00E8 )"), 0, 12, IDC_REG_BITS_B);
}

CRegFlashTab::CRegFlashTab(RegTarget t) : CRegTab(IDD_REG_FLASH, u"Flash", std::move(t)) {
  RegRow& control = AddRow(0xF0, u"FLASH Control Register (BAR0 Address 0x0F0)");
  AddField(control, IDC_REG_FIELD_FIRST, 0, 23, u"FLASH Address:", u"0x%06X");
  AddField(control, IDC_REG_FIELD_FIRST + 1, 24, 31, u"FLASH Command:");
  AddField(control, IDC_REG_FIELD_FIRST + 2, 32, 39, u"FLASH Status:");
  AddField(control, IDC_REG_FIELD_FIRST + 3, 40, 47, u"FLASH Status Reg:");
  AddField(control, IDC_REG_FIELD_FIRST + 4, 48, 55, u"RU State Machine:");
  AddField(control, IDC_REG_FIELD_FIRST + 5, 56, 63, u"FPGA Reset:");
  RegRow& data = AddRow(0xF8, u"FLASH Data Register (BAR0 Address 0x0F8)");
  static const char16_t* const kBytes[] = {u"Byte 0:", u"Byte 1:", u"Byte 2:", u"Byte 3:",
                                           u"Byte 4:", u"Byte 5:", u"Byte 6:", u"Byte 7:"};
  // Byte 0 is the lowest. For k = 3 the field is bits 24 to 31; the ids go on after the six of the
  // row above.
  for (UINT32 k = 0; k < 8; ++k)
    AddField(data, IDC_REG_FIELD_FIRST + 6 + k, 8 * k, 8 * k + 7, kBytes[k]);
}
