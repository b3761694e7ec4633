/*
 * Grabs raw frames from one port of the card, unpacks them and hands them to the image-acquisition
 * engine. The constructor fills info_ from a listed format or a camera file, publishes it as
 * device properties, then registers listeners whose changes come back through ApplyProperty.
 * startCapture takes DMA access, prepares the port with a copy of the camera data and starts the
 * grab; stopCapture stops the grab and gives the access back. Frames enter at GrabCallback and
 * pass through OnFrame to SendFrame under section_, which also keeps property changes out of info_
 * while a frame is handled.
 */
#include "TessaviewAdaptor.h"

#include <windows.h>

#include <cstring>
#include <utility>

#include "NUVGRB_configfile.h"
#include "NUVGRB_unpack.h"

namespace {

// BitDepth list values 1 to 6 and the depths they stand for.
constexpr DWORD kDepths[] = {8, 10, 12, 14, 16, 24};

// bytesPerPixel is the size of an unpacked pixel, and mode holds the flags passed to the unpacker.
// known is false for a bit depth outside the list, which SendFrame reports.
struct FrameFormat {
  uint32_t type;
  uint32_t bytesPerPixel;
  NUVGRB_UnpackFlags mode;
  bool known;
};

// How a frame of this camera is unpacked and handed over. A Bayer camera's frames
// are colour: 8 bits per channel, as RGB24.
FrameFormat FormatOf(const NUVGRB_RawPixelInfo& info) {
  // Tested before the bit depth, so a Bayer camera with 12 bits gives RGB24 at 3 bytes per pixel,
  // not Mono12 at 2.
  if (info.BayerPattern != 0) return {imaqkit::kFrameRgb24, 3, 0, true};
  switch (info.cameraData.BitDepth) {
    case 8:
      return {imaqkit::kFrameMono8, 1, 0, true};
    case 10:
      return {imaqkit::kFrameMono10, 2, NUVGRB_UNPACK_FULL_DEPTH, true};
    case 12:
      return {imaqkit::kFrameMono12, 2, NUVGRB_UNPACK_FULL_DEPTH, true};
    case 14:
      return {imaqkit::kFrameMono14, 2, NUVGRB_UNPACK_FULL_DEPTH, true};
    case 16:
      return {imaqkit::kFrameMono16, 2, NUVGRB_UNPACK_FULL_DEPTH, true};
    case 24:
      return {imaqkit::kFrameRgb24, 3, 0, true};
    default:
      return {imaqkit::kFrameMono8, 1, 0, false};
  }
}

class TessaviewPropListener : public imaqkit::IPropPostSetListener {
 public:
  explicit TessaviewPropListener(TessaviewAdaptor* adaptor) : adaptor_(adaptor) {}
  void notify(imaqkit::IPropInfo* prop, const void* newValue) override {
    // The value is read through an int pointer below, so a property with another storage type has
    // to stop here.
    if (!prop || !newValue || prop->storage() != imaqkit::PropStorage::kInt) return;
    last_ = *static_cast<const int*>(newValue);
    adaptor_->ApplyProperty(prop->name(), last_);
  }

 private:
  TessaviewAdaptor* adaptor_;
  int last_ = 0;
};

class TessaviewSourceListener : public imaqkit::IPropPostSetListener {
 public:
  explicit TessaviewSourceListener(TessaviewAdaptor* adaptor) : adaptor_(adaptor) {}
  void notify(imaqkit::IPropInfo* prop, const void* newValue) override {
    if (!prop || !newValue || prop->storage() != imaqkit::PropStorage::kString) return;
    last_ = static_cast<const char*>(newValue);
    adaptor_->SourceChanged();
  }

 private:
  TessaviewAdaptor* adaptor_;
  std::string last_;
};

}  // namespace

TessaviewAdaptorData::~TessaviewAdaptorData() {
  // Each record holds the handle from its own NUVGRB_Init call in getAvailHW, so closing one
  // device's handle here is not a second close of the other's. A null handle is skipped.
  if (card_) NUVGRB_Done(card_);
}

