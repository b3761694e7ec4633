/*
 * Keeps the driver's seven registry settings, turns them into what the dialog's controls show, and
 * takes edited controls back. Start opens the card and reads the values, Shown translates them,
 * and Apply checks the edits, writes the values and then asks the driver to load them. The last
 * shown controls are kept beside the raw settings, so Apply can tell an edited control from one
 * that merely could not display its value. Registry and SDK calls go through a table of functions,
 * which lets them be replaced.
 */
#include "DrvManagerController.h"

#include "nuvgrb/NUVGRB_grab.h"
#include "nuvgrb/NUVGRB_noexp.h"
#include "ui/dialogs.h"

// The bits serve twice: they tie a box to its part of LogLevel, and together they form the mask of
// bits the dialog may change. The dialog lays the boxes out in this order.
const DrvEventBox kDrvEventBoxes[9] = {
    {1005, u"Errors", 0x20000},
    {1006, u"Warnings", 0x10000},
    {1007, u"Infomation", 0x1},
    {1008, u"UART functions", 0x20},
    {1009, u"DMA functions", 0x10},
    {1011, u"CC functions", 0x100},
    {1012, u"Statistic functions", 0x200},
    {1013, u"CL Status functions", 0x400},
    {1014, u"Registers access", 0x1000},
};

namespace {

const char16_t kParametersKey[] = u"SYSTEM\\CurrentControlSet\\Services\\TView_Ex\\Parameters";
// The driver's memory ring, in kB: at least two pages, and at most what a DWORD of
// bytes holds.
const uint64_t kMinBufferKb = 8;
const uint64_t kMaxBufferKb = 4194303;

// For the table above the mask is 0x31731. Shown and Apply use it to keep LogLevel bits without a
// check box away from the dialog.
DWORD EventBitsMask() {
  DWORD mask = 0;
  for (const DrvEventBox& box : kDrvEventBoxes) mask |= box.bit;
  return mask;
}

// On failure *value is left untouched, which is how the defaults set in Start survive a missing
// key or value. The registry type is not asked for; the data only has to be exactly 4 bytes long.
bool ReadValue(const char16_t* name, DWORD* value) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  DWORD data = 0;
  // Goes in as the room available and comes back as the size of the stored data.
  DWORD size = sizeof data;
  const bool ok = RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&data),
                                   &size) == ERROR_SUCCESS &&
                  size == sizeof data;
  RegCloseKey(key);
  if (ok) *value = data;
  return ok;
}

// Creates the Parameters key when it does not exist yet, whereas ReadValue only opens it.
bool WriteValue(const char16_t* name, DWORD value) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kParametersKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return false;
  const bool ok = RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                 sizeof value) == ERROR_SUCCESS;
  RegCloseKey(key);
  return ok;
}

// The edit's text as a size in kB: a whole decimal number within the bounds, with
// blanks around it allowed. Anything else, an empty text or letters included, is
// refused like a number out of range.
bool ParseBufferKb(const std::u16string& text, DWORD* kb) {
  auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
  size_t i = 0, end = text.size();
  while (i < end && blank(text[i])) ++i;
  while (end > i && blank(text[end - 1])) --end;
  if (i == end) return false;
  uint64_t value = 0;
  for (; i < end; ++i) {
    if (text[i] < u'0' || text[i] > u'9') return false;
    // Digits stop being added once the value is past the maximum, so a long number cannot wrap
    // round into the valid range. The largest value reachable is 4194303 * 10 + 9 = 41943039,
    // which the check below refuses.
    if (value <= kMaxBufferKb) value = value * 10 + uint64_t(text[i] - u'0');
  }
  if (value < kMinBufferKb || value > kMaxBufferKb) return false;
  *kb = DWORD(value);
  return true;
}

template <typename... Args>
std::u16string Format(const char16_t* format, Args... args) {
  char16_t text[256];
  _snwprintf(text, 256, format, args...);
  // _snwprintf writes no terminator when the text fills the buffer, so the last place is always
  // made zero; longer texts are cut to 255 characters.
  text[255] = 0;
  return text;
}

}  // namespace

DrvManagerServices LinkedDrvManagerServices() {
  // The order must follow the fields of DrvManagerServices, since they are filled by position.
  return {ReadValue,
          WriteValue,
          NUVGRB_Init,
          NUVGRB_Done,
          noexp_NUVGRB_LoadLogOptions,
          noexp_NUVGRB_FlushLog};
}

CDrvManagerController::CDrvManagerController(DrvManagerServices services, HWND owner)
    : m_services(std::move(services)), m_owner(owner) {}

CDrvManagerController::~CDrvManagerController() {
  // End clears the handle, so a card already closed by the caller is not closed a second time.
  End();
}

void CDrvManagerController::Error(const std::u16string& text) const {
  MessageBoxW(m_owner, text.c_str(), u"ERROR", MB_OK | MB_ICONERROR);
}

