// Tool window 113 "Camera parameters": the camera set-up of the selected channel.
// The controls are the state, except the tap configuration. The main frame reads
// and fills the window only through the getters and setters below, each answering
// 0 (or doing nothing) while the window does not exist unless stated otherwise.
// Thread-bound (the user-interface thread).
#pragma once

#include <QAbstractButton>
#include <QLineEdit>

#include "CustomTapConfig.h"
#include "FloatingDlg.h"
#include "nuvgrb/NUVGRB.h"
#include "resource.h"

class QComboBox;

class CCameraParamsDlg : public CFloatingDlg {
 public:
  CCameraParamsDlg() : CFloatingDlg(1, 0) {}
  UINT GetTemplateID() const override { return IDD_CAMERA_PARAMS; }
  const char16_t* ClassName() const override { return u"CCameraParamsDlg"; }

  virtual NUVGRB_CameraDataEx* GetCameraData(NUVGRB_CameraDataEx* camera) const;
  virtual void SetCameraData(const NUVGRB_CameraDataEx* camera);
  virtual UINT GetWidthPreValid() const { return GetItemUint(m_pWidthPreValid); }
  virtual void SetWidthPreValid(UINT v) { SetItemUint(m_pWidthPreValid, v); }
  virtual UINT GetWidth() const { return GetItemUint(m_pWidth); }
  virtual void SetWidth(UINT v) { SetItemUint(m_pWidth, v); }
  virtual UINT GetWidthPostValid() const { return GetItemUint(m_pWidthPostValid); }
  virtual void SetWidthPostValid(UINT v) { SetItemUint(m_pWidthPostValid, v); }
  virtual UINT GetHeightPreValid() const { return GetItemUint(m_pHeightPreValid); }
  virtual void SetHeightPreValid(UINT v) { SetItemUint(m_pHeightPreValid, v); }
  virtual UINT GetHeight() const { return GetItemUint(m_pHeight); }
  virtual void SetHeight(UINT v) { SetItemUint(m_pHeight, v); }
  virtual UINT GetHeightPostValid() const { return GetItemUint(m_pHeightPostValid); }
  virtual void SetHeightPostValid(UINT v) { SetItemUint(m_pHeightPostValid, v); }
  // The RGB depth when the video type is RGB, else the monochrome depth.
  virtual UINT GetBitDepth() const;
  // Keeps both depth groups in step (d > 16: RGB d, mono d / 3; else mono d, RGB 3d).
  virtual void SetBitDepth(UINT depth);
  virtual BOOL GetPacked() const { return Checked(m_pPacked); }
  virtual void SetPacked(BOOL packed) { Check(m_pPacked, packed); }
  virtual void GetTapConfig(NUVGRB_TapConfig* taps) const;
  // Also selects the matching choice of the list and runs the swap-taps rule.
  virtual void SetTapConfig(const NUVGRB_TapConfig* taps);
  virtual BOOL GetSwapTaps() const { return Checked(m_pSwapTaps); }
  virtual void SetSwapTaps(BOOL v) { Check(m_pSwapTaps, v); }
  virtual BOOL GetIgnoreDVAL() const { return Checked(m_pIgnoreDVAL); }
  virtual void SetIgnoreDVAL(BOOL v) { Check(m_pIgnoreDVAL, v); }
  virtual BOOL GetInvertDVAL() const { return Checked(m_pInvertDVAL); }
  virtual void SetInvertDVAL(BOOL v) { Check(m_pInvertDVAL, v); }
  virtual BOOL GetInvertLVAL() const { return Checked(m_pInvertLVAL); }
  virtual void SetInvertLVAL(BOOL v) { Check(m_pInvertLVAL, v); }
  virtual BOOL GetInvertFVAL() const { return Checked(m_pInvertFVAL); }
  virtual void SetInvertFVAL(BOOL v) { Check(m_pInvertFVAL, v); }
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
  virtual BOOL IsStartGrabChecked() const { return Checked(m_pStartGrab); }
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
  void OnOK() override { NotifyOwner(CAMPARAMS_NOTIFY_APPLY); }

 private:
  BOOL Checked(const QAbstractButton* box) const;
  void Check(QAbstractButton* box, BOOL on);
  // The index of the checked button of a group, -1 for none.
  static int CheckedIndex(QAbstractButton* const* group, int count);
  // Checks button `index` of the group and clears the others (all for -1).
  static void CheckIndex(QAbstractButton* const* group, int count, int index);
  void EnableRules();
  void PackedRule();
  void SwapTapsRule();
  void OnTapChoice(int choice);
  void OnStartGrab();
  void OnMoreLess();
  // Learn: the owner measures the camera (WM_AUTO_LEARN), the auto-learn dialog
  // turns that into a geometry.
  void OnLearn();

  // The controls, made with the window.
  QLineEdit* m_pWidthPreValid = nullptr;
  QLineEdit* m_pWidth = nullptr;
  QLineEdit* m_pWidthPostValid = nullptr;
  QLineEdit* m_pHeightPreValid = nullptr;
  QLineEdit* m_pHeight = nullptr;
  QLineEdit* m_pHeightPostValid = nullptr;
  QComboBox* m_pTaps = nullptr;
  QAbstractButton* m_pMoreLess = nullptr;
  QAbstractButton* m_pSwapTaps = nullptr;
  QAbstractButton* m_pIgnoreDVAL = nullptr;
  QAbstractButton* m_pInvertDVAL = nullptr;
  QAbstractButton* m_pInvertLVAL = nullptr;
  QAbstractButton* m_pInvertFVAL = nullptr;
  // In tab order: Monochrome, Bayer, RGB, CMYG.
  QAbstractButton* m_pVideoType[4] = {};
  // 8, 10, 12, 14, 16 bits.
  QAbstractButton* m_pMonoDepth[5] = {};
  // RGB24, RGB30, RGB36.
  QAbstractButton* m_pRgbDepth[3] = {};
  // The Bayer cell row by row: G, R, B, G.
  QAbstractButton* m_pBayerStart[4] = {};
  QAbstractButton* m_pPacked = nullptr;
  QAbstractButton* m_pStartGrab = nullptr;

 public:
  // Holds the tap configuration; created with the window.
  CTapReconstrPreview* m_Preview = nullptr;
};