TessaviewAdaptor::TessaviewAdaptor(imaqkit::IEngine* engine, const imaqkit::IDeviceInfo* device,
                                   const char* formatName)
    : imaqkit::IAdaptor(engine),
      manager_(imaqkit::createAdaptorManager(this, engine)),
      section_(imaqkit::createCriticalSection()),
      format_(formatName ? formatName : ""),
      sourceProperties_(engine->objectProperties()),
      device_(device) {
  // A name the device does not list is taken as the path of a camera file in the else branch.
  imaqkit::IDeviceFormat* format = device->findFormat(format_.c_str());
  if (auto* f = format ? static_cast<TessaviewFormat*>(format->adaptorData()) : nullptr) {
    info_ = f->info;
    maxWidth_ = f->maxWidth;
    maxHeight_ = f->maxHeight;
    bands_ = f->bands;
  } else {
    NUVGRB_CameraParamsA params;
    std::memset(&params, 0, sizeof(params));
    // The loader fills its defaults even when it fails: a file that could not be
    // read, or that is no camera file, must leave no camera behind, so the start
    // fails instead of grabbing the default camera.
    if (NUVGRB_LoadConfigA(format_.c_str(), &params) != NUVGRB_OK) {
      // Told at the start, as every camera the card refuses.
    } else if (!NUVGRB_ConfigDescribesCamera(format_.c_str())) {
      imaqkit::adaptorError(nullptr, "openDevice",
                            "Error: the file is no camera file (it gives no camera size)");
    } else {
      info_ = params.RawPixelInfo;
    }
    // The camera file carries no lookup table; nothing may point outside it.
    info_.LutLevels = info_.LutValues = nullptr;
  }
  // Done before the listeners are registered, so these writes do not come back through
  // ApplyProperty as changes.
  WriteProperties();
  sourceProperties_->addListener("SelectedSourceName", new TessaviewSourceListener(this));
  engine->deviceProperties()->addListenerToAll(new TessaviewPropListener(this));
}

TessaviewAdaptor::~TessaviewAdaptor() {
  manager_->close();
  // The engine may have ended its acquisition without telling the adaptor.
  if (capturing_ || dmaHeld_) stopCapture();
  // stopCapture above still enters the section, so it can be deleted only after that call.
  delete section_;
  delete manager_;
}

TessaviewAdaptorData* TessaviewAdaptor::Data() const {
  return static_cast<TessaviewAdaptorData*>(device_->adaptorData());
}

void TessaviewAdaptor::WriteProperties() {
  imaqkit::IPropContainer* props = engine()->deviceProperties();
  const NUVGRB_CameraDataEx& cd = info_.cameraData;
  char address[32];
  _snprintf_s(address, sizeof(address), _TRUNCATE, "0x%p", static_cast<void*>(this));
  props->setPropValue("Adaptor", address);
  for (int i = 0; i < 6; ++i) {
    // List values count from 1: a depth of 12 is kDepths[2] and is written as 3. A depth outside
    // the table matches no entry and leaves the property as it was.
    if (cd.BitDepth == kDepths[i]) props->setPropValue("BitDepth", i + 1);
  }
  // A result of 0 becomes 1, the list's "Custom", and configuration 3 becomes 4. ApplyProperty
  // takes the one off again.
  props->setPropValue("TapConfig", int(NUVGRB_IsTapConfigPredefined(&cd.TapConfig)) + 1);
  props->setPropValue("Width", int(cd.Width));
  props->setPropValue("Height", int(cd.Height));
  props->setPropValue("HeightPreValid", int(cd.HeightPreValid));
  props->setPropValue("HeightPostValid", int(cd.HeightPostValid));
  props->setPropValue("WidthPreValid", int(cd.WidthPreValid));
  props->setPropValue("WidthPostValid", int(cd.WidthPostValid));
  // The signal flags are lists with 1 for False and 2 for True, so a stored 0 is written as 1 and
  // a stored 1 as 2.
  props->setPropValue("IgnoreDVAL", int(cd.IgnoreDVAL) + 1);
  props->setPropValue("InvertDVAL", int(cd.InvertDVAL) + 1);
  props->setPropValue("InvertLVAL", int(cd.InvertLVAL) + 1);
  props->setPropValue("InvertFVAL", int(cd.InvertFVAL) + 1);
  if (TessaviewAdaptorData* data = Data()) props->setPropValue("Port", int(data->port()) + 1);
}

uint32_t TessaviewAdaptor::frameType() const {
  // The type is worked out anew from info_ at each call, so it follows a BitDepth change: after
  // list value 3 (12 bits) a mono camera reports kFrameMono12.
  auto lock = imaqkit::createAutoCriticalSection(section_, true);
  return FormatOf(info_).type;
}

bool TessaviewAdaptor::openDevice() {
  if (manager_->isOpen()) return true;
  TessaviewAdaptorData* data = Data();
  // The card was already opened when the device was listed, so opening only checks that the record
  // has a handle.
  if (data && data->card()) return true;
  manager_->close();
  imaqkit::adaptorError(nullptr, "openDevice", "Error: Device not init");
  return false;
}

