// The output pin: its records, media types and negotiation, start and stop of the
// grab, and the frame handler that turns each SDK frame into a media sample.
#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "NUVGRB_common.h"
#include "NUVGRB_unpack.h"
#include "TVEx_Ds.h"
#include "imaging/ippi.h"
#include "ui/dialogs.h"

NUVGRB_LOG_SOURCE("TVEx_DsStream", "NUVGRB_Streaming")

namespace tv::capture {
namespace {

// Where the raw stream's bit depth sits in the format block: right after the
// BITMAPINFOHEADER.
constexpr ULONG kDepthWordOffset = sizeof(VIDEOINFOHEADER);

// Colour means either a mosaic to be interpolated or three samples of 8 bits or more in each
// pixel. An 8-bit camera without a pattern is monochrome.
bool IsColour(const NUVGRB_RawPixelInfo& info) {
  return info.BayerPattern != 0 || info.cameraData.BitDepth >= 24;
}

// Answers null unless the format block is a VIDEOINFOHEADER of full size, so the cast cannot read
// past the end of a short block.
const VIDEOINFOHEADER* VideoHeader(const AM_MEDIA_TYPE& mt) {
  if (mt.formattype != FORMAT_VideoInfo || mt.pbFormat == nullptr ||
      mt.cbFormat < sizeof(VIDEOINFOHEADER))
    return nullptr;
  return reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
}

void Box(const char16_t* text, const char16_t* caption = nullptr) {
  MessageBoxW(nullptr, text, caption, MB_OK | MB_ICONERROR);
}

}  // namespace

CTVEx_DsStream::CTVEx_DsStream(HRESULT* phr, CTVEx_Ds* owner)
    : CSourceStream(u"Output 1", phr, owner, u"Output 1"),
      m_pOwner(owner),
      m_hCard(owner->Card()),
      m_handedOn(CreateEventW(nullptr, TRUE, TRUE, nullptr)) {
  // The event is manual-reset and starts signalled, meaning that no hand-over is under way. An
  // error that is already in *phr is kept.
  if (!m_handedOn && phr != nullptr && SUCCEEDED(*phr)) *phr = E_OUTOFMEMORY;
  PinSettings s = DefaultSettings();
  // Stored values replace the defaults one by one, so a first run without any registry entry still
  // gets a complete record.
  LoadSettings(&s);
  m_settings = s.pixelInfo;
  m_port = s.port;
  m_pulse = s.pulseGenerator;
  m_strobes = s.strobes;
  // CheckMediaType compares against the offered size, so it has to agree with the record from the
  // beginning.
  m_offeredWidth = m_settings.cameraData.Width;
  m_offeredHeight = m_settings.cameraData.Height;
  m_active = m_settings;
}

CTVEx_DsStream::~CTVEx_DsStream() {
  // A generator that was started would otherwise go on pulsing after the pin is gone.
  if (m_pulseRunning.load() != 0) {
    NUVGRB_StartPulseGeneratorEx(m_hCard, m_port.load(), 0);
    m_pulseRunning = 0;
  }
  PinSettings s;
  {
    CAutoLock lock(&m_frameLock);
    // The settings are saved, not m_active, so edits that no negotiation has picked up survive
    // into the next session.
    s.pixelInfo = m_settings;
    s.port = m_port.load();
    s.pulseGenerator = m_pulse;
    s.strobes = m_strobes;
  }
  SaveSettings(s);
  for (BSTR* text : {&m_manufacturer, &m_model, &m_description, &m_alias}) {
    SysFreeString(*text);
    *text = nullptr;
  }
}

STDMETHODIMP CTVEx_DsStream::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  // The interfaces the pin adds are answered here, the others by CSourceStream. Each cast selects
  // the base whose method table the caller will use; the bare `this` pointer would give the wrong
  // one.
  if (riid == IID_ISpecifyPropertyPages)
    return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
  if (riid == IID_IKsPropertySet) return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
  if (riid == IID_IAMStreamConfig) return GetInterface(static_cast<IAMStreamConfig*>(this), ppv);
  if (riid == IID_INuvGrbCameraParameters)
    return GetInterface(static_cast<INuvGrbCameraParameters*>(this), ppv);
  if (riid == IID_INuvGrbPulseGenerator)
    return GetInterface(static_cast<INuvGrbPulseGenerator*>(this), ppv);
  if (riid == IID_INuvGrbLoadSaveConfigFile)
    return GetInterface(static_cast<INuvGrbLoadSaveConfigFile*>(this), ppv);
  if (riid == IID_INuvGrbInternal) return GetInterface(static_cast<INuvGrbInternal*>(this), ppv);
  if (riid == IID_INuvGrbUART) return GetInterface(static_cast<INuvGrbUART*>(this), ppv);
  if (riid == IID_INuvGrbRawStream) return GetInterface(static_cast<INuvGrbRawStream*>(this), ppv);
  return CSourceStream::NonDelegatingQueryInterface(riid, ppv);
}

// Returns a copy, so the caller can read several fields that belong together without holding the
// lock.
NUVGRB_RawPixelInfo CTVEx_DsStream::ActiveRecord() {
  CAutoLock lock(&m_frameLock);
  return m_active;
}

// ---- media types -------------------------------------------------------------------------

