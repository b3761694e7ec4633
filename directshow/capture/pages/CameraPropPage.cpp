// "Camera configuration": the pin's camera link set-up.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "CapturePages.h"
#include "ui/controls.h"
#include "ui/dialogs.h"

namespace tv::capture {
namespace {

using ui::SendDlgItemMessageW;

// Lets the user edit the camera link settings of a capture pin. OnConnect takes the interfaces,
// OnActivate copies the camera's values into the member fields and the controls, Command copies
// control changes back into the fields, and OnApplyChanges puts the fields into the camera. Edits
// therefore mostly rest in the fields until Apply; the few that reach the camera at once do so in
// OnActivate and in the tap case of Command. Loading a file runs OnActivate again on a filled
// dialog, so filling has to cope with lists that already hold their entries.
const char16_t* const kBayerStarts[] = {u"rggb", u"bggr", u"grbg", u"gbrg"};
// The position in the list is the value exchanged with the camera: OnActivate selects by it and
// Command stores the selected index. Index 2, for example, is "2 tap, L->R Interleaved".
// Reordering or inserting entries changes what every later index means; the same holds for
// kBayerStarts.
const char16_t* const kTaps[] = {u"1 tap, L->R",
                                 u"1 tap, R->L",
                                 u"2 tap, L->R Interleaved",
                                 u"2 tap, R->L Interleaved",
                                 u"2 tap, L->R Separate",
                                 u"2 tap, R->L Separate",
                                 u"2 tap, Converge Separate",
                                 u"2 tap, Diverge Separate",
                                 u"3 tap, L->R Separate",
                                 u"4 tap, L->R Separate",
                                 u"4 tap, R->L Separate",
                                 u"4 tap, 2 Seg, Interleaved",
                                 u"4 tap, 2 Seg, Converge Interleaved",
                                 u"4 tap, Quad Converge"};
// Indexed by radio button id minus kDepthRadio, so the order must match the captions
// CreateCameraDialog gives to 1021 to 1025.
const DWORD kDepths[] = {8, 10, 12, 14, 16};
constexpr int kDepthRadio = 1021;  // 1021 to 1025, in kDepths' order
constexpr int kTextEdit = 1028;    // 1028 to 1031
constexpr int kSizeEdit = 1002;    // 1002, 1004, ... 1012
// Counts a terminating zero, so the texts are cut to 259 characters.
constexpr size_t kTextChars = 260;
const char16_t kCameraFilter[] = u"Camera XML File (*.cxf)|*.cxf||";

class CTVEx_DsPropCameraParameters final : public CBasePropertyPage {
 public:
  // Both 101s are ids in kPageResources: the dialog that CreateCameraDialog builds and the title
  // "Camera configuration".
  explicit CTVEx_DsPropCameraParameters(LPUNKNOWN outer)
      : CBasePropertyPage(u"Saturation Props", outer, 101, 101, &kPageResources) {}
  ~CTVEx_DsPropCameraParameters() override { OnDisconnect(); }

  HRESULT OnConnect(IUnknown* unk) override {
    if (unk == nullptr) return E_POINTER;
    // This is the one interface the page cannot do without. The results of the queries after it
    // are not looked at, so code using those pointers has to test them first, as OnActivate does
    // with m_pRaw and Command with m_pFile.
    if (FAILED(pages::Query(unk, IID_INuvGrbCameraParameters, &m_pCamera))) return E_NOINTERFACE;
    pages::Query(unk, IID_INuvGrbRawStream, &m_pRaw);
    pages::Query(unk, IID_INuvGrbInternal, &m_pInternal);
    pages::Query(unk, IID_INuvGrbLoadSaveConfigFile, &m_pFile);
    pages::Query(unk, IID_ISpecifyPropertyPages, &m_pSpecify);
    return S_OK;
  }

  HRESULT OnDisconnect() override {
    m_pCamera.Reset();
    m_pRaw.Reset();
    m_pInternal.Reset();
    m_pFile.Reset();
    m_pSpecify.Reset();
    return S_OK;
  }

