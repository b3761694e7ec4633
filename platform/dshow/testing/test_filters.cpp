/*
 * Provides both ends of a test graph: a source that plays a list of time slots through a caller's
 * generator, and a sink that stores copies of what arrives. The source's worker runs
 * DoBufferProcessing, which logs each delivery under the pin's mutex and signals when it is done;
 * test threads read this through Results and WaitDone. The sink's pin records under m_mutex, while
 * m_lock is the separate filter lock given to the base classes. Each Create returns its filter
 * with one reference, owned by the caller.
 */
#include "test_filters.h"

#include <chrono>
#include <cstring>

namespace tv::dshow_test {

// ---- TestSource ------------------------------------------------------------------------

class TestSource::Pin final : public CSourceStream {
 public:
  Pin(TestSource* filter, const CMediaType& type, std::vector<int64_t> slots, REFERENCE_TIME period,
      FrameGenerator generate, bool endOfStream)
      : CSourceStream(u"Test source pin", nullptr, filter, u"Out"),
        m_type(type),
        m_slots(std::move(slots)),
        m_period(period),
        m_generate(std::move(generate)),
        m_endOfStream(endOfStream) {}

  HRESULT GetMediaType(CMediaType* mt) override {
    *mt = m_type;
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* req) override {
    ALLOCATOR_PROPERTIES want = *req, got{};
    // With a single buffer, the next frame can be filled only after downstream has released the
    // previous sample.
    want.cBuffers = 1;
    want.cbBuffer = long(m_type.GetSampleSize());
    if (want.cbAlign <= 0) want.cbAlign = 1;
    HRESULT hr = alloc->SetProperties(&want, &got);
    if (FAILED(hr)) return hr;
    // An allocator may grant something other than what was asked, and a buffer smaller than a
    // frame could not take what the generator writes.
    return got.cbBuffer < want.cbBuffer ? E_FAIL : S_OK;
  }
  // DoBufferProcessing replaces the base class's loop, which is what would call this.
  HRESULT FillBuffer(IMediaSample*) override { return E_UNEXPECTED; }

  HRESULT OnThreadStartPlay() override {
    tv::MutexLock lock(m_mutex);
    m_done = false;
    m_results.clear();
    return S_OK;
  }

