/* Camera files: one camera set-up (texts, raw-pixel description, CC line
 * sources, pulse generator, baud rate) saved to and loaded from a file.
 *
 * The file is UTF-8 XML with the root element CameraParams (extension .cxf);
 * the loader also reads the older INI camera file (extension .cam). Numbers are
 * written and read with "." as decimal separator, independent of any locale
 * setting, and no call changes a locale setting.
 *
 * Thread-safety: the functions are reentrant; they keep no state between calls
 * and touch only the caller's record and the named file. */
#ifndef NUVGRB_CONFIG_H
#define NUVGRB_CONFIG_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#include "nuvgrb/NUVGRB_camera.h"
#include "nuvgrb/NUVGRB_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 4)
/* A text slot in the caller's memory: Buffer NULL means "not given"; Size is
 * its capacity in characters, the terminating NUL included. A slot given with
 * Size 0 has no room even for the NUL: loading leaves it untouched. */
typedef struct NUVGRB_ConfigStringA {
  char* Buffer;
  uint32_t Size;
} NUVGRB_ConfigStringA;

typedef struct NUVGRB_ConfigStringW {
  char16_t* Buffer; /* UTF-16 */
  uint32_t Size;
} NUVGRB_ConfigStringW;

/* The content of a camera file; the narrow form carries texts in the ANSI code
 * page, the wide form UTF-16. The LUT pointers and the reserved bytes of
 * RawPixelInfo are not part of the file. */
typedef struct NUVGRB_CameraParamsA {
  NUVGRB_ConfigStringA Manufacturer;
  NUVGRB_ConfigStringA Model;
  NUVGRB_ConfigStringA Description;
  NUVGRB_ConfigStringA Alias;
  NUVGRB_RawPixelInfo RawPixelInfo;
  NUVGRB_CCStrobes Strobes;
  NUVGRB_PulseGenerator PulseGenerator;
  uint32_t BaudRate;
} NUVGRB_CameraParamsA;

typedef struct NUVGRB_CameraParamsW {
  NUVGRB_ConfigStringW Manufacturer;
  NUVGRB_ConfigStringW Model;
  NUVGRB_ConfigStringW Description;
  NUVGRB_ConfigStringW Alias;
  NUVGRB_RawPixelInfo RawPixelInfo;
  NUVGRB_CCStrobes Strobes;
  NUVGRB_PulseGenerator PulseGenerator;
  uint32_t BaudRate;
} NUVGRB_CameraParamsW;
#pragma pack(pop)

/* Saving: 0 when the file was written, 5 for a NULL argument, 255 otherwise.
 * The file is replaced as a whole: a failed save leaves an existing file as it
 * was. Texts are written up to their NUL; Size is not consulted. */
NUVGRB_API NUVGRB_STATUS NUVGRB_SaveConfigA(const char* fileName,
                                            const NUVGRB_CameraParamsA* pConfig);
NUVGRB_API NUVGRB_STATUS NUVGRB_SaveConfigW(const char16_t* fileName,
                                            const NUVGRB_CameraParamsW* pConfig);

/* Loading: 0 when an XML or INI file was read, 5 for a NULL argument or a file
 * that can't be found, 255 when an XML file could not be read whole. Unless an
 * argument is NULL the record is always filled: what the file does not supply
 * comes from the default set-up (640 x 480, 8 bits, one tap, gains 1.0, master
 * width and period 1, slave width 1, 9600 baud). */
NUVGRB_API NUVGRB_STATUS NUVGRB_LoadConfigA(const char* fileName, NUVGRB_CameraParamsA* pConfig);
NUVGRB_API NUVGRB_STATUS NUVGRB_LoadConfigW(const char16_t* fileName,
                                            NUVGRB_CameraParamsW* pConfig);

#ifdef UNICODE
typedef NUVGRB_ConfigStringW NUVGRB_ConfigString;
typedef NUVGRB_CameraParamsW NUVGRB_CameraParams;
#define NUVGRB_SaveConfig NUVGRB_SaveConfigW
#define NUVGRB_LoadConfig NUVGRB_LoadConfigW
#else
typedef NUVGRB_ConfigStringA NUVGRB_ConfigString;
typedef NUVGRB_CameraParamsA NUVGRB_CameraParams;
#define NUVGRB_SaveConfig NUVGRB_SaveConfigA
#define NUVGRB_LoadConfig NUVGRB_LoadConfigA
#endif

#ifdef __cplusplus
} /* extern "C" */
static_assert(sizeof(NUVGRB_CCStrobes) == 16, "CC strobes layout");
static_assert(sizeof(NUVGRB_PulseGenerator) == 14, "pulse generator layout");
static_assert(offsetof(NUVGRB_PulseGenerator, PulseCount) == 2, "pulse generator layout");
static_assert(offsetof(NUVGRB_PulseGenerator, SlaveDelay) == 12, "pulse generator layout");
static_assert(sizeof(NUVGRB_ConfigStringW) == 12, "config string layout");
static_assert(offsetof(NUVGRB_CameraParamsW, RawPixelInfo) == 48, "camera params layout");
static_assert(offsetof(NUVGRB_CameraParamsW, Strobes) == 172, "camera params layout");
static_assert(offsetof(NUVGRB_CameraParamsW, PulseGenerator) == 188, "camera params layout");
static_assert(offsetof(NUVGRB_CameraParamsW, BaudRate) == 204, "camera params layout");
static_assert(sizeof(NUVGRB_CameraParamsW) == 208, "camera params layout");
static_assert(sizeof(NUVGRB_CameraParamsA) == 208, "camera params layout");
#else
_Static_assert(sizeof(NUVGRB_PulseGenerator) == 14, "pulse generator layout");
_Static_assert(sizeof(NUVGRB_CameraParamsW) == 208, "camera params layout");
#endif

#endif /* NUVGRB_CONFIG_H */
