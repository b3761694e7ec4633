// The back-end half of the hidden functions: tester access, card registers,
// physical memory and the driver's log controls.
#include <cstring>

#include "AutoLock.h"
#include "NUVGRB_common.h"
#include "NUVGRB_export.h"
#include "TessaviewEx.h"

// Forwards tester-level requests to the card's driver and returns the outcome, mostly as the card
// last error. Register and physical-memory calls go out only while the tester count on the card
// object is above zero, so a successful GetTesterAccess must come first. That count and the access
// mask are shared state, changed under the card mutex. The two log calls need no tester access.
NUVGRB_LOG_SOURCE("\"Internal Functions\"", "Tessaview_Ex")

// The driver's physical-memory descriptor, copied whole and never read.
#define TVEX_PHYS_MEMORY_BYTES 40u

namespace {

bool HasTesterAccess(TVEX_GIS* card) {
  CAutoLockMutex lock(card->hMutex);
  return card->nTesterOpen != 0;
}

#pragma pack(push, 1)
// Packed to one byte because these structs are the exact request and reply bytes: a 5-byte header
// plus two 4-byte values gives 13.
struct AllocPhysMemory_In {
  _TVExIoctlHeader hdr;
  uint32_t first;
  uint32_t second;
};
struct AllocPhysMemory_Out {
  uint32_t Result;
  uint8_t descriptor[TVEX_PHYS_MEMORY_BYTES];
};
struct FreePhysMemory_In {
  _TVExIoctlHeader hdr;
  uint8_t descriptor[TVEX_PHYS_MEMORY_BYTES];
};
#pragma pack(pop)
static_assert(sizeof(AllocPhysMemory_In) == 13 && sizeof(AllocPhysMemory_Out) == 44 &&
              sizeof(FreePhysMemory_In) == 45);

}  // namespace

// Claims nest: the first sets the mask bit and sends the mask, later ones only raise the count.
// Two claims take it 0, 1, 2, and the mask goes out again only when the second release brings it
// back to 0.
NUVGRB_STATUS noexp_TessaviewEx_GetTesterAccess(TVEX_GIS* card) {
  TVEX_ENTER_CARD(card);
  CAutoLockMutex lock(card->hMutex);
  if (card->nTesterOpen != 0) {
    InterlockedIncrement(&card->nTesterOpen);
    LOG_MESSAGE(LOG_SEVERITY_TRACE, 0, u"Tester channel already opened");
    return NUVGRB_OK;
  }
  card->dwAccessMask |= 1u << TVEX_ACCESS_TESTER_N;
  InterlockedIncrement(&card->nTesterOpen);
  // A refused mask undoes both the bit and the count, so the next call starts from 0 and asks the
  // driver again.
  if (!card->SendAccessMask(0)) {
    card->dwAccessMask &= ~(1u << TVEX_ACCESS_TESTER_N);
    InterlockedDecrement(&card->nTesterOpen);
  }
  return NUVGRB_GetCardLastError();
}

NUVGRB_STATUS noexp_TessaviewEx_ReleaseTesterAccess(TVEX_GIS* card) {
  TVEX_ENTER_CARD(card);
  CAutoLockMutex lock(card->hMutex);
  // A release without a claim stops here, which keeps the count from going below zero.
  if (card->nTesterOpen == 0) return NUVGRB_Fail(NUVGRB_ERR_NO_ACCESS);
  if (InterlockedDecrement(&card->nTesterOpen) == 0) {
    card->dwAccessMask &= ~(1u << TVEX_ACCESS_TESTER_N);
    card->SendAccessMask(0);
  }
  return NUVGRB_GetCardLastError();
}

NUVGRB_STATUS noexp_TessaviewEx_WriteConf(TVEX_GIS* card, BYTE port, UINT64 offset, UINT64 value) {
  TVEX_ENTER_CARD(card);
  if (!HasTesterAccess(card)) return NUVGRB_Fail(NUVGRB_ERR_NO_ACCESS);
  _TVExWriteMemory_In request{{}, offset, value};
  _TVExResult_Out reply{};
  card->IOCtl(TVEXCTL_WRITE_MEMORY, port, &request, sizeof request, &reply, sizeof reply);
  return NUVGRB_GetCardLastError();
}

NUVGRB_STATUS noexp_TessaviewEx_ReadConf(TVEX_GIS* card, BYTE port, UINT64 offset, UINT64* value) {
  TVEX_ENTER_CARD(card);
  if (!HasTesterAccess(card)) return NUVGRB_Fail(NUVGRB_ERR_NO_ACCESS);
  _TVExReadMemory_In request{{}, offset};
  _TVExReadMemory_Out reply{};
  // The caller's value is written only after a successful request; with a null pointer the
  // register is still read and the result dropped.
  if (card->IOCtl(TVEXCTL_READ_MEMORY, port, &request, sizeof request, &reply, sizeof reply) &&
      value != nullptr)
    *value = reply.Value;
  return NUVGRB_GetCardLastError();
}

NUVGRB_STATUS noexp_TessaviewEx_AllocPhysMemory(TVEX_GIS* card, DWORD first, DWORD second,
                                                NUVGRB_PhysMemory* descriptor) {
  TVEX_ENTER_CARD(card);
  if (!HasTesterAccess(card)) return NUVGRB_Fail(NUVGRB_ERR_NO_ACCESS);
  AllocPhysMemory_In request{{}, first, second};
  AllocPhysMemory_Out reply{};
  if (card->IOCtl(TVEXCTL_ALLOC_PHYS_MEMORY, 0, &request, sizeof request, &reply, sizeof reply) &&
      descriptor != nullptr)
    memcpy(static_cast<void*>(descriptor), reply.descriptor, sizeof reply.descriptor);
  return NUVGRB_GetCardLastError();
}

NUVGRB_STATUS noexp_TessaviewEx_FreePhysMemory(TVEX_GIS* card,
                                               const NUVGRB_PhysMemory* descriptor) {
  TVEX_ENTER_CARD(card);
  if (!HasTesterAccess(card)) return NUVGRB_Fail(NUVGRB_ERR_NO_ACCESS);
  FreePhysMemory_In request{};
  // A null descriptor does not stop the request: it goes out with 40 zero bytes.
  if (descriptor != nullptr)
    memcpy(request.descriptor, static_cast<const void*>(descriptor), sizeof request.descriptor);
  _TVExResult_Out reply{};
  card->IOCtl(TVEXCTL_FREE_PHYS_MEMORY, 0, &request, sizeof request, &reply, sizeof reply);
  return NUVGRB_GetCardLastError();
}

NUVGRB_STATUS noexp_TessaviewEx_LoadLogOptions(TVEX_GIS* card) {
  TVEX_ENTER_CARD(card);
  card->IOCtl(TVEXCTL_LOAD_LOG_OPTIONS, nullptr, 0, nullptr, 0);
  // Returns OK whatever the driver answered, unlike the calls above.
  return NUVGRB_OK;
}

NUVGRB_STATUS noexp_TessaviewEx_FlushLog(TVEX_GIS* card) {
  TVEX_ENTER_CARD(card);
  card->IOCtl(TVEXCTL_FLUSH_LOG, nullptr, 0, nullptr, 0);
  return NUVGRB_OK;
}
