// The COM interfaces and records of the filter graph, as Windows lays them out:
// interfaces are structs of pure virtual methods in their documented slot order
// (IUnknown's three first), records keep their Windows sizes and offsets.
#pragma once

#include <cstddef>

#include "dshow/guids.h"
#include "win32/com.h"
#include "win32/gdi.h"
#include "win32/windef.h"

// Counts 100-nanosecond units, so one second is 10,000,000 and a 25 fps AvgTimePerFrame is
// 400,000.
typedef LONGLONG REFERENCE_TIME;
typedef double REFTIME;
// Wide enough to hold a handle as a plain integer, which is how handles pass through the
// IDispatch-based interfaces; cast back before use.
typedef LONG_PTR OAEVENT;
typedef LONG_PTR OAHWND;
typedef LONG OAFilterState;
typedef ULONGLONG DWORDLONG;

// The interfaces below name each other in cycles. They do so only through pointers, so incomplete
// types are enough here, but calling a method needs the full definition.
struct IBaseFilter;
struct IPin;
struct IReferenceClock;
struct IEnumMediaTypes;
struct IFilterGraph;
struct IMemAllocator;
struct IMediaSample;
struct IStream;
struct IBindCtx;
struct IErrorLog;
struct IEnumString;
struct ITypeInfo;

// ---- records ------------------------------------------------------------------------

typedef struct _AMMediaType {
  GUID majortype;
  GUID subtype;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  // Meaningful only when bFixedSizeSamples is set.
  ULONG lSampleSize;
  // Tells which structure pbFormat points to. Check it together with cbFormat before casting the
  // block.
  GUID formattype;
  IUnknown* pUnk;  // unused, always null
  ULONG cbFormat;
  // Assigning the record copies only this pointer, so two records would then share one block. A
  // second owner needs its own CoTaskMemAlloc'ed copy, or the block is freed twice.
  BYTE* pbFormat;  // CoTaskMemAlloc'ed
} AM_MEDIA_TYPE;
// The members up to formattype end at byte 60. Padding puts pUnk at 64, cbFormat at 72 and
// pbFormat at 80, so these numbers hold only with 8-byte pointers.
static_assert(sizeof(AM_MEDIA_TYPE) == 88 && offsetof(AM_MEDIA_TYPE, pbFormat) == 80,
              "AM_MEDIA_TYPE layout");

// Common prefix of video format blocks: two 16-byte rectangles, two DWORDs and an 8-byte time put
// bmiHeader at offset 48.
typedef struct tagVIDEOINFOHEADER {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  REFERENCE_TIME AvgTimePerFrame;
  // A palette or colour masks may follow this header in the format block, so cbFormat can be
  // larger than sizeof(VIDEOINFOHEADER).
  BITMAPINFOHEADER bmiHeader;
} VIDEOINFOHEADER;
static_assert(sizeof(VIDEOINFOHEADER) == 88 && offsetof(VIDEOINFOHEADER, bmiHeader) == 48,
              "VIDEOINFOHEADER layout");

#define iPALETTE_COLORS 256
#define iMASK_COLORS 3
// Masks followed by a palette: 12 + 1024 = 1036 bytes. This is the largest member of the VIDEOINFO
// union and so sets that union's size.
typedef struct tagTRUECOLORINFO {
  DWORD dwBitMasks[iMASK_COLORS];
  RGBQUAD bmiColors[iPALETTE_COLORS];
} TRUECOLORINFO;

// VIDEOINFOHEADER with room for the colour data behind it. The first 88 bytes match, so HEADER
// works on either record.
typedef struct tagVIDEOINFO {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  REFERENCE_TIME AvgTimePerFrame;
  BITMAPINFOHEADER bmiHeader;
  // The three views overlap at offset 88. A palette read through bmiColors starts there, while
  // TrueColorInfo.bmiColors starts 12 bytes later, at 100, after the masks.
  union {
    RGBQUAD bmiColors[iPALETTE_COLORS];
    DWORD dwBitMasks[iMASK_COLORS];
    TRUECOLORINFO TrueColorInfo;
  };
} VIDEOINFO;
// 88 + 1036 gives 1124; the 8-byte alignment of AvgTimePerFrame rounds the size up to 1128.
static_assert(sizeof(VIDEOINFO) == 1128 && offsetof(VIDEOINFO, bmiColors) == 88,
              "VIDEOINFO layout");

