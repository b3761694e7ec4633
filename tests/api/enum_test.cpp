// Finding and opening cards through the device host.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "../log/log_test_util.h"
#include "DeviceInit.h"
#include "NUVGRB_common.h"
#include "api_fixture.h"
#include "cardbus/cardbus.h"
#include "log/LogEngine.h"
#include "tv_test.h"

namespace {

// A detail record of a path, laid out as the enumeration hands them out.
std::vector<uint8_t> Detail(const std::u16string& path) {
  // A record is a 4-byte size word followed by the UTF-16 path and its terminator, two bytes a
  // unit. The path \\.\TSVWEX_99 has 13 units, so its record takes 4 + 14 * 2 = 32 bytes, and 32
  // is also what the first word holds.
  std::vector<uint8_t> bytes(4 + (path.size() + 1) * 2, 0);
  const uint32_t size = uint32_t(bytes.size());
  std::memcpy(bytes.data(), &size, 4);
  std::memcpy(bytes.data() + 4, path.c_str(), (path.size() + 1) * 2);
  return bytes;
}
// The result points into the vector's own storage. Passing a temporary Detail(...) works only
// within the one call expression, because the vector is gone at the end of that statement; keep
// the vector in a variable if the pointer has to last longer.
const NUVGRB_DeviceDetail* AsDetail(const std::vector<uint8_t>& bytes) {
  return reinterpret_cast<const NUVGRB_DeviceDetail*>(bytes.data());
}

// No host is started here. The last error is set to 77 before each call, so a code left over from
// an earlier call can't pass for the answer.
TEST(NoCard, EnumerationAndInitAnswerTwo) {
  NUVGRB_SetCardLastError(77);
  EXPECT_EQ(NUVGRB_EnumInit(), nullptr);
  EXPECT_EQ(NUVGRB_CardLastError(), NUVGRB_ERR_NO_MORE_DEVICES);
  EXPECT_EQ(NUVGRB_DriverLastError(), 0u);
  NUVGRB_SetCardLastError(77);
  EXPECT_EQ(NUVGRB_Init(), nullptr);
  EXPECT_EQ(NUVGRB_CardLastError(), NUVGRB_ERR_NO_MORE_DEVICES);
}

// A user with no XDG_RUNTIME_DIR whose default runtime folder, tessaview-<uid> in the
// temporary folder, another user made first (open to all): the program keeps out of
// it and says why, never "no card" with no reason. The child is that user: its uid
// (args[0], one with no account, so no one else's folder is met), its state folder
// (args[1]), and where its standard error goes (args[2]). Its exit code: 0 when
// NUVGRB_Init failed with a system error, 1 when it answered "no card" with none,
// 2 when it opened a card, 3 when it could not become the user.
TV_CHILD_MAIN(squatted_runtime) {
  const uid_t uid = uid_t(std::stoul(args.at(0)));
  // The groups and the gid go first: once setuid has given up root, the process may no longer
  // change them.
  if (setgroups(0, nullptr) != 0 || setgid(gid_t(uid)) != 0 || setuid(uid) != 0) return 3;
  setenv("TESSAVIEW_STATE_DIR", args.at(1).c_str(), 1);
  // With both variables gone, the program has to fall back on the default folder under /tmp, the
  // one the parent has already made.
  unsetenv("TESSAVIEW_RUNTIME_DIR");
  unsetenv("XDG_RUNTIME_DIR");
  // Opened only after the change of user, so the file belongs to the new uid; this works because
  // the parent gave that uid the home folder.
  if (!freopen(args.at(2).c_str(), "w", stderr)) return 3;
  hNUVGRB card = NUVGRB_Init();
  if (card) {
    NUVGRB_Done(card);
    return 2;
  }
  std::fprintf(stderr, "\nstatus %u, system error %u\n", unsigned(NUVGRB_CardLastError()),
               unsigned(NUVGRB_SystemLastError()));
  // Only the access-denied system error counts as the right reason. Any other one ends in 1, just
  // like an answer without a reason.
  return NUVGRB_SystemLastError() == ERROR_ACCESS_DENIED ? 0 : 1;
}

TEST(SquattedRuntimeFolder, TheProgramSaysWhyItFindsNoCard) {
  if (!tv::test::CanBecomeNobody()) GTEST_SKIP() << "only root can act as two users";
  // The process id keeps test processes running side by side apart: pid 123456 gives uid
  // 3000023456. The sum stays below 2^32 but is above the signed 32-bit range, so it has to be
  // handled as unsigned.
  const uid_t uid = 3000000000u + uid_t(getpid() % 100000);
  const std::string squatted = "/tmp/tessaview-" + std::to_string(uid);
  ASSERT_EQ(mkdir(squatted.c_str(), 0777), 0) << squatted;
  // mkdir's mode is cut by the umask (0777 becomes 0755 under 022), so the folder is opened to all
  // in a second step.
  chmod(squatted.c_str(), 0777);
  std::string home = "/tmp/tv-squatted-XXXXXX";
  // mkdtemp replaces the X's in place, so from here on the string holds the real folder name.
  ASSERT_NE(mkdtemp(home.data()), nullptr);
  ASSERT_EQ(chown(home.c_str(), uid, gid_t(uid)), 0);
  const std::string said = home + "/stderr.txt";
  const pid_t child =
      tv::test::StartChild("squatted_runtime", {std::to_string(uid), home + "/state", said});
  const int code = tv::test::WaitChild(child);
  // Read before the checks, so that each failure message can show what the child printed.
  std::ifstream in(said);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(code, 0) << text;
  EXPECT_NE(text.find(squatted + " is not this user's own"), std::string::npos) << text;
  EXPECT_EQ(tv::test::DirectoryEntries(squatted), std::vector<std::string>{})
      << "nothing of the user's in the other user's folder";
  // rmdir removes the folder only when it is empty, which the check above expects.
  rmdir(squatted.c_str());
  const std::string remove = "rm -rf " + home;
  (void)!std::system(remove.c_str());
}

TEST(NullArguments, AnswerFive) {
  NUVGRB_EnumData data{};
  data.cbSize = 24;
  EXPECT_EQ(NUVGRB_EnumNext(nullptr, &data), NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(NUVGRB_EnumClose(nullptr), NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(NUVGRB_Done(nullptr), NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(NUVGRB_CardLastError(), NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(NUVGRB_InitByHandle(nullptr, 0), nullptr);
  // A missing record is no error for this call: it gets the CardBus type, the same answer as a
  // path that can't be probed.
  EXPECT_EQ(NUVGRB_GetDeviceTypeEx(nullptr), NUVGRB_DEVICE_TV);
}

// ---- the probe's decision ----

struct GuidCase {
  const char* name;
  std::optional<GUID> guid;  // none: the request failed
  uint32_t type;
  const char16_t* record;
};

// GoogleTest finds this by argument lookup and prints the row's name in failures instead of its
// raw bytes.
void PrintTo(const GuidCase& c, std::ostream* os) {
  *os << c.name;
}

class Probe : public testing::TestWithParam<GuidCase> {
 protected:
  // Being a member, the capture exists before the test body runs the probe, so the record is there
  // when the body looks for it.
  logtest::SdkLogCapture log_;
};

TEST_P(Probe, TypeAndRecord) {
  const GuidCase& c = GetParam();
  NUVGRB_SetCardLastError(77);
  // A row without a GUID passes a null pointer, which is how the decision is told that the request
  // failed.
  EXPECT_EQ(NUVGRB_DeviceTypeOfGuid(c.guid ? &*c.guid : nullptr), c.type);
  EXPECT_TRUE(log_.Has(c.record)) << logtest::Narrow(c.record);
  // The probe writes no last error.
  EXPECT_EQ(NUVGRB_CardLastError(), 77u);
}

// Differs from both interface GUIDs in the table. The expected record spells it with leading zeros
// kept and the last eight bytes split two and six: 9772-6D3F451ECBE8.
constexpr GUID kUart0 = {
    0x00D95C95, 0x242B, 0x4786, {0x97, 0x72, 0x6D, 0x3F, 0x45, 0x1E, 0xCB, 0xE8}};

// Three of the four rows give type 0, so only the log record tells a recognised CardBus card from
// an unknown GUID or a failed request.
INSTANTIATE_TEST_SUITE_P(
    Table, Probe,
    testing::Values(
        GuidCase{"Express", GUID_DEVINTERFACE_TVEX, 1, u"NOTICE: 0; explicit Tessaview Express"},
        GuidCase{"CardBus", GUID_DEVINTERFACE_NUVGRB, 0,
                 u"NOTICE: 0; explicit Tessaview (CardBus)"},
        GuidCase{"Unknown", kUart0, 0,
                 u"DEBUG: 255; Unknown GUID {00D95C95-242B-4786-9772-6D3F451ECBE8}."},
        GuidCase{"RequestFailed", std::nullopt, 0, u"NOTICE: 0; implicit Tessaview (CardBus)"}),
    [](const auto& info) { return info.param.name; });

TEST(ProbeDevice, WithoutADriverIsCardBus) {
  // A plain file takes no device request; a path that does not open neither.
  const std::string file = tv::test::MakeTempDir() + "/not-a-device";
  // The unnamed stream closes at the end of the statement, so the file is on disk before the probe
  // opens it.
  std::ofstream(file) << "x";
  EXPECT_EQ(NUVGRB_GetDeviceTypeEx(AsDetail(Detail(std::u16string(file.begin(), file.end())))),
            NUVGRB_DEVICE_TV);
  EXPECT_EQ(NUVGRB_GetDeviceTypeEx(AsDetail(Detail(u"\\\\.\\TSVWEX_99"))), NUVGRB_DEVICE_TV);
}

// ---- with cards ----

class Enumeration : public testing::Test {
 protected:
  // A fatal failure inside Start makes GoogleTest skip the test body. The host is stopped by the
  // fixture's destructor, after the body has closed its handles and lists.
  void SetUp() override { host_.Start(2); }
  apitest::CardHost host_;
};

struct SizeCase {
  uint32_t cbSize;
  NUVGRB_STATUS status;
};

// The parameter comes through WithParamInterface because Enumeration already derives from
// testing::Test; TestWithParam would bring in a second copy of that base.
class EnumRecordSize : public Enumeration, public testing::WithParamInterface<SizeCase> {};

TEST_P(EnumRecordSize, OnlyTheFirst24BytesAreWritten) {
  hDevEnum list = NUVGRB_EnumInit();
  ASSERT_NE(list, nullptr);
  // The buffer is larger than the biggest size claimed (100), so a write that trusted cbSize would
  // land inside it and show up as a changed 0xA5.
  std::vector<uint8_t> record(128, 0xA5);
  std::memcpy(record.data(), &GetParam().cbSize, 4);
  auto* data = reinterpret_cast<NUVGRB_EnumData*>(record.data());
  EXPECT_EQ(NUVGRB_EnumNext(list, data), GetParam().status);
  EXPECT_EQ(NUVGRB_CardLastError(), GetParam().status);
  if (GetParam().status == NUVGRB_OK) {
    // The size written back is that of the record, not the caller's claim: 100 goes in and 24
    // comes out.
    EXPECT_EQ(data->cbSize, 24u);
    ASSERT_NE(data->DeviceInterfaceDetail, nullptr);
  } else {
    // A refused call leaves the caller's record as it was, both the size and the bytes behind it.
    EXPECT_EQ(data->cbSize, GetParam().cbSize);
    EXPECT_EQ(record[8], 0xA5);
  }
  for (size_t i = 24; i < record.size(); ++i) ASSERT_EQ(record[i], 0xA5) << i;
  EXPECT_EQ(NUVGRB_EnumClose(list), NUVGRB_OK);
}

// One byte too few is refused with 5, the exact size is taken, and so is a larger one.
INSTANTIATE_TEST_SUITE_P(Table, EnumRecordSize,
                         testing::Values(SizeCase{23, 5}, SizeCase{24, 0}, SizeCase{100, 0}),
                         [](const auto& info) { return std::to_string(info.param.cbSize); });

TEST_F(Enumeration, ListsEachCardOnceThenAnswersTwoForEver) {
  hDevEnum list = NUVGRB_EnumInit();
  ASSERT_NE(list, nullptr);
  std::vector<std::u16string> paths;
  NUVGRB_EnumData data{};
  data.cbSize = 24;
  // cbSize is set once for the whole loop, since a successful call leaves 24 in it.
  while (NUVGRB_EnumNext(list, &data) == NUVGRB_OK) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.DeviceInterfaceDetail);
    uint32_t size;
    std::memcpy(&size, bytes, 4);
    std::u16string path(reinterpret_cast<const char16_t*>(bytes + 4));
    // The record's first word is its whole size.
    EXPECT_EQ(size, 4 + (path.size() + 1) * 2);
    // The path is a copy, so the comparisons below don't depend on the list's records.
    paths.push_back(path);
    EXPECT_EQ(NUVGRB_GetDeviceTypeEx(data.DeviceInterfaceDetail), NUVGRB_DEVICE_TVEX);
  }
  EXPECT_EQ(paths.size(), 2u);
  EXPECT_NE(paths[0], paths[1]);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(NUVGRB_EnumNext(list, &data), NUVGRB_ERR_NO_MORE_DEVICES);
    EXPECT_EQ(NUVGRB_CardLastError(), NUVGRB_ERR_NO_MORE_DEVICES);
  }
  EXPECT_EQ(NUVGRB_EnumClose(list), NUVGRB_OK);
}

TEST_F(Enumeration, OpenAndCloseAnEntry) {
  hDevEnum list = NUVGRB_EnumInit();
  ASSERT_NE(list, nullptr);
  NUVGRB_EnumData data{};
  data.cbSize = 24;
  ASSERT_EQ(NUVGRB_EnumNext(list, &data), NUVGRB_OK);
  hNUVGRB h = NUVGRB_InitByHandle(data.DeviceInterfaceDetail, 0);
  // The handle does not depend on the list once it is open.
  EXPECT_EQ(NUVGRB_EnumClose(list), NUVGRB_OK);
  ASSERT_NE(h, nullptr) << NUVGRB_CardLastError();
  EXPECT_EQ(NUVGRB_GetDeviceType2Ex(h), NUVGRB_DEVICE_TVEX);
  EXPECT_EQ(NUVGRB_Done(h), NUVGRB_OK);
  EXPECT_EQ(NUVGRB_CardLastError(), NUVGRB_OK);
}

TEST_F(Enumeration, PathThatDoesNotOpenAnswersThirteen) {
  // Cleared first, so that a non-zero system error at the end must come from this failed open.
  NUVGRB_SetSystemLastError(0);
  EXPECT_EQ(NUVGRB_InitByHandle(AsDetail(Detail(u"\\\\.\\TSVWEX_99")), 0), nullptr);
  EXPECT_EQ(NUVGRB_CardLastError(), NUVGRB_ERR_ACCESS_DENIED);
  EXPECT_NE(NUVGRB_SystemLastError(), 0u);
}

TEST_F(Enumeration, InitOpensTheFirstCardEvenWhenAnotherHandleClaimedIt) {
  hNUVGRB first = NUVGRB_Init();
  ASSERT_NE(first, nullptr) << NUVGRB_CardLastError();
  EXPECT_EQ(NUVGRB_CardLastError(), NUVGRB_OK);
  // The claim on port 0 belongs to the first handle until it is closed, which is why both handles
  // stay open up to the end of the test.
  EXPECT_EQ(NUVGRB_GetDMAAccessEx(first, 0), NUVGRB_OK);
  hNUVGRB second = NUVGRB_Init();
  ASSERT_NE(second, nullptr) << NUVGRB_CardLastError();
  // Opening claims nothing; the claim is refused later.
  EXPECT_EQ(NUVGRB_GetDMAAccessEx(second, 0), NUVGRB_ERR_ACCESS_DENIED);
  EXPECT_EQ(NUVGRB_Done(second), NUVGRB_OK);
  EXPECT_EQ(NUVGRB_Done(first), NUVGRB_OK);
}

// A PCI Express card in the host and a CardBus card in this process.
class MixedCards : public testing::Test {
 protected:
  void SetUp() override {
    // The settings must be written and closed before the card calls that follow; the unnamed
    // stream sees to that at the end of the statement. Slot 7 is the value the test later looks
    // for in the enumeration.
    std::ofstream(tv::test::StateDir() + "/machine.ini", std::ios::trunc)
        << "[cardbus]\nslot = 7\nstepped = 1\n";
    tv::cardbus::ResetCards();
    tv::cardbus::Install();
    host_.Start(1);
  }
  // The file goes away before the cards are reset, so later tests in this process don't meet its
  // settings. The fixture's destructor calls Stop again, which then returns at once.
  void TearDown() override {
    host_.Stop();
    std::remove((tv::test::StateDir() + "/machine.ini").c_str());
    tv::cardbus::ResetCards();
  }
  apitest::CardHost host_;
};

TEST_F(MixedCards, ExpressCardsComeFirstAndEachOpensWithItsType) {
  hDevEnum list = NUVGRB_EnumInit();
  ASSERT_NE(list, nullptr);
  std::vector<uint32_t> types;
  NUVGRB_EnumData data{};
  data.cbSize = 24;
  while (NUVGRB_EnumNext(list, &data) == NUVGRB_OK) {
    hNUVGRB h = NUVGRB_InitByHandle(data.DeviceInterfaceDetail, 0);
    ASSERT_NE(h, nullptr) << NUVGRB_CardLastError();
    types.push_back(NUVGRB_GetDeviceType2Ex(h));
    // The type is asked for in two ways, through the open handle and through the record alone, and
    // both must agree for each card.
    EXPECT_EQ(NUVGRB_GetDeviceTypeEx(data.DeviceInterfaceDetail), types.back());
    if (types.back() == NUVGRB_DEVICE_TV) {
      EXPECT_EQ(data.Slot, 7u);
      // The CardBus card has no DMA claim and no per-port statistics.
      NUVGRB_GrabStat stat;
      EXPECT_EQ(NUVGRB_GetDMAAccessEx(h, 0), NUVGRB_OK);
      EXPECT_EQ(NUVGRB_GetGrabStatEx(h, 0, &stat), NUVGRB_ERR_NOT_SUPPORTED);
    }
    EXPECT_EQ(NUVGRB_Done(h), NUVGRB_OK);
  }
  EXPECT_EQ(NUVGRB_EnumClose(list), NUVGRB_OK);
  EXPECT_EQ(types, (std::vector<uint32_t>{NUVGRB_DEVICE_TVEX, NUVGRB_DEVICE_TV}));
}

// Stands in for the function that opens a card: it fails for every entry and leaves a reason
// behind, as a real refusal does.
hNUVGRB Refuse(const NUVGRB_DeviceDetail*, uint32_t) {
  NUVGRB_SetCardLastError(NUVGRB_ERR_ACCESS_DENIED);
  return nullptr;
}

TEST_F(Enumeration, NoCardOpensKeepsTheCardsOwnReason) {
  CDeviceEnumerator list;
  ASSERT_EQ(list.size(), 2u);
  // The list goes in by pointer and keeps its position. This call uses up both entries, so the
  // next one tries none and answers "no more devices" instead of repeating the refusal.
  EXPECT_EQ(NUVGRB_OpenFirstDevice(&list, Refuse), nullptr);
  EXPECT_EQ(NUVGRB_CardLastError(), NUVGRB_ERR_ACCESS_DENIED);
  // Nothing left to try: no device.
  EXPECT_EQ(NUVGRB_OpenFirstDevice(&list, Refuse), nullptr);
  EXPECT_EQ(NUVGRB_CardLastError(), NUVGRB_ERR_NO_MORE_DEVICES);
}

}  // namespace
