/* Service calls beneath the camera API: the tester channel that guards the
 * card's registers, 64-bit register reads and writes, a physical-memory request
 * pair and the kernel driver's own log.
 *
 * Thread-safety: as every SDK call; the tester claim is counted per handle. */
#ifndef NUVGRB_NOEXP_H
#define NUVGRB_NOEXP_H

#include <stdint.h>

#include "nuvgrb/NUVGRB_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef NUVGRB_PHYSMEMORY_DEFINED
#define NUVGRB_PHYSMEMORY_DEFINED
/* A block of physical memory as the driver would describe it. No driver of this
 * system serves the requests; the record is kept for the interface. */
typedef struct NUVGRB_PhysMemory {
  uint64_t PhysicalAddress;
  uint64_t UserAddress;
  uint64_t Size;
  uint64_t Handle;
  uint64_t Reserved;
} NUVGRB_PhysMemory;
#endif

/* Claims (counted) and releases the tester channel: 0, 13 when another handle
 * holds it; release 3 without a claim. PCI Express card only. */
NUVGRB_API NUVGRB_STATUS noexp_NUVGRB_GetTesterAccess(hNUVGRB hNUVGRB);
NUVGRB_API NUVGRB_STATUS noexp_NUVGRB_ReleaseTesterAccess(hNUVGRB hNUVGRB);
/* A 64-bit register of the port's register window; 3 without tester access on the
 * PCI Express card. The CardBus card takes 32-bit offsets and values and no port. */
NUVGRB_API NUVGRB_STATUS noexp_NUVGRB_WriteConf(hNUVGRB hNUVGRB, uint8_t port, uint64_t offset,
                                                uint64_t value);
/* *value is written only when the read succeeded. */
NUVGRB_API NUVGRB_STATUS noexp_NUVGRB_ReadConf(hNUVGRB hNUVGRB, uint8_t port, uint64_t offset,
                                               uint64_t* value);
NUVGRB_API NUVGRB_STATUS noexp_NUVGRB_AllocPhysMemory(hNUVGRB hNUVGRB, uint32_t first,
                                                      uint32_t second,
                                                      NUVGRB_PhysMemory* descriptor);
NUVGRB_API NUVGRB_STATUS noexp_NUVGRB_FreePhysMemory(hNUVGRB hNUVGRB,
                                                     const NUVGRB_PhysMemory* descriptor);
/* The driver re-reads its log options, or writes its memory log to its file: 0,
 * or the failure when the driver refused. */
NUVGRB_API NUVGRB_STATUS noexp_NUVGRB_LoadLogOptions(hNUVGRB hNUVGRB);
NUVGRB_API NUVGRB_STATUS noexp_NUVGRB_FlushLog(hNUVGRB hNUVGRB);

#ifdef __cplusplus
} /* extern "C" */
static_assert(sizeof(NUVGRB_PhysMemory) == 40, "physical memory record layout");
#else
_Static_assert(sizeof(NUVGRB_PhysMemory) == 40, "physical memory record layout");
#endif

#endif /* NUVGRB_NOEXP_H */
