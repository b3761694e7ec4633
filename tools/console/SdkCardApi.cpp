#include "SdkCardApi.h"

#include <cstdio>

#include "nuvgrb/NUVGRB.h"

namespace tvconsole {

uint32_t SdkCardApi::DriverLastError() {
  return NUVGRB_DriverLastError();
}
uint32_t SdkCardApi::SystemLastError() {
  return NUVGRB_SystemLastError();
}

hNUVGRB SdkCardApi::Init() {
  return nullptr;
}
NUVGRB_STATUS SdkCardApi::Done(hNUVGRB) {
  return kNotAvailable;
}
NUVGRB_STATUS SdkCardApi::GetVersions(hNUVGRB, uint32_t*, uint32_t*, uint32_t*, uint32_t*,
                                      uint32_t*) {
  return kNotAvailable;
}
NUVGRB_STATUS SdkCardApi::FirstCardSlot(uint32_t*, std::string*) {
  return kNotAvailable;
}

NUVGRB_STATUS SdkCardApi::GetTesterAccess(hNUVGRB) {
  return kNotAvailable;
}
NUVGRB_STATUS SdkCardApi::ReleaseTesterAccess(hNUVGRB) {
  return kNotAvailable;
}
NUVGRB_STATUS SdkCardApi::ReadConf(hNUVGRB, uint8_t, uint64_t, uint64_t*) {
  return kNotAvailable;
}
NUVGRB_STATUS SdkCardApi::WriteConf(hNUVGRB, uint8_t, uint64_t, uint64_t) {
  return kNotAvailable;
}

NUVGRB_STATUS SdkCardApi::UartInit(hNUVGRB, uint8_t) {
  return kNotAvailable;
}
NUVGRB_STATUS SdkCardApi::UartDone(hNUVGRB, uint8_t) {
  return kNotAvailable;
}
NUVGRB_STATUS SdkCardApi::UartSetBaudRate(hNUVGRB, uint8_t, uint32_t) {
  return kNotAvailable;
}
NUVGRB_STATUS SdkCardApi::UartGetBaudRate(hNUVGRB, uint8_t, uint32_t*) {
  return kNotAvailable;
}
NUVGRB_STATUS SdkCardApi::UartSetTimeouts(hNUVGRB, uint8_t, COMMTIMEOUTS*) {
  return kNotAvailable;
}
NUVGRB_STATUS SdkCardApi::UartGetTimeouts(hNUVGRB, uint8_t, COMMTIMEOUTS*) {
  return kNotAvailable;
}
NUVGRB_STATUS SdkCardApi::UartRead(hNUVGRB, uint8_t, uint8_t*, uint32_t*, uint32_t) {
  return kNotAvailable;
}
NUVGRB_STATUS SdkCardApi::UartWrite(hNUVGRB, uint8_t, const uint8_t*, uint32_t*, uint32_t) {
  return kNotAvailable;
}
NUVGRB_STATUS SdkCardApi::CreateSerialPort(hNUVGRB, uint8_t, uint32_t) {
  return kNotAvailable;
}
NUVGRB_STATUS SdkCardApi::DeleteSerialPort(hNUVGRB, uint8_t) {
  return kNotAvailable;
}

NUVGRB_STATUS SdkCardApi::GetDMAAccess(hNUVGRB, uint8_t) {
  return kNotAvailable;
}
NUVGRB_STATUS SdkCardApi::ReleaseDMAAccess(hNUVGRB, uint8_t) {
  return kNotAvailable;
}
NUVGRB_STATUS SdkCardApi::LearnFrameSize(hNUVGRB, uint8_t, uint32_t*, uint32_t*) {
  return kNotAvailable;
}
NUVGRB_STATUS SdkCardApi::SetBufferCount(hNUVGRB, uint8_t, uint32_t) {
  return kNotAvailable;
}
NUVGRB_STATUS SdkCardApi::Prepare(hNUVGRB, uint8_t, NUVGRB_CameraDataEx*) {
  return kNotAvailable;
}
NUVGRB_STATUS SdkCardApi::StartGrab(hNUVGRB, uint8_t, uint32_t, NUVGRB_GrabCallbackEx, void*) {
  return kNotAvailable;
}
NUVGRB_STATUS SdkCardApi::StopGrab(hNUVGRB, uint8_t) {
  return kNotAvailable;
}
NUVGRB_STATUS SdkCardApi::SetDMATimeout(hNUVGRB, uint8_t, int32_t) {
  return kNotAvailable;
}
NUVGRB_STATUS SdkCardApi::Snap(hNUVGRB, uint8_t, void*, uint32_t, int32_t*, uint32_t* frameSize) {
  if (frameSize) *frameSize = 0;
  return kNotAvailable;
}

NUVGRB_STATUS SdkCardApi::GetPulseGenerator(hNUVGRB, uint8_t, NUVGRB_PulseGenerator*) {
  return kNotAvailable;
}
NUVGRB_STATUS SdkCardApi::SetPulseGenerator(hNUVGRB, uint8_t, const NUVGRB_PulseGenerator*) {
  return kNotAvailable;
}

void SdkCardApi::GetPredefinedTapConfig(uint32_t number, NUVGRB_TapConfig* config) {
  NUVGRB_GetPredefinedTapConfig(number, config);
}
NUVGRB_STATUS SdkCardApi::SaveBMP(const NUVGRB_RawPixelInfo* info, const void* raw,
                                  const char16_t* file) {
  return NUVGRB_SaveRawToBMPFileW(info, raw, file);
}
NUVGRB_STATUS SdkCardApi::SaveJPG(const NUVGRB_RawPixelInfo* info, const void* raw,
                                  const char16_t* file, uint8_t quality) {
  return NUVGRB_SaveRawToJPGFileW(info, raw, file, quality);
}
NUVGRB_STATUS SdkCardApi::SaveTIFF(const NUVGRB_RawPixelInfo* info, const void* raw,
                                   const char16_t* file) {
  return NUVGRB_SaveRawToTIFFFileW(info, raw, file, 0);
}

void StdConsole::Print(std::u16string_view text) {
  std::u16string s(text);
  wprintf(u"%s", s.c_str());
}
void StdConsole::ToConsole(std::u16string_view text) {
  std::u16string s(text);
  _cputws(s.c_str());
}
bool StdConsole::KeyHit() {
  return _kbhit() != 0;
}
int StdConsole::GetKey() {
  return _getch();
}
void StdConsole::Pause() {
  Sleep(10);
}
uint64_t StdConsole::Now() {
  return GetTickCount64();
}

}  // namespace tvconsole
