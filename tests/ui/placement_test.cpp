/*
 * Checks that a window placement survives the trip to bytes and back, that it moves, shows and
 * hides a real widget, and that an application profile keeps typed values. The byte form has a
 * fixed size and order, and other sizes are refused. The widget test reads a placement first,
 * because the length filled in there is needed when the same struct is set again.
 */
#include "ui/placement.h"

#include <gtest/gtest.h>

#include "tv_qt_test.h"
#include "ui/profile.h"

namespace {

TEST(UiPlacement, StoredFormIsElevenLittleEndianLongsAndOnlyFortyFourBytesRead) {
  // Three longs, two points of two and a rectangle of four make 11 longs, or 44 bytes. The last
  // one has four different bytes, so a wrong byte order shows.
  WINDOWPLACEMENT wp{44, 0, SW_SHOW, {-1, -1}, {-1, -1}, {10, 20, 310, 0x01020304}};
  auto bytes = tv::ui::PlacementBytes(wp);
  // Length 44, flags 0, SW_SHOW as 5, then the first -1 as four FF bytes.
  const BYTE head[] = {44, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_TRUE(std::equal(std::begin(head), std::end(head), bytes.begin()));
  const BYTE tail[] = {0x04, 0x03, 0x02, 0x01};
  EXPECT_TRUE(std::equal(std::begin(tail), std::end(tail), bytes.end() - 4));

  WINDOWPLACEMENT back{};
  ASSERT_TRUE(tv::ui::PlacementFromBytes(bytes.data(), bytes.size(), &back));
  EXPECT_EQ(back.showCmd, SW_SHOW);
  EXPECT_EQ(back.rcNormalPosition.bottom, 0x01020304);
  EXPECT_EQ(back.ptMinPosition.x, -1);
  WINDOWPLACEMENT untouched{};
  // One byte short and one long too many both fail, and the target keeps its zero length.
  EXPECT_FALSE(tv::ui::PlacementFromBytes(bytes.data(), 43, &untouched));
  EXPECT_FALSE(tv::ui::PlacementFromBytes(bytes.data(), 48, &untouched));
  EXPECT_EQ(untouched.length, 0u);
}

TEST(UiPlacement, SetMovesTheNormalWindowAndShowsByCommandGetReadsItBack) {
  tv::test::QtApp();
  QWidget w;
  w.resize(200, 100);
  WINDOWPLACEMENT wp{};
  ASSERT_TRUE(tv::ui::GetWindowPlacement(&w, &wp));
  EXPECT_EQ(wp.length, sizeof(WINDOWPLACEMENT));
  EXPECT_EQ(wp.showCmd, SW_SHOWNORMAL);  // also while hidden, as on Windows

  // Right and bottom are edges, not sizes: 150 + 320 = 470 and 120 + 240 = 360.
  wp.rcNormalPosition = {150, 120, 150 + 320, 120 + 240};
  wp.showCmd = SW_SHOW;
  ASSERT_TRUE(tv::ui::SetWindowPlacement(&w, &wp));
  EXPECT_TRUE(w.isVisible());
  WINDOWPLACEMENT now{};
  tv::ui::GetWindowPlacement(&w, &now);
  EXPECT_EQ(now.rcNormalPosition.left, 150);
  EXPECT_EQ(now.rcNormalPosition.top, 120);
  EXPECT_EQ(now.rcNormalPosition.right - now.rcNormalPosition.left, 320);
  EXPECT_EQ(now.rcNormalPosition.bottom - now.rcNormalPosition.top, 240);

  wp.showCmd = SW_HIDE;
  ASSERT_TRUE(tv::ui::SetWindowPlacement(&w, &wp));
  EXPECT_FALSE(w.isVisible());
  // The window is hidden at this point, so a call that wrongly accepted length 40 would make it
  // visible.
  wp.length = 40;
  wp.showCmd = SW_SHOW;
  EXPECT_FALSE(tv::ui::SetWindowPlacement(&w, &wp));
  EXPECT_FALSE(w.isVisible());
}

TEST(UiProfile, ValuesLiveUnderTheApplicationKeyAndWrongTypesReadAsMissing) {
  tv::ui::AppProfile profile(u"Zentak", u"Tessaview Express");
  EXPECT_EQ(profile.Root(), u"Software\\Zentak\\Tessaview Express");
  // Nothing is stored yet, so the caller's default comes back.
  EXPECT_EQ(profile.GetProfileInt(u"Log", u"FileOutDetail", 7), 7u);
  EXPECT_FALSE(profile.GetProfileBinary(u"FloatingWindows", u"CMainFrame"));

  ASSERT_TRUE(profile.WriteProfileInt(u"Log", u"FileOutDetail", 5));
  ASSERT_TRUE(profile.WriteProfileString(u"Log", u"LogDir", u"/var/log/x"));
  const BYTE blob[] = {1, 2, 3};
  ASSERT_TRUE(profile.WriteProfileBinary(u"FloatingWindows", u"CMainFrame", blob, 3));
  // Section and entry names match whatever their case.
  EXPECT_EQ(profile.GetProfileInt(u"log", u"fileoutdetail", 0), 5u);
  EXPECT_EQ(profile.GetProfileString(u"Log", u"LogDir"), u"/var/log/x");
  EXPECT_EQ(*profile.GetProfileBinary(u"FloatingWindows", u"CMainFrame"),
            std::vector<BYTE>(blob, blob + 3));
  // The entry exists but holds a string, so the integer read gives its default 9, just as for a
  // missing one.
  EXPECT_EQ(profile.GetProfileInt(u"Log", u"LogDir", 9), 9u);
  EXPECT_EQ(profile.GetProfileString(u"Log", u"FileOutDetail", u"d"), u"d");
  EXPECT_FALSE(profile.GetProfileBinary(u"Log", u"LogDir"));
}

}  // namespace
