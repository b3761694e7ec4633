// The viewer's only top-level window: it owns the card handle and the selected
// channel, the channel's camera set-up, the tool windows, the status panes and the
// window timers, and does every SDK call on the tool windows' behalf.
//
// Thread-bound (the user-interface thread), except where a member says otherwise:
// GrabCallback runs on the SDK's grab thread (the display copy made in its own
// buffer and handed over under the display lock, which it only tries, and the save
// queue under m_QueueMutex), the saving thread empties the save queue, and the
// capture timers run on the timer queue's threads. Workers post to the
// user-interface thread and never wait for it. Locks nest in this order:
// m_DisplayMutex, m_QueueMutex, the timer queue's lock.
#pragma once

#include <QMainWindow>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "AVIWriter.h"
#include "core/CameraSetup.h"
#include "core/CaptureFiles.h"
#include "core/CardChoice.h"
#include "core/DisplayImage.h"
#include "core/LookupTable.h"
#include "core/TextOverlay.h"
#include "core/TimerQueue.h"
#include "dialogs/CameraParamsDlg.h"
#include "dialogs/StatisticsDlg.h"
#include "dialogs/ToolWindows.h"
#include "nuvgrb/NUVGRB.h"
#include "ui/window.h"
#include "win32/mutex_hold.h"
#include "win32/unique_handle.h"

class CFlushingDlg;
class CPlayer;
class QAction;
class QLabel;
class QToolBar;
class CChildView;

class CMainFrame : public tv::ui::MessageWindow<QMainWindow> {
 public:
  CMainFrame();
  ~CMainFrame() override;

  // The creation handler: live view, card, bars, firmware check, camera set-up,
  // timers, placement; the tool windows come after the first paint. TRUE: nothing
  // it makes can fail. The card is `pending`'s choice when one is given, else
  // chosen here.
  BOOL OnCreate(viewer::PendingCardChoice* pending = nullptr);
  // The shut-down order; runs once, when the frame closes (or from the destructor).
  void OnDestroy();

  void OnTimer(UINT_PTR id) override;
  UINT ApplyCamera();
  BOOL ApplyCameraParams();
  void LoadChannelConfig();
  void SaveChannelConfig();
  // The set-up of a camera file; its SDK status. A file that cannot be read gives
  // what the reader left (its defaults for a missing file), or with `keepOnFailure`
  // changes nothing.
  UINT LoadConfigFile(const std::u16string& path, bool keepOnFailure);
  void SaveConfigFile(const std::u16string& path);
  void PushConfigToDialogs();
  void ShowPixelInfo(int x, int y, int64_t value);
  // An SDK call the user asked for, or that keeps what the user set, failed: the
  // status bar tells what was lost, with the SDK's status. The message takes the
  // whole bar (the panes give way) until the user next clicks or types in the
  // viewer or another failure replaces it. `what` may name a file as "%1": a name
  // too long for the bar is shortened in its middle, and the bar's tooltip holds
  // the message whole.
  void ReportFailure(const QString& what, UINT status, const QString& file = QString());
  // After a failed SDK call: true when the card's device host has stopped (its
  // handle's connection broke), which the user is told once; nothing of the card
  // works from then on.
  bool CardHostStopped();
  // The message of a camera set-up that ApplyCamera's status refused.
  void ReportCameraRefusal(UINT status);
  // m_nBaudRate to the selected port's camera line, a refusal reported.
  void SetLineRate();
  // The class library's command-state refresh: enables, checks and names the
  // commands of menu and toolbar.
  void UpdateCommandUI();

  QAction* Command(UINT id) const;
  QString PaneText(UINT id) const;
  // The document part of the title: the alias, else "Channel %d".
  const QString& DocumentTitle() const { return m_strDocument; }

  // Per-grab-thread callback of NUVGRB_StartGrabEx; userData is the frame.
  static void GrabCallback(void* userData, NUVGRB_FrameInfo* frame);
  // The grab thread's work on one frame: the save queue's copy, then the display
  // copy into the grab thread's own buffer, handed over when the display lock is
  // free at once. Never waits.
  void GrabbingThread(const NUVGRB_FrameInfo* frame);
  // The save queue's copy of a frame while a capture runs (grab thread).
  void EnqueueFrame(const NUVGRB_FrameInfo* frame);
  // WM_IMAGE_READY: takes the newest handed-over frame into m_Image (the lock held
  // for that swap only), then the live view shows m_Image; `timeStamp` (-1: none)
  // stands when no frame was waiting.
  void OnImageReady(LPARAM timeStamp);
  CChildView* View() const { return m_wndView; }

