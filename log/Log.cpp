#include "log/Log.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "log/LogEngine.h"
#include "win32/fork.h"
#include "win32/thread_safety.h"

namespace {

const WCHAR kNoMessage[] = u"Can't prepare error message";
const char kNoTime[] = "error_data error_time";

// Handle 0 (the default engine) lives under the key -1.
uint32_t KeyOf(DWORD logHandle) {
  return logHandle == 0 ? 0xFFFFFFFFu : logHandle;
}

// Every thread logs through the same table and engines. Lookups, gates and
// dispatches share the lock; opening, closing and registering take it alone, so
// an engine is never deleted under a thread that is writing through it. A thread
// waiting to take it alone holds back new sharers, so busy logging threads
// cannot keep LogOpen or LogClose out for ever.
class TableLockType {
 public:
  void lock_shared() {
    tv::MutexLock guard(mutex_);
    while (writer_ || waitingWriters_ != 0) changed_.wait(guard.Native());
    ++readers_;
  }
  void unlock_shared() {
    tv::MutexLock guard(mutex_);
    if (--readers_ == 0) changed_.notify_all();
  }
  void lock() {
    tv::MutexLock guard(mutex_);
    ++waitingWriters_;
    while (writer_ || readers_ != 0) changed_.wait(guard.Native());
    --waitingWriters_;
    writer_ = true;
  }
  void unlock() {
    tv::MutexLock guard(mutex_);
    writer_ = false;
    changed_.notify_all();
  }

 private:
  tv::Mutex mutex_;
  std::condition_variable changed_;
  int readers_ TV_GUARDED_BY(mutex_) = 0;
  int waitingWriters_ TV_GUARDED_BY(mutex_) = 0;
  bool writer_ TV_GUARDED_BY(mutex_) = false;
};

// Never destroyed (threads may still log while the process exits), and not on
// the heap, so unloading the library leaves nothing behind.
TableLockType& TableLock();

// Across a fork the table is held alone, so no thread is inside an engine (its
// file, its outputs' locks) at the fork; the child, whose one thread is the only
// one left, makes the lock anew, with no sharers or waiters of its parent's.
void TakeTableForFork() TV_NO_THREAD_SAFETY_ANALYSIS {
  TableLock().lock();
}
void ReleaseTableAfterFork() TV_NO_THREAD_SAFETY_ANALYSIS {
  TableLock().unlock();
}
void RemakeTableInForkChild() {
  new (&TableLock()) TableLockType;
}

TableLockType& TableLock() {
  alignas(TableLockType) static unsigned char storage[sizeof(TableLockType)];
  static TableLockType* lock = [] {
    auto* made = new (storage) TableLockType;
    tv::win32::RegisterForkHandlers(TakeTableForFork, ReleaseTableAfterFork,
                                    RemakeTableInForkChild);
    return made;
  }();
  return *lock;
}

// Plain globals, never destroyed: a thread that ends after the table was freed
// at exit still finds a consistent (empty) state.
THashtable<LogEngine>* g_table = nullptr;
bool g_tableReleased = false;

// Frees the table's nodes and buckets at process exit (or library unload); the
// engines themselves belong to whoever opened them.
struct EngineTableRelease {
  ~EngineTableRelease() {
    std::unique_lock<TableLockType> guard(TableLock());
    delete g_table;
    g_table = nullptr;
    g_tableReleased = true;
  }
};

// Call with TableLock held (either way); creates the table on first use.
THashtable<LogEngine>* TableLocked(bool create) {
  if (!g_table && create && !g_tableReleased) {
    // Constructed here, on first use, so it is destroyed after the objects that
    // opened engines during static initialisation have closed them.
    static EngineTableRelease release;
    g_table = new (std::nothrow) THashtable<LogEngine>(151, 0.75f);
  }
  return g_table;
}

LogEngine* FindLocked(DWORD logHandle) {
  THashtable<LogEngine>* table = TableLocked(false);
  return table ? table->Get(KeyOf(logHandle)) : nullptr;
}

int CloseLocked(DWORD logHandle) {
  LogEngine* engine = FindLocked(logHandle);
  if (!engine) return 0;
  if (engine->GetOpenCount() > 0) {
    engine->SetOpenCount(engine->GetOpenCount() - 1);
    return 0;
  }
  engine->Close();
  TableLocked(false)->Remove(KeyOf(logHandle));
  delete engine;
  return 0;
}

}  // namespace

