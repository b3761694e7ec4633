// Finding the cards, opening a handle on one and closing it again.
#include "DeviceInit.h"

#include <windows.h>

#include <cstring>
#include <new>

#include "NUVGRB_common.h"
#include "NUVGRB_emulation.h"
#include "NUVGRB_export.h"
#include "backends/NUVGRB2_lib.h"
#include "backends/TessaviewEx.h"
#include "nuvgrb/NUVGRB.h"
#include "tvex/TVEx_ioctl.h"

NUVGRB_LOG_SOURCE("DeviceEnumerator", "NUVGRB3")

namespace {

// The fixed part of the detail record as 64-bit Windows sizes it.
constexpr DWORD kDetailFixedSize = 8;

// The device path of a detail record, opened for the probe and the enumeration:
// read and write, shared, not overlapped.
HANDLE OpenDevicePath(const SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail) {
  return CreateFileW(detail->DevicePath, GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The traced way to open a card, for the exports; the enumeration calls OpenDevicePath directly.
HANDLE noexp_NUVGRB_OpenDevice(const SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail) {
  LOG_FUNCTION_NAMED("noexp_NUVGRB_OpenDevice");
  return OpenDevicePath(detail);
}

// Frees the two buffers an entry points to, not the entry itself, which the list's unique_ptr
// deletes.
void FreeEntry(NUVGRB_EnumData* entry) {
  operator delete(static_cast<void*>(entry->DeviceInterfaceDetail));
  delete[] entry->Location;
}

// Also runs on a record whose opening failed early, before MakeGrabQueue was called for its
// queues. Deleting the record releases the buffer mutexes it owns.
void DestroyHandleRecord(NUVGRB_GIS* gis) {
  DestroyGrabQueue(&gis->grabQueue[0]);
  DestroyGrabQueue(&gis->grabQueue[1]);
  delete gis;
}

CDeviceEnumerator* NewEnumerator() {
  return new (std::nothrow) CDeviceEnumerator();
}

// NUVGRB_EnumInit's work, also run by NUVGRB_Init under the same tracer name.
CDeviceEnumerator* EnumInit() {
  LOG_FUNCTION_NAMED("NUVGRB_EnumInit");
  CDeviceEnumerator* enumerator = nullptr;
  // The nothrow form covers just the enumerator's own memory; a bad_alloc thrown inside its
  // constructor would still come through, so both cases are brought to nullptr here.
  try {
    enumerator = NewEnumerator();
  } catch (const std::bad_alloc&) {
    enumerator = nullptr;
  }
  if (enumerator == nullptr) {
    NUVGRB_SetCardLastError(NUVGRB_ERR_NO_MEMORY);
    return nullptr;
  }
  if (enumerator->status() != NUVGRB_OK) {
    // The three errors are copied out first because they live in the enumerator, which is deleted
    // next.
    NUVGRB_SetCardLastError(enumerator->status());
    NUVGRB_SetDriverLastError(enumerator->driverResult());
    NUVGRB_SetSystemLastError(enumerator->systemError());
    delete enumerator;
    return nullptr;
  }
  return enumerator;
}

void EnumClose(CDeviceEnumerator* enumerator) {
  LOG_FUNCTION_NAMED("NUVGRB_EnumClose");
  delete enumerator;
}

}  // namespace

// ---- CDeviceEnumerator ----

CDeviceEnumerator::CDeviceEnumerator() {
  // The order of the two passes is the order of the list, so NUVGRB_Init tries PCI Express cards
  // before CardBus ones.
  EnumerateDevice(GUID_DEVINTERFACE_TVEX, TessaviewEx_GetSlotInfoA);
  EnumerateDevice(GUID_DEVINTERFACE_NUVGRB, NUVGRB2_lib_GetSlotInfo);
  // Clears what the passes recorded: a card that was skipped does not fail the enumeration as long
  // as another one was listed. With one card refused and one listed the status is NUVGRB_OK; with
  // an empty list it is NUVGRB_ERR_NO_MORE_DEVICES, while systemError_ still holds the last
  // Windows error.
  status_ = NUVGRB_OK;
  if (list_.empty()) {
    status_ = NUVGRB_ERR_NO_MORE_DEVICES;
    LOG_MESSAGE(LOG_SEVERITY_WARNING, NUVGRB_ERR_NO_MORE_DEVICES, u"No devices present!");
  }
  cursor_ = 0;
}

CDeviceEnumerator::~CDeviceEnumerator() {
  for (auto& entry : list_) FreeEntry(entry.get());
}

// Each card that cannot be described or opened is logged or noted in status_ and skipped, so one
// bad card does not hide the others. The set must be destroyed on the way out, which is why the
// loop leaves a card with continue and not with return.
void CDeviceEnumerator::EnumerateDevice(const GUID& classGuid,
                                        NUVGRB_GetSlotInfoProc slotProcedure) {
  HDEVINFO set =
      SetupDiGetClassDevsW(&classGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    systemError_ = error;
    status_ = NUVGRB_ERR_FAILED;
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_FAILED,
                u"SetupDiGetClassDevs failed: GetLastError=%d(0x%X)", error, error);
    return;
  }
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &classGuid, index, &data);
       ++index) {
    if ((data.Flags & SPINT_ACTIVE) == 0) continue;
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    DWORD required = 0;
    // Called without a buffer just to learn the size, so its failure is expected and not checked.
    SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, &info);
    // If the call gave no size, required is still 0 and becomes 8 here, enough for the cbSize
    // written below; the second call then reports the real error.
    if (required < kDetailFixedSize) required = kDetailFixedSize;
    auto* detail =
        static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(operator new(required, std::nothrow));
    if (detail == nullptr) {
      status_ = NUVGRB_ERR_NO_MEMORY;
      continue;
    }
    std::memset(detail, 0, required);
    // Windows expects the size of the fixed part here, not that of the allocation, and refuses the
    // call otherwise.
    detail->cbSize = kDetailFixedSize;
    if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, &info)) {
      const DWORD error = GetLastError();
      systemError_ = error;
      status_ = NUVGRB_ERR_FAILED;
      LOG_MESSAGE(LOG_SEVERITY_WARNING, NUVGRB_ERR_FAILED,
                  u"%d: SetupDiGetDeviceInterfaceDetail failed: GetLastError=%d(0x%X)", index,
                  error, error);
      operator delete(static_cast<void*>(detail));
      continue;
    }
    // The record carries its whole size, so a copy of it knows its length.
    detail->cbSize = required;

    // The card is opened just for the slot query and closed right after it; a card that cannot be
    // opened is not listed.
    HANDLE device = OpenDevicePath(detail);
    if (device == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      systemError_ = error;
      status_ = NUVGRB_ERR_FAILED;
      LOG_MESSAGE(LOG_SEVERITY_WARNING, NUVGRB_ERR_FAILED,
                  u"%d CreateFile(%s) failed: GetLastError=%d(0x%X)", index, detail->DevicePath,
                  error, error);
      operator delete(static_cast<void*>(detail));
      continue;
    }
    uint64_t size = 0;
    uint32_t slot = 0;
    // A size of 0 and no buffer ask for the length of the location text.
    slotProcedure(device, nullptr, nullptr, &size);
    char* text = nullptr;
    // A text beyond any sane length is a bad answer, not an allocation to try.
    if (size != 0 && size <= 0x10000) text = new (std::nothrow) char[size]();
    // Without a buffer the size must say 0 too, so that the second query does not write through a
    // null pointer. An answer of 12 gives 12 zeroed bytes and a size of 12; an answer of 0x10001
    // gives no buffer and a size of 0, and the card is still listed, without a text.
    if (text == nullptr) size = 0;
    slotProcedure(device, &slot, text, &size);
    CloseHandle(device);

    // From here on the entry carries detail and text, and FreeEntry releases both.
    auto* entry = new (std::nothrow) NUVGRB_EnumData{NUVGRB_ENUM_DATA_SIZE, slot, detail, text};
    if (entry == nullptr) {
      status_ = NUVGRB_ERR_NO_MEMORY;
      operator delete(static_cast<void*>(detail));
      delete[] text;
      continue;
    }
    try {
      list_.emplace_back(entry);
    } catch (const std::bad_alloc&) {
      FreeEntry(entry);
      status_ = NUVGRB_ERR_NO_MEMORY;
    }
  }
  SetupDiDestroyDeviceInfoList(set);
}

