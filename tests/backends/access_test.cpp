// Access claims of the card object: counts, the access word the driver holds,
// and two handles or two processes contending for one bit.
#include <gmock/gmock.h>

#include <string>

#include "NUVGRB_common.h"
#include "backend_fixture.h"

namespace tvex_backend_test {
namespace {

constexpr uint32_t kTester = 1u << TVEX_ACCESS_TESTER_N;

using AccessTest = BackendTest;

TEST_F(AccessTest, TesterClaimsCountAndOnlyTheFirstAndLastReachTheDriver) {
  SdkLogCapture log;
  EXPECT_EQ(noexp_TessaviewEx_GetTesterAccess(gis()), NUVGRB_OK);
  EXPECT_EQ(DriverMask(gis()), kTester);
  EXPECT_EQ(noexp_TessaviewEx_GetTesterAccess(gis()), NUVGRB_OK);
  EXPECT_EQ(log.Count(u"TRACE: 0; Tester channel already opened"), 1u);
  EXPECT_EQ(gis()->nTesterOpen, 2);
  EXPECT_EQ(noexp_TessaviewEx_ReleaseTesterAccess(gis()), NUVGRB_OK);
  EXPECT_EQ(DriverMask(gis()), kTester);
  EXPECT_EQ(noexp_TessaviewEx_ReleaseTesterAccess(gis()), NUVGRB_OK);
  EXPECT_EQ(DriverMask(gis()), 0u);
  EXPECT_EQ(gis()->dwAccessMask, 0u);
  EXPECT_EQ(noexp_TessaviewEx_ReleaseTesterAccess(gis()), NUVGRB_ERR_NO_ACCESS);
  EXPECT_EQ(NUVGRB_GetCardLastError(), NUVGRB_ERR_NO_ACCESS);
}

TEST_F(AccessTest, NullCardAnswersFive) {
  EXPECT_EQ(noexp_TessaviewEx_GetTesterAccess(nullptr), NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(noexp_TessaviewEx_ReleaseTesterAccess(nullptr), NUVGRB_ERR_INVALID_PARAMETER);
}

TEST_F(AccessTest, SecondHandleIsRefusedUntilTheFirstCloses) {
  CardPtr other(OpenCardObject());
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(noexp_TessaviewEx_GetTesterAccess(gis()), NUVGRB_OK);
  EXPECT_EQ(noexp_TessaviewEx_GetTesterAccess(other.get()), NUVGRB_ERR_ACCESS_DENIED);
  EXPECT_EQ(NUVGRB_GetDriverLastError(), uint32_t(NuvGrbErr_AccessFlagBusy));
  EXPECT_EQ(other->nTesterOpen, 0);
  EXPECT_EQ(other->dwAccessMask, 0u);
  // Closing sends the empty word before the device goes.
  CloseCardObject();
  EXPECT_EQ(noexp_TessaviewEx_GetTesterAccess(other.get()), NUVGRB_OK);
  EXPECT_EQ(DriverMask(other.get()), kTester);
}

// ---- two processes ----

// Claims the tester bit on card 0, reports the status through the exit code of
// "claimed" (an event set once the claim was made) and holds it until "release"
// is set (then closes the card) or the process is killed.
TV_CHILD_MAIN(hold_tester) {
  HANDLE claimed = CreateEventW(nullptr, TRUE, FALSE, u"Local\\tvex_test_claimed");
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, u"Local\\tvex_test_release");
  TVEX_GIS* card = OpenCardObject();
  if (card == nullptr) return 2;
  const NUVGRB_STATUS status = noexp_TessaviewEx_GetTesterAccess(card);
  SetEvent(claimed);
  if (status != NUVGRB_OK) return 3;
  WaitForSingleObject(release, 30000);
  TessaviewEx_Done(card);
  CloseHandle(claimed);
  CloseHandle(release);
  return 0;
}

struct ContendRow {
  const char* name;
  bool kill;  // the winner is killed instead of closing its card
};

class TwoProcesses : public BackendTest, public ::testing::WithParamInterface<ContendRow> {};

TEST_P(TwoProcesses, LoserGetsThirteenAndWinsOnceTheWinnerIsGone) {
  HANDLE claimed = CreateEventW(nullptr, TRUE, FALSE, u"Local\\tvex_test_claimed");
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, u"Local\\tvex_test_release");
  const pid_t child = tv::test::StartChild("hold_tester");
  ASSERT_GT(child, 0);
  ASSERT_EQ(WaitForSingleObject(claimed, 20000), WAIT_OBJECT_0);

  EXPECT_EQ(noexp_TessaviewEx_GetTesterAccess(gis()), NUVGRB_ERR_ACCESS_DENIED);
  EXPECT_EQ(gis()->nTesterOpen, 0);

  if (GetParam().kill) {
    tv::test::KillChild(child);
  } else {
    SetEvent(release);
    EXPECT_EQ(tv::test::WaitChild(child), 0);
  }
  // The winner's bits are freed when its device handle goes, which the host sees
  // a moment after the process is gone.
  EXPECT_TRUE(tv::test::WaitFor(
      [&] { return noexp_TessaviewEx_GetTesterAccess(gis()) == NUVGRB_OK; }));
  EXPECT_EQ(DriverMask(gis()), kTester);
  CloseHandle(claimed);
  CloseHandle(release);
}

INSTANTIATE_TEST_SUITE_P(Winner, TwoProcesses,
                         ::testing::Values(ContendRow{"Closes", false}, ContendRow{"Killed", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tvex_backend_test
