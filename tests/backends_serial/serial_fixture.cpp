#include "serial_fixture.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "NUVGRB_common.h"
#include "log/Log.h"
#include "tv_test.h"
#include "win32/io.h"
#include "win32/object.h"

namespace serial_test {

// ---- TraceCapture ----

TraceCapture::TraceCapture()
    : scoped_([this](const std::u16string& text) {
        std::lock_guard<std::mutex> guard(lock_);
        text_ += text;
      }) {
  EXPECT_EQ(LogCreateEngine(NUVGRB_LOG_HANDLE), 0);
  EXPECT_EQ(LogOpen(NUVGRB_LOG_HANDLE, u"NUVGRB3", nullptr, FALSE, FALSE, 0, 0, 5), 0);
  LogSetSeverityThreshold(NUVGRB_LOG_HANDLE, LOG_OUTPUT_IDE, 0);
}

TraceCapture::~TraceCapture() {
  // The destructor body runs before members are destroyed, so the capture callback is still in
  // place while the log closes.
  LogClose(NUVGRB_LOG_HANDLE);
}

std::vector<std::u16string> TraceCapture::Lines() {
  std::u16string all;
  {
    std::lock_guard<std::mutex> guard(lock_);
    all = text_;
  }
  // Splitting works on a copy, outside the lock. Text after the last newline is left out: "a\nb"
  // yields just "a". A '\r' stays on its line.
  std::vector<std::u16string> lines;
  size_t start = 0;
  for (size_t end; (end = all.find(u'\n', start)) != std::u16string::npos; start = end + 1)
    lines.push_back(all.substr(start, end - start));
  return lines;
}

void TraceCapture::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  text_.clear();
}

size_t TraceCapture::Requests() {
  size_t enters = 0;
  for (const auto& line : Lines())
    if (line.find(u",TVEX_GIS::IOCtl,") != std::u16string::npos &&
        line.find(u"MSG=Enter") != std::u16string::npos)
      ++enters;
  // Two Enter lines count as one request; an odd line is rounded away, so 5 give 2.
  return enters / 2;
}

std::vector<std::u16string> TraceCapture::Messages(const std::u16string& text) {
  std::vector<std::u16string> found;
  for (const auto& line : Lines()) {
    const size_t msg = line.find(u"MSG=");
    if (msg == std::u16string::npos) continue;
    std::u16string message = line.substr(msg + 4);
    while (!message.empty() && (message.back() == u'\r' || message.back() == u'\n'))
      message.pop_back();
    if (message.find(text) != std::u16string::npos) found.push_back(message);
  }
  return found;
}

// ---- SerialTest ----

void SerialTest::SetUp() {
  tv::cardsim::CardSettings settings = tvex_backend_test::DefaultCardSettings(false);
  settings.port[0].model = kModel0;
  settings.port[1].model = kModel1;
  StartHost({settings});
  // A fatal assertion inside StartHost returns from that function alone, so SetUp has to stop
  // itself.
  if (HasFatalFailure()) return;
  Reopen();
  ASSERT_NE(gis(), nullptr);
}

void SerialTest::Serial(int port, const char* mode) {
  ASSERT_EQ(card().Control("serial " + std::to_string(port) + " " + mode), "ok");
}

uint32_t SerialTest::RxCount(BYTE port) {
  _TVExIoctlHeader in{};
  _TVExUartRxCount_Out out{};
  if (!gis()->IOCtl(TVEXCTL_UART_GET_RX_COUNT, port, &in, sizeof in, &out, sizeof out))
    return 0xFFFFFFFF;
  return out.count;
}

bool SerialTest::WaitRx(BYTE port, uint32_t count) {
  // Needs the exact count: 5 bytes do not satisfy a wait for 3. A failed request reads as
  // 0xFFFFFFFF and so counts as not there yet.
  return tv::test::WaitFor([&] { return RxCount(port) == count; });
}

_TVExUartTimeouts SerialTest::DriverTimeouts(BYTE port) {
  _TVExIoctlHeader in{};
  _TVExUartTimeouts_Out out{};
  EXPECT_TRUE(gis()->IOCtl(TVEXCTL_GET_UART_TIMEOUT, port, &in, sizeof in, &out, sizeof out));
  return out.timeouts;
}

// ---- the stand-in device ----