// The entry stays the enumerator's and lives until that is deleted. The cursor only moves forward,
// so a second walk needs a new enumerator.
const NUVGRB_EnumData* CDeviceEnumerator::Next() {
  if (cursor_ >= list_.size()) return nullptr;
  return list_[cursor_++].get();
}

// ---- the device-type probe ----

// The probe's second half: its records are the probe export's.
constexpr const char kProbe[] = "noexp_NUVGRB_GetDeviceTypeEx";

// Answers one of the two card types in every case. An unknown GUID leaves two records, the GUID
// itself and then the CardBus fallback, and counts as CardBus just like a failed request.
uint32_t NUVGRB_DeviceTypeOfGuid(const GUID* guid) {
  if (guid == nullptr) {
    LOG_MESSAGE_AS(kProbe, LOG_SEVERITY_NOTICE, 0, u"implicit Tessaview (CardBus)");
    return NUVGRB_DEVICE_TV;
  }
  if (*guid == GUID_DEVINTERFACE_TVEX) {
    LOG_MESSAGE_AS(kProbe, LOG_SEVERITY_NOTICE, 0, u"explicit Tessaview Express");
    return NUVGRB_DEVICE_TVEX;
  }
  if (*guid == GUID_DEVINTERFACE_NUVGRB) {
    LOG_MESSAGE_AS(kProbe, LOG_SEVERITY_NOTICE, 0, u"explicit Tessaview (CardBus)");
    return NUVGRB_DEVICE_TV;
  }
  LOG_MESSAGE_AS(kProbe, LOG_SEVERITY_DEBUG, NUVGRB_ERR_FAILED,
                 u"Unknown GUID {%08I32X-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X}.",
                 guid->Data1, guid->Data2, guid->Data3, guid->Data4[0], guid->Data4[1],
                 guid->Data4[2], guid->Data4[3], guid->Data4[4], guid->Data4[5], guid->Data4[6],
                 guid->Data4[7]);
  LOG_MESSAGE_AS(kProbe, LOG_SEVERITY_NOTICE, 0, u"implicit Tessaview (CardBus)");
  return NUVGRB_DEVICE_TV;
}

