// The camera set-up of the selected channel, as the main frame holds it, and the
// per-channel camera files. Thread-bound (the user-interface thread).
#pragma once

#include <cstdint>
#include <string>

#include "nuvgrb/NUVGRB.h"

namespace viewer {

struct CameraSetup {
  CameraSetup();

  // Reads a camera file into the set-up and the pixel description; the SDK's status.
  // A missing or bad file leaves the reader's defaults.
  uint32_t Load(const std::u16string& path, NUVGRB_RawPixelInfo* pixels);
  // Writes a camera file with the pixel description; the SDK's status.
  uint32_t Save(const std::u16string& path, const NUVGRB_RawPixelInfo& pixels) const;

  std::u16string manufacturer, model, description, alias;
  NUVGRB_CCStrobes strobes{};
  NUVGRB_PulseGenerator pulseGenerator;
  uint32_t baudRate = 9600;
};

// The pixel description before any camera file: 640 x 480, 8 bits, one tap.
NUVGRB_RawPixelInfo DefaultPixelInfo();

// "channel%d.cxf" of the port in the folder "Tessaview Express" of the local
// application-data folder (created when missing), else in the program's folder.
std::u16string ChannelFilePath(int port);
// The alias in a camera file, empty when there is none.
std::u16string ReadAlias(const std::u16string& path);

// 0 when the geometry can be applied; 254 when the valid width or height is 0 or a
// frame would not fit the 32-bit frame size the SDK hands out.
uint32_t CheckGeometry(const NUVGRB_CameraDataEx& camera);

}  // namespace viewer
