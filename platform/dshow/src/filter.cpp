// CBaseFilter and the pin bases.
#include <cstring>

#include "dshow/streams.h"
#include "enum.h"

using tv::dshow::SnapshotEnum;
// A pin's types, taken when the enumerator is made.
using CEnumMediaTypes = SnapshotEnum<IEnumMediaTypes, AM_MEDIA_TYPE, CMediaType>;

namespace {

// A new CMemAllocator's IMemAllocator, or null with the reason in *hr.
ComPtr<IMemAllocator> NewMemAllocator(HRESULT* hr) {
  ComPtr<IMemAllocator> out;
  *hr = S_OK;
  CUnknown* alloc = CMemAllocator::CreateInstance(nullptr, hr);
  // A null object is reported as out of memory, whatever CreateInstance left in *hr, so a caller
  // that tests only the pointer still has a failure code to return.
  if (alloc == nullptr) {
    *hr = E_OUTOFMEMORY;
    return out;
  }
  // Created without a reference: the query takes the one that keeps it.
  alloc->NonDelegatingAddRef();
  *hr = alloc->NonDelegatingQueryInterface(IID_IMemAllocator, out.ReleaseAndGetVoidAddressOf());
  // Balances the AddRef above. After a successful query the count goes from 2 to 1, the one held
  // by out; after a failed query it drops from 1 to 0 and the allocator deletes itself.
  alloc->NonDelegatingRelease();
  if (FAILED(*hr)) out.Reset();
  return out;
}

// Copies at most cap - 1 characters and then terminates, so a long name is cut rather than
// refused: with cap 128 and a 200-character name, n is 127 and dst[127] is the terminator. cap
// must be at least 1, because cap - 1 is unsigned and would wrap at 0.
void CopyName(WCHAR* dst, size_t cap, const std::u16string& src) {
  size_t n = src.size() < cap - 1 ? src.size() : cap - 1;
  memcpy(dst, src.data(), n * sizeof(WCHAR));
  dst[n] = 0;
}

}  // namespace

// ---- CBaseFilter ------------------------------------------------------------------------

CBaseFilter::CBaseFilter(const WCHAR* pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid)
    : CUnknown(pName, pUnk),
      m_clsid(clsid),
      m_pLock(pLock),
      m_objectName(pName != nullptr ? pName : u"") {}

CBaseFilter::~CBaseFilter() = default;

