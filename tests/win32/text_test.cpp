// Included before any standard header on purpose: the char16_t CRT names must not
// disturb what <string> and <cwchar> declare afterwards.
#include "win32/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cwchar>  // glibc's wchar_t functions must coexist with the char16_t ones
#include <cwctype>
#include <string>

#include "win32/lasterror.h"
#include "win32/winerror.h"

namespace {

using std::string_literals::operator""s;

// Each row is converted twice, first to measure and then to write. An empty expected string
// selects the failure branch, and only there is error read. The input carries its own length, so a
// row can hold bytes after a NUL.
struct ToWideCase {
  const char* name;
  std::string input;
  DWORD flags;
  std::u16string expected;  // empty: conversion must fail
  DWORD error;
};

class MultiByteToWide : public testing::TestWithParam<ToWideCase> {};

TEST_P(MultiByteToWide, ConvertsOrRejects) {
  const auto& c = GetParam();
  // Cleared first so that a code read in the failure branch comes from this call and not from an
  // earlier row.
  SetLastError(0);
  // A null buffer of size 0 asks for the number of char16_t units needed. The length is explicit,
  // so no terminator is counted: "abc" gives 3.
  int need = MultiByteToWideChar(CP_UTF8, c.flags, c.input.data(), int(c.input.size()), nullptr, 0);
  if (c.expected.empty()) {
    EXPECT_EQ(need, 0);
    EXPECT_EQ(GetLastError(), c.error);
    return;
  }
  // Fatal on mismatch, because need sizes the buffer and is passed as its capacity below.
  ASSERT_EQ(need, int(c.expected.size()));
  std::u16string out(size_t(need), u'#');
  // The measuring call used CP_UTF8 and this one uses CP_ACP, so a row passes only if both code
  // pages read the bytes as UTF-8.
  EXPECT_EQ(
      MultiByteToWideChar(CP_ACP, c.flags, c.input.data(), int(c.input.size()), out.data(), need),
      need);
  EXPECT_EQ(out, c.expected);
}

// The rows fix how many U+FFFD an invalid run yields. A valid but cut-off prefix such as E2 82
// becomes one. Bytes that cannot belong together each become one: C0 AF gives two, ED A0 80 three,
// F4 90 80 80 four. In TwoThreeFourByteForms nine bytes become four units, because the last
// character needs a surrogate pair. The s suffix on the NUL row keeps the text after the NUL,
// which a plain literal would drop.
INSTANTIATE_TEST_SUITE_P(
    Table, MultiByteToWide,
    testing::Values(
        ToWideCase{"Ascii", "abc", 0, u"abc", 0},
        ToWideCase{"TwoThreeFourByteForms", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 0,
                   u"\u00e9\u20ac\U0001F600", 0},
        ToWideCase{"EmbeddedNulCounts", "a\0b"s, 0, u"a\0b"s, 0},
        ToWideCase{"StrayContinuation", "a\x80z", 0, u"a\uFFFDz", 0},
        ToWideCase{"TruncatedSequenceIsOneReplacement", "a\xe2\x82z", 0, u"a\uFFFDz", 0},
        ToWideCase{"TruncatedAtEnd", "a\xf0\x9f", 0, u"a\uFFFD", 0},
        ToWideCase{"Overlong", "\xc0\xaf", 0, u"\uFFFD\uFFFD", 0},
        ToWideCase{"EncodedSurrogate", "\xed\xa0\x80", 0, u"\uFFFD\uFFFD\uFFFD", 0},
        ToWideCase{"AboveUnicodeRange", "\xf4\x90\x80\x80", 0, u"\uFFFD\uFFFD\uFFFD\uFFFD", 0},
        ToWideCase{"StrictRejectsInvalid", "a\xffz", MB_ERR_INVALID_CHARS, u"",
                   ERROR_NO_UNICODE_TRANSLATION},
        ToWideCase{"StrictRejectsEncodedSurrogate", "\xed\xb0\x80", MB_ERR_INVALID_CHARS, u"",
                   ERROR_NO_UNICODE_TRANSLATION},
        ToWideCase{"StrictAcceptsValid", "\xc3\xa9", MB_ERR_INVALID_CHARS, u"\u00e9", 0},
        ToWideCase{"Utf8RefusesCodePageFlags", "a", MB_PRECOMPOSED, u"", ERROR_INVALID_FLAGS}),
    [](const testing::TestParamInfo<ToWideCase>& info) { return info.param.name; });

// There is no error field because every failing row expects the same code,
// ERROR_NO_UNICODE_TRANSLATION.
struct ToNarrowCase {
  const char* name;
  std::u16string input;
  DWORD flags;
  std::string expected;  // empty: conversion must fail
};

class WideToMultiByte : public testing::TestWithParam<ToNarrowCase> {};

TEST_P(WideToMultiByte, ConvertsOrRejects) {
  const auto& c = GetParam();
  SetLastError(0);
  // The last two arguments stay null: under CP_UTF8 a non-null used-default pointer is refused, as
  // BadArgumentsAreRefused checks.
  int need = WideCharToMultiByte(CP_UTF8, c.flags, c.input.data(), int(c.input.size()), nullptr, 0,
                                 nullptr, nullptr);
  if (c.expected.empty()) {
    EXPECT_EQ(need, 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_UNICODE_TRANSLATION));
    return;
  }
  ASSERT_EQ(need, int(c.expected.size()));
  std::string out(size_t(need), '#');
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, c.flags, c.input.data(), int(c.input.size()), out.data(),
                                need, nullptr, nullptr),
            need);
  EXPECT_EQ(out, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WideToMultiByte,
    testing::Values(
        ToNarrowCase{"Bmp", u"a\u00e9\u20ac", 0, "a\xc3\xa9\xe2\x82\xac"},
        ToNarrowCase{"SurrogatePair", u"\U0001F600", 0, "\xf0\x9f\x98\x80"},
        ToNarrowCase{"LoneHighSurrogate", u"a\xD800z", 0, "a\xef\xbf\xbdz"},
        ToNarrowCase{"LoneLowSurrogate", u"\xDC00", 0, "\xef\xbf\xbd"},
        ToNarrowCase{"HighSurrogateAtEnd", u"a\xD83D", 0, "a\xef\xbf\xbd"},
        ToNarrowCase{"ReversedPair", u"\xDE00\xD83D", 0, "\xef\xbf\xbd\xef\xbf\xbd"},
        ToNarrowCase{"StrictRejectsLoneSurrogate", u"a\xD800", WC_ERR_INVALID_CHARS, ""},
        ToNarrowCase{"StrictAcceptsPair", u"\U0001F600", WC_ERR_INVALID_CHARS, "\xf0\x9f\x98\x80"}),
    [](const testing::TestParamInfo<ToNarrowCase>& info) { return info.param.name; });

