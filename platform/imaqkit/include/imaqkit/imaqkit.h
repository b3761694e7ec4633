// The image-acquisition adaptor kit: what an adaptor plug-in is written against.
//
// An adaptor is a shared module with five C entry points (below). The host loads
// it, asks it for its devices and their properties, creates one adaptor object per
// acquisition object and drives it: open, start capture, frames handed over on the
// adaptor's own threads, stop capture, close. The kit services (critical sections,
// the allocator, the clock, adaptorError, the adaptor manager) live in the host
// program, which exports them to the module it loads.
//
// Objects and their owners: device and format records belong to the host's
// hardware information, and the adaptor data set on them (IMAQInterface) is
// deleted with it; the adaptor object is made with imaqmalloc and placement new and
// destroyed by the host (destructor, then imaqfree); the adaptor owns its manager
// and critical sections and deletes them; listeners handed to a container belong
// to the container; a frame from makeFrame belongs to the caller until it is given
// to receiveFrame (the kit takes it) or deleted.
//
// Thread-safety: the kit services and the manager, containers and frames are
// thread-safe unless a class says otherwise. The host calls an adaptor's
// operations from one control thread at a time; the adaptor hands frames over on
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#ifndef IMAQKIT_API
#define IMAQKIT_API __attribute__((visibility("default")))
#endif