void CDrvManagerController::Start() {
  m_card = m_services.Init();
  if (!m_card) Error(u"Tessaview Express card not found!!!");
  // Defaults go in first, and each read then replaces its own field only when it succeeds. The
  // values are read even when no card was found.
  m_settings = DrvSettings();
  m_services.readValue(u"LogEnabled", &m_settings.LogEnabled);
  m_services.readValue(u"LogLevel", &m_settings.LogLevel);
  m_services.readValue(u"LogOutput", &m_settings.LogOutput);
  m_services.readValue(u"BuffSize", &m_settings.BuffSize);
  m_services.readValue(u"DeleteOld", &m_settings.DeleteOld);
  m_services.readValue(u"IgnoreCL_RTS_0", &m_settings.IgnoreCL_RTS_0);
  m_services.readValue(u"IgnoreCL_RTS_1", &m_settings.IgnoreCL_RTS_1);
  m_shown = Shown();
}

// A LogOutput of 1 to 3 becomes list index 0 to 2, and anything else becomes -1, no selection. The
// size is cut to whole kB: 0x100000 bytes show as 1024.
DrvControls CDrvManagerController::Shown() const {
  DrvControls c;
  c.logging = m_settings.LogEnabled != 0;
  c.eventBits = m_settings.LogLevel & EventBitsMask();
  c.output =
      m_settings.LogOutput >= 1 && m_settings.LogOutput <= 3 ? int(m_settings.LogOutput) - 1 : -1;
  c.bufferKb = Format(u"%i", int(m_settings.BuffSize / 1024));
  c.deleteOld = m_settings.DeleteOld != 0;
  c.channel1 = m_settings.IgnoreCL_RTS_0 != 0;
  c.channel2 = m_settings.IgnoreCL_RTS_1 != 0;
  return c;
}

bool CDrvManagerController::Apply(const DrvControls& controls) {
  // Works on a copy, so a refused buffer size leaves the current settings as they were.
  DrvSettings s = m_settings;
  // A stored value the controls cannot show (an output outside 1-3, a size that is
  // not whole kB) stays as it is while the user leaves its control alone.
  if (controls.bufferKb != m_shown.bufferKb) {
    DWORD kb = 0;
    if (!ParseBufferKb(controls.bufferKb, &kb)) {
      Error(Format(u"Buffer size must be from %i to %i kB", int(kMinBufferKb), int(kMaxBufferKb)));
      return false;
    }
    // Cannot overflow: the largest accepted size gives 4194303 * 1024 = 4294966272, which still
    // fits a DWORD.
    s.BuffSize = kb * 1024;
  }
  if (controls.output != m_shown.output && controls.output >= 0 && controls.output <= 2)
    s.LogOutput = DWORD(controls.output + 1);
  s.LogEnabled = controls.logging;
  // Bits outside the mask come from the stored level, the others from the check boxes.
  s.LogLevel = (m_settings.LogLevel & ~EventBitsMask()) | (controls.eventBits & EventBitsMask());
  s.DeleteOld = controls.deleteOld;
  s.IgnoreCL_RTS_0 = controls.channel1;
  s.IgnoreCL_RTS_1 = controls.channel2;
  m_settings = s;
  m_shown = controls;

  const std::pair<const char16_t*, DWORD> values[] = {
      {u"LogEnabled", s.LogEnabled},        {u"LogLevel", s.LogLevel},
      {u"LogOutput", s.LogOutput},          {u"BuffSize", s.BuffSize},
      {u"DeleteOld", s.DeleteOld},          {u"IgnoreCL_RTS_0", s.IgnoreCL_RTS_0},
      {u"IgnoreCL_RTS_1", s.IgnoreCL_RTS_1}};
  std::u16string failed;
  // All seven values are tried even after one fails, so the message can name every value that was
  // not written.
  for (const auto& [name, value] : values)
    if (!m_services.writeValue(name, value))
      failed += (failed.empty() ? u"" : u", ") + std::u16string(name);
  if (!failed.empty()) {
    // The driver would load a mix of old and new values.
    Error(u"Can not write the registry value(s): " + failed);
    return false;
  }
  // Comes after the registry writes, because the driver is asked to load what they stored. A load
  // error is shown, but Apply still returns true, as the values themselves were written.
  if (m_card) {
    const NUVGRB_STATUS status = m_services.LoadLogOptions(m_card);
    if (status != NUVGRB_OK) Error(Format(u"Tessaview error, code=%i", int(status)));
  }
  return true;
}

void CDrvManagerController::Flush() {
  if (!m_card) return;
  const NUVGRB_STATUS status = m_services.FlushLog(m_card);
  if (status != NUVGRB_OK) Error(Format(u"Tessaview error, code=%i", int(status)));
}

void CDrvManagerController::End() {
  if (m_card) m_services.Done(m_card);
  m_card = nullptr;
}
