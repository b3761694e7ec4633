/*
 * Builds the surroundings of a capture-filter test and moves frames through them. The modules load
 * once per process; SetUp registers the capture module and clears its stored settings. A streaming
 * test then calls StartHost, CreateFilter and Connect, in that order, before it asks for frames.
 * HandledFrame ties each frame made to the request counter, and Frames adds the check at the sink.
 * Debugger output gathers in one string behind a mutex. TearDown goes backwards: filter, host,
 * counter, output capture.
 */
#include "capture_fixture.h"

#include <functional>
#include <memory>

#include "tv_test.h"

namespace capturetest {
namespace {

const char kSettingsKey[] = "SOFTWARE\\Zentak\\TVEx_DS";

HMODULE Load(const char* narrow) {
  std::string path = narrow;
  std::u16string wide(path.begin(), path.end());  // a build path: ASCII
  HMODULE m = LoadLibraryW(wide.c_str());
  EXPECT_NE(m, nullptr) << path;
  return m;
}

void SetLogOption(HKEY key, const char16_t* name, DWORD value) {
  RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

}  // namespace

HMODULE CaptureModule() {
  // The static initialiser runs once, on the first call, and its result is kept even when the load
  // failed; later calls then return the same null.
  static HMODULE module = [] {
    HKEY key = nullptr;
    // WARNING and above to the debugger.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Zentak\\NUVGRB3\\SDK\\Log", 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) == ERROR_SUCCESS) {
      SetLogOption(key, u"IdeOutDetail", 1);
      SetLogOption(key, u"IdeSeverityThrsh", 3);
      RegCloseKey(key);
    }
    return Load(TV_TEST_CAPTURE);
  }();
  return module;
}

HMODULE ChromafoldModule() {
  static HMODULE module = Load(TV_TEST_CHROMAFOLD);
  return module;
}

void ClearStoredSettings() {
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, kSettingsKey);
}

std::vector<BYTE> StoredValue(const char* name) {
  HKEY key = nullptr;
  std::vector<BYTE> data;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return data;
  DWORD type = 0, size = 0;
  // Asked twice: the first call has no buffer and gives the size, the second fetches the bytes.
  if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
    EXPECT_EQ(type, DWORD(REG_BINARY)) << name;
    data.resize(size);
    RegQueryValueExA(key, name, nullptr, &type, data.data(), &size);
  }
  RegCloseKey(key);
  return data;
}

void StoreValue(const char* name, const void* data, DWORD size, DWORD type) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, kSettingsKey, &key), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

OAFilterState StateOf(Graph& g) {
  // State_Stopped is 0, so -1 keeps a GetState that writes nothing from looking like a stopped
  // graph.
  OAFilterState s = -1;
  EXPECT_EQ(g.control()->GetState(0, &s), S_OK);
  return s;
}

void CaptureTest::SetUp() {
  // Starts before CaptureModule(), so that what the module says while it loads and registers is
  // collected too.
  capture_ = std::make_unique<tv::win32::ScopedDebugOutputCapture>([this](const std::u16string& t) {
    std::lock_guard<std::mutex> lock(outputMutex_);
    output_ += t;
  });
  ASSERT_NE(CaptureModule(), nullptr);
  ASSERT_EQ(CallExport(CaptureModule(), "DllRegisterServer"), S_OK);
  ClearStoredSettings();
}

void CaptureTest::TearDown() {
  ReleaseFilter();
  host_.Stop();
  requests_.reset();
  capture_.reset();
}

void CaptureTest::StartHost(const std::function<void(tv::cardsim::CardSettings&)>& adjust,
                            bool stepped) {
  requests_ = std::make_unique<apitest::FrameRequestCounter>();
  host_.Start(1, stepped, adjust);
}

void CaptureTest::CreateFilter() {
  ASSERT_EQ(CoCreateInstance(CLSID_TVEx_Ds, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             reinterpret_cast<void**>(&filter_)),
            S_OK);
  pin_ = FirstPin(filter_, PINDIR_OUTPUT);
  ASSERT_NE(pin_, nullptr);
  camera_ = Query<INuvGrbCameraParameters>(pin_, IID_INuvGrbCameraParameters);
}

void CaptureTest::ReleaseFilter() {
  // The filter goes last, after the interfaces obtained from it. SafeRelease nulls the pointers,
  // so TearDown may follow a test's own ReleaseFilter and find nothing left to do.
  SafeRelease(camera_);
  SafeRelease(pin_);
  SafeRelease(filter_);
}

void CaptureTest::SetSize(DWORD width, DWORD height) {
  EXPECT_EQ(camera_->put_Width(width), S_OK);
  EXPECT_EQ(camera_->put_Height(height), S_OK);
}

void CaptureTest::Connect(Graph& g, tv::dshow_test::RecordingSink* sink, IBaseFilter* chromafold) {
  g.Add(filter_, u"Capture");
  g.Add(sink->Filter(), u"Sink");
  if (chromafold == nullptr) {
    ASSERT_EQ(g.ConnectDirect(filter_, sink->Filter()), S_OK);
    return;
  }
  g.Add(chromafold, u"Chromafold");
  EXPECT_EQ(g.ConnectDirect(filter_, chromafold), S_OK);
  EXPECT_EQ(g.ConnectDirect(chromafold, sink->Filter()), S_OK);
}

uint16_t CaptureTest::HandledFrame(int port) {
  // Read before the frame is made: a count taken afterwards could already include the request
  // being waited for, and the wait would run out.
  const size_t before = requests_->Count();
  const uint16_t stamp = host_.Frame(port);
  EXPECT_TRUE(requests_->AwaitAbove(before)) << "frame " << stamp << " not handled";
  return stamp;
}

void CaptureTest::AwaitGrabbing() {
  EXPECT_TRUE(tv::test::WaitFor([&] { return requests_->Count() > 0; }));
}

std::vector<uint16_t> CaptureTest::Frames(int port, int count,
                                          tv::dshow_test::RecordingSink* sink) {
  std::vector<uint16_t> stamps;
  for (int i = 0; i < count; ++i) {
    const size_t before = sink->Samples().size();
    // With 3 samples before and still 3 after, the frame counts as lost; with 0 before, nothing is
    // reported.
    stamps.push_back(HandledFrame(port));
    // A run's first frames wait until they time the run (or for the stop).
    if (sink->Samples().size() <= before && before != 0) {
      const std::u16string said = Output();
      ADD_FAILURE() << "frame " << stamps.back() << " not delivered; the module said:\n"
                    << std::string(said.begin(), said.end());
    }
  }
  return stamps;
}

std::u16string CaptureTest::Output() {
  std::lock_guard<std::mutex> lock(outputMutex_);
  return output_;
}

}  // namespace capturetest
