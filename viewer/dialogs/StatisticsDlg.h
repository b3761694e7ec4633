// Tool window 119 "Statistics": ten read-only figures that the main frame writes
// once a second and on every displayed frame. Sends nothing. Thread-bound.
#pragma once

#include <QLineEdit>

#include "FloatingDlg.h"
#include "resource.h"

class CStatisticsDlg : public CFloatingDlg {
 public:
  CStatisticsDlg() : CFloatingDlg(0, 0) {}
  UINT GetTemplateID() const override { return IDD_STATISTICS; }
  const char16_t* ClassName() const override { return u"CStatisticsDlg"; }

  // Each getter reads its control as an unsigned number (0 without a window);
  // each setter writes it and repaints at once (nothing without a window).
  virtual UINT GetFrameRate() const { return Get(m_pFrameRate); }
  virtual void SetFrameRate(UINT v) { Set(m_pFrameRate, v); }
  virtual UINT GetBandwidth() const { return Get(m_pBandwidth); }
  virtual void SetBandwidth(UINT v) { Set(m_pBandwidth, v); }
  virtual UINT GetGrabbingRate() const { return Get(m_pGrabbingRate); }
  virtual void SetGrabbingRate(UINT v) { Set(m_pGrabbingRate, v); }
  virtual UINT GetGrabbingCount() const { return Get(m_pGrabbingCount); }
  virtual void SetGrabbingCount(UINT v) { Set(m_pGrabbingCount, v); }
  virtual UINT GetDropCount() const { return Get(m_pDropCount); }
  virtual void SetDropCount(UINT v) { Set(m_pDropCount, v); }
  virtual UINT GetOverrunCount() const { return Get(m_pOverrunCount); }
  virtual void SetOverrunCount(UINT v) { Set(m_pOverrunCount, v); }
  virtual UINT GetTimestamp() const { return Get(m_pTimestamp); }
  virtual void SetTimestamp(UINT v) { Set(m_pTimestamp, v); }
  virtual UINT GetClockRate() const { return Get(m_pClockRate); }
  virtual void SetClockRate(UINT v) { Set(m_pClockRate, v); }
  virtual UINT GetClocksPerLine() const { return Get(m_pClocksPerLine); }
  virtual void SetClocksPerLine(UINT v) { Set(m_pClocksPerLine, v); }
  virtual UINT GetLinesPerFrame() const { return Get(m_pLinesPerFrame); }
  virtual void SetLinesPerFrame(UINT v) { Set(m_pLinesPerFrame, v); }

 protected:
  void OnInitDialog() override;

 private:
  UINT Get(const QLineEdit* edit) const { return GetItemUint(edit); }
  void Set(QLineEdit* edit, UINT value) { SetItemUint(edit, value); }

  // The figures, made with the window.
  QLineEdit* m_pFrameRate = nullptr;
  QLineEdit* m_pBandwidth = nullptr;
  QLineEdit* m_pGrabbingRate = nullptr;
  QLineEdit* m_pGrabbingCount = nullptr;
  QLineEdit* m_pDropCount = nullptr;
  QLineEdit* m_pOverrunCount = nullptr;
  QLineEdit* m_pTimestamp = nullptr;
  QLineEdit* m_pClockRate = nullptr;
  QLineEdit* m_pClocksPerLine = nullptr;
  QLineEdit* m_pLinesPerFrame = nullptr;
};