// 48 bytes, everything ahead of bmiHeader; SIZE_VIDEOHEADER adds the 40-byte bitmap header for 88.
#define SIZE_PREHEADER (offsetof(VIDEOINFOHEADER, bmiHeader))
#define SIZE_VIDEOHEADER (sizeof(BITMAPINFOHEADER) + SIZE_PREHEADER)
// A bare cast with no check, so the argument must already be known to point to a block with this
// prefix.
#define HEADER(pVideoInfo) (&(((VIDEOINFOHEADER*)(pVideoInfo))->bmiHeader))
// Rounds a row's bits up to a multiple of 32, then converts to bytes. A row of 101 pixels at 24
// bits has 2424 bits, which becomes 2432 and so 304 bytes, one more than the pixels need.
#define WIDTHBYTES(bits) ((DWORD)(((bits) + 31) & (~31)) / 8)
// Takes the header itself, not a pointer to it. The product is computed in 32 bits.
#define DIBWIDTHBYTES(bi) (DWORD) WIDTHBYTES((DWORD)(bi).biWidth*(DWORD)(bi).biBitCount)

typedef struct _AllocatorProperties {
  long cBuffers;
  // Excludes the cbPrefix bytes, which lie in front of the address that GetPointer returns.
  long cbBuffer;
  long cbAlign;
  long cbPrefix;
} ALLOCATOR_PROPERTIES;

typedef enum _PinDirection { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 } PIN_DIRECTION;

// Includes the terminating null, so a name holds at most 127 characters.
#define MAX_PIN_NAME 128
#define MAX_FILTER_NAME 128

typedef struct _PinInfo {
  // Whoever receives the record from QueryPinInfo must release this pointer, even if only the name
  // was wanted.
  IBaseFilter* pFilter;  // referenced
  PIN_DIRECTION dir;
  WCHAR achName[MAX_PIN_NAME];
} PIN_INFO;

typedef struct _FilterInfo {
  WCHAR achName[MAX_FILTER_NAME];
  // Null while the filter is in no graph, so test it before releasing.
  IFilterGraph* pGraph;  // referenced
} FILTER_INFO;

typedef enum _FilterState { State_Stopped = 0, State_Paused = 1, State_Running = 2 } FILTER_STATE;

// The elements are the GUIDs themselves, not pointers, so a single CoTaskMemFree of pElems
// releases them all.
typedef struct tagCAUUID {
  ULONG cElems;
  GUID* pElems;  // CoTaskMemAlloc'ed
} CAUUID;

typedef struct tagQuality {
  int Type;
  // In thousandths of the current rate: 1000 keeps it, 800 asks for a fifth less data.
  long Proportion;
  REFERENCE_TIME Late;
  REFERENCE_TIME TimeStamp;
} Quality;

#define AM_SAMPLE_SPLICEPOINT 0x1
#define AM_SAMPLE_PREROLL 0x2
#define AM_SAMPLE_DATADISCONTINUITY 0x4
#define AM_SAMPLE_TYPECHANGED 0x8
#define AM_SAMPLE_TIMEVALID 0x10
// Separate from the start-time flag because a sample can have a start time and no stop time.
#define AM_SAMPLE_STOPVALID 0x100

#define AM_GBF_PREVFRAMESKIPPED 1
#define AM_GBF_NOTASYNCPOINT 2
// Passed in the dwFlags of IMemAllocator::GetBuffer, which otherwise waits until a sample is free.
#define AM_GBF_NOWAIT 4

#define AM_FILTER_MISC_FLAGS_IS_RENDERER 0x1
#define AM_FILTER_MISC_FLAGS_IS_SOURCE 0x2

