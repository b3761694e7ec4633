// The base classes that filters are written on: COM objects with aggregation,
// class factories and self-registration, media types, allocators and samples,
// pins, CBaseFilter, CSource/CSourceStream and CTransformFilter.
//
// Thread-safety: a filter's state changes and its pins' connection methods run
// under the filter's lock (the CCritSec handed to CBaseFilter); streaming
// (Receive, Deliver, EndOfStream) runs on the upstream filter's streaming
// thread, under the input pin's receive lock where a class says so. Reference
// counting is thread-safe everywhere.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "dshow/objbase.h"
#include "dshow/strmif.h"
#include "win32/com_ptr.h"
#include "win32/thread_safety.h"

#ifndef TVDSHOW_API
#define TVDSHOW_API __attribute__((visibility("default")))
#endif

typedef const WCHAR* LPCTSTR_W;

// ---- locks ---------------------------------------------------------------------------

// A recursive lock, as a critical section is, that the lock analysis knows
// (win32/thread_safety.h): fields labelled TV_GUARDED_BY with it are touched only
// under a CAutoLock of it. The analysis does not follow recursion: a function
// that takes the lock again beneath a caller's hold is not labelled
// TV_REQUIRES. Thread-safe.
class TV_CAPABILITY("mutex") TVDSHOW_API CCritSec {
 public:
  CCritSec() = default;
  CCritSec(const CCritSec&) = delete;
  CCritSec& operator=(const CCritSec&) = delete;
  void Lock() TV_ACQUIRE() { m_section.lock(); }
  void Unlock() TV_RELEASE() { m_section.unlock(); }

 private:
  std::recursive_mutex m_section;
};

class TV_SCOPED_CAPABILITY CAutoLock {
 public:
  explicit CAutoLock(CCritSec* lock) TV_ACQUIRE(lock) : m_lock(lock) { m_lock->Lock(); }
  ~CAutoLock() TV_RELEASE() { m_lock->Unlock(); }
  CAutoLock(const CAutoLock&) = delete;
  CAutoLock& operator=(const CAutoLock&) = delete;

 private:
  CCritSec* m_lock;
};

// ---- COM objects -----------------------------------------------------------------------

struct INonDelegatingUnknown {
  virtual HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG NonDelegatingAddRef() = 0;
  virtual ULONG NonDelegatingRelease() = 0;

 protected:
  ~INonDelegatingUnknown() = default;
};

// The COM object base: a non-delegating IUnknown of its own (what an aggregating
// outer object holds, and what IID_IUnknown answers), and an owner to which the
// interfaces' IUnknown methods delegate: the outer object when aggregated, else
// the object itself. Deleted when the non-delegating count reaches 0.
class TVDSHOW_API CUnknown : public INonDelegatingUnknown {
 public:
  CUnknown(const WCHAR* pName, LPUNKNOWN pUnk);
  CUnknown(const WCHAR* pName, LPUNKNOWN pUnk, HRESULT* phr) : CUnknown(pName, pUnk) { (void)phr; }
  virtual ~CUnknown();
  CUnknown(const CUnknown&) = delete;
  CUnknown& operator=(const CUnknown&) = delete;

  LPUNKNOWN GetOwner() const { return m_pUnknown; }
  // The object's own IUnknown, the one an outer object aggregates.
  LPUNKNOWN GetNonDelegatingUnknown() { return &m_inner; }

  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  ULONG NonDelegatingAddRef() override;
  ULONG NonDelegatingRelease() override;

  // Objects alive in the process (for DllCanUnloadNow).
  static LONG ObjectsActive();

 protected:
  std::atomic<LONG> m_cRef{0};

 private:
  struct Inner final : public IUnknown {
    CUnknown* self;
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
      return self->NonDelegatingQueryInterface(riid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return self->NonDelegatingAddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return self->NonDelegatingRelease(); }
  };
  Inner m_inner;
  LPUNKNOWN m_pUnknown;
};

// Hands out `pUnk` as the answer of a query: one reference added.
TVDSHOW_API HRESULT GetInterface(LPUNKNOWN pUnk, void** ppv);

