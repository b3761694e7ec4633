// The control interfaces of the pin: camera link set-up, pulse generator, camera
// files, serial line, raw stream and the internal queries of the pages.
#include <cmath>
#include <limits>

#include "TVEx_Ds.h"
#include "ui/dialogs.h"

namespace tv::capture {
namespace {

// Automation's true is -1, all bits set, so a caller that compares the result with VARIANT_TRUE
// gets a match.
constexpr SHORT kTrue = -1;

// Any non-zero record flag reads as -1: a stored 1 comes back as -1, a stored 0 as 0.
SHORT AsShort(uint32_t flag) {
  return flag != 0 ? kTrue : 0;
}

// The way back: -1, 1 or any other non-zero input is stored as 1, so the flags these setters write
// are 0 or 1.
DWORD AsFlag(SHORT value) {
  return value != 0 ? 1 : 0;
}

// Both arguments deduce the same T, so the value must have exactly the type p points to;
// get_BayerStart casts to DWORD for that reason.
template <typename T>
HRESULT Out(T* p, T value) {
  if (p == nullptr) return E_POINTER;
  *p = value;
  return S_OK;
}

// Capacity of each text a camera file load takes, in characters.
constexpr uint32_t kTextChars = 260;

}  // namespace

// ---- INuvGrbCameraParameters ----------------------------------------------------------------

STDMETHODIMP CTVEx_DsStream::get_Port(BYTE* pPort) {
  return Out(pPort, m_port.load());
}

STDMETHODIMP CTVEx_DsStream::put_Port(BYTE port) {
  // A refused number leaves the old port in place.
  if (port > 1) return E_INVALIDARG;
  m_port = port;
  return S_OK;
}

// Serves the four text getters; `held` picks the member. The caller gets a copy of its own, to be
// freed with SysFreeString. A member that holds no text gives null with S_OK.
HRESULT CTVEx_DsStream::GetText(BSTR CTVEx_DsStream::*held, BSTR* pText) {
  if (pText == nullptr) return E_POINTER;
  // PutText frees the held string under this lock, so the copy has to be finished before the lock
  // is released.
  CAutoLock lock(&m_frameLock);
  const BSTR text = this->*held;
  *pText = text != nullptr ? SysAllocStringLen(text, SysStringLen(text)) : nullptr;
  // A null copy is an error only when there was a text to copy.
  return text != nullptr && *pText == nullptr ? E_OUTOFMEMORY : S_OK;
}

// The copy is made before the old text is freed, so a failed allocation returns with the member
// unchanged. The length comes from SysStringLen, so characters after an embedded null are kept. A
// null text clears the member.
HRESULT CTVEx_DsStream::PutText(BSTR CTVEx_DsStream::*held, BSTR text) {
  BSTR copy = text != nullptr ? SysAllocStringLen(text, SysStringLen(text)) : nullptr;
  if (text != nullptr && copy == nullptr) return E_OUTOFMEMORY;
  CAutoLock lock(&m_frameLock);
  SysFreeString(this->*held);
  this->*held = copy;
  return S_OK;
}

STDMETHODIMP CTVEx_DsStream::get_Manufacturer(BSTR* p) {
  return GetText(&CTVEx_DsStream::m_manufacturer, p);
}
STDMETHODIMP CTVEx_DsStream::put_Manufacturer(BSTR t) {
  return PutText(&CTVEx_DsStream::m_manufacturer, t);
}
STDMETHODIMP CTVEx_DsStream::get_Model(BSTR* p) {
  return GetText(&CTVEx_DsStream::m_model, p);
}
STDMETHODIMP CTVEx_DsStream::put_Model(BSTR t) {
  return PutText(&CTVEx_DsStream::m_model, t);
}
STDMETHODIMP CTVEx_DsStream::get_Description(BSTR* p) {
  return GetText(&CTVEx_DsStream::m_description, p);
}
STDMETHODIMP CTVEx_DsStream::put_Description(BSTR t) {
  return PutText(&CTVEx_DsStream::m_description, t);
}
STDMETHODIMP CTVEx_DsStream::get_Alias(BSTR* p) {
  return GetText(&CTVEx_DsStream::m_alias, p);
}
STDMETHODIMP CTVEx_DsStream::put_Alias(BSTR t) {
  return PutText(&CTVEx_DsStream::m_alias, t);
}

// Getters of the settings record.
#define TVEX_SETTINGS_GETTER(method, type, expr)                             \
  STDMETHODIMP CTVEx_DsStream::method(type* p) {                             \
    if (p == nullptr) return E_POINTER;                                      \
    return ReadSettings([&](const NUVGRB_RawPixelInfo& s) { *p = (expr); }); \
  }

// One getter for each line, all reading the settings, which may be ahead of the record a running
// stream uses. Tap configurations count from 0 here and from 1 in the SDK: predefined
// configuration 1 reads as index 0, and put_TapConfig adds the 1 back.
TVEX_SETTINGS_GETTER(get_BitDepth, DWORD, s.cameraData.BitDepth)
TVEX_SETTINGS_GETTER(get_WidthPreValid, DWORD, s.cameraData.WidthPreValid)
TVEX_SETTINGS_GETTER(get_Width, DWORD, s.cameraData.Width)
TVEX_SETTINGS_GETTER(get_WidthPostValid, DWORD, s.cameraData.WidthPostValid)
TVEX_SETTINGS_GETTER(get_HeightPreValid, DWORD, s.cameraData.HeightPreValid)
TVEX_SETTINGS_GETTER(get_Height, DWORD, s.cameraData.Height)
TVEX_SETTINGS_GETTER(get_HeightPostValid, DWORD, s.cameraData.HeightPostValid)
TVEX_SETTINGS_GETTER(get_TapConfig, DWORD,
                     NUVGRB_IsTapConfigPredefined(&s.cameraData.TapConfig) - 1)
TVEX_SETTINGS_GETTER(get_IgnoreDVAL, SHORT, AsShort(s.cameraData.IgnoreDVAL))
TVEX_SETTINGS_GETTER(get_InvertDVAL, SHORT, AsShort(s.cameraData.InvertDVAL))
TVEX_SETTINGS_GETTER(get_InvertLVAL, SHORT, AsShort(s.cameraData.InvertLVAL))
TVEX_SETTINGS_GETTER(get_InvertFVAL, SHORT, AsShort(s.cameraData.InvertFVAL))
TVEX_SETTINGS_GETTER(get_BayerPattern, DWORD, s.BayerPattern)
TVEX_SETTINGS_GETTER(get_Packed, SHORT, AsShort(s.cameraData.Packed))
#undef TVEX_SETTINGS_GETTER

// Width, height, depth and pattern change the output: settings only.
STDMETHODIMP CTVEx_DsStream::put_BitDepth(DWORD v) {
  // The new value reaches m_active when GetMediaType next copies the settings over, which it does
  // not do while frames flow. Until then get_SettingsApplied answers 0 if the value differs.
  return EditSettings([&](NUVGRB_RawPixelInfo& r) { r.cameraData.BitDepth = v; });
}
STDMETHODIMP CTVEx_DsStream::put_Width(DWORD v) {
  return EditSettings([&](NUVGRB_RawPixelInfo& r) { r.cameraData.Width = v; });
}
STDMETHODIMP CTVEx_DsStream::put_Height(DWORD v) {
  return EditSettings([&](NUVGRB_RawPixelInfo& r) { r.cameraData.Height = v; });
}
STDMETHODIMP CTVEx_DsStream::put_BayerPattern(BYTE v) {
  return EditSettings([&](NUVGRB_RawPixelInfo& r) { r.BayerPattern = v; });
}

// Each pointer may be null on its own, so a caller can ask for just one or two of the three
// numbers.
HRESULT CTVEx_DsStream::GetTriple(const Triple& t, DWORD* pre, DWORD* valid, DWORD* post) {
  return ReadSettings([&](const NUVGRB_RawPixelInfo& s) {
    if (pre != nullptr) *pre = s.cameraData.*t.pre;
    if (valid != nullptr) *valid = s.cameraData.*t.valid;
    if (post != nullptr) *post = s.cameraData.*t.post;
  });
}

// The margins go into both records, the valid size into the settings.
HRESULT CTVEx_DsStream::PutTriple(const Triple& t, DWORD pre, DWORD valid, DWORD post) {
  // One lock spans both records, so a snapshot taken by the frame handler cannot see a new left
  // margin with an old right one.
  CAutoLock lock(&m_frameLock);
  auto settings = [&](NUVGRB_RawPixelInfo& r) {
    r.cameraData.*t.pre = pre;
    r.cameraData.*t.valid = valid;
    r.cameraData.*t.post = post;
  };
  // The settings go first: if the edit is refused, m_active has not been touched and the two
  // records still agree on the margins.
  HRESULT hr = EditSettingsLocked(settings);
  if (FAILED(hr)) return hr;
  // For 8, 640, 8 the settings take all three numbers, while m_active takes the two 8s and keeps
  // its old valid size. The buffer was sized for that old size, so it may change only with a new
  // negotiation.
  m_active.cameraData.*t.pre = pre;
  m_active.cameraData.*t.post = post;
  return S_OK;
}

namespace {
// Pointers to members let GetTriple and PutTriple serve width and height with the same code; the
// order is before, valid, after.
constexpr CTVEx_DsStream::Triple kWidths{&NUVGRB_CameraDataEx::WidthPreValid,
                                         &NUVGRB_CameraDataEx::Width,
                                         &NUVGRB_CameraDataEx::WidthPostValid};
constexpr CTVEx_DsStream::Triple kHeights{&NUVGRB_CameraDataEx::HeightPreValid,
                                          &NUVGRB_CameraDataEx::Height,
                                          &NUVGRB_CameraDataEx::HeightPostValid};
}  // namespace

STDMETHODIMP CTVEx_DsStream::get_WidthTriple(DWORD* pre, DWORD* valid, DWORD* post) {
  return GetTriple(kWidths, pre, valid, post);
}
STDMETHODIMP CTVEx_DsStream::put_WidthTriple(DWORD pre, DWORD valid, DWORD post) {
  return PutTriple(kWidths, pre, valid, post);
}
STDMETHODIMP CTVEx_DsStream::get_HeightTriple(DWORD* pre, DWORD* valid, DWORD* post) {
  return GetTriple(kHeights, pre, valid, post);
}
STDMETHODIMP CTVEx_DsStream::put_HeightTriple(DWORD pre, DWORD valid, DWORD post) {
  return PutTriple(kHeights, pre, valid, post);
}

// The other camera fields go into both records.
STDMETHODIMP CTVEx_DsStream::put_WidthPreValid(DWORD v) {
  return EditBoth([&](NUVGRB_RawPixelInfo& r) { r.cameraData.WidthPreValid = v; });
}
STDMETHODIMP CTVEx_DsStream::put_WidthPostValid(DWORD v) {
  return EditBoth([&](NUVGRB_RawPixelInfo& r) { r.cameraData.WidthPostValid = v; });
}
STDMETHODIMP CTVEx_DsStream::put_HeightPreValid(DWORD v) {
  return EditBoth([&](NUVGRB_RawPixelInfo& r) { r.cameraData.HeightPreValid = v; });
}
STDMETHODIMP CTVEx_DsStream::put_HeightPostValid(DWORD v) {
  return EditBoth([&](NUVGRB_RawPixelInfo& r) { r.cameraData.HeightPostValid = v; });
}
STDMETHODIMP CTVEx_DsStream::put_TapConfig(DWORD index) {
  // An index past the table changes nothing and still answers S_OK, so a caller has to read the
  // value back to see whether it was taken.
  if (index >= NUVGRB_PREDEFINED_TAP_CONFIGS) return S_OK;
  return EditBoth([&](NUVGRB_RawPixelInfo& r) {
    // Index 0 selects predefined configuration 1, index 1 selects 2, and so on.
    NUVGRB_GetPredefinedTapConfig(index + 1, &r.cameraData.TapConfig);
  });
}
STDMETHODIMP CTVEx_DsStream::put_IgnoreDVAL(SHORT v) {
  return EditBoth([&](NUVGRB_RawPixelInfo& r) { r.cameraData.IgnoreDVAL = AsFlag(v); });
}
STDMETHODIMP CTVEx_DsStream::put_InvertDVAL(SHORT v) {
  return EditBoth([&](NUVGRB_RawPixelInfo& r) { r.cameraData.InvertDVAL = AsFlag(v); });
}
STDMETHODIMP CTVEx_DsStream::put_InvertLVAL(SHORT v) {
  return EditBoth([&](NUVGRB_RawPixelInfo& r) { r.cameraData.InvertLVAL = AsFlag(v); });
}
STDMETHODIMP CTVEx_DsStream::put_InvertFVAL(SHORT v) {
  return EditBoth([&](NUVGRB_RawPixelInfo& r) { r.cameraData.InvertFVAL = AsFlag(v); });
}
STDMETHODIMP CTVEx_DsStream::put_BayerStart(BYTE v) {
  return EditBoth([&](NUVGRB_RawPixelInfo& r) { r.BayerStart = v; });
}
STDMETHODIMP CTVEx_DsStream::put_Packed(SHORT v) {
  return EditBoth([&](NUVGRB_RawPixelInfo& r) { r.cameraData.Packed = AsFlag(v); });
}

// Reads m_active, unlike the settings getters above. The setter writes both records, so the two
// agree after a successful put.
STDMETHODIMP CTVEx_DsStream::get_BayerStart(DWORD* p) {
  return Out(p, DWORD(ActiveRecord().BayerStart));
}

STDMETHODIMP CTVEx_DsStream::get_VideoType(DWORD* p) {
  return Out(p, m_videoType.load());
}
STDMETHODIMP CTVEx_DsStream::put_VideoType(DWORD v) {
  m_videoType = v;
  return S_OK;
}

// Measures the signal on the current port. DMA access is taken for the measurement and given back
// whether or not it succeeds.
STDMETHODIMP CTVEx_DsStream::LearnFrameSize(DWORD* pPixels, DWORD* pLines) {
  if (pPixels == nullptr || pLines == nullptr) return E_POINTER;
  // Read once, so the port that is released is the one that was acquired even if put_Port runs in
  // between.
  const BYTE port = m_port.load();
  if (NUVGRB_GetDMAAccessEx(m_hCard, port) != NUVGRB_OK) {
    MessageBoxW(nullptr, u"Can not intitialize videoport", nullptr, MB_OK | MB_ICONERROR);
    return E_FAIL;
  }
  const NUVGRB_STATUS st = NUVGRB_LearnFrameSizeEx(m_hCard, port, pPixels, pLines);
  HRESULT hr = S_OK;
  if (st == NUVGRB_OK) {
    // The measured counts are multiplied by the taps and channels in use: 320 pixels with 2 taps
    // become 640, and 480 lines with 1 channel stay 480.
    const NUVGRB_TapConfig taps = ActiveRecord().cameraData.TapConfig;
    *pPixels *= taps.Taps.Count;
    *pLines *= taps.Channels.Count;
  } else {
    MessageBoxW(nullptr, u"Operation filed", u"Error", MB_OK | MB_ICONERROR);
    hr = E_FAIL;
  }
  NUVGRB_ReleaseDMAAccessEx(m_hCard, port);
  return hr;
}

// ---- INuvGrbPulseGenerator ------------------------------------------------------------------

STDMETHODIMP CTVEx_DsStream::get_PulseGenerator(NUVGRB_PulseGenerator* p) {
  if (p == nullptr) return E_POINTER;
  CAutoLock lock(&m_frameLock);
  *p = m_pulse;
  return S_OK;
}

// Stores the record without checking it or touching the card; Start does both.
STDMETHODIMP CTVEx_DsStream::put_PulseGenerator(const NUVGRB_PulseGenerator* p) {
  if (p == nullptr) return E_POINTER;
  CAutoLock lock(&m_frameLock);
  m_pulse = *p;
  return S_OK;
}

// Checks the stored pulse record, then programs the card and starts the generator. A refused
// record does not reach the card.
STDMETHODIMP CTVEx_DsStream::Start() {
  NUVGRB_PulseGenerator pulse;
  NUVGRB_CCStrobes strobes;
  {
    // Both records are copied together so that the message box and the card calls below run
    // without the frame lock, which the frame handler needs.
    CAutoLock lock(&m_frameLock);
    pulse = m_pulse;
    strobes = m_strobes;
  }
  const uint16_t period = pulse.MasterPeriod;
  const char16_t* refusal = nullptr;
  // Equal counts as too long: width 2 with period 2 is refused, width 1 with period 2 passes. A
  // period of 0 fails at this first test.
  if (pulse.MasterWidth >= period)
    refusal = u"Master pulse width should not exceed Master pulse period";
  else if (pulse.SlaveWidth >= period)
    refusal = u"Slave pulse width should not exceed Master pulse period";
  else if (pulse.SlaveDelay >= period)
    refusal = u"Slave pulse delay should not exceed Master pulse period";
  if (refusal != nullptr) {
    MessageBoxW(nullptr, refusal, u"Error", MB_OK | MB_ICONERROR);
    m_pulseRunning = 0;
    return E_FAIL;
  }
  const BYTE port = m_port.load();
  // Timing and strobes are set before the start, so the first pulse already uses them.
  NUVGRB_SetCCPulseGeneratorEx(m_hCard, port, &pulse);
  NUVGRB_SetCCStateEx(m_hCard, port, &strobes);
  NUVGRB_StartPulseGeneratorEx(m_hCard, port, 1);
  m_pulseRunning = kTrue;
  return S_OK;
}

// Clearing the flag also tells the destructor that there is no generator left to stop.
STDMETHODIMP CTVEx_DsStream::Stop() {
  NUVGRB_StartPulseGeneratorEx(m_hCard, m_port.load(), 0);
  m_pulseRunning = 0;
  return S_OK;
}

STDMETHODIMP CTVEx_DsStream::get_Strobes(DWORD strobes[4]) {
  if (strobes == nullptr) return E_POINTER;
  CAutoLock lock(&m_frameLock);
  for (int i = 0; i < 4; ++i) strobes[i] = m_strobes.Strobe[i];
  return S_OK;
}

STDMETHODIMP CTVEx_DsStream::put_Strobes(const DWORD strobes[4]) {
  if (strobes == nullptr) return E_POINTER;
  CAutoLock lock(&m_frameLock);
  // Held here until the next Start sends them to the card.
  for (int i = 0; i < 4; ++i) m_strobes.Strobe[i] = strobes[i];
  return S_OK;
}

STDMETHODIMP CTVEx_DsStream::get_Frequency(DOUBLE* pHz) {
  if (pHz == nullptr) return E_POINTER;
  CAutoLock lock(&m_frameLock);
  // The period in nanoseconds, counted in steps of 10 ns: granularity 3 and period 2 give 3 * 2 *
  // 10 = 60 ns, about 16.7 MHz. The first factor is widened so that the product is formed in 64
  // bits. A zero product answers infinity instead of dividing.
  const uint64_t tenNs = uint64_t(m_pulse.PulseGranularity) * m_pulse.MasterPeriod * 10;
  *pHz = tenNs == 0 ? std::numeric_limits<double>::infinity() : 1e9 / double(tenNs);
  return S_OK;
}

// ---- INuvGrbLoadSaveConfigFile --------------------------------------------------------------

STDMETHODIMP CTVEx_DsStream::Load(BSTR fileName) {
  // A null name, a file that cannot be read and a file with an unusable record all answer S_OK and
  // leave the pin's settings as they were.
  if (fileName == nullptr) return S_OK;
  char16_t texts[4][kTextChars] = {};
  NUVGRB_CameraParamsW params{};
  NUVGRB_ConfigStringW* slots[4] = {&params.Manufacturer, &params.Model, &params.Description,
                                    &params.Alias};
  // Each slot tells the loader where to put a text and how many characters fit there.
  for (int i = 0; i < 4; ++i) *slots[i] = {texts[i], kTextChars};
  if (NUVGRB_LoadConfigW(fileName, &params) != NUVGRB_OK) return S_OK;
  NUVGRB_RawPixelInfo info = params.RawPixelInfo;
  // Pointers that come out of a file mean nothing in this process, so they are cleared before the
  // record is checked or kept.
  info.LutLevels = nullptr;
  info.LutValues = nullptr;
  // A file that describes no camera the pin can stream is not taken.
  if (!IsUsablePixelInfo(info)) return S_OK;
  BSTR copies[4] = {};
  for (int i = 0; i < 4; ++i) {
    // Ends the text even if the loader filled the whole buffer, so at most 259 characters are
    // taken.
    texts[i][kTextChars - 1] = 0;
    copies[i] = SysAllocString(texts[i]);
  }
  // File access and allocations are done by now; the lock covers just the exchange, so texts and
  // settings change together.
  CAutoLock lock(&m_frameLock);
  BSTR* held[4] = {&m_manufacturer, &m_model, &m_description, &m_alias};
  for (int i = 0; i < 4; ++i) {
    SysFreeString(*held[i]);
    *held[i] = copies[i];
  }
  // Only the settings change. A running stream keeps m_active, and the loaded geometry comes into
  // use at the next negotiation.
  m_settings = info;
  return S_OK;
}

STDMETHODIMP CTVEx_DsStream::Save(BSTR fileName) {
  if (fileName == nullptr) return S_OK;
  NUVGRB_CameraParamsW params{};
  // Held until the file is written, because the slots point straight into the held strings and a
  // setter could free them meanwhile.
  CAutoLock lock(&m_frameLock);
  const BSTR held[4] = {m_manufacturer, m_model, m_description, m_alias};
  NUVGRB_ConfigStringW* slots[4] = {&params.Manufacturer, &params.Model, &params.Description,
                                    &params.Alias};
  // A text that is not set leaves its slot zeroed, as params was initialised.
  for (int i = 0; i < 4; ++i)
    if (held[i] != nullptr) *slots[i] = {held[i], SysStringLen(held[i])};
  params.RawPixelInfo = m_settings;
  NUVGRB_SaveConfigW(fileName, &params);
  return S_OK;
}

// ---- INuvGrbUART -----------------------------------------------------------------------------

STDMETHODIMP CTVEx_DsStream::get_BautRate(DWORD* pRate) {
  if (pRate == nullptr) return E_POINTER;
  return NUVGRB_UART_GetBREx(m_hCard, m_port.load(), pRate) == NUVGRB_OK ? S_OK : E_FAIL;
}

// Any SDK status other than OK becomes E_FAIL, so the particular reason is not passed on.
STDMETHODIMP CTVEx_DsStream::put_BautRate(DWORD rate) {
  return NUVGRB_UART_SetBREx(m_hCard, m_port.load(), rate) == NUVGRB_OK ? S_OK : E_FAIL;
}

// The count goes to the SDK by pointer. A negative timeout turns into a large unsigned one: -1
// becomes 0xFFFFFFFF.
STDMETHODIMP CTVEx_DsStream::Write(BYTE* data, DWORD* pCount, INT timeoutMs) {
  if (data == nullptr || pCount == nullptr) return E_POINTER;
  NUVGRB_UART_WriteEx(m_hCard, m_port.load(), data, pCount, DWORD(timeoutMs));
  return S_OK;
}

STDMETHODIMP CTVEx_DsStream::Read(BYTE* data, DWORD* pCount, INT timeoutMs) {
  if (data == nullptr || pCount == nullptr) return E_POINTER;
  NUVGRB_UART_ReadEx(m_hCard, m_port.load(), data, pCount, DWORD(timeoutMs));
  return S_OK;
}

STDMETHODIMP CTVEx_DsStream::GetNumBytesAvail(DWORD* pCount) {
  if (pCount == nullptr) return E_POINTER;
  NUVGRB_UART_GetNumBytesAvailEx(m_hCard, m_port.load(), pCount);
  return S_OK;
}

STDMETHODIMP CTVEx_DsStream::Flush() {
  NUVGRB_UART_FlushEx(m_hCard, m_port.load());
  return S_OK;
}

// Opens the serial line of the current port; Done closes the line of whichever port is current
// then, so the port should stay the same between the two.
STDMETHODIMP CTVEx_DsStream::Init() {
  if (NUVGRB_UART_InitEx(m_hCard, m_port.load()) != NUVGRB_OK) {
    MessageBoxW(nullptr, u"UART initialization failed", u"Message", MB_OK | MB_ICONERROR);
    return E_FAIL;
  }
  return S_OK;
}

STDMETHODIMP CTVEx_DsStream::Done() {
  NUVGRB_UART_DoneEx(m_hCard, m_port.load());
  return S_OK;
}

// ---- INuvGrbRawStream ------------------------------------------------------------------------

STDMETHODIMP CTVEx_DsStream::get_RawStream(SHORT* p) {
  return Out(p, m_rawStream.load());
}

// Resets the video type along with the mode. The new mode counts from the next negotiation, as a
// running stream goes by the subtype it was connected with.
STDMETHODIMP CTVEx_DsStream::put_RawStream(SHORT value) {
  m_rawStream = value;
  m_videoType = 0;
  return S_OK;
}

// ---- INuvGrbInternal -------------------------------------------------------------------------

STDMETHODIMP CTVEx_DsStream::get_CardHandle(hNUVGRB* p) {
  return Out(p, m_hCard);
}

STDMETHODIMP CTVEx_DsStream::get_PulseGeneratorRunning(SHORT* p) {
  return Out(p, m_pulseRunning.load());
}

// Sets the flag alone and does not touch the card. The destructor goes by this flag when it
// decides whether to stop the generator.
STDMETHODIMP CTVEx_DsStream::put_PulseGeneratorRunning(SHORT value) {
  m_pulseRunning = value;
  return S_OK;
}

STDMETHODIMP CTVEx_DsStream::get_SettingsApplied(SHORT* p) {
  if (p == nullptr) return E_POINTER;
  CAutoLock lock(&m_frameLock);
  // Compares just the fields whose setters write the settings alone; margins, taps and flags go
  // into both records at once. With 640 active and 800 set the answer is 0 until GetMediaType
  // copies the settings over.
  const NUVGRB_CameraDataEx& a = m_active.cameraData;
  const NUVGRB_CameraDataEx& s = m_settings.cameraData;
  const bool same = a.Height == s.Height && a.Width == s.Width && a.BitDepth == s.BitDepth &&
                    m_active.BayerPattern == m_settings.BayerPattern;
  *p = same ? kTrue : 0;
  return S_OK;
}

}  // namespace tv::capture
