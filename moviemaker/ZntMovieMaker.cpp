// The twelve exports over the writer object and the id records.
#include "moviemaker/ZntMovieMaker.h"

#include <atomic>
#include <cstring>
#include <list>
#include <memory>

#include "MovieGraph.h"
#include "dshow/olectl.h"
#include "win32/file.h"
#include "win32/lasterror.h"
#include "win32/mutex_hold.h"
#include "win32/sync.h"

namespace tv::moviemaker {
namespace {

constexpr size_t kMaxFileName = 259;  // characters, the terminator not counted

std::atomic<DWORD> g_handOffTimeout{10000};

// Exists while an id does; a hand-off holds it too.
std::shared_ptr<CMovieGraph> g_writer TV_GUARDED_BY(MovieLock());
std::list<AviIdParam> g_ids TV_GUARDED_BY(MovieLock());
// The last id given out; restarts when no writer is left.
UINT g_counter TV_GUARDED_BY(MovieLock()) = 0;

AviIdParam* Find(UINT id) TV_REQUIRES(MovieLock()) {
  for (AviIdParam& p : g_ids)
    if (p.id == id) return &p;
  return nullptr;
}

WORD BitsOf(int format) {
  return format == MOVIE_FRAME_RGB32 ? 32 : format == MOVIE_FRAME_GRAY8 ? 8 : 24;
}

// Keeps the first failure of a recording for its stop.
void Note(AviIdParam* record, HRESULT hr) {
  if (record != nullptr && FAILED(hr) && SUCCEEDED(record->result)) record->result = hr;
}

// Whether a call of the id may act on the recording: one whose recording was
// taken over is told so at once, and no id acts on another id's recording.
HRESULT Admit(const AviIdParam& record, const CMovieGraph& w) {
  if (record.takenOver) return MOVIE_WRITER_TAKEN_OVER;
  if (w.m_bStarted && w.m_startedId != record.id) return E_FAIL;
  return S_OK;
}

// Stops a started recording: the end of the stream reaches the file (bounded
// wait), the graph stops and is emptied. Answers the recording's first failure
// (a graph that could not be built or run, a refused delivery, the end of the
// file, the stop of the graph), which the record of its id keeps too.
HRESULT StopLocked(CMovieGraph& w) TV_REQUIRES(MovieLock()) {
  if (!w.m_bStarted) return S_OK;
  AviIdParam* record = Find(w.m_startedId);
  // A stream that ended on a failed delivery sends no end of stream.
  bool streaming = w.m_bGraphRunning && (!w.m_pSource || SUCCEEDED(w.m_pSource->PendingError()));
  w.ReleaseFilterData();
  if (streaming) w.WaitForEndOfStream(10000);
  HRESULT hr = w.StopRecord();
  w.m_bStarted = false;
  if (w.m_pSource) {
    Note(record, w.m_pSource->PendingError());
    w.m_pSource->SetPendingError(S_OK);
  }
  Note(record, hr);
  w.EmptyGraph();
  return record != nullptr ? record->result : hr;
}

// An initialisation ends the recording that runs: the id that started it hears
// so from its next call.
void TakeOver(CMovieGraph& w) TV_REQUIRES(MovieLock()) {
  if (!w.m_bStarted) return;
  AviIdParam* record = Find(w.m_startedId);
  StopLocked(w);
  if (record == nullptr) return;
  record->takenOver = true;
  Note(record, MOVIE_WRITER_TAKEN_OVER);
}

// A file the recording could never write is refused at its start. An existing
// file is opened, not changed (the first frame replaces it); a new one is made
// and removed again.
HRESULT CheckWritable(const std::u16string& name) {
  UniqueHandle file(CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return HRESULT_FROM_WIN32(GetLastError());
  bool made = GetLastError() != ERROR_ALREADY_EXISTS;
  file.Close();
  if (made) DeleteFileW(name.c_str());
  return S_OK;
}

// The frame hand-off on the caller's thread, without the movie lock. `recording`
// is the writer's count of ended recordings when the frame was let in: when a
// stop came first, nothing is handed off and `*ended` is set. The caller waits
// for an empty sample only; the time-out runs while the graph stands still (no
// live stream, or one waiting for a free sample), so neither a slow delivery (the
// first encode of a large frame on a loaded machine takes seconds) nor a
// streaming thread the machine does not schedule fails a frame.
HRESULT HandOff(CMovieGraph& w, CPushSourceReadRAW* source, const void* data, UINT size,
                UINT64 timeStamp, INT64 frameNumber, uint64_t recording, bool* ended) {
  HANDLE ready = w.m_hEventBufferReady.Get(), frame = w.m_hEventFrameReady.Get();
  DWORD timeout = g_handOffTimeout;
  MutexHold hold(w.m_hMainMutex);
  if (!hold.IsLocked()) return E_FAIL;  // a failed wait is no hand-off
  // A stop (its own or an initialisation's) ended the recording while this
  // caller waited: the frame would go nowhere, or into the next recording.
  if (w.m_recording != recording) {
    *ended = true;
    return E_FAIL;
  }
  uint64_t seen = source->Progress();
  // A direct stream has no sample to wait for: the frame goes out on this thread.
  while (!source->Direct()) {
    DWORD got = WaitForSingleObject(ready, timeout);
    if (got == WAIT_OBJECT_0) {
      // The streaming thread gave up on a failed delivery and let this caller go.
      HRESULT pending = source->PendingError();
      if (FAILED(pending)) return pending;
      if (source->HasOffer()) break;
      continue;  // a wake-up left over from before this recording's stream
    }
    if (got != WAIT_TIMEOUT) return E_FAIL;
    if (source->HasOffer()) break;
    uint64_t now = source->Progress();
    if (now == seen && !source->Moving()) {
      HRESULT pending = source->PendingError();
      return FAILED(pending) ? pending : MOVIE_WRITER_TIMEOUT;
    }
    seen = now;
  }
  HRESULT hr = frameNumber == -1 ? source->AddFrame(data, size, timeStamp)
                                 : source->AddFrame2(data, size, timeStamp, frameNumber);
  SetEvent(frame);
  // A frame that could not be placed ended the stream instead.
  return FAILED(hr) ? hr : source->PendingError();
}

}  // namespace

void SetHandOffTimeout(DWORD ms) {
  g_handOffTimeout = ms;
}

bool SetCompressorFilter(IBaseFilter* filter) {
  tv::MutexLock lock(MovieLock());
  if (!g_writer || g_writer->m_bStarted) return false;
  g_writer->m_pCompressor = ComPtr<IBaseFilter>(filter);
  g_writer->m_bCompressed = 1;
  return true;
}

bool SetFillHook(std::function<void(CPushSourceReadRAW*)> hook) {
  tv::MutexLock lock(MovieLock());
  if (!g_writer || g_writer->m_bStarted || !g_writer->m_pSource) return false;
  g_writer->m_pSource->SetFillHook(std::move(hook));
  return true;
}

}  // namespace tv::moviemaker

using namespace tv::moviemaker;

extern "C" {

int32_t ZntMovieMakerInit2(int width, int height, double fps, uint32_t* id) {
  LONGLONG period = 0;
  if (id == nullptr || width <= 0 || height == 0 || !FramePeriodOf(fps, &period)) return E_FAIL;
  // The largest format bounds the image whatever InitEx chooses after.
  if (DibImageSize(width, height, 32) == 0) return E_FAIL;
  tv::MutexLock lock(MovieLock());
  if (!g_writer) {
    g_writer = std::make_shared<CMovieGraph>();
    g_counter = 0;
    if (g_writer->EmptyGraph() != S_OK || FAILED(g_writer->MakeHandOffObjects())) {
      g_writer.reset();
      return E_FAIL;
    }
    g_writer->BuildCompressorTable();
  }
  CMovieGraph& w = *g_writer;
  TakeOver(w);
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
  tv::MutexLock lock(MovieLock());
  if (g_writer) g_writer->SetFrameData(frameFormat);
  return S_OK;
}

int32_t ZntMovieMakerGetCompressors(uint32_t, char16_t** names, int* count, int* maxLen) {
  if (count == nullptr || maxLen == nullptr) return E_FAIL;
  tv::MutexLock lock(MovieLock());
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
  tv::MutexLock lock(MovieLock());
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
  if (!entry->moniker) {
    w.m_pCompressor.Reset();
    w.m_bCompressed = 0;
    return S_OK;
  }
  ComPtr<IBaseFilter> bound;
  HRESULT hr = entry->moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter,
                                            bound.ReleaseAndGetVoidAddressOf());
  if (FAILED(hr)) return hr;  // the previous choice stays
  w.m_pCompressor = bound;
  w.m_bCompressed = 1;
  for (const IID* iid : {&IID_ISpecifyPropertyPages, &IID_IAMVfwCompressDialogs}) {
    ComPtr<IUnknown> itf;
    if (SUCCEEDED(bound.As(*iid, &itf))) *hasDialog = 1;
  }
  return S_OK;
}

int32_t ZntMovieMakerShowCompressorDlg(uint32_t id, void* owner) {
  if (id == 0) return E_FAIL;
  ComPtr<IBaseFilter> compressor;
  {
    tv::MutexLock lock(MovieLock());
    if (!g_writer || Find(id) == nullptr) return E_FAIL;
    CMovieGraph& w = *g_writer;
    if (w.m_bStarted) return E_FAIL;
    if (!w.m_pCompressor) return S_OK;
    compressor = w.m_pCompressor;
  }
  // The dialog runs without the writer's lock: the owner's window keeps serving
  // its messages meanwhile, and they may call the writer.
  ComPtr<ISpecifyPropertyPages> pages;
  ComPtr<IAMVfwCompressDialogs> dialogs;
  CAUUID ids{};
  if (SUCCEEDED(compressor.As(IID_ISpecifyPropertyPages, &pages)) &&
      SUCCEEDED(pages->GetPages(&ids))) {
    IUnknown* object = compressor.Get();
    OleCreatePropertyFrame(HWND(owner), 30, 30, u"Video compressor properties", 1, &object,
                           ids.cElems, ids.pElems, 0, 0, nullptr);
    CoTaskMemFree(ids.pElems);
  } else if (SUCCEEDED(compressor.As(IID_IAMVfwCompressDialogs, &dialogs))) {
    dialogs->ShowDialog(VfwCompressDialog_Config, HWND(owner));
  }
  return S_OK;
}

int32_t ZntMovieMakerStartMovieRecord(uint32_t id, const char16_t* fileName) {
  if (id == 0 || fileName == nullptr) return E_FAIL;
  size_t len = 0;
  while (len <= kMaxFileName && fileName[len] != 0) ++len;
  if (len == 0 || len > kMaxFileName) return E_FAIL;
  std::u16string name(fileName, len);
  tv::MutexLock lock(MovieLock());
  AviIdParam* record = Find(id);
  if (!g_writer || record == nullptr) return E_FAIL;
  CMovieGraph& w = *g_writer;
  if (w.m_bStarted) return E_FAIL;
  HRESULT writable = CheckWritable(name);
  if (FAILED(writable)) return writable;
  record->fileName = name;
  record->recording = true;
  record->takenOver = false;
  record->result = S_OK;
  w.LoadParam(*record);
  if (w.m_pSource) w.m_pSource->SetPendingError(S_OK);
  ResetEvent(w.m_hEventBufferDone.Get());
  ResetEvent(w.m_hEventBufferReady.Get());
  ResetEvent(w.m_hEventFrameReady.Get());
  w.m_bRebuildGraph = true;
  w.InitParam2(w.m_nWidth, w.m_nHeight, w.m_dFps, w.m_bCompressed, id);
  w.m_bStarted = true;
  w.m_startedId = id;
  return S_OK;
}

int32_t ZntMovieMakerAddMovieFrame2(uint32_t id, const void* data, uint32_t size,
                                    uint64_t timeStamp, int64_t frameNumber) {
  if (id == 0 || data == nullptr || size == 0) return E_FAIL;
  std::shared_ptr<CMovieGraph> writer;
  ComPtr<CPushSourceReadRAW> source;
  uint64_t recording = 0;
  {
    tv::MutexLock lock(MovieLock());
    AviIdParam* record = Find(id);
    if (!g_writer || record == nullptr || !g_writer->m_pSource) return E_FAIL;
    CMovieGraph& w = *g_writer;
    HRESULT admitted = Admit(*record, w);
    if (FAILED(admitted)) return admitted;
    HRESULT pending = w.m_pSource->PendingError();
    if (FAILED(pending)) return pending;  // until stop or a new start
    if (size < DibImageSize(record->width, record->height, BitsOf(w.m_frameFormat))) return E_FAIL;
    // Not started: no graph will take the frame. Answered at once, without the
    // hand-off mutex, which would keep every other user's hand-offs waiting.
    if (!w.m_bStarted) return MOVIE_WRITER_TIMEOUT;
    if (w.m_bRebuildGraph) {
      ComPtr<IMediaControl> control;
      HRESULT hr = w.m_pGraph.As(IID_IMediaControl, &control);
      if (SUCCEEDED(hr)) {
        // Every build starts from an empty graph, also after a failed one.
        w.EmptyGraph();
        hr = w.MakeCaptureGraph();
        if (SUCCEEDED(hr)) hr = control->Run();
      }
      Note(record, hr);
      if (FAILED(hr)) return hr;
      w.m_bRebuildGraph = false;
      w.m_bGraphRunning = true;
    }
    writer = g_writer;
    source = w.m_pSource;
    recording = w.m_recording;
  }
  bool ended = false;
  HRESULT hr =
      HandOff(*writer, source.Get(), data, size, timeStamp, frameNumber, recording, &ended);
  if (ended) {
    tv::MutexLock lock(MovieLock());
    AviIdParam* record = Find(id);
    if (record != nullptr && record->takenOver) return MOVIE_WRITER_TAKEN_OVER;
  }
  return hr;
}

int32_t ZntMovieMakerAddMovieFrame(uint32_t id, const void* data, uint32_t size,
                                   uint64_t timeStamp) {
  return ZntMovieMakerAddMovieFrame2(id, data, size, timeStamp, -1);
}

int32_t ZntMovieMakerAddBreakFrame(uint32_t id) {
  if (id == 0) return E_FAIL;
  tv::MutexLock lock(MovieLock());
  AviIdParam* record = Find(id);
  if (!g_writer || record == nullptr || !g_writer->m_pSource) return E_FAIL;
  HRESULT admitted = Admit(*record, *g_writer);
  if (FAILED(admitted)) return admitted;
  HRESULT pending = g_writer->m_pSource->PendingError();
  if (FAILED(pending)) return pending;
  return g_writer->m_pSource->AddFrame2(nullptr, 0, 0, 0);
}

int32_t ZntMovieMakerStopMovieRecord(uint32_t id) {
  if (id == 0) return E_FAIL;
  tv::MutexLock lock(MovieLock());
  AviIdParam* record = Find(id);
  if (!g_writer || record == nullptr) return E_FAIL;
  // Only the id's own recording: another id's goes on.
  HRESULT hr = S_OK;
  if (g_writer->m_bStarted && g_writer->m_startedId == id)
    hr = StopLocked(*g_writer);
  else if (record->recording)
    hr = record->result;  // taken over: its end was this id's first failure at the latest
  record->recording = false;
  record->takenOver = false;
  record->result = S_OK;
  return hr;
}

void ZntMovieMakerRelease(uint32_t id) {
  tv::MutexLock lock(MovieLock());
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
    tv::MutexLock lock(MovieLock());
    if (g_writer) StopLocked(*g_writer);
  }
} g_unloadGuard;

}  // namespace
