// CC lines, pulse generator, versions and camera status of the PCI Express
// back-end against the driver and the card model.
#include <cstring>
#include <string>

#include "NUVGRB_common.h"
#include "serial_fixture.h"

namespace serial_test {
namespace {

using PulseBackendTest = SerialTest;

TEST_F(PulseBackendTest, CcSourcesReachTheCardAndReadBack) {
  // Four different sources, all below 16, so a swapped pair would show and the card's 4-bit limit
  // does not alter them.
  const NUVGRB_CCStrobes sources = {{1, 2, 5, 7}};
  ASSERT_EQ(TessaviewEx_SetCCState(gis(), 1, &sources), NUVGRB_OK);
  NUVGRB_CCStrobes got = {};
  ASSERT_EQ(TessaviewEx_GetCCState(gis(), 1, &got), NUVGRB_OK);
  EXPECT_EQ(0, memcmp(&got, &sources, sizeof got));
  EXPECT_TRUE(card().CcLevel(1, 1)) << "CC1 of port 1 is held high";
  EXPECT_FALSE(card().CcLevel(0, 1)) << "port 0 untouched";
  const SavedCopies saved = gis()->Saved(1);
  ASSERT_TRUE(saved.ccState.has_value());
  EXPECT_EQ(0, memcmp(&*saved.ccState, &sources, sizeof sources));

  // The card keeps 4 bits of each source.
  const NUVGRB_CCStrobes wide = {{17, 0, 0, 0}};
  // 17 is binary 10001; keeping the low 4 bits drops the 16, so the call still succeeds and
  // Strobe[0] reads back 1.
  ASSERT_EQ(TessaviewEx_SetCCState(gis(), 1, &wide), NUVGRB_OK);
  ASSERT_EQ(TessaviewEx_GetCCState(gis(), 1, &got), NUVGRB_OK);
  EXPECT_EQ(got.Strobe[0], 1u);
}

TEST_F(PulseBackendTest, PortAboveOneIsRefusedAndSavesNothing) {
  const NUVGRB_CCStrobes sources = {{1, 1, 1, 1}};
  const NUVGRB_PulseGenerator pg = {1, 0, 2, 3, 4, 5, 6, 7};
  NUVGRB_PulseGenerator out = {};
  NUVGRB_CCStrobes got = {};
  BYTE online = 0;
  // Port 2 is the first index past the two ports, 0 and 1, so every call here must fail on the
  // port number.
  EXPECT_EQ(TessaviewEx_SetCCState(gis(), 2, &sources), NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(TessaviewEx_GetCCState(gis(), 2, &got), NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(TessaviewEx_SetCCPulseGenerator(gis(), 2, &pg), NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(TessaviewEx_GetCCPulseGenerator(gis(), 2, &out), NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(TessaviewEx_StartPulseGenereator(gis(), 2, 1), NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(TessaviewEx_GetCameraStatus(gis(), 2, &online), NUVGRB_ERR_INVALID_PARAMETER);
  // A refused port must be caught before anything is saved. A request that fails later does leave
  // its copy behind, as the test with the stopped card shows.
  for (BYTE port = 0; port < 2; ++port) {
    EXPECT_FALSE(gis()->Saved(port).ccState.has_value());
    EXPECT_FALSE(gis()->Saved(port).pulseGenerator.has_value());
  }
}

TEST_F(PulseBackendTest, PulseGeneratorRoundTripKeepsThePadByte) {
  const NUVGRB_PulseGenerator pg = {1, 0, 20, 3, 5, 10, 2, 4};
  ASSERT_EQ(TessaviewEx_SetCCPulseGenerator(gis(), 0, &pg), NUVGRB_OK);
  NUVGRB_PulseGenerator got;
  // Gives every byte a known value. Pad goes in as 0, so finding 0xAB afterwards shows that the
  // getter skips that byte instead of clearing it or copying the record whole.
  memset(&got, 0xAB, sizeof got);
  ASSERT_EQ(TessaviewEx_GetCCPulseGenerator(gis(), 0, &got), NUVGRB_OK);
  EXPECT_EQ(got.PulseLimited, 1);
  EXPECT_EQ(got.Pad, 0xAB);
  EXPECT_EQ(got.PulseCount, 20);
  EXPECT_EQ(got.PulseGranularity, 3);
  EXPECT_EQ(got.MasterWidth, 5);
  EXPECT_EQ(got.MasterPeriod, 10);
  EXPECT_EQ(got.SlaveWidth, 2);
  EXPECT_EQ(got.SlaveDelay, 4);
  EXPECT_EQ(TessaviewEx_StartPulseGenereator(gis(), 0, 1), NUVGRB_OK);
  EXPECT_EQ(TessaviewEx_StartPulseGenereator(gis(), 0, 0), NUVGRB_OK);

  // The card takes bit 0 of the mode: 2 runs continuously.
  const NUVGRB_PulseGenerator two = {2, 0, 20, 3, 5, 10, 2, 4};
  // 2 is binary 10, so bit 0 is clear. The earlier read left a 1 in PulseLimited, so the 0 must
  // come from this read.
  ASSERT_EQ(TessaviewEx_SetCCPulseGenerator(gis(), 0, &two), NUVGRB_OK);
  ASSERT_EQ(TessaviewEx_GetCCPulseGenerator(gis(), 0, &got), NUVGRB_OK);
  EXPECT_EQ(got.PulseLimited, 0);
}

TEST_F(PulseBackendTest, SetCallsSaveTheirRecordEvenWhenTheRequestFails) {
  const NUVGRB_CCStrobes sources = {{4, 0, 0, 1}};
  const NUVGRB_PulseGenerator pg = {0, 0, 1, 1, 2, 9, 1, 1};
  // The event stays set across both calls, so each request fails although its port and record are
  // valid.
  SetEvent(gis()->hCardStopped);
  EXPECT_EQ(TessaviewEx_SetCCState(gis(), 0, &sources), NUVGRB_ERR_FAILED);
  EXPECT_EQ(TessaviewEx_SetCCPulseGenerator(gis(), 0, &pg), NUVGRB_ERR_FAILED);
  ResetEvent(gis()->hCardStopped);
  // What the card is to get when it comes back.
  const SavedCopies saved = gis()->Saved(0);
  ASSERT_TRUE(saved.ccState.has_value());
  ASSERT_TRUE(saved.pulseGenerator.has_value());
  EXPECT_EQ(0, memcmp(&*saved.ccState, &sources, sizeof sources));
  // The saved record is compared whole, Pad included, unlike the read-back from the card.
  EXPECT_EQ(0, memcmp(&*saved.pulseGenerator, &pg, sizeof pg));
}

TEST_F(PulseBackendTest, VersionsArePackedAndFailuresLeaveTheOutputs) {
  DWORD ms = 0, ls = 0, firmware = 0, image = 0;
  ASSERT_EQ(TessaviewEx_GetVersions(gis(), &ms, &ls, &firmware), NUVGRB_OK);
  // Each DWORD holds two 16-bit numbers, high half first: 0x00010004 is 1 and 4, 0x00000080 is 0
  // and 128.
  EXPECT_EQ(ms, 0x00010004u);
  EXPECT_EQ(ls, 0x00000080u);
  // The fixture changes just the camera models, so this relies on DefaultCardSettings keeping the
  // default revision and image ID.
  EXPECT_EQ(firmware, tv::cardsim::CardSettings{}.fpgaRevision);
  ASSERT_EQ(TessaviewEx_GetFPGAImageID(gis(), &image), NUVGRB_OK);
  EXPECT_EQ(image, tv::cardsim::CardSettings{}.imageId);

  SetEvent(gis()->hCardStopped);
  // Distinct nonzero marks: a failed call that cleared or swapped its outputs would be noticed.
  DWORD a = 1, b = 2, c = 3, d = 4;
  EXPECT_EQ(TessaviewEx_GetVersions(gis(), &a, &b, &c), NUVGRB_ERR_FAILED);
  EXPECT_EQ(TessaviewEx_GetFPGAImageID(gis(), &d), NUVGRB_ERR_FAILED);
  ResetEvent(gis()->hCardStopped);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ(c, 3u);
  EXPECT_EQ(d, 4u);
}

TEST_F(PulseBackendTest, CameraStatusFollowsThePlug) {
  // 7 is neither answer, so reading 1 proves that the call wrote the byte.
  BYTE online = 7;
  ASSERT_EQ(TessaviewEx_GetCameraStatus(gis(), 1, &online), NUVGRB_OK);
  EXPECT_EQ(online, 1);
  PlugCamera(1, false);
  ASSERT_EQ(TessaviewEx_GetCameraStatus(gis(), 1, &online), NUVGRB_OK);
  EXPECT_EQ(online, 0);
  ASSERT_EQ(TessaviewEx_GetCameraStatus(gis(), 0, &online), NUVGRB_OK);
  EXPECT_EQ(online, 1);
}

// The driver itself guards the registers with the tester bit: a request that
// passes the SDK's own check without it is refused.
TEST_F(PulseBackendTest, DriverRefusesRegisterAccessWithoutTheTesterBit) {
  // Goes straight to IOCtl instead of through an SDK call, so the refusal comes from below the
  // SDK's own check.
  _TVExReadMemory_In in{};
  in.Offset = 0;
  _TVExReadMemory_Out out{};
  EXPECT_FALSE(gis()->IOCtl(TVEXCTL_READ_MEMORY, 0, &in, sizeof in, &out, sizeof out));
  EXPECT_EQ(NUVGRB_GetDriverLastError(), uint32_t(NuvGrbErr_AccessDenied));
  EXPECT_EQ(NUVGRB_GetCardLastError(), NUVGRB_ERR_ACCESS_DENIED);

  // The same request is sent again afterwards, so the access just gained is the one difference
  // that explains its success.
  ASSERT_EQ(noexp_TessaviewEx_GetTesterAccess(gis()), NUVGRB_OK);
  EXPECT_TRUE(gis()->IOCtl(TVEXCTL_READ_MEMORY, 0, &in, sizeof in, &out, sizeof out));
}

}  // namespace
}  // namespace serial_test
