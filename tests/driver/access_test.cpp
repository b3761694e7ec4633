// Handle numbers, the access mask and register access through the transport, from
// this process and from child processes.
#include <signal.h>

#include <fstream>

#include "driver_fixture.h"

namespace tvex_test {
namespace {

constexpr uint32_t kUart0 = 1u << TVEX_ACCESS_UART_0_N;
constexpr uint32_t kUart1 = 1u << TVEX_ACCESS_UART_1_N;
constexpr uint32_t kDma0 = 1u << TVEX_ACCESS_DMA_0_N;
constexpr uint32_t kDma1 = 1u << TVEX_ACCESS_DMA_1_N;

using AccessTest = DriverTest;

TEST_F(AccessTest, HandleNumbersAreDistinctAndNeverReserved) {
  Client a, b;
  ASSERT_TRUE(a.Valid() && b.Valid());
  std::vector<uint32_t> seen;
  for (int i = 0; i < 8; ++i) seen.push_back((i % 2 ? a : b).GetHandle());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_THAT(seen, ::testing::Not(::testing::Contains(TVEX_HANDLE_FREE)));
  EXPECT_THAT(seen, ::testing::Not(::testing::Contains(TVEX_HANDLE_LOCKED)));
}

TEST_F(AccessTest, ClaimingOwnBitsAgainChangesNothing) {
  Client a;
  a.GetHandle();
  ASSERT_EQ(a.SetMask(kUart0 | kDma0).Result(), 0u);
  Reply again = a.SetMask(kUart0 | kDma0);
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.Result(), 0u);
  EXPECT_EQ(a.Mask(), kUart0 | kDma0);
}

TEST_F(AccessTest, MaskIsAllOrNothingWhenOneBitIsBusy) {
  Client a, b;
  a.GetHandle();
  b.GetHandle();
  ASSERT_EQ(a.SetMask(kUart0).Result(), 0u);
  Reply r = b.SetMask(0x0F | kUart0 | kUart1 | kDma0 | kDma1);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, DWORD(ERROR_ACCESS_DENIED));
  EXPECT_EQ(r.Result(), uint32_t(NuvGrbErr_AccessFlagBusy));
  // The refusal is the channel's last general error.
  auto last = a.Call(TVEXCTL_GET_LAST_ERROR, {}, 28).As<_TVExLastError_Out>();
  EXPECT_EQ(last.general[0], uint32_t(NuvGrbErr_AccessFlagBusy));
  EXPECT_EQ(b.Mask(), 0u);  // not even the free bits below or above the busy one
  EXPECT_EQ(a.Mask(), kUart0);
  // The other handle can still claim what is free.
  EXPECT_EQ(b.SetMask(kUart1 | kDma1).Result(), 0u);
  EXPECT_EQ(b.Mask(), kUart1 | kDma1);
}

TEST_F(AccessTest, BitsLeftOutOfTheMaskAreReleased) {
  Client a, b;
  a.GetHandle();
  b.GetHandle();
  ASSERT_EQ(a.SetMask(kUart0 | kDma0).Result(), 0u);
  ASSERT_EQ(a.SetMask(kDma0).Result(), 0u);
  EXPECT_EQ(a.Mask(), kDma0);
  EXPECT_EQ(b.SetMask(kUart0).Result(), 0u);
}

// How a client lets go of its claims: each must free every bit of its handle and
// nothing of another handle.
enum class Release { kCloseHandle, kCancelOpenCard, kCloseWithoutOpenCard };

class ReleaseTest : public DriverTest, public ::testing::WithParamInterface<Release> {};

TEST_P(ReleaseTest, FreesOnlyTheHandlesBits) {
  auto a = std::make_unique<Client>();
  Client b;
  a->GetHandle();
  b.GetHandle();
  if (GetParam() != Release::kCloseWithoutOpenCard) a->OpenCard();
  ASSERT_EQ(a->SetMask(kDma0 | kUart0).Result(), 0u);
  ASSERT_EQ(b.SetMask(kUart1 | kDma1).Result(), 0u);
  ASSERT_EQ(b.SetMask(kDma0).Result(), uint32_t(NuvGrbErr_AccessFlagBusy));
  if (GetParam() == Release::kCancelOpenCard) {
    EXPECT_EQ(a->CancelOpenCard(), DWORD(ERROR_OPERATION_ABORTED));
    ASSERT_TRUE(tv::test::WaitFor(
        [&] { return b.SetMask(kUart1 | kDma1 | kDma0 | kUart0).Result() == 0; }));
  } else {
    // A close returns once the driver has let go of the file: the next claim
    // finds its bits free at once.
    a.reset();
    ASSERT_EQ(b.SetMask(kUart1 | kDma1 | kDma0 | kUart0).Result(), 0u);
  }
  EXPECT_EQ(b.Mask(), kUart1 | kDma1 | kDma0 | kUart0);
}

