/* The older, handle-wide grab API: it acts on the handle's own port (port 0)
 * and keeps frames in the handle's two working buffers.
 *
 * On the PCI Express card a handle prepared here stays an "old-style" handle:
 * NUVGRB_PrepareEx then answers 254, and a handle prepared with NUVGRB_PrepareEx
 * answers 254 to NUVGRB_PrepareGrab, NUVGRB_Prepare and the line-scan calls.
 *
 * Usable from C and C++. Thread-safety: any thread may call; the working
 * buffers are guarded by their mutexes, so a buffer being filled is never handed
 * out (see NUVGRB_LockBuffer). */
#ifndef NUVGRB_OLDGRAB_H
#define NUVGRB_OLDGRAB_H

#include <stdint.h>

#include "nuvgrb/NUVGRB_camera.h"
#include "nuvgrb/NUVGRB_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Prepares the camera for snapshots (NUVGRB_SnapFrame) into the handle's two
 * working buffers. On the PCI Express card it prepares as NUVGRB_PrepareGrab does
 * and makes the two working buffers of the frame size; the first snapshot then
 * fills buffer 2. On the CardBus card it prepares the camera only: the card's
 * driver gets the buffers a grab needs from NUVGRB_PrepareGrab, so a grab after
 * NUVGRB_Prepare alone fails (255); call NUVGRB_PrepareGrab before
 * NUVGRB_StartGrab. */
NUVGRB_API NUVGRB_STATUS NUVGRB_Prepare(hNUVGRB hNUVGRB, const NUVGRB_CameraData* pCameraData);
/* One frame into the next working buffer, which then holds the newest frame.
 * Only a snapshot that answers 0 makes its buffer the newest: one that a stop
 * ended (8, see NUVGRB_SnapEx) leaves the newest buffer as it was.
 * On the CardBus card a grab (NUVGRB_StartGrab) fills the working buffers
 * itself: from the moment another thread's NUVGRB_StartGrab begins to hand them
 * to the card until its NUVGRB_StopGrab has returned, a snapshot answers 8
 * ("Buffers are busy") at once and the grab's frames and callbacks go on. */
NUVGRB_API NUVGRB_STATUS NUVGRB_SnapFrame(hNUVGRB hNUVGRB);
/* Prepares the camera for grabbing without working buffers of the handle. */
NUVGRB_API NUVGRB_STATUS NUVGRB_PrepareGrab(hNUVGRB hNUVGRB, const NUVGRB_CameraData* pCameraData);
/* Grabs continuously; lpfnCallback runs once per frame on the SDK's grab
 * thread. On the CardBus card a failed frame arrives as (status, NULL, 0). The
 * callback may call NUVGRB_StopGrab; NUVGRB_Done on the same handle answers 8
 * there, and from another thread waits for the callback to return (see
 * NUVGRB_grab.h). */
NUVGRB_API NUVGRB_STATUS NUVGRB_StartGrab(hNUVGRB hNUVGRB, NUVGRB_GrabCallback lpfnCallback,
                                          void* pUserData);
NUVGRB_API NUVGRB_STATUS NUVGRB_StopGrab(hNUVGRB hNUVGRB);
NUVGRB_API NUVGRB_STATUS NUVGRB_ResetGrabber(hNUVGRB hNUVGRB);
/* *pMode: 1 line scan, 0 area scan. */
NUVGRB_API NUVGRB_STATUS NUVGRB_GetLineScanMode(hNUVGRB hNUVGRB, uint8_t* pMode);
NUVGRB_API NUVGRB_STATUS NUVGRB_SetLineScanMode(hNUVGRB hNUVGRB, uint8_t mode);
/* Several frames into the caller's page-aligned buffer: NUVGRB_SnapEx on the
 * handle's port with the same arguments. */
NUVGRB_API NUVGRB_STATUS NUVGRB_ContinuousSnap(hNUVGRB hNUVGRB, void* lpBuffer,
                                               uint32_t dwBufferSize, uint32_t dwSnapParam1,
                                               uint32_t dwSnapParam2, uint32_t* pdwFrames,
                                               uint32_t* pdwFrameSize);
/* The snapshot time-out; its unit is the card's (milliseconds on the PCI
 * Express card). */
NUVGRB_API NUVGRB_STATUS NUVGRB_SetDMATimeout(hNUVGRB hNUVGRB, uint32_t dwTimeout);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* NUVGRB_OLDGRAB_H */
