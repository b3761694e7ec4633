// COM basics: apartments per thread, BSTRs, task memory, GUID text, VARIANTs.
#include <cstdlib>
#include <cstring>

#include "win32/com.h"
#include "win32/text.h"

namespace {

// count holds the successful initialisations not yet undone on this thread; single_threaded means
// something only while count is above 0.
struct Apartment {
  int count = 0;
  bool single_threaded = false;
};

thread_local Apartment t_apartment;

// A BSTR's allocation: 4 bytes of padding keep the text 8-byte aligned, then the
// byte-length prefix, the text and a null unit.
constexpr size_t kHeader = 8;
constexpr uint64_t kMaxBstrBytes = 0x7FFFFFF0u;

// Returns a pointer to the text, 8 bytes into the block, so it must be released through
// SysFreeString, not free(). A null src gives zeroed text. For 3 units, bytes is 6, the block is 8
// + 6 + 2 = 16 bytes, and the prefix at offset 4 holds 6.
BSTR AllocateBytes(const void* src, uint64_t bytes) {
  if (bytes > kMaxBstrBytes) return nullptr;
  auto* block = static_cast<unsigned char*>(malloc(kHeader + size_t(bytes) + sizeof(OLECHAR)));
  if (block == nullptr) return nullptr;
  auto len = uint32_t(bytes);
  memcpy(block + kHeader - 4, &len, 4);
  if (src != nullptr)
    memcpy(block + kHeader, src, size_t(bytes));
  else
    memset(block + kHeader, 0, size_t(bytes));
  memset(block + kHeader + bytes, 0, sizeof(OLECHAR));
  return reinterpret_cast<BSTR>(block + kHeader);
}

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Reads `digits` hex digits at s[*pos]; false on any other character.
bool ReadHex(const char16_t* s, size_t* pos, int digits, uint64_t* value) {
  *value = 0;
  for (int i = 0; i < digits; ++i) {
    int v = HexValue(s[*pos]);
    if (v < 0) return false;
    *value = (*value << 4) | uint64_t(v);
    ++*pos;
  }
  return true;
}

// The length test comes first so that every fixed index below stays inside the string. *out is
// written only once the whole text has parsed.
bool ParseGuid(const char16_t* s, GUID* out) {
  if (wcsnlen(s, 39) != 38 || s[0] != u'{' || s[37] != u'}') return false;
  size_t pos = 1;
  uint64_t v;
  GUID g{};
  if (!ReadHex(s, &pos, 8, &v)) return false;
  g.Data1 = uint32_t(v);
  if (s[pos++] != u'-' || !ReadHex(s, &pos, 4, &v)) return false;
  g.Data2 = uint16_t(v);
  if (s[pos++] != u'-' || !ReadHex(s, &pos, 4, &v)) return false;
  g.Data3 = uint16_t(v);
  if (s[pos++] != u'-') return false;
  for (int i = 0; i < 8; ++i) {
    // The last dash sits between the second and third bytes of Data4, so it is consumed inside the
    // loop.
    if (i == 2 && s[pos++] != u'-') return false;
    if (!ReadHex(s, &pos, 2, &v)) return false;
    g.Data4[i] = uint8_t(v);
  }
  *out = g;
  return true;
}

}  // namespace

HRESULT CoInitialize(LPVOID reserved) {
  return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

HRESULT CoInitializeEx(LPVOID reserved, DWORD flags) {
  if (reserved != nullptr) return E_INVALIDARG;
  bool sta = (flags & COINIT_APARTMENTTHREADED) != 0;
  Apartment& a = t_apartment;
  // A repeat call in the same mode answers S_FALSE but still counts, so it needs its own
  // CoUninitialize. A refused mode change leaves the count alone and must not be balanced by one.
  if (a.count > 0) {
    if (a.single_threaded != sta) return RPC_E_CHANGED_MODE;
    ++a.count;
    return S_FALSE;
  }
  a.count = 1;
  a.single_threaded = sta;
  return S_OK;
}

void CoUninitialize(void) {
  if (t_apartment.count > 0) --t_apartment.count;
}

BSTR SysAllocString(const OLECHAR* psz) {
  return psz ? AllocateBytes(psz, uint64_t(wcslen(psz)) * sizeof(OLECHAR)) : nullptr;
}

BSTR SysAllocStringLen(const OLECHAR* str, UINT len) {
  // Widening before multiplying keeps a large length from wrapping: 0x80000000 units become
  // 0x100000000 bytes, which the cap rejects, rather than 0.
  return AllocateBytes(str, uint64_t(len) * sizeof(OLECHAR));
}

BSTR SysAllocStringByteLen(LPCSTR psz, UINT len) {
  return AllocateBytes(psz, len);
}

INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
  if (pbstr == nullptr) return FALSE;
  // The copy is made before the old string is freed, because psz may point into it and a failed
  // allocation must leave *pbstr intact. A null psz is a success that stores null.
  BSTR fresh = SysAllocString(psz);
  if (fresh == nullptr && psz != nullptr) return FALSE;
  SysFreeString(*pbstr);
  *pbstr = fresh;
  return TRUE;
}