// Needs no valid handle: on INVALID_HANDLE_VALUE the request fails and the answer is the CardBus
// type. Failure is logged but does not change the last errors.
uint32_t noexp_NUVGRB_GetDeviceTypeEx(HANDLE device) {
  // The driver does not read the request's bytes.
  uint8_t in[5] = {};
  // Zeroed so that the failure record below prints a defined Result even when the driver wrote
  // nothing.
  _TVExDevIntGuid_Out out{};
  DWORD bytes = 0;
  if (!DeviceIoControl(device, TVEXCTL_GET_DEVINT_GUID, in, sizeof in, &out, sizeof out, &bytes,
                       nullptr)) {
    const DWORD error = GetLastError();
    LOG_MESSAGE(LOG_SEVERITY_DEBUG, NUVGRB_ERR_FAILED,
                u"DeviceIoControl(TVEXCTL_GET_DEVINT_GUID) failed. GetLastError=%d(0x%X). "
                u"ReturnCode = %d(0x%X).",
                error, error, out.Result, out.Result);
    return NUVGRB_DeviceTypeOfGuid(nullptr);
  }
  GUID guid;
  static_assert(sizeof guid == sizeof out.Guid);
  // Copied as bytes because the driver's structure need not declare the field as a GUID; the
  // assertion above keeps the two sizes equal.
  std::memcpy(&guid, &out.Guid, sizeof guid);
  return NUVGRB_DeviceTypeOfGuid(&guid);
}

// Takes the open function as a parameter, so the loop itself knows nothing of back-ends. Entries
// before the cursor are not tried again.
hNUVGRB NUVGRB_OpenFirstDevice(CDeviceEnumerator* enumerator, NUVGRB_OpenDeviceProc open) {
  hNUVGRB handle = nullptr;
  // When no card opens, the last card's own reason stays in the last error: a
  // card that is there but refuses is not "no device".
  NUVGRB_STATUS reason = NUVGRB_ERR_NO_MORE_DEVICES;
  for (;;) {
    NUVGRB_EnumData data{};
    data.cbSize = NUVGRB_ENUM_DATA_SIZE;
    // The failing call at the end of the list records NUVGRB_ERR_NO_MORE_DEVICES as the last
    // error, which is why the reason is kept in a variable of its own.
    if (NUVGRB_EnumNext(enumerator, &data) != NUVGRB_OK) {
      LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_NO_MORE_DEVICES, u"No device left");
      break;
    }
    handle = open(data.DeviceInterfaceDetail, 0);
    if (handle != nullptr) break;
    // NUVGRB_EnumNext has just set the last error to NUVGRB_OK, so another value here comes from
    // this card's open. An open that fails without recording anything keeps the reason of the card
    // before it.
    if (NUVGRB_GetCardLastError() != NUVGRB_OK) reason = NUVGRB_GetCardLastError();
  }
  // For example, two cards that both refuse with NUVGRB_ERR_ACCESS_DENIED: the third step finds
  // the list at its end, and this line puts NUVGRB_ERR_ACCESS_DENIED back.
  NUVGRB_SetCardLastError(handle != nullptr ? NUVGRB_OK : reason);
  return handle;
}

// ---- exports ----

