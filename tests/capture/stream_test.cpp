// The capture filter in running graphs over the stepped card: what reaches the
// downstream filters, with which times, and what happens at the edges (settings
// changed while running, a port held elsewhere, a stop with a frame in flight).
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <ostream>
#include <utility>

#include "../api/port_holder.h"
#include "avi_reader.h"
#include "capture_fixture.h"
#include "cardsim/pixels.h"
#include "demosaic_reference.h"
#include "graph_helpers.h"
#include "media_probe.h"
#include "tv_test.h"
#include "win32/clock.h"

namespace capturetest {
namespace {

using tv::dshow_test::DemosaicReference;
using tv::dshow_test::RecordedSample;
using tv::dshow_test::RecordingSink;

constexpr int64_t kFrameNs = 40000000;  // 25 frames/s on the manual clock
constexpr REFERENCE_TIME kFrameTime = 400000;

// Port 1's camera for a test: w x h at `depth` bits, Bayer or RGB or grey.
void Camera1(tv::cardsim::CardSettings& s, uint32_t w, uint32_t h, uint32_t depth,
             tv::cardsim::Bayer bayer = tv::cardsim::Bayer::kNone) {
  s.port[1].width = w;
  s.port[1].height = h;
  s.port[1].bitDepth = depth;
  s.port[1].bayer = bayer;
}

// The samples the camera sends for frame `frame`: one per pixel, rows in order.
std::vector<int> Mosaic(const tv::cardsim::CameraSettings& camera, uint16_t frame) {
  tv::cardsim::RawLayout layout(camera);
  std::vector<int> out;
  std::vector<uint16_t> row(size_t(layout.Positions()) * layout.SamplesPerPosition());
  for (uint32_t r = 0; r < layout.Rows(); ++r) {
    layout.FillRow(r, frame, row.data());
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

class CaptureStream : public CaptureTest {
 protected:
  void Run(Graph& g) {
    const size_t before = requests_->Count();
    ASSERT_EQ(g.control()->Run(), S_OK);
    EXPECT_TRUE(requests_->AwaitAbove(before)) << "the grab did not start";
  }
  // The card's time stamps and statistics follow clock_ while it is installed.
  // The driver waits on the clock when it starts and stops a port, so a graph
  // runs and stops on the real clock.
  void Manual() { manual_.emplace(clock_); }
  // For the life of the process: a thread that began a wait on it may still be
  // waiting when a test ends.
  static inline tv::ManualClock clock_{1000000000LL};
  void Real() { manual_.reset(); }
  void TearDown() override {
    Real();
    CaptureTest::TearDown();
  }
  std::optional<tv::ScopedClock> manual_;  // installed: clock_
  // Makes frames on the manual clock, one every kFrameNs, each delivered before
  // the next.
  std::vector<uint16_t> ClockedFrames(int port, int count, RecordingSink* sink) {
    std::vector<uint16_t> stamps;
    for (int i = 0; i < count; ++i) {
      std::vector<uint16_t> one = Frames(port, 1, sink);
      stamps.push_back(one.front());
      clock_.Advance(kFrameNs);
    }
    return stamps;
  }
  // One second of frames that nobody captures, so the card reports 25 frames/s.
  void WarmUp(int port) {
    for (int i = 0; i < 25; ++i) {
      host_.card().RunFrame(port);
      clock_.Advance(kFrameNs);
    }
  }
  void UsePort1() { EXPECT_EQ(camera_->put_Port(1), S_OK); }
  // An AVI Mux and a File Writer that writes `path`; the caller releases both.
  std::pair<IBaseFilter*, IBaseFilter*> AviFileOut(const std::string& path) {
    IBaseFilter* mux = tv::dshow_test::CreateObject<IBaseFilter>(CLSID_AviDest, IID_IBaseFilter);
    IBaseFilter* writer =
        tv::dshow_test::CreateObject<IBaseFilter>(CLSID_FileWriter, IID_IBaseFilter);
    auto* sinkFile = Query<IFileSinkFilter>(writer, IID_IFileSinkFilter);
    const std::u16string wide(path.begin(), path.end());
    EXPECT_EQ(sinkFile->SetFileName(wide.c_str(), nullptr), S_OK);
    sinkFile->Release();
    return {mux, writer};
  }
  void RawStream(bool on) {
    auto* raw = Query<INuvGrbRawStream>(pin_, IID_INuvGrbRawStream);
    EXPECT_EQ(raw->put_RawStream(on ? -1 : 0), S_OK);
    raw->Release();
  }
};

TEST_F(CaptureStream, MonochromeFramesArriveInOrderWithFourEqualBytes) {
  // Frozen at 1 s: every frame is stamped 1 000 000 us and the card has counted no
  // whole second of frames, so no sample gets a stop time.
  clock_.Set(1000000000LL);
  StartHost();
  CreateFilter();
  SetSize(64, 16);
  RecordingSink* sink = RecordingSink::Create();
  {
    Graph g;
    Connect(g, sink);
    Run(g);
    Manual();
    std::vector<uint16_t> stamps = Frames(0, 4, sink);
    Real();
    EXPECT_EQ(g.control()->Stop(), S_OK);
    std::vector<RecordedSample> got = sink->Samples();
    ASSERT_EQ(got.size(), stamps.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const std::vector<BYTE>& d = got[i].data;
      ASSERT_EQ(d.size(), 64u * 16 * 4);
      EXPECT_EQ(d[0], stamps[i] & 0xFF) << "frame " << i;
      EXPECT_EQ(d[4], stamps[i] >> 8) << "frame " << i;
      for (size_t p = 0; p < d.size(); p += 4)
        ASSERT_TRUE(d[p] == d[p + 1] && d[p] == d[p + 2] && d[p] == d[p + 3])
            << "frame " << i << " byte " << p;
      EXPECT_TRUE(got[i].syncPoint);
      EXPECT_TRUE(got[i].timeValid);
      EXPECT_EQ(got[i].start, 10000000);
      EXPECT_EQ(got[i].end, got[i].start + 1);  // no stop time
    }
    for (size_t i = 1; i < stamps.size(); ++i) EXPECT_EQ(uint16_t(stamps[i] - stamps[i - 1]), 1);
  }
  sink->Release();
}

TEST_F(CaptureStream, ColourPixelsAreBlueGreenRedAndAFourthByte) {
  StartHost([](tv::cardsim::CardSettings& s) { Camera1(s, 32, 8, 24); });
  CreateFilter();
  UsePort1();
  SetSize(32, 8);
  EXPECT_EQ(camera_->put_BitDepth(24), S_OK);
  RecordingSink* sink = RecordingSink::Create();
  {
    Graph g;
    Connect(g, sink);
    Run(g);
    const uint16_t f = Frames(1, 1, sink)[0];
    EXPECT_EQ(g.control()->Stop(), S_OK);
    std::vector<RecordedSample> got = sink->Samples();
    ASSERT_EQ(got.size(), 1u);
    const std::vector<BYTE>& d = got[0].data;
    ASSERT_EQ(d.size(), 32u * 8 * 4);
    EXPECT_EQ(memcmp(d.data(), std::vector<BYTE>(3, BYTE(f)).data(), 3), 0);
    for (int y = 0; y < 8; ++y)
      for (int x = 4; x < 32; ++x) {
        const BYTE* px = &d[(size_t(y) * 32 + x) * 4];
        EXPECT_EQ(px[0], BYTE(x + f)) << x << "," << y;
        EXPECT_EQ(px[1], BYTE(y + f)) << x << "," << y;
        EXPECT_EQ(px[2], BYTE(x + y)) << x << "," << y;
      }
  }
  sink->Release();
}

// A Bayer camera in raw-stream mode, straight into the sink or through the
// demosaic filter.
struct BayerRow {
  const char* name;
  uint32_t depth;
  bool demosaic;
};

void PrintTo(const BayerRow& r, std::ostream* os) {
  *os << r.name;
}

const BayerRow kBayer[] = {
    {"Raw8", 8, false},
    {"Raw12", 12, false},
    {"Raw8ThroughChromafold", 8, true},
    {"Raw12ThroughChromafold", 12, true},
};

class CaptureBayer : public CaptureStream, public ::testing::WithParamInterface<BayerRow> {};

TEST_P(CaptureBayer, DeliversTheMosaicOrItsDemosaic) {
  const BayerRow& row = GetParam();
  constexpr int w = 30, h = 8;  // 30 samples of 8 bits: rows padded to 32 bytes
  StartHost([&](tv::cardsim::CardSettings& s) {
    Camera1(s, w, h, row.depth, tv::cardsim::Bayer::kRGGB);
  });
  CreateFilter();
  UsePort1();
  SetSize(w, h);
  EXPECT_EQ(camera_->put_BitDepth(row.depth), S_OK);
  EXPECT_EQ(camera_->put_BayerPattern(1), S_OK);
  RawStream(true);
  IBaseFilter* chroma = nullptr;
  if (row.demosaic) {
    ASSERT_EQ(CallExport(ChromafoldModule(), "DllRegisterServer"), S_OK);
    chroma = tv::dshow_test::CreateObject<IBaseFilter>(CLSID_Chromafold, IID_IBaseFilter);
    auto* ic = Query<IChromafold>(chroma, IID_IChromafold);
    EXPECT_EQ(ic->put_BayerStart(1), S_OK);  // red first, as this camera sends it
    ic->Release();
  }
  RecordingSink* sink = RecordingSink::Create();
  {
    Graph g;
    Connect(g, sink, chroma);
    Run(g);
    std::vector<uint16_t> stamps = Frames(1, 2, sink);
    EXPECT_EQ(g.control()->Stop(), S_OK);
    std::vector<RecordedSample> got = sink->Samples();
    ASSERT_EQ(got.size(), 2u);
    const tv::cardsim::CameraSettings camera = host_.card().Camera(1);
    for (size_t i = 0; i < got.size(); ++i) {
      const std::vector<int> mosaic = Mosaic(camera, stamps[i]);
      std::vector<BYTE> want;
      if (row.demosaic) {
        want = DemosaicReference(mosaic, w, h, int(row.depth), 1);
      } else {
        const size_t bytes = row.depth > 8 ? 2 : 1;
        const size_t stride = (w * bytes + 3) / 4 * 4;
        want.assign(stride * h, 0);
        for (int r = 0; r < h; ++r)
          for (int c = 0; c < w; ++c) {
            const int v = mosaic[size_t(r) * w + c];
            want[size_t(r) * stride + c * bytes] = BYTE(v);
            if (bytes == 2) want[size_t(r) * stride + c * 2 + 1] = BYTE(v >> 8);
          }
      }
      EXPECT_EQ(got[i].data, want) << "frame " << i;
    }
  }
  sink->Release();
  if (chroma != nullptr) chroma->Release();
}

INSTANTIATE_TEST_SUITE_P(Table, CaptureBayer, ::testing::ValuesIn(kBayer),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureStream, BayerClipThroughChromafoldAndAviMuxReadsAsRgb32Frames) {
  clock_.Set(1000000000LL);
  StartHost([](tv::cardsim::CardSettings& s) { Camera1(s, 64, 16, 8, tv::cardsim::Bayer::kRGGB); });
  CreateFilter();
  UsePort1();
  SetSize(64, 16);
  EXPECT_EQ(camera_->put_BayerPattern(1), S_OK);
  RawStream(true);
  // The pin learns the camera's rate while it connects.
  Manual();
  WarmUp(1);
  ASSERT_EQ(CallExport(ChromafoldModule(), "DllRegisterServer"), S_OK);
  IBaseFilter* chroma =
      tv::dshow_test::CreateObject<IBaseFilter>(CLSID_Chromafold, IID_IBaseFilter);
  const std::string path = tv::test::PrivateFile("clip.avi");
  auto [mux, writer] = AviFileOut(path);
  {
    Graph g;
    g.Add(filter_, u"Capture");
    g.Add(chroma, u"Chromafold");
    g.Add(mux, u"AVI Mux");
    g.Add(writer, u"File Writer");
    ASSERT_EQ(g.ConnectDirect(filter_, chroma), S_OK);
    ASSERT_EQ(g.ConnectDirect(chroma, mux), S_OK);
    ASSERT_EQ(g.ConnectDirect(mux, writer), S_OK);
    Real();
    Run(g);
    // Delivery is synchronous: a frame is in the mux once the grab thread asks for
    // the next one.
    Manual();
    for (int i = 0; i < 6; ++i) {
      HandledFrame(1);
      clock_.Advance(kFrameNs);
    }
    Real();
    EXPECT_EQ(g.control()->Stop(), S_OK);
  }
  EXPECT_EQ(tv::dshow_test::ProbeFrameCount(path), 6);
  tv::dshow_test::AviFile avi;
  std::string error;
  ASSERT_TRUE(tv::dshow_test::ReadAviFile(path, &avi, &error)) << error;
  EXPECT_EQ(avi.format.biBitCount, 32);
  EXPECT_EQ(avi.format.biWidth, 64);
  EXPECT_EQ(std::abs(avi.format.biHeight), 16);
  EXPECT_EQ(avi.microSecPerFrame, 40000u);
  chroma->Release();
  mux->Release();
  writer->Release();
}

// A live recording as a client makes one: a free-running camera on the real clock,
// the graph built at once after the card was opened (the card has not yet counted
// a whole second of frames), the pin straight into the AVI Mux. The clip's rate is
// the camera's, and its slots follow the card's frame numbers: a frame the card
// lost leaves an empty slot, never a shifted or a missing one.
TEST_F(CaptureStream, LiveClipKeepsTheCamerasRateAndEveryFrameInItsSlot) {
  constexpr double kFps = 25.0;
  StartHost([](tv::cardsim::CardSettings& s) { s.port[0].fps = kFps; }, false);
  CreateFilter();
  SetSize(64, 16);
  const std::string path = tv::test::PrivateFile("live.avi");
  auto [mux, writer] = AviFileOut(path);
  {
    Graph g;
    g.Add(filter_, u"Capture");
    g.Add(mux, u"AVI Mux");
    g.Add(writer, u"File Writer");
    ASSERT_EQ(g.ConnectDirect(filter_, mux), S_OK);
    ASSERT_EQ(g.ConnectDirect(mux, writer), S_OK);
    const uint64_t before = host_.card().Counters(0).dmaFrames;
    ASSERT_EQ(g.control()->Run(), S_OK);
    EXPECT_TRUE(
        tv::test::WaitFor([&] { return host_.card().Counters(0).dmaFrames >= before + 40; }));
    EXPECT_EQ(g.control()->Stop(), S_OK);
  }
  tv::dshow_test::AviFile avi;
  std::string error;
  ASSERT_TRUE(tv::dshow_test::ReadAviFile(path, &avi, &error)) << error;
  EXPECT_NEAR(double(avi.rate) / avi.scale, kFps, kFps * 0.05);
  // Each frame's number is in the grey of its first two pixels.
  std::vector<std::pair<size_t, uint16_t>> numbers;  // slot, frame number
  for (size_t i = 0; i < avi.index.size(); ++i) {
    const tv::dshow_test::AviIndexEntry& e = avi.index[i];
    if (e.size == 0) continue;
    ASSERT_EQ(e.size, 64u * 16 * 4) << "slot " << i;
    numbers.emplace_back(i, uint16_t(e.data[0] | (e.data[4] << 8)));
  }
  ASSERT_GE(numbers.size(), 30u) << avi.index.size() << " slots";
  for (size_t k = 1; k < numbers.size(); ++k) {
    EXPECT_EQ(uint16_t(numbers[k].second - numbers[k - 1].second),
              numbers[k].first - numbers[k - 1].first)
        << "frames " << numbers[k - 1].second << " and " << numbers[k].second << " in slots "
        << numbers[k - 1].first << " and " << numbers[k].first;
  }
  mux->Release();
  writer->Release();
}

// ---- recordings at the camera's own rate ---------------------------------------------

// A clip as libavformat reads it: the rate ffprobe states, and each recorded frame's
// slot with the number the camera stamped into its first two pixels.
struct Clip {
  double fps = 0;
  std::vector<std::pair<int64_t, uint16_t>> frames;  // slot, frame number
};

Clip ReadClip(const std::string& path, size_t frameBytes) {
  Clip clip;
  const std::string rate = tv::dshow_test::ProbeStreamEntry(path, "r_frame_rate");
  const size_t slash = rate.find('/');
  if (slash != std::string::npos && std::stod(rate.substr(slash + 1)) != 0)
    clip.fps = std::stod(rate.substr(0, slash)) / std::stod(rate.substr(slash + 1));
  for (const tv::dshow_test::VideoPacket& p : tv::dshow_test::ReadVideoPackets(path)) {
    if (p.data.empty()) continue;
    EXPECT_EQ(p.data.size(), frameBytes) << "slot " << p.pts;
    if (p.data.size() < 8) continue;
    clip.frames.emplace_back(p.pts, uint16_t(p.data[0] | (p.data[4] << 8)));
  }
  return clip;
}

// The recorded frames from the first slot on, each in the slot its number gives
// (a frame the card or the SDK lost on a busy machine leaves its slot empty).
// Answers how many frames the slots span.
size_t ExpectFramesInTheirSlots(const Clip& clip) {
  EXPECT_FALSE(clip.frames.empty());
  if (clip.frames.empty()) return 0;
  EXPECT_EQ(clip.frames.front().first, 0);
  for (size_t k = 1; k < clip.frames.size(); ++k) {
    const auto& [slot0, number0] = clip.frames[k - 1];
    const auto& [slot, number] = clip.frames[k];
    EXPECT_EQ(slot - slot0, int64_t(uint16_t(number - number0)))
        << "frames " << number0 << " and " << number;
  }
  return size_t(clip.frames.back().first + 1);
}

class CaptureRecording : public CaptureStream {
 protected:
  // Records port 0 at 64 x 16 through the AVI Mux and the File Writer: runs the
  // graph, lets `during` make the frames, and answers what the stop said.
  HRESULT Record(const std::string& path, const std::function<void()>& during) {
    CreateFilter();
    SetSize(64, 16);
    auto [mux, writer] = AviFileOut(path);
    HRESULT stopped = E_UNEXPECTED;
    {
      Graph g;
      g.Add(filter_, u"Capture");
      g.Add(mux, u"AVI Mux");
      g.Add(writer, u"File Writer");
      EXPECT_EQ(g.ConnectDirect(filter_, mux), S_OK);
      EXPECT_EQ(g.ConnectDirect(mux, writer), S_OK);
      EXPECT_EQ(g.control()->Run(), S_OK);
      during();
      stopped = g.control()->Stop();
    }
    mux->Release();
    writer->Release();
    return stopped;
  }
  // Waits until the grab thread has handled `count` more frames to the end: the
  // pin delivered each, or holds it to time the run and hands it on at the stop.
  // A frame the card transferred is not yet one of them: on a loaded machine
  // several can wait on their way to the SDK, and a stop drops those.
  void AwaitHandledFrames(size_t count) {
    const size_t before = requests_->GivenBack();
    EXPECT_TRUE(tv::test::WaitFor([&] { return requests_->GivenBack() >= before + count; }))
        << requests_->GivenBack() - before << " of " << count << " frames";
  }
};

// Free-running cameras at rates the card's whole frames per second cannot state,
// slow ones among them: the clip states the camera's rate and holds its frames
// from the first one the card transferred.
struct RateRow {
  const char* name;
  double fps;
  int frames;  // handled before the stop: a few periods
};

void PrintTo(const RateRow& r, std::ostream* os) {
  *os << r.name;
}

class CaptureRate : public CaptureRecording, public ::testing::WithParamInterface<RateRow> {};

TEST_P(CaptureRate, ClipStatesTheCamerasRateAndKeepsItsFrames) {
  const RateRow& row = GetParam();
  StartHost([&](tv::cardsim::CardSettings& s) { s.port[0].fps = row.fps; }, false);
  const std::string path = tv::test::PrivateFile("rate.avi");
  EXPECT_EQ(Record(path, [&] { AwaitHandledFrames(size_t(row.frames)); }), S_OK);
  const Clip clip = ReadClip(path, 64u * 16 * 4);
  EXPECT_NEAR(clip.fps, row.fps, row.fps * 0.01);
  EXPECT_GE(ExpectFramesInTheirSlots(clip), size_t(row.frames));
}

const RateRow kRates[] = {
    {"Fps7_5", 7.5, 8},
    {"Fps2_5", 2.5, 4},
    {"Fps0_5", 0.5, 3},  // the card counts 0 or 1 frames a second
};
INSTANTIATE_TEST_SUITE_P(Cameras, CaptureRate, ::testing::ValuesIn(kRates),
                         [](const auto& info) { return std::string(info.param.name); });

// A camera triggered on CC1 by the port's pulse generator at 10 Hz, the pulses
// started after the graph runs: its very first frame (number 0) opens the clip.
TEST_F(CaptureRecording, TriggeredCameraIsRecordedFromItsFirstFrame) {
  StartHost([](tv::cardsim::CardSettings& s) { s.port[0].trigger = 1; }, false);
  const std::string path = tv::test::PrivateFile("triggered.avi");
  INuvGrbPulseGenerator* pulses = nullptr;
  const HRESULT stopped = Record(path, [&] {
    pulses = Query<INuvGrbPulseGenerator>(filter_, IID_INuvGrbPulseGenerator);
    // 200 x 10 ns steps, a period of 50000 steps: 100 ms.
    NUVGRB_PulseGenerator pg{};
    pg.PulseLimited = 0;
    pg.PulseGranularity = 200;
    pg.MasterWidth = 100;
    pg.MasterPeriod = 50000;
    pg.SlaveWidth = 1;
    pg.SlaveDelay = 1;
    const DWORD strobes[4] = {2, 0, 0, 0};  // CC1: the master pulse
    EXPECT_EQ(pulses->put_PulseGenerator(&pg), S_OK);
    EXPECT_EQ(pulses->put_Strobes(strobes), S_OK);
    EXPECT_EQ(pulses->Start(), S_OK);
    AwaitHandledFrames(12);
  });
  EXPECT_EQ(stopped, S_OK);
  EXPECT_EQ(pulses->Stop(), S_OK);
  pulses->Release();
  const Clip clip = ReadClip(path, 64u * 16 * 4);
  EXPECT_NEAR(clip.fps, 10.0, 0.1);
  ASSERT_FALSE(clip.frames.empty());
  EXPECT_EQ(clip.frames.front().second, 0);
  EXPECT_GE(ExpectFramesInTheirSlots(clip), 12u);
}

// A file every write of which fails (the device that is always full): the mux
// refuses each frame, nothing of the run is recorded, and the stop says so.
TEST_F(CaptureRecording, RecordingThatWroteNothingDoesNotStopWithSOk) {
  StartHost();
  const HRESULT stopped = Record("/dev/full", [&] {
    AwaitGrabbing();
    for (int i = 0; i < 3; ++i) HandledFrame(0);
  });
  EXPECT_TRUE(FAILED(stopped)) << std::hex << stopped;
  EXPECT_TRUE(Saw(u"No frame of the run was delivered: 3 lost")) << tv::test::StateDir();
}

// A slow camera on the test's clock, each frame handled before the next: every
// frame is in the clip, a lone one too (it waits for a period no later frame
// gives, and goes out at the stop).
struct SlowRow {
  const char* name;
  int frames;
};

void PrintTo(const SlowRow& r, std::ostream* os) {
  *os << r.name;
}

class SlowCamera : public CaptureRecording, public ::testing::WithParamInterface<SlowRow> {};

TEST_P(SlowCamera, EveryFrameIsInTheClip) {
  StartHost();
  const std::string path = tv::test::PrivateFile("slow.avi");
  std::vector<uint16_t> made;
  EXPECT_EQ(Record(path,
                   [&] {
                     AwaitGrabbing();
                     Manual();
                     for (int i = 0; i < GetParam().frames; ++i) {
                       made.push_back(HandledFrame(0));
                       clock_.Advance(2000000000);  // 0.5 frames/s
                     }
                     Real();
                   }),
            S_OK);
  const Clip clip = ReadClip(path, 64u * 16 * 4);
  ASSERT_EQ(clip.frames.size(), made.size());
  for (size_t i = 0; i < made.size(); ++i) EXPECT_EQ(clip.frames[i].second, made[i]);
  EXPECT_EQ(ExpectFramesInTheirSlots(clip), made.size());
  if (made.size() > 1) {
    EXPECT_NEAR(clip.fps, 0.5, 0.005);
  }
}

const SlowRow kSlow[] = {{"OneFrame", 1}, {"ThreeFrames", 3}};
INSTANTIATE_TEST_SUITE_P(Frames, SlowCamera, ::testing::ValuesIn(kSlow),
                         [](const auto& info) { return std::string(info.param.name); });

// Cameras faster than the card's microsecond stamps can time from two frames, on
// the test's clock, whose card takes none of the frames between the run's first
// two and, later on, none of a long stretch of them (as a card without a free
// buffer drops them: the transfers it counts run on, the stamps jump). The clip
// states the camera's rate and each frame sits in the slot its number gives.
struct FastRow {
  const char* name;
  int64_t fps;
  int dropped;  // camera frames between the run's first two
  int before;   // frames taken after the second, each `stride` camera frames
  int stride;   // after the one before (stride + 1 every other time when above 1),
  bool single;  // but the first at once
  int gap;      // camera frames then dropped in a row
  int after;    // frames taken in a row after them
};

void PrintTo(const FastRow& r, std::ostream* os) {
  *os << r.name;
}

class FastCamera : public CaptureRecording, public ::testing::WithParamInterface<FastRow> {
 protected:
  // Camera frame `i` of the run ends at its exact time on the clock, in whole ns.
  void At(int64_t i) { clock_.Set(kStart + i * 1000000000 / GetParam().fps); }
  // The card sees none of `count` camera frames: its frame-valid polarity is
  // turned round while the camera sends them.
  void Dropped(int64_t* camera, int count) {
    namespace cs = tv::cardsim;
    const uint64_t params = host_.card().ReadRegister64(0, cs::REG_CAMERA_PARAMS);
    host_.card().WriteRegister64(0, cs::REG_CAMERA_PARAMS, params ^ cs::CAMERA_INVERT_FVAL);
    for (int i = 0; i < count; ++i) {
      At(++*camera);
      EXPECT_EQ(host_.card().RunFrame(0).outcome, cs::FrameOutcome::kNotSeen);
    }
    host_.card().WriteRegister64(0, cs::REG_CAMERA_PARAMS, params);
  }
  // `count` frames taken, each `stride` camera frames after the one before, or
  // `stride` + 1 every other time when that is above 1, the first at once when
  // `single`.
  void Taken(int64_t* camera, int count, int stride = 1, bool single = true) {
    for (int i = 0; i < count; ++i) {
      if ((i != 0 || !single) && stride > 1) Dropped(camera, stride - 1 + i % 2);
      At(++*camera);
      HandledFrame(0);
    }
  }
  static constexpr int64_t kStart = 5000000000LL;
};

TEST_P(FastCamera, ClipStatesTheCamerasRateAndEveryFrameIsInItsSlot) {
  const FastRow& row = GetParam();
  StartHost();
  const std::string path = tv::test::PrivateFile("fast.avi");
  int64_t camera = 0;
  EXPECT_EQ(Record(path,
                   [&] {
                     AwaitGrabbing();
                     Manual();
                     At(0);
                     HandledFrame(0);
                     Dropped(&camera, row.dropped);
                     Taken(&camera, 1);
                     Taken(&camera, row.before, row.stride, row.single);
                     Dropped(&camera, row.gap);
                     Taken(&camera, row.after);
                     Real();
                   }),
            S_OK);
  const Clip clip = ReadClip(path, 64u * 16 * 4);
  EXPECT_NEAR(clip.fps, double(row.fps), double(row.fps) * 0.01);
  EXPECT_EQ(clip.frames.size(), size_t(2 + row.before + row.after));
  EXPECT_EQ(ExpectFramesInTheirSlots(clip), size_t(camera + 1));
}

// The runs' first frames span more than the 10 ms the period is measured over.
// In the sparse run only two of them follow each other, stamped 16 us apart (the
// first at a whole microsecond), a period 4 % short; in the next none do, the
// shortest step is two periods.
const FastRow kFast[] = {
    {"Fps30000", 30000, 2, 400, 1, true, 900, 100},
    {"Fps60000", 60000, 1, 700, 1, true, 900, 100},
    {"Fps60000Sparse", 60000, 2, 40, 19, true, 900, 100},
    {"Fps45000NoTwoInARow", 45000, 1, 200, 2, false, 900, 100},
    // A loaded machine's grab: camera frames 0, 1, 66 and 931, then in a row.
    {"Fps60000KeptFew", 60000, 0, 1, 65, false, 864, 100},
};
INSTANTIATE_TEST_SUITE_P(Cameras, FastCamera, ::testing::ValuesIn(kFast),
                         [](const auto& info) { return std::string(info.param.name); });

// A sample the downstream filter refuses is a lost frame: the log says so and the
// statistics count it with the card's drops.
TEST_F(CaptureStream, RefusedDeliveriesAreLoggedAndCountedAsDrops) {
  StartHost();
  CreateFilter();
  SetSize(64, 16);
  auto* statistic = Query<INuvGrbStatistic>(filter_, IID_INuvGrbStatistic);
  DWORD dropsBefore = 0;
  EXPECT_EQ(statistic->get_DropCount(&dropsBefore), S_OK);
  RecordingSink* sink = RecordingSink::Create();
  sink->SetReceiveResult(E_FAIL);
  {
    Graph g;
    Connect(g, sink);
    Run(g);
    Manual();
    Frames(0, 3, sink);
    Real();
    // Nothing of the run went on: the stop answers what downstream said.
    EXPECT_EQ(g.control()->Stop(), E_FAIL);
  }
  DWORD drops = 0;
  EXPECT_EQ(statistic->get_DropCount(&drops), S_OK);
  EXPECT_EQ(drops - dropsBefore, 3u);
  EXPECT_TRUE(Saw(u"not delivered (refused downstream, 0x80004005)")) << tv::test::StateDir();
  statistic->Release();
  sink->Release();
}

TEST_F(CaptureStream, TimeStampsStayMonotonicAcrossTheMicrosecondWrap) {
  // The card's microsecond counter wraps at 2^32 us (4294.967296 s); every stamp
  // here is also above 2^31 us. One whole second of frames first, so the card
  // reports 25 frames/s when the pin connects.
  clock_.Set(4293000000000LL);
  StartHost();
  CreateFilter();
  SetSize(64, 16);
  Manual();
  WarmUp(0);
  RecordingSink* sink = RecordingSink::Create();
  {
    Graph g;
    Connect(g, sink);
    Real();
    Run(g);
    Manual();
    ClockedFrames(0, 27, sink);
    Real();
    EXPECT_EQ(g.control()->Stop(), S_OK);
  }
  std::vector<RecordedSample> got = sink->Samples();
  ASSERT_EQ(got.size(), 27u);
  EXPECT_EQ(got.front().start, 4294000000LL * 10);
  EXPECT_EQ(got.back().start, 4295040000LL * 10);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].end - got[i].start, kFrameTime) << "frame " << i;
    if (i > 0) {
      EXPECT_EQ(got[i].start - got[i - 1].start, kFrameTime) << "frame " << i;
    }
  }
  sink->Release();
}

TEST_F(CaptureStream, ChangesWhileRunningNeverOutgrowTheSampleOrTheFrame) {
  StartHost();
  CreateFilter();
  SetSize(64, 16);
  auto* internal = Query<INuvGrbInternal>(pin_, IID_INuvGrbInternal);
  RecordingSink* sink = RecordingSink::Create();
  {
    Graph g;
    Connect(g, sink);
    Run(g);
    // Three frames a period apart time the run; each later one goes on at once.
    Manual();
    ClockedFrames(0, 3, sink);
    Real();

    // A larger size waits for the next negotiation: a type query while running
    // leaves the stream's record alone.
    SetSize(128, 32);
    IEnumMediaTypes* types = nullptr;
    ASSERT_EQ(pin_->EnumMediaTypes(&types), S_OK);
    AM_MEDIA_TYPE* mt = nullptr;
    ULONG n = 0;
    ASSERT_EQ(types->Next(1, &mt, &n), S_OK);
    EXPECT_EQ(reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat)->bmiHeader.biWidth, 64);
    DeleteMediaType(mt);
    types->Release();
    SHORT applied = -1;
    EXPECT_EQ(internal->get_SettingsApplied(&applied), S_OK);
    EXPECT_EQ(applied, 0);
    Frames(0, 1, sink);

    // Margins the prepared card does not send: the frame is too short for the
    // record, and is dropped with an ERROR record.
    EXPECT_EQ(camera_->put_HeightPreValid(300), S_OK);
    HandledFrame(0);
    EXPECT_TRUE(Saw(u"dropped")) << "no ERROR record; the module said:\n"
                                 << [&] {
                                      const std::u16string said = Output();
                                      return std::string(said.begin(), said.end());
                                    }();
    EXPECT_EQ(camera_->put_HeightPreValid(0), S_OK);
    Frames(0, 1, sink);
    EXPECT_EQ(g.control()->Stop(), S_OK);
  }
  std::vector<RecordedSample> got = sink->Samples();
  ASSERT_EQ(got.size(), 5u);
  for (const RecordedSample& s : got) EXPECT_EQ(s.data.size(), 64u * 16 * 4);
  internal->Release();
  sink->Release();
}