#define DECLARE_IUNKNOWN                                          \
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { \
    return GetOwner()->QueryInterface(riid, ppv);                 \
  }                                                               \
  STDMETHODIMP_(ULONG) AddRef() override {                        \
    return GetOwner()->AddRef();                                  \
  }                                                               \
  STDMETHODIMP_(ULONG) Release() override {                       \
    return GetOwner()->Release();                                 \
  }

typedef CUnknown* (*LPFNNewCOMObject)(LPUNKNOWN pUnkOuter, HRESULT* phr);
typedef void (*LPFNInitRoutine)(BOOL bLoading, const CLSID* rclsid);

// One class of an in-process server: its name, CLSID, creator and, for a filter,
// its registration record.
struct CFactoryTemplate {
  const WCHAR* m_Name;
  const CLSID* m_ClsID;
  LPFNNewCOMObject m_lpfnNew;
  LPFNInitRoutine m_lpfnInit;
  const AMOVIESETUP_FILTER* m_pAMovieSetup_Filter;

  BOOL IsClassID(REFCLSID rclsid) const { return *m_ClsID == rclsid; }
  CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) const { return m_lpfnNew(pUnk, phr); }
};

// The class object of one template. Thread-safe.
class TVDSHOW_API CClassFactory final : public IClassFactory {
 public:
  explicit CClassFactory(const CFactoryTemplate* t) : m_pTemplate(t) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void** pv) override;
  STDMETHODIMP LockServer(BOOL fLock) override;
  static LONG ServerLocks();

 private:
  ~CClassFactory() = default;
  std::atomic<ULONG> m_cRef{1};
  const CFactoryTemplate* m_pTemplate;
};

// The parts of an in-process server's exports, over its template table:
// DllGetClassObject finds the CLSID's template; registration writes
// HKEY_CLASSES_ROOT "CLSID\{clsid}" (default value the name, "InprocServer32" the
// module's path, "ThreadingModel" "Both") for every template and registers the
// templates that carry setup data through IFilterMapper2 in the DirectShow
// filters category; unregistration undoes both.
TVDSHOW_API HRESULT TvDllGetClassObject(const CFactoryTemplate* templates, int count,
                                        REFCLSID rClsID, REFIID riid, void** pv);
TVDSHOW_API HRESULT TvDllCanUnloadNow();
TVDSHOW_API HRESULT TvDllRegisterServer(const CFactoryTemplate* templates, int count,
                                        HMODULE module, BOOL bRegister);

// Defined by tvdshow_server inside the server's own module: the module that holds
// the template table, and the registration of that table (TvDllRegisterServer).
HMODULE TvServerModule();
HRESULT AMovieDllRegisterServer2(BOOL bRegister);

// ---- media types -------------------------------------------------------------------------

TVDSHOW_API void FreeMediaType(AM_MEDIA_TYPE& mt);
TVDSHOW_API void DeleteMediaType(AM_MEDIA_TYPE* pmt);
TVDSHOW_API HRESULT CopyMediaType(AM_MEDIA_TYPE* pmtTarget, const AM_MEDIA_TYPE* pmtSource);
TVDSHOW_API AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* pSrc);

// The subtype of an uncompressed header (RGB1 ... RGB32, RGB555/565 for 16 bits
// by their masks) or the FOURCC subtype of a compressed one; GUID_NULL when none.
TVDSHOW_API GUID GetBitmapSubtype(const BITMAPINFOHEADER* pbmiHeader);

// Largest image any size computation accepts: 1 GiB.
constexpr uint64_t kMaxImageBytes = uint64_t(1) << 30;
// The bytes of a DIB: rows of width x bits padded to 4 bytes, times |height|;
// computed in 64 bits, 0 when a dimension is 0 or the result passes
// kMaxImageBytes.
TVDSHOW_API uint64_t DibImageSize(LONG width, LONG height, WORD bitCount);

// A media type that owns its format block. Thread-bound.
class TVDSHOW_API CMediaType : public AM_MEDIA_TYPE {
 public:
  CMediaType();
  explicit CMediaType(const GUID* majortype);
  CMediaType(const AM_MEDIA_TYPE& rt, HRESULT* phr = nullptr);
  CMediaType(const CMediaType& rt);
  ~CMediaType();
  CMediaType& operator=(const CMediaType& rt);
  CMediaType& operator=(const AM_MEDIA_TYPE& rt);
  bool operator==(const CMediaType& rt) const;
  bool operator!=(const CMediaType& rt) const { return !(*this == rt); }

