// Samples and allocators.
#include <cstdlib>
#include <cstring>

#include "dshow/streams.h"

// ---- CMediaSample --------------------------------------------------------------------

CMediaSample::CMediaSample(const WCHAR*, CBaseAllocator* alloc, HRESULT*, BYTE* buffer, long length)
    : m_pBuffer(buffer), m_cbBuffer(length), m_lActual(length), m_pAllocator(alloc) {}

CMediaSample::~CMediaSample() {
  DeleteMediaType(m_pMediaType);
}

HRESULT CMediaSample::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IMediaSample)
    return GetInterface(static_cast<IMediaSample*>(this), ppv);
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG CMediaSample::AddRef() {
  return ULONG(++m_cRef);
}

// A sample whose count reaches zero is not deleted but handed back to its allocator. The
// properties are cleared first, because once ReleaseBuffer has put the sample on the free list
// another thread may take it. ReleaseBuffer also drops a reference to the allocator, which can
// destroy the allocator and this sample with it, so the return value comes from the local copy of
// the count.
ULONG CMediaSample::Release() {
  LONG left = --m_cRef;
  if (left == 0) {
    ResetProperties();
    m_pAllocator->ReleaseBuffer(this);
  }
  return ULONG(left);
}

void CMediaSample::ResetProperties() {
  m_dwFlags = 0;
  m_Start = m_End = 0;
  m_bMediaTimeValid = false;
  // A recycled sample reports its whole buffer as data until a producer sets a shorter length.
  m_lActual = m_cbBuffer;
  DeleteMediaType(m_pMediaType);
  // The pointer must not keep its old value: SetMediaType and the destructor pass it to
  // DeleteMediaType again.
  m_pMediaType = nullptr;
}

HRESULT CMediaSample::GetPointer(BYTE** pp) {
  if (pp == nullptr) return E_POINTER;
  *pp = m_pBuffer;
  return S_OK;
}

long CMediaSample::GetSize() {
  return m_cbBuffer;
}

// A sample with a start but no stop answers a success code other than S_OK and an end one unit
// after the start: 400000 gives 400001. Callers that need a real duration must compare with S_OK,
// as the AVI Mux does when it takes its frame period from the first sample.
HRESULT CMediaSample::GetTime(REFERENCE_TIME* pStart, REFERENCE_TIME* pEnd) {
  if (!(m_dwFlags & AM_SAMPLE_TIMEVALID)) return VFW_E_SAMPLE_TIME_NOT_SET;
  if (pStart == nullptr || pEnd == nullptr) return E_POINTER;
  *pStart = m_Start;
  if (m_dwFlags & AM_SAMPLE_STOPVALID) {
    *pEnd = m_End;
    return S_OK;
  }
  *pEnd = m_Start + 1;
  return VFW_S_NO_STOP_TIME;
}

HRESULT CMediaSample::SetTime(REFERENCE_TIME* pStart, REFERENCE_TIME* pEnd) {
  if (pStart == nullptr) {
    m_dwFlags &= ~DWORD(AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID);
    return S_OK;
  }
  m_Start = *pStart;
  m_dwFlags |= AM_SAMPLE_TIMEVALID;
  if (pEnd != nullptr) {
    m_End = *pEnd;
    m_dwFlags |= AM_SAMPLE_STOPVALID;
  } else {
    // Without this, a stop time set by an earlier call would be reported next to the new start.
    m_dwFlags &= ~DWORD(AM_SAMPLE_STOPVALID);
  }
  return S_OK;
}

HRESULT CMediaSample::IsSyncPoint() {
  return (m_dwFlags & AM_SAMPLE_SPLICEPOINT) ? S_OK : S_FALSE;
}

HRESULT CMediaSample::SetSyncPoint(BOOL b) {
  m_dwFlags = b ? (m_dwFlags | AM_SAMPLE_SPLICEPOINT) : (m_dwFlags & ~DWORD(AM_SAMPLE_SPLICEPOINT));
  return S_OK;
}

HRESULT CMediaSample::IsPreroll() {
  return (m_dwFlags & AM_SAMPLE_PREROLL) ? S_OK : S_FALSE;
}

