/* Image functions of the card SDK: unpacking raw frames, DIBs, and saving frames
 * as BMP, JPEG and TIFF files.
 *
 * Unpacked images hold the valid area of a frame, pixels in image order; colour
 * samples stand blue, green, red (then an unused fourth with
 * NUVGRB_UNPACK_FOUR_CHANNELS), 8-bit or 16-bit little-endian.
 *
 * Thread-safety: reentrant. The functions keep no state between calls; several
 * threads may unpack and save at once into separate buffers and files. The caller
 * must not change a frame, its description or a DIB while a call uses it. */
#ifndef NUVGRB_IMAGE_H
#define NUVGRB_IMAGE_H

#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#include "nuvgrb/NUVGRB_camera.h"
#include "nuvgrb/NUVGRB_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The mode byte of NUVGRB_UnpackRawPixelsEx. */
typedef uint8_t NUVGRB_UnpackFlags;
#define NUVGRB_UNPACK_FULL_DEPTH 0x01u    /* keep samples wider than 8 bits */
#define NUVGRB_UNPACK_NORMALIZE 0x02u     /* with FULL_DEPTH: scale to the full 16 bits */
#define NUVGRB_UNPACK_FOUR_CHANNELS 0x04u /* colour pixels get a fourth, unused sample */
#define NUVGRB_UNPACK_BOTTOM_UP 0x08u     /* first output row = last valid line */

/* A movable global-memory block (HGLOBAL). */
typedef void* NUVGRB_HDIB;

/* Unpacks a raw frame into pUnpackedPixels, rows *pStrideSize bytes apart. With
 * pUnpackedPixels NULL or *pStrideSize 0 it is a size query: the stride of the
 * chosen output is stored in *pStrideSize and the answer is 5. pBitsPerPixel may
 * be NULL. Camera data with no or too many taps or channels, a bit depth outside
 * 1 to 16 and 24 to 48, or a geometry that the taps and channels do not divide is
 * refused with 5. */
NUVGRB_API NUVGRB_STATUS NUVGRB_UnpackRawPixelsEx(const NUVGRB_RawPixelInfo* pPixelInfo,
                                                  const void* pRawPixelsC, void* pUnpackedPixels,
                                                  uint64_t* pStrideSize, NUVGRB_UnpackFlags flags,
                                                  int32_t* pBitsPerPixel);

/* A packed DIB (8-bit grey with a grey colour table, or 24-bit colour) of the
 * frame; the caller owns it until NUVGRB_ReleaseDIB. Fails (and returns no DIB)
 * when the frame is NULL or cannot be unpacked. */
NUVGRB_API NUVGRB_STATUS NUVGRB_ConvertPixels2DIBEx(const NUVGRB_RawPixelInfo* pPixelInfo,
                                                    const void* pRawPixelsC, NUVGRB_HDIB* phDIB);
/* A byte-for-byte copy of a DIB block. Leaves the card's last error unchanged. */
NUVGRB_API NUVGRB_STATUS NUVGRB_CopyDIB(NUVGRB_HDIB hDIB, NUVGRB_HDIB* phDIB);
/* Frees *phDIB and sets it to NULL; hNUVGRB is not read. */
NUVGRB_API NUVGRB_STATUS NUVGRB_ReleaseDIB(hNUVGRB hNUVGRB, NUVGRB_HDIB* phDIB);

/* The same on a handle prepared with NUVGRB_Prepare (its pixel description);
 * 254 on a handle prepared with NUVGRB_PrepareEx. dwSize is not read. */
NUVGRB_API NUVGRB_STATUS NUVGRB_ConvertPixels2DIB(hNUVGRB hNUVGRB, const void* pRawPixelsC,
                                                  uint32_t dwSize, NUVGRB_HDIB* phDIB);
/* Unpacks at the camera's depth, colour in four samples, top row first; *pdwSize
 * (if given) receives Height x stride, also when the unpacking fails. */
NUVGRB_API NUVGRB_STATUS NUVGRB_UnpackPixels(hNUVGRB hNUVGRB, const void* pRawPixelsC,
                                             uint32_t dwSize, void* lpUnpackedBuffer,
                                             uint32_t* pdwSize);
/* Stores the three bytes as the red, green and blue offsets (signed) of the
 * handle's pixel description; 254 unless the handle was prepared with NUVGRB_Prepare. */
NUVGRB_API NUVGRB_STATUS NUVGRB_SetRGBGain(hNUVGRB hNUVGRB, uint8_t red, uint8_t green,
                                           uint8_t blue);

/* Draws a packed DIB into a device context (an HDC) at (x, y): 1 : 1 when width
 * and height are 0 or the DIB's own, else stretched in HALFTONE mode, which then
 * stays set on the device context. 255 when the drawing fails; 5 for a DIB whose
 * header claims more than its block. */
NUVGRB_API NUVGRB_STATUS NUVGRB_DrawDIB(void* hDC, NUVGRB_HDIB hDIB, uint16_t x, uint16_t y,
                                        uint16_t width, uint16_t height);

/* The two working buffers that the older grab fills (NUVGRB_Prepare,
 * NUVGRB_SnapFrame). NUVGRB_LockBuffer lends one without waiting: the newest when
 * both are free, else whichever is free; 7 when none exists, 8 when both are
 * locked. A lock belongs to the calling thread and needs one NUVGRB_UnlockBuffer
 * on that thread; an unlock on another thread or without a lock answers 5. */
