// The serial library loaded as a program of the serial standard loads it, over a
// device host in this process with the TV_EX driver and simulated cards whose
// cameras answer the serial command set.
#pragma once

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cardsim/card.h"
#include "devhost/host.h"
#include "nuvgrb/NUVGRB.h"
#include "nuvgrb/clserznt.h"
#include "tv_test.h"

namespace clser_test {

inline std::u16string U16(const char* text) {
  return std::u16string(text, text + std::char_traits<char>::length(text));
}

// The twelve exports of one load of the library, resolved by name.
// Thread-safety: thread-safe once loaded (the functions are).
struct ClserApi {
  HMODULE module = nullptr;
  int (*FlushPort)(void*) = nullptr;
  int (*GetErrorText)(const char*, int, char*, unsigned*) = nullptr;
  int (*GetManufacturerInfo)(char*, unsigned*, unsigned*) = nullptr;
  int (*GetNumBytesAvail)(void*, unsigned*) = nullptr;
  int (*GetNumSerialPorts)(unsigned*) = nullptr;
  int (*GetSerialPortIdentifier)(unsigned, char*, unsigned*) = nullptr;
  int (*GetSupportedBaudRates)(void*, unsigned*) = nullptr;
  void (*SerialClose)(void*) = nullptr;
  int (*SerialInit)(unsigned, void**) = nullptr;
  int (*SerialRead)(void*, char*, unsigned*, unsigned) = nullptr;
  int (*SerialWrite)(void*, char*, unsigned*, unsigned) = nullptr;
  int (*SetBaudRate)(void*, unsigned) = nullptr;

  // False (with the test failed) when the library or an export is missing.
  bool Load() {
    module = LoadLibraryW(U16(CLSER_LIBRARY_PATH).c_str());
    EXPECT_NE(module, nullptr);
    if (!module) return false;
    bool all = true;
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(GetProcAddress(module, name));
      EXPECT_NE(fn, nullptr) << name;
      all &= fn != nullptr;
    };
    bind(FlushPort, "clFlushPort");
    bind(GetErrorText, "clGetErrorText");
    bind(GetManufacturerInfo, "clGetManufacturerInfo");
    bind(GetNumBytesAvail, "clGetNumBytesAvail");
    bind(GetNumSerialPorts, "clGetNumSerialPorts");
    bind(GetSerialPortIdentifier, "clGetSerialPortIdentifier");
    bind(GetSupportedBaudRates, "clGetSupportedBaudRates");
    bind(SerialClose, "clSerialClose");
    bind(SerialInit, "clSerialInit");
    bind(SerialRead, "clSerialRead");
    bind(SerialWrite, "clSerialWrite");
    bind(SetBaudRate, "clSetBaudRate");
    return all;
  }
  void Unload() {
    if (module) FreeLibrary(module);
    module = nullptr;
  }

  unsigned NumPorts() {
    unsigned n = 99;
    EXPECT_EQ(GetNumSerialPorts(&n), CL_ERR_NO_ERR);
    return n;
  }
  std::string Identifier(unsigned index) {
    char text[300] = {};
    unsigned size = sizeof text;
    EXPECT_EQ(GetSerialPortIdentifier(index, text, &size), CL_ERR_NO_ERR);
    return text;
  }
  // Writes the whole text; true when all of it went out.
  bool Write(void* ref, const std::string& text) {
    std::string copy = text;
    unsigned count = unsigned(copy.size());
    return SerialWrite(ref, copy.data(), &count, 1000) == CL_ERR_NO_ERR && count == copy.size();
  }
  bool WaitBytes(void* ref, unsigned count) {
    return tv::test::WaitFor([&] {
      unsigned n = 0;
      return GetNumBytesAvail(ref, &n) == CL_ERR_NO_ERR && n >= count;
    });
  }
};

