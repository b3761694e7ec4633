// CTransformFilter and its two pins.
#include "dshow/streams.h"

// ---- CTransformInputPin -------------------------------------------------------------------

CTransformInputPin::CTransformInputPin(const WCHAR* pObjectName, CTransformFilter* pFilter,
                                       HRESULT* phr, LPCWSTR pName)
    : CBaseInputPin(pObjectName, pFilter, &pFilter->m_csFilter, phr, pName),
      m_pTransformFilter(pFilter) {}

// The filter is asked first, so a derived filter can refuse a peer before CBaseInputPin looks at
// it. BreakConnect and CompleteConnect keep the same order, filter before base.
HRESULT CTransformInputPin::CheckConnect(IPin* pPin) {
  HRESULT hr = m_pTransformFilter->CheckConnect(PINDIR_INPUT, pPin);
  if (FAILED(hr)) return hr;
  return CBaseInputPin::CheckConnect(pPin);
}

HRESULT CTransformInputPin::BreakConnect() {
  m_pTransformFilter->BreakConnect(PINDIR_INPUT);
  return CBaseInputPin::BreakConnect();
}

HRESULT CTransformInputPin::CompleteConnect(IPin* pReceivePin) {
  HRESULT hr = m_pTransformFilter->CompleteConnect(PINDIR_INPUT, pReceivePin);
  if (FAILED(hr)) return hr;
  return CBaseInputPin::CompleteConnect(pReceivePin);
}

HRESULT CTransformInputPin::CheckMediaType(const CMediaType* mtIn) {
  HRESULT hr = m_pTransformFilter->CheckInputType(mtIn);
  // Only S_OK accepts a type: S_FALSE is handed back as a refusal too, hence the test against S_OK
  // and not FAILED.
  if (hr != S_OK) return hr;
  // Once the output is connected its type is settled, so a new input type must also convert to
  // that one.
  if (m_pTransformFilter->m_pOutput->IsConnected())
    return m_pTransformFilter->CheckTransform(mtIn, &m_pTransformFilter->m_pOutput->MediaType());
  return S_OK;
}

HRESULT CTransformInputPin::SetMediaType(const CMediaType* mt) {
  HRESULT hr = CBasePin::SetMediaType(mt);
  if (FAILED(hr)) return hr;
  return m_pTransformFilter->SetMediaType(PINDIR_INPUT, mt);
}

HRESULT CTransformInputPin::CheckStreaming() {
  if (!m_pTransformFilter->m_pOutput->IsConnected()) return VFW_E_NOT_CONNECTED;
  return CBaseInputPin::CheckStreaming();
}

// m_csReceive stays held through the transform and the delivery downstream, so samples pass one at
// a time and Stop can wait for the one in progress by taking the same lock.
HRESULT CTransformInputPin::Receive(IMediaSample* pSample) {
  CAutoLock lock(&m_pTransformFilter->m_csReceive);
  HRESULT hr = CBaseInputPin::Receive(pSample);
  if (hr != S_OK) return hr;
  return m_pTransformFilter->Receive(pSample);
}

HRESULT CTransformInputPin::EndOfStream() {
  // Sharing Receive's lock keeps the end of stream behind a sample still being transformed;
  // otherwise it could overtake that sample's output.
  CAutoLock lock(&m_pTransformFilter->m_csReceive);
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  return m_pTransformFilter->EndOfStream();
}

HRESULT CTransformInputPin::BeginFlush() {
  // Takes the filter lock, not m_csReceive: a Receive blocked downstream holds that one, and this
  // flush is what frees it, so waiting for it here could deadlock.
  CAutoLock lock(&m_pTransformFilter->m_csFilter);
  if (!IsConnected() || !m_pTransformFilter->m_pOutput->IsConnected()) return VFW_E_NOT_CONNECTED;
  // The input turns samples away before the flush travels downstream, so nothing new follows it.
  // EndFlush runs the other way round: downstream reopens first, then this pin.
  HRESULT hr = CBaseInputPin::BeginFlush();
  if (FAILED(hr)) return hr;
  return m_pTransformFilter->BeginFlush();
}

HRESULT CTransformInputPin::EndFlush() {
  CAutoLock lock(&m_pTransformFilter->m_csFilter);
  if (!IsConnected() || !m_pTransformFilter->m_pOutput->IsConnected()) return VFW_E_NOT_CONNECTED;
  HRESULT hr = m_pTransformFilter->EndFlush();
  if (FAILED(hr)) return hr;
  return CBaseInputPin::EndFlush();
}

HRESULT CTransformInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  CBasePin::NewSegment(tStart, tStop, dRate);
  return m_pTransformFilter->NewSegment(tStart, tStop, dRate);
}

// ---- CTransformOutputPin ------------------------------------------------------------------

