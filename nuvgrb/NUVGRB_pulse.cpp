// The CC line, pulse generator, version, camera status, camera input and ROI bit
// exports: checks, dispatch by device type, and the conversions between the
// record form and the older bits-and-values form where a back-end has only one.
#include "nuvgrb/NUVGRB_pulse.h"

#include <windows.h>

#include "NUVGRB2_lib.h"
#include "NUVGRB_GIS.h"
#include "NUVGRB_common.h"
#include "NUVGRB_export.h"
#include "NUVGRB_serialcodes.h"
#include "TessaviewEx.h"

// The macro gives this file its GetLogModuleName and GetLogLibraryName. They hold for the CC line
// and pulse generator exports; the exports from the versions section on hide them with the pair
// below.
NUVGRB_LOG_SOURCE("PulseGeneratorProxyFunctions", "NUVGRB3")

// The versions, status, input and ROI exports log as the SDK's general proxies.
namespace nuvgrb_proxy_source {
// The same two function names again, so they need a namespace of their own to stand beside the
// file-wide pair.
NUVGRB_LOG_SOURCE("ProxyFunctions", "NUVGRB3")
}  // namespace nuvgrb_proxy_source
// Using-declarations at the top of a function body hide the file-wide pair for that body alone.
// The line must come before the first logging or checking macro of the function, since a name is
// found only after its declaration. The last semicolon is left to the place of use.
#define NUVGRB_PROXY_LOG_SOURCE                \
  using nuvgrb_proxy_source::GetLogModuleName; \
  using nuvgrb_proxy_source::GetLogLibraryName