// Filter registration (IFilterMapper2::RegisterFilter, version 1 records).
typedef struct _REGPINTYPES {
  // CLSID is just another name for GUID here: both fields point to media type GUIDs, not to class
  // identifiers.
  const CLSID* clsMajorType;
  const CLSID* clsMinorType;
} REGPINTYPES;

typedef struct _REGFILTERPINS {
  LPWSTR strName;
  BOOL bRendered;
  BOOL bOutput;
  // bZero and bMany bound the number of instances: the first permits none, the second more than
  // one.
  BOOL bZero;
  BOOL bMany;
  const CLSID* clsConnectsToFilter;
  const WCHAR* strConnectsToPin;
  UINT nMediaTypes;
  const REGPINTYPES* lpMediaType;
} REGFILTERPINS;

typedef struct _REGFILTER2 {
  DWORD dwVersion;  // 1: the REGFILTERPINS form below
  // Ranks filters against each other when the graph looks for one that fits; higher values are
  // tried first.
  DWORD dwMerit;
  ULONG cPins;
  const REGFILTERPINS* rgPins;
} REGFILTER2;

// Plain aliases, so a pin table written for AMOVIESETUP_FILTER can be used as REGFILTER2::rgPins
// without conversion.
typedef REGPINTYPES AMOVIESETUP_MEDIATYPE;
typedef REGFILTERPINS AMOVIESETUP_PIN;
typedef struct _AMOVIESETUP_FILTER {
  const CLSID* clsID;
  const WCHAR* strName;
  DWORD dwMerit;
  UINT nPins;
  const AMOVIESETUP_PIN* lpPin;
} AMOVIESETUP_FILTER;

#define CDEF_CLASS_DEFAULT 0x0001
#define CDEF_BYPASS_CLASS_MANAGER 0x0002

// ---- IDispatch and the persistence/moniker family ------------------------------------
typedef LONG DISPID;
typedef struct tagDISPPARAMS DISPPARAMS;
typedef struct tagEXCEPINFO EXCEPINFO;

// Its four methods follow the three of IUnknown, so the first method of a derived interface such
// as IMediaControl sits in slot 7, counting from 0.
struct IDispatch : public IUnknown {
  STDMETHOD(GetTypeInfoCount)(UINT* pctinfo) PURE;
  STDMETHOD(GetTypeInfo)(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) PURE;
  STDMETHOD(GetIDsOfNames)
  (REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) PURE;
  STDMETHOD(Invoke)
  (DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
   VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) PURE;
};

struct IPersist : public IUnknown {
  STDMETHOD(GetClassID)(CLSID* pClassID) PURE;
};

struct IPersistStream : public IPersist {
  // Answers S_OK for changed and S_FALSE for unchanged. Both pass SUCCEEDED, so compare with S_OK.
  STDMETHOD(IsDirty)() PURE;
  STDMETHOD(Load)(IStream* pStm) PURE;
  STDMETHOD(Save)(IStream* pStm, BOOL fClearDirty) PURE;
  STDMETHOD(GetSizeMax)(ULARGE_INTEGER* pcbSize) PURE;
};

struct IMoniker;
struct IEnumMoniker : public IUnknown {
  // Returns S_FALSE when fewer than celt items were left. Each moniker handed out carries a
  // reference for the caller to release.
  STDMETHOD(Next)(ULONG celt, IMoniker** rgelt, ULONG* pceltFetched) PURE;
  STDMETHOD(Skip)(ULONG celt) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumMoniker** ppenum) PURE;
};

