// The movie writer's process-wide state: the capture graph (push source,
// optional compressor, AVI Mux, File Writer), the hand-off objects, the
// compressor table and the records of the writer ids.
//
// Thread-safety: thread-safe. One lock (MovieLock) guards the id list, the id
// counter and the writer object; it is never held across the frame hand-off,
// which runs under the named mutex "AviWrt_MainMutex" on the caller's thread
// and holds its own reference to the writer object, so a release of the last id
// in the meantime frees nothing the hand-off still uses.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "PushSource.h"
#include "win32/com_ptr.h"
#include "win32/mutex_hold.h"
#include "win32/thread_safety.h"
#include "win32/unique_handle.h"

namespace tv::moviemaker {

struct CompressorEntry {
  std::u16string name;
  ComPtr<IMoniker> moniker;  // null for "Uncompressed"
};

struct AviIdParam {
  UINT id = 0;
  std::u16string fileName;
  int width = 0, height = 0;
  double fps = 0;
  // Between its start and its stop; a recording ended by an initialisation of
  // the writer is `takenOver` until the id starts again or stops.
  bool recording = false, takenOver = false;
  HRESULT result = S_OK;  // the recording's first failure, answered by its stop
};

class CMovieGraph {
 public:
  CMovieGraph() = default;
  CMovieGraph(const CMovieGraph&) = delete;
  CMovieGraph& operator=(const CMovieGraph&) = delete;

  HRESULT EmptyGraph();
  HRESULT MakeCaptureGraph();
  HRESULT StopRecord();
  void ReleaseFilterData();
  HRESULT MakeFilters();
  HRESULT MakeHandOffObjects();
  void CloseHandOffObjects();
  bool InitParam2(int width, int height, double fps, int compressed, UINT id);
  bool SetFrameData(const int* frameFormat);
  HRESULT BuildCompressorTable();
  void LoadParam(const AviIdParam& p);
  // Waits (bounded) until the end of the stream has reached the file.
  void WaitForEndOfStream(DWORD ms);

  ComPtr<ICaptureGraphBuilder2> m_pCaptureBuilder;
  ComPtr<IGraphBuilder> m_pGraph;
  ComPtr<CPushSourceReadRAW> m_pSource;
  ComPtr<IBaseFilter> m_pAviMux;
  ComPtr<IBaseFilter> m_pFileWriter;
  ComPtr<IBaseFilter> m_pCompressor;
  std::u16string m_szFileName;
  int m_nWidth = 0, m_nHeight = 0;
  double m_dFps = 0;
  int m_frameFormat = 0;
  int m_bCompressed = 0;
  bool m_bRebuildGraph = false;
  bool m_bStarted = false;
  bool m_bGraphRunning = false;
  UINT m_startedId = 0;
  // Counts the ends of recordings; changed under the hand-off mutex, so a frame
  // hand-off sees there whether the recording it was let in for still runs.
  std::atomic<uint64_t> m_recording{0};
  UniqueHandle m_hEventFrameReady, m_hEventBufferReady, m_hEventBufferDone;
  MutexHandle m_hMainMutex;  // the hand-off mutex, "AviWrt_MainMutex"
  std::vector<CompressorEntry> m_compressors;
};

// The lock of the list, the counter and the writer object.
tv::Mutex& MovieLock();

// The hand-off time-out, 10 000 ms; tests shorten it.
void SetHandOffTimeout(DWORD ms);

// Tests: makes `filter` the writer's compressor (a stand-in), as choosing one by
// name does; false when there is no writer or a recording runs.
bool SetCompressorFilter(IBaseFilter* filter);

// Tests: sets the source's fill hook (CPushSourceReadRAW::SetFillHook); false
// when there is no writer or a recording runs.
bool SetFillHook(std::function<void(CPushSourceReadRAW*)> hook);

}  // namespace tv::moviemaker
