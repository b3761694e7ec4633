// The device paths of one interface class, in the device list's order, as a
// client finds them through SetupAPI. For test targets that link the Win32 layer.
#pragma once

#include <setupapi.h>
#include <windows.h>

#include <string>
#include <vector>

namespace tv::test {

inline std::vector<std::u16string> InterfacePaths(const GUID& guid) {
  std::vector<std::u16string> paths;
  HDEVINFO set =
      SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return paths;
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &guid, i, &data); ++i) {
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &size, nullptr);
    std::vector<uint8_t> buffer(size);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, size, nullptr, nullptr))
      paths.push_back(reinterpret_cast<const char16_t*>(detail->DevicePath));
  }
  SetupDiDestroyDeviceInfoList(set);
  return paths;
}

}  // namespace tv::test
