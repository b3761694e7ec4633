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
  EXPECT_EQ(gis()->AccessMask(), 0u);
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
  EXPECT_EQ(other->AccessMask(), 0u);
  // Closing sends the empty word before the device goes.
  CloseCardObject();
  EXPECT_EQ(noexp_TessaviewEx_GetTesterAccess(other.get()), NUVGRB_OK);
  EXPECT_EQ(DriverMask(other.get()), kTester);
}

TEST_F(AccessTest, ClosingGivesEveryBitBackBeforeTheDeviceGoes) {
  ASSERT_EQ(noexp_TessaviewEx_GetTesterAccess(gis()), NUVGRB_OK);
  ASSERT_EQ(TessaviewEx_GetDMAAccess(gis(), 0), NUVGRB_OK);
  ASSERT_EQ(TessaviewEx_UART_Init(gis(), 1), NUVGRB_OK);
  const uint32_t all = kTester | (1u << TVEX_ACCESS_DMA_0_N) | (1u << TVEX_ACCESS_UART_1_N);
  EXPECT_EQ(DriverMask(gis()), all);
  CardPtr other(OpenCardObject());
  ASSERT_NE(other, nullptr);
  CloseCardObject();
  EXPECT_EQ(noexp_TessaviewEx_GetTesterAccess(other.get()), NUVGRB_OK);
  EXPECT_EQ(TessaviewEx_GetDMAAccess(other.get(), 0), NUVGRB_OK);
  EXPECT_EQ(TessaviewEx_UART_Init(other.get(), 1), NUVGRB_OK);
  EXPECT_EQ(DriverMask(other.get()), all);
}

// ---- two processes ----

// One kind of claim: the tester bit, or a port's DMA or UART bit.
struct Claim {
  const char* name;
  int kind;  // 0 tester, 1 DMA, 2 UART
  BYTE port;
  NUVGRB_STATUS loser;  // what the second claimant is answered
  uint32_t bit;
};

NUVGRB_STATUS TakeClaim(TVEX_GIS* card, int kind, BYTE port) {
  switch (kind) {
    case 1:
      return TessaviewEx_GetDMAAccess(card, port);
    case 2:
      return TessaviewEx_UART_Init(card, port);
    default:
      return noexp_TessaviewEx_GetTesterAccess(card);
  }
}

// Takes the claim named by its arguments (kind, port) on card 0, sets "claimed"
// once it is made and holds it until "release" is set (then closes the card) or
// the process is killed.
TV_CHILD_MAIN(hold_claim) {
  HANDLE claimed = CreateEventW(nullptr, TRUE, FALSE, u"Local\\tvex_test_claimed");
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, u"Local\\tvex_test_release");
  TVEX_GIS* card = OpenCardObject();
  if (card == nullptr || args.size() != 2) return 2;
  const NUVGRB_STATUS status = TakeClaim(card, std::stoi(args[0]), BYTE(std::stoi(args[1])));
  SetEvent(claimed);
  if (status != NUVGRB_OK) return 3;
  WaitForSingleObject(release, 30000);
  TessaviewEx_Done(card);
  CloseHandle(claimed);
  CloseHandle(release);
  return 0;
}

struct ContendRow {
  Claim claim;
  bool kill;  // the winner is killed instead of closing its card
};

class TwoProcesses : public BackendTest, public ::testing::WithParamInterface<ContendRow> {};

TEST_P(TwoProcesses, LoserIsRefusedAndWinsOnceTheWinnerIsGone) {
  const Claim& claim = GetParam().claim;
  HANDLE claimed = CreateEventW(nullptr, TRUE, FALSE, u"Local\\tvex_test_claimed");
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, u"Local\\tvex_test_release");
  const pid_t child = tv::test::StartChild(
      "hold_claim", {std::to_string(claim.kind), std::to_string(int(claim.port))});
  ASSERT_GT(child, 0);
  ASSERT_EQ(WaitForSingleObject(claimed, 20000), WAIT_OBJECT_0);

  EXPECT_EQ(TakeClaim(gis(), claim.kind, claim.port), claim.loser);
  EXPECT_EQ(gis()->AccessMask(), 0u);
  EXPECT_EQ(DriverMask(gis()), 0u);

  if (GetParam().kill) {
    tv::test::KillChild(child);
  } else {
    SetEvent(release);
    EXPECT_EQ(tv::test::WaitChild(child), 0);
  }
  // The winner's bits are freed when its device handle goes, which the host sees
  // a moment after the process is gone.
  EXPECT_TRUE(tv::test::WaitFor([&] { return TakeClaim(gis(), claim.kind, claim.port) == 0; }));
  EXPECT_EQ(DriverMask(gis()), claim.bit);
  CloseHandle(claimed);
  CloseHandle(release);
}

const Claim kClaims[] = {
    {"Tester", 0, 0, NUVGRB_ERR_ACCESS_DENIED, 1u << TVEX_ACCESS_TESTER_N},
    {"Dma0", 1, 0, NUVGRB_ERR_ACCESS_DENIED, 1u << TVEX_ACCESS_DMA_0_N},
    {"Dma1", 1, 1, NUVGRB_ERR_ACCESS_DENIED, 1u << TVEX_ACCESS_DMA_1_N},
    // A refused serial line answers 3: its closing flush finds the port not open.
    {"Uart0", 2, 0, NUVGRB_ERR_NO_ACCESS, 1u << TVEX_ACCESS_UART_0_N},
    {"Uart1", 2, 1, NUVGRB_ERR_NO_ACCESS, 1u << TVEX_ACCESS_UART_1_N},
};

std::vector<ContendRow> ContendRows() {
  std::vector<ContendRow> rows;
  for (const Claim& claim : kClaims)
    for (bool kill : {false, true}) rows.push_back({claim, kill});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Claims, TwoProcesses, ::testing::ValuesIn(ContendRows()),
                         [](const auto& info) {
                           return std::string(info.param.claim.name) +
                                  (info.param.kill ? "WinnerKilled" : "WinnerCloses");
                         });

}  // namespace
}  // namespace tvex_backend_test