THashtable<LogEngine>* LogGetEngineTable() {
  {
    std::shared_lock<TableLockType> guard(TableLock());
    if (THashtable<LogEngine>* table = TableLocked(false)) return table;
  }
  std::unique_lock<TableLockType> guard(TableLock());
  return TableLocked(true);
}

LogEngine* LogFindEngine(DWORD logHandle) {
  std::shared_lock<TableLockType> guard(TableLock());
  return FindLocked(logHandle);
}

int LogCreateEngine(DWORD logHandle) {
  if (logHandle == 0 || logHandle >= LOG_HANDLE_LIMIT) return -1;
  std::unique_lock<TableLockType> guard(TableLock());
  THashtable<LogEngine>* table = TableLocked(true);
  if (!table) return -1;
  if (table->Get(logHandle)) return 0;
  auto* engine = new (std::nothrow) LogEngine;
  if (!engine) return -1;
  if (!table->Put(logHandle, engine)) {
    delete engine;
    return -1;
  }
  return 0;
}

int LogOpen(DWORD logHandle, LPCWSTR libraryName, LPCWSTR logDir, BOOL truncate, BOOL datedName,
            DWORD sysDetail, DWORD fileDetail, DWORD ideDetail) {
  std::unique_lock<TableLockType> guard(TableLock());
  LogEngine* engine = FindLocked(logHandle);
  if (engine && engine->HasOutputs()) {
    engine->SetOpenCount(engine->GetOpenCount() + 1);
    return 0;
  }
  if (!engine) {
    if (logHandle != 0) return -1;
    THashtable<LogEngine>* table = TableLocked(true);
    if (!table) return -1;
    engine = new (std::nothrow) LogEngine;
    if (!engine) return -1;
    if (!table->Put(KeyOf(0), engine)) {
      delete engine;
      return -1;
    }
  }
  if (engine->Initialize(libraryName, logDir, truncate, datedName, sysDetail, fileDetail,
                         ideDetail) != 0) {
    CloseLocked(logHandle);
    return -1;
  }
  return 0;
}

int LogClose(DWORD logHandle) {
  std::unique_lock<TableLockType> guard(TableLock());
  return CloseLocked(logHandle);
}

int LogSetSeverityThreshold(DWORD logHandle, DWORD kind, DWORD value) {
  std::unique_lock<TableLockType> guard(TableLock());
  LogEngine* engine = FindLocked(logHandle);
  if (!engine || !engine->HasOutputs()) return -1;
  engine->SetSeverityThreshold(kind, value);
  return 0;
}

bool LogIsEnabled(DWORD logHandle, DWORD severity, HMODULE) {
  std::shared_lock<TableLockType> guard(TableLock());
  LogEngine* engine = FindLocked(logHandle);
  return engine && engine->HasOutputs() && severity >= engine->GetMinSeverity();
}

namespace {

// The gate of a record about to be built: false when the gate is shut, or when
// only outputs that drop their lines would take it. Such a record still counts on
// its thread's nesting stack, as its dispatch would have (the stack's first
// record and its time are what later record ids and levels come from).
bool LogBuildsRecord(DWORD logHandle, DWORD severity) {
  std::shared_lock<TableLockType> guard(TableLock());
  LogEngine* engine = FindLocked(logHandle);
  if (!engine || !engine->HasOutputs() || severity < engine->GetMinSeverity()) return false;
  if (engine->KeepsRecordsAt(severity)) return true;
  if (engine->HasEnabledOutput()) {
    int nestingLevel;
    uint64_t recordId;
    engine->Identify(GetCurrentThreadId(), &nestingLevel, &recordId);
  }
  return false;
}

}  // namespace

int LogWrite(DWORD logHandle, LogRecord* record) {
  if (!record) return -1;
  std::shared_lock<TableLockType> guard(TableLock());
  LogEngine* engine = FindLocked(logHandle);
  if (!engine || !engine->HasEnabledOutput()) return -1;
  return engine->Dispatch(record);
}

// ---- text helpers ----

WCHAR* LogFormatMessageV(LPCWSTR format, va_list args) {
  constexpr size_t kCapacity = 512;
  auto* text = static_cast<WCHAR*>(std::malloc(kCapacity * sizeof(WCHAR)));
  if (!text) return const_cast<WCHAR*>(kNoMessage);
  // A longer message comes back cut and unterminated: the last character ends it.
  _vsnwprintf(text, kCapacity, format ? format : u"", args);
  text[kCapacity - 1] = 0;
  return text;
}

WCHAR* LogFormatMessage(LPCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  WCHAR* text = LogFormatMessageV(format, args);
  va_end(args);
  return text;
}

