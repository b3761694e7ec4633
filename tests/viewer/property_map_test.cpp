// The property-set text: the program's tap configuration set and the parser's rules.
#include <gtest/gtest.h>

#include <string>

#include "core/PropertyMap.h"
#include "resource.h"
#include "win32/resource.h"

namespace {

// Code units from 0x80 up become '?', one for each UTF-16 unit, so the UTF-16 fields can sit in a
// plain std::string that gtest compares and prints readably.
std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? char(c) : '?');
  return out;
}

// One line per property in row order: "row key text type args".
std::string Describe(const CPropertyMap& map) {
  // Sorting by m_nRow makes the text independent of the order in which GetProperties yields its
  // entries. The pointers are borrowed from the map, which must outlive them. Two properties with
  // the same row would leave just one line, so a clash in row numbers shows up as a missing line.
  std::map<int, const CPropertyObject*> rows;
  for (const auto& [key, p] : map.GetProperties()) rows[p->m_nRow] = p.get();
  std::string out;
  for (const auto& [row, p] : rows) {
    out += std::to_string(row) + " " + Narrow(p->m_strKey) + " '" + Narrow(p->m_strText) + "' ";
    // The type tag alone picks the static_cast: whatever is not PROPERTY_NUMERIC is read as a
    // CListProperty, so a further property type needs its own branch here first.
    if (p->m_nType == PROPERTY_NUMERIC) {
      const auto* n = static_cast<const CNumericProperty*>(p);
      out += "N(" + std::to_string(n->m_nFirst) + "," + std::to_string(n->m_nSecond) + ")";
    } else {
      out += "L[";
      // The bar follows each choice instead of separating them, so an empty list reads "L[]" while
      // a list holding one empty choice reads "L[|]".
      for (const auto& c : static_cast<const CListProperty*>(p)->m_arrChoices)
        out += Narrow(c) + "|";
      out += "]";
    }
    out += "\n";
  }
  return out;
}

TEST(PropertyMap, TheProgramsTapSetGivesTwoColumnsAndElevenListRowsInOrder) {
  // The null module means the running program itself, so the resource has to be linked into the
  // test binary under this id and custom type name.
  HRSRC res = FindResourceW(nullptr, MAKEINTRESOURCEW(IDR_TAP_PROPERTIES), u"RT_PROPERTYSET");
  ASSERT_NE(res, nullptr);
  CPropertyMap map;
  ASSERT_TRUE(map.Parse(LockResource(LoadResource(nullptr, res)), SizeofResource(nullptr, res)));
  EXPECT_EQ(map.GetColumns(), (std::vector<std::u16string>{u"Parameter", u"Value"}));
  // The row numbers are part of the expectation: they start at 1 and have no gaps, so inserting a
  // property in the resource shifts each later line.
  EXPECT_EQ(Describe(map),
            "1 channels '# of Channels' L[1|2|]\n"
            "2 channelOrder 'Interline channel order' L[Normal|Reverse|]\n"
            "3 channelOutput 'Channel interlace' L[Segmented|Interlaced|]\n"
            "4 channelDirection0 'Channel 1 direction' L[Top-Down|Bottom-Up|]\n"
            "5 channelDirection1 'Channel 2 direction' L[Top-Down|Bottom-Up|]\n"
            "6 taps '# of Segment per Line (taps)' L[1|2|3|4|]\n"
            "7 tapOutput 'Taps geometry' L[Segmented|Alternate|Interleaved|]\n"
            "8 tapDirection0 'Tap 1 direction' L[Left-Right|Right-Left|]\n"
            "9 tapDirection1 'Tap 2 direction' L[Left-Right|Right-Left|]\n"
            "10 tapDirection2 'Tap 3 direction' L[Left-Right|Right-Left|]\n"
            "11 tapDirection3 'Tap 4 direction' L[Left-Right|Right-Left|]\n");
}

// The expected properties are in the form Describe writes, and a case that leaves out the columns
// expects none.
struct ParseCase {
  const char* name;
  std::string text;
  bool result;
  std::string properties;
  std::vector<std::u16string> columns = {};
};

class PropertyParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(PropertyParse, GivesItsRows) {
  const ParseCase& c = GetParam();
  CPropertyMap map;
  // The comparison is with TRUE or FALSE exactly, so a nonzero value other than TRUE would fail.
  EXPECT_EQ(map.Parse(c.text.data(), c.text.size()), c.result ? TRUE : FALSE);
  // Rows are checked whatever Parse returned, because a failed parse still keeps what it read
  // before the failure. With a repeated key, the two rows before it stay and the row z after it is
  // not read.
  EXPECT_EQ(Describe(map), c.properties);
  EXPECT_EQ(map.GetColumns(), c.columns);
}

// The byte order mark stands in a literal of its own because a hex escape takes every hex digit
// that follows: joined to "COL", the last escape would swallow the C. Refused rows use up no row
// number, so in the cases with a bad row first, the next good one is row 1. One outer pair of
// parentheses is stripped from a choice, giving "y (z)" from "(y (z))", while quoted ones stay.
const ParseCase kParseCases[] = {
    {"ByteOrderMarkAndAnyLineEnd",
     "\xEF\xBB\xBF"
     "COL \"A\"\r\n\r\nCOL 'B'\rROW k \"K\" LIST (a b)\n",
     true,
     "1 k 'K' L[a|b|]\n",
     {u"A", u"B"}},
    {"KeywordsAndTypesInAnyCase",
     "col x\nRow k K List (a)\nrOW n N numeric (1 10)\n",
     true,
     "1 k 'K' L[a|]\n2 n 'N' N(1,10)\n",
     {u"x"}},
    // 0x hexadecimal, leading-0 octal and signs, as the C library reads them.
    {"NumbersWithBaseDetection", "ROW n N NUMERIC (0x10 -010)\n", true, "1 n 'N' N(16,-8)\n"},
    {"NumericRowWithAWordIsDroppedAndTheNextTakesItsRow",
     "ROW bad B NUMERIC (one 2)\nROW n N NUMERIC (1 2)\n", true, "1 n 'N' N(1,2)\n"},
    {"NumberBeyondAnIntIsRefused",
     "ROW big B NUMERIC (4294967296 1)\nROW big2 B NUMERIC (1 -2147483649)\n"
     "ROW top T NUMERIC (2147483647 -2147483648)\n",
     true, "1 top 'T' N(2147483647,-2147483648)\n"},
    {"TextRowsAndUnknownWordsTakeNoRow",
     "ROW t T TEXT (x)\nROW u U COMBO (x)\nFOO bar\n  ; ROW c C LIST (x)\nROW k K LIST (a)\n", true,
     "1 k 'K' L[a|]\n"},
    {"RepeatedKeyStopsKeepingEarlierRows",
     "ROW channels C LIST (1 2)\nROW taps T LIST (1)\nROW channels C LIST (3)\nROW z Z LIST (z)\n",
     false, "1 channels 'C' L[1|2|]\n2 taps 'T' L[1|]\n"},
    {"QuotedEmptyChoiceEndsTheList", "ROW k K LIST (\"a\" \"\" \"b\")\n", true, "1 k 'K' L[a|]\n"},
    {"SecondBlankAfterTheKeywordGivesAnEmptyKey", "ROW  \"Shown\" LIST (a)\n", true,
     "1  'Shown' L[a|]\n"},
    {"NestedParenthesesStayInTheirToken", "ROW k K LIST (\"(x)\" (y (z)) w)\n", true,
     "1 k 'K' L[(x)|y (z)|w|]\n"},
    // Unterminated quotes and parentheses end with their line, never take the next.
    {"UnterminatedQuoteEndsWithTheLine", "ROW q \"Open LIST (a)\nROW k K LIST (b)\n", true,
     "1 k 'K' L[b|]\n"},
    {"UnterminatedParenthesisEndsWithTheLine", "ROW p P LIST (a (b\nROW k K LIST (c)\n", true,
     "1 p 'P' L[a|b|]\n2 k 'K' L[c|]\n"},
    {"EmptyText", "", true, ""},
};

// The case name becomes part of the test name, so it must be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PropertyParse, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
