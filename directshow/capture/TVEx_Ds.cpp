// The filter object: creation with the card, its query, pages and flags, and the
// two interfaces that live on it (offsets and gains with the white-balance
// proposal, statistics with the bandwidth estimate).
#include "TVEx_Ds.h"

#include <new>

#include "NUVGRB_common.h"
#include "imaging/ippi.h"

// Builds the filter around one open card handle and one pin, and answers the control interfaces
// applications query on it. CreateInstance opens the card before making the pin, and the
// destructor undoes this in reverse because the pin still uses the handle while it goes. Offsets
// and gains pass straight to the pin's active record under its frame lock, so this class keeps no
// copy. The white-balance proposal is computed from the frame the pin kept, and statistics are
// read from the card on each call.
NUVGRB_LOG_SOURCE("TVEx_Ds", "NUVGRB_Streaming")

namespace tv::capture {

CTVEx_Ds::CTVEx_Ds(LPUNKNOWN outer)
    : CSource(u"Tessaview Express Streaming", outer, CLSID_TVEx_Ds) {}

CTVEx_Ds::~CTVEx_Ds() {
  // The pin goes first: it stops the pulse generator and stores the settings
  // through the card handle.
  delete m_pStream;
  m_pStream = nullptr;
  // Null when NUVGRB_Init failed in CreateInstance; the destructor also runs for such a half-built
  // filter, which has no pin either.
  if (m_hCard != nullptr) NUVGRB_Done(m_hCard);
}

// *phr is written only on failure, so the caller must set it to a success code beforehand. Once
// the filter object exists it is returned even when a later step fails.
CUnknown* CTVEx_Ds::CreateInstance(LPUNKNOWN outer, HRESULT* phr) {
  auto* f = new (std::nothrow) CTVEx_Ds(outer);
  if (f == nullptr) {
    *phr = E_OUTOFMEMORY;
    return nullptr;
  }
  f->m_hCard = NUVGRB_Init();
  if (f->m_hCard == nullptr) {
    *phr = E_FAIL;
    return f;  // the class factory destroys it
  }
  // The pin's constructor expects the filter's state lock to be held.
  CAutoLock lock(f->pStateLock());
  HRESULT hr = S_OK;
  f->m_pStream = new (std::nothrow) CTVEx_DsStream(&hr, f);
  if (f->m_pStream == nullptr)
    *phr = E_OUTOFMEMORY;
  else if (FAILED(hr))
    *phr = hr;
  return f;
}

// Page queries get the filter's own four-page list, although the pin implements
// ISpecifyPropertyPages too. The stream-control, pulse-generator, UART and internal interfaces
// live on the pin and are forwarded, so an application can reach them without finding the pin
// first. Without a pin they fall through to the base class.
STDMETHODIMP CTVEx_Ds::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_ISpecifyPropertyPages)
    return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
  if (riid == IID_INuvGrbOffsetGain)
    return GetInterface(static_cast<INuvGrbOffsetGain*>(this), ppv);
  if (m_pStream != nullptr && (riid == IID_IKsPropertySet || riid == IID_IAMStreamConfig))
    return m_pStream->NonDelegatingQueryInterface(riid, ppv);
  if (riid == IID_IAMFilterMiscFlags)
    return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
  if (riid == IID_INuvGrbStatistic) return GetInterface(static_cast<INuvGrbStatistic*>(this), ppv);
  if (m_pStream != nullptr &&
      (riid == IID_INuvGrbInternal || riid == IID_INuvGrbPulseGenerator || riid == IID_INuvGrbUART))
    return m_pStream->NonDelegatingQueryInterface(riid, ppv);
  return CSource::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CTVEx_Ds::GetPages(CAUUID* pPages) {
  if (pPages == nullptr) return E_POINTER;
  static const GUID kPages[] = {CLSID_TVEx_TerminalPropPage, CLSID_TVEx_PulseGeneratorPropPage,
                                CLSID_TVEx_OffsetGainPropPage, CLSID_TVEx_StatisticPropPage};
  // The count is zero until the allocation succeeds, so a failure leaves an empty list. The loop
  // then raises it to 4. The caller frees the array with CoTaskMemFree.
  pPages->cElems = 0;
  pPages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof kPages));
  if (pPages->pElems == nullptr) return E_OUTOFMEMORY;
  for (const GUID& g : kPages) pPages->pElems[pPages->cElems++] = g;
  return S_OK;
}

STDMETHODIMP_(ULONG) CTVEx_Ds::GetMiscFlags() {
  return AM_FILTER_MISC_FLAGS_IS_SOURCE;
}

BYTE CTVEx_Ds::Port() const {
  return m_pStream != nullptr ? m_pStream->Port() : 0;
}

// ---- INuvGrbOffsetGain ----------------------------------------------------------------------

namespace {

// The value argument is evaluated before the null check, so a statistics getter given a null
// pointer still reads the card before it answers E_POINTER.
template <typename T>
HRESULT Out(T* p, T value) {
  if (p == nullptr) return E_POINTER;
  *p = value;
  return S_OK;
}

}  // namespace

