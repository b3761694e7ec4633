// The writer object: graph building, starting and stopping, the hand-off
// objects and the compressor table.
#include "MovieGraph.h"

#include "win32/mutex_hold.h"
#include "win32/sync.h"

namespace tv::moviemaker {

// A function-local static is built on the first call, so the lock is ready however early another
// static initialiser asks for it.
tv::Mutex& MovieLock() {
  static tv::Mutex lock;
  return lock;
}

namespace {

// Null when the filter has no pin or its pins cannot be enumerated.
ComPtr<IPin> FirstPin(IBaseFilter* f) {
  ComPtr<IEnumPins> pins;
  ComPtr<IPin> pin;
  if (FAILED(f->EnumPins(pins.ReleaseAndGetAddressOf()))) return pin;
  ULONG got = 0;
  if (pins->Next(1, pin.ReleaseAndGetAddressOf(), &got) != S_OK) pin.Reset();
  return pin;
}

// The built-in compressors convert a frame in its delivery and encode it on a
// thread of their own: a delivery to them does not wait for the encode.
bool EncodesOnItsOwnThread(IBaseFilter* f) {
  CLSID clsid{};
  // A filter that does not tell its class counts as one that may block, which gives it the
  // streaming thread.
  if (FAILED(f->GetClassID(&clsid))) return false;
  for (const CLSID* own :
       {&CLSID_TvMjpegCompressor, &CLSID_TvFfv1Compressor, &CLSID_TvHuffyuvCompressor,
        &CLSID_TvUtVideoCompressor, &CLSID_TvMpeg4Compressor})
    if (clsid == *own) return true;
  return false;
}

}  // namespace

// Creates the builder and the graph on first use and keeps them for later calls, then stops the
// graph and removes its filters. The -1 it returns is negative, so FAILED() holds for it.
HRESULT CMovieGraph::EmptyGraph() {
  if (!m_pCaptureBuilder &&
      FAILED(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                              IID_ICaptureGraphBuilder2,
                              m_pCaptureBuilder.ReleaseAndGetVoidAddressOf())))
    m_pCaptureBuilder.Reset();
  if (!m_pGraph && m_pCaptureBuilder) {
    if (SUCCEEDED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IGraphBuilder, m_pGraph.ReleaseAndGetVoidAddressOf())))
      m_pCaptureBuilder->SetFiltergraph(m_pGraph.Get());
    else
      m_pGraph.Reset();
  }
  if (!m_pCaptureBuilder || !m_pGraph) return -1;
  ComPtr<IMediaControl> control;
  if (FAILED(m_pGraph.As(IID_IMediaControl, &control))) return -1;
  control->Stop();
  m_bGraphRunning = false;
  for (;;) {
    // Removing a filter puts an enumerator out of step with the graph, so each turn takes a new
    // one and removes its first filter. With three filters the fourth turn finds none and ends the
    // loop.
    ComPtr<IEnumFilters> filters;
    if (FAILED(m_pGraph->EnumFilters(filters.ReleaseAndGetAddressOf()))) return -1;
    ComPtr<IBaseFilter> f;
    ULONG got = 0;
    if (filters->Next(1, f.ReleaseAndGetAddressOf(), &got) != S_OK) break;
    m_pGraph->RemoveFilter(f.Get());
  }
  return S_OK;
}