  HRESULT Set(const CMediaType& rt);
  HRESULT Set(const AM_MEDIA_TYPE& rt);
  BOOL IsValid() const;
  const GUID* Type() const { return &majortype; }
  void SetType(const GUID* t) { majortype = *t; }
  const GUID* Subtype() const { return &subtype; }
  void SetSubtype(const GUID* t) { subtype = *t; }
  BOOL IsFixedSize() const { return bFixedSizeSamples; }
  BOOL IsTemporalCompressed() const { return bTemporalCompression; }
  ULONG GetSampleSize() const { return IsFixedSize() ? lSampleSize : 0; }
  void SetSampleSize(ULONG sz);
  void SetVariableSize() { bFixedSizeSamples = FALSE; }
  void SetTemporalCompression(BOOL b) { bTemporalCompression = b; }
  const GUID* FormatType() const { return &formattype; }
  void SetFormatType(const GUID* t) { formattype = *t; }
  BYTE* Format() const { return pbFormat; }
  ULONG FormatLength() const { return cbFormat; }
  BOOL SetFormat(const BYTE* pFormat, ULONG length);
  void ResetFormatBuffer();
  BYTE* AllocFormatBuffer(ULONG length);
  BYTE* ReallocFormatBuffer(ULONG length);
  void InitMediaType();
  BOOL IsPartiallySpecified() const;
  BOOL MatchesPartial(const CMediaType* ppartial) const;
};

// A VIDEOINFO type of an uncompressed DIB: VideoInfo format, the bitmap subtype,
// fixed samples of the image size, and for 8 bits 256 colours (the given ones,
// else the grey ramp, entry i = (i, i, i, 0)).
TVDSHOW_API HRESULT MakeRgbVideoType(CMediaType* mt, LONG width, LONG height, WORD bitCount,
                                     const RGBQUAD* palette);

// ---- samples and allocators --------------------------------------------------------------

class CBaseAllocator;

// One buffer of an allocator. Its last Release gives it back to the allocator.
// Thread-bound while held; the count is thread-safe.
class TVDSHOW_API CMediaSample : public IMediaSample {
 public:
  CMediaSample(const WCHAR* name, CBaseAllocator* alloc, HRESULT* phr, BYTE* buffer, long length);
  virtual ~CMediaSample();
  CMediaSample(const CMediaSample&) = delete;
  CMediaSample& operator=(const CMediaSample&) = delete;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP GetPointer(BYTE** ppBuffer) override;
  STDMETHODIMP_(long) GetSize() override;
  STDMETHODIMP GetTime(REFERENCE_TIME* pStart, REFERENCE_TIME* pEnd) override;
  STDMETHODIMP SetTime(REFERENCE_TIME* pStart, REFERENCE_TIME* pEnd) override;
  STDMETHODIMP IsSyncPoint() override;
  STDMETHODIMP SetSyncPoint(BOOL b) override;
  STDMETHODIMP IsPreroll() override;
  STDMETHODIMP SetPreroll(BOOL b) override;
  STDMETHODIMP_(long) GetActualDataLength() override;
  STDMETHODIMP SetActualDataLength(long length) override;
  STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** ppMediaType) override;
  STDMETHODIMP SetMediaType(AM_MEDIA_TYPE* pMediaType) override;
  STDMETHODIMP IsDiscontinuity() override;
  STDMETHODIMP SetDiscontinuity(BOOL b) override;
  STDMETHODIMP GetMediaTime(LONGLONG* pStart, LONGLONG* pEnd) override;
  STDMETHODIMP SetMediaTime(LONGLONG* pStart, LONGLONG* pEnd) override;

  void SetPointer(BYTE* buffer, long length) {
    m_pBuffer = buffer;
    m_cbBuffer = length;
  }
  // Back to a fresh sample's flags and times.
  void ResetProperties();

 protected:
  friend class CBaseAllocator;
  DWORD m_dwFlags = 0;
  REFERENCE_TIME m_Start = 0;
  REFERENCE_TIME m_End = 0;
  LONGLONG m_MediaStart = 0;
  LONGLONG m_MediaEnd = 0;
  bool m_bMediaTimeValid = false;
  AM_MEDIA_TYPE* m_pMediaType = nullptr;
  BYTE* m_pBuffer;
  long m_cbBuffer;
  long m_lActual;
  CBaseAllocator* m_pAllocator;
  std::atomic<LONG> m_cRef{0};
};

