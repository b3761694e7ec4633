// Tool window 118 "RGB Control": the signed offsets and the gains the SDK applies
// to red, green and blue when it unpacks a colour frame, and white-balance gains
// from the current picture. The window only edits values; the main frame copies
// them into the channel's pixel description (notification 0, Apply) and analyses
// the picture for it (notification 1, Analyze). Thread-bound.
#pragma once

#include "FloatingDlg.h"
#include "core/ColourBalance.h"
#include "resource.h"

class QLabel;
class QLineEdit;
class QSlider;

class CRGBControlDlg : public CFloatingDlg {
 public:
  // The colours' places in m_Colours, as viewer::RgbChannel orders them.
  enum { kRed, kGreen, kBlue };

  CRGBControlDlg() : CFloatingDlg(0, 0) {}
  UINT GetTemplateID() const override { return IDD_RGB_CONTROL; }
  const char16_t* ClassName() const override { return u"CRGBControlDlg"; }

  // Offsets read as signed decimal numbers, clamped to -128..127; gains as decimals.
  // 0 without a window.
  virtual int GetRedOffset() const { return GetOffset(kRed); }
  virtual void SetRedOffset(int v) { SetOffset(kRed, v); }
  virtual int GetGreenOffset() const { return GetOffset(kGreen); }
  virtual void SetGreenOffset(int v) { SetOffset(kGreen, v); }
  virtual int GetBlueOffset() const { return GetOffset(kBlue); }
  virtual void SetBlueOffset(int v) { SetOffset(kBlue, v); }
  virtual double GetRedGain() const { return GetGain(kRed); }
  virtual void SetRedGain(double v) { SetGain(kRed, v); }
  virtual double GetGreenGain() const { return GetGain(kGreen); }
  virtual void SetGreenGain(double v) { SetGain(kGreen, v); }
  virtual double GetBlueGain() const { return GetGain(kBlue); }
  virtual void SetBlueGain(double v) { SetGain(kBlue, v); }

  // The analysis result the main frame hands over: means and gains shown, the gains
  // kept for the next "Apply".
  void SetWhiteBalance(const viewer::WhiteBalance& wb);

  bool m_bLink = false;
  viewer::RgbLink m_Link;
  double m_dWBRed = 1.0, m_dWBGreen = 1.0, m_dWBBlue = 1.0;

 protected:
  void OnInitDialog() override;
  void OnOK() override { NotifyOwner(RGBCONTROL_NOTIFY_APPLY); }
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  // An offset's arrows (UDN_DELTAPOS) move it as its slider does.
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  int GetOffset(int colour) const;
  void SetOffset(int colour, int value);
  double GetGain(int colour) const;
  void SetGain(int colour, double value);
  viewer::RgbOffsets Offsets() const;
  // Writes the offsets and moves every slider and spin to them.
  void ShowOffsets(const viewer::RgbOffsets& o);
  // A slider or spin of a colour moved.
  void OnPosition(viewer::RgbChannel c, int position);
  // An offset edit lost the focus (or "zero" was pressed).
  void OnOffsetEdited(viewer::RgbChannel c);
  void OnApply();
  bool m_bMoving = false;

  // The controls of one colour, made with the window.
  struct ColourControls {
    QSlider* slider = nullptr;
    QLineEdit* offset = nullptr;
    QWidget* spin = nullptr;  // the offset edit's arrows
    QLineEdit* gain = nullptr;
    QLabel* balanceGain = nullptr;  // the white balance's gain
  };
  ColourControls m_Colours[3];
  QLabel* m_pMeanRGB = nullptr;
};
