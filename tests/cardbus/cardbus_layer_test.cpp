// The layers under the CardBus back-end: in-process device interfaces in the
// device list, memory below 4 GiB, CardBus cards in the machine file.
#include <setupapi.h>

#include "cardbus_fixture.h"
#include "cardsim/machine.h"
#include "device_list.h"
#include "win32/memory.h"

namespace {

using cardbus_test::WriteMachine;

// Checks what the CardBus back-end builds on: the device list, the machine file's parser and
// VirtualAlloc2 with an address limit. Interface paths come from registered provider functions,
// which the list asks for a given class GUID. The first tests plug in providers of their own under
// this made-up class, so real entries do not mix in. Registrations outlive a test, so each test
// that adds a provider also removes it. The CardBus list is checked by rewriting the machine file
// and listing again.
constexpr GUID kOtherClass = {0x1234, 0x5678, 0x9ABC, {1, 2, 3, 4, 5, 6, 7, 8}};

// Adds paths only for its own class, since the list may ask a provider about any GUID.
void TwoPaths(const GUID& guid, std::vector<std::u16string>* paths) {
  if (guid == kOtherClass) {
    paths->push_back(u"\\\\?\\test#one");
    paths->push_back(u"\\\\?\\test#two");
  }
}

// Publishes one of the paths TwoPaths also gives, so the two overlap in exactly one entry.
void SecondOfTwo(const GUID& guid, std::vector<std::u16string>* paths) {
  if (guid == kOtherClass) paths->push_back(u"\\\\?\\test#two");
}

TEST(SetupApiProvider, ListsItsInterfacesOnlyWhileRegistered) {
  EXPECT_TRUE(tv::test::InterfacePaths(kOtherClass).empty());
  tv::setupapi::RegisterInterfaceProvider(&TwoPaths);
  tv::setupapi::RegisterInterfaceProvider(&TwoPaths);  // once, not twice
  EXPECT_EQ(tv::test::InterfacePaths(kOtherClass),
            (std::vector<std::u16string>{u"\\\\?\\test#one", u"\\\\?\\test#two"}));
  // One removal is enough although the provider was registered twice, because the second
  // registration added nothing.
  tv::setupapi::UnregisterInterfaceProvider(&TwoPaths);
  EXPECT_TRUE(tv::test::InterfacePaths(kOtherClass).empty());
}

// Two modules publishing the same interface (two SDK copies' stand-ins) list it once.
TEST(SetupApiProvider, AnInterfaceTwoProvidersPublishIsListedOnce) {
  tv::setupapi::RegisterInterfaceProvider(&TwoPaths);
  tv::setupapi::RegisterInterfaceProvider(&SecondOfTwo);
  EXPECT_EQ(tv::test::InterfacePaths(kOtherClass),
            (std::vector<std::u16string>{u"\\\\?\\test#one", u"\\\\?\\test#two"}));
  tv::setupapi::UnregisterInterfaceProvider(&TwoPaths);
  // The shared path stays listed while one of its publishers is still registered.
  EXPECT_EQ(tv::test::InterfacePaths(kOtherClass),
            (std::vector<std::u16string>{u"\\\\?\\test#two"}));
  tv::setupapi::UnregisterInterfaceProvider(&SecondOfTwo);
}

TEST(CardBusDeviceList, FollowsTheMachineFile) {
  tv::cardbus::Install();
  WriteMachine("");  // the default machine: one PCI Express card only
  EXPECT_TRUE(tv::test::InterfacePaths(tv::cardbus::kInterfaceClass).empty());
  // Two cardbus sections give two interfaces. The second has connected = 0 and is still listed and
  // can be opened.
  WriteMachine("[card]\n[port0]\n[cardbus]\nslot = 2\n[cardbus]\nconnected = 0\n");
  EXPECT_EQ(
      tv::test::InterfacePaths(tv::cardbus::kInterfaceClass),
      (std::vector<std::u16string>{tv::cardbus::InterfacePath(0), tv::cardbus::InterfacePath(1)}));
  HANDLE h = CreateFileW(tv::cardbus::InterfacePath(1).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // Two cards have the indexes 0 and 1, so 2 is the first path with nothing behind it.
  EXPECT_EQ(CreateFileW(tv::cardbus::InterfacePath(2).c_str(), GENERIC_READ, 0, nullptr,
                        OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

struct MachineCase {
  const char* name;
  // The machine file's text, handed straight to the parser.
  const char* text;
  bool ok;
};

class CardBusMachine : public ::testing::TestWithParam<MachineCase> {};

TEST_P(CardBusMachine, Parses) {
  tv::cardsim::MachineSettings m;
  std::string error;
  // The parser's message is printed when the outcome is not the expected one.
  EXPECT_EQ(tv::cardsim::ParseMachine(GetParam().text, &m, &error), GetParam().ok) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CardBusMachine,
    ::testing::Values(MachineCase{"CameraAndCardKeys",
                                  "[cardbus]\nslot=4\nlocation=Bay 1\nwidth=640\nstepped=1\n"
                                  "driver_version=0x10002,7\ncard_version=0x35\n",
                                  true},
                      MachineCase{"BadSlot", "[cardbus]\nslot=-1\n", false},
                      MachineCase{"BadVersion", "[cardbus]\ndriver_version=1\n", false},
                      MachineCase{"UnknownKey", "[cardbus]\nbogus=1\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CardBusMachineFile, KeepsPciExpressCardsApart) {
  tv::cardsim::MachineSettings m;
  // Sections of both kinds are mixed on purpose: the keys after [cardbus] must go to that card,
  // and the [card] after it must open a second PCI Express card. The error output may be null.
  ASSERT_TRUE(
      tv::cardsim::ParseMachine("[card]\n[cardbus]\nslot=4\nwidth=640\n[card]\n", &m, nullptr));
  ASSERT_EQ(m.cards.size(), 2u);
  ASSERT_EQ(m.cardbus.size(), 1u);
  EXPECT_EQ(m.cardbus[0].slot, 4u);
  EXPECT_EQ(m.cardbus[0].camera.width, 640u);
  EXPECT_TRUE(tv::cardsim::DefaultMachine().cardbus.empty());
}

TEST(VirtualAlloc2, BelowFourGiB) {
  MEM_ADDRESS_REQUIREMENTS below{};
  // The limit is inclusive: it names the last byte the block may occupy.
  below.HighestEndingAddress = reinterpret_cast<PVOID>(uintptr_t(0xFFFFFFFFu));
  MEM_EXTENDED_PARAMETER p{};
  p.Type = MemExtendedParameterAddressRequirements;
  p.Pointer = &below;
  // The size is 12293 bytes, 5 more than three pages, so the allocation is rounded up to four
  // pages, 16384 bytes. The checks below use the rounded size.
  void* mem = VirtualAlloc2(nullptr, nullptr, 3 * 4096 + 5, MEM_RESERVE | MEM_COMMIT,
                            PAGE_READWRITE, &p, 1);
  ASSERT_NE(mem, nullptr);
  EXPECT_LE(reinterpret_cast<uintptr_t>(mem) + 4 * 4096 - 1, 0xFFFFFFFFu);
  EXPECT_TRUE(tv::win32::FindRegion(mem, 4 * 4096, nullptr));
  // Writes the last byte of the fourth page, to show that the rounded-up part is usable as well.
  static_cast<char*>(mem)[4 * 4096 - 1] = 1;
  EXPECT_TRUE(VirtualFree(mem, 0, MEM_RELEASE));
}

TEST(VirtualAlloc2, RefusesWhatItDoesNotOffer) {
  MEM_ADDRESS_REQUIREMENTS odd{};
  // Unlike 0xFFFFFFFF above, 0x12345 is not the last byte of a page.
  odd.HighestEndingAddress = reinterpret_cast<PVOID>(uintptr_t(0x12345));
  MEM_EXTENDED_PARAMETER bad{};
  bad.Type = MemExtendedParameterAddressRequirements;
  bad.Pointer = &odd;
  MEM_EXTENDED_PARAMETER unknown{};
  unknown.Type = 5;
  int other = 0;
  // Each case has one thing to refuse: the address limit, the parameter type, or a process handle
  // that is only the address of a local variable.
  const struct {
    HANDLE process;
    MEM_EXTENDED_PARAMETER* p;
  } cases[] = {{nullptr, &bad}, {nullptr, &unknown}, {reinterpret_cast<HANDLE>(&other), nullptr}};
  for (const auto& c : cases) {
    // Cleared first, so an error left by the previous case cannot satisfy the check below.
    SetLastError(0);
    EXPECT_EQ(VirtualAlloc2(c.process, nullptr, 4096, MEM_COMMIT, PAGE_READWRITE, c.p, c.p ? 1 : 0),
              nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  }
}

}  // namespace