  HRESULT OnActivate() override {
    if (m_pCamera == nullptr) return E_UNEXPECTED;
    QWidget* d = ui::WidgetOf(m_hwnd);
    // Stays set until every control is filled. There is no return between here and the reset; one
    // added in between would leave Dirty and the tap case of Command switched off for good.
    m_loading = true;
    for (const char16_t* s : kBayerStarts) AddOnce(d, 1047, s);
    SHORT packed = 0;
    m_pCamera->get_Packed(&packed);
    m_packed = packed;
    ui::CheckDlgButton(d, 1052, packed ? BST_CHECKED : BST_UNCHECKED);
    m_pCamera->get_VideoType(&m_videoType);
    m_pCamera->get_BitDepth(&m_bitDepth);
    // A depth of 12 matches index 2 and checks 1023. A depth outside the table, such as 24, checks
    // nothing here.
    for (int i = 0; i < 5; ++i)
      if (m_bitDepth == kDepths[i]) ui::CheckDlgButton(d, kDepthRadio + i, BST_CHECKED);
    // More than 16 bits is treated as RGB, and the camera is told so at once. The 8 bit button is
    // checked although it will be disabled, so that SetVideoType finds a depth when the user
    // leaves RGB.
    if (m_bitDepth > 16) {
      m_videoType = 2;
      m_pCamera->put_VideoType(2);
      ui::CheckDlgButton(d, kDepthRadio, BST_CHECKED);
    }
    m_pCamera->get_BayerStart(&m_bayerStart);
    SendDlgItemMessageW(d, 1047, CB_SETCURSEL, m_bayerStart, 0);
    m_pCamera->get_BayerPattern(&m_bayerFlag);
    // Runs after the depth test, so a Bayer flag of 1 wins over the RGB type that test may have
    // chosen.
    if (m_bayerFlag == 1) {
      m_videoType = 1;
      m_pCamera->put_VideoType(1);
    }
    ShowVideoType(d);
    ui::CheckDlgButton(d, 1051, BST_CHECKED);
    // The raw stream carries no colour: it holds against what the video type enabled.
    SHORT raw = 0;
    // Has to follow ShowVideoType, which would otherwise enable the Bayer start list again when
    // the type is Bayer.
    if (m_pRaw != nullptr && SUCCEEDED(m_pRaw->get_RawStream(&raw)) && raw) {
      ui::EnableDlgItem(d, 1047, FALSE);
      ui::EnableDlgItem(d, 1049, FALSE);
      ui::EnableDlgItem(d, 1050, FALSE);
    }
    // The strings start as null, and one that is still null after the calls is shown as empty
    // text. The page frees each of them once it has its own copy.
    BSTR texts[4] = {};
    m_pCamera->get_Manufacturer(&texts[0]);
    m_pCamera->get_Model(&texts[1]);
    m_pCamera->get_Description(&texts[2]);
    m_pCamera->get_Alias(&texts[3]);
    for (int i = 0; i < 4; ++i) {
      m_texts[i] = texts[i] != nullptr ? std::u16string(texts[i]).substr(0, kTextChars - 1) : u"";
      SysFreeString(texts[i]);
      ui::SetDlgItemTextW(d, kTextEdit + i, m_texts[i]);
    }
    SHORT flags[4] = {};
    m_pCamera->get_IgnoreDVAL(&flags[0]);
    m_pCamera->get_InvertDVAL(&flags[1]);
    m_pCamera->get_InvertLVAL(&flags[2]);
    m_pCamera->get_InvertFVAL(&flags[3]);
    // The values wait in a local array because the command case for these boxes rereads all four.
    // A notice from the first box would otherwise overwrite flags whose boxes are not yet set.
    for (int i = 0; i < 4; ++i) {
      m_flags[i] = flags[i];
      ui::CheckDlgButton(d, 1017 + i, flags[i] ? BST_CHECKED : BST_UNCHECKED);
    }
    AddOnce(d, 1033, u"1");
    AddOnce(d, 1033, u"2");
    // The port counts from 0 while the list shows it from 1: port 0 selects the entry "1".
    m_pCamera->get_Port(&m_port);
    SendDlgItemMessageW(d, 1033, CB_SETCURSEL, m_port, 0);
    // The first entry stands for the whole list: if it is there, all were added by an earlier
    // activation and none is added again.
    if (SendDlgItemMessageW(d, 1016, CB_FINDSTRINGEXACT, WPARAM(-1), LPARAM(kTaps[0])) == CB_ERR)
      for (const char16_t* s : kTaps) SendDlgItemMessageW(d, 1016, CB_ADDSTRING, 0, LPARAM(s));
    m_pCamera->get_TapConfig(&m_tapConfig);
    SendDlgItemMessageW(d, 1016, CB_SETCURSEL, m_tapConfig, 0);
    // Widths take the even places and heights the odd ones, which gives m_sizes the order of the
    // edit ids 1002, 1004 and so on.
    m_pCamera->get_WidthTriple(&m_sizes[0], &m_sizes[2], &m_sizes[4]);
    m_pCamera->get_HeightTriple(&m_sizes[1], &m_sizes[3], &m_sizes[5]);
    ShowSizes(d);
    m_loading = false;
    return S_OK;
  }