namespace {

constexpr char16_t kStandInPath[] = u"\\\\.\\TVEX_STANDIN";

FakeDriver* g_driver = nullptr;
tv::win32::DeviceOpenFn g_next = nullptr;

class StandInFile : public tv::win32::IoObject {
 public:
  BOOL DeviceIoControl(DWORD code, LPVOID in, DWORD inLength, LPVOID out, DWORD outLength,
                       LPDWORD returned, LPOVERLAPPED ov) override {
    if (code == TVEXCTL_OPEN_CARD && ov != nullptr) {
      // Stays pending until cancelled, as the driver keeps it.
      std::lock_guard<std::mutex> guard(lock_);
      __atomic_store_n(&ov->Internal, ULONG_PTR(STATUS_PENDING), __ATOMIC_RELEASE);
      // The caller's OVERLAPPED is kept by pointer and must stay valid until CancelOpenCard
      // completes it.
      openCard_ = ov;
      SetLastError(ERROR_IO_PENDING);
      return FALSE;
    }
    FakeRequest r;
    r.code = code;
    if (in != nullptr) r.in.assign(static_cast<uint8_t*>(in), static_cast<uint8_t*>(in) + inLength);
    r.out.assign(outLength, 0);
    r.information = outLength;
    // This code and the access mask are answered here; they do not reach the handler or appear in
    // codes.
    if (code == TVEXCTL_GET_HANDLE) {
      const _TVExHandle_Out reply{0, 0x77};
      memcpy(r.out.data(), &reply, std::min<size_t>(sizeof reply, outLength));
    } else if (code == TVEXCTL_SET_ACCESS_MASK) {
      uint32_t mask = 0;
      if (inLength >= sizeof(_TVExAccessMask_In))
        memcpy(&mask, r.in.data() + offsetof(_TVExAccessMask_In, Mask), 4);
      g_driver->masks.push_back(mask);
    } else {
      g_driver->codes.push_back(code);
      if (g_driver->handler) g_driver->handler(r);
    }
    // The handler may have resized the reply, so the copy is capped by both sizes. It must precede
    // completion, since a waiter may read the buffer at once.
    if (out != nullptr) memcpy(out, r.out.data(), std::min<size_t>(r.out.size(), outLength));
    if (ov != nullptr) {
      // The request is already finished, yet the call reports it as pending; the caller takes the
      // real status from the OVERLAPPED.
      tv::win32::CompleteOverlapped(ov, r.status, r.information);
      SetLastError(ERROR_IO_PENDING);
      return FALSE;
    }
    if (returned != nullptr) *returned = DWORD(r.information);
    // NTSTATUS warnings and errors have the top bit set; the unsigned cast makes them compare as
    // large values.
    if (ULONG(r.status) >= 0x80000000u) {
      SetLastError(RtlNtStatusToDosError(r.status));
      return FALSE;
    }
    return TRUE;
  }
  BOOL CancelIo(LPOVERLAPPED, bool) override {
    CancelOpenCard();
    return TRUE;
  }
  void OnLastHandleClosed() override { CancelOpenCard(); }

 private:
  void CancelOpenCard() {
    // Clearing the pointer under the lock completes the request once, even if a cancel and the
    // last close both arrive.
    std::lock_guard<std::mutex> guard(lock_);
    if (openCard_ != nullptr) tv::win32::CompleteOverlapped(openCard_, STATUS_CANCELLED, 0);
    openCard_ = nullptr;
  }
  std::mutex lock_;
  LPOVERLAPPED openCard_ = nullptr;
};

HANDLE OpenStandIn(LPCWSTR path, DWORD access, DWORD share, DWORD flags) {
  if (g_driver != nullptr && std::u16string(path) == kStandInPath)
    return tv::win32::InsertHandle(std::make_shared<StandInFile>());
  if (g_next != nullptr) return g_next(path, access, share, flags);
  SetLastError(ERROR_FILE_NOT_FOUND);
  return INVALID_HANDLE_VALUE;
}

}  // namespace

FakeCard::FakeCard() {
  static FakeDriver driver;
  driver = FakeDriver{};
  g_driver = &driver;
  // Must be read before the new opener is installed, or OpenStandIn would forward to itself.
  g_next = tv::win32::GetDeviceOpener();
  tv::win32::SetDeviceOpener(&OpenStandIn);
  const std::u16string path = kStandInPath;
  // The structure already holds one WCHAR of the path; the 16 characters and terminator add 34
  // bytes, which is enough.
  std::vector<uint8_t> buffer(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) +
                              (path.size() + 1) * sizeof(WCHAR));
  auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  std::copy(path.begin(), path.end(), detail->DevicePath);
  detail->DevicePath[path.size()] = 0;
  HANDLE probe = CreateFileW(detail->DevicePath, GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
  card_.reset(TessaviewEx_InitByHandle(probe, detail));
  EXPECT_NE(card_.get(), nullptr);
}

FakeCard::~FakeCard() {
  // The card goes first, because requests sent while it closes still use g_driver.
  card_.reset();
  tv::win32::SetDeviceOpener(g_next);
  g_driver = nullptr;
}

FakeDriver& FakeCard::driver() {
  return *g_driver;
}

}  // namespace serial_test
