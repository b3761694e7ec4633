// "Pulse Generator": the CC pulse generator and the sources of the four CC lines.
#include <cstdint>

#include "CapturePages.h"
#include "ui/controls.h"
#include "ui/dialogs.h"
#include "win32/format.h"

namespace tv::capture {
namespace {

using ui::SendDlgItemMessageW;

// Edits a pulse generator's record and chooses a source for each of four lines through the
// connected INuvGrbPulseGenerator. OnActivate loads the record, the sources and the running state
// into the controls, and OnReceiveMessage reacts to changes. Mode, granularity, master period and
// line sources are written as soon as they change; the other fields stay in their edits until
// Start collects the whole record. ShowTimes computes from the edits, whereas ShowFrequency asks
// the interface, so a changed record must be put before the frequency is shown. An entry's
// position in kStrobes is the number exchanged with the interface.
const char16_t* const kStrobes[] = {u"'0'",
                                    u"'1'",
                                    u"Master pulse",
                                    u"Inv. master pulse",
                                    u"Slave pulse",
                                    u"Inv. slave pulse",
                                    u"OC Master pulse",
                                    u"OC Inv. master pulse",
                                    u"OC Slave pulse",
                                    u"OC Inv. slave pulse"};
constexpr int kFirstStrobeList = 1038;  // 1038 to 1041: CC1 to CC4

// The record's 16-bit fields and their edits.
struct Field {
  int edit;
  uint16_t NUVGRB_PulseGenerator::*member;
};
// OnActivate and Start both walk this table, so a field added here is loaded, given a range and
// sent. Each edit's spin must have the next id: 1202 has 1203.
const Field kFields[] = {
    {1202, &NUVGRB_PulseGenerator::PulseCount},  {1205, &NUVGRB_PulseGenerator::PulseGranularity},
    {1207, &NUVGRB_PulseGenerator::MasterWidth}, {1210, &NUVGRB_PulseGenerator::MasterPeriod},
    {1214, &NUVGRB_PulseGenerator::SlaveDelay},  {1217, &NUVGRB_PulseGenerator::SlaveWidth}};

class CTVEx_DsPropPulseGenerator final : public CBasePropertyPage {
 public:
  explicit CTVEx_DsPropPulseGenerator(LPUNKNOWN outer)
      : CBasePropertyPage(u"Pulse Generator", outer, 114, 103, &kPageResources) {}
  ~CTVEx_DsPropPulseGenerator() override { OnDisconnect(); }

  HRESULT OnConnect(IUnknown* unk) override {
    if (unk == nullptr) return E_POINTER;
    if (FAILED(pages::Query(unk, IID_INuvGrbPulseGenerator, &m_pPulse))) return E_NOINTERFACE;
    pages::Query(unk, IID_INuvGrbInternal, &m_pInternal);
    pages::Query(unk, IID_ISpecifyPropertyPages, &m_pSpecify);
    return S_OK;
  }

  HRESULT OnDisconnect() override {
    m_pPulse.Reset();
    m_pInternal.Reset();
    m_pSpecify.Reset();
    return S_OK;
  }

  HRESULT OnActivate() override {
    if (m_pPulse == nullptr) return E_UNEXPECTED;
    QWidget* d = ui::WidgetOf(m_hwnd);
    // Keeps messages raised by filling the controls from being written back as user changes.
    m_loading = true;
    // m_pInternal is optional; without it the page shows the generator as stopped.
    SHORT running = 0;
    if (m_pInternal != nullptr) m_pInternal->get_PulseGeneratorRunning(&running);
    ShowRunning(d, running != 0);
    NUVGRB_PulseGenerator pg{};
    m_pPulse->get_PulseGenerator(&pg);
    // 1201 is the limited run and 1200 the continuous one; only the limited run uses the count in
    // edit 1202.
    ui::CheckDlgButton(d, pg.PulseLimited ? 1201 : 1200, BST_CHECKED);
    ui::EnableDlgItem(d, 1202, pg.PulseLimited != 0);
    for (const Field& f : kFields) {
      SendDlgItemMessageW(d, f.edit + 1, UDM_SETRANGE32, 0, 65535);
      ui::SetDlgItemInt(d, f.edit, pg.*f.member, FALSE);
    }
    DWORD strobes[4] = {};
    m_pPulse->get_Strobes(strobes);
    for (int i = 0; i < 4; ++i) {
      int list = kFirstStrobeList + i;
      // A search from -1 covers the whole list. Finding the first entry means the list was filled
      // before, so the ten texts are not added twice.
      if (SendDlgItemMessageW(d, list, CB_FINDSTRINGEXACT, WPARAM(-1), LPARAM(kStrobes[0])) ==
          CB_ERR)
        for (const char16_t* s : kStrobes) SendDlgItemMessageW(d, list, CB_ADDSTRING, 0, LPARAM(s));
      SendDlgItemMessageW(d, list, CB_SETCURSEL, strobes[i], 0);
    }
    ShowFrequency(d);
    // Reads the edits, so it has to follow the loop that fills them.
    ShowTimes(d);
    m_loading = false;
    return S_OK;
  }

