// The demosaic filter as a client sees it: registered from its module, created
// by CLSID, fed Bayer frames by a test source and read back by a recording sink.
#include "Chromafold.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QTabWidget>
#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "demosaic_reference.h"
#include "dshow/streams.h"
#include "graph_helpers.h"
#include "nuvgrb/IChromafold.h"
#include "page_harness.h"
#include "test_filters.h"
#include "tv_qt_test.h"
#include "ui/controls.h"
#include "win32/module.h"

namespace {

using tv::dshow_test::CallExport;
using tv::dshow_test::CategoryNames;
using tv::dshow_test::Click;
using tv::dshow_test::DemosaicReference;
using tv::dshow_test::FirstPin;
using tv::dshow_test::PageHarness;
using tv::dshow_test::Pick;
using tv::dshow_test::RecordedSample;
using tv::dshow_test::RecordingSink;
using tv::dshow_test::RgbType;
using tv::dshow_test::TestSource;

HMODULE LoadChromafold() {
  std::string narrow = TV_TEST_CHROMAFOLD;
  std::u16string path(narrow.begin(), narrow.end());  // a build path: ASCII
  return LoadLibraryW(path.c_str());
}

// The module loaded and registered, and one filter created through the registry.
class Chromafold : public ::testing::Test {
 protected:
  void SetUp() override {
    m_module = LoadChromafold();
    ASSERT_NE(m_module, nullptr);
    ASSERT_EQ(CallExport(m_module, "DllRegisterServer"), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_Chromafold, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(&m_filter)),
              S_OK);
    ASSERT_EQ(m_filter->QueryInterface(IID_IChromafold, reinterpret_cast<void**>(&m_chroma)), S_OK);
    m_in = Pin(PINDIR_INPUT);
    m_out = Pin(PINDIR_OUTPUT);
  }
  void TearDown() override {
    if (m_in) m_in->Release();
    if (m_out) m_out->Release();
    if (m_chroma) m_chroma->Release();
    if (m_filter) m_filter->Release();
    if (m_module) {
      EXPECT_EQ(CallExport(m_module, "DllUnregisterServer"), S_OK);
      FreeLibrary(m_module);
    }
  }
  IPin* Pin(PIN_DIRECTION dir) { return FirstPin(m_filter, dir); }
  // A graph of src -> filter (connected) and sink (not yet connected).
  IGraphBuilder* GraphFrom(TestSource* src, RecordingSink* sink) {
    IGraphBuilder* graph = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               reinterpret_cast<void**>(&graph)),
              S_OK);
    graph->AddFilter(src->Filter(), u"Source");
    graph->AddFilter(m_filter, u"Chromafold");
    graph->AddFilter(sink->Filter(), u"Sink");
    EXPECT_EQ(graph->ConnectDirect(src->OutputPin(), m_in, nullptr), S_OK);
    return graph;
  }
  // Runs the graph until the source has sent everything and the sink saw the end.
  static void RunToTheEnd(IGraphBuilder* graph, TestSource* src, RecordingSink* sink) {
    IMediaControl* control = nullptr;
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    ASSERT_EQ(control->Run(), S_OK);
    EXPECT_TRUE(src->WaitUntilDone(10000));
    EXPECT_TRUE(sink->WaitForEndOfStream(10000));
    EXPECT_EQ(control->Stop(), S_OK);
    control->Release();
  }

  HMODULE m_module = nullptr;
  IBaseFilter* m_filter = nullptr;
  IChromafold* m_chroma = nullptr;
  IPin* m_in = nullptr;
  IPin* m_out = nullptr;
};

// The friendly names the DirectShow filters category lists; empty when none.
std::vector<std::u16string> FilterCategoryNames() {
  return CategoryNames(CLSID_LegacyAmFilterCategory).value_or(std::vector<std::u16string>{});
}

const std::u16string kName = u"ZNT Raw to RGB32 converter";

