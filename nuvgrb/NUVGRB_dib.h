// DIB helpers shared by the DIB conversion and the BMP savers. Reentrant.
#pragma once

#include <windows.h>

#include <cstdint>

#include "nuvgrb/NUVGRB.h"

// The 256 grey entries of an 8-bit DIB's colour table.
void FillGreyColourTable(RGBQUAD* table);

// The header of a frame's bottom-up DIB: 24-bit colour, or 8-bit grey with a
// 256-entry table. The DIB conversion counts the table as important colours, the
// BMP files write 0 there.
BITMAPINFOHEADER FrameDibHeader(const NUVGRB_RawPixelInfo& info, bool colour, uint64_t imageBytes,
                                DWORD importantColours);

// Where a packed DIB's pixel rows start, for the SDK's own DIBs and foreign ones.
struct DibLayout {
  BITMAPINFOHEADER header;
  uint64_t pixelsOffset;  // header, masks and colour table
  uint64_t bytes;         // pixelsOffset + biSizeImage
};
// False when the block is too small for its header or for what the header claims.
bool LocateDibPixels(const void* block, uint64_t blockSize, DibLayout* layout);
