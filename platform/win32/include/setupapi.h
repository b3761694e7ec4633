// Device-interface enumeration over the interfaces the running device host has
// registered (the host is started when none runs and the embedded host is allowed).
#pragma once

#include "win32/base.h"

typedef PVOID HDEVINFO;

#define DIGCF_DEFAULT 0x00000001
#define DIGCF_PRESENT 0x00000002
#define DIGCF_ALLCLASSES 0x00000004
#define DIGCF_PROFILE 0x00000008
#define DIGCF_DEVICEINTERFACE 0x00000010

#define SPINT_ACTIVE 0x00000001
#define SPINT_DEFAULT 0x00000002
#define SPINT_REMOVED 0x00000004

typedef struct _SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

typedef struct _SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;

typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_W {
  DWORD cbSize;
  WCHAR DevicePath[1];
} SP_DEVICE_INTERFACE_DETAIL_DATA_W, *PSP_DEVICE_INTERFACE_DETAIL_DATA_W;

static_assert(sizeof(SP_DEVINFO_DATA) == 32 && offsetof(SP_DEVINFO_DATA, Reserved) == 24);
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32 &&
              offsetof(SP_DEVICE_INTERFACE_DATA, Flags) == 20);
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8 &&
              offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) == 4);

// Only DIGCF_DEVICEINTERFACE listings of one class are supported; other flags are
// accepted (every listed interface is present). INVALID_HANDLE_VALUE with
// ERROR_INVALID_PARAMETER for a null class.
WINBASEAPI HDEVINFO SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND hwndParent,
                                         DWORD Flags);
// FALSE with ERROR_NO_MORE_ITEMS past the last interface; ERROR_INVALID_USER_BUFFER
// when cbSize is not sizeof(SP_DEVICE_INTERFACE_DATA).
WINBASEAPI BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                            const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                            PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
// FALSE with ERROR_INSUFFICIENT_BUFFER and *RequiredSize set when the detail is null
// or too small; ERROR_INVALID_USER_BUFFER when its cbSize is wrong.
WINBASEAPI BOOL SetupDiGetDeviceInterfaceDetailW(
    HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
    DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData);
WINBASEAPI BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);

#include <string>
#include <vector>

namespace tv::setupapi {

// Drivers that live in the calling process (no device host) publish their device
// interfaces through a provider: SetupDiGetClassDevsW asks every registered
// provider for the paths of the class and lists them after the device host's, in
// the order the providers were registered. A provider runs on the enumerating
// thread, without a lock of the layer held, and must be thread-safe.
using InterfaceProvider = void (*)(const GUID& interfaceClass, std::vector<std::u16string>* paths);
// Registering a provider twice keeps one registration.
TVWIN32_API void RegisterInterfaceProvider(InterfaceProvider provider);
TVWIN32_API void UnregisterInterfaceProvider(InterfaceProvider provider);

}  // namespace tv::setupapi