STDMETHODIMP CTVEx_Ds::get_RedOffset(CHAR* pOffset) {
  return Out(pOffset, CHAR(m_pStream->ActiveRecord().RedOffset));
}
STDMETHODIMP CTVEx_Ds::put_RedOffset(CHAR offset) {
  // EditActive changes the active record alone, under the frame lock; the pin's separate settings
  // record keeps its old value. The frame handler copies the active record once per frame, so a
  // change never lands in the middle of one.
  m_pStream->EditActive([&](NUVGRB_RawPixelInfo& r) { r.RedOffset = int8_t(offset); });
  return S_OK;
}
STDMETHODIMP CTVEx_Ds::get_GreenOffset(CHAR* pOffset) {
  return Out(pOffset, CHAR(m_pStream->ActiveRecord().GreenOffset));
}
STDMETHODIMP CTVEx_Ds::put_GreenOffset(CHAR offset) {
  m_pStream->EditActive([&](NUVGRB_RawPixelInfo& r) { r.GreenOffset = int8_t(offset); });
  return S_OK;
}
STDMETHODIMP CTVEx_Ds::get_BlueOffset(CHAR* pOffset) {
  return Out(pOffset, CHAR(m_pStream->ActiveRecord().BlueOffset));
}
STDMETHODIMP CTVEx_Ds::put_BlueOffset(CHAR offset) {
  m_pStream->EditActive([&](NUVGRB_RawPixelInfo& r) { r.BlueOffset = int8_t(offset); });
  return S_OK;
}

// The record keeps a double; the interface speaks float.
STDMETHODIMP CTVEx_Ds::get_RedGain(FLOAT* pGain) {
  return Out(pGain, FLOAT(m_pStream->ActiveRecord().RedGain));
}
STDMETHODIMP CTVEx_Ds::put_RedGain(FLOAT gain) {
  // EditActive does not validate what it stores, unlike the pin's settings edits, so an unusable
  // gain has to be refused here.
  if (!IsUsableGain(gain)) return E_INVALIDARG;
  m_pStream->EditActive([&](NUVGRB_RawPixelInfo& r) { r.RedGain = double(gain); });
  return S_OK;
}
STDMETHODIMP CTVEx_Ds::get_GreenGain(FLOAT* pGain) {
  return Out(pGain, FLOAT(m_pStream->ActiveRecord().GreenGain));
}
STDMETHODIMP CTVEx_Ds::put_GreenGain(FLOAT gain) {
  if (!IsUsableGain(gain)) return E_INVALIDARG;
  m_pStream->EditActive([&](NUVGRB_RawPixelInfo& r) { r.GreenGain = double(gain); });
  return S_OK;
}
STDMETHODIMP CTVEx_Ds::get_BlueGain(FLOAT* pGain) {
  return Out(pGain, FLOAT(m_pStream->ActiveRecord().BlueGain));
}
STDMETHODIMP CTVEx_Ds::put_BlueGain(FLOAT gain) {
  if (!IsUsableGain(gain)) return E_INVALIDARG;
  m_pStream->EditActive([&](NUVGRB_RawPixelInfo& r) { r.BlueGain = double(gain); });
  return S_OK;
}

// Proposes gains that raise the two weaker channels to the strongest mean, and applies nothing.
// Means of red 100, green 200 and blue 160 give gains 2.0, 1.0 and 1.25. The frame is unpacked
// with its gains set to 1, so gains already in use do not skew the result.
STDMETHODIMP CTVEx_Ds::AnalyzeWhiteBalance(USHORT meanRgb[3], DOUBLE gainRgb[3]) {
  if (meanRgb == nullptr || gainRgb == nullptr) return E_POINTER;
  // Four samples per pixel; samples deeper than 8 bits in 16-bit words.
  const NUVGRB_UnpackFlags kFlags = NUVGRB_UNPACK_FOUR_CHANNELS | NUVGRB_UNPACK_FULL_DEPTH;
  CTVEx_DsStream::Unpacked img;
  HRESULT failure = E_FAIL;
  if (!m_pStream->UnpackKeptFrame(kFlags, &img, &failure)) return failure;
  // Four samples make a pixel, so 32 bits per pixel means 8-bit samples and 64 means 16-bit ones.
  const int bitsPerSample = img.bitsPerPixel / 4;
  const IppiSize roi{int(img.info.cameraData.Width), int(img.info.cameraData.Height)};
  Ipp64f mean[3] = {0, 0, 0};  // blue, green, red
  if (bitsPerSample == 8) {
    // The AC4 variants skip the fourth channel, which is why three means are enough.
    ippiMean_8u_AC4R(img.pixels.get(), int(img.stride), roi, mean);
  } else if (bitsPerSample == 10 || bitsPerSample == 12 || bitsPerSample == 14 ||
             bitsPerSample == 16) {
    ippiMean_16u_AC4R(reinterpret_cast<const Ipp16u*>(img.pixels.get()), int(img.stride), roi,
                      mean);
  }
  const double red = mean[2], green = mean[1], blue = mean[0];
  double m = red > green ? red : green;
  if (blue > m) m = blue;
  // A channel with a zero mean gets gain 0 instead of a division by zero.
  gainRgb[0] = red == 0 ? 0 : m / red;
  gainRgb[1] = green == 0 ? 0 : m / green;
  gainRgb[2] = blue == 0 ? 0 : m / blue;
  // The reported means lose their fraction; the gains above were computed from the full values.
  meanRgb[0] = USHORT(red);
  meanRgb[1] = USHORT(green);
  meanRgb[2] = USHORT(blue);
  return S_OK;
}