HRESULT CTVEx_DsStream::MakeMediaType(const NUVGRB_RawPixelInfo& info, bool raw, CMediaType* mt,
                                      DWORD* bitCount) {
  const NUVGRB_CameraDataEx& cd = info.cameraData;
  // The raw stream has one sample per pixel: three samples of a colour camera
  // cannot be carried.
  if (raw && cd.BitDepth >= 24) return VFW_E_INVALIDMEDIATYPE;
  // Raw samples of 8 bits travel as bytes and other depths in 16-bit words, so a 10-bit camera
  // gives 16. Unpacked output is 32 bits whatever the camera's depth.
  const WORD bits = raw ? (cd.BitDepth == 8 ? 8 : 16) : 32;
  // Width and height go into signed LONG fields and the height is negated, so larger values have
  // to be refused first.
  if (cd.Width > uint32_t(INT32_MAX) || cd.Height > uint32_t(INT32_MAX)) return E_INVALIDARG;
  // For 640 x 480 this is 1,228,800 bytes at 32 bits, 614,400 at 16 and 307,200 at 8. Zero marks a
  // size that cannot be offered.
  const uint64_t image = DibImageSize(LONG(cd.Width), -LONG(cd.Height), bits);
  if (image == 0) return E_INVALIDARG;
  auto* vi = reinterpret_cast<VIDEOINFO*>(mt->AllocFormatBuffer(sizeof(VIDEOINFO)));
  if (vi == nullptr) return E_OUTOFMEMORY;
  // No frame period: the card knows none before frames come, and its whole
  // frames per second would misstate any other rate. The samples' times carry it.
  memset(vi, 0, sizeof(VIDEOINFO));
  BITMAPINFOHEADER& bmi = vi->bmiHeader;
  bmi.biSize = sizeof(BITMAPINFOHEADER);
  bmi.biWidth = LONG(cd.Width);
  // A negative height says that the rows run from top to bottom.
  bmi.biHeight = -LONG(cd.Height);
  bmi.biPlanes = 1;
  bmi.biBitCount = bits;
  bmi.biCompression = BI_RGB;
  bmi.biSizeImage = DWORD(image);
  // A 12-bit camera leaves 12 in the first word after the header. At 8 bits or less that word
  // stays 0 and the grey ramp follows further on.
  if (cd.BitDepth > 8) {
    const DWORD depth = cd.BitDepth;
    memcpy(reinterpret_cast<BYTE*>(vi) + kDepthWordOffset, &depth, sizeof depth);
  } else {
    // A grey ramp after the three mask words; the demosaic filter does not read it.
    for (int i = 0; i < iPALETTE_COLORS; ++i)
      vi->TrueColorInfo.bmiColors[i] = RGBQUAD{BYTE(i), BYTE(i), BYTE(i), 0};
  }
  mt->SetType(&MEDIATYPE_Video);
  mt->SetFormatType(&FORMAT_VideoInfo);
  mt->SetTemporalCompression(FALSE);
  const GUID subtype = GetBitmapSubtype(&bmi);
  mt->SetSubtype(&subtype);
  mt->SetSampleSize(bmi.biSizeImage);
  if (bitCount != nullptr) *bitCount = bits;
  return S_OK;
}

HRESULT CTVEx_DsStream::GetMediaType(int iPosition, CMediaType* pMediaType) {
  NUVGRB_RawPixelInfo info;
  {
    // The record is refreshed before the arguments are looked at, so even a call with a null type
    // or a later position brings the edits across.
    CAutoLock lock(&m_frameLock);
    // While frames flow, the stream keeps the record it was started with.
    if (!m_running.load()) {
      m_active = m_settings;
      m_offeredWidth = m_active.cameraData.Width;
      m_offeredHeight = m_active.cameraData.Height;
    }
    info = m_active;
  }
  if (pMediaType == nullptr) return E_POINTER;
  if (iPosition < 0) return E_INVALIDARG;
  if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
  // The frame lock has been released by now. Other methods take the state lock first and the frame
  // lock inside it; holding them the other way round could deadlock.
  CAutoLock lock(m_pFilter->pStateLock());
  DWORD bits = 0;
  HRESULT hr = MakeMediaType(info, m_rawStream.load() != 0, pMediaType, &bits);
  if (FAILED(hr)) return hr;
  CAutoLock frame(&m_frameLock);
  // Noted only after the type was built, for CheckMediaType to compare with.
  m_offeredBitCount = bits;
  return S_OK;
}