TEST(ChromafoldServer, RegistersInTheFilterCategoryAndUnregisters) {
  HMODULE module = LoadChromafold();
  ASSERT_NE(module, nullptr);
  // The category also lists the graph's built-in filters.
  auto listed = [] {
    std::vector<std::u16string> names = FilterCategoryNames();
    return std::count(names.begin(), names.end(), kName);
  };
  EXPECT_EQ(listed(), 0);
  ASSERT_EQ(CallExport(module, "DllRegisterServer"), S_OK);
  EXPECT_EQ(listed(), 1);
  ASSERT_EQ(CallExport(module, "DllUnregisterServer"), S_OK);
  EXPECT_EQ(listed(), 0);
  void* p = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_Chromafold, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, &p),
            REGDB_E_CLASSNOTREG);
  FreeLibrary(module);
}

TEST_F(Chromafold, InterfacesPagesAndBayerStart) {
  ISpecifyPropertyPages* pages = nullptr;
  ASSERT_EQ(m_filter->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(&pages)),
            S_OK);
  EXPECT_EQ(pages->GetPages(nullptr), E_POINTER);
  CAUUID uuids{};
  ASSERT_EQ(pages->GetPages(&uuids), S_OK);
  ASSERT_EQ(uuids.cElems, 1u);
  EXPECT_EQ(uuids.pElems[0], CLSID_ChromafoldProperties);
  CoTaskMemFree(uuids.pElems);
  pages->Release();

  LONG start = -1;
  EXPECT_EQ(m_chroma->get_BayerStart(&start), S_OK);
  EXPECT_EQ(start, 0);
  EXPECT_EQ(m_chroma->put_BayerStart(7), S_OK);  // stored as given
  EXPECT_EQ(m_chroma->get_BayerStart(&start), S_OK);
  EXPECT_EQ(start, 7);

  PIN_INFO info;
  ASSERT_EQ(m_in->QueryPinInfo(&info), S_OK);
  EXPECT_EQ(std::u16string(info.achName), u"XForm In");
  info.pFilter->Release();
  ASSERT_EQ(m_out->QueryPinInfo(&info), S_OK);
  EXPECT_EQ(std::u16string(info.achName), u"XForm Out");
  info.pFilter->Release();
}

// A raw-stream type: 8-bit samples, or 16-bit samples with `depth` in the word
// after the bitmap header.
CMediaType RawType(LONG width, LONG height, int depth) {
  CMediaType mt = RgbType(width, height, depth <= 8 ? 8 : 16);
  if (depth > 8) {
    int32_t word = depth;
    memcpy(mt.Format() + sizeof(VIDEOINFOHEADER), &word, sizeof word);
  }
  return mt;
}

const BITMAPINFOHEADER& Header(const AM_MEDIA_TYPE& mt) {
  return reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader;
}

struct FrameCase {
  const char* name;
  LONG width, height;  // height with its sign
  int depth;           // the camera's significant bits (the depth word; 8: 8-bit samples)
  LONG bayerStart;
  LONG behavesLike;   // the start the reference uses
  int sampleBits;     // what the samples hold (a depth word above 16 is taken as 16)
  int constant = -1;  // every sample this value; -1: pseudo-random
};

const FrameCase kFrames[] = {
    {"Raw8TopDownRggb", 6, -4, 8, 0, 0, 8},
    {"Raw8OddWidthBottomUpGbrg", 5, 3, 8, 3, 3, 8},
    {"Raw12TopDownBggr", 6, -4, 12, 1, 1, 12},
    {"Raw12OddSizeGrbg", 7, -5, 12, 2, 2, 12},
    {"Raw10MinimalFrame", 2, -2, 10, 0, 0, 10},
    {"Raw8StartFiveIsOne", 4, -4, 8, 5, 1, 8},
    {"Raw12StartMinusTwoIsTwo", 4, -4, 12, -2, 2, 12},
    {"DepthWordAbove16IsSixteen", 5, -4, 20, 0, 0, 16},
    {"Raw12FullScaleIsWhite", 4, -4, 12, 0, 0, 12, 4095},
    // Frames large enough for the row threads, of an odd width: every column
    // alignment of the bulk of a row and both ends.
    {"Raw8WideOddBottomUpOverThreads", 1001, 300, 8, 3, 3, 8},
    {"Raw12WideTopDownOverThreads", 717, -400, 12, -1, 1, 12},
};

void PrintTo(const FrameCase& c, std::ostream* os) {
  *os << c.name;
}

