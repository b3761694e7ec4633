// The host's records and the engine that drives one adaptor object.
#include "imaqkit/host.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <type_traits>

namespace imaqkit::host {

// ---- module ----

std::unique_ptr<AdaptorModule> AdaptorModule::Load(const std::string& path, std::string* error) {
  // RTLD_NOW makes unresolved symbols fail here rather than at a later call into the module.
  // RTLD_LOCAL keeps the entry points out of global lookup, as each adaptor module exports the
  // same five names.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    if (error) *error = dlerror();
    return nullptr;
  }
  auto module = std::make_unique<AdaptorModule>();
  // Looks up one entry point and casts it to the type of its slot. The error text is written only
  // while it is empty, so with several names missing the first one is reported.
  auto bind = [&](const char* name, auto& slot) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(handle, name));
    if (!slot && error && error->empty()) *error = path + ": no entry point " + name;
    return slot != nullptr;
  };
  // Must come before the first bind, which keeps any text already in the caller's string and would
  // then report nothing of its own.
  if (error) error->clear();
  bool ok = bind("initializeAdaptor", module->initializeAdaptor);
  // The call stands left of && so that it runs even after an earlier miss; swapped, a failure
  // would skip the later lookups.
  ok = bind("uninitializeAdaptor", module->uninitializeAdaptor) && ok;
  ok = bind("getAvailHW", module->getAvailHW) && ok;
  ok = bind("getDeviceAttributes", module->getDeviceAttributes) && ok;
  ok = bind("createInstance", module->createInstance) && ok;
  // Never unloaded: the module's SDK copy may still have threads and records.
  return ok ? std::move(module) : nullptr;
}

// ---- hardware description ----

DeviceInfo::~DeviceInfo() = default;

IDeviceFormat* DeviceInfo::createDeviceFormat(int id, const char* name) {
  return new DeviceFormat(id, name ? name : "");
}

void DeviceInfo::addDeviceFormat(IDeviceFormat* format, bool isDefault) {
  // A format that this host did not make is ignored and stays with the caller; one made by
  // createDeviceFormat belongs to formats_ from here on.
  auto* owned = dynamic_cast<DeviceFormat*>(format);
  if (!owned) return;
  // The first format added serves as default until one is flagged, and a later flagged one wins.
  // Adding A, then B flagged, then C leaves B.
  if (isDefault || defaultFormat_.empty()) defaultFormat_ = owned->name();
  formats_.emplace_back(owned);
}

IDeviceFormat* DeviceInfo::findFormat(const char* name) const {
  for (const auto& format : formats_) {
    if (name && format->name() == name) return format.get();
  }
  return nullptr;
}

IDeviceInfo* HardwareInfo::createDeviceInfo(int id, const char* name) {
  return new DeviceInfo(id, name ? name : "");
}

void HardwareInfo::addDevice(IDeviceInfo* device) {
  if (auto* owned = dynamic_cast<DeviceInfo*>(device)) devices_.emplace_back(owned);
}

DeviceInfo* HardwareInfo::find(int id) const {
  for (const auto& device : devices_) {
    if (device->id() == id) return device.get();
  }
  return nullptr;
}

// ---- properties ----

namespace {

class PropInfo : public IPropInfo {
 public:
  explicit PropInfo(Property p) : p_(std::move(p)) {}
  std::string name() const override { return p_.name; }
  PropStorage storage() const override { return p_.storage; }
  Property& p() { return p_; }

 private:
  Property p_;
};

// Yields nullptr both for a null property and for one of a foreign class, so callers need a single
// check before they touch the record.
PropInfo* Own(IPropInfo* prop) {
  return dynamic_cast<PropInfo*>(prop);
}

// A list property accepts exactly its entries' values and ignores min and max; with entries 1 and
// 4, the value 2 is refused. A plain integer is checked against a range that includes both ends.
bool IntAllowed(const Property& p, int value) {
  if (p.isList) {
    return std::any_of(p.entries.begin(), p.entries.end(),
                       [&](const auto& e) { return e.second == value; });
  }
  return value >= p.min && value <= p.max;
}

}  // namespace