// The allocator base: a pool of samples handed out by GetBuffer, which blocks
// while every sample is out and answers VFW_E_NOT_COMMITTED when the allocator is
// (or becomes, while it waits) decommitted. Thread-safe.
class TVDSHOW_API CBaseAllocator : public CUnknown, public IMemAllocator {
 public:
  CBaseAllocator(const WCHAR* name, LPUNKNOWN pUnk, HRESULT* phr);
  ~CBaseAllocator() override;
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest,
                             ALLOCATOR_PROPERTIES* pActual) override;
  STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES* pProps) override;
  STDMETHODIMP Commit() override;
  STDMETHODIMP Decommit() override;
  STDMETHODIMP GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStart, REFERENCE_TIME* pEnd,
                         DWORD dwFlags) override;
  STDMETHODIMP ReleaseBuffer(IMediaSample* pBuffer) override;

 protected:
  virtual HRESULT Alloc() TV_REQUIRES(m_mutex) = 0;  // makes the samples
  virtual void Free() TV_REQUIRES(m_mutex) = 0;      // frees them once decommitted and all are back

  tv::Mutex m_mutex;
  std::condition_variable m_freed;
  std::vector<CMediaSample*> m_free TV_GUARDED_BY(m_mutex);  // samples not handed out
  long m_lAllocated TV_GUARDED_BY(m_mutex) = 0;              // samples that exist
  long m_lCount TV_GUARDED_BY(m_mutex) = 0;
  long m_lSize TV_GUARDED_BY(m_mutex) = 0;
  long m_lAlignment TV_GUARDED_BY(m_mutex) = 1;
  long m_lPrefix TV_GUARDED_BY(m_mutex) = 0;
  bool m_bCommitted TV_GUARDED_BY(m_mutex) = false;
  bool m_bDecommitInProgress TV_GUARDED_BY(m_mutex) = false;
  bool m_bChanged TV_GUARDED_BY(m_mutex) = false;
};

// Samples in one block of memory of its own. Thread-safe.
class TVDSHOW_API CMemAllocator : public CBaseAllocator {
 public:
  CMemAllocator(const WCHAR* name, LPUNKNOWN pUnk, HRESULT* phr);
  ~CMemAllocator() override;
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);
  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest,
                             ALLOCATOR_PROPERTIES* pActual) override;

 protected:
  HRESULT Alloc() TV_REQUIRES(m_mutex) override;
  void Free() TV_REQUIRES(m_mutex) override;

 private:
  void ReallyFree() TV_REQUIRES(m_mutex);
  BYTE* m_pBuffer TV_GUARDED_BY(m_mutex) = nullptr;
  std::vector<CMediaSample*> m_all TV_GUARDED_BY(m_mutex);
};

// ---- filters and pins ---------------------------------------------------------------------

class CBasePin;

