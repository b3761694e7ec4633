/*
 * Loads an acquisition plug-in from a shared library, drives it through the callback record its
 * init function receives, and writes grabbed images as PGM or PPM. Load has to succeed first,
 * because the other calls go through that record and new instances take their defaults from it. An
 * Instance pairs editable open parameters with the record the plug-in works on; Open hands the
 * first to the second, and Grab, SetParam and GetParam then use that record until Close. Images
 * and info lists are copied into the caller's containers before a call returns.
 */
#include "halcon/host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tv::halcon {
namespace {

const char* OrEmpty(const char* s) {
  return s ? s : "";
}

// Base 0 lets the text choose its radix: "42" gives 42, "0x10" gives 16 and "010" gives 8. *value
// is written only on success, so a rejected text leaves the old setting in place.
bool ParseInteger(const std::string& text, int64_t* value) {
  if (text.empty()) return false;
  // strtoll reports overflow through errno and does not clear it on success, so a stale error
  // would reject a good number.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 0);
  // end stops at the first character not consumed, so "12px" fails here although 12 was parsed.
  if (errno != 0 || *end != '\0') return false;
  *value = v;
  return true;
}

bool ParseDouble(const std::string& text, double* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0') return false;
  *value = v;
  return true;
}

// Reads only the member that the type tag selects. With any other type the tag is kept and the
// payload stays as Value initialises it.
Value CopyValue(const HacqValue& v) {
  Value out;
  out.type = v.type;
  switch (v.type) {
    case HACQ_VALUE_INT:
      out.l = v.v.l;
      break;
    case HACQ_VALUE_DOUBLE:
      out.d = v.v.d;
      break;
    case HACQ_VALUE_STRING:
      out.s = OrEmpty(v.v.s);
      break;
    default:
      break;
  }
  return out;
}

}  // namespace

OpenParams::OpenParams(const HacqOpenParams& defaults)
    : params_(defaults),
      colorSpace_(OrEmpty(defaults.color_space)),
      cameraType_(OrEmpty(defaults.camera_type)),
      device_(OrEmpty(defaults.device)) {
  // The record's text pointers are redirected from the caller's defaults to this object's own
  // strings, so they stay valid only as long as those strings are neither changed nor destroyed.
  params_.color_space = colorSpace_.c_str();
  params_.camera_type = cameraType_.c_str();
  params_.device = device_.c_str();
}

// Looks the name up among the texts, then the integers, then gain. A failed call changes no
// parameter, and error may be null.
bool OpenParams::Set(const std::string& name, const std::string& value, std::string* error) {
  struct Text {
    const char* name;
    std::string OpenParams::*storage;
    const char* HacqOpenParams::*field;
  };
  static const Text texts[] = {
      {"color_space", &OpenParams::colorSpace_, &HacqOpenParams::color_space},
      {"camera_type", &OpenParams::cameraType_, &HacqOpenParams::camera_type},
      {"device", &OpenParams::device_, &HacqOpenParams::device},
  };
  struct Integer {
    const char* name;
    int64_t HacqOpenParams::*field;
  };
  static const Integer integers[] = {
      {"horizontal_resolution", &HacqOpenParams::horizontal_resolution},
      {"vertical_resolution", &HacqOpenParams::vertical_resolution},
      {"image_width", &HacqOpenParams::image_width},
      {"image_height", &HacqOpenParams::image_height},
      {"start_x", &HacqOpenParams::start_x},
      {"start_y", &HacqOpenParams::start_y},
      {"field", &HacqOpenParams::field},
      {"bits_per_channel", &HacqOpenParams::bits_per_channel},
      {"external_trigger", &HacqOpenParams::external_trigger},
      {"port", &HacqOpenParams::port},
      {"line_in", &HacqOpenParams::line_in},
  };
  for (const Text& t : texts) {
    if (name != t.name) continue;
    this->*t.storage = value;
    // Assigning the string may move its buffer, so the pointer in the record has to be fetched
    // again.
    params_.*t.field = (this->*t.storage).c_str();
    return true;
  }
  for (const Integer& i : integers) {
    if (name != i.name) continue;
    if (!ParseInteger(value, &(params_.*i.field))) {
      if (error) *error = name + ": not an integer: " + value;
      return false;
    }
    return true;
  }
  if (name == "gain") {
    if (!ParseDouble(value, &params_.gain)) {
      if (error) *error = name + ": not a number: " + value;
      return false;
    }
    return true;
  }
  if (error) *error = "unknown parameter: " + name;
  return false;
}

