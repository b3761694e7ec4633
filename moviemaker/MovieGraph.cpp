// The writer object: graph building, starting and stopping, the hand-off
// objects and the compressor table.
#include "MovieGraph.h"

#include "win32/sync.h"

namespace tv::moviemaker {

std::mutex& MovieLock() {
  static std::mutex lock;
  return lock;
}

namespace {

template <class T>
void SafeRelease(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

void CloseHandleSlot(HANDLE& h) {
  if (h != nullptr) CloseHandle(h);
  h = nullptr;
}

IPin* FirstPin(IBaseFilter* f) {
  IEnumPins* pins = nullptr;
  if (FAILED(f->EnumPins(&pins))) return nullptr;
  IPin* pin = nullptr;
  ULONG got = 0;
  if (pins->Next(1, &pin, &got) != S_OK) pin = nullptr;
  pins->Release();
  return pin;
}

}  // namespace

CMovieGraph::~CMovieGraph() {
  for (CompressorEntry& e : m_compressors) SafeRelease(e.moniker);
  SafeRelease(m_pCompressor);
  SafeRelease(m_pFileWriter);
  SafeRelease(m_pAviMux);
  SafeRelease(m_pSource);
  SafeRelease(m_pGraph);
  SafeRelease(m_pCaptureBuilder);
  CloseHandOffObjects();
}

HRESULT CMovieGraph::EmptyGraph() {
  if (m_pCaptureBuilder == nullptr &&
      FAILED(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                              IID_ICaptureGraphBuilder2,
                              reinterpret_cast<void**>(&m_pCaptureBuilder))))
    m_pCaptureBuilder = nullptr;
  if (m_pGraph == nullptr && m_pCaptureBuilder != nullptr) {
    if (SUCCEEDED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IGraphBuilder, reinterpret_cast<void**>(&m_pGraph))))
      m_pCaptureBuilder->SetFiltergraph(m_pGraph);
    else
      m_pGraph = nullptr;
  }
  if (m_pCaptureBuilder == nullptr || m_pGraph == nullptr) return -1;
  IMediaControl* control = nullptr;
  if (FAILED(m_pGraph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control))))
    return -1;
  control->Stop();
  control->Release();
  m_bGraphRunning = false;
  for (;;) {
    IEnumFilters* filters = nullptr;
    if (FAILED(m_pGraph->EnumFilters(&filters))) return -1;
    IBaseFilter* f = nullptr;
    ULONG got = 0;
    HRESULT hr = filters->Next(1, &f, &got);
    filters->Release();
    if (hr != S_OK) break;
    m_pGraph->RemoveFilter(f);
    f->Release();
  }
  return S_OK;
}

HRESULT CMovieGraph::MakeCaptureGraph() {
  if (m_pGraph == nullptr || m_pCaptureBuilder == nullptr || m_pSource == nullptr ||
      m_pAviMux == nullptr || m_pFileWriter == nullptr)
    return E_POINTER;
  HRESULT hr = m_pGraph->AddFilter(m_pSource, u"RAW Data Filter");
  if (FAILED(hr)) return hr;
  IPin* upstream = FirstPin(m_pSource);
  if (upstream == nullptr) return E_FAIL;
  // Connects `upstream` to the first free input of `f`; `upstream` becomes
  // f's first free output.
  auto link = [&](IBaseFilter* f, const char16_t* name, bool last) -> HRESULT {
    HRESULT r = m_pGraph->AddFilter(f, name);
    if (FAILED(r)) return r;
    IPin* in = nullptr;
    r = m_pCaptureBuilder->FindPin(f, PINDIR_INPUT, nullptr, nullptr, TRUE, 0, &in);
    if (FAILED(r)) return r;
    r = m_pGraph->ConnectDirect(upstream, in, nullptr);
    if (FAILED(r)) r = m_pGraph->Connect(upstream, in);
    in->Release();
    if (FAILED(r)) return r;
    upstream->Release();
    upstream = nullptr;
    if (last) return S_OK;
    return m_pCaptureBuilder->FindPin(f, PINDIR_OUTPUT, nullptr, nullptr, TRUE, 0, &upstream);
  };
  if (m_pCompressor != nullptr) hr = link(m_pCompressor, u"Video Compressor", false);
  if (SUCCEEDED(hr)) hr = link(m_pAviMux, u"AVI Mux", false);
  if (SUCCEEDED(hr)) hr = link(m_pFileWriter, u"File Writer", true);
  SafeRelease(upstream);
  if (FAILED(hr)) return hr;
  IFileSinkFilter* sink = nullptr;
  hr = m_pFileWriter->QueryInterface(IID_IFileSinkFilter, reinterpret_cast<void**>(&sink));
  if (FAILED(hr)) return hr;
  hr = sink->SetFileName(m_szFileName.c_str(), nullptr);
  sink->Release();
  return hr;
}

