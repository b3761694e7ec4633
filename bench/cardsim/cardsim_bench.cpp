// How fast the card model writes frames into mapped host pages. The reference is a
// plain memcpy of the same bytes into the same pages; the model must stay well above
// the 200 MB/s the PCIe x1 link of the real card carries.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../devhost/bench_support.h"
#include "cardsim/card.h"
#include "cardsim/registers.h"
#include "win32/clock.h"
#include "win32/thread_safety.h"

namespace {

using namespace tv::cardsim;

// A flat IOMMU over one arena, with the range check a real host makes. Thread-safe.
class Host : public tv::simbus::HostPort, public tv::simbus::DmaPort {
 public:
  static constexpr uint64_t kBase = 0x100000000ull;
  explicit Host(size_t bytes) : memory_(bytes) {}
  DmaPort& Dma() override { return *this; }
  void Interrupt() override {
    for (int c = 0; c < kChannels; ++c)
      card->WriteRegister64(c, REG_IRQ_STATUS,
                            card->ReadRegister64(c, REG_IRQ_STATUS) & IRQ_LATCHED);
    card->WriteRegister64(0, REG_IRQ_STATUS, IRQ_END_OF_INTERRUPT);
  }
  bool DmaWrite(uint64_t bus, const void* data, size_t length) override {
    tv::MutexLock lock(mu_);
    if (bus < kBase || bus - kBase + length > memory_.size()) return false;
    std::memcpy(memory_.data() + (bus - kBase), data, length);
    return true;
  }
  bool DmaRead(uint64_t bus, void* data, size_t length) override {
    tv::MutexLock lock(mu_);
    if (bus < kBase || bus - kBase + length > memory_.size()) return false;
    std::memcpy(data, memory_.data() + (bus - kBase), length);
    return true;
  }
  bool DmaWriteFrom(uint64_t bus, tv::simbus::DmaSource& source, size_t length,
                    size_t* produced) override {
    tv::MutexLock lock(mu_);
    *produced = 0;
    if (bus < kBase || bus - kBase + length > memory_.size()) return false;
    *produced = source.Produce(memory_.data() + (bus - kBase), length);
    return true;
  }
  // Writes host memory (a page table) while other channels' transfers may run.
  void Put(uint64_t offset, const void* data, size_t length) {
    tv::MutexLock lock(mu_);
    std::memcpy(memory_.data() + offset, data, length);
  }
  Card* card = nullptr;

