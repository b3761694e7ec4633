/*
 * Connects the console's interfaces to the real card and the real terminal. The SdkCardApi methods
 * hand their arguments straight to the matching SDK function and return its status unchanged, so
 * checking and reporting are left to the caller. The StdConsole methods do the same for the C
 * runtime and Win32 console calls. Neither class keeps state of its own between the calls here.
 */
#include "SdkCardApi.h"

#include <cstdio>

#include "nuvgrb/NUVGRB.h"

namespace tvconsole {

// Takes no card handle, so it can be asked even after Init has returned none.
uint32_t SdkCardApi::DriverLastError() {
  return NUVGRB_DriverLastError();
}
uint32_t SdkCardApi::SystemLastError() {
  return NUVGRB_SystemLastError();
}

hNUVGRB SdkCardApi::Init() {
  return NUVGRB_Init();
}
NUVGRB_STATUS SdkCardApi::Done(hNUVGRB card) {
  return NUVGRB_Done(card);
}
NUVGRB_STATUS SdkCardApi::GetTesterAccess(hNUVGRB card) {
  return noexp_NUVGRB_GetTesterAccess(card);
}
NUVGRB_STATUS SdkCardApi::ReleaseTesterAccess(hNUVGRB card) {
  return noexp_NUVGRB_ReleaseTesterAccess(card);
}
NUVGRB_STATUS SdkCardApi::ReadConf(hNUVGRB card, uint8_t port, uint64_t offset, uint64_t* value) {
  return noexp_NUVGRB_ReadConf(card, port, offset, value);
}
NUVGRB_STATUS SdkCardApi::WriteConf(hNUVGRB card, uint8_t port, uint64_t offset, uint64_t value) {
  return noexp_NUVGRB_WriteConf(card, port, offset, value);
}

NUVGRB_STATUS SdkCardApi::UartInit(hNUVGRB card, uint8_t port) {
  return NUVGRB_UART_InitEx(card, port);
}
NUVGRB_STATUS SdkCardApi::UartDone(hNUVGRB card, uint8_t port) {
  return NUVGRB_UART_DoneEx(card, port);
}
NUVGRB_STATUS SdkCardApi::UartSetBaudRate(hNUVGRB card, uint8_t port, uint32_t rate) {
  return NUVGRB_UART_SetBREx(card, port, rate);
}
NUVGRB_STATUS SdkCardApi::UartGetBaudRate(hNUVGRB card, uint8_t port, uint32_t* rate) {
  return NUVGRB_UART_GetBREx(card, port, rate);
}
NUVGRB_STATUS SdkCardApi::UartSetTimeouts(hNUVGRB card, uint8_t port, COMMTIMEOUTS* t) {
  return NUVGRB_UART_SetTimeoutsEx(card, port, t);
}
NUVGRB_STATUS SdkCardApi::UartGetTimeouts(hNUVGRB card, uint8_t port, COMMTIMEOUTS* t) {
  return NUVGRB_UART_GetTimeoutsEx(card, port, t);
}
// The SDK gets the caller's own count pointer, so whatever it stores there reaches the caller
// directly, whatever the status.
NUVGRB_STATUS SdkCardApi::UartRead(hNUVGRB card, uint8_t port, uint8_t* buffer, uint32_t* count,
                                   uint32_t timeout) {
  return NUVGRB_UART_ReadEx(card, port, buffer, count, timeout);
}
NUVGRB_STATUS SdkCardApi::UartWrite(hNUVGRB card, uint8_t port, const uint8_t* bytes,
                                    uint32_t* count, uint32_t timeout) {
  return NUVGRB_UART_WriteEx(card, port, bytes, count, timeout);
}
NUVGRB_STATUS SdkCardApi::CreateSerialPort(hNUVGRB card, uint8_t port, uint32_t number) {
  return NUVGRB_UART_CreateSerialPortEx(card, port, number);
}
NUVGRB_STATUS SdkCardApi::DeleteSerialPort(hNUVGRB card, uint8_t port) {
  return NUVGRB_UART_DeleteSerialPortEx(card, port);
}

NUVGRB_STATUS SdkCardApi::GetDMAAccess(hNUVGRB card, uint8_t port) {
  return NUVGRB_GetDMAAccessEx(card, port);
}
NUVGRB_STATUS SdkCardApi::ReleaseDMAAccess(hNUVGRB card, uint8_t port) {
  return NUVGRB_ReleaseDMAAccessEx(card, port);
}
NUVGRB_STATUS SdkCardApi::LearnFrameSize(hNUVGRB card, uint8_t port, uint32_t* width,
                                         uint32_t* height) {
  return NUVGRB_LearnFrameSizeEx(card, port, width, height);
}
NUVGRB_STATUS SdkCardApi::SetBufferCount(hNUVGRB card, uint8_t port, uint32_t count) {
  return NUVGRB_SetBufferCountEx(card, port, count);
}
NUVGRB_STATUS SdkCardApi::Prepare(hNUVGRB card, uint8_t port, NUVGRB_CameraDataEx* camera) {
  return NUVGRB_PrepareEx(card, port, camera);
}
// The callback is registered without a wrapper, so the SDK calls it directly with userData. Frames
// may arrive before this call returns, so what userData points to must be ready beforehand and
// stay alive while the grab runs.
NUVGRB_STATUS SdkCardApi::StartGrab(hNUVGRB card, uint8_t port, uint32_t dropPolicy,
                                    NUVGRB_GrabCallbackEx callback, void* userData) {
  return NUVGRB_StartGrabEx(card, port, dropPolicy, callback, userData);
}
NUVGRB_STATUS SdkCardApi::StopGrab(hNUVGRB card, uint8_t port) {
  return NUVGRB_StopGrabEx(card, port);
}
NUVGRB_STATUS SdkCardApi::SetDMATimeout(hNUVGRB card, uint8_t port, int32_t milliseconds) {
  // -1 (no time-out) travels as its 32-bit pattern.
  return NUVGRB_SetDMATimeoutEx(card, port, uint32_t(milliseconds));
}
NUVGRB_STATUS SdkCardApi::Snap(hNUVGRB card, uint8_t port, void* buffer, uint32_t size,
                               int32_t* frames, uint32_t* frameSize) {
  // The count goes through an unsigned local because the interface uses a signed one. Starting at
  // 0 gives the caller a defined value even if the SDK stores nothing, and *frames is overwritten
  // on failure too. A null frames is passed on as null.
  uint32_t n = 0;
  NUVGRB_STATUS s = NUVGRB_SnapEx(card, port, buffer, size, 0, 0, frames ? &n : nullptr, frameSize);
  if (frames) *frames = int32_t(n);
  return s;
}

NUVGRB_STATUS SdkCardApi::GetPulseGenerator(hNUVGRB card, uint8_t port, NUVGRB_PulseGenerator* pg) {
  return NUVGRB_GetCCPulseGeneratorEx(card, port, pg);
}
NUVGRB_STATUS SdkCardApi::SetPulseGenerator(hNUVGRB card, uint8_t port,
                                            const NUVGRB_PulseGenerator* pg) {
  return NUVGRB_SetCCPulseGeneratorEx(card, port, pg);
}

// No status comes back, so the caller cannot learn from this call whether the number was known.
void SdkCardApi::GetPredefinedTapConfig(uint32_t number, NUVGRB_TapConfig* config) {
  NUVGRB_GetPredefinedTapConfig(number, config);
}

void StdConsole::Print(std::u16string_view text) {
  // A view need not end in a zero character, which the C runtime call relies on, hence the copy.
  // The text is passed as an argument and not as the format, so a percent sign in it prints as it
  // is.
  std::u16string s(text);
  wprintf(u"%s", s.c_str());
}
void StdConsole::PrintBytes(std::string_view bytes) {
  DWORD written = 0;
  // Writes by length and past the C runtime, so zero bytes are kept and line ends are not
  // translated. The result is ignored: a failed write goes unnoticed.
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), DWORD(bytes.size()), &written, nullptr);
}
void StdConsole::ToConsole(std::u16string_view text) {
  std::u16string s(text);
  _cputws(s.c_str());
}
bool StdConsole::KeyHit() {
  return _kbhit() != 0;
}
// Blocks until a key is pressed, so a loop that must keep running asks KeyHit first. Arrow and
// function keys arrive as two codes, 0 or 0xE0 and then the key's own, and so take two calls.
int StdConsole::GetKey() {
  return _getch();
}
void StdConsole::Pause() {
  Sleep(10);
}
// Counts from system start in steps of roughly 10 to 16 ms, so only differences between two calls
// are useful and very short ones may read as 0.
uint64_t StdConsole::Now() {
  return GetTickCount64();
}

}  // namespace tvconsole
