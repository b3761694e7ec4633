/*
 * Turns property-set text into typed objects for a grid. Parse decodes the bytes, walks them line
 * by line and cuts a row into tokens with NextToken, which the property classes use again on their
 * own arguments. The type word picks a factory from the type map, and the new object enters the
 * property map once its arguments have been read. A row without a factory or with bad arguments is
 * skipped without an error, while a repeated key ends the parse.
 */
#include "PropertyMap.h"

#include <cerrno>

namespace {

bool IsBlank(char16_t c) {
  return c == u' ' || c == u'\t';
}

bool IsSpace(char16_t c) {
  return IsBlank(c) || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f';
}

std::u16string Upper(std::u16string s) {
  for (char16_t& c : s)
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
  return s;
}

tagPropertyObjectType TypeOf(const std::u16string& word) {
  const std::u16string w = Upper(word);
  if (w == u"TEXT") return PROPERTY_TEXT;
  if (w == u"NUMERIC") return PROPERTY_NUMERIC;
  if (w == u"LIST") return PROPERTY_LIST;
  return PROPERTY_UNKNOWN;
}

template <typename T>
std::unique_ptr<CPropertyObject> Create() {
  return std::make_unique<T>();
}

// The first conversion call measures and the second fills. The API counts in int, so a longer
// input gives an empty string, which Parse takes as a text with no rows.
std::u16string FromUtf8(const void* text, size_t bytes) {
  if (bytes == 0 || bytes > size_t(INT32_MAX)) return {};
  const auto* src = static_cast<LPCSTR>(text);
  const int n = MultiByteToWideChar(CP_UTF8, 0, src, int(bytes), nullptr, 0);
  std::u16string out(size_t(n > 0 ? n : 0), u'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, src, int(bytes), out.data(), n);
  return out;
}

}  // namespace

bool viewer::ParseBaseNumber(const char16_t* text, LONG* value) {
  char16_t* end = nullptr;
  // An overflow shows in errno, so a stale ERANGE must be cleared first. 0x1F gives 31, 010 gives
  // 8, and *value keeps its old content on failure.
  errno = 0;
  const LONG v = wcstol(text, &end, 0);
  if (end == text || errno == ERANGE) return false;
  *value = v;
  return true;
}

BOOL CNumericProperty::ParseArguments(const std::u16string& arguments) {
  size_t pos = 0;
  LONG first = 0, second = 0;
  if (!viewer::ParseBaseNumber(CPropertyMap::NextToken(arguments, pos).c_str(), &first))
    return FALSE;
  m_nFirst = first;
  if (!viewer::ParseBaseNumber(CPropertyMap::NextToken(arguments, pos).c_str(), &second))
    return FALSE;
  m_nSecond = second;
  return TRUE;
}

BOOL CListProperty::ParseArguments(const std::u16string& arguments) {
  size_t pos = 0;
  // An empty token doubles as the end mark, so a quoted empty choice also ends the list: a "" b
  // stores just a.
  for (std::u16string choice; !(choice = CPropertyMap::NextToken(arguments, pos)).empty();)
    m_arrChoices.push_back(choice);
  return TRUE;
}

CPropertyMap::CPropertyMap() {
  m_typeMap[PROPERTY_NUMERIC] = &Create<CNumericProperty>;
  m_typeMap[PROPERTY_LIST] = &Create<CListProperty>;
}

// A token that starts on white space comes back empty, yet the skip at the end still moves pos on.
std::u16string CPropertyMap::NextToken(const std::u16string& text, size_t& pos) {
  const size_t n = text.size();
  if (pos >= n) return {};
  std::u16string token;
  const char16_t first = text[pos];
  if (first == u'"' || first == u'\'') {
    const size_t close = text.find(first, pos + 1);
    const size_t end = close == std::u16string::npos ? n : close;
    token = text.substr(pos + 1, end - pos - 1);
    pos = close == std::u16string::npos ? n : close + 1;
  } else if (first == u'(') {
    // The depth pairs the parentheses: (a (b) c) d gives a (b) c and leaves pos at d. Quotes are
    // plain characters here.
    int depth = 0;
    size_t i = pos;
    for (; i < n; ++i) {
      if (text[i] == u'(') ++depth;
      if (text[i] == u')' && --depth == 0) break;
    }
    token = text.substr(pos + 1, (i < n ? i : n) - pos - 1);
    pos = i < n ? i + 1 : n;
  } else {
    size_t end = pos;
    while (end < n && !IsSpace(text[end])) ++end;
    token = text.substr(pos, end - pos);
    pos = end;
  }
  while (pos < n && IsSpace(text[pos])) ++pos;
  return token;
}

BOOL CPropertyMap::Parse(const void* text, size_t bytes) {
  std::u16string all = FromUtf8(text, bytes);
  size_t start = 0;
  while (start < all.size() && all[start] == u'\uFEFF') ++start;

  int row = 1;  // row 0 is the grid's header row
  while (start < all.size()) {
    size_t end = all.find_first_of(u"\r\n", start);
    if (end == std::u16string::npos) end = all.size();
    const std::u16string line = all.substr(start, end - start);
    // A CR LF pair leaves an empty line between its two characters, which the next check drops.
    start = end + 1;
    if (line.empty()) continue;

    size_t pos = 0;
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    size_t wordEnd = pos;
    while (wordEnd < line.size() && !IsBlank(line[wordEnd])) ++wordEnd;
    const std::u16string word = Upper(line.substr(pos, wordEnd - pos));
    if (word.empty() || word[0] == u'#' || word[0] == u';' || word[0] == u'\'') continue;
    // Exactly one separator belongs to the keyword.
    pos = wordEnd < line.size() ? wordEnd + 1 : wordEnd;

    if (word == u"COL") {
      std::u16string header = NextToken(line, pos);
      if (!header.empty()) m_arrColumns.push_back(header);
    } else if (word == u"ROW") {
      std::u16string key = NextToken(line, pos);
      // Dropped rows do not enter the map, so a key counts as repeated when a stored row has it.
      if (m_mapProperties.count(key)) return FALSE;
      std::u16string display = NextToken(line, pos);
      std::u16string type = NextToken(line, pos);
      std::u16string arguments = NextToken(line, pos);
      auto factory = m_typeMap.find(TypeOf(type));
      if (factory == m_typeMap.end() || factory->second == nullptr) continue;
      std::unique_ptr<CPropertyObject> property = factory->second();
      property->m_strKey = key;
      property->m_strText = display;
      property->m_nRow = row;
      // Grid rows are handed out on success: NUMERIC, TEXT and LIST in turn get row 1, none and
      // row 2, without a gap.
      if (property->ParseArguments(arguments)) {
        m_mapProperties[key] = std::move(property);
        ++row;
      }
    }
  }
  return TRUE;
}
