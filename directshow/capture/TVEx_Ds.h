// The capture source filter "Tessaview Express Streaming" (CTVEx_Ds) and its
// output pin "Output 1" (CTVEx_DsStream): one camera port of the first card as a
// DirectShow source. Frames come from the SDK's grab thread, not from a worker of
// the pin.
//
// Threads and locks:
// - the graph's control thread: Active, Inactive, negotiation, under the filter's
//   state lock;
// - the SDK's grab thread: OnFrame. It never takes the state lock (it reads
//   m_running), so a stop that holds the state lock while the SDK waits for the
//   grab thread cannot stall on it; the decommit at the start of Inactive frees
//   a handler that waits for a delivery buffer. A run's first frames wait
//   under the held lock until they time the run; Inactive takes them from there
//   and delivers them before the decommit (the lock is never held while
//   delivering);
// - application threads: the control interfaces. Both camera records, the stream
//   values and the kept frame are guarded by the pin's frame lock; the frame
//   handler copies what it needs under it once per frame and unpacks outside it.
// Thread-safe as described.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "TVEx_DsSettings.h"
#include "TVEx_DsTimeline.h"
#include "dshow/streams.h"
#include "nuvgrb/INuvGrb.h"
#include "nuvgrb/NUVGRB.h"
#include "win32/thread_safety.h"
#include "win32/unique_handle.h"

namespace tv::capture {

class CTVEx_DsStream;

class CTVEx_Ds final : public CSource,
                       public ISpecifyPropertyPages,
                       public INuvGrbOffsetGain,
                       public IAMFilterMiscFlags,
                       public INuvGrbStatistic {
 public:
  static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr);
  ~CTVEx_Ds() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // ISpecifyPropertyPages
  STDMETHODIMP GetPages(CAUUID* pPages) override;
  // IAMFilterMiscFlags
  STDMETHODIMP_(ULONG) GetMiscFlags() override;

  // INuvGrbOffsetGain
  STDMETHODIMP get_RedOffset(CHAR* pOffset) override;
  STDMETHODIMP put_RedOffset(CHAR offset) override;
  STDMETHODIMP get_GreenOffset(CHAR* pOffset) override;
  STDMETHODIMP put_GreenOffset(CHAR offset) override;
  STDMETHODIMP get_BlueOffset(CHAR* pOffset) override;
  STDMETHODIMP put_BlueOffset(CHAR offset) override;
  STDMETHODIMP get_RedGain(FLOAT* pGain) override;
  STDMETHODIMP put_RedGain(FLOAT gain) override;
  STDMETHODIMP get_GreenGain(FLOAT* pGain) override;
  STDMETHODIMP put_GreenGain(FLOAT gain) override;
  STDMETHODIMP get_BlueGain(FLOAT* pGain) override;
  STDMETHODIMP put_BlueGain(FLOAT gain) override;
  STDMETHODIMP AnalyzeWhiteBalance(USHORT meanRgb[3], DOUBLE gainRgb[3]) override;

  // INuvGrbStatistic
  STDMETHODIMP get_CameraFrameRate(DWORD* pValue) override;
  STDMETHODIMP get_CameraClockRate(DWORD* pValue) override;
  STDMETHODIMP get_HorizontalClocks(DWORD* pValue) override;
  STDMETHODIMP get_VerticalLines(DWORD* pValue) override;
  STDMETHODIMP get_GrabbingRate(DWORD* pValue) override;
  STDMETHODIMP get_GrabbingCount(DWORD* pValue) override;
  STDMETHODIMP get_DropCount(DWORD* pValue) override;
  STDMETHODIMP get_OverrunCount(DWORD* pValue) override;
  STDMETHODIMP get_Bandwidth(ULONGLONG* pValue) override;

  hNUVGRB Card() const { return m_hCard; }
  // The pin's port as the statistics read it.
  BYTE Port() const;
  // The scratch type IAMStreamConfig::GetFormat fills (under the state lock).
  CMediaType& ScratchType() { return m_scratchType; }

 private:
  explicit CTVEx_Ds(LPUNKNOWN outer);
  // One field of the port's statistics, read afresh; 0 when the read fails.
  DWORD Statistic(uint32_t NUVGRB_GrabStat::*field);

  hNUVGRB m_hCard = nullptr;            // from creation to destruction
  CTVEx_DsStream* m_pStream = nullptr;  // owned by the source base's pin table
  CMediaType m_scratchType;             // state lock
};