// A length of -1 reads up to the NUL and counts it, so "ab" needs 3 units. The last check gives 3
// because U+00E9 takes two UTF-8 bytes plus the terminator, which shows that CP_OEMCP also means
// UTF-8 here.
TEST(TextConversion, MinusOneLengthIncludesTheTerminator) {
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab", -1, nullptr, 0), 3);
  char16_t w[3] = {u'#', u'#', u'#'};
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab", -1, w, 3), 3);
  EXPECT_EQ(w[2], u'\0');
  EXPECT_EQ(WideCharToMultiByte(CP_OEMCP, 0, u"\u00e9", -1, nullptr, 0, nullptr, nullptr), 3);
}

// A short buffer gives 0 and an error, not a partial count. "abc" with its terminator needs 4
// units and gets 2. The euro sign needs 3 bytes, and although n has room for them, the size passed
// is 2.
TEST(TextConversion, SmallBufferFailsWithInsufficientBuffer) {
  char16_t w[2];
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, w, 2), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  char n[3];
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u20ac", 1, n, 2, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
}

// The refused calls are a null source, a length of 0 (an error, not an empty conversion), the code
// page 1252, and a used-default pointer with CP_UTF8. The last error is cleared before each, so
// the code of one call cannot satisfy the check of the next.
TEST(TextConversion, BadArgumentsAreRefused) {
  char16_t w[4];
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, nullptr, -1, w, 4), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a", 0, w, 4), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "a", 1, w, 4), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  // Starts as TRUE so that the final FALSE proves the CP_ACP call wrote it: nothing was replaced
  // by the default character.
  BOOL used = TRUE;
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", 1, nullptr, 0, nullptr, &used), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"a", 1, nullptr, 0, "?", &used), 1);
  EXPECT_EQ(used, FALSE);
}

TEST(Lstr, LengthCopyAndConcatenate) {
  EXPECT_EQ(lstrlenW(nullptr), 0);
  EXPECT_EQ(lstrlenW(u"abc"), 3);
  EXPECT_EQ(lstrlenA("ab"), 2);
  char16_t buf[8];
  // Both functions return the destination. The concatenation starts at the terminator the copy
  // left, so the order matters.
  EXPECT_EQ(lstrcpyW(buf, u"ab"), buf);
  EXPECT_EQ(lstrcatW(buf, u"cd"), buf);
  EXPECT_EQ(std::u16string(buf), u"abcd");
  // The filler shows what lstrcpynW touches. Its count includes the terminator, so 3 stores a, b
  // and NUL and leaves the fourth unit alone. A count of 0 stores not even a terminator.
  char16_t small[4] = {u'#', u'#', u'#', u'#'};
  lstrcpynW(small, u"abcdef", 3);
  EXPECT_EQ(std::u16string(small, 4), std::u16string(u"ab\0#", 4));
  lstrcpynW(small, u"xyz", 0);  // nothing written
  EXPECT_EQ(small[0], u'a');
}

