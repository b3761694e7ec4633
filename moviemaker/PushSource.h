// The push source of the capture graph: frames handed over by the caller's
// thread become samples with regular times on the graph's streaming thread.
//
// Thread-safety: thread-safe. The caller's thread and the streaming thread meet
// through the three hand-off events: the caller writes the stored frame while
// the streaming thread waits for FrameReady, the streaming thread copies it
// under the filter's state lock before it sets BufferDone. The drop judgement
// (AddFrame, AddFrame2) runs on the caller's thread under the hand-off mutex.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>

#include "dshow/streams.h"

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
  void OnDeliveryRefused(HRESULT hr) override;
  HRESULT DeliverEndOfStream() override;

 private:
  friend class CPushSourceReadRAW;
  void SetHeaderDepth(int format);
  void CloseEvents();

  CPushSourceReadRAW* m_pSource;
  // Set per recording by InitParam2 (caller's thread, before the graph runs).
  LONGLONG m_iFrameNumber = 0;  // streaming thread only while running
  BITMAPINFOHEADER m_bmi{};
  // The stored frame: written by the caller while the streaming thread waits,
  // cleared under the state lock; the pointer is borrowed for one hand-off.
  const void* m_pData = nullptr;
  UINT m_cbData = 0;
  UINT m_nWriterId = 0;
  HANDLE m_hEventFrameReady = nullptr, m_hEventBufferReady = nullptr, m_hEventBufferDone = nullptr;
  std::atomic<bool> m_bStop{false};
  int m_bCompressed = 0;
  bool m_bFlip = false;
  LONG m_cDrop = 0;  // under the hand-off mutex, read by the streaming thread after FrameReady
  ULONGLONG m_cFramesTotal = 0, m_cDropped = 0;
  int m_nFrameFormat = 0;
  LONGLONG m_rtFrameLength = 10000000;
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

  // The pending delivery error stays until it is cleared (start and stop).
  HRESULT PendingError() const { return m_hrPending; }
  void SetPendingError(HRESULT hr) { m_hrPending = hr; }
  // Forgets the stored frame: after a hand-off time-out the caller may reuse it.
  void ClearFrame();
  // The image size of the pin's header.
  DWORD ImageSize();
  CPushPinReadRAW* Pin() { return m_pPin; }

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
