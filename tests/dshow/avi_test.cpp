// Test source -> AVI Mux -> File Writer: what lands in the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numeric>
#include <ostream>

#include "avi_reader.h"
#include "graph_helpers.h"
#include "tv_test.h"

namespace tv::dshow_test {
namespace {

constexpr REFERENCE_TIME kPeriod = 333333;  // 30 frames per second

// Each byte tells its frame, buffer row and column, so any reordering shows.
void Pattern(int index, BYTE* data, long size) {
  for (long i = 0; i < size; ++i) data[i] = BYTE(index * 7 + (i >> 7) + i);
}

std::vector<int64_t> Slots(int n) {
  std::vector<int64_t> s(size_t(n), 0);
  std::iota(s.begin(), s.end(), 0);
  return s;
}

// Records the source's samples into the file at `path` (the source is released)
// and reads the file back into *avi; the source's answers to each delivery go to
// *deliveries when asked for.
testing::AssertionResult RecordAndRead(TestSource* source, const std::string& path, AviFile* avi,
                                       bool waitForCompletion = true,
                                       std::vector<HRESULT>* deliveries = nullptr) {
  const HRESULT hr = RecordAvi(source, nullptr, path, waitForCompletion);
  if (deliveries != nullptr) *deliveries = source->DeliveryResults();
  source->Release();
  if (hr != S_OK) return testing::AssertionFailure() << "recording answered " << hr;
  std::string error;
  if (!ReadAviFile(path, avi, &error)) return testing::AssertionFailure() << error;
  return testing::AssertionSuccess();
}

struct RawCase {
  const char* name;
  LONG width, height;
  WORD bitCount;
};

class AviRaw : public testing::TestWithParam<RawCase> {};

// 641 pixels of 24 bits make rows padded to 1924 bytes; 161 grey pixels pad to 164.
TEST_P(AviRaw, HundredFramesKeepHeaderRowsAndColours) {
  const RawCase& c = GetParam();
  CMediaType type = RgbType(c.width, c.height, c.bitCount);
  const long image = long(type.GetSampleSize());
  const long stride = long(((c.width * c.bitCount + 31) / 32) * 4);
  const LONG rows = std::abs(c.height);
  TestSource* source = TestSource::Create(type, Slots(100), kPeriod, Pattern);
  std::string path = tv::test::PrivateFile(std::string(c.name) + ".avi");
  AviFile avi;
  ASSERT_TRUE(RecordAndRead(source, path, &avi));
  EXPECT_EQ(avi.format.biWidth, c.width);
  EXPECT_EQ(avi.format.biHeight, c.height);  // same row order as the source's header
  EXPECT_EQ(avi.format.biBitCount, c.bitCount);
  EXPECT_EQ(avi.format.biCompression, 0u);
  EXPECT_EQ(avi.format.biSizeImage, uint32_t(image));  // the rows' padding counted
  EXPECT_EQ(double(avi.rate) / avi.scale, 10000000.0 / kPeriod);
  if (c.bitCount == 8) {
    ASSERT_EQ(avi.palette.size(), 256u);
    for (int i = 0; i < 256; ++i) {
      const RGBQUAD& q = avi.palette[size_t(i)];
      EXPECT_TRUE(q.rgbBlue == i && q.rgbGreen == i && q.rgbRed == i && q.rgbReserved == 0) << i;
    }
  }
  ASSERT_EQ(avi.index.size(), 100u);
  std::vector<BYTE> frame(size_t(image), 0);
  for (int i = 0; i < 100; ++i) {
    const AviIndexEntry& e = avi.index[size_t(i)];
    ASSERT_EQ(e.size, uint32_t(image)) << i;
    Pattern(i, frame.data(), image);
    // The picture's top row: the last buffer row when the header is bottom-up.
    long top = c.height > 0 ? (rows - 1) * stride : 0;
    ASSERT_EQ(memcmp(e.data + top, frame.data() + top, size_t(stride)), 0) << i;
    ASSERT_EQ(memcmp(e.data, frame.data(), size_t(image)), 0) << i;
  }
  EXPECT_EQ(ProbeFrameCount(path), 100);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, AviRaw,
    testing::Values(RawCase{"Rgb24BottomUp", 641, 480, 24}, RawCase{"Rgb24TopDown", 641, -480, 24},
                    RawCase{"Rgb32", 160, 120, 32}, RawCase{"Grey8", 161, 120, 8}),
    [](const testing::TestParamInfo<RawCase>& info) { return info.param.name; });

TEST(AviMux, SkippedSlotsBecomeEmptyEntries) {
  TestSource* source = TestSource::Create(RgbType(16, 8, 24), {0, 1, 4}, kPeriod, Pattern);
  AviFile avi;
  ASSERT_TRUE(RecordAndRead(source, tv::test::PrivateFile("gaps.avi"), &avi));
  ASSERT_EQ(avi.index.size(), 5u);
  std::vector<uint32_t> sizes;
  for (auto& e : avi.index) sizes.push_back(e.size);
  EXPECT_EQ(sizes, (std::vector<uint32_t>{16 * 3 * 8, 16 * 3 * 8, 0, 0, 16 * 3 * 8}));
}

// A live source states its frame period in its type; its sample times come from
// its own clock, which runs a little off that period, and its samples carry no
// useful duration (here 100 ns). The file keeps the type's rate and puts each
// frame into the next slot; only a whole lost frame leaves an empty one.
struct LiveCase {
  const char* name;
  std::vector<int64_t> starts;  // in 100 ns
  std::vector<uint32_t> sizes;  // index entry sizes: 0 is an empty slot
};

void PrintTo(const LiveCase& c, std::ostream* os) {
  *os << c.name;
}

class AviLive : public testing::TestWithParam<LiveCase> {};

constexpr REFERENCE_TIME kLivePeriod = 666666;  // 15 frames per second
constexpr uint32_t kLiveFrame = 16 * 3 * 8;

std::vector<int64_t> Stepped(int n, int64_t step) {
  std::vector<int64_t> s;
  for (int i = 0; i < n; ++i) s.push_back(1000000000 + i * step);
  return s;
}

TEST_P(AviLive, TheTypesRateHoldsAndFramesStayConsecutive) {
  const LiveCase& c = GetParam();
  CMediaType type = RgbType(16, 8, 24);
  reinterpret_cast<VIDEOINFOHEADER*>(type.Format())->AvgTimePerFrame = kLivePeriod;
  TestSource* source = TestSource::Create(type, c.starts, 1, Pattern);
  std::string path = tv::test::PrivateFile(std::string(c.name) + ".avi");
  AviFile avi;
  std::vector<HRESULT> deliveries;
  ASSERT_TRUE(RecordAndRead(source, path, &avi, true, &deliveries));
  EXPECT_EQ(deliveries, std::vector<HRESULT>(c.starts.size(), S_OK));
  EXPECT_EQ(avi.microSecPerFrame, uint32_t(kLivePeriod / 10));
  EXPECT_NEAR(double(avi.rate) / avi.scale, 15.0, 1e-4);
  std::vector<uint32_t> sizes;
  for (auto& e : avi.index) sizes.push_back(e.size);
  EXPECT_EQ(sizes, c.sizes);
}

std::vector<uint32_t> Whole(size_t n) {
  return std::vector<uint32_t>(n, kLiveFrame);
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, AviLive,
    testing::Values(
        LiveCase{"ClockFourPercentFast", Stepped(40, 640000), Whole(40)},
        LiveCase{"ClockFourPercentSlow", Stepped(40, 693333), Whole(40)},
        LiveCase{"JitterOfAFifthPeriod", {0, 733333, 1266666, 2066666, 2533333, 3400000}, Whole(6)},
        LiveCase{"ALostFrameLeavesOneEmptySlot",
                 {0, 666666, 2000000, 2666666},
                 {kLiveFrame, kLiveFrame, 0, kLiveFrame, kLiveFrame}},
        // 70 000 periods without a frame (a camera waiting for its trigger): more
        // empty slots than the file holds, so a pause.
        LiveCase{"AGapPastWhatTheFileHoldsIsAPause",
                 {0, 666666, 666666 + 70000 * kLivePeriod + 1234, 666666 + 70001 * kLivePeriod},
                 Whole(4)}),
    [](const testing::TestParamInfo<LiveCase>& info) { return info.param.name; });

// A camera at 60 000 frames/s: its period, 166.67 x 100 ns, does not fit the
// type's (167). Its samples keep the exact period in their times; a frame after a
// gap of 900 lost ones still lands 901 slots on, where the rounded period would
// put it two slots early.
TEST(AviMux, APeriodThatDoesNotFit100nsKeepsFramesInTheirSlotsAcrossLongGaps) {
  CMediaType type = RgbType(16, 8, 24);
  reinterpret_cast<VIDEOINFOHEADER*>(type.Format())->AvgTimePerFrame = 167;
  std::vector<int64_t> slots;
  for (int64_t n = 0; n < 100; ++n) slots.push_back(n);
  for (int64_t n = 1000; n < 1010; ++n) slots.push_back(n);
  std::vector<int64_t> starts;
  for (int64_t n : slots) starts.push_back((n * 20000000 + 60000) / 120000);
  TestSource* source = TestSource::Create(type, starts, 1, Pattern);
  AviFile avi;
  ASSERT_TRUE(RecordAndRead(source, tv::test::PrivateFile("fast.avi"), &avi));
  std::vector<int64_t> filled;
  for (size_t i = 0; i < avi.index.size(); ++i)
    if (avi.index[i].size != 0) filled.push_back(int64_t(i));
  EXPECT_EQ(filled, slots);
}

TEST(AviMux, RefusesTimesThatGoBack) {
  const std::vector<int64_t> cases[] = {{0, 2, 1}, {0, 1, 1}};
  for (const std::vector<int64_t>& slots : cases) {
    TestSource* source = TestSource::Create(RgbType(16, 8, 24), slots, kPeriod, Pattern);
    // What came before the refusal is a valid file.
    AviFile avi;
    std::vector<HRESULT> deliveries;
    EXPECT_TRUE(
        RecordAndRead(source, tv::test::PrivateFile("refused.avi"), &avi, false, &deliveries));
    EXPECT_EQ(deliveries, (std::vector<HRESULT>{S_OK, S_OK, E_INVALIDARG}));
  }
}

struct GapCase {
  const char* name;
  std::vector<int64_t> slots;  // each sample's start in periods
  size_t emptyAfterFirst;      // empty slots the file holds after the first frame
};

void PrintTo(const GapCase& c, std::ostream* os) {
  *os << c.name;
}

class AviGaps : public testing::TestWithParam<GapCase> {};

// The file holds at most 60 000 empty slots before a frame. A longer gap is a
// pause: the frame takes the next slot, and every frame is kept.
TEST_P(AviGaps, KeepEveryFrame) {
  const GapCase& c = GetParam();
  TestSource* source = TestSource::Create(RgbType(16, 8, 24), c.slots, kPeriod, Pattern);
  std::string path = tv::test::PrivateFile(std::string(c.name) + ".avi");
  AviFile avi;
  std::vector<HRESULT> deliveries;
  ASSERT_TRUE(RecordAndRead(source, path, &avi, true, &deliveries));
  EXPECT_EQ(deliveries, std::vector<HRESULT>(c.slots.size(), S_OK));
  ASSERT_EQ(avi.index.size(), c.slots.size() + c.emptyAfterFirst);
  std::vector<BYTE> frame(16 * 3 * 8);
  size_t k = 0;
  for (size_t i = 0; i < avi.index.size(); ++i) {
    const bool empty = i >= 1 && i < 1 + c.emptyAfterFirst;
    ASSERT_EQ(avi.index[i].size, empty ? 0u : frame.size()) << "slot " << i;
    if (empty) continue;
    Pattern(int(k++), frame.data(), long(frame.size()));
    ASSERT_EQ(memcmp(avi.index[i].data, frame.data(), frame.size()), 0) << "slot " << i;
  }
  EXPECT_EQ(ProbeFrameCount(path), int(c.slots.size()));
}

INSTANTIATE_TEST_SUITE_P(Table, AviGaps,
                         testing::Values(GapCase{"MostTheFileHolds", {0, 60001, 60002}, 60000},
                                         GapCase{"OnePastWhatTheFileHolds", {0, 60002, 60003}, 0},
                                         GapCase{"SeventyThousand", {0, 70000, 70001}, 0},
                                         GapCase{"FiveMillion", {0, 5000000, 5000001}, 0}),
                         [](const testing::TestParamInfo<GapCase>& info) {
                           return info.param.name;
                         });

struct RateCase {
  const char* name;
  REFERENCE_TIME period;
  const char* probed;  // ffprobe's r_frame_rate
};

void PrintTo(const RateCase& c, std::ostream* os) {
  *os << c.name;
}

class AviRates : public testing::TestWithParam<RateCase> {};

// The header states the source's rate, also beyond the 1000 frames/s up to which
// libavformat states it by itself.
TEST_P(AviRates, TheHeaderStatesTheSourcesRate) {
  const RateCase& c = GetParam();
  TestSource* source = TestSource::Create(RgbType(16, 8, 24), Slots(20), c.period, Pattern);
  const std::string path = tv::test::PrivateFile(std::string(c.name) + ".avi");
  AviFile avi;
  ASSERT_TRUE(RecordAndRead(source, path, &avi));
  EXPECT_EQ(double(avi.scale) * 10000000.0, double(c.period) * avi.rate);
  EXPECT_EQ(avi.microSecPerFrame, uint32_t(c.period / 10));
  EXPECT_EQ(avi.index.size(), 20u);
  EXPECT_EQ(ProbeStreamEntry(path, "r_frame_rate"), c.probed);
  EXPECT_EQ(ProbeFrameCount(path), 20);
}

INSTANTIATE_TEST_SUITE_P(Table, AviRates,
                         testing::Values(RateCase{"Thirty", 333333, "10000000/333333"},
                                         RateCase{"Thousand", 10000, "1000/1"},
                                         RateCase{"TwoThousand", 5000, "2000/1"},
                                         RateCase{"TenMillion", 1, "10000000/1"}),
                         [](const testing::TestParamInfo<RateCase>& info) {
                           return info.param.name;
                         });

TEST(AviMux, StopWithoutEndOfStreamFinishesTheFile) {
  TestSource* source = TestSource::Create(RgbType(32, 16, 32), Slots(12), kPeriod, Pattern, false);
  std::string path = tv::test::PrivateFile("noeos.avi");
  AviFile avi;
  ASSERT_TRUE(RecordAndRead(source, path, &avi, false));
  EXPECT_EQ(avi.index.size(), 12u);
  EXPECT_EQ(ProbeFrameCount(path), 12);
}

TEST(FileWriter, FullDiskFailsReceiveAndTheStopWithTheDiskFullError) {
  TestSource* source = TestSource::Create(RgbType(64, 48, 24), Slots(3), kPeriod, Pattern);
  HRESULT stopped = S_OK;
  ASSERT_EQ(RecordAvi(source, nullptr, "/dev/full", false, false, nullptr, &stopped), S_OK);
  std::vector<HRESULT> results = source->DeliveryResults();
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results[0], HRESULT_FROM_WIN32(ERROR_DISK_FULL));
  EXPECT_EQ(stopped, HRESULT_FROM_WIN32(ERROR_DISK_FULL));
  source->Release();
}

struct EmptyRunCase {
  const char* name;
  std::vector<int64_t> slots;
  REFERENCE_TIME period;  // 0: samples without a duration, and the type states none
  HRESULT stopped;
};

void PrintTo(const EmptyRunCase& c, std::ostream* os) {
  *os << c.name;
}

class AviEmptyRuns : public testing::TestWithParam<EmptyRunCase> {};

// A run that put no frame into the file made no clip: its stop says so, and why
// when the samples were refused.
TEST_P(AviEmptyRuns, StopWithAFailure) {
  const EmptyRunCase& c = GetParam();
  TestSource* source = TestSource::Create(RgbType(16, 8, 24), c.slots, c.period, Pattern);
  HRESULT stopped = S_OK;
  std::string path = tv::test::PrivateFile(std::string(c.name) + ".avi");
  ASSERT_EQ(RecordAvi(source, nullptr, path, false, false, nullptr, &stopped), S_OK);
  std::vector<HRESULT> results = source->DeliveryResults();
  if (!c.slots.empty()) {
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results[0], c.stopped);
  }
  EXPECT_EQ(stopped, c.stopped);
  source->Release();
}