// The case-sensitive results are exactly -1 and 1, and null compares equal to an empty string.
// Folding has to reach past ASCII, and no single offset covers the pairs: U+00C9 and U+00E9 differ
// by 0x20, U+0141 and U+0142 by 1, and U+0178 folds with U+00FF, which lies below it.
TEST(Lstr, ComparisonsReturnSignAndFoldCase) {
  EXPECT_EQ(lstrcmpW(u"abc", u"abd"), -1);
  EXPECT_EQ(lstrcmpW(u"b", u"a"), 1);
  EXPECT_EQ(lstrcmpW(nullptr, u""), 0);
  EXPECT_EQ(lstrcmpiW(u"Hello", u"hELLO"), 0);
  EXPECT_EQ(lstrcmpiW(u"\u00c9t\u00c9", u"\u00e9t\u00e9"), 0);
  EXPECT_EQ(lstrcmpiW(u"\u0416", u"\u0436"), 0);
  EXPECT_EQ(lstrcmpiW(u"\u0178\u0141", u"\u00ff\u0142"), 0);
  EXPECT_NE(lstrcmpiW(u"a", u"b"), 0);
  EXPECT_EQ(lstrcmpiA("ABC", "abc"), 0);
}

// The argument type picks the overload: L"" literals reach the wchar_t functions and u"" literals
// the char16_t ones. Base 0 takes the base from the prefix, so "0x10" is 16 in both.
TEST(WideCrt, CoexistsWithTheWcharTFunctions) {
  EXPECT_EQ(std::stol(std::wstring(L"-12")), -12);
  EXPECT_EQ(::wcslen(L"abcd"), 4u);  // glibc's, for wchar_t
  EXPECT_EQ(wcslen(u"abc"), 3u);     // ours, for char16_t
  EXPECT_EQ(wcstol(L"0x10", nullptr, 0), 16);
  EXPECT_EQ(wcstol(u"0x10", nullptr, 0), 16);
}

TEST(WideCrt, SearchAndCompare) {
  const char16_t* s = u"a/b/c";
  EXPECT_EQ(wcslen(s), 5u);
  EXPECT_EQ(wcschr(s, u'/'), s + 1);
  EXPECT_EQ(wcsrchr(s, u'/'), s + 3);
  // The terminator counts as part of the searched text, so looking for NUL finds the end of the
  // string instead of returning null.
  EXPECT_EQ(wcschr(s, u'\0'), s + 5);
  EXPECT_EQ(wcschr(s, u'z'), nullptr);
  EXPECT_EQ(wcsstr(s, u"b/"), s + 2);
  EXPECT_EQ(wcscmp(u"a", u"b"), -1);
  EXPECT_EQ(_wcsicmp(u"ABC", u"abc"), 0);
  // Only three units are compared, so the differing x and y at index 3 are not reached.
  EXPECT_EQ(_wcsnicmp(u"ABCx", u"abcy", 3), 0);
  // Holds only with folding: as raw units, a (0x61) is greater than B (0x42).
  EXPECT_LT(_wcsicmp(u"a", u"B"), 0);
  // _wcsupr changes the text in place, so it needs a writable array and not a literal.
  char16_t up[] = u"MiXed";
  EXPECT_EQ(std::u16string(_wcsupr(up)), u"MIXED");
  // The duplicate belongs to the caller and is released with free().
  char16_t* dup = _wcsdup(u"dup");
  EXPECT_EQ(std::u16string(dup), u"dup");
  free(dup);
}

// The size argument counts the terminator, so four units hold at most three characters. On
// overflow the destination becomes an empty string, even when it held valid text as before the
// wcscat_s call. _TRUNCATE is the exception: it keeps the three characters that fit and returns
// STRUNCATE.
TEST(WideCrt, SecureCopiesEmptyTheDestinationOnFailure) {
  char16_t buf[4] = {u'x', u'x', u'x', u'x'};
  EXPECT_EQ(wcscpy_s(buf, 4, u"abcd"), ERANGE);
  EXPECT_EQ(buf[0], u'\0');
  EXPECT_EQ(wcscpy_s(buf, 4, u"abc"), 0);
  EXPECT_EQ(wcscat_s(buf, 4, u"d"), ERANGE);
  EXPECT_EQ(buf[0], u'\0');
  EXPECT_EQ(wcsncpy_s(buf, 4, u"abcdef", _TRUNCATE), STRUNCATE);
  EXPECT_EQ(std::u16string(buf), u"abc");
}

