#include "Chromafold.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "imaging/demosaic.h"

namespace tv::chromafold {
namespace {

// The depth word the raw stream carries right after the BITMAPINFOHEADER.
constexpr ULONG kDepthWordOffset = sizeof(VIDEOINFOHEADER);

const BITMAPINFOHEADER* Header(const AM_MEDIA_TYPE& mt) {
  if (mt.formattype != FORMAT_VideoInfo || mt.pbFormat == nullptr ||
      mt.cbFormat < sizeof(VIDEOINFOHEADER))
    return nullptr;
  return &reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader;
}

int64_t Rows(const Geometry& g) {
  return g.height < 0 ? -int64_t(g.height) : g.height;
}

int64_t OutputBytes(const Geometry& g) {
  return int64_t(g.outputStride) * Rows(g);
}

// An RGB32 type of the input's width and height (same row order) whose
// declared sizes hold the whole frame.
HRESULT CheckOutput(const Geometry& g, const AM_MEDIA_TYPE& out) {
  const BITMAPINFOHEADER* bmi = Header(out);
  if (bmi == nullptr || bmi->biBitCount != 32 || bmi->biCompression != BI_RGB ||
      bmi->biWidth != g.width || bmi->biHeight != g.height)
    return E_INVALIDARG;
  int64_t needed = OutputBytes(g);
  if (bmi->biSizeImage != 0 && int64_t(bmi->biSizeImage) < needed) return E_INVALIDARG;
  if (out.bFixedSizeSamples && out.lSampleSize != 0 && int64_t(out.lSampleSize) < needed)
    return E_INVALIDARG;
  return S_OK;
}

// The mosaic's top-left cell for a Bayer start: its remainder by 2 (signed, as the
// phase rule has it) picks the column phase, its quotient the row phase.
IppiBayerGrid Grid(LONG bayerStart) {
  const bool oddColumn = (bayerStart % 2) != 0;
  const bool oddRow = ((bayerStart / 2) & 1) != 0;
  if (oddRow) return oddColumn ? ippiBayerGBRG : ippiBayerBGGR;
  return oddColumn ? ippiBayerRGGB : ippiBayerGRBG;
}

}  // namespace

HRESULT ReadInputGeometry(const AM_MEDIA_TYPE& in, Geometry* g) {
  const BITMAPINFOHEADER* bmi = Header(in);
  if (bmi == nullptr) return E_INVALIDARG;
  Geometry r;
  if (bmi->biBitCount == 8) {
    r.mode = 1;
    r.bitDepth = 8;
  } else if (bmi->biBitCount == 16) {
    if (in.cbFormat < kDepthWordOffset + sizeof(int32_t)) return E_INVALIDARG;
    int32_t depth;
    memcpy(&depth, in.pbFormat + kDepthWordOffset, sizeof depth);
    // 16-bit samples of 8 or fewer significant bits are no raw stream.
    if (depth <= 8) return E_INVALIDARG;
    r.mode = 2;
    r.bitDepth = depth > 16 ? 16 : depth;
  } else {
    return E_INVALIDARG;
  }
  // The mirror rules need a second row and column.
  const int64_t rows = bmi->biHeight < 0 ? -int64_t(bmi->biHeight) : bmi->biHeight;
  if (bmi->biWidth < 2 || rows < 2) return E_INVALIDARG;
  // Bounds every stride and size below.
  if (DibImageSize(bmi->biWidth, bmi->biHeight, 32) == 0) return E_INVALIDARG;
  r.width = bmi->biWidth;
  r.height = bmi->biHeight;
  r.inputStride = ((r.width * (r.mode == 1 ? 8 : 16) + 31) / 32) * 4;
  r.outputStride = ((r.width * 32 + 31) / 32) * 4;
  *g = r;
  return S_OK;
}

void Demosaic(const Geometry& g, LONG bayerStart, const BYTE* in, BYTE* out) {
  const IppiSize size{g.width, int(Rows(g))};
  const IppiBayerGrid grid = Grid(bayerStart);
  if (g.mode == 1) {
    tv::imaging::CfaToBgrx(in, g.inputStride, size, grid, out, g.outputStride);
    return;
  }
  const int shift = g.bitDepth - 8;
  // Rows of 16-bit samples are read as such; a buffer at an odd address (an
  // allocator without alignment) is read from an aligned copy.
  if (reinterpret_cast<uintptr_t>(in) % alignof(Ipp16u) != 0) {
    std::vector<Ipp16u> copy((size_t(g.inputStride) * size_t(size.height) + 1) / 2);
    memcpy(copy.data(), in, size_t(g.inputStride) * size_t(size.height));
    tv::imaging::CfaToBgrx(copy.data(), g.inputStride, size, shift, grid, out, g.outputStride);
    return;
  }
  tv::imaging::CfaToBgrx(reinterpret_cast<const Ipp16u*>(in), g.inputStride, size, shift, grid, out,
                         g.outputStride);
}

Chromafold::Chromafold(LPUNKNOWN outer)
    : CTransformFilter(u"ZNT Raw to RGB32 converter", outer, CLSID_Chromafold) {}

CUnknown* Chromafold::CreateInstance(LPUNKNOWN outer, HRESULT* phr) {
  auto* f = new (std::nothrow) Chromafold(outer);
  if (f == nullptr && phr != nullptr) *phr = E_OUTOFMEMORY;
  return f;
}

STDMETHODIMP Chromafold::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IChromafold) return GetInterface(static_cast<IChromafold*>(this), ppv);
  if (riid == IID_ISpecifyPropertyPages)
    return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
  return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP Chromafold::get_BayerStart(LONG* pStart) {
  if (pStart == nullptr) return E_POINTER;
  *pStart = m_bayerStart.load();
  return S_OK;
}