// The filter base: state, graph membership, event notification and pin
// enumeration over GetPin/GetPinCount. Pause from stopped activates every pin
// while the state still reads stopped, and the filter stays stopped when one
// refuses (the pins already activated are deactivated again). Thread-safe under
// the filter lock.
class TVDSHOW_API CBaseFilter : public CUnknown, public IBaseFilter {
 public:
  CBaseFilter(const WCHAR* pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid);
  CBaseFilter(const WCHAR* pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid, HRESULT* phr)
      : CBaseFilter(pName, pUnk, pLock, clsid) {
    (void)phr;
  }
  ~CBaseFilter() override;
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  STDMETHODIMP GetClassID(CLSID* pClsID) override;
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME tStart) override;
  STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE* State) override;
  STDMETHODIMP SetSyncSource(IReferenceClock* pClock) override;
  STDMETHODIMP GetSyncSource(IReferenceClock** pClock) override;
  STDMETHODIMP EnumPins(IEnumPins** ppEnum) override;
  STDMETHODIMP FindPin(LPCWSTR Id, IPin** ppPin) override;
  // The name the graph gave the filter; outside a graph, the name it was made
  // with (what a tool shows for a filter it created itself).
  STDMETHODIMP QueryFilterInfo(FILTER_INFO* pInfo) override;
  STDMETHODIMP JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) override;
  STDMETHODIMP QueryVendorInfo(LPWSTR* pVendorInfo) override;

  virtual int GetPinCount() = 0;
  virtual CBasePin* GetPin(int n) = 0;

  // A look at the state without the filter lock: these are asked under other locks
  // (a transform's receive lock) that a holder of the filter lock may be waiting
  // for, as a stop waits for the Receive in progress.
  BOOL IsActive() TV_NO_THREAD_SAFETY_ANALYSIS;
  BOOL IsStopped() TV_NO_THREAD_SAFETY_ANALYSIS;
  // Passes an event to the graph's IMediaEventSink; E_NOTIMPL outside a graph.
  HRESULT NotifyEvent(long EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2);
  IFilterGraph* GetFilterGraph() { return m_pGraph; }
  CCritSec* pStateLock() { return m_pLock; }
  int GetPinVersion() { return 1; }

 protected:
  // Changed under the filter lock; IsActive and IsStopped read it without.
  std::atomic<FILTER_STATE> m_State TV_GUARDED_BY(m_pLock){State_Stopped};
  REFERENCE_TIME m_tStart = 0;
  CLSID m_clsid;
  CCritSec* m_pLock;  // the filter lock: a derived filter's own, taken through here
  std::u16string m_name TV_GUARDED_BY(m_pLock);
  const std::u16string m_objectName;   // given to the constructor
  IFilterGraph* m_pGraph = nullptr;    // not referenced: the graph holds the filter
  IMediaEventSink* m_pSink = nullptr;  // not referenced, as above
};

// The pin base: connection (media type agreement both ways), enumeration of the
// pin's types over GetMediaType, and the streaming notifications. Thread-safe
// under the filter lock for connection; streaming methods are the caller's.
class TVDSHOW_API CBasePin : public CUnknown, public IPin, public IQualityControl {
 public:
  CBasePin(const WCHAR* pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
           LPCWSTR pName, PIN_DIRECTION dir);
  ~CBasePin() override;
  // A pin's references are its filter's: the pin lives as long as the filter.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    return GetOwner()->QueryInterface(riid, ppv);
  }
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  ULONG NonDelegatingAddRef() override;
  ULONG NonDelegatingRelease() override;

  STDMETHODIMP Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP Disconnect() override;
  STDMETHODIMP ConnectedTo(IPin** pPin) override;
  STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP QueryPinInfo(PIN_INFO* pInfo) override;
  STDMETHODIMP QueryDirection(PIN_DIRECTION* pPinDir) override;
  STDMETHODIMP QueryId(LPWSTR* Id) override;
  STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
  STDMETHODIMP QueryInternalConnections(IPin** apPin, ULONG* nPin) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override = 0;
  STDMETHODIMP EndFlush() override = 0;
  STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;
  STDMETHODIMP Notify(IBaseFilter* pSender, Quality q) override;
  STDMETHODIMP SetSink(IQualityControl* piqc) override;

  BOOL IsConnected() const { return m_Connected != nullptr; }
  IPin* GetConnected() { return m_Connected.Get(); }
  const CMediaType& CurrentMediaType() const { return m_mt; }
  LPWSTR Name() { return m_pName.data(); }
  CBaseFilter* Filter() { return m_pFilter; }

  virtual HRESULT Active() { return NOERROR; }
  virtual HRESULT Inactive() { return NOERROR; }
  virtual HRESULT Run(REFERENCE_TIME) { return NOERROR; }
  virtual HRESULT CheckMediaType(const CMediaType*) = 0;
  virtual HRESULT SetMediaType(const CMediaType* pmt);
  virtual HRESULT CheckConnect(IPin* pPin);
  virtual HRESULT BreakConnect() { return NOERROR; }
  virtual HRESULT CompleteConnect(IPin*) { return NOERROR; }
  // Position 0 ... : S_OK with a type, VFW_S_NO_MORE_ITEMS past the last.
  virtual HRESULT GetMediaType(int iPosition, CMediaType* pMediaType);

 protected:
  HRESULT AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt);
  HRESULT TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum);
  HRESULT AttemptConnection(IPin* pReceivePin, const CMediaType* pmt);
  void DisconnectInternal();

  std::u16string m_pName;
  ComPtr<IPin> m_Connected;
  PIN_DIRECTION m_dir;
  CCritSec* m_pLock;
  CBaseFilter* m_pFilter;
  CMediaType m_mt;
  REFERENCE_TIME m_tStart = 0, m_tStop = 0;
  double m_dRate = 1.0;
  bool m_bRunTimeError = false;
};

