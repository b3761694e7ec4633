// The main frame's side of AVI output: the movie writer of the current camera
// set-up and the box that shows the writer's failures.
#include <windows.h>

#include <QThread>

#include "MainFrm.h"
#include "MovieWriterLibrary.h"
#include "resource.h"
#include "ui/dialogs.h"

void CMainFrame::SetUpMovieWriter() {
  if (!m_bWriterPending) return;
  if (m_bWriterForCamera) {
    ResetMovieWriter();
    return;
  }
  m_bWriterPending = false;
  m_AVIWriter.Init(640, 480, 30.0, MOVIE_FRAME_RGB24, nullptr);
}

void CMainFrame::ResetMovieWriter() {
  m_bWriterPending = false;
  // The writer is never initialised again under the saving thread.
  CloseAviRun();
  const NUVGRB_RawPixelInfo& pixels = m_Image.PixelInfo;
  const viewer::tagCaptureOptions& avi = m_CaptureSettingsDlg.m_AVIOptions;
  const MovieFrameFormat format = viewer::AviFrameFormat(viewer::IsColourFrame(pixels));
  if (ShowAVIError(this,
                   m_AVIWriter.Init(int(pixels.cameraData.Width), -int(pixels.cameraData.Height),
                                    avi.FPS, format, avi.CompressorName)))
    return;  // no writer: there is nothing to give a compressor to
  uint8_t hasDialog = 0;
  ShowAVIError(this, m_AVIWriter.SetCompressor(avi.CompressorName, &hasDialog));
}

BOOL CMainFrame::ShowAVIError(QWidget* owner, HRESULT result) {
  if (result >= 0) return FALSE;
  if (QThread::currentThread() != thread()) {
    // A worker never waits for the user-interface thread; the frame owns the box.
    tv::ui::PostMessageW(this, WM_AVI_ERROR, WPARAM(uint32_t(result)), 0);
    return TRUE;
  }
  WCHAR text[400];
  WCHAR error[161] = {};
  if (result == MOVIE_WRITER_TIMEOUT)
    swprintf_s(text, 400, u"AVI Writer timeout");
  else if (viewer::moviewriter::GetErrorText(result, error, 160) != 0)
    swprintf_s(text, 400, u"0x%08X: %s", uint32_t(result), error);
  else
    swprintf_s(text, 400, u"Unknown Error: 0x%08X", uint32_t(result));
  MessageBoxW(tv::ui::HwndOf(owner), text, u"AVI Error!", MB_OK | MB_ICONERROR);
  return TRUE;
}