// IPersist and IMediaFilter are bases of IBaseFilter, so one pointer serves all three ids. Other
// ids, IUnknown included, are left to CUnknown.
HRESULT CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IBaseFilter || riid == IID_IMediaFilter || riid == IID_IPersist)
    return GetInterface(static_cast<IBaseFilter*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CBaseFilter::GetClassID(CLSID* pClsID) {
  if (pClsID == nullptr) return E_POINTER;
  *pClsID = m_clsid;
  return S_OK;
}

// Deactivates the connected pins and carries on past a failure, so one failing pin does not keep
// the others active. The filter ends up stopped either way, and the first failure is the one
// returned.
HRESULT CBaseFilter::Stop() {
  CAutoLock lock(m_pLock);
  HRESULT result = S_OK;
  if (m_State != State_Stopped) {
    for (int i = 0; i < GetPinCount(); ++i) {
      CBasePin* pin = GetPin(i);
      if (pin == nullptr || !pin->IsConnected()) continue;
      HRESULT hr = pin->Inactive();
      if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
  }
  m_State = State_Stopped;
  return result;
}

// Only the step out of the stopped state activates pins; pausing a running filter just changes
// m_State, as its pins are active already. m_State is written last, so a pin's Active still sees
// the filter as stopped.
HRESULT CBaseFilter::Pause() {
  CAutoLock lock(m_pLock);
  if (m_State == State_Stopped) {
    int n = GetPinCount();
    for (int i = 0; i < n; ++i) {
      CBasePin* pin = GetPin(i);
      if (pin == nullptr || !pin->IsConnected()) continue;
      HRESULT hr = pin->Active();
      // Only pins 0 to i - 1 are deactivated here: if pin 2 fails, pins 0 and 1 get Inactive. The
      // pin that failed gets no such call, so its Active has to clean up after itself.
      if (FAILED(hr)) {
        // The filter stays stopped: undo what the pins before it started.
        for (int j = 0; j < i; ++j) {
          CBasePin* done = GetPin(j);
          if (done != nullptr && done->IsConnected()) done->Inactive();
        }
        return hr;
      }
    }
  }
  m_State = State_Paused;
  return S_OK;
}

// Goes through Pause when stopped, so connected pins get Active before Run. Pause takes m_pLock
// again on the same thread, which a critical section allows.
HRESULT CBaseFilter::Run(REFERENCE_TIME tStart) {
  CAutoLock lock(m_pLock);
  m_tStart = tStart;
  if (m_State == State_Stopped) {
    HRESULT hr = Pause();
    if (FAILED(hr)) return hr;
  }
  if (m_State != State_Running) {
    for (int i = 0; i < GetPinCount(); ++i) {
      CBasePin* pin = GetPin(i);
      if (pin == nullptr || !pin->IsConnected()) continue;
      HRESULT hr = pin->Run(tStart);
      // m_State stays at paused with the pins still active, and pins that already got Run are not
      // undone. The caller has to stop the filter, as FilterGraph::Run does through StopAll.
      if (FAILED(hr)) return hr;
    }
  }
  m_State = State_Running;
  return S_OK;
}

// The timeout is ignored: Stop, Pause and Run finish their change under this same lock, so there
// is no intermediate state to wait for.
HRESULT CBaseFilter::GetState(DWORD, FILTER_STATE* State) {
  if (State == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  *State = m_State;
  return S_OK;
}

HRESULT CBaseFilter::SetSyncSource(IReferenceClock*) {
  return S_OK;  // no reference clock: samples flow as they are delivered
}

// Succeeds with a null clock, which matches SetSyncSource: that accepts a clock and does not keep
// it.
HRESULT CBaseFilter::GetSyncSource(IReferenceClock** pClock) {
  if (pClock == nullptr) return E_POINTER;
  *pClock = nullptr;
  return S_OK;
}

HRESULT CBaseFilter::EnumPins(IEnumPins** ppEnum) {
  if (ppEnum == nullptr) return E_POINTER;
  // The list is gathered under the lock and the enumerator made after it is released, so pins
  // added later do not show up in it. Null results of GetPin are left out.
  std::vector<IPin*> pins;
  {
    CAutoLock lock(m_pLock);
    for (int i = 0; i < GetPinCount(); ++i)
      if (CBasePin* p = GetPin(i)) pins.push_back(static_cast<IPin*>(p));
  }
  *ppEnum = new (std::nothrow) SnapshotEnum<IEnumPins, IPin>(std::move(pins));
  return *ppEnum != nullptr ? S_OK : E_OUTOFMEMORY;
}

// The comparison with Name() is exact, case included, and the lowest index wins if two pins share
// a name. GetInterface adds the reference that the caller must release.
HRESULT CBaseFilter::FindPin(LPCWSTR Id, IPin** ppPin) {
  if (Id == nullptr || ppPin == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  for (int i = 0; i < GetPinCount(); ++i) {
    CBasePin* p = GetPin(i);
    if (p != nullptr && std::u16string(p->Name()) == Id)
      return GetInterface(static_cast<IPin*>(p), reinterpret_cast<void**>(ppPin));
  }
  *ppPin = nullptr;
  return VFW_E_NOT_FOUND;
}

HRESULT CBaseFilter::QueryFilterInfo(FILTER_INFO* pInfo) {
  if (pInfo == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  // Outside a graph the filter reports the name it was constructed with; inside one, the name the
  // graph gave it, which may carry a number to make it unique.
  CopyName(pInfo->achName, MAX_FILTER_NAME, m_pGraph == nullptr ? m_objectName : m_name);
  pInfo->pGraph = m_pGraph;
  // The caller gets a counted pointer and releases it when it is not null.
  if (m_pGraph != nullptr) m_pGraph->AddRef();
  return S_OK;
}

// The graph calls this with null when the filter leaves. m_pGraph and m_pSink are plain pointers,
// so that call has to come before the graph goes away; ~FilterGraph sees to it through
// RemoveFilter.
HRESULT CBaseFilter::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) {
  CAutoLock lock(m_pLock);
  m_pGraph = pGraph;
  // Cleared before the new graph is asked, so after leaving a graph, or joining one without
  // IMediaEventSink, NotifyEvent returns E_NOTIMPL instead of calling the former graph.
  m_pSink = nullptr;
  if (pGraph != nullptr) {
    // Not kept referenced: the graph holds this filter, a reference back would
    // keep both alive.
    ComPtr<IMediaEventSink> sink;
    if (SUCCEEDED(pGraph->QueryInterface(IID_IMediaEventSink, sink.ReleaseAndGetVoidAddressOf())))
      m_pSink = sink.Get();
  }
  m_name = pName != nullptr ? pName : u"";
  return S_OK;
}

HRESULT CBaseFilter::QueryVendorInfo(LPWSTR* pVendorInfo) {
  if (pVendorInfo != nullptr) *pVendorInfo = nullptr;
  return E_NOTIMPL;
}

BOOL CBaseFilter::IsActive() {
  return m_State != State_Stopped;
}

BOOL CBaseFilter::IsStopped() {
  return m_State == State_Stopped;
}

HRESULT CBaseFilter::NotifyEvent(long EventCode, LONG_PTR p1, LONG_PTR p2) {
  IMediaEventSink* sink = m_pSink;
  if (sink == nullptr) return E_NOTIMPL;
  // A completion names the filter that completed.
  if (EventCode == EC_COMPLETE && p2 == 0)
    p2 = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this));
  return sink->Notify(EventCode, p1, p2);
}

// ---- CBasePin ----------------------------------------------------------------------------

CBasePin::CBasePin(const WCHAR* pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT*,
                   LPCWSTR pName, PIN_DIRECTION dir)
    : CUnknown(pObjectName, nullptr),
      m_pName(pName != nullptr ? pName : u""),
      m_dir(dir),
      m_pLock(pLock),
      m_pFilter(pFilter) {}

CBasePin::~CBasePin() = default;

// References to a pin are counted on its filter, so holding a pin keeps the whole filter alive.
// The filter has to own its pins, and no pin may outlive it.
ULONG CBasePin::AddRef() {
  return m_pFilter->AddRef();
}

ULONG CBasePin::Release() {
  return m_pFilter->Release();
}

// The non-delegating pair is redirected too, so that references taken by this path also land on
// the filter and not on a count of the pin's own.
ULONG CBasePin::NonDelegatingAddRef() {
  return m_pFilter->AddRef();
}

ULONG CBasePin::NonDelegatingRelease() {
  return m_pFilter->Release();
}

HRESULT CBasePin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IPin) return GetInterface(static_cast<IPin*>(this), ppv);
  if (riid == IID_IQualityControl) return GetInterface(static_cast<IQualityControl*>(this), ppv);
  // The IPin base also answers for IUnknown, which gives the pin one fixed identity to compare,
  // distinct from the filter's.
  if (riid == IID_IUnknown) return GetInterface(static_cast<IPin*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Starts a connection from this side. A null pmt goes on as a default-constructed CMediaType, not
// as null. Both this pin's filter and, through ReceiveConnection, a CBasePin peer's filter must be
// stopped.
HRESULT CBasePin::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) {
  if (pReceivePin == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (m_Connected != nullptr) return VFW_E_ALREADY_CONNECTED;
  if (!m_pFilter->IsStopped()) return VFW_E_NOT_STOPPED;
  CMediaType mt;
  if (pmt != nullptr) mt = *pmt;
  HRESULT hr = AgreeMediaType(pReceivePin, &mt);
  if (FAILED(hr)) {
    // Partial connections are undone, whatever the pins did.
    BreakConnect();
  }
  return hr;
}

// A fully specified type is tried once, with no fallback. Otherwise both pins' lists are searched,
// and a pin that cannot enumerate is skipped. A more telling code outlives a later empty round: if
// round 0 ends with VFW_E_NO_ALLOCATOR and round 1 finds nothing, the result is
// VFW_E_NO_ALLOCATOR.
HRESULT CBasePin::AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt) {
  if (pmt != nullptr && !pmt->IsPartiallySpecified()) return AttemptConnection(pReceivePin, pmt);
  HRESULT last = VFW_E_NO_ACCEPTABLE_TYPES;
  // The receiving pin's preferred types first, then this pin's.
  for (int round = 0; round < 2; ++round) {
    ComPtr<IEnumMediaTypes> types;
    IPin* owner = round == 0 ? pReceivePin : static_cast<IPin*>(this);
    if (FAILED(owner->EnumMediaTypes(types.ReleaseAndGetAddressOf())) || !types) continue;
    HRESULT hr = TryMediaTypes(pReceivePin, pmt, types.Get());
    if (SUCCEEDED(hr)) return hr;
    if (hr != VFW_E_NO_ACCEPTABLE_TYPES) last = hr;
  }
  return last;
}

HRESULT CBasePin::TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum) {
  HRESULT last = VFW_E_NO_ACCEPTABLE_TYPES;
  for (;;) {
    AM_MEDIA_TYPE* amt = nullptr;
    ULONG got = 0;
    if (pEnum->Next(1, &amt, &got) != S_OK || got == 0) break;
    CMediaType candidate(*amt);
    // candidate has its own copy, format block included, so the enumerator's block is freed here,
    // before the continue and return below could skip it.
    DeleteMediaType(amt);
    if (pmt != nullptr && !candidate.MatchesPartial(pmt)) continue;
    HRESULT hr = AttemptConnection(pReceivePin, &candidate);
    if (SUCCEEDED(hr)) return hr;
    // These three codes only say that this type did not suit. Another code is kept as the better
    // reason, the latest one winning, and the search goes on in both cases.
    if (hr != E_FAIL && hr != E_INVALIDARG && hr != VFW_E_TYPE_NOT_ACCEPTED) last = hr;
  }
  return last;
}

