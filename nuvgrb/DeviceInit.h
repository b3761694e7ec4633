// Device enumeration and the handle record's life, and the pieces of the
// per-port grab that the opening and closing of a handle need.
//
// Thread-safety: a CDeviceEnumerator is thread-bound (one thread at a time);
// the free functions are reentrant. The grab queue is guarded by its own mutex.
#pragma once

#include <setupapi.h>
#include <windows.h>

#include <memory>
#include <vector>

#include "NUVGRB_GIS.h"
#include "backends/NUVGRB2_lib.h"
#include "nuvgrb/NUVGRB_grab.h"

// A back-end's slot query: called twice per device by the enumeration, first with
// *size 0 and no buffer for the text's size, then with a buffer of *size bytes.
typedef NUVGRB_STATUS (*NUVGRB_GetSlotInfoProc)(HANDLE device, uint32_t* slot, char* location,
                                                uint64_t* size);

// {4AAA5BC3-DC18-4100-B9F1-85515B64FFDB}: the PCI Express card (the CardBus
// card's class, GUID_DEVINTERFACE_NUVGRB, comes with its back-end's header).
inline constexpr GUID GUID_DEVINTERFACE_TVEX = {
    0x4AAA5BC3, 0xDC18, 0x4100, {0xB9, 0xF1, 0x85, 0x51, 0x5B, 0x64, 0xFF, 0xDB}};

// The list behind an hDevEnum: every present card, PCI Express cards first, built
// once by the constructor.
class CDeviceEnumerator {
 public:
  CDeviceEnumerator();
  virtual ~CDeviceEnumerator();
  CDeviceEnumerator(const CDeviceEnumerator&) = delete;
  CDeviceEnumerator& operator=(const CDeviceEnumerator&) = delete;

  // Appends the present devices of one interface class.
  void EnumerateDevice(const GUID& classGuid, NUVGRB_GetSlotInfoProc slotProcedure);

  // The entry at the cursor (nullptr at the end), then the cursor moves on.
  const NUVGRB_EnumData* Next();

  uint32_t systemError() const { return systemError_; }
  uint32_t driverResult() const { return driverResult_; }
  NUVGRB_STATUS status() const { return status_; }
  size_t size() const { return list_.size(); }

 private:
  std::vector<std::unique_ptr<NUVGRB_EnumData>> list_;
  size_t cursor_ = 0;
  uint32_t systemError_ = 0;
  uint32_t driverResult_ = 0;
  NUVGRB_STATUS status_ = NUVGRB_OK;
};

// The device type that the driver behind an open device reports: 1 for the PCI
// Express interface class, 0 for the CardBus class and for anything else.
uint32_t noexp_NUVGRB_GetDeviceTypeEx(HANDLE device);
// The probe's decision on the GUID the driver reported (nullptr: the request
// failed), with its log records.
uint32_t NUVGRB_DeviceTypeOfGuid(const GUID* guid);

typedef hNUVGRB (*NUVGRB_OpenDeviceProc)(const NUVGRB_DeviceDetail* detail, uint32_t reserved);
// NUVGRB_Init's loop: opens the entries from the cursor on until one opens. The
// last error is 0 with a handle, else the last refusing card's reason (2 when
// there was no card left to try).
hNUVGRB NUVGRB_OpenFirstDevice(CDeviceEnumerator* enumerator, NUVGRB_OpenDeviceProc open);

// ---- grab queue (NUVGRB_grab.cpp) ----

// The SDK's own NUVGRB_GrabCallbackEx: copies each good frame into the queue that
// userData points to.
void GrabQueueCallback(void* userData, NUVGRB_FrameInfo* frame);
// Drops the queued frames of a port (0 or 1) and marks its queue as not set up.
void DrainGrabQueue(NUVGRB_GIS* gis, uint8_t port);
// Frees the queued frames and closes the queue's handles; only once no grab can
// deliver into it any more (NUVGRB_Done, after the back-end stopped).
// Makes the queue's mutex and frame event when the handle opens, before any other
// thread can see the queue: a reader then finds it whole, active or not. False
// (system last error set) when either cannot be made.
bool MakeGrabQueue(NUVGRB_GrabQueue* queue);
void DestroyGrabQueue(NUVGRB_GrabQueue* queue);