STDMETHODIMP Chromafold::put_BayerStart(LONG start) {
  m_bayerStart.store(start);
  return S_OK;
}

STDMETHODIMP Chromafold::GetPages(CAUUID* pPages) {
  if (pPages == nullptr) return E_POINTER;
  pPages->cElems = 0;
  pPages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
  if (pPages->pElems == nullptr) return E_OUTOFMEMORY;
  pPages->cElems = 1;
  pPages->pElems[0] = CLSID_ChromafoldProperties;
  return S_OK;
}

HRESULT Chromafold::CheckInputType(const CMediaType* mtIn) {
  Geometry g;
  return ReadInputGeometry(*mtIn, &g);
}

HRESULT Chromafold::CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) {
  Geometry g;
  HRESULT hr = ReadInputGeometry(*mtIn, &g);
  if (FAILED(hr)) return hr;
  return CheckOutput(g, *mtOut);
}

HRESULT Chromafold::GetMediaType(int iPosition, CMediaType* pMediaType) {
  if (!m_pInput->IsConnected()) return E_UNEXPECTED;
  if (pMediaType == nullptr) return E_POINTER;
  if (iPosition < 0) return E_INVALIDARG;
  if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
  // The connected input decides the size: the last checked pair may be a type
  // that was only asked about.
  const CMediaType& in = m_pInput->CurrentMediaType();
  Geometry g;
  HRESULT hr = ReadInputGeometry(in, &g);
  if (FAILED(hr)) return E_UNEXPECTED;
  hr = MakeRgbVideoType(pMediaType, g.width, g.height, 32, nullptr);
  if (FAILED(hr)) return hr;
  // One frame out per frame in: the input's frame period is the output's.
  reinterpret_cast<VIDEOINFOHEADER*>(pMediaType->Format())->AvgTimePerFrame =
      reinterpret_cast<const VIDEOINFOHEADER*>(in.Format())->AvgTimePerFrame;
  return S_OK;
}

HRESULT Chromafold::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) {
  if (!m_pInput->IsConnected()) return E_UNEXPECTED;
  // An RGB output type may leave biSizeImage 0: the frame's size comes from the
  // input's geometry, which the output type was checked against.
  Geometry g;
  if (FAILED(ReadInputGeometry(m_pInput->CurrentMediaType(), &g)) ||
      FAILED(CheckOutput(g, m_pOutput->CurrentMediaType())))
    return E_UNEXPECTED;
  ALLOCATOR_PROPERTIES want = *pProp, got{};
  want.cBuffers = 1;
  want.cbBuffer = LONG(OutputBytes(g));
  HRESULT hr = pAlloc->SetProperties(&want, &got);
  if (FAILED(hr)) return hr;
  if (got.cBuffers < want.cBuffers || got.cbBuffer < want.cbBuffer) return E_FAIL;
  return S_OK;
}

HRESULT Chromafold::StartStreaming() {
  Geometry g;
  HRESULT hr = ReadInputGeometry(m_pInput->CurrentMediaType(), &g);
  if (SUCCEEDED(hr)) hr = CheckOutput(g, m_pOutput->CurrentMediaType());
  if (FAILED(hr)) return VFW_E_TYPE_NOT_ACCEPTED;
  m_stream = g;
  return S_OK;
}

HRESULT Chromafold::Transform(IMediaSample* pIn, IMediaSample* pOut) {
  const Geometry& g = m_stream;
  const LONG a = m_bayerStart.load();
  BYTE* src = nullptr;
  BYTE* dst = nullptr;
  if (FAILED(pIn->GetPointer(&src)) || FAILED(pOut->GetPointer(&dst))) return E_UNEXPECTED;
  const int64_t outBytes = OutputBytes(g);
  // A short frame is refused rather than read past its end.
  if (int64_t(pIn->GetActualDataLength()) < int64_t(g.inputStride) * Rows(g) ||
      int64_t(pOut->GetSize()) < outBytes)
    return E_INVALIDARG;
  Demosaic(g, a, src, dst);
  pOut->SetActualDataLength(long(outBytes));
  return S_OK;
}

}  // namespace tv::chromafold
