// The adaptor module as the kit's host loads and drives it, against the TV_EX
// driver in an in-process device host over simulated cards.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "cardsim/pixels.h"
#include "elf_symbols.h"
#include "frames.h"
#include "fx.h"
#include "imaqkit/host.h"
#include "nuvgrb/NUVGRB.h"
#include "tv_test.h"

namespace imaqkit::host {
void PrintTo(const ErrorRecord& e, std::ostream* os) {
  *os << e.function << ": " << e.message;
}
}  // namespace imaqkit::host

namespace {

namespace host = imaqkit::host;

constexpr int64_t kWaitMs = 10000;

// The module, loaded once: modules stay loaded for the life of the process.
const host::AdaptorModule& Module() {
  static const std::unique_ptr<host::AdaptorModule> module = [] {
    std::string error;
    auto m = host::AdaptorModule::Load(ZENTAK_IMAQ_MODULE, &error);
    EXPECT_NE(m, nullptr) << error;
    return m;
  }();
  return *module;
}

// A handle of the test's own SDK copy claims the port's DMA and lets it go.
bool PortIsFree(uint8_t port) {
  hNUVGRB h = NUVGRB_Init();
  if (!h) return false;
  const bool free = NUVGRB_GetDMAAccessEx(h, port) == NUVGRB_OK;
  NUVGRB_Done(h);
  return free;
}

// A camera file of the test's own SDK copy.
std::string WriteCameraFile(const std::string& name, const NUVGRB_RawPixelInfo& info) {
  const std::string path = tv::test::PrivateFile(name);
  NUVGRB_CameraParamsA params{};
  params.RawPixelInfo = info;
  params.BaudRate = 9600;
  EXPECT_EQ(NUVGRB_SaveConfigA(path.c_str(), &params), NUVGRB_OK);
  return path;
}

using unpacktest::Frame;

// The driver's log options: the DMA class, to the debugger.
constexpr DWORD kLogDma = 0x10;
constexpr DWORD kLogToDebugger = 1;

void SetDriverOption(const char16_t* name, DWORD value) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                            u"SYSTEM\\CurrentControlSet\\Services\\TView_Ex\\Parameters", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(
      RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
      ERROR_SUCCESS);
  RegCloseKey(key);
}

uint16_t Sample16(const host::ReceivedFrame& f, size_t i) {
  return uint16_t(f.data[2 * i] | f.data[2 * i + 1] << 8);
}

class Imaq : public testing::Test {
 protected:
  void StartHost(int cards = 1, bool stepped = true) {
    host_.Start(cards, stepped);
    host::TakeErrors();
  }
  void SetCamera(int port, const std::string& settings) {
    ASSERT_EQ(host_.host().Control("device 0 set " + std::to_string(port) + " " + settings), "ok");
  }
  void Discover() {
    hardware_ = std::make_unique<host::HardwareInfo>();
    Module().getAvailHW(hardware_.get());
  }
  // getAvailHW, then an object of `device` with `format`, as the toolbox makes one.
  host::Engine& Create(int device, const std::string& format) {
    Discover();
    engine_ = std::make_unique<host::Engine>();
    std::string error;
    EXPECT_TRUE(engine_->Create(Module(), hardware_->find(device), format, &error)) << error;
    return *engine_;
  }
  // The driver logs "Frame NOT ready" whenever a lock request of the grab thread
  // finds no frame and waits for one. The grab thread sends one when it starts and
  // then after each frame, once it gave that frame's buffer back: a stepped frame
  // made only then finds a free buffer (with the SDK's three buffers, a frame
  // that comes while the last one is still held overwrites itself).
  size_t LocksPending() {
    std::lock_guard<std::mutex> lock(logMutex_);
    return pending_;
  }
  void AwaitLock(size_t before) {
    EXPECT_TRUE(tv::test::WaitFor([&] { return LocksPending() > before; }));
  }
  // A start (or a property change that restarts) whose grab waits for a frame.
  void Started(const std::function<bool()>& start) {
    const size_t before = LocksPending();
    ASSERT_TRUE(start());
    AwaitLock(before);
  }
  // Makes frames of the port's stepped camera, each handled before the next, until
  // the engine has kept `count`; their stamped numbers. Handled: the engine counted
  // it (the adaptor counts a frame after handing it over) and, unless the count is
  // reached, its buffer is back. The buffer alone is not enough: the grab thread may
  // give it back before the adaptor's handing over ends.
  std::vector<uint16_t> Grab(int port, uint64_t count) {
    std::vector<uint16_t> stamps;
    while (engine_->FramesAcquired() < count && stamps.size() < 2 * count + 2) {
      const size_t before = LocksPending();
      const uint64_t counted = engine_->FramesCounted();
      stamps.push_back(host_.Frame(port));
      EXPECT_TRUE(tv::test::WaitFor([&] {
        return engine_->FramesCounted() > counted &&
               (LocksPending() > before || engine_->FramesAcquired() >= count);
      }));
    }
    EXPECT_EQ(engine_->FramesAcquired(), count);
    return stamps;
  }
  void SetUp() override {
    for (const auto& [name, value] :
         {std::pair{u"LogEnabled", 1u}, {u"LogLevel", kLogDma}, {u"LogOutput", kLogToDebugger}}) {
      SetDriverOption(name, value);
    }
    tv::kmdf::SetDebugSink([this](const std::string& text) {
      std::lock_guard<std::mutex> lock(logMutex_);
      for (size_t at = text.find("Frame NOT ready"); at != std::string::npos;
           at = text.find("Frame NOT ready", at + 1)) {
        ++pending_;
      }
    });
  }
  void TearDown() override {
    engine_.reset();
    hardware_.reset();
    host_.Stop();
    tv::kmdf::SetDebugSink(nullptr);
  }

