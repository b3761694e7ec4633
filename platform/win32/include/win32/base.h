// Base types of the Win32 layer, with their Windows sizes (LP64 Linux: `long` is
// 64-bit, so LONG and friends are spelled with fixed-width types).
#pragma once

#include <cstddef>
#include <cstdint>

// Everything the layer exports is one instance per process, as kernel32 is:
// the handle table, the per-thread last error, the memory-region registry.
#define WINBASEAPI extern "C" __attribute__((visibility("default")))
// Exports without extern "C", so it also suits C++ classes and functions in namespaces.
#define TVWIN32_API __attribute__((visibility("default")))
#define WINAPI
#define APIENTRY
#define CALLBACK
#define __stdcall
#define __cdecl

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#define CONST const

// A 32-bit integer, not bool: any non-zero value counts as true, so test against FALSE rather than
// comparing with TRUE.
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef uint8_t UCHAR;
// One byte wide, unlike the 4-byte BOOL, so swapping the two changes a struct's layout.
typedef uint8_t BOOLEAN;
typedef char CHAR;
typedef uint16_t WORD;
typedef uint16_t USHORT;
typedef int16_t SHORT;
typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef uint32_t ULONG;
typedef int32_t INT;
typedef int32_t LONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t DWORD64;
typedef uint64_t QWORD;
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef int32_t LONG32;
typedef uint32_t ULONG32;
typedef int64_t LONG64;
typedef uint64_t ULONG64;
// Wide enough to hold a pointer; passing one through DWORD would lose its upper 32 bits on a
// 64-bit system.
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t INT_PTR;
typedef uintptr_t DWORD_PTR;
typedef uintptr_t SIZE_T;
typedef intptr_t SSIZE_T;
typedef float FLOAT;
typedef double DOUBLE;

// Literals need the u"" prefix, because L"" yields wchar_t, which is 32 bits wide on Linux.
typedef char16_t WCHAR;
typedef WCHAR* LPWSTR;
typedef WCHAR* PWSTR;
typedef const WCHAR* LPCWSTR;
typedef const WCHAR* PCWSTR;
typedef CHAR* LPSTR;
typedef CHAR* PSTR;
typedef const CHAR* LPCSTR;
typedef const CHAR* PCSTR;
typedef void VOID;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef LONG* PLONG;
typedef LONG* LPLONG;
typedef ULONG* PULONG;
typedef BOOL* PBOOL;
typedef BOOL* LPBOOL;
typedef WORD* PWORD;
typedef ULONGLONG* PULONGLONG;
typedef UINT* PUINT;

typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef HANDLE* LPHANDLE;
// A pointer to a struct of its own, so a plain HANDLE does not convert to it implicitly in C++.
// HWND, being a HANDLE itself, has no such check.
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef HANDLE HGLOBAL;
typedef HANDLE HLOCAL;
typedef HANDLE HWND;
typedef int32_t HRESULT;
typedef LONG LSTATUS;
typedef DWORD LCID;
typedef DWORD ACCESS_MASK;
typedef ACCESS_MASK REGSAM;
// void(*)() rather than INT_PTR(*)(): GCC lets callers cast it to any function
// pointer type without -Wcast-function-type, as MSVC code casts GetProcAddress results.
typedef void (*FARPROC)(void);

// All bits set, so a test for null does not catch it.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define MAX_PATH 260
#define INFINITE 0xFFFFFFFFu

// The low part comes first: MAKEWORD(0x34, 0x12) is 0x1234. The masks keep extra bits of one
// argument out of the other's half.
#define MAKEWORD(a, b) \
  ((WORD)(((BYTE)((DWORD_PTR)(a)&0xff)) | ((WORD)((BYTE)((DWORD_PTR)(b)&0xff))) << 8))
// MAKELONG(0x5678, 0x1234) is 0x12345678. The high word is widened to DWORD before the shift, and
// a high word of 0x8000 or more gives a negative LONG.
#define MAKELONG(a, b) \
  ((LONG)(((WORD)((DWORD_PTR)(a)&0xffff)) | ((DWORD)((WORD)((DWORD_PTR)(b)&0xffff))) << 16))
#define LOWORD(l) ((WORD)((DWORD_PTR)(l)&0xffff))
// Takes bits 16 to 31 even of a 64-bit argument: HIWORD(0x12345678) is 0x1234.
#define HIWORD(l) ((WORD)((DWORD_PTR)(l) >> 16))
#define LOBYTE(w) ((BYTE)((DWORD_PTR)(w)&0xff))
#define HIBYTE(w) ((BYTE)((DWORD_PTR)(w) >> 8))

// Both structs and QuadPart share the same 8 bytes. LowPart comes first, which matches
// little-endian order: a QuadPart of 0x100000002 reads as HighPart 1 and LowPart 2.
typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  struct {
    DWORD LowPart;
    LONG HighPart;
  };
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  struct {
    DWORD LowPart;
    DWORD HighPart;
  };
  ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

// The first three fields are integers in host byte order, so on a little-endian machine their
// bytes in memory run opposite to their printed digits; Data4 keeps its order.
typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID, IID, CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
typedef GUID* LPGUID;
inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
inline bool IsEqualGUID(const GUID& a, const GUID& b) {
  return a == b;
}

typedef struct _OVERLAPPED {
  ULONG_PTR Internal;      // NTSTATUS of the request; STATUS_PENDING while in flight
  ULONG_PTR InternalHigh;  // bytes transferred
  // Offset and OffsetHigh are the halves of one 64-bit position: 0x100000010 is split into Offset
  // 0x10 and OffsetHigh 1. Pointer overlays them, so use one form at a time.
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    PVOID Pointer;
  };
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

typedef struct _SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

// Two DWORDs need only 4-byte alignment, so build the 64-bit value by shifting the high half
// rather than by casting the struct's address.
typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

static_assert(sizeof(BOOL) == 4 && sizeof(DWORD) == 4 && sizeof(LONG) == 4 && sizeof(WCHAR) == 2);
static_assert(sizeof(LARGE_INTEGER) == 8 && sizeof(GUID) == 16);
// Two 8-byte words and the 8-byte union put hEvent at 24, which holds only with 64-bit pointers.
static_assert(sizeof(OVERLAPPED) == 32 && offsetof(OVERLAPPED, hEvent) == 24);
static_assert(sizeof(SYSTEMTIME) == 16 && sizeof(FILETIME) == 8);
// 4 + 4 padding + 8 + 4 + 4 padding make 24.
static_assert(sizeof(SECURITY_ATTRIBUTES) == 24);