// The host keeps the address of record_ and the instance keeps a reference to the host, so the
// host must outlive its instances.
Instance::Instance(Host& host, const HacqOpenParams& defaults) : host_(host), params_(defaults) {
  record_.fg_class = &host.fg_class();
  host_.Register(&record_);
}

Instance::~Instance() {
  host_.Unregister(&record_);
}

Host::Host() = default;
Host::~Host() = default;

HacqStatus Host::Load(const std::string& path, std::string* error) {
  // RTLD_NOW resolves undefined functions at once, so a plug-in needing a service the program does
  // not export fails here with a message, not at its first call.
  module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module_ == nullptr) {
    if (error) *error = OrEmpty(dlerror());
    return 0;
  }
  auto init = reinterpret_cast<HacqInitFunction>(dlsym(module_, HACQ_INIT_NAME));
  if (init == nullptr) {
    if (error) *error = path + ": no " HACQ_INIT_NAME;
    return 0;
  }
  HacqProcContext proc;
  // From here on the result is the plug-in's own status; the 0 returned above marks a library or
  // an entry point that was not found.
  return init(&proc, &class_);
}

// An instance beyond HACQ_MAX_INSTANCES is left out of the list without notice; Unregister accepts
// such an instance and does nothing.
void Host::Register(HacqInstance* instance) {
  if (class_.num_instances < HACQ_MAX_INSTANCES)
    class_.instances[class_.num_instances++] = instance;
}

void Host::Unregister(HacqInstance* instance) {
  HacqInstance** end = class_.instances + class_.num_instances;
  HacqInstance** it = std::find(class_.instances, end, instance);
  if (it == end) return;
  // Closes the gap so that the used entries stay contiguous and in order: removing b from a, b, c
  // leaves a, c and a null last slot.
  std::copy(it + 1, end, it);
  class_.instances[--class_.num_instances] = nullptr;
}

std::unique_ptr<Instance> Host::NewInstance() {
  return std::unique_ptr<Instance>(new Instance(*this, class_.defaults));
}

HacqStatus Host::Open(Instance& instance) {
  // The parameters go into the record before either callback runs, so OpenParams::Set has to be
  // called before Open.
  instance.record_.params = instance.params_.record();
  HacqProcContext proc;
  // OpenRequest must return an instance before Open is tried; a missing callback or a null answer
  // ends the attempt.
  if (class_.OpenRequest == nullptr || class_.OpenRequest(&proc, &instance.record_) == nullptr)
    return HACQ_ERR_NO_INSTANCE;
  return class_.Open(&proc, &instance.record_);
}

HacqStatus Host::Close(Instance& instance) {
  HacqProcContext proc;
  return class_.Close(&proc, &instance.record_);
}

// On any status but HACQ_OK the list stays empty, since it is cleared before the call.
HacqStatus Host::Grab(Instance& instance, std::vector<Image>* images) {
  images->clear();
  HacqProcContext proc;
  HacqImage* out[HACQ_MAX_IMAGES] = {};
  int32_t count = 0;
  const HacqStatus status = class_.Grab(&proc, &instance.record_, out, &count);
  if (status != HACQ_OK) return status;
  // The plug-in reports the count itself, so it is capped at the size of out.
  for (int32_t i = 0; i < std::min<int32_t>(count, HACQ_MAX_IMAGES); ++i) {
    const HacqImage* image = out[i];
    if (image == nullptr) continue;
    Image copy;
    copy.kind = image->kind;
    copy.width = image->width;
    copy.height = image->height;
    copy.bits = image->bits;
    // The product is taken in size_t: a 640 x 480 image needs 307200 bytes, or 614400 with
    // two-byte samples.
    const size_t bytes =
        size_t(image->width) * size_t(image->height) * (image->kind == HACQ_IMAGE_UINT2 ? 2 : 1);
    const auto* data = static_cast<const uint8_t*>(image->data);
    // Pixels made by HNewImage belong to proc and go away with it when this function returns,
    // hence the copy.
    copy.data.assign(data, data + bytes);
    images->push_back(std::move(copy));
  }
  return status;
}