// IPersistStream's methods occupy slots 3 to 7, so BindToObject is slot 8. For a device moniker,
// BindToStorage yields the IPropertyBag with its properties and BindToObject creates the filter.
struct IMoniker : public IPersistStream {
  STDMETHOD(BindToObject)
  (IBindCtx* pbc, IMoniker* pmkToLeft, REFIID riidResult, void** ppvResult) PURE;
  STDMETHOD(BindToStorage)(IBindCtx* pbc, IMoniker* pmkToLeft, REFIID riid, void** ppvObj) PURE;
  STDMETHOD(Reduce)
  (IBindCtx* pbc, DWORD dwReduceHowFar, IMoniker** ppmkToLeft, IMoniker** ppmkReduced) PURE;
  STDMETHOD(ComposeWith)(IMoniker* pmkRight, BOOL fOnlyIfNotGeneric, IMoniker** ppmkComposite) PURE;
  STDMETHOD(Enum)(BOOL fForward, IEnumMoniker** ppenumMoniker) PURE;
  STDMETHOD(IsEqual)(IMoniker* pmkOtherMoniker) PURE;
  STDMETHOD(Hash)(DWORD* pdwHash) PURE;
  STDMETHOD(IsRunning)(IBindCtx* pbc, IMoniker* pmkToLeft, IMoniker* pmkNewlyRunning) PURE;
  STDMETHOD(GetTimeOfLastChange)(IBindCtx* pbc, IMoniker* pmkToLeft, FILETIME* pFileTime) PURE;
  STDMETHOD(Inverse)(IMoniker** ppmk) PURE;
  STDMETHOD(CommonPrefixWith)(IMoniker* pmkOther, IMoniker** ppmkPrefix) PURE;
  STDMETHOD(RelativePathTo)(IMoniker* pmkOther, IMoniker** ppmkRelPath) PURE;
  // The caller frees the returned string with CoTaskMemFree.
  STDMETHOD(GetDisplayName)(IBindCtx* pbc, IMoniker* pmkToLeft, LPOLESTR* ppszDisplayName) PURE;
  STDMETHOD(ParseDisplayName)
  (IBindCtx* pbc, IMoniker* pmkToLeft, LPOLESTR pszDisplayName, ULONG* pchEaten,
   IMoniker** ppmkOut) PURE;
  STDMETHOD(IsSystemMoniker)(DWORD* pdwMksys) PURE;
};

struct IPropertyBag : public IUnknown {
  // The vt set in pVar on entry requests a type, so initialise the variant before the call and
  // clear it afterwards.
  STDMETHOD(Read)(LPCOLESTR pszPropName, VARIANT* pVar, IErrorLog* pErrorLog) PURE;
  STDMETHOD(Write)(LPCOLESTR pszPropName, VARIANT* pVar) PURE;
};

struct ISpecifyPropertyPages : public IUnknown {
  STDMETHOD(GetPages)(CAUUID* pPages) PURE;
};

// ---- filters, pins, samples ----------------------------------------------------------

struct IEnumPins : public IUnknown {
  STDMETHOD(Next)(ULONG cPins, IPin** ppPins, ULONG* pcFetched) PURE;
  STDMETHOD(Skip)(ULONG cPins) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumPins** ppEnum) PURE;
};

struct IEnumMediaTypes : public IUnknown {
  // Each returned record is allocated for the caller, who frees pbFormat first and then the record
  // itself.
  STDMETHOD(Next)(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) PURE;
  STDMETHOD(Skip)(ULONG cMediaTypes) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumMediaTypes** ppEnum) PURE;
};

struct IPin : public IUnknown {
  // Called on the output pin, which proposes a type to the other pin through ReceiveConnection. A
  // null pmt leaves the choice of type to the pins.
  STDMETHOD(Connect)(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) PURE;
  STDMETHOD(ReceiveConnection)(IPin* pConnector, const AM_MEDIA_TYPE* pmt) PURE;
  STDMETHOD(Disconnect)() PURE;
  STDMETHOD(ConnectedTo)(IPin** pPin) PURE;
  // Fills the caller's record, whose format block the caller must then free.
  STDMETHOD(ConnectionMediaType)(AM_MEDIA_TYPE* pmt) PURE;
  STDMETHOD(QueryPinInfo)(PIN_INFO* pInfo) PURE;
  STDMETHOD(QueryDirection)(PIN_DIRECTION* pPinDir) PURE;
  STDMETHOD(QueryId)(LPWSTR* Id) PURE;
  STDMETHOD(QueryAccept)(const AM_MEDIA_TYPE* pmt) PURE;
  STDMETHOD(EnumMediaTypes)(IEnumMediaTypes** ppEnum) PURE;
  STDMETHOD(QueryInternalConnections)(IPin** apPin, ULONG* nPin) PURE;
  STDMETHOD(EndOfStream)() PURE;
  // Arrives out of step with the samples, since the streaming thread may be blocked in Receive and
  // this call has to get it out. EndOfStream, by contrast, stays in order behind the samples.
  STDMETHOD(BeginFlush)() PURE;
  STDMETHOD(EndFlush)() PURE;
  STDMETHOD(NewSegment)(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) PURE;
};

