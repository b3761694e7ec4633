// CC line selectors, the pulse generator and the power over Camera Link through
// the card model, and what a power-down and power-up leaves of them.
#include "driver_fixture.h"

namespace tvex_test {
namespace {

// Sets CC selectors, pulse generator and supply through control calls, then compares what the
// driver reports with what the card's registers hold, so a value kept on one side only is noticed.
// CcSelectorTest runs once for each CcCase row, on both channels. The power cycle test records
// registers, takes the card down and up, and expects the same contents with no client call in
// between.
struct CcCase {
  const char* name;
  _TVExCCData in;
  _TVExCCData card;  // the selectors the card then holds
};

class CcSelectorTest : public DriverTest, public ::testing::WithParamInterface<CcCase> {};

TEST_P(CcSelectorTest, ProgramsTheLowFourBitsOfEachLine) {
  Client c;
  const CcCase& row = GetParam();
  for (uint8_t ch : {0, 1}) {
    Reply set = c.Call(TVEXCTL_SET_CC_CTL_DATA, Bytes(_TVExCCData_In{{ch, 0}, row.in}), 4);
    ASSERT_TRUE(set.ok);
    EXPECT_EQ(set.Result(), 0u);
    auto got = c.Call(TVEXCTL_GET_CC_CTL_DATA, Header(ch, 0), 8).As<_TVExCCData_Out>();
    EXPECT_EQ(memcmp(&got.cc, &row.card, 4), 0) << "channel " << int(ch);
    uint64_t reg = card().ReadRegister64(ch, cs::REG_CC_CONTROL);
    // The selectors sit four bits apart from bit 2 upwards, CC1 lowest. Selectors 1, 2, 3, 4 give
    // 0x4321 here, which is 0x10C84 in the register.
    EXPECT_EQ((reg >> 2) & 0xFFFF,
              uint64_t(row.card.CC1 | row.card.CC2 << 4 | row.card.CC3 << 8 | row.card.CC4 << 12));
    EXPECT_EQ(reg & 3, 0u);  // pulse generator bits untouched
  }
}

// The last two rows give each line a different low nibble, so swapped lines would show.
INSTANTIATE_TEST_SUITE_P(
    Selectors, CcSelectorTest,
    ::testing::Values(CcCase{"HighNibbleIgnored", {0x12, 0, 0, 0}, {2, 0, 0, 0}},
                      CcCase{"EachLineItsOwn", {1, 2, 3, 4}, {1, 2, 3, 4}},
                      CcCase{"AllBitsSet", {0xFF, 0xFE, 0xFD, 0xFC}, {0xF, 0xE, 0xD, 0xC}}),
    [](const auto& info) { return std::string(info.param.name); });

using PulseTest = DriverTest;

TEST_F(PulseTest, SettingsRoundTripAndOnlyModeBitZeroCounts) {
  Client c;
  // Mode 2 has bit 0 clear and must read back as 0. The other values all differ, so that two
  // exchanged fields cannot pass.
  _TVExPGData pg{2, 10, 20, 300, 4, 5, 6};
  // Enabled before the settings are written; the state read further down depends on this order.
  ASSERT_TRUE(c.Call(TVEXCTL_SET_CC_PG_STATE, Bytes(_TVExPGState_In{{1, 0}, 1}), 4).ok);
  ASSERT_TRUE(c.Call(TVEXCTL_SET_CC_PG_DATA, Bytes(_TVExPGData_In{{1, 0}, pg}), 4).ok);
  auto got = c.Call(TVEXCTL_GET_CC_PG_DATA, Header(1, 0), 17).As<_TVExPGData_Out>();
  EXPECT_EQ(got.Result, 0u);
  EXPECT_EQ(unsigned(got.pg.PGM), 0u);
  EXPECT_EQ(unsigned(got.pg.Gr), 10u);
  EXPECT_EQ(unsigned(got.pg.MW), 20u);
  EXPECT_EQ(unsigned(got.pg.MP), 300u);
  EXPECT_EQ(unsigned(got.pg.NP), 4u);
  EXPECT_EQ(unsigned(got.pg.SD), 5u);
  EXPECT_EQ(unsigned(got.pg.SW), 6u);
  // Changing the settings while it runs leaves it running.
  auto state = c.Call(TVEXCTL_GET_CC_PG_STATE, Header(1, 0), 5).As<_TVExPGState_Out>();
  EXPECT_EQ(state.PG_Enabled, 1u);
  // All the calls went to channel 1, so channel 0 must not have started.
  EXPECT_EQ(card().ReadRegister64(0, cs::REG_CC_CONTROL) & 1, 0u);
}

TEST_F(PulseTest, PowerCycleRestoresSelectorsGeneratorAndSupply) {
  Client c;
  c.GetHandle();
  c.OpenCard();  // held by the driver across the stop and resume of its queue
  _TVExCCData cc{2, 4, 3, 1};
  // The mode is 1, which survives the cut to bit 0, so the whole structure can be compared after
  // the cycle.
  _TVExPGData pg{1, 7, 8, 90, 3, 2, 1};
  ASSERT_TRUE(c.Call(TVEXCTL_SET_CC_CTL_DATA, Bytes(_TVExCCData_In{{0, 0}, cc}), 4).ok);
  ASSERT_TRUE(c.Call(TVEXCTL_SET_CC_PG_DATA, Bytes(_TVExPGData_In{{0, 0}, pg}), 4).ok);
  ASSERT_TRUE(c.Call(TVEXCTL_SET_CC_PG_STATE, Bytes(_TVExPGState_In{{0, 0}, 1}), 4).ok);
  // The supply is switched on channel 1 and the rest on channel 0, so the restore has to reach
  // both channels.
  ASSERT_TRUE(c.Call(TVEXCTL_POCL_SET_STATUS, Bytes(_TVExPoclStatus_In{{1, 0}, 1}), 4).ok);
  uint64_t before[2] = {card().ReadRegister64(0, cs::REG_CC_CONTROL),
                        card().ReadRegister64(1, cs::REG_POCL_CONTROL)};

  ASSERT_TRUE(host_.PowerDown(0));
  // Without this check a card that kept its registers would pass the comparisons below even if the
  // driver restored nothing.
  EXPECT_NE(card().ReadRegister64(0, cs::REG_CC_CONTROL), before[0]);  // the card lost its state
  ASSERT_TRUE(host_.PowerUp(0));

  EXPECT_EQ(card().ReadRegister64(0, cs::REG_CC_CONTROL), before[0]);
  EXPECT_EQ(card().ReadRegister64(1, cs::REG_POCL_CONTROL), before[1]);
  auto gotCc = c.Call(TVEXCTL_GET_CC_CTL_DATA, Header(0, 0), 8).As<_TVExCCData_Out>();
  EXPECT_EQ(memcmp(&gotCc.cc, &cc, 4), 0);
  auto gotPg = c.Call(TVEXCTL_GET_CC_PG_DATA, Header(0, 0), 17).As<_TVExPGData_Out>();
  EXPECT_EQ(memcmp(&gotPg.pg, &pg, sizeof pg), 0);
  EXPECT_EQ(c.Call(TVEXCTL_GET_CC_PG_STATE, Header(0, 0), 5).As<_TVExPGState_Out>().PG_Enabled, 1u);
  EXPECT_EQ(c.Call(TVEXCTL_POCL_GET_STATUS, Header(1, 0), 8).As<_TVExPoclStatus_Out>().Enable, 1u);
}

using PoclTest = DriverTest;

TEST_F(PoclTest, EnableTakesBitZeroAndStateFollowsTheSupply) {
  Client c;
  Reply set = c.Call(TVEXCTL_POCL_SET_STATUS, Bytes(_TVExPoclStatus_In{{0, 0}, 1}), 4);
  ASSERT_TRUE(set.ok);
  EXPECT_EQ(set.Result(), 0u);
  EXPECT_EQ(c.Call(TVEXCTL_POCL_GET_STATUS, Header(0, 0), 8).As<_TVExPoclStatus_Out>().Enable, 1u);
  Reply state = c.Call(TVEXCTL_POCL_GET_STATE, Header(0, 0), 10);
  ASSERT_TRUE(state.ok);
  EXPECT_EQ(state.bytes, 10u);
  uint64_t reg = card().ReadRegister64(0, cs::REG_POCL_STATUS);
  auto s = state.As<_TVExPoclState_Out>();
  // The expected values come from the register itself, not from fixed numbers: 0x85 would mean
  // SafePower 5 and FuseTrip 1.
  EXPECT_EQ(s.SafePower, reg & 7);
  EXPECT_EQ(s.FuseTrip, (reg >> 7) & 1);

  // The value 2 is not zero but has bit 0 clear, so it must switch off the supply enabled above.
  ASSERT_TRUE(c.Call(TVEXCTL_POCL_SET_STATUS, Bytes(_TVExPoclStatus_In{{0, 0}, 2}), 4).ok);
  EXPECT_EQ(c.Call(TVEXCTL_POCL_GET_STATUS, Header(0, 0), 8).As<_TVExPoclStatus_Out>().Enable, 0u);
  EXPECT_EQ(card().ReadRegister64(0, cs::REG_POCL_CONTROL) & 1, 0u);
}

}  // namespace
}  // namespace tvex_test
