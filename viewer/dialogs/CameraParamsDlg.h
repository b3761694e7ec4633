// Tool window 113 "Camera parameters": the camera set-up of the selected channel.
// The controls are the state, except the tap configuration. The main frame reads
// and fills the window only through the getters and setters below, each answering
// 0 (or doing nothing) while the window does not exist unless stated otherwise.
// Thread-bound (the user-interface thread).
#pragma once

#include "CustomTapConfig.h"
#include "FloatingDlg.h"
#include "nuvgrb/NUVGRB.h"

class CCameraParamsDlg : public CFloatingDlg {
 public:
  CCameraParamsDlg() : CFloatingDlg(1, 0) {}
  UINT GetTemplateID() const override { return 113; }
  const char16_t* ClassName() const override { return u"CCameraParamsDlg"; }

  virtual NUVGRB_CameraDataEx* GetCameraData(NUVGRB_CameraDataEx* camera) const;
  virtual void SetCameraData(const NUVGRB_CameraDataEx* camera);
  virtual UINT GetWidthPreValid() const { return GetUint(1018); }
  virtual void SetWidthPreValid(UINT v) { SetUint(1018, v); }
  virtual UINT GetWidth() const { return GetUint(1020); }
  virtual void SetWidth(UINT v) { SetUint(1020, v); }
  virtual UINT GetWidthPostValid() const { return GetUint(1022); }
  virtual void SetWidthPostValid(UINT v) { SetUint(1022, v); }
  virtual UINT GetHeightPreValid() const { return GetUint(1024); }
  virtual void SetHeightPreValid(UINT v) { SetUint(1024, v); }
  virtual UINT GetHeight() const { return GetUint(1026); }
  virtual void SetHeight(UINT v) { SetUint(1026, v); }
  virtual UINT GetHeightPostValid() const { return GetUint(1028); }
  virtual void SetHeightPostValid(UINT v) { SetUint(1028, v); }
  // The RGB depth when the video type is RGB, else the monochrome depth.
  virtual UINT GetBitDepth() const;
  // Keeps both depth groups in step (d > 16: RGB d, mono d / 3; else mono d, RGB 3d).
  virtual void SetBitDepth(UINT depth);
  virtual BOOL GetPacked() const { return Checked(1178); }
  virtual void SetPacked(BOOL packed) { Check(1178, packed); }
  virtual void GetTapConfig(NUVGRB_TapConfig* taps) const;
  // Also selects the matching choice of the list and runs the swap-taps rule.
  virtual void SetTapConfig(const NUVGRB_TapConfig* taps);
  virtual BOOL GetSwapTaps() const { return Checked(1168); }
  virtual void SetSwapTaps(BOOL v) { Check(1168, v); }
  virtual BOOL GetIgnoreDVAL() const { return Checked(1035); }
  virtual void SetIgnoreDVAL(BOOL v) { Check(1035, v); }
  virtual BOOL GetInvertDVAL() const { return Checked(1036); }
  virtual void SetInvertDVAL(BOOL v) { Check(1036, v); }
  virtual BOOL GetInvertLVAL() const { return Checked(1037); }
  virtual void SetInvertLVAL(BOOL v) { Check(1037, v); }
  virtual BOOL GetInvertFVAL() const { return Checked(1038); }
  virtual void SetInvertFVAL(BOOL v) { Check(1038, v); }
  virtual BOOL GetLineScan() const { return FALSE; }
  virtual void SetLineScan(BOOL) {}
  // 8 + 2 x the checked radio's index; 6 with none checked; 8 without a window.
  virtual UINT GetMonoBitDepth() const;
  // A depth whose radio does not exist unchecks every radio of the group.
  virtual void SetMonoBitDepth(UINT depth);
  // 24 + 6 x the checked radio's index; 18 with none checked; 24 without a window.
  virtual UINT GetRgbBitDepth() const;
  virtual void SetRgbBitDepth(UINT depth);
  // 0 Monochrome, 1 Bayer, 2 RGB, 3 CMYG; -1 with none checked.
  virtual int GetVideoType() const;
  virtual void SetVideoType(int type);
  // 0 to 3 in the order G, R, B, G; -1 with none checked.
  virtual int GetBayerStart() const;
  virtual void SetBayerStart(int start);
  virtual BOOL IsStartGrabChecked() const { return Checked(1056); }
  // Relabels the button without notifying.
  virtual void SetStartGrabChecked(BOOL checked);
  virtual BOOL IsStartGrabEnabled() const;
  virtual void EnableStartGrab(BOOL enable);
  virtual BOOL IsSwapTapsDisabled() const;
  virtual void DisableSwapTaps(BOOL disable);

  // Set by the main frame when the card's firmware cannot pack pixels.
  BOOL m_bPackedDisabled = FALSE;

 protected:
  void OnInitDialog() override;
  // Enter applies and keeps the window open.
  void OnOK() override { NotifyOwner(0); }

 private:
  UINT GetUint(int id) const;
  void SetUint(int id, UINT value);
  BOOL Checked(int id) const;
  void Check(int id, BOOL on);
  int CheckedIndex(const int* ids, int count) const;
  void CheckIndex(const int* ids, int count, int index);
  void EnableRules();
  void PackedRule();
  void SwapTapsRule();
  void OnTapChoice(int choice);
  void OnStartGrab();
  void OnMoreLess();
  // Learn: the owner measures the camera (WM_AUTO_LEARN), the auto-learn dialog
  // turns that into a geometry.
  void OnLearn();

 public:
  // Holds the tap configuration; created with the window.
  CTapReconstrPreview* m_Preview = nullptr;
};
