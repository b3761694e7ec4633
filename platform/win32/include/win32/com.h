// COM basics: HRESULT helpers, apartment initialisation, BSTRs, task memory,
// IUnknown and GUID text.
//
// Thread-safety: CoInitializeEx state is per thread; the other functions are
// reentrant.
#pragma once

#include <cstddef>

#include "win32/base.h"
#include "win32/winerror.h"

typedef WCHAR OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
// Length-prefixed: the 4 bytes before the text hold its length in bytes; the
// text is followed by a null unit. Allocate and free only with Sys* below.
typedef OLECHAR* BSTR;
typedef LONG SCODE;
typedef CLSID* LPCLSID;
typedef IID* LPIID;

#define STDMETHODCALLTYPE
#define STDMETHODVCALLTYPE
#define STDAPICALLTYPE
#define STDAPI extern "C" HRESULT STDAPICALLTYPE
#define STDAPI_(type) extern "C" type STDAPICALLTYPE
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define PURE = 0

#define NOERROR 0
#define SEVERITY_SUCCESS 0
#define SEVERITY_ERROR 1
#define FACILITY_NULL 0
#define FACILITY_RPC 1
#define FACILITY_DISPATCH 2
#define FACILITY_STORAGE 3
#define FACILITY_ITF 4
#define MAKE_HRESULT(sev, fac, code) \
  ((HRESULT)(((uint32_t)(sev) << 31) | ((uint32_t)(fac) << 16) | ((uint32_t)(code))))
#define HRESULT_SEVERITY(hr) ((((uint32_t)(hr)) >> 31) & 0x1)
#define IS_ERROR(status) (((uint32_t)(status)) >> 31 == SEVERITY_ERROR)
#define SCODE_CODE(sc) ((sc)&0xFFFF)
#define SCODE_FACILITY(sc) (((sc) >> 16) & 0x1fff)
#ifndef CO_E_CLASSSTRING
#define CO_E_CLASSSTRING ((HRESULT)0x800401F3L)
#endif

typedef enum tagCOINIT {
  COINIT_MULTITHREADED = 0x0,
  COINIT_APARTMENTTHREADED = 0x2,
  COINIT_DISABLE_OLE1DDE = 0x4,
  COINIT_SPEED_OVER_MEMORY = 0x8,
} COINIT;

// Counted per thread: the first call gives S_OK, later ones in the same
// apartment kind S_FALSE (each needs its CoUninitialize), one asking for the other
// kind RPC_E_CHANGED_MODE (and needs none). pvReserved must be null.
WINBASEAPI HRESULT CoInitialize(LPVOID pvReserved);
WINBASEAPI HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
WINBASEAPI void CoUninitialize(void);

// Null in, null out; a length too large for a BSTR gives null.
WINBASEAPI BSTR SysAllocString(const OLECHAR* psz);
// strIn may be null: the string is then len zero units.
WINBASEAPI BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);
WINBASEAPI BSTR SysAllocStringByteLen(LPCSTR psz, UINT len);
WINBASEAPI INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
WINBASEAPI void SysFreeString(BSTR bstrString);
WINBASEAPI UINT SysStringLen(BSTR pbstr);
WINBASEAPI UINT SysStringByteLen(BSTR bstr);

WINBASEAPI LPVOID CoTaskMemAlloc(SIZE_T cb);
WINBASEAPI LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
WINBASEAPI void CoTaskMemFree(LPVOID pv);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case: 39 units with the
// terminator. StringFromGUID2 returns 39, or 0 when cchMax is smaller.
WINBASEAPI int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
// *lplpsz is CoTaskMemAlloc'ed.
WINBASEAPI HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);
WINBASEAPI HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz);
// Accepts the braced form above in either case; anything else is CO_E_CLASSSTRING
// (IIDFromString: E_INVALIDARG). A null string gives GUID_NULL and S_OK.
WINBASEAPI HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
WINBASEAPI HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid);

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr CLSID CLSID_NULL = GUID_NULL;
inline constexpr IID IID_NULL = GUID_NULL;
inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The root of every COM interface. Interfaces are structs of pure virtual methods
// in their documented slot order and nothing else: no virtual destructor, so a C
// client calling slot n through the object's first pointer (its lpVtbl) reaches
// the n-th method. Implementations own their destructors and go away through
// Release(); they are thread-safe in their reference counting unless they
// document otherwise.
struct IUnknown {
  STDMETHOD(QueryInterface)(REFIID riid, void** ppvObject) PURE;
  STDMETHOD_(ULONG, AddRef)() PURE;
  STDMETHOD_(ULONG, Release)() PURE;

 protected:
  // Never deleted through an interface pointer.
  ~IUnknown() = default;
};
typedef IUnknown* LPUNKNOWN;

// ---- VARIANT ----------------------------------------------------------------

typedef unsigned short VARTYPE;
typedef short VARIANT_BOOL;
#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_BSTR = 8,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
};

// The 24-byte x64 layout: the type, three reserved words, then a 16-byte union.
typedef struct tagVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    LONG lVal;
    BYTE bVal;
    SHORT iVal;
    FLOAT fltVal;
    DOUBLE dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    BSTR bstrVal;
    IUnknown* punkVal;
    CHAR cVal;
    USHORT uiVal;
    ULONG ulVal;
    ULONGLONG ullVal;
    INT intVal;
    UINT uintVal;
    PVOID byref;
    struct {
      PVOID pvRecord;
      PVOID pRecInfo;
    } brecVal;
  };
} VARIANT, VARIANTARG;
typedef VARIANT* LPVARIANT;
static_assert(sizeof(VARIANT) == 24 && offsetof(VARIANT, llVal) == 8, "VARIANT layout");

#define DISP_E_BADVARTYPE ((HRESULT)0x80020008L)

// VT_EMPTY, reserved words cleared; the union is left as it was.
WINBASEAPI void VariantInit(VARIANTARG* pvarg);
// Frees what the variant owns (a BSTR, a reference on an interface) and leaves
// it VT_EMPTY. A by-reference or array type it does not know: DISP_E_BADVARTYPE,
// variant unchanged.
WINBASEAPI HRESULT VariantClear(VARIANTARG* pvarg);