struct PropContainer::Impl {
  mutable tv::Mutex mutex;
  // In the order they were added.
  std::vector<std::unique_ptr<PropInfo>> props TV_GUARDED_BY(mutex);
  // These two collections hold plain pointers for lookup; the listeners themselves are kept alive
  // by `owned`, so all three must be filled and cleared together.
  std::map<std::string, std::vector<IPropPostSetListener*>> listeners TV_GUARDED_BY(mutex);
  std::vector<IPropPostSetListener*> listenersAll TV_GUARDED_BY(mutex);
  std::vector<std::unique_ptr<IPropPostSetListener>> owned TV_GUARDED_BY(mutex);

  PropInfo* Find(const std::string& name) const TV_REQUIRES(mutex) {
    for (const auto& p : props) {
      if (p->p().name == name) return p.get();
    }
    return nullptr;
  }
  template <typename T>
  SetResult Set(const std::string& name, const T& value, bool running);
  // Returns a copy so that the caller can release the mutex before notifying. Listeners to all
  // properties come first, then those of this name, each group in the order it was added.
  std::vector<IPropPostSetListener*> ListenersOf(const std::string& name) const TV_REQUIRES(mutex) {
    std::vector<IPropPostSetListener*> out = listenersAll;
    auto it = listeners.find(name);
    if (it != listeners.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    return out;
  }
};

PropContainer::PropContainer() : impl_(std::make_unique<Impl>()) {}
PropContainer::~PropContainer() = default;

bool PropContainer::isPropertyAvailable(const char* name) const {
  tv::MutexLock lock(impl_->mutex);
  return name && impl_->Find(name);
}

int PropContainer::getIntValue(const char* name) const {
  tv::MutexLock lock(impl_->mutex);
  PropInfo* p = name ? impl_->Find(name) : nullptr;
  // An unknown name or a string property reads as 0, the same as a stored 0; isPropertyAvailable
  // tells an unknown name apart.
  return p && p->p().storage == PropStorage::kInt ? p->p().intValue : 0;
}

std::string PropContainer::getStringValue(const char* name) const {
  tv::MutexLock lock(impl_->mutex);
  PropInfo* p = name ? impl_->Find(name) : nullptr;
  return p && p->p().storage == PropStorage::kString ? p->p().stringValue : std::string();
}

bool PropContainer::setPropValue(const char* name, int value) {
  tv::MutexLock lock(impl_->mutex);
  PropInfo* p = name ? impl_->Find(name) : nullptr;
  if (!p || p->p().storage != PropStorage::kInt || !IntAllowed(p->p(), value)) return false;
  p->p().intValue = value;
  return true;
}

bool PropContainer::setPropValue(const char* name, const char* value) {
  tv::MutexLock lock(impl_->mutex);
  PropInfo* p = name ? impl_->Find(name) : nullptr;
  if (!p || p->p().storage != PropStorage::kString || !value) return false;
  p->p().stringValue = value;
  return true;
}

void PropContainer::addListener(const char* name, IPropPostSetListener* listener) {
  if (!listener) return;
  tv::MutexLock lock(impl_->mutex);
  // Ownership is recorded before the plain pointer is filed, so the lookup tables never hold a
  // listener that nobody owns.
  impl_->owned.emplace_back(listener);
  impl_->listeners[name ? name : ""].push_back(listener);
}

void PropContainer::addListenerToAll(IPropPostSetListener* listener) {
  if (!listener) return;
  tv::MutexLock lock(impl_->mutex);
  impl_->owned.emplace_back(listener);
  impl_->listenersAll.push_back(listener);
}

void PropContainer::ClearListeners() {
  tv::MutexLock lock(impl_->mutex);
  impl_->listeners.clear();
  impl_->listenersAll.clear();
  impl_->owned.clear();
}

// Stores a host user's value and notifies the property's listeners outside the lock.
template <typename T>
SetResult PropContainer::Impl::Set(const std::string& name, const T& value, bool running) {
  PropInfo* p = nullptr;
  // Taken under the lock and used after it. The copy does not keep listeners alive:
  // Engine::SetProperty and Engine::SetSource hold control_ across the whole call, and
  // Engine::Destroy takes control_ before it clears them.
  std::vector<IPropPostSetListener*> notify;
  {
    tv::MutexLock lock(mutex);
    p = Find(name);
    if (!p) return SetResult::kUnknown;
    Property& prop = p->p();
    if (prop.readOnly == ReadOnly::always || (prop.readOnly == ReadOnly::whileRunning && running))
      return SetResult::kReadOnly;
    if constexpr (std::is_same_v<T, int>) {
      if (prop.storage != PropStorage::kInt || !IntAllowed(prop, value))
        return SetResult::kBadValue;
      prop.intValue = value;
    } else {
      if (prop.storage != PropStorage::kString) return SetResult::kBadValue;
      prop.stringValue = value;
    }
    // Collected even when the new value equals the old one, so setting the same value again
    // notifies too.
    notify = ListenersOf(name);
  }
  const void* stored = nullptr;
  if constexpr (std::is_same_v<T, int>) {
    // Points at the caller's argument, not at the container's copy, so another thread's change
    // cannot alter what the listeners read. The pointer is good only for the duration of notify.
    stored = &value;
  } else {
    stored = value.c_str();
  }
  // The mutex is free here, so a listener may read or set properties of this same container, and
  // it finds the new value already stored.
  for (IPropPostSetListener* l : notify) l->notify(p, stored);
  return SetResult::kOk;
}

SetResult PropContainer::Set(const std::string& name, int value, bool running) {
  return impl_->Set(name, value, running);
}

SetResult PropContainer::Set(const std::string& name, const std::string& value, bool running) {
  return impl_->Set(name, value, running);
}

// Translates an entry's name to its number and leaves the read-only check to Set. An unknown entry
// therefore gives kBadValue even on a read-only property, as does a property without entries.
SetResult PropContainer::SetEntry(const std::string& name, const std::string& entry, bool running) {
  int value = 0;
  {
    // The scope ends before Set is called, because Set locks the same mutex itself.
    tv::MutexLock lock(impl_->mutex);
    PropInfo* p = impl_->Find(name);
    if (!p) return SetResult::kUnknown;
    const auto& entries = p->p().entries;
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const auto& e) { return e.first == entry; });
    if (it == entries.end()) return SetResult::kBadValue;
    value = it->second;
  }
  return Set(name, value, running);
}

