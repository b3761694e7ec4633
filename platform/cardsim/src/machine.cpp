/*
 * Turns the text of a machine file into settings for simulated cards and builds one device per
 * card. LoadMachine reads the file from the state directory, or takes DefaultMachine when it
 * cannot be opened; ParseMachine walks the lines, and the section last seen decides whether a key
 * goes to a card, to one of its two ports or to a CardBus card. Errors travel up as text, gaining
 * the line number in ParseMachine and the path in LoadMachine.
 */
#include "cardsim/machine.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "win32/dirs.h"

namespace tv::cardsim {
namespace {

// Strips the \r too, since LoadMachine opens the file in binary mode and CRLF line ends reach the
// parser. Blank text gives an empty string.
std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return {};
  const size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

CameraSettings Absent() {
  CameraSettings c;
  c.connected = false;
  return c;
}

bool ApplyCardSetting(CardSettings& card, const std::string& key, const std::string& value,
                      std::string* error) {
  char* end = nullptr;
  errno = 0;
  if (key == "budget") {
    const double v = std::strtod(value.c_str(), &end);
    // The negated comparison also turns away NaN, which strtod accepts and which would pass a
    // plain v <= 0.0 test.
    if (value.empty() || *end != '\0' || errno != 0 || !(v > 0.0) || v > 100000.0) {
      *error = "budget must be a positive number of MB/s";
      return false;
    }
    card.budgetMBps = v;
    return true;
  }
  // Base 0 lets the file use hex and octal, so 0x10 is 16 and 010 is 8.
  const unsigned long long v = std::strtoull(value.c_str(), &end, 0);
  // strtoull takes a minus sign and wraps the number, turning -1 into 2^64 - 1, so the sign is
  // refused by hand; errno catches overflow.
  const bool number = !value.empty() && value[0] != '-' && *end == '\0' && errno == 0;
  if (key == "device_id") {
    if (!number || (v != 1 && v != 2)) return *error = "device_id must be 1 or 2", false;
    card.deviceId = static_cast<uint16_t>(v);
  } else if (key == "fifo") {
    if (!number || v < 4096 || v > (1ull << 30))
      return *error = "fifo must be 4096 to 2^30 bytes", false;
    card.fifoBytes = static_cast<uint32_t>(v);
  } else if (key == "stepped") {
    if (!number || v > 1) return *error = "stepped must be 0 or 1", false;
    card.stepped = v == 1;
  } else if (key == "fpga_revision") {
    if (!number || v > 0xFFFFFFFFull) return *error = "fpga_revision must fit 32 bits", false;
    card.fpgaRevision = static_cast<uint32_t>(v);
  } else if (key == "image_id") {
    if (!number || v > 15) return *error = "image_id must be 0-15", false;
    card.imageId = static_cast<uint32_t>(v);
  } else {
    *error = "unknown card setting \"" + key + "\"";
    return false;
  }
  return true;
}

// Fills the last CardBus card. A key that is not one of the card's own goes on to its camera
// settings, so card and camera keys share the one section.
bool ApplyCardBusSetting(CardBusSettings& card, const std::string& key, const std::string& value,
                         std::string* error) {
  char* end = nullptr;
  errno = 0;
  if (key == "location") {
    if (value.size() > 255) return *error = "location must be at most 255 characters", false;
    card.location = value;
    return true;
  }
  if (key == "driver_version") {
    const unsigned long long ms = std::strtoull(value.c_str(), &end, 0);
    const bool okMs = !value.empty() && value[0] != '-' && *end == ',' && ms <= 0xFFFFFFFFull;
    // After a bad first word, rest points at an empty string so the second strtoull still has text
    // to read. An input of 0x10002,5 gives MS 65538 and LS 5.
    const char* rest = okMs ? end + 1 : "";
    const unsigned long long ls = std::strtoull(rest, &end, 0);
    if (!okMs || *rest == '\0' || *rest == '-' || *end != '\0' || errno != 0 || ls > 0xFFFFFFFFull)
      return *error = "driver_version must be two 32-bit words MS,LS", false;
    card.driverVersionMS = static_cast<uint32_t>(ms);
    card.driverVersionLS = static_cast<uint32_t>(ls);
    return true;
  }
  const unsigned long long v = std::strtoull(value.c_str(), &end, 0);
  const bool number = !value.empty() && value[0] != '-' && *end == '\0' && errno == 0;
  if (key == "slot") {
    if (!number || v > 0xFFFFFFFFull) return *error = "slot must fit 32 bits", false;
    card.slot = static_cast<uint32_t>(v);
  } else if (key == "stepped") {
    if (!number || v > 1) return *error = "stepped must be 0 or 1", false;
    card.stepped = v == 1;
  } else if (key == "card_version") {
    if (!number || v > 0xFFFFFFFFull) return *error = "card_version must fit 32 bits", false;
    card.cardVersion = static_cast<uint32_t>(v);
  } else {
    return ApplyCameraSetting(card.camera, key, value, error);
  }
  return true;
}

}  // namespace

MachineSettings DefaultMachine() {
  // The cameras match the default camera set-up of a camera file (640 x 480, 8 bits, one
  // tap), so every program started with its defaults shows a clean picture at once.
  MachineSettings m;
  CardSettings card;
  card.deviceId = kDeviceIdPoCL;
  CameraSettings mono;
  mono.width = 640;
  mono.height = 480;
  mono.bitDepth = 8;
  mono.fps = 30;
  // Copied before the models are set, so both cameras share one geometry and differ in filter,
  // rate and name.
  CameraSettings bayer = mono;
  bayer.bayer = Bayer::kRGGB;
  bayer.fps = 15;
  // The identity answer names the geometry the camera sends.
  const std::string size = std::to_string(mono.width) + "x" + std::to_string(mono.height);
  mono.model = "TV-SIM mono " + size;
  bayer.model = "TV-SIM colour " + size;
  card.port[0] = mono;
  card.port[1] = bayer;
  m.cards.push_back(card);
  return m;
}

// Works on a local MachineSettings and moves it out at the end, so a failed parse leaves *machine
// as it was. Text with no sections or keys gives a machine without cards.
bool ParseMachine(const std::string& text, MachineSettings* machine, std::string* error) {
  MachineSettings m;
  std::istringstream in(text);
  std::string raw;
  int lineNo = 0;
  int port = -1;  // -1: card keys, kCardBus: keys of the last CardBus card
  constexpr int kCardBus = -2;
  std::string message;
  auto fail = [&](const std::string& what) {
    if (error) *error = "line " + std::to_string(lineNo) + ": " + what;
    return false;
  };
  // Both ports start without a camera, until a port section replaces the settings with default
  // ones.
  auto newCard = [&] {
    CardSettings card;
    card.port[0] = Absent();
    card.port[1] = Absent();
    m.cards.push_back(card);
  };
  while (std::getline(in, raw)) {
    ++lineNo;
    // A # or ; ends the line wherever it stands, so a value cannot contain either.
    const size_t comment = raw.find_first_of("#;");
    const std::string line = Trim(comment == std::string::npos ? raw : raw.substr(0, comment));
    if (line.empty()) continue;
    if (line.front() == '[') {
      if (line == "[card]") {
        newCard();
        port = -1;
      } else if (line == "[cardbus]") {
        if (m.cardbus.size() >= 16) return fail("at most 16 CardBus cards");
        m.cardbus.emplace_back();
        port = kCardBus;
      } else if (line == "[port0]" || line == "[port1]") {
        // A port section or a plain key may come before any [card]; the first card is then made on
        // the spot.
        if (m.cards.empty()) newCard();
        port = line[5] - '0';
        m.cards.back().port[port] = CameraSettings{};
      } else {
        return fail("unknown section " + line);
      }
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return fail("expected key = value");
    const std::string key = Trim(line.substr(0, eq));
    const std::string value = Trim(line.substr(eq + 1));
    if (port == kCardBus) {
      if (!ApplyCardBusSetting(m.cardbus.back(), key, value, &message)) return fail(message);
      continue;
    }
    if (m.cards.empty()) newCard();
    if (m.cards.size() > 16) return fail("at most 16 cards");
    CardSettings& card = m.cards.back();
    if (port < 0) {
      if (!ApplyCardSetting(card, key, value, &message)) return fail(message);
    } else if (!ApplyCameraSetting(card.port[port], key, value, &message)) {
      return fail(message);
    }
  }
  *machine = std::move(m);
  return true;
}

bool LoadMachine(MachineSettings* machine, std::string* error) {
  const std::string dir = StateDir();
  const std::string path = dir + "/" + kMachineFile;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *machine = DefaultMachine();
    return true;
  }
  // An empty file leaves text empty, which parses to a machine without cards, not to the default
  // one.
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) {
    if (error) *error = path + ": cannot be read";
    return false;
  }
  std::string message;
  if (!ParseMachine(text.str(), machine, &message)) {
    if (error) *error = path + ": " + message;
    return false;
  }
  return true;
}

std::vector<std::unique_ptr<simbus::SimDevice>> CreateMachine(const MachineSettings& machine) {
  std::vector<std::unique_ptr<simbus::SimDevice>> devices;
  for (const CardSettings& card : machine.cards) devices.push_back(std::make_unique<Card>(card));
  return devices;
}

// An empty result means either a failed load or a machine without cards; *error is written only in
// the first case.
std::vector<std::unique_ptr<simbus::SimDevice>> CreateMachine(std::string* error) {
  MachineSettings machine;
  if (!LoadMachine(&machine, error)) return {};
  return CreateMachine(machine);
}

}  // namespace tv::cardsim
