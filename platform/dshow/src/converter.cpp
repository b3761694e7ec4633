// The colour converter: uncompressed 8-bit (through its colours), 24-bit and
// 32-bit DIBs into 32-bit or 24-bit ones of the same size and row order, over
// libswscale.
#include <cstring>

#include "builtin.h"
#include "video.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace tv::dshow {
namespace {

// Converts uncompressed RGB frames from one bit depth to another, one libswscale call per frame.
// While pins connect, the type checks and the offered types settle on two formats of equal size
// and different depth, and the output type sets the buffer size. Starting to stream then copies
// both formats, the scaler context and the palette into members, and each frame is converted from
// those until stopping frees the context. The receive lock guards this streaming state.
class ColourConverter final : public CTransformFilter {
 public:
  explicit ColourConverter(LPUNKNOWN outer)
      : CTransformFilter(u"Color Space Converter", outer, CLSID_Colour) {
    RouteFfmpegLog();
  }
  ~ColourConverter() override { sws_freeContext(m_sws); }

  HRESULT CheckInputType(const CMediaType* mt) override {
    VideoFormat f;
    if (!ReadVideoFormat(*mt, &f) || f.compression != BI_RGB ||
        DibPixelFormat(f.bitCount) == AV_PIX_FMT_NONE)
      return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
  }

  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override {
    VideoFormat i, o;
    if (CheckInputType(in) != S_OK || !ReadVideoFormat(*in, &i) || !ReadVideoFormat(*out, &o))
      return VFW_E_TYPE_NOT_ACCEPTED;
    if (o.compression != BI_RGB || (o.bitCount != 24 && o.bitCount != 32))
      return VFW_E_TYPE_NOT_ACCEPTED;
    // Heights are compared with their sign, so a bottom-up input never pairs with a top-down
    // output; Transform relies on this because it does not flip rows.
    if (o.width != i.width || o.height != i.height) return VFW_E_TYPE_NOT_ACCEPTED;
    // A change of nothing is no conversion: the graph need not insert one.
    if (o.bitCount == i.bitCount) return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
  }

  HRESULT GetMediaType(int pos, CMediaType* mt) override {
    if (!m_pInput->IsConnected()) return E_UNEXPECTED;
    if (pos < 0) return E_INVALIDARG;
    VideoFormat i;
    if (!ReadVideoFormat(m_pInput->CurrentMediaType(), &i)) return E_UNEXPECTED;
    // 32 bits first, then 24, skipping the input's own depth.
    WORD depths[2] = {32, 24};
    int n = 0;
    for (WORD d : depths) {
      if (d == i.bitCount) continue;
      // n counts only the depths on offer: an 8-bit input gets 32 at position 0 and 24 at 1, while
      // a 32-bit input gets 24 at 0 and nothing at 1.
      if (n++ == pos) return MakeRgbVideoType(mt, i.width, i.height, d, nullptr);
    }
    return VFW_S_NO_MORE_ITEMS;
  }

  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* req) override {
    if (!m_pInput->IsConnected()) return E_UNEXPECTED;
    ALLOCATOR_PROPERTIES want = *req, got{};
    want.cBuffers = want.cBuffers > 0 ? want.cBuffers : 1;
    want.cbBuffer = long(m_pOutput->CurrentMediaType().GetSampleSize());
    if (want.cbAlign <= 0) want.cbAlign = 1;
    HRESULT hr = alloc->SetProperties(&want, &got);
    if (FAILED(hr)) return hr;
    // SetProperties may succeed and still grant less than was asked, and a smaller buffer could
    // not hold a whole output frame.
    return got.cbBuffer < want.cbBuffer ? E_FAIL : S_OK;
  }

