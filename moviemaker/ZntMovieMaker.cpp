// The twelve exports over the writer object and the id records.
#include "moviemaker/ZntMovieMaker.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <list>
#include <memory>

#include "MovieGraph.h"
#include "dshow/olectl.h"
#include "win32/sync.h"

namespace tv::moviemaker {
namespace {

constexpr double kMaxFps = 1e7;
constexpr size_t kMaxFileName = 259;  // characters, the terminator not counted

std::atomic<DWORD> g_handOffTimeout{10000};

// Everything below is guarded by MovieLock().
std::unique_ptr<CMovieGraph> g_writer;  // exists while an id does
std::list<AviIdParam> g_ids;
UINT g_counter = 0;  // the last id given out; restarts when no writer is left

AviIdParam* Find(UINT id) {
  for (AviIdParam& p : g_ids)
    if (p.id == id) return &p;
  return nullptr;
}

WORD BitsOf(int format) {
  return format == MOVIE_FRAME_RGB32 ? 32 : format == MOVIE_FRAME_GRAY8 ? 8 : 24;
}

// Stops a started recording: the end of the stream reaches the file (bounded
// wait), the graph stops and is emptied.
HRESULT StopLocked(CMovieGraph& w) {
  if (!w.m_bStarted) return S_OK;
  // A stream that ended on a failed delivery sends no end of stream.
  bool streaming =
      w.m_bGraphRunning && (w.m_pSource == nullptr || SUCCEEDED(w.m_pSource->PendingError()));
  w.ReleaseFilterData();
  if (streaming) w.WaitForEndOfStream(10000);
  HRESULT hr = w.StopRecord();
  w.m_bStarted = false;
  if (w.m_pSource != nullptr) w.m_pSource->SetPendingError(S_OK);
  w.EmptyGraph();
  return hr;
}

// The frame hand-off on the caller's thread, without the movie lock.
HRESULT HandOff(CMovieGraph& w, CPushSourceReadRAW* source, const void* data, UINT size,
                UINT64 timeStamp, INT64 frameNumber) {
  HANDLE mutex = w.m_hMainMutex, ready = w.m_hEventBufferReady, frame = w.m_hEventFrameReady,
         done = w.m_hEventBufferDone;
  DWORD timeout = g_handOffTimeout;
  DWORD got = WaitForSingleObject(mutex, INFINITE);
  if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED) return E_FAIL;  // a failed wait is no hand-off
  auto finish = [&](HRESULT hr) {
    ReleaseMutex(mutex);
    return hr;
  };
  auto timedOut = [&] {
    // The caller may reuse its buffer now: nothing copies from it later.
    source->ClearFrame();
    HRESULT pending = source->PendingError();
    return finish(FAILED(pending) ? pending : MOVIE_WRITER_TIMEOUT);
  };
  got = WaitForSingleObject(ready, timeout);
  if (got == WAIT_TIMEOUT) return timedOut();
  if (got != WAIT_OBJECT_0) return finish(E_FAIL);
  // The streaming thread gave up on a failed delivery and let this caller go.
  HRESULT pending = source->PendingError();
  if (FAILED(pending)) return finish(pending);
  // A completion left over from an earlier timed-out hand-off is not this one's.
  ResetEvent(done);
  if (frameNumber == -1)
    source->AddFrame(data, size, timeStamp);
  else
    source->AddFrame2(data, size, timeStamp, frameNumber);
  SetEvent(frame);
  got = WaitForSingleObject(done, timeout);
  if (got == WAIT_TIMEOUT) return timedOut();
  if (got != WAIT_OBJECT_0) return finish(E_FAIL);
  return finish(S_OK);
}

}  // namespace

void SetHandOffTimeout(DWORD ms) {
  g_handOffTimeout = ms;
}

}  // namespace tv::moviemaker

using namespace tv::moviemaker;