HacqStatus Host::Info(int32_t query, std::string* text, std::vector<Value>* values) {
  HacqProcContext proc;
  const char* info = nullptr;
  HacqValue* list = nullptr;
  int32_t count = 0;
  const HacqStatus status = class_.Info(&proc, query, &info, &list, &count);
  *text = OrEmpty(info);
  values->clear();
  // Each value is copied while the list still exists; HXFree below releases it, and accepts null
  // when there is none. This happens whatever the status.
  for (int32_t i = 0; list != nullptr && i < count; ++i) values->push_back(CopyValue(list[i]));
  HXFree(&proc, list);
  return status;
}

HacqStatus Host::SetParam(Instance& instance, const std::string& name, const HacqValue& value) {
  HacqProcContext proc;
  return class_.SetParam(&proc, &instance.record_, name.c_str(), &value, 1);
}

HacqStatus Host::GetParam(Instance& instance, const std::string& name, Value* value) {
  HacqProcContext proc;
  // Starts zeroed; it is converted only if the call succeeded and reported at least one value,
  // otherwise the caller gets an empty Value.
  HacqValue out{};
  int32_t count = 0;
  const HacqStatus status = class_.GetParam(&proc, &instance.record_, name.c_str(), &out, &count);
  *value = status == HACQ_OK && count > 0 ? CopyValue(out) : Value{};
  return status;
}

HacqStatus Host::Other(int slot, Instance& instance) {
  HacqProcContext proc;
  return class_.other[slot](&proc, &instance.record_);
}

// One image becomes a grey P5 file and three become a colour P6 file, taken as the planes in file
// order. All checks come before fopen, so refused input does not touch an existing file.
bool WriteImageFile(const std::vector<Image>& images, const std::string& path, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = path + ": " + why;
    return false;
  };
  const bool colour = images.size() == 3;
  if (!colour && images.size() != 1) return fail("not one or three images");
  const Image& first = images[0];
  for (const Image& image : images) {
    // The loops below index every plane with the first image's pixel count, so all must agree in
    // size and kind.
    if (image.width != first.width || image.height != first.height || image.kind != first.kind)
      return fail("images of different sizes");
    if (colour && image.kind != HACQ_IMAGE_BYTE) return fail("colour of more than 8 bits");
  }
  const bool wide = first.kind == HACQ_IMAGE_UINT2;
  const int bits = wide ? std::clamp(first.bits, 1, 16) : 8;
  const size_t pixels = size_t(first.width) * size_t(first.height);
  std::vector<uint8_t> body;
  if (colour) {
    // Interleaves the planes: pixel 1 takes bytes 3, 4 and 5 from element 1 of images 0, 1 and 2.
    body.resize(pixels * 3);
    for (size_t i = 0; i < pixels; ++i)
      for (size_t c = 0; c < 3; ++c) body[i * 3 + c] = images[c].data[i];
  } else if (wide) {
    // PGM samples of two bytes are big-endian.
    body.resize(pixels * 2);
    for (size_t i = 0; i < pixels; ++i) {
      // The source holds the low byte first, so 0x0123, stored as 23 01, is written as 01 23.
      body[2 * i] = first.data[2 * i + 1];
      body[2 * i + 1] = first.data[2 * i];
    }
  } else {
    body = first.data;
  }
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return fail(std::strerror(errno));
  // The header's last number is the largest sample value, for example 4095 for 12 bits and 255 for
  // byte images.
  const bool ok = std::fprintf(file, "%s\n%d %d\n%d\n", colour ? "P6" : "P5", first.width,
                               first.height, (1 << bits) - 1) > 0 &&
                  std::fwrite(body.data(), 1, body.size(), file) == body.size();
  // fclose stands first so the file is closed even after a failed write; it also reports errors
  // that appear only when buffered data is flushed.
  if (std::fclose(file) != 0 || !ok) return fail("write failed");
  return true;
}

}  // namespace tv::halcon