  apitest::CardHost host_;
  std::unique_ptr<host::HardwareInfo> hardware_;
  std::unique_ptr<host::Engine> engine_;
  std::mutex logMutex_;
  size_t pending_ = 0;  // logMutex_
};

TEST(ImaqModule, ExportsOnlyTheFiveEntryPoints) {
  const std::set<std::string> expected{"initializeAdaptor", "uninitializeAdaptor", "getAvailHW",
                                       "getDeviceAttributes", "createInstance"};
  EXPECT_EQ(tv::test::DefinedDynamicSymbols(ZENTAK_IMAQ_MODULE), expected);
}

TEST_F(Imaq, HardwareIsTwoPortsWithFourFormatsEach) {
  StartHost();
  Discover();
  ASSERT_EQ(hardware_->devices().size(), 2u);
  for (int id = 1; id <= 2; ++id) {
    const host::DeviceInfo* device = hardware_->find(id);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->name(), "Tessaview Express port " + std::to_string(id));
    EXPECT_TRUE(device->deviceFileSupport());
    EXPECT_NE(device->adaptorData(), nullptr);
    std::vector<std::pair<std::string, int>> formats;
    for (const auto& f : device->formats()) formats.emplace_back(f->name(), f->id());
    const std::vector<std::pair<std::string, int>> expected{
        {"RGB24", 0}, {"MONO8", 0}, {"MONO10", 1}, {"MONO12", 2}};
    EXPECT_EQ(formats, expected);
    EXPECT_EQ(device->defaultFormat(), "MONO8");
  }
}

