/*
 * Checks the decimal separator, the locale setting this layer lets a program change, through the
 * wide and narrow calls. The value is shared by the whole process, so the first test puts the
 * point back, and the second expects to find it there.
 */
#include "win32/locale.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <string>

#include "win32/lasterror.h"
#include "win32/winerror.h"

namespace {

// The returned length includes the terminating null, so a point comes back as 2 and one is taken
// off.
std::u16string Decimal(LCID lcid) {
  char16_t buf[8];
  int n = GetLocaleInfoW(lcid, LOCALE_SDECIMAL, buf, 8);
  return n > 0 ? std::u16string(buf, size_t(n - 1)) : u"<error>";
}

TEST(LocaleInfo, DecimalSeparatorIsPerProcessAndDefaultsToPoint) {
  EXPECT_EQ(Decimal(LOCALE_USER_DEFAULT), u".");
  // With no buffer the call reports the size needed: one character and the null.
  EXPECT_EQ(GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_SDECIMAL, nullptr, 0), 2);
  ASSERT_TRUE(SetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, u","));
  EXPECT_EQ(Decimal(LOCALE_USER_DEFAULT), u",");
  EXPECT_EQ(Decimal(LOCALE_SYSTEM_DEFAULT), u",");
  char narrow[4];
  EXPECT_EQ(GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, narrow, 4), 2);
  EXPECT_STREQ(narrow, ",");
  // The C library's own formatting is untouched.
  char printed[8];
  snprintf(printed, sizeof(printed), "%.1f", 1.5);
  EXPECT_STREQ(printed, "1.5");
  ASSERT_TRUE(SetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, "."));
  EXPECT_EQ(Decimal(LOCALE_USER_DEFAULT), u".");
}

TEST(LocaleInfo, RefusesWhatItDoesNotKeep) {
  char16_t buf[8];
  SetLastError(0);
  EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, 0x0F /* thousands separator */, buf, 8), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FLAGS));
  SetLastError(0);
  EXPECT_EQ(GetLocaleInfoW(0x0407, LOCALE_SDECIMAL, buf, 8), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  SetLastError(0);
  // One character of room cannot hold the separator and its null.
  EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, buf, 1), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_FALSE(SetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, u""));
  EXPECT_FALSE(SetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, u"...."));
  EXPECT_FALSE(SetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, nullptr));
  // None of the three refused values has replaced the point.
  EXPECT_EQ(Decimal(LOCALE_USER_DEFAULT), u".");
}

}  // namespace
