// The state and logic of the virtual COM port manager, without its window: the
// card handle, each channel's chosen name and whether its port exists, and the
// texts the dialog shows. Message boxes go through the platform's sink.
//
// Thread-safety: thread-bound (the user-interface thread).
#pragma once

#include <windows.h>

#include <string>

#include "nuvgrb/NUVGRB.h"

// The SDK calls the manager makes; tests replace some of them.
struct ComPortSdk {
  hNUVGRB (*Init)();
  NUVGRB_STATUS (*Done)(hNUVGRB);
  uint32_t (*DeviceType)(hNUVGRB);
  NUVGRB_STATUS (*UartInit)(hNUVGRB, uint8_t port);
  NUVGRB_STATUS (*UartDone)(hNUVGRB, uint8_t port);
  NUVGRB_STATUS (*CreatePort)(hNUVGRB, uint8_t port, uint32_t comNumber);
  NUVGRB_STATUS (*DeletePort)(hNUVGRB, uint8_t port);
  uint32_t (*CardLastError)();
  uint32_t (*SystemLastError)();
};
// The program's own SDK copy.
ComPortSdk LinkedComPortSdk();

class CComPortController {
 public:
  static constexpr int kChannels = 2;
  static constexpr int kNames = 10;  // COM1 to COM10

  explicit CComPortController(ComPortSdk sdk = LinkedComPortSdk(), HWND owner = nullptr);
  ~CComPortController();
  CComPortController(const CComPortController&) = delete;
  CComPortController& operator=(const CComPortController&) = delete;

  // Opens the card; false (after the message) when there is none and the program ends.
  bool Start();
  // A list entry chosen for the channel (0 or 1).
  void Select(int channel, int entry);
  // "Create port" or "Delete port" of the channel.
  void CreateOrDelete(int channel);
  // Deletes the ports that exist and closes the card.
  void Exit();

  int Selection(int channel) const { return m_selection[channel]; }
  bool Created(int channel) const { return m_created[channel]; }
  // A CardBus card has one serial line: its channel 2 stays disabled.
  bool ChannelUsable(int channel) const { return channel == 0 || !m_oneChannel; }
  bool ListEnabled(int channel) const { return ChannelUsable(channel) && !m_created[channel]; }
  std::u16string ButtonText(int channel) const;
  const std::u16string& StateText(int channel) const { return m_state[channel]; }
  static std::u16string PortName(int entry);

 private:
  void Fail(const std::u16string& text) const;
  bool DeletePort(int channel);

  ComPortSdk m_sdk;
  HWND m_owner;
  hNUVGRB m_card = nullptr;
  bool m_oneChannel = false;
  int m_selection[kChannels] = {0, 0};
  bool m_created[kChannels] = {false, false};
  std::u16string m_state[kChannels];
};
