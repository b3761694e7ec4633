// The push source and its pin.
#include "PushSource.h"

#include <cmath>
#include <cstring>

#include "win32/sync.h"

namespace {

// More dropped frames than this between two handed-over frames is no drop but
// a pause: the movie goes on with the next period.
constexpr LONGLONG kMaxDropFrames = 100000;

RGBQUAD g_greyPalette[256];

ULONGLONG SaturatingAdd(ULONGLONG a, ULONGLONG b) {
  ULONGLONG sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? ~0ULL : sum;
}

// The whole periods T, rounded to the nearest, by which a frame `t` after the
// first is later than its slot `slot` (t > slot x T + T / 2), else 0. Exact for
// every t: nothing of slot x T is ever computed.
ULONGLONG PeriodsLate(ULONGLONG t, ULONGLONG T, ULONGLONG slot) {
  ULONGLONG whole = t / T, rest = t % T;
  if (whole < slot || (whole == slot && rest <= T / 2)) return 0;
  return whole - slot + (rest + T / 2) / T;
}

void FillGreyPalette() {
  for (int i = 0; i < 256; ++i) g_greyPalette[i] = RGBQUAD{BYTE(i), BYTE(i), BYTE(i), 0};
}

HANDLE Duplicate(HANDLE h) {
  HANDLE out = nullptr;
  if (h == nullptr) return nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &out, 0, FALSE,
                       DUPLICATE_SAME_ACCESS))
    return nullptr;
  return out;
}

}  // namespace

// ---- pin ---------------------------------------------------------------------------------

CPushPinReadRAW::CPushPinReadRAW(HRESULT* phr, CPushSourceReadRAW* filter)
    : CSourceStream(u"Push Source RAW", phr, filter, u"Out"), m_pSource(filter) {
  m_bmi.biSize = sizeof(BITMAPINFOHEADER);
  m_bmi.biWidth = 500;
  m_bmi.biHeight = 500;
  m_bmi.biPlanes = 1;
  m_bmi.biBitCount = 24;
  m_bmi.biCompression = BI_RGB;
  m_bmi.biSizeImage = DWORD(HeaderImageSize(m_bmi));
  FillGreyPalette();
}

CPushPinReadRAW::~CPushPinReadRAW() {
  CloseEvents();
}

void CPushPinReadRAW::CloseEvents() {
  for (HANDLE* h : {&m_hEventFrameReady, &m_hEventBufferReady, &m_hEventBufferDone}) {
    if (*h != nullptr) CloseHandle(*h);
    *h = nullptr;
  }
}

void CPushPinReadRAW::SetHeaderDepth(int format) {
  if (format == 0) m_bmi.biBitCount = 24;
  if (format == 1) m_bmi.biBitCount = 32;
  if (format == 2) m_bmi.biBitCount = 8;
  m_bmi.biClrUsed = m_bmi.biClrImportant = m_bmi.biBitCount == 8 ? 256 : 0;
  m_bmi.biSizeImage = DWORD(HeaderImageSize(m_bmi));
}

HRESULT CPushPinReadRAW::GetMediaType(CMediaType* pMediaType) {
  CAutoLock lock(m_pFilter->pStateLock());
  if (m_bmi.biSizeImage == 0) return E_UNEXPECTED;
  HRESULT hr =
      MakeRgbVideoType(pMediaType, m_bmi.biWidth, m_bmi.biHeight, m_bmi.biBitCount, g_greyPalette);
  if (FAILED(hr)) return hr;
  // The period the frames' times step by: the encoder's time base and the file's rate.
  reinterpret_cast<VIDEOINFOHEADER*>(pMediaType->Format())->AvgTimePerFrame = m_rtFrameLength;
  return hr;
}

