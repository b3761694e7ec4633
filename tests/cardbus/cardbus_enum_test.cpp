// Enumeration of a machine with one PCI Express card (in the device host) and one
// CardBus card (through its driver's stand-in in this process).
#include <fstream>

#include "NUVGRB2_lib.h"
#include "NUVGRB_GIS.h"
#include "backend_fixture.h"
#include "cardbus/cardbus.h"
#include "nuvgrb/NUVGRB_grab.h"

namespace {

class CardBusEnumTest : public tvex_backend_test::BackendTest {};

TEST_F(CardBusEnumTest, ListsPciExpressBeforeCardBus) {
  tv::cardbus::Install();
  std::ofstream(tv::test::StateDir() + "/machine.ini") << "[cardbus]\nslot = 0\nstepped = 1\n";
  tv::cardbus::ResetCards();
  hDevEnum list = NUVGRB_EnumInit();
  ASSERT_NE(list, nullptr);
  std::vector<std::u16string> paths;
  std::vector<std::string> locations;
  NUVGRB_EnumData entry{};
  entry.cbSize = NUVGRB_ENUM_DATA_SIZE;
  while (NUVGRB_EnumNext(list, &entry) == NUVGRB_OK) {
    paths.push_back(reinterpret_cast<const char16_t*>(entry.DeviceInterfaceDetail->DevicePath));
    locations.push_back(entry.Location ? entry.Location : "");
  }
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_NE(paths[0], tv::cardbus::InterfacePath(0));
  EXPECT_EQ(paths[1], tv::cardbus::InterfacePath(0));
  EXPECT_EQ(locations[1], "CardBus slot 0");

  // The CardBus entry opens as a handle of device type 0 over the back-end record.
  NUVGRB_EnumClose(list);
  list = NUVGRB_EnumInit();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(NUVGRB_EnumNext(list, &entry), NUVGRB_OK);
  ASSERT_EQ(NUVGRB_EnumNext(list, &entry), NUVGRB_OK);
  hNUVGRB handle = NUVGRB_InitByHandle(entry.DeviceInterfaceDetail, 0);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(NUVGRB_GetDeviceType2Ex(handle), NUVGRB_DEVICE_TV);
  EXPECT_EQ(static_cast<NUVGRB2_GIS*>(handle->hGrabber)->dwCardVersion, 0x00020003u);
  EXPECT_EQ(NUVGRB_Done(handle), NUVGRB_OK);
  NUVGRB_EnumClose(list);
}

}  // namespace
