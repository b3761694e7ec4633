/*
 * Checks where text given to OutputDebugStringA and OutputDebugStringW goes: to a scoped capture's
 * callback as UTF-16, or to the file or standard error that TESSAVIEW_DEBUG_OUTPUT selects. A
 * capture works for as long as its object lives. The fixture clears the variable before and after
 * each test, because the environment is shared by the whole process.
 */
#include "win32/debug.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tv_test.h"

namespace {

class DebugOutput : public testing::Test {
 protected:
  void SetUp() override { unsetenv("TESSAVIEW_DEBUG_OUTPUT"); }
  void TearDown() override { unsetenv("TESSAVIEW_DEBUG_OUTPUT"); }
};

TEST_F(DebugOutput, CaptureReceivesBothWidthsAsUtf16) {
  std::vector<std::u16string> seen;
  {
    tv::win32::ScopedDebugOutputCapture capture(
        [&](const std::u16string& text) { seen.push_back(text); });
    OutputDebugStringA("narrow \xc3\xa9\n");
    OutputDebugStringW(u"wide \u20ac\n");
    // A null text must not reach the callback: the list below holds two entries, not three.
    OutputDebugStringW(nullptr);
  }
  OutputDebugStringA("after the capture ended\n");
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"narrow \u00e9\n", u"wide \u20ac\n"}));
}

TEST_F(DebugOutput, CaptureMayItselfWriteDebugOutput) {
  std::vector<std::u16string> seen;
  tv::win32::ScopedDebugOutputCapture capture([&](const std::u16string& text) {
    seen.push_back(text);
    // The comparison ends the recursion, since "inner" writes nothing more. A non-recursive lock
    // held around the callback would hang here.
    if (text == u"outer") OutputDebugStringW(u"inner");
  });
  OutputDebugStringW(u"outer");
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"outer", u"inner"}));
}

TEST_F(DebugOutput, ConcurrentWritersDeliverWholeTexts) {
  std::mutex m;
  std::vector<std::u16string> seen;
  tv::win32::ScopedDebugOutputCapture capture([&](const std::u16string& text) {
    // The callback can run on several writer threads at once, so the vector needs this lock.
    std::lock_guard<std::mutex> hold(m);
    seen.push_back(text);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) OutputDebugStringA(("thread " + std::to_string(t)).c_str());
    });
  for (auto& th : threads) th.join();
  ASSERT_EQ(seen.size(), 400u);
  for (const auto& s : seen) EXPECT_EQ(s.substr(0, 7), u"thread ");
}

TEST_F(DebugOutput, FileSettingAppendsToTheFile) {
  std::string path = tv::test::MakeTempDir("dbg") + "/debug.log";
  setenv("TESSAVIEW_DEBUG_OUTPUT", ("file:" + path).c_str(), 1);
  OutputDebugStringA("one\n");
  OutputDebugStringW(u"two \u00e9\n");
  // Read straight after the calls: the text must be in the file by the time they return.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "one\ntwo \xc3\xa9\n");
}

TEST_F(DebugOutput, StderrSettingWritesToStandardError) {
  setenv("TESSAVIEW_DEBUG_OUTPUT", "stderr", 1);
  testing::internal::CaptureStderr();
  OutputDebugStringW(u"to stderr\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr\n");
}

TEST_F(DebugOutput, UnsetGoesNowhere) {
  testing::internal::CaptureStderr();
  OutputDebugStringA("nowhere\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