HRESULT CPushPinReadRAW::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) {
  if (pAlloc == nullptr || pRequest == nullptr) return E_POINTER;
  CAutoLock lock(m_pFilter->pStateLock());
  ALLOCATOR_PROPERTIES want = *pRequest, actual{};
  want.cBuffers = 1;
  want.cbBuffer = long(m_bmi.biSizeImage);
  if (want.cbAlign <= 0) want.cbAlign = 1;
  HRESULT hr = pAlloc->SetProperties(&want, &actual);
  if (FAILED(hr)) return hr;
  return actual.cbBuffer < want.cbBuffer ? E_FAIL : S_OK;
}

HRESULT CPushPinReadRAW::FillBuffer(IMediaSample* pSample) {
  if (pSample == nullptr) {
    // No sample to fill: a waiting caller goes on at once.
    SetEvent(m_hEventBufferReady);
    SetEvent(m_hEventBufferDone);
    return S_OK;
  }
  for (;;) {
    SetEvent(m_hEventBufferReady);
    if (WaitForSingleObject(m_hEventFrameReady, INFINITE) != WAIT_OBJECT_0) {
      SetEvent(m_hEventBufferDone);
      return E_FAIL;
    }
    if (m_bStop) {
      SetEvent(m_hEventBufferDone);
      return S_FALSE;  // end of stream
    }
    CAutoLock lock(m_pFilter->pStateLock());
    // Only a frame stored for this hand-off is copied: after a time-out the
    // caller took its frame back, and the wake-up it left is answered empty.
    if (m_pData == nullptr) {
      SetEvent(m_hEventBufferDone);
      continue;
    }
    BYTE* dst = nullptr;
    pSample->GetPointer(&dst);
    long room = pSample->GetSize();
    uint64_t image = m_bmi.biSizeImage;
    if (image > uint64_t(room)) image = uint64_t(room);
    uint64_t stride = ((uint64_t(m_bmi.biWidth) * m_bmi.biBitCount + 31) / 32) * 4;
    const BYTE* src = static_cast<const BYTE*>(m_pData);
    uint64_t have = m_cbData < image ? m_cbData : image;
    if (m_bFlip) {
      uint64_t rows = uint64_t(m_bmi.biHeight);
      for (uint64_t i = 0; i < rows && (i + 1) * stride <= image; ++i) {
        uint64_t from = (rows - 1 - i) * stride;
        if (from + stride <= have) memcpy(dst + i * stride, src + from, size_t(stride));
      }
    } else {
      memcpy(dst, src, size_t(have));
    }
    pSample->SetActualDataLength(long(image));
    m_pData = nullptr;
    m_cbData = 0;
    break;
  }
  // The sample's times are settled before the caller hears that its frame is
  // taken: a frame whose time the 100-ns clock cannot hold ends the movie, and
  // the caller is told instead.
  LONGLONG index = 0;
  REFERENCE_TIME start = 0, end = 0;
  if (__builtin_add_overflow(m_iFrameNumber, LONGLONG(m_cDrop), &index) ||
      __builtin_mul_overflow(index, m_rtFrameLength, &start) ||
      __builtin_add_overflow(start, m_rtFrameLength, &end)) {
    m_pSource->SetPendingError(HRESULT_FROM_WIN32(ERROR_ARITHMETIC_OVERFLOW));
    SetEvent(m_hEventBufferDone);
    return S_FALSE;  // end of stream: the file keeps the frames before it
  }
  bool gap = m_cDrop != 0;
  m_cDrop = 0;
  m_iFrameNumber = index + 1;
  SetEvent(m_hEventBufferDone);
  pSample->SetDiscontinuity(gap ? TRUE : FALSE);
  pSample->SetSyncPoint(gap ? FALSE : TRUE);
  pSample->SetTime(&start, &end);
  return S_OK;
}

void CPushPinReadRAW::OnDeliveryRefused(HRESULT hr) {
  // Kept for the caller's next frame call; a caller waiting goes on.
  m_pSource->SetPendingError(FAILED(hr) ? hr : E_FAIL);
  FillBuffer(nullptr);
}

