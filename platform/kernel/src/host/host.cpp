// The device host's bus, plug-and-play and power side.
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "host_impl.h"
#include "win32/clock.h"

namespace tv::devhost {

using namespace tv::kmdf;

namespace {

// Bus addresses of register windows: one 1 MiB slot per device index.
constexpr uint64_t kWindowBase = 0xF0000000ull;

// Presents one register window of a simulated card as the RegisterSpace that PublishWindow takes.
// Its shared pointer keeps the card alive for as long as the published window exists.
class WindowSpace : public RegisterSpace {
 public:
  WindowSpace(std::shared_ptr<simbus::SimDevice> sim, int window)
      : sim_(std::move(sim)), window_(window) {}
  // The offset is rounded down to the 64-bit register that contains it, here and in Write64:
  // offset 0x14 reaches the register at 0x10.
  uint64_t Read64(uint32_t offset) override { return sim_->ReadRegister64(window_, offset & ~7u); }
  void Write64(uint32_t offset, uint64_t value) override {
    sim_->WriteRegister64(window_, offset & ~7u, value);
  }

 private:
  std::shared_ptr<simbus::SimDevice> sim_;
  int window_;
};

// The handle is just the list's address, so the list must outlive the driver's use of it; the ones
// passed here live in the HostDevice.
WDFCMRESLIST ResList(FxCmResList& l) {
  return reinterpret_cast<WDFCMRESLIST>(&l);
}

}  // namespace

// The index is printed in hex, so vendor 0x1234, device 0x5678 at index 10 gives
// "pci#ven_1234&dev_5678#4&000a". A reinserted card keeps its index and with it this path.
std::u16string HostDevice::InstancePath() {
  char text[64];
  snprintf(text, sizeof text, "pci#ven_%04x&dev_%04x#%u&%04x", sim->VendorId(), sim->DeviceId(), 4u,
           index);
  return Widen(text);
}

std::u16string HostDevice::Location() {
  char text[64];
  snprintf(text, sizeof text, "PCI bus %d, device 0, function 0", index + 1);
  return Widen(text);
}

void HostDevice::Interrupt() {
  // fx is read without the mutex: the card raises interrupts only while attached,
  // and Start sets fx before Attach and StopDevice clears it after Detach; a removal
  // holds the mutex while it waits for the card to detach, so taking it here would
  // deadlock.
  FxDevice* d = [this]() TV_NO_THREAD_SAFETY_ANALYSIS { return fx; }();
  if (!d || !d->interrupt) return;
  FxInterrupt* i = d->interrupt;
  // StopDevice and PowerDown clear `enabled` under this same lock, so once they have done so no
  // ISR is running and none can begin.
  tv::RecursiveMutexLock lock(i->lock);
  if (!i->enabled) return;
  i->config.EvtInterruptIsr(reinterpret_cast<WDFINTERRUPT>(i), 0);
}

// Callers hold d->mutex, and d->fx must be null. Every failure leaves d->fx null again, so
// Reinsert can try the same card later.
bool Host::Impl::Start(HostDevice* d) {
  auto add = DriverDeviceAdd();
  if (!add) return false;
  WDFDEVICE_INIT init;
  init.bus = d;
  NTSTATUS s = add(WdfGetDriver(), &init);
  // A driver may create its device and then fail, or succeed without creating one; both count as
  // failure. A device created that way is deleted directly, since nothing else has been given it
  // to use yet.
  if (!NT_SUCCESS(s) || !init.created) {
    if (init.created) {
      UnregisterDevice(init.created);
      init.created->Delete();
    }
    return false;
  }
  FxDevice* fx = init.created;
  d->fx = fx;
  // Once removed and no longer used by any connection, the device goes on the
  // passive worker, after whatever it had posted there.
  d->users = std::shared_ptr<void>(nullptr, [retired = d->retired, fx](void*) {
    // The shared pointer holds null, but its deleter still runs when the last copy goes. That may
    // happen on whichever thread drops the copy, so the deletion is only posted from there.
    PostPassive([retired, fx] {
      {
        // Membership in the retired list decides who deletes the device: this task or Host::Stop,
        // whichever takes it out under the mutex.
        tv::MutexLock lock(retired->mutex);
        auto it = std::find(retired->devices.begin(), retired->devices.end(), fx);
        if (it == retired->devices.end()) return;  // the host's stop took it
        retired->devices.erase(it);
      }
      fx->exec.Flush();
      fx->Delete();
    });
  });
  SetDeviceUsers(fx, d->users);
  // Resources: the device's windows at fixed bus addresses, and one interrupt line.
  d->raw.descriptors.clear();
  d->windows.clear();
  for (int w = 0; w < d->sim->WindowCount(); ++w) {
    // Windows lie 64 KiB apart within the device's 1 MiB slot, so 16 fit. Index 2, window 1 gives
    // 0xF0000000 + 0x200000 + 0x10000 = 0xF0210000.
    uint64_t bus = kWindowBase + uint64_t(d->index) * 0x100000 + uint64_t(w) * 0x10000;
    PublishWindow(bus, d->sim->WindowSize(w), std::make_shared<WindowSpace>(d->sim, w));
    d->windows.push_back(bus);
    CM_PARTIAL_RESOURCE_DESCRIPTOR m{};
    m.Type = CmResourceTypeMemory;
    m.ShareDisposition = CmResourceShareDeviceExclusive;
    m.u.Memory.Start.QuadPart = LONGLONG(bus);
    m.u.Memory.Length = ULONG(d->sim->WindowSize(w));
    d->raw.descriptors.push_back(m);
  }
  CM_PARTIAL_RESOURCE_DESCRIPTOR irq{};
  irq.Type = CmResourceTypeInterrupt;
  irq.ShareDisposition = CmResourceShareDeviceExclusive;
  // Each index gets its own level and vector: index 2 has level 0x12 and vector 0x92.
  irq.u.Interrupt.Level = ULONG(0x10 + d->index);
  irq.u.Interrupt.Vector = ULONG(0x90 + d->index);
  irq.u.Interrupt.Affinity = 1;
  d->raw.descriptors.push_back(irq);
  // Bus addresses are used as they are, so the driver sees identical raw and translated lists.
  d->translated.descriptors = d->raw.descriptors;

  d->sim->Attach(d);
  if (fx->pnp.EvtDevicePrepareHardware) {
    s = fx->pnp.EvtDevicePrepareHardware(fx->Handle(), ResList(d->raw), ResList(d->translated));
    // A failed prepare is still followed by the release callback, so the driver can give back what
    // it had already taken. The steps of Start are then undone; d->windows keeps its old entries
    // until the next Start clears it.
    if (!NT_SUCCESS(s)) {
      if (fx->pnp.EvtDeviceReleaseHardware)
        fx->pnp.EvtDeviceReleaseHardware(fx->Handle(), ResList(d->translated));
      d->sim->Detach();
      for (uint64_t w : d->windows) WithdrawWindow(w);
      fx->removed = true;
      UnregisterDevice(fx);
      Retire(d);
      return false;
    }
  }
  // The card has power before D0Entry runs, interrupts are enabled after that, and the queues
  // start last, so no request reaches the driver before its device is up.
  d->sim->PowerUp();
  if (fx->pnp.EvtDeviceD0Entry) fx->pnp.EvtDeviceD0Entry(fx->Handle(), WdfPowerDeviceD3Final);
  if (FxInterrupt* i = fx->interrupt) {
    tv::RecursiveMutexLock lock(i->lock);
    // The driver's enable callback and the flag change share one hold of the lock, so the ISR
    // cannot run between them or ahead of the callback.
    if (i->config.EvtInterruptEnable)
      i->config.EvtInterruptEnable(reinterpret_cast<WDFINTERRUPT>(i), fx->Handle());
    i->enabled = true;
  }
  StartQueues(fx);
  d->present = d->started = d->powered = true;
  return true;
}

// Callers hold d->mutex. A device already removed has a null fx and is left alone, so Host::Stop
// can pass over every device. One that is in D3 skips the power-down steps, which PowerDown has
// already done.
void Host::Impl::StopDevice(HostDevice* d, bool surprise) {
  FxDevice* fx = d->fx;
  if (!fx) return;
  if (surprise && fx->pnp.EvtDeviceSurpriseRemoval) fx->pnp.EvtDeviceSurpriseRemoval(fx->Handle());
  fx->removed = true;
  StopQueues(fx, true);
  if (d->powered) {
    if (FxInterrupt* i = fx->interrupt) {
      tv::RecursiveMutexLock lock(i->lock);
      i->enabled = false;
      if (i->config.EvtInterruptDisable)
        i->config.EvtInterruptDisable(reinterpret_cast<WDFINTERRUPT>(i), fx->Handle());
    }
    // Flushed after `enabled` is cleared, so no ISR can run between this and D0Exit.
    fx->exec.Flush();
    if (fx->pnp.EvtDeviceD0Exit) fx->pnp.EvtDeviceD0Exit(fx->Handle(), WdfPowerDeviceD3Final);
    d->sim->PowerDown();
  }
  if (fx->pnp.EvtDeviceReleaseHardware)
    fx->pnp.EvtDeviceReleaseHardware(fx->Handle(), ResList(d->translated));
  // The card must be detached before Retire clears d->fx, because Interrupt reads that pointer
  // without the mutex.
  d->sim->Detach();
  for (uint64_t w : d->windows) WithdrawWindow(w);
  d->windows.clear();
  // Covers work posted since the first flush, and is the only flush here for a device that was
  // already in D3.
  fx->exec.Flush();
  UnregisterDevice(fx);
  Retire(d);
  d->present = d->started = d->powered = false;
}

// The device must be in the retired list before d->users is reset. The reset may drop the last
// reference and post the deletion task, which does nothing when it cannot find the device in the
// list.
void Host::Impl::Retire(HostDevice* d) {
  {
    tv::MutexLock lock(d->retired->mutex);
    d->retired->devices.push_back(d->fx);
  }
  d->fx = nullptr;
  d->users.reset();
}

Host::Host() : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
}