void SysFreeString(BSTR b) {
  if (b != nullptr) free(reinterpret_cast<unsigned char*>(b) - kHeader);
}

UINT SysStringByteLen(BSTR b) {
  if (b == nullptr) return 0;
  uint32_t len;
  // The length comes from the prefix, not from a scan, so embedded null units are counted.
  memcpy(&len, reinterpret_cast<unsigned char*>(b) - 4, 4);
  return len;
}

UINT SysStringLen(BSTR b) {
  // An odd byte length rounds down: 5 bytes count as 2 units.
  return SysStringByteLen(b) / sizeof(OLECHAR);
}

LPVOID CoTaskMemAlloc(SIZE_T cb) {
  // At least one byte is requested, so a null result means failure and never an empty request.
  return malloc(cb == 0 ? 1 : cb);
}
LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
  return realloc(pv, cb == 0 ? 1 : cb);
}
void CoTaskMemFree(LPVOID pv) {
  free(pv);
}

int StringFromGUID2(REFGUID g, LPOLESTR out, int cch) {
  if (out == nullptr || cch < 39) return 0;
  const char* hex = "0123456789ABCDEF";
  int n = 0;
  auto put = [&](uint64_t v, int digits) {
    // Writes the most significant digit first: 0x2F with 2 digits shifts by 4 for '2', then by 0
    // for 'F'.
    for (int i = digits - 1; i >= 0; --i) out[n++] = char16_t(hex[(v >> (4 * i)) & 15]);
  };
  out[n++] = u'{';
  put(g.Data1, 8);
  out[n++] = u'-';
  put(g.Data2, 4);
  out[n++] = u'-';
  put(g.Data3, 4);
  out[n++] = u'-';
  for (int i = 0; i < 8; ++i) {
    if (i == 2) out[n++] = u'-';
    put(g.Data4[i], 2);
  }
  out[n++] = u'}';
  out[n++] = 0;
  return n;
}

// On success the caller owns the text and releases it with CoTaskMemFree.
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
  if (*out == nullptr) return E_OUTOFMEMORY;
  StringFromGUID2(clsid, *out, 39);
  return S_OK;
}

HRESULT StringFromIID(REFIID iid, LPOLESTR* out) {
  return StringFromCLSID(iid, out);
}

HRESULT CLSIDFromString(LPCOLESTR s, LPCLSID clsid) {
  if (clsid == nullptr) return E_INVALIDARG;
  if (s == nullptr) {
    *clsid = CLSID_NULL;
    return S_OK;
  }
  return ParseGuid(s, clsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT IIDFromString(LPCOLESTR s, LPIID iid) {
  if (iid == nullptr) return E_INVALIDARG;
  if (s == nullptr) {
    *iid = IID_NULL;
    return S_OK;
  }
  // Malformed text answers E_INVALIDARG here, where CLSIDFromString answers CO_E_CLASSSTRING; both
  // leave the destination unchanged.
  return ParseGuid(s, iid) ? S_OK : E_INVALIDARG;
}

// Overwrites the type without releasing anything, so it is for fresh storage; a variant already
// holding a string or interface goes through VariantClear.
void VariantInit(VARIANTARG* v) {
  if (v == nullptr) return;
  v->vt = VT_EMPTY;
  v->wReserved1 = v->wReserved2 = v->wReserved3 = 0;
}

HRESULT VariantClear(VARIANTARG* v) {
  if (v == nullptr) return E_INVALIDARG;
  if (v->vt & VT_ARRAY) return DISP_E_BADVARTYPE;  // no SAFEARRAYs here
  // The type is compared whole, not masked, so a VT_BSTR combined with VT_BYREF does not match and
  // the string it refers to is not freed.
  if (v->vt == VT_BSTR) {
    SysFreeString(v->bstrVal);
  } else if (v->vt == VT_UNKNOWN) {
    if (v->punkVal != nullptr) v->punkVal->Release();
  }
  // A by-reference variant owns nothing.
  v->vt = VT_EMPTY;
  v->wReserved1 = v->wReserved2 = v->wReserved3 = 0;
  return S_OK;
}
