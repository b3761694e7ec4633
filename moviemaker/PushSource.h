// The push source of the capture graph: frames handed over by the caller's
// thread become samples with regular times, delivered on the graph's streaming
// thread.
//
// The hand-off is a pipeline of two samples: the streaming thread offers an
// empty sample (BufferReady), the caller copies its frame into it, stamps its
// times and queues it (FrameReady) and goes on at once; the streaming thread
// offers the next sample before it delivers a queued one, so the caller's copy
// of frame n + 1 runs while frame n is encoded and written. BufferDone is set
// when a sample has been delivered.
//
// A stream ends on the streaming thread (stop, refused delivery) while a caller
// may be copying into a sample it took: that sample is then given back, never
// queued, so no frame of an ended stream reaches the next one.
//
// When the filter downstream takes a frame without waiting for its encode (no
// compressor, or one that encodes on a thread of its own) the caller delivers
// each frame itself, lending its own bytes (a top-down frame is turned over
// into a sample), and the stop delivers the end of the stream; no streaming
// thread runs, so no frame waits for a wake-up and none is copied.
//
// Thread-safety: thread-safe. The offered and the queued sample change hands
// under the filter's state lock; the caller copies into a sample it has taken
// out. The drop judgement and the times (AddFrame, AddFrame2), and the direct
// deliveries with the stop's end of stream, run under the hand-off mutex.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>

#include "dshow/lent_sample.h"
#include "dshow/streams.h"
#include "win32/com_ptr.h"
#include "win32/unique_handle.h"

// {8F821966-CAC4-45E9-8677-7CBBBCF6DF8D}
TV_DEFINE_GUID(IID_IMovie, 0x8F821966, 0xCAC4, 0x45E9, 0x86, 0x77, 0x7C, 0xBB, 0xBC, 0xF6, 0xDF,
               0x8D);
// {8F821967-CAC4-45E9-8677-7CBBBCF6DF8D}
TV_DEFINE_GUID(IID_IMovie2, 0x8F821967, 0xCAC4, 0x45E9, 0x86, 0x77, 0x7C, 0xBB, 0xBC, 0xF6, 0xDF,
               0x8D);
// {BD19D5F4-4828-40F4-B17F-346AEE152BF3}
TV_DEFINE_GUID(CLSID_PushSourceReadRAW, 0xBD19D5F4, 0x4828, 0x40F4, 0xB1, 0x7F, 0x34, 0x6A, 0xEE,
               0x15, 0x2B, 0xF3);

struct IMovie : public IUnknown {
  STDMETHOD(InitParam)(UINT width, UINT height, int fps, int compressed, UINT writerId) PURE;
  STDMETHOD(AddFrame)(const void* data, UINT size, UINT64 timeStamp) PURE;
  STDMETHOD(ReleaseFilterData)() PURE;
};

struct IMovie2 : public IMovie {
  STDMETHOD(SetSyncEvents)(HANDLE frameReady, HANDLE bufferReady, HANDLE bufferDone) PURE;
  STDMETHOD(InitParam2)(int width, int height, double fps, int compressed, UINT writerId) PURE;
  STDMETHOD(AddFrame2)(const void* data, UINT size, UINT64 timeStamp, INT64 frameNumber) PURE;
  STDMETHOD(SetFrameData)(const int* frameFormat) PURE;
};

class CPushSourceReadRAW;

class CPushPinReadRAW final : public CSourceStream {
 public:
  CPushPinReadRAW(HRESULT* phr, CPushSourceReadRAW* filter);
  ~CPushPinReadRAW() override;

  HRESULT GetMediaType(CMediaType* pMediaType) override;
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override;
  HRESULT FillBuffer(IMediaSample* pSample) override;
  HRESULT Active() override;
  HRESULT Inactive() override;
  bool StreamStep(HRESULT* result) override;
  void OnDeliveryRefused(HRESULT hr) override;
  HRESULT DeliverEndOfStream() override;

 private:
  friend class CPushSourceReadRAW;
  void SetHeaderDepth(int format);
  // Offers an empty sample to the caller; false when the allocator gives none
  // (at once when it has none free and `wait` is false).
  bool Offer(bool wait);
  // Lets a waiting caller go without a sample (it reads the pending error).
  void LetCallerGo();
  // Ends the stream: the offered and the queued sample go back, and a sample a
  // caller fills meanwhile is not queued.
  void EndStream();
  // Copies the caller's frame into the offered sample and queues it. S_FALSE
  // when no sample is offered or the stream ended meanwhile, a failure when the
  // frame's time cannot be held (the stream is ended instead). A direct stream
  // delivers the frame instead and answers a refusal (which ends the stream).
  HRESULT Fill(const void* data, UINT size);
  // Copies the caller's frame into `dst`, turned over for a top-down caller.
  void CopyFrame(BYTE* dst, uint64_t image, const void* data, UINT size) const;
  // Delivers the caller's frame at once with `start`, `end` and `gap`.
  HRESULT DeliverDirect(const void* data, UINT size, REFERENCE_TIME start, REFERENCE_TIME end,
                        bool gap);
  // Whether the caller delivers: a live stream whose graph takes a frame without
  // waiting for its encode (SetDirect).
  bool Direct() const { return m_bDirect && m_stream == Stream::Live; }

