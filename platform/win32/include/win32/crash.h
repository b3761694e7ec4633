// Unhandled exceptions and crash dumps.
//
// SetUnhandledExceptionFilter installs handlers for the fatal signals (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGABRT). On one of them the filter runs on the faulting
// thread with an EXCEPTION_RECORD whose code is the Windows code of the fault
// (access violation for SIGSEGV ...) and whose address is the faulting address;
// EXCEPTION_CONTINUE_SEARCH lets the signal take its course (the default action,
// so the process dies of it), EXCEPTION_EXECUTE_HANDLER ends the process with the
// exception code as exit status. A null filter restores the previous handlers.
//
// MiniDumpWriteDump writes a dump of our own text format, not the Windows binary
// one: the signal, the exception code and faulting address, the thread id, the
// back trace of the calling thread and the loaded modules (the mapped files).
//
// Both run in a crashing process: they allocate nothing once installed and use a
// fixed buffer; a crash inside the layer's own file calls can still stop a dump.
// Thread-safe to install; the filter itself runs on whichever thread faulted.
#pragma once

#include "win32/base.h"

#define EXCEPTION_ACCESS_VIOLATION 0xC0000005u
#define EXCEPTION_IN_PAGE_ERROR 0xC0000006u
#define EXCEPTION_ILLEGAL_INSTRUCTION 0xC000001Du
#define EXCEPTION_INT_DIVIDE_BY_ZERO 0xC0000094u
#define STATUS_FATAL_APP_EXIT 0x40000015u
#define EXCEPTION_NONCONTINUABLE 0x1u
#define EXCEPTION_MAXIMUM_PARAMETERS 15

#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0
#define EXCEPTION_CONTINUE_EXECUTION (-1)

typedef struct _EXCEPTION_RECORD {
  DWORD ExceptionCode;
  DWORD ExceptionFlags;
  struct _EXCEPTION_RECORD* ExceptionRecord;
  PVOID ExceptionAddress;
  DWORD NumberParameters;
  ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
} EXCEPTION_RECORD, *PEXCEPTION_RECORD;

typedef struct _EXCEPTION_POINTERS {
  PEXCEPTION_RECORD ExceptionRecord;
  PVOID ContextRecord;  // the signal's ucontext_t
} EXCEPTION_POINTERS, *PEXCEPTION_POINTERS;

typedef LONG (*LPTOP_LEVEL_EXCEPTION_FILTER)(PEXCEPTION_POINTERS ExceptionInfo);

WINBASEAPI LPTOP_LEVEL_EXCEPTION_FILTER
SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER lpTopLevelExceptionFilter);

typedef enum _MINIDUMP_TYPE { MiniDumpNormal = 0 } MINIDUMP_TYPE;

typedef struct _MINIDUMP_EXCEPTION_INFORMATION {
  DWORD ThreadId;
  PEXCEPTION_POINTERS ExceptionPointers;
  BOOL ClientPointers;
} MINIDUMP_EXCEPTION_INFORMATION, *PMINIDUMP_EXCEPTION_INFORMATION;

// hProcess and ProcessId must name this process (the only one a dump can read
// here); FALSE with ERROR_INVALID_PARAMETER otherwise or for a bad file handle.
WINBASEAPI BOOL MiniDumpWriteDump(HANDLE hProcess, DWORD ProcessId, HANDLE hFile,
                                  MINIDUMP_TYPE DumpType,
                                  PMINIDUMP_EXCEPTION_INFORMATION ExceptionParam,
                                  PVOID UserStreamParam, PVOID CallbackParam);