// The device properties as getDeviceAttributes makes them, before any object.
TEST_F(Imaq, DeviceAttributesAreTheSourceAndFourteenProperties) {
  StartHost();
  Discover();
  host::PropContainer props;
  host::PropFactory factory(&props);
  host::VideoSourceInfo sources;
  host::TriggerInfo triggers;
  Module().getDeviceAttributes(hardware_->find(1), "MONO8", &factory, &sources, &triggers);
  EXPECT_EQ(sources.sources, (std::vector<std::pair<std::string, int>>{{"Tessaview Express", 1}}));

  using imaqkit::ReadOnly;
  using Entries = std::vector<std::pair<std::string, int>>;
  const Entries flags{{"False", 1}, {"True", 2}};
  struct Row {
    const char* name;
    bool isList;
    int min, max, defaultValue;
    ReadOnly readOnly;
    Entries entries;
  };
  const Row rows[] = {
      {"TapConfig",
       true,
       0,
       0,
       2,
       ReadOnly::whileRunning,
       {{"Custom", 1},
        {"1 tap, L->R", 2},
        {"1 tap, R->L", 3},
        {"2 tap, L->R Interleaved", 4},
        {"2 tap, R->L Interleaved", 5},
        {"2 tap, L->R Separate", 6},
        {"2 tap, R->L Separate", 7},
        {"2 tap, Converge Separate", 8},
        {"2 tap, Diverge Separate", 9},
        {"3 tap, L->R Separate", 10},
        {"4 tap, L->R Separate", 11},
        {"4 tap, R->L Separate", 12},
        {"4 tap, 2 Seg, Interleaved", 13},
        {"4 tap, 2 Seg, Converge Interleaved", 14},
        {"4 tap, Quad Converge", 15}}},
      {"BitDepth",
       true,
       0,
       0,
       2,
       ReadOnly::whileRunning,
       {{"8", 1}, {"10", 2}, {"12", 3}, {"14", 4}, {"16", 5}, {"24", 6}}},
      {"Width", false, 0, 8192, 640, ReadOnly::whileRunning, {}},
      {"HeightPreValid", false, 0, 8192, 0, ReadOnly::whileRunning, {}},
      {"HeightPostValid", false, 0, 8192, 0, ReadOnly::whileRunning, {}},
      {"Height", false, 0, 8192, 480, ReadOnly::whileRunning, {}},
      {"WidthPreValid", false, 0, 5000, 0, ReadOnly::whileRunning, {}},
      {"WidthPostValid", false, 0, 5000, 0, ReadOnly::whileRunning, {}},
      {"IgnoreDVAL", true, 0, 0, 1, ReadOnly::whileRunning, flags},
      {"InvertDVAL", true, 0, 0, 1, ReadOnly::whileRunning, flags},
      {"InvertLVAL", true, 0, 0, 1, ReadOnly::whileRunning, flags},
      {"InvertFVAL", true, 0, 0, 1, ReadOnly::whileRunning, flags},
      {"Port", true, 0, 0, 1, ReadOnly::always, {{"1", 1}, {"2", 2}}},
  };
  const std::vector<host::Property> list = props.List();
  ASSERT_EQ(list.size(), 14u);
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(list[i].name, rows[i].name);
    EXPECT_EQ(list[i].storage, imaqkit::PropStorage::kInt);
    EXPECT_EQ(list[i].isList, rows[i].isList);
    if (!rows[i].isList) {
      EXPECT_EQ(list[i].min, rows[i].min);
      EXPECT_EQ(list[i].max, rows[i].max);
    }
    EXPECT_EQ(list[i].defaultInt, rows[i].defaultValue);
    EXPECT_EQ(list[i].readOnly, rows[i].readOnly);
    EXPECT_EQ(list[i].entries, rows[i].entries);
  }
  EXPECT_EQ(list[13].name, "Adaptor");
  EXPECT_EQ(list[13].storage, imaqkit::PropStorage::kString);
  EXPECT_EQ(list[13].defaultString, "");
  EXPECT_EQ(list[13].readOnly, ReadOnly::always);
}

struct FormatCase {
  const char* name;
  int bitDepthValue;
  int bands;
  uint32_t frameType;
};

class ImaqFormat : public Imaq, public testing::WithParamInterface<FormatCase> {};

TEST_P(ImaqFormat, ObjectTakesTheFormatsCamera) {
  StartHost();
  host::Engine& engine = Create(2, GetParam().name);
  const imaqkit::IAdaptor* a = engine.adaptor();
  ASSERT_NE(a, nullptr);
  host::PropContainer& props = engine.DeviceProperties();
  EXPECT_EQ(props.getIntValue("BitDepth"), GetParam().bitDepthValue);
  EXPECT_EQ(props.getIntValue("TapConfig"), 2);
  EXPECT_EQ(props.getIntValue("Width"), 640);
  EXPECT_EQ(props.getIntValue("Height"), 480);
  EXPECT_EQ(props.getIntValue("IgnoreDVAL"), 1);
  EXPECT_EQ(props.getIntValue("Port"), 2);
  char address[32];
  std::snprintf(address, sizeof(address), "0x%016llX",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(a)));
  EXPECT_EQ(props.getStringValue("Adaptor"), address);
  EXPECT_EQ(a->maxWidth(), 640);
  EXPECT_EQ(a->maxHeight(), 480);
  EXPECT_EQ(a->numberOfBands(), GetParam().bands);
  EXPECT_EQ(a->frameType(), GetParam().frameType);
  EXPECT_STREQ(a->driverDescription(), "Tessaview_Driver");
  EXPECT_STREQ(a->driverVersion(), "1.0.0");
}

