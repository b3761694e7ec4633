// The adaptor module's entry points: devices, formats and properties.
#include <new>

#include "NUVGRB_tapconfig.h"
#include "TessaviewAdaptor.h"

namespace {

// Device ids run from 1 to this count, and the SDK port is the id less one.
constexpr int kDevices = 2;
// Used both as the camera size a format starts with and as the maximum size reported for it.
constexpr int kFormatWidth = 640;
constexpr int kFormatHeight = 480;

struct FormatRow {
  const char* name;
  int id;
  DWORD bitDepth;
  int bands;
  bool isDefault;
};
constexpr FormatRow kFormats[] = {
    {"RGB24", 0, 24, 3, false},
    {"MONO8", 0, 8, 1, true},
    {"MONO10", 1, 10, 1, false},
    {"MONO12", 2, 12, 1, false},
};

// Describes a plain camera for a listed format. Value initialisation leaves BayerPattern at 0, so
// FormatOf goes by the bit depth: 24 gives RGB24, 8 gives Mono8.
NUVGRB_RawPixelInfo FormatInfo(DWORD bitDepth) {
  NUVGRB_RawPixelInfo info{};
  info.cameraData.Width = kFormatWidth;
  info.cameraData.Height = kFormatHeight;
  info.cameraData.BitDepth = bitDepth;
  info.cameraData.TapConfig.Channels.Count = 1;
  info.cameraData.TapConfig.Taps.Count = 1;
  // Set explicitly because the initialisation above leaves the gains at 0.
  info.RedGain = info.GreenGain = info.BlueGain = 1.0;
  return info;
}

// Must keep the order of kDepths in the adaptor, since only the position links them: "12" is the
// third entry, gets value 3 and is read back as kDepths[2].
const char* const kBitDepths[] = {"8", "10", "12", "14", "16", "24"};
const char* const kBooleans[] = {"False", "True"};

// Numbers the entries from 1 in array order, with the first as the initial value. N comes from the
// array, so a longer list needs no other change here.
template <size_t N>
imaqkit::IPropInfo* ListProperty(imaqkit::IPropFactory* factory, const char* name,
                                 const char* const (&entries)[N]) {
  imaqkit::IPropInfo* prop = factory->createEnumProperty(name, entries[0], 1);
  for (size_t i = 1; i < N; ++i) factory->addEnumValue(prop, entries[i], int(i + 1));
  return prop;
}

void Add(imaqkit::IPropFactory* factory, imaqkit::IPropInfo* prop, imaqkit::ReadOnly mode) {
  factory->setReadOnly(prop, mode);
  factory->addProperty(prop);
}

}  // namespace

extern "C" {

// Nothing is set up for the module as a whole; the card handles belong to the device records made
// in getAvailHW.
__attribute__((visibility("default"))) void initializeAdaptor() {}

__attribute__((visibility("default"))) void uninitializeAdaptor() {}

__attribute__((visibility("default"))) void getAvailHW(imaqkit::IHardwareInfo* hardware) {
  if (!hardware) return;
  for (int id = 1; id <= kDevices; ++id) {
    const char* name = id == 1 ? "Tessaview Express port 1" : "Tessaview Express port 2";
    imaqkit::IDeviceInfo* device = hardware->createDeviceInfo(id, name);
    // A null handle is stored as it is, and openDevice reports it later. Ids 1 and 2 become ports
    // 0 and 1.
    device->setAdaptorData(new TessaviewAdaptorData(NUVGRB_Init(), DWORD(id - 1)));
    // Lets an object be made with a camera file, whose name the adaptor's constructor then
    // receives as formatName.
    device->setDeviceFileSupport(true);
    for (const FormatRow& row : kFormats) {
      imaqkit::IDeviceFormat* format = device->createDeviceFormat(row.id, row.name);
      // TessaviewFormat takes the maximum height before the width.
      format->setAdaptorData(
          new TessaviewFormat(FormatInfo(row.bitDepth), kFormatHeight, kFormatWidth, row.bands));
      device->addDeviceFormat(format, row.isDefault);
    }
    hardware->addDevice(device);
  }
}

__attribute__((visibility("default"))) void getDeviceAttributes(
    const imaqkit::IDeviceInfo* /*device*/, const char* /*formatName*/,
    imaqkit::IPropFactory* factory, imaqkit::IVideoSourceInfo* sources,
    imaqkit::ITriggerInfo* /*triggers*/) {
  if (!factory || !sources) return;
  using imaqkit::ReadOnly;
  sources->addAdaptorSource("Tessaview Express", 1);
  // Each geometry property accepts 0 up to max and is locked while an acquisition runs.
  auto addGeometry = [&](const char* name, int max, int defaultValue) {
    imaqkit::IPropInfo* prop = factory->createIntProperty(name, 0, max, defaultValue);
    factory->setDefault(prop, defaultValue);
    Add(factory, prop, ReadOnly::whileRunning);
  };
  // "Custom", then the SDK's predefined configurations 1 to 14 as 2 to 15.
  imaqkit::IPropInfo* prop = factory->createEnumProperty("TapConfig", "Custom", 1);
  for (int i = 0; i < NUVGRB_PREDEFINED_TAP_CONFIGS; ++i) {
    factory->addEnumValue(prop, kPredefinedTapConfigNames[i], i + 2);
  }
  factory->setDefault(prop, 2);
  Add(factory, prop, ReadOnly::whileRunning);
  prop = ListProperty(factory, "BitDepth", kBitDepths);
  // Entry 2 is 10 bits. The adaptor's constructor then writes the depth of the chosen format, such
  // as 1 for MONO8.
  factory->setDefault(prop, 2);
  Add(factory, prop, ReadOnly::whileRunning);
  addGeometry("Width", 8192, 640);
  addGeometry("HeightPreValid", 8192, 0);
  addGeometry("HeightPostValid", 8192, 0);
  addGeometry("Height", 8192, 480);
  addGeometry("WidthPreValid", 5000, 0);
  addGeometry("WidthPostValid", 5000, 0);
  for (const char* name : {"IgnoreDVAL", "InvertDVAL", "InvertLVAL", "InvertFVAL"}) {
    Add(factory, ListProperty(factory, name, kBooleans), ReadOnly::whileRunning);
  }
  // Never writable by the user, because the port is fixed by the chosen device; WriteProperties
  // fills it in.
  Add(factory, ListProperty(factory, "Port", {"1", "2"}), ReadOnly::always);
  Add(factory, factory->createStringProperty("Adaptor", ""), ReadOnly::always);
}

__attribute__((visibility("default"))) imaqkit::IAdaptor* createInstance(
    imaqkit::IEngine* engine, const imaqkit::IDeviceInfo* device, const char* formatName) {
  if (!engine || !device) return nullptr;
  // The object lives in memory from the kit's allocator, hence the placement new below.
  void* memory = imaqkit::imaqmalloc(sizeof(TessaviewAdaptor));
  if (!memory) return nullptr;
  try {
    // If the constructor throws, the memory goes back through imaqfree and the caller gets null,
    // so no exception leaves this C entry point.
    return new (memory) TessaviewAdaptor(engine, device, formatName);
  } catch (...) {
    imaqkit::imaqfree(memory);
    return nullptr;
  }
}

}  // extern "C"