void PropContainer::Add(std::unique_ptr<IPropInfo> prop) {
  auto* own = Own(prop.get());
  // A property of a foreign class is not stored; `prop` still owns it and deletes it on return.
  if (!own) return;
  tv::MutexLock lock(impl_->mutex);
  // A second property of one name replaces the first in its place.
  for (auto& p : impl_->props) {
    if (p->p().name == own->p().name) {
      p.reset(own);
      prop.release();
      return;
    }
  }
  // `prop` lets go only after the vector holds the pointer, so a failed allocation in emplace_back
  // still frees the property.
  impl_->props.emplace_back(own);
  prop.release();
}

std::vector<Property> PropContainer::List() const {
  tv::MutexLock lock(impl_->mutex);
  std::vector<Property> out;
  for (const auto& p : impl_->props) out.push_back(p->p());
  return out;
}

IPropInfo* PropFactory::createIntProperty(const char* name, int min, int max, int defaultValue) {
  Property p;
  p.name = name ? name : "";
  p.min = min;
  p.max = max;
  p.defaultInt = p.intValue = defaultValue;
  return new PropInfo(std::move(p));
}

IPropInfo* PropFactory::createEnumProperty(const char* name, const char* entry, int value) {
  Property p;
  p.name = name ? name : "";
  p.isList = true;
  p.entries.emplace_back(entry ? entry : "", value);
  p.defaultInt = p.intValue = value;
  return new PropInfo(std::move(p));
}

