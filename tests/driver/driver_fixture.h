// A device host in this process with TV_EX.so and simulated cards, and a client
// that talks to a card through the real transport, as the SDK does.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cardsim/card.h"
#include "devhost/host.h"
#include "tv_test.h"
#include "tvex/TVEx_ioctl.h"

namespace tvex_test {

namespace cs = tv::cardsim;

// The outcome of one request: the Win32 result, the bytes returned and the reply.
struct Reply {
  BOOL ok = FALSE;
  DWORD error = 0;
  DWORD bytes = 0;
  std::vector<uint8_t> data;

  uint32_t Result() const {
    uint32_t r = 0xDEADBEEF;
    if (data.size() >= 4) memcpy(&r, data.data(), 4);
    return r;
  }
  template <typename T>
  T As() const {
    T t{};
    memcpy(&t, data.data(), std::min(sizeof t, data.size()));
    return t;
  }
};

template <typename T>
std::vector<uint8_t> Bytes(const T& t) {
  std::vector<uint8_t> v(sizeof t);
  memcpy(v.data(), &t, sizeof t);
  return v;
}

inline std::vector<uint8_t> Header(uint8_t chnl, uint32_t handle) {
  return Bytes(_TVExIoctlHeader{chnl, handle});
}

// One device handle (one file object in the driver). Thread-bound.
class Client {
 public:
  explicit Client(const char16_t* path = u"\\\\.\\TSVWEX_00") {
    h_ = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_ALWAYS, FILE_FLAG_OVERLAPPED, nullptr);
    openCard_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~Client() {
    Close();
    CloseHandle(openCard_.hEvent);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE Raw() const { return h_; }

  // Closing cancels a pending open-card request; its completion still writes
  // into this object, so it is awaited.
  void Close() {
    if (h_ == INVALID_HANDLE_VALUE) return;
    CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    if (openCardPending_) WaitForSingleObject(openCard_.hEvent, 10000);
    openCardPending_ = false;
  }

  Reply Call(DWORD code, const std::vector<uint8_t>& in, DWORD outSize) const {
    Reply r;
    r.data.assign(outSize, 0xCC);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<uint8_t> input = in;
    BOOL ok = DeviceIoControl(h_, code, input.empty() ? nullptr : input.data(), DWORD(input.size()),
                              outSize ? r.data.data() : nullptr, outSize, nullptr, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING)
      ok = GetOverlappedResult(h_, &ov, &r.bytes, TRUE);
    else if (ok)
      GetOverlappedResult(h_, &ov, &r.bytes, TRUE);
    r.ok = ok;
    r.error = ok ? 0 : GetLastError();
    if (!ok) GetOverlappedResult(h_, &ov, &r.bytes, FALSE);
    CloseHandle(ov.hEvent);
    return r;
  }

  uint32_t GetHandle() {
    Reply r = Call(TVEXCTL_GET_HANDLE, Header(0, TVEX_HANDLE_LOCKED), 8);
    EXPECT_TRUE(r.ok);
    handle_ = r.As<_TVExHandle_Out>().Handle;
    return handle_;
  }
  uint32_t handle() const { return handle_; }

  // Sends the open-card request and leaves it pending, as the SDK does.
  void OpenCard() {
    openCardIn_ = Header(0, handle_);
    ResetEvent(openCard_.hEvent);
    BOOL ok = DeviceIoControl(h_, TVEXCTL_OPEN_CARD, openCardIn_.data(), DWORD(openCardIn_.size()),
                              &openCardOut_, sizeof openCardOut_, nullptr, &openCard_);
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    openCardPending_ = !ok;
  }
  // Cancels the open-card request; the completion's error.
  DWORD CancelOpenCard() {
    CancelIoEx(h_, &openCard_);
    DWORD n = 0;
    BOOL ok = GetOverlappedResult(h_, &openCard_, &n, TRUE);
    openCardPending_ = false;
    return ok ? 0 : GetLastError();
  }

  Reply SetMask(uint32_t mask, uint8_t chnl = 0) const {
    return Call(TVEXCTL_SET_ACCESS_MASK, Bytes(_TVExAccessMask_In{{chnl, handle_}, mask}), 4);
  }
  uint32_t Mask() const {
    return Call(TVEXCTL_GET_ACCESS_MASK, Header(0, handle_), 8).As<_TVExAccessMask_Out>().Mask;
  }
  // Claims the tester bit (with whatever else is asked) so register access works.
  void ClaimTester(uint32_t more = 0) const {
    EXPECT_TRUE(SetMask(more | (1u << TVEX_ACCESS_TESTER_N)).ok);
  }

  uint64_t ReadRegister(uint8_t chnl, uint64_t offset) const {
    Reply r = Call(TVEXCTL_READ_MEMORY, Bytes(_TVExReadMemory_In{{chnl, handle_}, offset}), 12);
    EXPECT_TRUE(r.ok) << "offset " << offset;
    return r.As<_TVExReadMemory_Out>().Value;
  }
  void WriteRegister(uint8_t chnl, uint64_t offset, uint64_t value) const {
    EXPECT_TRUE(
        Call(TVEXCTL_WRITE_MEMORY, Bytes(_TVExWriteMemory_In{{chnl, handle_}, offset, value}), 4)
            .ok);
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
  uint32_t handle_ = TVEX_HANDLE_LOCKED;
  OVERLAPPED openCard_{};
  std::vector<uint8_t> openCardIn_;
  uint32_t openCardOut_ = 0;
  bool openCardPending_ = false;
};

// Stands between a card and the host. While held, the card's interrupts wait here,
// as an ISR held up on a busy machine would; Release serves them at once, on the
// caller's thread. Thread-safe.
class InterruptGate : public tv::simbus::SimDevice, private tv::simbus::HostPort {
 public:
  explicit InterruptGate(std::shared_ptr<tv::cardsim::Card> card) : card_(std::move(card)) {}

  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  // Must be called with none of the card's or the driver's locks held.
  void Release() {
    bool pending;
    {
      std::lock_guard lock(mu_);
      held_ = false;
      pending = pending_;
      pending_ = false;
    }
    if (pending) host_->Interrupt();
  }

  uint16_t VendorId() const override { return card_->VendorId(); }
  uint16_t DeviceId() const override { return card_->DeviceId(); }
  void ReadConfig(uint32_t offset, void* data, uint32_t length) override {
    card_->ReadConfig(offset, data, length);
  }
  void WriteConfig(uint32_t offset, const void* data, uint32_t length) override {
    card_->WriteConfig(offset, data, length);
  }
  int WindowCount() const override { return card_->WindowCount(); }
  uint64_t WindowSize(int window) const override { return card_->WindowSize(window); }
  uint64_t ReadRegister64(int window, uint32_t offset) override {
    return card_->ReadRegister64(window, offset);
  }
  void WriteRegister64(int window, uint32_t offset, uint64_t value) override {
    card_->WriteRegister64(window, offset, value);
  }
  void Attach(tv::simbus::HostPort* host) override {
    host_ = host;
    card_->Attach(this);
  }
  void Detach() override { card_->Detach(); }
  void PowerUp() override { card_->PowerUp(); }
  void PowerDown() override { card_->PowerDown(); }
  std::string Control(const std::string& command) override { return card_->Control(command); }

 private:
  tv::simbus::DmaPort& Dma() override { return host_->Dma(); }
  // A held interrupt is not ended: the card signals nothing more until Release.
  void Interrupt() override {
    {
      std::lock_guard lock(mu_);
      if (held_) {
        pending_ = true;
        return;
      }
    }
    host_->Interrupt();
  }

  std::shared_ptr<tv::cardsim::Card> card_;
  tv::simbus::HostPort* host_ = nullptr;
  std::mutex mu_;
  bool held_ = false, pending_ = false;
};

// Driver options in the registry layer, as the settings manager writes them.
void SetOption(const char16_t* name, DWORD value);
void ClearOptions();

// The host with the driver and `cards` simulated cards (stepped: frames only when
// a test makes them).
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override { StartHost(); }
  void TearDown() override { StopHost(); }

  void StartHost(int cards = 1, uint16_t deviceId = tv::cardsim::kDeviceIdPoCL);
  void StopHost();
  tv::cardsim::Card& card(int i = 0) { return *cards_[size_t(i)]; }
  InterruptGate& gate(int i = 0) { return *gates_[size_t(i)]; }

  tv::devhost::Host host_;
  std::vector<std::shared_ptr<tv::cardsim::Card>> cards_;
  std::vector<std::shared_ptr<InterruptGate>> gates_;
  bool started_ = false;
};

}  // namespace tvex_test
