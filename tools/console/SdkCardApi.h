// The console's card calls on the SDK library, and its screen and keyboard on the
// process's console.
//
// Thread-safety: SdkCardApi is as thread-safe as the SDK calls it makes;
// StdConsole is thread-safe.
#pragma once

#include "Console.h"

namespace tvconsole {

// Adapter between the console and the SDK: main builds one and hands it to Console as its CardApi.
// It declares no data members, so what must last between calls, such as the open card, travels in
// the hNUVGRB argument. Because the methods are marked override, a signature that drifts from
// CardApi fails to compile instead of quietly adding a new method.
class SdkCardApi : public CardApi {
 public:
  uint32_t DriverLastError() override;
  uint32_t SystemLastError() override;
  hNUVGRB Init() override;
  NUVGRB_STATUS Done(hNUVGRB card) override;
  NUVGRB_STATUS GetTesterAccess(hNUVGRB card) override;
  NUVGRB_STATUS ReleaseTesterAccess(hNUVGRB card) override;
  NUVGRB_STATUS ReadConf(hNUVGRB card, uint8_t port, uint64_t offset, uint64_t* value) override;
  NUVGRB_STATUS WriteConf(hNUVGRB card, uint8_t port, uint64_t offset, uint64_t value) override;
  NUVGRB_STATUS UartInit(hNUVGRB card, uint8_t port) override;
  NUVGRB_STATUS UartDone(hNUVGRB card, uint8_t port) override;
  NUVGRB_STATUS UartSetBaudRate(hNUVGRB card, uint8_t port, uint32_t rate) override;
  NUVGRB_STATUS UartGetBaudRate(hNUVGRB card, uint8_t port, uint32_t* rate) override;
  NUVGRB_STATUS UartSetTimeouts(hNUVGRB card, uint8_t port, COMMTIMEOUTS* t) override;
  NUVGRB_STATUS UartGetTimeouts(hNUVGRB card, uint8_t port, COMMTIMEOUTS* t) override;
  // count is passed by pointer and timeout by value, here and in UartWrite, so the caller needs a
  // variable of its own for the count.
  NUVGRB_STATUS UartRead(hNUVGRB card, uint8_t port, uint8_t* buffer, uint32_t* count,
                         uint32_t timeout) override;
  NUVGRB_STATUS UartWrite(hNUVGRB card, uint8_t port, const uint8_t* bytes, uint32_t* count,
                          uint32_t timeout) override;
  NUVGRB_STATUS CreateSerialPort(hNUVGRB card, uint8_t port, uint32_t number) override;
  NUVGRB_STATUS DeleteSerialPort(hNUVGRB card, uint8_t port) override;
  NUVGRB_STATUS GetDMAAccess(hNUVGRB card, uint8_t port) override;
  NUVGRB_STATUS ReleaseDMAAccess(hNUVGRB card, uint8_t port) override;
  NUVGRB_STATUS LearnFrameSize(hNUVGRB card, uint8_t port, uint32_t* width,
                               uint32_t* height) override;
  NUVGRB_STATUS SetBufferCount(hNUVGRB card, uint8_t port, uint32_t count) override;
  NUVGRB_STATUS Prepare(hNUVGRB card, uint8_t port, NUVGRB_CameraDataEx* camera) override;
  // userData is a raw pointer that carries no ownership: whoever starts the grab has to keep its
  // target alive for as long as the callback may use it.
  NUVGRB_STATUS StartGrab(hNUVGRB card, uint8_t port, uint32_t dropPolicy,
                          NUVGRB_GrabCallbackEx callback, void* userData) override;
  NUVGRB_STATUS StopGrab(hNUVGRB card, uint8_t port) override;
  NUVGRB_STATUS SetDMATimeout(hNUVGRB card, uint8_t port, int32_t milliseconds) override;
  NUVGRB_STATUS Snap(hNUVGRB card, uint8_t port, void* buffer, uint32_t size, int32_t* frames,
                     uint32_t* frameSize) override;
  NUVGRB_STATUS GetPulseGenerator(hNUVGRB card, uint8_t port, NUVGRB_PulseGenerator* pg) override;
  NUVGRB_STATUS SetPulseGenerator(hNUVGRB card, uint8_t port,
                                  const NUVGRB_PulseGenerator* pg) override;
  void GetPredefinedTapConfig(uint32_t number, NUVGRB_TapConfig* config) override;
};

// Both console roles in one object: main passes the same instance to Console twice, once as the
// screen and once as the keyboard. It is declared before the Console there, so it is destroyed
// after it.
class StdConsole : public ConsoleOutput, public Keyboard {
 public:
  // The text is a view, neither owned nor necessarily ended by a zero, so an implementation has to
  // go by its length.
  void Print(std::u16string_view text) override;
  void PrintBytes(std::string_view bytes) override;
  void ToConsole(std::u16string_view text) override;
  bool KeyHit() override;
  int GetKey() override;
  void Pause() override;
  uint64_t Now() override;
};

}  // namespace tvconsole
