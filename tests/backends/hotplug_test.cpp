// Hot plug: the card object lets go of a removed card at once and, when it comes
// back, reopens it under a new handle number with its claims restored.
#include <gmock/gmock.h>

#include <array>

#include "AutoLock.h"
#include "NUVGRB_common.h"
#include "backend_fixture.h"

namespace tvex_backend_test {
namespace {

constexpr uint32_t kTester = 1u << TVEX_ACCESS_TESTER_N;

using HotPlugTest = BackendTest;

// The object let go of the card and waits for its return.
bool CardAway(TVEX_GIS* card) {
  if (card->hDevice != INVALID_HANDLE_VALUE) return false;
  CAutoLockMutex lock(card->hWaitMutex);
  return card->hAddedWait != nullptr;
}

// The card object has reopened the card and armed the removal wait again.
bool CardBack(TVEX_GIS* card, DWORD oldHandle) {
  if (card->hDevice == INVALID_HANDLE_VALUE || card->dwHandle == oldHandle) return false;
  CAutoLockMutex lock(card->hWaitMutex);
  return card->hRemovedWait != nullptr && card->hAddedWait == nullptr;
}

TEST_F(HotPlugTest, RequestsFailAtOnceWhileAwayAndClaimsComeBack) {
  SdkLogCapture log;
  ASSERT_EQ(noexp_TessaviewEx_GetTesterAccess(gis()), NUVGRB_OK);
  const DWORD oldHandle = gis()->dwHandle;

  ASSERT_TRUE(RemoveCard());
  ASSERT_TRUE(tv::test::WaitFor([&] { return CardAway(gis()); }));
  EXPECT_TRUE(tv::test::WaitFor([&] { return log.Has(u"NOTICE: 0; OnCardStopped Leave"); }));
  UINT64 value = 99;
  const NUVGRB_STATUS status = noexp_TessaviewEx_ReadConf(gis(), 0, 0, &value);
  EXPECT_THAT(status, ::testing::AnyOf(NUVGRB_ERR_ACCESS_DENIED, NUVGRB_ERR_FAILED));
  EXPECT_EQ(value, 99u);
  EXPECT_TRUE(log.Has(u"DeviceIoControl(0xCE312008) failed."));
  // The object keeps its claim while the card is away.
  EXPECT_EQ(gis()->nTesterOpen, 1);
  EXPECT_EQ(gis()->AccessMask(), kTester);

  ASSERT_TRUE(InsertCard());
  ASSERT_TRUE(tv::test::WaitFor([&] { return CardBack(gis(), oldHandle); }));
  EXPECT_TRUE(tv::test::WaitFor([&] { return log.Has(u"NOTICE: 0; OnCardStarted Leave"); }));
  EXPECT_EQ(DriverMask(gis()), kTester);
  EXPECT_EQ(noexp_TessaviewEx_ReadConf(gis(), 0, 0, &value), NUVGRB_OK);

  // And the cycle repeats.
  const DWORD secondHandle = gis()->dwHandle;
  ASSERT_TRUE(RemoveCard());
  ASSERT_TRUE(tv::test::WaitFor([&] { return CardAway(gis()); }));
  ASSERT_TRUE(InsertCard());
  ASSERT_TRUE(tv::test::WaitFor([&] { return CardBack(gis(), secondHandle); }));
  EXPECT_EQ(DriverMask(gis()), kTester);
}

TEST_F(HotPlugTest, ClaimTakenByAnotherHandleMeanwhileIsGivenUpAndLogged) {
  SdkLogCapture log;
  ASSERT_EQ(noexp_TessaviewEx_GetTesterAccess(gis()), NUVGRB_OK);
  const DWORD oldHandle = gis()->dwHandle;
  ASSERT_TRUE(RemoveCard());
  ASSERT_TRUE(tv::test::WaitFor([&] { return CardAway(gis()); }));
  CardPtr other;
  {
    // The restore claims under the card mutex: holding it lets another handle
    // take the bit first.
    CAutoLockMutex hold(gis()->hMutex);
    ASSERT_TRUE(InsertCard());
    other.reset(OpenCardObject());
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(noexp_TessaviewEx_GetTesterAccess(other.get()), NUVGRB_OK);
  }

  ASSERT_TRUE(tv::test::WaitFor([&] { return CardBack(gis(), oldHandle); }));
  EXPECT_TRUE(
      log.Has(u"ERROR: 13; Access bit 31 was taken by another handle while the card was away"));
  EXPECT_EQ(gis()->nTesterOpen, 0);
  EXPECT_EQ(gis()->AccessMask(), 0u);
  EXPECT_EQ(DriverMask(gis()), 0u);
  EXPECT_EQ(DriverMask(other.get()), kTester);
  UINT64 value = 0;
  EXPECT_EQ(noexp_TessaviewEx_ReadConf(gis(), 0, 0, &value), NUVGRB_ERR_NO_ACCESS);
}

// The three last errors.
std::array<uint32_t, 3> LastErrors() {
  return {NUVGRB_GetCardLastError(), NUVGRB_GetSystemLastError(), NUVGRB_GetDriverLastError()};
}
void SetLastErrors(uint32_t value) {
  NUVGRB_SetCardLastError(value);
  NUVGRB_SetSystemLastError(value);
  NUVGRB_SetDriverLastError(value);
}

// What the object does on its own while the card goes and comes back (letting go
// of it, reopening it, giving up a claim another handle took) fails requests, yet
// leaves the last errors as the application's calls left them: a call the
// application makes meanwhile answers its own outcome.
TEST_F(HotPlugTest, ItsOwnFailuresAreNotTheApplicationsLastErrors) {
  SdkLogCapture log;
  ASSERT_EQ(noexp_TessaviewEx_GetTesterAccess(gis()), NUVGRB_OK);
  const DWORD oldHandle = gis()->dwHandle;
  constexpr uint32_t kMark = 777;
  SetLastErrors(kMark);
  ASSERT_TRUE(RemoveCard());
  ASSERT_TRUE(tv::test::WaitFor([&] { return log.Has(u"NOTICE: 0; OnCardStopped Leave"); }));
  EXPECT_THAT(LastErrors(), ::testing::Each(kMark));

  CardPtr other;
  {
    // As in the test above: another handle takes the bit before the restore.
    CAutoLockMutex hold(gis()->hMutex);
    ASSERT_TRUE(InsertCard());
    other.reset(OpenCardObject());
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(noexp_TessaviewEx_GetTesterAccess(other.get()), NUVGRB_OK);
    SetLastErrors(kMark);
  }
  ASSERT_TRUE(tv::test::WaitFor([&] { return CardBack(gis(), oldHandle); }));
  ASSERT_TRUE(tv::test::WaitFor([&] { return log.Has(u"NOTICE: 0; OnCardStarted Leave"); }));
  EXPECT_TRUE(log.Has(u"ERROR: 13; Access bit 31 was taken by another handle"));
  EXPECT_THAT(LastErrors(), ::testing::Each(kMark));
}

struct PulledRow {
  const char* name;
  bool pushedBack;  // put back at once, else left out until the test inserts it
};

class PulledWhileOpening : public BackendTest, public ::testing::WithParamInterface<PulledRow> {};

// The driver pulses the removal to the waiters of that moment. A card pulled after
// the object opened it and before the removal wait counted itself is found all
// the same: a card back already is opened again, else the opening fails.
TEST_P(PulledWhileOpening, IsNoticed) {
  CloseCardObject();
  bool pulled = false;
  CardPtr opened;
  {
    SdkLogHook hook({u",TVEX_GIS::OpenCard,", u"MSG=Leave"},
                    [&] { pulled = RemoveCard() && (!GetParam().pushedBack || InsertCard()); });
    opened.reset(OpenCardObject());
    ASSERT_TRUE(hook.done());
  }
  ASSERT_TRUE(pulled);
  if (!GetParam().pushedBack) {
    EXPECT_EQ(opened, nullptr);
    EXPECT_NE(NUVGRB_GetCardLastError(), NUVGRB_OK);
    ASSERT_TRUE(InsertCard());
    opened.reset(OpenCardObject());
  }
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(noexp_TessaviewEx_GetTesterAccess(opened.get()), NUVGRB_OK);
  EXPECT_EQ(DriverMask(opened.get()), kTester);

  // The object waits for the next removal as usual.
  const DWORD handle = opened->dwHandle;
  ASSERT_TRUE(RemoveCard());
  ASSERT_TRUE(tv::test::WaitFor([&] { return CardAway(opened.get()); }));
  ASSERT_TRUE(InsertCard());
  ASSERT_TRUE(tv::test::WaitFor([&] { return CardBack(opened.get(), handle); }));
  EXPECT_EQ(DriverMask(opened.get()), kTester);
}

INSTANTIATE_TEST_SUITE_P(Cases, PulledWhileOpening,
                         ::testing::Values(PulledRow{"LeftOut", false},
                                           PulledRow{"PushedBackAtOnce", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct CloseRow {
  const char* name;
  bool reinsertFirst;  // close after the card came back, else while it is away
};

class CloseDuringHotPlug : public BackendTest, public ::testing::WithParamInterface<CloseRow> {};

// Closing right after a removal or an arrival meets a hot-plug callback that may
// still run: the object waits for it before it closes the card and goes.
TEST_P(CloseDuringHotPlug, WaitsForTheCallbackAndLeavesNothingBehind) {
  ASSERT_TRUE(RemoveCard());
  if (GetParam().reinsertFirst) {
    ASSERT_TRUE(tv::test::WaitFor([&] { return CardAway(gis()); }));
    ASSERT_TRUE(InsertCard());
  }
  CloseCardObject();
  if (!GetParam().reinsertFirst) {
    ASSERT_TRUE(InsertCard());
  }
  EXPECT_TRUE(tv::test::WaitFor([&] { return host().ConnectionCount() == 0; }));
  // A new object opens normally afterwards.
  Reopen();
  ASSERT_NE(gis(), nullptr);
  EXPECT_EQ(noexp_TessaviewEx_GetTesterAccess(gis()), NUVGRB_OK);
}

INSTANTIATE_TEST_SUITE_P(Moments, CloseDuringHotPlug,
                         ::testing::Values(CloseRow{"WhileAway", false},
                                           CloseRow{"WhileComingBack", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tvex_backend_test
