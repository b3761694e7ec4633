// The host side of the adaptor kit: loads an adaptor module, keeps the hardware
// description it gives, and plays the acquisition engine for one adaptor object,
// recording what a test or a user's check wants to see: the open and acquiring
// flags, frames requested per trigger, which frames are kept, the frames received
// with their times, every adaptorError call, and frames that arrive after
// stopCapture returned.
//
// A program that hosts adaptors links imaqkit whole and exports its symbols
// (tv_link_imaqkit_host), so the module's kit calls resolve against it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "imaqkit/imaqkit.h"
#include "win32/thread_safety.h"

namespace imaqkit::host {

// ---- adaptorError ----

struct ErrorRecord {
  std::string function;
  std::string message;
  bool operator==(const ErrorRecord&) const = default;
};
// The adaptorError calls of the process since the last call (thread-safe).
IMAQKIT_API std::vector<ErrorRecord> TakeErrors();

// ---- the module ----

// Thread-safety: thread-bound. The module stays loaded for the life of the
// process: records and threads it made may outlive this object.
class IMAQKIT_API AdaptorModule {
 public:
  // nullptr with `error` set when the file does not load or lacks an entry point.
  static std::unique_ptr<AdaptorModule> Load(const std::string& path, std::string* error);

  imaqkit_initializeAdaptor_fn initializeAdaptor = nullptr;
  imaqkit_uninitializeAdaptor_fn uninitializeAdaptor = nullptr;
  imaqkit_getAvailHW_fn getAvailHW = nullptr;
  imaqkit_getDeviceAttributes_fn getDeviceAttributes = nullptr;
  imaqkit_createInstance_fn createInstance = nullptr;
};

// ---- hardware description ----

// Thread-safety: thread-bound (built by getAvailHW, read afterwards).
class IMAQKIT_API DeviceFormat : public IDeviceFormat {
 public:
  DeviceFormat(int id, std::string name) : id_(id), name_(std::move(name)) {}
  int id() const override { return id_; }
  std::string name() const override { return name_; }
  void setAdaptorData(IMAQInterface* data) override { data_.reset(data); }
  IMAQInterface* adaptorData() const override { return data_.get(); }

 private:
  int id_;
  std::string name_;
  std::unique_ptr<IMAQInterface> data_;
};

// Thread-safety: thread-bound.
class IMAQKIT_API DeviceInfo : public IDeviceInfo {
 public:
  DeviceInfo(int id, std::string name) : id_(id), name_(std::move(name)) {}
  ~DeviceInfo() override;
  int id() const override { return id_; }
  std::string name() const override { return name_; }
  void setDeviceFileSupport(bool supported) override { fileSupport_ = supported; }
  bool deviceFileSupport() const override { return fileSupport_; }
  IDeviceFormat* createDeviceFormat(int id, const char* name) override;
  void addDeviceFormat(IDeviceFormat* format, bool isDefault) override;
  IDeviceFormat* findFormat(const char* name) const override;
  void setAdaptorData(IMAQInterface* data) override { data_.reset(data); }
  IMAQInterface* adaptorData() const override { return data_.get(); }

  // Formats in the order they were added; the default one's name.
  const std::vector<std::unique_ptr<DeviceFormat>>& formats() const { return formats_; }
  std::string defaultFormat() const { return defaultFormat_; }

 private:
  int id_;
  std::string name_;
  bool fileSupport_ = false;
  std::vector<std::unique_ptr<DeviceFormat>> formats_;
  std::string defaultFormat_;
  std::unique_ptr<IMAQInterface> data_;
};

// Thread-safety: thread-bound.
class IMAQKIT_API HardwareInfo : public IHardwareInfo {
 public:
  IDeviceInfo* createDeviceInfo(int id, const char* name) override;
  void addDevice(IDeviceInfo* device) override;
  const std::vector<std::unique_ptr<DeviceInfo>>& devices() const { return devices_; }
  DeviceInfo* find(int id) const;

