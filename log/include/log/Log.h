// The flat log interface: log handles, records, severities, the open, close,
// gate and write calls, the two text helpers every call site uses, and the
// function tracer that writes "Enter" and "Leave".
//
// Every deliverable that links this library has its own engine table (the
// library is linked statically with hidden visibility), so a process may hold
// several engines, all appending to the same "NUVGRB3.txt" under one
// cross-process mutex.
//
// Thread-safety: every function here is thread-safe. A LogFunctionTracer is
// thread-bound (it lives on the stack of the function that declares it).
#pragma once

#include <windows.h>

#include <cstdarg>
#include <cstdint>

class LogEngine;
template <class T>
class THashtable;

// The SDK's own engine: the four characters TVEX read as a big-endian constant.
#define NUVGRB_LOG_HANDLE 0x54564558u

// Handles from this value up cannot be registered.
#define LOG_HANDLE_LIMIT 0x80808080u

enum LogSeverity : uint32_t {
  LOG_SEVERITY_DEBUG = 0,
  LOG_SEVERITY_TRACE = 1,
  LOG_SEVERITY_NOTICE = 2,
  LOG_SEVERITY_WARNING = 3,
  LOG_SEVERITY_ERROR = 4,
  LOG_SEVERITY_MANDATORY = 5,
  // Only the engine's own "Open the log channels" / "Close the log channels".
  LOG_SEVERITY_CHANNELS = 6,
};

enum LogOutputKind : uint32_t {
  LOG_OUTPUT_SYSTEM = 1,
  LOG_OUTPUT_FILE = 2,
  LOG_OUTPUT_IDE = 3,
};

// One record, built by the caller on its stack. The record owns nothing: the
// time text and message come from LogMakeTimeString / LogFormatMessage and are
// given back with LogReleaseTimeString / LogReleaseMessage after LogWrite.
struct LogRecord {
  DWORD processId = 0;
  DWORD threadId = 0;
  const char* timeText = nullptr;
  const char* moduleName = nullptr;
  HMODULE hModule = nullptr;
  const char* libraryName = nullptr;
  const WCHAR* sourceFile = nullptr;
  const char* function = nullptr;
  INT line = 0;
  uint32_t severity = LOG_SEVERITY_MANDATORY;
  INT code = -1;
  const WCHAR* message = nullptr;
  INT day = -1;
  INT month = -1;
  INT year = -1;
};

// The deliverable's engine table, created on first use (151 buckets).
THashtable<LogEngine>* LogGetEngineTable();
// The engine under the handle (0 is looked up as -1), or nullptr. The pointer
// stays valid until the LogClose that deletes the engine.
LogEngine* LogFindEngine(DWORD logHandle);
// 0 when an engine is (or already was) registered under the handle; -1 for 0,
// for handles of LOG_HANDLE_LIMIT and above, and when allocation fails.
int LogCreateEngine(DWORD logHandle);
// Opens the handle's engine (handle 0 creates the default engine) with the three
// outputs' detail levels (0 off, 1 to 5 the line layout). A further open of an
// engine that has outputs only counts; each open needs one LogClose.
int LogOpen(DWORD logHandle, LPCWSTR libraryName, LPCWSTR logDir, BOOL truncate, BOOL datedName,
            DWORD sysDetail, DWORD fileDetail, DWORD ideDetail);
int LogClose(DWORD logHandle);
// Sets the threshold of the outputs of one kind (values of 5 and above act as 4)
// and recomputes the engine's minimum severity; -1 when the handle has no engine
// with an output.
int LogSetSeverityThreshold(DWORD logHandle, DWORD kind, DWORD value);
// The gate every call site asks before building a record. hModule does not
// change the answer.
bool LogIsEnabled(DWORD logHandle, DWORD severity, HMODULE hModule);
// 0 when the record went to the engine; -1 when the handle has no engine or none
// of its outputs is switched on. May rewrite null strings of the record.
int LogWrite(DWORD logHandle, LogRecord* record);

// A new message of at most 511 characters, or the constant
// "Can't prepare error message" when memory runs out.
WCHAR* LogFormatMessage(LPCWSTR format, ...);
WCHAR* LogFormatMessageV(LPCWSTR format, va_list args);
// A new time text "dd.mm.yyyy hh:mm:ss.ms" of the local time, whose date is also
// stored in the record; the constant "error_data error_time" when it cannot be made.
char* LogMakeTimeString(LogRecord* record);
// Formats an already read local time; the part of LogMakeTimeString after reading the clock.
char* LogMakeTimeStringFrom(const SYSTEMTIME& localTime, LogRecord* record);
// Release what the two helpers allocated; their fallback constants are left alone.
void LogReleaseMessage(const WCHAR* message);
void LogReleaseTimeString(const char* timeText);

