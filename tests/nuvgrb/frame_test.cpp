/*
 * Checks the behaviour SDK calls have in common: tracing, argument checks, the last-error values,
 * the rule against mixing two API styles on one handle, and the scoped mutex lock. The SdkLog
 * fixture opens the engine with debugger output only and captures what is written, so most tests
 * compare a call's result with its exact records. Small local functions built from the SDK's
 * macros and helpers play the part of exports. The last-error values are shared by the whole
 * process, so tests set them to a known value before relying on them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "../log/log_test_util.h"
#include "AutoLock.h"
#include "NUVGRB_GIS.h"
#include "NUVGRB_common.h"
#include "log/LogEngine.h"
#include "nuvgrb/NUVGRB.h"

NUVGRB_LOG_SOURCE("ProxyFunctions", "NUVGRB3")

namespace {

using logtest::DebugCapture;

// The SDK's engine with the debugger output at level 1 and every severity on,
// so each test sees the records its calls write.
class SdkLog : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(LogCreateEngine(NUVGRB_LOG_HANDLE), 0);
    ASSERT_EQ(LogOpen(NUVGRB_LOG_HANDLE, u"NUVGRB3", nullptr, FALSE, FALSE, 0, 0, 1), 0);
    // Threshold 0 lets TRACE records through, which the Enter, Leave and lock checks need.
    LogSetSeverityThreshold(NUVGRB_LOG_HANDLE, LOG_OUTPUT_IDE, 0);
    capture_.emplace();  // after the open record
  }
  void TearDown() override {
    // Capturing stops before the engine closes, and it must be gone before the next test starts
    // its own.
    capture_.reset();
    LogClose(NUVGRB_LOG_HANDLE);
  }

  // The records written, without the tracer's.
  std::vector<std::u16string> Records() {
    // Compares whole lines, so other TRACE records, such as those of the lock, are kept.
    std::vector<std::u16string> out;
    for (auto& line : capture_->Lines())
      if (line != u"TRACE: 0; Enter" && line != u"TRACE: 0; Leave") out.push_back(line);
    return out;
  }

  // Optional so that capturing can begin in the middle of SetUp and end in the middle of TearDown.
  std::optional<DebugCapture> capture_;
};

// An export shaped as every export of the API is: trace, clear the last error,
// check the arguments in order.
NUVGRB_STATUS SampleExport(hNUVGRB hNUVGRB, uint8_t port, void* pCameraData) {
  // Comes first so that a check that returns early still lies between Enter and Leave.
  LOG_FUNCTION_NAMED("SampleExport");
  NUVGRB_SetCardLastError(NUVGRB_OK);
  NUVGRB_CHECK_HANDLE(hNUVGRB);
  NUVGRB_CHECK_PORT(port);
  NUVGRB_CHECK_POINTER(pCameraData);
  return NUVGRB_OK;
}

struct CheckRow {
  const char* name;
  bool handle;
  uint8_t port;
  bool pointer;
  NUVGRB_STATUS status;
  const char16_t* record;  // nullptr: none
};

class ArgumentChecks : public SdkLog, public testing::WithParamInterface<CheckRow> {};

// Starts from a last error of 99, so the Ok row shows that success really resets it to 0 and does
// not just leave it alone. A failing row must yield the same code as return value and last error,
// with one record.
TEST_P(ArgumentChecks, FirstFailingCheckAnswersFiveWithItsRecord) {
  NUVGRB_GIS gis;
  int data = 0;
  NUVGRB_SetCardLastError(99);
  NUVGRB_STATUS status = SampleExport(GetParam().handle ? &gis : nullptr, GetParam().port,
                                      GetParam().pointer ? &data : nullptr);
  EXPECT_EQ(status, GetParam().status);
  EXPECT_EQ(NUVGRB_CardLastError(), GetParam().status);
  auto records = Records();
  if (GetParam().record) {
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], std::u16string(u"ERROR: 5; ") + GetParam().record);
  } else {
    EXPECT_TRUE(records.empty());
  }
  EXPECT_EQ(capture_->Lines().front(), u"TRACE: 0; Enter");
  EXPECT_EQ(capture_->Lines().back(), u"TRACE: 0; Leave");
}

// HandleCheckedFirst has all three arguments wrong and still expects the handle's record alone,
// which proves the order and the early return. Ports 0 and 1 pass, 2 does not.
INSTANTIATE_TEST_SUITE_P(
    Arguments, ArgumentChecks,
    testing::Values(CheckRow{"Ok", true, 1, true, 0, nullptr},
                    CheckRow{"NullHandle", false, 0, true, 5, u"hNUVGRB is NULL"},
                    CheckRow{"HandleCheckedFirst", false, 7, false, 5, u"hNUVGRB is NULL"},
                    CheckRow{"BadPort", true, 2, true, 5, u"Invalid port"},
                    CheckRow{"NullPointer", true, 0, false, 5, u"pCameraData is NULL"}),
    [](const auto& info) { return std::string(info.param.name); });

// The preparation steps of the two API styles on a PCI Express handle.
bool PrepareEx(NUVGRB_GIS* gis) {
  if (!NUVGRB_MarkPreparedEx(gis)) {
    NUVGRB_LOG_MIXING("NUVGRB_Prepare");
    NUVGRB_Fail(NUVGRB_ERR_NOT_SUPPORTED);
    return false;
  }
  return true;
}

// Only its address matters, as a non-null value different from kPixelInfoEx.
int g_pixelInfo;  // stands for the older preparation's pixel description

bool PrepareOld(NUVGRB_GIS* gis) {
  if (!NUVGRB_IsOldStyleAllowed(gis)) {
    NUVGRB_LOG_MIXING("NUVGRB_Prepare");
    NUVGRB_Fail(NUVGRB_ERR_NOT_SUPPORTED);
    return false;
  }
  // pPixelInfoOld doubles as the style mark: null means not yet prepared, kPixelInfoEx the Ex
  // style, any other pointer the older one. A repeated call keeps the pointer already set.
  if (!gis->pPixelInfoOld) gis->pPixelInfoOld = &g_pixelInfo;
  return true;
}

struct MixRow {
  const char* name;
  bool firstEx;
  bool secondEx;
  bool secondAllowed;
};

class MixingRule : public SdkLog, public testing::WithParamInterface<MixRow> {};

TEST_P(MixingRule, OneStylePerHandle) {
  NUVGRB_GIS gis;
  ASSERT_TRUE(GetParam().firstEx ? PrepareEx(&gis) : PrepareOld(&gis));
  // Clears the value so that the checks below judge the second call alone.
  NUVGRB_SetCardLastError(0);
  bool allowed = GetParam().secondEx ? PrepareEx(&gis) : PrepareOld(&gis);
  EXPECT_EQ(allowed, GetParam().secondAllowed);
  auto records = Records();
  if (allowed) {
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(NUVGRB_CardLastError(), 0u);
  } else {
    EXPECT_EQ(NUVGRB_CardLastError(), 254u);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0],
              u"ERROR: 254; \"NUVGRB_Prepare\" \": Mixing of TessaviewEx and Tessaview calls\" "
              u"is not supported");
  }
  // The state never goes back.
  EXPECT_EQ(gis.pPixelInfoOld == kPixelInfoEx, GetParam().firstEx);
}

// The second call is allowed exactly when both use the same style.
INSTANTIATE_TEST_SUITE_P(Sequences, MixingRule,
                         testing::Values(MixRow{"ExThenEx", true, true, true},
                                         MixRow{"ExThenOld", true, false, false},
                                         MixRow{"OldThenEx", false, true, false},
                                         MixRow{"OldThenOld", false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LastErrors, SharedByEveryThreadAndReadWithoutSideEffects) {
  NUVGRB_SetCardLastError(0);
  std::thread([] {
    NUVGRB_SetCardLastError(13);
    NUVGRB_SetSystemLastError(5);
    NUVGRB_SetDriverLastError(0xC0000001u);
  }).join();
  EXPECT_EQ(NUVGRB_CardLastError(), 13u);
  EXPECT_EQ(NUVGRB_CardLastError(), 13u);
  EXPECT_EQ(NUVGRB_SystemLastError(), 5u);
  EXPECT_EQ(NUVGRB_DriverLastError(), 0xC0000001u);
  NUVGRB_SetCardLastError(0);
  EXPECT_EQ(NUVGRB_SystemLastError(), 5u);  // the three are not reset as a group
}

class AutoLock : public SdkLog {};

// With no mutex there is no wait and so no "succeeded" record: the constructor and the destructor
// write one line each.
TEST_F(AutoLock, NullHandleHoldsNothingAndStillLogsTheUnlock) {
  {
    CAutoLockMutex lock(nullptr);
    EXPECT_FALSE(lock.IsLocked());
  }
  std::vector<std::u16string> expected = {u"TRACE: 0; Lock handle 0000000000000000",
                                          u"TRACE: 0; Handle 0000000000000000 unlocked"};
  EXPECT_EQ(capture_->Lines(), expected);
}

TEST_F(AutoLock, HoldsTheMutexForItsScopeAndNests) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  ASSERT_NE(mutex, nullptr);
  {
    CAutoLockMutex outer(mutex);
    CAutoLockMutex inner(mutex);
    EXPECT_TRUE(outer.IsLocked());
    EXPECT_TRUE(inner.IsLocked());
    // A Win32 mutex can be taken again by its owner, so only another thread can tell whether it is
    // held. A timeout of 0 asks without waiting.
    std::thread([mutex] { EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT); }).join();
  }
  std::thread([mutex] {
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    // The probing thread must give the mutex back, or it would end as its owner and leave it
    // abandoned.
    ReleaseMutex(mutex);
  }).join();
  auto lines = capture_->Lines();
  // Each lock writes three lines: the attempt, the successful wait and the unlock.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_NE(lines[1].find(u"succeeded"), std::u16string::npos);
  CloseHandle(mutex);
}

// A mutex whose owner ended without releasing it is taken over, counted as held
// and given back, so the next user does not wait for ever.
TEST_F(AutoLock, AbandonedMutexIsTakenOverAndGivenBack) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  ASSERT_NE(mutex, nullptr);
  // The thread ends while owning the mutex, which makes it abandoned for the next waiter.
  std::thread([mutex] { ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0); }).join();
  {
    CAutoLockMutex lock(mutex);
    EXPECT_TRUE(lock.IsLocked());
  }
  std::thread([mutex] {
    // The limited wait turns a missing release into a failure after one second, not a hang.
    // WAIT_OBJECT_0 also shows that the abandoned state is over.
    EXPECT_EQ(WaitForSingleObject(mutex, 1000), WAIT_OBJECT_0);
    ReleaseMutex(mutex);
  }).join();
  CloseHandle(mutex);
}

}  // namespace