// Accepts what GetMediaType last offered: the subtype must suit the raw or unpacked mode, and size
// and bit count must equal the offered ones.
HRESULT CTVEx_DsStream::CheckMediaType(const CMediaType* pMediaType) {
  if (pMediaType == nullptr) return E_POINTER;
  const bool raw = m_rawStream.load() != 0;
  const GUID& sub = pMediaType->subtype;
  const bool subtypeOk = raw ? (sub == MEDIASUBTYPE_RGB8 || sub == MEDIASUBTYPE_RGB565 ||
                                sub == MEDIASUBTYPE_RGB555 || sub == MEDIASUBTYPE_RGB24)
                             : sub == MEDIASUBTYPE_RGB32;
  const VIDEOINFOHEADER* vih = VideoHeader(*pMediaType);
  if (pMediaType->majortype != MEDIATYPE_Video || !pMediaType->bFixedSizeSamples || !subtypeOk ||
      vih == nullptr)
    return E_INVALIDARG;
  const BITMAPINFOHEADER& bmi = vih->bmiHeader;
  CAutoLock lock(&m_frameLock);
  // An offered height of 480 must come back as -480; a bottom-up +480 is refused. The negation is
  // done in 64 bits, and INT32_MIN is ruled out because it has no positive LONG.
  if (bmi.biWidth < 2 || DWORD(bmi.biWidth) != m_offeredWidth || bmi.biHeight == 0 ||
      bmi.biHeight == INT32_MIN || -int64_t(bmi.biHeight) != int64_t(m_offeredHeight) ||
      bmi.biBitCount != m_offeredBitCount)
    return E_INVALIDARG;
  // The delivered rows fill what the type says a sample holds.
  if (DibImageSize(bmi.biWidth, bmi.biHeight, bmi.biBitCount) == 0) return E_INVALIDARG;
  return S_OK;
}

HRESULT CTVEx_DsStream::SetMediaType(const CMediaType* pMediaType) {
  CAutoLock lock(m_pFilter->pStateLock());
  HRESULT hr = CSourceStream::SetMediaType(pMediaType);
  if (FAILED(hr)) return hr;
  // DecideBufferSize and Active read the video header out of m_mt, and Active does so without
  // another check.
  if (VideoHeader(m_mt) == nullptr) return E_UNEXPECTED;
  return S_OK;
}

HRESULT CTVEx_DsStream::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps) {
  if (pAlloc == nullptr || pProps == nullptr) return E_POINTER;
  CAutoLock lock(m_pFilter->pStateLock());
  const VIDEOINFOHEADER* vih = VideoHeader(m_mt);
  if (vih == nullptr || vih->bmiHeader.biSizeImage > uint32_t(INT32_MAX)) return E_UNEXPECTED;
  // With a single buffer, the next sample is not to be had until downstream lets go of the last
  // one. Send's waiting and its no-wait cases follow from this.
  pProps->cBuffers = 1;
  pProps->cbBuffer = long(vih->bmiHeader.biSizeImage);
  if (pProps->cbAlign <= 0) pProps->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = pAlloc->SetProperties(pProps, &actual);
  if (FAILED(hr)) return hr;
  // An allocator may grant less than it was asked for, and a smaller buffer could not hold one
  // image.
  if (actual.cbBuffer < pProps->cbBuffer) return E_FAIL;
  return S_OK;
}

// ---- IKsPropertySet --------------------------------------------------------------------------

STDMETHODIMP CTVEx_DsStream::Set(REFGUID, DWORD, LPVOID, DWORD, LPVOID, DWORD) {
  return E_NOTIMPL;
}