TEST_F(CaptureStream, PortHeldByAnotherProcessLeavesTheGraphStopped) {
  StartHost();
  CreateFilter();
  SetSize(64, 16);
  RecordingSink* sink = RecordingSink::Create();
  {
    Graph g;
    Connect(g, sink);
    {
      apitest::PortHolder other({"0"});
      EXPECT_EQ(g.control()->Run(), E_FAIL);
      EXPECT_TRUE(Saw(u"Can not intitialize videoport"));
      EXPECT_EQ(StateOf(g), State_Stopped);
    }
    // The allocator was given back: the next run starts from scratch.
    Run(g);
    Frames(0, 1, sink);
    EXPECT_EQ(g.control()->Stop(), S_OK);
  }
  EXPECT_EQ(sink->Samples().size(), 1u);
  sink->Release();
}

// A recording whose capture filter cannot have its port neither makes its clip nor
// empties the file of that name that is there.
TEST_F(CaptureStream, AGraphThatCannotStartLeavesTheClipAsItWas) {
  StartHost();
  CreateFilter();
  SetSize(64, 16);
  const std::string existing(5000, 'c');
  for (const bool there : {false, true}) {
    const std::string clip = tv::test::PrivateFile(there ? "c.avi" : "b.avi");
    if (there) std::ofstream(clip, std::ios::binary) << existing;
    {
      Graph g;
      IBaseFilter* mux = tv::dshow_test::CreateObject<IBaseFilter>(CLSID_AviDest, IID_IBaseFilter);
      IBaseFilter* writer =
          tv::dshow_test::CreateObject<IBaseFilter>(CLSID_FileWriter, IID_IBaseFilter);
      IFileSinkFilter* sink = nullptr;
      ASSERT_EQ(writer->QueryInterface(IID_IFileSinkFilter, reinterpret_cast<void**>(&sink)), S_OK);
      const std::u16string wide(clip.begin(), clip.end());
      EXPECT_EQ(sink->SetFileName(wide.c_str(), nullptr), S_OK);
      sink->Release();
      g.Add(filter_, u"Capture");
      g.Add(mux, u"AVI Mux");
      g.Add(writer, u"File Writer");
      ASSERT_EQ(g.Connect(filter_, mux), S_OK);
      ASSERT_EQ(g.ConnectDirect(mux, writer), S_OK);
      {
        apitest::PortHolder other({"0"});
        EXPECT_EQ(g.control()->Run(), E_FAIL);
        EXPECT_EQ(StateOf(g), State_Stopped);
      }
      mux->Release();
      writer->Release();
    }
    if (there) {
      std::ifstream in(clip, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), existing) << clip;
    } else {
      EXPECT_FALSE(std::filesystem::exists(clip)) << clip;
    }
  }
}