 private:
  tv::Mutex mu_;
  std::vector<uint8_t> memory_ TV_GUARDED_BY(mu_);
};

// The host above, whose interrupt handler also loads a queue again when its frame is
// done (the same pages), as the driver posts a buffer again.
class ReloadingHost : public Host {
 public:
  using Host::Host;
  void Interrupt() override {
    for (int c = 0; c < kChannels; ++c) {
      const uint64_t status = card->ReadRegister64(c, REG_IRQ_STATUS);
      card->WriteRegister64(c, REG_IRQ_STATUS, status & IRQ_LATCHED);
      for (int q = 0; q < 2; ++q)
        if (status & (q == 0 ? DMA_0_DONE : DMA_1_DONE))
          card->WriteRegister64(c, REG_PTRQ_CONTROL, PTRQ1_LOAD << q);
    }
    card->WriteRegister64(0, REG_IRQ_STATUS, IRQ_END_OF_INTERRUPT);
  }
};

struct Mode {
  uint32_t width, height, bitDepth, taps, camMode;
  bool packed;
  bool scattered;  // pages in reverse order: one DMA write per page
};

const Mode kModes[] = {
    {1024, 768, 8, 1, 1, false, false},   {2048, 2048, 8, 1, 1, false, false},
    {2048, 2048, 8, 1, 1, false, true},   {1280, 1024, 10, 1, 4, true, false},
    {1280, 1024, 12, 1, 6, false, false}, {2048, 1024, 8, 2, 2, false, false},
    {1280, 1024, 12, 1, 6, true, false},  {2048, 1024, 12, 2, 7, false, false},
    {1024, 768, 24, 1, 10, false, false},
};

// Bytes a frame of the mode takes at most: an RGB pixel takes four samples.
uint64_t FrameBytes(const Mode& m) {
  const uint64_t samples = uint64_t{m.width} * m.height * (m.bitDepth >= 24 ? 4 : 1);
  const uint32_t depth = m.bitDepth >= 24 ? m.bitDepth / 3 : m.bitDepth;
  return samples * (depth > 8 ? 2 : 1);
}

void BM_CardFrame(benchmark::State& state) {
  const Mode& m = kModes[state.range(0)];
  CardSettings s;
  s.stepped = true;
  s.port[0].width = m.width;
  s.port[0].height = m.height;
  s.port[0].bitDepth = m.bitDepth;
  s.port[0].taps = static_cast<uint8_t>(m.taps);
  s.port[0].tapOutput = 0;
  s.port[0].fps = 1;  // the budget is not what is measured here
  s.port[1].connected = false;
  const uint64_t frameBytes = FrameBytes(m);
  const uint64_t pages = (frameBytes + kPageSize - 1) / kPageSize;
  Host host((pages + 64) * kPageSize);
  Card card(s);
  host.card = &card;
  card.Attach(&host);
  std::vector<uint64_t> table(pages);
  for (uint64_t p = 0; p < pages; ++p)
    table[p] = Host::kBase + (64 + (m.scattered ? pages - 1 - p : p)) * kPageSize;
  host.Put(0, table.data(), table.size() * 8);
  card.WriteRegister64(0, REG_CAMERA_PARAMS,
                       (uint64_t{m.camMode} << CAMERA_MODE_SHIFT) | (m.packed ? CAMERA_PACKED : 0));
  card.WriteRegister64(0, REG_PTRQ_SIZE, pages);
  card.WriteRegister64(0, REG_PTRQ_ADDRESS, Host::kBase);
  card.WriteRegister64(0, REG_CONTROL, 1);
  uint64_t bytes = 0;
  for (auto _ : state) {
    const int q =
        static_cast<int>(card.ReadRegister64(0, REG_STAT_DMA_PERF) >> DMA_PERF_FRAMES_SHIFT) & 1;
    card.WriteRegister64(0, REG_PTRQ_CONTROL, PTRQ1_LOAD << q);
    const FrameResult r = card.RunFrame(0);
    if (r.outcome != FrameOutcome::kWritten) state.SkipWithError("frame not written");
    bytes += r.bytes;
  }
  card.Detach();
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetLabel(std::to_string(m.width) + "x" + std::to_string(m.height) + " " +
                 std::to_string(m.bitDepth) + "-bit" + (m.packed ? " packed" : "") +
                 (m.taps > 1 ? " 2-tap" : "") + (m.scattered ? " scattered pages" : ""));
}
BENCHMARK(BM_CardFrame)
    ->DenseRange(0, static_cast<int>(std::size(kModes)) - 1)
    ->Unit(benchmark::kMillisecond);

// Both ports free running on the real clock, as the device host runs the card: two
// 2048 x 2048 8-bit cameras at 200 frames/s each (four taps at 255 MHz read a frame
// out in 4.2 ms), the link budget raised so that only the model's own speed can lose
// frames. The interrupt handler loads the queue a frame completed again, as the
// driver does. Reports frames written and lost per second over one second of wall
// time, and the processor time the card's threads took, in cores.
void BM_TwoPortsFreeRunning(benchmark::State& state) {
  CardSettings s;
  s.budgetMBps = 100000.0;
  for (auto& cam : s.port) {
    cam.width = cam.height = 2048;
    cam.taps = 4;
    cam.tapOutput = 2;
    cam.pixelClockMHz = 255;
    cam.hblank = 8;
    cam.fps = 200;
  }
  const uint64_t frameBytes = 2048ull * 2048;
  const uint64_t pages = frameBytes / kPageSize;
  const uint64_t tableBytes = pages * 8;
  const uint64_t tablePages = (tableBytes + kPageSize - 1) / kPageSize;
  // Per port: its table, then two frames (one per queue), so no two writers share a page.
  const uint64_t perPort = tablePages + 2 * pages;
  ReloadingHost host(kChannels * perPort * kPageSize);
  Card card(s);
  host.card = &card;
  card.Attach(&host);
  for (int c = 0; c < kChannels; ++c) {
    const uint64_t base = c * perPort;
    for (int q = 0; q < 2; ++q) {
      std::vector<uint64_t> table(pages);
      for (uint64_t p = 0; p < pages; ++p)
        table[p] = Host::kBase + (base + tablePages + q * pages + p) * kPageSize;
      host.Put(base * kPageSize, table.data(), tableBytes);
      card.WriteRegister64(c, REG_CAMERA_PARAMS, uint64_t{1} << CAMERA_MODE_SHIFT);
      card.WriteRegister64(c, REG_PTRQ_SIZE, pages);
      card.WriteRegister64(c, REG_PTRQ_ADDRESS, Host::kBase + base * kPageSize);
      card.WriteRegister64(c, REG_PTRQ_CONTROL, PTRQ1_LOAD << q);
    }
    card.WriteRegister64(c, REG_IRQ_MASK, DMA_0_DONE | DMA_1_DONE);
    card.WriteRegister64(c, REG_CONTROL, 1);
  }
  ChannelCounters before[kChannels], after[kChannels];
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    for (int c = 0; c < kChannels; ++c) before[c] = card.Counters(c);
    const double cpu0 = tv::bench::OwnCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += tv::bench::OwnCpuSeconds() - cpu0;
    for (int c = 0; c < kChannels; ++c) after[c] = card.Counters(c);
  }
  card.Detach();
  for (int c = 0; c < kChannels; ++c) {
    const std::string port = "port" + std::to_string(c);
    const double written = double(after[c].dmaFrames - before[c].dmaFrames);
    const double lost = double(after[c].cameraFrames - before[c].cameraFrames) - written;
    state.counters[port + "_fps"] = written / wall;
    state.counters[port + "_lost"] = lost;
    state.counters[port + "_dropped"] = double(after[c].drops - before[c].drops);
    state.counters[port + "_overrun"] = double(after[c].overruns - before[c].overruns);
  }
  state.counters["cores"] = cpu / wall;
}
BENCHMARK(BM_TwoPortsFreeRunning)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The limit: the same bytes copied into the same pages, one page run at a time.
void BM_MemcpyFrame(benchmark::State& state) {
  const Mode& m = kModes[state.range(0)];
  const uint64_t frameBytes = uint64_t{m.width} * m.height;
  std::vector<uint8_t> src(frameBytes, 0x5A), dst(frameBytes + kPageSize);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), frameBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frameBytes));
}
BENCHMARK(BM_MemcpyFrame)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