extern "C" {

// ---- CC lines ----

NUVGRB_API NUVGRB_STATUS NUVGRB_GetCameraCtrlBits(hNUVGRB hNUVGRB, uint8_t* pCtrlBits) {
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  NUVGRB_CHECK_POINTER(pCtrlBits);
  return NUVGRB_ByDevice(
      hNUVGRB,
      [&](TVEX_GIS* card) -> NUVGRB_STATUS {
        // Read into a local record first: the caller's byte is written only after the back-end has
        // answered OK.
        NUVGRB_CCStrobes strobes = {};
        const NUVGRB_STATUS status = TessaviewEx_GetCCState(card, hNUVGRB->bPort, &strobes);
        if (status != NUVGRB_OK) return status;
        *pCtrlBits = NUVGRB_CCCodesToBits(strobes);
        return NUVGRB_OK;
      },
      [&](NUVGRB2_GIS* card) { return NUVGRB2_lib_GetCameraCtrlBits(card, pCtrlBits); });
}

// The whole set of lines is written from the one byte, with no read of the present state, so a
// caller that wants to change one line passes the others along too. NUVGRB_PrepareGrab calls this
// as its last step with the camera's own bits.
NUVGRB_API NUVGRB_STATUS NUVGRB_SetCameraCtrlBits(hNUVGRB hNUVGRB, uint8_t ctrlBits) {
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  return NUVGRB_ByDevice(
      hNUVGRB,
      [&](TVEX_GIS* card) -> NUVGRB_STATUS {
        const NUVGRB_CCStrobes strobes = NUVGRB_CCBitsToCodes(ctrlBits);
        return TessaviewEx_SetCCState(card, hNUVGRB->bPort, &strobes);
      },
      [&](NUVGRB2_GIS* card) { return NUVGRB2_lib_SetCameraCtrlBits(card, ctrlBits); });
}

// The port is the caller's, not the handle's bPort. A CardBus card gives the same answer for
// whatever port is asked, built from its bits by the reverse of the conversion in
// NUVGRB_GetCameraCtrlBits.
NUVGRB_API NUVGRB_STATUS NUVGRB_GetCCStateEx(hNUVGRB hNUVGRB, uint8_t port,
                                             NUVGRB_CCStrobes* pCCStrobes) {
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  NUVGRB_CHECK_POINTER(pCCStrobes);
  return NUVGRB_ByDevice(
      hNUVGRB, [&](TVEX_GIS* card) { return TessaviewEx_GetCCState(card, port, pCCStrobes); },
      [&](NUVGRB2_GIS* card) -> NUVGRB_STATUS {
        // One set of lines: the port is not used.
        BYTE bits = 0;
        const NUVGRB_STATUS status = NUVGRB2_lib_GetCameraCtrlBits(card, &bits);
        if (status != NUVGRB_OK) return status;
        *pCCStrobes = NUVGRB_CCBitsToCodes(bits);
        return NUVGRB_OK;
      });
}

NUVGRB_API NUVGRB_STATUS NUVGRB_SetCCStateEx(hNUVGRB hNUVGRB, uint8_t port,
                                             const NUVGRB_CCStrobes* pCCStrobes) {
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  NUVGRB_CHECK_POINTER(pCCStrobes);
  return NUVGRB_ByDevice(
      hNUVGRB, [&](TVEX_GIS* card) { return TessaviewEx_SetCCState(card, port, pCCStrobes); },
      [&](NUVGRB2_GIS* card) {
        // The record shrinks to the older bits, so a CardBus card gets only what those bits can
        // express; the port is dropped here as well.
        return NUVGRB2_lib_SetCameraCtrlBits(card, NUVGRB_CCCodesToBits(*pCCStrobes));
      });
}

// ---- pulse generator ----

NUVGRB_API NUVGRB_STATUS NUVGRB_SetCCPulseGeneratorEx(
    hNUVGRB hNUVGRB, uint8_t port, const NUVGRB_PulseGenerator* pPulseGenerator) {
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  NUVGRB_CHECK_POINTER(pPulseGenerator);
  // A PCI Express card gets the record whole. For CardBus it is taken apart, and granularity,
  // slave width and slave delay are dropped without an error, so OK does not mean that these three
  // took effect.
  return NUVGRB_ByDevice(
      hNUVGRB,
      [&](TVEX_GIS* card) { return TessaviewEx_SetCCPulseGenerator(card, port, pPulseGenerator); },
      [&](NUVGRB2_GIS* card) -> NUVGRB_STATUS {
        // The CardBus generator has no granularity and no slave pulse.
        return NUVGRB2_lib_SetCCPulseGenerator(
            card, pPulseGenerator->MasterWidth, pPulseGenerator->MasterPeriod,
            pPulseGenerator->PulseLimited, BYTE(pPulseGenerator->PulseCount));
      });
}

// Builds the record form and leaves the dispatch to the Ex export, on the handle's own port. The
// slave fields stay zero from the initialiser.
NUVGRB_API NUVGRB_STATUS NUVGRB_SetCCPulseGenerator(hNUVGRB hNUVGRB, uint16_t wMasterWidth,
                                                    uint16_t wMasterPeriod, int32_t bPulseLimited,
                                                    uint8_t byPulseCount) {
  // The handle has to pass its check before bPort is read from it below.
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  NUVGRB_PulseGenerator pg = {};
  pg.PulseLimited = bPulseLimited != 0 ? 1 : 0;
  pg.PulseCount = byPulseCount;
  // With this unit a wMasterWidth of 100 means 1000 ns, that is 1 us, on the PCI Express card. The
  // CardBus branch of the Ex export passes the same 100 on unscaled.
  pg.PulseGranularity = 1;  // 10 ns
  pg.MasterWidth = wMasterWidth;
  pg.MasterPeriod = wMasterPeriod;
  return NUVGRB_SetCCPulseGeneratorEx(hNUVGRB, hNUVGRB->bPort, &pg);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_GetCCPulseGeneratorEx(hNUVGRB hNUVGRB, uint8_t port,
                                                      NUVGRB_PulseGenerator* pPulseGenerator) {
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  NUVGRB_CHECK_POINTER(pPulseGenerator);
  return NUVGRB_ByDevice(
      hNUVGRB,
      [&](TVEX_GIS* card) { return TessaviewEx_GetCCPulseGenerator(card, port, pPulseGenerator); },
      [&](NUVGRB2_GIS* card) -> NUVGRB_STATUS {
        // The back-end fills locals of its own types, so a failed read leaves the caller's record
        // as it was.
        WORD width = 0, period = 0;
        DWORD limited = 0;
        BYTE count = 0;
        const NUVGRB_STATUS status =
            NUVGRB2_lib_GetCCPulseGenerator(card, &width, &period, &limited, &count);
        if (status != NUVGRB_OK) return status;
        // Granularity and the pad byte keep what the caller had in them.
        pPulseGenerator->PulseLimited = limited != 0 ? 1 : 0;
        pPulseGenerator->PulseCount = count;
        pPulseGenerator->MasterWidth = width;
        pPulseGenerator->MasterPeriod = period;
        // There is no slave pulse to report, and zeros keep old contents of the record from
        // passing for one.
        pPulseGenerator->SlaveWidth = 0;
        pPulseGenerator->SlaveDelay = 0;
        return NUVGRB_OK;
      });
}

// Each output is optional, and a null pointer just skips that value. The granularity is not handed
// out, so width and period are plain counts whose unit the caller must know.
NUVGRB_API NUVGRB_STATUS NUVGRB_GetCCPulseGenerator(hNUVGRB hNUVGRB, uint16_t* pwMasterWidth,
                                                    uint16_t* pwMasterPeriod,
                                                    uint32_t* pdwPulseLimited,
                                                    uint8_t* pbyPulseCount) {
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  NUVGRB_PulseGenerator pg = {};
  const NUVGRB_STATUS status = NUVGRB_GetCCPulseGeneratorEx(hNUVGRB, hNUVGRB->bPort, &pg);
  // Nothing has been stored yet, so a failure leaves all four outputs untouched.
  if (status != NUVGRB_OK) return status;
  if (pwMasterWidth != nullptr) *pwMasterWidth = pg.MasterWidth;
  if (pwMasterPeriod != nullptr) *pwMasterPeriod = pg.MasterPeriod;
  if (pdwPulseLimited != nullptr) *pdwPulseLimited = pg.PulseLimited != 0 ? 1 : 0;
  if (pbyPulseCount != nullptr) *pbyPulseCount = uint8_t(pg.PulseCount);
  return NUVGRB_OK;
}

NUVGRB_API NUVGRB_STATUS NUVGRB_StartPulseGeneratorEx(hNUVGRB hNUVGRB, uint8_t port,
                                                      uint8_t byStart) {
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  return NUVGRB_ByDevice(
      hNUVGRB,
      [&](TVEX_GIS* card) {
        // Any non-zero start value becomes exactly 1 for this back-end; the CardBus one below gets
        // the byte as it came.
        return TessaviewEx_StartPulseGenereator(card, port, byStart != 0 ? 1 : 0);
      },
      [&](NUVGRB2_GIS* card) { return NUVGRB2_lib_StartPulseGenerator(card, byStart); });
}

NUVGRB_API NUVGRB_STATUS NUVGRB_StartPulseGenerator(hNUVGRB hNUVGRB, int32_t bStart) {
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  // The test comes before the narrowing to a byte: a bStart of 256 would be cut to 0 and mean
  // stop, while the comparison makes it 1.
  return NUVGRB_StartPulseGeneratorEx(hNUVGRB, hNUVGRB->bPort, bStart != 0 ? 1 : 0);
}

// ---- versions and status ----

NUVGRB_API NUVGRB_STATUS NUVGRB_GetCameraStatusEx(hNUVGRB hNUVGRB, uint8_t port,
                                                  uint8_t* pCameraOnline) {
  NUVGRB_PROXY_LOG_SOURCE;
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  NUVGRB_CHECK_POINTER(pCameraOnline);
  BYTE online = 0;
  // Needs no initial value: both known device types assign it and the default case returns.
  NUVGRB_STATUS status;
  switch (hNUVGRB->dwDeviceType) {
    case NUVGRB_DEVICE_TVEX:
      status = TessaviewEx_GetCameraStatus(PciExpress(hNUVGRB), port, &online);
      break;
    case NUVGRB_DEVICE_TV:
      status = NUVGRB2_lib_GetCameraStatus(CardBus(hNUVGRB), &online);
      break;
    default:
      return NUVGRB_NotSupported();
  }
  // The output is written only on success, and as 0 or 1 whatever non-zero value the back-end
  // used.
  if (status == NUVGRB_OK) *pCameraOnline = online != 0 ? 1 : 0;
  return status;
}

NUVGRB_API NUVGRB_STATUS NUVGRB_GetCameraStatus(hNUVGRB hNUVGRB, uint8_t* pCameraOnline) {
  NUVGRB_PROXY_LOG_SOURCE;
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  // The output pointer is checked in the Ex export; only the handle matters here, for its port.
  return NUVGRB_GetCameraStatusEx(hNUVGRB, hNUVGRB->bPort, pCameraOnline);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_GetVersions(hNUVGRB hNUVGRB, uint32_t* pLibVersionMS,
                                            uint32_t* pLibVersionLS, uint32_t* pDriverVersionMS,
                                            uint32_t* pDriverVersionLS,
                                            uint32_t* pFirmwareVersion) {
  NUVGRB_PROXY_LOG_SOURCE;
  // Stands in for the usual handle check, because a null handle is a valid call here and asks for
  // the library version alone.
  LOG_FUNCTION();
  // The SDK's own version needs no card.
  if (pLibVersionMS != nullptr) *pLibVersionMS = NUVGRB_LIB_VERSION_MS;
  if (pLibVersionLS != nullptr) *pLibVersionLS = NUVGRB_LIB_VERSION_LS;
  // Clears the error of an earlier call, so that the null-handle return below leaves OK on record
  // too.
  NUVGRB_SetCardLastError(NUVGRB_OK);
  if (hNUVGRB == nullptr) return NUVGRB_OK;
  return NUVGRB_ByDevice(
      hNUVGRB,
      [&](TVEX_GIS* card) -> NUVGRB_STATUS {
        // Locals, because each of the three outputs may be null. If the read fails, none of them
        // is written, though the library version above already is.
        DWORD ms = 0, ls = 0, firmware = 0;
        if (TessaviewEx_GetVersions(card, &ms, &ls, &firmware) != NUVGRB_OK)
          return NUVGRB_GetCardLastError();
        if (pDriverVersionMS != nullptr) *pDriverVersionMS = ms;
        if (pDriverVersionLS != nullptr) *pDriverVersionLS = ls;
        if (pFirmwareVersion != nullptr) *pFirmwareVersion = firmware;
        NUVGRB_SetCardLastError(NUVGRB_OK);
        return NUVGRB_OK;
      },
      [&](NUVGRB2_GIS* card) -> NUVGRB_STATUS {
        return NUVGRB2_lib_GetVersions(card, pDriverVersionMS, pDriverVersionLS, pFirmwareVersion);
      });
}

NUVGRB_API NUVGRB_STATUS NUVGRB_GetFPGAImageIDEx(hNUVGRB hNUVGRB, uint32_t* pdwImageID) {
  NUVGRB_PROXY_LOG_SOURCE;
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  NUVGRB_CHECK_POINTER(pdwImageID);
  // Takes a single lambda, as the image ID is offered for the PCI Express card only.
  return NUVGRB_ExpressOnly(
      hNUVGRB, [&](TVEX_GIS* card) { return TessaviewEx_GetFPGAImageID(card, pdwImageID); });
}

NUVGRB_API NUVGRB_STATUS NUVGRB_GetCameraInput(hNUVGRB hNUVGRB, uint8_t* pInput) {
  NUVGRB_PROXY_LOG_SOURCE;
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  NUVGRB_CHECK_POINTER(pInput);
  // For PCI Express the answer comes from the handle without asking the card: a handle on port 1
  // reports input 1.
  return NUVGRB_ByDevice(
      hNUVGRB,
      [&](TVEX_GIS*) -> NUVGRB_STATUS {
        // Each port of the PCI Express card is its own camera input.
        *pInput = hNUVGRB->bPort;
        return NUVGRB_OK;
      },
      [&](NUVGRB2_GIS* card) { return NUVGRB2_lib_GetCameraInput(card, pInput); });
}

NUVGRB_API NUVGRB_STATUS NUVGRB_SetCameraInput(hNUVGRB hNUVGRB, uint8_t byInput) {
  NUVGRB_PROXY_LOG_SOURCE;
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  // Only a CardBus card has an input to switch. On PCI Express the input is the handle's port, so
  // the request is refused and bPort stays as it is.
  if (hNUVGRB->dwDeviceType == NUVGRB_DEVICE_TV)
    return NUVGRB2_lib_SetCameraInput(CardBus(hNUVGRB), byInput);
  return NUVGRB_NotSupported();
}

NUVGRB_API NUVGRB_STATUS NUVGRB_GetROIBit(hNUVGRB hNUVGRB, uint8_t* pbyROIBit) {
  NUVGRB_PROXY_LOG_SOURCE;
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  // A CardBus-only value: other device types are refused and the output is left alone.
  if (hNUVGRB->dwDeviceType == NUVGRB_DEVICE_TV)
    return NUVGRB2_lib_GetROIBit(CardBus(hNUVGRB), pbyROIBit);
  return NUVGRB_NotSupported();
}

}  // extern "C"