// One complete try with one type. CheckConnect has to come first, because an output pin fetches
// the peer's IMemInputPin there and CompleteConnect needs it to settle the allocator. The peer's
// ReceiveConnection runs before CompleteConnect, so the peer is already connected when allocators
// are discussed.
HRESULT CBasePin::AttemptConnection(IPin* pReceivePin, const CMediaType* pmt) {
  HRESULT hr = CheckConnect(pReceivePin);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  hr = CheckMediaType(pmt);
  // Anything but S_OK is a refusal. S_FALSE would pass a SUCCEEDED test in the callers, so it is
  // turned into a failure code.
  if (hr != S_OK) {
    BreakConnect();
    return SUCCEEDED(hr) ? VFW_E_TYPE_NOT_ACCEPTED : hr;
  }
  m_Connected = ComPtr<IPin>(pReceivePin);
  hr = SetMediaType(pmt);
  if (SUCCEEDED(hr)) hr = pReceivePin->ReceiveConnection(static_cast<IPin*>(this), pmt);
  if (SUCCEEDED(hr)) {
    hr = CompleteConnect(pReceivePin);
    if (SUCCEEDED(hr)) return S_OK;
    // The peer accepted in ReceiveConnection and now refers to this pin, so it has to be told;
    // DisconnectInternal clears this side only.
    pReceivePin->Disconnect();
  }
  DisconnectInternal();
  return FAILED(hr) ? hr : VFW_E_TYPE_NOT_ACCEPTED;
}