STDMETHODIMP CTVEx_DsStream::Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID, DWORD,
                                 LPVOID pPropData, DWORD cbPropData, DWORD* pcbReturned) {
  if (guidPropSet != AMPROPSETID_Pin) return E_PROP_SET_UNSUPPORTED;
  if (dwPropID != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
  // A null data pointer together with a count pointer is a question about the size: it answers 16,
  // the size of a GUID, and copies nothing.
  if (pPropData == nullptr && pcbReturned == nullptr) return E_POINTER;
  if (pcbReturned != nullptr) *pcbReturned = sizeof(GUID);
  if (pPropData == nullptr) return S_OK;
  if (cbPropData < sizeof(GUID)) return E_UNEXPECTED;
  *static_cast<GUID*>(pPropData) = PIN_CATEGORY_CAPTURE;
  return S_OK;
}

STDMETHODIMP CTVEx_DsStream::QuerySupported(REFGUID guidPropSet, DWORD dwPropID,
                                            DWORD* pTypeSupport) {
  if (guidPropSet != AMPROPSETID_Pin) return E_PROP_SET_UNSUPPORTED;
  if (dwPropID != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
  // The category can be read but not set, in line with Set above.
  if (pTypeSupport != nullptr) *pTypeSupport = KSPROPERTY_SUPPORT_GET;
  return S_OK;
}

// ---- IAMStreamConfig -------------------------------------------------------------------------

STDMETHODIMP CTVEx_DsStream::SetFormat(AM_MEDIA_TYPE*) {
  return S_OK;
}

STDMETHODIMP CTVEx_DsStream::GetFormat(AM_MEDIA_TYPE** ppmt) {
  if (ppmt == nullptr) return E_POINTER;
  NUVGRB_RawPixelInfo settings;
  // Describes the settings instead of m_active, so the answer shows edits that a running stream
  // has not taken up.
  ReadSettings([&](const NUVGRB_RawPixelInfo& s) { settings = s; });
  CAutoLock lock(m_pFilter->pStateLock());
  // The scratch type belongs to the filter and is used again on later calls. The state lock guards
  // it, and what the last call left is cleared first.
  CMediaType& mt = m_pOwner->ScratchType();
  mt.InitMediaType();
  mt.ResetFormatBuffer();
  HRESULT hr = MakeMediaType(settings, m_rawStream.load() != 0, &mt, nullptr);
  if (FAILED(hr)) return hr;
  // The answer carries the video header alone.
  mt.ReallocFormatBuffer(sizeof(VIDEOINFOHEADER));
  *ppmt = CreateMediaType(&mt);
  return *ppmt != nullptr ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CTVEx_DsStream::GetNumberOfCapabilities(int* piCount, int* piSize) {
  if (piCount == nullptr || piSize == nullptr) return E_POINTER;
  *piCount = 0;
  *piSize = 0;
  return S_OK;
}

// GetNumberOfCapabilities reports none, so no index can be valid.
STDMETHODIMP CTVEx_DsStream::GetStreamCaps(int, AM_MEDIA_TYPE**, BYTE*) {
  return E_FAIL;
}

STDMETHODIMP CTVEx_DsStream::GetPages(CAUUID* pPages) {
  if (pPages == nullptr) return E_POINTER;
  // The count stays 0 until the allocation has worked, so a failed call does not announce an
  // element. The caller frees the array with CoTaskMemFree.
  pPages->cElems = 0;
  pPages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
  if (pPages->pElems == nullptr) return E_OUTOFMEMORY;
  pPages->cElems = 1;
  pPages->pElems[0] = CLSID_TVEx_CameraPropPage;
  return S_OK;
}

// ---- start and stop --------------------------------------------------------------------------

HRESULT CTVEx_DsStream::Active() {
  CAutoLock lock(m_pFilter->pStateLock());
  // The filter is already past its stopped state, so the grab is not started a second time.
  if (m_pFilter->IsActive()) return S_FALSE;
  if (!IsConnected()) return S_OK;
  // Calls CBaseOutputPin directly, going past CSourceStream: frames arrive on the SDK's callback,
  // so no worker thread is wanted. This commits the allocator that Send draws from.
  HRESULT hr = CBaseOutputPin::Active();
  if (FAILED(hr)) return hr;
  const BYTE port = m_port.load();
  if (NUVGRB_GetDMAAccessEx(m_hCard, port) != NUVGRB_OK) {
    // Undoes the commit above, so a failed start leaves the pin as a stopped one.
    CBaseOutputPin::Inactive();
    Box(u"Can not intitialize videoport");
    return E_FAIL;
  }
  NUVGRB_CameraDataEx camera;
  {
    CAutoLock frame(&m_frameLock);
    camera = m_active.cameraData;
    const BITMAPINFOHEADER& bmi = VideoHeader(m_mt)->bmiHeader;
    // Taken from the connected type and fixed for the run, so put_RawStream cannot change the
    // format under a buffer that was sized for the other mode.
    m_streamRaw = m_mt.subtype != MEDIASUBTYPE_RGB32;
    // The length of one row in the connected type: 640 pixels at 32 bits give 2560 bytes.
    m_streamStride = DibImageSize(bmi.biWidth, 1, bmi.biBitCount);
    // Stays 0 unless the connected type names a frame period, which the types offered here do not.
    // A negative one counts as none, because OnFrame uses negative periods as a mark of its own.
    m_streamPeriod = std::max<REFERENCE_TIME>(VideoHeader(m_mt)->AvgTimePerFrame, 0);
  }
  NUVGRB_PrepareEx(m_hCard, port, &camera);
  // Counters and time base start afresh before the grab starts, while no callback of this run can
  // be using them.
  m_prevTimeStamp = 0;
  m_timeStampWraps = 0;
  m_lostThisRun = 0;
  m_sentThisRun = 0;
  m_lastLoss = S_OK;
  {
    tv::MutexLock held(m_heldLock);
    // Leftover buffers move to the spare list, so that a new run can use them again without
    // allocating.
    for (HeldFrame& f : m_held) m_spare.push_back(std::move(f));
    m_held.clear();
    m_heldBytes = 0;
    m_timeline.Reset();
    m_settleAgainAt = 0;
    m_untimed = false;
    m_handingOn = false;
    SetEvent(m_handedOn.Get());
  }
  // Set before the grab starts: a frame may arrive before StartGrab returns, and OnFrame drops
  // frames while the flag is clear.
  m_running = true;
  if (NUVGRB_StartGrabEx(m_hCard, port, 0, &CTVEx_DsStream::GrabCallback, this) != NUVGRB_OK) {
    m_running = false;
    CBaseOutputPin::Inactive();
    Box(u"StartGrab failed");
    NUVGRB_ReleaseDMAAccessEx(m_hCard, port);
    return E_FAIL;
  }
  // The SDK holds a bare `this` as callback argument. The reference keeps the filter, and the pin
  // with it, alive until Inactive has stopped the grab.
  m_grabHold = ComPtr<CTVEx_Ds>(m_pOwner);
  return S_OK;
}

HRESULT CTVEx_DsStream::Inactive() {
  CAutoLock lock(m_pFilter->pStateLock());
  if (!IsConnected()) return S_OK;
  // The flag falls before the held frames are taken. OnFrame looks at it again under m_heldLock,
  // so no frame can join the list after it was emptied below.
  const bool wasRunning = m_running.exchange(false);
  if (wasRunning) {
    // Frames still waiting for the run's period go out while downstream runs (the
    // graph stops upstream first); the grab thread hands on nothing more.
    const uint32_t rate = CountedRate();
    std::vector<HeldFrame> last;
    // A rate of 25 gives 400,000 units of 100 ns. This value is used when the stamps cannot settle
    // a period of their own.
    REFERENCE_TIME period = rate != 0 ? 10000000 / REFERENCE_TIME(rate) : 0;
    bool handingOn;
    {
      tv::MutexLock held(m_heldLock);
      // Two stamps are the fewest that show a distance; a single held frame takes the period of
      // the counted rate.
      if (m_held.size() >= 2) {
        SettleHeld(rate, nullptr);
        period = m_timeline.Period();
      }
      // Taken out under the lock but sent after it is released, because delivery can take long and
      // the grab thread needs the same lock.
      last.swap(m_held);
      m_heldBytes = 0;
      handingOn = m_handingOn;
    }
    // Frames that came before the stop reach the file, those the grab thread has
    // on their way too.
    if (handingOn) WaitForSingleObject(m_handedOn.Get(), INFINITE);
    // Fewer than one frame a second: a second is the most the card can say.
    if (period == 0) period = 10000000;
    SendHeld(last, period, true);
  }
  // Decommitting first frees a frame handler that waits for a buffer.
  HRESULT hr = CBaseOutputPin::Inactive();
  if (FAILED(hr)) return hr;
  if (!wasRunning) return S_OK;
  const BYTE port = m_port.load();
  NUVGRB_StopGrabEx(m_hCard, port);
  NUVGRB_ReleaseDMAAccessEx(m_hCard, port);
  m_grabHold.Reset();
  // Frames came and none went on: whatever downstream made of the run holds
  // nothing, and the stop says so.
  const uint32_t lost = m_lostThisRun.load();
  if (m_sentThisRun.load() == 0 && lost != 0) {
    const HRESULT why = m_lastLoss.load();
    LOG_MESSAGE(LOG_SEVERITY_ERROR, 0, u"No frame of the run was delivered: %u lost (0x%08X)", lost,
                unsigned(why));
    // Downstream may refuse frames with S_FALSE, which is not a failure code; E_FAIL is returned
    // in that case, so the stop still reports the loss.
    return FAILED(why) ? why : E_FAIL;
  }
  return S_OK;
}

// ---- frames ----------------------------------------------------------------------------------

void CTVEx_DsStream::GrabCallback(void* user, NUVGRB_FrameInfo* frame) {
  if (user != nullptr && frame != nullptr) static_cast<CTVEx_DsStream*>(user)->OnFrame(*frame);
}

// Turns the 32-bit microsecond stamp into 100 ns units that keep growing. After 0xFFFFFFF0 a stamp
// of 0x10 steps back by 0xFFFFFFE0, which counts as a wrap: (2^32 + 16) * 10 = 42,949,673,120.
REFERENCE_TIME CTVEx_DsStream::StartTime(uint32_t t) {
  // The card's microsecond counter wraps every 2^32 us; a step back by more than
  // half of that is a wrap, a smaller one a frame out of order.
  if (m_prevTimeStamp > t && m_prevTimeStamp - t > 0x7FFFFFFFu) ++m_timeStampWraps;
  m_prevTimeStamp = t;
  return REFERENCE_TIME(((m_timeStampWraps << 32) + t) * 10);
}

void CTVEx_DsStream::NoteLost(const NUVGRB_FrameInfo& frame, const char16_t* why, HRESULT hr) {
  ++m_lostFrames;
  m_lastLoss = hr;
  const uint32_t lost = ++m_lostThisRun;
  // Logs the first loss and then losses 100, 200 and so on, so a stalled run does not flood the
  // log. Active resets this count but not m_lostFrames.
  if (lost == 1 || lost % 100 == 0)
    LOG_MESSAGE(LOG_SEVERITY_WARNING, 0,
                u"Frame %u not delivered (%s, 0x%08X); %u lost since start", frame.FrameNumber, why,
                unsigned(hr), lost);
}

uint32_t CTVEx_DsStream::CountedRate() {
  DWORD fps = 0;
  // The rate stays 0 if the query leaves it alone, and callers take 0 as unknown.
  m_pOwner->get_CameraFrameRate(&fps);
  return fps;
}

REFERENCE_TIME CTVEx_DsStream::CountedPeriod() {
  const uint32_t fps = CountedRate();
  // 30 frames a second give 333,333 units of 100 ns. An unknown rate gives 0, and Send then sets
  // no end time.
  return fps != 0 ? 10000000 / REFERENCE_TIME(fps) : 0;
}

// Copies a frame that has to wait for the run's period, so that it can be sent after the callback
// has returned. Call it with m_heldLock held. False means no memory, and the list is then
// unchanged.
bool CTVEx_DsStream::Hold(const NUVGRB_FrameInfo& frame, REFERENCE_TIME start) {
  HeldFrame f;
  if (!m_spare.empty()) {
    f = std::move(m_spare.back());
    m_spare.pop_back();
  }
  if (f.capacity < frame.BufferSize) {
    // The smaller buffer is given up even if the new one cannot be had. Capacity then drops to 0,
    // so the entry that goes back to the spare list describes itself correctly.
    f.bytes.reset(new (std::nothrow) BYTE[frame.BufferSize]);
    f.capacity = f.bytes ? frame.BufferSize : 0;
  }
  if (!f.bytes) {
    m_spare.push_back(std::move(f));
    return false;
  }
  memcpy(f.bytes.get(), frame.Buffer, frame.BufferSize);
  f.size = frame.BufferSize;
  f.number = frame.FrameNumber;
  f.start = start;
  // A change of the record takes effect from a frame that comes after it.
  f.snap = TakeSnapshot();
  m_heldBytes += frame.BufferSize;
  m_held.push_back(std::move(f));
  return true;
}

std::vector<REFERENCE_TIME> CTVEx_DsStream::HeldStarts() {
  std::vector<REFERENCE_TIME> starts;
  // One place more than the held frames need, for the stamp SettleHeld may add.
  starts.reserve(m_held.size() + 1);
  for (const HeldFrame& f : m_held) starts.push_back(f.start);
  return starts;
}

// Settles a throwaway timeline, so m_timeline stays open while more stamps are still being
// collected.
bool CTVEx_DsStream::StampsUndecided(uint32_t cameraRate) {
  CameraTimeline trial;
  trial.Settle(HeldStarts(), cameraRate);
  return trial.Ambiguous();
}

// Fixes the run's timeline from the stamps gathered so far and moves each held frame onto it.
// `notHeld` is the stamp of a current frame that found no memory; its place on the timeline is the
// return value.
REFERENCE_TIME CTVEx_DsStream::SettleHeld(uint32_t cameraRate, const REFERENCE_TIME* notHeld) {
  std::vector<REFERENCE_TIME> starts = HeldStarts();
  if (notHeld != nullptr) starts.push_back(*notHeld);
  // The counts come back in the order of the stamps, so entry i belongs to held frame i and the
  // last one to `notHeld`.
  const std::vector<int64_t> counts = m_timeline.Settle(starts, cameraRate);
  for (size_t i = 0; i < m_held.size(); ++i) m_held[i].start = m_timeline.StartOf(counts[i]);
  return notHeld != nullptr ? m_timeline.StartOf(counts.back()) : 0;
}

// Moves the held frames to the caller, who sends them after releasing m_heldLock. The event is
// reset only when there is something to send; otherwise a stop would wait for a hand-over that
// nobody completes.
void CTVEx_DsStream::HandOnHeld(std::vector<HeldFrame>* frames) {
  frames->swap(m_held);
  m_heldBytes = 0;
  if (frames->empty()) return;
  m_handingOn = true;
  ResetEvent(m_handedOn.Get());
}

void CTVEx_DsStream::SendHeld(std::vector<HeldFrame>& frames, REFERENCE_TIME period, bool atStop) {
  for (const HeldFrame& f : frames) {
    const NUVGRB_FrameInfo frame{f.number, 0, f.bytes.get(), f.size, 0};
    Send(frame, f.start, period, atStop, &f.snap);
  }
  // Taken after the sending, because Send may wait for a buffer and Inactive needs this lock in
  // the meantime.
  tv::MutexLock lock(m_heldLock);
  for (HeldFrame& f : frames) m_spare.push_back(std::move(f));
  frames.clear();
  // The stop's own sending leaves flag and event alone, since they speak for the grab thread's
  // hand-over.
  if (!atStop && m_handingOn) {
    m_handingOn = false;
    SetEvent(m_handedOn.Get());
  }
}

// Runs on the SDK's callback and decides when a frame goes out and with what times. Until the
// stamps reveal the run's period, frames are copied and held; then the held ones go first and
// later ones pass straight through.
void CTVEx_DsStream::OnFrame(const NUVGRB_FrameInfo& frame) {
  if (!m_running.load() || frame.Status != 0 || frame.Buffer == nullptr) return;
  const REFERENCE_TIME stamp = StartTime(frame.TimeStamp);
  REFERENCE_TIME start = stamp;
  // Zero means unknown. -1 marks a period to be taken from the camera's count, which is looked up
  // once the lock is released.
  REFERENCE_TIME period = 0;
  std::vector<HeldFrame> earlier;
  bool send = true;  // this frame goes on after the earlier ones
  {
    tv::MutexLock lock(m_heldLock);
    // Inactive has taken what was held: the run is over for this frame too.
    if (!m_running.load()) return;
    if (m_streamPeriod != 0) {
      // The connected type has fixed the period, so the stamps need no settling and nothing is
      // held.
      period = m_streamPeriod;
    } else if (m_untimed) {
      period = -1;
    } else if (m_timeline.Settled()) {
      // Once settled, the stamp only finds the frame's place on the timeline; the start comes from
      // that place, which evens out jitter between stamps.
      const int64_t count = m_timeline.Add(stamp);
      start = m_timeline.StartOf(count);
      period = m_timeline.Period();
    } else if (!m_held.empty() && stamp <= m_held.back().start) {
      // Two frames of one instant, or a stamp that went back: the stamps cannot
      // time this run, the camera's count is all there is.
      m_untimed = true;
      period = -1;
      HandOnHeld(&earlier);
    } else {
      const bool held = Hold(frame, stamp);
      const REFERENCE_TIME heldSpan = held ? m_held.back().start - m_held.front().start : 0;
      const bool room = m_heldBytes < kMaxHeldBytes && heldSpan < kLongestHeldSpan;
      // Fewer than three frames always wait. After that waiting goes on while bytes and time allow
      // and either the span is too short or the retry size is not reached. When room runs out, the
      // period is settled with what there is.
      if (held && (m_held.size() < 3 || (room && (heldSpan < CameraTimeline::kSettleSpan ||
                                                  m_held.size() < m_settleAgainAt))))
        return;
      if (!held && m_held.empty()) {
        // No room to keep even the first: it goes on untimed, as the count allows.
        period = -1;
      } else {
        // The camera's own count is asked for once a run, and again each time the
        // stamps left the count open; they are tried again once twice as many.
        const uint32_t rate = CountedRate();
        if (held && room && StampsUndecided(rate)) {
          // If five frames leave the count open, the next attempt comes at ten, so the growing
          // list is not settled anew for each frame.
          m_settleAgainAt = 2 * m_held.size();
          return;
        }
        // When this frame could not be copied, its stamp still takes part and it is sent directly
        // after the held ones. A copied frame is already in the list and must not be sent twice.
        const REFERENCE_TIME placed = SettleHeld(rate, held ? nullptr : &stamp);
        if (!held) start = placed;
        period = m_timeline.Period();
        send = !held;
        HandOnHeld(&earlier);
      }
    }
  }
  if (period < 0) period = CountedPeriod();
  // The held frames are older, so they go out before the current one. No lock is held here, as
  // delivery may block.
  SendHeld(earlier, period, false);
  if (send) Send(frame, start, period, false);
}

// Copies record and stream layout under one lock, so that a setter running at the same time cannot
// mix old and new fields within a frame. The copy carries no table pointers.
CTVEx_DsStream::Snapshot CTVEx_DsStream::TakeSnapshot() {
  Snapshot snap;
  {
    CAutoLock lock(&m_frameLock);
    snap.info = m_active;
    snap.raw = m_streamRaw;
    snap.stride = m_streamStride;
  }
  snap.info.LutLevels = nullptr;
  snap.info.LutValues = nullptr;
  return snap;
}

void CTVEx_DsStream::Send(const NUVGRB_FrameInfo& frame, REFERENCE_TIME start,
                          REFERENCE_TIME period, bool atStop, const Snapshot* held) {
  // At the stop the buffer is free unless downstream keeps it: nobody waits then.
  // Held frames the grab thread hands on wait for it only once a stop may cut in.
  ComPtr<IMediaSample> sample;
  HRESULT hr = GetDeliveryBuffer(sample.ReleaseAndGetAddressOf(), nullptr, nullptr,
                                 atStop || held != nullptr ? AM_GBF_NOWAIT : 0);
  if (hr == VFW_E_TIMEOUT && !atStop && held != nullptr) {
    // Signalling early lets a waiting stop go on to decommit the allocator, which ends the wait in
    // the next call. Otherwise the stop would wait for this thread and this thread for the buffer.
    SetEvent(m_handedOn.Get());
    hr = GetDeliveryBuffer(sample.ReleaseAndGetAddressOf(), nullptr, nullptr, 0);
  }
  if (FAILED(hr) || !sample) {
    // A stop decommits the allocator under a waiting handler: that frame is not lost.
    if (m_running.load() || atStop) NoteLost(frame, u"no buffer", hr);
    return;
  }
  BYTE* out = nullptr;
  const long room = sample->GetSize();
  if (FAILED(sample->GetPointer(&out)) || out == nullptr || room <= 0) {
    sample.Reset();
    NoteLost(frame, u"no buffer", E_UNEXPECTED);
    return;
  }
  // Bytes that the image does not cover, such as row padding, then do not show the previous frame.
  memset(out, 0, size_t(room));
  // A held frame is unpacked with the record from its arrival, even if a setter has changed it
  // since.
  const Snapshot snap = held != nullptr ? *held : TakeSnapshot();
  if (!Render(snap, frame, out, uint64_t(room))) {
    sample.Reset();
    NoteLost(frame, u"not unpacked", E_FAIL);
    return;
  }
  // The image alone, which may be less than the buffer: 2560 bytes by 480 rows give 1,228,800.
  sample->SetActualDataLength(long(snap.stride * snap.info.cameraData.Height));
  sample->SetSyncPoint(TRUE);
  // The card's stamp starts the sample; the run's period ends it.
  if (period != 0) {
    REFERENCE_TIME stop = start + period;
    sample->SetTime(&start, &stop);
  } else {
    sample->SetTime(&start, nullptr);
  }
  hr = Deliver(sample.Get());
  sample.Reset();
  // S_OK alone counts as sent. A refusal after the stop has begun is expected and is counted only
  // for the frames the stop itself sends.
  if (hr == S_OK)
    ++m_sentThisRun;
  else if (m_running.load() || atStop)
    NoteLost(frame, u"refused downstream", hr);
}

// Unpacks one frame into the sample along one of three ways: raw samples, four-channel colour, or
// grey repeated over four channels. Sizes are checked first, and false means the sample must not
// be delivered.
bool CTVEx_DsStream::Render(const Snapshot& snap, const NUVGRB_FrameInfo& frame, BYTE* out,
                            uint64_t room) {
  NUVGRB_RawPixelInfo info = snap.info;
  const NUVGRB_CameraDataEx& cd = info.cameraData;
  // The raw stream is the mosaic itself, not its colours.
  if (snap.raw) info.BayerPattern = 0;
  const NUVGRB_UnpackFlags flags = snap.raw              ? NUVGRB_UNPACK_FULL_DEPTH
                                   : IsColour(snap.info) ? NUVGRB_UNPACK_FOUR_CHANNELS
                                                         : NUVGRB_UnpackFlags(0);
  const uint64_t rawNeeded = RawFrameBytes(info);
  const uint64_t stride = snap.stride;
  const uint64_t outBytes = stride * cd.Height;
  // The record may ask for more bytes than the card delivered, for instance after a margin was
  // raised during the run; unpacking would then read past the frame.
  if (rawNeeded == 0 || rawNeeded > frame.BufferSize) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, 0,
                u"Frame %u dropped: %u bytes delivered, the camera set-up needs %I64u",
                frame.FrameNumber, frame.BufferSize, rawNeeded);
    return false;
  }
  // The row length was fixed at the start while the record can still change, so the unpacked row
  // has to be checked against it for each frame.
  if (stride < UnpackedStride(info, flags) || outBytes == 0 || outBytes > room ||
      outBytes > kMaxImageBytes) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, 0,
                u"Frame %u dropped: the camera set-up gives %I64u bytes, the sample holds %I64u",
                frame.FrameNumber, outBytes, room);
    return false;
  }
  uint64_t rowBytes = stride;
  if (snap.raw) {
    return NUVGRB_UnpackRawPixelsEx(&info, frame.Buffer, out, &rowBytes, flags, nullptr) ==
           NUVGRB_OK;
  }
  if (IsColour(info)) {
    {
      // UnpackKeptFrame reads the kept frame under the same lock, so bytes, size and record change
      // as one.
      CAutoLock lock(&m_frameLock);
      if (m_keptCapacity < frame.BufferSize) {
        m_kept.reset(new (std::nothrow) BYTE[frame.BufferSize]);
        m_keptCapacity = m_kept ? frame.BufferSize : 0;
        // Until the copy below is done there is no valid kept frame, and after a failed allocation
        // it stays that way. The sample itself is still unpacked.
        m_keptSize = 0;
      }
      if (m_kept) {
        memcpy(m_kept.get(), frame.Buffer, frame.BufferSize);
        m_keptSize = frame.BufferSize;
        m_keptInfo = info;
      }
    }
    return NUVGRB_UnpackRawPixelsEx(&info, frame.Buffer, out, &rowBytes, flags, nullptr) ==
           NUVGRB_OK;
  }
  // Monochrome: one grey plane, then the same plane for all four samples.
  int planeStep = 0;
  Ipp8u* plane = ippiMalloc_8u_C1(int(cd.Width), int(cd.Height), &planeStep);
  if (plane == nullptr) return false;
  // The plane's rows may be longer than the image is wide; the unpacker gets the real step so that
  // it starts each row in the right place.
  uint64_t planeRow = uint64_t(planeStep);
  bool ok =
      planeRow >= UnpackedStride(info, flags) &&
      NUVGRB_UnpackRawPixelsEx(&info, frame.Buffer, plane, &planeRow, flags, nullptr) == NUVGRB_OK;
  if (ok) {
    // Naming the same plane four times makes a grey of 90 into the pixel 90, 90, 90, 90.
    const Ipp8u* planes[4] = {plane, plane, plane, plane};
    ok = ippiCopy_8u_P4C4R(planes, planeStep, out, int(stride),
                           IppiSize{int(cd.Width), int(cd.Height)}) == ippStsNoErr;
  }
  ippiFree(plane);
  return ok;
}

