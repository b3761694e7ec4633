// Filters for tests: a source that pushes generated frames with chosen sample
// times, and a sink that records what it receives.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "dshow/streams.h"

namespace tv::dshow_test {

// Fills frame `index` (0, 1, ...) of `size` bytes.
using FrameGenerator = std::function<void(int index, BYTE* data, long size)>;

// A source of one output pin "Out" offering one media type. Its worker delivers
// one sample per entry of `slots`, each starting at slot x period and lasting one
// period, then end of stream (unless told not to), then waits for the stop.
// Thread-safe.
class TestSource final : public CSource {
 public:
  static TestSource* Create(const CMediaType& type, std::vector<int64_t> slots,
                            REFERENCE_TIME period, FrameGenerator generate,
                            bool endOfStream = true);
  IBaseFilter* Filter() { return this; }
  IPin* OutputPin();
  // What each delivery answered, in order.
  std::vector<HRESULT> DeliveryResults();
  // Blocks until the worker has delivered every sample (or given up after a
  // refused delivery) and ended the stream as told; false after `ms`.
  bool WaitUntilDone(DWORD ms);

 private:
  class Pin;
  TestSource();
  Pin* m_pin = nullptr;
};

struct RecordedSample {
  std::vector<BYTE> data;
  bool timeValid = false;
  REFERENCE_TIME start = 0, end = 0;
  bool syncPoint = false;
  bool discontinuity = false;
};

// A renderer of one input pin "In" that keeps a copy of every sample. It takes
// the types `accept` allows (every type by default) and answers `receiveResult`
// to every Receive. Thread-safe.
class RecordingSink final : public CBaseFilter {
 public:
  static RecordingSink* Create(std::function<bool(const CMediaType&)> accept = nullptr);
  IBaseFilter* Filter() { return this; }
  IPin* InputPin();
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override;

  std::vector<RecordedSample> Samples();
  int EndOfStreams();
  CMediaType ConnectedType();
  void SetReceiveResult(HRESULT hr);
  bool WaitForEndOfStream(DWORD ms);

 private:
  class Pin;
  friend class Pin;
  RecordingSink();
  ~RecordingSink() override;
  CCritSec m_lock;
  Pin* m_pin = nullptr;
  std::function<bool(const CMediaType&)> m_accept;
  tv::Mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<RecordedSample> m_samples TV_GUARDED_BY(m_mutex);
  int m_eos TV_GUARDED_BY(m_mutex) = 0;
  HRESULT m_receiveResult TV_GUARDED_BY(m_mutex) = S_OK;
};

// VIDEOINFO types of uncompressed frames (the grey ramp for 8 bits).
CMediaType RgbType(LONG width, LONG height, WORD bitCount);

}  // namespace tv::dshow_test