 private:
  std::vector<std::unique_ptr<DeviceInfo>> devices_;
};

// Thread-safety: thread-bound.
class IMAQKIT_API VideoSourceInfo : public IVideoSourceInfo {
 public:
  void addAdaptorSource(const char* name, int id) override { sources.emplace_back(name, id); }
  std::vector<std::pair<std::string, int>> sources;
};

// Thread-safety: thread-bound.
class IMAQKIT_API TriggerInfo : public ITriggerInfo {
 public:
  void addHardwareTrigger(const char* name, int id) override { triggers.emplace_back(name, id); }
  std::vector<std::pair<std::string, int>> triggers;
};

// ---- properties ----

// One property as the host lists it. A value; copy it.
struct Property {
  std::string name;
  PropStorage storage = PropStorage::kInt;
  bool isList = false;
  ReadOnly readOnly = ReadOnly::notReadOnly;
  int min = 0, max = 0;                              // integers
  std::vector<std::pair<std::string, int>> entries;  // lists
  int defaultInt = 0;
  std::string defaultString;
  int intValue = 0;
  std::string stringValue;
};

// Outcome of a host-side set.
enum class SetResult { kOk, kUnknown, kReadOnly, kBadValue };

// Thread-safety: thread-safe. Listeners run on the setting thread, after the
// value is stored and with no lock of the container held.
class IMAQKIT_API PropContainer : public IPropContainer {
 public:
  PropContainer();
  ~PropContainer() override;

  bool isPropertyAvailable(const char* name) const override;
  int getIntValue(const char* name) const override;
  std::string getStringValue(const char* name) const override;
  bool setPropValue(const char* name, int value) override;
  bool setPropValue(const char* name, const char* value) override;
  void addListener(const char* name, IPropPostSetListener* listener) override;
  void addListenerToAll(IPropPostSetListener* listener) override;

  // The host user's set: refused for read-only properties (whileRunning ones while
  // `running`), then stored and every listener of the property notified.
  SetResult Set(const std::string& name, int value, bool running);
  SetResult Set(const std::string& name, const std::string& value, bool running);
  // A list value by its entry text.
  SetResult SetEntry(const std::string& name, const std::string& entry, bool running);
  // Adds a property (the factory's addProperty).
  void Add(std::unique_ptr<IPropInfo> prop);
  std::vector<Property> List() const;
  // Drops every listener (before the adaptor they point at goes).
  void ClearListeners();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Thread-safety: thread-bound (used during getDeviceAttributes).
class IMAQKIT_API PropFactory : public IPropFactory {
 public:
  explicit PropFactory(PropContainer* container) : container_(container) {}
  IPropInfo* createIntProperty(const char* name, int min, int max, int defaultValue) override;
  IPropInfo* createEnumProperty(const char* name, const char* entry, int value) override;
  void addEnumValue(IPropInfo* prop, const char* entry, int value) override;
  IPropInfo* createStringProperty(const char* name, const char* defaultValue) override;
  void setReadOnly(IPropInfo* prop, ReadOnly mode) override;
  void setDefault(IPropInfo* prop, double value) override;
  void addProperty(IPropInfo* prop) override;

 private:
  PropContainer* container_;
};

// ---- the engine ----

// A frame the engine received. A value; copy it.
struct ReceivedFrame {
  uint32_t type = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  double time = 0;
  std::vector<uint8_t> data;
};

// One acquisition object with its adaptor, driven as the toolbox drives it.
//
// Thread-safety: thread-safe. Control calls (Create ... Stop, SetProperty) are
// serialised by a recursive control lock and may call into the adaptor; the
// manager's frame calls take only the state lock, briefly, so the adaptor's frame
// thread never waits for a control call. When the requested frames are complete
// the engine's stopper thread ends the acquisition and calls stopCapture, as a
// control call.
class IMAQKIT_API Engine : public IEngine {
 public:
  static constexpr uint64_t kInfinite = ~uint64_t(0);

