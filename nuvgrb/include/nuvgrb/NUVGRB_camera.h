/* Camera description records of the card SDK: the tap configuration, the camera
 * records of the Ex and the older API, and the raw-pixel description that
 * unpacking, conversion, saving and the camera file share.
 *
 * The layouts are fixed byte for byte: applications store NUVGRB_RawPixelInfo
 * as raw bytes (the capture filter keeps all 124 of them in the registry).
 *
 * Thread-safety: the records are plain data; the functions are reentrant and
 * touch nothing but their arguments. */
#ifndef NUVGRB_CAMERA_H
#define NUVGRB_CAMERA_H

#include <stddef.h>
#include <stdint.h>

#include "nuvgrb/NUVGRB_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)
/* How the Camera Link channels and taps deliver the pixels of a line. */
typedef struct tagNUVGRB_TapConfig {
  struct {
    uint8_t Count;        /* 1, or 2 when the taps are spread over two channels */
    uint8_t Order;        /* 0 in every predefined configuration */
    uint8_t Output;       /* 0 segmented, 1 interleaved line by line */
    uint8_t Direction[2]; /* per channel: 0 top to bottom, 1 bottom to top */
  } Channels;
  struct {
    uint8_t Count;        /* taps per channel, 1 to 4 */
    uint8_t Output;       /* 0 segmented, 1 alternate (pairs), 2 interleaved */
    uint8_t Direction[4]; /* per tap: 0 left to right, 1 right to left */
  } Taps;
} NUVGRB_TapConfig;
#pragma pack(pop)

/* Camera geometry and signals of the per-port (Ex) API. Flags are 0 or 1. */
typedef struct tagNUVGRB_CameraDataEx {
  uint32_t WidthPreValid;
  uint32_t Width;
  uint32_t WidthPostValid;
  uint32_t HeightPreValid;
  uint32_t Height;
  uint32_t HeightPostValid;
  uint32_t BitDepth; /* 8, 10, 12, 14, 16, 24, 30 or 36 */
  uint32_t Packed;
  NUVGRB_TapConfig TapConfig;
  uint8_t TapConfigUnused;
  uint32_t SwapTaps;
  uint32_t IgnoreDVAL;
  uint32_t InvertDVAL;
  uint32_t InvertLVAL;
  uint32_t InvertFVAL;
  uint32_t LineScan;
} NUVGRB_CameraDataEx;

/* Pixel format of the older camera record. */
typedef enum NUVGRB_PixelType {
  NUVGRB_PIXEL_NONE = 0,
  NUVGRB_PIXEL_8BIT_1TAP = 1,
  NUVGRB_PIXEL_8BIT_2TAP = 2,
  NUVGRB_PIXEL_8BIT_3TAP = 3,
  NUVGRB_PIXEL_10BIT_1TAP = 4,
  NUVGRB_PIXEL_10BIT_2TAP = 5,
  NUVGRB_PIXEL_12BIT_1TAP = 6,
  NUVGRB_PIXEL_12BIT_2TAP = 7,
  NUVGRB_PIXEL_14BIT = 8,
  NUVGRB_PIXEL_16BIT = 9,
  NUVGRB_PIXEL_24BIT = 10
} NUVGRB_PixelType;

/* Bits of NUVGRB_CameraData.SignalFlags. */
#define NUVGRB_SIGNAL_IGNORE_DVAL 0x1u
#define NUVGRB_SIGNAL_INVERT_DVAL 0x2u
#define NUVGRB_SIGNAL_INVERT_LVAL 0x4u
#define NUVGRB_SIGNAL_INVERT_FVAL 0x8u

/* The camera record of the handle-wide API and of the CardBus card. */
typedef struct tagNUVGRB_CameraData {
  uint32_t XRes;
  uint32_t YRes;
  uint32_t HBlankStart;
  uint32_t VBlankStart;
  uint32_t PixelType;      /* NUVGRB_PixelType */
  uint32_t CameraCtrlBits; /* bit i level, bit 4 + i pulse of CC line i + 1 */
  uint32_t SignalFlags;    /* NUVGRB_SIGNAL_* */
  uint32_t ReverseTap;     /* bit 0: tap 1 right to left, bit 1: tap 2 */
  uint32_t TapOrder;       /* nonzero: the two taps are interleaved */
  uint32_t HBlankEnd;
  uint32_t VBlankEnd;
  uint32_t BayerMode; /* 1: Bayer colour filter */
  uint8_t BayerStart;
  uint8_t Unused1[3];
  int8_t RedOffset;
  int8_t GreenOffset;
  int8_t BlueOffset;
  uint8_t Unused2;
} NUVGRB_CameraData;

#pragma pack(push, 4)
/* What unpacking, conversion and saving need to know about a raw frame. */
typedef struct tagNUVGRB_RawPixelInfo {
  uint8_t Reserved[8]; /* zero */
  NUVGRB_CameraDataEx cameraData;
  uint8_t BayerPattern; /* 1: the frame is a Bayer mosaic */
  uint8_t BayerStart;
  int8_t RedOffset;
  int8_t GreenOffset;
  int8_t BlueOffset;
  uint8_t Padding[3];
  double RedGain; /* 1.0 = none */
  double GreenGain;
  double BlueGain;
  /* Optional lookup table of 2^BitDepth entries each, owned by the application;
   * applied only when both are set. */
  int32_t* LutLevels;
  int32_t* LutValues;
} NUVGRB_RawPixelInfo;
#pragma pack(pop)

