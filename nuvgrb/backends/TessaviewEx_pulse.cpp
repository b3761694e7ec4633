// Camera-control lines, pulse generator, versions and camera status of the PCI
// Express card: one buffered request each, with the per-port copies of the CC
// sources and the pulse generator that the hot-plug restore sends again.
#include <windows.h>

#include "AutoLock.h"
#include "NUVGRB_common.h"
#include "NUVGRB_export.h"
#include "TessaviewEx.h"

NUVGRB_LOG_SOURCE("\"Pulse generator functions\"", "Tessaview_Ex")

// The card-wide queries log as the card object's common functions.
namespace tvex_common_source {
NUVGRB_LOG_SOURCE("\"Common functions\"", "Tessaview_Ex")
}  // namespace tvex_common_source
#define TVEX_COMMON_LOG_SOURCE                \
  using tvex_common_source::GetLogModuleName; \
  using tvex_common_source::GetLogLibraryName

namespace {

// The hot-plug restore reads the copies on a thread-pool thread: they are written
// under the card mutex, and only after the request, whatever its outcome, so that
// the card gets the caller's latest wish when it comes back.
template <typename T>
void SaveCopy(TVEX_GIS* card, std::optional<T> SavedCopies::*copy, BYTE port, const T& value) {
  CAutoLockMutex lock(card->hMutex);
  card->saved[port].*copy = value;
}

}  // namespace

NUVGRB_STATUS TessaviewEx_GetCCState(TVEX_GIS* card, BYTE port, NUVGRB_CCStrobes* pCCStrobes) {
  TVEX_ENTER_CARD(card);
  NUVGRB_CHECK_PORT(port);
  NUVGRB_CHECK_POINTER(pCCStrobes);
  _TVExIoctlHeader in = {};
  _TVExCCData_Out out = {};
  if (card->IOCtl(TVEXCTL_GET_CC_CTL_DATA, port, &in, sizeof in, &out, sizeof out)) {
    pCCStrobes->Strobe[0] = out.cc.CC1;
    pCCStrobes->Strobe[1] = out.cc.CC2;
    pCCStrobes->Strobe[2] = out.cc.CC3;
    pCCStrobes->Strobe[3] = out.cc.CC4;
  }
  return NUVGRB_GetCardLastError();
}

NUVGRB_STATUS TessaviewEx_SetCCState(TVEX_GIS* card, BYTE port,
                                     const NUVGRB_CCStrobes* pCCStrobes) {
  TVEX_ENTER_CARD(card);
  NUVGRB_CHECK_PORT(port);
  NUVGRB_CHECK_POINTER(pCCStrobes);
  const NUVGRB_CCStrobes strobes = *pCCStrobes;
  _TVExCCData_In in = {};
  in.cc.CC1 = BYTE(strobes.Strobe[0]);
  in.cc.CC2 = BYTE(strobes.Strobe[1]);
  in.cc.CC3 = BYTE(strobes.Strobe[2]);
  in.cc.CC4 = BYTE(strobes.Strobe[3]);
  _TVExResult_Out out = {};
  card->IOCtl(TVEXCTL_SET_CC_CTL_DATA, port, &in, sizeof in, &out, sizeof out);
  const NUVGRB_STATUS status = NUVGRB_GetCardLastError();
  SaveCopy(card, &SavedCopies::ccState, port, strobes);
  return NUVGRB_Fail(status);
}

NUVGRB_STATUS TessaviewEx_SetCCPulseGenerator(TVEX_GIS* card, BYTE port,
                                              const NUVGRB_PulseGenerator* pPulseGenerator) {
  TVEX_ENTER_CARD(card);
  NUVGRB_CHECK_PORT(port);
  NUVGRB_CHECK_POINTER(pPulseGenerator);
  const NUVGRB_PulseGenerator pg = *pPulseGenerator;
  _TVExPGData_In in = {};
  in.pg.PGM = pg.PulseLimited;
  in.pg.Gr = pg.PulseGranularity;
  in.pg.MW = pg.MasterWidth;
  in.pg.MP = pg.MasterPeriod;
  in.pg.NP = pg.PulseCount;
  in.pg.SD = pg.SlaveDelay;
  in.pg.SW = pg.SlaveWidth;
  _TVExResult_Out out = {};
  card->IOCtl(TVEXCTL_SET_CC_PG_DATA, port, &in, sizeof in, &out, sizeof out);
  const NUVGRB_STATUS status = NUVGRB_GetCardLastError();
  SaveCopy(card, &SavedCopies::pulseGenerator, port, pg);
  return NUVGRB_Fail(status);
}

