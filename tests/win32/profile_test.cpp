/*
 * Checks reading and writing of INI files through the Win32 profile calls, in their UTF-16 and
 * UTF-8 forms. The fixture writes a fresh sample file into a temporary directory before each test;
 * table-driven cases look up strings and integers in it, and other tests edit it or replace it
 * whole. Edits are checked through the calls and, in places, in the raw bytes on disk. A child
 * process attempts an oversized write, after which the parent goes on with the same file.
 */
#include "win32/profile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tv_test.h"
#include "win32/dirs.h"
#include "win32/lasterror.h"
#include "win32/winerror.h"

namespace {

// Widens byte by byte without decoding UTF-8, so the result is right only for ASCII input.
std::u16string W(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

// Binary mode keeps line ends and byte order marks as they are on disk; a file that cannot be
// opened yields an empty string.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string kLong(300, 'x');

// Most lines carry one parsing rule: blanks around a value, paired quotes, a quote left open,
// digits followed by letters, a padded section name. The last section ends its lines with LF
// alone, the rest with CR LF.
std::string SampleIni() {
  return "; settings\r\n"
         "[General]\r\n"
         "Name = \"Quoted Value\"  \r\n"
         "Single='single'\r\n"
         "Mixed=\"not closed\r\n"
         "Long=" +
         kLong +
         "\r\n"
         "Empty=\r\n"
         "number=  42xyz\r\n"
         "neg=-5\r\n"
         "hex=0x1F\r\n"
         "bad=abc\r\n"
         "[ Spaced ]\n"
         "k = v\n";
}

class Profile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = tv::test::MakeTempDir("ini") + "/app.ini";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a test reads it.
    std::ofstream(path_, std::ios::binary) << SampleIni();
    wpath_ = W(path_);
  }
  std::string path_;
  std::u16string wpath_;
};

struct Lookup {
  const char* label;
  const char16_t* section;
  const char16_t* key;
  const char16_t* def;
  // Capacity in UTF-16 units, terminator included: 10 leaves room for 9 characters.
  DWORD size;
  std::u16string expected;
};

class ProfileLookup : public Profile, public ::testing::WithParamInterface<Lookup> {};

TEST_P(ProfileLookup, ReturnsValueOrDefaultWithTheTruncationRules) {
  const auto& c = GetParam();
  // One unit more than the call is told of, filled with '#' so that a missing terminator shows.
  // For LongValueCut the size is 10, n is 9 and buf[9] must be zero.
  std::u16string buf(c.size + 1, u'#');
  DWORD n = GetPrivateProfileStringW(c.section, c.key, c.def, buf.data(), c.size, wpath_.c_str());
  EXPECT_EQ(n, c.expected.size());
  EXPECT_EQ(buf.substr(0, n), c.expected);
  EXPECT_EQ(buf[n], u'\0');
}

