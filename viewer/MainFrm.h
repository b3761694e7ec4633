// The viewer's only top-level window: it owns the card handle and the selected
// channel, the channel's camera set-up, the tool windows, the status panes and the
// window timers, and does every SDK call on the tool windows' behalf.
//
// Thread-bound (the user-interface thread), except GrabCallback, which runs on the
// SDK's grab thread: it touches only the atomics below and, under the display
// lock, the display copy m_Image.pRaw, and posts WM_IMAGE_READY.
#pragma once

#include <QMainWindow>
#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "AVIWriter.h"
#include "core/CameraSetup.h"
#include "core/DisplayImage.h"
#include "core/LookupTable.h"
#include "dialogs/CameraParamsDlg.h"
#include "dialogs/StatisticsDlg.h"
#include "dialogs/ToolWindows.h"
#include "nuvgrb/NUVGRB.h"
#include "ui/window.h"

class CPlayer;
class QAction;
class QLabel;
class QToolBar;
class CChildView;

class CMainFrame : public tv::ui::MessageWindow<QMainWindow> {
 public:
  CMainFrame();
  ~CMainFrame() override;

  // The creation handler: live view, card, bars, tool windows, firmware check,
  // camera set-up, timers, placement. FALSE when a window cannot be created.
  BOOL OnCreate();
  // The shut-down order; runs once, when the frame closes (or from the destructor).
  void OnDestroy();

  void OnTimer(UINT_PTR id) override;
  UINT ApplyCamera();
  BOOL ApplyCameraParams();
  void LoadChannelConfig();
  void SaveChannelConfig();
  void LoadConfigFile(const std::u16string& path);
  void SaveConfigFile(const std::u16string& path);
  void PushConfigToDialogs();
  void ShowPixelInfo(int x, int y, int64_t value);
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
  // copy only when the display lock is free at once. Never waits.
  void GrabbingThread(const NUVGRB_FrameInfo* frame);
  // The save queue's copy of a frame while a capture runs (grab thread).
  void EnqueueFrame(const NUVGRB_FrameInfo* frame);
  // WM_IMAGE_READY: the live view shows the display copy, under the display lock.
  void OnImageReady(LPARAM timeStamp);
  CChildView* View() const { return m_wndView; }

  // The movie writer anew for the current pixel description and AVI options: size,
  // top-down rows, frame rate, format and compressor (user-interface thread).
  void ResetMovieWriter();
  // FALSE for a result that is no failure; otherwise TRUE, and the failure is shown
  // in the "AVI Error!" box. The box always comes up on the user-interface thread:
  // another thread posts it and never waits for it.
  BOOL ShowAVIError(QWidget* owner, HRESULT result);

  hNUVGRB m_hCard = nullptr;
  uint8_t m_nChannel = 0;
  viewer::CameraSetup m_Camera;
  DisplayImage m_Image;
  // The grab thread only tries it; the user-interface thread waits for it.
  HANDLE m_DisplayMutex = nullptr;
  // A frame was shown since the last DMA pane update (set on the user-interface
  // thread, read by the timer; atomic as the grab path will set it).
  std::atomic<bool> m_bDmaActive{false};
  std::atomic<bool> m_bSnapPending{false};
  uint32_t m_nBaudRate = 9600;
  // The movie writer of the current camera set-up (see CAVIWriter for its threads).
  CAVIWriter m_AVIWriter;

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
  // The frame hands its focus on to the live view.
  void focusInEvent(QFocusEvent*) override;

 private:
  void CreateBars();
  void OnChannel(UINT id);
  void ToggleToolWindow(CFloatingDlg& window);
  // Starts or stops grabbing as "Start grab" says.
  void ActOnStartGrab();
  void OnAppAbout();
  void OnCameraParamsNotify(UINT code);
  void SetPane(UINT id, const QString& text);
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

 public:
  void OnRGBControlApply();
  void OnRGBControlAnalyze();
  // Reads a LUT file into new tables; FALSE for an empty or missing path (nothing
  // changes) or a read error (the tables keep what was read).
  BOOL LoadLut(const std::u16string& path);
  // Hangs the table of the description's bit depth into it (none when disabled).
  void SelectLut();
  // The same, with m_DisplayMutex already held.
  void SelectLutLocked();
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
  QToolBar* m_wndToolBar = nullptr;
  CChildView* m_wndView = nullptr;
  QString m_strDocument;
  bool m_bDestroyed = false;
};