NUVGRB_API NUVGRB_STATUS NUVGRB_LockBuffer(hNUVGRB hNUVGRB, void** ppBuffer, uint32_t* pdwSize);
NUVGRB_API NUVGRB_STATUS NUVGRB_UnlockBuffer(hNUVGRB hNUVGRB, void* pBuffer);
/* Conversions of the newest working buffer with the handle's pixel description,
 * locked for the time of the call: a DIB; an image at the camera's depth with
 * colour in four samples; an image of 8-bit samples with colour in four samples.
 * The caller's buffer holds Height x stride bytes of the chosen output. */
NUVGRB_API NUVGRB_STATUS NUVGRB_GetDIB(hNUVGRB hNUVGRB, NUVGRB_HDIB* phDIB);
NUVGRB_API NUVGRB_STATUS NUVGRB_GetUnpackedBuffer(hNUVGRB hNUVGRB, void* lpUnpackedBuffer);
NUVGRB_API NUVGRB_STATUS lv_NUVGRB_GetDIBits(hNUVGRB hNUVGRB, void* pDIBits);

/* BMP files. The handle forms write at the file's position and leave it open;
 * the name forms create (or replace) the file. */
NUVGRB_API NUVGRB_STATUS NUVGRB_SaveDIBToFileHandle(NUVGRB_HDIB hDIB, void* hFile);
NUVGRB_API NUVGRB_STATUS NUVGRB_SaveDIBToFile(NUVGRB_HDIB hDIB, const char* lpszFileName);
NUVGRB_API NUVGRB_STATUS NUVGRB_SaveDIBToFileW(NUVGRB_HDIB hDIB, const char16_t* lpszFileName);
NUVGRB_API NUVGRB_STATUS NUVGRB_SaveRawToBMPFileHandle(const NUVGRB_RawPixelInfo* pPixelInfo,
                                                       const void* pRawPixelsC, void* hFile);
NUVGRB_API NUVGRB_STATUS NUVGRB_SaveRawToBMPFileA(const NUVGRB_RawPixelInfo* pPixelInfo,
                                                  const void* pRawPixelsC,
                                                  const char* lpszFileName);
NUVGRB_API NUVGRB_STATUS NUVGRB_SaveRawToBMPFileW(const NUVGRB_RawPixelInfo* pPixelInfo,
                                                  const void* pRawPixelsC,
                                                  const char16_t* lpszFileName);

/* Baseline JPEG: grey, or YCbCr with 2 x 1 luminance sampling; quality 1 to 100. */
NUVGRB_API NUVGRB_STATUS NUVGRB_SaveRawToJPGFileA(const NUVGRB_RawPixelInfo* pPixelInfo,
                                                  const void* pRawPixelsC, const char* lpszFileName,
                                                  uint8_t quality);
NUVGRB_API NUVGRB_STATUS NUVGRB_SaveRawToJPGFileW(const NUVGRB_RawPixelInfo* pPixelInfo,
                                                  const void* pRawPixelsC,
                                                  const char16_t* lpszFileName, uint8_t quality);

/* Uncompressed TIFF, 8 or 16 bits per sample, grey or RGB(A), unpacked with the
 * given flags. A file that cannot be completely written answers 255. */
NUVGRB_API NUVGRB_STATUS NUVGRB_SaveRawToTIFFFileA(const NUVGRB_RawPixelInfo* pPixelInfo,
                                                   const void* pRawPixelsC,
                                                   const char* lpszFileName,
                                                   NUVGRB_UnpackFlags flags);
NUVGRB_API NUVGRB_STATUS NUVGRB_SaveRawToTIFFFileW(const NUVGRB_RawPixelInfo* pPixelInfo,
                                                   const void* pRawPixelsC,
                                                   const char16_t* lpszFileName,
                                                   NUVGRB_UnpackFlags flags);
/* A frame kept for saving later (opaque): a copy of the handle's pixel
 * description and of the raw frame. */
typedef struct NUVGRB_TIFFData NUVGRB_TIFFData;
/* Copies dwSize bytes of the frame and the description of a handle prepared with
 * NUVGRB_Prepare (6 when it was never prepared, 254 after NUVGRB_PrepareEx, 5 when
 * dwSize is shorter than the described frame). The
 * plain form saves at the full 16 bits, the _LSB form at the camera's depth. */
NUVGRB_API NUVGRB_STATUS NUVGRB_ConvertPixels2Tiff(hNUVGRB hNUVGRB, const void* pRawPixelsC,
                                                   uint32_t dwSize, NUVGRB_TIFFData** phTIFFData);
NUVGRB_API NUVGRB_STATUS NUVGRB_ConvertPixels2Tiff_LSB(hNUVGRB hNUVGRB, const void* pRawPixelsC,
                                                       uint32_t dwSize,
                                                       NUVGRB_TIFFData** phTIFFData);
/* A record of the newest working buffer (see NUVGRB_LockBuffer). */
NUVGRB_API NUVGRB_STATUS NUVGRB_GetTiffData(hNUVGRB hNUVGRB, NUVGRB_TIFFData** phTIFFData);
NUVGRB_API NUVGRB_STATUS NUVGRB_GetTiffData_LSB(hNUVGRB hNUVGRB, NUVGRB_TIFFData** phTIFFData);
/* Frees the record and sets *phTIFFData to NULL; hNUVGRB is not read. */
NUVGRB_API NUVGRB_STATUS NUVGRB_ReleaseTiff(hNUVGRB hNUVGRB, NUVGRB_TIFFData** phTIFFData);
/* Saves a record as NUVGRB_SaveRawToTIFFFileA does; the record stays. */
NUVGRB_API NUVGRB_STATUS NUVGRB_SaveTIFFToFile(NUVGRB_TIFFData* hTIFFData,
                                               const char* lpszFileName);
/* Always 254. */
NUVGRB_API NUVGRB_STATUS NUVGRB_TIFFAddComent(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* NUVGRB_IMAGE_H */