// After an explicit Stop this second call finds no devices and no module left to unload.
Host::~Host() {
  Stop();
}

bool Host::LoadDriver(const std::string& modulePath, std::string* error,
                      const std::string& service) {
  // RTLD_NOW makes an unresolved symbol fail here, with a message for the caller, instead of at
  // some later call into the driver.
  void* h = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    if (error) *error = dlerror();
    return false;
  }
  auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(h, "DriverEntry"));
  if (!entry) {
    if (error) *error = "the module has no DriverEntry";
    dlclose(h);
    return false;
  }
  std::u16string reg = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\";
  // The service name defaults to the file name up to its first dot: "/opt/drv/cam.sys.so" gives
  // "cam". Without a slash, find_last_of returns npos, and npos + 1 wraps to 0, which keeps the
  // whole string.
  std::string base = modulePath.substr(modulePath.find_last_of('/') + 1);
  base = base.substr(0, base.find('.'));
  reg += Widen(service.empty() ? base : service);
  reg.push_back(0);
  UNICODE_STRING path;
  // The UNICODE_STRING only points into `reg`, which lasts until this method returns; a driver
  // that needs the path later must copy it.
  RtlInitUnicodeString(&path, reg.c_str());
  NTSTATUS s = entry(&impl_->driverObject, &path);
  if (!NT_SUCCESS(s)) {
    if (error) {
      char text[64];
      snprintf(text, sizeof text, "DriverEntry failed, status 0x%08X", unsigned(s));
      *error = text;
    }
    DriverUnload();
    dlclose(h);
    return false;
  }
  impl_->module = h;
  return true;
}