void PropFactory::addEnumValue(IPropInfo* prop, const char* entry, int value) {
  if (auto* p = Own(prop); p && p->p().isList)
    p->p().entries.emplace_back(entry ? entry : "", value);
}

IPropInfo* PropFactory::createStringProperty(const char* name, const char* defaultValue) {
  Property p;
  p.name = name ? name : "";
  p.storage = PropStorage::kString;
  p.defaultString = p.stringValue = defaultValue ? defaultValue : "";
  return new PropInfo(std::move(p));
}

void PropFactory::setReadOnly(IPropInfo* prop, ReadOnly mode) {
  if (auto* p = Own(prop)) p->p().readOnly = mode;
}

// The double is cut toward zero before the check, so 2.9 becomes 2. A value outside the range or
// list leaves both the default and the current value as they were.
void PropFactory::setDefault(IPropInfo* prop, double value) {
  auto* p = Own(prop);
  if (!p || p->p().storage != PropStorage::kInt) return;
  const int v = int(value);
  if (IntAllowed(p->p(), v)) p->p().defaultInt = p->p().intValue = v;
}

void PropFactory::addProperty(IPropInfo* prop) {
  // Wrapped in a unique_ptr at once, so the property is freed even if the container does not store
  // it.
  container_->Add(std::unique_ptr<IPropInfo>(prop));
}

// ---- frames and the manager ----

namespace {

// Frames larger than this are refused by makeFrame.
constexpr uint64_t kMaxFrameBytes = uint64_t(1) << 30;

class AdaptorFrame : public IAdaptorFrame {
 public:
  AdaptorFrame(uint32_t type, uint32_t width, uint32_t height, uint32_t bpp)
      : type_(type),
        width_(width),
        height_(height),
        bpp_(bpp),
        data_(uint64_t(width) * height * bpp) {}
  uint32_t type() const override { return type_; }
  uint32_t width() const override { return width_; }
  uint32_t height() const override { return height_; }
  bool setImage(const void* data, uint32_t width, uint32_t height, uint32_t x,
                uint32_t y) override {
    // The sums are made in 64 bits because a 32-bit sum could wrap: x = 4294967295 with width 2
    // would come out as 1 and pass as fitting.
    if (!data || uint64_t(x) + width > width_ || uint64_t(y) + height > height_) return false;
    const auto* src = static_cast<const uint8_t*>(data);
    const uint64_t row = uint64_t(width) * bpp_;
    for (uint32_t r = 0; r < height; ++r) {
      // Source rows are packed, while target rows are width_ pixels apart. In a frame 640 wide at
      // 2 bytes a pixel, an image placed at x 10, y 5 starts at byte (5 * 640 + 10) * 2 = 6420.
      std::memcpy(data_.data() + ((uint64_t(y) + r) * width_ + x) * bpp_, src + r * row, row);
    }
    return true;
  }
  void setTime(double seconds) override { time_ = seconds; }
  double time() const override { return time_; }
  const uint8_t* data() const override { return data_.data(); }
  // Moves the pixels out without copying. The frame has no usable data afterwards, so this must be
  // the last use of it.
  std::vector<uint8_t> Take() { return std::move(data_); }

 private:
  uint32_t type_, width_, height_, bpp_;
  double time_ = 0;
  std::vector<uint8_t> data_;
};

}  // namespace