INSTANTIATE_TEST_SUITE_P(Formats, ImaqFormat,
                         testing::Values(FormatCase{"RGB24", 6, 3, 0x01030000},
                                         FormatCase{"MONO8", 1, 1, 0x11010000},
                                         FormatCase{"MONO10", 2, 1, 0x11010001},
                                         FormatCase{"MONO12", 3, 1, 0x11010002}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Imaq, ListenerAppliesPropertyChanges) {
  StartHost();
  host::Engine& engine = Create(1, "MONO8");
  // "Custom" is no configuration of its own: the list goes back to one tap.
  EXPECT_EQ(engine.SetProperty("TapConfig", 11), host::SetResult::kOk);
  EXPECT_EQ(engine.SetProperty("TapConfig", 1), host::SetResult::kOk);
  EXPECT_EQ(engine.DeviceProperties().getIntValue("TapConfig"), 2);
  // A 24-bit depth on a grey format makes RGB frames; the bands stay the format's.
  EXPECT_EQ(engine.SetProperty("BitDepth", 6), host::SetResult::kOk);
  EXPECT_EQ(engine.adaptor()->frameType(), imaqkit::kFrameRgb24);
  EXPECT_EQ(engine.adaptor()->numberOfBands(), 1);
  EXPECT_EQ(engine.SetProperty("Port", 1), host::SetResult::kReadOnly);
  EXPECT_EQ(engine.SetProperty("Width", 9000), host::SetResult::kBadValue);
}

// 12-bit frames as 16-bit samples; the camera stamps its frame number into the
// first two pixels, so consecutive frames show consecutive numbers.
TEST_F(Imaq, Mono12FramesAreSixteenBitSamplesWithRisingStamps) {
  StartHost();
  SetCamera(0, "width=640 height=480 bit_depth=12");
  host::Engine& engine = Create(1, "MONO12");
  ASSERT_TRUE(engine.Open());
  constexpr uint64_t kFrames = 4;
  Started([&] { return engine.Start(kFrames); });
  const std::vector<uint16_t> stamps = Grab(0, kFrames);
  // The engine ends a complete acquisition itself; the port is free at once.
  ASSERT_TRUE(engine.WaitUntilStopped(kWaitMs));
  EXPECT_TRUE(PortIsFree(0));
  const std::vector<host::ReceivedFrame> frames = engine.TakeFrames();
  ASSERT_EQ(frames.size(), kFrames);
  for (size_t i = 0; i < frames.size(); ++i) {
    const host::ReceivedFrame& f = frames[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(f.type, imaqkit::kFrameMono12);
    ASSERT_EQ(f.width, 640u);
    ASSERT_EQ(f.height, 480u);
    ASSERT_EQ(f.data.size(), 640u * 480u * 2u);
    uint16_t highest = 0;
    for (size_t s = 0; s < 640u * 480u; ++s) highest = std::max(highest, Sample16(f, s));
    EXPECT_LT(highest, 4096);
    const uint16_t stamp = uint16_t(Sample16(f, 0) | Sample16(f, 1) << 8);
    EXPECT_EQ(stamp, stamps[i]);
    if (i > 0) {
      EXPECT_EQ(stamp, uint16_t(Sample16(frames[i - 1], 0) | Sample16(frames[i - 1], 1) << 8) + 1);
      EXPECT_GE(f.time, frames[i - 1].time);
    }
  }
  EXPECT_EQ(engine.LateFrames(), 0u);
  EXPECT_TRUE(host::TakeErrors().empty());
}

TEST_F(Imaq, GrabIntervalKeepsEveryOtherFrame) {
  StartHost();
  SetCamera(0, "width=64 height=16 bit_depth=8");
  host::Engine& engine = Create(1, WriteCameraFile("small.cxf", Frame(64, 16, 8)));
  ASSERT_TRUE(engine.Open());
  Started([&] { return engine.Start(2, 2); });
  const std::vector<uint16_t> stamps = Grab(0, 2);
  ASSERT_EQ(stamps.size(), 3u);
  // The stop passes through the frame handling, so the count is final.
  ASSERT_TRUE(engine.WaitUntilStopped(kWaitMs));
  const std::vector<host::ReceivedFrame> frames = engine.TakeFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].data[0], stamps[0] & 0xFF);
  EXPECT_EQ(frames[1].data[0], stamps[2] & 0xFF);
  EXPECT_EQ(engine.FramesCounted(), 3u);
}

