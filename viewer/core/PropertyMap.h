// The property-set text and the objects it describes: column headers and one
// object per property row (key, display text, type, grid row, type arguments).
// The custom tap configuration dialog builds its grid from one such set.
//
// The text, one entry per line (CR, LF or both; UTF-8, a byte-order mark allowed):
//   COL "header"
//   ROW key "display text" TYPE (arguments)
// with TYPE one of TEXT, NUMERIC (two integers) or LIST (the choices); keywords and
// types in any letter case; lines starting with '#', ';' or '\'' are comments.
// Reentrant.
#pragma once

#include <windows.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

enum tagPropertyObjectType {
  PROPERTY_UNKNOWN = -1,
  PROPERTY_TEXT = 0,
  PROPERTY_NUMERIC = 1,
  PROPERTY_LIST = 2
};

class CPropertyObject {
 public:
  virtual ~CPropertyObject() = default;
  // Reads the row's argument list; FALSE drops the row.
  virtual BOOL ParseArguments(const std::u16string& arguments) = 0;

  std::u16string m_strText;
  tagPropertyObjectType m_nType;
  std::u16string m_strKey;
  int m_nRow = -1;

 protected:
  explicit CPropertyObject(tagPropertyObjectType type) : m_nType(type) {}
};

class CNumericProperty : public CPropertyObject {
 public:
  CNumericProperty() : CPropertyObject(PROPERTY_NUMERIC) {}
  // Two integers (decimal, 0x hexadecimal, leading-0 octal); FALSE when either has
  // no digit or does not fit an int.
  BOOL ParseArguments(const std::u16string& arguments) override;

  int m_nFirst = 0;
  int m_nSecond = 0;
};

class CListProperty : public CPropertyObject {
 public:
  CListProperty() : CPropertyObject(PROPERTY_LIST) {}
  // The choices up to the first empty token; always TRUE.
  BOOL ParseArguments(const std::u16string& arguments) override;

  std::vector<std::u16string> m_arrChoices;
};

class CPropertyMap {
 public:
  using Factory = std::unique_ptr<CPropertyObject> (*)();
  using Properties = std::map<std::u16string, std::unique_ptr<CPropertyObject>>;

  // The type map holds NUMERIC and LIST; TEXT rows create nothing.
  CPropertyMap();
  virtual ~CPropertyMap() = default;

  // FALSE when a ROW line repeats a key (what was parsed before it stays), else TRUE.
  BOOL Parse(const void* text, size_t bytes);

  virtual const std::vector<std::u16string>& GetColumns() const { return m_arrColumns; }
  virtual std::vector<std::u16string>& GetColumns() { return m_arrColumns; }
  virtual const Properties& GetProperties() const { return m_mapProperties; }
  virtual Properties& GetProperties() { return m_mapProperties; }

  // The next token of `text` from `pos` (moved past it and the white space after):
  // "..." or '...' without the quotes, (...) to its matching parenthesis without the
  // outer pair, else up to the next white space. An unterminated quote or
  // parenthesis ends with the text.
  static std::u16string NextToken(const std::u16string& text, size_t& pos);

  std::map<int, Factory> m_typeMap;
  std::vector<std::u16string> m_arrColumns;
  Properties m_mapProperties;
};

namespace viewer {

// An integer as the C library reads one with base 0 (leading blanks, sign, 0x
// hexadecimal, leading-0 octal, trailing text ignored); false when no digit was
// read or the value does not fit 32 bits.
bool ParseBaseNumber(const char16_t* text, LONG* value);

}  // namespace viewer