class Engine::Manager : public IAdaptorManager {
 public:
  explicit Manager(Engine* engine) : e_(engine) {}
  IEngine* engine() const override { return e_; }
  bool isOpen() const override { return e_->IsOpen(); }
  bool isAcquisitionActive() const override { return e_->IsAcquiring(); }
  bool isAcquisitionNotComplete() const override {
    tv::MutexLock lock(e_->mutex_);
    // Also false once acquiring_ has dropped, so an adaptor loop that polls this ends on a stop as
    // well as on the last frame.
    return e_->acquiring_ && e_->acquired_ < e_->requested_;
  }
  bool isSendFrame() const override {
    tv::MutexLock lock(e_->mutex_);
    // Looks at the count before the current frame is added, so it must be asked before
    // incrementFrameCount. With an interval of 3, the frames at counts 0, 3 and 6 are kept. Start
    // turns an interval of 0 into 1, which keeps the division valid.
    return e_->counted_ % e_->interval_ == 0;
  }
  void incrementFrameCount() override {
    tv::MutexLock lock(e_->mutex_);
    ++e_->counted_;
  }
  IAdaptorFrame* makeFrame(uint32_t frameType, uint32_t width, uint32_t height) override {
    const uint32_t bpp = frameBytesPerPixel(frameType);
    const uint64_t bytes = uint64_t(width) * height * bpp;
    // The zero test covers an unknown type, whose bytes per pixel are 0, as well as an empty width
    // or height. The limit itself is allowed: 32768 x 32768 at 1 byte is exactly 1 << 30.
    if (bytes == 0 || bytes > kMaxFrameBytes) return nullptr;
    return new AdaptorFrame(frameType, width, height, bpp);
  }
  void receiveFrame(IAdaptorFrame* frame) override {
    // Takes the frame before any check, so the late and foreign-class paths delete it too.
    std::unique_ptr<IAdaptorFrame> owned(frame);
    auto* f = dynamic_cast<AdaptorFrame*>(frame);
    if (!f) return;
    tv::MutexLock lock(e_->mutex_);
    // The test is on stopMarked_, not acquiring_: frames handed over while stopCapture is still
    // running are kept, and only those after it returned are late.
    if (e_->stopMarked_) {
      ++e_->late_;
      e_->changed_.notify_all();
      return;
    }
    e_->frames_.push_back({f->type(), f->width(), f->height(), f->time(), f->Take()});
    ++e_->acquired_;
    // Only posts a request for the stopper thread. Stopping here would call stopCapture on the
    // adaptor's own frame thread, which stopCapture may be waiting for. Equality posts it once,
    // when the requested number is reached; frames beyond it are still stored.
    if (e_->acquiring_ && e_->acquired_ == e_->requested_) e_->stopFor_ = e_->generation_;
    e_->changed_.notify_all();
  }
  bool stop() override {
    // Leaves running_ set, unlike Engine::Stop, so properties that are read-only while running
    // stay locked between a stop and a restart.
    tv::RecursiveMutexLock control(e_->control_);
    return e_->StopLocked(true);
  }
  bool restart() override {
    tv::RecursiveMutexLock control(e_->control_);
    {
      tv::MutexLock lock(e_->mutex_);
      if (!e_->open_ || e_->acquiring_) return false;
      // Set before startCapture because frames may arrive before that call returns. Frames and
      // counts carry on from before the stop.
      e_->acquiring_ = true;
      e_->stopMarked_ = false;
      // A new generation makes the stopper thread drop a stop request posted before the restart.
      ++e_->generation_;
    }
    if (e_->adaptor_->startCapture()) return true;
    tv::MutexLock lock(e_->mutex_);
    e_->acquiring_ = false;
    e_->changed_.notify_all();
    return false;
  }
  bool close() override { return e_->Close(); }

 private:
  Engine* e_;
};

}  // namespace imaqkit::host

namespace imaqkit {
IAdaptorManager* createAdaptorManager(IAdaptor* /*adaptor*/, IEngine* engine) {
  auto* e = dynamic_cast<host::Engine*>(engine);
  // The caller owns the manager. It reaches the adaptor through the engine, which knows it only
  // after createInstance has returned; until then stop has nothing to do and restart and close
  // answer false.
  return e ? new host::Engine::Manager(e) : nullptr;
}
}  // namespace imaqkit