extern "C" {

int32_t ZntMovieMakerInit2(int width, int height, double fps, uint32_t* id) {
  if (id == nullptr || width <= 0 || height == 0 || !std::isfinite(fps) || fps <= 0 ||
      fps > kMaxFps)
    return E_FAIL;
  // The largest format bounds the image whatever InitEx chooses after.
  if (DibImageSize(width, height, 32) == 0) return E_FAIL;
  std::lock_guard<std::mutex> lock(MovieLock());
  if (!g_writer) {
    g_writer = std::make_unique<CMovieGraph>();
    g_counter = 0;
    if (g_writer->EmptyGraph() != S_OK || FAILED(g_writer->MakeHandOffObjects())) {
      g_writer.reset();
      return E_FAIL;
    }
    g_writer->BuildCompressorTable();
  }
  CMovieGraph& w = *g_writer;
  StopLocked(w);
  AviIdParam* record = *id != 0 ? Find(*id) : nullptr;
  if (record == nullptr) {
    if (g_counter == UINT32_MAX) return E_FAIL;
    g_ids.push_back({++g_counter, u"", width, height, fps});
    record = &g_ids.back();
    *id = record->id;
  }
  record->width = width;
  record->height = height;
  record->fps = fps;
  if (w.EmptyGraph() != S_OK) return E_FAIL;
  w.LoadParam(*record);
  w.m_frameFormat = MOVIE_FRAME_RGB24;
  HRESULT hr = w.MakeFilters();
  if (FAILED(hr)) return hr;
  w.InitParam2(width, height, fps, w.m_bCompressed, record->id);
  return S_OK;
}

int32_t ZntMovieMakerInit(int width, int height, int fps, uint32_t* id) {
  return ZntMovieMakerInit2(width, height, double(fps), id);
}

int32_t ZntMovieMakerInitEx(int width, int height, double fps, const MovieFrameFormat* frameFormat,
                            uint32_t* id) {
  if (frameFormat == nullptr || *frameFormat < MOVIE_FRAME_RGB24 ||
      *frameFormat > MOVIE_FRAME_GRAY8)
    return E_FAIL;
  HRESULT hr = ZntMovieMakerInit2(width, height, fps, id);
  if (FAILED(hr)) return hr;
  std::lock_guard<std::mutex> lock(MovieLock());
  if (g_writer) g_writer->SetFrameData(frameFormat);
  return S_OK;
}

int32_t ZntMovieMakerGetCompressors(uint32_t, char16_t** names, int* count, int* maxLen) {
  if (count == nullptr || maxLen == nullptr) return E_FAIL;
  std::lock_guard<std::mutex> lock(MovieLock());
  if (!g_writer) return E_FAIL;
  CMovieGraph& w = *g_writer;
  if (*count == 0) {
    if (FAILED(w.BuildCompressorTable())) return E_FAIL;
    size_t longest = 0;
    for (size_t i = 1; i < w.m_compressors.size(); ++i)
      longest = std::max(longest, w.m_compressors[i].name.size());
    *count = int(w.m_compressors.size());
    *maxLen = int(longest) + 2;
    return S_OK;
  }
  if (names == nullptr || *count < 0 || *maxLen <= 0 || w.m_compressors.empty()) return E_FAIL;
  size_t n = std::min(size_t(*count), w.m_compressors.size());
  for (size_t i = 0; i < n; ++i)
    if (names[i] == nullptr) return E_FAIL;
  for (size_t i = 0; i < n; ++i) {
    const std::u16string& name = w.m_compressors[i].name;
    size_t len = std::min(name.size(), size_t(*maxLen) - 1);
    memcpy(names[i], name.data(), len * sizeof(char16_t));
    names[i][len] = 0;
  }
  return S_OK;
}

int32_t ZntMovieMakerSetCompressor(uint32_t id, const char16_t* name, uint8_t* hasDialog) {
  if (hasDialog != nullptr) *hasDialog = 0;
  if (name == nullptr || hasDialog == nullptr) return E_FAIL;
  std::lock_guard<std::mutex> lock(MovieLock());
  if (!g_writer || Find(id) == nullptr) return E_FAIL;
  CMovieGraph& w = *g_writer;
  if (w.m_bStarted) return E_FAIL;
  if (w.m_compressors.empty() && FAILED(w.BuildCompressorTable())) return E_FAIL;
  const CompressorEntry* entry = nullptr;
  for (const CompressorEntry& e : w.m_compressors)
    if (e.name == name) {
      entry = &e;
      break;
    }
  if (entry == nullptr) return S_OK;  // an unknown name changes nothing
  if (entry->moniker == nullptr) {
    if (w.m_pCompressor != nullptr) w.m_pCompressor->Release();
    w.m_pCompressor = nullptr;
    w.m_bCompressed = 0;
    return S_OK;
  }
  IBaseFilter* bound = nullptr;
  HRESULT hr = entry->moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter,
                                            reinterpret_cast<void**>(&bound));
  if (FAILED(hr)) return hr;  // the previous choice stays
  if (w.m_pCompressor != nullptr) w.m_pCompressor->Release();
  w.m_pCompressor = bound;
  w.m_bCompressed = 1;
  for (const IID* iid : {&IID_ISpecifyPropertyPages, &IID_IAMVfwCompressDialogs}) {
    IUnknown* itf = nullptr;
    if (SUCCEEDED(bound->QueryInterface(*iid, reinterpret_cast<void**>(&itf)))) {
      itf->Release();
      *hasDialog = 1;
    }
  }
  return S_OK;
}

