// The main frame's camera set-up helpers: frame-size learning for the camera
// dialog, the RGB offsets and gains with white balance, and the lookup tables.
#include <windows.h>

#include <vector>

#include "MainFrm.h"
#include "StringTable.h"
#include "core/ColourBalance.h"
#include "dialogs/DlgLUT.h"
#include "resource.h"
#include "ui/dialogs.h"
#include "ui/strings.h"

namespace {}  // namespace

LRESULT CMainFrame::OnAutoLearn(WPARAM, LPARAM lParam) {
  auto* output = reinterpret_cast<UINT32*>(lParam);
  if (!output) return 0;
  const UINT status = NUVGRB_LearnFrameSizeEx(m_hCard, m_nChannel, &output[0], &output[1]);
  if (status == 0) return 1;
  viewer::AppMessageBox(this, status == 254 ? IDS_NOT_SUPPORTED : IDS_OPERATION_FAILED);
  return 0;
}

void CMainFrame::OnRGBControlApply() {
  const CRGBControlDlg& rgb = RGBControlDlg();
  // The grab and saving paths copy the description under the display lock.
  {
    MutexHold hold(m_DisplayMutex);
    NUVGRB_RawPixelInfo& pixels = m_Image.PixelInfo;
    pixels.RedOffset = int8_t(viewer::ClampOffset(rgb.GetRedOffset()));
    pixels.RedGain = rgb.GetRedGain();
    pixels.GreenOffset = int8_t(viewer::ClampOffset(rgb.GetGreenOffset()));
    pixels.GreenGain = rgb.GetGreenGain();
    pixels.BlueOffset = int8_t(viewer::ClampOffset(rgb.GetBlueOffset()));
    pixels.BlueGain = rgb.GetBlueGain();
  }
  SaveChannelConfig();
}

void CMainFrame::OnRGBControlAnalyze() {
  UINT refused = 0;
  // The shown frame and its description are this thread's own: no lock.
  if (m_Image.pRaw) {
    NUVGRB_RawPixelInfo pixels = m_Image.PixelInfo;
    constexpr NUVGRB_UnpackFlags kFormat = 5;  // deep samples kept, four per pixel
    uint64_t stride = 0;
    int32_t bits = 0;
    const uint64_t height = pixels.cameraData.Height;
    // A query without output: it answers the row size (and 5, as nothing was unpacked),
    // or no row size for a description it refuses.
    const UINT query =
        NUVGRB_UnpackRawPixelsEx(&pixels, m_Image.pRaw, nullptr, &stride, kFormat, &bits);
    if (stride == 0) {
      refused = query;
    } else if (bits >= 32 && height != 0 && stride <= UINT64_MAX / height) {
      // Means of the picture as the camera sends it.
      pixels.RedGain = 1.0;
      pixels.GreenGain = 1.0;
      pixels.BlueGain = 1.0;
      std::vector<uint8_t> buffer;
      const uint64_t bytes = height * stride;
      if (bytes <= SIZE_MAX) buffer.resize(size_t(bytes));
      refused = buffer.empty() ? ERROR_OUTOFMEMORY
                               : NUVGRB_UnpackRawPixelsEx(&pixels, m_Image.pRaw, buffer.data(),
                                                          &stride, kFormat, nullptr);
      if (!refused)
        RGBControlDlg().SetWhiteBalance(
            viewer::AnalyseWhiteBalance(buffer.data(), size_t(stride), pixels.cameraData.Width,
                                        pixels.cameraData.Height, bits / 4));
    }
  }
  // The gains stay as they were; the user learns why nothing changed.
  if (refused)
    ReportFailure(QStringLiteral("The white balance was not analysed: the frame could not be "
                                 "unpacked"),
                  refused);
}

BOOL CMainFrame::LoadLut(const std::u16string& path) {
  if (path.empty() || GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return FALSE;
  m_strLutFile = path;
  viewer::LutRead read = viewer::ReadLutFile(path);
  if (!read.tables) return FALSE;
  m_pLuts = read.tables;
  return read.complete ? TRUE : FALSE;
}

void CMainFrame::SelectLut() {
  MutexHold hold(m_DisplayMutex);
  SelectLutLocked();
}

void CMainFrame::SelectLutLocked() {
  NUVGRB_RawPixelInfo& pixels = m_Image.PixelInfo;
  const viewer::LutTable* table =
      m_bLutEnabled && m_pLuts ? m_pLuts->ForDepth(pixels.cameraData.BitDepth) : nullptr;
  // The SDK reads the arrays, never writes them.
  pixels.LutLevels = table ? const_cast<int32_t*>(table->levels.data()) : nullptr;
  pixels.LutValues = table ? const_cast<int32_t*>(table->values.data()) : nullptr;
  m_pSelectedLut = table ? m_pLuts : nullptr;
}

bool CMainFrame::RefuseLutForRgb() {
  if (CameraParamsDlg().GetVideoType() != 2) return false;
  viewer::AppMessageBox(this, u"Lookup tables for RGB images are not supported");
  m_bLutEnabled = 0;
  // The description follows: a table switched off is no longer applied.
  SelectLut();
  return true;
}

void CMainFrame::OnLookupTableDialog() {
  if (RefuseLutForRgb()) return;
  CDlgLUT dialog(this);
  dialog.m_strFileName = m_strLutFile;
  dialog.m_bEnable = m_strLutFile.empty() ? 0 : m_bLutEnabled;
  while (dialog.exec() == QDialog::Accepted) {
    m_bLutEnabled = dialog.m_bEnable;
    if (LoadLut(dialog.GetFileName())) break;
  }
  SelectLut();
}

void CMainFrame::OnLookupTable() {
  if (RefuseLutForRgb()) return;
  if (m_bLutEnabled) {
    m_bLutEnabled = 0;
  } else if (LoadLut(m_strLutFile)) {
    m_bLutEnabled = 1;
  } else {
    OnLookupTableDialog();
    return;
  }
  SelectLut();
}