class ChromafoldFrames : public Chromafold, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(ChromafoldFrames, GraphOutputEqualsTheInterpolationRule) {
  const FrameCase& fc = GetParam();
  const int w = fc.width, h = fc.height < 0 ? -fc.height : fc.height;
  const int bytes = fc.depth <= 8 ? 1 : 2;
  const int inStride = ((w * 8 * bytes + 31) / 32) * 4;
  // Two frames of pseudo-random samples of the significant bits: odd sums show
  // that every average truncates.
  std::vector<std::vector<int>> mosaics(2, std::vector<int>(size_t(w) * h));
  uint32_t seed = 12345;
  for (auto& m : mosaics)
    for (int& v : m) {
      seed = seed * 1103515245u + 12345u;
      v = fc.constant >= 0 ? fc.constant : int((seed >> 8) & ((1u << fc.sampleBits) - 1));
    }
  auto generate = [&](int index, BYTE* data, long size) {
    memset(data, 0xA5, size_t(size));  // padding must not leak into the output
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) {
        int v = mosaics[size_t(index)][size_t(r) * w + c];
        BYTE* p = data + size_t(r) * inStride + size_t(c) * bytes;
        p[0] = BYTE(v);
        if (bytes == 2) p[1] = BYTE(v >> 8);
      }
  };
  TestSource* src = TestSource::Create(RawType(fc.width, fc.height, fc.depth), {0, 1}, 1, generate);
  RecordingSink* sink = RecordingSink::Create();
  IGraphBuilder* graph = nullptr;
  ASSERT_NO_FATAL_FAILURE(graph = GraphFrom(src, sink));
  ASSERT_EQ(graph->ConnectDirect(m_out, sink->InputPin(), nullptr), S_OK);
  EXPECT_EQ(m_chroma->put_BayerStart(fc.bayerStart), S_OK);

  CMediaType out = sink->ConnectedType();
  EXPECT_EQ(out.subtype, MEDIASUBTYPE_RGB32);
  EXPECT_EQ(Header(out).biWidth, fc.width);
  EXPECT_EQ(Header(out).biHeight, fc.height);  // same row order as the input
  EXPECT_EQ(Header(out).biSizeImage, DWORD(w * 4 * h));

  // A type only asked about (same size, other sample width) passes the checks
  // but must not change how the connected stream is read.
  CMediaType other = RawType(fc.width, fc.height, fc.depth <= 8 ? 12 : 8);
  EXPECT_EQ(m_in->QueryAccept(&other), S_OK);

  RunToTheEnd(graph, src, sink);

  std::vector<RecordedSample> got = sink->Samples();
  ASSERT_EQ(got.size(), 2u);
  for (size_t i = 0; i < got.size(); ++i) {
    std::vector<BYTE> want = DemosaicReference(mosaics[i], w, h, fc.sampleBits, fc.behavesLike);
    EXPECT_EQ(got[i].data, want) << "frame " << i;
  }
  // Bayer start 0, by hand: (0,0) is green between red on its right (the
  // mirrored left neighbour) and blue below (the mirrored upper neighbour); the
  // end of the first row is red with all four diagonals from the one below left.
  if (fc.constant == 4095) {
    for (size_t i = 0; i < got[0].data.size(); i += 4)
      ASSERT_EQ(memcmp(&got[0].data[i], "\xFF\xFF\xFF\x00", 4), 0) << "byte " << i;
  }
  if (fc.bayerStart == 0 && fc.depth == 8) {
    const std::vector<int>& m = mosaics[0];
    const BYTE* px = got[0].data.data();
    EXPECT_EQ(px[0], m[size_t(w)]);
    EXPECT_EQ(px[1], m[0]);
    EXPECT_EQ(px[2], m[1]);
    const BYTE* last = px + (w - 1) * 4;
    EXPECT_EQ(last[0], m[size_t(w) + w - 2]);
    EXPECT_EQ(last[2], m[size_t(w) - 1]);
  }
  graph->Release();
  src->Release();
  sink->Release();
}

INSTANTIATE_TEST_SUITE_P(Cases, ChromafoldFrames, ::testing::ValuesIn(kFrames),
                         [](const auto& info) { return std::string(info.param.name); });