  INT_PTR OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) override {
    QWidget* d = ui::WidgetOf(hwnd);
    if (msg == WM_COMMAND && m_pPulse != nullptr && !m_loading) {
      int id = LOWORD(wParam);
      switch (id) {
        case 1200:
        case 1201: {
          ui::EnableDlgItem(d, 1202, id == 1201);
          NUVGRB_PulseGenerator pg{};
          // Read, change and put: only the mode is replaced, so numbers still waiting in the other
          // edits are not sent.
          m_pPulse->get_PulseGenerator(&pg);
          pg.PulseLimited = id == 1201 ? 1 : 0;
          m_pPulse->put_PulseGenerator(&pg);
          return TRUE;
        }
        case 1204:
          Start(d);
          return TRUE;
        case 1042:
          ShowRunning(d, false);
          m_pPulse->Stop();
          break;
        case 1205:
        case 1210: {
          NUVGRB_PulseGenerator pg{};
          m_pPulse->get_PulseGenerator(&pg);
          bool clamped = false;
          uint16_t v = EditValue(d, id, &clamped);
          (id == 1205 ? pg.PulseGranularity : pg.MasterPeriod) = v;
          m_pPulse->put_PulseGenerator(&pg);
          // The record holds 16 bits: the box shows what it took, as the labels
          // and the frequency do. Its own change notification then reads that
          // value back, unclamped.
          if (clamped) ui::SetDlgItemInt(d, id, v, FALSE);
          // Asked after the put, so the frequency belongs to the new value.
          ShowFrequency(d);
          ShowTimes(d);
          break;
        }
        // These three only refresh the computed texts for now; Start sends their values.
        case 1207:
        case 1214:
        case 1217:
          ShowTimes(d);
          break;
        case 1038:
        case 1039:
        case 1040:
        case 1041:
          PutStrobes(d);
          break;
        default:
          break;
      }
    }
    return CBasePropertyPage::OnReceiveMessage(hwnd, msg, wParam, lParam);
  }

 private:
  // The edit's number in 16 bits: a larger one is 65535, never its low bits.
  static uint16_t EditValue(QWidget* d, int id, bool* clamped) {
    BOOL ok = FALSE;
    UINT v = ui::GetDlgItemInt(d, id, &ok, FALSE);
    std::u16string text = ui::GetDlgItemTextW(d, id);
    // A number too large for UINT fails to convert just as an empty box does, so the text decides
    // between them: "99999999999" becomes 65535 and an empty edit gives 0. "70000" converts but
    // exceeds 0xFFFF and also becomes 65535.
    bool digits = !text.empty() && text.find_first_not_of(u" 0123456789") == std::u16string::npos;
    if ((!ok && digits) || v > 0xFFFF) {
      *clamped = true;
      return 0xFFFF;
    }
    return uint16_t(v);
  }

  void Start(QWidget* d) {
    NUVGRB_PulseGenerator pg{};
    // EditValue sets the flag but does not clear it, so one variable records a clamp in any of the
    // six edits.
    bool clamped = false;
    pg.PulseLimited = ui::IsDlgButtonChecked(d, 1200) ? 0 : 1;
    for (const Field& f : kFields) pg.*f.member = EditValue(d, f.edit, &clamped);
    // A continuous run ignores the count; it keeps what the edit says.
    if (clamped) {
      for (const Field& f : kFields) ui::SetDlgItemInt(d, f.edit, pg.*f.member, FALSE);
      MessageBoxW(m_hwnd, u"Values above 65535 were set to 65535.", u"Message", MB_ICONWARNING);
      ShowTimes(d);
    }
    // Record and line sources are put before Start, so the run begins with what the page shows.
    m_pPulse->put_PulseGenerator(&pg);
    PutStrobes(d);
    if (m_pPulse->Start() == E_FAIL) return;  // the pin has said why
    ShowRunning(d, true);
  }

  void PutStrobes(QWidget* d) {
    DWORD strobes[4] = {};
    for (int i = 0; i < 4; ++i) {
      LRESULT sel = SendDlgItemMessageW(d, kFirstStrobeList + i, CB_GETCURSEL, 0, 0);
      strobes[i] = sel == CB_ERR ? 0 : DWORD(sel);  // no choice: line held at '0'
    }
    m_pPulse->put_Strobes(strobes);
  }

  void ShowRunning(QWidget* d, bool running) {
    ui::EnableDlgItem(d, 1204, !running);
    ui::EnableDlgItem(d, 1042, running);
  }

  // Each pulse time as the edits give it: steps x granularity cycles of 10 ns.
  void ShowTimes(QWidget* d) {
    bool clamped = false;
    const uint64_t granularity = EditValue(d, 1205, &clamped);
    struct Statics {
      int edit, ns, cycles;
    };
    for (const Statics& t : {Statics{1207, 1220, 1209}, Statics{1210, 1221, 1212},
                             Statics{1214, 1222, 1216}, Statics{1217, 1223, 1219}}) {
      // Two factors of up to 65535 make 4294836225 cycles, which times 10 needs more than 32 bits,
      // hence uint64_t. Width 50 with granularity 4 gives 200 cycles, shown as "= 2000" ns.
      const uint64_t cycles = uint64_t(EditValue(d, t.edit, &clamped)) * granularity;
      char16_t text[32] = {};
      swprintf_s(text, std::size(text), u"= %I64u", cycles * 10);
      ui::SetDlgItemTextW(d, t.ns, text);
      swprintf_s(text, std::size(text), u"%I64u", cycles);
      ui::SetDlgItemTextW(d, t.cycles, text);
    }
  }

  void ShowFrequency(QWidget* d) {
    DOUBLE hz = 0;
    m_pPulse->get_Frequency(&hz);
    char16_t text[64] = {};
    swprintf_s(text, std::size(text), u"%2.5f", hz);
    ui::SetDlgItemTextW(d, 1213, text);
  }

  ComPtr<INuvGrbPulseGenerator> m_pPulse;  // while connected
  ComPtr<INuvGrbInternal> m_pInternal;
  ComPtr<ISpecifyPropertyPages> m_pSpecify;
  bool m_loading = false;
};

}  // namespace

CUnknown* CreatePulseGeneratorPropPage(LPUNKNOWN outer, HRESULT* phr) {
  return pages::Create<CTVEx_DsPropPulseGenerator>(outer, phr);
}

}  // namespace tv::capture