// BreakConnect runs while m_Connected is still set, so an override can still reach the peer. No
// lock is taken here: Connect, ReceiveConnection and Disconnect already hold m_pLock.
void CBasePin::DisconnectInternal() {
  BreakConnect();
  m_Connected.Reset();
}

// The peer's half of AttemptConnection, with the checks in the same order. On failure it undoes
// its own side and leaves the connector to react to the returned code.
HRESULT CBasePin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) {
  if (pConnector == nullptr || pmt == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (m_Connected != nullptr) return VFW_E_ALREADY_CONNECTED;
  if (!m_pFilter->IsStopped()) return VFW_E_NOT_STOPPED;
  HRESULT hr = CheckConnect(pConnector);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  CMediaType mt(*pmt);
  hr = CheckMediaType(&mt);
  if (hr != S_OK) {
    BreakConnect();
    return SUCCEEDED(hr) ? VFW_E_TYPE_NOT_ACCEPTED : hr;
  }
  m_Connected = ComPtr<IPin>(pConnector);
  hr = SetMediaType(&mt);
  if (SUCCEEDED(hr)) hr = CompleteConnect(pConnector);
  if (FAILED(hr)) {
    DisconnectInternal();
    return hr;
  }
  return S_OK;
}

// Clears this pin only; the peer keeps its connection until it gets the same call, which is why
// the graph calls both ends when it removes a filter. S_FALSE is a success code, so a repeated
// call does not count as a failure.
HRESULT CBasePin::Disconnect() {
  CAutoLock lock(m_pLock);
  if (!m_pFilter->IsStopped()) return VFW_E_NOT_STOPPED;
  if (m_Connected == nullptr) return S_FALSE;
  DisconnectInternal();
  return S_OK;
}

HRESULT CBasePin::ConnectedTo(IPin** pPin) {
  if (pPin == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  m_Connected.CopyTo(pPin);
  return m_Connected ? S_OK : VFW_E_NOT_CONNECTED;
}

HRESULT CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* pmt) {
  if (pmt == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (m_Connected == nullptr) {
    // Zeroed so that a caller who frees the type without looking at the result finds null pointers
    // in it.
    memset(pmt, 0, sizeof *pmt);
    return VFW_E_NOT_CONNECTED;
  }
  // CopyMediaType allocates a separate format block, which the caller has to free.
  return CopyMediaType(pmt, &m_mt);
}

HRESULT CBasePin::QueryPinInfo(PIN_INFO* pInfo) {
  if (pInfo == nullptr) return E_POINTER;
  pInfo->pFilter = m_pFilter;
  if (m_pFilter != nullptr) m_pFilter->AddRef();
  pInfo->dir = m_dir;
  CopyName(pInfo->achName, MAX_PIN_NAME, m_pName);
  return S_OK;
}

HRESULT CBasePin::QueryDirection(PIN_DIRECTION* pPinDir) {
  if (pPinDir == nullptr) return E_POINTER;
  *pPinDir = m_dir;
  return S_OK;
}

// The string belongs to the caller, who frees it with CoTaskMemFree. The + 1 is for the
// terminator: a three-character name takes 4 * 2 = 8 bytes.
HRESULT CBasePin::QueryId(LPWSTR* Id) {
  if (Id == nullptr) return E_POINTER;
  *Id = static_cast<LPWSTR>(CoTaskMemAlloc((m_pName.size() + 1) * sizeof(WCHAR)));
  if (*Id == nullptr) return E_OUTOFMEMORY;
  memcpy(*Id, m_pName.c_str(), (m_pName.size() + 1) * sizeof(WCHAR));
  return S_OK;
}

HRESULT CBasePin::QueryAccept(const AM_MEDIA_TYPE* pmt) {
  if (pmt == nullptr) return E_POINTER;
  CMediaType mt(*pmt);
  HRESULT hr = CheckMediaType(&mt);
  // A refused type is an answer and not an error, so a failure of CheckMediaType becomes S_FALSE.
  return FAILED(hr) ? S_FALSE : hr;
}

HRESULT CBasePin::EnumMediaTypes(IEnumMediaTypes** ppEnum) {
  if (ppEnum == nullptr) return E_POINTER;
  std::vector<CMediaType> types;
  {
    CAutoLock lock(m_pLock);
    // Asks for index 0, 1, 2 and so on until the answer is not S_OK, so an override of
    // GetMediaType must end its list that way or the loop never finishes. The base version fails
    // at index 0 and gives an empty list, which TryMediaTypes reports as no acceptable type.
    for (int i = 0;; ++i) {
      CMediaType mt;
      if (GetMediaType(i, &mt) != S_OK) break;
      types.push_back(mt);
    }
  }
  *ppEnum = new (std::nothrow) CEnumMediaTypes(std::move(types));
  return *ppEnum != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT CBasePin::QueryInternalConnections(IPin**, ULONG*) {
  return E_NOTIMPL;
}

HRESULT CBasePin::EndOfStream() {
  return S_OK;
}

// Only records the segment. A filter that passes data on has to forward it itself, with
// DeliverNewSegment on its output pins.
HRESULT CBasePin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  m_tStart = tStart;
  m_tStop = tStop;
  m_dRate = dRate;
  return S_OK;
}

HRESULT CBasePin::Notify(IBaseFilter*, Quality) {
  return E_NOTIMPL;
}

HRESULT CBasePin::SetSink(IQualityControl*) {
  return S_OK;
}

HRESULT CBasePin::SetMediaType(const CMediaType* pmt) {
  return m_mt.Set(*pmt);
}

// Refuses two pins of the same direction. other has no initial value, so it is read only after
// QueryDirection has succeeded.
HRESULT CBasePin::CheckConnect(IPin* pPin) {
  PIN_DIRECTION other;
  HRESULT hr = pPin->QueryDirection(&other);
  if (FAILED(hr)) return hr;
  return other == m_dir ? VFW_E_INVALID_DIRECTION : S_OK;
}

HRESULT CBasePin::GetMediaType(int, CMediaType*) {
  return E_UNEXPECTED;
}

// ---- CBaseOutputPin ------------------------------------------------------------------------

CBaseOutputPin::CBaseOutputPin(const WCHAR* pObjectName, CBaseFilter* pFilter, CCritSec* pLock,
                               HRESULT* phr, LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_OUTPUT) {}

CBaseOutputPin::~CBaseOutputPin() = default;

// Besides the direction, the peer must offer IMemInputPin. It is stored here for DecideAllocator
// and Deliver, so a failed try must run BreakConnect to let it go, even if nothing after this
// check was reached.
HRESULT CBaseOutputPin::CheckConnect(IPin* pPin) {
  HRESULT hr = CBasePin::CheckConnect(pPin);
  if (FAILED(hr)) return hr;
  hr = pPin->QueryInterface(IID_IMemInputPin, m_pInputPin.ReleaseAndGetVoidAddressOf());
  return FAILED(hr) ? E_NOINTERFACE : S_OK;
}

// Can run twice for one failed try, in AttemptConnection and again in Connect, so it has to cope
// with pointers that are already empty.
HRESULT CBaseOutputPin::BreakConnect() {
  if (m_pAllocator) m_pAllocator->Decommit();
  m_pAllocator.Reset();
  m_pInputPin.Reset();
  return S_OK;
}

HRESULT CBaseOutputPin::CompleteConnect(IPin*) {
  return DecideAllocator(m_pInputPin.Get(), m_pAllocator.ReleaseAndGetAddressOf());
}

HRESULT CBaseOutputPin::InitAllocator(IMemAllocator** ppAlloc) {
  HRESULT hr = S_OK;
  ComPtr<IMemAllocator> alloc = NewMemAllocator(&hr);
  if (!alloc) return hr;
  *ppAlloc = alloc.Detach();
  return S_OK;
}

HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) {
  if (pPin == nullptr) return VFW_E_NOT_CONNECTED;
  *ppAlloc = nullptr;
  ALLOCATOR_PROPERTIES prop{};
  // The result is ignored: an input pin with no wishes, such as the base one with its E_NOTIMPL,
  // leaves prop at zero, and cbAlign then goes from 0 to 1, since an alignment of 0 is not valid.
  pPin->GetAllocatorRequirements(&prop);
  if (prop.cbAlign == 0) prop.cbAlign = 1;
  // The input pin's allocator first, then one of this pin's own.
  HRESULT hr = S_OK;
  // An allocator is chosen only if it can be obtained, sized by DecideBufferSize and accepted by
  // the input pin. prop is shared by both rounds, so changes made to it in the first are seen in
  // the second. If both fail, the second round's code is returned.
  for (int round = 0; round < 2; ++round) {
    ComPtr<IMemAllocator> alloc;
    hr = round == 0 ? pPin->GetAllocator(alloc.ReleaseAndGetAddressOf())
                    : InitAllocator(alloc.ReleaseAndGetAddressOf());
    if (SUCCEEDED(hr)) hr = DecideBufferSize(alloc.Get(), &prop);
    if (SUCCEEDED(hr)) hr = pPin->NotifyAllocator(alloc.Get(), FALSE);
    if (SUCCEEDED(hr)) {
      *ppAlloc = alloc.Detach();
      return S_OK;
    }
  }
  return hr;
}

// GetBuffer hands out samples only after Commit. A failure here makes CBaseFilter::Pause roll back
// the pins before this one.
HRESULT CBaseOutputPin::Active() {
  if (m_pAllocator == nullptr) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->Commit();
}

// Decommit also releases a thread blocked in GetDeliveryBuffer, whose call then fails, so a
// streaming thread can finish.
HRESULT CBaseOutputPin::Inactive() {
  m_bRunTimeError = false;
  if (m_pAllocator == nullptr) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->Decommit();
}

// End of stream and flushes travel downstream and arrive at input pins. An output pin sends them
// with the Deliver methods below, so receiving one is an error.
HRESULT CBaseOutputPin::EndOfStream() {
  return E_UNEXPECTED;
}

HRESULT CBaseOutputPin::BeginFlush() {
  return E_UNEXPECTED;
}

HRESULT CBaseOutputPin::EndFlush() {
  return E_UNEXPECTED;
}

// When all buffers are in use this blocks until one comes back or the allocator is decommitted,
// unless dwFlags asks not to wait.
HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStart,
                                          REFERENCE_TIME* pEnd, DWORD dwFlags) {
  if (m_pAllocator == nullptr) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->GetBuffer(ppSample, pStart, pEnd, dwFlags);
}