  HRESULT OnApplyChanges() override {
    if (m_pCamera == nullptr) return E_UNEXPECTED;
    BSTR texts[4];
    for (int i = 0; i < 4; ++i) texts[i] = SysAllocString(m_texts[i].c_str());
    m_pCamera->put_Manufacturer(texts[0]);
    m_pCamera->put_Model(texts[1]);
    m_pCamera->put_Description(texts[2]);
    m_pCamera->put_Alias(texts[3]);
    for (BSTR t : texts) SysFreeString(t);
    INuvGrbCameraParameters* c = m_pCamera.Get();
    // The lambdas capture by reference, so they read the members when called and are only good
    // within this call. The names are what the user sees if a value is refused.
    const Field fields[] = {
        {u"Bit depth", [&] { return c->put_BitDepth(m_bitDepth); }},
        {u"Ignore DVAL", [&] { return c->put_IgnoreDVAL(m_flags[0]); }},
        {u"Invert DVAL", [&] { return c->put_InvertDVAL(m_flags[1]); }},
        {u"Invert FVAL", [&] { return c->put_InvertFVAL(m_flags[3]); }},
        {u"Invert LVAL", [&] { return c->put_InvertLVAL(m_flags[2]); }},
        {u"Packed", [&] { return c->put_Packed(m_packed); }},
        {u"Width", [&] { return c->put_WidthTriple(m_sizes[0], m_sizes[2], m_sizes[4]); }},
        {u"Height", [&] { return c->put_HeightTriple(m_sizes[1], m_sizes[3], m_sizes[5]); }},
        {u"Tap configuration", [&] { return c->put_TapConfig(m_tapConfig); }},
        {u"Bayer start", [&] { return c->put_BayerStart(BYTE(m_bayerStart)); }},
        {u"Port", [&] { return c->put_Port(m_port); }},
        {u"Video type", [&] { return c->put_VideoType(m_videoType); }},
        {u"Bayer pattern", [&] { return c->put_BayerPattern(BYTE(m_bayerFlag)); }},
    };
    // The pin checks each value against the fields as they are: one that only
    // fits the others' new values goes in again once they are in.
    std::vector<const Field*> refused;
    // First pass. Pointers into the array are kept, which is sound because fields outlives
    // refused. Values accepted here stay applied even if others fail in the end.
    for (const Field& f : fields)
      if (FAILED(f.put())) refused.push_back(&f);
    std::u16string names;
    // Second and last pass, in the same order. If a width only fits the new tap configuration, it
    // fails in the first pass, the tap configuration goes in, and the width succeeds here without
    // being reported.
    for (const Field* f : refused) {
      if (SUCCEEDED(f->put())) continue;
      names += names.empty() ? u"" : u", ";
      names += f->name;
    }
    if (names.empty()) return S_OK;
    const std::u16string text =
        u"These values do not make a camera set-up the card can grab and were not applied: " +
        names;
    MessageBoxW(m_hwnd, text.c_str(), u"Camera configuration", MB_OK | MB_ICONERROR);
    return E_INVALIDARG;
  }

  // Only the low word, the control id, is passed on. The notification code in the high word is not
  // examined, so any notice carrying a known id runs its case. Without a connected camera,
  // commands go straight to the base class.
  INT_PTR OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) override {
    QWidget* d = ui::WidgetOf(hwnd);
    if (msg == WM_HSCROLL) {
      Dirty();
    } else if (msg == WM_COMMAND && m_pCamera != nullptr) {
      if (Command(d, LOWORD(wParam))) return TRUE;
    }
    return CBasePropertyPage::OnReceiveMessage(hwnd, msg, wParam, lParam);
  }

