// Start-up against the card model: names, interfaces, versions, instance numbers,
// the card events, and cards that must not start.
#include <linux/futex.h>
#include <setupapi.h>
#include <sys/syscall.h>

#include <algorithm>
#include <fstream>

#include "device_list.h"
#include "driver_fixture.h"

namespace tvex_test {
namespace {

// Runs the driver against simulated cards and checks it from the client side: opening by name and
// by interface, control calls, removal and reinsertion, named events and a refused start. CardTest
// works on a single card, TwoCardTest and BasicCardTest replace SetUp to start other set-ups, and
// CardStartTest builds its own Host because it has to add a device that fails. Requests go through
// Client, and the Reply it returns carries success, error, byte count and the bytes that As reads
// as an output structure.
const GUID kTvexGuid = TVEX_GUID_DEVINTERFACE_TVEX;

bool EndsWith(const std::u16string& s, const std::u16string& tail) {
  // The size test must come first: for a shorter s the unsigned subtraction would wrap and compare
  // would throw.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

using CardTest = DriverTest;

TEST_F(CardTest, StartsWithItsNamesAndReportsTheCard) {
  Client link(u"\\\\.\\TSVWEX_00");
  ASSERT_TRUE(link.Valid());
  auto versions = link.Call(TVEXCTL_GET_VERSIONS, {}, 28).As<_TVExVersions_Out>();
  EXPECT_EQ(versions.Result, 0u);
  EXPECT_EQ(versions.FPGA_Revision, 0x00010007u);
  EXPECT_EQ(versions.FPGA_ImageID, 10u);
  EXPECT_EQ(versions.VersionMajor, 1u);
  EXPECT_EQ(versions.VersionMiddle, 4u);
  EXPECT_EQ(versions.VersionMinor, 0u);
  EXPECT_EQ(versions.Build, 128u);
  // The start test left its pattern in channel 0's scratch register.
  EXPECT_NE(card().ReadRegister64(0, cs::REG_TEST_PATTERN), 0u);

  auto paths = tv::test::InterfacePaths(kTvexGuid);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_TRUE(EndsWith(paths[0], u"\\tvex_main_00"));
  Client viaInterface(paths[0].c_str());
  ASSERT_TRUE(viaInterface.Valid());
  Reply guid = viaInterface.Call(TVEXCTL_GET_DEVINT_GUID, {}, 20);
  ASSERT_TRUE(guid.ok);
  EXPECT_EQ(guid.bytes, 20u);
  _TVExDevIntGuid_Out reply = guid.As<_TVExDevIntGuid_Out>();
  EXPECT_EQ(memcmp(&reply.Guid, &kTvexGuid, 16), 0);

  Reply slot = viaInterface.Call(TVEXCTL_GET_SLOT_INFO, Header(0, 0), 520);
  ASSERT_TRUE(slot.ok);
  EXPECT_EQ(slot.bytes, 520u);
  auto info = slot.As<_TVExSlotInfo_Out>();
  // A zero in element 127 means that reading the description as a string stops after at most 127
  // characters.
  EXPECT_EQ(info.SlotDescription[127], u'\0');
}

TEST_F(CardTest, ReadFileOnAClientHandleReturnsNothingAtOnce) {
  Client c;
  char buffer[16];
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Starts at a value no 16-byte read can give, so the zero checked below must have been written
  // by GetOverlappedResult.
  DWORD n = 99;
  BOOL ok = ReadFile(c.Raw(), buffer, sizeof buffer, nullptr, &ov);
  // Both branches collect the byte count, but only a pending read takes its success from
  // GetOverlappedResult; one that fails at once keeps ok false.
  if (!ok && GetLastError() == ERROR_IO_PENDING)
    ok = GetOverlappedResult(c.Raw(), &ov, &n, TRUE);
  else
    GetOverlappedResult(c.Raw(), &ov, &n, TRUE);
  EXPECT_TRUE(ok);
  EXPECT_EQ(n, 0u);
  CloseHandle(ov.hEvent);
}

TEST_F(CardTest, SerialInterfaceAdmitsOneComClientAtATime) {
  const GUID uart0 = TVEX_GUID_DEVINTERFACE_TVEX_UART0;
  auto paths = tv::test::InterfacePaths(uart0);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_TRUE(EndsWith(paths[0], u"\\tvex_uart0_00"));
  // Kept on the heap so that the port can be closed in mid-test while second is still in scope.
  auto first = std::make_unique<Client>(paths[0].c_str());
  ASSERT_TRUE(first->Valid());
  Client second(paths[0].c_str());
  EXPECT_FALSE(second.Valid());
  first.reset();
  // Polls because the close may take effect only after reset has returned. Each try closes its
  // temporary Client again, so no try blocks the next.
  ASSERT_TRUE(tv::test::WaitFor([&] { return Client(paths[0].c_str()).Valid(); }));
}

class TwoCardTest : public DriverTest {
 protected:
  void SetUp() override { StartHost(2); }
};

TEST_F(TwoCardTest, ReaddedCardGetsAFreeInstanceNumber) {
  EXPECT_TRUE(Client(u"\\\\.\\TSVWEX_00").Valid());
  EXPECT_TRUE(Client(u"\\\\.\\TSVWEX_01").Valid());
  ASSERT_TRUE(host_.Remove(0));
  EXPECT_FALSE(Client(u"\\\\.\\TSVWEX_00").Valid());
  ASSERT_TRUE(host_.Reinsert(0));
  EXPECT_TRUE(Client(u"\\\\.\\TSVWEX_00").Valid());
  EXPECT_TRUE(Client(u"\\\\.\\TSVWEX_01").Valid());
  // The reinserted card must take the freed number 00 and not the next unused one.
  EXPECT_FALSE(Client(u"\\\\.\\TSVWEX_02").Valid());
  auto paths = tv::test::InterfacePaths(kTvexGuid);
  // Two paths mean that the removal and return neither lost an interface nor left an extra one
  // behind.
  EXPECT_EQ(paths.size(), 2u);
}

// Waits for one signal of the named event; exit code 0 when it came.
TV_CHILD_MAIN(event_waiter) {
  // Widens char by char, which is right only for ASCII names such as the ones passed below.
  std::u16string name(args.at(0).begin(), args.at(0).end());
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
  // Exit code 10 tells an event that could not be opened from a wait that failed or ran out, which
  // gives 11.
  if (!event) return 10;
  DWORD r = WaitForSingleObject(event, 60000);
  CloseHandle(event);
  return r == WAIT_OBJECT_0 ? 0 : 11;
}

// True while the process's main thread sleeps in a futex wait with a time-out: a
// wait on a named object, which counts the thread as a waiter from there until it
// returns. The locks taken on the way in block without a time-out.
bool AsleepInTimedWait(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/syscall");
  long number = -1;
  std::string word, op, timeout;
  // The kernel gives the call number, then its arguments in hex; for futex these are address,
  // operation, value and time-out. A thread that is not blocked shows the word "running", so
  // reading the number fails and the answer is false.
  if (!(in >> number >> word >> op >> word >> timeout)) return false;
  // The mask drops the private and clock flags: operation 0x80 becomes 0, which is FUTEX_WAIT.
  return number == SYS_futex && (std::stoul(op, nullptr, 16) & FUTEX_CMD_MASK) == FUTEX_WAIT &&
         std::stoul(timeout, nullptr, 16) != 0;
}

// A pulse wakes only threads already waiting: each event is caused once all the
// waiters are asleep in their wait.
TEST_F(TwoCardTest, CardEventsWakeEveryWaiterOfEveryProcess) {
  auto waitAll = [&](const char* event, const std::function<void()>& cause) {
    std::vector<pid_t> children;
    for (int i = 0; i < 3; ++i) children.push_back(tv::test::StartChild("event_waiter", {event}));
    ASSERT_TRUE(tv::test::WaitFor(
        [&] { return std::all_of(children.begin(), children.end(), AsleepInTimedWait); },
        std::chrono::seconds(30)));
    cause();
    for (pid_t child : children) EXPECT_EQ(tv::test::WaitChild(child), 0) << event;
  };
  // The order matters: card 1 has to be out before its reinsertion can cause the second event.
  waitAll("Global\\TVEx_Removed_Event", [&] { ASSERT_TRUE(host_.Remove(1)); });
  waitAll("Global\\TVEx_Added_Event", [&] { ASSERT_TRUE(host_.Reinsert(1)); });
}

// A device with only one register window: the driver must refuse to start it.
class OneWindowDevice : public tv::simbus::SimDevice {
 public:
  uint16_t VendorId() const override { return 0x1172; }
  uint16_t DeviceId() const override { return 2; }
  void ReadConfig(uint32_t offset, void* data, uint32_t length) override {
    // The identifiers above in little-endian order: 0x72, 0x11 is 0x1172 and 0x02, 0x00 is 2. The
    // remaining bytes are zero.
    uint8_t config[256] = {0x72, 0x11, 0x02, 0x00};
    for (uint32_t i = 0; i < length; ++i)
      static_cast<uint8_t*>(data)[i] = offset + i < 256 ? config[offset + i] : 0;
  }
  void WriteConfig(uint32_t, const void*, uint32_t) override {}
  int WindowCount() const override { return 1; }
  uint64_t WindowSize(int) const override { return 4096; }
  // Turns a byte offset into an index of 64-bit registers and wraps it at the window size, 512 * 8
  // = 4096. Offset 4104 gives 513, which wraps to register 1.
  uint64_t ReadRegister64(int, uint32_t offset) override { return regs_[offset / 8 % 512]; }
  void WriteRegister64(int, uint32_t offset, uint64_t value) override {
    regs_[offset / 8 % 512] = value;
  }
  void Attach(tv::simbus::HostPort*) override {}
  void Detach() override {}
  void PowerUp() override {}
  void PowerDown() override {}
  std::string Control(const std::string&) override { return "error: none\n"; }

 private:
  uint64_t regs_[512] = {};
};

TEST(CardStartTest, CardWithOneWindowDoesNotStartAndFreesItsName) {
  tv::devhost::Host host;
  std::string error;
  ASSERT_TRUE(host.LoadDriver(TV_EX_MODULE, &error)) << error;
  EXPECT_EQ(host.AddDevice(std::make_shared<OneWindowDevice>()), -1);
  tv::cardsim::CardSettings settings;
  settings.stepped = true;
  // The host index is 1 because the refused device used up index 0. The driver's own numbering is
  // separate, and the open below expects name 00.
  ASSERT_EQ(host.AddDevice(std::make_shared<tv::cardsim::Card>(settings)), 1);
  ASSERT_TRUE(host.Listen(&error)) << error;
  EXPECT_TRUE(Client(u"\\\\.\\TSVWEX_00").Valid());
  // Stopped before the violations are taken, so that those found while the driver shuts down count
  // too.
  host.Stop();
  EXPECT_THAT(host.TakeViolations(), ::testing::IsEmpty());
}

class BasicCardTest : public DriverTest {
 protected:
  void SetUp() override { StartHost(1, tv::cardsim::kDeviceIdBasic); }
};

TEST_F(BasicCardTest, PowerOverCameraLinkIsNotSupported) {
  Client c;
  c.GetHandle();
  for (auto [code, in] :
       {std::pair{TVEXCTL_POCL_SET_STATUS, Bytes(_TVExPoclStatus_In{{0, c.handle()}, 1})},
        std::pair{TVEXCTL_POCL_GET_STATUS, Header(0, c.handle())},
        std::pair{TVEXCTL_POCL_GET_STATE, Header(1, c.handle())}}) {
    // Ten bytes is the size of the largest of the three replies, so a short output buffer cannot
    // be the reason for the refusal.
    Reply r = c.Call(code, in, 10);
    EXPECT_FALSE(r.ok) << std::hex << code;
    EXPECT_EQ(r.error, DWORD(ERROR_NOT_SUPPORTED)) << std::hex << code;
  }
  // The refused set was sent to channel 0, so this is the register it would have changed.
  EXPECT_EQ(card().ReadRegister64(0, cs::REG_POCL_CONTROL), 0u);
}

}  // namespace
}  // namespace tvex_test

namespace tvex_test {
namespace {

TEST_F(CardTest, ClientOfARemovedCardClosesCleanlyAndTheNewCardIsFree) {
  auto client = std::make_unique<Client>();
  client->GetHandle();
  client->OpenCard();
  // The new client claims the same mask at the end; a claim that outlived this client would make
  // that one fail.
  ASSERT_EQ(client->SetMask(0x110).Result(), 0u);
  ASSERT_TRUE(host_.Remove(0));
  EXPECT_FALSE(client->Call(TVEXCTL_GET_VERSIONS, {}, 28).ok);
  // Closes the handle while the card is gone, before the reinsertion, so the driver has to clean
  // up without its device.
  client.reset();
  ASSERT_TRUE(host_.Reinsert(0));
  Client fresh;
  fresh.GetHandle();
  EXPECT_EQ(fresh.SetMask(0x110).Result(), 0u);
}

}  // namespace
}  // namespace tvex_test
