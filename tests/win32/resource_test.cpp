/*
 * Checks how resources compiled into the test program are looked up by type and by id or name, and
 * which error each kind of miss leaves. A lookup yields a handle, and Bytes turns that handle into
 * the contents so they can be compared with a literal.
 */
#include "win32/resource.h"

#include <gtest/gtest.h>

#include <string>

#include "win32/lasterror.h"
#include "win32/winerror.h"

namespace {

std::string Bytes(HMODULE module, HRSRC res) {
  HGLOBAL data = LoadResource(module, res);
  // The length has to come from here, as the locked pointer carries no terminator to rely on.
  const DWORD size = SizeofResource(module, res);
  const char* p = static_cast<const char*>(LockResource(data));
  return p ? std::string(p, size) : std::string();
}

TEST(Resources, TheProgramFindsItsOwnByIdOrNameInAnyLetterCase) {
  HRSRC text = FindResourceW(nullptr, MAKEINTRESOURCEW(7), u"RT_TESTDATA");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(Bytes(nullptr, text), "first line\r\nsecond\r\n");
  EXPECT_EQ(FindResourceW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(7), u"rt_TestData"), text);
  EXPECT_EQ(FindResourceA(nullptr, MAKEINTRESOURCEA(7), "RT_TESTDATA"), text);

  // An empty resource still has a handle, so a size of 0 alone does not mean the lookup failed.
  HRSRC empty = FindResourceW(nullptr, u"empty", u"RT_TESTDATA");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SizeofResource(nullptr, empty), 0u);
}

TEST(Resources, MissingTypeNameOrModuleAreTold) {
  // Cleared so that the code read below can only come from the failed lookup.
  SetLastError(0);
  EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(8), u"RT_TESTDATA"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_NAME_NOT_FOUND));
  // An integer id never matches a name that spells its digits.
  EXPECT_EQ(FindResourceW(nullptr, u"7", u"RT_TESTDATA"), nullptr);
  // Id 7 exists under RT_TESTDATA, so the type alone is at fault here.
  EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(7), u"RT_OTHER"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_TYPE_NOT_FOUND));
  // The library of this process that registered none.
  EXPECT_EQ(FindResourceW(GetModuleHandleW(u"libtvwin32.so"), MAKEINTRESOURCEW(7), u"RT_TESTDATA"),
            nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_DATA_NOT_FOUND));
  EXPECT_EQ(LoadResource(nullptr, nullptr), nullptr);
  EXPECT_EQ(SizeofResource(nullptr, nullptr), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

}  // namespace
