// Tool window 114 "CC Control": the sources of the lines CC1 to CC4 and the pulse
// generator of the selected channel. The controls hold all state: the cycle counts
// in their statics are the values of record, the ns edits show cycles x
// granularity x 10. The main frame reads and fills the window only through the
// virtual getters and setters below; getters answer 0 and setters do nothing
// while the window does not exist. Thread-bound (the user-interface thread).
#pragma once

#include "FloatingDlg.h"
#include "nuvgrb/NUVGRB.h"

class CCCControlDlg : public CFloatingDlg {
 public:
  CCCControlDlg() : CFloatingDlg(0, 0) {}
  UINT GetTemplateID() const override { return 114; }
  const char16_t* ClassName() const override { return u"CCCControlDlg"; }

  // Index of the checked mode radio, 255 when none.
  virtual BYTE GetPulseMode() const;
  virtual void SetPulseMode(BYTE mode);
  virtual UINT GetPulseCount() const { return GetUint(1202); }
  virtual void SetPulseCount(UINT count) { SetUint(1202, count); }
  virtual UINT GetGranularity() const { return GetUint(1205); }
  virtual void SetGranularity(UINT granularity);
  virtual UINT GetMasterPeriod() const { return GetUint(1212); }
  virtual void SetMasterPeriod(UINT cycles);
  virtual UINT GetMasterWidth() const { return GetUint(1209); }
  virtual void SetMasterWidth(UINT cycles) { SetUint(1209, cycles); }
  virtual UINT GetSlaveDelay() const { return GetUint(1216); }
  virtual void SetSlaveDelay(UINT cycles) { SetUint(1216, cycles); }
  virtual UINT GetSlaveWidth() const { return GetUint(1219); }
  virtual void SetSlaveWidth(UINT cycles) { SetUint(1219, cycles); }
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
  UINT GetUint(int id) const;
  void SetUint(int id, UINT value);
  void RefreshFrequency();
  // Rewrites a ns edit from its cycle count and the granularity.
  void RefreshNs(int editId);
  void CountRule();
  void OnStart();
};