  HRESULT StartStreaming() override TV_REQUIRES(m_csReceive) {
    VideoFormat i, o;
    if (!ReadVideoFormat(m_pInput->CurrentMediaType(), &i) ||
        !ReadVideoFormat(m_pOutput->CurrentMediaType(), &o))
      return E_UNEXPECTED;
    m_in = i;
    m_out = o;
    int h = i.height < 0 ? -i.height : i.height;
    sws_freeContext(m_sws);
    // Both sides have the same size, so no pixels are resampled and the simple nearest-point
    // filter is enough.
    m_sws = sws_getContext(i.width, h, DibPixelFormat(i.bitCount), o.width, h,
                           DibPixelFormat(o.bitCount), SWS_POINT, nullptr, nullptr, nullptr);
    if (m_sws == nullptr) return E_OUTOFMEMORY;
    for (int k = 0; k < 256; ++k) {
      // Indices past the supplied colours become greys, so all 256 byte values have an entry: with
      // 16 colours, index 200 gives 0xFFC8C8C8.
      RGBQUAD q = i.palette != nullptr && DWORD(k) < i.paletteEntries
                      ? i.palette[k]
                      : RGBQUAD{BYTE(k), BYTE(k), BYTE(k), 0};
      // libswscale reads palette entries as 32-bit ARGB words: red 0x12, green 0x34, blue 0x56
      // becomes 0xFF123456.
      m_palette[k] =
          0xFF000000u | (uint32_t(q.rgbRed) << 16) | (uint32_t(q.rgbGreen) << 8) | q.rgbBlue;
    }
    return S_OK;
  }

  HRESULT StopStreaming() override TV_REQUIRES(m_csReceive) {
    sws_freeContext(m_sws);
    // Cleared so that neither the destructor nor the next start frees the same context again.
    m_sws = nullptr;
    return S_OK;
  }

  HRESULT Transform(IMediaSample* in, IMediaSample* out) override TV_REQUIRES(m_csReceive) {
    BYTE *src = nullptr, *dst = nullptr;
    in->GetPointer(&src);
    out->GetPointer(&dst);
    // sws_scale is told strides and rows but no buffer lengths, so both buffers must be known to
    // hold a full image first.
    if (uint64_t(in->GetActualDataLength()) < m_in.imageBytes ||
        uint64_t(out->GetSize()) < m_out.imageBytes)
      return E_INVALIDARG;
    int h = m_in.height < 0 ? -m_in.height : m_in.height;
    // Buffer rows map to buffer rows: the output keeps the input's row order.
    const uint8_t* srcPlanes[4] = {src, reinterpret_cast<const uint8_t*>(m_palette), nullptr,
                                   nullptr};
    int srcStrides[4] = {int(m_in.stride), 0, 0, 0};
    uint8_t* dstPlanes[4] = {dst, nullptr, nullptr, nullptr};
    int dstStrides[4] = {int(m_out.stride), 0, 0, 0};
    int rows = sws_scale(m_sws, srcPlanes, srcStrides, 0, h, dstPlanes, dstStrides);
    if (rows != h) {
      // A negative result is already an FFmpeg error code; a short row count is not, so it is
      // logged as AVERROR_BUG.
      LogFfmpegError("Color Space Converter", "sws_scale", rows < 0 ? rows : AVERROR_BUG);
      return E_FAIL;
    }
    out->SetActualDataLength(long(m_out.imageBytes));
    return S_OK;
  }

 private:
  // Streaming state.
  SwsContext* m_sws TV_GUARDED_BY(m_csReceive) = nullptr;
  VideoFormat m_in TV_GUARDED_BY(m_csReceive);
  VideoFormat m_out TV_GUARDED_BY(m_csReceive);
  uint32_t m_palette[256] TV_GUARDED_BY(m_csReceive) = {};
};

}  // namespace

CUnknown* CreateColourConverter(LPUNKNOWN outer, HRESULT* phr) {
  auto* c = new (std::nothrow) ColourConverter(outer);
  if (c == nullptr) *phr = E_OUTOFMEMORY;
  return c;
}

}  // namespace tv::dshow