INSTANTIATE_TEST_SUITE_P(Ways, ReleaseTest,
                         ::testing::Values(Release::kCloseHandle, Release::kCancelOpenCard,
                                           Release::kCloseWithoutOpenCard),
                         [](const auto& info) {
                           switch (info.param) {
                             case Release::kCloseHandle:
                               return std::string("CloseHandle");
                             case Release::kCancelOpenCard:
                               return std::string("CancelOpenCard");
                             default:
                               return std::string("CloseWithoutOpenCard");
                           }
                         });

// A header's handle must be one issued to the sender's own connection.
struct ForgedCase {
  const char* name;
  DWORD code;
  DWORD inSize;  // header plus payload
};

class ForgedHandleTest : public DriverTest, public ::testing::WithParamInterface<ForgedCase> {};

TEST_P(ForgedHandleTest, IsRefusedAsAccessDenied) {
  Client owner, intruder;
  owner.GetHandle();
  intruder.GetHandle();
  // The owner holds everything a forged handle could use or free.
  ASSERT_EQ(owner.SetMask(kUart0 | kDma0 | (1u << TVEX_ACCESS_TESTER_N)).Result(), 0u);
  for (uint32_t forged :
       {owner.handle(), TVEX_HANDLE_FREE, TVEX_HANDLE_LOCKED, intruder.handle() + 1000}) {
    std::vector<uint8_t> in(GetParam().inSize, 0);
    _TVExIoctlHeader hdr{0, forged};
    memcpy(in.data(), &hdr, sizeof hdr);
    Reply r = intruder.Call(GetParam().code, in, 16);
    EXPECT_FALSE(r.ok) << std::hex << forged;
    EXPECT_EQ(r.error, DWORD(ERROR_ACCESS_DENIED)) << std::hex << forged;
    EXPECT_EQ(r.Result(), uint32_t(NuvGrbErr_AccessDenied)) << std::hex << forged;
  }
  EXPECT_EQ(owner.Mask(), kUart0 | kDma0 | (1u << TVEX_ACCESS_TESTER_N));
}