using LogModuleNameAccessor = const char* (*)();
using LogModuleHandleAccessor = HMODULE (*)();
using LogLibraryNameAccessor = const char* (*)();
using LogHandleAccessor = DWORD (*)();

// Declared first in every traced function: "Enter" at construction, "Leave" at
// every exit, both at TRACE; counts the nesting level of the calling thread in
// the handle's engine. The source file and function name are kept by pointer
// (literals at every call site), so a tracer whose records are off allocates
// nothing. Thread-bound.
class LogFunctionTracer {
 public:
  LogFunctionTracer(INT line, LPCWSTR sourceFile, const char* function,
                    LogModuleNameAccessor moduleName, LogModuleHandleAccessor moduleHandle,
                    LogLibraryNameAccessor libraryName, LogHandleAccessor logHandle);
  ~LogFunctionTracer();
  LogFunctionTracer(const LogFunctionTracer&) = delete;
  LogFunctionTracer& operator=(const LogFunctionTracer&) = delete;

 private:
  void WriteRecord(const WCHAR* message);

  uint32_t value_ = 0;
  INT line_;
  LPCWSTR sourceFile_ = nullptr;
  const char* function_ = nullptr;
  LogModuleNameAccessor moduleName_;
  LogModuleHandleAccessor moduleHandle_;
  LogLibraryNameAccessor libraryName_;
  LogHandleAccessor logHandle_;
  // The engine whose nesting stack the constructor pushed on (0: none), so the
  // destructor pops only what this tracer pushed.
  uint64_t pushedOn_ = 0;
};

// The logging step of every call site: builds and writes one record only when the
// gate is open. Fills the record from the caller's accessors and source position.
void LogMessageAt(DWORD logHandle, HMODULE hModule, const char* moduleName, const char* libraryName,
                  LPCWSTR sourceFile, const char* function, INT line, uint32_t severity, INT code,
                  LPCWSTR format, ...);

#define TV_LOG_WIDEN2(x) u##x
#define TV_LOG_WIDEN(x) TV_LOG_WIDEN2(x)
#define TV_LOG_SOURCE_FILE TV_LOG_WIDEN(__FILE__)

// In a source file that defines the four accessors GetLogHandle,
// GetLogModuleHandle, GetLogModuleName and GetLogLibraryName:
//   LOG_FUNCTION();                       // tracer named after the function
//   LOG_MESSAGE(LOG_SEVERITY_ERROR, 5, u"hNUVGRB is NULL");
#define LOG_FUNCTION_NAMED(name)                                                             \
  LogFunctionTracer logFunctionTracer_(__LINE__, TV_LOG_SOURCE_FILE, name, GetLogModuleName, \
                                       GetLogModuleHandle, GetLogLibraryName, GetLogHandle)
#define LOG_FUNCTION() LOG_FUNCTION_NAMED(__func__)
#define LOG_MESSAGE(severity, code, ...)                                                          \
  do {                                                                                            \
    if (LogIsEnabled(GetLogHandle(), (severity), GetLogModuleHandle()))                           \
      LogMessageAt(GetLogHandle(), GetLogModuleHandle(), GetLogModuleName(), GetLogLibraryName(), \
                   TV_LOG_SOURCE_FILE, __func__, __LINE__, (severity), (code), __VA_ARGS__);      \
  } while (0)
// A record that a helper writes on behalf of the export calling it names that
// export (`function`), as the export's own records do. A helper shared by several
// exports takes their name and is compiled with LOG_MESSAGE made this form of it
// (push_macro / pop_macro around it), so the argument checks it runs name it too.
#define LOG_MESSAGE_AS(function, severity, code, ...)                                             \
  do {                                                                                            \
    if (LogIsEnabled(GetLogHandle(), (severity), GetLogModuleHandle()))                           \
      LogMessageAt(GetLogHandle(), GetLogModuleHandle(), GetLogModuleName(), GetLogLibraryName(), \
                   TV_LOG_SOURCE_FILE, (function), __LINE__, (severity), (code), __VA_ARGS__);    \
  } while (0)