CTransformOutputPin::CTransformOutputPin(const WCHAR* pObjectName, CTransformFilter* pFilter,
                                         HRESULT* phr, LPCWSTR pName)
    : CBaseOutputPin(pObjectName, pFilter, &pFilter->m_csFilter, phr, pName),
      m_pTransformFilter(pFilter) {}

HRESULT CTransformOutputPin::CheckConnect(IPin* pPin) {
  // Output types are derived from the input type, so the input must be connected first.
  // CheckMediaType and GetMediaType hold to the same rule: without an input one refuses the type
  // and the other lists none.
  if (!m_pTransformFilter->m_pInput->IsConnected()) return E_UNEXPECTED;
  HRESULT hr = m_pTransformFilter->CheckConnect(PINDIR_OUTPUT, pPin);
  if (FAILED(hr)) return hr;
  return CBaseOutputPin::CheckConnect(pPin);
}

HRESULT CTransformOutputPin::BreakConnect() {
  m_pTransformFilter->BreakConnect(PINDIR_OUTPUT);
  return CBaseOutputPin::BreakConnect();
}

HRESULT CTransformOutputPin::CompleteConnect(IPin* pReceivePin) {
  HRESULT hr = m_pTransformFilter->CompleteConnect(PINDIR_OUTPUT, pReceivePin);
  if (FAILED(hr)) return hr;
  return CBaseOutputPin::CompleteConnect(pReceivePin);
}

HRESULT CTransformOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) {
  return m_pTransformFilter->DecideBufferSize(pAlloc, pProp);
}

HRESULT CTransformOutputPin::CheckMediaType(const CMediaType* mtOut) {
  if (!m_pTransformFilter->m_pInput->IsConnected()) return E_INVALIDARG;
  return m_pTransformFilter->CheckTransform(&m_pTransformFilter->m_pInput->MediaType(), mtOut);
}

HRESULT CTransformOutputPin::SetMediaType(const CMediaType* pmt) {
  HRESULT hr = CBasePin::SetMediaType(pmt);
  if (FAILED(hr)) return hr;
  return m_pTransformFilter->SetMediaType(PINDIR_OUTPUT, pmt);
}

HRESULT CTransformOutputPin::GetMediaType(int iPosition, CMediaType* pMediaType) {
  if (!m_pTransformFilter->m_pInput->IsConnected()) return VFW_S_NO_MORE_ITEMS;
  return m_pTransformFilter->GetMediaType(iPosition, pMediaType);
}

// ---- CTransformFilter --------------------------------------------------------------------------

CTransformFilter::CTransformFilter(const WCHAR* pName, LPUNKNOWN pUnk, REFCLSID clsid)
    : CBaseFilter(pName, pUnk, &m_csFilter, clsid) {
  // Both pins take this filter's m_csFilter as their lock. The filter owns them, and its
  // destructor deletes them.
  HRESULT hr = S_OK;
  m_pInput = new CTransformInputPin(u"Transform input pin", this, &hr, u"XForm In");
  m_pOutput = new CTransformOutputPin(u"Transform output pin", this, &hr, u"XForm Out");
}

CTransformFilter::~CTransformFilter() {
  delete m_pInput;
  delete m_pOutput;
}

int CTransformFilter::GetPinCount() {
  return 2;
}

CBasePin* CTransformFilter::GetPin(int n) {
  if (n == 0) return m_pInput;
  if (n == 1) return m_pOutput;
  return nullptr;
}

// The ids are the fixed "In" and "Out", not the names given to the pins in the constructor; other
// ids go to the base class. The pin comes back with a reference that the caller must release.
HRESULT CTransformFilter::FindPin(LPCWSTR Id, IPin** ppPin) {
  if (Id == nullptr || ppPin == nullptr) return E_POINTER;
  std::u16string id(Id);
  if (id == u"In")
    return GetInterface(static_cast<IPin*>(m_pInput), reinterpret_cast<void**>(ppPin));
  if (id == u"Out")
    return GetInterface(static_cast<IPin*>(m_pOutput), reinterpret_cast<void**>(ppPin));
  return CBaseFilter::FindPin(Id, ppPin);
}

HRESULT CTransformFilter::Stop() {
  // The filter lock is taken before m_csReceive, here and in Pause. Code that runs under
  // m_csReceive, such as Transform, must not ask for the filter lock, or the two threads can block
  // each other.
  CAutoLock lock(m_pLock);
  if (m_State == State_Stopped) return NOERROR;
  // Pause calls StartStreaming only with both pins connected, so with one missing just the state
  // is reset.
  if (!m_pInput->IsConnected() || !m_pOutput->IsConnected()) {
    m_State = State_Stopped;
    m_bEOSDelivered = false;
    return NOERROR;
  }
  // Inactive input first: Receive refuses from now on, then wait for one in
  // progress before the output goes.
  m_pInput->Inactive();
  CAutoLock receive(&m_csReceive);
  m_pOutput->Inactive();
  HRESULT hr = StopStreaming();
  if (SUCCEEDED(hr)) {
    m_State = State_Stopped;
    m_bEOSDelivered = false;
  }
  return hr;
}