  CPushSourceReadRAW* m_pSource;
  // Set per recording by InitParam2 (caller's thread, before the graph runs).
  LONGLONG m_iFrameNumber = 0;  // streaming thread only while running
  BITMAPINFOHEADER m_bmi{};
  // Under the state lock: the sample offered to the caller and those it filled,
  // in order, waiting for delivery (the allocator's two samples bound them).
  ComPtr<IMediaSample> m_pOffered TV_GUARDED_BY(m_pFilter->pStateLock());
  std::deque<ComPtr<IMediaSample>> m_queued TV_GUARDED_BY(m_pFilter->pStateLock());
  // Live from the pin's activation (before its thread starts) until the stream
  // ends; waiting while the streaming thread waits for a free sample, which only
  // a filter downstream can give back. Ended is set under the state lock.
  enum class Stream { Ended, Live, WaitingForSample };
  std::atomic<Stream> m_stream{Stream::Ended};
  // The streaming thread's progress (offers and deliveries).
  std::atomic<uint64_t> m_progress{0};
  UINT m_nWriterId = 0;
  UniqueHandle m_hEventFrameReady, m_hEventBufferReady, m_hEventBufferDone;
  std::atomic<bool> m_bStop{false};
  int m_bCompressed = 0;
  // Set with the graph (SetDirect), read when the pin activates.
  bool m_bDirect = false;
  tv::dshow::LentSample m_lent;  // a direct stream's caller frames, under the hand-off mutex
  bool m_bFlip = false;
  LONG m_cDrop = 0;  // under the hand-off mutex, read by the streaming thread after FrameReady
  ULONGLONG m_cFramesTotal = 0, m_cDropped = 0;
  int m_nFrameFormat = 0;
  LONGLONG m_rtFrameLength = 10000000;
  // Tests: runs in Fill once the sample is taken; set while no recording runs.
  std::function<void(CPushSourceReadRAW*)> m_fillHook;
};

class CPushSourceReadRAW final : public CSource, public IMovie2 {
 public:
  static CPushSourceReadRAW* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  STDMETHODIMP InitParam(UINT width, UINT height, int fps, int compressed, UINT writerId) override;
  STDMETHODIMP AddFrame(const void* data, UINT size, UINT64 timeStamp) override;
  STDMETHODIMP ReleaseFilterData() override;
  STDMETHODIMP SetSyncEvents(HANDLE frameReady, HANDLE bufferReady, HANDLE bufferDone) override;
  STDMETHODIMP InitParam2(int width, int height, double fps, int compressed,
                          UINT writerId) override;
  STDMETHODIMP AddFrame2(const void* data, UINT size, UINT64 timeStamp, INT64 frameNumber) override;
  STDMETHODIMP SetFrameData(const int* frameFormat) override;
  // Whether the caller delivers its frames itself; set while no recording runs,
  // before the graph does.
  void SetDirect(bool direct);

  // The pending delivery error stays until it is cleared (start and stop).
  HRESULT PendingError() const { return m_hrPending; }
  void SetPendingError(HRESULT hr) { m_hrPending = hr; }
  // Whether a sample waits for the caller's frame.
  bool HasOffer();
  // The streaming thread's progress count, and whether its stream is live and
  // not waiting for a free sample: such a stream comes back with one, however
  // long its deliveries take.
  uint64_t Progress() const { return m_pPin->m_progress; }
  bool Moving() const { return m_pPin->m_stream == CPushPinReadRAW::Stream::Live; }
  // Whether the caller's frames are delivered on its own thread (no sample to
  // wait for).
  bool Direct() const { return m_pPin->Direct(); }
  // The image size of the pin's header.
  DWORD ImageSize();
  CPushPinReadRAW* Pin() { return m_pPin; }
  // Tests: `hook` runs on the caller's thread in each hand-off, between taking
  // the offered sample and copying into it. Set while no recording runs.
  void SetFillHook(std::function<void(CPushSourceReadRAW*)> hook) {
    m_pPin->m_fillHook = std::move(hook);
  }

 private:
  CPushSourceReadRAW(LPUNKNOWN pUnk, HRESULT* phr);
  // Counts a frame and judges the gap of `periods` before it: dropped frames, or
  // a pause of the caller.
  void Judge(ULONGLONG periods);
  HRESULT Store(const void* data, UINT size);

  std::atomic<HRESULT> m_hrPending{S_OK};
  CPushPinReadRAW* m_pPin = nullptr;  // owned through the CSource pin table
  ULONGLONG m_rtFrameTime = 0;
  ULONGLONG m_rtFirstTime = 0;
  LONGLONG m_nLastFrameNumber = 0;
  std::atomic<bool> m_bBreak{false};
};

// The frame period of a rate in 100-ns units, truncated: from 1 to INT32_MAX
// ticks (the file's rate and scale are 32-bit, and sample times of a long
// recording stay far from the end of the 64-bit clock). False for a rate
// outside that range or not a number.
inline bool FramePeriodOf(double fps, LONGLONG* period) {
  if (!std::isfinite(fps) || !(fps > 0)) return false;
  double ticks = 10000000.0 / fps;
  if (!(ticks >= 1.0) || ticks >= double(INT32_MAX) + 1.0) return false;
  *period = LONGLONG(ticks);
  return true;
}

// The image size of a header: rows padded to 4 bytes, 64-bit, 0 past the bound.
inline uint64_t HeaderImageSize(const BITMAPINFOHEADER& bmi) {
  return DibImageSize(bmi.biWidth, bmi.biHeight, bmi.biBitCount);
}
