/* Finding and opening cards, and grabbing frames per port.
 *
 * Enumeration: NUVGRB_EnumInit lists the present cards (PCI Express cards before
 * CardBus cards), NUVGRB_EnumNext hands out one entry at a time, NUVGRB_EnumClose
 * frees the list. NUVGRB_InitByHandle opens the card of an entry; NUVGRB_Init opens
 * the first card that opens. NUVGRB_Done closes a handle.
 *
 * Per-port grab (the Ex calls): claim the port's DMA (NUVGRB_GetDMAAccessEx),
 * prepare it for the camera (NUVGRB_PrepareEx), start grabbing with a callback or
 * into the SDK's own grab queue (NUVGRB_StartGrabEx), stop (NUVGRB_StopGrabEx) and
 * release the DMA (NUVGRB_ReleaseDMAAccessEx). Ports are 0 and 1.
 *
 * Thread-safety: any thread may call any function; one thread at a time drives a
 * given port, and one thread at a time uses a given enumeration handle.
 * NUVGRB_Done must be the last call on a handle. Grab callbacks run on the SDK's
 * grab thread of the port. */
#ifndef NUVGRB_GRAB_H
#define NUVGRB_GRAB_H

#include <stddef.h>
#include <stdint.h>

#include "nuvgrb/NUVGRB_camera.h"
#include "nuvgrb/NUVGRB_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- enumeration and opening ---- */

/* The system's device-interface detail record: its first 32-bit word holds the
 * size of the whole record, the device path (UTF-16) follows at offset 4. */
struct _SP_DEVICE_INTERFACE_DETAIL_DATA_W;
typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_W NUVGRB_DeviceDetail;

/* An enumeration of the present cards (opaque). */
typedef void* hDevEnum;

/* One entry of an enumeration. The caller sets cbSize to at least 24 before
 * NUVGRB_EnumNext, which writes the first 24 bytes only. The detail record and
 * the location text belong to the enumeration and stay valid until
 * NUVGRB_EnumClose. */
typedef struct NUVGRB_EnumData {
  uint32_t cbSize;
  uint32_t Slot; /* slot number, 0 when the card gave none */
  NUVGRB_DeviceDetail* DeviceInterfaceDetail;
  char* Location; /* the slot's location text, or NULL */
} NUVGRB_EnumData;

#define NUVGRB_ENUM_DATA_SIZE 24u

/* The list of present cards, or NULL (last error 2 when there is none). */
NUVGRB_API hDevEnum NUVGRB_EnumInit(void);
/* The next entry: 0, 2 at the end (and after it), 5 for bad arguments or a cbSize
 * below 24. */
NUVGRB_API NUVGRB_STATUS NUVGRB_EnumNext(hDevEnum hDevEnum, NUVGRB_EnumData* pEnumData);
/* Frees the list and every record it handed out: 0, or 5 for NULL. */
NUVGRB_API NUVGRB_STATUS NUVGRB_EnumClose(hDevEnum hDevEnum);

/* The device type (NUVGRB_DEVICE_TV or NUVGRB_DEVICE_TVEX) of an entry's card, as
 * its driver reports it; 0 when it reports nothing known. */
NUVGRB_API uint32_t NUVGRB_GetDeviceTypeEx(const NUVGRB_DeviceDetail* pDetail);
/* The device type of an open handle; 0xFFFFFFFF for NULL. */
NUVGRB_API uint32_t NUVGRB_GetDeviceType2Ex(hNUVGRB hNUVGRB);

/* Opens the card of an enumeration entry (reserved: pass 0). Claims no port.
 * NULL on failure, with the reason in the last errors. */
NUVGRB_API hNUVGRB NUVGRB_InitByHandle(const NUVGRB_DeviceDetail* pDetail, uint32_t reserved);
/* Opens the first card that opens, PCI Express cards first; NULL (last error 2)
 * when none does. */
NUVGRB_API hNUVGRB NUVGRB_Init(void);
/* Stops every grab of the handle, releases the card and frees the handle: 0, or 5
 * for NULL. Called from inside a grab callback of the same handle (any port, the
 * older grab's callback included) it answers 8 and changes nothing: the grab
 * thread still uses the handle once the callback returns. Stop the grab there if
 * need be and close the handle from another thread: when that callback is still
 * running, this waits until it has returned, then closes the handle.
 * A snapshot in progress on another thread (NUVGRB_SnapFrame, NUVGRB_SnapEx,
 * NUVGRB_ContinuousSnap) is waited for: it ends with its frames, or answers 8
 * when the close ends it first (on the PCI Express card the close releases the
 * port); once Done has returned no snapshot of the handle answers any more, and
 * nothing of the handle is freed while it still writes. On the CardBus card every other call of
 * the handle in progress is waited for likewise, and one that begins while Done
 * waits answers 8. */