#define NUVGRB_PREDEFINED_TAP_CONFIGS 14

/* Writes predefined configuration `type` (1 to 14); any other number or a NULL
 * record writes nothing. */
NUVGRB_API void NUVGRB_GetPredefinedTapConfig(uint32_t type, NUVGRB_TapConfig* pTapConfig);
/* The number of the first predefined configuration equal to *pTapConfig, else 0. */
NUVGRB_API uint32_t NUVGRB_IsTapConfigPredefined(const NUVGRB_TapConfig* pTapConfig);

#ifdef __cplusplus
} /* extern "C" */

/* Equal when channel count and order, tap count and output and the tap
 * directions in use agree; channel output and directions take no part. */
NUVGRB_API bool operator==(const tagNUVGRB_TapConfig& a, const tagNUVGRB_TapConfig& b);
NUVGRB_API bool operator!=(const tagNUVGRB_TapConfig& a, const tagNUVGRB_TapConfig& b);

static_assert(sizeof(NUVGRB_TapConfig) == 11, "tap configuration layout");
static_assert(offsetof(NUVGRB_TapConfig, Taps) == 5, "tap configuration layout");
static_assert(offsetof(NUVGRB_TapConfig, Taps.Direction) == 7, "tap configuration layout");

static_assert(sizeof(NUVGRB_CameraDataEx) == 68, "Ex camera record layout");
static_assert(offsetof(NUVGRB_CameraDataEx, BitDepth) == 24, "Ex camera record layout");
static_assert(offsetof(NUVGRB_CameraDataEx, Packed) == 28, "Ex camera record layout");
static_assert(offsetof(NUVGRB_CameraDataEx, TapConfig) == 32, "Ex camera record layout");
static_assert(offsetof(NUVGRB_CameraDataEx, SwapTaps) == 44, "Ex camera record layout");
static_assert(offsetof(NUVGRB_CameraDataEx, InvertFVAL) == 60, "Ex camera record layout");
static_assert(offsetof(NUVGRB_CameraDataEx, LineScan) == 64, "Ex camera record layout");

static_assert(sizeof(NUVGRB_CameraData) == 56, "camera record layout");
static_assert(offsetof(NUVGRB_CameraData, BayerMode) == 44, "camera record layout");
static_assert(offsetof(NUVGRB_CameraData, BayerStart) == 48, "camera record layout");
static_assert(offsetof(NUVGRB_CameraData, RedOffset) == 52, "camera record layout");
static_assert(offsetof(NUVGRB_CameraData, BlueOffset) == 54, "camera record layout");

static_assert(sizeof(NUVGRB_RawPixelInfo) == 124, "raw pixel info layout");
static_assert(offsetof(NUVGRB_RawPixelInfo, cameraData) == 8, "raw pixel info layout");
static_assert(offsetof(NUVGRB_RawPixelInfo, BayerPattern) == 76, "raw pixel info layout");
static_assert(offsetof(NUVGRB_RawPixelInfo, BayerStart) == 77, "raw pixel info layout");
static_assert(offsetof(NUVGRB_RawPixelInfo, RedOffset) == 78, "raw pixel info layout");
static_assert(offsetof(NUVGRB_RawPixelInfo, BlueOffset) == 80, "raw pixel info layout");
static_assert(offsetof(NUVGRB_RawPixelInfo, RedGain) == 84, "raw pixel info layout");
static_assert(offsetof(NUVGRB_RawPixelInfo, GreenGain) == 92, "raw pixel info layout");
static_assert(offsetof(NUVGRB_RawPixelInfo, BlueGain) == 100, "raw pixel info layout");
static_assert(offsetof(NUVGRB_RawPixelInfo, LutLevels) == 108, "raw pixel info layout");
static_assert(offsetof(NUVGRB_RawPixelInfo, LutValues) == 116, "raw pixel info layout");
#else
_Static_assert(sizeof(NUVGRB_TapConfig) == 11, "tap configuration layout");
_Static_assert(sizeof(NUVGRB_CameraDataEx) == 68, "Ex camera record layout");
_Static_assert(offsetof(NUVGRB_CameraDataEx, SwapTaps) == 44, "Ex camera record layout");
_Static_assert(sizeof(NUVGRB_CameraData) == 56, "camera record layout");
_Static_assert(sizeof(NUVGRB_RawPixelInfo) == 124, "raw pixel info layout");
_Static_assert(offsetof(NUVGRB_RawPixelInfo, RedGain) == 84, "raw pixel info layout");
_Static_assert(offsetof(NUVGRB_RawPixelInfo, LutValues) == 116, "raw pixel info layout");
#endif

#endif /* NUVGRB_CAMERA_H */
