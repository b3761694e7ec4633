#include "ComPortController.h"

#include "nuvgrb/NUVGRB_grab.h"
#include "nuvgrb/NUVGRB_uart.h"
#include "ui/dialogs.h"

namespace {

const char16_t kCaption[] = u"NuvComX Express Error";
const char16_t kSelectText[] = u"Please, select the virtual port name and press \"Create port\"";

template <typename... Args>
std::u16string Format(const char16_t* format, Args... args) {
  char16_t text[512];
  _snwprintf(text, 512, format, args...);
  text[511] = 0;
  return text;
}

// The SERIALCOMM device map holds one value per existing port, named by the serial
// interface of its channel ("...\\tvex_uart0_NN") with the "COMn" name as text.
uint32_t ExistingPortInMap(uint8_t port) {
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return 0;
  const std::u16string channel = port ? u"\\tvex_uart1_" : u"\\tvex_uart0_";
  uint32_t number = 0;
  for (DWORD i = 0; number == 0; ++i) {
    char16_t name[256] = {}, data[32] = {};
    DWORD nameLength = 256, type = 0, dataLength = sizeof data - sizeof data[0];
    if (RegEnumValueW(key, i, name, &nameLength, nullptr, &type, reinterpret_cast<BYTE*>(data),
                      &dataLength) != ERROR_SUCCESS)
      break;
    const std::u16string text = data;
    if (type != REG_SZ || std::u16string(name).find(channel) == std::u16string::npos ||
        text.rfind(u"COM", 0) != 0 || text.size() < 4 || text.size() > 6)
      continue;
    uint32_t n = 0;
    for (size_t k = 3; k < text.size() && n != UINT32_MAX; ++k)
      n = text[k] >= u'0' && text[k] <= u'9' ? n * 10 + uint32_t(text[k] - u'0') : UINT32_MAX;
    if (n != UINT32_MAX) number = n;
  }
  RegCloseKey(key);
  return number;
}

}  // namespace

ComPortSdk LinkedComPortSdk() {
  return {NUVGRB_Init,
          NUVGRB_Done,
          NUVGRB_GetDeviceType2Ex,
          NUVGRB_UART_InitEx,
          NUVGRB_UART_DoneEx,
          NUVGRB_UART_CreateSerialPortEx,
          NUVGRB_UART_DeleteSerialPortEx,
          NUVGRB_CardLastError,
          NUVGRB_SystemLastError,
          ExistingPortInMap};
}

CComPortController::CComPortController(ComPortSdk sdk, HWND owner) : m_sdk(sdk), m_owner(owner) {
  for (auto& text : m_state) text = kSelectText;
}

CComPortController::~CComPortController() {
  Exit();
}

std::u16string CComPortController::PortName(int entry) {
  return Format(u"COM%d", entry + 1);
}

std::u16string CComPortController::ButtonText(int channel) const {
  return m_created[channel] ? u"Delete port" : u"Create port";
}

void CComPortController::Fail(const std::u16string& text) const {
  MessageBoxW(m_owner, text.c_str(), kCaption, MB_OK | MB_ICONERROR | MB_SYSTEMMODAL);
}

bool CComPortController::Start() {
  m_card = m_sdk.Init();
  if (!m_card) {
    Fail(
        Format(u"Can not initialize Tessaview Express card, Card error code = %08x, System "
               u"error code=%08x",
               m_sdk.CardLastError(), m_sdk.SystemLastError()));
    return false;
  }
  m_oneChannel = m_sdk.DeviceType(m_card) == NUVGRB_DEVICE_TV;
  for (int channel = 0; channel < kChannels; ++channel) {
    const uint32_t number = ChannelUsable(channel) ? m_sdk.ExistingPort(uint8_t(channel)) : 0;
    if (number == 0 || number > uint32_t(kNames)) continue;
    m_selection[channel] = int(number) - 1;
    ShowCreated(channel);
  }
  return true;
}

void CComPortController::ShowCreated(int channel) {
  m_created[channel] = true;
  m_state[channel] = Format(
      u"Channel %d: virtual %s port created successfully! Press \"Delete port\" to delete "
      u"virtual port",
      channel + 1, PortName(m_selection[channel]).c_str());
}

void CComPortController::Select(int channel, int entry) {
  if (entry >= 0 && entry < kNames) m_selection[channel] = entry;
}

bool CComPortController::ClaimUart(int channel) {
  const NUVGRB_STATUS status = m_sdk.UartInit(m_card, uint8_t(channel));
  if (status != NUVGRB_OK) {
    Fail(
        Format(u"Can not initialize the UART port %d, Card error code = %08x, System error "
               u"code=%08x",
               channel + 1, status, m_sdk.SystemLastError()));
    return false;
  }
  m_claimed[channel] = true;
  return true;
}

bool CComPortController::DeletePort(int channel) {
  const uint8_t port = uint8_t(channel);
  // A port found at the start needs the serial line for its removal; the line is
  // free once its maker is gone.
  if (!m_claimed[channel] && !ClaimUart(channel)) return false;
  if (m_sdk.DeletePort(m_card, port) != NUVGRB_OK) {
    const uint32_t cardError = m_sdk.CardLastError(), systemError = m_sdk.SystemLastError();
    // A port that went with its card has nothing left to delete, and the line our
    // handle took back with the card would only keep others off it: both go below.
    // A port still there stays ours, so a retry (or Exit) can delete it.
    if (m_sdk.ExistingPort(port) == uint32_t(m_selection[channel] + 1)) {
      Fail(
          Format(u"Can not delete the virtual %s port of channel %d, Card error code = %08x, "
                 u"System error code=%08x",
                 PortName(m_selection[channel]).c_str(), channel + 1, cardError, systemError));
      return false;
    }
  }
  m_sdk.UartDone(m_card, port);
  m_claimed[channel] = false;
  m_created[channel] = false;
  m_state[channel] = kSelectText;
  return true;
}

void CComPortController::CreateOrDelete(int channel) {
  if (!m_card || !ChannelUsable(channel)) return;
  if (m_created[channel]) {
    DeletePort(channel);
    return;
  }
  if (m_selection[0] == m_selection[1]) {
    Fail(u"Incorrect param: Port1 = Port2");
    return;
  }
  const uint8_t port = uint8_t(channel);
  if (!ClaimUart(channel)) return;
  const std::u16string name = PortName(m_selection[channel]);
  if (m_sdk.CreatePort(m_card, port, uint32_t(m_selection[channel] + 1)) == NUVGRB_OK) {
    ShowCreated(channel);
  } else {
    // Without a port the claim is of no use, and it would keep a retry, the
    // terminal or the serial library off the line.
    m_sdk.UartDone(m_card, port);
    m_claimed[channel] = false;
    m_state[channel] = Format(
        u"Error!!! Channel %d: virtual %s port has not been created. Please, try another value",
        channel + 1, name.c_str());
  }
}

void CComPortController::Exit() {
  if (!m_card) return;
  for (int channel = 0; channel < kChannels; ++channel)
    if (m_created[channel]) DeletePort(channel);
  m_sdk.Done(m_card);
  m_card = nullptr;
}
