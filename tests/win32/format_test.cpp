/*
 * Checks a printf-style family that follows Windows format rules, with narrow output in UTF-8 and
 * wide output in char16_t units. Most checks are table rows holding a name, a closure that makes
 * the call and the expected result; a parameterized test runs the closure and compares. Two tables
 * compare formatted text, and a third compares the return value together with the whole buffer, so
 * that cutting, termination and stray writes all show. The plain tests at the end cover the
 * wsprintf limit, counted text without a terminator, length checks and va_list forwarding.
 */
#include "win32/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "win32/winerror.h"

namespace {

// Formats through the length query and sprintf_s, so every row also checks that
// the two agree.
template <typename... A>
std::string N(const char* format, A... args) {
  // The length query excludes the terminator. A negative result means the format was rejected, and
  // it becomes a marker text so that rows for bad formats can expect it like any other output.
  int n = _scprintf(format, args...);
  if (n < 0) return "<invalid>";
  // One extra unit leaves room for the terminator that sprintf_s writes. The '#' filler makes a
  // write that stops short visible in the returned text.
  std::string out(size_t(n) + 1, '#');
  int m = sprintf_s(out.data(), out.size(), format, args...);
  // A mismatch is recorded against the running row but does not stop it, so the text comparison
  // still runs.
  EXPECT_EQ(m, n) << format;
  out.resize(size_t(n));
  return out;
}

// Wide twin of N. Its length check does not stream the format, because C++20 deletes the ostream
// operator for char16_t pointers.
template <typename... A>
std::u16string W(const char16_t* format, A... args) {
  int n = _scwprintf(format, args...);
  if (n < 0) return u"<invalid>";
  std::u16string out(size_t(n) + 1, u'#');
  int m = swprintf_s(out.data(), out.size(), format, args...);
  EXPECT_EQ(m, n);
  out.resize(size_t(n));
  return out;
}

// The call is stored as a closure so that formatting happens inside the running test, not while
// the table is built, and a failed check in N is charged to the right row. std::function gives the
// differently typed lambdas one common type.
struct NarrowCase {
  const char* name;
  std::function<std::string()> run;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as the
// type. Without it a failure would describe the row by its raw bytes.
void PrintTo(const NarrowCase& c, std::ostream* os) {
  *os << c.name;
}

class NarrowFormat : public testing::TestWithParam<NarrowCase> {};

TEST_P(NarrowFormat, MatchesRuntimeOutput) {
  EXPECT_EQ(GetParam().run(), GetParam().expected);
}

// Only the digits of this address are printed; it must not be dereferenced. The %p rows expect 16
// uppercase digits with leading zeros and no prefix, which assumes 64-bit pointers.
const void* const kPtr = reinterpret_cast<const void*>(uintptr_t(0x1234ABCDu));

// In narrow formats %s takes char text and %S takes char16_t text. Precision counts output bytes
// and does not split a character: "%.2s" of 'a' plus a two-byte letter gives just "a", since the
// letter would end at byte 3. Short sizes wrap, so %hu of 65537 gives 1, and %.0f rounds ties to
// even, so 2.5 gives 2 and 3.5 gives 4. Row names become test names, so they must be unique and
// use only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, NarrowFormat,
    testing::Values(
        NarrowCase{"PlainText", [] { return N("abc"); }, "abc"},
        NarrowCase{"Percent", [] { return N("100%% sure"); }, "100% sure"},
        NarrowCase{"NarrowS", [] { return N("[%s]", "x"); }, "[x]"},
        NarrowCase{"WideBigS", [] { return N("[%S]", u"w\u00e9"); }, "[w\xc3\xa9]"},
        NarrowCase{"WideLs", [] { return N("[%ls]", u"ab"); }, "[ab]"},
        NarrowCase{"WideWs", [] { return N("[%ws]", u"ab"); }, "[ab]"},
        NarrowCase{"NarrowHs", [] { return N("[%hs]", "ab"); }, "[ab]"},
        NarrowCase{"NullString", [] { return N("%s", static_cast<const char*>(nullptr)); },
                   "(null)"},
        NarrowCase{"NullWideString", [] { return N("%S", static_cast<const char16_t*>(nullptr)); },
                   "(null)"},
        NarrowCase{"StringWidth", [] { return N("[%5s|%-5s]", "ab", "cd"); }, "[   ab|cd   ]"},
        NarrowCase{"StringZeroFlagPadsWithZeros",
                   [] { return N("[%05s|%-05s|%03c]", "ab", "cd", 'x'); }, "[000ab|cd   |00x]"},
        NarrowCase{"FlagsThatDoNotApply", [] { return N("%+u|% x|%#.0o|%-+5d|", 3u, 10, 0, 4); },
                   "3|a|0|+4   |"},
        NarrowCase{"FixedWithoutFraction", [] { return N("%.0f %#.0f %.0f", 2.5, 3.0, 3.5); },
                   "2 3. 4"},
        NarrowCase{"StringPrecision", [] { return N("[%.2s]", "abcdef"); }, "[ab]"},
        NarrowCase{"PrecisionKeepsUtf8Whole", [] { return N("[%.2s]", "a\xc3\xa9z"); }, "[a]"},
        NarrowCase{"PrecisionOnWideSource", [] { return N("[%.3S]", u"\u00e9\u00e9"); },
                   "[\xc3\xa9]"},
        NarrowCase{"StarWidth", [] { return N("[%*d]", 4, 7); }, "[   7]"},
        NarrowCase{"NegativeStarWidthLeftJustifies", [] { return N("[%*d]", -4, 7); }, "[7   ]"},
        NarrowCase{"StarPrecision", [] { return N("[%.*s]", 3, "abcdef"); }, "[abc]"},
        NarrowCase{"NegativeStarPrecisionIsNone", [] { return N("[%.*s]", -1, "abc"); }, "[abc]"},
        NarrowCase{"Char", [] { return N("%c%c", 'o', 'k'); }, "ok"},
        NarrowCase{"WideCharC", [] { return N("%C", int(u'\u00e9')); }, "\xc3\xa9"},
        NarrowCase{"WideCharLc", [] { return N("%lc", int(u'z')); }, "z"},
        NarrowCase{"LoneSurrogateChar", [] { return N("%C", 0xD800); }, "\xef\xbf\xbd"},
        NarrowCase{"Signed", [] { return N("%d %i %+d % d", -5, 6, 7, 8); }, "-5 6 +7  8"},
        NarrowCase{"ZeroPad", [] { return N("%05d|%-05d|%05.3d", -42, 42, 42); },
                   "-0042|42   |  042"},
        NarrowCase{"PrecisionZeroOfZero", [] { return N("[%.0d]", 0); }, "[]"},
        NarrowCase{"Unsigned", [] { return N("%u", -1); }, "4294967295"},
        NarrowCase{"Hex", [] { return N("%x %X %#x %#X %#x", 255, 255, 255, 255, 0); },
                   "ff FF 0xff 0XFF 0"},
        NarrowCase{"Octal", [] { return N("%o %#o %#o", 8, 8, 0); }, "10 010 0"},
        NarrowCase{"HexZeroPadAfterPrefix", [] { return N("%#06x", 0x1f); }, "0x001f"},
        NarrowCase{"LongIs32Bits", [] { return N("%lu %ld", 0xFFFFFFFFu, -1); }, "4294967295 -1"},
        NarrowCase{"I64X", [] { return N("%I64X", 0x123456789ABCDEFull); }, "123456789ABCDEF"},
        NarrowCase{"I64d", [] { return N("%I64d", std::numeric_limits<int64_t>::min()); },
                   "-9223372036854775808"},
        NarrowCase{"I64u", [] { return N("%I64u", ~0ull); }, "18446744073709551615"},
        NarrowCase{"I32u", [] { return N("%I32u %I32x", 0xFFFFFFFFu, 0xABu); }, "4294967295 ab"},
        NarrowCase{"IPointerSize", [] { return N("%Iu %Ix", size_t(1) << 40, ~size_t(0)); },
                   "1099511627776 ffffffffffffffff"},
        NarrowCase{"LongLong", [] { return N("%lld %llx", -3ll, 0x1ffffffffull); }, "-3 1ffffffff"},
        NarrowCase{"SizeT", [] { return N("%zu %zd", size_t(1) << 33, ptrdiff_t(-2)); },
                   "8589934592 -2"},
        NarrowCase{"Short", [] { return N("%hu %hd %hx", 65537, 65535, 0x12345); }, "1 -1 2345"},
        NarrowCase{"Char8", [] { return N("%hhu %hhd", 257, 255); }, "1 -1"},
        NarrowCase{"Pointer", [] { return N("%p", kPtr); }, "000000001234ABCD"},
        NarrowCase{"PointerWidth", [] { return N("[%-18p]", kPtr); }, "[000000001234ABCD  ]"},
        NarrowCase{"NullPointer", [] { return N("%p", static_cast<void*>(nullptr)); },
                   "0000000000000000"},
        NarrowCase{"Fixed", [] { return N("%f %.2f %8.3f|%-8.1f|", 1.5, 2.345, -1.0, 3.0); },
                   "1.500000 2.35   -1.000|3.0     |"},
        NarrowCase{"FixedZeroPad", [] { return N("%08.2f %+08.2f", -1.5, 1.5); },
                   "-0001.50 +0001.50"},
        NarrowCase{"ExponentTwoDigits", [] { return N("%e %E %.1e", 12345.678, 0.0, 1e-300); },
                   "1.234568e+04 0.000000E+00 1.0e-300"},
        NarrowCase{"General", [] { return N("%g %g %G %#g", 0.0001, 1e20, 1e-5, 1.0); },
                   "0.0001 1e+20 1E-05 1.00000"},
        NarrowCase{"HexFloatFullFraction", [] { return N("%a %A", 1.0, -2.5); },
                   "0x1.0000000000000p+0 -0X1.4000000000000P+1"},
        NarrowCase{"HexFloatPrecision", [] { return N("%.1a", 1.0); }, "0x1.0p+0"},
        NarrowCase{"Infinity", [] { return N("%f %E %05f", INFINITY, -INFINITY, INFINITY); },
                   "inf -INF   inf"},
        NarrowCase{"NaN", [] { return N("%f %F %f", NAN, NAN, -NAN); }, "nan NAN -nan(ind)"},
        NarrowCase{"LongDouble", [] { return N("%.3Lf", 2.5L); }, "2.500"},
        NarrowCase{"PercentN",
                   [] {
                     // The %n conversion must be rejected as a whole and store nothing. Had it
                     // stored the count, 2 would replace 1234 and the added suffix would make the
                     // comparison fail.
                     int written = 1234;
                     std::string r = N("ab%n", &written);
                     return r + (written == 1234 ? "" : " (wrote)");
                   },
                   "<invalid>"},
        NarrowCase{"UnknownConversion", [] { return N("%k", 1); }, "<invalid>"},
        NarrowCase{"TrailingPercent", [] { return N("abc%"); }, "<invalid>"}),
    [](const testing::TestParamInfo<NarrowCase>& info) { return info.param.name; });

// Separate from NarrowCase because both the result and the expectation are UTF-16 strings.
struct WideCase {
  const char* name;
  std::function<std::u16string()> run;
  std::u16string expected;
};

void PrintTo(const WideCase& c, std::ostream* os) {
  *os << c.name;
}

class WideFormat : public testing::TestWithParam<WideCase> {};

TEST_P(WideFormat, MatchesRuntimeOutput) {
  EXPECT_EQ(GetParam().run(), GetParam().expected);
}

// In wide formats the plain letters swap meaning: %s and %c take wide arguments while %S and %C
// take narrow ones; the h and l prefixes fix the width in both tables. Precision counts UTF-16
// units and keeps surrogate pairs whole, so "%.2s" of 'a' plus an emoji gives "a", because the
// pair would need units 2 and 3.
INSTANTIATE_TEST_SUITE_P(
    Table, WideFormat,
    testing::Values(
        WideCase{"WideS", [] { return W(u"[%s]", u"\u00e9\U0001F600"); }, u"[\u00e9\U0001F600]"},
        WideCase{"NarrowBigS", [] { return W(u"[%S]", "\xc3\xa9"); }, u"[\u00e9]"},
        WideCase{"NarrowHs", [] { return W(u"[%hs]", "ab"); }, u"[ab]"},
        WideCase{"WideLs", [] { return W(u"[%ls]", u"ab"); }, u"[ab]"},
        WideCase{"InvalidUtf8Argument",
                 [] {
                   // The literal is split because 'b' is a hex digit and would otherwise be read
                   // as part of the \xff escape. That byte is not valid UTF-8, so it becomes one
                   // U+FFFD and conversion goes on with the 'b'.
                   return W(u"[%hs]",
                            "a\xff"
                            "b");
                 },
                 u"[a\uFFFDb]"},
        WideCase{"NullString", [] { return W(u"%s", static_cast<const char16_t*>(nullptr)); },
                 u"(null)"},
        WideCase{"PrecisionKeepsPairWhole", [] { return W(u"[%.2s]", u"a\U0001F600"); }, u"[a]"},
        WideCase{"StringWidthStar", [] { return W(u"[%*s]", -4, u"ab"); }, u"[ab  ]"},
        WideCase{"Char",
                 [] { return W(u"%c%C%hc%lc", int(u'\u00e9'), int('a'), int('b'), int(u'c')); },
                 u"\u00e9abc"},
        WideCase{"I64X", [] { return W(u"%I64X", 0xFEDCBA9876543210ull); }, u"FEDCBA9876543210"},
        WideCase{"Pointer", [] { return W(u"%p", kPtr); }, u"000000001234ABCD"},
        WideCase{"Percent", [] { return W(u"%d%%", 50); }, u"50%"},
        WideCase{"Float", [] { return W(u"%.2f", 3.14159); }, u"3.14"},
        WideCase{"NonAsciiLiteral", [] { return W(u"\u00e9=%u", 1u); }, u"\u00e9=1"}),
    [](const testing::TestParamInfo<WideCase>& info) { return info.param.name; });

// ---- truncation per entry-point family ----

struct Outcome {
  // Holds either a character count or a status code, depending on the function called, so one
  // table can serve both kinds.
  long long result;
  std::string buffer;  // the whole buffer, '#' where nothing was written
  // Compares both fields, so a correct return value with a wrong buffer still fails.
  bool operator==(const Outcome&) const = default;
};

// Zero units are shown as \0, since a raw zero byte would be hard to see in a failure message.
void PrintTo(const Outcome& o, std::ostream* os) {
  std::string shown;
  for (char c : o.buffer) shown += c == 0 ? std::string("\\0") : std::string(1, c);
  *os << "{" << o.result << ", \"" << shown << "\"}";
}

// Narrow and wide rows share expectations: the wide buffer is narrowed unit by unit.
template <size_t N, typename F>
Outcome Run(F call) {
  // N is the real array size, and most rows pass the function a smaller limit. With N = 6 and a
  // limit of 4, the last two '#' must survive, which catches writes past the limit.
  char buf[N];
  memset(buf, '#', N);
  long long r = call(buf);
  // The explicit length keeps text after an embedded zero; building the string from the pointer
  // alone would stop there and hide the tail.
  return {r, std::string(buf, N)};
}

template <size_t N, typename F>
Outcome RunWide(F call) {
  char16_t buf[N];
  // Filled unit by unit because memset works on bytes and would put 0x2323 in each unit.
  for (auto& c : buf) c = u'#';
  long long r = call(buf);
  std::string narrow;
  // The cast keeps only the low byte, so rows must stick to ASCII output: U+0161 would look like
  // 'a'.
  for (char16_t c : buf) narrow.push_back(char(c));
  return {r, narrow};
}

struct TruncationCase {
  const char* name;
  std::function<Outcome()> run;
  Outcome expected;
};

void PrintTo(const TruncationCase& c, std::ostream* os) {
  *os << c.name;
}

class Truncation : public testing::TestWithParam<TruncationCase> {};

TEST_P(Truncation, FollowsEntryPointRule) {
  EXPECT_EQ(GetParam().run(), GetParam().expected);
}

using std::string_literals::operator""s;

// Expected buffers with an embedded zero need the s suffix, because a plain literal would end at
// that zero. _snprintf adds no terminator once the text fills the count, so 3 characters with
// count 3 leave "abc###". When sprintf_s overflows, it clears only the first unit: "abc" into size
// 3 leaves a zero followed by the 'b' already written.
INSTANTIATE_TEST_SUITE_P(
    Table, Truncation,
    testing::Values(
        TruncationCase{"SnprintfFits",
                       [] { return Run<6>([](char* b) { return _snprintf(b, 5, "%s", "abc"); }); },
                       {3, "abc\0##"s}},
        TruncationCase{"SnprintfExactlyFullIsUnterminated",
                       [] { return Run<6>([](char* b) { return _snprintf(b, 3, "%s", "abc"); }); },
                       {3, "abc###"}},
        TruncationCase{"SnprintfOverflowIsUnterminated",
                       [] { return Run<6>([](char* b) { return _snprintf(b, 2, "%s", "abc"); }); },
                       {-1, "ab####"}},
        TruncationCase{
            "SnprintfNullBufferQueriesLength",
            [] { return Run<1>([](char*) { return _snprintf(nullptr, 0, "%d", 12345); }); },
            {5, "#"}},
        TruncationCase{
            "SnwprintfOverflowIsUnterminated",
            [] { return RunWide<6>([](char16_t* b) { return _snwprintf(b, 2, u"%s", u"abc"); }); },
            {-1, "ab####"}},
        TruncationCase{
            "SnwprintfExactlyFull",
            [] { return RunWide<6>([](char16_t* b) { return _snwprintf(b, 3, u"%hs", "abc"); }); },
            {3, "abc###"}},
        TruncationCase{"SnprintfSTruncate",
                       [] {
                         // With _TRUNCATE, size 4 keeps three characters plus the terminator and
                         // still returns -1 to report the cut. An explicit count that is too large
                         // for the buffer, such as 9 with size 4, empties the string instead.
                         return Run<6>(
                             [](char* b) { return _snprintf_s(b, 4, _TRUNCATE, "%s", "abcdef"); });
                       },
                       {-1, "abc\0##"s}},
        TruncationCase{
            "SnprintfSCountBelowSize",
            [] { return Run<6>([](char* b) { return _snprintf_s(b, 5, 2, "%s", "abcdef"); }); },
            {-1, "ab\0###"s}},
        TruncationCase{
            "SnprintfSDoesNotFitEmpties",
            [] { return Run<6>([](char* b) { return _snprintf_s(b, 4, 9, "%s", "abcdef"); }); },
            {-1, "\0bc###"s}},
        TruncationCase{"SnwprintfSTruncate",
                       [] {
                         return RunWide<6>([](char16_t* b) {
                           return _snwprintf_s(b, 4, _TRUNCATE, u"%s", u"abcdef");
                         });
                       },
                       {-1, "abc\0##"s}},
        TruncationCase{"SnwprintfSFits",
                       [] {
                         // Three characters and the terminator fill size 4 exactly. That is not a
                         // cut, so the length comes back rather than -1.
                         return RunWide<6>([](char16_t* b) {
                           return _snwprintf_s(b, 4, _TRUNCATE, u"%s", u"abc");
                         });
                       },
                       {3, "abc\0##"s}},
        TruncationCase{"SprintfSOverflowEmpties",
                       [] { return Run<6>([](char* b) { return sprintf_s(b, 3, "%s", "abc"); }); },
                       {-1, "\0b####"s}},
        TruncationCase{
            "SwprintfSFits",
            [] { return RunWide<6>([](char16_t* b) { return swprintf_s(b, 4, u"%s", u"abc"); }); },
            {3, "abc\0##"s}},
        TruncationCase{"StringCchPrintfKeepsTruncatedText",
                       [] {
                         // This family returns a status, not a length, and on overflow it keeps
                         // the terminated text that fits instead of emptying the buffer.
                         return Run<6>([](char* b) {
                           return (long long)StringCchPrintfA(b, 4, "%s", "abcdef");
                         });
                       },
                       {STRSAFE_E_INSUFFICIENT_BUFFER, "abc\0##"s}},
        TruncationCase{"StringCchPrintfWFits",
                       [] {
                         return RunWide<6>([](char16_t* b) {
                           return (long long)StringCchPrintfW(b, 4, u"%d", 123);
                         });
                       },
                       {S_OK, "123\0##"s}},
        TruncationCase{
            "StringCchPrintfZeroSize",
            [] { return Run<2>([](char* b) { return (long long)StringCchPrintfA(b, 0, "x"); }); },
            {STRSAFE_E_INVALID_PARAMETER, "##"}},
        TruncationCase{"StringCbPrintfWCountsBytes",
                       [] {
                         // The size here is in bytes: 6 bytes are three char16_t units, which
                         // leaves two characters and the terminator.
                         return RunWide<6>([](char16_t* b) {
                           return (long long)StringCbPrintfW(b, 6, u"%s", u"abcdef");
                         });
                       },
                       {STRSAFE_E_INSUFFICIENT_BUFFER, "ab\0###"s}},
        TruncationCase{"StringCchCopyTruncates",
                       [] {
                         // The capacity includes the terminator, so 3 units hold "ab".
                         return RunWide<6>([](char16_t* b) {
                           return (long long)StringCchCopyW(b, 3, u"abcdef");
                         });
                       },
                       {STRSAFE_E_INSUFFICIENT_BUFFER, "ab\0###"s}},
        TruncationCase{"StringCchCatAppendsWhatFits",
                       [] {
                         return Run<6>([](char* b) {
                           // Appending needs a terminated destination, and the buffer starts as
                           // all '#', so this copy must come first. The capacity of 5 covers the
                           // whole string, not just the added part: two characters are present and
                           // one unit is kept for the terminator, so only "cd" is appended.
                           StringCchCopyA(b, 6, "ab");
                           return (long long)StringCchCatA(b, 5, "cdef");
                         });
                       },
                       {STRSAFE_E_INSUFFICIENT_BUFFER, "abcd\0#"s}},
        TruncationCase{
            "StringCchCatUnterminatedDestination",
            [] { return Run<6>([](char* b) { return (long long)StringCchCatA(b, 3, "x"); }); },
            {STRSAFE_E_INVALID_PARAMETER, "######"}},
        TruncationCase{
            "InvalidFormatEmptiesBuffer",
            [] { return Run<4>([](char* b) { return (long long)StringCchPrintfA(b, 4, "%q"); }); },
            {STRSAFE_E_INVALID_PARAMETER, "\0###"s}}),
    [](const testing::TestParamInfo<TruncationCase>& info) { return info.param.name; });

// wsprintf takes no buffer size, so the cap is its only bound: 1023 characters plus a terminator.
// The buffer is larger than 1024 so that the first unit past the cap can be checked as untouched.
TEST(Wsprintf, CutsAtTheWindowsLimitOf1024Units) {
  std::string big(2000, 'x');
  std::string buf(1100, '#');
  EXPECT_EQ(wsprintfA(buf.data(), "%s", big.c_str()), 1023);
  EXPECT_EQ(buf[1022], 'x');
  EXPECT_EQ(buf[1023], '\0');
  EXPECT_EQ(buf[1024], '#');
  std::u16string wbuf(1100, u'#');
  EXPECT_EQ(wsprintfW(wbuf.data(), u"%hs|%d", "ab", 5), 4);
  // Five units are compared so that the terminator is checked too. The explicit length is needed
  // because a string built from the pointer alone would stop at the zero.
  EXPECT_EQ(wbuf.substr(0, 5), std::u16string(u"ab|5\0", 5));
}

// A precision lets callers print counted text that has no terminator; nothing
// beyond the array may be read (the sanitizer build checks it).
TEST(StringPrecision, ReadsNoFurtherThanTheOutputNeeds) {
  // The heap block is exactly as long as the text, so reading even one byte further to look for a
  // terminator leaves the allocation.
  auto narrow = std::make_unique<char[]>(3);
  memcpy(narrow.get(), "abc", 3);
  EXPECT_EQ(N("[%.3s]", narrow.get()), "[abc]");
  EXPECT_EQ(N("[%.*s]", 2, narrow.get()), "[ab]");
  auto wide = std::make_unique<char16_t[]>(2);
  wide[0] = u'x';
  wide[1] = 0xD83D;  // a pair cut by the array's end
  // The precision is used up after 'x', so the formatter has no need to look for the second half
  // of the pair, which would lie outside the array.
  EXPECT_EQ(W(u"[%.1s]", wide.get()), u"[x]");
  EXPECT_EQ(N("[%.1S]", wide.get()), "[x]");
  auto utf8 = std::make_unique<char[]>(3);
  memcpy(utf8.get(), "a\xc3\xa9", 3);
  // Precision counts output units, not source bytes. The two units here consume all three bytes,
  // so decoding must stop without peeking at a fourth.
  EXPECT_EQ(W(u"[%.2hs]", utf8.get()), u"[a\u00e9]");
}

TEST(StringCchLength, RejectsNullAndUnterminated) {
  // Starts at a value that no call here should produce, so the later check for 0 proves that a
  // failed call resets the result.
  size_t n = 99;
  EXPECT_EQ(StringCchLengthW(u"abc", 4, &n), S_OK);
  EXPECT_EQ(n, 3u);
  // The limit includes the terminator: "abc" needs 4, and with 3 no zero is found within range.
  EXPECT_EQ(StringCchLengthW(u"abc", 3, &n), STRSAFE_E_INVALID_PARAMETER);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(StringCchLengthA(nullptr, 10, &n), STRSAFE_E_INVALID_PARAMETER);
}

// The v* entry points take their arguments through a va_list that callers (the
// log engine among them) forward from their own variadic functions.
int ForwardWide(char16_t* buf, size_t count, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  // The callee consumes the list, so it cannot be reused for a second formatting call without a
  // new va_start or a va_copy.
  int n = _vsnwprintf(buf, count, format, args);
  va_end(args);
  return n;
}

// A 64-bit integer sits between two pointers, so fetching any argument with the wrong size or type
// is likely to spoil the text after it.
TEST(VaListForwarding, WideArgumentsArriveIntact) {
  char16_t buf[32];
  EXPECT_EQ(ForwardWide(buf, 32, u"%s=%I64u %hs", u"k", 42ull, "v"), 6);
  // Building the string from the bare pointer relies on the terminator, which is written because 6
  // units fit well within the count of 32.
  EXPECT_EQ(std::u16string(buf), u"k=42 v");
}

}  // namespace