// Samples go to the peer's IMemInputPin, while end of stream, flush and segment calls use its IPin
// in m_Connected. CheckConnect and AttemptConnection set the two, and DisconnectInternal clears
// both.
HRESULT CBaseOutputPin::Deliver(IMediaSample* pSample) {
  if (m_pInputPin == nullptr) return VFW_E_NOT_CONNECTED;
  return m_pInputPin->Receive(pSample);
}

HRESULT CBaseOutputPin::DeliverEndOfStream() {
  if (m_Connected == nullptr) return VFW_E_NOT_CONNECTED;
  return m_Connected->EndOfStream();
}

HRESULT CBaseOutputPin::DeliverBeginFlush() {
  if (m_Connected == nullptr) return VFW_E_NOT_CONNECTED;
  return m_Connected->BeginFlush();
}

HRESULT CBaseOutputPin::DeliverEndFlush() {
  if (m_Connected == nullptr) return VFW_E_NOT_CONNECTED;
  return m_Connected->EndFlush();
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop,
                                          double dRate) {
  if (m_Connected == nullptr) return VFW_E_NOT_CONNECTED;
  return m_Connected->NewSegment(tStart, tStop, dRate);
}

// ---- CBaseInputPin -------------------------------------------------------------------------

CBaseInputPin::CBaseInputPin(const WCHAR* pObjectName, CBaseFilter* pFilter, CCritSec* pLock,
                             HRESULT* phr, LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_INPUT) {}

