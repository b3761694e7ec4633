// Media types: the AM_MEDIA_TYPE helpers, CMediaType and bitmap subtypes.
#include <cstring>

#include "dshow/streams.h"

// Manages what a media type owns: a format block from CoTaskMemAlloc and a reference in pUnk. The
// free functions copy and release plain AM_MEDIA_TYPE structures, and CMediaType builds on them,
// with copies and assignments going through Set and the destructor through FreeMediaType.
// InitMediaType overwrites the fields without releasing anything, so a type in use must be freed
// first. Two further helpers work out the size and the subtype of a bitmap.
void FreeMediaType(AM_MEDIA_TYPE& mt) {
  if (mt.cbFormat != 0 || mt.pbFormat != nullptr) CoTaskMemFree(mt.pbFormat);
  mt.cbFormat = 0;
  mt.pbFormat = nullptr;
  if (mt.pUnk != nullptr) {
    mt.pUnk->Release();
    mt.pUnk = nullptr;
  }
}

void DeleteMediaType(AM_MEDIA_TYPE* pmt) {
  if (pmt == nullptr) return;
  FreeMediaType(*pmt);
  CoTaskMemFree(pmt);
}

// The structure is copied whole, then the format block is duplicated and pUnk gets a reference.
// Old contents of the target are overwritten, not released. On E_OUTOFMEMORY pUnk is still the
// source's pointer without a reference, so the target must not go to FreeMediaType.
HRESULT CopyMediaType(AM_MEDIA_TYPE* target, const AM_MEDIA_TYPE* source) {
  if (target == nullptr || source == nullptr) return E_POINTER;
  *target = *source;
  if (source->cbFormat != 0 && source->pbFormat != nullptr) {
    target->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(source->cbFormat));
    if (target->pbFormat == nullptr) {
      target->cbFormat = 0;
      return E_OUTOFMEMORY;
    }
    memcpy(target->pbFormat, source->pbFormat, source->cbFormat);
  } else {
    target->cbFormat = 0;
    target->pbFormat = nullptr;
  }
  if (target->pUnk != nullptr) target->pUnk->AddRef();
  return S_OK;
}

AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* src) {
  auto* pmt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (pmt == nullptr) return nullptr;
  if (src == nullptr) {
    memset(pmt, 0, sizeof *pmt);
    return pmt;
  }
  if (FAILED(CopyMediaType(pmt, src))) {
    CoTaskMemFree(pmt);
    return nullptr;
  }
  return pmt;
}

uint64_t DibImageSize(LONG width, LONG height, WORD bitCount) {
  if (width <= 0 || height == 0 || bitCount == 0) return 0;
  // The height is widened before it is negated, because the lowest LONG has no positive
  // counterpart in 32 bits.
  uint64_t h = height < 0 ? uint64_t(-int64_t(height)) : uint64_t(height);
  // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 = 4 units, so 16
  // bytes, and a height of 2 or -2 gives 32.
  uint64_t stride = ((uint64_t(width) * bitCount + 31) / 32) * 4;
  // Dividing the limit avoids an overflow in the product. An image above the limit yields 0, just
  // like invalid dimensions.
  if (h != 0 && stride > kMaxImageBytes / h) return 0;
  return stride * h;
}

GUID GetBitmapSubtype(const BITMAPINFOHEADER* bmi) {
  if (bmi == nullptr) return GUID_NULL;
  if (bmi->biCompression != BI_RGB && bmi->biCompression != BI_BITFIELDS)
    return FourCCMap(bmi->biCompression);
  switch (bmi->biBitCount) {
    case 1:
      return MEDIASUBTYPE_RGB1;
    case 4:
      return MEDIASUBTYPE_RGB4;
    case 8:
      return MEDIASUBTYPE_RGB8;
    case 16: {
      if (bmi->biCompression == BI_BITFIELDS) {
        // The masks follow the header; green's 6 bits make it 565.
        DWORD green;
        // The extra 4 bytes skip the red mask. The caller's memory must extend past the header far
        // enough to hold the masks.
        memcpy(&green, reinterpret_cast<const BYTE*>(bmi) + sizeof *bmi + 4, 4);
        if (green == 0x07E0) return MEDIASUBTYPE_RGB565;
      }
      return MEDIASUBTYPE_RGB555;
    }
    case 24:
      return MEDIASUBTYPE_RGB24;
    case 32:
      return MEDIASUBTYPE_RGB32;
    default:
      return GUID_NULL;
  }
}

// ---- CMediaType -----------------------------------------------------------------------

CMediaType::CMediaType() {
  InitMediaType();
}

CMediaType::CMediaType(const GUID* type) {
  InitMediaType();
  majortype = *type;
}