char* LogMakeTimeStringFrom(const SYSTEMTIME& t, LogRecord* record) {
  constexpr size_t kCapacity = 32;
  auto* text = static_cast<char*>(std::malloc(kCapacity));
  if (!text) return const_cast<char*>(kNoTime);
  if (record) {
    record->day = t.wDay;
    record->month = t.wMonth;
    record->year = t.wYear;
  }
  _snprintf(text, kCapacity, "%02d.%02d.%d %02d:%02d:%02d.%hu", t.wDay, t.wMonth, t.wYear, t.wHour,
            t.wMinute, t.wSecond, t.wMilliseconds);
  text[kCapacity - 1] = 0;
  return text;
}

char* LogMakeTimeString(LogRecord* record) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return LogMakeTimeStringFrom(now, record);
}

void LogReleaseMessage(const WCHAR* message) {
  if (message && message != kNoMessage) std::free(const_cast<WCHAR*>(message));
}

void LogReleaseTimeString(const char* timeText) {
  if (timeText && timeText != kNoTime) std::free(const_cast<char*>(timeText));
}

void LogMessageAt(DWORD logHandle, HMODULE hModule, const char* moduleName, const char* libraryName,
                  LPCWSTR sourceFile, const char* function, INT line, uint32_t severity, INT code,
                  LPCWSTR format, ...) {
  if (!LogBuildsRecord(logHandle, severity)) return;
  LogRecord record;
  record.processId = GetCurrentProcessId();
  record.threadId = GetCurrentThreadId();
  char* timeText = LogMakeTimeString(&record);
  record.timeText = timeText;
  record.moduleName = moduleName;
  record.hModule = hModule;
  record.libraryName = libraryName;
  record.sourceFile = sourceFile;
  record.function = function;
  record.line = line;
  record.severity = severity;
  record.code = code;
  va_list args;
  va_start(args, format);
  WCHAR* message = LogFormatMessageV(format, args);
  va_end(args);
  record.message = message;
  LogWrite(logHandle, &record);
  LogReleaseMessage(message);
  LogReleaseTimeString(timeText);
}

// ---- LogFunctionTracer ----

LogFunctionTracer::LogFunctionTracer(INT line, LPCWSTR sourceFile, const char* function,
                                     LogModuleNameAccessor moduleName,
                                     LogModuleHandleAccessor moduleHandle,
                                     LogLibraryNameAccessor libraryName,
                                     LogHandleAccessor logHandle)
    : line_(line),
      sourceFile_(sourceFile),
      function_(function),
      moduleName_(moduleName),
      moduleHandle_(moduleHandle),
      libraryName_(libraryName),
      logHandle_(logHandle) {
  DWORD handle = logHandle_ ? logHandle_() : 0;
  {
    std::shared_lock<TableLockType> guard(TableLock());
    LogEngine* engine = FindLocked(handle);
    if (engine && engine->HasOutputs()) {
      engine->EnterFunction(GetCurrentThreadId(), value_);
      pushedOn_ = engine->GetSerial();
    }
  }
  WriteRecord(u"Enter");
}

LogFunctionTracer::~LogFunctionTracer() {
  WriteRecord(u"Leave");
  if (pushedOn_) {
    std::shared_lock<TableLockType> guard(TableLock());
    LogEngine* engine = FindLocked(logHandle_ ? logHandle_() : 0);
    // Only the engine this tracer pushed on, and only while it still holds the
    // level: an engine closed and reopened meanwhile started its stacks afresh.
    if (engine && engine->GetSerial() == pushedOn_) engine->LeaveFunction(GetCurrentThreadId());
  }
}

void LogFunctionTracer::WriteRecord(const WCHAR* message) {
  DWORD handle = logHandle_ ? logHandle_() : 0;
  HMODULE module = moduleHandle_ ? moduleHandle_() : nullptr;
  if (!LogBuildsRecord(handle, LOG_SEVERITY_TRACE)) return;
  LogRecord record;
  record.processId = GetCurrentProcessId();
  record.threadId = GetCurrentThreadId();
  char* timeText = LogMakeTimeString(&record);
  record.timeText = timeText;
  record.moduleName = moduleName_ ? moduleName_() : nullptr;
  record.hModule = module;
  record.libraryName = libraryName_ ? libraryName_() : nullptr;
  record.sourceFile = sourceFile_;
  record.function = function_;
  record.line = line_;
  record.severity = LOG_SEVERITY_TRACE;
  record.code = 0;
  record.message = message;
  LogWrite(handle, &record);
  LogReleaseTimeString(timeText);
}