INSTANTIATE_TEST_SUITE_P(Requests, ForgedHandleTest,
                         ::testing::Values(ForgedCase{"SetAccessMask", TVEXCTL_SET_ACCESS_MASK, 9},
                                           ForgedCase{"OpenCard", TVEXCTL_OPEN_CARD, 5},
                                           ForgedCase{"UartFlush", TVEXCTL_UART_FLUSH_RX, 5},
                                           ForgedCase{"DmaStop", TVEXCTL_DMA_STOP_GRABBING, 5},
                                           ForgedCase{"ReadMemory", TVEXCTL_READ_MEMORY, 13},
                                           ForgedCase{"WriteMemory", TVEXCTL_WRITE_MEMORY, 21}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AccessTest, RegisterAccessNeedsTheTesterBit) {
  Client a;
  a.GetHandle();
  Reply read = a.Call(TVEXCTL_READ_MEMORY,
                      Bytes(_TVExReadMemory_In{{0, a.handle()}, cs::REG_TEST_PATTERN}), 12);
  EXPECT_FALSE(read.ok);
  EXPECT_EQ(read.error, DWORD(ERROR_ACCESS_DENIED));
  EXPECT_EQ(read.Result(), uint32_t(NuvGrbErr_AccessDenied));
  uint64_t before = card().ReadRegister64(0, cs::REG_TEST_PATTERN);
  Reply write =
      a.Call(TVEXCTL_WRITE_MEMORY,
             Bytes(_TVExWriteMemory_In{{0, a.handle()}, cs::REG_TEST_PATTERN, 0x1234}), 4);
  EXPECT_FALSE(write.ok);
  EXPECT_EQ(card().ReadRegister64(0, cs::REG_TEST_PATTERN), before);

  a.ClaimTester();
  a.WriteRegister(1, cs::REG_TEST_PATTERN, 0x0123456789ABCDEFull);
  EXPECT_EQ(a.ReadRegister(1, cs::REG_TEST_PATTERN), 0x0123456789ABCDEFull);
  EXPECT_EQ(card().ReadRegister64(1, cs::REG_TEST_PATTERN), 0x0123456789ABCDEFull);
}

struct OffsetCase {
  uint64_t offset;
  bool accepted;
};

class RegisterOffsetTest : public DriverTest, public ::testing::WithParamInterface<OffsetCase> {};

TEST_P(RegisterOffsetTest, OnlyAlignedOffsetsInsideTheWindowReachTheCard) {
  Client a;
  a.GetHandle();
  a.ClaimTester();
  Reply w = a.Call(TVEXCTL_WRITE_MEMORY,
                   Bytes(_TVExWriteMemory_In{{0, a.handle()}, GetParam().offset, 0}), 4);
  Reply r = a.Call(TVEXCTL_READ_MEMORY,
                   Bytes(_TVExReadMemory_In{{0, a.handle()}, GetParam().offset}), 12);
  EXPECT_EQ(bool(w.ok), GetParam().accepted);
  EXPECT_EQ(bool(r.ok), GetParam().accepted);
  if (!GetParam().accepted) {
    EXPECT_EQ(w.bytes, 0u);
    EXPECT_EQ(r.bytes, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Offsets, RegisterOffsetTest,
                         ::testing::Values(OffsetCase{0x000, true}, OffsetCase{0xFF8, true},
                                           OffsetCase{0xFF9, false}, OffsetCase{0x004, false},
                                           OffsetCase{0x1000, false},
                                           OffsetCase{0xFFFFFFFFFFFFFFF8ull, false}),
                         [](const auto& info) {
                           char name[32];
                           snprintf(name, sizeof name, "at%llX",
                                    (unsigned long long)info.param.offset);
                           return std::string(name);
                         });

// Codes the driver never serves.
TEST_F(AccessTest, UnservedCodesFailWithoutData) {
  Client a;
  a.GetHandle();
  ASSERT_EQ(a.SetMask(kUart0 | kDma0).Result(), 0u);
  for (DWORD code : {TVEXCTL_ALLOC_PHYS_MEMORY, TVEXCTL_FREE_PHYS_MEMORY, 0xCE312FF0u}) {
    Reply r = a.Call(code, Header(0, a.handle()), 8);
    EXPECT_FALSE(r.ok) << std::hex << code;
    EXPECT_EQ(r.error, DWORD(ERROR_INVALID_FUNCTION)) << std::hex << code;
    EXPECT_EQ(r.bytes, 0u);
  }
}

struct ShortCase {
  const char* name;
  DWORD code;
  DWORD in, out;
};

class ShortBufferTest : public DriverTest, public ::testing::WithParamInterface<ShortCase> {};

TEST_P(ShortBufferTest, FailsWithoutData) {
  Client a;
  a.GetHandle();
  std::vector<uint8_t> in(GetParam().in, 0);
  if (in.size() >= 5) memcpy(in.data(), Header(0, a.handle()).data(), 5);
  Reply r = a.Call(GetParam().code, in, GetParam().out);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.bytes, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ShortBufferTest,
    ::testing::Values(ShortCase{"HandleOut", TVEXCTL_GET_HANDLE, 5, 7},
                      ShortCase{"HandleIn", TVEXCTL_GET_HANDLE, 4, 8},
                      ShortCase{"MaskIn", TVEXCTL_SET_ACCESS_MASK, 8, 4},
                      ShortCase{"SlotOut", TVEXCTL_GET_SLOT_INFO, 5, 519},
                      ShortCase{"VersionsOut", TVEXCTL_GET_VERSIONS, 0, 27},
                      ShortCase{"CcIn", TVEXCTL_SET_CC_CTL_DATA, 8, 4},
                      ShortCase{"PgIn", TVEXCTL_SET_CC_PG_DATA, 17, 4},
                      ShortCase{"PgOut", TVEXCTL_GET_CC_PG_DATA, 5, 16},
                      ShortCase{"StatisticsOut", TVEXCTL_GET_STATISTICS, 5, 83},
                      ShortCase{"DropCountsOut", TVEXCTL_GET_DROP_COUNTS, 5, 19},
                      ShortCase{"WriteMemoryIn", TVEXCTL_WRITE_MEMORY, 20, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Two processes ----

// Claims `mask`, reports its handle in `file` and waits to be killed or told to
// close (file "<file>.close").
TV_CHILD_MAIN(claimer) {
  Client c;
  if (!c.Valid()) return 10;
  c.GetHandle();
  c.OpenCard();
  Reply r = c.SetMask(uint32_t(std::stoul(args.at(0))));
  if (!r.ok || r.Result() != 0) return 11;
  std::ofstream(args.at(1)) << c.handle() << "\n";
  std::string closeFile = args.at(1) + ".close";
  for (int i = 0; i < 3000; ++i) {
    if (std::ifstream(closeFile)) return 0;
    Sleep(10);
  }
  return 12;
}

// Sends requests naming `handle`, which another process was given.
TV_CHILD_MAIN(forger) {
  Client c;
  if (!c.Valid()) return 10;
  c.GetHandle();
  uint32_t stolen = uint32_t(std::stoul(args.at(0)));
  Reply mask = c.Call(TVEXCTL_SET_ACCESS_MASK, Bytes(_TVExAccessMask_In{{0, stolen}, 0}), 4);
  Reply uart = c.Call(TVEXCTL_UART_GET_RX_COUNT, Header(0, stolen), 8);
  Reply reg =
      c.Call(TVEXCTL_READ_MEMORY, Bytes(_TVExReadMemory_In{{0, stolen}, cs::REG_TEST_PATTERN}), 12);
  for (const Reply* r : {&mask, &uart, &reg})
    if (r->ok || r->error != ERROR_ACCESS_DENIED || r->Result() != NuvGrbErr_AccessDenied)
      return 20;
  return 0;
}

uint32_t ReadHandleFile(const std::string& path) {
  uint32_t h = 0;
  std::ifstream(path) >> h;
  return h;
}

class TwoProcessTest : public DriverTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TwoProcessTest, ClaimOfAnotherProcessEndsWithItsConnection) {
  const bool kill = GetParam();
  std::string file = tv::test::MakeTempDir() + "/handle";
  pid_t child = tv::test::StartChild("claimer", {std::to_string(kUart0 | kDma0), file});
  ASSERT_GT(child, 0);
  ASSERT_TRUE(tv::test::WaitFor([&] { return ReadHandleFile(file) != 0; }));

  Client mine;
  mine.GetHandle();
  Reply refused = mine.SetMask(kDma0);
  EXPECT_EQ(refused.error, DWORD(ERROR_ACCESS_DENIED));
  EXPECT_EQ(refused.Result(), uint32_t(NuvGrbErr_AccessFlagBusy));
  EXPECT_EQ(mine.SetMask(kDma1).Result(), 0u);

  if (kill) {
    tv::test::KillChild(child);
  } else {
    std::ofstream(file + ".close") << "\n";
    EXPECT_EQ(tv::test::WaitChild(child), 0);
  }
  ASSERT_TRUE(
      tv::test::WaitFor([&] { return mine.SetMask(kDma0 | kUart0 | kDma1).Result() == 0; }));
  EXPECT_EQ(mine.Mask(), kDma0 | kUart0 | kDma1);
}

INSTANTIATE_TEST_SUITE_P(Ends, TwoProcessTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Sigkill" : "Exit"; });

TEST_F(AccessTest, AnotherProcessCannotUseOrFreeOurHandle) {
  Client mine;
  mine.GetHandle();
  mine.ClaimTester(kUart0);
  pid_t child = tv::test::StartChild("forger", {std::to_string(mine.handle())});
  ASSERT_GT(child, 0);
  EXPECT_EQ(tv::test::WaitChild(child), 0);
  EXPECT_EQ(mine.Mask(), kUart0 | (1u << TVEX_ACCESS_TESTER_N));
}

}  // namespace
}  // namespace tvex_test
