// The device host: loads a driver module, plays the PCI bus and the plug-and-play
// and power manager for simulated devices, and serves the device transport on
// <runtime dir>/devhost.sock. One host per process (the framework's object
// namespace is per process). Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "simbus/sim_device.h"

namespace tv::devhost {

class Host {
 public:
  Host();
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // dlopens the module and calls its DriverEntry with the registry path
  // \Registry\Machine\SYSTEM\CurrentControlSet\Services\<service> (the module's
  // base name when `service` is empty); false with `error` set on failure.
  bool LoadDriver(const std::string& modulePath, std::string* error = nullptr,
                  const std::string& service = {});
  // Adds a device: device add, prepare hardware with the translated resources, D0
  // entry, interrupt enable, queues started. Returns its index, or -1 when the
  // driver refused it (the device stays listed, not started).
  int AddDevice(std::shared_ptr<simbus::SimDevice> device);
  size_t DeviceCount() const;
  // Surprise removal: queues purged, interrupt disabled, D0 exit, release hardware.
  // Open handles stay open; their new requests fail. False when not present.
  bool Remove(int index);
  // Re-insertion of a removed device: the whole add sequence again.
  bool Reinsert(int index);
  bool PowerDown(int index);
  bool PowerUp(int index);

  // Serves the socket in tv::RuntimeDir(). False when it cannot listen (another host runs).
  // With serve false the socket is claimed but connections wait in its backlog
  // until Serve(), so a host can set up its bus first and no client sees it empty.
  bool Listen(std::string* error = nullptr, bool serve = true);
  void Serve();
  // Ends serving, removes every device and unloads the driver.
  void Stop();
  // The host's control commands ("list", "remove N", "insert N", "power N down|up",
  // "device N <command>"), the answer text.
  std::string Control(const std::string& command);

  // Connections one user may hold open at once (device handles, listings and
  // control commands together); the host answers more with
  // STATUS_TOO_MANY_OPENED_FILES, so no user can take the descriptors every client
  // needs.
  static constexpr size_t kDefaultConnectionLimit = 256;
  void SetConnectionLimit(size_t perUser);
  // Host memory that requests' buffers may hold (what the host copies a request's
  // input into and makes its output in; memory a client lends costs none), for
  // one connection and for all of a user's. A request past either is refused with
  // STATUS_INSUFFICIENT_RESOURCES (1450 for the caller), as one whose memory the
  // host cannot get.
  static constexpr size_t kDefaultConnectionMemory = size_t(64) << 20;
  static constexpr size_t kDefaultUserMemory = size_t(256) << 20;

  // Connections currently open (device handles of all clients).
  size_t ConnectionCount() const;
  // Client memory (lent regions and bounce memory) mapped by the hosts of this
  // process now.
  static size_t LentMappings();
  // Milliseconds since the last connection closed while none is open; -1 while any
  // is, while a virtual COM port exists, or while another process that opened a
  // device here holds a named event a driver of this process made (a program
  // waiting for a pulled card).
  int64_t IdleMilliseconds() const;
  // Blocks until EndWait() or, with idleLimitMs >= 0, until the host has been idle
  // (as IdleMilliseconds counts) that long. Sleeps meanwhile: it wakes for a
  // connection that ends, not on a period.
  void WaitForEnd(int64_t idleLimitMs);
  // Ends WaitForEnd now and from now on (any thread, not a signal handler).
  void EndWait();
  // DMA writes or reads that missed every live IOMMU mapping.
  uint64_t IommuFaults() const;
  // Request-checker faults recorded since the last call (completed twice, completed
  // while cancelable, leaked at close).
  std::vector<std::string> TakeViolations();
  // Waits until the device's queued and deferred work has run, timers due by the
  // clock's reading now included.
  void Flush();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tv::devhost