  // The movie writer anew for the current pixel description and AVI options: size,
  // top-down rows, frame rate, format and compressor (user-interface thread).
  void ResetMovieWriter();
  // The writer the frame starts with, made once: for the camera applied at creation,
  // else 640 x 480 RGB24. Its library brings the codecs in, so the frame makes it
  // after its first paint (WM_AFTER_FIRST_PAINT), or earlier when something needs it
  // (an AVI options page, a capture run). User-interface thread.
  void SetUpMovieWriter();
  // FALSE for a result that is no failure; otherwise TRUE, and the failure is shown
  // in the "AVI Error!" box. The box always comes up on the user-interface thread:
  // another thread posts it and never waits for it.
  BOOL ShowAVIError(QWidget* owner, HRESULT result);
  // The capture pipeline (MainFrmCapture.cpp).
  struct CaptureRun;
  struct QueuedFrame;
  // Frees a queued frame where its type is complete (MainFrmCapture.cpp).
  struct QueuedFrameDelete {
    void operator()(QueuedFrame* frame) const;
  };
  using QueuedFramePtr = std::unique_ptr<QueuedFrame, QueuedFrameDelete>;
  // CAPSETTINGS_NOTIFY_STARTSTOP: starts a capture run or stops it, as the capture
  // settings' flag says.
  void OnCaptureStartStop();
  // A timer of timed capture; runs on a timer-queue thread.
  void OnCaptureTimer(UINT_PTR id);
  static void CaptureTimerProc(UINT_PTR id, void* frame);
  // The saving thread's body: writes queued frames as their runs allow.
  DWORD SavingThread();
  // Frames waiting in the save queue (any thread).
  size_t QueuedFrameCount();
  // A capture run takes frames now (inside a capture event). Any thread.
  bool IsAcceptingFrames();
  // A run is not yet finished by the saving thread. Any thread.
  bool IsSaving();
  // The flushing dialog while it runs at shut-down, else null.
  CFlushingDlg* FlushingDialog() const { return m_pFlushingDlg; }

  hNUVGRB m_hCard = nullptr;
  uint8_t m_nChannel = 0;
  viewer::CameraSetup m_Camera;
  DisplayImage m_Image;
  // Guards m_Image.PixelInfo and the hand-over below. The grab thread only tries it;
  // the user-interface thread waits for it and holds it for short copies and swaps,
  // never through an unpack or a paint, so a frame that arrives meanwhile is handed
  // over rather than skipped.
  MutexHandle m_DisplayMutex;
  // A frame was shown since the last DMA pane update (set on the user-interface
  // thread, read by the timer; atomic as the grab path will set it).
  std::atomic<bool> m_bDmaActive{false};
  std::atomic<bool> m_bSnapPending{false};
  // Frames the grab callback has finished with (the grab thread counts them).
  std::atomic<uint32_t> m_nFramesHandled{0};
  // A copy of a raw frame in virtual memory, with its size.
  struct RawCopy {
    void* pRaw = nullptr;
    UINT32 RawSize = 0;
  };
  uint32_t m_nBaudRate = 9600;
  // The movie writer of the current camera set-up (see CAVIWriter for its threads).
  CAVIWriter m_AVIWriter;
  bool m_bWriterPending = true;      // not yet set up (SetUpMovieWriter)
  bool m_bWriterForCamera = false;   // a camera was applied meanwhile
  bool m_bFirstPaintPosted = false;  // WM_AFTER_FIRST_PAINT is on its way or done
  bool m_bToolWindows = false;       // CreateToolWindows ran (or runs)
  // Whether the card took the camera last applied, which "Start grab" shows: kept
  // here for a camera window not yet built.
  BOOL m_bStartGrabEnabled = TRUE;

  // The tool windows but the tester are built after the frame's first paint
  // (WM_AFTER_FIRST_PAINT), or by the first call of an accessor below if that comes
  // sooner, and then take the set-up the frame holds. Whoever acts on a window's
  // controls goes through its accessor; a member is used directly only for what
  // lives outside the controls (flags, option records, Exists, the shut-down).
  CCameraParamsDlg& CameraParamsDlg();
  CCaptureSettingsDlg& CaptureSettingsDlg();
  CCCControlDlg& CCControlDlg();
  CRGBControlDlg& RGBControlDlg();
  CTerminalDlg& TerminalDlg();
  CStatisticsDlg& StatisticsDlg();
  // Builds the six tool windows once, each at its stored place and visibility, and
  // fills them from the frame's set-up.
  void CreateToolWindows();

  CStatisticsDlg m_StatisticsDlg;
  CCaptureSettingsDlg m_CaptureSettingsDlg;
  CCameraParamsDlg m_CameraParamsDlg;
  CCCControlDlg m_CCControlDlg;
  CRGBControlDlg m_RGBControlDlg;
  CTerminalDlg m_TerminalDlg;
  CCardTesterDlg m_CardTesterDlg;
  // The player of "Play Files", null until first asked for.
  std::unique_ptr<CPlayer> m_pPlayer;

