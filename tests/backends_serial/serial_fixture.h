// What the serial, CC and hidden-call tests share: the card model running free (so
// serial bytes move on the clock without the test stepping), a record of the SDK's
// trace to count the driver requests a call made, and a stand-in device for the
// few answers the real driver never gives.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "backend_fixture.h"
#include "win32/debug.h"

namespace serial_test {

using tvex_backend_test::BackendTest;
using tvex_backend_test::CardPtr;

// The SDK's records at the fullest line layout (function names included) while it
// lives. Thread-safety: thread-safe.
class TraceCapture {
 public:
  TraceCapture();
  ~TraceCapture();
  std::vector<std::u16string> Lines();
  void Clear();
  // Driver requests sent since the last Clear: the transport's header form and
  // its raw form each trace one "Enter"; Requests() counts those of the raw form.
  size_t Requests();
  // The messages of records that contain `text`, in order.
  std::vector<std::u16string> Messages(const std::u16string& text);

 private:
  std::mutex lock_;
  std::u16string text_;
  tv::win32::ScopedDebugOutputCapture scoped_;
};

// Both cameras answer the text command set; port 1's camera has its own model
// name, so a test can tell which port answered.
constexpr char kModel0[] = "TV-SIM";
constexpr char kModel1[] = "TV-SIM-ONE";

class SerialTest : public BackendTest {
 protected:
  void SetUp() override;
  // The port's camera responder: "off", "echo" or "commands".
  void Serial(int port, const char* mode);
  // Bytes waiting in the driver's receive buffer of the port, asked as a raw request.
  uint32_t RxCount(BYTE port);
  bool WaitRx(BYTE port, uint32_t count);
  // The driver's own time-outs of the port.
  _TVExUartTimeouts DriverTimeouts(BYTE port);
};

// ---- a stand-in for the driver, for answers the real one never gives ----

// One request as the stand-in saw it, and what it answers.
struct FakeRequest {
  DWORD code = 0;
  std::vector<uint8_t> in;
  std::vector<uint8_t> out;  // sized to the caller's output, zero-filled
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR information = 0;
};

// Answers every request the card object sends at open and close; `handler` sees
// the others and fills the answer (the default succeeds with a zero reply).
// Thread-safety: the handler runs on the calling thread; set it before use.
struct FakeDriver {
  std::function<void(FakeRequest&)> handler;
  std::vector<uint32_t> masks;  // every TVEXCTL_SET_ACCESS_MASK, in order
  std::vector<DWORD> codes;     // every other request's code, in order
};

// Installs a device "\\.\TVEX_STANDIN" served by `driver` for its lifetime and
// opens a card object on it.
class FakeCard {
 public:
  FakeCard();
  ~FakeCard();
  TVEX_GIS* gis() { return card_.get(); }
  FakeDriver& driver();

 private:
  CardPtr card_;
};

}  // namespace serial_test