// The index is the device's position in the list, and entries stay until Stop, so it remains valid
// across removal. When Start fails the result is -1, but the card keeps its slot.
int Host::AddDevice(std::shared_ptr<simbus::SimDevice> device) {
  auto d = std::make_unique<HostDevice>();
  HostDevice* raw = d.get();
  {
    tv::MutexLock lock(impl_->mutex);
    d->index = int(impl_->devices.size());
    d->sim = std::move(device);
    impl_->devices.push_back(std::move(d));
  }
  // Start runs under the device's own mutex with the list mutex already released, so driver
  // callbacks do not block access to the other devices.
  tv::MutexLock lock(raw->mutex);
  return impl_->Start(raw) ? raw->index : -1;
}

size_t Host::DeviceCount() const {
  tv::MutexLock lock(impl_->mutex);
  return impl_->devices.size();
}

// The pointer stays usable after the lock is released: the list holds pointers, so growth does not
// move a HostDevice, and entries go only in Stop.
static HostDevice* DeviceAt(Host::Impl* impl, int index) {
  tv::MutexLock lock(impl->mutex);
  if (index < 0 || size_t(index) >= impl->devices.size()) return nullptr;
  return impl->devices[size_t(index)].get();
}

bool Host::Remove(int index) {
  HostDevice* d = DeviceAt(impl_.get(), index);
  if (!d) return false;
  tv::MutexLock lock(d->mutex);
  if (!d->fx) return false;
  impl_->StopDevice(d, true);
  return true;
}