struct IMediaFilter : public IPersist {
  STDMETHOD(Stop)() PURE;
  STDMETHOD(Pause)() PURE;
  // tStart is the clock time at which stream time is zero. With tStart 50,000,000, a sample
  // stamped 10,000,000 is due at 60,000,000.
  STDMETHOD(Run)(REFERENCE_TIME tStart) PURE;
  STDMETHOD(GetState)(DWORD dwMilliSecsTimeout, FILTER_STATE* State) PURE;
  // Null means no clock, in which case renderers do not wait for time stamps.
  STDMETHOD(SetSyncSource)(IReferenceClock* pClock) PURE;
  STDMETHOD(GetSyncSource)(IReferenceClock** pClock) PURE;
};

struct IBaseFilter : public IMediaFilter {
  STDMETHOD(EnumPins)(IEnumPins** ppEnum) PURE;
  STDMETHOD(FindPin)(LPCWSTR Id, IPin** ppPin) PURE;
  STDMETHOD(QueryFilterInfo)(FILTER_INFO* pInfo) PURE;
  // A null pGraph tells the filter it is leaving. The filter keeps the pointer without a
  // reference, because the graph already references the filter and a cycle would keep both alive.
  STDMETHOD(JoinFilterGraph)(IFilterGraph* pGraph, LPCWSTR pName) PURE;
  STDMETHOD(QueryVendorInfo)(LPWSTR* pVendorInfo) PURE;
};

struct IEnumFilters : public IUnknown {
  STDMETHOD(Next)(ULONG cFilters, IBaseFilter** ppFilter, ULONG* pcFetched) PURE;
  STDMETHOD(Skip)(ULONG cFilters) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumFilters** ppEnum) PURE;
};

struct IMediaSample : public IUnknown {
  STDMETHOD(GetPointer)(BYTE** ppBuffer) PURE;
  // Capacity of the buffer, returned directly rather than as an HRESULT; GetActualDataLength gives
  // the part that holds valid data.
  STDMETHOD_(long, GetSize)() PURE;
  STDMETHOD(GetTime)(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) PURE;
  STDMETHOD(SetTime)(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) PURE;
  STDMETHOD(IsSyncPoint)() PURE;
  STDMETHOD(SetSyncPoint)(BOOL bIsSyncPoint) PURE;
  STDMETHOD(IsPreroll)() PURE;
  STDMETHOD(SetPreroll)(BOOL bIsPreroll) PURE;
  STDMETHOD_(long, GetActualDataLength)() PURE;
  STDMETHOD(SetActualDataLength)(long length) PURE;
  // Returns S_FALSE and a null pointer when the type has not changed since the previous sample;
  // otherwise the caller frees the copy.
  STDMETHOD(GetMediaType)(AM_MEDIA_TYPE** ppMediaType) PURE;
  STDMETHOD(SetMediaType)(AM_MEDIA_TYPE* pMediaType) PURE;
  STDMETHOD(IsDiscontinuity)() PURE;
  STDMETHOD(SetDiscontinuity)(BOOL bDiscontinuity) PURE;
  STDMETHOD(GetMediaTime)(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) PURE;
  STDMETHOD(SetMediaTime)(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) PURE;
};