  Engine();
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  IPropContainer* deviceProperties() override { return &device_; }
  IPropContainer* objectProperties() override { return &object_; }
  PropContainer& DeviceProperties() { return device_; }
  PropContainer& ObjectProperties() { return object_; }

  // getDeviceAttributes and createInstance for the device and format (or camera
  // file); false with `error` set when the adaptor made no object.
  bool Create(const AdaptorModule& module, const IDeviceInfo* device, const std::string& format,
              std::string* error);
  std::vector<std::pair<std::string, int>> Sources() const;
  IAdaptor* adaptor() const;
  // Destroys the adaptor (its destructor stops and closes the device).
  void Destroy();

  bool Open();
  bool Close();
  // Starts an acquisition of `frames` kept frames, keeping one counted frame in
  // `interval`. A preview runs the device without making the object running, so
  // "whileRunning" properties stay settable.
  bool Start(uint64_t frames = kInfinite, uint32_t interval = 1, bool preview = false);
  bool Stop();
  SetResult SetProperty(const std::string& name, int value);
  SetResult SetSource(const std::string& name);

  bool IsOpen() const;
  bool IsAcquiring() const;
  bool IsRunning() const;
  uint64_t FramesRequested() const;
  uint64_t FramesCounted() const;
  uint64_t FramesAcquired() const;
  // Frames handed over after stopCapture returned, since the last start (dropped).
  uint64_t LateFrames() const;
  // Waits until `count` frames were received since the last start, or the
  // acquisition ended with fewer, or `timeoutMs` passed; the frames received.
  uint64_t WaitForFrames(uint64_t count, int64_t timeoutMs);
  // Waits until the requested frames are complete and the stopper has run.
  bool WaitUntilStopped(int64_t timeoutMs);
  std::vector<ReceivedFrame> TakeFrames();

  class Manager;

 private:
  friend class Manager;
  bool StopLocked(bool mark) TV_REQUIRES(control_);
  void StopperThread();

  // Serialises the adaptor's control operations; the adaptor may call back into
  // the engine's control calls from inside one (its destructor stops and closes).
  mutable tv::RecursiveMutex control_;
  PropContainer device_;
  PropContainer object_;
  VideoSourceInfo sources_ TV_GUARDED_BY(control_);
  TriggerInfo triggers_ TV_GUARDED_BY(control_);
  IAdaptor* adaptor_ TV_GUARDED_BY(control_) = nullptr;

  // Taken inside a control call, never the other way round.
  mutable tv::Mutex mutex_ TV_ACQUIRED_AFTER(control_);
  std::condition_variable changed_;
  bool open_ TV_GUARDED_BY(mutex_) = false;
  bool acquiring_ TV_GUARDED_BY(mutex_) = false;
  bool running_ TV_GUARDED_BY(mutex_) = false;
  // Set once stopCapture returned, cleared at start.
  bool stopMarked_ TV_GUARDED_BY(mutex_) = false;
  uint64_t requested_ TV_GUARDED_BY(mutex_) = kInfinite;
  uint32_t interval_ TV_GUARDED_BY(mutex_) = 1;
  uint64_t counted_ TV_GUARDED_BY(mutex_) = 0;
  uint64_t acquired_ TV_GUARDED_BY(mutex_) = 0;
  uint64_t late_ TV_GUARDED_BY(mutex_) = 0;
  // One per start, so the stopper ends only its own.
  uint64_t generation_ TV_GUARDED_BY(mutex_) = 0;
  // Generation the stopper is asked to end, 0 none.
  uint64_t stopFor_ TV_GUARDED_BY(mutex_) = 0;
  bool quit_ TV_GUARDED_BY(mutex_) = false;
  std::vector<ReceivedFrame> frames_ TV_GUARDED_BY(mutex_);
  std::thread stopper_;
};

}  // namespace imaqkit::host