// Starts the same simulated card again at its old index, with a new framework device from the
// driver's add callback.
bool Host::Reinsert(int index) {
  HostDevice* d = DeviceAt(impl_.get(), index);
  if (!d) return false;
  tv::MutexLock lock(d->mutex);
  if (d->fx) return false;
  return impl_->Start(d);
}

// Unlike Remove, this keeps the framework device, its resources and the card's attachment, so
// PowerUp has only power, interrupts and queues to restore. The driver is told D3 rather than
// D3Final, which marks a stop for good.
bool Host::PowerDown(int index) {
  HostDevice* d = DeviceAt(impl_.get(), index);
  if (!d) return false;
  tv::MutexLock lock(d->mutex);
  FxDevice* fx = d->fx;
  if (!fx || !d->powered) return false;
  StopQueues(fx, false);
  if (FxInterrupt* i = fx->interrupt) {
    tv::RecursiveMutexLock l(i->lock);
    i->enabled = false;
    if (i->config.EvtInterruptDisable)
      i->config.EvtInterruptDisable(reinterpret_cast<WDFINTERRUPT>(i), fx->Handle());
  }
  fx->exec.Flush();
  if (fx->pnp.EvtDeviceD0Exit) fx->pnp.EvtDeviceD0Exit(fx->Handle(), WdfPowerDeviceD3);
  d->sim->PowerDown();
  d->powered = false;
  return true;
}

bool Host::PowerUp(int index) {
  HostDevice* d = DeviceAt(impl_.get(), index);
  if (!d) return false;
  tv::MutexLock lock(d->mutex);
  FxDevice* fx = d->fx;
  if (!fx || d->powered) return false;
  d->sim->PowerUp();
  if (fx->pnp.EvtDeviceD0Entry) fx->pnp.EvtDeviceD0Entry(fx->Handle(), WdfPowerDeviceD3);
  if (FxInterrupt* i = fx->interrupt) {
    tv::RecursiveMutexLock l(i->lock);
    if (i->config.EvtInterruptEnable)
      i->config.EvtInterruptEnable(reinterpret_cast<WDFINTERRUPT>(i), fx->Handle());
    i->enabled = true;
  }
  // Set before the queues start, so requests flow only once the device is recorded as powered.
  d->powered = true;
  StartQueues(fx);
  return true;
}

void Host::Stop() {
  impl_->StopServer();
  std::vector<HostDevice*> devices;
  {
    tv::MutexLock lock(impl_->mutex);
    for (auto& d : impl_->devices) devices.push_back(d.get());
  }
  for (HostDevice* d : devices) {
    tv::MutexLock lock(d->mutex);
    impl_->StopDevice(d, false);
  }
  // Lets deletions already posted finish first. What then remains in the retired lists is still
  // referenced by some connection, and is deleted below without waiting for it.
  FlushPassive();
  for (HostDevice* d : devices) {
    std::vector<FxDevice*> retired;
    {
      tv::MutexLock lock(d->retired->mutex);
      // Emptying the list under its mutex makes a deletion task that arrives later find nothing
      // and return, so no device is deleted twice.
      retired.swap(d->retired->devices);
    }
    for (FxDevice* fx : retired) {
      fx->exec.Flush();
      fx->Delete();
    }
  }
  if (impl_->module) {
    DriverUnload();
    // The module stays mapped: its threads or static objects may still be referenced
    // by objects of the runtime, and a host stops only on its way out.
    impl_->module = nullptr;
  }
  tv::MutexLock lock(impl_->mutex);
  impl_->devices.clear();
}