extern "C" {

NUVGRB_API hDevEnum NUVGRB_EnumInit(void) {
  return EnumInit();
}

// Fills the caller's record from the next entry. The end of the list is reported as
// NUVGRB_ERR_NO_MORE_DEVICES, and further calls keep answering the same.
NUVGRB_API NUVGRB_STATUS NUVGRB_EnumNext(hDevEnum hDevEnum, NUVGRB_EnumData* pEnumData) {
  LOG_FUNCTION_NAMED("NUVGRB_EnumNext");
  NUVGRB_CHECK_POINTER(hDevEnum);
  NUVGRB_CHECK_POINTER(pEnumData);
  // A larger record is accepted, but only the first NUVGRB_ENUM_DATA_SIZE bytes of it are filled.
  if (pEnumData->cbSize < NUVGRB_ENUM_DATA_SIZE) return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);
  const NUVGRB_EnumData* entry = static_cast<CDeviceEnumerator*>(hDevEnum)->Next();
  if (entry == nullptr) return NUVGRB_Fail(NUVGRB_ERR_NO_MORE_DEVICES);
  // Copies the pointers, not what they point to: the detail record and the location text still
  // belong to the enumerator, and the caller must not use them after NUVGRB_EnumClose.
  std::memcpy(pEnumData, entry, NUVGRB_ENUM_DATA_SIZE);
  return NUVGRB_Fail(NUVGRB_OK);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_EnumClose(hDevEnum hDevEnum) {
  LOG_FUNCTION_NAMED("NUVGRB_EnumClose");
  if (hDevEnum == nullptr) return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);
  delete static_cast<CDeviceEnumerator*>(hDevEnum);
  return NUVGRB_Fail(NUVGRB_OK);
}

// Opens the card for the probe alone and closes it again. A card that cannot be opened is reported
// as CardBus, since the probe then fails on the invalid handle.
NUVGRB_API uint32_t NUVGRB_GetDeviceTypeEx(const NUVGRB_DeviceDetail* pDetail) {
  LOG_FUNCTION_NAMED("NUVGRB_GetDeviceTypeEx");
  // Not in the contract, but a NULL record must not crash: no device, CardBus type.
  if (pDetail == nullptr) return NUVGRB_DEVICE_TV;
  HANDLE device = noexp_NUVGRB_OpenDevice(pDetail);
  const uint32_t type = noexp_NUVGRB_GetDeviceTypeEx(device);
  if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
  return type;
}

// Answers from the type stored at opening, without asking the driver again; a NULL handle gives
// 0xFFFFFFFF, which is neither card type.
NUVGRB_API uint32_t NUVGRB_GetDeviceType2Ex(hNUVGRB hNUVGRB) {
  LOG_FUNCTION_NAMED("NUVGRB_GetDeviceType2Ex");
  return hNUVGRB == nullptr ? 0xFFFFFFFFu : hNUVGRB->dwDeviceType;
}

// Builds the handle in steps: record, device, type, back-end, buffer mutexes, grab queues. How a
// failure is undone depends on the step reached: before the back-end exists DestroyHandleRecord is
// enough, afterwards NUVGRB_Done has to close the card as well.
NUVGRB_API hNUVGRB NUVGRB_InitByHandle(const NUVGRB_DeviceDetail* pDetail, uint32_t reserved) {
  LOG_FUNCTION_NAMED("NUVGRB_InitByHandle");
  (void)reserved;
  if (pDetail == nullptr) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_INVALID_PARAMETER, u"pDetail is NULL");
    NUVGRB_SetCardLastError(NUVGRB_ERR_INVALID_PARAMETER);
    return nullptr;
  }
  NUVGRB_GIS* gis = nullptr;
  try {
    gis = new (std::nothrow) NUVGRB_GIS();
  } catch (const std::bad_alloc&) {
    gis = nullptr;
  }
  if (gis == nullptr) {
    NUVGRB_SetCardLastError(NUVGRB_ERR_NO_MEMORY);
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_NO_MEMORY,
                u"Can't initialize memory for NUVGRB_GIS");
    return nullptr;
  }
  HANDLE device = noexp_NUVGRB_OpenDevice(pDetail);
  if (device == INVALID_HANDLE_VALUE) {
    // Read at once, before the setters and the logging can make another Windows call that replaces
    // it.
    const DWORD error = GetLastError();
    NUVGRB_SetSystemLastError(error);
    NUVGRB_SetCardLastError(NUVGRB_ERR_ACCESS_DENIED);
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_ACCESS_DENIED,
                u"CreateFile(%s) failed. GetLastError=%d(0x%X)", pDetail->DevicePath, error, error);
    DestroyHandleRecord(gis);
    return nullptr;
  }
  // Decides more than the back-end used here: later calls cast hGrabber by this type, so the two
  // must always be set as a pair.
  gis->dwDeviceType = noexp_NUVGRB_GetDeviceTypeEx(device);
  // Either back-end takes the device handle over.
  if (gis->dwDeviceType == NUVGRB_DEVICE_TVEX)
    gis->hGrabber = TessaviewEx_InitByHandle(device, pDetail);
  else
    gis->hGrabber = NUVGRB2_lib_InitByHandle(device, pDetail);
  // The device is not closed here because the back-end has taken it over, and no error is recorded
  // here, so whatever the back-end recorded stands.
  if (gis->hGrabber == nullptr) {
    DestroyHandleRecord(gis);
    return nullptr;
  }
  gis->mutexBuf1.Attach(CreateMutexW(nullptr, FALSE, nullptr));
  gis->mutexBuf2.Attach(CreateMutexW(nullptr, FALSE, nullptr));
  if (!MakeGrabQueue(&gis->grabQueue[0]) || !MakeGrabQueue(&gis->grabQueue[1])) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_FAILED, u"Can't create the grab queues");
    NUVGRB_Done(gis);
    // Must follow NUVGRB_Done, which ends by setting the last error to NUVGRB_OK.
    NUVGRB_SetCardLastError(NUVGRB_ERR_FAILED);
    return nullptr;
  }
  return gis;
}