bool TessaviewAdaptor::startCapture() {
  if (!manager_->isOpen()) return false;
  TessaviewAdaptorData* data = Data();
  const hNUVGRB card = data ? data->card() : nullptr;
  const uint8_t port = data ? uint8_t(data->port()) : 0;
  if (NUVGRB_GetDMAAccessEx(card, port) != NUVGRB_OK) {
    manager_->close();
    imaqkit::adaptorError(nullptr, "openDevice", "Error: Bad port");
    return false;
  }
  // From here on the access must be given back: by the failure paths below, or by stopCapture,
  // which tests this flag.
  dmaHeld_ = true;
  NUVGRB_CameraDataEx camera;
  {
    // Copies the camera data under the lock, so the SDK call below sees one consistent set of
    // values without running inside the section.
    auto lock = imaqkit::createAutoCriticalSection(section_, true);
    camera = info_.cameraData;
  }
  if (NUVGRB_PrepareEx(card, port, &camera) != NUVGRB_OK) {
    NUVGRB_ReleaseDMAAccessEx(card, port);
    dmaHeld_ = false;
    manager_->close();
    imaqkit::adaptorError(nullptr, "openDevice", "Error: H_ERR_DNA");
    return false;
  }
  // Set before the grab starts, so its first frames are not dropped.
  capturing_ = true;
  if (NUVGRB_StartGrabEx(card, port, 0, &TessaviewAdaptor::GrabCallback, this) != NUVGRB_OK) {
    capturing_ = false;
    NUVGRB_ReleaseDMAAccessEx(card, port);
    dmaHeld_ = false;
    return false;
  }
  return true;
}

// Decided by the adaptor's own flag, not by the engine's state: the engine also
// stops an acquisition it has already marked complete.
bool TessaviewAdaptor::stopCapture() {
  // Cleared before the grab is stopped, so frames that arrive meanwhile are dropped in OnFrame.
  // The exchange also makes a second call skip the card when no access is held.
  const bool wasCapturing = capturing_.exchange(false);
  if (wasCapturing || dmaHeld_) {
    TessaviewAdaptorData* data = Data();
    const hNUVGRB card = data ? data->card() : nullptr;
    const uint8_t port = data ? uint8_t(data->port()) : 0;
    // Called without section_, because OnFrame may be holding it or waiting for it on the grab
    // thread. The grab ends before its DMA access is released.
    NUVGRB_StopGrabEx(card, port);
    if (dmaHeld_) NUVGRB_ReleaseDMAAccessEx(card, port);
    dmaHeld_ = false;
  }
  // A frame being handled finishes before stop returns; later ones see the flag.
  imaqkit::createAutoCriticalSection(section_, true);
  return true;
}

void TessaviewAdaptor::GrabCallback(void* userData, NUVGRB_FrameInfo* frame) {
  if (userData && frame) static_cast<TessaviewAdaptor*>(userData)->OnFrame(frame);
}

void TessaviewAdaptor::OnFrame(const NUVGRB_FrameInfo* frame) {
  auto lock = imaqkit::createAutoCriticalSection(section_, true);
  // Tested inside the section: once stopCapture has cleared the flag and passed through the
  // section, no later frame gets beyond this line.
  if (!manager_->isAcquisitionNotComplete() || !capturing_) return;
  if (manager_->isSendFrame()) SendFrame(frame);
  // Counts frames the manager did not want sent, and those SendFrame gave up on, as well as the
  // delivered ones.
  manager_->incrementFrameCount();
}