// A renderer that keeps every sample it receives, so its upstream runs out of
// buffers.
class HoldingSink final : public CBaseFilter {
 public:
  HoldingSink() : CBaseFilter(u"Holding sink", nullptr, &m_lock, GUID_NULL) {
    m_pin = new Pin(this);
  }
  ~HoldingSink() override {
    Drop();
    delete m_pin;
  }
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? m_pin : nullptr; }
  size_t Held() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_held.size();
  }
  void Drop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (IMediaSample* s : m_held) s->Release();
    m_held.clear();
  }

 private:
  class Pin final : public CBaseInputPin {
   public:
    explicit Pin(HoldingSink* f)
        : CBaseInputPin(u"Holding pin", f, &f->m_lock, nullptr, u"In"), m_f(f) {}
    HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
    STDMETHODIMP Receive(IMediaSample* s) override {
      HRESULT hr = CBaseInputPin::Receive(s);
      if (hr != S_OK) return hr;
      s->AddRef();
      std::lock_guard<std::mutex> lock(m_f->m_mutex);
      m_f->m_held.push_back(s);
      return S_OK;
    }

   private:
    HoldingSink* m_f;
  };
  CCritSec m_lock;
  Pin* m_pin = nullptr;
  std::mutex m_mutex;
  std::vector<IMediaSample*> m_held;  // m_mutex
};