HRESULT CMovieGraph::StopRecord() {
  DWORD w = WaitForSingleObject(m_hMainMutex, INFINITE);
  if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) return E_FAIL;
  HRESULT hr = S_OK;
  IMediaControl* control = nullptr;
  if (m_pGraph != nullptr &&
      SUCCEEDED(m_pGraph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control)))) {
    hr = control->Stop();
    control->Release();
  }
  m_bGraphRunning = false;
  ReleaseMutex(m_hMainMutex);
  return hr;
}

void CMovieGraph::ReleaseFilterData() {
  DWORD w = WaitForSingleObject(m_hMainMutex, INFINITE);
  ++m_recording;
  if (m_pSource != nullptr) m_pSource->ReleaseFilterData();
  if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) ReleaseMutex(m_hMainMutex);
}

void CMovieGraph::WaitForEndOfStream(DWORD ms) {
  IMediaEvent* events = nullptr;
  if (m_pGraph == nullptr ||
      FAILED(m_pGraph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events))))
    return;
  long code = 0;
  events->WaitForCompletion(long(ms), &code);
  events->Release();
}

HRESULT CMovieGraph::MakeFilters() {
  HRESULT hr = S_OK;
  CPushSourceReadRAW* source = CPushSourceReadRAW::CreateInstance(nullptr, &hr);
  if (source == nullptr) return FAILED(hr) ? hr : E_OUTOFMEMORY;
  source->NonDelegatingAddRef();
  SafeRelease(m_pSource);
  m_pSource = source;
  for (auto [clsid, slot] :
       {std::pair{&CLSID_AviDest, &m_pAviMux}, std::pair{&CLSID_FileWriter, &m_pFileWriter}}) {
    IBaseFilter* f = nullptr;
    hr = CoCreateInstance(*clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          reinterpret_cast<void**>(&f));
    if (FAILED(hr)) return hr;
    SafeRelease(*slot);
    *slot = f;
  }
  return S_OK;
}

HRESULT CMovieGraph::MakeHandOffObjects() {
  if (m_hMainMutex != nullptr) return S_OK;
  m_hEventFrameReady = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  m_hEventBufferReady = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  m_hEventBufferDone = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  m_hMainMutex = CreateMutexA(nullptr, FALSE, "AviWrt_MainMutex");
  if (m_hEventFrameReady == nullptr || m_hEventBufferReady == nullptr ||
      m_hEventBufferDone == nullptr || m_hMainMutex == nullptr) {
    CloseHandOffObjects();
    return E_FAIL;
  }
  return S_OK;
}

void CMovieGraph::CloseHandOffObjects() {
  CloseHandleSlot(m_hEventFrameReady);
  CloseHandleSlot(m_hEventBufferReady);
  CloseHandleSlot(m_hEventBufferDone);
  CloseHandleSlot(m_hMainMutex);
}

bool CMovieGraph::InitParam2(int width, int height, double fps, int compressed, UINT id) {
  if (m_pSource == nullptr) return true;
  m_pSource->SetSyncEvents(m_hEventFrameReady, m_hEventBufferReady, m_hEventBufferDone);
  m_pSource->SetFrameData(&m_frameFormat);
  return m_pSource->InitParam2(width, height, fps, compressed, id) != S_FALSE;
}

bool CMovieGraph::SetFrameData(const int* frameFormat) {
  m_frameFormat = *frameFormat;
  return m_pSource == nullptr || m_pSource->SetFrameData(frameFormat) != S_FALSE;
}

void CMovieGraph::LoadParam(const AviIdParam& p) {
  m_szFileName = p.fileName;
  m_nWidth = p.width;
  m_nHeight = p.height;
  m_dFps = p.fps;
}

HRESULT CMovieGraph::BuildCompressorTable() {
  ICreateDevEnum* devenum = nullptr;
  if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                              IID_ICreateDevEnum, reinterpret_cast<void**>(&devenum))))
    return E_FAIL;
  std::vector<CompressorEntry> table{{u"Uncompressed", nullptr}};
  IEnumMoniker* monikers = nullptr;
  // S_FALSE: an empty category, no enumerator.
  if (devenum->CreateClassEnumerator(CLSID_VideoCompressorCategory, &monikers, 0) == S_OK &&
      monikers != nullptr) {
    IMoniker* m = nullptr;
    ULONG got = 0;
    while (monikers->Next(1, &m, &got) == S_OK) {
      IPropertyBag* bag = nullptr;
      VARIANT name;
      VariantInit(&name);
      if (SUCCEEDED(m->BindToStorage(nullptr, nullptr, IID_IPropertyBag,
                                     reinterpret_cast<void**>(&bag))) &&
          SUCCEEDED(bag->Read(u"FriendlyName", &name, nullptr)) && name.vt == VT_BSTR) {
        std::u16string text(name.bstrVal);
        if (text.size() > 259) text.resize(259);
        table.push_back({text, m});
        m->AddRef();
      }
      VariantClear(&name);
      SafeRelease(bag);
      m->Release();
    }
    monikers->Release();
  }
  devenum->Release();
  for (CompressorEntry& e : m_compressors) SafeRelease(e.moniker);
  m_compressors = std::move(table);
  return S_OK;
}

}  // namespace tv::moviemaker
