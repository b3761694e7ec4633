// "Statistic": the card's grab statistics of the filter's port, read on demand.
#include "CapturePages.h"
#include "ui/controls.h"

namespace tv::capture {
namespace {

// Reads eight rates and counts and a bandwidth from the connected INuvGrbStatistic and puts them
// in edits. ShowStatistics does the whole job; OnActivate runs it once and command 1054 repeats
// it, so the numbers are a snapshot and do not refresh by themselves. The page keeps no values
// between reads, and OnConnect must have found the interface first.
class CTVEx_DsPropStatistic final : public CBasePropertyPage {
 public:
  explicit CTVEx_DsPropStatistic(LPUNKNOWN outer)
      : CBasePropertyPage(u"Statistic", outer, 119, 105, &kPageResources) {}
  ~CTVEx_DsPropStatistic() override { OnDisconnect(); }

  HRESULT OnConnect(IUnknown* unk) override {
    if (unk == nullptr) return E_POINTER;
    if (FAILED(pages::Query(unk, IID_INuvGrbStatistic, &m_pStatistic))) return E_NOINTERFACE;
    // The page works without this interface, so a failure is ignored.
    pages::Query(unk, IID_ISpecifyPropertyPages, &m_pSpecify);
    return S_OK;
  }

  HRESULT OnDisconnect() override {
    m_pStatistic.Reset();
    m_pSpecify.Reset();
    return S_OK;
  }

  HRESULT OnActivate() override {
    if (m_pStatistic == nullptr) return E_UNEXPECTED;
    ShowStatistics(ui::WidgetOf(m_hwnd));
    return S_OK;
  }

  INT_PTR OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) override {
    if (msg == WM_COMMAND && LOWORD(wParam) == 1054 && m_pStatistic != nullptr) {
      ShowStatistics(ui::WidgetOf(hwnd));
      return TRUE;
    }
    return CBasePropertyPage::OnReceiveMessage(hwnd, msg, wParam, lParam);
  }

 private:
  void ShowStatistics(QWidget* d) {
    // Zeroed first, so a getter that writes nothing leaves 0 in its edit rather than a stray
    // number.
    DWORD v[8] = {};
    m_pStatistic->get_CameraFrameRate(&v[0]);
    m_pStatistic->get_CameraClockRate(&v[1]);
    m_pStatistic->get_HorizontalClocks(&v[2]);
    m_pStatistic->get_VerticalLines(&v[3]);
    m_pStatistic->get_GrabbingRate(&v[4]);
    m_pStatistic->get_GrabbingCount(&v[5]);
    m_pStatistic->get_DropCount(&v[6]);
    m_pStatistic->get_OverrunCount(&v[7]);
    // Paired with v by position, not in id order: the drop count v[6] goes to 1132 and the overrun
    // count v[7] to 1131.
    const int edits[8] = {1128, 1179, 1180, 1181, 1129, 1130, 1132, 1131};
    for (int i = 0; i < 8; ++i) ui::SetDlgItemInt(d, edits[i], v[i], FALSE);
    ULONGLONG bandwidth = 0;
    m_pStatistic->get_Bandwidth(&bandwidth);
    ui::SetDlgItemInt(d, 1177, UINT(bandwidth), FALSE);
  }

  ComPtr<INuvGrbStatistic> m_pStatistic;  // while connected
  ComPtr<ISpecifyPropertyPages> m_pSpecify;
};

}  // namespace

CUnknown* CreateStatisticPropPage(LPUNKNOWN outer, HRESULT* phr) {
  return pages::Create<CTVEx_DsPropStatistic>(outer, phr);
}

}  // namespace tv::capture