struct IMemAllocator : public IUnknown {
  // pActual can differ from the request, so size later work by it. Call this before Commit.
  STDMETHOD(SetProperties)(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) PURE;
  STDMETHOD(GetProperties)(ALLOCATOR_PROPERTIES* pProps) PURE;
  STDMETHOD(Commit)() PURE;
  // Makes a GetBuffer call that is waiting fail, which lets a streaming thread finish on stop.
  STDMETHOD(Decommit)() PURE;
  STDMETHOD(GetBuffer)
  (IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
   DWORD dwFlags) PURE;
  STDMETHOD(ReleaseBuffer)(IMediaSample* pBuffer) PURE;
};

struct IMemInputPin : public IUnknown {
  STDMETHOD(GetAllocator)(IMemAllocator** ppAllocator) PURE;
  STDMETHOD(NotifyAllocator)(IMemAllocator* pAllocator, BOOL bReadOnly) PURE;
  STDMETHOD(GetAllocatorRequirements)(ALLOCATOR_PROPERTIES* pProps) PURE;
  // May block. A pin that keeps the sample after returning must take its own reference.
  STDMETHOD(Receive)(IMediaSample* pSample) PURE;
  STDMETHOD(ReceiveMultiple)(IMediaSample** pSamples, long nSamples, long* nSamplesProcessed) PURE;
  STDMETHOD(ReceiveCanBlock)() PURE;
};

struct IQualityControl : public IUnknown {
  STDMETHOD(Notify)(IBaseFilter* pSelf, Quality q) PURE;
  STDMETHOD(SetSink)(IQualityControl* piqc) PURE;
};

// ---- the graph ---------------------------------------------------------------------

struct IFilterGraph : public IUnknown {
  STDMETHOD(AddFilter)(IBaseFilter* pFilter, LPCWSTR pName) PURE;
  STDMETHOD(RemoveFilter)(IBaseFilter* pFilter) PURE;
  STDMETHOD(EnumFilters)(IEnumFilters** ppEnum) PURE;
  STDMETHOD(FindFilterByName)(LPCWSTR pName, IBaseFilter** ppFilter) PURE;
  // Joins exactly these two pins, whereas IGraphBuilder::Connect may put further filters between
  // them.
  STDMETHOD(ConnectDirect)(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) PURE;
  STDMETHOD(Reconnect)(IPin* ppin) PURE;
  STDMETHOD(Disconnect)(IPin* ppin) PURE;
  STDMETHOD(SetDefaultSyncSource)() PURE;
};

struct IGraphBuilder : public IFilterGraph {
  STDMETHOD(Connect)(IPin* ppinOut, IPin* ppinIn) PURE;
  STDMETHOD(Render)(IPin* ppinOut) PURE;
  STDMETHOD(RenderFile)(LPCWSTR lpcwstrFile, LPCWSTR lpcwstrPlayList) PURE;
  STDMETHOD(AddSourceFilter)
  (LPCWSTR lpcwstrFileName, LPCWSTR lpcwstrFilterName, IBaseFilter** ppFilter) PURE;
  STDMETHOD(SetLogFile)(DWORD_PTR hFile) PURE;
  STDMETHOD(Abort)() PURE;
  STDMETHOD(ShouldOperationContinue)() PURE;
};

struct IMediaControl : public IDispatch {
  STDMETHOD(Run)() PURE;
  STDMETHOD(Pause)() PURE;
  STDMETHOD(Stop)() PURE;
  // Run and Pause can return before the change is complete; this waits up to msTimeout
  // milliseconds for it.
  STDMETHOD(GetState)(LONG msTimeout, OAFilterState* pfs) PURE;
  // Needs a real BSTR from SysAllocString, since a plain wide string lacks the length prefix.
  STDMETHOD(RenderFile)(BSTR strFilename) PURE;
  STDMETHOD(AddSourceFilter)(BSTR strFilename, IDispatch** ppUnk) PURE;
  STDMETHOD(get_FilterCollection)(IDispatch** ppUnk) PURE;
  STDMETHOD(get_RegFilterCollection)(IDispatch** ppUnk) PURE;
  STDMETHOD(StopWhenReady)() PURE;
};