namespace imaqkit {

// The interface version an adaptor is built against.
inline constexpr uint32_t kKitVersion = 1;

// Frame types: layout of one frame's pixels.
inline constexpr uint32_t kFrameMono8 = 0x11010000;
inline constexpr uint32_t kFrameMono10 = 0x11010001;  // 16-bit samples, 10 used
inline constexpr uint32_t kFrameMono12 = 0x11010002;
inline constexpr uint32_t kFrameMono14 = 0x11010003;
inline constexpr uint32_t kFrameMono16 = 0x11010004;
inline constexpr uint32_t kFrameRgb24 = 0x01030000;  // R, G, B bytes per pixel

// Bytes per pixel of a frame type, 0 for an unknown type.
IMAQKIT_API uint32_t frameBytesPerPixel(uint32_t frameType);
// Significant bits per sample of a frame type, 0 for an unknown type.
IMAQKIT_API uint32_t frameSampleBits(uint32_t frameType);

// Base of everything an adaptor attaches to a kit record.
class IMAQInterface {
 public:
  virtual ~IMAQInterface() = default;
};

// ---- hardware description ----

class IDeviceFormat {
 public:
  virtual ~IDeviceFormat() = default;
  virtual int id() const = 0;
  virtual std::string name() const = 0;
  // The record takes `data` and deletes it with itself.
  virtual void setAdaptorData(IMAQInterface* data) = 0;
  virtual IMAQInterface* adaptorData() const = 0;
};

class IDeviceInfo {
 public:
  virtual ~IDeviceInfo() = default;
  virtual int id() const = 0;
  virtual std::string name() const = 0;
  // Whether the device takes a camera file in place of a format name.
  virtual void setDeviceFileSupport(bool supported) = 0;
  virtual bool deviceFileSupport() const = 0;
  // A format of this device; the device owns it once added.
  virtual IDeviceFormat* createDeviceFormat(int id, const char* name) = 0;
  virtual void addDeviceFormat(IDeviceFormat* format, bool isDefault) = 0;
  virtual IDeviceFormat* findFormat(const char* name) const = 0;
  virtual void setAdaptorData(IMAQInterface* data) = 0;
  virtual IMAQInterface* adaptorData() const = 0;
};

class IHardwareInfo {
 public:
  virtual ~IHardwareInfo() = default;
  // A device record; the hardware information owns it once added.
  virtual IDeviceInfo* createDeviceInfo(int id, const char* name) = 0;
  virtual void addDevice(IDeviceInfo* device) = 0;
};

class IVideoSourceInfo {
 public:
  virtual ~IVideoSourceInfo() = default;
  virtual void addAdaptorSource(const char* name, int id) = 0;
};

class ITriggerInfo {
 public:
  virtual ~ITriggerInfo() = default;
  // A hardware trigger the device offers (immediate and manual triggers are the kit's).
  virtual void addHardwareTrigger(const char* name, int id) = 0;
};

// ---- properties ----

enum class PropStorage { kInt, kDouble, kString };

// When the host refuses to change a property.
enum class ReadOnly { notReadOnly, whileRunning, always };

class IPropInfo {
 public:
  virtual ~IPropInfo() = default;
  virtual std::string name() const = 0;
  virtual PropStorage storage() const = 0;
};

// Called after a property was set by the host's user, on the setting thread. The
// value points at an int, a double or a NUL-terminated string, by storage().
class IPropPostSetListener {
 public:
  virtual ~IPropPostSetListener() = default;
  virtual void notify(IPropInfo* prop, const void* newValue) = 0;
};

// Builds the device properties in getDeviceAttributes, in the order they are added.
class IPropFactory {
 public:
  virtual ~IPropFactory() = default;
  virtual IPropInfo* createIntProperty(const char* name, int min, int max, int defaultValue) = 0;
  // A list of named values; the first value is the default until setDefault.
  virtual IPropInfo* createEnumProperty(const char* name, const char* entry, int value) = 0;
  virtual void addEnumValue(IPropInfo* prop, const char* entry, int value) = 0;
  virtual IPropInfo* createStringProperty(const char* name, const char* defaultValue) = 0;
  virtual void setReadOnly(IPropInfo* prop, ReadOnly mode) = 0;
  // The value the property starts with (an integer or a list value).
  virtual void setDefault(IPropInfo* prop, double value) = 0;
  // Appends the property to the device's container, which takes it.
  virtual void addProperty(IPropInfo* prop) = 0;
};

// A set of properties by name. The adaptor's setters change a value without
// read-only checks and without notifying listeners; they answer false for an
// unknown name, a value of another storage, or an integer outside the range or list.
class IPropContainer {
 public:
  virtual ~IPropContainer() = default;
  virtual bool isPropertyAvailable(const char* name) const = 0;
  virtual int getIntValue(const char* name) const = 0;
  virtual std::string getStringValue(const char* name) const = 0;
  virtual bool setPropValue(const char* name, int value) = 0;
  virtual bool setPropValue(const char* name, const char* value) = 0;
  // The container takes the listener.
  virtual void addListener(const char* name, IPropPostSetListener* listener) = 0;
  virtual void addListenerToAll(IPropPostSetListener* listener) = 0;
};

// ---- engine, frames, manager ----

class IAdaptorFrame {
 public:
  virtual ~IAdaptorFrame() = default;
  virtual uint32_t type() const = 0;
  virtual uint32_t width() const = 0;
  virtual uint32_t height() const = 0;
  // Copies a width x height image (rows of width pixels) into the frame at x, y;
  // false when it does not fit.
  virtual bool setImage(const void* data, uint32_t width, uint32_t height, uint32_t x,
                        uint32_t y) = 0;
  virtual void setTime(double seconds) = 0;
  virtual double time() const = 0;
  virtual const uint8_t* data() const = 0;
};

// The host's acquisition object as an adaptor sees it.
class IEngine {
 public:
  virtual ~IEngine() = default;
  // The device-specific properties made by getDeviceAttributes.
  virtual IPropContainer* deviceProperties() = 0;
  // The object's own properties ("SelectedSourceName" among them).
  virtual IPropContainer* objectProperties() = 0;
};

class IAdaptor;

// The kit's side of one adaptor object: the engine's state and its frame path.
// Must not be called while holding a lock that stopCapture of the adaptor takes,
// except isOpen ... receiveFrame, which never wait for the adaptor.
class IAdaptorManager {
 public:
  virtual ~IAdaptorManager() = default;
  virtual IEngine* engine() const = 0;
  virtual bool isOpen() const = 0;
  // An acquisition was started and not stopped.
  virtual bool isAcquisitionActive() const = 0;
  // Fewer frames were acquired than the acquisition asks for.
  virtual bool isAcquisitionNotComplete() const = 0;
  // Whether the frame about to be counted is one the acquisition keeps.
  virtual bool isSendFrame() const = 0;
  virtual void incrementFrameCount() = 0;
  // A frame to fill; nullptr for an unknown type or an empty size.
  virtual IAdaptorFrame* makeFrame(uint32_t frameType, uint32_t width, uint32_t height) = 0;
  // Hands a frame to the engine, which takes it. Never blocks on the adaptor.
  virtual void receiveFrame(IAdaptorFrame* frame) = 0;
  // Stops a running acquisition (stopCapture) / starts it again (startCapture).
  virtual bool stop() = 0;
  virtual bool restart() = 0;
  // Stops and closes the device (closeDevice).
  virtual bool close() = 0;
};

// One acquisition object's adaptor.
class IAdaptor {
 public:
  virtual ~IAdaptor() = default;
  virtual uint32_t kitVersion() const { return kKitVersion; }
  virtual IEngine* engine() const { return engine_; }
  // Bytes of one frame of the largest size in the frame type.
  virtual uint64_t maxFrameBytes() const {
    return uint64_t(maxWidth()) * uint64_t(maxHeight()) * frameBytesPerPixel(frameType());
  }
  virtual int maxWidth() const = 0;
  virtual int maxHeight() const = 0;
  virtual uint32_t frameType() const = 0;
  virtual int numberOfBands() const = 0;
  virtual const char* driverDescription() const = 0;
  virtual const char* driverVersion() const = 0;
  virtual bool openDevice() = 0;
  virtual bool closeDevice() = 0;
  virtual bool startCapture() = 0;
  virtual bool stopCapture() = 0;

