// The capture graph builder: its graph and the pin search by direction,
// category, major type and connection.
#include "builtin.h"

namespace tv::dshow {
namespace {

bool PinCategoryIs(IPin* pin, const GUID& category) {
  IKsPropertySet* props = nullptr;
  if (FAILED(pin->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void**>(&props))))
    return false;
  GUID got = GUID_NULL;
  DWORD returned = 0;
  HRESULT hr =
      props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &got, sizeof got, &returned);
  props->Release();
  return SUCCEEDED(hr) && returned == sizeof got && got == category;
}

bool PinCarries(IPin* pin, const GUID& major) {
  AM_MEDIA_TYPE connected{};
  if (SUCCEEDED(pin->ConnectionMediaType(&connected))) {
    bool match = connected.majortype == major;
    FreeMediaType(connected);
    return match;
  }
  IEnumMediaTypes* types = nullptr;
  if (FAILED(pin->EnumMediaTypes(&types)) || types == nullptr) return false;
  bool match = false;
  AM_MEDIA_TYPE* mt = nullptr;
  ULONG got = 0;
  while (!match && types->Next(1, &mt, &got) == S_OK && got == 1) {
    match = mt->majortype == major;
    DeleteMediaType(mt);
  }
  types->Release();
  return match;
}

bool PinMatches(IPin* pin, PIN_DIRECTION dir, const GUID* category, const GUID* type,
                BOOL unconnected) {
  PIN_DIRECTION d;
  if (FAILED(pin->QueryDirection(&d)) || d != dir) return false;
  if (unconnected) {
    IPin* other = nullptr;
    if (SUCCEEDED(pin->ConnectedTo(&other)) && other != nullptr) {
      other->Release();
      return false;
    }
  }
  if (category != nullptr && !PinCategoryIs(pin, *category)) return false;
  if (type != nullptr && !PinCarries(pin, *type)) return false;
  return true;
}

class CaptureGraphBuilder final : public CUnknown, public ICaptureGraphBuilder2 {
 public:
  explicit CaptureGraphBuilder(LPUNKNOWN outer) : CUnknown(u"Capture Graph Builder", outer) {}
  ~CaptureGraphBuilder() override {
    if (m_graph != nullptr) m_graph->Release();
  }
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_ICaptureGraphBuilder2)
      return GetInterface(static_cast<ICaptureGraphBuilder2*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }

  STDMETHODIMP SetFiltergraph(IGraphBuilder* pfg) override {
    if (pfg == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_graph != nullptr) return E_UNEXPECTED;
    pfg->AddRef();
    m_graph = pfg;
    return S_OK;
  }

  STDMETHODIMP GetFiltergraph(IGraphBuilder** ppfg) override {
    if (ppfg == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_graph == nullptr) {
      HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IGraphBuilder, reinterpret_cast<void**>(&m_graph));
      if (FAILED(hr)) {
        *ppfg = nullptr;
        return hr;
      }
    }
    return GetInterface(m_graph, reinterpret_cast<void**>(ppfg));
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
    IPin* pin = nullptr;
    if (SUCCEEDED(source->QueryInterface(IID_IPin, reinterpret_cast<void**>(&pin)))) {
      if (num == 0 && PinMatches(pin, dir, category, type, unconnected)) {
        *ppPin = pin;
        return S_OK;
      }
      pin->Release();
      return E_FAIL;
    }
    IBaseFilter* filter = nullptr;
    if (FAILED(source->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&filter))))
      return E_NOINTERFACE;
    IEnumPins* pins = nullptr;
    HRESULT hr = filter->EnumPins(&pins);
    filter->Release();
    if (FAILED(hr)) return hr;
    ULONG got = 0;
    hr = E_FAIL;
    while (pins->Next(1, &pin, &got) == S_OK && got == 1) {
      if (PinMatches(pin, dir, category, type, unconnected) && num-- == 0) {
        *ppPin = pin;
        hr = S_OK;
        break;
      }
      pin->Release();
    }
    pins->Release();
    return hr;
  }

 private:
  std::mutex m_mutex;                // guards m_graph
  IGraphBuilder* m_graph = nullptr;  // referenced
};

}  // namespace

CUnknown* CreateCaptureGraphBuilder(LPUNKNOWN outer, HRESULT* phr) {
  auto* b = new (std::nothrow) CaptureGraphBuilder(outer);
  if (b == nullptr) *phr = E_OUTOFMEMORY;
  return b;
}

}  // namespace tv::dshow
