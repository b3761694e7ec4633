// CSource and CSourceStream: output pins with a worker thread.
#include <chrono>
#include <cstring>

#include "dshow/streams.h"
#include "win32/com_ptr.h"

// ---- CSource ----------------------------------------------------------------------------

CSource::CSource(const WCHAR* pName, LPUNKNOWN lpunk, CLSID clsid, HRESULT*)
    : CSource(pName, lpunk, clsid) {}

CSource::CSource(const WCHAR* pName, LPUNKNOWN lpunk, CLSID clsid)
    : CBaseFilter(pName, lpunk, &m_cStateLock, clsid) {}

CSource::~CSource() {
  // Each pin takes itself out of the table as it goes.
  while (m_iPins > 0) delete m_paStreams[m_iPins - 1];
  delete[] m_paStreams;
}

int CSource::GetPinCount() {
  CAutoLock lock(&m_cStateLock);
  return m_iPins;
}

CBasePin* CSource::GetPin(int n) {
  CAutoLock lock(&m_cStateLock);
  return n >= 0 && n < m_iPins ? m_paStreams[n] : nullptr;
}

HRESULT CSource::AddPin(CSourceStream* pStream) {
  CAutoLock lock(&m_cStateLock);
  // The larger table is complete before the old one is freed, so a failed allocation leaves the
  // pins as they were.
  auto** grown = new (std::nothrow) CSourceStream*[size_t(m_iPins) + 1];
  if (grown == nullptr) return E_OUTOFMEMORY;
  for (int i = 0; i < m_iPins; ++i) grown[i] = m_paStreams[i];
  grown[m_iPins] = pStream;
  delete[] m_paStreams;
  m_paStreams = grown;
  ++m_iPins;
  return S_OK;
}

HRESULT CSource::RemovePin(CSourceStream* pStream) {
  CAutoLock lock(&m_cStateLock);
  for (int i = 0; i < m_iPins; ++i) {
    if (m_paStreams[i] != pStream) continue;
    // Closes the gap, so the remaining pins keep their order but later ones move down one
    // position.
    for (int j = i; j + 1 < m_iPins; ++j) m_paStreams[j] = m_paStreams[j + 1];
    --m_iPins;
    return S_OK;
  }
  return S_FALSE;
}

HRESULT CSource::FindPin(LPCWSTR Id, IPin** ppPin) {
  if (Id == nullptr || ppPin == nullptr) return E_POINTER;
  // The pin's id is its name, or its position counted from 1.
  HRESULT hr = CBaseFilter::FindPin(Id, ppPin);
  if (SUCCEEDED(hr)) return hr;
  int n = 0;
  for (const WCHAR* p = Id; *p != 0; ++p) {
    // The bound is tested before another digit is added, so n stays at or below 1000 * 10 + 9 and
    // cannot overflow. "2" leads to GetPin(1), and an empty Id to GetPin(-1), which finds nothing.
    if (*p < u'0' || *p > u'9' || n > 1000) return VFW_E_NOT_FOUND;
    n = n * 10 + (*p - u'0');
  }
  CBasePin* pin = GetPin(n - 1);
  if (pin == nullptr) return VFW_E_NOT_FOUND;
  return GetInterface(static_cast<IPin*>(pin), reinterpret_cast<void**>(ppPin));
}

// ---- CSourceStream ---------------------------------------------------------------------------

CSourceStream::CSourceStream(const WCHAR* pObjectName, HRESULT* phr, CSource* pms, LPCWSTR pName)
    : CBaseOutputPin(pObjectName, pms, pms->pStateLock(), phr, pName), m_pFilter(pms) {
  HRESULT hr = pms->AddPin(this);
  if (phr != nullptr && FAILED(hr)) *phr = hr;
}

CSourceStream::~CSourceStream() {
  if (ThreadExists()) {
    // The stop must come first: a streaming worker answers CMD_EXIT with E_UNEXPECTED and carries
    // on, and Close would then wait forever.
    CallWorker(CMD_STOP);
    CallWorker(CMD_EXIT);
    Close();
  }
  m_pFilter->RemovePin(this);
}

HRESULT CSourceStream::QueryId(LPWSTR* Id) {
  return CBasePin::QueryId(Id);
}

HRESULT CSourceStream::CheckMediaType(const CMediaType* pMediaType) {
  CAutoLock lock(m_pFilter->pStateLock());
  CMediaType mt;
  if (FAILED(GetMediaType(&mt))) return E_FAIL;
  // The pin accepts exactly the one type it offers, as judged by CMediaType's comparison.
  return mt == *pMediaType ? S_OK : E_FAIL;
}

HRESULT CSourceStream::GetMediaType(int iPosition, CMediaType* pMediaType) {
  CAutoLock lock(m_pFilter->pStateLock());
  if (iPosition < 0) return E_INVALIDARG;
  if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
  return GetMediaType(pMediaType);
}

HRESULT CSourceStream::GetMediaType(CMediaType*) {
  return E_UNEXPECTED;
}

HRESULT CSourceStream::Active() {
  CAutoLock lock(m_pFilter->pStateLock());
  if (m_pFilter->IsActive()) return S_FALSE;
  if (!IsConnected()) return NOERROR;
  HRESULT hr = CBaseOutputPin::Active();
  if (FAILED(hr)) return hr;
  // The order follows ThreadProc, which refuses commands until CMD_INIT arrives and starts
  // streaming on CMD_PAUSE.
  hr = Create();
  if (FAILED(hr)) return hr;
  hr = Init();
  if (FAILED(hr)) return hr;
  return Pause();
}

