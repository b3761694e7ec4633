// The line between a simulated PCI device and the device host that plays the bus
// and the kernel for it. The host owns the IOMMU, the interrupt dispatch and the
// PnP/power sequence; a device owns its registers, its threads and its state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tv::simbus {

// What a device writes by DmaPort::DmaWriteFrom: its bytes made where they land.
// Thread-bound.
class DmaSource {
 public:
  virtual ~DmaSource() = default;
  // Writes the next bytes of the transfer into out[0, length) and returns how many:
  // fewer when the device stops midway (a transfer abandoned), and only those count.
  virtual size_t Produce(uint8_t* out, size_t length) = 0;
};

// Bus-master access to host memory through the host's IOMMU. Thread-safe.
class DmaPort {
 public:
  virtual ~DmaPort() = default;
  // False, with a fault recorded by the host and nothing written, when any byte of
  // [busAddress, busAddress + length) lies outside a live mapping.
  virtual bool DmaWrite(uint64_t busAddress, const void* data, size_t length) = 0;
  virtual bool DmaRead(uint64_t busAddress, void* data, size_t length) = 0;
  // DmaWrite of the bytes `source` produces (up to `length`; *produced gets the
  // count), which a host that reaches the memory directly has it make in place,
  // with no copy between. The source runs under the host's IOMMU lock, so it must
  // not call into the host. This fallback makes the bytes in a buffer.
  virtual bool DmaWriteFrom(uint64_t busAddress, DmaSource& source, size_t length,
                            size_t* produced) {
    std::vector<uint8_t> buffer(length);
    *produced = source.Produce(buffer.data(), length);
    return DmaWrite(busAddress, buffer.data(), *produced);
  }
};

// What a device sees of the host. Thread-safe.
class HostPort {
 public:
  virtual ~HostPort() = default;
  virtual DmaPort& Dma() = 0;
  // The device signals its interrupt line. The host runs the driver's ISR on the
  // calling thread under the interrupt lock, so the device calls this from its own
  // interrupt thread with none of its own locks held (the ISR reads and writes its
  // registers). Whether the line is still asserted afterwards is the device's
  // business: it signals again while sources stay pending and enabled.
  virtual void Interrupt() = 0;
};

// A simulated PCI device. Register access may come from any thread at any time
// while the device is attached. Thread-safe.
class SimDevice {
 public:
  virtual ~SimDevice() = default;

  virtual uint16_t VendorId() const = 0;
  virtual uint16_t DeviceId() const = 0;
  // Configuration space (256 bytes); reads past it return 0xFF bytes.
  virtual void ReadConfig(uint32_t offset, void* data, uint32_t length) = 0;
  virtual void WriteConfig(uint32_t offset, const void* data, uint32_t length) = 0;

  // Memory windows (BARs); register accesses are 64-bit and naturally aligned.
  virtual int WindowCount() const = 0;
  virtual uint64_t WindowSize(int window) const = 0;
  virtual uint64_t ReadRegister64(int window, uint32_t offset) = 0;
  virtual void WriteRegister64(int window, uint32_t offset, uint64_t value) = 0;

  // The host attaches the device before the driver's prepare-hardware callback and
  // detaches it after release (or at surprise removal); no DMA or interrupt may
  // reach the host outside that span.
  virtual void Attach(HostPort* host) = 0;
  virtual void Detach() = 0;
  // D0 entry and exit.
  virtual void PowerUp() = 0;
  virtual void PowerDown() = 0;

  // Commands of the host's control channel that it passes through to the device
  // ("plug 0", "unplug 1", "set 0 fps=60", "counters" ...). Returns the answer text.
  virtual std::string Control(const std::string& command) = 0;
};

}  // namespace tv::simbus
