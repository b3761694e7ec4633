/*
 * Checks the Win32-style message boxes, file dialogs, beeps and string tables when there is no
 * screen. Boxes, file dialogs and beeps end in replaceable sinks: a test installs recorders, calls
 * the Win32-style functions, reads the records, and then sees that the built-in answers have
 * returned. The string test needs no sink; it adds to the shared tables and reads them back by
 * several routes.
 */
#include "ui/dialogs.h"

#include <gtest/gtest.h>

#include <vector>

#include "tv_qt_test.h"
#include "ui/strings.h"

namespace {

struct DefaultCase {
  // Ends up in the test's name, where gtest takes only letters, digits and underscores and wants
  // each name once.
  const char* name;
  UINT type;
  int answer;
};

// Without a screen nothing waits: the box answers the button MB_DEFBUTTONn names,
// and a default beyond the buttons falls back to the first.
const DefaultCase kDefaults[] = {
    {"Ok", MB_OK | MB_ICONEXCLAMATION, IDOK},
    {"YesNoSecond", MB_YESNO | MB_DEFBUTTON2, IDNO},
    {"YesNoCancelThird", MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
    {"RetryCancel", MB_RETRYCANCEL, IDRETRY},
    {"AbortRetryIgnoreSecond", MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, IDRETRY},
    {"OkCancelFourthFallsBack", MB_OKCANCEL | MB_DEFBUTTON4, IDOK},
};

class UiMessageBoxDefault : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(UiMessageBoxDefault, OffscreenAnswersTheDefaultButtonWithoutWaiting) {
  tv::test::QtApp();
  EXPECT_EQ(MessageBoxW(nullptr, u"text", u"caption", GetParam().type), GetParam().answer);
}

INSTANTIATE_TEST_SUITE_P(Types, UiMessageBoxDefault, ::testing::ValuesIn(kDefaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UiDialogs, SinksSeeEveryCallAndAreRestoredAfterTheirScope) {
  tv::test::QtApp();
  std::vector<tv::ui::MessageBoxCall> boxes;
  std::vector<tv::ui::FileDialogCall> files;
  {
    // The lambdas write to vectors declared outside this block, so those outlive the sinks and can
    // be read after the scope has restored the old ones.
    tv::ui::ScopedDialogSinks sinks(
        [&](const tv::ui::MessageBoxCall& c) {
          boxes.push_back(c);
          // Also the answer to the MB_OK box below, which has no Yes button: the sink's result
          // reaches the caller unchanged.
          return IDYES;
        },
        [&](const tv::ui::FileDialogCall& c) -> std::optional<std::u16string> {
          files.push_back(c);
          return u"/tmp/a.cxf";
        });
    EXPECT_EQ(MessageBoxW(nullptr, u"Card busy!", nullptr, MB_YESNO), IDYES);
    // The bytes C3 A4 are UTF-8 for U+00E4; the sink must see them as one UTF-16 character.
    EXPECT_EQ(MessageBoxA(nullptr, "narrow \xc3\xa4", "cap", MB_OK), IDYES);
    auto path = tv::ui::ShowFileDialog({tv::ui::FileDialogKind::Save, nullptr, u"", u"", u"",
                                        u"X|*.cxf||", u"cxf", OFN_OVERWRITEPROMPT});
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, u"/tmp/a.cxf");
  }
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, u"Card busy!");
  EXPECT_EQ(boxes[0].caption, u"Error");  // Windows' caption for a null one
  EXPECT_EQ(boxes[1].text, u"narrow \u00e4");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].defExt, u"cxf");
  // The built-in sinks are back: no screen, so the default button and a cancel.
  EXPECT_EQ(MessageBoxW(nullptr, u"t", u"c", MB_YESNO), IDYES);
  EXPECT_FALSE(
      tv::ui::ShowFileDialog({tv::ui::FileDialogKind::Open, nullptr, {}, {}, {}, {}, {}, 0}));
  EXPECT_EQ(boxes.size(), 2u);
}

TEST(UiDialogs, BeepsReachTheSinkAndAreSilentOffscreenWithout) {
  tv::test::QtApp();
  std::vector<UINT> beeps;
  auto previous = tv::ui::SetBeepSink([&](UINT type) { beeps.push_back(type); });
  EXPECT_TRUE(MessageBeep(0xFFFFFFFFu));
  EXPECT_TRUE(MessageBeep(MB_ICONEXCLAMATION));
  // The recorder refers to the local vector, so it has to be taken out before the test ends.
  tv::ui::SetBeepSink(previous);
  EXPECT_EQ(beeps, (std::vector<UINT>{0xFFFFFFFFu, MB_ICONEXCLAMATION}));
  EXPECT_TRUE(MessageBeep(0xFFFFFFFFu));
  EXPECT_EQ(beeps.size(), 2u);
}

TEST(UiStrings, LoadStringCopiesTruncatesAndPointsAsWindowsDoes) {
  tv::ui::AddStringTable({{49105, u"Camera offline"}, {49106, u"Camera online"}});
  // Adds to the first table and replaces 49106 only; 49105 keeps its text.
  tv::ui::AddStringTable({{49106, u"Camera online!"}});
  EXPECT_EQ(tv::ui::LoadStringText(49105), u"Camera offline");
  EXPECT_EQ(tv::ui::LoadStringText(49106), u"Camera online!");
  EXPECT_EQ(tv::ui::LoadStringText(1), u"");
  EXPECT_EQ(tv::ui::LoadQString(49105), QStringLiteral("Camera offline"));

  WCHAR buf[8] = u"xxxxxxx";
  // The size counts the terminator: 7 leaves room for the 6 letters of "Camera".
  EXPECT_EQ(LoadStringW(nullptr, 49105, buf, 7), 6);
  EXPECT_EQ(std::u16string(buf), u"Camera");
  // An unknown id gives 0 and still ends the buffer, wiping the earlier text.
  EXPECT_EQ(LoadStringW(nullptr, 1, buf, 8), 0);
  EXPECT_EQ(buf[0], 0);
  LPCWSTR direct = nullptr;
  // With size 0 the buffer argument receives a pointer to the stored text instead of a copy. The
  // length, 14 here, comes from the return value, so the string below is built with it and relies
  // on no terminator.
  EXPECT_EQ(LoadStringW(nullptr, 49105, reinterpret_cast<LPWSTR>(&direct), 0), 14);
  ASSERT_NE(direct, nullptr);
  EXPECT_EQ(std::u16string(direct, 14), u"Camera offline");
}

}  // namespace