 protected:
  explicit IAdaptor(IEngine* engine) : engine_(engine) {}

 private:
  IEngine* engine_;
};

// ---- kit services ----

class ICriticalSection {
 public:
  virtual ~ICriticalSection() = default;
  // Recursive: the owning thread may enter again.
  virtual void enter() = 0;
  virtual void leave() = 0;
};

// Leaves its section when deleted, if it entered it.
class IAutoCriticalSection {
 public:
  virtual ~IAutoCriticalSection() = default;
  virtual void enter() = 0;
  virtual void leave() = 0;
};

IMAQKIT_API IAdaptorManager* createAdaptorManager(IAdaptor* adaptor, IEngine* engine);
IMAQKIT_API ICriticalSection* createCriticalSection();
IMAQKIT_API std::unique_ptr<IAutoCriticalSection> createAutoCriticalSection(
    ICriticalSection* section, bool enterNow);
// Seconds on the host's clock.
IMAQKIT_API double getCurrentTime();
IMAQKIT_API void* imaqmalloc(size_t size);
IMAQKIT_API void imaqfree(void* memory);
// Reports an adaptor error to the host, which records it; returns to the caller.
IMAQKIT_API void adaptorError(IAdaptor* adaptor, const char* function, const char* message);

}  // namespace imaqkit

// The entry points every adaptor module exports.
extern "C" {
using imaqkit_initializeAdaptor_fn = void (*)();
using imaqkit_uninitializeAdaptor_fn = void (*)();
using imaqkit_getAvailHW_fn = void (*)(imaqkit::IHardwareInfo* hardware);
using imaqkit_getDeviceAttributes_fn = void (*)(const imaqkit::IDeviceInfo* device,
                                                const char* formatName,
                                                imaqkit::IPropFactory* factory,
                                                imaqkit::IVideoSourceInfo* sources,
                                                imaqkit::ITriggerInfo* triggers);
using imaqkit_createInstance_fn = imaqkit::IAdaptor* (*)(imaqkit::IEngine* engine,
                                                         const imaqkit::IDeviceInfo* device,
                                                         const char* formatName);
}