// An upstream allocator without alignment can hand over 16-bit samples at an odd
// address: the frame is read as it would be at an even one.
TEST(ChromafoldFrame, SixteenBitSamplesAtAnOddAddressGiveTheSameFrame) {
  tv::chromafold::Geometry g;
  g.width = 301;
  g.height = -200;
  g.mode = 2;
  g.bitDepth = 12;
  g.inputStride = ((g.width * 16 + 31) / 32) * 4;
  g.outputStride = g.width * 4;
  const size_t inBytes = size_t(g.inputStride) * 200;
  std::vector<BYTE> buffer(inBytes + 2);
  uint32_t seed = 99;
  for (BYTE& b : buffer) {
    seed = seed * 1103515245u + 12345u;
    b = BYTE(seed >> 16);
  }
  std::vector<BYTE> even(size_t(g.outputStride) * 200), odd(even.size());
  tv::chromafold::Demosaic(g, 2, buffer.data(), even.data());
  memmove(buffer.data() + 1, buffer.data(), inBytes);
  tv::chromafold::Demosaic(g, 2, buffer.data() + 1, odd.data());
  EXPECT_EQ(odd, even);
}

// Input types the filter refuses, each with what is wrong with it.
struct InputCase {
  const char* name;
  CMediaType (*make)();
};

CMediaType WithFormatLength(CMediaType mt, ULONG length) {
  mt.cbFormat = length;  // the block stays allocated; only its declared length shrinks
  return mt;
}

const InputCase kRefusedInputs[] = {
    {"OneLine", [] { return RawType(640, 1, 8); }},
    {"OneLineTopDown", [] { return RawType(640, -1, 12); }},
    {"OneColumn", [] { return RawType(1, 480, 8); }},
    {"ThirtyTwoBitSamples", [] { return RgbType(16, 16, 32); }},
    {"TwentyFourBitSamples", [] { return RgbType(16, 16, 24); }},
    {"BlockShorterThanTheVideoHeader",
     [] { return WithFormatLength(RawType(16, 16, 8), sizeof(VIDEOINFOHEADER) - 1); }},
    {"SixteenBitBlockWithoutDepthWord",
     [] { return WithFormatLength(RawType(16, 16, 12), sizeof(VIDEOINFOHEADER) + 3); }},
    {"NotVideoInfo",
     [] {
       CMediaType mt = RawType(16, 16, 8);
       mt.SetFormatType(&GUID_NULL);
       return mt;
     }},
};

void PrintTo(const InputCase& c, std::ostream* os) {
  *os << c.name;
}

class ChromafoldInputs : public Chromafold, public ::testing::WithParamInterface<InputCase> {};