class CTVEx_DsStream final : public CSourceStream,
                             public IKsPropertySet,
                             public IAMStreamConfig,
                             public ISpecifyPropertyPages,
                             public INuvGrbCameraParameters,
                             public INuvGrbPulseGenerator,
                             public INuvGrbLoadSaveConfigFile,
                             public INuvGrbUART,
                             public INuvGrbRawStream,
                             public INuvGrbInternal {
 public:
  // With the filter's state lock held; reads the stored settings.
  CTVEx_DsStream(HRESULT* phr, CTVEx_Ds* owner);
  // Stops a running pulse generator and stores the settings; the card is still open.
  ~CTVEx_DsStream() override;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    return GetOwner()->QueryInterface(riid, ppv);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return CBasePin::AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return CBasePin::Release(); }
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // Negotiation and streaming.
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  HRESULT CheckMediaType(const CMediaType* pMediaType) override;
  HRESULT SetMediaType(const CMediaType* pMediaType) override;
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProperties) override;
  HRESULT Active() override;
  HRESULT Inactive() override;
  HRESULT FillBuffer(IMediaSample*) override { return S_OK; }
  STDMETHODIMP Notify(IBaseFilter*, Quality) override { return S_OK; }

  // IKsPropertySet
  STDMETHODIMP Set(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                   LPVOID pPropData, DWORD cbPropData) override;
  STDMETHODIMP Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                   LPVOID pPropData, DWORD cbPropData, DWORD* pcbReturned) override;
  STDMETHODIMP QuerySupported(REFGUID guidPropSet, DWORD dwPropID, DWORD* pTypeSupport) override;

  // IAMStreamConfig
  STDMETHODIMP SetFormat(AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP GetFormat(AM_MEDIA_TYPE** ppmt) override;
  STDMETHODIMP GetNumberOfCapabilities(int* piCount, int* piSize) override;
  STDMETHODIMP GetStreamCaps(int iIndex, AM_MEDIA_TYPE** ppmt, BYTE* pSCC) override;

  // ISpecifyPropertyPages
  STDMETHODIMP GetPages(CAUUID* pPages) override;

  // INuvGrbCameraParameters
  STDMETHODIMP get_Port(BYTE* pPort) override;
  STDMETHODIMP put_Port(BYTE port) override;
  STDMETHODIMP get_Manufacturer(BSTR* pText) override;
  STDMETHODIMP put_Manufacturer(BSTR text) override;
  STDMETHODIMP get_Model(BSTR* pText) override;
  STDMETHODIMP put_Model(BSTR text) override;
  STDMETHODIMP get_Description(BSTR* pText) override;
  STDMETHODIMP put_Description(BSTR text) override;
  STDMETHODIMP get_Alias(BSTR* pText) override;
  STDMETHODIMP put_Alias(BSTR text) override;
  STDMETHODIMP get_BitDepth(DWORD* pBitDepth) override;
  STDMETHODIMP put_BitDepth(DWORD bitDepth) override;
  STDMETHODIMP get_WidthTriple(DWORD* pPre, DWORD* pValid, DWORD* pPost) override;
  STDMETHODIMP put_WidthTriple(DWORD pre, DWORD valid, DWORD post) override;
  STDMETHODIMP get_WidthPreValid(DWORD* pValue) override;
  STDMETHODIMP put_WidthPreValid(DWORD value) override;
  STDMETHODIMP get_Width(DWORD* pValue) override;
  STDMETHODIMP put_Width(DWORD value) override;
  STDMETHODIMP get_WidthPostValid(DWORD* pValue) override;
  STDMETHODIMP put_WidthPostValid(DWORD value) override;
  STDMETHODIMP get_HeightTriple(DWORD* pPre, DWORD* pValid, DWORD* pPost) override;
  STDMETHODIMP put_HeightTriple(DWORD pre, DWORD valid, DWORD post) override;
  STDMETHODIMP get_HeightPreValid(DWORD* pValue) override;
  STDMETHODIMP put_HeightPreValid(DWORD value) override;
  STDMETHODIMP get_Height(DWORD* pValue) override;
  STDMETHODIMP put_Height(DWORD value) override;
  STDMETHODIMP get_HeightPostValid(DWORD* pValue) override;
  STDMETHODIMP put_HeightPostValid(DWORD value) override;
  STDMETHODIMP get_TapConfig(DWORD* pIndex) override;
  STDMETHODIMP put_TapConfig(DWORD index) override;
  STDMETHODIMP get_IgnoreDVAL(SHORT* pValue) override;
  STDMETHODIMP put_IgnoreDVAL(SHORT value) override;
  STDMETHODIMP get_InvertDVAL(SHORT* pValue) override;
  STDMETHODIMP put_InvertDVAL(SHORT value) override;
  STDMETHODIMP get_InvertLVAL(SHORT* pValue) override;
  STDMETHODIMP put_InvertLVAL(SHORT value) override;
  STDMETHODIMP get_InvertFVAL(SHORT* pValue) override;
  STDMETHODIMP put_InvertFVAL(SHORT value) override;
  STDMETHODIMP get_BayerStart(DWORD* pValue) override;
  STDMETHODIMP put_BayerStart(BYTE value) override;
  STDMETHODIMP get_VideoType(DWORD* pValue) override;
  STDMETHODIMP put_VideoType(DWORD value) override;
  STDMETHODIMP get_BayerPattern(DWORD* pValue) override;
  STDMETHODIMP put_BayerPattern(BYTE value) override;
  STDMETHODIMP get_Packed(SHORT* pValue) override;
  STDMETHODIMP put_Packed(SHORT value) override;
  STDMETHODIMP LearnFrameSize(DWORD* pPixels, DWORD* pLines) override;

  // INuvGrbPulseGenerator
  STDMETHODIMP get_PulseGenerator(NUVGRB_PulseGenerator* pRecord) override;
  STDMETHODIMP put_PulseGenerator(const NUVGRB_PulseGenerator* pRecord) override;
  STDMETHODIMP Start() override;
  STDMETHODIMP Stop() override;
  STDMETHODIMP get_Strobes(DWORD strobes[4]) override;
  STDMETHODIMP put_Strobes(const DWORD strobes[4]) override;
  STDMETHODIMP get_Frequency(DOUBLE* pHz) override;

  // INuvGrbLoadSaveConfigFile
  STDMETHODIMP Load(BSTR fileName) override;
  STDMETHODIMP Save(BSTR fileName) override;

  // INuvGrbUART
  STDMETHODIMP get_BautRate(DWORD* pRate) override;
  STDMETHODIMP put_BautRate(DWORD rate) override;
  STDMETHODIMP Write(BYTE* data, DWORD* pCount, INT timeoutMs) override;
  STDMETHODIMP Read(BYTE* data, DWORD* pCount, INT timeoutMs) override;
  STDMETHODIMP GetNumBytesAvail(DWORD* pCount) override;
  STDMETHODIMP Flush() override;
  STDMETHODIMP Init() override;
  STDMETHODIMP Done() override;

  // INuvGrbRawStream
  STDMETHODIMP get_RawStream(SHORT* pValue) override;
  STDMETHODIMP put_RawStream(SHORT value) override;

  // INuvGrbInternal
  STDMETHODIMP get_CardHandle(hNUVGRB* pHandle) override;
  STDMETHODIMP get_PulseGeneratorRunning(SHORT* pValue) override;
  STDMETHODIMP put_PulseGeneratorRunning(SHORT value) override;
  STDMETHODIMP get_SettingsApplied(SHORT* pValue) override;

  // For the filter's interfaces.
  BYTE Port() const { return m_port.load(); }
  // Frames the pin could not hand on since the filter was created.
  DWORD LostFrames() const { return m_lostFrames.load(); }
  NUVGRB_RawPixelInfo ActiveRecord();
  template <typename F>
  void EditActive(F&& edit) {
    CAutoLock lock(&m_frameLock);
    edit(m_active);
  }
  // The kept colour frame unpacked with `flags` by the record it was captured
  // with, its gains set to 1: false when no colour frame was kept.
  struct Unpacked {
    std::unique_ptr<BYTE[]> pixels;
    uint64_t stride = 0;
    int32_t bitsPerPixel = 0;
    NUVGRB_RawPixelInfo info{};
  };
  bool UnpackKeptFrame(NUVGRB_UnpackFlags flags, Unpacked* out, HRESULT* failure);

  // The SDK's grab callback: `user` is the pin.
  static void GrabCallback(void* user, NUVGRB_FrameInfo* frame);

  // The pre-valid, valid and post-valid fields of one direction.
  struct Triple {
    uint32_t NUVGRB_CameraDataEx::*pre;
    uint32_t NUVGRB_CameraDataEx::*valid;
    uint32_t NUVGRB_CameraDataEx::*post;
  };

 private:
  // What one frame is unpacked with, copied under the frame lock.
  struct Snapshot {
    NUVGRB_RawPixelInfo info;
    bool raw;
    uint64_t stride;  // bytes per output row of the connected type
  };
  // A copy of one of a run's first frames, kept until the run's period is
  // measured, and what it came with; `start` is its stamp, then its place on the
  // run's time line.
  struct HeldFrame {
    std::unique_ptr<BYTE[]> bytes;
    uint32_t size = 0, capacity = 0;
    uint32_t number = 0;
    REFERENCE_TIME start = 0;
    Snapshot snap{};
  };
  // The most bytes of frames held before the period is taken from what they span.
  static constexpr uint64_t kMaxHeldBytes = 64ull << 20;
  // The longest span held while the stamps fit more than one count: by then the
  // card has counted the camera's frames of a second.
  static constexpr REFERENCE_TIME kLongestHeldSpan = 10000000;
  void OnFrame(const NUVGRB_FrameInfo& frame);
  // Copies `frame` to the held frames; false when there is no room for it.
  bool Hold(const NUVGRB_FrameInfo& frame, REFERENCE_TIME start) TV_REQUIRES(m_heldLock);
  // Measures the run from the held frames (and a last stamp not held, when given)
  // and puts each held frame at its place; answers the place of `notHeld`.
  // `cameraRate`: the camera's own count of its frames a second (0: none).
  REFERENCE_TIME SettleHeld(uint32_t cameraRate, const REFERENCE_TIME* notHeld)
      TV_REQUIRES(m_heldLock);
  std::vector<REFERENCE_TIME> HeldStarts() TV_REQUIRES(m_heldLock);
  // Whether the held frames' stamps fit more than one count the camera's rate
  // does not choose between.
  bool StampsUndecided(uint32_t cameraRate) TV_REQUIRES(m_heldLock);
  // Takes the held frames into *frames for the grab thread to hand on.
  void HandOnHeld(std::vector<HeldFrame>* frames) TV_REQUIRES(m_heldLock);
  // Delivers frames taken from the held ones, then gives their storage back; the
  // grab thread's (not `atStop`) end the hand-on that OnFrame began.
  void SendHeld(std::vector<HeldFrame>& frames, REFERENCE_TIME period, bool atStop);
  // Unpacks `frame` into a delivery buffer and delivers it lasting `period`
  // (0: not known, no stop time); `atStop` when Inactive flushes a held frame.
  // `snap`: what a held frame came with (else the stream as it is now).
  void Send(const NUVGRB_FrameInfo& frame, REFERENCE_TIME start, REFERENCE_TIME period, bool atStop,
            const Snapshot* snap = nullptr);
  Snapshot TakeSnapshot();
  // Counts a frame the pin could not hand on and says so in the log (the first
  // of a run and every hundredth).
  void NoteLost(const NUVGRB_FrameInfo& frame, const char16_t* why, HRESULT hr);
  // The camera's count of its frames in the card's last second; 0: none counted.
  uint32_t CountedRate();
  // The period that count gives; 0 when it counted none.
  REFERENCE_TIME CountedPeriod();
  // Unpacks the frame into the sample's bytes; false when it is dropped.
  bool Render(const Snapshot& snap, const NUVGRB_FrameInfo& frame, BYTE* out, uint64_t room);
  // The 64-bit start time of a frame stamped `t` (microseconds, 32 bits).
  REFERENCE_TIME StartTime(uint32_t t);
  // A media type of the record (RGB32, or the raw stream) into *mt.
  HRESULT MakeMediaType(const NUVGRB_RawPixelInfo& info, bool raw, CMediaType* mt, DWORD* bitCount);
  // Both records or the settings alone, under the frame lock. An edit that
  // leaves a settings record the stored settings could not be loaded from is
  // refused (E_INVALIDARG) and changes nothing.
  template <typename F>
  HRESULT EditBoth(F&& edit) {
    CAutoLock lock(&m_frameLock);
    HRESULT hr = EditSettingsLocked(edit);
    if (SUCCEEDED(hr)) edit(m_active);
    return hr;
  }
  template <typename F>
  HRESULT EditSettings(F&& edit) {
    CAutoLock lock(&m_frameLock);
    return EditSettingsLocked(edit);
  }
  template <typename F>
  HRESULT EditSettingsLocked(F& edit) TV_REQUIRES(m_frameLock) {
    NUVGRB_RawPixelInfo next = m_settings;
    edit(next);
    if (!IsUsablePixelInfo(next)) return E_INVALIDARG;
    m_settings = next;
    return S_OK;
  }
  template <typename F>
  HRESULT ReadSettings(F&& read) {
    CAutoLock lock(&m_frameLock);
    read(m_settings);
    return S_OK;
  }
  HRESULT GetTriple(const Triple& t, DWORD* pre, DWORD* valid, DWORD* post);
  HRESULT PutTriple(const Triple& t, DWORD pre, DWORD valid, DWORD post);
  // One of the texts below, under the frame lock.
  HRESULT GetText(BSTR CTVEx_DsStream::*held, BSTR* pText);
  HRESULT PutText(BSTR CTVEx_DsStream::*held, BSTR text);

  CTVEx_Ds* const m_pOwner;
  // The owner's reference that a running grab holds: its callback reaches the
  // owner until the stop (set by Active, dropped by Inactive).
  ComPtr<CTVEx_Ds> m_grabHold;
  hNUVGRB const m_hCard;

  mutable CCritSec m_frameLock;
  NUVGRB_RawPixelInfo m_settings TV_GUARDED_BY(m_frameLock){};
  NUVGRB_RawPixelInfo m_active TV_GUARDED_BY(m_frameLock){};
  // The stream as the connected type has it, set by Active.
  bool m_streamRaw TV_GUARDED_BY(m_frameLock) = false;
  uint64_t m_streamStride TV_GUARDED_BY(m_frameLock) = 0;
  REFERENCE_TIME m_streamPeriod = 0;  // the connected type's (0: none), set by Active
  std::atomic<uint32_t> m_lostFrames{0};
  // Of the run, reset by Active: frames lost and handed on, and the last reason
  // a frame was lost. The grab thread counts, and Inactive while it flushes.
  std::atomic<uint32_t> m_lostThisRun{0};
  std::atomic<uint32_t> m_sentThisRun{0};
  std::atomic<HRESULT> m_lastLoss{S_OK};

  // The run's time line. The card states no period and counts whole frames a
  // second; its stamps over a run give the period (CameraTimeline), so the run's
  // first frames are held, copied, until they span enough of it (the stream's
  // time base is the first sample's duration). Inactive delivers frames still
  // held. Reset by Active.
  tv::Mutex m_heldLock;
  std::vector<HeldFrame> m_held TV_GUARDED_BY(m_heldLock);
  std::vector<HeldFrame> m_spare TV_GUARDED_BY(m_heldLock);  // storage for the next ones
  uint64_t m_heldBytes TV_GUARDED_BY(m_heldLock) = 0;
  CameraTimeline m_timeline TV_GUARDED_BY(m_heldLock);
  // Held frames the next try to settle waits for, after stamps that left the count
  // open.
  size_t m_settleAgainAt TV_GUARDED_BY(m_heldLock) = 0;
  // Stamps that did not move forward: this run's frames keep their stamps and
  // last the camera's counted period.
  bool m_untimed TV_GUARDED_BY(m_heldLock) = false;
  // The grab thread hands on frames it took from the held ones: a stop waits for
  // them (downstream still runs) before it decommits, unless they wait for a
  // buffer downstream keeps. m_handedOn (manual reset) is set while no such
  // frames are on their way, or while they wait for a buffer; the handle is
  // made with the pin and never changes.
  bool m_handingOn TV_GUARDED_BY(m_heldLock) = false;
  UniqueHandle m_handedOn;
  // The last colour frame and the record it was unpacked with.
  std::unique_ptr<BYTE[]> m_kept TV_GUARDED_BY(m_frameLock);
  uint64_t m_keptSize TV_GUARDED_BY(m_frameLock) = 0;
  uint64_t m_keptCapacity TV_GUARDED_BY(m_frameLock) = 0;
  NUVGRB_RawPixelInfo m_keptInfo TV_GUARDED_BY(m_frameLock){};

  // Frames are delivered between a successful Active and the next Inactive.
  std::atomic<bool> m_running{false};
  // Time-stamp wraps of the running stream: the grab thread's alone (reset by
  // Active before the grab starts).
  uint32_t m_prevTimeStamp = 0;
  uint64_t m_timeStampWraps = 0;

  // Read by any thread; each written by one interface call at a time.
  std::atomic<BYTE> m_port{0};
  std::atomic<SHORT> m_rawStream{0};
  std::atomic<DWORD> m_videoType{0};
  std::atomic<SHORT> m_pulseRunning{0};
  // State lock: negotiation.
  DWORD m_offeredWidth = 0, m_offeredHeight = 0, m_offeredBitCount = 32;
  // The interfaces' records and texts, under the frame lock (not the stream's).
  NUVGRB_PulseGenerator m_pulse TV_GUARDED_BY(m_frameLock){};
  NUVGRB_CCStrobes m_strobes TV_GUARDED_BY(m_frameLock){};
  BSTR m_manufacturer TV_GUARDED_BY(m_frameLock) = nullptr;
  BSTR m_model TV_GUARDED_BY(m_frameLock) = nullptr;
  BSTR m_description TV_GUARDED_BY(m_frameLock) = nullptr;
  BSTR m_alias TV_GUARDED_BY(m_frameLock) = nullptr;
};

}  // namespace tv::capture
