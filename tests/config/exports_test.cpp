/*
 * Looks library functions up by ordinal at run time and calls them through typed pointers, so a
 * renumbered or missing export fails here. The fixture loads the module before each test, and the
 * tests then check the looked-up pointers before calling through them.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "nuvgrb/NUVGRB_camera.h"
#include "nuvgrb/NUVGRB_config.h"
#include "tv_test.h"

namespace {

// The library's functions by ordinal, as the viewer imports them; like an
// import, the library stays loaded for the life of the process.
class SdkOrdinals : public testing::Test {
 protected:
  void SetUp() override {
    const std::string path = NUVGRB_LIBRARY_PATH;
    module_ = LoadLibraryW(std::u16string(path.begin(), path.end()).c_str());
    ASSERT_NE(module_, nullptr);
  }
  template <class Fn>
  Fn At(WORD ordinal) {
    // MAKEINTRESOURCEA carries the ordinal in the name argument's low word. The cast is unchecked,
    // so Fn must match the export's real signature.
    return reinterpret_cast<Fn>(GetProcAddress(module_, MAKEINTRESOURCEA(ordinal)));
  }
  HMODULE module_ = nullptr;
};

TEST_F(SdkOrdinals, TapConfigurationFunctions) {
  using Compare = bool (*)(const tagNUVGRB_TapConfig&, const tagNUVGRB_TapConfig&);
  auto equal = At<Compare>(53);
  auto notEqual = At<Compare>(54);
  auto get = At<void (*)(uint32_t, NUVGRB_TapConfig*)>(63);
  auto isPredefined = At<uint32_t (*)(const NUVGRB_TapConfig*)>(64);
  ASSERT_TRUE(equal && notEqual && get && isPredefined);

  NUVGRB_TapConfig a{}, b{};
  get(14, &a);
  EXPECT_EQ(isPredefined(&a), 14u);
  get(13, &b);
  EXPECT_FALSE(equal(a, b));
  EXPECT_TRUE(notEqual(a, b));
  b = a;
  // Channels.Output takes no part in equality, so the changed copy still equals its source.
  b.Channels.Output = 1;
  EXPECT_TRUE(equal(a, b));
}

TEST_F(SdkOrdinals, CameraFileFunctions) {
  auto loadA = At<NUVGRB_STATUS (*)(const char*, NUVGRB_CameraParamsA*)>(66);
  auto loadW = At<NUVGRB_STATUS (*)(const char16_t*, NUVGRB_CameraParamsW*)>(67);
  auto saveA = At<NUVGRB_STATUS (*)(const char*, const NUVGRB_CameraParamsA*)>(71);
  auto saveW = At<NUVGRB_STATUS (*)(const char16_t*, const NUVGRB_CameraParamsW*)>(72);
  ASSERT_TRUE(loadA && loadW && saveA && saveW);

  const std::string path = tv::test::MakeTempDir() + "/o.cxf";
  const std::u16string wide(path.begin(), path.end());
  // The baud rate crosses between both forms: 57600 is saved wide and read narrow, then 19200 goes
  // back the other way, so both must agree on one file format.
  NUVGRB_CameraParamsW w{};
  w.BaudRate = 57600;
  ASSERT_EQ(saveW(wide.c_str(), &w), 0u);
  NUVGRB_CameraParamsA a{};
  ASSERT_EQ(loadA(path.c_str(), &a), 0u);
  EXPECT_EQ(a.BaudRate, 57600u);
  a.BaudRate = 19200;
  ASSERT_EQ(saveA(path.c_str(), &a), 0u);
  ASSERT_EQ(loadW(wide.c_str(), &w), 0u);
  EXPECT_EQ(w.BaudRate, 19200u);
}

}  // namespace
