// SetupAPI over the device host's interface listing.
#include "setupapi.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "device_client.h"
#include "protocol.h"
#include "win32/io.h"
#include "win32/lasterror.h"
#include "win32/thread_safety.h"
#include "win32/winerror.h"

namespace {

// Builds lists of device interface paths for one class GUID and serves them through the SetupAPI
// calls. SetupDiGetClassDevsW fills a list from the host's reply and then from the registered
// in-process providers, and hands out its address as the handle. Enumeration turns a member index
// into a token in the caller's record, and the detail call turns that token back into a path.
// Handles are valid while they are in g_sets; a published list's contents no longer change, so
// indexes stay stable until the list is destroyed.
struct DeviceInfoSet {
  GUID guid;
  std::vector<std::u16string> paths;
};

tv::Mutex g_setsMutex;
std::set<DeviceInfoSet*> g_sets TV_GUARDED_BY(g_setsMutex);

tv::Mutex g_providersMutex;
std::vector<tv::setupapi::InterfaceProvider> g_providers TV_GUARDED_BY(g_providersMutex);

// Compares the handle only by address and does not dereference it, so null, INVALID_HANDLE_VALUE
// or an already destroyed list gives null.
DeviceInfoSet* Find(HDEVINFO h) {
  tv::MutexLock lock(g_setsMutex);
  auto* s = static_cast<DeviceInfoSet*>(h);
  return g_sets.count(s) ? s : nullptr;
}

}  // namespace

using namespace tv::devwire;

// Only interface listings are supported; the enumerator string and the window are ignored. Failure
// is INVALID_HANDLE_VALUE, not null, and a class with no interfaces still yields a valid, empty
// list.
HDEVINFO SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR, HWND, DWORD Flags) {
  if (!ClassGuid || !(Flags & DIGCF_DEVICEINTERFACE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto* set = new DeviceInfoSet{*ClassGuid, {}};
  int fd;
  DWORD refusal = 0;
  ListMsg m{kList, 0, {}};
  memcpy(m.guid, ClassGuid, sizeof m.guid);
  std::vector<uint8_t> reply;
  ssize_t length = 0;
  // No host running: nothing is present, which is an empty list, not a failure. A
  // runtime folder the host cannot be reached through is one: the caller learns why.
  const bool connected =
      tv::devclient::FirstExchange(&m, sizeof m, nullptr, 0, &fd, &reply, &length, &refusal);
  if (!connected && refusal) {
    delete set;
    SetLastError(refusal);
    return INVALID_HANDLE_VALUE;
  }
  if (connected) {
    OpenReply refusal{};
    // An empty ListReply is also 8 bytes long, so the length alone cannot tell a refusal from a
    // listing; the type test below does.
    if (length == ssize_t(sizeof refusal)) memcpy(&refusal, reply.data(), sizeof refusal);
    if (refusal.type == kOpenReply && refusal.status < 0) {
      // A host that could not list (too many connections, no resources) is not a
      // machine without the device: the caller learns why.
      close(fd);
      delete set;
      SetLastError(RtlNtStatusToDosError(refusal.status));
      return INVALID_HANDLE_VALUE;
    }
    if (length >= ssize_t(sizeof(ListReply))) {
      ListReply header;
      memcpy(&header, reply.data(), sizeof header);
      size_t at = sizeof header;
      for (uint32_t i = 0; header.type == kListReply && i < header.count && at + 4 <= reply.size();
           ++i) {
        uint32_t chars;
        memcpy(&chars, reply.data() + at, 4);
        at += 4;
        // Dividing the bytes left avoids overflow in chars * 2. With 10 bytes left, 5 chars fit
        // and 6 end the parse, keeping the paths already read.
        if (chars > (reply.size() - at) / 2) break;
        std::u16string path(chars, 0);
        memcpy(path.data(), reply.data() + at, size_t(chars) * 2);
        at += size_t(chars) * 2;
        set->paths.push_back(path);
      }
    }
    close(fd);
  }
  // Works on a copy so that the provider callbacks run without g_providersMutex held.
  std::vector<tv::setupapi::InterfaceProvider> providers;
  {
    tv::MutexLock lock(g_providersMutex);
    providers = g_providers;
  }
  // Each SDK copy in the process may publish the same interfaces; a device list
  // names each interface once.
  for (auto provider : providers) {
    std::vector<std::u16string> paths;
    provider(*ClassGuid, &paths);
    for (auto& path : paths)
      if (std::find(set->paths.begin(), set->paths.end(), path) == set->paths.end())
        set->paths.push_back(std::move(path));
  }
  // Published last: until the insert no other call can find the list, so it is filled without a
  // lock.
  tv::MutexLock lock(g_setsMutex);
  g_sets.insert(set);
  return set;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA,
                                 const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                 PSP_DEVICE_INTERFACE_DATA data) {
  auto* set = Find(DeviceInfoSet);
  if (!set) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  // A missing or different class GUID ends the enumeration just as running past the last path
  // does.
  if (!InterfaceClassGuid || !(*InterfaceClassGuid == set->guid) ||
      MemberIndex >= set->paths.size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  data->InterfaceClassGuid = set->guid;
  data->Flags = SPINT_ACTIVE;
  // Holds the index plus one, so a zeroed record is recognisably unfilled: member 0 is stored as
  // 1.
  data->Reserved = ULONG_PTR(MemberIndex) + 1;
  return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize,
                                      PDWORD RequiredSize, PSP_DEVINFO_DATA info) {
  auto* set = Find(DeviceInfoSet);
  if (!set) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // With three paths, tokens 1 to 3 are accepted.
  if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || data->Reserved == 0 ||
      data->Reserved > set->paths.size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::u16string& path = set->paths[data->Reserved - 1];
  // Counts bytes including the terminator: a 10-character path needs the offset of DevicePath plus
  // 22.
  DWORD required =
      DWORD(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + (path.size() + 1) * 2);
  // Written before the buffer is checked, so a first call with a null detail fails with
  // ERROR_INSUFFICIENT_BUFFER yet reports the size to allocate.
  if (RequiredSize) *RequiredSize = required;
  if (info) {
    if (info->cbSize != sizeof(SP_DEVINFO_DATA)) {
      SetLastError(ERROR_INVALID_USER_BUFFER);
      return FALSE;
    }
    info->ClassGuid = set->guid;
    info->DevInst = DWORD(data->Reserved);
  }
  if (!detail) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // cbSize is the fixed size of the structure; the real buffer size comes in detailSize.
  if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  if (detailSize < required) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * 2);
  return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
  // The parameter hides the type of the same name, hence the `::`.
  auto* set = static_cast<::DeviceInfoSet*>(DeviceInfoSet);
  {
    tv::MutexLock lock(g_setsMutex);
    // Erasing under the lock picks one owner for the delete: a second destroy of the same handle
    // finds nothing and fails.
    if (!g_sets.erase(set)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  delete set;
  return TRUE;
}

namespace tv::setupapi {

// Registering the same provider twice keeps one entry, so one unregister removes it.
void RegisterInterfaceProvider(InterfaceProvider provider) {
  tv::MutexLock lock(g_providersMutex);
  for (auto p : g_providers)
    if (p == provider) return;
  g_providers.push_back(provider);
}

// Does nothing when the provider is not registered.
void UnregisterInterfaceProvider(InterfaceProvider provider) {
  tv::MutexLock lock(g_providersMutex);
  std::erase(g_providers, provider);
}

}  // namespace tv::setupapi
