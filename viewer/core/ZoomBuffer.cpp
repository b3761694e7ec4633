/*
 * Turns the visible part of a frame into a screen-ready pixel block. BuildZoomBuffer maps the
 * visible rectangle back to whole image pixels, maps those forward to the zoomed rectangle, and
 * keeps or renews the buffer's storage. It then takes one of five paths: mosaic, 8-bit colour,
 * deeper colour, 8-bit grey or deeper grey. At a zoom of exactly 1 a path writes straight into the
 * buffer; otherwise a nearest-neighbour resize is added. The zoomed rectangle is handed out last,
 * after the chosen path has succeeded.
 */
#include "ZoomBuffer.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "imaging/demosaic.h"
#include "imaging/ippi.h"
#include "imaging/parallel.h"

namespace viewer {
namespace {

// Memory from ippiMalloc must go back through ippiFree, not delete. Holding it in a unique_ptr
// with this deleter releases the scratch images on the early returns too.
struct IppFree {
  void operator()(void* p) const { ippiFree(p); }
};
template <class T>
using IppImage = std::unique_ptr<T, IppFree>;

}  // namespace

bool KeepsMosaic(const NUVGRB_RawPixelInfo& info, int bpp) {
  if (bpp != 32 || info.BayerPattern == 0 || info.cameraData.BitDepth != 8) return false;
  // The SDK's own rule: a gain of 0 counts as 1.
  for (const double gain : {info.RedGain, info.GreenGain, info.BlueGain})
    if (gain != 0.0 && gain != 1.0) return false;
  return info.RedOffset == 0 && info.GreenOffset == 0 && info.BlueOffset == 0;
}

bool DemosaicDisplayPixels(const DisplayImage& img, const RECT& rect, uint8_t* out, int outStep) {
  const NUVGRB_CameraDataEx& c = img.PixelInfo.cameraData;
  // BayerStart names the colour of the frame's first pixels as the SDK reads them.
  static constexpr IppiBayerGrid kGrid[4] = {ippiBayerGRBG, ippiBayerRGGB, ippiBayerBGGR,
                                             ippiBayerGBRG};
  // The primitives take int sizes and steps, so larger values are refused before the casts below.
  if (!img.pPixels || img.Stride > size_t(INT32_MAX) || c.Width > INT32_MAX || c.Height > INT32_MAX)
    return false;
  // Pointer, size and stride describe the whole frame and the rectangle selects the part to
  // convert, so the grid can stay the one at the frame's origin. The mask keeps the index inside
  // the four-entry table.
  return tv::imaging::CfaToBgrFour(
             static_cast<const Ipp8u*>(img.pPixels),
             IppiRect{rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top},
             IppiSize{int(c.Width), int(c.Height)}, int(img.Stride),
             kGrid[img.PixelInfo.BayerStart & 3u], out, outStep,
             tv::imaging::Fourth::kZero) == ippStsNoErr;
}

BOOL BuildZoomBuffer(const DisplayImage& img, double zoom, int bpp, const RECT& rcVis,
                     const DisplayPalette& palette, ZoomBuffer* buf, RECT* zoomed, bool mosaic) {
  // At most a window of pixels, made for every frame shown: waking the image
  // library's workers each time costs more than the work they would share.
  tv::imaging::InlineLoops onThisThread;
  *zoomed = {};
  const NUVGRB_RawPixelInfo& info = img.PixelInfo;
  const int W = int(std::min<uint32_t>(info.cameraData.Width, INT32_MAX));
  const int H = int(std::min<uint32_t>(info.cameraData.Height, INT32_MAX));
  // Written as !(zoom > 0) so that a NaN zoom is refused along with zero and negative ones; the
  // divisions below rely on it.
  if (!img.pPixels || W <= 0 || H <= 0 || !(zoom > 0) || img.Stride > size_t(INT32_MAX))
    return FALSE;
  const int S = int(img.Stride);

  // Rounding outwards takes in image pixels that are just partly visible: at zoom 2, columns 3 to
  // 8 become image columns 1 to 4. Clamping to the frame keeps the source reads inside it, and a
  // rectangle wholly outside collapses to an empty one.
  RECT ir;
  ir.left = std::clamp(LONG(std::floor(rcVis.left / zoom)), LONG(0), LONG(W));
  ir.right = std::clamp(LONG(std::ceil(rcVis.right / zoom)), LONG(0), LONG(W));
  ir.top = std::clamp(LONG(std::floor(rcVis.top / zoom)), LONG(0), LONG(H));
  ir.bottom = std::clamp(LONG(std::ceil(rcVis.bottom / zoom)), LONG(0), LONG(H));
  const int iw = ir.right - ir.left, ih = ir.bottom - ir.top;
  if (iw <= 0 || ih <= 0) return FALSE;

  const bool colour = IsColourFrame(info);
  const uint32_t t = BitsPerChannel(info);
  // The lookup uses the sample as its index, so the palette needs an entry for each possible
  // value, 4096 for 12 bits. Colour frames do not use the palette.
  if (!colour && palette.Size() < (size_t(1) << std::min<uint32_t>(t, 16))) return FALSE;

  // Computed from the whole image pixels, not from rcVis, so the result can reach beyond the
  // visible rectangle. At zoom 0.5, image columns 0 to 5 give 0 to 3, as 2.5 is rounded up.
  RECT zr;
  zr.left = LONG(std::floor(ir.left * zoom));
  zr.right = LONG(std::ceil(ir.right * zoom));
  zr.top = LONG(std::floor(ir.top * zoom));
  zr.bottom = LONG(std::ceil(ir.bottom * zoom));
  const int w = zr.right - zr.left, h = zr.bottom - zr.top;
  if (w <= 0 || h <= 0) return FALSE;
  // 24-bit rows are padded to a multiple of 4 bytes: 5 pixels take 15 bytes and the row 16. 32-bit
  // rows need no padding.
  const size_t rowBytes =
      bpp == 32 ? size_t(4) * size_t(w) : (size_t(24) * size_t(w) + 31) / 32 * 4;
  const size_t total = rowBytes * size_t(h);

  // Storage is kept while the extents and the row size stay the same, so scrolling at one zoom
  // does not allocate per frame. The position is not compared; it is simply updated below.
  if (ir.right - ir.left != buf->image.right - buf->image.left ||
      ir.bottom - ir.top != buf->image.bottom - buf->image.top || rowBytes != buf->rowBytes ||
      total != buf->bytes.size())
    buf->Free();
  buf->image = ir;
  if (buf->bytes.empty()) {
    buf->bytes.assign(total, 0);
    buf->rowBytes = rowBytes;
  }

  Ipp8u* dst = buf->bytes.data();
  const int dstStep = int(rowBytes);
  const IppiSize srcSize{W, H};
  const IppiRect srcRoi{ir.left, ir.top, iw, ih};
  const IppiSize roi{iw, ih};
  const IppiSize dstSize{w, h};
  const bool four = bpp == 32;
  const int channels = four ? 4 : 3;
  const size_t sampleBytes = t > 8 ? 2 : 1;
  const auto* base = static_cast<const Ipp8u*>(img.pPixels);
  // Bytes from one source pixel to the next: a mosaic or grey pixel is one sample, a colour pixel
  // 3 or 4. A 12-bit colour pixel for a 24-bit screen takes 2 x 3 = 6.
  const size_t pixelBytes = colour && !mosaic ? sampleBytes * size_t(channels) : sampleBytes;
  // Top left pixel of the wanted part, for primitives that take a pointer to their region. The
  // resize calls on the frame itself take its base and srcRoi instead, so the offset must not be
  // applied twice.
  const Ipp8u* first = base + size_t(ir.top) * size_t(S) + size_t(ir.left) * pixelBytes;
  const bool unit = zoom == 1.0;

  // Resizes an 8-bit screen image (3 or 4 samples) into the buffer.
  auto resizeColour = [&](const Ipp8u* src, IppiSize size, int step, IppiRect r) {
    return four ? ippiResize_8u_C4R(src, size, step, r, dst, dstStep, dstSize, zoom, zoom,
                                    IPPI_INTER_NN)
                : ippiResize_8u_C3R(src, size, step, r, dst, dstStep, dstSize, zoom, zoom,
                                    IPPI_INTER_NN);
  };
  auto mallocColour8 = [&](int width, int height, int* step) {
    return IppImage<Ipp8u>(four ? ippiMalloc_8u_C4(width, height, step)
                                : ippiMalloc_8u_C3(width, height, step));
  };

  IppStatus st = ippStsNoErr;
  if (mosaic) {
    if (!four) return FALSE;
    if (unit) {
      if (!DemosaicDisplayPixels(img, ir, dst, dstStep)) return FALSE;
    } else {
      // The colours are rebuilt before resizing. Resizing the mosaic itself would repeat or drop
      // single-colour cells and destroy the pattern that the demosaic depends on.
      int step8 = 0;
      IppImage<Ipp8u> words(ippiMalloc_8u_C4(iw, ih, &step8));
      if (!words || !DemosaicDisplayPixels(img, ir, words.get(), step8)) return FALSE;
      st = resizeColour(words.get(), roi, step8, IppiRect{0, 0, iw, ih});
    }
  } else if (colour && t == 8) {
    if (!unit)
      st = resizeColour(base, srcSize, S, srcRoi);
    else
      st = four ? ippiCopy_8u_C4R(first, S, dst, dstStep, roi)
                : ippiCopy_8u_C3R(first, S, dst, dstStep, roi);
  } else if (colour) {
    // Works on a copy because the shift is done in place and the frame's own pixels must stay as
    // they are. The copy holds just the visible part, so later steps use roi and start at 0, 0.
    int step16 = 0;
    IppImage<Ipp16u> wide(four ? ippiMalloc_16u_C4(iw, ih, &step16)
                               : ippiMalloc_16u_C3(iw, ih, &step16));
    if (!wide) return FALSE;
    auto* src16 = reinterpret_cast<const Ipp16u*>(first);
    st = four ? ippiCopy_16u_AC4R(src16, S, wide.get(), step16, roi)
              : ippiCopy_16u_C3R(src16, S, wide.get(), step16, roi);
    // Moves the samples to the top of the 16-bit range, which the reduction to 8 bits takes as
    // full scale: at 12 bits, 4095 shifted by 4 becomes 65520. Without it a 12-bit image would
    // come out almost black. 16-bit samples need no shift.
    if (st == ippStsNoErr && t < 16) {
      const Ipp32u shift[3] = {16 - t, 16 - t, 16 - t};
      st = four ? ippiLShiftC_16u_AC4IR(shift, wide.get(), step16, roi)
                : ippiLShiftC_16u_C3IR(shift, wide.get(), step16, roi);
    }
    auto reduce = [&](Ipp8u* out, int outStep) {
      return four ? ippiReduceBits_16u8u_AC4R(wide.get(), step16, out, outStep, roi, 0,
                                              ippDitherNone, 256)
                  : ippiReduceBits_16u8u_C3R(wide.get(), step16, out, outStep, roi, 0,
                                             ippDitherNone, 256);
    };
    if (st == ippStsNoErr) {
      if (unit) {
        st = reduce(dst, dstStep);
      } else {
        int step8 = 0;
        IppImage<Ipp8u> narrow = mallocColour8(iw, ih, &step8);
        if (!narrow) return FALSE;
        st = reduce(narrow.get(), step8);
        if (st == ippStsNoErr) st = resizeColour(narrow.get(), roi, step8, IppiRect{0, 0, iw, ih});
      }
    }
  } else if (t == 8) {
    auto lookup = [&](const Ipp8u* src, int step, IppiSize size) {
      return four ? ippiLUTPalette_8u32u_C1R(src, step, reinterpret_cast<Ipp32u*>(dst), dstStep,
                                             size, palette.p32.data(), 8)
                  : ippiLUTPalette_8u24u_C1R(src, step, dst, dstStep, size, palette.p24.data(), 8);
    };
    if (unit) {
      st = lookup(first, S, roi);
    } else {
      // Grey is resized first and coloured afterwards, so the resize handles one byte a pixel
      // instead of 3 or 4. Nearest neighbour blends nothing, so the order does not change the
      // picture.
      int step8 = 0;
      IppImage<Ipp8u> zoomedGrey(ippiMalloc_8u_C1(w, h, &step8));
      if (!zoomedGrey) return FALSE;
      st = ippiResize_8u_C1R(base, srcSize, S, srcRoi, zoomedGrey.get(), step8, dstSize, zoom, zoom,
                             IPPI_INTER_NN);
      if (st == ippStsNoErr) st = lookup(zoomedGrey.get(), step8, dstSize);
    }
  } else {
    auto* src16 = reinterpret_cast<const Ipp16u*>(first);
    auto lookup = [&](Ipp8u* out, int outStep) {
      return four ? ippiLUTPalette_16u32u_C1R(src16, S, reinterpret_cast<Ipp32u*>(out), outStep,
                                              roi, palette.p32.data(), int(t))
                  : ippiLUTPalette_16u24u_C1R(src16, S, out, outStep, roi, palette.p24.data(),
                                              int(t));
    };
    if (unit) {
      st = lookup(dst, dstStep);
    } else {
      // Here the palette comes first: it takes the 16-bit samples to 8-bit screen colours, which
      // resizeColour can then handle. The scratch image has the unzoomed size.
      int step8 = 0;
      IppImage<Ipp8u> mapped = mallocColour8(iw, ih, &step8);
      if (!mapped) return FALSE;
      st = lookup(mapped.get(), step8);
      if (st == ippStsNoErr) st = resizeColour(mapped.get(), roi, step8, IppiRect{0, 0, iw, ih});
    }
  }
  // On failure the buffer may keep its storage and partly written pixels; callers must go by the
  // result or the empty *zoomed, not by whether the buffer has bytes.
  if (st != ippStsNoErr) return FALSE;
  *zoomed = zr;
  return TRUE;
}

}  // namespace viewer
