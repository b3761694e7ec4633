// The camera's side of a port's serial line: the responder that echoes, stays
// silent or answers the text command set (cardsim/camera.h), and the camera
// registers those commands read and write. Thread-bound: the card calls it with its
// lock held.
#pragma once

#include <cstdint>
#include <string>

#include "cardsim/camera.h"

namespace tv::cardsim {

class SerialResponder {
 public:
  // A byte reached the camera: the text the camera sends back ("" for none).
  // `triggerChanged` is set when a command switched the camera's trigger mode.
  std::string Receive(CameraSettings& cam, uint8_t byte, bool* triggerChanged);
  // Drops a half-received command line (the cable was pulled, the mode changed).
  void ClearLine();

 private:
  std::string Command(CameraSettings& cam, const std::string& line, bool* triggerChanged);
  uint16_t Register(const CameraSettings& cam, uint32_t reg) const;
  bool WriteRegister(CameraSettings& cam, uint32_t reg, uint32_t value, bool* triggerChanged);

  std::string line_;
  bool lineOverflow_ = false;
  uint16_t scratch_[256] = {};  // registers 10-FF
};

}  // namespace tv::cardsim
