// A small simulated PCI device for the host's tests: two 4 KiB register windows,
// configuration space, and a DMA engine that writes a counting pattern and then
// raises its interrupt from its own thread. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "simbus/sim_device.h"
#include "test_driver.h"

// Answers register accesses from an array under one mutex, and runs DMA on a thread of its own. A
// non-zero write to TESTDEV_DMA_GO wakes Run, which takes address, length and seed from the
// registers, streams a counting pattern through the attached host, sets the status bit and
// interrupts if that is enabled. The same mutex and condition variable carry the prepare gate, a
// register read that a test can block. Without an attached host a transfer moves nothing, though
// the status bit is still set.
class TestDevice : public tv::simbus::SimDevice {
 public:
  explicit TestDevice(uint16_t deviceId = 0x0042) : deviceId_(deviceId) {
    memset(config_, 0, sizeof config_);
    uint16_t ids[2] = {0x1ABC, deviceId};
    memcpy(config_, ids, 4);
    thread_ = std::thread([this] { Run(); });
  }
  ~TestDevice() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      cv_.notify_all();
    }
    // Joined after the lock is released, since Run needs mutex_ to see stop_. A transfer still
    // pending is dropped, as Run tests stop_ first.
    thread_.join();
  }

  uint16_t VendorId() const override { return 0x1ABC; }
  uint16_t DeviceId() const override { return deviceId_; }
  void ReadConfig(uint32_t offset, void* data, uint32_t length) override {
    // Bytes past the end read as 0xFF: offset 254 with length 4 gives two stored bytes, then two
    // of 0xFF.
    for (uint32_t i = 0; i < length; ++i)
      static_cast<uint8_t*>(data)[i] = offset + i < sizeof config_ ? config_[offset + i] : 0xFF;
  }
  void WriteConfig(uint32_t, const void*, uint32_t) override {}
  int WindowCount() const override { return 2; }
  uint64_t WindowSize(int) const override { return 4096; }
  uint64_t ReadRegister64(int window, uint32_t offset) override {
    std::unique_lock lock(mutex_);
    if (window == 0 && offset == TESTDEV_PREPARE_GATE) {
      gateReached_ = true;
      cv_.notify_all();
      // The wait gives up mutex_, so OpenPrepareGate and other register accesses can go on
      // meanwhile.
      cv_.wait(lock, [&] { return !gateClosed_; });
    }
    return window == 0 && offset < 4096 ? regs_[offset / 8] : 0;
  }

  // Holds the driver's preparation at its read of TESTDEV_PREPARE_GATE until
  // OpenPrepareGate; WaitForPrepareAtGate returns once a preparation waits there.
  void ClosePrepareGate() {
    std::lock_guard lock(mutex_);
    gateClosed_ = true;
    // Forgets earlier reads of the gate, which set gateReached_ even while it was open.
    gateReached_ = false;
  }
  void WaitForPrepareAtGate() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return gateReached_; });
  }
  void OpenPrepareGate() {
    std::lock_guard lock(mutex_);
    gateClosed_ = false;
    cv_.notify_all();
  }
  void WriteRegister64(int window, uint32_t offset, uint64_t value) override {
    std::lock_guard lock(mutex_);
    if (window != 0 || offset >= 4096) return;
    if (offset == TESTDEV_IRQ_STATUS) {
      // Writing ones clears: status 1 with value 1 becomes 0, and bits not in value stay as they
      // were.
      regs_[offset / 8] &= ~value;
      return;
    }
    regs_[offset / 8] = value;
    if (offset == TESTDEV_DMA_GO && value) {
      dmaPending_ = true;
      cv_.notify_all();
    }
  }
  void Attach(tv::simbus::HostPort* host) override {
    std::lock_guard lock(mutex_);
    host_ = host;
  }
  void Detach() override {
    std::lock_guard lock(mutex_);
    host_ = nullptr;
  }
  void PowerUp() override {}
  void PowerDown() override {}
  std::string Control(const std::string& command) override {
    return "test device: " + command + "\n";
  }

  // DMA writes to any bus address, for the IOMMU tests.
  bool RawDmaWrite(uint64_t bus, const void* data, size_t length) {
    std::lock_guard lock(mutex_);
    return host_ && host_->Dma().DmaWrite(bus, data, length);
  }
  bool RawDmaWriteFrom(uint64_t bus, uint8_t seed, size_t length, size_t* produced) {
    std::lock_guard lock(mutex_);
    Counting source(seed);
    return host_ && host_->Dma().DmaWriteFrom(bus, source, length, produced);
  }

 private:
  // seed, seed + 1, ...
  struct Counting : tv::simbus::DmaSource {
    explicit Counting(uint8_t seed) : next(seed) {}
    size_t Produce(uint8_t* out, size_t length) override {
      for (size_t i = 0; i < length; ++i) out[i] = next++;
      return length;
    }
    // Carries on across Produce calls and wraps: seed 254 gives 254, 255, 0, 1.
    uint8_t next;
  };

  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || dmaPending_; });
      if (stop_) return;
      dmaPending_ = false;
      tv::simbus::HostPort* host = host_;
      uint64_t address = regs_[TESTDEV_DMA_ADDRESS / 8], length = regs_[TESTDEV_DMA_LENGTH / 8];
      uint8_t seed = uint8_t(regs_[TESTDEV_DMA_SEED / 8]);
      // Unlocked so that register accesses need not wait for the transfer; a GO written meanwhile
      // stays in dmaPending_ for the next turn.
      lock.unlock();
      // Made in place, as the card writes its frames.
      Counting source(seed);
      size_t produced = 0;
      if (host) host->Dma().DmaWriteFrom(address, source, length, &produced);
      lock.lock();
      // Set before the interrupt, as the driver's ISR turns down an interrupt with a zero status.
      regs_[TESTDEV_IRQ_STATUS / 8] |= 1;
      bool enabled = regs_[TESTDEV_IRQ_ENABLE / 8] != 0;
      // Read again, because a Detach during the transfer clears it.
      host = host_;
      lock.unlock();
      if (host && enabled) host->Interrupt();
      lock.lock();
    }
  }

  uint16_t deviceId_;
  uint8_t config_[256];
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t regs_[512] = {};
  bool dmaPending_ = false;
  bool gateClosed_ = false, gateReached_ = false;
  bool stop_ = false;
  tv::simbus::HostPort* host_ = nullptr;
  std::thread thread_;
};