NUVGRB_STATUS TessaviewEx_GetCCPulseGenerator(TVEX_GIS* card, BYTE port,
                                              NUVGRB_PulseGenerator* pPulseGenerator) {
  TVEX_ENTER_CARD(card);
  NUVGRB_CHECK_PORT(port);
  NUVGRB_CHECK_POINTER(pPulseGenerator);
  _TVExIoctlHeader in = {};
  _TVExPGData_Out out = {};
  if (card->IOCtl(TVEXCTL_GET_CC_PG_DATA, port, &in, sizeof in, &out, sizeof out)) {
    // The pad byte stays as the caller had it.
    pPulseGenerator->PulseLimited = out.pg.PGM != 0 ? 1 : 0;
    pPulseGenerator->PulseCount = out.pg.NP;
    pPulseGenerator->PulseGranularity = out.pg.Gr;
    pPulseGenerator->MasterWidth = out.pg.MW;
    pPulseGenerator->MasterPeriod = out.pg.MP;
    pPulseGenerator->SlaveWidth = out.pg.SW;
    pPulseGenerator->SlaveDelay = out.pg.SD;
  }
  return NUVGRB_GetCardLastError();
}

NUVGRB_STATUS TessaviewEx_StartPulseGenereator(TVEX_GIS* card, BYTE port, BYTE start) {
  TVEX_ENTER_CARD(card);
  NUVGRB_CHECK_PORT(port);
  _TVExPGState_In in = {};
  in.PG_Enabled = start;
  _TVExResult_Out out = {};
  card->IOCtl(TVEXCTL_SET_CC_PG_STATE, port, &in, sizeof in, &out, sizeof out);
  return NUVGRB_GetCardLastError();
}

NUVGRB_STATUS TessaviewEx_GetVersions(TVEX_GIS* card, DWORD* pDriverVersionMS,
                                      DWORD* pDriverVersionLS, DWORD* pFirmwareVersion) {
  TVEX_COMMON_LOG_SOURCE;
  TVEX_ENTER_CARD(card);
  NUVGRB_CHECK_POINTER(pDriverVersionMS);
  NUVGRB_CHECK_POINTER(pDriverVersionLS);
  NUVGRB_CHECK_POINTER(pFirmwareVersion);
  _TVExIoctlHeader in = {};
  _TVExVersions_Out out = {};
  if (card->IOCtl(TVEXCTL_GET_VERSIONS, 0, &in, sizeof in, &out, sizeof out)) {
    *pDriverVersionMS = (out.VersionMajor & 0xFFFF) << 16 | (out.VersionMiddle & 0xFFFF);
    *pDriverVersionLS = (out.VersionMinor & 0xFFFF) << 16 | (out.Build & 0xFFFF);
    *pFirmwareVersion = out.FPGA_Revision;
  }
  return NUVGRB_GetCardLastError();
}

NUVGRB_STATUS TessaviewEx_GetFPGAImageID(TVEX_GIS* card, DWORD* pdwImageID) {
  TVEX_COMMON_LOG_SOURCE;
  TVEX_ENTER_CARD(card);
  NUVGRB_CHECK_POINTER(pdwImageID);
  _TVExIoctlHeader in = {};
  _TVExVersions_Out out = {};
  if (card->IOCtl(TVEXCTL_GET_VERSIONS, 0, &in, sizeof in, &out, sizeof out))
    *pdwImageID = out.FPGA_ImageID;
  return NUVGRB_GetCardLastError();
}

NUVGRB_STATUS TessaviewEx_GetCameraStatus(TVEX_GIS* card, BYTE port, BYTE* pCameraOnline) {
  TVEX_COMMON_LOG_SOURCE;
  TVEX_ENTER_CARD(card);
  // Checked although the driver would take any channel byte other than 0 as
  // port 1: port 2 is no port of this card, and answering for port 1 misleads.
  NUVGRB_CHECK_PORT(port);
  NUVGRB_CHECK_POINTER(pCameraOnline);
  _TVExIoctlHeader in = {};
  _TVExClStatus_Out out = {};
  if (card->IOCtl(TVEXCTL_GET_CL_STATUS, port, &in, sizeof in, &out, sizeof out))
    *pCameraOnline = out.CL_Status != 0 ? 1 : 0;
  return NUVGRB_GetCardLastError();
}
