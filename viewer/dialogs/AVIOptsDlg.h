// The option dialog of the AVI mode (template 123): the clip's file, frame rate,
// frame limit and overlay, and the video compressor among those the movie writer
// lists. Choosing a compressor and opening its settings act on the main frame's
// movie writer at once; Cancel puts back the compressor the record names.
// Thread-bound (the user-interface thread).
#pragma once

#include <string>

#include "CaptureOptionsDlg.h"

class CMainFrame;

class CAVIOpts : public CCaptureOptions {
 public:
  explicit CAVIOpts(QWidget* parent);

  // Cancel (or Escape).
  void reject() override;

 protected:
  void OnInitDialog() override;
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  // The main frame among the dialog's owners; nullptr leaves the compressor and
  // "Learn from card" idle.
  CMainFrame* MainFrame() const;
  // Fills the compressor list and selects the record's compressor (or the first).
  void ListCompressors();
  // Binds `name` in the movie writer and enables "Options" when it has settings.
  void SelectCompressor(const char16_t* name);
  // The frame-rate spin: one frame per second up or down on the decimal rate.
  void OnDeltaposFrameRate(int delta);
  void OnLearnFromCard();

  // The compressor selected when the dialog opened: the record's, or the first
  // listed when the writer no longer offers it. Empty when nothing was listed.
  std::u16string m_strOpenedCompressor;
  QComboBox* m_pCompressor = nullptr;
  QAbstractButton* m_pCompressorOptions = nullptr;
};