TEST_F(Imaq, CameraFileGivesItsGeometry) {
  StartHost();
  SetCamera(0, "width=1024 height=768 bit_depth=10");
  host::Engine& engine = Create(1, WriteCameraFile("mono10.cxf", Frame(1024, 768, 10)));
  host::PropContainer& props = engine.DeviceProperties();
  EXPECT_EQ(props.getIntValue("BitDepth"), 2);
  EXPECT_EQ(props.getIntValue("Width"), 1024);
  EXPECT_EQ(props.getIntValue("Height"), 768);
  EXPECT_EQ(engine.adaptor()->maxWidth(), 640);
  EXPECT_EQ(engine.adaptor()->maxHeight(), 480);
  EXPECT_EQ(engine.adaptor()->numberOfBands(), 1);
  ASSERT_TRUE(engine.Open());
  Started([&] { return engine.Start(2); });
  Grab(0, 2);
  for (const host::ReceivedFrame& f : engine.TakeFrames()) {
    EXPECT_EQ(f.type, imaqkit::kFrameMono10);
    ASSERT_EQ(f.width, 1024u);
    ASSERT_EQ(f.height, 768u);
    uint16_t highest = 0;
    for (size_t s = 0; s < 1024u * 768u; ++s) highest = std::max(highest, Sample16(f, s));
    EXPECT_LT(highest, 1024);
  }
}

// A preview runs the device without making the object running, so a geometry
// property can change: the adaptor stops, takes the value and starts again.
TEST_F(Imaq, WidthChangeWhilePreviewingRestartsWithTheNewWidth) {
  StartHost();
  SetCamera(0, "width=640 height=480 bit_depth=8");
  host::Engine& engine = Create(1, "MONO8");
  ASSERT_TRUE(engine.Open());
  Started([&] { return engine.Start(host::Engine::kInfinite, 1, true); });
  Grab(0, 1);
  SetCamera(0, "width=320");
  Started([&] { return engine.SetProperty("Width", 320) == host::SetResult::kOk; });
  EXPECT_TRUE(engine.IsAcquiring());
  Grab(0, 3);
  ASSERT_TRUE(engine.Stop());
  const std::vector<host::ReceivedFrame> frames = engine.TakeFrames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].width, 640u);
  EXPECT_EQ(frames[1].width, 320u);
  EXPECT_EQ(frames[2].width, 320u);
  EXPECT_EQ(frames[2].data.size(), 320u * 480u);
  EXPECT_EQ(engine.LateFrames(), 0u);
  // A running object keeps its geometry.
  ASSERT_TRUE(engine.Start());
  EXPECT_EQ(engine.SetProperty("Width", 640), host::SetResult::kReadOnly);
  EXPECT_TRUE(engine.Stop());
  EXPECT_TRUE(PortIsFree(0));
}

// A Bayer camera's frames come as RGB24, the colours of the SDK's own conversion
// of the same raw frame with red first.
TEST_F(Imaq, BayerCameraFileGivesRgbFramesLikeTheSdk) {
  StartHost();
  SetCamera(1, "width=64 height=32 bit_depth=8 bayer=grbg");
  const NUVGRB_RawPixelInfo info = Frame(64, 32, 8, 1, 2);
  host::Engine& engine = Create(2, WriteCameraFile("bayer.cxf", info));
  EXPECT_EQ(engine.adaptor()->frameType(), imaqkit::kFrameRgb24);
  ASSERT_TRUE(engine.Open());
  Started([&] { return engine.Start(1); });
  const uint16_t stamp = Grab(1, 1).at(0);
  const std::vector<host::ReceivedFrame> frames = engine.TakeFrames();
  ASSERT_EQ(frames.size(), 1u);
  const host::ReceivedFrame& f = frames[0];
  EXPECT_EQ(f.type, imaqkit::kFrameRgb24);
  ASSERT_EQ(f.width, 64u);
  ASSERT_EQ(f.height, 32u);
  ASSERT_EQ(f.data.size(), 64u * 32u * 3u);

  // The raw frame the camera sent: 8-bit samples, one raw row per line.
  tv::cardsim::RawLayout layout(host_.card().Camera(1));
  std::vector<uint8_t> raw(64u * 32u);
  std::vector<uint16_t> row(layout.Positions() * layout.SamplesPerPosition());
  for (uint32_t y = 0; y < 32; ++y) {
    layout.FillRow(y, stamp, row.data());
    for (uint32_t x = 0; x < 64; ++x) raw[y * 64 + x] = uint8_t(row[x]);
  }
  uint64_t stride = 64 * 3;
  std::vector<uint8_t> bgr(64u * 32u * 3u);
  ASSERT_EQ(NUVGRB_UnpackRawPixelsEx(&info, raw.data(), bgr.data(), &stride, 0, nullptr),
            NUVGRB_OK);
  size_t mismatches = 0;
  for (size_t p = 0; p < 64u * 32u; ++p) {
    mismatches += f.data[3 * p] != bgr[3 * p + 2] || f.data[3 * p + 1] != bgr[3 * p + 1] ||
                  f.data[3 * p + 2] != bgr[3 * p];
  }
  EXPECT_EQ(mismatches, 0u);
  // Not grey: the channels differ somewhere.
  size_t coloured = 0;
  for (size_t p = 0; p < 64u * 32u; ++p) coloured += f.data[3 * p] != f.data[3 * p + 2];
  EXPECT_GT(coloured, 0u);
}

