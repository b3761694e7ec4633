// Bitmap records of the GDI: the headers of packed DIBs and BMP files, laid out
// as Windows lays them out (BMP files and DIB blocks carry them byte for byte),
// and the part of the GDI that draws DIBs: memory device contexts with a selected
// DIB section, SetDIBitsToDevice and StretchDIBits.
//
// Thread-safety: the calls are thread-safe (one lock guards every GDI object);
// as on Windows, a device context is meant to be used by one thread at a time.
#pragma once

#include <cstddef>

#include "win32/base.h"

#define BI_RGB 0u
#define BI_RLE8 1u
#define BI_RLE4 2u
#define BI_BITFIELDS 3u

#define DIB_RGB_COLORS 0u
#define DIB_PAL_COLORS 1u

typedef struct tagRGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
} RGBQUAD;

typedef struct tagBITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;  // positive: bottom row first
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
} BITMAPINFOHEADER, *PBITMAPINFOHEADER, *LPBITMAPINFOHEADER;

typedef struct tagBITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[1];
} BITMAPINFO, *PBITMAPINFO, *LPBITMAPINFO;

// The file header is 2-byte packed: bfSize starts at offset 2.
#pragma pack(push, 2)
typedef struct tagBITMAPFILEHEADER {
  WORD bfType;  // 0x4D42, "BM"
  DWORD bfSize;
  WORD bfReserved1;
  WORD bfReserved2;
  DWORD bfOffBits;
} BITMAPFILEHEADER, *PBITMAPFILEHEADER, *LPBITMAPFILEHEADER;
#pragma pack(pop)

static_assert(sizeof(RGBQUAD) == 4, "RGBQUAD layout");
static_assert(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER layout");
static_assert(offsetof(BITMAPINFOHEADER, biBitCount) == 14, "BITMAPINFOHEADER layout");
static_assert(offsetof(BITMAPINFOHEADER, biSizeImage) == 20, "BITMAPINFOHEADER layout");
static_assert(offsetof(BITMAPINFOHEADER, biClrImportant) == 36, "BITMAPINFOHEADER layout");
static_assert(sizeof(BITMAPINFO) == 44, "BITMAPINFO layout");
static_assert(sizeof(BITMAPFILEHEADER) == 14, "BITMAPFILEHEADER layout");
static_assert(offsetof(BITMAPFILEHEADER, bfSize) == 2, "BITMAPFILEHEADER layout");
static_assert(offsetof(BITMAPFILEHEADER, bfOffBits) == 10, "BITMAPFILEHEADER layout");

// ---- device contexts and bitmaps ----

typedef struct HDC__* HDC;
typedef struct HGDIOBJ__* HGDIOBJ;
typedef struct HBITMAP__* HBITMAP;
typedef DWORD COLORREF;

#define RGB(r, g, b) \
  ((COLORREF)(((BYTE)(r) | ((WORD)((BYTE)(g)) << 8)) | (((DWORD)(BYTE)(b)) << 16)))
#define GetRValue(rgb) ((BYTE)(rgb))
#define GetGValue(rgb) ((BYTE)(((WORD)(rgb)) >> 8))
#define GetBValue(rgb) ((BYTE)((rgb) >> 16))
#define CLR_INVALID 0xFFFFFFFFu
#define GDI_ERROR 0xFFFFFFFFu

// Stretch modes; a new device context starts with BLACKONWHITE.
#define BLACKONWHITE 1
#define WHITEONBLACK 2
#define COLORONCOLOR 3
#define HALFTONE 4
#define STRETCH_ANDSCANS BLACKONWHITE
#define STRETCH_ORSCANS WHITEONBLACK
#define STRETCH_DELETESCANS COLORONCOLOR
#define STRETCH_HALFTONE HALFTONE

// Raster operations (only SRCCOPY is drawn; the others are refused).
#define SRCCOPY 0x00CC0020u

// A memory device context (hdc NULL: compatible with the screen). It starts with
// a 1 x 1 stock bitmap selected, as on Windows.
WINBASEAPI HDC CreateCompatibleDC(HDC hdc);
WINBASEAPI BOOL DeleteDC(HDC hdc);
// A bitmap whose pixels the caller reaches through *ppvBits: 24 or 32 bits per
// pixel, BI_RGB, rows bottom-up (positive biHeight) or top-down. hSection must be
// NULL (no file mapping behind it).
WINBASEAPI HBITMAP CreateDIBSection(HDC hdc, const BITMAPINFO* pbmi, UINT usage, void** ppvBits,
                                    HANDLE hSection, DWORD offset);
// Selects a bitmap into a memory device context and returns the one it replaces;
// NULL (ERROR_INVALID_PARAMETER) when the bitmap is selected into another one.
WINBASEAPI HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h);
// FALSE while the bitmap is selected into a device context.
WINBASEAPI BOOL DeleteObject(HGDIOBJ ho);
WINBASEAPI COLORREF GetPixel(HDC hdc, int x, int y);
WINBASEAPI COLORREF SetPixel(HDC hdc, int x, int y, COLORREF color);
// The previous mode, or 0 for a bad device context or mode.
WINBASEAPI int SetStretchBltMode(HDC hdc, int mode);
WINBASEAPI int GetStretchBltMode(HDC hdc);
// Draws the DIB's source rectangle 1 : 1 at (xDest, yDest). The bits hold the scan
// lines startScan to startScan + cLines - 1 (counted from the bottom of a bottom-up
// DIB). Source formats: 8 bits with a colour table, 24 and 32 bits BI_RGB. Answers
// the number of scan lines given, 0 on failure.
WINBASEAPI int SetDIBitsToDevice(HDC hdc, int xDest, int yDest, DWORD w, DWORD h, int xSrc,
                                 int ySrc, UINT startScan, UINT cLines, const void* lpvBits,
                                 const BITMAPINFO* lpbmi, UINT colorUse);
// Draws the DIB's source rectangle into the destination rectangle, scaled with
// the device context's stretch mode (HALFTONE averages the source area behind
// each destination pixel; the other modes take the nearest pixel); negative
// sizes mirror. Answers the number of scan lines of the source, 0 on failure.
WINBASEAPI int StretchDIBits(HDC hdc, int xDest, int yDest, int destWidth, int destHeight, int xSrc,
                             int ySrc, int srcWidth, int srcHeight, const void* lpBits,
                             const BITMAPINFO* lpbmi, UINT usage, DWORD rop);
