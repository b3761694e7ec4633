/*
 * Brings up a simulated-card host and the objects the back-end tests work on, and takes them down
 * in reverse. StartHost loads the driver, adds the cards and then listens; a card object or SDK
 * handle is opened after that and closed before StopHost, which also checks the host's recorded
 * violations. The derived fixtures reuse these steps with an SDK handle or two configured cameras.
 * SdkLogHook stands apart: it turns a log record into a trigger inside a running call.
 */
#include "backend_fixture.h"

#include <gmock/gmock.h>
#include <setupapi.h>

#include "NUVGRB_common.h"
#include "device_client.h"
#include "device_list.h"
#include "log/LogEngine.h"

namespace tvex_backend_test {

std::vector<std::u16string> CardPaths() {
  const GUID guid = TVEX_GUID_DEVINTERFACE_TVEX;
  return tv::test::InterfacePaths(guid);
}

// A negative index turns into a huge size_t in the range check, so it answers nullptr just like an
// index past the last card.
TVEX_GIS* OpenCardObject(int index) {
  std::vector<std::u16string> paths = CardPaths();
  if (size_t(index) >= paths.size()) return nullptr;
  const std::u16string& path = paths[size_t(index)];
  // The structure already has room for one WCHAR of the path, so path.size() + 1 more leaves space
  // for the terminator written below.
  std::vector<uint8_t> buffer(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) +
                              (path.size() + 1) * sizeof(WCHAR));
  auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  std::copy(path.begin(), path.end(), detail->DevicePath);
  detail->DevicePath[path.size()] = 0;
  HANDLE probe = CreateFileW(detail->DevicePath, GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
  return TessaviewEx_InitByHandle(probe, detail);
}

// Answers 0xDEADBEEF when the request fails, because 0 is a valid mask: it means that the handle
// holds no claim.
uint32_t DriverMask(TVEX_GIS* card) {
  _TVExIoctlHeader request{};
  _TVExAccessMask_Out reply{};
  if (!card->IOCtl(TVEXCTL_GET_ACCESS_MASK, 0, &request, sizeof request, &reply, sizeof reply))
    return 0xDEADBEEF;
  return reply.Mask;
}

SdkLogHook::SdkLogHook(std::vector<std::u16string> parts, std::function<void()> action)
    : parts_(std::move(parts)), action_(std::move(action)) {
  logtest::OpenSdkLog(3);
  // Installed last, when parts_ and action_ are ready, since a record may arrive as soon as the
  // capture exists.
  capture_.emplace([this](const std::u16string& text) {
    if (done_) return;
    for (const auto& part : parts_)
      if (text.find(part) == std::u16string::npos) return;
    // Set before the action runs, so a matching record written during the action cannot start it
    // again. done() therefore says that the action has begun, not that it has finished.
    done_ = true;
    action_();
  });
}

SdkLogHook::~SdkLogHook() {
  // The capture goes first, so records written while the log closes no longer reach this object.
  capture_.reset();
  LogClose(NUVGRB_LOG_HANDLE);
}

tv::cardsim::CardSettings DefaultCardSettings(bool stepped) {
  tv::cardsim::CardSettings settings;
  settings.stepped = stepped;
  // Small frames keep every test quick.
  for (auto& camera : settings.port) {
    camera.width = 640;
    camera.height = 480;
  }
  return settings;
}

void BackendTest::SetUp() {
  StartHost({DefaultCardSettings()});
  // A failed ASSERT in StartHost returns from StartHost alone, so the caller has to check before
  // it goes on.
  if (HasFatalFailure()) return;
  Reopen();
  ASSERT_NE(gis(), nullptr);
}

void BackendTest::TearDown() {
  // The card object is closed while the host still runs to serve its last requests.
  card_.reset();
  StopHost();
}

void BackendTest::StartHost(const std::vector<tv::cardsim::CardSettings>& cards) {
  std::string error;
  ASSERT_TRUE(host_.LoadDriver(TV_EX_MODULE, &error)) << error;
  for (const auto& settings : cards) {
    cards_.push_back(std::make_shared<tv::cardsim::Card>(settings));
    ASSERT_GE(host_.AddDevice(cards_.back()), 0);
  }
  ASSERT_TRUE(host_.Listen(&error)) << error;
  started_ = true;
}

void BackendTest::StopHost() {
  if (!started_) return;
  // Cleared at once, so the StopHost of TearDown does nothing after a test has already stopped the
  // host itself.
  started_ = false;
  host_.Stop();
  cards_.clear();
  EXPECT_THAT(host_.TakeViolations(), ::testing::IsEmpty());
}

void BackendTest::Reopen(int index) {
  // Closes the old object before the new one is opened; with the second reset alone, both would be
  // open for a moment.
  card_.reset();
  card_.reset(OpenCardObject(index));
}

std::string BackendTest::Control(const std::string& command) {
  // Over the host's control socket, as "tessaview-devhost ctl" sends it.
  bool ok = false;
  std::string answer = tv::devclient::HostControl(command, &ok);
  // The "error: " prefix can never equal "ok\n", so RemoveCard and InsertCard answer false when no
  // host replies.
  return ok ? answer : "error: no host (" + answer + ")";
}

bool BackendTest::RemoveCard(int index) {
  return Control("remove " + std::to_string(index)) == "ok\n";
}

bool BackendTest::InsertCard(int index) {
  return Control("insert " + std::to_string(index)) == "ok\n";
}

void BackendTest::PlugCamera(int port, bool connected, int index) {
  card(index).Plug(port, connected);
}

tv::cardsim::FrameResult BackendTest::RunFrame(int port, int index) {
  return card(index).RunFrame(port);
}

void SdkHandleTest::SetUp() {
  // Does not go through BackendTest::SetUp, so gis() stays null and the SDK handle is the one
  // opening of the card.
  StartHost({DefaultCardSettings(false)});
  if (HasFatalFailure()) return;
  handle_ = NUVGRB_Init();
  ASSERT_NE(handle_, nullptr);
  ASSERT_EQ(handle_->dwDeviceType, NUVGRB_DEVICE_TVEX);
}

void SdkHandleTest::TearDown() {
  if (handle_ != nullptr) NUVGRB_Done(handle_);
  handle_ = nullptr;
  BackendTest::TearDown();
}

void TwoPortTest::SetUp() {
  BackendTest::SetUp();
  if (HasFatalFailure()) return;
  for (int port = 0; port < 2; ++port) {
    // Starts from the port's current settings so that nothing but the frame size changes.
    tv::cardsim::CameraSettings camera = card().Camera(port);
    camera.width = width_;
    camera.height = height_;
    std::string error;
    ASSERT_TRUE(card().SetCamera(port, camera, &error)) << error;
  }
}

void TwoPortTest::TearDown() {
  // gis() is null when the set-up failed before it opened the card.
  if (gis() != nullptr)
    for (BYTE port = 0; port < 2; ++port) TessaviewEx_StopGrab(gis(), port);
  CloseCardObject();
  EXPECT_EQ(host().IommuFaults(), 0u);
  BackendTest::TearDown();
}

bool TwoPortTest::Armed(int port) {
  namespace cs = tv::cardsim;
  return tv::test::WaitFor([&] {
    // The two lowest bytes each hold one queue's state: 0x0201 would read as states 0x01 and 0x02.
    // Both must differ from the empty state in the same register read.
    const uint64_t s = card().ReadRegister64(port, cs::REG_PTRQ_STATUS);
    return (s & 0xFF) != cs::kPtrqStateEmpty && ((s >> 8) & 0xFF) != cs::kPtrqStateEmpty;
  });
}

}  // namespace tvex_backend_test