HRESULT CTransformFilter::Pause() {
  CAutoLock lock(m_pLock);
  HRESULT hr = NOERROR;
  if (m_State == State_Stopped) {
    // A new run; no sample flows while stopped, so the wait is none.
    CAutoLock receive(&m_csReceive);
    m_bSampleSkipped = false;
  }
  if (m_State == State_Paused) {
  } else if (!m_pInput->IsConnected()) {
    // Without an input no end of stream will ever arrive, so the filter sends one itself to keep a
    // renderer downstream from waiting for it. m_bEOSDelivered limits this to once until Stop
    // clears it.
    if (m_pOutput->IsConnected() && !m_bEOSDelivered) {
      m_pOutput->DeliverEndOfStream();
      m_bEOSDelivered = true;
    }
    m_State = State_Paused;
  } else if (!m_pOutput->IsConnected()) {
    m_State = State_Paused;
  } else {
    // StartStreaming has to come before CBaseFilter::Pause, which activates the pins and so lets
    // samples in. Coming back from running skips it, as streaming has already started.
    if (m_State == State_Stopped) {
      CAutoLock receive(&m_csReceive);
      hr = StartStreaming();
    }
    if (SUCCEEDED(hr)) {
      hr = CBaseFilter::Pause();
      // The state is still stopped when the base could not pause, so the StartStreaming above is
      // undone here.
      if (FAILED(hr) && m_State == State_Stopped) {
        CAutoLock receive(&m_csReceive);
        StopStreaming();
      }
    }
  }
  return hr;
}

// A filter that keeps the default Receive must override this, or its samples end in E_UNEXPECTED.
HRESULT CTransformFilter::Transform(IMediaSample*, IMediaSample*) {
  return E_UNEXPECTED;
}

HRESULT CTransformFilter::InitializeOutputSample(IMediaSample* pSample, IMediaSample** ppOut) {
  DWORD flags = 0;
  if (m_bSampleSkipped) flags |= AM_GBF_PREVFRAMESKIPPED;
  if (pSample->IsSyncPoint() != S_OK) flags |= AM_GBF_NOTASYNCPOINT;
  REFERENCE_TIME start = 0, end = 0;
  // S_OK means both times are known, another success code means only the start is, and a failure
  // means the sample has no time. The tests below tell the three apart, so S_OK and SUCCEEDED are
  // not interchangeable here.
  HRESULT timed = pSample->GetTime(&start, &end);
  HRESULT hr = m_pOutput->GetDeliveryBuffer(ppOut, SUCCEEDED(timed) ? &start : nullptr,
                                            SUCCEEDED(timed) ? &end : nullptr, flags);
  if (FAILED(hr)) return hr;
  IMediaSample* out = *ppOut;
  if (timed == S_OK)
    out->SetTime(&start, &end);
  else if (SUCCEEDED(timed))
    out->SetTime(&start, nullptr);
  out->SetSyncPoint(pSample->IsSyncPoint() == S_OK);
  out->SetPreroll(pSample->IsPreroll() == S_OK);
  // A dropped sample leaves a gap, so the next output is marked even when its input is not. If
  // Transform returns S_FALSE for frame 2, frame 3 goes out as a discontinuity; its delivery then
  // clears the flag for frame 4.
  out->SetDiscontinuity(m_bSampleSkipped || pSample->IsDiscontinuity() == S_OK);
  LONGLONG mstart, mend;
  if (pSample->GetMediaTime(&mstart, &mend) == S_OK) out->SetMediaTime(&mstart, &mend);
  return S_OK;
}

HRESULT CTransformFilter::Receive(IMediaSample* pSample) {
  ComPtr<IMediaSample> out;
  HRESULT hr = InitializeOutputSample(pSample, out.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  hr = Transform(pSample, out.Get());
  if (hr == S_OK) {
    hr = m_pOutput->Deliver(out.Get());
    m_bSampleSkipped = false;
  } else if (hr == S_FALSE) {
    // S_FALSE from Transform drops the sample: the ComPtr releases the buffer undelivered, and
    // upstream gets S_OK so that it keeps sending.
    m_bSampleSkipped = true;
    hr = S_OK;
  }
  return hr;
}

HRESULT CTransformFilter::EndOfStream() {
  return m_pOutput->DeliverEndOfStream();
}

HRESULT CTransformFilter::BeginFlush() {
  return m_pOutput->DeliverBeginFlush();
}

HRESULT CTransformFilter::EndFlush() {
  return m_pOutput->DeliverEndFlush();
}

HRESULT CTransformFilter::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  return m_pOutput->DeliverNewSegment(tStart, tStop, dRate);
}