  // The camera UART of the terminal: open exactly while the terminal is visible and
  // the claim succeeded; the reader thread runs while it is open.
  HANDLE m_UartStopEvent = nullptr;
  HANDLE m_pUartThread = nullptr;
  bool m_bUartOpen = false;
  uint8_t m_nUartChannel = 0;  // the port the UART was claimed on
  // The tester access is held (claimed while the tester is visible).
  bool m_bTesterAccess = false;

 protected:
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  void closeEvent(QCloseEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  // The frame hands its focus on to the live view.
  void focusInEvent(QFocusEvent*) override;
  // The status bar's resizes re-fit a failure's message; the user's clicks and keys
  // in the viewer's windows end it.
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void CreateBars();
  void OnChannel(UINT id);
  void ToggleToolWindow(CFloatingDlg& window);
  // Starts or stops grabbing as "Start grab" says.
  void ActOnStartGrab();
  void OnAppAbout();
  void OnCameraParamsNotify(UINT code);
  void SetPane(UINT id, const QString& text);
  // The failure ReportFailure shows, fitted to the status bar's width.
  void ShowFailure();
  void SetDocumentTitle(const QString& document);
  void FitToImage(const NUVGRB_CameraDataEx& camera);

  // The CC, terminal, tester and player handlers (MainFrmTools.cpp).
  void OnCCControlApply();
  void OnCCControlStart();
  void OnTerminalVisibility();
  void OnTerminalSend();
  void OnTerminalBaudRate();
  // Stops the reader thread and gives back the UART, each only when it is there.
  void CloseUart();
  void OnCardTesterVisibility();
  void OnDebug();
  void OnPlayFiles();

  // Camera set-up helpers (MainFrmSetup.cpp): learning, RGB offsets and gains,
  // lookup tables.
  LRESULT OnAutoLearn(WPARAM wParam, LPARAM lParam);

  // Capture pipeline helpers (MainFrmCapture.cpp).
  void StartCapturePipeline();
  // Stops capture, flushes what is queued and joins the saving thread.
  void StopCapturePipeline();
  void StartCaptureRun();
  // The user-interface thread's end of the current run: timers, progress form,
  // the saving thread's stop and the record's next file name.
  void StopCaptureRun();
  // Ends run `runId` from a worker thread: no frame is taken any more, and the
  // rest of the stop is posted to the user-interface thread.
  void EndCaptureRunFromWorker(uint32_t runId);
  // The description the grab thread pairs with its frames, taken from m_Image
  // when the grab starts and whenever the display lock is free.
  void TakeGrabDescription() TV_REQUIRES(m_DisplayMutex);
  // The same before a grab starts, with the camera the card is prepared for.
  void SeedGrabDescription();
  void WriteFrame(QueuedFrame& frame, CaptureRun& run, uint32_t seriesCounter);
  // The clip of an AVI run: opened at its first frame, closed at its end.
  bool AddClipFrame(QueuedFrame& frame, const NUVGRB_RawPixelInfo& unpacked, const uint8_t* pixels,
                    const WCHAR* name, CaptureRun& run);
  void CloseClip();
  // Ends a running AVI run and waits, in the flushing dialog, until the saving
  // thread has written its frames and closed its clip (user-interface thread).
  void CloseAviRun();
  // The flushing dialog, modal until the saving thread has finished every stopped
  // run; its bar starts over `queued` frames.
  void RunFlushingDialog(size_t queued);
  void OnSavingDone(WPARAM notSaved, LPARAM runId);
  void OnOutOfMemory(WPARAM frames, LPARAM bytesInUse);
  void OnFlushStart(WPARAM queued);
  void OnFlushProgress(WPARAM left);
  void OnCaptureEnd(WPARAM runId);

 public:
  void OnRGBControlApply();
  void OnRGBControlAnalyze();
  // Reads a LUT file into new tables; FALSE for an empty or missing path (nothing
  // changes) or a read error (the tables keep what was read).
  BOOL LoadLut(const std::u16string& path);
  // Hangs the table of the description's bit depth into it (none when disabled).
  void SelectLut();
  // The same, with m_DisplayMutex already held.
  void SelectLutLocked() TV_REQUIRES(m_DisplayMutex);
  void OnLookupTableDialog();
  void OnLookupTable();
  // RGB cameras take no table: tells the user and switches the table off.
  bool RefuseLutForRgb();

  // Lookup tables: the file, whether the table is applied, the tables read last,
  // and the tables m_Image.PixelInfo points into (guarded by m_DisplayMutex). Who
  // copies the description for later (the save queue) copies m_pSelectedLut with
  // it, so the tables outlive every frame that still uses them.
  std::u16string m_strLutFile;
  BOOL m_bLutEnabled = 0;
  std::shared_ptr<const viewer::LutSet> m_pLuts;
  std::shared_ptr<const viewer::LutSet> m_pSelectedLut;

 private:
  std::map<UINT, QAction*> m_Commands;
  std::map<UINT, QLabel*> m_Panes;
  // The failure the status bar shows, kept whole to be fitted again when it resizes.
  struct ShownFailure {
    QString what, file;
    UINT status = 0;
  };
  std::optional<ShownFailure> m_Failure;
  QToolBar* m_wndToolBar = nullptr;
  CChildView* m_wndView = nullptr;
  QString m_strDocument;
  bool m_bDestroyed = false;
  bool m_bHostStopped = false;  // the card's device host has stopped: see CardHostStopped

  // ---- Capture pipeline ----
  // Guards m_SaveQueue, m_Runs, m_pCaptureRun, m_bAcceptFrames, the counters and
  // each run's state; nobody writes a file, unpacks or waits for another thread
  // while holding it.
  MutexHandle m_QueueMutex;
  // Owns its frames; the saving thread writes the front one in place and pops it.
  std::deque<QueuedFramePtr> m_SaveQueue TV_GUARDED_BY(m_QueueMutex);
  // Runs the saving thread has not finished, oldest first; frames carry theirs, so
  // a run started while an earlier one drains keeps its own names and stop.
  std::deque<std::shared_ptr<CaptureRun>> m_Runs TV_GUARDED_BY(m_QueueMutex);
  // The newest run until the user-interface thread stopped it.
  std::shared_ptr<CaptureRun> m_pCaptureRun TV_GUARDED_BY(m_QueueMutex);
  // Inside a capture event of the current run.
  bool m_bAcceptFrames TV_GUARDED_BY(m_QueueMutex) = false;
  uint32_t m_nTotalFrames TV_GUARDED_BY(m_QueueMutex) = 0;  // frames queued in the current run
  // Frames queued in the current capture event.
  uint32_t m_nEventFrames TV_GUARDED_BY(m_QueueMutex) = 0;
  uint32_t m_nLastRunId = 0;
  // The folder each run saves into, from its start until its saving-done notice;
  // user-interface thread only.
  std::map<uint32_t, std::u16string> m_RunFolders;
  // Saving-thread control, all manual-reset: they wake it; the runs' state under
  // m_QueueMutex says what to do.
  UniqueHandle m_QuitEvent;
  UniqueHandle m_StartEvent;
  UniqueHandle m_FrameQueuedEvent;
  UniqueHandle m_StopEvent;
  UniqueHandle m_pSavingThread;
  // An AVI clip is open (saving thread); also switches the queue cap on.
  std::atomic<bool> m_bRecordingAVI{false};
  std::atomic<uint32_t> m_nQueueCap{100};
  // The running capture freezes the live view (set at the start, cleared at the end).
  std::atomic<bool> m_bFreezeLive{false};
  // The display copy's three buffers rotate: the grab thread copies a frame into its
  // own (m_GrabCopy: grab thread only, freed by the user-interface thread only while
  // no grab runs; one grab thread), swaps it with the hand-over copy under
  // m_DisplayMutex, and OnImageReady swaps the hand-over copy with m_Image.pRaw.
  RawCopy m_GrabCopy;
  RawCopy m_ReadyCopy TV_GUARDED_BY(m_DisplayMutex);
  bool m_bReadyFresh TV_GUARDED_BY(m_DisplayMutex) = false;  // a frame waits in it
  UINT32 m_nReadyTimeStamp TV_GUARDED_BY(m_DisplayMutex) = 0;
  // Frees the three display copies; no grab may run (user-interface thread).
  void FreeDisplayCopies() TV_REQUIRES(m_DisplayMutex);
  // Timed capture: ids 1 total time, 2 event end, 3 event start.
  std::unique_ptr<CTimerQueue> m_TimerQueue;
  // Saving thread only.
  COverlayManager m_Overlay;
  viewer::CaptureFileNamer m_Namer;
  // Grab thread only (set by the user-interface thread before the grab starts):
  // the description queued frames get, its lookup tables, and the camera the card
  // was prepared with, which every queued frame's description must match.
  MutexHandle m_GrabDescMutex;  // held only to copy the three below
  NUVGRB_RawPixelInfo m_GrabPixelInfo TV_GUARDED_BY(m_GrabDescMutex){};
  std::shared_ptr<const viewer::LutSet> m_pGrabLut TV_GUARDED_BY(m_GrabDescMutex);
  NUVGRB_CameraDataEx m_GrabCamera TV_GUARDED_BY(m_GrabDescMutex){};
  CFlushingDlg* m_pFlushingDlg = nullptr;
};
