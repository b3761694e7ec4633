// The demosaic filter's property page "Bayer Pattern": a choice of the Bayer
// phase that reaches the filter at once; closing without Apply gives the filter
// back the phase it had when the page connected or was last applied.
//
// Thread-bound: the user-interface thread, as the property frame calls it.
#pragma once

#include "dshow/proppage.h"
#include "nuvgrb/IChromafold.h"

namespace tv::chromafold {

class ChromafoldProperties final : public CBasePropertyPage {
 public:
  static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr);
  ~ChromafoldProperties() override;

  HRESULT OnConnect(IUnknown* pUnknown) override;
  HRESULT OnDisconnect() override;
  HRESULT OnApplyChanges() override;
  INT_PTR OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) override;

 private:
  explicit ChromafoldProperties(LPUNKNOWN outer);

  ComPtr<IChromafold> m_pChromafold;  // while connected
  LONG m_saved = 0;                   // what the filter gets back when the page closes
  LONG m_pending = 0;                 // the page's choice
};

}  // namespace tv::chromafold
