// Camera-control lines, pulse generator, versions and camera status of the PCI
// Express card.
//
// Thread-safety: thread-safe; each call is one request. The saved CC and pulse
// generator copies of a port are written and read under the card mutex.
#pragma once

#include <windows.h>

#include "nuvgrb/NUVGRB_config.h"
#include "nuvgrb/NUVGRB_types.h"

class TVEX_GIS;

NUVGRB_STATUS TessaviewEx_GetCCState(TVEX_GIS* card, BYTE port, NUVGRB_CCStrobes* pCCStrobes);
NUVGRB_STATUS TessaviewEx_SetCCState(TVEX_GIS* card, BYTE port, const NUVGRB_CCStrobes* pCCStrobes);
NUVGRB_STATUS TessaviewEx_SetCCPulseGenerator(TVEX_GIS* card, BYTE port,
                                              const NUVGRB_PulseGenerator* pPulseGenerator);
NUVGRB_STATUS TessaviewEx_GetCCPulseGenerator(TVEX_GIS* card, BYTE port,
                                              NUVGRB_PulseGenerator* pPulseGenerator);
NUVGRB_STATUS TessaviewEx_StartPulseGenereator(TVEX_GIS* card, BYTE port, BYTE start);
NUVGRB_STATUS TessaviewEx_GetVersions(TVEX_GIS* card, DWORD* pDriverVersionMS,
                                      DWORD* pDriverVersionLS, DWORD* pFirmwareVersion);
NUVGRB_STATUS TessaviewEx_GetFPGAImageID(TVEX_GIS* card, DWORD* pdwImageID);
NUVGRB_STATUS TessaviewEx_GetCameraStatus(TVEX_GIS* card, BYTE port, BYTE* pCameraOnline);