// The SDK library beside the serial library, to read back what the serial library
// set, as another program would.
struct Sdk {
  void* lib = nullptr;
  decltype(&NUVGRB_Init) Init = nullptr;
  decltype(&NUVGRB_Done) Done = nullptr;
  decltype(&NUVGRB_UART_InitEx) UartInit = nullptr;
  decltype(&NUVGRB_UART_DoneEx) UartDone = nullptr;
  decltype(&NUVGRB_UART_GetBREx) GetBaud = nullptr;

  Sdk() {
    lib = dlopen(NUVGRB_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(lib, nullptr) << dlerror();
    if (!lib) return;
    Init = reinterpret_cast<decltype(Init)>(dlsym(lib, "NUVGRB_Init"));
    Done = reinterpret_cast<decltype(Done)>(dlsym(lib, "NUVGRB_Done"));
    UartInit = reinterpret_cast<decltype(UartInit)>(dlsym(lib, "NUVGRB_UART_InitEx"));
    UartDone = reinterpret_cast<decltype(UartDone)>(dlsym(lib, "NUVGRB_UART_DoneEx"));
    GetBaud = reinterpret_cast<decltype(GetBaud)>(dlsym(lib, "NUVGRB_UART_GetBREx"));
  }
  ~Sdk() {
    if (lib) dlclose(lib);
  }
  Sdk(const Sdk&) = delete;
  Sdk& operator=(const Sdk&) = delete;

  // The port's rate as a handle of its own reads it (claiming the UART for the
  // call); 0 when the card or the UART cannot be had.
  uint32_t Rate(uint8_t port) {
    hNUVGRB card = Init ? Init() : nullptr;
    if (!card) return 0;
    uint32_t rate = 0;
    if (UartInit(card, port) == 0) {
      if (GetBaud(card, port, &rate) != 0) rate = 0;
      UartDone(card, port);
    }
    Done(card);
    return rate;
  }
  // True when a handle of its own claims the port's UART at the first try.
  bool CanClaim(uint8_t port) {
    hNUVGRB card = Init ? Init() : nullptr;
    if (!card) return false;
    const bool claimed = UartInit(card, port) == 0;
    Done(card);
    return claimed;
  }
};

// The host with free-running cards (serial bytes move on the clock) whose cameras
// are called "TV-SIM" (port 0) and "TV-SIM-ONE" (port 1); the library is loaded
// by each test, after the cards it should see are in place.
class ClserTest : public ::testing::Test {
 protected:
  static constexpr char kModel0[] = "TV-SIM";
  static constexpr char kModel1[] = "TV-SIM-ONE";

  void TearDown() override {
    api_.Unload();
    if (started_) {
      host_.Stop();
      EXPECT_THAT(host_.TakeViolations(), ::testing::IsEmpty());
    }
    std::remove((tv::test::StateDir() + "/machine.ini").c_str());
  }

  void StartHost(int cards = 1) {
    std::string error;
    ASSERT_TRUE(host_.LoadDriver(TV_EX_MODULE, &error)) << error;
    for (int i = 0; i < cards; ++i) {
      tv::cardsim::CardSettings settings;
      for (auto& camera : settings.port) {
        camera.width = 64;
        camera.height = 16;
      }
      settings.port[0].model = kModel0;
      settings.port[1].model = kModel1;
      cards_.push_back(std::make_shared<tv::cardsim::Card>(settings));
      ASSERT_GE(host_.AddDevice(cards_.back()), 0);
    }
    ASSERT_TRUE(host_.Listen(&error)) << error;
    started_ = true;
  }
  // A CardBus card in the machine, which the library's own CardBus stand-in
  // publishes when it loads.
  void AddCardBusCard(int slot) {
    std::ofstream(tv::test::StateDir() + "/machine.ini", std::ios::trunc)
        << "[cardbus]\nslot = " << slot << "\nstepped = 1\n";
  }
  void Load() { ASSERT_TRUE(api_.Load()); }

  tv::devhost::Host host_;
  std::vector<std::shared_ptr<tv::cardsim::Card>> cards_;
  bool started_ = false;
  ClserApi api_;
};

}  // namespace clser_test
