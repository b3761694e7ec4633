// The viewer's only top-level window: it owns the card handle and the selected
// channel, the channel's camera set-up, the tool windows, the status panes and the
// window timers, and does every SDK call on the tool windows' behalf.
//
// Thread-bound (the user-interface thread), except GrabCallback, which runs on the
// SDK's grab thread: it touches only the atomics below and posts WM_IMAGE_READY.
#pragma once

#include <QMainWindow>
#include <atomic>
#include <map>
#include <string>

#include "core/CameraSetup.h"
#include "dialogs/CameraParamsDlg.h"
#include "dialogs/StatisticsDlg.h"
#include "dialogs/ToolWindows.h"
#include "nuvgrb/NUVGRB.h"
#include "ui/window.h"

class QAction;
class QLabel;
class QToolBar;

// The frame to be shown; guarded by CMainFrame::m_DisplayMutex.
struct DisplayImage {
  NUVGRB_RawPixelInfo PixelInfo{};
  void* pRaw = nullptr;
  UINT32 RawSize = 0;
  void* pPixels = nullptr;
  size_t Stride = 0;
  // Releases both copies (virtual memory).
  void FreeBuffers();
};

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

  hNUVGRB m_hCard = nullptr;
  uint8_t m_nChannel = 0;
  viewer::CameraSetup m_Camera;
  DisplayImage m_Image;
  HANDLE m_DisplayMutex = nullptr;
  // A frame was shown since the last DMA pane update (set on the user-interface
  // thread, read by the timer; atomic as the grab path will set it).
  std::atomic<bool> m_bDmaActive{false};
  std::atomic<bool> m_bSnapPending{false};
  uint32_t m_nBaudRate = 9600;

  CStatisticsDlg m_StatisticsDlg;
  CCaptureSettingsDlg m_CaptureSettingsDlg;
  CCameraParamsDlg m_CameraParamsDlg;
  CCCControlDlg m_CCControlDlg;
  CRGBControlDlg m_RGBControlDlg;
  CTerminalDlg m_TerminalDlg;
  CCardTesterDlg m_CardTesterDlg;

 protected:
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  void closeEvent(QCloseEvent* e) override;
  // The frame hands its focus on to the live view.
  void focusInEvent(QFocusEvent*) override {
    if (m_wndView) m_wndView->setFocus();
  }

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

  std::map<UINT, QAction*> m_Commands;
  std::map<UINT, QLabel*> m_Panes;
  QToolBar* m_wndToolBar = nullptr;
  QWidget* m_wndView = nullptr;
  QString m_strDocument;
  bool m_bDestroyed = false;
};