// Links source, optional compressor, mux and file writer in that order. EmptyGraph, MakeFilters,
// LoadParam and InitParam2 come first: a new source would otherwise still offer its initial 500 x
// 500 picture. A failure leaves the filters added so far in the graph, for EmptyGraph to remove.
HRESULT CMovieGraph::MakeCaptureGraph() {
  if (!m_pGraph || !m_pCaptureBuilder || !m_pSource || !m_pAviMux || !m_pFileWriter)
    return E_POINTER;
  HRESULT hr = m_pGraph->AddFilter(m_pSource.Get(), u"RAW Data Filter");
  if (FAILED(hr)) return hr;
  ComPtr<IPin> upstream = FirstPin(m_pSource.Get());
  if (!upstream) return E_FAIL;
  // Connects `upstream` to the first free input of `f`; `upstream` becomes
  // f's first free output.
  auto link = [&](IBaseFilter* f, const char16_t* name, bool last) -> HRESULT {
    HRESULT r = m_pGraph->AddFilter(f, name);
    if (FAILED(r)) return r;
    ComPtr<IPin> in;
    r = m_pCaptureBuilder->FindPin(f, PINDIR_INPUT, nullptr, nullptr, TRUE, 0,
                                   in.ReleaseAndGetAddressOf());
    if (FAILED(r)) return r;
    // The direct connection is tried first because Connect may insert converting filters between
    // the two pins.
    r = m_pGraph->ConnectDirect(upstream.Get(), in.Get(), nullptr);
    if (FAILED(r)) r = m_pGraph->Connect(upstream.Get(), in.Get());
    if (FAILED(r)) return r;
    upstream.Reset();
    // The last filter ends the chain, so no output is looked for.
    if (last) return S_OK;
    return m_pCaptureBuilder->FindPin(f, PINDIR_OUTPUT, nullptr, nullptr, TRUE, 0,
                                      upstream.ReleaseAndGetAddressOf());
  };
  // Frames go straight from the caller to a graph that never makes it wait for
  // an encode; a compressor that may gets the streaming thread between.
  m_pSource->SetDirect(!m_pCompressor || EncodesOnItsOwnThread(m_pCompressor.Get()));
  if (m_pCompressor) hr = link(m_pCompressor.Get(), u"Video Compressor", false);
  if (SUCCEEDED(hr)) hr = link(m_pAviMux.Get(), u"AVI Mux", false);
  if (SUCCEEDED(hr)) hr = link(m_pFileWriter.Get(), u"File Writer", true);
  if (FAILED(hr)) return hr;
  ComPtr<IFileSinkFilter> sink;
  hr = m_pFileWriter.As(IID_IFileSinkFilter, &sink);
  if (FAILED(hr)) return hr;
  return sink->SetFileName(m_szFileName.c_str(), nullptr);
}

// ReleaseFilterData and WaitForEndOfStream belong before this call, since the pin drops frames
// still queued when it goes inactive. Without the mutex nothing is stopped and the running flag
// stays as it was; without a graph the answer is S_OK.
HRESULT CMovieGraph::StopRecord() {
  MutexHold hold(m_hMainMutex);
  if (!hold.IsLocked()) return E_FAIL;
  HRESULT hr = S_OK;
  ComPtr<IMediaControl> control;
  if (m_pGraph && SUCCEEDED(m_pGraph.As(IID_IMediaControl, &control))) hr = control->Stop();
  m_bGraphRunning = false;
  return hr;
}

void CMovieGraph::ReleaseFilterData() {
  // The stop goes ahead without the hand-off mutex too: a recording must end.
  MutexHold hold(m_hMainMutex);
  ++m_recording;
  // On a direct source this delivers the end of the stream on the calling thread, with the mutex
  // held; otherwise it only wakes the streaming thread, which sends its queued frames first.
  if (m_pSource) m_pSource->ReleaseFilterData();
}

// Returns at once without a graph. The outcome is dropped, so a time-out and a completed file look
// the same to the caller.
void CMovieGraph::WaitForEndOfStream(DWORD ms) {
  ComPtr<IMediaEvent> events;
  if (!m_pGraph || FAILED(m_pGraph.As(IID_IMediaEvent, &events))) return;
  long code = 0;
  events->WaitForCompletion(long(ms), &code);
}

// Each call makes a new source, which needs InitParam2 again for its events, format and size. A
// slot is replaced only once its filter exists; a failure midway keeps the ones already replaced.
HRESULT CMovieGraph::MakeFilters() {
  HRESULT hr = S_OK;
  CPushSourceReadRAW* source = CPushSourceReadRAW::CreateInstance(nullptr, &hr);
  if (source == nullptr) return FAILED(hr) ? hr : E_OUTOFMEMORY;
  m_pSource = ComPtr<CPushSourceReadRAW>(source);
  for (auto [clsid, slot] :
       {std::pair{&CLSID_AviDest, &m_pAviMux}, std::pair{&CLSID_FileWriter, &m_pFileWriter}}) {
    ComPtr<IBaseFilter> f;
    hr = CoCreateInstance(*clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          f.ReleaseAndGetVoidAddressOf());
    if (FAILED(hr)) return hr;
    *slot = std::move(f);
  }
  return S_OK;
}