TEST_P(ChromafoldInputs, AreRefused) {
  CMediaType mt = GetParam().make();
  EXPECT_EQ(m_in->QueryAccept(&mt), S_FALSE);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChromafoldInputs, ::testing::ValuesIn(kRefusedInputs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Chromafold, SixteenBitSamplesNeedMoreThanEightSignificantBits) {
  CMediaType mt = RawType(16, 16, 12);
  EXPECT_EQ(m_in->QueryAccept(&mt), S_OK);
  int32_t eight = 8;
  memcpy(mt.Format() + sizeof(VIDEOINFOHEADER), &eight, sizeof eight);
  EXPECT_EQ(m_in->QueryAccept(&mt), S_FALSE);
}

TEST_F(Chromafold, OutputMustBeRgb32OfTheInputSizeAndLargeEnough) {
  TestSource* src = TestSource::Create(RawType(8, -6, 12), {}, 1, [](int, BYTE*, long) {});
  EXPECT_EQ(m_out->QueryAccept(nullptr), E_POINTER);
  ASSERT_EQ(src->OutputPin()->Connect(m_in, nullptr), S_OK);

  IEnumMediaTypes* types = nullptr;
  ASSERT_EQ(m_out->EnumMediaTypes(&types), S_OK);
  AM_MEDIA_TYPE* offered = nullptr;
  ULONG got = 0;
  ASSERT_EQ(types->Next(1, &offered, &got), S_OK);
  types->Release();
  EXPECT_EQ(offered->subtype, MEDIASUBTYPE_RGB32);
  EXPECT_EQ(offered->cbFormat, sizeof(VIDEOINFO));
  EXPECT_EQ(Header(*offered).biWidth, 8);
  EXPECT_EQ(Header(*offered).biHeight, -6);
  EXPECT_EQ(offered->lSampleSize, 8u * 4 * 6);
  EXPECT_EQ(m_out->QueryAccept(offered), S_OK);
  DeleteMediaType(offered);

  struct {
    const char* what;
    CMediaType type;
  } refused[] = {
      {"other width", RgbType(7, -6, 32)},
      {"other height", RgbType(8, -5, 32)},
      {"other row order", RgbType(8, 6, 32)},
      {"24 bits", RgbType(8, -6, 24)},
      {"image size too small", RgbType(8, -6, 32)},
      {"sample size too small", RgbType(8, -6, 32)},
      {"short block", WithFormatLength(RgbType(8, -6, 32), sizeof(VIDEOINFOHEADER) - 1)},
  };
  reinterpret_cast<VIDEOINFOHEADER*>(refused[4].type.Format())->bmiHeader.biSizeImage -= 1;
  refused[5].type.SetSampleSize(8 * 4 * 6 - 4);
  for (auto& r : refused) EXPECT_EQ(m_out->QueryAccept(&r.type), S_FALSE) << r.what;

  src->OutputPin()->Disconnect();
  m_in->Disconnect();
  src->Release();
}

// An RGB output type may leave its image and sample sizes 0; the frames still
// need their whole size, and the input's frame period goes on downstream.
TEST_F(Chromafold, AnOutputTypeWithoutSizesCarriesWholeFramesAndThePeriod) {
  constexpr REFERENCE_TIME kPeriod = 666666;
  CMediaType in = RawType(6, -4, 8);
  reinterpret_cast<VIDEOINFOHEADER*>(in.Format())->AvgTimePerFrame = kPeriod;
  TestSource* src = TestSource::Create(
      in, {0, 1, 2}, kPeriod, [](int i, BYTE* d, long n) { memset(d, 40 + i, size_t(n)); });
  RecordingSink* sink = RecordingSink::Create();
  IGraphBuilder* graph = nullptr;
  ASSERT_NO_FATAL_FAILURE(graph = GraphFrom(src, sink));

  IEnumMediaTypes* types = nullptr;
  ASSERT_EQ(m_out->EnumMediaTypes(&types), S_OK);
  AM_MEDIA_TYPE* offered = nullptr;
  ULONG got = 0;
  ASSERT_EQ(types->Next(1, &offered, &got), S_OK);
  types->Release();
  EXPECT_EQ(reinterpret_cast<const VIDEOINFOHEADER*>(offered->pbFormat)->AvgTimePerFrame, kPeriod);
  DeleteMediaType(offered);

  CMediaType unsized = RgbType(6, -4, 32);
  reinterpret_cast<VIDEOINFOHEADER*>(unsized.Format())->bmiHeader.biSizeImage = 0;
  unsized.SetSampleSize(0);
  ASSERT_EQ(graph->ConnectDirect(m_out, sink->InputPin(), &unsized), S_OK);
  RunToTheEnd(graph, src, sink);
  EXPECT_EQ(src->DeliveryResults(), std::vector<HRESULT>(3, S_OK));
  std::vector<RecordedSample> frames = sink->Samples();
  ASSERT_EQ(frames.size(), 3u);
  for (const RecordedSample& f : frames) EXPECT_EQ(f.data.size(), 6u * 4 * 4);
  graph->Release();
  src->Release();
  sink->Release();
}

// ---- the Bayer page --------------------------------------------------------------

int ListSelection(QWidget* dialog) {
  return int(tv::ui::SendDlgItemMessageW(dialog, 1001, CB_GETCURSEL, 0, 0));
}

LONG BayerStart(IChromafold* c) {
  LONG v = -1;
  EXPECT_EQ(c->get_BayerStart(&v), S_OK);
  return v;
}

// The filter's own pages in the frame: a pick reaches the filter at once, Cancel
// gives back the value the page found, Apply makes the pick the one kept.
TEST_F(Chromafold, BayerPageAppliesAPickAtOnceAndCancelRestoresTheOldValue) {
  tv::test::QtApp();
  ISpecifyPropertyPages* specify = nullptr;
  ASSERT_EQ(m_filter->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(&specify)),
            S_OK);
  CAUUID pages{};
  ASSERT_EQ(specify->GetPages(&pages), S_OK);
  specify->Release();
  IUnknown* object = m_filter;
  auto show = [&](std::function<void(QWidget*)> drive) {
    tv::dshow::ScopedPropertyFrameHook hook(std::move(drive));
    EXPECT_EQ(OleCreatePropertyFrame(nullptr, 0, 0, u"Chromafold", 1, &object, pages.cElems,
                                     pages.pElems, 0, 0, nullptr),
              S_OK);
  };
  ASSERT_EQ(m_chroma->put_BayerStart(1), S_OK);
  show([&](QWidget* frame) {
    EXPECT_EQ(tv::ui::DlgItem<QTabWidget>(frame, IDC_PROPFRAME_TABS)->tabText(0),
              QStringLiteral("Bayer Pattern"));
    EXPECT_EQ(ListSelection(frame), 1);
    auto* apply = tv::ui::DlgItem<QAbstractButton>(frame, IDC_PROPFRAME_APPLY);
    EXPECT_FALSE(apply->isEnabled());
    Pick(frame, 1001, 2);  // "grbg": the next frame uses it
    EXPECT_EQ(BayerStart(m_chroma), 2);
    EXPECT_TRUE(apply->isEnabled());
    Click(frame, IDCANCEL);
  });
  EXPECT_EQ(BayerStart(m_chroma), 1);
  show([&](QWidget* frame) {
    Pick(frame, 1001, 3);
    Click(frame, IDC_PROPFRAME_APPLY);
    Click(frame, IDCANCEL);
  });
  EXPECT_EQ(BayerStart(m_chroma), 3);
  CoTaskMemFree(pages.pElems);
}