// Claims port 0's DMA in a process of its own until told to let go.
TV_CHILD_MAIN(hold_dma) {
  hNUVGRB h = NUVGRB_Init();
  if (!h) return 1;
  if (NUVGRB_GetDMAAccessEx(h, 0) != NUVGRB_OK) return 2;
  std::ofstream(args.at(0)) << "held";
  const bool told = tv::test::WaitFor([&] { return std::filesystem::exists(args.at(1)); },
                                      std::chrono::seconds(60));
  NUVGRB_Done(h);
  return told ? 0 : 3;
}

enum class Failure { kNoCard, kPortHeldElsewhere, kUnreadableCameraFile };

struct FailureCase {
  const char* name;
  Failure failure;
  const char* message;
};

class ImaqFailure : public Imaq, public testing::WithParamInterface<FailureCase> {};

TEST_P(ImaqFailure, StartFailsWithTheAdaptorsTextAndLeavesThePortFree) {
  const Failure failure = GetParam().failure;
  StartHost(failure == Failure::kNoCard ? 0 : 1);
  pid_t child = -1;
  const std::string dir = tv::test::MakeTempDir("hold");
  const std::string held = dir + "/held", release = dir + "/go";
  if (failure == Failure::kPortHeldElsewhere) {
    child = tv::test::StartChild("hold_dma", {held, release});
    ASSERT_TRUE(tv::test::WaitFor([&] { return std::filesystem::exists(held); }));
  }
  const std::string format = failure == Failure::kUnreadableCameraFile
                                 ? tv::test::PrivateFile("missing.cxf")
                                 : std::string("MONO8");
  host::Engine& engine = Create(1, format);
  const bool started = engine.Open() && engine.Start();
  EXPECT_FALSE(started);
  EXPECT_FALSE(engine.IsOpen());
  EXPECT_FALSE(engine.IsAcquiring());
  EXPECT_EQ(host::TakeErrors(),
            (std::vector<host::ErrorRecord>{{"openDevice", GetParam().message}}));
  if (failure == Failure::kNoCard) return;
  if (child > 0) {
    std::ofstream(release) << "go";
    EXPECT_EQ(tv::test::WaitChild(child), 0);
    // The driver frees the other process's claim when its handle is closed.
    EXPECT_TRUE(tv::test::WaitFor([] { return PortIsFree(0); }));
  } else {
    // The adaptor's card handle is still open, but holds no claim.
    EXPECT_TRUE(PortIsFree(0));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ImaqFailure,
    testing::Values(
        FailureCase{"NoCard", Failure::kNoCard, "Error: Device not init"},
        FailureCase{"PortHeldByAnotherProcess", Failure::kPortHeldElsewhere, "Error: Bad port"},
        FailureCase{"UnreadableCameraFile", Failure::kUnreadableCameraFile, "Error: H_ERR_DNA"}),
    [](const auto& info) { return std::string(info.param.name); });

// Frames keep coming from a free-running camera while the object stops: none may
// reach the engine after stopCapture returned, and the port is free at once.
TEST_F(Imaq, StartStopCyclesHandNothingOverAfterStop) {
  StartHost(1, false);
  SetCamera(0, "width=64 height=16 bit_depth=8 fps=500");
  host::Engine& engine = Create(1, WriteCameraFile("cycles.cxf", Frame(64, 16, 8)));
  ASSERT_TRUE(engine.Open());
  for (int cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_TRUE(engine.Start());
    ASSERT_GE(engine.WaitForFrames(2, kWaitMs), 2u);
    ASSERT_TRUE(engine.Stop());
    EXPECT_TRUE(PortIsFree(0));
    EXPECT_EQ(engine.LateFrames(), 0u);
  }
  EXPECT_TRUE(engine.Close());
  EXPECT_TRUE(host::TakeErrors().empty());
}

}  // namespace
