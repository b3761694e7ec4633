// The port list the library makes when it loads, and the ports' identifiers.
#include <setupapi.h>

#include <algorithm>

#include "cardbus/cardbus.h"
#include "clser_fixture.h"
#include "device_list.h"
#include "tvex/TVEx_ioctl.h"

namespace clser_test {
namespace {

// Puts simulated cards in place, loads the library and compares its port count and identifiers
// with the cards. The cards must come before Load, because the port list is made at that moment.
// Port indexes run from 0, so with two ports index 2 is the first one refused. TearDown unloads
// the library before it stops the host.
TEST_F(ClserTest, OneExpressCardGivesItsTwoPortsInOrder) {
  StartHost(1);
  Load();
  ASSERT_EQ(api_.NumPorts(), 2u);
  EXPECT_EQ(api_.Identifier(0), "TessaviewExpress slot 0 port 0");
  EXPECT_EQ(api_.Identifier(1), "TessaviewExpress slot 0 port 1");
  char text[64];
  unsigned size = sizeof text;
  EXPECT_EQ(api_.GetSerialPortIdentifier(2, text, &size), CL_ERR_INVALID_INDEX);
  void* ref = nullptr;
  EXPECT_EQ(api_.SerialInit(2, &ref), CL_ERR_INVALID_INDEX);
  EXPECT_EQ(api_.GetSerialPortIdentifier(0, text, nullptr), CL_ERR_INVALID_REFERENCE);
}

// 30 characters and the terminator.
TEST_F(ClserTest, IdentifierBufferMustHoldTheTerminator) {
  StartHost(1);
  Load();
  unsigned size = 0;
  EXPECT_EQ(api_.GetSerialPortIdentifier(1, nullptr, &size), CL_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 31u);
  char text[31];
  memset(text, 'x', sizeof text);
  // Room for the 30 characters but not the terminator; the refusal sets size to 31, which the next
  // call passes back unchanged.
  size = 30;
  EXPECT_EQ(api_.GetSerialPortIdentifier(1, text, &size), CL_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 31u);
  EXPECT_EQ(text[0], 'x') << "nothing copied";
  EXPECT_EQ(api_.GetSerialPortIdentifier(1, text, &size), CL_ERR_NO_ERR);
  EXPECT_EQ(size, 31u);
  EXPECT_STREQ(text, "TessaviewExpress slot 0 port 1");
}

// The CardBus card's one port takes its place by device path among the others.
TEST_F(ClserTest, CardBusCardBesideAddsOnePortSortedByPath) {
  AddCardBusCard(5);
  StartHost(1);
  Load();
  ASSERT_EQ(api_.NumPorts(), 3u);
  const std::vector<std::u16string> express = tv::test::InterfacePaths(TVEX_GUID_DEVINTERFACE_TVEX);
  const std::vector<std::u16string> cardbus =
      tv::test::InterfacePaths(tv::cardbus::kInterfaceClass);
  ASSERT_EQ(express.size(), 1u);
  ASSERT_EQ(cardbus.size(), 1u) << "published by the library's stand-in";
  std::vector<std::string> expected = {"TessaviewExpress slot 0 port 0",
                                       "TessaviewExpress slot 0 port 1"};
  // The test does not assume which path sorts first. Both Express ports share one device path, so
  // the CardBus port goes before or after the pair, never between: index 0 or 2.
  const auto at = cardbus[0] < express[0] ? expected.begin() : expected.end();
  expected.insert(at, "Tessaview slot 5 port 0");
  EXPECT_EQ((std::vector<std::string>{api_.Identifier(0), api_.Identifier(1), api_.Identifier(2)}),
            expected);

  // It opens like the others and offers the same rates.
  const unsigned index = cardbus[0] < express[0] ? 0 : 2;
  void* ref = nullptr;
  ASSERT_EQ(api_.SerialInit(index, &ref), CL_ERR_NO_ERR);
  unsigned rates = 0;
  EXPECT_EQ(api_.GetSupportedBaudRates(ref, &rates), CL_ERR_NO_ERR);
  // 0x1F is 1 + 2 + 4 + 8 + 16, five rate flags in one mask.
  EXPECT_EQ(rates, 0x1Fu);
  EXPECT_EQ(api_.SetBaudRate(ref, CL_BAUDRATE_57600), CL_ERR_NO_ERR);
  // Closed here because TearDown unloads the library without closing open ports.
  api_.SerialClose(ref);
}

}  // namespace
}  // namespace clser_test
