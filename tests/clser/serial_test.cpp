// Talking to the port's camera, baud rates, references and port ownership.
#include <atomic>
#include <thread>
#include <vector>

#include "clser_fixture.h"
#include "device_client.h"

namespace clser_test {
namespace {

class ClserPortTest : public ClserTest {
 protected:
  void SetUp() override {
    StartHost(1);
    if (HasFatalFailure()) return;
    Load();
  }
  void* Open(unsigned index) {
    void* ref = nullptr;
    EXPECT_EQ(api_.SerialInit(index, &ref), CL_ERR_NO_ERR);
    return ref;
  }
};

TEST_F(ClserPortTest, IdentityRoundTripOnEachPort) {
  for (unsigned index : {0u, 1u}) {
    void* ref = Open(index);
    ASSERT_NE(ref, nullptr);
    const std::string expected = std::string(index ? kModel1 : kModel0) + "\r\n";
    ASSERT_TRUE(api_.Write(ref, "i\r"));
    ASSERT_TRUE(api_.WaitBytes(ref, unsigned(expected.size())));
    char text[64] = {};
    unsigned count = unsigned(expected.size());
    EXPECT_EQ(api_.SerialRead(ref, text, &count, 500), CL_ERR_NO_ERR);
    EXPECT_EQ(std::string(text, count), expected);
    api_.SerialClose(ref);
  }
}

// A read whose time-out ends with some bytes is a success with the smaller count;
// with none it is a time-out with a count of 0.
TEST_F(ClserPortTest, ShortAndEmptyReads) {
  void* ref = Open(0);
  ASSERT_NE(ref, nullptr);
  char text[64] = {};
  unsigned count = sizeof text;
  EXPECT_EQ(api_.SerialRead(ref, text, &count, 20), CL_ERR_TIMEOUT);
  EXPECT_EQ(count, 0u);

  const std::string expected = std::string(kModel0) + "\r\n";
  ASSERT_TRUE(api_.Write(ref, "i\r"));
  ASSERT_TRUE(api_.WaitBytes(ref, unsigned(expected.size())));
  count = sizeof text;
  EXPECT_EQ(api_.SerialRead(ref, text, &count, 50), CL_ERR_NO_ERR);
  EXPECT_EQ(std::string(text, count), expected);

  unsigned waiting = 99;
  EXPECT_EQ(api_.GetNumBytesAvail(ref, &waiting), CL_ERR_NO_ERR);
  EXPECT_EQ(waiting, 0u);
  ASSERT_TRUE(api_.Write(ref, "i\r"));
  ASSERT_TRUE(api_.WaitBytes(ref, 1));
  EXPECT_EQ(api_.FlushPort(ref), CL_ERR_NO_ERR);
  EXPECT_EQ(api_.GetNumBytesAvail(ref, &waiting), CL_ERR_NO_ERR);
  EXPECT_LT(waiting, unsigned(expected.size())) << "flushed";
  api_.SerialClose(ref);
}

struct BaudRow {
  const char* name;
  unsigned value;  // given to clSetBaudRate
  int result;
  uint32_t rate;  // what the card then runs at (set to 19200 first)
};

class ClserBaudTest : public ClserPortTest, public ::testing::WithParamInterface<BaudRow> {};

TEST_P(ClserBaudTest, SetsTheRateTheSdkReadsBack) {
  const BaudRow& row = GetParam();
  void* ref = Open(1);
  ASSERT_NE(ref, nullptr);
  ASSERT_EQ(api_.SetBaudRate(ref, 19200), CL_ERR_NO_ERR);
  unsigned rates = 0;
  EXPECT_EQ(api_.GetSupportedBaudRates(ref, &rates), CL_ERR_NO_ERR);
  EXPECT_EQ(rates, 0x1Fu);
  EXPECT_EQ(api_.SetBaudRate(ref, row.value), row.result);
  api_.SerialClose(ref);
  Sdk sdk;
  EXPECT_EQ(sdk.Rate(1), row.rate);
}

// The standard's bits up to 115200 baud; its faster bits are refused before the
// card is asked; any other value is a rate the card takes or refuses.
INSTANTIATE_TEST_SUITE_P(
    Table, ClserBaudTest,
    ::testing::Values(BaudRow{"Bit1", CL_BAUDRATE_9600, CL_ERR_NO_ERR, 9600},
                      BaudRow{"Bit2", CL_BAUDRATE_19200, CL_ERR_NO_ERR, 19200},
                      BaudRow{"Bit4", CL_BAUDRATE_38400, CL_ERR_NO_ERR, 38400},
                      BaudRow{"Bit8", CL_BAUDRATE_57600, CL_ERR_NO_ERR, 57600},
                      BaudRow{"Bit16", CL_BAUDRATE_115200, CL_ERR_NO_ERR, 115200},
                      BaudRow{"Rate115200", 115200, CL_ERR_NO_ERR, 115200},
                      BaudRow{"Bit32", CL_BAUDRATE_230400, CL_ERR_BAUD_RATE_NOT_SUPPORTED, 19200},
                      BaudRow{"Bit64", CL_BAUDRATE_460800, CL_ERR_BAUD_RATE_NOT_SUPPORTED, 19200},
                      BaudRow{"Bit128", CL_BAUDRATE_921600, CL_ERR_BAUD_RATE_NOT_SUPPORTED, 19200},
                      BaudRow{"Rate1000", 1000, CL_ERR_BAUD_RATE_NOT_SUPPORTED, 19200}),
    [](const auto& info) { return std::string(info.param.name); });

// Every call that takes a reference, with a reference the library never handed
// out, with a closed port's reference, and with NULL where it reads or writes
// bytes or a count: -10006, nothing written and nothing sent to the card.
TEST_F(ClserPortTest, ForeignAndClosedReferencesAndNullPointers) {
  void* closed = Open(1);
  ASSERT_NE(closed, nullptr);
  api_.SerialClose(closed);
  unsigned local = 5;
  for (void* bad : {static_cast<void*>(nullptr), static_cast<void*>(&local), closed}) {
    char text[8] = {};
    unsigned count = 5;
    EXPECT_EQ(api_.SerialRead(bad, text, &count, 10), CL_ERR_INVALID_REFERENCE);
    EXPECT_EQ(api_.SerialWrite(bad, text, &count, 10), CL_ERR_INVALID_REFERENCE);
    EXPECT_EQ(api_.FlushPort(bad), CL_ERR_INVALID_REFERENCE);
    EXPECT_EQ(api_.GetNumBytesAvail(bad, &count), CL_ERR_INVALID_REFERENCE);
    EXPECT_EQ(api_.GetSupportedBaudRates(bad, &count), CL_ERR_INVALID_REFERENCE);
    EXPECT_EQ(api_.SetBaudRate(bad, CL_BAUDRATE_9600), CL_ERR_INVALID_REFERENCE);
    EXPECT_EQ(count, 5u);
    api_.SerialClose(bad);  // nothing happens, also for a port closed twice
  }
  EXPECT_EQ(local, 5u);

  void* ref = Open(0);
  ASSERT_NE(ref, nullptr);
  char text[8] = {};
  unsigned count = 4;
  EXPECT_EQ(api_.SerialRead(ref, text, nullptr, 10), CL_ERR_INVALID_REFERENCE);
  EXPECT_EQ(api_.SerialWrite(ref, text, nullptr, 10), CL_ERR_INVALID_REFERENCE);
  EXPECT_EQ(api_.SerialRead(ref, nullptr, &count, 10), CL_ERR_INVALID_REFERENCE);
  EXPECT_EQ(api_.SerialWrite(ref, nullptr, &count, 10), CL_ERR_INVALID_REFERENCE);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(api_.GetNumBytesAvail(ref, nullptr), CL_ERR_INVALID_REFERENCE);
  EXPECT_EQ(api_.GetSupportedBaudRates(ref, nullptr), CL_ERR_INVALID_REFERENCE);
  EXPECT_EQ(api_.SerialInit(0, nullptr), CL_ERR_INVALID_REFERENCE);
  EXPECT_TRUE(api_.Write(ref, "i\r")) << "the port still works";
  api_.SerialClose(ref);
}

// A write's time-out is the whole write's: at 9600 baud (960 bytes a second) none
// of these fits in its time, so each ends at the time-out with the count sent.
struct WriteTimeoutRow {
  const char* name;
  unsigned size;
  unsigned timeoutMs;
};

class ClserWriteTimeoutTest : public ClserPortTest,
                              public ::testing::WithParamInterface<WriteTimeoutRow> {};

TEST_P(ClserWriteTimeoutTest, EndsAtItsTimeoutWithThePartialCount) {
  const WriteTimeoutRow& row = GetParam();
  void* ref = Open(0);
  ASSERT_NE(ref, nullptr);
  ASSERT_EQ(api_.SetBaudRate(ref, CL_BAUDRATE_9600), CL_ERR_NO_ERR);
  std::vector<char> data(row.size, ' ');
  unsigned count = row.size;
  EXPECT_EQ(api_.SerialWrite(ref, data.data(), &count, row.timeoutMs), CL_ERR_TIMEOUT);
  EXPECT_LT(count, row.size);
  api_.SerialClose(ref);
}

INSTANTIATE_TEST_SUITE_P(Table, ClserWriteTimeoutTest,
                         ::testing::Values(WriteTimeoutRow{"Bytes4000In200ms", 4000, 200},
                                           WriteTimeoutRow{"MiB16In2000ms", 16u << 20, 2000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClserPortTest, SecondInitIsRefusedAndTheFirstReferenceStillWorks) {
  void* first = Open(0);
  ASSERT_NE(first, nullptr);
  void* second = &first;
  EXPECT_EQ(api_.SerialInit(0, &second), CL_ERR_PORT_IN_USE);
  EXPECT_EQ(second, &first) << "not written";
  ASSERT_TRUE(api_.Write(first, "i\r"));
  EXPECT_TRUE(api_.WaitBytes(first, 1));
  api_.SerialClose(first);
  void* again = Open(0);
  EXPECT_EQ(again, first) << "the record's address is the reference";
  api_.SerialClose(again);
}

// Threads opening and closing the same port: one open at a time, and nothing left
// claimed when they are done.
TEST_F(ClserPortTest, InitAndCloseFromManyThreads) {
  std::atomic<int> open{0};
  std::atomic<int> overlap{0};
  std::atomic<int> opened{0};
  auto worker = [&] {
    for (int i = 0; i < 20; ++i) {
      void* ref = nullptr;
      const int result = api_.SerialInit(0, &ref);
      if (result == CL_ERR_PORT_IN_USE) continue;
      EXPECT_EQ(result, CL_ERR_NO_ERR);
      if (open.fetch_add(1) != 0) ++overlap;
      ++opened;
      open.fetch_sub(1);
      api_.SerialClose(ref);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_GT(opened.load(), 0);
  void* ref = Open(0);
  EXPECT_NE(ref, nullptr) << "no handle kept the UART";
  api_.SerialClose(ref);
}

// Another process owning the port's UART keeps the port from opening here.
TV_CHILD_MAIN(hold_port) {
  ClserApi api;
  if (!api.Load()) return 2;
  void* ref = nullptr;
  if (api.SerialInit(0, &ref) != CL_ERR_NO_ERR) return 3;
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, u"Local\\clser_test_ready");
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, u"Local\\clser_test_release");
  SetEvent(ready);
  const DWORD wait = WaitForSingleObject(release, 30000);
  api.SerialClose(ref);
  api.Unload();
  CloseHandle(ready);
  CloseHandle(release);
  return wait == WAIT_OBJECT_0 ? 0 : 4;
}

TEST_F(ClserPortTest, PortHeldByAnotherProcessOpensOnceItLetsGo) {
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, u"Local\\clser_test_ready");
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, u"Local\\clser_test_release");
  const pid_t child = tv::test::StartChild("hold_port");
  ASSERT_GT(child, 0);
  ASSERT_EQ(WaitForSingleObject(ready, 30000), WAIT_OBJECT_0);
  void* ref = nullptr;
  EXPECT_EQ(api_.SerialInit(0, &ref), CL_ERR_PORT_IN_USE);
  void* other = Open(1);
  EXPECT_NE(other, nullptr) << "the other port is free";
  SetEvent(release);
  EXPECT_EQ(tv::test::WaitChild(child), 0);
  EXPECT_EQ(api_.SerialInit(0, &ref), CL_ERR_NO_ERR);
  api_.SerialClose(ref);
  api_.SerialClose(other);
  CloseHandle(ready);
  CloseHandle(release);
}

// Unloading with a port open closes its card handle: the UART is free at once,
// and the card's removal and return find no wait of the unloaded SDK copy.
TEST_F(ClserPortTest, UnloadWithAPortOpenReleasesItsCard) {
  ASSERT_NE(Open(0), nullptr);
  api_.Unload();
  Sdk sdk;
  EXPECT_TRUE(sdk.CanClaim(0));

  bool ok = false;
  EXPECT_EQ(tv::devclient::HostControl("remove 0", &ok), "ok\n");
  EXPECT_EQ(tv::devclient::HostControl("insert 0", &ok), "ok\n");
  EXPECT_TRUE(tv::test::WaitFor([&] { return sdk.CanClaim(0); }));

  Load();
  void* ref = Open(0);
  EXPECT_NE(ref, nullptr);
  api_.SerialClose(ref);
}

}  // namespace
}  // namespace clser_test