// An output pin: agrees an allocator with the input pin it connects to (the
// input pin's own, else a CMemAllocator sized by DecideBufferSize), commits it on
// Active and decommits it on Inactive, and delivers samples downstream.
class TVDSHOW_API CBaseOutputPin : public CBasePin {
 public:
  CBaseOutputPin(const WCHAR* pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                 LPCWSTR pName);
  ~CBaseOutputPin() override;

  HRESULT CompleteConnect(IPin* pReceivePin) override;
  HRESULT CheckConnect(IPin* pPin) override;
  HRESULT BreakConnect() override;
  HRESULT Active() override;
  HRESULT Inactive() override;
  STDMETHODIMP EndOfStream() override;  // an output pin takes none: E_UNEXPECTED
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;

  virtual HRESULT DecideAllocator(IMemInputPin* pPin, IMemAllocator** pAlloc);
  virtual HRESULT DecideBufferSize(IMemAllocator* pAlloc,
                                   ALLOCATOR_PROPERTIES* ppropInputRequest) = 0;
  virtual HRESULT InitAllocator(IMemAllocator** ppAlloc);
  virtual HRESULT GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime,
                                    REFERENCE_TIME* pEndTime, DWORD dwFlags);
  virtual HRESULT Deliver(IMediaSample* pSample);
  virtual HRESULT DeliverEndOfStream();
  virtual HRESULT DeliverBeginFlush();
  virtual HRESULT DeliverEndFlush();
  virtual HRESULT DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);

 protected:
  ComPtr<IMemAllocator> m_pAllocator;
  ComPtr<IMemInputPin> m_pInputPin;
};

// An input pin with IMemInputPin: Receive accepts samples while the filter is
// paused or running and not flushing (VFW_E_WRONG_STATE otherwise); end of stream
// after the pin went inactive is refused likewise.
class TVDSHOW_API CBaseInputPin : public CBasePin, public IMemInputPin {
 public:
  CBaseInputPin(const WCHAR* pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                LPCWSTR pName);
  ~CBaseInputPin() override;
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    return GetOwner()->QueryInterface(riid, ppv);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return CBasePin::AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return CBasePin::Release(); }
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) override;
  STDMETHODIMP NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
  STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;
  STDMETHODIMP Receive(IMediaSample* pSample) override;
  STDMETHODIMP ReceiveMultiple(IMediaSample** pSamples, long nSamples, long* nProcessed) override;
  STDMETHODIMP ReceiveCanBlock() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;

  HRESULT BreakConnect() override;
  HRESULT Inactive() override;
  HRESULT Active() override;
  // The checks of Receive and EndOfStream: S_OK when data may flow.
  virtual HRESULT CheckStreaming();
  BOOL IsFlushing() const { return m_bFlushing; }
  BOOL IsReadOnly() const { return m_bReadOnly; }

 protected:
  ComPtr<IMemAllocator> m_pAllocator;
  std::atomic<bool> m_bFlushing{false};
  bool m_bReadOnly = false;
  std::atomic<bool> m_bInactive{true};
};

// ---- source filters -----------------------------------------------------------------------

class CSourceStream;

// A source filter: owns its output pins (each CSourceStream adds itself).
class TVDSHOW_API CSource : public CBaseFilter {
 public:
  CSource(const WCHAR* pName, LPUNKNOWN lpunk, CLSID clsid, HRESULT* phr);
  CSource(const WCHAR* pName, LPUNKNOWN lpunk, CLSID clsid);
  ~CSource() override;
  int GetPinCount() override;
  CBasePin* GetPin(int n) override;
  CCritSec* pStateLock() TV_RETURN_CAPABILITY(m_cStateLock) { return &m_cStateLock; }
  HRESULT AddPin(CSourceStream* pStream);
  HRESULT RemovePin(CSourceStream* pStream);
  STDMETHODIMP FindPin(LPCWSTR Id, IPin** ppPin) override;

