// The PCI Express back-end against the real driver: a device host in this process
// with TV_EX.so over simulated cards, and a TVEX_GIS opened on a card through the
// device interface, as the SDK's enumeration opens it. Shared by the back-end's
// test folders (link tvex_backend_fixture).
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../log/log_test_util.h"
#include "NUVGRB_GIS.h"
#include "TessaviewEx.h"
#include "cardsim/card.h"
#include "devhost/host.h"
#include "tv_test.h"

namespace tvex_backend_test {

// The interface paths of the PCI Express cards the running host serves.
std::vector<std::u16string> CardPaths();

// Opens a card object as the front end does (a probe handle, then
// TessaviewEx_InitByHandle); nullptr when it does not open.
TVEX_GIS* OpenCardObject(int index = 0);

// A card object closed with TessaviewEx_Done when it goes out of scope.
struct CardDeleter {
  void operator()(TVEX_GIS* card) const { TessaviewEx_Done(card); }
};
using CardPtr = std::unique_ptr<TVEX_GIS, CardDeleter>;

// The access bits the driver's owner table gives this card object's handle number.
uint32_t DriverMask(TVEX_GIS* card);

using logtest::SdkLogCapture;

// Runs `action` once, on the thread that writes it, when the SDK writes a record
// whose line holds every one of `parts` (the line has the form "F=file,function,
// line; SV=severity; CD=code; MSG=text"): a point inside a call that nothing else
// marks. The SDK logs every record meanwhile. Nothing the action waits for may
// write to the debugger output.
// Thread-safety: thread-safe (the debugger output calls its capture one at a time).
class SdkLogHook {
 public:
  SdkLogHook(std::vector<std::u16string> parts, std::function<void()> action);
  ~SdkLogHook();
  bool done() const { return done_; }

 private:
  const std::vector<std::u16string> parts_;
  const std::function<void()> action_;
  std::atomic<bool> done_{false};
  std::optional<tv::win32::ScopedDebugOutputCapture> capture_;
};

// Settings of the simulated card a test starts with: stepped (frames only when
// the test makes them) unless a test wants free-running cameras.
tv::cardsim::CardSettings DefaultCardSettings(bool stepped = true);

// The port's grab thread (nullptr idle, TVEX_GRAB_RESTART_MARK: restart on
// arrival), read under its lock as the back-end reads it.
inline HANDLE GrabThreadOf(const ChannelInfo& ch) {
  MutexHold control(ch.grabControl);
  return ch.grabThread;
}

// The host with one card (or the given cards) and a card object on card 0.
// Thread-safety: the fixture is used from the test's thread; the host and the
// card model are thread-safe.
class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the host with cards of these settings (SetUp uses one default card);
  // call StopHost first to restart with others.
  void StartHost(const std::vector<tv::cardsim::CardSettings>& cards);
  void StopHost();

  TVEX_GIS* gis() { return card_.get(); }
  // Opens card_ again (after a test closed it, or on another card).
  void Reopen(int index = 0);
  void CloseCardObject() { card_.reset(); }

  // The host's control channel, over its socket as "tessaview-devhost ctl" uses
  // it ("list", "remove N", "insert N", "power N down", "device N <card
  // command>"); the answer text.
  std::string Control(const std::string& command);
  // Surprise removal and re-insertion of card N through the control channel;
  // false when the host refused.
  bool RemoveCard(int index = 0);
  bool InsertCard(int index = 0);
  // Camera on a port: plug/unplug; stepped frames.
  void PlugCamera(int port, bool connected, int index = 0);
  tv::cardsim::FrameResult RunFrame(int port, int index = 0);
  tv::cardsim::Card& card(int index = 0) { return *cards_[size_t(index)]; }
  tv::devhost::Host& host() { return host_; }

  tv::devhost::Host host_;
  std::vector<std::shared_ptr<tv::cardsim::Card>> cards_;
  CardPtr card_;
  bool started_ = false;
};

// A handle of the SDK over the first card, free-running, opened as an application
// opens one (NUVGRB_Init) and closed with NUVGRB_Done.
class SdkHandleTest : public BackendTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  hNUVGRB handle_ = nullptr;
};

// Both ports' cameras of `width` x `height`; the end stops both ports' grabs and
// closes the card object, and no DMA write may have missed a mapping.
class TwoPortTest : public BackendTest {
 protected:
  TwoPortTest(uint32_t width, uint32_t height) : width_(width), height_(height) {}
  void SetUp() override;
  void TearDown() override;
  // Both pointer queues of the port hold pages: the next frame has somewhere to go.
  bool Armed(int port);

 private:
  const uint32_t width_, height_;
};

}  // namespace tvex_backend_test
