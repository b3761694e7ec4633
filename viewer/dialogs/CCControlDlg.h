// Tool window 114 "CC Control": the sources of the lines CC1 to CC4 and the pulse
// generator of the selected channel. The controls hold all state: the cycle counts
// in their statics are the values of record, the ns edits show cycles x
// granularity x 10. The main frame reads and fills the window only through the
// virtual getters and setters below; getters answer 0 and setters do nothing
// while the window does not exist. Thread-bound (the user-interface thread).
#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>

#include "FloatingDlg.h"
#include "nuvgrb/NUVGRB.h"
#include "resource.h"

class CCCControlDlg : public CFloatingDlg {
 public:
  CCCControlDlg() : CFloatingDlg(0, 0) {}
  UINT GetTemplateID() const override { return IDD_CC_CONTROL; }
  const char16_t* ClassName() const override { return u"CCCControlDlg"; }

  // Index of the checked mode radio, 255 when none.
  virtual BYTE GetPulseMode() const;
  virtual void SetPulseMode(BYTE mode);
  virtual UINT GetPulseCount() const { return GetItemUint(m_pPulseCount); }
  virtual void SetPulseCount(UINT count) { SetItemUint(m_pPulseCount, count); }
  virtual UINT GetGranularity() const { return GetItemUint(m_pGranularity); }
  virtual void SetGranularity(UINT granularity);
  virtual UINT GetMasterPeriod() const { return GetItemUint(m_Ns[kPeriod].cycles); }
  virtual void SetMasterPeriod(UINT cycles);
  virtual UINT GetMasterWidth() const { return GetItemUint(m_Ns[kMasterWidth].cycles); }
  virtual void SetMasterWidth(UINT cycles) { SetItemUint(m_Ns[kMasterWidth].cycles, cycles); }
  virtual UINT GetSlaveDelay() const { return GetItemUint(m_Ns[kSlaveDelay].cycles); }
  virtual void SetSlaveDelay(UINT cycles) { SetItemUint(m_Ns[kSlaveDelay].cycles, cycles); }
  virtual UINT GetSlaveWidth() const { return GetItemUint(m_Ns[kSlaveWidth].cycles); }
  virtual void SetSlaveWidth(UINT cycles) { SetItemUint(m_Ns[kSlaveWidth].cycles, cycles); }
  virtual BOOL IsStartChecked() const;
  // Sets the box, then runs the whole "Start" handling, notification included.
  virtual void SetStartChecked(BOOL checked);
  virtual NUVGRB_PulseGenerator* GetPulseGenerator(NUVGRB_PulseGenerator* generator) const;
  virtual void SetPulseGenerator(const NUVGRB_PulseGenerator* generator);
  // A line with a checked source gets that index in its whole field; a line with
  // none keeps the caller's value, so a line nobody chose is never sent as 255.
  virtual NUVGRB_CCStrobes* GetCCState(NUVGRB_CCStrobes* strobes) const;
  virtual void SetCCState(const NUVGRB_CCStrobes* strobes);

  // What the user's actions run (also reached through WM_COMMAND and the spins).
  void OnSpin(int spinId, int step);
  // Leaving an edit applies its rule: ns edits to cycles, count and granularity limits.
  void OnEditLeave(int editId);

 protected:
  void OnInitDialog() override;
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  // The arrows' steps (UDN_DELTAPOS) go to OnSpin.
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  // Enter applies the edit being typed in; the window stays open.
  void OnOK() override;

 private:
  // A ns edit with its arrows and the static of the cycle count it stands for.
  struct NsControls {
    int editId, spinId, cyclesId;
    QLineEdit* edit;
    QWidget* spin;
    QLabel* cycles;
  };
  enum { kPeriod, kMasterWidth, kSlaveDelay, kSlaveWidth };
  // The ns edit of an edit or spin id; nullptr for any other id.
  NsControls* NsOf(int id);
  void RefreshFrequency();
  // Rewrites a ns edit from its cycle count and the granularity.
  void RefreshNs(const NsControls& ns);
  void CountRule();
  void OnStart();

  // The controls, made with the window.
  QAbstractButton* m_pModes[2] = {};
  QLineEdit* m_pPulseCount = nullptr;
  QWidget* m_pPulseCountSpin = nullptr;
  QLineEdit* m_pGranularity = nullptr;
  QWidget* m_pGranularitySpin = nullptr;
  NsControls m_Ns[4] = {
      {IDC_MASTER_PERIOD_NS, IDC_MASTER_PERIOD_SPIN, IDC_MASTER_PERIOD_CYCLES, {}, {}, {}},
      {IDC_MASTER_WIDTH_NS, IDC_MASTER_WIDTH_SPIN, IDC_MASTER_WIDTH_CYCLES, {}, {}, {}},
      {IDC_SLAVE_DELAY_NS, IDC_SLAVE_DELAY_SPIN, IDC_SLAVE_DELAY_CYCLES, {}, {}, {}},
      {IDC_SLAVE_WIDTH_NS, IDC_SLAVE_WIDTH_SPIN, IDC_SLAVE_WIDTH_CYCLES, {}, {}, {}}};
  QLineEdit* m_pFrequency = nullptr;
  QAbstractButton* m_pStart = nullptr;
  // Ten source radios for each of CC1 to CC4.
  QAbstractButton* m_pSources[4][10] = {};
};
