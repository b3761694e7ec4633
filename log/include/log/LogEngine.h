// The engine behind a log handle and its outputs.
//
// An engine owns up to one output of each kind, a minimum severity that gates
// every call site, an open count and a table of per-thread nesting stacks. It
// formats each record once per output, by that output's detail level (1 to 5).
//
// Thread-safety: thread-safe for Dispatch and EnterFunction/LeaveFunction, which
// every thread of the process calls at once; Initialize, AddFileOutput, Close and
// SetSeverityThreshold change the output list and are called by the log API under
// its table lock, never concurrently with a dispatch.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "log/Hashtable.h"
#include "log/Log.h"
#include "log/Vector.h"
#include "win32/thread_safety.h"

// Abstract base of the three outputs. Thread-safe: Write and Print may run on
// several threads at once.
class LogOutput {
 public:
  LogOutput(const WCHAR* name, uint32_t kind, uint32_t threshold)
      : name_(name), kind_(kind), threshold_(threshold) {}
  virtual ~LogOutput() = default;
  virtual uint64_t GetSize() { return 0; }
  // 0, or an error code; the output is unusable after a failed open.
  virtual DWORD Open() = 0;
  virtual void Close() = 0;
  // Writes one formatted line of `length` characters.
  virtual int Write(const WCHAR* line, int length, const LogRecord* record) = 0;
  // An output that drops every line: a record only it would take need not be built.
  virtual bool Discards() const { return false; }

  // Formats the record by the detail level and writes it.
  int Print(const LogRecord* record, const WCHAR* severityName, int nestingLevel,
            uint64_t recordId);

  const WCHAR* GetName() const { return name_; }
  uint32_t GetKind() const { return kind_; }
  uint32_t GetDetail() const { return detail_; }
  void SetDetail(uint32_t detail) { detail_ = detail; }
  uint32_t GetThreshold() const { return threshold_; }
  void SetThreshold(uint32_t threshold) { threshold_ = threshold; }

  // A line has room for this many characters including its terminator.
  static constexpr int kLineCapacity = 4096;

 private:
  const WCHAR* name_;
  uint32_t kind_;
  uint32_t detail_ = 0;
  uint32_t threshold_;
};

// Accepts every record and writes nothing.
class EventOutput : public LogOutput {
 public:
  EventOutput() : LogOutput(u"System_Output_Stub", LOG_OUTPUT_SYSTEM, 0) {}
  DWORD Open() override { return 0; }
  void Close() override {}
  int Write(const WCHAR*, int, const LogRecord*) override { return 0; }
  bool Discards() const override { return true; }
};

// Writes each line to the debugger (OutputDebugStringW).
class IDEOutput : public LogOutput {
 public:
  IDEOutput() : LogOutput(u"IDE_Output", LOG_OUTPUT_IDE, 4) {}
  DWORD Open() override { return 0; }
  void Close() override {}
  int Write(const WCHAR* line, int length, const LogRecord* record) override;
};

// Appends UTF-16LE lines ending in "\r\n" to "<directory><base name>.txt" (or the
// dated name), one line at a time under the cross-process mutex
// "QOLIB_WRITING_MUTEX", so every process logging into one directory shares the
// file. The first record of a new day reopens the file (a new one with the dated
// name).
class FileOutput : public LogOutput {
 public:
  FileOutput(bool truncate, bool datedName);
  ~FileOutput() override;
  uint64_t GetSize() override;
  DWORD Open() override;
  void Close() override;
  int Write(const WCHAR* line, int length, const LogRecord* record) override;

  // Base name and directory; the directory ends with a separator (added when missing).
  bool SetBaseName(const WCHAR* baseName) TV_EXCLUDES(lock_);
  void SetDirectory(const WCHAR* directory) TV_EXCLUDES(lock_);
  std::u16string GetDirectory() const TV_EXCLUDES(lock_);
  // The file name of the stored date; false when it does not fit MAX_PATH - 1.
  bool BuildFileName(WCHAR* buffer) const TV_EXCLUDES(lock_);

  static constexpr DWORD kMutexWaitMs = 25000;

