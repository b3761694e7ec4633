/* Camera-control (CC) lines, the pulse generator, versions, camera status,
 * camera input and the ROI bit.
 *
 * Each port drives four CC lines, CC1 to CC4, each from a source: a constant level
 * or a pulse of a pulse generator. The Ex calls name the port and use the records
 * below; the older calls act on the handle's port (port 0) and use the
 * camera-control bits byte: for line CC(i+1), bit i is its level bit and bit 4 + i
 * its pulse bit (neither: low; level: high; pulse: pulse; both: inverted pulse).
 *
 * Thread-safety: plain records; the calls follow the SDK's rules (any thread). */
#ifndef NUVGRB_PULSE_H
#define NUVGRB_PULSE_H

#include <stddef.h>
#include <stdint.h>

#include "nuvgrb/NUVGRB_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* CC source codes. */
#define NUVGRB_CC_LOW 0u
#define NUVGRB_CC_HIGH 1u
#define NUVGRB_CC_MASTER 2u /* the port's own pulse generator */
#define NUVGRB_CC_MASTER_INVERTED 3u
#define NUVGRB_CC_SLAVE 4u
#define NUVGRB_CC_SLAVE_INVERTED 5u
#define NUVGRB_CC_OTHER_MASTER 6u /* the other port's pulse generator */
#define NUVGRB_CC_OTHER_MASTER_INVERTED 7u
#define NUVGRB_CC_OTHER_SLAVE 8u
#define NUVGRB_CC_OTHER_SLAVE_INVERTED 9u

/* NUVGRB_CCStrobes and NUVGRB_PulseGenerator: NUVGRB_types.h. */

/* The SDK's own version, 3.3.2 build 110, as NUVGRB_GetVersions reports it. */
#define NUVGRB_LIB_VERSION_MS 0x00030003u
#define NUVGRB_LIB_VERSION_LS 0x0002006Eu

/* ---- CC lines ---- */
NUVGRB_API NUVGRB_STATUS NUVGRB_GetCCStateEx(hNUVGRB hNUVGRB, uint8_t port,
                                             NUVGRB_CCStrobes* pCCStrobes);
NUVGRB_API NUVGRB_STATUS NUVGRB_SetCCStateEx(hNUVGRB hNUVGRB, uint8_t port,
                                             const NUVGRB_CCStrobes* pCCStrobes);
NUVGRB_API NUVGRB_STATUS NUVGRB_GetCameraCtrlBits(hNUVGRB hNUVGRB, uint8_t* pCtrlBits);
NUVGRB_API NUVGRB_STATUS NUVGRB_SetCameraCtrlBits(hNUVGRB hNUVGRB, uint8_t ctrlBits);

/* ---- pulse generator ---- */
NUVGRB_API NUVGRB_STATUS NUVGRB_SetCCPulseGeneratorEx(hNUVGRB hNUVGRB, uint8_t port,
                                                      const NUVGRB_PulseGenerator* pPulseGenerator);
NUVGRB_API NUVGRB_STATUS NUVGRB_GetCCPulseGeneratorEx(hNUVGRB hNUVGRB, uint8_t port,
                                                      NUVGRB_PulseGenerator* pPulseGenerator);
/* Granularity 10 ns, no slave pulse. */
NUVGRB_API NUVGRB_STATUS NUVGRB_SetCCPulseGenerator(hNUVGRB hNUVGRB, uint16_t wMasterWidth,
                                                    uint16_t wMasterPeriod, int32_t bPulseLimited,
                                                    uint8_t byPulseCount);
/* Each output may be NULL. */
NUVGRB_API NUVGRB_STATUS NUVGRB_GetCCPulseGenerator(hNUVGRB hNUVGRB, uint16_t* pwMasterWidth,
                                                    uint16_t* pwMasterPeriod,
                                                    uint32_t* pdwPulseLimited,
                                                    uint8_t* pbyPulseCount);
NUVGRB_API NUVGRB_STATUS NUVGRB_StartPulseGeneratorEx(hNUVGRB hNUVGRB, uint8_t port,
                                                      uint8_t byStart);
NUVGRB_API NUVGRB_STATUS NUVGRB_StartPulseGenerator(hNUVGRB hNUVGRB, int32_t bStart);

/* ---- versions and status ---- */
/* Versions as two words each: MS = major << 16 | middle, LS = minor << 16 | build.
 * The SDK's words are written even without a handle; each output may be NULL. */
NUVGRB_API NUVGRB_STATUS NUVGRB_GetVersions(hNUVGRB hNUVGRB, uint32_t* pLibVersionMS,
                                            uint32_t* pLibVersionLS, uint32_t* pDriverVersionMS,
                                            uint32_t* pDriverVersionLS, uint32_t* pFirmwareVersion);
/* Which FPGA image the card runs, 0 to 15 (PCI Express card only). */
NUVGRB_API NUVGRB_STATUS NUVGRB_GetFPGAImageIDEx(hNUVGRB hNUVGRB, uint32_t* pdwImageID);
/* *pCameraOnline: 1 when a camera is connected to the port. */
NUVGRB_API NUVGRB_STATUS NUVGRB_GetCameraStatusEx(hNUVGRB hNUVGRB, uint8_t port,
                                                  uint8_t* pCameraOnline);
NUVGRB_API NUVGRB_STATUS NUVGRB_GetCameraStatus(hNUVGRB hNUVGRB, uint8_t* pCameraOnline);
NUVGRB_API NUVGRB_STATUS NUVGRB_GetCameraInput(hNUVGRB hNUVGRB, uint8_t* pInput);
/* CardBus card only. */
NUVGRB_API NUVGRB_STATUS NUVGRB_SetCameraInput(hNUVGRB hNUVGRB, uint8_t byInput);
NUVGRB_API NUVGRB_STATUS NUVGRB_GetROIBit(hNUVGRB hNUVGRB, uint8_t* pbyROIBit);

#ifdef __cplusplus
} /* extern "C" */
static_assert(sizeof(NUVGRB_CCStrobes) == 16, "CC strobes layout");
static_assert(sizeof(NUVGRB_PulseGenerator) == 14, "pulse generator layout");
static_assert(offsetof(NUVGRB_PulseGenerator, PulseCount) == 2, "pulse generator layout");
static_assert(offsetof(NUVGRB_PulseGenerator, SlaveDelay) == 12, "pulse generator layout");
#else
_Static_assert(sizeof(NUVGRB_PulseGenerator) == 14, "pulse generator layout");
#endif

#endif /* NUVGRB_PULSE_H */