HRESULT CMediaSample::SetPreroll(BOOL b) {
  m_dwFlags = b ? (m_dwFlags | AM_SAMPLE_PREROLL) : (m_dwFlags & ~DWORD(AM_SAMPLE_PREROLL));
  return S_OK;
}

long CMediaSample::GetActualDataLength() {
  return m_lActual;
}

HRESULT CMediaSample::SetActualDataLength(long length) {
  // A length outside 0 to the buffer size is refused and the previous length stays.
  if (length < 0 || length > m_cbBuffer) return VFW_E_BUFFER_OVERFLOW;
  m_lActual = length;
  return S_OK;
}

// Hands out a fresh copy that the caller must free. S_FALSE with a null pointer means that the
// sample carries no format change.
HRESULT CMediaSample::GetMediaType(AM_MEDIA_TYPE** pp) {
  if (pp == nullptr) return E_POINTER;
  // The pointer is tested as well as the flag, since a failed copy in SetMediaType leaves it null
  // while the flag of an earlier type may still be set.
  if (!(m_dwFlags & AM_SAMPLE_TYPECHANGED) || m_pMediaType == nullptr) {
    *pp = nullptr;
    return S_FALSE;
  }
  *pp = CreateMediaType(m_pMediaType);
  return *pp != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT CMediaSample::SetMediaType(AM_MEDIA_TYPE* pmt) {
  DeleteMediaType(m_pMediaType);
  m_pMediaType = nullptr;
  if (pmt == nullptr) {
    m_dwFlags &= ~DWORD(AM_SAMPLE_TYPECHANGED);
    return S_OK;
  }
  m_pMediaType = CreateMediaType(pmt);
  if (m_pMediaType == nullptr) return E_OUTOFMEMORY;
  m_dwFlags |= AM_SAMPLE_TYPECHANGED;
  return S_OK;
}

HRESULT CMediaSample::IsDiscontinuity() {
  return (m_dwFlags & AM_SAMPLE_DATADISCONTINUITY) ? S_OK : S_FALSE;
}

HRESULT CMediaSample::SetDiscontinuity(BOOL b) {
  m_dwFlags = b ? (m_dwFlags | AM_SAMPLE_DATADISCONTINUITY)
                : (m_dwFlags & ~DWORD(AM_SAMPLE_DATADISCONTINUITY));
  return S_OK;
}

HRESULT CMediaSample::GetMediaTime(LONGLONG* pStart, LONGLONG* pEnd) {
  if (!m_bMediaTimeValid) return VFW_E_MEDIA_TIME_NOT_SET;
  if (pStart == nullptr || pEnd == nullptr) return E_POINTER;
  *pStart = m_MediaStart;
  *pEnd = m_MediaEnd;
  return S_OK;
}

// A null start removes the media time. Unlike SetTime, a start without an end is refused, and the
// stored values stay as they were.
HRESULT CMediaSample::SetMediaTime(LONGLONG* pStart, LONGLONG* pEnd) {
  if (pStart == nullptr) {
    m_bMediaTimeValid = false;
    return S_OK;
  }
  if (pEnd == nullptr) return E_POINTER;
  m_MediaStart = *pStart;
  m_MediaEnd = *pEnd;
  m_bMediaTimeValid = true;
  return S_OK;
}

// ---- CBaseAllocator ----------------------------------------------------------------------

CBaseAllocator::CBaseAllocator(const WCHAR* name, LPUNKNOWN pUnk, HRESULT* phr)
    : CUnknown(name, pUnk, phr) {}

CBaseAllocator::~CBaseAllocator() = default;

HRESULT CBaseAllocator::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMemAllocator) return GetInterface(static_cast<IMemAllocator*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Takes effect at the next Commit, where m_bChanged makes Alloc rebuild the samples. Out-of-range
// alignment and prefix are normalised rather than refused: 4 buffers of 1000 bytes with alignment
// 0 and prefix -1 are answered as 4, 1000, 1, 0.
HRESULT CBaseAllocator::SetProperties(ALLOCATOR_PROPERTIES* req, ALLOCATOR_PROPERTIES* actual) {
  if (req == nullptr || actual == nullptr) return E_POINTER;
  tv::MutexLock lock(m_mutex);
  if (m_bCommitted) return VFW_E_ALREADY_COMMITTED;
  // After a Decommit samples may still be out, and they point into the memory a new layout would
  // replace.
  if (long(m_free.size()) != m_lAllocated) return VFW_E_BUFFERS_OUTSTANDING;
  if (req->cBuffers <= 0 || req->cbBuffer < 0) return E_INVALIDARG;
  m_lCount = req->cBuffers;
  m_lSize = req->cbBuffer;
  m_lAlignment = req->cbAlign > 0 ? req->cbAlign : 1;
  m_lPrefix = req->cbPrefix > 0 ? req->cbPrefix : 0;
  m_bChanged = true;
  *actual = {m_lCount, m_lSize, m_lAlignment, m_lPrefix};
  return S_OK;
}

HRESULT CBaseAllocator::GetProperties(ALLOCATOR_PROPERTIES* props) {
  if (props == nullptr) return E_POINTER;
  tv::MutexLock lock(m_mutex);
  *props = {m_lCount, m_lSize, m_lAlignment, m_lPrefix};
  return S_OK;
}

HRESULT CBaseAllocator::Commit() {
  tv::MutexLock lock(m_mutex);
  if (m_bCommitted) return S_OK;
  // Cancels a decommit that still waits for samples, so that their return no longer triggers Free.
  m_bDecommitInProgress = false;
  // SetProperties accepts a buffer size of 0, but it cannot be committed.
  if (m_lCount <= 0 || m_lSize <= 0) return VFW_E_SIZENOTSET;
  HRESULT hr = Alloc();
  if (FAILED(hr)) return hr;
  m_bCommitted = true;
  return S_OK;
}

HRESULT CBaseAllocator::Decommit() {
  tv::MutexLock lock(m_mutex);
  if (!m_bCommitted) return S_OK;
  m_bCommitted = false;
  m_bDecommitInProgress = true;
  // With 3 samples allocated and 1 out, the list holds 2, so the decommit stays pending until
  // ReleaseBuffer brings it to 3 and calls Free itself.
  if (long(m_free.size()) == m_lAllocated) {
    Free();
    m_bDecommitInProgress = false;
  }
  // Wake every GetBuffer waiting for a sample: it answers VFW_E_NOT_COMMITTED.
  m_freed.notify_all();
  return S_OK;
}

HRESULT CBaseAllocator::GetBuffer(IMediaSample** pp, REFERENCE_TIME*, REFERENCE_TIME*,
                                  DWORD flags) {
  if (pp == nullptr) return E_POINTER;
  *pp = nullptr;
  tv::MutexLock lock(m_mutex);
  // The state is tested again after each wake-up: the allocator may have been decommitted, or
  // another thread may have taken the returned sample first.
  for (;;) {
    if (!m_bCommitted) return VFW_E_NOT_COMMITTED;
    if (!m_free.empty()) break;
    if (flags & AM_GBF_NOWAIT) return VFW_E_TIMEOUT;
    m_freed.wait(lock.Native());
  }
  CMediaSample* s = m_free.back();
  m_free.pop_back();
  // Samples on the free list have no owner, so the count is set rather than incremented; this one
  // reference belongs to the caller.
  s->m_cRef = 1;
  *pp = s;
  lock.Unlock();
  // Every sample out keeps its allocator alive.
  AddRef();
  return S_OK;
}

HRESULT CBaseAllocator::ReleaseBuffer(IMediaSample* sample) {
  if (sample == nullptr) return E_POINTER;
  {
    // The lock must end before the Release below: that may be the last reference, and the
    // allocator's destructor takes this same mutex, which is also one of its members.
    tv::MutexLock lock(m_mutex);
    m_free.push_back(static_cast<CMediaSample*>(sample));
    if (m_bDecommitInProgress && long(m_free.size()) == m_lAllocated) {
      Free();
      m_bDecommitInProgress = false;
    }
    m_freed.notify_one();
  }
  Release();  // the reference GetBuffer took
  return S_OK;
}

// ---- CMemAllocator -------------------------------------------------------------------------

CMemAllocator::CMemAllocator(const WCHAR* name, LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseAllocator(name, pUnk, phr) {}

CMemAllocator::~CMemAllocator() {
  // Samples that are out hold a reference to the allocator, so by now they are back on the free
  // list and ReallyFree can delete them.
  Decommit();
  tv::MutexLock lock(m_mutex);
  ReallyFree();
}

CUnknown* CMemAllocator::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  return new (std::nothrow) CMemAllocator(u"CMemAllocator", pUnk, phr);
}

HRESULT CMemAllocator::SetProperties(ALLOCATOR_PROPERTIES* req, ALLOCATOR_PROPERTIES* actual) {
  if (req == nullptr || actual == nullptr) return E_POINTER;
  // One buffer's bytes, prefix and alignment padding included, stay in a long.
  uint64_t align = req->cbAlign > 0 ? uint64_t(req->cbAlign) : 1;
  // A power of two shares no bit with the number below it: 16 & 15 is 0 and passes, 12 & 11 is 8
  // and is refused.
  if ((align & (align - 1)) != 0) return VFW_E_BADALIGN;
  uint64_t one = uint64_t(req->cbBuffer < 0 ? 0 : req->cbBuffer) +
                 uint64_t(req->cbPrefix < 0 ? 0 : req->cbPrefix);
  // Rounds up to a multiple of the alignment: 1000 bytes plus a prefix of 10 at alignment 16
  // become 1024. Alloc repeats this calculation for the distance between buffers, so the two must
  // agree.
  one = (one + align - 1) / align * align;
  if (req->cBuffers <= 0 || req->cBuffers > 4096 || one > kMaxImageBytes ||
      one * uint64_t(req->cBuffers) > 4 * kMaxImageBytes)
    return E_INVALIDARG;
  return CBaseAllocator::SetProperties(req, actual);
}

HRESULT CMemAllocator::Alloc() {
  if (!m_bChanged && !m_all.empty()) return S_OK;  // the samples of the last commit still fit
  ReallyFree();
  uint64_t align = uint64_t(m_lAlignment);
  uint64_t one = (uint64_t(m_lSize) + uint64_t(m_lPrefix) + align - 1) / align * align;
  // All buffers share one block, aligned to at least 16, and its size is rounded up to a multiple
  // of 16: 3 buffers of 1001 bytes at alignment 1 take 3008 rather than 3003.
  m_pBuffer = static_cast<BYTE*>(
      aligned_alloc(align < 16 ? 16 : align, ((one * uint64_t(m_lCount) + 15) / 16) * 16));
  if (m_pBuffer == nullptr) return E_OUTOFMEMORY;
  for (long i = 0; i < m_lCount; ++i) {
    // The sample's pointer lies behind the prefix, so the alignment holds for the start of the
    // prefix. With a distance of 1024 and a prefix of 10, sample 2 starts at offset 2058.
    auto* s = new (std::nothrow) CMediaSample(
        u"sample", this, nullptr, m_pBuffer + one * uint64_t(i) + uint64_t(m_lPrefix), m_lSize);
    if (s == nullptr) {
      ReallyFree();
      return E_OUTOFMEMORY;
    }
    m_all.push_back(s);
    m_free.push_back(s);
  }
  // SetProperties, Decommit and ReleaseBuffer compare this with the length of the free list to
  // tell whether samples are out.
  m_lAllocated = m_lCount;
  m_bChanged = false;
  return S_OK;
}

void CMemAllocator::Free() {
  // Samples and memory are kept for the next commit; the destructor frees them.
}

// Expects m_mutex to be held and no sample to be out. Both lists hold the same pointers, so m_all
// alone is deleted from and m_free is just emptied. The samples do not own their bytes; the shared
// block is freed here.
void CMemAllocator::ReallyFree() {
  for (CMediaSample* s : m_all) delete s;
  m_all.clear();
  m_free.clear();
  m_lAllocated = 0;
  free(m_pBuffer);
  m_pBuffer = nullptr;
}