 protected:
  CCritSec m_cStateLock;  // the filter lock (CBaseFilter's m_pLock)
  int m_iPins TV_GUARDED_BY(m_cStateLock) = 0;
  CSourceStream** m_paStreams TV_GUARDED_BY(m_cStateLock) = nullptr;  // owned
};

// An output pin with a worker thread that fills and delivers samples. Active
// (overridable) commits the allocator and starts the thread, which waits for
// commands (run, pause, stop, exit) and, while running or paused, calls FillBuffer
// for each empty sample: S_OK delivers it, S_FALSE ends the stream, an error ends
// the stream and reports EC_ERRORABORT to the graph. Inactive decommits first, so
// a thread waiting for a sample returns, then stops the thread.
class TVDSHOW_API CSourceStream : public CBaseOutputPin {
 public:
  CSourceStream(const WCHAR* pObjectName, HRESULT* phr, CSource* pms, LPCWSTR pName);
  ~CSourceStream() override;

  enum Command { CMD_INIT, CMD_PAUSE, CMD_RUN, CMD_STOP, CMD_EXIT };

  HRESULT Active() override;
  HRESULT Inactive() override;
  HRESULT CheckMediaType(const CMediaType* pMediaType) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  // The one type of a simple source; the default answers E_UNEXPECTED.
  virtual HRESULT GetMediaType(CMediaType* pMediaType);
  STDMETHODIMP QueryId(LPWSTR* Id) override;

  virtual HRESULT FillBuffer(IMediaSample* pSample) = 0;
  virtual HRESULT OnThreadCreate() { return NOERROR; }
  virtual HRESULT OnThreadDestroy() { return NOERROR; }
  virtual HRESULT OnThreadStartPlay() { return NOERROR; }
  // The worker's loop while it streams: StreamStep until a command comes, which
  // it answers (run and pause go on streaming); returns S_FALSE at a stop, or the
  // result of a step that ended the stream.
  virtual HRESULT DoBufferProcessing();
  // One turn of the streaming loop: true to go on; false ends the stream with
  // *result. The default fills one sample (FillBuffer) and delivers it.
  virtual bool StreamStep(HRESULT* result);
  // A delivery answered something other than S_OK: the loop ends after this.
  virtual void OnDeliveryRefused(HRESULT) {}

  BOOL ThreadExists() { return m_thread.joinable(); }
  HRESULT Init() { return CallWorker(CMD_INIT); }
  HRESULT Exit() { return CallWorker(CMD_EXIT); }
  // The pin's run notice stays callable beside the worker command.
  using CBaseOutputPin::Run;
  HRESULT Run() { return CallWorker(CMD_RUN); }
  HRESULT Pause() { return CallWorker(CMD_PAUSE); }
  HRESULT Stop() { return CallWorker(CMD_STOP); }

 protected:
  // Worker side: true (with the command) when one is waiting; GetRequest waits.
  BOOL CheckRequest(Command* pCom);
  Command GetRequest();
  void Reply(HRESULT hr);
  HRESULT CallWorker(Command com);
  HRESULT Create();
  void Close();
  virtual DWORD ThreadProc();

  CSource* m_pFilter;

 private:
  std::thread m_thread;
  tv::Mutex m_callMutex;  // one command at a time
  tv::Mutex m_cmdMutex TV_ACQUIRED_AFTER(m_callMutex);
  std::condition_variable m_cmdCv;
  bool m_hasRequest TV_GUARDED_BY(m_cmdMutex) = false;
  bool m_hasReply TV_GUARDED_BY(m_cmdMutex) = false;
  Command m_request TV_GUARDED_BY(m_cmdMutex) = CMD_INIT;
  HRESULT m_reply TV_GUARDED_BY(m_cmdMutex) = S_OK;
};

// ---- transform filters ---------------------------------------------------------------------

class CTransformFilter;

