// Tool window 119 "Statistics": ten read-only figures that the main frame writes
// once a second and on every displayed frame. Sends nothing. Thread-bound.
#pragma once

#include "FloatingDlg.h"

class CStatisticsDlg : public CFloatingDlg {
 public:
  CStatisticsDlg() : CFloatingDlg(0, 0) {}
  UINT GetTemplateID() const override { return 119; }
  const char16_t* ClassName() const override { return u"CStatisticsDlg"; }

  // Each getter reads its control as an unsigned number (0 without a window);
  // each setter writes it and repaints at once (nothing without a window).
  virtual UINT GetFrameRate() const { return Get(1128); }
  virtual void SetFrameRate(UINT v) { Set(1128, v); }
  virtual UINT GetBandwidth() const { return Get(1177); }
  virtual void SetBandwidth(UINT v) { Set(1177, v); }
  virtual UINT GetGrabbingRate() const { return Get(1129); }
  virtual void SetGrabbingRate(UINT v) { Set(1129, v); }
  virtual UINT GetGrabbingCount() const { return Get(1130); }
  virtual void SetGrabbingCount(UINT v) { Set(1130, v); }
  virtual UINT GetDropCount() const { return Get(1132); }
  virtual void SetDropCount(UINT v) { Set(1132, v); }
  virtual UINT GetOverrunCount() const { return Get(1131); }
  virtual void SetOverrunCount(UINT v) { Set(1131, v); }
  virtual UINT GetTimestamp() const { return Get(1133); }
  virtual void SetTimestamp(UINT v) { Set(1133, v); }
  virtual UINT GetClockRate() const { return Get(1179); }
  virtual void SetClockRate(UINT v) { Set(1179, v); }
  virtual UINT GetClocksPerLine() const { return Get(1180); }
  virtual void SetClocksPerLine(UINT v) { Set(1180, v); }
  virtual UINT GetLinesPerFrame() const { return Get(1181); }
  virtual void SetLinesPerFrame(UINT v) { Set(1181, v); }

 protected:
  void OnInitDialog() override;

 private:
  UINT Get(int id) const;
  void Set(int id, UINT value);
};
