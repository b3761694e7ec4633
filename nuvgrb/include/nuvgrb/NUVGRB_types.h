/* Basic types of the card SDK: the status codes, the device types, the opaque
 * handle, the frame record and the grab callbacks.
 *
 * Usable from C and C++. Thread-safety: plain declarations. */
#ifndef NUVGRB_TYPES_H
#define NUVGRB_TYPES_H

#include <stdint.h>

#ifndef NUVGRB_API
#define NUVGRB_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* What every status-returning function answers, and what it records as the
 * card's last error (NUVGRB_CardLastError). */
typedef uint32_t NUVGRB_STATUS;

#define NUVGRB_OK 0u
#define NUVGRB_ERR_NO_MORE_DEVICES 2u
#define NUVGRB_ERR_NO_ACCESS 3u
#define NUVGRB_ERR_NO_MEMORY 4u
#define NUVGRB_ERR_INVALID_PARAMETER 5u
#define NUVGRB_ERR_NOT_PREPARED 6u
#define NUVGRB_ERR_NOT_GRABBING 7u
#define NUVGRB_ERR_BUSY 8u
#define NUVGRB_ERR_DMA_TIMEOUT 9u
#define NUVGRB_ERR_CAMERA_NOT_CONNECTED 10u
#define NUVGRB_ERR_UART_TIMEOUT 11u
#define NUVGRB_ERR_UART_FAULT 12u
#define NUVGRB_ERR_ACCESS_DENIED 13u
#define NUVGRB_ERR_QUEUE_EMPTY 14u
#define NUVGRB_ERR_BAD_ARGUMENTS 160u
#define NUVGRB_ERR_NOT_SUPPORTED 254u
#define NUVGRB_ERR_FAILED 255u

/* Device types of a handle. */
#define NUVGRB_DEVICE_TV 0u   /* the CardBus card */
#define NUVGRB_DEVICE_TVEX 1u /* the PCI Express card */

/* The handle of an open card; opaque to applications. */
typedef struct NUVGRB_GIS NUVGRB_GIS;
typedef NUVGRB_GIS* hNUVGRB;

/* One frame as a grab callback sees it. */
typedef struct NUVGRB_FrameInfo {
  uint32_t FrameNumber; /* the card's frame counter (16 bits wide on the PCI Express card) */
  uint32_t TimeStamp;   /* time of the frame's end in microseconds, wrapping */
  void* Buffer;         /* the frame's bytes, valid during the callback only */
  uint32_t BufferSize;  /* bytes of the frame buffer */
  uint32_t Status;      /* 0 for a good frame */
} NUVGRB_FrameInfo;

/* Callback of the per-port grab: once per good frame, on the SDK's grab thread. */
typedef void (*NUVGRB_GrabCallbackEx)(void* userData, NUVGRB_FrameInfo* frame);

/* Callback of the older handle-wide grab: status, frame, frame size, user data. */
typedef void (*NUVGRB_GrabCallback)(uint32_t status, void* frame, uint32_t frameSize,
                                    void* userData);

/* Source codes of the lines CC1 to CC4: 0 low, 1 high, 2 master pulse,
 * 3 inverted master pulse, 4 slave pulse, 5 inverted slave pulse of the port's
 * own pulse generator, 6 to 9 the same four of the other port's. Shared by the
 * CC calls and the camera files. */
typedef struct NUVGRB_CCStrobes {
  uint32_t Strobe[4];
} NUVGRB_CCStrobes;

#pragma pack(push, 2)
typedef struct NUVGRB_PulseGenerator {
  uint8_t PulseLimited; /* 1: only PulseCount pulses */
  uint8_t Pad;
  uint16_t PulseCount;
  uint16_t PulseGranularity; /* one cycle in units of 10 ns */
  uint16_t MasterWidth;      /* in cycles */
  uint16_t MasterPeriod;     /* in cycles */
  uint16_t SlaveWidth;       /* in cycles */
  uint16_t SlaveDelay;       /* after the start of the master pulse, in cycles */
} NUVGRB_PulseGenerator;
#pragma pack(pop)

#ifdef __cplusplus
}
#endif

#endif /* NUVGRB_TYPES_H */