void TessaviewAdaptor::SendFrame(const NUVGRB_FrameInfo* frame) {
  const FrameFormat f = FormatOf(info_);
  if (!f.known) imaqkit::adaptorError(nullptr, "acquireThread", "Error: Incorrect BitDepth");
  uint64_t stride = 0;
  int32_t bits = 0;
  // This first call has no destination; it only asks for the row stride that sizes the buffer.
  NUVGRB_UnpackRawPixelsEx(&info_, frame->Buffer, nullptr, &stride, f.mode, &bits);
  const uint64_t width = info_.cameraData.Width;
  const uint64_t height = info_.cameraData.Height;
  const uint64_t size = height * stride;
  // stride starts at 0, so a query that set nothing ends here, as does a height of 0, before any
  // memory is requested.
  if (size == 0 || stride > (uint64_t(1) << 32)) {
    imaqkit::adaptorError(nullptr, "acquireThread", "Error: acquireThread H_ERR_MEM");
    return;
  }
  // The SDK trusts the description; a buffer shorter than it would be read past.
  const uint64_t rawBytes = RawFrameBytes(info_);
  if (frame->Buffer == nullptr || rawBytes == 0 || rawBytes > frame->BufferSize) {
    imaqkit::adaptorError(nullptr, "acquireThread", "Error: acquireThread H_ERR_SIZE");
    return;
  }
  void* image = VirtualAlloc(nullptr, SIZE_T(size), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (!image) {
    imaqkit::adaptorError(nullptr, "acquireThread", "Error: acquireThread H_ERR_MEM");
    return;
  }
  // Rows are asked for without padding: 1280 pixels take 2560 bytes at Mono12 and 3840 as RGB24.
  // The swap loop below relies on this, as it steps through width * height pixels without regard
  // to row ends.
  uint64_t rowBytes = f.bytesPerPixel * width;
  if (NUVGRB_UnpackRawPixelsEx(&info_, frame->Buffer, image, &rowBytes, f.mode, nullptr) ==
      NUVGRB_OK) {
    if (f.type == imaqkit::kFrameRgb24) {
      // The unpacker writes blue, green, red; the frame type is red, green, blue.
      auto* p = static_cast<uint8_t*>(image);
      // Swaps the outer bytes of each pixel and leaves green in place: 10, 20, 30 becomes 30, 20,
      // 10.
      for (uint64_t i = 0; i < width * height; ++i) std::swap(p[3 * i], p[3 * i + 2]);
    }
    imaqkit::IAdaptorFrame* out = manager_->makeFrame(f.type, uint32_t(width), uint32_t(height));
    if (out) {
      out->setImage(image, uint32_t(width), uint32_t(height), 0, 0);
      out->setTime(imaqkit::getCurrentTime());
      manager_->receiveFrame(out);
    } else {
      imaqkit::adaptorError(nullptr, "acquireThread", "Error: acquireThread H_ERR_MEM");
    }
  }
  // Reached whether or not the unpacking and makeFrame succeeded, and after receiveFrame has
  // returned, so the buffer lives through the hand-over.
  VirtualFree(image, 0, MEM_RELEASE);
}

void TessaviewAdaptor::ApplyProperty(const std::string& name, int value) {
  const bool wasRunning = manager_->isAcquisitionActive();
  // The card gets the camera data in startCapture, so a running acquisition has to stop and start
  // again to use a new value. Both calls are made outside the section.
  if (wasRunning) manager_->stop();
  {
    auto lock = imaqkit::createAutoCriticalSection(section_, true);
    NUVGRB_CameraDataEx& cd = info_.cameraData;
    const DWORD v = DWORD(value);
    if (name == "Width") {
      cd.Width = v;
    } else if (name == "Height") {
      cd.Height = v;
    } else if (name == "HeightPreValid") {
      cd.HeightPreValid = v;
    } else if (name == "HeightPostValid") {
      cd.HeightPostValid = v;
    } else if (name == "WidthPreValid") {
      cd.WidthPreValid = v;
    } else if (name == "WidthPostValid") {
      cd.WidthPostValid = v;
    } else if (name == "IgnoreDVAL") {
      cd.IgnoreDVAL = v - 1;
    } else if (name == "InvertDVAL") {
      cd.InvertDVAL = v - 1;
    } else if (name == "InvertLVAL") {
      cd.InvertLVAL = v - 1;
    } else if (name == "InvertFVAL") {
      cd.InvertFVAL = v - 1;
    } else if (name == "BitDepth") {
      // The range test protects the table index: 1 gives 8 bits and 6 gives 24, while other values
      // leave the depth unchanged.
      if (value >= 1 && value <= 6) cd.BitDepth = kDepths[value - 1];
    } else if (name == "TapConfig") {
      if (value == 1) {
        // "Custom" is not a configuration the list can make.
        engine()->deviceProperties()->setPropValue("TapConfig", 2);
      } else {
        // List value 2 is predefined configuration 1, and 15 is configuration 14.
        NUVGRB_GetPredefinedTapConfig(DWORD(value - 1), &cd.TapConfig);
      }
    }
  }
  if (wasRunning) manager_->restart();
}

void TessaviewAdaptor::SourceChanged() {
  // An idle object needs nothing here; only a running acquisition is restarted.
  if (manager_->isOpen() && manager_->isAcquisitionActive()) {
    manager_->stop();
    manager_->restart();
  }
}
