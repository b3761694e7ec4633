// The pages of the card register tester. Each page is a table of register rows
// (offset, value edit, bit boxes, field edits, read and write buttons) built in its
// constructor; CRegTab runs every page from its table, reads and writes the
// registers of the main frame's card and channel through the SDK's tester calls, and
// keeps a row's value edit, field edits and bit boxes consistent while the user
// types or clicks. Thread-bound (the user-interface thread).
#pragma once

#include <QDialog>
#include <functional>
#include <optional>
#include <string>

#include "nuvgrb/NUVGRB.h"
#include "ui/window.h"

struct RegField {
  UINT32 EditId = 0;  // 0 ends the fields
  UINT32 LowBit = 0;
  UINT32 HighBit = 0;
  const char16_t* Format = u"0x%02X";
  const char16_t* Label = u"";
};

struct RegRow {
  UINT32 Offset = 0;
  UINT32 ValueEditId = 0;  // 0 ends the table
  UINT32 BitCheckId[64] = {};
  UINT32 WriteButtonId = 0;
  UINT32 ReadButtonId = 0;
  UINT64 Value = 0;
  RegField Fields[21] = {};
  const char16_t* Label = u"";
};

// Where a page finds the card: the main window's handle and channel at each call.
struct RegTarget {
  std::function<hNUVGRB()> card;
  std::function<uint8_t()> channel;
};

class QAbstractButton;
class QLineEdit;

class CRegTab : public tv::ui::MessageWindow<QDialog> {
 public:
  static constexpr int kRows = 9;
  // The width a page's controls keep within, so that every page fits the tester as
  // it opens; and the columns of its grid.
  static constexpr int kPageWidth = 560;
  static constexpr int kColumns = 8;

  CRegTab(UINT templateId, const char16_t* title, RegTarget target);

  // Builds the page's controls from its table as a child of `parent`.
  void Create(QWidget* parent);
  UINT TemplateId() const { return m_nTemplate; }
  const char16_t* Title() const { return m_szTitle; }

  // Reads rows first..last (table order) and shows them. The first failure shows
  // its message and ends the reading; FALSE then.
  BOOL ReadRows(int first, int last);
  BOOL ReadAll() { return ReadRows(0, RowCount() - 1); }
  // Writes the row's value edit to the card; text that is not a number is refused
  // with a message and nothing is written.
  BOOL WriteRow(int row);
  int RowCount() const;
  const RegRow& Row(int r) const { return m_Rows[r]; }

  RegRow m_Rows[kRows];

 protected:
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

  // Table builders for the page constructors.
  RegRow& AddRow(UINT32 offset, const char16_t* label);
  // Bits first..last get the boxes firstId + (bit - first).
  void AddBits(RegRow& row, int first, int last, UINT32 firstId);
  void AddField(RegRow& row, UINT32 editId, UINT32 low, UINT32 high, const char16_t* label,
                const char16_t* format = u"0x%02X");

 private:
  void ShowRow(int r);
  void OnValueEdited(int r);
  void OnFieldEdited(UINT32 editId);
  void OnBitClicked(UINT32 boxId);
  // The row's value edit as an unsigned 64-bit C number (decimal, 0x hex, 0 octal);
  // nullopt when the text is not one.
  std::optional<uint64_t> ValueOf(int r) const;
  void SetValueText(int r, uint64_t value);
  void ShowFields(int r, uint64_t value, int onlyBit = -1);
  void ShowBits(int r, uint64_t value);
  void Error(const std::u16string& text);

  // A row's controls, made by Create; nullptr where the table has none.
  struct RowControls {
    QLineEdit* value = nullptr;
    QLineEdit* fields[21] = {};      // as RegRow::Fields
    QAbstractButton* bits[64] = {};  // as RegRow::BitCheckId
  };
  RowControls m_Controls[kRows];
  UINT m_nTemplate;
  const char16_t* m_szTitle;
  RegTarget m_Target;
  int m_nRows = 0;
  // 0 while the page writes its own controls, so their change handlers ignore it.
  uint8_t m_bUpdating = 1;
};

// The eight pages in tab order.
class CRegTestTab : public CRegTab {
 public:
  explicit CRegTestTab(RegTarget t);
};
class CRegFgTab : public CRegTab {
 public:
  explicit CRegFgTab(RegTarget t);
};
class CRegUartTab : public CRegTab {
 public:
  explicit CRegUartTab(RegTarget t);
};
class CRegPtrQueueTab : public CRegTab {
 public:
  explicit CRegPtrQueueTab(RegTarget t);
};
class CRegCCPulseGenTab : public CRegTab {
 public:
  explicit CRegCCPulseGenTab(RegTarget t);
};
class CRegStatTab : public CRegTab {
 public:
  explicit CRegStatTab(RegTarget t);
};
class CRegInterruptsTab : public CRegTab {
 public:
  explicit CRegInterruptsTab(RegTarget t);
};
class CRegFlashTab : public CRegTab {
 public:
  explicit CRegFlashTab(RegTarget t);
};

namespace viewer {

// An unsigned 64-bit number in C notation, the whole text (blanks around it
// allowed); nullopt for anything else, a sign or an overflow included.
std::optional<uint64_t> ParseRegisterValue(const std::u16string& text);

}  // namespace viewer
