// The capture pipeline of the main frame: the grab thread's copies into the save
// queue, the saving thread that names, unpacks, overlays and writes each frame,
// capture runs started and stopped by the capture settings, by limits and by the
// timers of timed capture, and the flush of queued frames at the stop and at exit.
#include <windows.h>

#include <QProgressBar>
#include <cstring>
#include <string_view>

#include "MainFrm.h"
#include "MovieWriterLibrary.h"
#include "StringTable.h"
#include "dialogs/FlushingDlg.h"
#include "log/Log.h"
#include "nuvgrb/NUVGRB_pixelbytes.h"
#include "resource.h"
#include "ui/dialogs.h"
#include "ui/strings.h"

namespace {

constexpr UINT_PTR CAPTURE_TIMER_TOTAL = 1;
constexpr UINT_PTR CAPTURE_TIMER_EVENT_END = 2;
constexpr UINT_PTR CAPTURE_TIMER_EVENT_START = 3;
// Unpacked frames above this are refused before anything is allocated.
constexpr uint64_t kMaxUnpackedBytes = uint64_t(1) << 36;

DWORD Milliseconds(const viewer::tagCaptureTime& t) {
  const int64_t ms = t.Milliseconds();
  return DWORD(std::clamp<int64_t>(ms, 0, viewer::tagCaptureTime::kMaxMilliseconds));
}

void LogCaptureError(const char* function, int line, const char16_t* format, ...) {
  if (!LogIsEnabled(0, LOG_SEVERITY_ERROR, nullptr)) return;
  WCHAR text[1024];
  va_list args;
  va_start(args, format);
  _vsnwprintf_s(text, 1024, _TRUNCATE, format, args);
  va_end(args);
  LogMessageAt(0, nullptr, "MainFrame", "NUVGRB3", TV_LOG_SOURCE_FILE, function, line,
               LOG_SEVERITY_ERROR, -1, u"%s", text);
}

}  // namespace

// One capture run: what it saves and how, fixed at its start, and its progress.
// Shared by its frames; its state is guarded by m_QueueMutex, notSaved belongs to
// the saving thread.
struct CMainFrame::CaptureRun {
  uint32_t id = 0;
  viewer::tagCaptureOptions options{};
  // The record the options came from; it gets the next file name at the stop.
  viewer::tagCaptureOptions* pRecord = nullptr;
  int saveType = 0;
  int imageType = 0;
  BOOL normalize = FALSE;
  int jpgQuality = 0;
  bool ended = false;     // takes no more frames
  bool stopped = false;   // the user-interface thread ran its stop
  bool released = false;  // its frames may be written (at once, or at the stop when buffered)
  uint32_t queued = 0;
  uint32_t notSaved = 0;
};

// A frame in the save queue, owned by the queue from the push to the pop.
struct CMainFrame::QueuedFrame {
  uint32_t FrameNumber = 0;
  uint32_t TimeStamp = 0;
  void* pRaw = nullptr;
  uint32_t RawSize = 0;
  NUVGRB_RawPixelInfo PixelInfo{};
  SYSTEMTIME LocalTime{};
  // The tables PixelInfo points into live as long as the frame.
  std::shared_ptr<const viewer::LutSet> pLut;
  std::shared_ptr<CaptureRun> pRun;

  QueuedFrame() = default;
  QueuedFrame(const QueuedFrame&) = delete;
  QueuedFrame& operator=(const QueuedFrame&) = delete;
  ~QueuedFrame() {
    if (pRaw) VirtualFree(pRaw, 0, MEM_RELEASE);
  }
};

void CMainFrame::QueuedFrameDelete::operator()(QueuedFrame* frame) const {
  delete frame;
}