struct IMediaEvent : public IDispatch {
  // The graph owns the event handle, so the caller must not close it.
  STDMETHOD(GetEventHandle)(OAEVENT* hEvent) PURE;
  STDMETHOD(GetEvent)(long* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2, long msTimeout) PURE;
  STDMETHOD(WaitForCompletion)(long msTimeout, long* pEvCode) PURE;
  STDMETHOD(CancelDefaultHandling)(long lEvCode) PURE;
  STDMETHOD(RestoreDefaultHandling)(long lEvCode) PURE;
  // Call after each successful GetEvent with the same code and parameters, as these may hold
  // strings or references.
  STDMETHOD(FreeEventParams)(long lEvCode, LONG_PTR lParam1, LONG_PTR lParam2) PURE;
};

struct IMediaEventSink : public IUnknown {
  STDMETHOD(Notify)(long EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) PURE;
};

struct IFileSinkFilter : public IUnknown {
  STDMETHOD(SetFileName)(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) PURE;
  STDMETHOD(GetCurFile)(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) PURE;
};

struct IAMCopyCaptureFileProgress;
struct ICaptureGraphBuilder2 : public IUnknown {
  // Give the builder its graph before asking it to render or search.
  STDMETHOD(SetFiltergraph)(IGraphBuilder* pfg) PURE;
  STDMETHOD(GetFiltergraph)(IGraphBuilder** ppfg) PURE;
  STDMETHOD(SetOutputFileName)
  (const GUID* pType, LPCOLESTR lpstrFile, IBaseFilter** ppf, IFileSinkFilter** ppSink) PURE;
  STDMETHOD(FindInterface)
  (const GUID* pCategory, const GUID* pType, IBaseFilter* pf, REFIID riid, void** ppint) PURE;
  STDMETHOD(RenderStream)
  (const GUID* pCategory, const GUID* pType, IUnknown* pSource, IBaseFilter* pfCompressor,
   IBaseFilter* pfRenderer) PURE;
  STDMETHOD(ControlStream)
  (const GUID* pCategory, const GUID* pType, IBaseFilter* pFilter, REFERENCE_TIME* pstart,
   REFERENCE_TIME* pstop, WORD wStartCookie, WORD wStopCookie) PURE;
  STDMETHOD(AllocCapFile)(LPCOLESTR lpstr, DWORDLONG dwlSize) PURE;
  STDMETHOD(CopyCaptureFile)
  (LPOLESTR lpwstrOld, LPOLESTR lpwstrNew, int fAllowEscAbort,
   IAMCopyCaptureFileProgress* pCallback) PURE;
  STDMETHOD(FindPin)
  (IUnknown* pSource, PIN_DIRECTION pindir, const GUID* pCategory, const GUID* pType,
   BOOL fUnconnected, int num, IPin** ppPin) PURE;
};

struct IKsPropertySet : public IUnknown {
  STDMETHOD(Set)
  (REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
   LPVOID pPropData, DWORD cbPropData) PURE;
  // pcbReturned reports how much of pPropData was filled, which can be less than cbPropData.
  STDMETHOD(Get)
  (REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
   LPVOID pPropData, DWORD cbPropData, DWORD* pcbReturned) PURE;
  STDMETHOD(QuerySupported)(REFGUID guidPropSet, DWORD dwPropID, DWORD* pTypeSupport) PURE;
};

struct IEnumRegFilters;
struct IEnumMoniker;
struct IFilterMapper2 : public IUnknown {
  STDMETHOD(CreateCategory)
  (REFCLSID clsidCategory, DWORD dwCategoryMerit, LPCWSTR Description) PURE;
  STDMETHOD(UnregisterFilter)
  (const CLSID* pclsidCategory, LPCOLESTR szInstance, REFCLSID Filter) PURE;
  STDMETHOD(RegisterFilter)
  (REFCLSID clsidFilter, LPCWSTR Name, IMoniker** ppMoniker, const CLSID* pclsidCategory,
   LPCOLESTR szInstance, const REGFILTER2* prf2) PURE;
  // The type arrays hold major/subtype pairs, so cInputTypes of 2 means four GUIDs in pInputTypes.
  STDMETHOD(EnumMatchingFilters)
  (IEnumMoniker** ppEnum, DWORD dwFlags, BOOL bExactMatch, DWORD dwMerit, BOOL bInputNeeded,
   DWORD cInputTypes, const GUID* pInputTypes, const void* pMedIn, const CLSID* pPinCategoryIn,
   BOOL bRender, BOOL bOutputNeeded, DWORD cOutputTypes, const GUID* pOutputTypes,
   const void* pMedOut, const CLSID* pPinCategoryOut) PURE;
};