HRESULT CPushPinReadRAW::DeliverEndOfStream() {
  // The end of the file (its index) is written now: a failure there is the
  // recording's too, and the stop reports it.
  HRESULT hr = CSourceStream::DeliverEndOfStream();
  if (FAILED(hr) && SUCCEEDED(m_pSource->PendingError())) m_pSource->SetPendingError(hr);
  return hr;
}

// ---- filter ------------------------------------------------------------------------------------

CPushSourceReadRAW::CPushSourceReadRAW(LPUNKNOWN pUnk, HRESULT* phr)
    : CSource(u"PushSourceReadRAW", pUnk, CLSID_PushSourceReadRAW) {
  m_pPin = new (std::nothrow) CPushPinReadRAW(phr, this);
  if (m_pPin == nullptr && phr != nullptr) *phr = E_OUTOFMEMORY;
}

CPushSourceReadRAW* CPushSourceReadRAW::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  HRESULT hr = S_OK;
  auto* f = new (std::nothrow) CPushSourceReadRAW(pUnk, &hr);
  if (f == nullptr || FAILED(hr) || f->m_pPin == nullptr) {
    delete f;
    if (phr != nullptr) *phr = E_OUTOFMEMORY;
    return nullptr;
  }
  if (phr != nullptr) *phr = S_OK;
  return f;
}

HRESULT CPushSourceReadRAW::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMovie || riid == IID_IMovie2)
    return GetInterface(static_cast<IMovie2*>(this), ppv);
  return CSource::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CPushSourceReadRAW::InitParam(UINT width, UINT height, int fps, int compressed,
                                      UINT writerId) {
  return InitParam2(int(width), int(height), double(fps), compressed, writerId);
}

HRESULT CPushSourceReadRAW::SetSyncEvents(HANDLE frameReady, HANDLE bufferReady,
                                          HANDLE bufferDone) {
  CAutoLock lock(pStateLock());
  m_pPin->CloseEvents();
  m_pPin->m_hEventFrameReady = Duplicate(frameReady);
  m_pPin->m_hEventBufferReady = Duplicate(bufferReady);
  m_pPin->m_hEventBufferDone = Duplicate(bufferDone);
  return S_OK;
}

HRESULT CPushSourceReadRAW::InitParam2(int width, int height, double fps, int compressed,
                                       UINT writerId) {
  CAutoLock lock(pStateLock());
  if (m_pPin == nullptr) return S_FALSE;
  if (width <= 0 || height == 0) return S_FALSE;
  LONGLONG period = 0;
  if (!FramePeriodOf(fps, &period)) return S_FALSE;
  m_rtFrameTime = ULONGLONG(period);
  m_rtFirstTime = 0;
  m_nLastFrameNumber = 0;
  m_bBreak = false;
  CPushPinReadRAW& pin = *m_pPin;
  // Every recording starts its times, counters and sample numbers afresh.
  pin.m_iFrameNumber = 0;
  pin.m_cDrop = 0;
  pin.m_cFramesTotal = 0;
  pin.m_cDropped = 0;
  pin.m_rtFrameLength = period;
  pin.m_bStop = false;
  pin.m_bCompressed = compressed;
  pin.m_nWriterId = writerId;
  pin.m_pData = nullptr;
  pin.m_bmi.biSize = sizeof(BITMAPINFOHEADER);
  pin.m_bmi.biWidth = width;
  pin.m_bmi.biHeight = height < 0 ? -height : height;
  pin.m_bmi.biPlanes = 1;
  pin.m_bmi.biCompression = BI_RGB;
  pin.SetHeaderDepth(pin.m_nFrameFormat);
  pin.m_bFlip = height < 0;
  // Named events only for a client that made them itself.
  const char* names[3] = {"Frame Ready %d", "Buffer Ready %d", "Buffer Done %d"};
  HANDLE* slots[3] = {&pin.m_hEventFrameReady, &pin.m_hEventBufferReady, &pin.m_hEventBufferDone};
  for (int i = 0; i < 3; ++i) {
    if (*slots[i] != nullptr) continue;
    char name[64];
    snprintf(name, sizeof name, names[i], int(writerId));
    *slots[i] = OpenEventA(EVENT_ALL_ACCESS, TRUE, name);
    if (*slots[i] == nullptr) return S_FALSE;
  }
  return S_OK;
}