// consumed is the distance from the start of the text to the end pointer, with skipped spaces and
// the sign included: "  -123xyz" gives 2 + 1 + 3 = 6.
struct ParseCase {
  const char* name;
  std::u16string text;
  int base;
  int64_t expected;
  size_t consumed;
  bool range_error;
};

class WideToLong : public testing::TestWithParam<ParseCase> {};

TEST_P(WideToLong, ParsesAsTheRuntime) {
  const auto& c = GetParam();
  char16_t* end = nullptr;
  // A successful parse need not reset errno, so an ERANGE left by an overflow row would fail the
  // next one.
  errno = 0;
  LONG v = wcstol(c.text.c_str(), &end, c.base);
  EXPECT_EQ(v, c.expected);
  EXPECT_EQ(size_t(end - c.text.c_str()), c.consumed);
  EXPECT_EQ(errno == ERANGE, c.range_error);
}

// "0xg" is read as a plain 0 and stops at the x, so one unit is consumed. Without digits the end
// pointer returns to the start. "zz" in base 36 is 35 * 36 + 35 = 1295. OverflowClampsLow and
// MinimumFits give the same value and length, so only errno tells them apart.
INSTANTIATE_TEST_SUITE_P(
    Table, WideToLong,
    testing::Values(ParseCase{"Decimal", u"  -123xyz", 10, -123, 6, false},
                    ParseCase{"HexPrefixBase0", u"0x1F", 0, 31, 4, false},
                    ParseCase{"OctalBase0", u"017", 0, 15, 3, false},
                    ParseCase{"HexWithoutDigitsStopsAtZero", u"0xg", 16, 0, 1, false},
                    ParseCase{"NoDigits", u"abc", 10, 0, 0, false},
                    ParseCase{"Base36", u"zz", 36, 1295, 2, false},
                    ParseCase{"OverflowClampsHigh", u"2147483648", 10, 2147483647, 10, true},
                    ParseCase{"OverflowClampsLow", u"-2147483649", 10, -2147483648LL, 11, true},
                    ParseCase{"MinimumFits", u"-2147483648", 10, -2147483648LL, 11, false}),
    [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

TEST(WideCrt, OtherParsers) {
  EXPECT_EQ(wcstoul(u"4294967295", nullptr, 10), 4294967295u);
  EXPECT_EQ(_wcstoui64(u"ffffffffffffffff", nullptr, 16), ~0ull);
  EXPECT_EQ(_wtoi(u" 42 "), 42);
  EXPECT_EQ(_wtoi64(u"-9000000000"), -9000000000LL);
  char16_t* end = nullptr;
  const char16_t* text = u" 2.5e3 rest";
  EXPECT_DOUBLE_EQ(wcstod(text, &end), 2500.0);
  // One skipped space plus the five units of "2.5e3" make 6.
  EXPECT_EQ(end, text + 6);
  EXPECT_DOUBLE_EQ(_wtof(u"x"), 0.0);
}

// In base 16 a negative value is printed as its bit pattern, so -1 has 8 digits as an int and 16
// as a 64-bit value. INT64_MIN is tested because its magnitude does not fit in int64_t, so a plain
// negation would overflow.
TEST(WideCrt, IntegerToText) {
  char16_t buf[70];
  EXPECT_EQ(std::u16string(_itow(-42, buf, 10)), u"-42");
  EXPECT_EQ(std::u16string(_itow(-1, buf, 16)), u"ffffffff");
  EXPECT_EQ(std::u16string(_i64tow(-1, buf, 16)), u"ffffffffffffffff");
  EXPECT_EQ(std::u16string(_ui64tow(5, buf, 2)), u"101");
  EXPECT_EQ(std::u16string(_i64tow(INT64_MIN, buf, 10)), u"-9223372036854775808");
  // "12345" needs six units with its terminator, one more than the given size; "1234" fits
  // exactly. Base 1 is refused as EINVAL.
  EXPECT_EQ(_itow_s(12345, buf, 5, 10), ERANGE);
  EXPECT_EQ(buf[0], u'\0');
  EXPECT_EQ(_itow_s(1234, buf, 5, 10), 0);
  EXPECT_EQ(_itow_s(1, buf, 5, 1), EINVAL);
}

}  // namespace