CMediaType::CMediaType(const AM_MEDIA_TYPE& rt, HRESULT* phr) {
  InitMediaType();
  HRESULT hr = Set(rt);
  if (phr != nullptr) *phr = hr;
}

CMediaType::CMediaType(const CMediaType& rt) : AM_MEDIA_TYPE() {
  InitMediaType();
  Set(rt);
}

CMediaType::~CMediaType() {
  FreeMediaType(*this);
}

CMediaType& CMediaType::operator=(const CMediaType& rt) {
  Set(rt);
  return *this;
}

CMediaType& CMediaType::operator=(const AM_MEDIA_TYPE& rt) {
  Set(rt);
  return *this;
}

// Sample size, the fixed-size and compression flags and pUnk take no part in the comparison.
bool CMediaType::operator==(const CMediaType& rt) const {
  return majortype == rt.majortype && subtype == rt.subtype && formattype == rt.formattype &&
         cbFormat == rt.cbFormat && (cbFormat == 0 || memcmp(pbFormat, rt.pbFormat, cbFormat) == 0);
}

HRESULT CMediaType::Set(const CMediaType& rt) {
  return Set(static_cast<const AM_MEDIA_TYPE&>(rt));
}

HRESULT CMediaType::Set(const AM_MEDIA_TYPE& rt) {
  if (&rt == this) return S_OK;
  FreeMediaType(*this);
  HRESULT hr = CopyMediaType(this, &rt);
  // A failed copy leaves the source's pUnk here without a reference; resetting the fields keeps
  // the destructor from releasing it.
  if (FAILED(hr)) InitMediaType();
  return hr;
}

BOOL CMediaType::IsValid() const {
  return majortype != GUID_NULL;
}

void CMediaType::SetSampleSize(ULONG sz) {
  if (sz == 0) {
    SetVariableSize();
  } else {
    bFixedSizeSamples = TRUE;
    lSampleSize = sz;
  }
}

BOOL CMediaType::SetFormat(const BYTE* pFormat, ULONG length) {
  if (AllocFormatBuffer(length) == nullptr) return FALSE;
  if (length != 0) memcpy(pbFormat, pFormat, length);
  return TRUE;
}

void CMediaType::ResetFormatBuffer() {
  CoTaskMemFree(pbFormat);
  cbFormat = 0;
  pbFormat = nullptr;
}

// An equal length returns the present buffer with its contents; another length gives a new,
// unfilled one. If the allocation fails, the old buffer and size stay in place.
BYTE* CMediaType::AllocFormatBuffer(ULONG length) {
  if (length == 0) {
    ResetFormatBuffer();
    return nullptr;
  }
  if (cbFormat == length) return pbFormat;
  auto* fresh = static_cast<BYTE*>(CoTaskMemAlloc(length));
  if (fresh == nullptr) return nullptr;
  CoTaskMemFree(pbFormat);
  pbFormat = fresh;
  cbFormat = length;
  return pbFormat;
}

BYTE* CMediaType::ReallocFormatBuffer(ULONG length) {
  if (length == 0) {
    ResetFormatBuffer();
    return nullptr;
  }
  auto* fresh = static_cast<BYTE*>(CoTaskMemAlloc(length));
  if (fresh == nullptr) return nullptr;
  // Copies the shorter of the two lengths: growing from 40 to 48 bytes keeps the 40 and leaves the
  // last 8 unset.
  if (pbFormat != nullptr) memcpy(fresh, pbFormat, cbFormat < length ? cbFormat : length);
  CoTaskMemFree(pbFormat);
  pbFormat = fresh;
  cbFormat = length;
  return pbFormat;
}

void CMediaType::InitMediaType() {
  majortype = GUID_NULL;
  subtype = GUID_NULL;
  bFixedSizeSamples = TRUE;
  bTemporalCompression = FALSE;
  lSampleSize = 1;
  formattype = GUID_NULL;
  pUnk = nullptr;
  cbFormat = 0;
  pbFormat = nullptr;
}

BOOL CMediaType::IsPartiallySpecified() const {
  return majortype == GUID_NULL || formattype == GUID_NULL;
}

// GUID_NULL in p matches anything. The format block is compared only when p names a format type.
BOOL CMediaType::MatchesPartial(const CMediaType* p) const {
  if (p->majortype != GUID_NULL && majortype != p->majortype) return FALSE;
  if (p->subtype != GUID_NULL && subtype != p->subtype) return FALSE;
  if (p->formattype != GUID_NULL) {
    if (formattype != p->formattype || cbFormat != p->cbFormat) return FALSE;
    if (cbFormat != 0 && memcmp(pbFormat, p->pbFormat, cbFormat) != 0) return FALSE;
  }
  return TRUE;
}
