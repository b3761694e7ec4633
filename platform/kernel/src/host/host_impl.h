// The device host's internals shared by the PnP side and the socket server.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devhost/host.h"
#include "fx.h"

namespace tv::kmdf {
PFN_WDF_DRIVER_DEVICE_ADD DriverDeviceAdd();
void DriverUnload();
}  // namespace tv::kmdf

namespace tv::devhost {

class Connection;

// Host memory held for requests' buffers: a connection's, or all of a user's; and
// for a user's answers waiting for sockets.
struct MemoryAccount {
  std::atomic<size_t> held{0};
  std::atomic<size_t> answers{0};
  // Answers its connections threw away unread at their end, not yet made up for by
  // reading: while any are owed, its new connections get a small allowance.
  std::atomic<size_t> dropped{0};
  // Every answer a socket of the user's takes pays for a quarter of its bytes of
  // what is owed, however it went (at once, after waiting, on the reply channel).
  void Read(size_t bytes) {
    size_t owed = dropped.load();
    while (owed && !dropped.compare_exchange_weak(owed, owed - std::min(owed, bytes / 4))) {
    }
  }
};

// The host's log: its standard error (kept by an embedded host when
// TESSAVIEW_DEBUG_OUTPUT is set).
__attribute__((format(printf, 1, 2))) void Log(const char* format, ...);

// The framework devices of removed cards that connections still use; each is
// deleted on the passive worker once its last connection has gone, or when the
// host stops. Shared with those deletions, which may come after the host's device
// record. Thread-safe.
struct RetiredDevices {
  tv::Mutex mutex;
  std::vector<kmdf::FxDevice*> devices TV_GUARDED_BY(mutex);
};

// One simulated PCI device and its place on the bus. Thread-safe.
class HostDevice : public kmdf::BusDevice, public simbus::HostPort, public simbus::DmaPort {
 public:
  int index = 0;
  std::shared_ptr<simbus::SimDevice> sim;
  tv::Mutex mutex;  // serialises PnP and power changes of this device
  kmdf::FxDevice* fx TV_GUARDED_BY(mutex) = nullptr;  // the framework device while added
  const std::shared_ptr<RetiredDevices> retired = std::make_shared<RetiredDevices>();
  // The host's hold on fx's users token while it is added (FxDevice::users): when
  // the last hold goes, the removed device is deleted.
  std::shared_ptr<void> users TV_GUARDED_BY(mutex);
  bool present TV_GUARDED_BY(mutex) = false;
  bool started TV_GUARDED_BY(mutex) = false;
  bool powered TV_GUARDED_BY(mutex) = false;
  std::vector<uint64_t> windows TV_GUARDED_BY(mutex);
  kmdf::FxCmResList raw TV_GUARDED_BY(mutex), translated TV_GUARDED_BY(mutex);

  // BusDevice
  std::u16string InstancePath() override;
  void ReadConfig(uint32_t offset, void* data, uint32_t length) override {
    sim->ReadConfig(offset, data, length);
  }
  void WriteConfig(uint32_t offset, const void* data, uint32_t length) override {
    sim->WriteConfig(offset, data, length);
  }
  ULONG UINumber() override { return ULONG(index); }
  std::u16string Location() override;
  // HostPort
  simbus::DmaPort& Dma() override { return *this; }
  void Interrupt() override;
  // DmaPort
  bool DmaWrite(uint64_t busAddress, const void* data, size_t length) override {
    return kmdf::TheIommu().Write(busAddress, data, length);
  }
  bool DmaRead(uint64_t busAddress, void* data, size_t length) override {
    return kmdf::TheIommu().Read(busAddress, data, length);
  }
  bool DmaWriteFrom(uint64_t busAddress, simbus::DmaSource& source, size_t length,
                    size_t* produced) override {
    return kmdf::TheIommu().WriteFrom(busAddress, source, length, produced);
  }
};

struct Host::Impl {
  Host* self = nullptr;
  void* module = nullptr;
  DRIVER_OBJECT driverObject{};
  mutable tv::Mutex mutex;
  std::vector<std::unique_ptr<HostDevice>> devices TV_GUARDED_BY(mutex);

  // Server
  int listenFd = -1;
  std::string socketPath;
  std::thread acceptThread;
  std::atomic<bool> stopping{false};
  // Taken after a connection's own locks, never before them.
  mutable tv::Mutex serverMutex;
  std::condition_variable serverCv;  // a connection or a writer ended, or EndWait
  std::map<Connection*, std::shared_ptr<Connection>> connections TV_GUARDED_BY(serverMutex);
  // Connections whose writer thread runs; the thread takes itself off when it ends.
  std::map<Connection*, std::weak_ptr<Connection>> writers TV_GUARDED_BY(serverMutex);
  size_t connectionLimit TV_GUARDED_BY(serverMutex) = kDefaultConnectionLimit;  // per user
  std::map<uid_t, std::shared_ptr<MemoryAccount>> userMemory TV_GUARDED_BY(serverMutex);
  int64_t idleSince TV_GUARDED_BY(serverMutex) = 0;
  // Programs that opened a device here, by their marks among the holders of named
  // objects (NamedObjectProgram): a pid is another in each PID namespace. Those
  // that hold no driver event are let go of as more come.
  std::set<uint64_t> devicePrograms TV_GUARDED_BY(serverMutex);
  bool endWait TV_GUARDED_BY(serverMutex) = false;
  // The memory of cut clients' answers goes back to the system once clients have
  // been calm for a while (TrimWhenCalm): a trim holds the allocator's locks while
  // it walks the heap, and giving back each answer's pages as it goes costs a
  // page-table change for every page while the next ones are being made.
  std::thread trimThread;
  tv::Mutex trimMutex;
  std::condition_variable trimCv;
  int64_t trimDueMs TV_GUARDED_BY(trimMutex) = 0;  // 0: nothing to give back
  bool trimEnd TV_GUARDED_BY(trimMutex) = false;

  bool Start(HostDevice* d) TV_REQUIRES(d->mutex);
  void StopDevice(HostDevice* d, bool surprise) TV_REQUIRES(d->mutex);
  // Moves d's framework device to its retired ones and lets go of the host's hold.
  void Retire(HostDevice* d) TV_REQUIRES(d->mutex);
  void ServeConnection(std::shared_ptr<Connection> c);
  void NoteDeviceProgram(uint64_t program) TV_EXCLUDES(serverMutex);
  // Whether a program in devicePrograms holds a named event a driver made here.
  bool DriverEventHeld() const TV_REQUIRES(serverMutex);
  void AcceptLoop();
  void StopServer();
  // After answers were dropped: a trim once none were for a while.
  void TrimWhenCalm() TV_EXCLUDES(trimMutex);
  void TrimLoop() TV_EXCLUDES(trimMutex);
};

}  // namespace tv::devhost
