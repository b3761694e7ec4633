/*
 * Models a channel's serial line in time: a byte from the host holds one transmit slot until its
 * done time, and each camera byte is queued with its arrival time. Both directions take their pace
 * from the divisor.
 */
#include <algorithm>

#include "card_state.h"

namespace tv::cardsim {
namespace {

int64_t ByteTimeNs(uint32_t divisor) {
  return int64_t{divisor} * kUartBitNs * 10;
}

}  // namespace

void Card::State::CameraSend(int c, int64_t at, const std::string& text) {
  Channel& k = ch[c];
  const int64_t byteTime = ByteTimeNs(k.uart.divisor);
  // Starts after the last byte already queued, so two answers cannot overlap on the line.
  int64_t t = std::max(at, k.uart.cameraTxFree);
  for (char b : text) {
    t += byteTime;
    k.uart.fromCamera.emplace_back(t, static_cast<uint8_t>(b));
  }
  k.uart.cameraTxFree = t;
}

void Card::State::CameraReceive(int c, int64_t at, uint8_t byte) {
  Channel& k = ch[c];
  if (!k.connected) return;
  bool triggerChanged = false;
  const std::string answer = k.responder.Receive(k.cam, byte, &triggerChanged);
  if (triggerChanged) {
    k.triggerScan = clock().Now();
    k.triggeredFrameEnd = -1;
  }
  if (!answer.empty()) CameraSend(c, at, answer);
}

void Card::State::UartWrite(int c, uint8_t byte, int64_t now) {
  Uart& u = ch[c].uart;
  // There is no queue: a byte written while another is going out is counted as lost.
  if (u.txBusy || u.divisor == 0) {
    ++ch[c].counters.uartTxLost;
    return;
  }
  u.txBusy = true;
  u.txByte = byte;
  u.txDoneAt = now + ByteTimeNs(u.divisor);
}

}  // namespace tv::cardsim