NUVGRB_API NUVGRB_STATUS NUVGRB_Done(hNUVGRB hNUVGRB);

/* ---- per-port grab ---- */

/* The counts of a port's grab, in this order: the card's own (GrabbingCount is
 * its 16-bit count of transferred frames, wrapping after 65535), but DropCount
 * counts every frame of the grab, since it last started, that the application
 * never received, whoever dropped it (the card without a free buffer, the
 * driver's policy, a frame with a bad status or still waiting at the stop, the
 * grab queue), however long the grab stalled and however seldom it is read; a
 * grab without delivery counts the card's drops only. */
typedef struct NUVGRB_GrabStat {
  uint32_t CameraFrameRate;
  uint32_t CameraClockRate;
  uint32_t HorizontalClocks;
  uint32_t VerticalLines;
  uint32_t GrabbingRate;
  uint32_t GrabbingCount;
  uint32_t DropCount;
  uint32_t OverrunCount;
} NUVGRB_GrabStat;

/* What NUVGRB_StartGrabEx takes as user data when its callback is NULL: the frames
 * then go into the port's grab queue, read with NUVGRB_GetFromGrabQueue. */
typedef struct NUVGRB_GrabQueueParams {
  uint32_t MaxFrames; /* the most frames the queue holds; at least 1 */
  uint32_t Policy;    /* when full: 1 drops the newest queued frame, else the oldest */
} NUVGRB_GrabQueueParams;

#define NUVGRB_QUEUE_DROP_NEWEST 1u
#define NUVGRB_QUEUE_DROP_OLDEST 0u

/* A callback for NUVGRB_StartGrabEx that delivers nothing: the port grabs, and
 * NUVGRB_GetLastBufferData shows the newest frame. */
#define NUVGRB_GRAB_NO_DELIVERY ((NUVGRB_GrabCallbackEx)(intptr_t)-1)

/* Claims the port's DMA for this handle (13 when another handle holds it). */
NUVGRB_API NUVGRB_STATUS NUVGRB_GetDMAAccessEx(hNUVGRB hNUVGRB, uint8_t port);
/* Releases it, dropping the frames of the port's grab queue. */
NUVGRB_API NUVGRB_STATUS NUVGRB_ReleaseDMAAccessEx(hNUVGRB hNUVGRB, uint8_t port);
/* Measures the camera on the port as the card counts it, not in pixels: *pPixels
 * receives the Camera Link clocks per line and *pLines the lines per frame on each
 * channel, margins (pre- and post-valid pixels and lines) included. The camera's
 * frame is TapConfig.Taps.Count x clocks wide and TapConfig.Channels.Count x lines
 * high (NUVGRB_camera.h), less the margins: a 640 x 480 camera with two taps reads
 * 320 and 480, with two channels of two taps 320 and 240. Waits for the camera's
 * first frame up to the snapshot time-out (9 when none came). */
NUVGRB_API NUVGRB_STATUS NUVGRB_LearnFrameSizeEx(hNUVGRB hNUVGRB, uint8_t port, uint32_t* pPixels,
                                                 uint32_t* pLines);
/* The number of frame buffers of the next grab (at least 3). By default as many
 * frames as fit in 64 MiB, at least 3 and at most 32. */
NUVGRB_API NUVGRB_STATUS NUVGRB_SetBufferCountEx(hNUVGRB hNUVGRB, uint8_t port, uint32_t count);
/* Prepares the port's DMA for the camera. 254 on a handle prepared with the older
 * NUVGRB_Prepare. */
NUVGRB_API NUVGRB_STATUS NUVGRB_PrepareEx(hNUVGRB hNUVGRB, uint8_t port,
                                          const NUVGRB_CameraDataEx* pCameraData);
/* Starts grabbing. dropPolicy nonzero drops a new frame when no buffer is free, 0
 * overwrites the oldest frame not taken. lpfnCallback NULL: frames go into the
 * port's grab queue and userData points to its NUVGRB_GrabQueueParams (MaxFrames 0
 * or a NULL userData answer 5); NUVGRB_GRAB_NO_DELIVERY: no frame is delivered. */
NUVGRB_API NUVGRB_STATUS NUVGRB_StartGrabEx(hNUVGRB hNUVGRB, uint8_t port, uint32_t dropPolicy,
                                            NUVGRB_GrabCallbackEx lpfnCallback, void* userData);
/* Stops grabbing; frames already in the grab queue can still be fetched. */
NUVGRB_API NUVGRB_STATUS NUVGRB_StopGrabEx(hNUVGRB hNUVGRB, uint8_t port);
/* The counts of the port's grab (see NUVGRB_GrabStat). */
NUVGRB_API NUVGRB_STATUS NUVGRB_GetGrabStatEx(hNUVGRB hNUVGRB, uint8_t port,
                                              NUVGRB_GrabStat* pGrabStat);