namespace imaqkit::host {

// ---- engine ----

Engine::Engine() {
  std::unique_ptr<IPropInfo> source(
      PropFactory(&object_).createStringProperty("SelectedSourceName", ""));
  object_.Add(std::move(source));
  // Started last, when the state the thread waits on is fully constructed.
  stopper_ = std::thread([this] { StopperThread(); });
}

Engine::~Engine() {
  Destroy();
  {
    tv::MutexLock lock(mutex_);
    // Set under the mutex so the stopper thread cannot miss the wake-up between testing quit_ and
    // going to sleep.
    quit_ = true;
    changed_.notify_all();
  }
  // Joined with neither lock held, since the thread may need control_ and mutex_ to finish its
  // current round.
  stopper_.join();
}

bool Engine::Create(const AdaptorModule& module, const IDeviceInfo* device,
                    const std::string& format, std::string* error) {
  tv::RecursiveMutexLock control(control_);
  if (adaptor_) {
    if (error) *error = "the engine has an adaptor already";
    return false;
  }
  PropFactory factory(&device_);
  // Properties and sources are made before the adaptor, so its constructor can already read them
  // and attach listeners through the engine.
  module.getDeviceAttributes(device, format.c_str(), &factory, &sources_, &triggers_);
  if (!sources_.sources.empty()) {
    object_.setPropValue("SelectedSourceName", sources_.sources.front().first.c_str());
  }
  adaptor_ = module.createInstance(this, device, format.c_str());
  if (!adaptor_ && error) *error = "createInstance made no adaptor";
  return adaptor_ != nullptr;
}

std::vector<std::pair<std::string, int>> Engine::Sources() const {
  tv::RecursiveMutexLock control(control_);
  return sources_.sources;
}

IAdaptor* Engine::adaptor() const {
  tv::RecursiveMutexLock control(control_);
  return adaptor_;
}

void Engine::Destroy() {
  tv::RecursiveMutexLock control(control_);
  if (!adaptor_) return;
  // The adaptor's destructor stops and closes through its manager, which calls the
  // adaptor back: adaptor_ stays set until the destructor returned.
  void* memory = dynamic_cast<void*>(adaptor_);
  adaptor_->~IAdaptor();
  adaptor_ = nullptr;
  imaqfree(memory);
  // Runs after the adaptor is gone, so a listener's destructor must not touch the adaptor.
  device_.ClearListeners();
  object_.ClearListeners();
  tv::MutexLock lock(mutex_);
  open_ = acquiring_ = running_ = false;
  changed_.notify_all();
}

bool Engine::Open() {
  tv::RecursiveMutexLock control(control_);
  if (!adaptor_) return false;
  // Called without mutex_, so the adaptor can query its manager meanwhile; open_ changes only
  // after openDevice has answered.
  const bool ok = adaptor_->openDevice();
  tv::MutexLock lock(mutex_);
  open_ = ok;
  return ok;
}

bool Engine::Close() {
  tv::RecursiveMutexLock control(control_);
  if (!adaptor_) return false;
  StopLocked(true);
  const bool ok = adaptor_->closeDevice();
  tv::MutexLock lock(mutex_);
  // The device counts as closed even when closeDevice reports failure.
  open_ = false;
  return ok;
}

bool Engine::Start(uint64_t frames, uint32_t interval, bool preview) {
  tv::RecursiveMutexLock control(control_);
  {
    tv::MutexLock lock(mutex_);
    if (!adaptor_ || acquiring_ || frames == 0) return false;
    acquiring_ = true;
    // A preview acquires without counting as running, so properties that are read-only while
    // running can still be changed during it.
    running_ = !preview;
    stopMarked_ = false;
    requested_ = frames;
    interval_ = interval == 0 ? 1 : interval;
    counted_ = acquired_ = late_ = 0;
    // Frames of the previous acquisition that were not fetched with TakeFrames are dropped here.
    frames_.clear();
    ++generation_;
  }
  if (adaptor_->startCapture()) return true;
  tv::MutexLock lock(mutex_);
  acquiring_ = running_ = false;
  changed_.notify_all();
  return false;
}

bool Engine::Stop() {
  tv::RecursiveMutexLock control(control_);
  const bool ok = StopLocked(true);
  tv::MutexLock lock(mutex_);
  // Cleared even when nothing was being acquired, which ends a run that the adaptor had paused
  // through its manager.
  running_ = false;
  return ok;
}

// The engine's state goes first, then the adaptor is told; the mark goes up once
// stopCapture returned, so a frame handed over later is counted as late.
bool Engine::StopLocked(bool mark) {
  {
    tv::MutexLock lock(mutex_);
    // Nothing to stop counts as success. It also ends recursion: an adaptor that calls its
    // manager's stop from within stopCapture finds acquiring_ already false.
    if (!adaptor_ || !acquiring_) return true;
    acquiring_ = false;
  }
  // The caller holds control_, but mutex_ must be free: stopCapture may wait for a frame thread
  // that needs mutex_ in receiveFrame.
  const bool ok = adaptor_->stopCapture();
  tv::MutexLock lock(mutex_);
  if (mark) stopMarked_ = true;
  changed_.notify_all();
  return ok;
}

void Engine::StopperThread() {
  tv::MutexLock lock(mutex_);
  for (;;) {
    while (!quit_ && stopFor_ == 0) changed_.wait(lock.Native());
    if (quit_) return;
    const uint64_t generation = std::exchange(stopFor_, 0);
    // Locks are taken in the order control_, then mutex_. Waiting for control_ with mutex_ held
    // could deadlock against a thread inside StopLocked.
    lock.Unlock();
    {
      tv::RecursiveMutexLock control(control_);
      bool current = false;
      {
        tv::MutexLock state(mutex_);
        // The acquisition may have been stopped and started again while this thread waited for
        // control_. A request from generation 4 is ignored once generation 5 runs.
        current = generation == generation_ && acquiring_;
      }
      if (current) {
        StopLocked(true);
        tv::MutexLock state(mutex_);
        running_ = false;
      }
    }
    lock.Lock();
    changed_.notify_all();
  }
}

SetResult Engine::SetProperty(const std::string& name, int value) {
  tv::RecursiveMutexLock control(control_);
  // control_ is held across both the running check and the change, so a Start cannot slip in
  // between them.
  return device_.Set(name, value, IsRunning());
}

SetResult Engine::SetSource(const std::string& name) {
  tv::RecursiveMutexLock control(control_);
  // Checked here because the string property itself would accept any text.
  const bool known = std::any_of(sources_.sources.begin(), sources_.sources.end(),
                                 [&](const auto& s) { return s.first == name; });
  if (!known) return SetResult::kBadValue;
  return object_.Set("SelectedSourceName", name, false);
}

bool Engine::IsOpen() const {
  tv::MutexLock lock(mutex_);
  return open_;
}
bool Engine::IsAcquiring() const {
  tv::MutexLock lock(mutex_);
  return acquiring_;
}
bool Engine::IsRunning() const {
  tv::MutexLock lock(mutex_);
  return running_;
}
uint64_t Engine::FramesRequested() const {
  tv::MutexLock lock(mutex_);
  return requested_;
}
uint64_t Engine::FramesCounted() const {
  tv::MutexLock lock(mutex_);
  return counted_;
}
uint64_t Engine::FramesAcquired() const {
  tv::MutexLock lock(mutex_);
  return acquired_;
}
uint64_t Engine::LateFrames() const {
  tv::MutexLock lock(mutex_);
  return late_;
}

uint64_t Engine::WaitForFrames(uint64_t count, int64_t timeoutMs) {
  tv::MutexLock lock(mutex_);
  changed_.wait_for(lock.Native(), std::chrono::milliseconds(timeoutMs),
                    [&]() TV_REQUIRES(mutex_) { return acquired_ >= count || !acquiring_; });
  return acquired_;
}

bool Engine::WaitUntilStopped(int64_t timeoutMs) {
  tv::MutexLock lock(mutex_);
  return changed_.wait_for(
      lock.Native(), std::chrono::milliseconds(timeoutMs),
      [&]() TV_REQUIRES(mutex_) { return !acquiring_ && stopFor_ == 0 && stopMarked_; });
}

std::vector<ReceivedFrame> Engine::TakeFrames() {
  tv::MutexLock lock(mutex_);
  // Leaves an empty list behind, so each frame is handed out once; acquired_ keeps its value.
  return std::exchange(frames_, {});
}

}  // namespace imaqkit::host