HRESULT CSourceStream::Inactive() {
  // The state lock stays held while this waits for the worker, so code running on the worker must
  // not wait for that lock, or neither side could go on.
  CAutoLock lock(m_pFilter->pStateLock());
  if (!IsConnected()) return NOERROR;
  // Decommit first: a worker waiting for a sample of this allocator returns.
  HRESULT hr = CBaseOutputPin::Inactive();
  if (FAILED(hr)) return hr;
  if (ThreadExists()) {
    hr = Stop();
    if (FAILED(hr)) return hr;
    hr = Exit();
    if (FAILED(hr)) return hr;
    Close();
  }
  return NOERROR;
}

HRESULT CSourceStream::Create() {
  if (ThreadExists()) return E_UNEXPECTED;
  {
    tv::MutexLock lock(m_cmdMutex);
    // Clears what an earlier worker left behind before the new one can look at it.
    m_hasRequest = m_hasReply = false;
  }
  try {
    m_thread = std::thread([this] { ThreadProc(); });
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void CSourceStream::Close() {
  if (m_thread.joinable()) m_thread.join();
}

// Hands over one command and blocks until Reply. m_callMutex admits one caller at a time, so a
// reply cannot reach the wrong one, and the wait frees m_cmdMutex for the worker. Called on the
// worker itself, it would wait for its own reply forever.
HRESULT CSourceStream::CallWorker(Command com) {
  tv::MutexLock call(m_callMutex);
  if (!ThreadExists()) return E_FAIL;
  tv::MutexLock lock(m_cmdMutex);
  m_request = com;
  m_hasRequest = true;
  m_hasReply = false;
  m_cmdCv.notify_all();
  m_cmdCv.wait(lock.Native(), [this]() TV_REQUIRES(m_cmdMutex) { return m_hasReply; });
  m_hasReply = false;
  return m_reply;
}

BOOL CSourceStream::CheckRequest(Command* pCom) {
  tv::MutexLock lock(m_cmdMutex);
  if (!m_hasRequest) return FALSE;
  if (pCom != nullptr) *pCom = m_request;
  return TRUE;
}

// The request stays pending until Reply clears it, so without a Reply the next call returns the
// same command at once.
CSourceStream::Command CSourceStream::GetRequest() {
  tv::MutexLock lock(m_cmdMutex);
  m_cmdCv.wait(lock.Native(), [this]() TV_REQUIRES(m_cmdMutex) { return m_hasRequest; });
  return m_request;
}

void CSourceStream::Reply(HRESULT hr) {
  tv::MutexLock lock(m_cmdMutex);
  m_hasRequest = false;
  m_reply = hr;
  m_hasReply = true;
  m_cmdCv.notify_all();
}

DWORD CSourceStream::ThreadProc() {
  while (GetRequest() != CMD_INIT) Reply(E_UNEXPECTED);
  HRESULT hr = OnThreadCreate();
  if (FAILED(hr)) {
    OnThreadDestroy();
    Reply(hr);
    return 1;
  }
  Reply(NOERROR);
  Command cmd;
  do {
    cmd = GetRequest();
    switch (cmd) {
      case CMD_EXIT:
      case CMD_STOP:
        Reply(NOERROR);
        break;
      case CMD_RUN:
      case CMD_PAUSE:
        // The reply goes out first, because DoBufferProcessing returns only when streaming ends
        // and the caller would be blocked until then.
        Reply(NOERROR);
        DoBufferProcessing();
        break;
      default:
        Reply(E_NOTIMPL);
        break;
    }
  } while (cmd != CMD_EXIT);
  OnThreadDestroy();
  return 0;
}

HRESULT CSourceStream::DoBufferProcessing() {
  Command com = CMD_INIT;
  OnThreadStartPlay();
  do {
    while (!CheckRequest(&com)) {
      HRESULT result = S_OK;
      if (!StreamStep(&result)) return result;
    }
    if (com == CMD_RUN || com == CMD_PAUSE)
      Reply(NOERROR);
    else if (com != CMD_STOP)
      Reply(E_UNEXPECTED);
  } while (com != CMD_STOP);
  // CMD_STOP is still unanswered at this point. ThreadProc fetches it again and replies, so the
  // caller resumes only after streaming has ended.
  return S_FALSE;
}

bool CSourceStream::StreamStep(HRESULT* result) {
  ComPtr<IMediaSample> sample;
  HRESULT hr = GetDeliveryBuffer(sample.ReleaseAndGetAddressOf(), nullptr, nullptr, 0);
  if (FAILED(hr)) {
    // Decommitted: a stop is on its way.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Going on lets the loop check for requests and see the stop; the short sleep keeps it from
    // spinning until then.
    return true;
  }
  hr = FillBuffer(sample.Get());
  if (hr == S_OK) {
    hr = Deliver(sample.Get());
    sample.Reset();
    if (hr == S_OK) return true;
    OnDeliveryRefused(hr);  // downstream refused: stop pushing
    *result = S_OK;
    return false;
  }
  sample.Reset();
  DeliverEndOfStream();
  // S_FALSE from FillBuffer is the normal end of the data and becomes S_OK. Other codes are also
  // reported as EC_ERRORABORT, after the end of stream went downstream.
  if (hr != S_FALSE) m_pFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
  *result = hr == S_FALSE ? S_OK : hr;
  return false;
}