class TVDSHOW_API CTransformInputPin : public CBaseInputPin {
 public:
  CTransformInputPin(const WCHAR* pObjectName, CTransformFilter* pFilter, HRESULT* phr,
                     LPCWSTR pName);
  HRESULT CheckConnect(IPin* pPin) override;
  HRESULT BreakConnect() override;
  HRESULT CompleteConnect(IPin* pReceivePin) override;
  HRESULT CheckMediaType(const CMediaType* mtIn) override;
  HRESULT SetMediaType(const CMediaType* mt) override;
  STDMETHODIMP Receive(IMediaSample* pSample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;
  HRESULT CheckStreaming() override;
  const CMediaType& MediaType() const { return m_mt; }

 protected:
  CTransformFilter* m_pTransformFilter;
};

class TVDSHOW_API CTransformOutputPin : public CBaseOutputPin {
 public:
  CTransformOutputPin(const WCHAR* pObjectName, CTransformFilter* pFilter, HRESULT* phr,
                      LPCWSTR pName);
  HRESULT CheckConnect(IPin* pPin) override;
  HRESULT BreakConnect() override;
  HRESULT CompleteConnect(IPin* pReceivePin) override;
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;
  HRESULT CheckMediaType(const CMediaType* mtOut) override;
  HRESULT SetMediaType(const CMediaType* pmt) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  const CMediaType& MediaType() const { return m_mt; }

 protected:
  CTransformFilter* m_pTransformFilter;
};

// A filter with one input "XForm In" and one output "XForm Out" that turns each
// input sample into one output sample: Receive takes a delivery buffer, copies
// the input's times and flags into it, calls Transform and delivers it (S_FALSE
// from Transform drops the sample). Receive runs under m_csReceive.
class TVDSHOW_API CTransformFilter : public CBaseFilter {
 public:
  CTransformFilter(const WCHAR* pName, LPUNKNOWN pUnk, REFCLSID clsid);
  ~CTransformFilter() override;
  int GetPinCount() override;
  CBasePin* GetPin(int n) override;
  STDMETHODIMP FindPin(LPCWSTR Id, IPin** ppPin) override;
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;

  virtual HRESULT Transform(IMediaSample* pIn, IMediaSample* pOut) TV_REQUIRES(m_csReceive);
  virtual HRESULT CheckInputType(const CMediaType* mtIn) = 0;
  virtual HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) = 0;
  virtual HRESULT DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop) = 0;
  virtual HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) = 0;
  // Under the receive lock, before the first sample (after the last for the stop).
  virtual HRESULT StartStreaming() TV_REQUIRES(m_csReceive) { return NOERROR; }
  virtual HRESULT StopStreaming() TV_REQUIRES(m_csReceive) { return NOERROR; }
  virtual HRESULT CheckConnect(PIN_DIRECTION, IPin*) { return NOERROR; }
  virtual HRESULT BreakConnect(PIN_DIRECTION) { return NOERROR; }
  virtual HRESULT CompleteConnect(PIN_DIRECTION, IPin*) { return NOERROR; }
  virtual HRESULT SetMediaType(PIN_DIRECTION, const CMediaType*) { return NOERROR; }
  virtual HRESULT Receive(IMediaSample* pSample) TV_REQUIRES(m_csReceive);
  virtual HRESULT EndOfStream();
  virtual HRESULT BeginFlush();
  virtual HRESULT EndFlush();
  virtual HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);
  virtual HRESULT InitializeOutputSample(IMediaSample* pSample, IMediaSample** ppOutSample)
      TV_REQUIRES(m_csReceive);

  CTransformInputPin* Input() { return m_pInput; }
  CTransformOutputPin* Output() { return m_pOutput; }

 protected:
  friend class CTransformInputPin;
  friend class CTransformOutputPin;
  CCritSec m_csFilter;   // the filter lock (CBaseFilter's m_pLock)
  CCritSec m_csReceive;  // held by Receive and end of stream, and by a stop after them
  bool m_bEOSDelivered TV_GUARDED_BY(m_pLock) = false;
  bool m_bSampleSkipped TV_GUARDED_BY(m_csReceive) = false;
  CTransformInputPin* m_pInput = nullptr;    // owned
  CTransformOutputPin* m_pOutput = nullptr;  // owned
};