// ---- INuvGrbStatistic -----------------------------------------------------------------------

DWORD CTVEx_Ds::Statistic(uint32_t NUVGRB_GrabStat::*field) {
  NUVGRB_GrabStat stat{};
  // Zero can therefore mean a failed read as well as a true zero. Each getter makes its own read,
  // so values from two getters may belong to different moments.
  if (NUVGRB_GetGrabStatEx(m_hCard, Port(), &stat) != NUVGRB_OK) return 0;
  return stat.*field;
}

STDMETHODIMP CTVEx_Ds::get_CameraFrameRate(DWORD* p) {
  return Out(p, Statistic(&NUVGRB_GrabStat::CameraFrameRate));
}
STDMETHODIMP CTVEx_Ds::get_CameraClockRate(DWORD* p) {
  return Out(p, Statistic(&NUVGRB_GrabStat::CameraClockRate));
}
STDMETHODIMP CTVEx_Ds::get_HorizontalClocks(DWORD* p) {
  return Out(p, Statistic(&NUVGRB_GrabStat::HorizontalClocks));
}
STDMETHODIMP CTVEx_Ds::get_VerticalLines(DWORD* p) {
  return Out(p, Statistic(&NUVGRB_GrabStat::VerticalLines));
}
STDMETHODIMP CTVEx_Ds::get_GrabbingRate(DWORD* p) {
  return Out(p, Statistic(&NUVGRB_GrabStat::GrabbingRate));
}
STDMETHODIMP CTVEx_Ds::get_GrabbingCount(DWORD* p) {
  return Out(p, Statistic(&NUVGRB_GrabStat::GrabbingCount));
}
STDMETHODIMP CTVEx_Ds::get_DropCount(DWORD* p) {
  // Adds the frames the pin received but could not hand on, counted since the filter was created,
  // to the card's own drops.
  return Out(p, Statistic(&NUVGRB_GrabStat::DropCount) + m_pStream->LostFrames());
}

STDMETHODIMP CTVEx_Ds::get_OverrunCount(DWORD* p) {
  return Out(p, Statistic(&NUVGRB_GrabStat::OverrunCount));
}

// Estimates megabits per second, rounded down, from the measured frame rate and the whole frame
// including its pre-valid and post-valid margins. A 2200 x 1125 total at 60 frames is 148,500,000
// pixels per second: 1188 at 8 bits, 1584 at packed 10 bits.
STDMETHODIMP CTVEx_Ds::get_Bandwidth(ULONGLONG* pValue) {
  if (pValue == nullptr) return E_POINTER;
  // One copy taken under the frame lock keeps the dimensions and format consistent with each
  // other.
  const NUVGRB_CameraDataEx cd = m_pStream->ActiveRecord().cameraData;
  const uint64_t w = uint64_t(cd.WidthPreValid) + cd.Width + cd.WidthPostValid;
  const uint64_t h = uint64_t(cd.HeightPreValid) + cd.Height + cd.HeightPostValid;
  DWORD fps = 0;
  // If the card cannot be read, fps is 0 and so is the estimate.
  get_CameraFrameRate(&fps);
  const uint64_t pixelsPerSecond = uint64_t(fps) * w * h;
  const uint32_t depth = cd.BitDepth;
  const bool packed = cd.Packed != 0;
  // True only for one channel on one tap; packed 12-bit then costs 12.8 bits a pixel instead of
  // 12, so the example above gives 1900 rather than 1782.
  const bool singleTap = uint32_t(cd.TapConfig.Channels.Count) * cd.TapConfig.Taps.Count == 1;
  // Packed 10-bit and single-tap 12-bit modes move 640 or 768 bits per 60 pixels.
  uint64_t bits = 0;
  if (depth <= 8) {
    bits = 8;
  } else if (depth == 10 && packed) {
    *pValue = pixelsPerSecond * 640 / 60 / 1000000;
    return S_OK;
  } else if (depth == 12 && packed && singleTap) {
    *pValue = pixelsPerSecond * 768 / 60 / 1000000;
    return S_OK;
  } else if (depth == 12 && packed) {
    bits = 12;
  } else if (depth <= 16) {
    // Also takes unpacked 10-bit and 12-bit modes, which the packed branches above let through,
    // and 14-bit modes whether packed or not.
    bits = 16;
  } else if (depth <= 24) {
    bits = packed ? 24 : 32;
  } else if (depth <= 36) {
    bits = 64;
  } else {
    return S_OK;
  }
  *pValue = pixelsPerSecond * bits / 1000000;
  return S_OK;
}

}  // namespace tv::capture