 private:
  // TRUE when the command is handled and goes no further.
  BOOL Command(QWidget* d, int id) {
    switch (id) {
      case 1053: {
        DWORD width = 0, height = 0;
        if (m_pCamera->LearnFrameSize(&width, &height) == E_FAIL) return FALSE;
        // The measured size becomes the valid area and the margins are cleared: 640 by 480 gives
        // {0, 0, 640, 480, 0, 0}. The camera gets it only on Apply.
        m_sizes[0] = m_sizes[1] = m_sizes[4] = m_sizes[5] = 0;
        m_sizes[2] = width;
        m_sizes[3] = height;
        ShowSizes(d);
        Dirty();
        return FALSE;
      }
      case 1028:
      case 1029:
      case 1030:
      case 1031:
        m_texts[id - kTextEdit] = ui::GetDlgItemTextW(d, id).substr(0, kTextChars - 1);
        Dirty();
        return FALSE;
      case 1048:
        SetVideoType(d, 0, 0);
        return FALSE;
      case 1049:
        SetVideoType(d, 1, 1);
        return FALSE;
      case 1050:
        SetVideoType(d, 2, 0);
        return FALSE;
      case 1015: {
        // Save is handed nothing but a file name, so the edited values have to be in the connected
        // object beforehand.
        OnApplyChanges();
        auto name = ui::ShowFileDialog({ui::FileDialogKind::Save,
                                        ui::HwndOf(d),
                                        {},
                                        {},
                                        {},
                                        kCameraFilter,
                                        u"cxf",
                                        OFN_OVERWRITEPROMPT});
        if (name && m_pFile != nullptr) CallWithName(&INuvGrbLoadSaveConfigFile::Save, *name);
        return TRUE;
      }
      case 1032: {
        auto name = ui::ShowFileDialog({ui::FileDialogKind::Open,
                                        ui::HwndOf(d),
                                        {},
                                        {},
                                        {},
                                        kCameraFilter,
                                        u"cxf",
                                        OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST});
        if (name && m_pFile != nullptr) {
          CallWithName(&INuvGrbLoadSaveConfigFile::Load, *name);
          // The load changed the object behind the page, so fields and controls are read afresh;
          // otherwise the next Apply would put the old values back.
          OnActivate();
        }
        return TRUE;
      }
      case 1052:
        // Packed alone must reach Apply too, so it marks the page as any change does.
        m_packed = ui::IsDlgButtonChecked(d, 1052) ? -1 : 0;
        Dirty();
        return FALSE;
      case 1017:
      case 1018:
      case 1019:
      case 1020:
        // Whichever box changed, all four are read. Checked is stored as -1 and unchecked as 0,
        // while OnActivate takes any nonzero value as checked.
        for (int i = 0; i < 4; ++i) m_flags[i] = ui::IsDlgButtonChecked(d, 1017 + i) ? -1 : 0;
        Dirty();
        return FALSE;
      case 1016: {
        LRESULT sel = SendDlgItemMessageW(d, 1016, CB_GETCURSEL, 0, 0);
        // Unlike the other lists, a choice here goes to the camera immediately and does not mark
        // the page. While loading it is skipped, since the value has just come from the camera.
        if (sel != CB_ERR && !m_loading) {
          m_tapConfig = DWORD(sel);
          m_pCamera->put_TapConfig(m_tapConfig);
        }
        return FALSE;
      }
      case 1033: {
        LRESULT sel = SendDlgItemMessageW(d, 1033, CB_GETCURSEL, 0, 0);
        if (sel != CB_ERR) m_port = BYTE(sel);
        Dirty();
        return FALSE;
      }
      case 1002:
      case 1004:
      case 1006:
      case 1008:
      case 1010:
      case 1012:
        // Edit ids go up in twos because each spin control takes the id in between: 1008 gives
        // index 3, the valid height.
        m_sizes[(id - kSizeEdit) / 2] = ui::GetDlgItemInt(d, id, nullptr, FALSE);
        Dirty();
        return FALSE;
      case 1021:
      case 1022:
      case 1023:
      case 1024:
      case 1025:
        m_bitDepth = kDepths[id - kDepthRadio];
        Dirty();
        return FALSE;
      case 1047: {
        LRESULT sel = SendDlgItemMessageW(d, 1047, CB_GETCURSEL, 0, 0);
        if (sel != CB_ERR) m_bayerStart = DWORD(sel);
        Dirty();
        return FALSE;
      }
      default:
        return FALSE;
    }
  }

