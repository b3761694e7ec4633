// The viewer offscreen: the string table, private HOME and application-data
// folders (channel files, dumps), recorded message boxes and file dialogs, and a
// device host in this process for the tests that need a card.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../api/api_fixture.h"
#include "MainFrm.h"
#include "StringTable.h"
#include "tv_qt_test.h"
#include "ui/dialogs.h"
#include "ui/profile.h"
#include "win32/registry.h"

namespace viewertest {

// A member of a packed record by value: gtest binds references to what it compares.
template <typename T>
T Packed(T v) {
  return v;
}

// The names of the stored placements: the seven tool windows and the frame.
inline constexpr const char16_t* kWindowClasses[] = {
    u"CCaptureSettingsDlg", u"CCameraParamsDlg", u"CCCControlDlg",  u"CRGBControlDlg",
    u"CStatisticsDlg",      u"CTerminalDlg",     u"CCardTesterDlg", u"CMainFrame"};

// Removes the capture settings ("Settings" and its three records) from the profile.
inline void ForgetCaptureSettings() {
  HKEY root = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Zentak\\Tessaview Express", 0, KEY_ALL_ACCESS,
                    &root) != ERROR_SUCCESS)
    return;
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, u"Settings", 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
    for (const char16_t* sub : {u"SingleFrame", u"MultipleFrame", u"AVI"}) RegDeleteKeyW(key, sub);
    RegCloseKey(key);
    RegDeleteKeyW(root, u"Settings");
  }
  RegCloseKey(root);
}

class ViewerTest : public ::testing::Test {
 protected:
  // Before any widget a derived fixture holds.
  ViewerTest() { tv::test::QtApp(); }
  void SetUp() override {
    viewer::RegisterStrings();
    std::string home = tv::test::MakeTempDir("home");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    dataDir_ = home + "/data";
    sinks_ = std::make_unique<tv::ui::ScopedDialogSinks>(
        [this](const tv::ui::MessageBoxCall& c) {
          messages_.push_back(c.text);
          captions_.push_back(c.caption);
          return answer_ ? answer_ : tv::ui::DefaultButton(c.type);
        },
        [this](const tv::ui::FileDialogCall&) { return nextFile_; });
    // The profile lives in this process's registry: start each test without one.
    for (const char16_t* name : kWindowClasses) {
      HKEY key = nullptr;
      if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Zentak\\Tessaview Express\\FloatingWindows",
                        0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
        RegDeleteValueW(key, name);
        RegCloseKey(key);
      }
    }
  }
  void TearDown() override {
    frame_.reset();
    host_.Stop();
  }

  // Creates the frame as the application does; the test fails when creation does.
  CMainFrame& Open(viewer::PendingCardChoice* pending = nullptr) {
    frame_ = std::make_unique<CMainFrame>();
    EXPECT_TRUE(frame_->OnCreate(pending));
    return *frame_;
  }
  // Closes the frame the way the user does (the shut-down order), then destroys it.
  void Close() {
    frame_->close();
    frame_.reset();
  }

  bool Saw(const std::u16string& text) const {
    for (const auto& m : messages_)
      if (m.find(text) != std::u16string::npos) return true;
    return false;
  }

  apitest::CardHost host_;
  std::unique_ptr<CMainFrame> frame_;
  std::vector<std::u16string> messages_;
  std::vector<std::u16string> captions_;  // the title of each message box, in order
  // The button every message box answers; 0: its default button.
  int answer_ = 0;
  std::optional<std::u16string> nextFile_;
  std::string dataDir_;
  std::unique_ptr<tv::ui::ScopedDialogSinks> sinks_;
};

}  // namespace viewertest