/* Snaps as many frames as lpBuffer holds. *pdwFrameSize gets the port's frame size
 * and *pdwFrames dwBufferSize / frame size (each when non-NULL, 0 while no frame
 * size is known); with lpBuffer NULL the answer is 5, with the frame size
 * reported. The two snap parameters are read on the CardBus card only.
 * 0 only with new frames written into all the frames the buffer holds; 9 when
 * the snapshot time-out ran out first. A stop of the port that ends the snapshot
 * first (another thread's stop or preparation, a reset, the card's removal)
 * answers 8, with some or none of the frames written; snap again. */
NUVGRB_API NUVGRB_STATUS NUVGRB_SnapEx(hNUVGRB hNUVGRB, uint8_t port, void* lpBuffer,
                                       uint32_t dwBufferSize, uint32_t dwSnapParam1,
                                       uint32_t dwSnapParam2, uint32_t* pdwFrames,
                                       uint32_t* pdwFrameSize);
/* Hands the port the application's own frame buffers. The card writes each frame
 * into them, so they must be memory from VirtualAlloc (each buffer inside one
 * allocation) or the SDK's own buffers: each buffer's declared size, all of which
 * is posted, must lie in committed pages (MEM_COMMIT, readable) of one
 * allocation. Other memory (malloc, new, mmap, the stack), a declared size running
 * past its allocation, and pages only reserved (MEM_RESERVE) or decommitted are
 * refused with 255 (NUVGRB_ERR_FAILED) before anything is posted, and the port
 * keeps no buffers. 5 for a NULL or too small buffer. */
NUVGRB_API NUVGRB_STATUS NUVGRB_SetBuffers(hNUVGRB hNUVGRB, uint8_t port, void** lplpBuffer,
                                           uint32_t* lpBufSizes, uint32_t count,
                                           uint32_t* pFrameSize);
/* The record of the newest frame the card completed: number, time stamp, buffer
 * and status of one and the same frame on every call, while the port grabs and
 * whichever threads read it. Every start of the port (a grab, or a snapshot that
 * starts it) has the card keep it, so a grab that follows a snapshot shows its
 * own frames. Before the first frame of a grab the record is all zero; after a
 * stop it still names the last frame. Once the card is away (removed, closed) or
 * the device host behind the handle is gone, the call answers what the handle's
 * other calls answer then (255 with system error 109, ERROR_BROKEN_PIPE, after
 * the host died), never 0 with a record nobody updates any more. */
NUVGRB_API NUVGRB_STATUS NUVGRB_GetLastBufferData(hNUVGRB hNUVGRB, uint8_t port,
                                                  NUVGRB_FrameInfo* pFrameInfo);
/* The snapshot time-out in milliseconds. */
NUVGRB_API NUVGRB_STATUS NUVGRB_SetDMATimeoutEx(hNUVGRB hNUVGRB, uint8_t port, uint32_t timeout);
/* Resets the port's capture logic, dropping the frames of its grab queue. */
NUVGRB_API NUVGRB_STATUS NUVGRB_ResetGrabberEx(hNUVGRB hNUVGRB, uint8_t port);
/* Takes the oldest frame of the port's grab queue into pBuffer, waiting for one
 * while the queue is empty, at most `timeout` ms (INFINITE: until one comes; 0:
 * no wait). Answers:
 *   0   a frame was copied; *pdwFramesLeft (if given) = the frames still queued;
 *   14  the queue stayed empty for the whole time-out (never earlier), or was
 *       drained by NUVGRB_ReleaseDMAAccessEx or NUVGRB_ResetGrabberEx meanwhile;
 *   255 the queue is not set up (no grab fed it since it was last drained);
 *   5   pBuffer is NULL or *pdwBufferSize is smaller than the frame: its size is
 *       written there and the frame stays queued (this too waits for a frame).
 * After NUVGRB_StopGrabEx the frames already queued can still be taken; then 14. */
NUVGRB_API NUVGRB_STATUS NUVGRB_GetFromGrabQueue(hNUVGRB hNUVGRB, uint8_t port, uint32_t timeout,
                                                 void* pBuffer, uint32_t* pdwBufferSize,
                                                 uint32_t* pdwFramesLeft);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(NUVGRB_EnumData) == 24, "enumeration record layout");
static_assert(offsetof(NUVGRB_EnumData, DeviceInterfaceDetail) == 8, "enumeration record layout");
static_assert(offsetof(NUVGRB_EnumData, Location) == 16, "enumeration record layout");
static_assert(sizeof(NUVGRB_GrabStat) == 32, "grab statistics layout");
static_assert(sizeof(NUVGRB_GrabQueueParams) == 8, "grab queue parameters layout");
#else
_Static_assert(sizeof(NUVGRB_EnumData) == 24, "enumeration record layout");
_Static_assert(sizeof(NUVGRB_GrabStat) == 32, "grab statistics layout");
#endif

#endif /* NUVGRB_GRAB_H */
