// The state and logic of the virtual COM port manager, without its window: the
// card handle, each channel's chosen name and whether its port exists, and the
// texts the dialog shows. Message boxes go through the platform's sink.
//
// A virtual COM port is the driver's until someone deletes it: it outlives the
// manager that made it, also one that was killed. So the manager starts with the
// ports that exist on the channels, whoever made them, and can delete them. A port
// that went with its card is gone for the manager too once it is asked to delete
// it: the channel is without a port again and its serial line given back.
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
  // The number n of the "COMn" port that exists on the channel, 0 for none.
  uint32_t (*ExistingPort)(uint8_t port);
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
  // Claims the channel's serial line for this manager; false after the message.
  bool ClaimUart(int channel);
  bool DeletePort(int channel);
  void ShowCreated(int channel);

  ComPortSdk m_sdk;
  HWND m_owner;
  hNUVGRB m_card = nullptr;
  bool m_oneChannel = false;
  int m_selection[kChannels] = {0, 0};
  bool m_created[kChannels] = {false, false};
  // The port's serial line is claimed by this manager (not so for a port that
  // existed when it started, until it deletes it).
  bool m_claimed[kChannels] = {false, false};
  std::u16string m_state[kChannels];
};