int32_t ZntMovieMakerShowCompressorDlg(uint32_t id, void* owner) {
  if (id == 0) return E_FAIL;
  IBaseFilter* compressor = nullptr;
  {
    std::lock_guard<std::mutex> lock(MovieLock());
    if (!g_writer || Find(id) == nullptr) return E_FAIL;
    CMovieGraph& w = *g_writer;
    if (w.m_bStarted) return E_FAIL;
    if (w.m_pCompressor == nullptr) return S_OK;
    compressor = w.m_pCompressor;
    compressor->AddRef();
  }
  // The dialog runs without the writer's lock: the owner's window keeps serving
  // its messages meanwhile, and they may call the writer.
  ISpecifyPropertyPages* pages = nullptr;
  IAMVfwCompressDialogs* dialogs = nullptr;
  CAUUID ids{};
  if (SUCCEEDED(compressor->QueryInterface(IID_ISpecifyPropertyPages,
                                           reinterpret_cast<void**>(&pages))) &&
      SUCCEEDED(pages->GetPages(&ids))) {
    IUnknown* object = compressor;
    OleCreatePropertyFrame(HWND(owner), 30, 30, u"Video compressor properties", 1, &object,
                           ids.cElems, ids.pElems, 0, 0, nullptr);
    CoTaskMemFree(ids.pElems);
  } else if (SUCCEEDED(compressor->QueryInterface(IID_IAMVfwCompressDialogs,
                                                  reinterpret_cast<void**>(&dialogs)))) {
    dialogs->ShowDialog(VfwCompressDialog_Config, HWND(owner));
    dialogs->Release();
  }
  if (pages != nullptr) pages->Release();
  compressor->Release();
  return S_OK;
}

int32_t ZntMovieMakerStartMovieRecord(uint32_t id, const char16_t* fileName) {
  if (id == 0 || fileName == nullptr) return E_FAIL;
  size_t len = 0;
  while (len <= kMaxFileName && fileName[len] != 0) ++len;
  if (len == 0 || len > kMaxFileName) return E_FAIL;
  std::lock_guard<std::mutex> lock(MovieLock());
  AviIdParam* record = Find(id);
  if (!g_writer || record == nullptr) return E_FAIL;
  CMovieGraph& w = *g_writer;
  if (w.m_bStarted) return E_FAIL;
  record->fileName.assign(fileName, len);
  w.LoadParam(*record);
  if (w.m_pSource != nullptr) w.m_pSource->SetPendingError(S_OK);
  ResetEvent(w.m_hEventBufferDone);
  ResetEvent(w.m_hEventBufferReady);
  ResetEvent(w.m_hEventFrameReady);
  w.m_bRebuildGraph = true;
  w.InitParam2(w.m_nWidth, w.m_nHeight, w.m_dFps, w.m_bCompressed, id);
  w.m_bStarted = true;
  w.m_startedId = id;
  return S_OK;
}