CBaseInputPin::~CBaseInputPin() = default;

HRESULT CBaseInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMemInputPin) return GetInterface(static_cast<IMemInputPin*>(this), ppv);
  return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CBaseInputPin::GetAllocator(IMemAllocator** ppAllocator) {
  if (ppAllocator == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  // Made on the first request and kept, so repeated calls offer the same allocator until
  // NotifyAllocator replaces it or BreakConnect drops it.
  if (!m_pAllocator) {
    HRESULT hr = S_OK;
    m_pAllocator = NewMemAllocator(&hr);
    if (!m_pAllocator) return hr;
  }
  return m_pAllocator.CopyTo(ppAllocator);
}

// The output pin decides: its choice replaces the one GetAllocator offered. It is kept so that
// Inactive and BreakConnect can decommit it.
HRESULT CBaseInputPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) {
  if (pAllocator == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  m_pAllocator = ComPtr<IMemAllocator>(pAllocator);
  m_bReadOnly = bReadOnly != FALSE;
  return S_OK;
}

HRESULT CBaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) {
  return E_NOTIMPL;
}

// The order of the tests decides the answer. A connected pin being flushed returns S_FALSE even
// when stopped, which tells the sender to stop sending without reporting an error, and a stopped
// filter answers VFW_E_WRONG_STATE even if a run-time error is recorded.
HRESULT CBaseInputPin::CheckStreaming() {
  if (!IsConnected()) return VFW_E_NOT_CONNECTED;
  if (m_bFlushing) return S_FALSE;
  if (m_bInactive || m_pFilter->IsStopped()) return VFW_E_WRONG_STATE;
  if (m_bRunTimeError) return VFW_E_RUNTIME_ERROR;
  return S_OK;
}

