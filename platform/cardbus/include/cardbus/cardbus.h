// Stand-in for the CardBus card's driver, living in the SDK's process: its requests
// carry handles of the calling process and 32-bit user addresses, so it cannot sit
// in the device host. It is a module of its own (tvcardbus.so), which the SDK's
// CardBus back-end loads and attaches to (TvCardBusAttach / TvCardBusDetach, one
// attach per SDK copy of the process); tests link it and drive its cards through
// the calls below, which work on that same instance.
//
// When the simulated machine (cardsim/machine.h, "[cardbus]" sections) has CardBus
// cards, Install() makes each one appear as a device interface of class kInterfaceClass
// in the process's device list (SetupDiGetClassDevsW) and opens its path with
// CreateFileW. Every request is a synchronous DeviceIoControl of device type 0x22.
//
// What the driver does, where the back-end leaves it open:
// - A refused request fails with ERROR_INTERNAL_ERROR and its result code in the
//   reply's first word; requests without a reply word leave the code for
//   NUVGRB_GET_LAST_ERROR, which answers it once and then 0. Codes: 1 bad request
//   (sizes, values, addresses), 2 not prepared, 3 busy (a grab runs), 26 camera not
//   connected, 28 text buffer too small, 29 device time-out; UART: write 6 time-out,
//   7 fault; read 8 time-out, 9 fault. A 32-bit address that is not inside live
//   VirtualAlloc memory fails the request with ERROR_NOACCESS, never a crash.
// - Frame size: line length x frame height x bytes per pixel (1 for 8-bit types, 2
//   for 10 to 16 bits, 3 for 24 bits); pixel type 0 or above 10, an empty geometry or
//   a frame above 256 MiB is refused (1).
// - Frames carry the camera model's test pattern (cardsim/camera.h): the first four
//   bytes after the pre-valid margin of every line hold the frame number (low, high)
//   and the line number. Rows and columns beyond the camera's are zero.
// - Grabbing: at NUVAXB_StartGrab a driver thread takes both buffer mutexes, then
//   writes buffer 1, buffer 2, buffer 1 ... releasing each mutex when its frame is
//   complete and taking it again before it writes that buffer again. A buffer whose
//   mutex stays taken for 1000 ms loses that frame (counted). A failed frame sets the
//   error event before its mutex is released. Free running, frames come at the
//   camera's rate; stepped, only on Card::RunFrame.
// - Snapshots (NUVGRB_GrabFrame) take the camera's next frames at once.
// - Serial: bytes written go to the camera; with echo on (the default) the camera
//   sends them back. A read waits up to its time-out (ms) for the bytes asked for.
//
// Thread-safety: thread-safe.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#define TV_CARDBUS_API __attribute__((visibility("default")))

namespace tv::cardbus {

inline constexpr GUID kInterfaceClass = {
    0x5B36E5DF, 0x0FD0, 0x4F8F, {0x8D, 0x73, 0x9F, 0x35, 0xCA, 0x21, 0xD5, 0xAA}};

// Publishes the interfaces and installs the opener (in front of the one already
// installed, which keeps every other device path). Idempotent.
TV_CARDBUS_API void Install();
// Takes the interfaces and the opener back out of the chain, wherever it sits (other
// SDK copies' openers may have come and gone since). Cards still open stay usable.
// For a module that is unloaded.
TV_CARDBUS_API void Uninstall();

// The device path of CardBus card `index` (0-based, in the order of the machine file).
TV_CARDBUS_API std::u16string InterfacePath(int index);

// One request as the driver received it, for tests.
struct Request {
  uint32_t code = 0;
  std::vector<uint8_t> input;
  std::chrono::steady_clock::time_point at;  // when the driver got it
};

// What the driver holds, for tests.
struct CardState {
  uint32_t frameSize = 0;
  uint32_t geometry[5] = {};  // line length, height, pixel type, CC bits (driver order), flags
  bool grabbing = false;
  uint32_t ccBits = 0;     // driver order
  uint32_t pulse[4] = {};  // width, period, count, limited
  uint32_t pulseStart = 0;
  uint32_t cardMode = 0;
  uint32_t cameraSel = 0;
  uint32_t baudCode = 18;
  uint32_t comPort = 0;  // 0: none
  uint32_t dmaTimeout = 0;
  uint32_t snapParams[2] = {};
  uint32_t resets = 0;  // NUVGRB_RESET_CAPTUE
  uint64_t framesWritten = 0;
  uint64_t framesLost = 0;  // buffer mutex not obtained
  uint16_t nextFrame = 0;   // number the camera stamps into its next frame
};

// Thread-safe.
class Card {
 public:
  virtual ~Card() = default;
  // Stepped grab: makes the next frame now and returns once its mutex is released;
  // false when no grab runs or the frame was lost.
  virtual bool RunFrame() = 0;
  // The next grabbed frame or snapshot fails with driver code `code`.
  virtual void FailNextFrame(uint32_t code) = 0;
  // The next request `ioctl` fails: FALSE with `systemError`, reply words
  // {result, second} where the reply has room.
  virtual void FailNextRequest(uint32_t ioctl, uint32_t systemError, uint32_t result,
                               uint32_t second = 0) = 0;
  virtual void Plug(bool connected) = 0;
  virtual void SetSerialEcho(bool on) = 0;
  virtual void CameraSends(const std::string& bytes) = 0;
  virtual std::string TakeCameraReceived() = 0;
  // Status word of NUVGRB_GET_CL_STATUS (default: 1 with a camera, else 0) and the ROI bit.
  virtual void SetClStatus(uint32_t word) = 0;
  virtual void SetRoiBit(uint32_t bit) = 0;
  virtual CardState State() const = 0;
  virtual std::vector<Request> Requests() const = 0;
  virtual void ClearRequests() = 0;
};

// Card `index` of the machine, created from the machine settings on first use;
// nullptr when the machine has no such card.
TV_CARDBUS_API std::shared_ptr<Card> GetCard(int index);
// Forgets every card that no handle holds open, so the next use reads the machine
// file again (tests).
TV_CARDBUS_API void ResetCards();

}  // namespace tv::cardbus

// The module's entry points for the SDK's back-end: the driver's devices are listed
// while one SDK copy is attached or since Install().
extern "C" {
TV_CARDBUS_API void TvCardBusAttach();
TV_CARDBUS_API void TvCardBusDetach();
}
