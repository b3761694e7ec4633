// The demosaic transform filter: single-sample Bayer frames of 8 bits, or of 9
// to 16 significant bits in 16-bit little-endian samples, into RGB32 frames of
// the same size and row order by bilinear interpolation.
//
// Thread-safety: the transform base's rules (connection and state under the
// filter lock, Transform on the upstream delivery thread under the receive
// lock); IChromafold is thread-safe.
#pragma once

#include <atomic>
#include <cstdint>

#include "dshow/streams.h"
#include "nuvgrb/IChromafold.h"

namespace tv::chromafold {

// What a frame looks like on both sides of the filter.
struct Geometry {
  int width = 0;
  int height = 0;  // with its sign: negative for top-down rows
  int inputStride = 0;
  int outputStride = 0;
  int mode = 0;  // 1: 8-bit samples, 2: 16-bit samples
  int bitDepth = 0;
};

// The input type's geometry: S_OK, or E_INVALIDARG unless it is a VideoInfo
// type with a bit count of 8 or 16, a format block that holds what is read
// (the depth word at offset 88 for 16 bits, which must say 9 or more), at least
// 2 x 2 pixels and a bounded size.
HRESULT ReadInputGeometry(const AM_MEDIA_TYPE& in, Geometry* g);

// One frame: `in` holds |height| rows of g.inputStride bytes, `out` receives
// |height| rows of g.outputStride bytes. `bayerStart` sets the phase.
void Demosaic(const Geometry& g, LONG bayerStart, const BYTE* in, BYTE* out);

class Chromafold final : public CTransformFilter, public IChromafold, public ISpecifyPropertyPages {
 public:
  static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  STDMETHODIMP get_BayerStart(LONG* pStart) override;
  STDMETHODIMP put_BayerStart(LONG start) override;
  STDMETHODIMP GetPages(CAUUID* pPages) override;

  HRESULT CheckInputType(const CMediaType* mtIn) override;
  HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;
  HRESULT StartStreaming() override TV_REQUIRES(m_csReceive);
  HRESULT Transform(IMediaSample* pIn, IMediaSample* pOut) override TV_REQUIRES(m_csReceive);

 private:
  explicit Chromafold(LPUNKNOWN outer);

  // The connected types' geometry, taken at stream start.
  Geometry m_stream TV_GUARDED_BY(m_csReceive);
  // Read once per frame by Transform; set by the interface at any time.
  std::atomic<LONG> m_bayerStart{0};
};

}  // namespace tv::chromafold