// Showing the tab again re-reads the filter for the list only: the value to
// restore stays the one found at connection.
TEST_F(Chromafold, BayerPageRestoresTheConnectedValueAfterTheTabIsShownAgain) {
  tv::test::QtApp();
  PageHarness page(CLSID_ChromafoldProperties, m_filter);
  ASSERT_EQ(page.Activate(), S_OK);
  Pick(page.Dialog(), 1001, 1);
  EXPECT_EQ(page.DirtyReports(), 1);
  EXPECT_EQ(page.Page()->IsPageDirty(), S_OK);
  ASSERT_EQ(page.Deactivate(), S_OK);
  ASSERT_EQ(page.Activate(), S_OK);
  EXPECT_EQ(ListSelection(page.Dialog()), 1);
  EXPECT_EQ(BayerStart(m_chroma), 1);
  ASSERT_EQ(page.Deactivate(), S_OK);
  EXPECT_EQ(page.Disconnect(), S_OK);
  EXPECT_EQ(BayerStart(m_chroma), 0);
  EXPECT_EQ(page.Page()->SetObjects(0, nullptr), E_UNEXPECTED);  // nothing left to restore
}

TEST_F(Chromafold, BayerPageShowsNoEntryForAValueOutsideTheList) {
  tv::test::QtApp();
  ASSERT_EQ(m_chroma->put_BayerStart(7), S_OK);
  PageHarness page(CLSID_ChromafoldProperties, m_filter);
  ASSERT_EQ(page.Activate(), S_OK);
  EXPECT_EQ(ListSelection(page.Dialog()), CB_ERR);
  EXPECT_EQ(tv::ui::SendDlgItemMessageW(page.Dialog(), 1001, CB_GETCOUNT, 0, 0), 4);
}

TEST_F(Chromafold, BayerPageRefusesAnObjectWithoutItsInterface) {
  tv::test::QtApp();
  IPin* notAFilter = m_in;
  HRESULT hr = S_OK;
  PageHarness page(CLSID_ChromafoldProperties, notAFilter, &hr);
  EXPECT_EQ(hr, E_NOINTERFACE);
}

}  // namespace