// Unpacks the last kept colour frame for another caller. False with *failure untouched means there
// is no suitable frame; only a failed allocation writes to it.
bool CTVEx_DsStream::UnpackKeptFrame(NUVGRB_UnpackFlags flags, Unpacked* img, HRESULT* failure) {
  CAutoLock lock(&m_frameLock);
  if (!m_kept || m_keptSize == 0) return false;
  NUVGRB_RawPixelInfo info = m_keptInfo;
  uint64_t stride = 0;
  // With no output buffer this call just reports row length and bits per pixel, from which the
  // allocation below is sized.
  NUVGRB_UnpackRawPixelsEx(&info, m_kept.get(), nullptr, &stride, flags, &img->bitsPerPixel);
  if (img->bitsPerPixel < 32 || stride == 0) return false;
  const uint64_t bytes = stride * info.cameraData.Height;
  if (bytes > kMaxImageBytes) return false;
  img->pixels.reset(new (std::nothrow) BYTE[bytes]);
  if (!img->pixels) {
    *failure = E_OUTOFMEMORY;
    return false;
  }
  // Neutral gains make the result show the camera's own colour balance. The record handed back
  // carries the same 1.0 values and so matches the pixels.
  info.RedGain = info.GreenGain = info.BlueGain = 1.0;
  if (NUVGRB_UnpackRawPixelsEx(&info, m_kept.get(), img->pixels.get(), &stride, flags, nullptr) !=
      NUVGRB_OK)
    return false;
  img->stride = stride;
  img->info = info;
  return true;
}

}  // namespace tv::capture
