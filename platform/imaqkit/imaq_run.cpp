// imaq-run: a user's quick check of an image-acquisition adaptor module.
//
//   imaq-run [--adaptor FILE] list
//   imaq-run [--adaptor FILE] grab DEVICE FORMAT-OR-CAMERA-FILE COUNT DIR
//
// list prints the devices, their formats, and the properties of an object made
// with each device's default format, with their values. grab captures COUNT frames
// and writes them to DIR as frame0000.pgm ... (16-bit PGM for more than 8 bits per
// sample) or frame0000.ppm for RGB24; it exits non-zero with the adaptor's error
// text when the device cannot be opened or started or the frames do not come.
// COUNT is 1 to 100000; a bad DEVICE or COUNT is a usage error (exit 2).
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "imaqkit/host.h"

namespace {

namespace host = imaqkit::host;

// Without a frame for this long the grab gives up.
constexpr int64_t kStallMs = 10000;

int Usage() {
  std::cerr << "usage: imaq-run [--adaptor FILE] list\n"
               "       imaq-run [--adaptor FILE] grab DEVICE FORMAT-OR-CAMERA-FILE COUNT DIR\n";
  return 2;
}

std::string DefaultAdaptor() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return TV_IMAQ_DEFAULT_ADAPTOR;
  return (self.parent_path() / TV_IMAQ_DEFAULT_ADAPTOR).lexically_normal().string();
}

// The adaptor's errors since the last call, one per line; `fallback` when none.
std::string ErrorText(const std::string& fallback) {
  std::string text;
  for (const auto& e : host::TakeErrors()) {
    if (!text.empty()) text += "\n";
    text += e.function + ": " + e.message;
  }
  return text.empty() ? fallback : text;
}

// Why the device would not open with `setup` (a format name or a camera file), in
// words that say what to change; the adaptor answers every such case alike.
std::string OpenCause(const host::DeviceInfo& device, const std::string& setup) {
  std::string formats;
  for (const auto& f : device.formats()) {
    if (f->name() == setup) return "the card did not take the camera set-up of format " + setup;
    formats += (formats.empty() ? "" : ", ") + f->name();
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::status(setup, ec);
  const bool looksLikeFile =
      setup.find('/') != std::string::npos || fs::path(setup).has_extension();
  if (!fs::exists(status)) {
    if (!looksLikeFile)
      return "\"" + setup + "\" is no format of device " + std::to_string(device.id()) + " (" +
             formats + ") and no camera file";
    return "no camera file " + setup + ": " + (ec ? ec.message() : "No such file or directory");
  }
  if (!fs::is_regular_file(status))
    return setup + " is not a regular file: give a camera file (.cxf) or a format (" + formats +
           ")";
  const uintmax_t size = fs::file_size(setup, ec);
  constexpr uintmax_t kMaxCameraFile = 1 << 20;
  if (!ec && size > kMaxCameraFile)
    return setup + " has " + std::to_string(size) + " bytes; a camera file has at most 1 MiB";
  if (access(setup.c_str(), R_OK) != 0) return setup + " cannot be read: " + std::strerror(errno);
  return "the card did not take the camera set-up of " + setup +
         " (a camera file the card refuses, or a port another program holds)";
}

const char* ReadOnlyText(imaqkit::ReadOnly mode) {
  switch (mode) {
    case imaqkit::ReadOnly::whileRunning:
      return "whileRunning";
    case imaqkit::ReadOnly::always:
      return "always";
    default:
      return "notReadOnly";
  }
}

std::string EntryOf(const host::Property& p, int value) {
  for (const auto& e : p.entries) {
    if (e.second == value) return e.first;
  }
  return "?";
}

void PrintProperty(const host::Property& p) {
  std::cout << "    " << p.name << " = ";
  if (p.storage == imaqkit::PropStorage::kString) {
    std::cout << '"' << p.stringValue << "\" (text, default \"" << p.defaultString << "\")";
  } else if (p.isList) {
    std::cout << EntryOf(p, p.intValue) << " (" << p.intValue << "; list";
    for (const auto& e : p.entries)
      std::cout << (&e == &p.entries[0] ? ": " : ", ") << e.first << "=" << e.second;
    std::cout << "; default " << EntryOf(p, p.defaultInt) << ")";
  } else {
    std::cout << p.intValue << " (integer " << p.min << " to " << p.max << ", default "
              << p.defaultInt << ")";
  }
  std::cout << ", read-only " << ReadOnlyText(p.readOnly) << "\n";
}

int List(const host::AdaptorModule& module) {
  module.initializeAdaptor();
  host::HardwareInfo hardware;
  module.getAvailHW(&hardware);
  for (const auto& device : hardware.devices()) {
    std::cout << "Device " << device->id() << ": " << device->name() << "\n";
    std::cout << "  Camera files: " << (device->deviceFileSupport() ? "yes" : "no") << "\n";
    std::cout << "  Formats:";
    for (const auto& f : device->formats()) {
      std::cout << " " << f->name() << " (" << f->id()
                << (f->name() == device->defaultFormat() ? ", default)" : ")");
    }
    std::cout << "\n";
    host::Engine engine;
    std::string error;
    if (!engine.Create(module, device.get(), device->defaultFormat(), &error)) {
      std::cout << "  " << error << "\n";
      continue;
    }
    for (const auto& s : engine.Sources()) {
      std::cout << "  Source: " << s.first << " (" << s.second << ")\n";
    }
    const imaqkit::IAdaptor* a = engine.adaptor();
    char type[16];
    std::snprintf(type, sizeof(type), "0x%08" PRIX32, a->frameType());
    std::cout << "  Object of " << device->defaultFormat() << ": " << a->maxWidth() << " x "
              << a->maxHeight() << ", " << a->numberOfBands() << " band(s), frame type " << type
              << ", " << a->driverDescription() << " " << a->driverVersion() << "\n";
    std::cout << "  Properties:\n";
    for (const auto& p : engine.DeviceProperties().List()) PrintProperty(p);
  }
  module.uninitializeAdaptor();
  return 0;
}

bool WriteFrame(const host::ReceivedFrame& frame, const std::filesystem::path& file) {
  const uint32_t bits = imaqkit::frameSampleBits(frame.type);
  const bool rgb = frame.type == imaqkit::kFrameRgb24;
  std::ofstream out(file, std::ios::binary);
  out << (rgb ? "P6" : "P5") << "\n"
      << frame.width << " " << frame.height << "\n"
      << ((1u << bits) - 1) << "\n";
  if (bits <= 8) {
    out.write(reinterpret_cast<const char*>(frame.data.data()), std::streamsize(frame.data.size()));
  } else {
    // PGM keeps 16-bit samples most significant byte first.
    std::vector<uint8_t> be(frame.data.size());
    for (size_t i = 0; i + 1 < frame.data.size(); i += 2) {
      be[i] = frame.data[i + 1];
      be[i + 1] = frame.data[i];
    }
    out.write(reinterpret_cast<const char*>(be.data()), std::streamsize(be.size()));
  }
  return bool(out);
}

// Every frame of a grab is kept in memory until it is written.
constexpr uint64_t kMaxCount = 100000;

// A whole decimal number from `low` to `high`, nothing else: strtoull would take
// "-5" as 2^64 - 5, and a number too large for it as its largest.
bool ParseNumber(const std::string& text, uint64_t low, uint64_t high, uint64_t* value) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v < low || v > high) return false;
  *value = v;
  return true;
}

