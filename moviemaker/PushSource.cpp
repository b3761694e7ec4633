// The push source and its pin.
#include "PushSource.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>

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

CPushPinReadRAW::~CPushPinReadRAW() = default;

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
  // One sample the caller fills while the other is delivered.
  want.cBuffers = 2;
  want.cbBuffer = long(m_bmi.biSizeImage);
  if (want.cbAlign <= 0) want.cbAlign = 1;
  HRESULT hr = pAlloc->SetProperties(&want, &actual);
  if (FAILED(hr)) return hr;
  return actual.cbBuffer < want.cbBuffer ? E_FAIL : S_OK;
}

HRESULT CPushPinReadRAW::FillBuffer(IMediaSample*) {
  return E_UNEXPECTED;  // the caller fills the samples itself (Fill)
}

HRESULT CPushPinReadRAW::Active() {
  // Live before the thread starts: a caller's first hand-off may come first.
  m_stream = Stream::Live;
  HRESULT hr = S_OK;
  if (m_bDirect) {
    // The caller delivers: the allocator is committed, no thread starts.
    CAutoLock lock(m_pFilter->pStateLock());
    if (m_pFilter->IsActive()) return S_FALSE;
    if (IsConnected()) hr = CBaseOutputPin::Active();
  } else {
    hr = CSourceStream::Active();
  }
  if (FAILED(hr)) EndStream();
  return hr;
}

HRESULT CPushPinReadRAW::Inactive() {
  HRESULT hr = CSourceStream::Inactive();
  // The thread has gone; a stream it left unfinished ends here.
  EndStream();
  return hr;
}

bool CPushPinReadRAW::Offer(bool wait) {
  {
    CAutoLock lock(m_pFilter->pStateLock());
    if (m_pOffered) return true;
  }
  ComPtr<IMediaSample> sample;
  if (wait) m_stream = Stream::WaitingForSample;
  HRESULT got = GetDeliveryBuffer(sample.ReleaseAndGetAddressOf(), nullptr, nullptr,
                                  wait ? 0 : AM_GBF_NOWAIT);
  if (wait) m_stream = Stream::Live;
  if (FAILED(got)) return false;
  {
    CAutoLock lock(m_pFilter->pStateLock());
    m_pOffered = std::move(sample);
  }
  ++m_progress;
  SetEvent(m_hEventBufferReady.Get());
  return true;
}

void CPushPinReadRAW::LetCallerGo() {
  SetEvent(m_hEventBufferReady.Get());
  SetEvent(m_hEventBufferDone.Get());
}

void CPushPinReadRAW::EndStream() {
  ComPtr<IMediaSample> offered;
  std::deque<ComPtr<IMediaSample>> queued;
  {
    CAutoLock lock(m_pFilter->pStateLock());
    offered.Swap(m_pOffered);
    queued.swap(m_queued);
    m_stream = Stream::Ended;
  }
  // Released here, outside the state lock: the allocator takes them back.
}

