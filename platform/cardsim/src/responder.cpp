/*
 * Answers the bytes a host sends to a simulated camera over its serial line. Receive gathers bytes
 * into a line until a carriage return, Command then runs it and returns a reply, and register
 * writes act directly on the caller's CameraSettings. Register numbers from 0x10 up are plain
 * storage.
 */
#include "cardsim/responder.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace tv::cardsim {
namespace {

constexpr uint16_t kCameraId = 0x7E57;
constexpr uint32_t kMaxCommandLine = 64;

// Takes one to four characters of hex up to max; a missing operand arrives here empty and is
// refused. Callers cap registers at 0xFF, which bounds the index into scratch_.
bool Hex(const std::string& s, uint32_t max, uint32_t* v) {
  if (s.empty() || s.size() > 4) return false;
  char* end = nullptr;
  const unsigned long x = std::strtoul(s.c_str(), &end, 16);
  if (*end != '\0' || x > max) return false;
  *v = static_cast<uint32_t>(x);
  return true;
}

}  // namespace

std::string SerialResponder::Receive(CameraSettings& cam, uint8_t byte, bool* triggerChanged) {
  switch (cam.serial) {
    case SerialMode::kOff:
      return {};
    case SerialMode::kEcho:
      return std::string(1, static_cast<char>(byte));
    case SerialMode::kCommands:
      break;
  }
  // A line feed after the carriage return must not count towards the next line's length.
  if (byte == '\n') return {};
  if (byte != '\r') {
    // A line over 64 bytes is answered with ERR as a whole, not run in a cut-off form.
    if (line_.size() >= kMaxCommandLine)
      lineOverflow_ = true;
    else
      line_.push_back(static_cast<char>(byte));
    return {};
  }
  const std::string answer = lineOverflow_ ? "ERR" : Command(cam, line_, triggerChanged);
  ClearLine();
  return answer + "\r\n";
}

void SerialResponder::ClearLine() {
  line_.clear();
  lineOverflow_ = false;
}

std::string SerialResponder::Command(CameraSettings& cam, const std::string& line,
                                     bool* triggerChanged) {
  std::istringstream in(line);
  std::string op;
  in >> op;
  std::string a, b, extra;
  if (op == "i") return cam.model;
  if (op == "r") {
    uint32_t reg = 0;
    in >> a >> extra;
    if (!Hex(a, 0xFF, &reg) || !extra.empty()) return "ERR";
    char text[8];
    std::snprintf(text, sizeof text, "%04X", Register(cam, reg));
    return text;
  }
  if (op == "w") {
    uint32_t reg = 0, value = 0;
    in >> a >> b >> extra;
    if (!Hex(a, 0xFF, &reg) || !Hex(b, 0xFFFF, &value) || !extra.empty()) return "ERR";
    return WriteRegister(cam, reg, value, triggerChanged) ? "OK" : "ERR";
  }
  return "ERR";
}

uint16_t SerialResponder::Register(const CameraSettings& cam, uint32_t reg) const {
  switch (reg) {
    case 0x00:
      return kCameraId;
    case 0x01:
      return static_cast<uint16_t>(cam.width);
    case 0x02:
      return static_cast<uint16_t>(cam.height);
    case 0x03:
      return static_cast<uint16_t>(cam.bitDepth);
    case 0x04:
      return static_cast<uint16_t>(cam.fps);
    case 0x05:
      return static_cast<uint16_t>(cam.trigger);
    default:
      return reg >= 0x10 ? scratch_[reg] : 0;
  }
}

// False becomes ERR. For example "w 4 1E" sets the rate to 30, while a rate of 0, a trigger above
// 4 or a write to another number below 0x10 changes nothing.
bool SerialResponder::WriteRegister(CameraSettings& cam, uint32_t reg, uint32_t value,
                                    bool* triggerChanged) {
  if (reg == 0x04) {
    if (value == 0) return false;
    cam.fps = value;
    return true;
  }
  if (reg == 0x05) {
    if (value > 4) return false;
    cam.trigger = static_cast<int>(value);
    *triggerChanged = true;
    return true;
  }
  if (reg < 0x10) return false;
  scratch_[reg] = static_cast<uint16_t>(value);
  return true;
}

}  // namespace tv::cardsim
