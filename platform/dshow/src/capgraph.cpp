// The capture graph builder: its graph and the pin search by direction,
// category, major type and connection.
#include "builtin.h"

namespace tv::dshow {
namespace {

// A pin that has no IKsPropertySet, fails the query or returns anything but a whole GUID counts as
// a mismatch, so asking for a category passes over pins that cannot name theirs.
bool PinCategoryIs(IPin* pin, const GUID& category) {
  ComPtr<IKsPropertySet> props;
  if (FAILED(pin->QueryInterface(IID_IKsPropertySet, props.ReleaseAndGetVoidAddressOf())))
    return false;
  GUID got = GUID_NULL;
  DWORD returned = 0;
  HRESULT hr =
      props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &got, sizeof got, &returned);
  return SUCCEEDED(hr) && returned == sizeof got && got == category;
}

// A connected pin is judged by its connection's type alone: one connected as video does not match
// audio, even if it could offer both. Without a connection, one offered type with this major type
// is enough.
bool PinCarries(IPin* pin, const GUID& major) {
  AM_MEDIA_TYPE connected{};
  if (SUCCEEDED(pin->ConnectionMediaType(&connected))) {
    bool match = connected.majortype == major;
    // ConnectionMediaType filled a struct on the stack, so just its format block is freed here.
    // Next allocates the struct too, hence DeleteMediaType in the loop below.
    FreeMediaType(connected);
    return match;
  }
  ComPtr<IEnumMediaTypes> types;
  if (FAILED(pin->EnumMediaTypes(types.ReleaseAndGetAddressOf())) || !types) return false;
  bool match = false;
  AM_MEDIA_TYPE* mt = nullptr;
  ULONG got = 0;
  // Testing match first ends the loop without fetching a further type, which would then need
  // deleting.
  while (!match && types->Next(1, &mt, &got) == S_OK && got == 1) {
    match = mt->majortype == major;
    DeleteMediaType(mt);
  }
  return match;
}

// A null category or type places no condition on the pin, and a false unconnected accepts
// connected and free pins alike.
bool PinMatches(IPin* pin, PIN_DIRECTION dir, const GUID* category, const GUID* type,
                BOOL unconnected) {
  PIN_DIRECTION d;
  if (FAILED(pin->QueryDirection(&d)) || d != dir) return false;
  if (unconnected) {
    ComPtr<IPin> other;
    if (SUCCEEDED(pin->ConnectedTo(other.ReleaseAndGetAddressOf())) && other) return false;
  }
  if (category != nullptr && !PinCategoryIs(pin, *category)) return false;
  if (type != nullptr && !PinCarries(pin, *type)) return false;
  return true;
}

class CaptureGraphBuilder final : public CUnknown, public ICaptureGraphBuilder2 {
 public:
  explicit CaptureGraphBuilder(LPUNKNOWN outer) : CUnknown(u"Capture Graph Builder", outer) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_ICaptureGraphBuilder2)
      return GetInterface(static_cast<ICaptureGraphBuilder2*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }

  // The graph can be set once. A graph that GetFiltergraph has already created also counts, so a
  // later call here gets E_UNEXPECTED.
  STDMETHODIMP SetFiltergraph(IGraphBuilder* pfg) override {
    if (pfg == nullptr) return E_POINTER;
    tv::MutexLock lock(m_mutex);
    if (m_graph) return E_UNEXPECTED;
    m_graph = ComPtr<IGraphBuilder>(pfg);
    return S_OK;
  }

  // Creates the graph on first use if none was set. The lock is held across the creation, so two
  // callers at once end up with the same graph, each with a reference of its own.
  STDMETHODIMP GetFiltergraph(IGraphBuilder** ppfg) override {
    if (ppfg == nullptr) return E_POINTER;
    tv::MutexLock lock(m_mutex);
    if (!m_graph) {
      HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IGraphBuilder, m_graph.ReleaseAndGetVoidAddressOf());
      if (FAILED(hr)) {
        // Leaves the member empty after a failure, so the next call tries the creation again.
        m_graph.Reset();
        *ppfg = nullptr;
        return hr;
      }
    }
    return m_graph.CopyTo(ppfg);
  }

  STDMETHODIMP SetOutputFileName(const GUID*, LPCOLESTR, IBaseFilter**,
                                 IFileSinkFilter**) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP FindInterface(const GUID*, const GUID*, IBaseFilter*, REFIID,
                             void** ppint) override {
    if (ppint != nullptr) *ppint = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP RenderStream(const GUID*, const GUID*, IUnknown*, IBaseFilter*,
                            IBaseFilter*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP ControlStream(const GUID*, const GUID*, IBaseFilter*, REFERENCE_TIME*,
                             REFERENCE_TIME*, WORD, WORD) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP AllocCapFile(LPCOLESTR, DWORDLONG) override { return E_NOTIMPL; }
  STDMETHODIMP CopyCaptureFile(LPOLESTR, LPOLESTR, int, IAMCopyCaptureFileProgress*) override {
    return E_NOTIMPL;
  }

  // The num-th pin (from 0) of a filter, or the pin itself, that has the
  // direction, the category (through IKsPropertySet), the major type and, when
  // asked, no connection. E_FAIL when there is none.
  STDMETHODIMP FindPin(IUnknown* source, PIN_DIRECTION dir, const GUID* category, const GUID* type,
                       BOOL unconnected, int num, IPin** ppPin) override {
    if (source == nullptr || ppPin == nullptr) return E_POINTER;
    *ppPin = nullptr;
    ComPtr<IPin> pin;
    if (SUCCEEDED(source->QueryInterface(IID_IPin, pin.ReleaseAndGetVoidAddressOf()))) {
      // A pin given as the source is a list of one, so an index other than 0 finds nothing.
      if (num != 0 || !PinMatches(pin.Get(), dir, category, type, unconnected)) return E_FAIL;
      *ppPin = pin.Detach();
      return S_OK;
    }
    ComPtr<IBaseFilter> filter;
    if (FAILED(source->QueryInterface(IID_IBaseFilter, filter.ReleaseAndGetVoidAddressOf())))
      return E_NOINTERFACE;
    ComPtr<IEnumPins> pins;
    HRESULT hr = filter->EnumPins(pins.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return hr;
    ULONG got = 0;
    while (pins->Next(1, pin.ReleaseAndGetAddressOf(), &got) == S_OK && got == 1) {
      // The order of the operands matters: num drops only for pins that match. With num = 1, the
      // first match compares 1 and leaves 0, and the second match compares 0 and is returned.
      if (PinMatches(pin.Get(), dir, category, type, unconnected) && num-- == 0) {
        *ppPin = pin.Detach();
        return S_OK;
      }
    }
    return E_FAIL;
  }

 private:
  // Guards the graph pointer alone; FindPin uses nothing but its arguments and takes no lock.
  tv::Mutex m_mutex;
  ComPtr<IGraphBuilder> m_graph TV_GUARDED_BY(m_mutex);
};

}  // namespace

// On success *phr is left as it was, so the caller has to initialise it. On failure the result is
// null and *phr says why.
CUnknown* CreateCaptureGraphBuilder(LPUNKNOWN outer, HRESULT* phr) {
  auto* b = new (std::nothrow) CaptureGraphBuilder(outer);
  if (b == nullptr) *phr = E_OUTOFMEMORY;
  return b;
}

}  // namespace tv::dshow
