// The device host with the tests' own driver, and a client that speaks the
// transport by hand so it can send what the Win32 layer never would.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devhost/host.h"
#include "device_client.h"
#include "protocol.h"
#include "test_device.h"
#include "test_driver.h"
#include "tv_test.h"

namespace hostile {

namespace wire = tv::devwire;

inline HANDLE OpenDevice(DWORD flags = 0, const char16_t* path = u"\\\\.\\TVTEST_00") {
  return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_ALWAYS, flags, nullptr);
}

// An echo through a fresh handle: the host still serves clients.
inline bool Serves() {
  HANDLE h = OpenDevice();
  if (h == INVALID_HANDLE_VALUE) return false;
  char in[] = "still here", out[sizeof in] = {};
  DWORD n = 0;
  bool ok = DeviceIoControl(h, IOCTL_TEST_ECHO, in, sizeof in, out, sizeof out, &n, nullptr) &&
            n == sizeof in && memcmp(in, out, sizeof in) == 0;
  CloseHandle(h);
  return ok;
}

inline TestStats Stats() {
  TestStats s{};
  HANDLE h = OpenDevice();
  DWORD n = 0;
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_TEST_STATS, nullptr, 0, &s, sizeof s, &n, nullptr));
  CloseHandle(h);
  return s;
}

// One connection driven message by message. Thread-bound.
class RawClient {
 public:
  explicit RawClient(const std::u16string& path = u"\\\\.\\TVTEST_00") {
    std::string socketPath = tv::test::RuntimeDir() + "/" + wire::kSocketName;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    wire::OpenMsg m{wire::kOpen, 0, 0, 0, uint32_t(path.size()), uint32_t(getpid()), 0};
    Send(&m, sizeof m, path.data(), path.size() * 2);
    std::vector<uint8_t> reply = Receive();
    if (reply.size() == sizeof(wire::OpenReply)) memcpy(&open_, reply.data(), sizeof open_);
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  int Fd() const { return fd_; }
  bool Opened() const { return open_.type == wire::kOpenReply && open_.status >= 0; }
  NTSTATUS OpenStatus() const { return open_.status; }

  bool Send(const void* header, size_t headerLength, const void* data = nullptr,
            size_t dataLength = 0, int passFd = -1) {
    return tv::devclient::SendWithFd(fd_, header, headerLength, data, dataLength, passFd);
  }
  // The next message; empty at the end of the stream.
  std::vector<uint8_t> Receive() {
    std::vector<uint8_t> data;
    tv::devclient::ReceiveMessage(fd_, &data);
    return data;
  }
  // Sends a request and returns its id.
  uint64_t Request(wire::RequestMsg m, const std::vector<uint8_t>& payload = {}, int passFd = -1) {
    m.type = wire::kRequest;
    m.id = nextId_++;
    m.hasFd = passFd >= 0;
    Send(&m, sizeof m, payload.data(), payload.size(), passFd);
    return m.id;
  }
  // The next completion (type 0 when the host closed the connection).
  wire::Completion Completion(std::vector<uint8_t>* data = nullptr) {
    wire::Completion c{};
    std::vector<uint8_t> m = Receive();
    if (m.size() >= sizeof c) memcpy(&c, m.data(), sizeof c);
    if (data && m.size() >= sizeof c) data->assign(m.begin() + sizeof c, m.end());
    return c;
  }
  // True once the host has closed this connection. Its notice that the file is
  // closed as far as it can be may come first: a completion just sent still holds
  // the file object until the thread that sent it lets go.
  bool Closed() {
    for (;;) {
      std::vector<uint8_t> m = Receive();
      if (m.empty()) return true;
      uint32_t type = 0;
      memcpy(&type, m.data(), std::min(m.size(), sizeof type));
      if (type != wire::kCleanedUp) return false;
    }
  }

 private:
  int fd_ = -1;
  wire::OpenReply open_{};
  uint64_t nextId_ = 1;
};

// Two test devices behind the tests' driver, served in this process.
class TestHostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(host_.LoadDriver(TV_TEST_DRIVER, &error)) << error;
    device_ = std::make_shared<TestDevice>(0x0042);
    ASSERT_EQ(host_.AddDevice(device_), 0);
    ASSERT_TRUE(host_.Listen(&error)) << error;
    faults_ = host_.IommuFaults();
  }
  void TearDown() override {
    host_.Stop();
    EXPECT_THAT(host_.TakeViolations(), ::testing::IsEmpty());
    EXPECT_EQ(host_.IommuFaults(), faults_) << "a device wrote outside every live mapping";
  }

  tv::devhost::Host host_;
  uint64_t faults_ = 0;
  std::shared_ptr<TestDevice> device_;
};

}  // namespace hostile
