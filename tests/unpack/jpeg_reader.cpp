/*
 * Decodes a whole in-memory JPEG with libjpeg, taking the sampling factors from the header and
 * then the pixels row by row into one buffer.
 */
#include "jpeg_reader.h"

#include <cstdio>

// clang-format off
#include <jpeglib.h>  // after <cstdio>, whose FILE it uses
// clang-format on

JpegInfo ReadJpegBytes(const std::vector<uint8_t>& bytes) {
  JpegInfo out;
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr jerr;
  // Set before the create call, which already reports errors through it; the standard handler
  // exits the process on a fatal error.
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  out.components = cinfo.num_components;
  out.hSamp = cinfo.comp_info[0].h_samp_factor;
  out.vSamp = cinfo.comp_info[0].v_samp_factor;
  // Grayscale, or chroma components that differ, leave both chroma factors 0.
  if (cinfo.num_components == 3 &&
      cinfo.comp_info[1].h_samp_factor == cinfo.comp_info[2].h_samp_factor &&
      cinfo.comp_info[1].v_samp_factor == cinfo.comp_info[2].v_samp_factor) {
    out.chromaHSamp = cinfo.comp_info[1].h_samp_factor;
    out.chromaVSamp = cinfo.comp_info[1].v_samp_factor;
  }
  jpeg_start_decompress(&cinfo);
  out.width = static_cast<int>(cinfo.output_width);
  out.height = static_cast<int>(cinfo.output_height);
  // Rows are unpadded: 5 RGB pixels take 15 bytes.
  const size_t rowBytes = size_t{cinfo.output_width} * cinfo.output_components;
  out.pixels.resize(rowBytes * cinfo.output_height);
  while (cinfo.output_scanline < cinfo.output_height) {
    // jpeg_read_scanlines advances output_scanline, which moves this pointer and ends the loop.
    JSAMPROW row = out.pixels.data() + cinfo.output_scanline * rowBytes;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}
