// The card's acquisition interface for the machine-vision library: FGInit fills
// the library's class table; each instance slot (port 0 or 1) opens the first
// card, claims the port's DMA, prepares the port and snaps one frame per grab.
#include <strings.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "NUVGRB_configfile.h"
#include "NUVGRB_unpack.h"
#include "halcon/hacq.h"
#include "nuvgrb/NUVGRB.h"

namespace {

constexpr const char* kFile = "..\\HNuvGrb";

// The library's codes this interface answers.
constexpr HacqStatus kErrPrepare = 5104;     // preparation or snap failed
constexpr HacqStatus kErrBits = 5301;        // bits per channel wrong for the colour space
constexpr HacqStatus kErrDevice = 5302;      // bad device
constexpr HacqStatus kErrImagePart = 5308;   // image part outside the full frame
constexpr HacqStatus kErrOpen = 5312;        // no card, DMA refused, camera file, learning
constexpr HacqStatus kErrTrigger = 5313;     // external trigger requested
constexpr HacqStatus kErrLineIn = 5314;      // line in requested
constexpr HacqStatus kErrColorSpace = 5315;  // unknown colour space
constexpr HacqStatus kErrPort = 5316;        // bad port
constexpr HacqStatus kErrParam = 5321;       // unknown parameter
constexpr HacqStatus kErrGain = 5323;        // negative gain
constexpr HacqStatus kErrNotSupported = 5327;
constexpr HacqStatus kErrImageMemory = 6001;  // no image memory or unpacking failed

constexpr int32_t kGlobalVariable = 64;
constexpr int kSlots = 2;
constexpr DWORD kGrabTimeout = 5000;
constexpr uint32_t kMaxImageSide = 32767;

// Allocated by the first Open of a slot, shared by the slot's instances and
// freed when the last instance holding it closes.
struct DeviceData {
  char name[256];
  hNUVGRB card;
  uint32_t grabs;  // counters cleared by Open
  uint32_t failedGrabs;
  BYTE port;
  // What the port is prepared with: changed only by a preparation the card took,
  // so every holder's grab unpacks frames of the size it asked for.
  NUVGRB_RawPixelInfo pixelInfo;
  // The instances open on this device, each once however often it opened.
  HacqInstance* holders[HACQ_MAX_INSTANCES];
  int openCount;  // holders in use; the port is prepared while it is above 0
};

// One per instance slot. The library calls the operations of one instance one
// at a time and the slots are separate, so nothing here is locked.
struct InterfaceRecord {
  DeviceData* device;
  int index;
  int readBuffer;  // always 0: one image buffer per instance
  DWORD timeStamp;
  bool timeStampPending;
  int isVolatile;
  DWORD grabTimeout;  // reported only; the snap does not use it
  int triggerSignal;  // 0 rising, 1 falling
  int64_t channels;   // of the last Open
  int64_t bits;       // per channel, of the last Open
  char text[32];      // a GetParam text, valid until the next GetParam
};

InterfaceRecord g_records[kSlots];
HacqClass* g_class = nullptr;

// Every call of the library (and the grab itself) goes through here: the spy
// sees it first, and a failure is reported and answered as the library says.
template <typename F>
HacqStatus Call(const char* text, int32_t line, F&& call) {
  if (HROInfo.spy_on && HROInfo.spy_calls) IOSpyProcCall(text, line, kFile);
  const HacqStatus result = call();
  if (result == HACQ_OK) return result;
  const HacqStatus answer = HProcessErr(text, result, line, kFile);
  return answer == HACQ_OK ? result : answer;
}
#define HCALL(call) Call(#call, __LINE__, [&]() -> HacqStatus { return call; })
// Host memory, traced with this file and line when the library traces memory.
#define HALLOC(proc, size, pointer)                                            \
  (HTraceMemory ? HCALL(HXAllocMemCheck(proc, size, kFile, __LINE__, pointer)) \
                : HCALL(HXAlloc(proc, size, pointer)))

InterfaceRecord* RecordOf(const HacqInstance* instance) {
  if (instance == nullptr) return nullptr;
  for (InterfaceRecord& r : g_records)
    if (instance->private_data == &r) return &r;
  return nullptr;
}

bool Holds(const DeviceData* d, const HacqInstance* instance) {
  for (int i = 0; d != nullptr && i < d->openCount; ++i)
    if (d->holders[i] == instance) return true;
  return false;
}

// The device the instance is open on; nullptr when it is not open.
DeviceData* OpenDeviceOf(const HacqInstance* instance) {
  InterfaceRecord* record = RecordOf(instance);
  return record != nullptr && Holds(record->device, instance) ? record->device : nullptr;
}

// Info 4's list: the parameter names SetParam and GetParam know, in fifteen
// entries as programs written for this interface index them; the entries past
// the names are empty.
const char* const kParameterNames[] = {
    "volatile", "revision", "grab_timeout", "trigger_signal", "Packed",  "LineScan", "IgnoreDV",
    "InvertDV", "InvertLV", "InvertFV",     "TapOrder",       "Channel", "",         "",
    ""};
static_assert(sizeof kParameterNames / sizeof kParameterNames[0] == 15);

// The camera-data flags that SetParam and GetParam reach by name.
struct FlagName {
  const char* name;
  uint32_t NUVGRB_CameraDataEx::*field;
};
const FlagName kFlags[] = {
    {"Packed", &NUVGRB_CameraDataEx::Packed},       {"LineScan", &NUVGRB_CameraDataEx::LineScan},
    {"IgnoreDV", &NUVGRB_CameraDataEx::IgnoreDVAL}, {"InvertDV", &NUVGRB_CameraDataEx::InvertDVAL},
    {"InvertLV", &NUVGRB_CameraDataEx::InvertLVAL}, {"InvertFV", &NUVGRB_CameraDataEx::InvertFVAL},
};

// ---- Open ----

// Checks the open parameters that need no card; the number of channels.
HacqStatus CheckParameters(const HacqOpenParams& p, int64_t port, int64_t* channels) {
  const char* space = p.color_space ? p.color_space : "";
  const int64_t bits = p.bits_per_channel;
  if (strcasecmp(space, "gray") == 0) {
    if (bits != 8 && bits != 10 && bits != 12 && bits != 14 && bits != 16) return kErrBits;
    *channels = 1;
  } else if (strcasecmp(space, "rgb") == 0) {
    if (bits != 8) return kErrBits;
    *channels = 3;
  } else {
    return kErrColorSpace;
  }
  const char* device = p.device ? p.device : "";
  if (strcmp(device, "default") == 0) device = "0";
  if (strcmp(device, "0") != 0 && strcmp(device, "1") != 0) return kErrDevice;
  if (port < 0 || port > 2) return kErrPort;
  if (p.line_in != 0) return kErrLineIn;
  if (p.gain < 0) return kErrGain;
  if (p.external_trigger != 0) return kErrTrigger;
  return HACQ_OK;
}

// Places the image part of one axis in the full size: the valid size and the
// two margins. Sizes are taken in 64 bits; a part that ends at the edge fits.
bool PlaceAxis(int64_t full, int64_t size, int64_t start, uint32_t* pre, uint32_t* valid,
               uint32_t* post) {
  if (full <= 0 || full > UINT32_MAX || start < 0 || size < 0) return false;
  if (size == 0) {
    // Both margins are the start value and at least one pixel stays between them.
    if (start > (full - 1) / 2) return false;
    *pre = *post = uint32_t(start);
    *valid = uint32_t(full - 2 * start);
    return true;
  }
  if (start > full || size > full - start) return false;
  *pre = uint32_t(start);
  *valid = uint32_t(size);
  *post = uint32_t(full - start - size);
  return true;
}

bool PlaceImagePart(const HacqOpenParams& p, int64_t fullWidth, int64_t fullHeight,
                    NUVGRB_CameraDataEx* camera) {
  return PlaceAxis(fullWidth, p.image_width, p.start_x, &camera->WidthPreValid, &camera->Width,
                   &camera->WidthPostValid) &&
         PlaceAxis(fullHeight, p.image_height, p.start_y, &camera->HeightPreValid, &camera->Height,
                   &camera->HeightPostValid);
}

// True when the camera type names a file that opens for reading (left closed).
bool IsReadableFile(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  HANDLE file = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

void FreeDevice(HacqProc proc, InterfaceRecord* record) {
  DeviceData* d = record->device;
  if (d == nullptr) return;
  if (d->card != nullptr) {
    NUVGRB_ReleaseDMAAccessEx(d->card, d->port);
    NUVGRB_Done(d->card);
  }
  HXFree(proc, d);
  record->device = nullptr;
}

HacqStatus CreateDevice(HacqProc proc, InterfaceRecord* record, int64_t port) {
  void* memory = nullptr;
  const HacqStatus status = HALLOC(proc, sizeof(DeviceData), &memory);
  if (status != HACQ_OK) return status;
  DeviceData* d = new (memory) DeviceData{};
  d->port = BYTE(port);
  record->device = d;
  d->card = NUVGRB_Init();
  if (d->card == nullptr || NUVGRB_GetDMAAccessEx(d->card, d->port) != NUVGRB_OK) {
    // The handle owns no claim when the claim was refused: closing it is enough.
    if (d->card != nullptr) NUVGRB_Done(d->card);
    d->card = nullptr;
    FreeDevice(proc, record);
    return kErrOpen;
  }
  return HACQ_OK;
}

// Prepares `port` for `camera` and makes both the device's. A refusal leaves the
// device as it was: on its port, with its description, and a port that its
// holders use prepared for that description again.
HacqStatus Reprepare(DeviceData* d, BYTE port, const NUVGRB_CameraDataEx& camera) {
  const bool move = port != d->port;
  if (move && NUVGRB_GetDMAAccessEx(d->card, port) != NUVGRB_OK) return kErrOpen;
  if (NUVGRB_PrepareEx(d->card, port, &camera) != NUVGRB_OK) {
    if (move)
      NUVGRB_ReleaseDMAAccessEx(d->card, port);
    else if (d->openCount > 0)
      NUVGRB_PrepareEx(d->card, d->port, &d->pixelInfo.cameraData);
    return kErrPrepare;
  }
  if (move) NUVGRB_ReleaseDMAAccessEx(d->card, d->port);
  d->port = port;
  d->pixelInfo.cameraData = camera;
  return HACQ_OK;
}

HacqStatus Open(HacqProc proc, HacqInstance* instance) {
  InterfaceRecord* record = RecordOf(instance);
  if (record == nullptr) return kErrOpen;
  const HacqOpenParams& p = instance->params;
  // Port -1 (any free slot) stands for the port of the slot OpenRequest chose.
  const int64_t port = p.port == -1 ? record->index : p.port;

  // Everything that needs no card is checked before the card is touched.
  int64_t channels = 0;
  HacqStatus status = CheckParameters(p, port, &channels);
  if (status != HACQ_OK) return status;

  NUVGRB_CameraParamsA params{};
  NUVGRB_GetPredefinedTapConfig(1, &params.RawPixelInfo.cameraData.TapConfig);
  NUVGRB_CameraDataEx& camera = params.RawPixelInfo.cameraData;
  const bool givenSize = p.horizontal_resolution > 1 && p.vertical_resolution > 1;
  const bool fromFile = !givenSize && IsReadableFile(p.camera_type);
  int64_t fullWidth = p.horizontal_resolution, fullHeight = p.vertical_resolution;
  if (givenSize) {
    NUVGRB_CameraDataEx placed = camera;
    if (!PlaceImagePart(p, fullWidth, fullHeight, &placed)) return kErrImagePart;
  } else if (fromFile) {
    // A file the loader reads only as defaults describes no camera: grabbing the
    // default camera in its place would hand over images of the wrong size.
    if (NUVGRB_LoadConfigA(p.camera_type, &params) != NUVGRB_OK ||
        !NUVGRB_ConfigDescribesCamera(p.camera_type))
      return kErrOpen;
    fullWidth = int64_t(camera.WidthPreValid) + camera.Width + camera.WidthPostValid;
    fullHeight = int64_t(camera.HeightPreValid) + camera.Height + camera.HeightPostValid;
  }

  // A failure from here on takes back the device data this Open created.
  const bool created = record->device == nullptr;
  if (created) {
    status = CreateDevice(proc, record, port);
    if (status != HACQ_OK) return status;
  }
  DeviceData* d = record->device;
  auto fail = [&](HacqStatus code) {
    if (created) FreeDevice(proc, record);
    return code;
  };

  if (!givenSize && !fromFile) {
    uint32_t pixels = 0, lines = 0;
    if (NUVGRB_LearnFrameSizeEx(d->card, d->port, &pixels, &lines) != NUVGRB_OK)
      return fail(kErrOpen);
    fullWidth = int64_t(camera.TapConfig.Taps.Count) * pixels;
    fullHeight = int64_t(camera.TapConfig.Channels.Count) * lines;
  }

  instance->busy = 0;
  record->timeStampPending = false;
  record->readBuffer = 0;
  record->isVolatile = 0;
  record->grabTimeout = kGrabTimeout;
  record->triggerSignal = 0;

  if (!fromFile && !PlaceImagePart(p, fullWidth, fullHeight, &camera)) return fail(kErrImagePart);
  instance->params.image_width = camera.Width;
  instance->params.image_height = camera.Height;
  // A Bayer camera of a camera file sends its mosaic at the file's depth.
  const bool keepDepth = fromFile && channels == 3 && params.RawPixelInfo.BayerPattern != 0;
  if (!keepDepth) camera.BitDepth = uint32_t(channels * p.bits_per_channel);
  NUVGRB_RawPixelInfo& info = params.RawPixelInfo;
  if (channels == 1) info.BayerPattern = info.BayerStart = 0;
  info.RedOffset = info.GreenOffset = info.BlueOffset = 0;
  info.RedGain = info.GreenGain = info.BlueGain = 1.0;
  // The library's images are at most 32767 pixels a side; a larger description
  // could never be handed over, and its unpacked frame would not fit in memory.
  if (camera.Width > kMaxImageSide || camera.Height > kMaxImageSide) return fail(kErrImageMemory);

  status = Reprepare(d, d->port, camera);
  if (status != HACQ_OK) return fail(status);
  d->pixelInfo = info;

  std::snprintf(d->name, sizeof d->name, "%s", "TessaviewEx capture card");
  d->grabs = d->failedGrabs = 0;
  record->channels = channels;
  record->bits = p.bits_per_channel;
  instance->num_channels = channels;
  d->holders[d->openCount++] = instance;
  return HACQ_OK;
}

HacqInstance* OpenRequest(HacqProc, HacqInstance* instance) {
  if (instance == nullptr) return nullptr;
  int slot = -1;
  const int64_t port = instance->params.port;
  if (port == 0 || port == 1) {
    slot = int(port);
  } else if (port == -1) {
    for (int i = 0; i < kSlots && slot < 0; ++i)
      if (g_records[i].device == nullptr) slot = i;
  }
  if (slot < 0) return nullptr;
  instance->private_data = &g_records[slot];
  return instance;
}

// Takes the instance off the device it holds, wherever OpenRequest points it
// now; the last holder's leaving frees the device and so the port's DMA.
void ReleaseShare(HacqProc proc, const HacqInstance* instance) {
  for (InterfaceRecord& r : g_records) {
    DeviceData* d = r.device;
    if (!Holds(d, instance)) continue;
    HacqInstance** last = std::remove(d->holders, d->holders + d->openCount, instance);
    *last = nullptr;
    --d->openCount;
    if (d->openCount == 0) FreeDevice(proc, &r);
  }
}

HacqStatus OpenOperation(HacqProc proc, HacqInstance* instance) {
  // An instance opened again first gives up what it held, as its Close would:
  // one instance is one share, however often it opens.
  ReleaseShare(proc, instance);
  const HacqStatus status = Open(proc, instance);
  // An instance whose Open failed holds no share of the slot.
  if (status != HACQ_OK && instance != nullptr) instance->private_data = nullptr;
  return status;
}

HacqStatus Close(HacqProc proc, HacqInstance* instance) {
  if (instance == nullptr) return HACQ_OK;
  ReleaseShare(proc, instance);
  instance->private_data = nullptr;
  return HACQ_OK;
}

// ---- Grab ----

// Snaps one frame and unpacks it into *image (rows `stride` bytes apart).
HacqStatus SnapAndUnpack(DeviceData* d, int64_t channels, uint8_t** image, uint64_t* stride) {
  uint32_t frameSize = 0;
  NUVGRB_SnapEx(d->card, d->port, nullptr, 0, 0, 0, nullptr, &frameSize);
  if (frameSize == 0) return kErrPrepare;
  void* frame = VirtualAlloc(nullptr, frameSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (frame == nullptr) return kErrImageMemory;
  struct FrameGuard {
    void* p;
    ~FrameGuard() { VirtualFree(p, 0, MEM_RELEASE); }
  } guard{frame};
  if (NUVGRB_SnapEx(d->card, d->port, frame, frameSize, 0, 0, nullptr, nullptr) != NUVGRB_OK)
    return kErrPrepare;
  // The unpacker trusts the description: a frame shorter than it describes is one
  // the port was not prepared for, and would be read past its end.
  const uint64_t rawBytes = RawFrameBytes(d->pixelInfo);
  if (rawBytes == 0 || rawBytes > frameSize) return kErrPrepare;

  // Colour images are byte images: their samples are unpacked to 8 bits whatever
  // the camera's depth; grey keeps samples above 8 bits as 16-bit values.
  const NUVGRB_UnpackFlags mode = channels == 3 ? 0 : NUVGRB_UNPACK_FULL_DEPTH;
  const NUVGRB_CameraDataEx& camera = d->pixelInfo.cameraData;
  *stride = 0;
  int32_t bitsPerPixel = 0;
  NUVGRB_UnpackRawPixelsEx(&d->pixelInfo, frame, nullptr, stride, mode, &bitsPerPixel);
  const uint64_t sampleBytes = bitsPerPixel > 8 && channels == 1 ? 2 : 1;
  const uint64_t rowBytes = uint64_t(camera.Width) * sampleBytes * uint64_t(channels);
  // A row holds at most four bytes of a pixel (colour, three), so a stride past
  // that is no stride of this description.
  if (camera.Width > kMaxImageSide || camera.Height > kMaxImageSide || rowBytes == 0 ||
      *stride < rowBytes || *stride > uint64_t(camera.Width) * 4 + 4)
    return kErrImageMemory;
  const uint64_t size = uint64_t(camera.Height) * *stride;
  *image = static_cast<uint8_t*>(std::malloc(size_t(size)));
  if (*image == nullptr) return kErrImageMemory;
  if (NUVGRB_UnpackRawPixelsEx(&d->pixelInfo, frame, *image, stride, mode, nullptr) != NUVGRB_OK) {
    std::free(*image);
    *image = nullptr;
    return kErrImageMemory;
  }
  return HACQ_OK;
}

// Creates the instance's images and fills them from the unpacked image.
HacqStatus MakeImages(HacqProc proc, const InterfaceRecord& record, const DeviceData& d,
                      const uint8_t* unpacked, uint64_t stride, HacqImage** images) {
  const NUVGRB_CameraDataEx& camera = d.pixelInfo.cameraData;
  const int32_t width = int32_t(camera.Width), height = int32_t(camera.Height);
  const bool wide = record.bits > 8;
  const int32_t kind = wide ? HACQ_IMAGE_UINT2 : HACQ_IMAGE_BYTE;
  for (int64_t c = 0; c < record.channels; ++c) {
    const HacqStatus status = HCALL(HNewImage(proc, &images[c], kind, width, height));
    if (status != HACQ_OK) return status;
  }
  const size_t rowBytes = size_t(width) * (wide ? 2 : 1);
  if (record.channels == 1) {
    auto* out = static_cast<uint8_t*>(images[0]->data);
    for (int32_t y = 0; y < height; ++y)
      std::memcpy(out + size_t(y) * rowBytes, unpacked + size_t(y) * stride, rowBytes);
    if (wide) images[0]->bits = int32_t(record.bits);
    return HACQ_OK;
  }
  // Blue, green, red in; red, green, blue out.
  auto* red = static_cast<uint8_t*>(images[0]->data);
  auto* green = static_cast<uint8_t*>(images[1]->data);
  auto* blue = static_cast<uint8_t*>(images[2]->data);
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* in = unpacked + size_t(y) * stride;
    const size_t row = size_t(y) * size_t(width);
    for (int32_t x = 0; x < width; ++x) {
      blue[row + x] = in[3 * x];
      green[row + x] = in[3 * x + 1];
      red[row + x] = in[3 * x + 2];
    }
  }
  return HACQ_OK;
}

HacqStatus GrabImg(HacqProc proc, HacqInstance* instance, int* readBuffer, HacqImage** images) {
  InterfaceRecord* record = RecordOf(instance);
  DeviceData* d = OpenDeviceOf(instance);
  if (d == nullptr) return kErrOpen;
  uint8_t* unpacked = nullptr;
  uint64_t stride = 0;
  HacqStatus status = SnapAndUnpack(d, record->channels, &unpacked, &stride);
  if (status != HACQ_OK) {
    ++d->failedGrabs;
    return status;
  }
  struct ImageGuard {
    uint8_t* p;
    ~ImageGuard() { std::free(p); }
  } guard{unpacked};

  *readBuffer = record->readBuffer = 0;
  for (int32_t i = 0; g_class != nullptr && i < g_class->num_instances; ++i) {
    HacqInstance* other = g_class->instances[i];
    const InterfaceRecord* r = RecordOf(other);
    if (r != nullptr && r->device == d) other->busy = 0;
  }
  if (instance->time_stamp_wanted) {
    record->timeStamp = GetTickCount();
    record->timeStampPending = true;
  }

  int64_t saved = 0;
  status = HCALL(HAccessGlVar(proc, kGlobalVariable, GV_READ_INFO, &saved, (double)0, (char*)NULL,
                              (Hkey)NULL, 0));
  if (status != HACQ_OK) return status;
  status = HCALL(HAccessGlVar(proc, kGlobalVariable, GV_WRITE_INFO, (int64_t*)NULL, (double)0,
                              (char*)NULL, (Hkey)NULL, 0));
  if (status == HACQ_OK) status = MakeImages(proc, *record, *d, unpacked, stride, images);
  // Written back also when creating an image failed; that failure is the answer.
  const HacqStatus restored = HCALL(HAccessGlVar(proc, kGlobalVariable, GV_WRITE_INFO, &saved,
                                                 (double)0, (char*)NULL, (Hkey)NULL, 0));
  if (status == HACQ_OK) status = restored;
  if (status != HACQ_OK) return status;
  ++d->grabs;
  instance->busy = 0;
  return HACQ_OK;
}

HacqStatus Grab(HacqProc proc, HacqInstance* instance, HacqImage** images, int32_t* num_images) {
  if (images == nullptr || num_images == nullptr) return kErrImageMemory;
  *num_images = 0;
  int readBuffer = 0;
  const HacqStatus status = HCALL(GrabImg(proc, instance, &readBuffer, images));
  if (status != HACQ_OK) return status;
  *num_images = int32_t(RecordOf(instance)->channels);
  return HACQ_OK;
}

// ---- Info, SetParam, GetParam ----

HacqStatus Info(HacqProc proc, int32_t query, const char** text, HacqValue** values,
                int32_t* num_values) {
  if (text == nullptr || values == nullptr || num_values == nullptr) return kErrParam;
  *values = nullptr;
  *num_values = 0;
  switch (query) {
    case 2:
      *text = "Zentak Tessaview";
      return HACQ_OK;
    case 3:
      *text = "Default values (as used for open_framegrabber).";
      return HCALL(HFgGetDefaults(proc, g_class, values, num_values));
    case 4: {
      *text = "Additional parameters for this frame grabber.";
      constexpr int32_t count = sizeof kParameterNames / sizeof kParameterNames[0];
      void* memory = nullptr;
      const HacqStatus status = HALLOC(proc, count * sizeof(HacqValue), &memory);
      if (status != HACQ_OK) return status;
      auto* list = static_cast<HacqValue*>(memory);
      for (int32_t i = 0; i < count; ++i) {
        list[i].type = HACQ_VALUE_STRING;
        list[i].v.s = kParameterNames[i];
      }
      *values = list;
      *num_values = count;
      return HACQ_OK;
    }
    case 0:
    case 1:
    case 5:
    case 6:
      *text = "";
      return HACQ_OK;
    default:
      *text = "Unsupported query!";
      return HACQ_OK;
  }
}

// A parameter changes the port's preparation; a refusal keeps every value, the
// port and the image as they were.
HacqStatus SetParam(HacqProc, HacqInstance* instance, const char* name, const HacqValue* value,
                    int32_t num_values) {
  DeviceData* d = OpenDeviceOf(instance);
  if (d == nullptr) return kErrOpen;
  if (name == nullptr || value == nullptr || num_values < 1) return kErrParam;
  int64_t v = 0;
  if (value->type == HACQ_VALUE_INT)
    v = value->v.l;
  else if (value->type == HACQ_VALUE_DOUBLE)
    v = int64_t(value->v.d);
  else
    return kErrParam;
  NUVGRB_CameraDataEx camera = d->pixelInfo.cameraData;
  BYTE port = d->port;
  bool known = false;
  for (const FlagName& f : kFlags) {
    if (strcmp(name, f.name) != 0) continue;
    camera.*f.field = v == 1 ? 1 : 0;
    known = true;
  }
  if (strcmp(name, "Channel") == 0) {
    known = true;
    if (v == 0 || v == 1) port = BYTE(v);
  } else if (strcmp(name, "TapOrder") == 0) {
    known = true;
    if (v >= 1 && v <= NUVGRB_PREDEFINED_TAP_CONFIGS)
      NUVGRB_GetPredefinedTapConfig(uint32_t(v), &camera.TapConfig);
  }
  if (!known) return kErrParam;
  return Reprepare(d, port, camera);
}

HacqStatus GetParam(HacqProc, HacqInstance* instance, const char* name, HacqValue* value,
                    int32_t* num_values) {
  if (name == nullptr || value == nullptr || num_values == nullptr) return kErrParam;
  *num_values = 1;
  InterfaceRecord* record = RecordOf(instance);
  if (record == nullptr) return kErrOpen;
  auto text = [&](const char* s) {
    value->type = HACQ_VALUE_STRING;
    value->v.s = s;
    return HACQ_OK;
  };
  auto number = [&](uint32_t n) {
    std::snprintf(record->text, sizeof record->text, "%d", int(n));
    return text(record->text);
  };
  if (strcasecmp(name, "volatile") == 0) return text(record->isVolatile ? "enable" : "disable");
  if (strcasecmp(name, "revision") == 0) return text("2.x");
  if (strcasecmp(name, "grab_timeout") == 0) {
    value->type = HACQ_VALUE_INT;
    value->v.l = record->grabTimeout;
    return HACQ_OK;
  }
  if (strcasecmp(name, "trigger_signal") == 0)
    return text(record->triggerSignal == 0   ? "rising"
                : record->triggerSignal == 1 ? "falling"
                                             : "unknown");
  const DeviceData* d = OpenDeviceOf(instance);
  if (d == nullptr) return kErrParam;
  const NUVGRB_CameraDataEx& camera = d->pixelInfo.cameraData;
  for (const FlagName& f : kFlags)
    if (strcasecmp(name, f.name) == 0) return number(camera.*f.field);
  if (strcasecmp(name, "TapOrder") == 0)
    return number(NUVGRB_IsTapConfigPredefined(&camera.TapConfig));
  return kErrParam;
}

HacqStatus NotSupported(HacqProc, HacqInstance*) {
  return kErrNotSupported;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) HacqStatus FGInit(HacqProc, HacqClass* fg_class) {
  if (fg_class == nullptr) return kErrParam;
  std::memset(g_records, 0, sizeof g_records);
  for (int i = 0; i < kSlots; ++i) g_records[i].index = i;
  fg_class->settings[0] = 3;
  fg_class->settings[1] = 1;
  fg_class->settings[2] = 0;
  fg_class->max_instances = kSlots;
  fg_class->OpenRequest = OpenRequest;
  fg_class->Open = OpenOperation;
  fg_class->Close = Close;
  fg_class->Grab = Grab;
  fg_class->Info = Info;
  fg_class->SetParam = SetParam;
  fg_class->GetParam = GetParam;
  for (HacqOperation& op : fg_class->other) op = NotSupported;
  HacqOpenParams& d = fg_class->defaults;
  d = HacqOpenParams{};
  d.field = 2;
  d.bits_per_channel = 8;
  d.color_space = "gray";
  d.gain = 1.0;
  d.external_trigger = 0;
  d.camera_type = "auto";
  d.device = "0";
  d.port = 0;
  d.line_in = 0;
  g_class = fg_class;
  return HACQ_OK;
}