  // Delivers the samples once, then waits for the stop without ending the
  // stream unless told to.
  HRESULT DoBufferProcessing() override {
    // The replaced base loop made this call, so it is made here. It clears the results and the
    // done flag for each new run of the worker.
    OnThreadStartPlay();
    Command com;
    size_t next = 0;
    bool finished = false;
    for (;;) {
      if (CheckRequest(&com)) {
        // The stop is left without a reply, so it stays pending for the base class's thread
        // procedure, which answers it once this loop has returned.
        if (com == CMD_STOP) break;
        Reply(com == CMD_RUN || com == CMD_PAUSE ? S_OK : E_UNEXPECTED);
        continue;
      }
      if (finished) {
        // With nothing left to deliver, this blocks until a command comes instead of polling.
        com = GetRequest();
        if (com == CMD_STOP) break;
        Reply(com == CMD_RUN || com == CMD_PAUSE ? S_OK : E_UNEXPECTED);
        continue;
      }
      if (next == m_slots.size()) {
        // The end of stream goes out before Finish, so a caller woken by WaitDone knows it has
        // been delivered. An empty slot list gets here at once.
        if (m_endOfStream) DeliverEndOfStream();
        Finish();
        finished = true;
        continue;
      }
      IMediaSample* sample = nullptr;
      // No buffer is to be had while the allocator is decommitted, as during a stop. After a short
      // sleep the loop looks for commands again, and next still points at the same slot.
      if (FAILED(GetDeliveryBuffer(&sample, nullptr, nullptr, 0))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      BYTE* data = nullptr;
      sample->GetPointer(&data);
      long size = long(m_type.GetSampleSize());
      m_generate(int(next), data, size);
      sample->SetActualDataLength(size);
      // Times are in units of 100 ns: slot 3 with a period of 400000 runs from 1200000 to 1600000,
      // which is 120 to 160 ms. A number left out of the slots leaves a gap in time.
      REFERENCE_TIME start = m_slots[next] * m_period, end = start + m_period;
      sample->SetTime(&start, &end);
      sample->SetSyncPoint(TRUE);
      HRESULT hr = Deliver(sample);
      sample->Release();
      {
        tv::MutexLock lock(m_mutex);
        m_results.push_back(hr);
      }
      ++next;
      // S_FALSE counts as a refusal as well as the failure codes. The result is already logged, so
      // it is the last entry, and no end of stream follows.
      if (hr != S_OK) {
        Finish();
        finished = true;
      }
    }
    return S_FALSE;
  }

  std::vector<HRESULT> Results() {
    tv::MutexLock lock(m_mutex);
    return m_results;
  }
  bool WaitDone(DWORD ms) {
    tv::MutexLock lock(m_mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The loop guards against spurious wakeups, and the fixed deadline keeps them from extending
    // the wait. After a timeout m_done is read once more, since it may have been set just then.
    while (!m_done)
      if (m_cv.wait_until(lock.Native(), deadline) == std::cv_status::timeout) return m_done;
    return true;
  }

 private:
  void Finish() {
    tv::MutexLock lock(m_mutex);
    m_done = true;
    m_cv.notify_all();
  }
  CMediaType m_type;
  std::vector<int64_t> m_slots;
  REFERENCE_TIME m_period;
  FrameGenerator m_generate;
  bool m_endOfStream;
  tv::Mutex m_mutex;
  std::condition_variable m_cv;
  bool m_done TV_GUARDED_BY(m_mutex) = false;
  std::vector<HRESULT> m_results TV_GUARDED_BY(m_mutex);
};

TestSource::TestSource() : CSource(u"Test source", nullptr, GUID_NULL) {}

TestSource* TestSource::Create(const CMediaType& type, std::vector<int64_t> slots,
                               REFERENCE_TIME period, FrameGenerator generate, bool endOfStream) {
  auto* s = new TestSource();
  s->m_pin = new Pin(s, type, std::move(slots), period, std::move(generate), endOfStream);
  // The base class's count starts at 0, so this gives the caller the first reference.
  s->NonDelegatingAddRef();
  return s;
}

IPin* TestSource::OutputPin() {
  return m_pin;
}

std::vector<HRESULT> TestSource::DeliveryResults() {
  return m_pin->Results();
}

bool TestSource::WaitUntilDone(DWORD ms) {
  return m_pin->WaitDone(ms);
}

// ---- RecordingSink -------------------------------------------------------------------------

class RecordingSink::Pin final : public CBaseInputPin {
 public:
  Pin(RecordingSink* sink)
      : CBaseInputPin(u"Recording pin", sink, &sink->m_lock, nullptr, u"In"), m_sink(sink) {}
  HRESULT CheckMediaType(const CMediaType* mt) override {
    return !m_sink->m_accept || m_sink->m_accept(*mt) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  STDMETHODIMP Receive(IMediaSample* s) override {
    HRESULT hr = CBaseInputPin::Receive(s);
    // The base class turns samples away while the pin is flushing or stopped, for example; those
    // are not recorded.
    if (hr != S_OK) return hr;
    RecordedSample r;
    BYTE* data = nullptr;
    s->GetPointer(&data);
    // The bytes are copied because the buffer goes back to its allocator once the sample is
    // released.
    r.data.assign(data, data + s->GetActualDataLength());
    r.timeValid = SUCCEEDED(s->GetTime(&r.start, &r.end));
    r.syncPoint = s->IsSyncPoint() == S_OK;
    r.discontinuity = s->IsDiscontinuity() == S_OK;
    tv::MutexLock lock(m_sink->m_mutex);
    m_sink->m_samples.push_back(std::move(r));
    // The sample is kept even when the answer set by SetReceiveResult is a refusal.
    return m_sink->m_receiveResult;
  }
  STDMETHODIMP EndOfStream() override {
    {
      tv::MutexLock lock(m_sink->m_mutex);
      ++m_sink->m_eos;
      m_sink->m_cv.notify_all();
    }
    // The graph reports completion only after its renderers have sent this event. It is sent after
    // the block above has released the mutex.
    m_sink->NotifyEvent(EC_COMPLETE, S_OK, 0);
    return S_OK;
  }

 private:
  RecordingSink* m_sink;
};

RecordingSink::RecordingSink() : CBaseFilter(u"Recording sink", nullptr, &m_lock, GUID_NULL) {}

RecordingSink::~RecordingSink() {
  // CBaseFilter does not own its pins, so the sink deletes its own.
  delete m_pin;
}

RecordingSink* RecordingSink::Create(std::function<bool(const CMediaType&)> accept) {
  auto* s = new RecordingSink();
  s->m_accept = std::move(accept);
  s->m_pin = new Pin(s);
  s->NonDelegatingAddRef();
  return s;
}

IPin* RecordingSink::InputPin() {
  return m_pin;
}

CBasePin* RecordingSink::GetPin(int n) {
  return n == 0 ? m_pin : nullptr;
}

std::vector<RecordedSample> RecordingSink::Samples() {
  tv::MutexLock lock(m_mutex);
  return m_samples;
}

int RecordingSink::EndOfStreams() {
  tv::MutexLock lock(m_mutex);
  return m_eos;
}

CMediaType RecordingSink::ConnectedType() {
  // The pin was built with m_lock as its lock, so holding it keeps a connection from changing the
  // type during the copy.
  CAutoLock lock(&m_lock);
  return m_pin->CurrentMediaType();
}

void RecordingSink::SetReceiveResult(HRESULT hr) {
  tv::MutexLock lock(m_mutex);
  m_receiveResult = hr;
}

bool RecordingSink::WaitForEndOfStream(DWORD ms) {
  tv::MutexLock lock(m_mutex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (m_eos == 0)
    if (m_cv.wait_until(lock.Native(), deadline) == std::cv_status::timeout) return m_eos > 0;
  return true;
}

CMediaType RgbType(LONG width, LONG height, WORD bitCount) {
  CMediaType mt;
  MakeRgbVideoType(&mt, width, height, bitCount, nullptr);
  return mt;
}

}  // namespace tv::dshow_test