 private:
  bool BuildFileNameLocked(WCHAR* buffer) const TV_REQUIRES(lock_);
  // Opens (or creates) the file and gives an empty file its byte-order mark.
  DWORD OpenFile(const WCHAR* name) TV_REQUIRES(lock_);
  bool LockMutex() TV_REQUIRES(lock_);
  void CloseLocked() TV_REQUIRES(lock_);

  // Against the other threads of the process; the cross-process mutex_ orders the
  // writes of every process into one file.
  mutable tv::Mutex lock_;
  HANDLE file_ TV_GUARDED_BY(lock_) = nullptr;
  HANDLE mutex_ TV_GUARDED_BY(lock_) = nullptr;
  WCHAR directory_[MAX_PATH] TV_GUARDED_BY(lock_) = {};
  WCHAR* baseName_ TV_GUARDED_BY(lock_) = nullptr;
  bool flushOnErrorOnly_ TV_GUARDED_BY(lock_) = true;
  int day_ TV_GUARDED_BY(lock_) = 0;  // 0: no date yet, so the first open always opens
  int year_ TV_GUARDED_BY(lock_) = 0;
  int month_ TV_GUARDED_BY(lock_) = 0;
  const bool truncate_;
  const bool datedName_;
};

class LogEngine {
 public:
  LogEngine();
  virtual ~LogEngine();
  LogEngine(const LogEngine&) = delete;
  LogEngine& operator=(const LogEngine&) = delete;

  int Initialize(LPCWSTR libraryName, LPCWSTR logDir, BOOL truncate, BOOL datedName,
                 DWORD sysDetail, DWORD fileDetail, DWORD ideDetail);
  bool AddFileOutput(DWORD fileDetail, LPCWSTR libraryName, LPCWSTR logDir);
  void Close();
  int Dispatch(LogRecord* record);
  void EnterFunction(DWORD threadId, uint32_t value);
  // Removes the last level that EnterFunction pushed for the thread; item 0 stays.
  void LeaveFunction(DWORD threadId);
  void SetSeverityThreshold(DWORD kind, DWORD value);

  bool HasOutputs() const { return outputs_.GetSize() > 0; }
  bool HasEnabledOutput() const;
  // Some enabled output that keeps its lines takes records of this severity.
  bool KeepsRecordsAt(uint32_t severity) const;
  uint32_t GetMinSeverity() const { return minSeverity_; }
  int32_t GetOpenCount() const { return openCount_; }
  void SetOpenCount(int32_t count) { openCount_ = count; }
  int32_t GetOutputCount() const { return outputs_.GetSize(); }
  LogOutput* GetOutput(int32_t index) const { return outputs_.GetAt(index); }
  LogOutput* FindOutput(uint32_t kind) const;
  // Unique for the life of the process; tells a re-created engine from the old one.
  uint64_t GetSerial() const { return serial_; }
  // Number of items on the thread's nesting stack (0 when it has none).
  int32_t GetStackSize(DWORD threadId) const;
  uint32_t GetThreadCount() const;

  // Nesting level and record id of a record of the thread, creating its stack
  // when it has none (Dispatch's step).
  void Identify(DWORD threadId, int* nestingLevel, uint64_t* recordId);

 private:
  // A thread's nesting stack: item 0 is when the engine first saw the thread,
  // then one item per open tracer.
  struct ThreadStack {
    UVector levels{16, 0.5f};
    uint64_t owner = 0;  // serial of the thread incarnation it belongs to; 0 unknown
  };
  // The thread's stack, created when asked; *fresh tells a stack that has just
  // been created or restarted for this thread.
  ThreadStack* StackOfLocked(DWORD threadId, bool create, bool* fresh = nullptr)
      TV_REQUIRES(threadsLock_);
  void WriteChannelsRecord(const WCHAR* format, const char* function, INT line);

  mutable tv::Mutex threadsLock_;  // guards threads_ and every stack in it
  THashtable<ThreadStack> threads_ TV_GUARDED_BY(threadsLock_);
  TVector<LogOutput> outputs_;
  uint32_t minSeverity_ = LOG_SEVERITY_MANDATORY;
  int32_t openCount_ = 0;
  uint64_t serial_;
  bool truncate_ = false;  // how Initialize wants the file output created and named
  bool datedName_ = false;
};

// Seconds since 1970 of the layer's clock, as the CRT's _time32 gives them.
uint32_t LogTime32();
