// The image-acquisition adaptor of the Tessaview Express card: the two ports of
// the first card as devices 1 and 2, a format or a camera file per object, the
// camera geometry and signals as device properties, frames grabbed with the SDK's
// per-port grab and unpacked into kit frames.
//
// Maximum width, height and band count are those of the chosen format, and 640,
// 480 and 1 for an object made with a camera file, whatever the camera file says:
// hosts size their previews by them, and the frames carry their own size.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>

#include "imaqkit/imaqkit.h"
#include "nuvgrb/NUVGRB.h"

// Per device: the card handle (closed with the record) and the port.
// Thread-safety: thread-bound (made by getAvailHW, read by the adaptor).
class TessaviewAdaptorData : public imaqkit::IMAQInterface {
 public:
  TessaviewAdaptorData(hNUVGRB card, DWORD port) : card_(card), port_(port) {}
  ~TessaviewAdaptorData() override;
  hNUVGRB card() const { return card_; }
  DWORD port() const { return port_; }

 private:
  hNUVGRB card_;
  DWORD port_;
};

// Per device format: the camera it describes and the object's maximum size.
// Thread-safety: reentrant (a value after construction).
class TessaviewFormat : public imaqkit::IMAQInterface {
 public:
  TessaviewFormat(const NUVGRB_RawPixelInfo& info, int maxHeight, int maxWidth, int bands)
      : info(info), maxHeight(maxHeight), maxWidth(maxWidth), bands(bands) {}
  NUVGRB_RawPixelInfo info;
  int maxHeight;
  int maxWidth;
  int bands;
};

// Thread-safety: the control operations come from the host's control thread, one
// at a time; OnFrame runs on the SDK's grab thread. The raw-pixel description is
// read and written under section_, which OnFrame holds for a whole frame;
// capturing_ is atomic.
class TessaviewAdaptor : public imaqkit::IAdaptor {
 public:
  TessaviewAdaptor(imaqkit::IEngine* engine, const imaqkit::IDeviceInfo* device,
                   const char* formatName);
  ~TessaviewAdaptor() override;

  int maxWidth() const override { return maxWidth_; }
  int maxHeight() const override { return maxHeight_; }
  uint32_t frameType() const override;
  int numberOfBands() const override { return bands_; }
  const char* driverDescription() const override { return "Tessaview_Driver"; }
  const char* driverVersion() const override { return "1.0.0"; }
  bool openDevice() override;
  bool closeDevice() override { return true; }
  bool startCapture() override;
  bool stopCapture() override;

  static void GrabCallback(void* userData, NUVGRB_FrameInfo* frame);
  void OnFrame(const NUVGRB_FrameInfo* frame);

  // Property listener: a device property changed to `value`.
  void ApplyProperty(const std::string& name, int value);
  // Source listener: the selected source changed.
  void SourceChanged();

 private:
  void SendFrame(const NUVGRB_FrameInfo* frame);
  void WriteProperties();
  TessaviewAdaptorData* Data() const;

  imaqkit::IAdaptorManager* manager_;
  imaqkit::ICriticalSection* section_;
  NUVGRB_RawPixelInfo info_{};  // section_
  std::atomic<bool> capturing_{false};
  bool dmaHeld_ = false;  // control thread only
  std::string format_;
  imaqkit::IPropContainer* sourceProperties_;
  const imaqkit::IDeviceInfo* device_;
  int maxWidth_ = 640;
  int maxHeight_ = 480;
  int bands_ = 1;
};
