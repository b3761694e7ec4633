// DIB helpers shared by the DIB conversion and the BMP savers. Reentrant.
#pragma once

#include <windows.h>

#include <cstdint>

// The 256 grey entries of an 8-bit DIB's colour table.
void FillGreyColourTable(RGBQUAD* table);

// Where a packed DIB's pixel rows start, for the SDK's own DIBs and foreign ones.
struct DibLayout {
  BITMAPINFOHEADER header;
  uint64_t pixelsOffset;  // header, masks and colour table
  uint64_t bytes;         // pixelsOffset + biSizeImage
};
// False when the block is too small for its header or for what the header claims.
bool LocateDibPixels(const void* block, uint64_t blockSize, DibLayout* layout);
