// The simulated machine: which cards sit in the bus and what is connected to them.
//
// It comes from "machine.ini" in tv::StateDir(). Without that file the machine is one
// card (device id 2) with a 640 x 480 8-bit mono camera at 30 fps on port 0 and a
// 640 x 480 8-bit Bayer (RGGB) camera at 15 fps on port 1 (the default camera set-up of
// a camera file), both answering the serial command set with identities
// "TV-SIM mono 640x480" and "TV-SIM colour 640x480". The device host loads the driver module
// kDriverModule ("TV_EX") for every device whose vendor id is kVendorId.
//
// File format: lines of "key = value"; '#' or ';' starts a comment; blank lines are
// ignored. "[card]" starts a new card; "[port0]" and "[port1]" start the settings of
// a camera on that port of the last card (a port section before any [card] starts
// one). Card keys:
//   device_id = 1 | 2        (2: with power over Camera Link)
//   budget    = MB/s         shared link budget, 10^6 bytes per second (default 200)
//   fifo      = bytes        FIFO per channel (default 65536)
//   stepped   = 0 | 1        frames only on request (tests)
//   fpga_revision = number, image_id = 0-15
// Port keys: the camera keys of cardsim/camera.h (connected, model, pre_width, width,
// post_width, pre_height, height, post_height, bit_depth, channels, channel_output,
// channel_dir, taps, tap_output, tap_dir, bayer, line_scan, fps, trigger, clock,
// hblank, vblank, fval, lval, dval, pocl, pocl_fault, serial). A port section starts
// from the defaults of a connected 1024 x 768 8-bit camera at 30 fps; a port without
// a section has no camera (connected = 0).
//
// "[cardbus]" starts a CardBus card instead: it is not on the device host's bus but
// served by the in-process stand-in of its driver (platform/cardbus). Its section
// takes the keys of its one camera (starting from the defaults of a connected
// 1024 x 768 8-bit camera at 30 fps) and these card keys:
//   slot     = number       slot number the driver reports (default 0)
//   location = text         slot location text (default "CardBus slot <slot>")
//   stepped  = 0 | 1        grabbed frames only on request (tests)
//   driver_version = MS,LS  the two driver version words (default 0x00020001,0x00000005)
//   card_version   = word   the card version word (default 0x23: 2.3)
// The default machine has no CardBus card.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cardsim/card.h"

namespace tv::cardsim {

inline constexpr const char* kMachineFile = "machine.ini";

// A value; copy it. Reentrant.
struct CardBusSettings {
  uint32_t slot = 0;
  std::string location;  // empty: "CardBus slot <slot>"
  bool stepped = false;
  uint32_t driverVersionMS = 0x00020001, driverVersionLS = 0x00000005;
  uint32_t cardVersion = 0x23;
  CameraSettings camera;
};

// A value; copy it. Reentrant.
struct MachineSettings {
  std::vector<CardSettings> cards;
  std::vector<CardBusSettings> cardbus;
};

MachineSettings DefaultMachine();
// Parses the machine file text; false with "line N: ..." in `error` on a bad line.
bool ParseMachine(const std::string& text, MachineSettings* machine, std::string* error);
// The machine from tv::StateDir()/machine.ini, or the default when there is none;
// false with a message when the file exists but cannot be read or parsed.
bool LoadMachine(MachineSettings* machine, std::string* error);
// The devices of the loaded machine, for the device host; empty with `error` set when
// the settings file is bad.
std::vector<std::unique_ptr<simbus::SimDevice>> CreateMachine(std::string* error = nullptr);
std::vector<std::unique_ptr<simbus::SimDevice>> CreateMachine(const MachineSettings& machine);

}  // namespace tv::cardsim