// Enumerates, opens the first card that lets itself be opened, and drops the enumerator again.
// When the enumeration fails, EnumInit has already recorded why.
NUVGRB_API hNUVGRB NUVGRB_Init(void) {
  LOG_FUNCTION_NAMED("NUVGRB_Init");
  CDeviceEnumerator* enumerator = EnumInit();
  if (enumerator == nullptr) return nullptr;
  hNUVGRB handle = NUVGRB_OpenFirstDevice(enumerator, NUVGRB_InitByHandle);
  // Kept across the close and written back, so that the caller reads the outcome of the opening.
  const NUVGRB_STATUS status = NUVGRB_GetCardLastError();
  EnumClose(enumerator);
  NUVGRB_SetCardLastError(status);
  return handle;
}

// Refuses first and tears down afterwards: a call answered with NUVGRB_ERR_BUSY has changed
// nothing, and the handle stays usable. The grabs are ended before the buffers and queues they may
// use are freed, and the record itself goes last.
NUVGRB_API NUVGRB_STATUS NUVGRB_Done(hNUVGRB hNUVGRB) {
  NUVGRB_ENTER_HANDLE_NAMED("NUVGRB_Done", hNUVGRB);
  // A grab thread goes on with the handle once its callback returns: closing it
  // there would leave that thread on freed memory, so it is closed from another
  // thread (a stop from inside the callback is allowed).
  const bool ownGrabThread = hNUVGRB->dwDeviceType == NUVGRB_DEVICE_TV
                                 ? NUVGRB2_lib_OnOwnGrabThread(CardBus(hNUVGRB)) ||
                                       noexp_NUVGRB_InEmulatedCallback(hNUVGRB)
                                 : TessaviewEx_OnOwnGrabThread(PciExpress(hNUVGRB));
  if (ownGrabThread) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_BUSY,
                u"NUVGRB_Done called from a grab callback of the same handle");
    return NUVGRB_Fail(NUVGRB_ERR_BUSY);
  }
  if (hNUVGRB->dwDeviceType == NUVGRB_DEVICE_TV) {
    // Also waits for an emulated callback that stopped its grab and still runs.
    noexp_NUVGRB_StopGrab_TVEX_on_TV(hNUVGRB);
    NUVGRB2_lib_Done(CardBus(hNUVGRB));
  } else {
    TessaviewEx_Done(PciExpress(hNUVGRB));
  }
  // The field has three states: nullptr, the mark kPixelInfoEx, or an owned object. The mark is no
  // allocation, so deleting it would corrupt the heap.
  if (hNUVGRB->pPixelInfoOld != nullptr && hNUVGRB->pPixelInfoOld != kPixelInfoEx)
    delete static_cast<NUVGRB_RawPixelInfo*>(hNUVGRB->pPixelInfoOld);
  // MEM_RELEASE demands a size of 0 and gives back the whole reservation.
  if (hNUVGRB->pBuf1) VirtualFree(hNUVGRB->pBuf1, 0, MEM_RELEASE);
  if (hNUVGRB->pBuf2) VirtualFree(hNUVGRB->pBuf2, 0, MEM_RELEASE);
  DestroyHandleRecord(hNUVGRB);
  return NUVGRB_Fail(NUVGRB_OK);
}

}  // extern "C"