HRESULT CMovieGraph::MakeHandOffObjects() {
  // The mutex stands for the whole set: either all four objects exist or none does.
  if (m_hMainMutex) return S_OK;
  m_hEventFrameReady.Attach(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  // Starts signalled, unlike the other two, so the first wait for a buffer passes at once. All
  // three reset themselves when a wait succeeds.
  m_hEventBufferReady.Attach(CreateEventW(nullptr, FALSE, TRUE, nullptr));
  m_hEventBufferDone.Attach(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  // The name makes this the same mutex as one that already exists under it.
  m_hMainMutex.Attach(CreateMutexA(nullptr, FALSE, "AviWrt_MainMutex"));
  if (!m_hEventFrameReady || !m_hEventBufferReady || !m_hEventBufferDone || !m_hMainMutex) {
    // All are closed together; a mutex left behind would make the next call report success without
    // its events.
    for (UniqueHandle* h : {&m_hEventFrameReady, &m_hEventBufferReady, &m_hEventBufferDone,
                            static_cast<UniqueHandle*>(&m_hMainMutex)})
      h->Close();
    return E_FAIL;
  }
  return S_OK;
}

bool CMovieGraph::InitParam2(int width, int height, double fps, int compressed, UINT id) {
  if (!m_pSource) return true;
  // The events go in first, because the source's InitParam2 tries to open named ones for any slot
  // still empty and fails if there are none.
  m_pSource->SetSyncEvents(m_hEventFrameReady.Get(), m_hEventBufferReady.Get(),
                           m_hEventBufferDone.Get());
  m_pSource->SetFrameData(&m_frameFormat);
  // S_FALSE is a success code to SUCCEEDED(), yet here it means a refused size, rate or event,
  // hence the explicit comparison.
  return m_pSource->InitParam2(width, height, fps, compressed, id) != S_FALSE;
}

// The format is kept even without a source, and InitParam2 passes it to the next one. The pointer
// must not be null.
bool CMovieGraph::SetFrameData(const int* frameFormat) {
  m_frameFormat = *frameFormat;
  return !m_pSource || m_pSource->SetFrameData(frameFormat) != S_FALSE;
}

void CMovieGraph::LoadParam(const AviIdParam& p) {
  m_szFileName = p.fileName;
  m_nWidth = p.width;
  m_nHeight = p.height;
  m_dFps = p.fps;
}

// The table is built aside and moved in at the end, so a failure to create the device enumerator
// leaves the old one in place. Entry 0 is "Uncompressed": two named compressors give three
// entries.
HRESULT CMovieGraph::BuildCompressorTable() {
  ComPtr<ICreateDevEnum> devenum;
  if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                              IID_ICreateDevEnum, devenum.ReleaseAndGetVoidAddressOf())))
    return E_FAIL;
  std::vector<CompressorEntry> table{{u"Uncompressed", nullptr}};
  ComPtr<IEnumMoniker> monikers;
  // S_FALSE: an empty category, no enumerator.
  if (devenum->CreateClassEnumerator(CLSID_VideoCompressorCategory,
                                     monikers.ReleaseAndGetAddressOf(), 0) == S_OK &&
      monikers) {
    ComPtr<IMoniker> m;
    ULONG got = 0;
    while (monikers->Next(1, m.ReleaseAndGetAddressOf(), &got) == S_OK) {
      ComPtr<IPropertyBag> bag;
      VARIANT name;
      VariantInit(&name);
      // A device without a readable text name is skipped, so a table index need not match the
      // enumeration order.
      if (SUCCEEDED(m->BindToStorage(nullptr, nullptr, IID_IPropertyBag,
                                     bag.ReleaseAndGetVoidAddressOf())) &&
          SUCCEEDED(bag->Read(u"FriendlyName", &name, nullptr)) && name.vt == VT_BSTR) {
        std::u16string text(name.bstrVal);
        if (text.size() > 259) text.resize(259);
        table.push_back({text, m});
      }
      // Runs for skipped devices too; VariantInit above keeps it valid when no name was read.
      VariantClear(&name);
    }
  }
  m_compressors = std::move(table);
  return S_OK;
}

}  // namespace tv::moviemaker
