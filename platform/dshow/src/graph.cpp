// The filter graph: membership, connection (direct, or through one converter
// from the registered filters), state changes with roll-back, and the event
// queue the filters notify.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>

#include "builtin.h"
#include "enum.h"
#include "win32/com_ptr.h"
#include "win32/object.h"
#include "win32/sync.h"
#include "win32/thread_safety.h"
#include "win32/unique_handle.h"

namespace tv::dshow {
namespace {

// An event as GetEvent hands it out. p1 and p2 are passed through as plain values; nothing here
// references or frees what they may point to.
struct GraphEvent {
  long code;
  LONG_PTR p1, p2;
};

// The filter of a pin, not referenced: the graph holds it.
IBaseFilter* PinFilter(IPin* pin) {
  PIN_INFO info{};
  if (FAILED(pin->QueryPinInfo(&info))) return nullptr;
  ComPtr<IBaseFilter> filter;
  // QueryPinInfo returns a counted pointer; Attach takes that count over without adding one, and
  // it is dropped on return. The result may be null, and is usable only while something else holds
  // the filter.
  filter.Attach(info.pFilter);
  return filter.Get();
}

// Collects counted pointers, so the list stays usable while the pins are being connected or
// disconnected. If the filter cannot enumerate, the list is empty, just as for a filter without
// pins.
std::vector<ComPtr<IPin>> Pins(IBaseFilter* f) {
  std::vector<ComPtr<IPin>> pins;
  ComPtr<IEnumPins> e;
  if (FAILED(f->EnumPins(e.ReleaseAndGetAddressOf())) || !e) return pins;
  ComPtr<IPin> p;
  ULONG got = 0;
  while (e->Next(1, p.ReleaseAndGetAddressOf(), &got) == S_OK && got == 1)
    pins.push_back(std::move(p));
  return pins;
}

// The pin connected to `p`, or null.
ComPtr<IPin> ConnectedTo(IPin* p) {
  ComPtr<IPin> other;
  if (FAILED(p->ConnectedTo(other.ReleaseAndGetAddressOf()))) other.Reset();
  return other;
}

// A pin that does not answer is taken for an input.
PIN_DIRECTION Direction(IPin* p) {
  PIN_DIRECTION d = PINDIR_INPUT;
  p->QueryDirection(&d);
  return d;
}

// Control calls take m_lock, which the same thread may take again: Run calls Pause, and Connect
// calls ConnectDirect, while holding it. Events have their own m_evMutex. Where both are needed,
// as in StartCompletion, m_lock comes first; the opposite order could deadlock.
class FilterGraph final : public CUnknown,
                          public IGraphBuilder,
                          public IMediaControl,
                          public IMediaEvent,
                          public IMediaEventSink {
 public:
  // The event is manual-reset and starts unset, so it stays signalled for all waiters until
  // GetEvent has emptied the queue.
  explicit FilterGraph(LPUNKNOWN outer) : CUnknown(u"Filter Graph", outer) {
    m_eventHandle.Attach(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  }
  // Filters keep plain pointers to the graph and its event sink, so each has to be removed, and so
  // told to leave, before the graph is gone. Stop comes first, while the connections that give the
  // stopping order still exist.
  ~FilterGraph() override {
    Stop();
    while (!m_filters.empty()) RemoveFilter(m_filters.back().filter.Get());
  }

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    // Several bases derive from IUnknown, so each id is cast to one definite base. IGraphBuilder
    // also serves IFilterGraph, and IMediaControl serves IDispatch, from which they derive.
    if (riid == IID_IFilterGraph || riid == IID_IGraphBuilder)
      return GetInterface(static_cast<IGraphBuilder*>(this), ppv);
    if (riid == IID_IMediaControl || riid == IID_IDispatch)
      return GetInterface(static_cast<IMediaControl*>(this), ppv);
    if (riid == IID_IMediaEvent) return GetInterface(static_cast<IMediaEvent*>(this), ppv);
    if (riid == IID_IMediaEventSink) return GetInterface(static_cast<IMediaEventSink*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }

  // ---- IFilterGraph ----
  STDMETHODIMP AddFilter(IBaseFilter* filter, LPCWSTR pName) override {
    if (filter == nullptr) return E_POINTER;
    CAutoLock lock(&m_lock);
    // The same filter is refused a second time. A different filter with a name already in use is
    // accepted under a changed name, with the success code VFW_S_DUPLICATE_NAME.
    if (Contains(filter)) return VFW_E_DUPLICATE_NAME;
    std::u16string base = pName != nullptr ? pName : u"";
    // Leaves room for the suffix of five characters and the terminator. With MAX_FILTER_NAME at
    // 128 the base is cut to 122, and 122 + 5 + 1 = 128, so the name also fits FILTER_INFO uncut.
    if (base.size() > MAX_FILTER_NAME - 6) base.resize(MAX_FILTER_NAME - 6);
    std::u16string name = base;
    HRESULT result = S_OK;
    // Each round tests the name built by the one before. If "Mux" is taken, n = 1 gives "Mux
    // 0001", and if that is taken too, "Mux 0002"; for n = 12 the digits come out as 0, 0, 1, 2.
    // After 9999 the four digits are used up.
    for (int n = 1; NameTaken(name); ++n) {
      if (n > 9999) return VFW_E_DUPLICATE_NAME;
      char16_t suffix[8] = {u' ',
                            char16_t(u'0' + n / 1000),
                            char16_t(u'0' + n / 100 % 10),
                            char16_t(u'0' + n / 10 % 10),
                            char16_t(u'0' + n % 10),
                            0};
      name = base + suffix;
      result = VFW_S_DUPLICATE_NAME;
    }
    HRESULT hr = filter->JoinFilterGraph(static_cast<IGraphBuilder*>(this), name.c_str());
    // The filter is listed only after it has agreed to join, so a refusal leaves the graph as it
    // was.
    if (FAILED(hr)) return hr;
    m_filters.push_back({ComPtr<IBaseFilter>(filter), name});
    return result;
  }

  STDMETHODIMP RemoveFilter(IBaseFilter* filter) override {
    if (filter == nullptr) return E_POINTER;
    CAutoLock lock(&m_lock);
    auto it = m_filters.begin();
    while (it != m_filters.end() && it->filter.Get() != filter) ++it;
    if (it == m_filters.end()) return VFW_E_NOT_FOUND;
    // Has to come before the disconnecting, because CBasePin::Disconnect refuses while its filter
    // is active.
    filter->Stop();
    for (const ComPtr<IPin>& p : Pins(filter)) {
      // The peer is looked up first, since p forgets it once disconnected. Both ends need the
      // call, as each clears only its own side.
      if (ComPtr<IPin> other = ConnectedTo(p.Get())) other->Disconnect();
      p->Disconnect();
    }
    filter->JoinFilterGraph(nullptr, nullptr);
    m_filters.erase(it);  // the graph's reference, released last
    return S_OK;
  }

  STDMETHODIMP EnumFilters(IEnumFilters** ppEnum) override {
    if (ppEnum == nullptr) return E_POINTER;
    CAutoLock lock(&m_lock);
    std::vector<IBaseFilter*> filters;
    for (auto& e : m_filters) filters.push_back(e.filter.Get());
    *ppEnum = new (std::nothrow) SnapshotEnum<IEnumFilters, IBaseFilter>(std::move(filters));
    return *ppEnum != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  STDMETHODIMP FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) override {
    if (pName == nullptr || ppFilter == nullptr) return E_POINTER;
    CAutoLock lock(&m_lock);
    *ppFilter = nullptr;
    for (auto& e : m_filters)
      if (e.name == pName) return e.filter.CopyTo(ppFilter);
    return VFW_E_NOT_FOUND;
  }

  STDMETHODIMP ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* pmt) override {
    if (out == nullptr || in == nullptr) return E_POINTER;
    CAutoLock lock(&m_lock);
    // PinFilter may give null, which Contains does not find because AddFilter refuses null
    // filters. Connect relies on the separate codes returned here to decide whether a converter is
    // worth trying.
    if (!Contains(PinFilter(out)) || !Contains(PinFilter(in))) return VFW_E_NOT_IN_GRAPH;
    if (Direction(out) != PINDIR_OUTPUT || Direction(in) != PINDIR_INPUT)
      return VFW_E_INVALID_DIRECTION;
    if (m_state != State_Stopped) return VFW_E_NOT_STOPPED;
    return out->Connect(in, pmt);
  }

  STDMETHODIMP Reconnect(IPin*) override { return E_NOTIMPL; }

  STDMETHODIMP Disconnect(IPin* pin) override {
    if (pin == nullptr) return E_POINTER;
    CAutoLock lock(&m_lock);
    // Only this end is disconnected; the caller has to do the same for the other pin.
    return pin->Disconnect();
  }

  STDMETHODIMP SetDefaultSyncSource() override { return S_OK; }

  // ---- IGraphBuilder ----
  STDMETHODIMP Connect(IPin* out, IPin* in) override {
    if (out == nullptr || in == nullptr) return E_POINTER;
    CAutoLock lock(&m_lock);
    HRESULT direct = ConnectDirect(out, in, nullptr);
    if (SUCCEEDED(direct)) return direct;
    // No converter could cure these causes, so they are returned as they are. Other failures, such
    // as pins that share no media type, lead on to the search.
    if (direct == VFW_E_NOT_IN_GRAPH || direct == VFW_E_INVALID_DIRECTION ||
        direct == VFW_E_NOT_STOPPED || direct == VFW_E_ALREADY_CONNECTED)
      return direct;
    CLSID outClass = ClassOf(PinFilter(out)), inClass = ClassOf(PinFilter(in));
    std::vector<CategoryEntry> candidates;
    // Leaves out filters of the same class as either end, and those whose merit is at or below
    // MERIT_DO_NOT_USE.
    for (auto& c : CategoryMembers(CLSID_LegacyAmFilterCategory))
      if (c.merit > MERIT_DO_NOT_USE && c.clsid != outClass && c.clsid != inClass)
        candidates.push_back(c);
    // Highest merit first. The stable sort keeps the category's order among equals: merits 5, 9, 5
    // give the 9, then the first 5, then the second.
    std::stable_sort(
        candidates.begin(), candidates.end(),
        [](const CategoryEntry& a, const CategoryEntry& b) { return a.merit > b.merit; });
    for (auto& c : candidates)
      if (SUCCEEDED(TryConverter(c, out, in))) return S_OK;
    return VFW_E_CANNOT_CONNECT;
  }

  STDMETHODIMP Render(IPin*) override { return E_NOTIMPL; }
  STDMETHODIMP RenderFile(LPCWSTR, LPCWSTR) override { return E_NOTIMPL; }
  STDMETHODIMP AddSourceFilter(LPCWSTR, LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
  STDMETHODIMP SetLogFile(DWORD_PTR) override { return S_OK; }
  STDMETHODIMP Abort() override { return S_OK; }
  STDMETHODIMP ShouldOperationContinue() override { return S_OK; }

  // ---- IDispatch ----
  STDMETHODIMP GetTypeInfoCount(UINT* n) override {
    // Zero says that there is no type information, in line with the E_NOTIMPL of the other
    // IDispatch methods.
    if (n != nullptr) *n = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                      UINT*) override {
    return E_NOTIMPL;
  }

  // ---- IMediaControl ----
  STDMETHODIMP Run() override {
    CAutoLock lock(&m_lock);
    if (m_state == State_Running) return S_OK;
    // From the stopped state the whole graph is paused first, so every filter is ready before the
    // first one gets Run.
    if (m_state == State_Stopped) {
      HRESULT hr = Pause();
      if (FAILED(hr)) return hr;
    }
    for (IBaseFilter* f : DownstreamFirst()) {
      HRESULT hr = f->Run(0);
      if (FAILED(hr)) {
        // One failure stops the whole graph, including filters already running, so it is not left
        // half started. The caller gets the code of the filter that failed, not that of StopAll.
        StopAll();
        return hr;
      }
    }
    m_state = State_Running;
    return S_OK;
  }

  STDMETHODIMP Pause() override {
    CAutoLock lock(&m_lock);
    if (m_state == State_Paused) return S_OK;
    // The counts are reset before the first filter is paused, because a filter may begin streaming
    // then and report its completion early. Pausing a running graph keeps them, as the run goes
    // on.
    if (m_state == State_Stopped) StartCompletion();
    for (IBaseFilter* f : DownstreamFirst()) {
      HRESULT hr = f->Pause();
      if (FAILED(hr)) {
        StopAll();
        return hr;
      }
    }
    m_state = State_Paused;
    return S_OK;
  }

  STDMETHODIMP Stop() override {
    CAutoLock lock(&m_lock);
    return StopAll();
  }

  STDMETHODIMP GetState(LONG, OAFilterState* pfs) override {
    if (pfs == nullptr) return E_POINTER;
    CAutoLock lock(&m_lock);
    *pfs = m_state;
    return S_OK;
  }
  STDMETHODIMP RenderFile(BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP AddSourceFilter(BSTR, IDispatch**) override { return E_NOTIMPL; }
  STDMETHODIMP get_FilterCollection(IDispatch**) override { return E_NOTIMPL; }
  STDMETHODIMP get_RegFilterCollection(IDispatch**) override { return E_NOTIMPL; }
  // Stops at once, with no wait for the filters to become ready.
  STDMETHODIMP StopWhenReady() override { return Stop(); }

  // ---- IMediaEvent ----
  STDMETHODIMP GetEventHandle(OAEVENT* h) override {
    // The handle stays the graph's: the caller may wait on it but must not close it.
    if (h == nullptr) return E_POINTER;
    *h = reinterpret_cast<OAEVENT>(m_eventHandle.Get());
    return S_OK;
  }
  STDMETHODIMP GetEvent(long* code, LONG_PTR* p1, LONG_PTR* p2, long msTimeout) override {
    if (code == nullptr || p1 == nullptr || p2 == nullptr) return E_POINTER;
    tv::MutexLock lock(m_evMutex);
    if (!WaitFor(lock, msTimeout, [this]() TV_REQUIRES(m_evMutex) { return !m_events.empty(); }))
      return E_ABORT;
    GraphEvent e = m_events.front();
    m_events.pop_front();
    // Done under the mutex that Notify holds when it sets the event, so a new event cannot slip in
    // between the test and the reset and leave the handle unset with an event queued.
    if (m_events.empty()) ResetEvent(m_eventHandle.Get());
    *code = e.code;
    *p1 = e.p1;
    *p2 = e.p2;
    return S_OK;
  }
  // Reads m_completion and takes nothing from the queue, so GetEvent still returns the same event,
  // and repeated calls give the same code until a new run starts. On a timeout *pEvCode is 0.
  STDMETHODIMP WaitForCompletion(long msTimeout, long* pEvCode) override {
    if (pEvCode == nullptr) return E_POINTER;
    tv::MutexLock lock(m_evMutex);
    *pEvCode = 0;
    if (!WaitFor(lock, msTimeout, [this]() TV_REQUIRES(m_evMutex) { return m_completion != 0; }))
      return E_ABORT;
    *pEvCode = m_completion;
    return S_OK;
  }
  STDMETHODIMP CancelDefaultHandling(long) override { return S_OK; }
  STDMETHODIMP RestoreDefaultHandling(long) override { return S_OK; }
  STDMETHODIMP FreeEventParams(long, LONG_PTR, LONG_PTR) override { return S_OK; }

  // ---- IMediaEventSink: called on streaming threads, never takes the graph lock.
  STDMETHODIMP Notify(long code, LONG_PTR p1, LONG_PTR p2) override {
    // StopAll calls filters under the graph lock, and a filter's Stop may wait for its streaming
    // thread. If that thread had to wait here for the graph lock, neither could go on.
    tv::MutexLock lock(m_evMutex);
    // With 2 renderers, the first EC_COMPLETE gives 1 < 2 and is swallowed; the second gives 2 <
    // 2, which is false, so it is queued, with p2 cleared because it now speaks for the graph and
    // not for one filter. If no renderers were counted, the first one passes.
    if (code == EC_COMPLETE) {
      // One completion for the graph once every renderer has completed.
      if (++m_completes < m_renderers) return S_OK;
      p2 = 0;
    }
    // The first ending event is kept as the result of the run. A later one is still queued but
    // does not replace it.
    if ((code == EC_COMPLETE || code == EC_ERRORABORT || code == EC_USERABORT) && m_completion == 0)
      m_completion = code;
    m_events.push_back({code, p1, p2});
    SetEvent(m_eventHandle.Get());
    // GetEvent and WaitForCompletion wait on the same variable for different conditions, so waking
    // just one thread could wake the wrong one.
    m_evCv.notify_all();
    return S_OK;
  }

 private:
  struct Entry {
    ComPtr<IBaseFilter> filter;
    std::u16string name;
  };

  bool NameTaken(const std::u16string& name) const TV_REQUIRES(m_lock) {
    for (auto& e : m_filters)
      if (e.name == name) return true;
    return false;
  }
  bool Contains(IBaseFilter* f) const TV_REQUIRES(m_lock) {
    for (auto& e : m_filters)
      if (e.filter.Get() == f) return true;
    return false;
  }
  static CLSID ClassOf(IBaseFilter* f) {
    CLSID c = GUID_NULL;
    if (f != nullptr) f->GetClassID(&c);
    return c;
  }

  // Waits with the mutex released, so that Notify can get in, and holds it again on return. A
  // negative timeout waits without limit, 0 only tests pred, and false means the time ran out with
  // pred still unmet.
  template <class Pred>
  bool WaitFor(tv::MutexLock& lock, long msTimeout, Pred pred) {
    if (msTimeout < 0) {
      m_evCv.wait(lock.Native(), pred);
      return true;
    }
    return m_evCv.wait_for(lock.Native(), std::chrono::milliseconds(msTimeout), pred);
  }

  // Tries to join out and in through one new instance of c. The pins are connected by their own
  // Connect and not the graph's, so no second converter is looked for.
  HRESULT TryConverter(const CategoryEntry& c, IPin* out, IPin* in) {
    ComPtr<IBaseFilter> conv;
    if (FAILED(CoCreateInstance(c.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                conv.ReleaseAndGetVoidAddressOf())))
      return E_FAIL;
    HRESULT result = E_FAIL;
    if (SUCCEEDED(AddFilter(conv.Get(), c.friendlyName.c_str()))) {
      std::vector<ComPtr<IPin>> pins = Pins(conv.Get());
      for (const ComPtr<IPin>& cin : pins) {
        if (Direction(cin.Get()) != PINDIR_INPUT || FAILED(out->Connect(cin.Get(), nullptr)))
          continue;
        for (const ComPtr<IPin>& cout : pins)
          if (Direction(cout.Get()) == PINDIR_OUTPUT && SUCCEEDED(cout->Connect(in, nullptr))) {
            result = S_OK;
            break;
          }
        if (SUCCEEDED(result)) break;
        // This input led to no output that in accepts. Both ends of the first link are undone, so
        // that out is free for the next input pin or the next candidate.
        out->Disconnect();
        cin->Disconnect();
      }
      // An unused converter must not stay in the graph. conv still holds a reference during the
      // removal and gives it up on return.
      if (FAILED(result)) RemoveFilter(conv.Get());
    }
    return result;
  }

  // Filters ordered so that every filter comes after those feeding it; the
  // reverse for pausing and running, so nothing is delivered to a filter that is
  // not ready. Stopping goes upstream first, so a multiplexer still writes its
  // last data to a sink that is running.
  std::vector<IBaseFilter*> UpstreamFirst() TV_REQUIRES(m_lock) {
    // feeding counts the links into a filter from filters not yet placed; fed lists the filters it
    // feeds. Two links between the same pair are entered twice in both, so the count still comes
    // down to 0.
    std::map<IBaseFilter*, int> feeding;
    std::map<IBaseFilter*, std::vector<IBaseFilter*>> fed;
    for (auto& e : m_filters) feeding[e.filter.Get()] = 0;
    for (auto& e : m_filters) {
      for (const ComPtr<IPin>& p : Pins(e.filter.Get())) {
        if (Direction(p.Get()) != PINDIR_OUTPUT) continue;
        ComPtr<IPin> other = ConnectedTo(p.Get());
        if (!other) continue;
        IBaseFilter* down = PinFilter(other.Get());
        if (down == nullptr || !feeding.count(down)) continue;
        fed[e.filter.Get()].push_back(down);
        ++feeding[down];
      }
    }
    std::vector<IBaseFilter*> order;
    std::vector<bool> placed(m_filters.size(), false);
    // Each pass places the filters that nothing unplaced feeds. For source to mux to sink, added
    // in reverse as sink, mux, source, the first pass places only source, which brings mux to 0,
    // the second mux and the third sink; a fourth finds nothing and ends the loop. Filters in a
    // cycle, and those fed by one, never reach 0.
    for (bool progress = true; progress;) {
      progress = false;
      for (size_t i = 0; i < m_filters.size(); ++i) {
        IBaseFilter* f = m_filters[i].filter.Get();
        if (placed[i] || feeding[f] != 0) continue;
        placed[i] = true;
        progress = true;
        order.push_back(f);
        for (IBaseFilter* d : fed[f]) --feeding[d];
      }
    }
    for (size_t i = 0; i < m_filters.size(); ++i)
      if (!placed[i]) order.push_back(m_filters[i].filter.Get());  // a cycle: add order
    return order;
  }
  std::vector<IBaseFilter*> DownstreamFirst() TV_REQUIRES(m_lock) {
    std::vector<IBaseFilter*> order = UpstreamFirst();
    std::reverse(order.begin(), order.end());
    return order;
  }

  // Goes on past a failure and returns the first one; the graph counts as stopped regardless.
  // Pause and Run also use it to roll back, so it does not look at m_state, and filters that were
  // never started get Stop as well.
  HRESULT StopAll() TV_REQUIRES(m_lock) {
    HRESULT result = S_OK;
    for (IBaseFilter* f : UpstreamFirst()) {
      HRESULT hr = f->Stop();
      if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
    m_state = State_Stopped;
    return result;
  }

  // A new run: count the renderers (filters with inputs and no outputs) whose
  // completions make the graph's.
  void StartCompletion() TV_REQUIRES(m_lock) TV_EXCLUDES(m_evMutex) {
    int renderers = 0;
    for (auto& e : m_filters) {
      // A source has only outputs and a converter has both kinds, so neither is counted.
      bool in = false, out = false;
      for (const ComPtr<IPin>& p : Pins(e.filter.Get()))
        (Direction(p.Get()) == PINDIR_INPUT ? in : out) = true;
      if (in && !out) ++renderers;
    }
    // Taken only after the counting, so the filters are not called with the event mutex held,
    // which a filter posting an event would need.
    tv::MutexLock lock(m_evMutex);
    m_renderers = renderers;
    m_completes = 0;
    m_completion = 0;
  }

  CCritSec m_lock;                                     // guards the graph's membership and state
  std::vector<Entry> m_filters TV_GUARDED_BY(m_lock);  // in the order they were added
  FILTER_STATE m_state TV_GUARDED_BY(m_lock) = State_Stopped;

  // The events: streaming threads post them without the graph lock.
  tv::Mutex m_evMutex;
  std::condition_variable m_evCv;
  std::deque<GraphEvent> m_events TV_GUARDED_BY(m_evMutex);
  // Set while events are queued; the handle itself is made once.
  UniqueHandle m_eventHandle;
  // Completions needed and completions received in the current run; StartCompletion sets both.
  int m_renderers TV_GUARDED_BY(m_evMutex) = 0;
  int m_completes TV_GUARDED_BY(m_evMutex) = 0;
  // The event that ended the run, 0 while it goes on.
  long m_completion TV_GUARDED_BY(m_evMutex) = 0;
};

}  // namespace

CUnknown* CreateFilterGraph(LPUNKNOWN outer, HRESULT* phr) {
  auto* g = new (std::nothrow) FilterGraph(outer);
  // *phr is written only on failure, so the caller has to set it to a success code beforehand.
  if (g == nullptr) *phr = E_OUTOFMEMORY;
  return g;
}

}  // namespace tv::dshow