std::string Host::Control(const std::string& command) {
  std::istringstream in(command);
  std::string verb;
  in >> verb;
  // A missing or non-numeric index makes the condition using it false, so "remove x" falls through
  // to the unknown-command reply.
  auto indexArg = [&](int* index) { return bool(in >> *index); };
  std::ostringstream out;
  int index = -1;
  if (verb == "list") {
    // The pointers are copied first so that the list mutex is not held while waiting for a device
    // that is busy starting or stopping.
    std::vector<HostDevice*> devices;
    {
      tv::MutexLock lock(impl_->mutex);
      for (auto& d : impl_->devices) devices.push_back(d.get());
    }
    for (HostDevice* d : devices) {
      tv::MutexLock lock(d->mutex);
      char text[160];
      snprintf(text, sizeof text, "%d ven=%04x dev=%04x %s %s\n", d->index, d->sim->VendorId(),
               d->sim->DeviceId(), d->fx ? "present" : "removed", d->powered ? "D0" : "D3");
      out << text;
    }
    return out.str();
  }
  if (verb == "remove" && indexArg(&index)) return Remove(index) ? "ok\n" : "error: not present\n";
  if (verb == "insert" && indexArg(&index))
    return Reinsert(index) ? "ok\n" : "error: cannot insert\n";
  if (verb == "power" && indexArg(&index)) {
    std::string state;
    in >> state;
    if (state == "down") return PowerDown(index) ? "ok\n" : "error: not powered\n";
    if (state == "up") return PowerUp(index) ? "ok\n" : "error: not powered down\n";
    return "error: power N down|up\n";
  }
  if (verb == "device" && indexArg(&index)) {
    HostDevice* d = DeviceAt(impl_.get(), index);
    if (!d) return "error: no such device\n";
    std::string rest;
    // The rest of the line goes to the card without its leading spaces, or as an empty string if
    // there is none. This works for a removed device too, since the HostDevice keeps its card.
    std::getline(in, rest);
    size_t start = rest.find_first_not_of(' ');
    return d->sim->Control(start == std::string::npos ? "" : rest.substr(start));
  }
  if (verb == "faults") return std::to_string(IommuFaults()) + "\n";
  if (verb == "mappings") return std::to_string(LentMappings()) + "\n";
  return "error: unknown command (list, remove N, insert N, power N down|up, device N <command>, "
         "faults, mappings)\n";
}

uint64_t Host::IommuFaults() const {
  return TheIommu().Faults();
}

std::vector<std::string> Host::TakeViolations() {
  // The qualification matters: an unqualified call would find this member and recurse.
  auto out = kmdf::TakeViolations();
  for (auto& leak : LeakedAtClose()) out.push_back(leak);
  return out;
}

void Host::Flush() {
  std::vector<HostDevice*> devices;
  {
    tv::MutexLock lock(impl_->mutex);
    for (auto& d : impl_->devices) devices.push_back(d.get());
  }
  std::vector<FxDevice*> fxs;
  for (HostDevice* d : devices) {
    tv::MutexLock lock(d->mutex);
    if (d->fx) fxs.push_back(d->fx);
  }
  // Work in one queue may post to another that was already flushed in this round; repeating picks
  // that up. Three rounds bound the wait, so a longer chain, or a timer that keeps rearming, is
  // not followed to its end.
  for (int round = 0; round < 3; ++round) {
    FlushTimers();
    for (FxDevice* fx : fxs) fx->exec.Flush();
    FlushPassive();
  }
}

}  // namespace tv::devhost