TEST_F(CaptureStream, StopWithAFrameWaitingForABufferReturns) {
  StartHost();
  CreateFilter();
  SetSize(64, 16);
  auto* sink = new HoldingSink;
  sink->AddRef();
  {
    Graph g;
    g.Add(filter_, u"Capture");
    g.Add(sink, u"Sink");
    ASSERT_EQ(g.ConnectDirect(filter_, sink), S_OK);
    Run(g);
    // The run's first two frames wait for the third, which times them; the
    // first goes on and the sink keeps the one buffer, so the second frame's
    // handler waits for it.
    Manual();
    for (int i = 0; i < 2; ++i) {
      HandledFrame(0);
      clock_.Advance(kFrameNs);
    }
    const uint64_t before = host_.card().Counters(0).dmaFrames;
    host_.Frame(0);
    Real();
    EXPECT_EQ(host_.card().Counters(0).dmaFrames, before + 1);
    EXPECT_TRUE(tv::test::WaitFor([&] { return sink->Held() == 1u; }));
    auto stopped = std::async(std::launch::async, [&] { return g.control()->Stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(stopped.get(), S_OK);
    EXPECT_EQ(sink->Held(), 1u);
  }
  // The SDK gives a grab thread one second to end and says so when it does not:
  // this one ended as soon as the buffer request gave up.
  EXPECT_FALSE(Saw(u"did not end within")) << tv::test::StateDir();
  sink->Drop();
  sink->Release();
}

TEST_F(CaptureStream, WhiteBalanceAnalysesTheLastColourFrame) {
  StartHost([](tv::cardsim::CardSettings& s) { Camera1(s, 32, 8, 8, tv::cardsim::Bayer::kRGGB); });
  CreateFilter();
  UsePort1();
  SetSize(32, 8);
  EXPECT_EQ(camera_->put_BayerPattern(1), S_OK);
  auto* og = Query<INuvGrbOffsetGain>(filter_, IID_INuvGrbOffsetGain);
  USHORT means[3] = {};
  DOUBLE gains[3] = {};
  EXPECT_EQ(og->AnalyzeWhiteBalance(means, gains), E_FAIL);
  RecordingSink* sink = RecordingSink::Create();
  {
    Graph g;
    Connect(g, sink);
    Run(g);
    // A gain set now applies to the delivered frame, not to the analysis.
    EXPECT_EQ(og->put_RedGain(2.0f), S_OK);
    Frames(1, 1, sink);
    EXPECT_EQ(g.control()->Stop(), S_OK);
  }
  EXPECT_EQ(og->put_RedGain(1.0f), S_OK);
  ASSERT_EQ(og->AnalyzeWhiteBalance(means, gains), S_OK);
  // The means of the frame unpacked without gains: the delivered one, but red
  // halved back (the doubled reds clip at 255, so compare on a margin).
  std::vector<RecordedSample> got = sink->Samples();
  ASSERT_EQ(got.size(), 1u);
  double sum[3] = {0, 0, 0};
  for (size_t p = 0; p < got[0].data.size(); p += 4)
    for (int c = 0; c < 3; ++c) sum[c] += got[0].data[p + c];
  const double pixels = 32.0 * 8;
  EXPECT_EQ(means[1], USHORT(sum[1] / pixels));  // green
  EXPECT_EQ(means[2], USHORT(sum[0] / pixels));  // blue
  EXPECT_LE(means[0], USHORT(sum[2] / pixels));  // red, before the gain
  // gain = M / mean of the exact means; the reported means are truncated.
  const double m = std::max({double(means[0]), double(means[1]), double(means[2])});
  for (int c = 0; c < 3; ++c) {
    EXPECT_LE(gains[c] * means[c], m + 1) << c;
    EXPECT_GE(gains[c] * (means[c] + 1), m) << c;
  }
  og->Release();
  sink->Release();
}

// Bandwidth rows over W x H = 1000 x 1000 clocks in total at 60 frames/s.
struct BandwidthRow {
  DWORD depth;
  SHORT packed;
  DWORD tapIndex;      // of the predefined configurations
  ULONGLONG expected;  // Mbit/s; kUnchanged: the output is left as it was
};

constexpr ULONGLONG kUnchanged = 12345;

TEST_F(CaptureStream, BandwidthFollowsDepthPackingAndTaps) {
  clock_.Set(1000000000LL);
  StartHost();
  CreateFilter();
  Manual();
  // 60 frames in the second from 1 s to 2 s: the card's last whole second.
  for (int i = 0; i < 60; ++i) {
    host_.card().RunFrame(0);
    clock_.Set(1000000000LL + int64_t(i + 1) * 1000000000LL / 60);
  }
  auto* stats = Query<INuvGrbStatistic>(filter_, IID_INuvGrbStatistic);
  DWORD fps = 0;
  EXPECT_EQ(stats->get_CameraFrameRate(&fps), S_OK);
  ASSERT_EQ(fps, 60u);
  // 640 x 480 valid, the rest margins.
  EXPECT_EQ(camera_->put_WidthTriple(100, 640, 260), S_OK);
  EXPECT_EQ(camera_->put_HeightTriple(300, 480, 220), S_OK);
  const BandwidthRow rows[] = {
      {8, 0, 0, 480},   {10, -1, 0, 640},  // 640 bits per 60 pixels
      {12, -1, 0, 768},                    // one tap: 768 bits per 60 pixels
      {12, -1, 2, 720},                    // two taps: 12 bits
      {12, 0, 0, 960},  {16, 0, 0, 960},  {24, -1, 0, 1440},
      {24, 0, 0, 1920}, {36, 0, 0, 3840}, {40, 0, 0, kUnchanged},
  };
  for (const BandwidthRow& row : rows) {
    EXPECT_EQ(camera_->put_BitDepth(row.depth), S_OK);
    EXPECT_EQ(camera_->put_Packed(row.packed), S_OK);
    EXPECT_EQ(camera_->put_TapConfig(row.tapIndex), S_OK);
    IEnumMediaTypes* types = nullptr;  // takes the settings into the active record
    ASSERT_EQ(pin_->EnumMediaTypes(&types), S_OK);
    types->Release();
    ULONGLONG mbits = kUnchanged;
    EXPECT_EQ(stats->get_Bandwidth(&mbits), S_OK);
    EXPECT_EQ(mbits, row.expected)
        << row.depth << " bits, packed " << row.packed << ", taps " << row.tapIndex;
  }
  stats->Release();
}

}  // namespace
}  // namespace capturetest