bool CPushPinReadRAW::StreamStep(HRESULT* result) {
  // A stop comes after the caller's last frame (both under the hand-off mutex):
  // read first, it means every frame is queued now and goes first.
  bool stop = m_bStop;
  ComPtr<IMediaSample> queued;
  {
    CAutoLock lock(m_pFilter->pStateLock());
    if (!m_queued.empty()) {
      queued = std::move(m_queued.front());
      m_queued.pop_front();
    }
  }
  if (queued) {
    // The next sample is offered first, when one is free (the other may be
    // queued too): the caller fills it meanwhile.
    if (!stop) Offer(false);
    HRESULT hr = Deliver(queued.Get());
    ++m_progress;
    queued.Reset();
    SetEvent(m_hEventBufferDone.Get());
    if (hr != S_OK) {
      EndStream();
      OnDeliveryRefused(hr);  // downstream refused: stop pushing
      *result = S_OK;
      return false;
    }
    return true;  // the caller may have queued the next one already
  }
  if (stop) {
    EndStream();
    DeliverEndOfStream();
    *result = S_OK;
    return false;
  }
  if (!Offer(true)) {
    // Decommitted: a stop is on its way.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }
  // A wake-up for a frame already taken only costs a turn of the loop.
  if (WaitForSingleObject(m_hEventFrameReady.Get(), INFINITE) != WAIT_OBJECT_0) {
    m_pSource->SetPendingError(E_FAIL);
    EndStream();
    LetCallerGo();
    DeliverEndOfStream();
    m_pFilter->NotifyEvent(EC_ERRORABORT, E_FAIL, 0);
    *result = E_FAIL;
    return false;
  }
  return true;
}

HRESULT CPushPinReadRAW::Fill(const void* data, UINT size) {
  const bool direct = Direct();
  ComPtr<IMediaSample> sample;
  if (!direct) {
    CAutoLock lock(m_pFilter->pStateLock());
    sample.Swap(m_pOffered);
    if (!sample) return S_FALSE;
  }
  if (m_fillHook) m_fillHook(m_pSource);
  // A frame whose time the 100-ns clock cannot hold ends the movie, and the
  // caller is told instead.
  LONGLONG index = 0;
  REFERENCE_TIME start = 0, end = 0;
  if (__builtin_add_overflow(m_iFrameNumber, LONGLONG(m_cDrop), &index) ||
      __builtin_mul_overflow(index, m_rtFrameLength, &start) ||
      __builtin_add_overflow(start, m_rtFrameLength, &end)) {
    HRESULT hr = HRESULT_FROM_WIN32(ERROR_ARITHMETIC_OVERFLOW);
    m_pSource->SetPendingError(hr);
    m_bStop = true;  // end of stream: the file keeps the frames before it
    if (direct) {
      EndStream();
      DeliverEndOfStream();
    }
    return hr;
  }
  bool gap = m_cDrop != 0;
  m_cDrop = 0;
  m_iFrameNumber = index + 1;
  if (direct) return DeliverDirect(data, size, start, end, gap);
  BYTE* dst = nullptr;
  sample->GetPointer(&dst);
  long room = sample->GetSize();
  uint64_t image = m_bmi.biSizeImage;
  if (image > uint64_t(room)) image = uint64_t(room);
  CopyFrame(dst, image, data, size);
  sample->SetActualDataLength(long(image));
  sample->SetDiscontinuity(gap ? TRUE : FALSE);
  sample->SetSyncPoint(gap ? FALSE : TRUE);
  sample->SetTime(&start, &end);
  {
    CAutoLock lock(m_pFilter->pStateLock());
    if (m_stream != Stream::Ended) {
      m_queued.push_back(std::move(sample));
      return S_OK;
    }
  }
  // The stream ended while this frame was copied (a refused delivery): the
  // sample goes back to its allocator; the caller reads the pending error.
  return S_FALSE;
}

void CPushPinReadRAW::CopyFrame(BYTE* dst, uint64_t image, const void* data, UINT size) const {
  uint64_t stride = ((uint64_t(m_bmi.biWidth) * m_bmi.biBitCount + 31) / 32) * 4;
  const BYTE* src = static_cast<const BYTE*>(data);
  uint64_t have = size < image ? size : image;
  if (m_bFlip) {
    uint64_t rows = uint64_t(m_bmi.biHeight);
    for (uint64_t i = 0; i < rows && (i + 1) * stride <= image; ++i) {
      uint64_t from = (rows - 1 - i) * stride;
      if (from + stride <= have) memcpy(dst + i * stride, src + from, size_t(stride));
    }
  } else {
    memcpy(dst, src, size_t(have));
  }
}

HRESULT CPushPinReadRAW::DeliverDirect(const void* data, UINT size, REFERENCE_TIME start,
                                       REFERENCE_TIME end, bool gap) {
  const uint64_t image = m_bmi.biSizeImage;
  ComPtr<IMediaSample> copy;
  IMediaSample* sample = &m_lent;
  if (!m_bFlip && size >= image) {
    // The caller's rows are the file's: they go out as they are.
    m_lent.Lend(static_cast<const BYTE*>(data), long(image));
  } else {
    HRESULT got = GetDeliveryBuffer(copy.ReleaseAndGetAddressOf(), nullptr, nullptr, 0);
    if (FAILED(got)) {
      EndStream();
      m_pSource->SetPendingError(got);
      return got;
    }
    BYTE* dst = nullptr;
    copy->GetPointer(&dst);
    uint64_t room = uint64_t(copy->GetSize());
    CopyFrame(dst, image < room ? image : room, data, size);
    copy->SetActualDataLength(long(image < room ? image : room));
    sample = copy.Get();
  }
  sample->SetDiscontinuity(gap ? TRUE : FALSE);
  sample->SetSyncPoint(gap ? FALSE : TRUE);
  sample->SetTime(&start, &end);
  HRESULT hr = sample == &m_lent ? m_lent.Deliver(this) : Deliver(sample);
  copy.Reset();
  ++m_progress;
  SetEvent(m_hEventBufferDone.Get());
  if (hr == S_OK) return S_OK;
  // A refusal ends the stream as a refused delivery on the streaming thread does.
  EndStream();
  hr = FAILED(hr) ? hr : E_FAIL;
  m_pSource->SetPendingError(hr);
  return hr;
}

void CPushPinReadRAW::OnDeliveryRefused(HRESULT hr) {
  // Kept for the caller's next frame call; a caller waiting goes on.
  m_pSource->SetPendingError(FAILED(hr) ? hr : E_FAIL);
  LetCallerGo();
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
  m_pPin->m_hEventFrameReady.Attach(Duplicate(frameReady));
  m_pPin->m_hEventBufferReady.Attach(Duplicate(bufferReady));
  m_pPin->m_hEventBufferDone.Attach(Duplicate(bufferDone));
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
  pin.m_bmi.biSize = sizeof(BITMAPINFOHEADER);
  pin.m_bmi.biWidth = width;
  pin.m_bmi.biHeight = height < 0 ? -height : height;
  pin.m_bmi.biPlanes = 1;
  pin.m_bmi.biCompression = BI_RGB;
  pin.SetHeaderDepth(pin.m_nFrameFormat);
  pin.m_bFlip = height < 0;
  // Named events only for a client that made them itself.
  const char* names[3] = {"Frame Ready %d", "Buffer Ready %d", "Buffer Done %d"};
  UniqueHandle* slots[3] = {&pin.m_hEventFrameReady, &pin.m_hEventBufferReady,
                            &pin.m_hEventBufferDone};
  for (int i = 0; i < 3; ++i) {
    if (*slots[i]) continue;
    char name[64];
    snprintf(name, sizeof name, names[i], int(writerId));
    slots[i]->Attach(OpenEventA(EVENT_ALL_ACCESS, TRUE, name));
    if (!*slots[i]) return S_FALSE;
  }
  return S_OK;
}

void CPushSourceReadRAW::SetDirect(bool direct) {
  CAutoLock lock(pStateLock());
  m_pPin->m_bDirect = direct;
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
  SetEvent(m_pPin->m_hEventFrameReady.Get());
  if (m_pPin->Direct()) {
    // No thread delivers the end of the stream: the stop does.
    m_pPin->EndStream();
    m_pPin->DeliverEndOfStream();
  }
  return S_OK;
}

bool CPushSourceReadRAW::HasOffer() {
  CAutoLock lock(m_pPin->m_pFilter->pStateLock());  // this filter's state lock
  return static_cast<bool>(m_pPin->m_pOffered);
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
    // it is dropped frames, each an empty slot as far as the file holds them (the
    // AVI Mux writes a longer gap as a pause too). The total counts the gap
    // either way, so that later stamps are judged against the true elapsed time.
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
  return m_pPin->Fill(data, size);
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