// The default follows rules of its own: it loses trailing blanks, null stands for empty text, and
// it is cut like a value, so "abcdef" in 4 units becomes "abc".
INSTANTIATE_TEST_SUITE_P(
    Table, ProfileLookup,
    ::testing::Values(
        Lookup{"QuotesStrippedAndCaseIgnored", u"general", u"NAME", u"d", 64, u"Quoted Value"},
        Lookup{"SingleQuotes", u"General", u"Single", u"d", 64, u"single"},
        Lookup{"UnmatchedQuoteKept", u"General", u"Mixed", u"d", 64, u"\"not closed"},
        Lookup{"EmptyValueIsNotTheDefault", u"General", u"Empty", u"d", 64, u""},
        Lookup{"MissingKey", u"General", u"Nope", u"fallback", 64, u"fallback"},
        Lookup{"MissingSection", u"Nope", u"Name", u"fallback", 64, u"fallback"},
        Lookup{"DefaultLosesTrailingBlanks", u"Nope", u"Name", u"fallback  ", 64, u"fallback"},
        Lookup{"NullDefault", u"Nope", u"Name", nullptr, 64, u""},
        Lookup{"SectionNameTrimmed", u"Spaced", u"K", u"d", 64, u"v"},
        Lookup{"LongValueWhole", u"General", u"Long", u"d", 400, W(kLong)},
        Lookup{"LongValueCut", u"General", u"Long", u"d", 10, W(kLong.substr(0, 9))},
        Lookup{"DefaultCut", u"Nope", u"x", u"abcdef", 4, u"abc"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Profile, NullSectionOrKeyListsNamesDoubleTerminated) {
  char16_t buf[128];
  DWORD n = GetPrivateProfileStringW(nullptr, nullptr, u"d", buf, 128, wpath_.c_str());
  // The count takes in each name's terminator but not the zero that closes the list: 8 for General
  // and 7 for Spaced give 15, and the sixteenth unit is the closing zero.
  EXPECT_EQ(std::u16string(buf, n + 1), std::u16string(u"General\0Spaced\0\0", 16));
  EXPECT_EQ(buf[n], 0);

  n = GetPrivateProfileStringW(u"GENERAL", nullptr, u"d", buf, 128, wpath_.c_str());
  EXPECT_EQ(std::u16string(buf, n),
            std::u16string(u"Name\0Single\0Mixed\0Long\0Empty\0number\0neg\0hex\0bad\0", 48));

  // Too small: cut, two terminators, nSize-2.
  n = GetPrivateProfileStringW(nullptr, nullptr, u"d", buf, 12, wpath_.c_str());
  EXPECT_EQ(n, 10u);
  // Ten units hold "General", its zero and the first two letters of "Spaced"; the two left over
  // are the terminators.
  EXPECT_EQ(std::u16string(buf, 12), std::u16string(u"General\0Sp\0\0", 12));

  // An unknown section lists nothing and the default is not copied in, yet the buffer still gets
  // both terminators.
  n = GetPrivateProfileStringW(u"Nope", nullptr, u"d", buf, 128, wpath_.c_str());
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[1], 0);
}

TEST_F(Profile, MissingFileGivesDefaults) {
  char16_t buf[16];
  std::u16string missing = W(path_ + ".none");
  EXPECT_EQ(GetPrivateProfileStringW(u"General", u"Name", u"def", buf, 16, missing.c_str()), 3u);
  EXPECT_EQ(std::u16string(buf), u"def");
  EXPECT_EQ(GetPrivateProfileIntW(u"General", u"number", 9, missing.c_str()), 9u);
}

struct IntCase {
  const char* label;
  const char* key;
  // The result type is unsigned, so -5 is expected as 4294967291.
  UINT expected;
};

class ProfileInt : public Profile, public ::testing::WithParamInterface<IntCase> {};

TEST_P(ProfileInt, ParsesLikeWindows) {
  EXPECT_EQ(GetPrivateProfileIntA("General", GetParam().key, 7, path_.c_str()),
            GetParam().expected);
}

// Of these cases only the missing key gives the default 7. A key that exists without a leading
// number gives 0, and "  42xyz" skips the blanks and stops at the x.
INSTANTIATE_TEST_SUITE_P(Table, ProfileInt,
                         ::testing::Values(IntCase{"StopsAtFirstNonDigit", "number", 42},
                                           IntCase{"Negative", "neg", UINT(-5)},
                                           IntCase{"Hexadecimal", "hex", 31},
                                           IntCase{"NotANumber", "bad", 0},
                                           IntCase{"EmptyValue", "Empty", 0},
                                           IntCase{"MissingKey", "none", 7}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(Profile, NarrowFormsCountBytesAndNeverSplitACharacter) {
  ASSERT_TRUE(WritePrivateProfileStringA("Text", "word", "gr\xc3\xbc\xc3\x9f", path_.c_str()));
  char buf[16];
  EXPECT_EQ(GetPrivateProfileStringA("text", "WORD", "", buf, 16, path_.c_str()), 6u);
  EXPECT_STREQ(buf, "gr\xc3\xbc\xc3\x9f");
  // Four bytes would end inside the second character: cut before it.
  EXPECT_EQ(GetPrivateProfileStringA("text", "word", "", buf, 5, path_.c_str()), 4u);
  EXPECT_STREQ(buf, "gr\xc3\xbc");
  // Size 4 leaves three bytes for text, and the third would be half of a two-byte letter, so two
  // are returned. Size 5 above leaves four, which the two ASCII letters and that whole letter fill
  // exactly.
  EXPECT_EQ(GetPrivateProfileStringA("text", "word", "", buf, 4, path_.c_str()), 2u);
  EXPECT_STREQ(buf, "gr");
}

TEST_F(Profile, WritesAddReplaceAndDeleteKeepingTheRest) {
  ASSERT_TRUE(WritePrivateProfileStringW(u"general", u"NAME", u"New", wpath_.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringW(u"Spaced", u"added", u"1", wpath_.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringW(u"Fresh", u"a", u"b", wpath_.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringW(u"General", u"neg", nullptr, wpath_.c_str()));
  // Deleting a key that is not there counts as success.
  ASSERT_TRUE(WritePrivateProfileStringW(u"General", u"absent", nullptr, wpath_.c_str()));

  char16_t buf[64];
  GetPrivateProfileStringW(u"General", u"Name", u"", buf, 64, wpath_.c_str());
  EXPECT_EQ(std::u16string(buf), u"New");
  EXPECT_EQ(GetPrivateProfileIntW(u"Spaced", u"added", 0, wpath_.c_str()), 1u);
  EXPECT_EQ(GetPrivateProfileIntW(u"General", u"neg", 3, wpath_.c_str()), 3u);
  GetPrivateProfileStringW(u"Fresh", u"a", u"", buf, 64, wpath_.c_str());
  EXPECT_EQ(std::u16string(buf), u"b");
  std::string text = ReadText(path_);
  // Searching with rfind from position 0 tests for a prefix. The comment line and the section
  // header stay as they were, while the replaced line takes the caller's spelling of the key.
  EXPECT_EQ(text.rfind("; settings\r\n[General]\r\nNAME=New\r\n", 0), 0u) << text;
  // The sample ends "k = v" with LF alone; after the write the line ends with CR LF.
  EXPECT_NE(text.find("k = v\r\nadded=1\r\n"), std::string::npos) << text;

  // A null key removes the whole section; its neighbour keeps the value added above.
  ASSERT_TRUE(WritePrivateProfileStringW(u"GENERAL", nullptr, nullptr, wpath_.c_str()));
  EXPECT_EQ(GetPrivateProfileStringW(u"General", nullptr, u"", buf, 64, wpath_.c_str()), 0u);
  EXPECT_EQ(GetPrivateProfileIntW(u"Spaced", u"added", 0, wpath_.c_str()), 1u);

  // This path runs through the INI file as if it were a directory, so the folder cannot exist.
  EXPECT_FALSE(WritePrivateProfileStringW(u"S", u"k", u"v", W(path_ + "/nodir/x.ini").c_str()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
}

TEST_F(Profile, Utf16FilesAreReadAndStayUtf16) {
  // The first unit is the byte order mark; in little-endian order it is stored as FF FE, the bytes
  // looked for after the write.
  std::u16string text = u"\uFEFF[Sekti\u00f6n]\r\nkey=w\u00e9rt\r\n";
  std::ofstream(path_, std::ios::binary)
      .write(reinterpret_cast<const char*>(text.data()), std::streamsize(text.size() * 2));
  char16_t buf[16];
  // Case is ignored beyond ASCII too: the capital letter with umlaut finds the small one.
  EXPECT_EQ(GetPrivateProfileStringW(u"SEKTI\u00d6N", u"key", u"", buf, 16, wpath_.c_str()), 4u);
  EXPECT_EQ(std::u16string(buf), u"w\u00e9rt");
  ASSERT_TRUE(WritePrivateProfileStringW(u"Sekti\u00f6n", u"two", u"2", wpath_.c_str()));
  std::string bytes = ReadText(path_);
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(GetPrivateProfileIntW(u"Sekti\u00f6n", u"two", 0, wpath_.c_str()), 2u);
}

// args: the file. Exit code 0 when a value that would take the file past what its
// readers accept is refused with ERROR_FILE_TOO_LARGE and the file is as it was.
TV_CHILD_MAIN(ini_oversize_writer) {
  const std::u16string path = W(args.at(0));
  const std::string before = ReadText(args.at(0));
  const std::u16string big(17 << 20, u'v');
  // Cleared first, so the error tested below cannot be a leftover of an earlier call.
  SetLastError(ERROR_SUCCESS);
  if (WritePrivateProfileStringW(u"General", u"Big", big.c_str(), path.c_str())) return 1;
  if (GetLastError() != ERROR_FILE_TOO_LARGE) return 2;
  // The exit code names the check that failed: 1 for an accepted write, 2 for another error, 3 for
  // a changed file.
  return ReadText(args.at(0)) == before ? 0 : 3;
}

TEST_F(Profile, WritePastTheReadersBoundIsRefusedAndTheFileStaysUsable) {
  ASSERT_EQ(tv::test::WaitChild(tv::test::StartChild("ini_oversize_writer", {path_}),
                                tv::test::kHeavyChildTimeout),
            0);
  EXPECT_EQ(GetPrivateProfileIntW(u"General", u"number", 0, wpath_.c_str()), 42u);
  EXPECT_TRUE(WritePrivateProfileStringW(u"General", u"After", u"1", wpath_.c_str()));
  EXPECT_EQ(GetPrivateProfileIntW(u"General", u"After", 0, wpath_.c_str()), 1u);
}

TEST(ProfileFiles, BareFileNamesLiveInTheWindowsDirectory) {
  ASSERT_TRUE(WritePrivateProfileStringA("S", "k", "v", "tessa.ini"));
  // A name without a directory lands in the Windows folder below the state directory, and the full
  // c:\Windows path reaches the same file.
  EXPECT_NE(ReadText(tv::StateDir() + "/c/Windows/tessa.ini").find("k=v"), std::string::npos);
  char buf[8];
  EXPECT_EQ(GetPrivateProfileStringA("S", "k", "", buf, 8, "c:\\Windows\\tessa.ini"), 1u);
}

}  // namespace