// Only tells whether a sample may come in. An override calls this first and uses the sample only
// on S_OK.
HRESULT CBaseInputPin::Receive(IMediaSample* pSample) {
  if (pSample == nullptr) return E_POINTER;
  return CheckStreaming();
}

HRESULT CBaseInputPin::ReceiveMultiple(IMediaSample** pSamples, long nSamples, long* nProcessed) {
  if (pSamples == nullptr || nProcessed == nullptr) return E_POINTER;
  HRESULT hr = S_OK;
  *nProcessed = 0;
  // *nProcessed is also the index of the next sample and counts those that returned S_OK. With 5
  // samples and S_FALSE from the third, it ends at 2 and S_FALSE is returned. An nSamples of 0 or
  // less gives S_OK and a count of 0.
  while (nSamples-- > 0) {
    hr = Receive(pSamples[*nProcessed]);
    if (hr != S_OK) break;
    ++*nProcessed;
  }
  return hr;
}

// S_OK means yes: Receive may block. S_FALSE would promise that it does not.
HRESULT CBaseInputPin::ReceiveCanBlock() {
  return S_OK;
}

HRESULT CBaseInputPin::BeginFlush() {
  m_bFlushing = true;
  return S_OK;
}

// A flush also forgets a recorded run-time error, so samples are accepted again afterwards if the
// filter is active.
HRESULT CBaseInputPin::EndFlush() {
  m_bFlushing = false;
  m_bRunTimeError = false;
  return S_OK;
}

HRESULT CBaseInputPin::BreakConnect() {
  if (m_pAllocator) m_pAllocator->Decommit();
  m_pAllocator.Reset();
  return S_OK;
}

HRESULT CBaseInputPin::Active() {
  m_bInactive = false;
  return S_OK;
}

// Clears the flush and error flags so they do not carry over into the next run. A missing
// allocator is no failure here, unlike on the output pin.
HRESULT CBaseInputPin::Inactive() {
  m_bInactive = true;
  m_bRunTimeError = false;
  m_bFlushing = false;
  return m_pAllocator != nullptr ? m_pAllocator->Decommit() : S_OK;
}