HRESULT CPushSourceReadRAW::SetFrameData(const int* frameFormat) {
  if (frameFormat == nullptr) return E_POINTER;
  CAutoLock lock(pStateLock());
  m_pPin->m_nFrameFormat = *frameFormat;
  m_pPin->SetHeaderDepth(*frameFormat);
  return S_OK;
}

HRESULT CPushSourceReadRAW::ReleaseFilterData() {
  m_pPin->m_bStop = true;
  SetEvent(m_pPin->m_hEventFrameReady);
  return S_OK;
}

void CPushSourceReadRAW::ClearFrame() {
  CAutoLock lock(pStateLock());
  m_pPin->m_pData = nullptr;
  m_pPin->m_cbData = 0;
}

DWORD CPushSourceReadRAW::ImageSize() {
  CAutoLock lock(pStateLock());
  return m_pPin->m_bmi.biSizeImage;
}

void CPushSourceReadRAW::Judge(ULONGLONG periods) {
  CPushPinReadRAW& pin = *m_pPin;
  if (periods > 0) {
    // After a break, or beyond the cap, the whole gap is a pause of the caller
    // and the movie goes on with the next period; below the cap without a break
    // it is dropped frames, each an empty slot. The total counts the gap either
    // way, so that later stamps are judged against the true elapsed time.
    if (m_bBreak || periods > ULONGLONG(kMaxDropFrames)) {
      pin.m_cDrop = 0;
      m_bBreak = false;
    } else {
      pin.m_cDrop = LONG(periods);
      pin.m_cDropped += periods;
    }
    pin.m_cFramesTotal = SaturatingAdd(pin.m_cFramesTotal, periods);
  }
  pin.m_cFramesTotal = SaturatingAdd(pin.m_cFramesTotal, 1);
}

HRESULT CPushSourceReadRAW::Store(const void* data, UINT size) {
  if (data == nullptr) return S_FALSE;  // counted, not stored
  CAutoLock lock(pStateLock());
  m_pPin->m_pData = data;
  m_pPin->m_cbData = size;
  return S_OK;
}

HRESULT CPushSourceReadRAW::AddFrame(const void* data, UINT size, UINT64 timeStamp) {
  if (data == nullptr && size == 0 && timeStamp == 0) {
    m_bBreak = true;
    return S_OK;
  }
  CPushPinReadRAW& pin = *m_pPin;
  ULONGLONG periods = 0;
  if (pin.m_cFramesTotal == 0) {
    m_rtFirstTime = timeStamp;
  } else if (timeStamp > m_rtFirstTime && m_rtFrameTime != 0) {
    // An early or out-of-order frame is on time.
    periods = PeriodsLate(timeStamp - m_rtFirstTime, m_rtFrameTime, pin.m_cFramesTotal);
  }
  Judge(periods);
  return Store(data, size);
}

HRESULT CPushSourceReadRAW::AddFrame2(const void* data, UINT size, UINT64 timeStamp,
                                      INT64 frameNumber) {
  if (data == nullptr && size == 0 && timeStamp == 0 && frameNumber == 0) {
    m_bBreak = true;
    return S_OK;
  }
  CPushPinReadRAW& pin = *m_pPin;
  ULONGLONG periods = 0;
  if (pin.m_cFramesTotal == 0) {
    m_rtFirstTime = timeStamp;
  } else if (frameNumber > m_nLastFrameNumber) {
    // A repeated or lower number is no gap. The distance of two 64-bit numbers
    // always fits 64 unsigned bits.
    periods = ULONGLONG(frameNumber) - ULONGLONG(m_nLastFrameNumber) - 1;
  }
  m_nLastFrameNumber = frameNumber;
  Judge(periods);
  return Store(data, size);
}