  struct Field {
    const char16_t* name;
    std::function<HRESULT()> put;
  };

  // Filling the controls makes their notices too; those are not the user's changes.
  void Dirty() {
    if (!m_loading) SetDirty();
  }

  void AddOnce(QWidget* d, int id, const char16_t* text) {
    if (SendDlgItemMessageW(d, id, CB_FINDSTRINGEXACT, WPARAM(-1), LPARAM(text)) == CB_ERR)
      SendDlgItemMessageW(d, id, CB_ADDSTRING, 0, LPARAM(text));
  }

  // Brings the controls in line with m_videoType. Type 1 checks 1049 and enables the Bayer start
  // list; type 2 checks 1050, enables RGB24 and disables the five depth buttons. Any other value
  // above 2 checks no type button and leaves the depths enabled.
  void ShowVideoType(QWidget* d) {
    const bool mono = m_videoType == 0, bayer = m_videoType == 1, rgb = m_videoType == 2;
    if (mono || bayer || rgb) ui::CheckDlgButton(d, 1048 + int(m_videoType), BST_CHECKED);
    ui::EnableDlgItem(d, 1047, bayer);
    ui::EnableDlgItem(d, 1051, rgb);
    for (int i = 0; i < 5; ++i) ui::EnableDlgItem(d, kDepthRadio + i, !rgb);
  }

  // Depth follows type. RGB forces 24; the other types take the checked depth button, or 8 if none
  // is checked. Disabled buttons are read as well, so with 12 checked, going to RGB and back gives
  // 24 and then 12 again.
  void SetVideoType(QWidget* d, DWORD type, DWORD bayerFlag) {
    m_videoType = type;
    m_bayerFlag = bayerFlag;
    ShowVideoType(d);
    if (type == 2) {
      m_bitDepth = 24;
    } else {
      m_bitDepth = kDepths[0];
      for (int i = 0; i < 5; ++i)
        if (ui::IsDlgButtonChecked(d, kDepthRadio + i)) m_bitDepth = kDepths[i];
    }
    Dirty();
  }

  void ShowSizes(QWidget* d) {
    for (int i = 0; i < 6; ++i) {
      int edit = kSizeEdit + 2 * i;
      SendDlgItemMessageW(d, edit + 1, UDM_SETRANGE32, 0, 5000);
      ui::SetDlgItemInt(d, edit, m_sizes[i], FALSE);
    }
  }

  // Wraps the name in a BSTR for the length of one call to Save or Load. m_pFile must be set,
  // which both callers test.
  void CallWithName(HRESULT (STDMETHODCALLTYPE INuvGrbLoadSaveConfigFile::*fn)(BSTR),
                    const std::u16string& name) {
    BSTR b = SysAllocString(name.c_str());
    (m_pFile.Get()->*fn)(b);
    SysFreeString(b);
  }

  ComPtr<INuvGrbCameraParameters> m_pCamera;  // while connected
  ComPtr<INuvGrbRawStream> m_pRaw;
  ComPtr<INuvGrbInternal> m_pInternal;
  ComPtr<INuvGrbLoadSaveConfigFile> m_pFile;
  ComPtr<ISpecifyPropertyPages> m_pSpecify;
  // One of kDepths, or 24 once the user has picked RGB.
  DWORD m_bitDepth = 8;
  SHORT m_packed = 0;
  SHORT m_flags[4] = {};  // ignore DVAL, invert DVAL, invert LVAL, invert FVAL
  DWORD m_tapConfig = 0;
  DWORD m_bayerStart = 0;
  DWORD m_sizes[6] = {};  // pre width, pre height, width, height, post width, post height
  BYTE m_port = 0;
  // 0 monochrome, 1 Bayer, 2 RGB: the offset of the type's button from 1048.
  DWORD m_videoType = 0;
  DWORD m_bayerFlag = 0;
  std::u16string m_texts[4];  // manufacturer, model, description, alias
  bool m_loading = false;
};

}  // namespace

// If the allocation fails, the answer is null and *phr is E_OUTOFMEMORY; otherwise *phr keeps the
// value the caller gave it.
CUnknown* CreateCameraPropPage(LPUNKNOWN outer, HRESULT* phr) {
  return pages::Create<CTVEx_DsPropCameraParameters>(outer, phr);
}

}  // namespace tv::capture