int32_t ZntMovieMakerAddMovieFrame2(uint32_t id, const void* data, uint32_t size,
                                    uint64_t timeStamp, int64_t frameNumber) {
  if (id == 0 || data == nullptr || size == 0) return E_FAIL;
  CMovieGraph* w = nullptr;
  CPushSourceReadRAW* source = nullptr;
  {
    std::lock_guard<std::mutex> lock(MovieLock());
    AviIdParam* record = Find(id);
    if (!g_writer || record == nullptr || g_writer->m_pSource == nullptr) return E_FAIL;
    w = g_writer.get();
    HRESULT pending = w->m_pSource->PendingError();
    if (FAILED(pending)) return pending;  // until stop or a new start
    if (size < DibImageSize(record->width, record->height, BitsOf(w->m_frameFormat))) return E_FAIL;
    if (w->m_bStarted && w->m_bRebuildGraph) {
      IMediaControl* control = nullptr;
      HRESULT hr =
          w->m_pGraph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
      if (FAILED(hr)) return hr;
      // Every build starts from an empty graph, also after a failed one.
      w->EmptyGraph();
      hr = w->MakeCaptureGraph();
      if (SUCCEEDED(hr)) hr = control->Run();
      control->Release();
      if (FAILED(hr)) return hr;
      w->m_bRebuildGraph = false;
      w->m_bGraphRunning = true;
    }
    source = w->m_pSource;
    source->AddRef();
  }
  HRESULT hr = HandOff(*w, source, data, size, timeStamp, frameNumber);
  source->Release();
  return hr;
}

int32_t ZntMovieMakerAddMovieFrame(uint32_t id, const void* data, uint32_t size,
                                   uint64_t timeStamp) {
  return ZntMovieMakerAddMovieFrame2(id, data, size, timeStamp, -1);
}

int32_t ZntMovieMakerAddBreakFrame(uint32_t id) {
  if (id == 0) return E_FAIL;
  std::lock_guard<std::mutex> lock(MovieLock());
  if (!g_writer || Find(id) == nullptr || g_writer->m_pSource == nullptr) return E_FAIL;
  HRESULT pending = g_writer->m_pSource->PendingError();
  if (FAILED(pending)) return pending;
  return g_writer->m_pSource->AddFrame2(nullptr, 0, 0, 0);
}

int32_t ZntMovieMakerStopMovieRecord(uint32_t id) {
  if (id == 0) return E_FAIL;
  std::lock_guard<std::mutex> lock(MovieLock());
  if (!g_writer || Find(id) == nullptr) return E_FAIL;
  return StopLocked(*g_writer);
}

void ZntMovieMakerRelease(uint32_t id) {
  std::lock_guard<std::mutex> lock(MovieLock());
  if (!g_writer) return;
  auto it = g_ids.begin();
  while (it != g_ids.end() && it->id != id) ++it;
  if (it == g_ids.end()) return;
  if (g_writer->m_bStarted && g_writer->m_startedId == id) StopLocked(*g_writer);
  g_ids.erase(it);
  if (g_ids.empty()) {
    StopLocked(*g_writer);
    g_writer.reset();  // closes the shared hand-off objects with the last id
    g_counter = 0;
  }
}

}  // extern "C"

namespace {

// Unloading the library stops a started recording first, so its file is whole.
struct UnloadGuard {
  ~UnloadGuard() {
    std::lock_guard<std::mutex> lock(MovieLock());
    if (g_writer) StopLocked(*g_writer);
  }
} g_unloadGuard;

}  // namespace
