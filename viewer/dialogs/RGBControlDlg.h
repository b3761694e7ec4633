// Tool window 118 "RGB Control": the signed offsets and the gains the SDK applies
// to red, green and blue when it unpacks a colour frame, and white-balance gains
// from the current picture. The window only edits values; the main frame copies
// them into the channel's pixel description (notification 0, Apply) and analyses
// the picture for it (notification 1, Analyze). Thread-bound.
#pragma once

#include "FloatingDlg.h"
#include "core/ColourBalance.h"

class CRGBControlDlg : public CFloatingDlg {
 public:
  CRGBControlDlg() : CFloatingDlg(0, 0) {}
  UINT GetTemplateID() const override { return 118; }
  const char16_t* ClassName() const override { return u"CRGBControlDlg"; }

  // Offsets read as signed decimal numbers, clamped to -128..127; gains as decimals.
  // 0 without a window.
  virtual int GetRedOffset() const { return GetOffset(1112); }
  virtual void SetRedOffset(int v) { SetOffset(1112, v); }
  virtual int GetGreenOffset() const { return GetOffset(1114); }
  virtual void SetGreenOffset(int v) { SetOffset(1114, v); }
  virtual int GetBlueOffset() const { return GetOffset(1117); }
  virtual void SetBlueOffset(int v) { SetOffset(1117, v); }
  virtual double GetRedGain() const { return GetGain(1119); }
  virtual void SetRedGain(double v) { SetGain(1119, v); }
  virtual double GetGreenGain() const { return GetGain(1121); }
  virtual void SetGreenGain(double v) { SetGain(1121, v); }
  virtual double GetBlueGain() const { return GetGain(1123); }
  virtual void SetBlueGain(double v) { SetGain(1123, v); }

  // The analysis result the main frame hands over: means and gains shown, the gains
  // kept for the next "Apply".
  void SetWhiteBalance(const viewer::WhiteBalance& wb);

  bool m_bLink = false;
  viewer::RgbLink m_Link;
  double m_dWBRed = 1.0, m_dWBGreen = 1.0, m_dWBBlue = 1.0;

 protected:
  void OnInitDialog() override;
  void OnOK() override { NotifyOwner(0); }
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

 private:
  int GetOffset(int id) const;
  void SetOffset(int id, int value);
  double GetGain(int id) const;
  void SetGain(int id, double value);
  viewer::RgbOffsets Offsets() const;
  // Writes the offsets and moves every slider and spin to them.
  void ShowOffsets(const viewer::RgbOffsets& o);
  // A slider or spin of a colour moved.
  void OnPosition(viewer::RgbChannel c, int position);
  // An offset edit lost the focus (or "zero" was pressed).
  void OnOffsetEdited(viewer::RgbChannel c);
  void OnApply();
  bool m_bMoving = false;
};
