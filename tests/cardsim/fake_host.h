// A stand-in for the device host: a flat IOMMU over test memory and an interrupt
// line that runs a small ISR which acknowledges what it sees and ends the interrupt.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "cardsim/card.h"
#include "cardsim/registers.h"
#include "win32/clock.h"

namespace tv::cardsim::test {

// Thread-safe.
class FakeHost : public simbus::HostPort, public simbus::DmaPort {
 public:
  static constexpr uint64_t kBase = 0x40000000;

  explicit FakeHost(size_t pages = 64) : memory_(pages * kPageSize, 0xEE) { Map(0, pages); }

  DmaPort& Dma() override { return *this; }

  void Interrupt() override {
    ++interrupts;
    if (isr) {
      isr();
      return;
    }
    for (int c = 0; c < kChannels; ++c) {
      const uint64_t status = card->ReadRegister64(c, REG_IRQ_STATUS);
      const uint64_t mask = card->ReadRegister64(c, REG_IRQ_MASK);
      const uint64_t ack = status & mask & IRQ_LATCHED;
      seen[c] |= ack;
      card->WriteRegister64(c, REG_IRQ_STATUS, ack);
    }
    card->WriteRegister64(0, REG_IRQ_STATUS, IRQ_END_OF_INTERRUPT);
  }

  bool DmaWrite(uint64_t bus, const void* data, size_t length) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!Mapped(bus, length)) return ++faults, false;
      std::memcpy(memory_.data() + (bus - kBase), data, length);
    }
    if (onDmaWrite) onDmaWrite();
    return true;
  }

  bool DmaRead(uint64_t bus, void* data, size_t length) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!Mapped(bus, length)) return ++faults, false;
    std::memcpy(data, memory_.data() + (bus - kBase), length);
    return true;
  }

  // Pages [first, first + count) become (or stop being) reachable.
  void Map(size_t first, size_t count, bool on = true) {
    std::lock_guard<std::mutex> lock(mu_);
    if (live_.size() < memory_.size() / kPageSize) live_.resize(memory_.size() / kPageSize, false);
    for (size_t p = first; p < first + count && p < live_.size(); ++p) live_[p] = on;
  }

  static uint64_t Bus(size_t page, size_t offset = 0) { return kBase + page * kPageSize + offset; }
  uint8_t* Page(size_t page) { return memory_.data() + page * kPageSize; }
  uint8_t At(size_t page, size_t offset) { return memory_[page * kPageSize + offset]; }
  void Fill(uint8_t value) { std::memset(memory_.data(), value, memory_.size()); }

  Card* card = nullptr;
  std::function<void()> isr;
  std::function<void()> onDmaWrite;  // runs while the card transfers a frame
  std::atomic<int> interrupts{0};
  std::atomic<int> faults{0};
  std::atomic<uint64_t> seen[kChannels] = {0, 0};  // sources the ISR acknowledged

 private:
  bool Mapped(uint64_t bus, size_t length) const {
    if (bus < kBase || length == 0) return false;
    const uint64_t first = (bus - kBase) / kPageSize;
    const uint64_t last = (bus - kBase + length - 1) / kPageSize;
    if (last >= live_.size()) return false;
    for (uint64_t p = first; p <= last; ++p)
      if (!live_[p]) return false;
    return true;
  }

  std::mutex mu_;
  std::vector<uint8_t> memory_;
  std::vector<bool> live_;
};

// A stepped card on a manual clock, attached to a FakeHost.
class CardFixture {
 public:
  CardFixture() : scoped_(clock) {}
  ~CardFixture() {
    if (card) card->Detach();
  }

  void Make(CardSettings settings, size_t pages = 64) {
    settings.stepped = true;
    host = std::make_unique<FakeHost>(pages);
    card = std::make_unique<Card>(settings);
    host->card = card.get();
    card->Attach(host.get());
  }

  // A small camera that keeps frames within a page or two.
  static CameraSettings SmallCamera(uint32_t width = 64, uint32_t height = 8) {
    CameraSettings c;
    c.width = width;
    c.height = height;
    c.fps = 30;
    return c;
  }

  uint64_t R(int c, uint32_t offset) { return card->ReadRegister64(c, offset); }
  void W(int c, uint32_t offset, uint64_t value) { card->WriteRegister64(c, offset, value); }

  // Writes the pointer queue table at page `tablePage` and loads queue n with it.
  void LoadQueue(int c, int n, const std::vector<uint64_t>& pages, size_t tablePage = 0) {
    std::memcpy(host->Page(tablePage) + n * 2048, pages.data(), pages.size() * sizeof(uint64_t));
    W(c, REG_PTRQ_CONTROL, PTRQ1_RESET << n);
    W(c, REG_PTRQ_SIZE, pages.size());
    W(c, REG_PTRQ_ADDRESS, FakeHost::Bus(tablePage, n * 2048));
    W(c, REG_PTRQ_CONTROL, PTRQ1_LOAD << n);
  }

  // 8-bit one-tap mode and capture on.
  void StartCapture(int c, uint64_t camMode = 1) {
    W(c, REG_CAMERA_PARAMS, camMode << CAMERA_MODE_SHIFT);
    W(c, REG_CONTROL, 1);
  }

  ManualClock clock{1000000000};
  std::unique_ptr<FakeHost> host;
  std::unique_ptr<Card> card;

 private:
  ScopedClock scoped_;
};

}  // namespace tv::cardsim::test