struct ICreateDevEnum : public IUnknown {
  // An empty category gives S_FALSE and a null enumerator, so SUCCEEDED alone is not enough before
  // calling Next.
  STDMETHOD(CreateClassEnumerator)
  (REFCLSID clsidDeviceClass, IEnumMoniker** ppEnumMoniker, DWORD dwFlags) PURE;
};

struct IAMStreamConfig : public IUnknown {
  STDMETHOD(SetFormat)(AM_MEDIA_TYPE* pmt) PURE;
  STDMETHOD(GetFormat)(AM_MEDIA_TYPE** ppmt) PURE;
  // piSize is the byte size the pSCC buffer of GetStreamCaps must have; valid indexes run from 0
  // to piCount - 1.
  STDMETHOD(GetNumberOfCapabilities)(int* piCount, int* piSize) PURE;
  STDMETHOD(GetStreamCaps)(int iIndex, AM_MEDIA_TYPE** ppmt, BYTE* pSCC) PURE;
};

struct IAMFilterMiscFlags : public IUnknown {
  STDMETHOD_(ULONG, GetMiscFlags)() PURE;
};

// Settings of a video compressor.
struct IAMVideoCompression : public IUnknown {
  STDMETHOD(put_KeyFrameRate)(long KeyFrameRate) PURE;
  STDMETHOD(get_KeyFrameRate)(long* pKeyFrameRate) PURE;
  STDMETHOD(put_PFramesPerKeyFrame)(long PFramesPerKeyFrame) PURE;
  STDMETHOD(get_PFramesPerKeyFrame)(long* pPFramesPerKeyFrame) PURE;
  STDMETHOD(put_Quality)(double Quality) PURE;
  STDMETHOD(get_Quality)(double* pQuality) PURE;
  STDMETHOD(put_WindowSize)(DWORDLONG WindowSize) PURE;
  STDMETHOD(get_WindowSize)(DWORDLONG* pWindowSize) PURE;
  // The two int pointers carry buffer sizes in bytes, not characters.
  STDMETHOD(GetInfo)
  (LPWSTR pszVersion, int* pcbVersion, LPWSTR pszDescription, int* pcbDescription,
   long* pDefaultKeyFrameRate, long* pDefaultPFramesPerKey, double* pDefaultQuality,
   long* pCapabilities) PURE;
  STDMETHOD(OverrideKeyFrame)(long FrameNumber) PURE;
  STDMETHOD(OverrideFrameSize)(long FrameNumber, long Size) PURE;
};

// Bits of the pCapabilities mask from GetInfo; test for one before using the matching setting.
#define CompressionCaps_CanQuality 0x01
#define CompressionCaps_CanCrunch 0x02
#define CompressionCaps_CanKeyFrame 0x04
#define CompressionCaps_CanBFrame 0x08
#define CompressionCaps_CanWindow 0x10

typedef enum { VfwCompressDialog_Config = 1, VfwCompressDialog_About = 2 } VfwCompressDialogs;
struct IAMVfwCompressDialogs : public IUnknown {
  STDMETHOD(ShowDialog)(int iDialog, HWND hwnd) PURE;
  // Call with a null pState to learn the size, then again with a buffer that large.
  STDMETHOD(GetState)(LPVOID pState, int* pcbState) PURE;
  STDMETHOD(SetState)(LPVOID pState, int cbState) PURE;
  // Both parameters are 32-bit longs on Windows, so a 64-bit pointer does not fit.
  STDMETHOD(SendDriverMessage)(int uMsg, long dw1, long dw2) PURE;
};
