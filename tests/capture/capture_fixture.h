// The capture filter as a client meets it: its module loaded by path and
// registered, the filter created by CLSID, against the TV_EX driver in a device
// host of this process over stepped simulated cards. Message boxes and the
// module's WARNING and ERROR records reach the test through the debugger output.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "../api/api_fixture.h"
#include "../api/frame_requests.h"
#include "dshow/streams.h"
#include "graph_helpers.h"
#include "nuvgrb/IChromafold.h"
#include "nuvgrb/INuvGrb.h"
#include "test_filters.h"
#include "win32/debug.h"
#include "win32/module.h"
#include "win32/registry.h"

namespace capturetest {

using tv::dshow_test::CallExport;
using tv::dshow_test::FirstPin;
using tv::dshow_test::Graph;

// Each module once: modules stay loaded for the life of the process. The SDK copy
// in the capture module opens its log when it loads; it is told to send WARNING and ERROR
// records to the debugger first.
HMODULE CaptureModule();
HMODULE ChromafoldModule();

// Deletes the stored settings of the filter.
void ClearStoredSettings();
// A stored value of the filter, empty when there is none.
std::vector<BYTE> StoredValue(const char* name);
void StoreValue(const char* name, const void* data, DWORD size, DWORD type = REG_BINARY);

// The graph's state as it reports it.
OAFilterState StateOf(Graph& g);

template <typename T>
T* Query(IUnknown* object, REFIID iid) {
  void* p = nullptr;
  EXPECT_EQ(object->QueryInterface(iid, &p), S_OK);
  return static_cast<T*>(p);
}

template <typename T>
void SafeRelease(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

// The registered module, a device host with one stepped card (port 0: 64 x 16,
// 8 bits; port 1 as set by the test) and the debugger output collected.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void StartHost(const std::function<void(tv::cardsim::CardSettings&)>& adjust = {},
                 bool stepped = true);
  // The filter through the registry, with its pin and camera interface.
  void CreateFilter();
  void ReleaseFilter();
  // Sets the valid size the filter streams (settings only).
  void SetSize(DWORD width, DWORD height);
  // Connects filter → sink (and Chromafold between them when asked).
  void Connect(Graph& g, tv::dshow_test::RecordingSink* sink, IBaseFilter* chromafold = nullptr);
  // Makes frames of `port` one at a time, each handled to the end (the grab
  // thread gave its buffer back and asks for the next) before the next is made,
  // since a frame made while the last buffer is still held overwrites itself.
  // `sink` (when given) must have received each once it received any: a run's
  // first frames wait until they span enough of it to time it. The stamped numbers.
  std::vector<uint16_t> Frames(int port, int count, tv::dshow_test::RecordingSink* sink);
  uint16_t HandledFrame(int port);
  // After Run: the grab thread asked for its first frame.
  void AwaitGrabbing();
  // What the debugger received so far.
  std::u16string Output();
  bool Saw(const std::u16string& text) { return Output().find(text) != std::u16string::npos; }

  std::unique_ptr<apitest::FrameRequestCounter> requests_;  // before the host
  apitest::CardHost host_;
  IBaseFilter* filter_ = nullptr;
  IPin* pin_ = nullptr;
  INuvGrbCameraParameters* camera_ = nullptr;

 private:
  std::mutex outputMutex_;
  std::u16string output_;  // outputMutex_
  std::unique_ptr<tv::win32::ScopedDebugOutputCapture> capture_;
};

}  // namespace capturetest