int Grab(const host::AdaptorModule& module, const std::vector<std::string>& args) {
  uint64_t deviceId = 0, count = 0;
  if (!ParseNumber(args[0], 0, INT32_MAX, &deviceId)) {
    std::cerr << "imaq-run: the device is a number (1 or 2), not \"" << args[0] << "\"\n";
    return Usage();
  }
  if (!ParseNumber(args[2], 1, kMaxCount, &count)) {
    std::cerr << "imaq-run: the count is a number from 1 to " << kMaxCount << ", not \"" << args[2]
              << "\"\n";
    return Usage();
  }
  const std::filesystem::path dir = args[3];

  module.initializeAdaptor();
  host::HardwareInfo hardware;
  module.getAvailHW(&hardware);
  host::DeviceInfo* device = hardware.find(int(deviceId));
  if (!device) {
    std::cerr << "imaq-run: no device " << args[0] << "\n";
    return 1;
  }
  host::Engine engine;
  std::string error;
  // The adaptor tells a refused set-up at whichever step meets it, in the same words
  // for every cause: the cause found in what was given comes after them.
  auto refused = [&](const std::string& fallback) {
    const std::string errors = ErrorText(fallback);
    // The adaptor says so when another program holds the port; the set-up is then
    // not to blame.
    const std::string cause =
        errors.find("Error: Bad port") != std::string::npos
            ? "device " + std::to_string(device->id()) + " (the card's port " +
                  std::to_string(device->id() - 1) +
                  ") is held by another program: end that program, or grab from another device"
            : OpenCause(*device, args[1]);
    std::cerr << "imaq-run: " << errors << "\n"
              << "imaq-run: " << cause << "\n";
    return 1;
  };
  if (!engine.Create(module, device, args[1], &error)) return refused(error);
  if (!engine.Open()) return refused("the device does not open");
  if (!engine.Start(count)) return refused("the capture does not start");
  uint64_t got = 0;
  for (;;) {
    const uint64_t now = engine.WaitForFrames(count, kStallMs);
    if (now >= count || now == got || !engine.IsAcquiring()) {
      got = now;
      break;
    }
    got = now;
  }
  engine.Stop();
  std::vector<host::ReceivedFrame> frames = engine.TakeFrames();
  engine.Close();
  const std::string errors = ErrorText("");
  if (!errors.empty()) std::cerr << errors << "\n";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  for (size_t i = 0; i < frames.size() && i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "frame%04zu.%s", i,
                  frames[i].type == imaqkit::kFrameRgb24 ? "ppm" : "pgm");
    if (!WriteFrame(frames[i], dir / name)) {
      std::cerr << "imaq-run: cannot write " << (dir / name).string() << "\n";
      return 1;
    }
  }
  module.uninitializeAdaptor();
  if (frames.size() < count) {
    std::cerr << "imaq-run: " << frames.size() << " of " << count << " frames came\n";
    return 1;
  }
  std::cout << frames.size() << " frames of " << frames[0].width << " x " << frames[0].height
            << " written to " << dir.string() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string adaptor = DefaultAdaptor();
  if (args.size() >= 2 && args[0] == "--adaptor") {
    adaptor = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return Usage();
  const std::string command = args[0];
  args.erase(args.begin());
  if (command == "list" ? !args.empty() : command != "grab" || args.size() != 4) return Usage();
  std::string error;
  std::unique_ptr<host::AdaptorModule> module = host::AdaptorModule::Load(adaptor, &error);
  if (!module) {
    std::cerr << "imaq-run: " << error << "\n";
    return 1;
  }
  return command == "list" ? List(*module) : Grab(*module, args);
}
