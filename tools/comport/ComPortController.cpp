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
          NUVGRB_SystemLastError};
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
  return true;
}

void CComPortController::Select(int channel, int entry) {
  if (entry >= 0 && entry < kNames) m_selection[channel] = entry;
}

bool CComPortController::DeletePort(int channel) {
  const uint8_t port = uint8_t(channel);
  if (m_sdk.DeletePort(m_card, port) != NUVGRB_OK) {
    // The port may still be there: it stays ours, so a retry (or Exit) can delete it.
    Fail(
        Format(u"Can not delete the virtual %s port of channel %d, Card error code = %08x, "
               u"System error code=%08x",
               PortName(m_selection[channel]).c_str(), channel + 1, m_sdk.CardLastError(),
               m_sdk.SystemLastError()));
    return false;
  }
  m_sdk.UartDone(m_card, port);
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
  const NUVGRB_STATUS status = m_sdk.UartInit(m_card, port);
  if (status != NUVGRB_OK) {
    Fail(
        Format(u"Can not initialize the UART port %d, Card error code = %08x, System error "
               u"code=%08x",
               channel + 1, status, m_sdk.SystemLastError()));
    return;
  }
  const std::u16string name = PortName(m_selection[channel]);
  if (m_sdk.CreatePort(m_card, port, uint32_t(m_selection[channel] + 1)) == NUVGRB_OK) {
    m_created[channel] = true;
    m_state[channel] = Format(
        u"Channel %d: virtual %s port created successfully! Press \"Delete port\" to delete "
        u"virtual port",
        channel + 1, name.c_str());
  } else {
    // Without a port the claim is of no use, and it would keep a retry, the
    // terminal or the serial library off the line.
    m_sdk.UartDone(m_card, port);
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