INSTANTIATE_TEST_SUITE_P(
    Table, AviEmptyRuns,
    testing::Values(EmptyRunCase{"NoSample", {}, kPeriod, E_FAIL},
                    EmptyRunCase{"EverySampleWithoutADuration", {0, 1, 2}, 0, E_INVALIDARG}),
    [](const testing::TestParamInfo<EmptyRunCase>& info) { return info.param.name; });

std::vector<BYTE> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
}

struct OverwriteCase {
  const char* name;
  std::vector<int64_t> slots;  // each sample lands at slot x kSampleBytes
  long oldBytes;               // what the file held before
};

void PrintTo(const OverwriteCase& c, std::ostream* os) {
  *os << c.name;
}

class FileWriterOverAnOldFile : public testing::TestWithParam<OverwriteCase> {
 protected:
  // Odd, so samples never fall on page boundaries.
  static constexpr long kSampleBytes = 5001;
};

// An existing file is written over in place, yet once closed it holds exactly
// what a new file would: the samples, zeros in any gap, nothing of the old bytes.
TEST_P(FileWriterOverAnOldFile, EndsAsANewFile) {
  const OverwriteCase& c = GetParam();
  CMediaType type;
  type.InitMediaType();
  type.SetType(&MEDIATYPE_Stream);
  type.SetSampleSize(kSampleBytes);
  std::string path = tv::test::PrivateFile(std::string(c.name) + ".bin");
  {
    std::ofstream old(path, std::ios::binary);
    old << std::string(size_t(c.oldBytes), '\xEE');
  }
  TestSource* source = TestSource::Create(type, c.slots, kSampleBytes, Pattern);
  Graph g;
  IBaseFilter* writer = CreateObject<IBaseFilter>(CLSID_FileWriter, IID_IBaseFilter);
  IFileSinkFilter* sink = nullptr;
  writer->QueryInterface(IID_IFileSinkFilter, reinterpret_cast<void**>(&sink));
  std::u16string wide(path.begin(), path.end());
  EXPECT_EQ(sink->SetFileName(wide.c_str(), nullptr), S_OK);
  sink->Release();
  g.Add(source, u"Source");
  g.Add(writer, u"File Writer");
  ASSERT_EQ(g.ConnectDirect(source, writer), S_OK);
  ASSERT_EQ(g.control()->Run(), S_OK);
  EXPECT_TRUE(source->WaitUntilDone(60000));
  EXPECT_EQ(g.control()->Stop(), S_OK);
  for (HRESULT hr : source->DeliveryResults()) EXPECT_EQ(hr, S_OK);
  writer->Release();
  source->Release();

  int64_t last = *std::max_element(c.slots.begin(), c.slots.end());
  std::vector<BYTE> want(size_t((last + 1) * kSampleBytes), 0);
  for (size_t i = 0; i < c.slots.size(); ++i)
    Pattern(int(i), want.data() + c.slots[i] * kSampleBytes, kSampleBytes);
  std::vector<BYTE> got = FileBytes(path);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FileWriterOverAnOldFile,
    testing::Values(
        // The next recording over the previous, longer one: the usual case.
        OverwriteCase{"LongerOldFile", {0, 1, 2}, 10 * 5001 + 17},
        OverwriteCase{"ShorterOldFile", {0, 1, 2}, 5001 + 2500},
        OverwriteCase{"NoOldBytes", {0, 1}, 0},
        // A gap inside the old bytes must read as zeros, not as what was there.
        OverwriteCase{"GapOverOldBytes", {0, 3, 4}, 10 * 5001},
        OverwriteCase{"GapReachingBeyondTheOldBytes", {0, 5}, 2 * 5001 + 100},
        // The first sample leaves a gap before it; the second fills part of it.
        OverwriteCase{"BackToTheStart", {3, 0}, 10 * 5001}),
    [](const testing::TestParamInfo<OverwriteCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tv::dshow_test