void CMainFrame::StartCapturePipeline() {
  m_QueueMutex.Attach(CreateMutexW(nullptr, FALSE, nullptr));
  m_GrabDescMutex.Attach(CreateMutexW(nullptr, FALSE, nullptr));
  for (UniqueHandle* e : {&m_QuitEvent, &m_StartEvent, &m_FrameQueuedEvent, &m_StopEvent})
    e->Attach(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  m_TimerQueue = std::make_unique<CTimerQueue>();
  // Without its locks and events the pipeline takes no frame: every lock of the
  // queue fails and each caller answers as for an empty queue.
  if (!m_QueueMutex || !m_GrabDescMutex || !m_QuitEvent || !m_StartEvent || !m_FrameQueuedEvent ||
      !m_StopEvent) {
    LogCaptureError("CMainFrame::StartCapturePipeline", __LINE__,
                    u"The capture pipeline cannot start (error %u)", GetLastError());
    return;
  }
  m_pSavingThread.Attach(CreateThread(
      nullptr, 0, [](LPVOID frame) { return static_cast<CMainFrame*>(frame)->SavingThread(); },
      this, 0, nullptr));
}

void CMainFrame::StopCapturePipeline() {
  bool running;
  {
    MutexHold hold(m_QueueMutex);
    running = m_pCaptureRun != nullptr;
  }
  if (m_CaptureSettingsDlg.IsCapturing() || running) {
    m_CaptureSettingsDlg.SetCapturing(FALSE);
    OnCaptureStartStop();
  }
  if (const size_t queued = QueuedFrameCount(); queued && m_pSavingThread)
    RunFlushingDialog(queued);
  if (m_pSavingThread) {
    SetEvent(m_QuitEvent.Get());
    // The saving thread never waits for this thread, so the join always ends.
    WaitForSingleObject(m_pSavingThread.Get(), INFINITE);
    m_pSavingThread.Close();
  }
  // Waits for a timer callback still running; the frame is whole until then.
  m_TimerQueue.reset();
  // No other thread is left to share the queue, whether its lock is had or not.
  MutexHold hold(m_QueueMutex);
  m_SaveQueue.clear();
  m_Runs.clear();
  m_pCaptureRun.reset();
}

void CMainFrame::RunFlushingDialog(size_t queued) {
  CFlushingDlg dialog(this);
  dialog.m_nTotal = int(std::min<size_t>(queued, INT_MAX));
  m_pFlushingDlg = &dialog;
  dialog.exec();
  m_pFlushingDlg = nullptr;
}

void CMainFrame::CloseAviRun() {
  bool running;
  {
    MutexHold hold(m_QueueMutex);
    running = hold.IsLocked() && m_pCaptureRun && m_pCaptureRun->saveType == viewer::SAVE_TYPE_AVI;
  }
  if (running) {
    m_CaptureSettingsDlg.SetCapturing(FALSE);
    StopCaptureRun();
    UpdateCommandUI();
  }
  size_t queued = 0;
  bool open = false;
  {
    MutexHold hold(m_QueueMutex);
    if (!hold.IsLocked()) return;
    for (const auto& r : m_Runs) open = open || r->saveType == viewer::SAVE_TYPE_AVI;
    queued = m_SaveQueue.size();
  }
  // Every AVI run is stopped by now, so the dialog ends with the last of them; the
  // saving thread only posts to this thread, which serves it meanwhile.
  if (open && m_pSavingThread && !m_pFlushingDlg) RunFlushingDialog(queued);
}

// A failed lock of the queue (the pipeline never started) answers as an empty,
// idle queue does.
size_t CMainFrame::QueuedFrameCount() {
  MutexHold hold(m_QueueMutex);
  return hold.IsLocked() ? m_SaveQueue.size() : 0;
}

bool CMainFrame::IsAcceptingFrames() {
  MutexHold hold(m_QueueMutex);
  return hold.IsLocked() && m_bAcceptFrames && m_pCaptureRun && !m_pCaptureRun->ended;
}

bool CMainFrame::IsSaving() {
  MutexHold hold(m_QueueMutex);
  return hold.IsLocked() && !m_Runs.empty();
}

void CMainFrame::TakeGrabDescription() {
  MutexHold hold(m_GrabDescMutex);
  if (!hold.IsLocked()) return;
  m_GrabPixelInfo = m_Image.PixelInfo;
  m_pGrabLut = m_pSelectedLut;
}

void CMainFrame::SeedGrabDescription() {
  MutexHold display(m_DisplayMutex);
  TakeGrabDescription();
  MutexHold hold(m_GrabDescMutex);
  if (hold.IsLocked()) m_GrabCamera = m_Image.PixelInfo.cameraData;
}

void CMainFrame::EnqueueFrame(const NUVGRB_FrameInfo* frame) {
  std::shared_ptr<CaptureRun> run;
  {
    MutexHold hold(m_QueueMutex);
    if (!hold.IsLocked() || !m_bAcceptFrames || !m_pCaptureRun || m_pCaptureRun->ended) return;
    if (m_bRecordingAVI && m_SaveQueue.size() > m_nQueueCap) return;
    run = m_pCaptureRun;
  }
  QueuedFramePtr f(new (std::nothrow) QueuedFrame);
  if (!f) return;
  bool matches;
  {
    MutexHold hold(m_GrabDescMutex);
    if (!hold.IsLocked()) return;
    f->PixelInfo = m_GrabPixelInfo;
    f->pLut = m_pGrabLut;
    matches = std::memcmp(&m_GrabPixelInfo.cameraData, &m_GrabCamera, sizeof m_GrabCamera) == 0;
  }
  // The frame is the size the card was prepared for; another description would
  // make the saving thread read past its end.
  if (!matches || !frame->Buffer) {
    LogCaptureError("CMainFrame::EnqueueFrame", __LINE__,
                    u"Frame #%u not queued: its description is not the one the grab was "
                    u"prepared with",
                    frame->FrameNumber);
    return;
  }
  f->pRun = run;
  f->FrameNumber = frame->FrameNumber;
  f->TimeStamp = frame->TimeStamp;
  f->pRaw = frame->BufferSize
                ? VirtualAlloc(nullptr, frame->BufferSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)
                : nullptr;
  if (!f->pRaw) {
    MEMORYSTATUSEX memory{};
    memory.dwLength = sizeof memory;
    GlobalMemoryStatusEx(&memory);
    uint32_t captured = 0;
    {
      MutexHold hold(m_QueueMutex);
      if (hold.IsLocked()) captured = m_nTotalFrames;
    }
    EndCaptureRunFromWorker(run->id);
    tv::ui::PostMessageW(this, WM_OUT_OF_MEMORY, captured,
                         LPARAM(memory.ullTotalVirtual - memory.ullAvailVirtual));
    return;
  }
  f->RawSize = frame->BufferSize;
  std::memcpy(f->pRaw, frame->Buffer, frame->BufferSize);
  GetLocalTime(&f->LocalTime);

  MutexHold hold(m_QueueMutex);
  // The run may have ended while the frame was copied.
  if (!hold.IsLocked() || run != m_pCaptureRun || run->ended || !m_bAcceptFrames) return;
  m_SaveQueue.push_back(std::move(f));
  SetEvent(m_FrameQueuedEvent.Get());
  ++m_nTotalFrames;
  ++m_nEventFrames;
  ++run->queued;
  const viewer::tagCaptureOptions& o = run->options;
  if (run->saveType == viewer::SAVE_TYPE_SINGLE) {
    EndCaptureRunFromWorker(run->id);
    return;
  }
  if (o.Event == viewer::EVENT_CAPTURE_EVERY && o.LimitDisk > 0 &&
      m_nEventFrames >= uint32_t(o.LimitDisk))
    m_bAcceptFrames = false;  // until the next capture event
  if (o.TotalLimitDisk > 0 && m_nTotalFrames >= uint32_t(o.TotalLimitDisk))
    EndCaptureRunFromWorker(run->id);
}

void CMainFrame::EndCaptureRunFromWorker(uint32_t runId) {
  MutexHold hold(m_QueueMutex);
  if (!hold.IsLocked() || !m_pCaptureRun || m_pCaptureRun->id != runId || m_pCaptureRun->ended)
    return;
  m_pCaptureRun->ended = true;
  m_bAcceptFrames = false;
  m_bFreezeLive = false;
  m_CaptureSettingsDlg.m_bCapturing = false;
  // The rest of the stop (controls, timers, progress, the saving thread) is the
  // user-interface thread's; this thread does not wait for it.
  tv::ui::PostMessageW(this, WM_CAPTURE_END, runId, 0);
}

void CMainFrame::OnCaptureEnd(WPARAM runId) {
  {
    MutexHold hold(m_QueueMutex);
    if (!hold.IsLocked() || !m_pCaptureRun || m_pCaptureRun->id != runId) return;
  }
  m_CaptureSettingsDlg.SetCapturing(FALSE);
  StopCaptureRun();
  UpdateCommandUI();
}

void CMainFrame::OnCaptureStartStop() {
  if (!m_CameraParamsDlg.IsStartGrabChecked()) m_CaptureSettingsDlg.SetCapturing(FALSE);
  // A run that a worker ended is stopped before anything else.
  bool ended;
  {
    MutexHold hold(m_QueueMutex);
    ended = hold.IsLocked() && m_pCaptureRun && m_pCaptureRun->ended;
  }
  if (ended) StopCaptureRun();
  if (m_CaptureSettingsDlg.IsCapturing())
    StartCaptureRun();
  else
    StopCaptureRun();
  UpdateCommandUI();
}

void CMainFrame::StartCaptureRun() {
  SetUpMovieWriter();  // the saving thread records into it
  CCaptureSettingsDlg& settings = m_CaptureSettingsDlg;
  {
    MutexHold hold(m_QueueMutex);
    if (!hold.IsLocked()) {
      settings.SetCapturing(FALSE);  // no pipeline to capture into
      return;
    }
    if (m_pCaptureRun) return;  // running already
  }
  viewer::tagCaptureOptions* record = settings.m_pOptions;
  // A name cut to fit would collide with another and overwrite it.
  if (!record || !record->FileNameFits(settings.m_nSaveType)) {
    viewer::AppMessageBox(this, IDS_FILENAME_TOO_LONG);
    settings.SetCapturing(FALSE);
    return;
  }
  auto run = std::make_shared<CaptureRun>();
  run->options = *record;
  run->pRecord = record;
  run->saveType = settings.m_nSaveType;
  run->imageType = settings.m_nImageType;
  run->normalize = settings.m_bNormalize;
  run->jpgQuality = settings.m_nJPGQuality;
  const viewer::tagCaptureOptions& o = run->options;
  const bool buffered = o.BufferFrames != 0;
  m_bFreezeLive = o.FreezeLive != 0;
  {
    // Counters are reset before the first frame can be taken, so a frame limit
    // counts this run's frames only.
    MutexHold hold(m_QueueMutex);
    if (!hold.IsLocked()) {
      settings.SetCapturing(FALSE);
      return;
    }
    run->id = ++m_nLastRunId;
    run->released = !buffered;
    m_nTotalFrames = 0;
    m_nEventFrames = 0;
    m_pCaptureRun = run;
    m_Runs.push_back(run);
    m_bAcceptFrames = true;
  }
  // A series' name is its folder; the other modes name a file in it.
  m_RunFolders[run->id] = run->saveType == viewer::SAVE_TYPE_SERIES ? std::u16string(o.FileName)
                                                                    : viewer::FolderOf(o.FileName);
  if (o.Event == viewer::EVENT_CAPTURE_EVERY && !o.captEvery.IsZero()) {
    const DWORD every = Milliseconds(o.captEvery);
    m_TimerQueue->SetTimer(CAPTURE_TIMER_EVENT_START, &CaptureTimerProc, this, every, every);
    if (!o.LimitTime.IsZero())
      m_TimerQueue->SetTimer(CAPTURE_TIMER_EVENT_END, &CaptureTimerProc, this,
                             Milliseconds(o.LimitTime), 0);
  }
  if (!o.TotalLimitTime.IsZero())
    m_TimerQueue->SetTimer(CAPTURE_TIMER_TOTAL, &CaptureTimerProc, this,
                           Milliseconds(o.TotalLimitTime), 0);
  if (!buffered) SetEvent(m_StartEvent.Get());
}

void CMainFrame::StopCaptureRun() {
  std::shared_ptr<CaptureRun> run;
  size_t queued = 0;
  {
    MutexHold hold(m_QueueMutex);
    if (!hold.IsLocked()) return;  // no run was started either
    run = std::move(m_pCaptureRun);
    m_pCaptureRun.reset();
    m_nTotalFrames = 0;
    m_bAcceptFrames = false;
    if (run) run->ended = run->stopped = run->released = true;
    queued = m_SaveQueue.size();
  }
  m_bFreezeLive = false;
  m_TimerQueue->Replace();
  if (!run) return;
  if (queued) {
    OnFlushStart(queued);
    m_CaptureSettingsDlg.EnableSettings(FALSE);
  }
  // The next run names its files anew; this run's frames keep the names they got.
  if (run->queued && run->pRecord) run->pRecord->IncrementFileNumber(viewer::kCaptureNameChars);
  SetEvent(m_StartEvent.Get());
  SetEvent(m_StopEvent.Get());
}

void CMainFrame::CaptureTimerProc(UINT_PTR id, void* frame) {
  static_cast<CMainFrame*>(frame)->OnCaptureTimer(id);
}

void CMainFrame::OnCaptureTimer(UINT_PTR id) {
  uint32_t runId = 0;
  {
    MutexHold hold(m_QueueMutex);
    // A timer of a run that has ended may still be running its callback.
    if (!hold.IsLocked() || !m_pCaptureRun || m_pCaptureRun->ended) return;
    runId = m_pCaptureRun->id;
    if (id == CAPTURE_TIMER_EVENT_END) m_bAcceptFrames = false;
    if (id == CAPTURE_TIMER_EVENT_START) {
      m_bAcceptFrames = true;
      m_nEventFrames = 0;
      const viewer::tagCaptureTime& limit = m_pCaptureRun->options.LimitTime;
      if (!limit.IsZero())
        m_TimerQueue->SetTimer(CAPTURE_TIMER_EVENT_END, &CaptureTimerProc, this,
                               Milliseconds(limit), 0);
    }
  }
  if (id == CAPTURE_TIMER_TOTAL) EndCaptureRunFromWorker(runId);
}

DWORD CMainFrame::SavingThread() {
  std::shared_ptr<CaptureRun> run;  // the run whose frames are being written
  uint32_t seriesCounter = 0;
  HANDLE waits[] = {m_FrameQueuedEvent.Get(), m_QuitEvent.Get(), m_StopEvent.Get(),
                    m_StartEvent.Get()};
  for (;;) {
    // Cleared before the state is read: a change made after this is signalled again.
    for (HANDLE e : {waits[0], waits[2], waits[3]}) ResetEvent(e);
    for (;;) {
      QueuedFrame* f = nullptr;  // stays the queue's while it is written
      bool finished = false;
      {
        MutexHold hold(m_QueueMutex);
        if (!hold.IsLocked()) break;  // nothing can be taken; the quit still ends the thread
        if (!run && !m_Runs.empty()) {
          run = m_Runs.front();
          seriesCounter = 0;
        }
        if (run) {
          // Runs follow each other in the queue: a frame of a later run waits
          // until this run is finished.
          if (!m_SaveQueue.empty() && m_SaveQueue.front()->pRun == run) {
            if (run->released) f = m_SaveQueue.front().get();
          } else if (run->stopped) {
            finished = true;
          }
        }
      }
      if (f) {
        WriteFrame(*f, *run, seriesCounter++);
        QueuedFramePtr written;  // freed outside the lock
        size_t left;
        {
          MutexHold hold(m_QueueMutex);
          // Only this thread pops, and an AVI failure empties the queue around this
          // frame, never of it: it is still the front one.
          if (!hold.IsLocked()) break;
          written = std::move(m_SaveQueue.front());
          m_SaveQueue.pop_front();
          left = m_SaveQueue.size();
        }
        tv::ui::PostMessageW(this, WM_FLUSH_PROGRESS, left, 0);
        continue;
      }
      if (finished) {
        if (m_bRecordingAVI) CloseClip();
        tv::ui::PostMessageW(this, WM_SAVING_DONE, run->notSaved, LPARAM(run->id));
        MutexHold hold(m_QueueMutex);
        if (!hold.IsLocked()) break;
        m_Runs.pop_front();
        run.reset();
        continue;
      }
      break;
    }
    if (WaitForMultipleObjects(4, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) break;
  }
  if (m_bRecordingAVI) CloseClip();
  tv::ui::PostMessageW(this, WM_SAVING_DONE, run ? run->notSaved : 0, run ? LPARAM(run->id) : 0);
  return 0;
}

void CMainFrame::WriteFrame(QueuedFrame& f, CaptureRun& run, uint32_t seriesCounter) {
  auto fail = [&](const char16_t* what, const WCHAR* name, UINT status) {
    ++run.notSaved;
    LogCaptureError("CMainFrame::SavingThread", __LINE__,
                    u"Frame #%u not saved to \"%s\": %s (status %u)", f.FrameNumber, name, what,
                    status);
  };
  WCHAR name[MAX_PATH];
  if (!m_Namer.Name(run.options, run.saveType, seriesCounter, f.LocalTime, name))
    return fail(u"no file name", name, 0);
  if (!viewer::CreateFolderOf(name))
    return fail(u"the folder cannot be made", name, GetLastError());
  const bool avi = run.saveType == viewer::SAVE_TYPE_AVI;

  if (run.imageType == viewer::IMAGE_TYPE_RAW && !avi) {
    // Saved as the SDK saves a named file: the file the name resolves to, whole or
    // not at all where it can be replaced, and never a FIFO or a device.
    const DWORD error = tv::win32::SaveFileContents(
        name, std::string_view(static_cast<const char*>(f.pRaw), f.RawSize));
    if (error != ERROR_SUCCESS) return fail(u"the file cannot be written", name, error);
    return;
  }

  const bool tiff = run.imageType == viewer::IMAGE_TYPE_TIFF && !avi;
  const NUVGRB_UnpackFlags format = tiff ? (run.normalize ? 7 : 5) : 4;
  uint64_t stride = 0;
  int32_t bits = 0;
  NUVGRB_UnpackRawPixelsEx(&f.PixelInfo, f.pRaw, nullptr, &stride, format, &bits);
  const int bytesPerPixel = int(NUVGRB_UnpackedPixelBytes(bits, format));
  const uint64_t width = f.PixelInfo.cameraData.Width, height = f.PixelInfo.cameraData.Height;
  if (!bytesPerPixel || stride == 0) {
    LogCaptureError("CMainFrame::SavingThread", __LINE__,
                    u"Frame #%u skipped: unpacked to %i bits per pixel, stride %I64u",
                    f.FrameNumber, bits, stride);
    ++run.notSaved;
    return;
  }
  const uint64_t rowBytes = width * uint64_t(bytesPerPixel);
  if (height == 0 || rowBytes > kMaxUnpackedBytes / height)
    return fail(u"the frame is too large", name, 0);
  void* buffer =
      VirtualAlloc(nullptr, size_t(rowBytes * height), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (!buffer) return fail(u"no memory for the unpacked frame", name, 0);
  auto* pixels = static_cast<uint8_t*>(buffer);
  uint64_t rowStride = rowBytes;
  UINT status = NUVGRB_UnpackRawPixelsEx(&f.PixelInfo, f.pRaw, pixels, &rowStride, format, nullptr);
  if (status == 0) {
    m_Overlay.Draw(pixels, bytesPerPixel, size_t(rowBytes), uint32_t(width), uint32_t(height),
                   f.LocalTime, f.TimeStamp, run.options);
    const NUVGRB_RawPixelInfo description = viewer::WriterPixelInfo(f.PixelInfo, bits);
    if (avi) {
      AddClipFrame(f, description, pixels, name, run);
    } else {
      switch (run.imageType) {
        case viewer::IMAGE_TYPE_BMP:
          status = NUVGRB_SaveRawToBMPFileW(&description, pixels, name);
          break;
        case viewer::IMAGE_TYPE_JPEG:
          status = NUVGRB_SaveRawToJPGFileW(&description, pixels, name,
                                            viewer::JpegQuality(run.jpgQuality));
          break;
        case viewer::IMAGE_TYPE_TIFF:
          status = NUVGRB_SaveRawToTIFFFileW(&description, pixels, name, 5);
          break;
        default:
          status = NUVGRB_ERR_INVALID_PARAMETER;
          break;
      }
      if (status != 0) fail(u"the writer failed", name, status);
    }
  } else {
    fail(u"the frame cannot be unpacked", name, status);
  }
  VirtualFree(buffer, 0, MEM_RELEASE);
}

bool CMainFrame::AddClipFrame(QueuedFrame& f, const NUVGRB_RawPixelInfo& unpacked,
                              const uint8_t* pixels, const WCHAR* name, CaptureRun& run) {
  // The writer failed: the run ends and no other queued frame goes to the clip.
  auto abandon = [&] {
    ++run.notSaved;
    EndCaptureRunFromWorker(run.id);
    std::deque<QueuedFramePtr> dropped;  // freed outside the lock
    MutexHold hold(m_QueueMutex);
    if (!hold.IsLocked()) return false;
    for (auto it = m_SaveQueue.begin(); it != m_SaveQueue.end();) {
      if (it->get() == &f) {
        ++it;
        continue;
      }
      ++(*it)->pRun->notSaved;
      dropped.push_back(std::move(*it));
      it = m_SaveQueue.erase(it);
    }
    return false;
  };
  if (!m_bRecordingAVI) {
    m_AVIWriter.ResetCounters();
    if (ShowAVIError(this, viewer::moviewriter::StartMovieRecord(m_AVIWriter.m_nID, name)))
      return abandon();
    const NUVGRB_CameraDataEx& c = f.PixelInfo.cameraData;
    m_nQueueCap = viewer::AviQueueCap(c.BitDepth, c.Width, c.Height);
    m_bRecordingAVI = true;
  }
  std::vector<uint8_t> clip;
  if (!viewer::MakeClipFrame(pixels, unpacked.cameraData.Width, unpacked.cameraData.Height,
                             unpacked.cameraData.BitDepth == 24 ? 4 : 1, &clip)) {
    ++run.notSaved;  // this frame is skipped, the clip goes on
    return false;
  }
  if (ShowAVIError(this, m_AVIWriter.AddFrame(clip.data(), uint32_t(clip.size()), f.TimeStamp,
                                              f.FrameNumber)))
    return abandon();
  if (LogIsEnabled(0, LOG_SEVERITY_TRACE, nullptr))
    LogMessageAt(0, nullptr, "MainFrame", "NUVGRB3", TV_LOG_SOURCE_FILE, "CMainFrame::SavingThread",
                 __LINE__, LOG_SEVERITY_TRACE, -1, u"Frame #%i, ts=%i added ", int(f.FrameNumber),
                 int(f.TimeStamp));
  return true;
}

void CMainFrame::CloseClip() {
  m_AVIWriter.m_nPrevFrameNumber = 0;
  // A clip that failed only at its end (a full disk at its index) says so too.
  ShowAVIError(this, m_AVIWriter.Stop());
  m_bRecordingAVI = false;
}

void CMainFrame::OnSavingDone(WPARAM notSaved, LPARAM runId) {
  bool draining;
  {
    MutexHold hold(m_QueueMutex);
    draining = false;
    // The run of this notice may not have left the list yet: it is done all the same.
    if (hold.IsLocked())
      for (const auto& r : m_Runs) draining = draining || (r->stopped && r->id != uint32_t(runId));
  }
  std::u16string folder;
  if (auto it = m_RunFolders.find(uint32_t(runId)); it != m_RunFolders.end()) {
    folder = std::move(it->second);
    m_RunFolders.erase(it);
  }
  if (notSaved) {
    WCHAR text[MAX_PATH + 256];
    const UINT id = notSaved == 1 ? IDS_FRAME_NOT_SAVED : IDS_FRAMES_NOT_SAVED;
    swprintf_s(text, MAX_PATH + 256, tv::ui::LoadStringText(id).c_str(), UINT(notSaved),
               folder.c_str());
    viewer::AppMessageBox(this, text);
  }
  // Another stopped run still drains: its own notice follows.
  if (draining) return;
  m_CaptureSettingsDlg.EnableSettings(TRUE);
  if (m_CaptureSettingsDlg.IsCapturing()) m_CaptureSettingsDlg.SetCapturing(TRUE);
  if (m_pFlushingDlg) m_pFlushingDlg->accept();
}

void CMainFrame::OnOutOfMemory(WPARAM frames, LPARAM bytesInUse) {
  WCHAR text[512];
  swprintf_s(text, 512, tv::ui::LoadStringText(IDS_OUT_OF_MEMORY).c_str(), int(frames),
             int(uint64_t(bytesInUse) / 1048576));
  viewer::AppMessageBox(this, text);
}

namespace {

QProgressBar* FlushTarget(CFlushingDlg* flushing, CCaptureSettingsDlg& settings) {
  return flushing ? flushing->m_pProgress : settings.SavingProgress();
}

}  // namespace

void CMainFrame::OnFlushStart(WPARAM queued) {
  if (QProgressBar* bar = FlushTarget(m_pFlushingDlg, m_CaptureSettingsDlg)) {
    bar->setRange(0, int(std::min<WPARAM>(queued, INT_MAX)));
    bar->setValue(0);
  }
}

void CMainFrame::OnFlushProgress(WPARAM left) {
  if (QProgressBar* bar = FlushTarget(m_pFlushingDlg, m_CaptureSettingsDlg))
    bar->setValue(std::max(bar->minimum(), bar->maximum() - int(std::min<WPARAM>(left, INT_MAX))));
}
