/*
 * Turns log records into text lines and hands them to the outputs an engine owns. Dispatch fills
 * in null strings, shortens the source path, takes the nesting level and record id from the
 * thread's stack, and calls Print on each output that is switched on and whose threshold admits
 * the severity. Print lays the line out by detail level and passes it to the output's Write. The
 * stacks are guarded by threadsLock_, but the output list has no lock here, so Initialize, Close
 * and SetSeverityThreshold must not overlap a Dispatch.
 */
#include "log/LogEngine.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

std::atomic<uint64_t> g_nextSerial{1};

// Source path of the engine's own records, shortened by Dispatch like any other.
const WCHAR* const kEngineSource = TV_LOG_SOURCE_FILE;

bool IsSeparator(WCHAR c) {
  return c == u'\\' || c == u'/';
}

// Keeps the last directory and the file name of a path: c:\build\src\LogEngine
// gives src\LogEngine; a path with one separator or none is kept whole.
void ShortenSourcePath(const WCHAR* path, WCHAR* out, size_t capacity) {
  // Copies at most capacity - 1 characters and terminates the result, so a longer path loses its
  // end before the search for separators starts.
  lstrcpynW(out, path, static_cast<int>(capacity));
  size_t len = wcslen(out);
  size_t last = len;
  for (size_t i = len; i-- > 0;)
    if (IsSeparator(out[i])) {
      last = i;
      break;
    }
  if (last == len) return;
  for (size_t i = last; i-- > 0;)
    if (IsSeparator(out[i])) {
      // For c:\build\src\LogEngine, len is 22, last is 12 and i is 8, so the 14 characters from
      // index 9 move to the front: the 13 of src\LogEngine and the terminator. Source and target
      // overlap, which rules out memcpy.
      std::memmove(out, out + i + 1, (len - i) * sizeof(WCHAR));
      return;
    }
}

const WCHAR* SeverityName(uint32_t severity) {
  // Indexed by severity, so the order must follow LogSeverity. The channels severity, 6, prints as
  // MANDATORY just as 5 does.
  static const WCHAR* const kNames[] = {u"DEBUG", u"TRACE",     u"NOTICE",   u"WARNING",
                                        u"ERROR", u"MANDATORY", u"MANDATORY"};
  return severity < 7 ? kNames[severity] : u"bad severity";
}

// Thread ids are reused once a thread has ended; each thread incarnation gets
// its own serial, so a stack that a dead thread left under the same id is told
// apart and started afresh instead of lending its levels to the newcomer. The
// serial is a plain thread_local: nothing runs at thread exit, so the library
// can still be unloaded.
std::atomic<uint64_t> g_nextThreadSerial{1};
thread_local uint64_t t_threadSerial = 0;

uint64_t CurrentThreadSerial() {
  // Zero marks a thread that has no serial yet. The counter starts at 1, so a real serial also
  // differs from the owner value 0 that means unknown.
  if (t_threadSerial == 0) t_threadSerial = g_nextThreadSerial.fetch_add(1);
  return t_threadSerial;
}

}  // namespace

uint32_t LogTime32() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr uint64_t kEpochDelta = 116444736000000000ull;  // 1601 to 1970 in 100 ns
  // FILETIME counts 100 ns ticks: 25,000,000 ticks past the 1970 mark give 2, the fraction being
  // dropped.
  return static_cast<uint32_t>((ticks - kEpochDelta) / 10000000ull);
}

// ---- LogOutput ----

int LogOutput::Print(const LogRecord* r, const WCHAR* sev, int nestingLevel, uint64_t recordId) {
  // 4096 characters take 8192 bytes, kept on the heap so that logging does not need that much of
  // the calling thread's stack.
  WCHAR* line = static_cast<WCHAR*>(std::malloc(kLineCapacity * sizeof(WCHAR)));
  if (!line) return -1;
  int messageLength = static_cast<int>(wcslen(r->message));
  int n = 0;
  // In these wide formats %s takes WCHAR text and %hs takes char text; each specifier must match
  // the type of its record field. ML is the length of the whole message, even if the line is cut
  // later.
  switch (detail_) {
    case 1:
      n = _snwprintf(line, kLineCapacity, u"%s: %d; %s", sev, r->code, r->message);
      break;
    case 2:
      n = _snwprintf(line, kLineCapacity, u"SV=%s; CD=%d; MSG=%s", sev, r->code, r->message);
      break;
    case 3:
      n = _snwprintf(line, kLineCapacity, u"F=%s,%hs,%d; SV=%s; CD=%d; MSG=%s", r->sourceFile,
                     r->function, r->line, sev, r->code, r->message);
      break;
    case 4:
      n = _snwprintf(line, kLineCapacity,
                     u"{%I64X}; ML=%d; PT=%d:%d; TM=%hs; F=%s,%hs,%d; SV=%s; CD=%d; MSG=%s",
                     recordId, messageLength, r->processId, r->threadId, r->timeText, r->sourceFile,
                     r->function, r->line, sev, r->code, r->message);
      break;
    case 5:
      n = _snwprintf(line, kLineCapacity,
                     u"{%I64X}; ML=%d; PT=%d:%d; NL=%d; TM=%hs; MN=%hs,%hs; F=%s,%hs,%d; SV=%s; "
                     u"CD=%d; MSG=%s",
                     recordId, messageLength, r->processId, r->threadId, nestingLevel, r->timeText,
                     r->moduleName, r->libraryName, r->sourceFile, r->function, r->line, sev,
                     r->code, r->message);
      break;
    default:
      // Level 0 or a level above 5 gives an empty line, which is still passed to Write.
      n = 0;
      break;
  }
  // A line cut at the capacity comes back as -1 (or as the full capacity,
  // unterminated): the line is what fits, not a length of -1.
  if (n < 0 || n > kLineCapacity - 1) n = kLineCapacity - 1;
  // n is at most 4095 here, the last index of the buffer, so the terminator fits even after a cut.
  line[n] = 0;
  int result = Write(line, n, r);
  std::free(line);
  return result;
}

int IDEOutput::Write(const WCHAR* line, int length, const LogRecord*) {
  // The record and its line break in one call: the debugger output of several
  // programs is one stream, where two calls may have another program's record
  // between them.
  std::u16string text(line, size_t(length < 0 ? 0 : length));
  text += u'\n';
  OutputDebugStringW(text.c_str());
  return 0;
}

// ---- LogEngine ----

LogEngine::LogEngine() : threads_(151, 0.75f), serial_(g_nextSerial.fetch_add(1)) {}

LogEngine::~LogEngine() {
  // Harmless after an earlier Close: with no outputs left, no second closing record is written and
  // nothing is deleted twice.
  Close();
}

LogOutput* LogEngine::FindOutput(uint32_t kind) const {
  for (int32_t i = 0; i < outputs_.GetSize(); ++i)
    if (outputs_.GetAt(i)->GetKind() == kind) return outputs_.GetAt(i);
  return nullptr;
}

bool LogEngine::HasEnabledOutput() const {
  for (int32_t i = 0; i < outputs_.GetSize(); ++i)
    if (outputs_.GetAt(i)->GetDetail() != 0) return true;
  return false;
}

bool LogEngine::KeepsRecordsAt(uint32_t severity) const {
  for (int32_t i = 0; i < outputs_.GetSize(); ++i) {
    const LogOutput* out = outputs_.GetAt(i);
    // An output takes its threshold and everything above it: at 4 it takes ERROR but not WARNING.
    // One that discards its lines does not count, so a record for it alone can be skipped.
    if (out->GetDetail() != 0 && out->GetThreshold() <= severity && !out->Discards()) return true;
  }
  return false;
}

// A detail level of 0 leaves an output that already exists as it is. The result is 0 once the
// engine has at least one output, even if another one could not be created.
int LogEngine::Initialize(LPCWSTR libraryName, LPCWSTR logDir, BOOL truncate, BOOL datedName,
                          DWORD sysDetail, DWORD fileDetail, DWORD ideDetail) {
  if (sysDetail) {
    LogOutput* out = FindOutput(LOG_OUTPUT_SYSTEM);
    if (!out) {
      out = new (std::nothrow) EventOutput;
      if (out && !outputs_.Add(out)) {
        delete out;
        out = nullptr;
      }
    }
    if (out) out->SetDetail(sysDetail);
  }
  if (fileDetail) {
    // AddFileOutput reads these two members rather than taking parameters, so they must be set
    // before the call.
    truncate_ = truncate != FALSE;
    datedName_ = datedName != FALSE;
    AddFileOutput(fileDetail, libraryName, logDir);
  }
  if (ideDetail) {
    LogOutput* out = FindOutput(LOG_OUTPUT_IDE);
    if (!out) {
      out = new (std::nothrow) IDEOutput;
      if (out && !outputs_.Add(out)) {
        delete out;
        out = nullptr;
      }
    }
    if (out) out->SetDetail(ideDetail);
  }
  if (!HasOutputs()) return -1;
  WriteChannelsRecord(u"   >>>>>>>>>>>>>>>>> Open the log channels: %s for: %s",
                      "LogEngine::Initialize", 107);
  return 0;
}

bool LogEngine::AddFileOutput(DWORD fileDetail, LPCWSTR libraryName, LPCWSTR logDir) {
  // An engine holds one file output at most. If it exists, it just gets the new detail level; the
  // name and directory arguments are ignored.
  if (LogOutput* out = FindOutput(LOG_OUTPUT_FILE)) {
    out->SetDetail(fileDetail);
    return true;
  }
  auto* out = new (std::nothrow) FileOutput(truncate_, datedName_);
  if (!out) return false;
  if (!out->SetBaseName(libraryName)) {
    delete out;
    return false;
  }
  WCHAR directory[MAX_PATH] = {};
  DWORD n = 0;
  if (logDir && *logDir) n = SearchPathW(nullptr, logDir, nullptr, MAX_PATH, directory, nullptr);
  // Zero means no directory was given or found; MAX_PATH or more is the size the buffer would have
  // needed, not a copied length. Both fall back to the current directory.
  if (n == 0 || n >= MAX_PATH) {
    n = GetCurrentDirectoryW(MAX_PATH, directory);
    if (n == 0 || n >= MAX_PATH) directory[0] = 0;
  }
  out->SetDirectory(directory);
  if (out->Open() != 0) {
    delete out;
    return false;
  }
  if (!outputs_.Add(out)) {
    delete out;
    return false;
  }
  // A new output starts at detail 0, so it stays off until it is open and in the list.
  out->SetDetail(fileDetail);
  return true;
}

void LogEngine::WriteChannelsRecord(const WCHAR* format, const char* function, INT line) {
  WCHAR names[256] = {};
  for (int32_t i = 0; i < outputs_.GetSize(); ++i) {
    if (i) wcsncat(names, u", ", 255 - wcslen(names));
    // The count of wcsncat leaves out the terminator, hence 255 and not 256. After
    // "System_Output_Stub" (18 characters) 237 remain, and names that do not fit are cut.
    wcsncat(names, outputs_.GetAt(i)->GetName(), 255 - wcslen(names));
  }
  LogRecord record;
  record.processId = GetCurrentProcessId();
  record.threadId = GetCurrentThreadId();
  char* timeText = LogMakeTimeString(&record);
  record.timeText = timeText;
  record.moduleName = "LogEngine";
  record.hModule = nullptr;
  record.libraryName = "( )";
  record.sourceFile = kEngineSource;
  record.function = function;
  record.line = line;
  // Lies above every LogSeverity a threshold is normally set to, so the record reaches the outputs
  // that are switched on whatever their usual threshold.
  record.severity = LOG_SEVERITY_CHANNELS;
  record.code = 0;
  WCHAR* message = LogFormatMessage(format, names, GetCommandLineW());
  record.message = message;
  Dispatch(&record);
  LogReleaseMessage(message);
  LogReleaseTimeString(timeText);
}

void LogEngine::Close() {
  // Must come before the outputs are deleted. Dispatching this record may also create a stack for
  // the calling thread, which the cleanup below then frees.
  if (HasOutputs())
    WriteChannelsRecord(u"   <<<<<<<<<<<<<<<<< Close the log channels: %s for: %s",
                        "LogEngine::Close", 49);
  for (int32_t i = 0; i < outputs_.GetSize(); ++i) {
    LogOutput* out = outputs_.GetAt(i);
    out->Close();
    delete out;
  }
  outputs_.RemoveAll();
  tv::MutexLock guard(threadsLock_);
  // The table does not own its values, so the stacks are deleted before RemoveAll drops the
  // pointers to them.
  threads_.ForEach([](uint32_t, ThreadStack* stack) { delete stack; });
  threads_.RemoveAll();
}

LogEngine::ThreadStack* LogEngine::StackOfLocked(DWORD threadId, bool create, bool* fresh) {
  // A serial can be read for the calling thread alone. A stack asked for under another thread's id
  // is therefore taken as it is, without the check for a reused id.
  bool own = threadId == GetCurrentThreadId();
  ThreadStack* stack = threads_.Get(threadId);
  if (stack && own && stack->owner != CurrentThreadSerial()) {
    // Left behind by an ended thread that had this id.
    stack->levels.RemoveAll();
    stack->levels.Add(LogTime32());
    stack->owner = CurrentThreadSerial();
    if (fresh) *fresh = true;
    return stack;
  }
  if (stack || !create) return stack;
  stack = new (std::nothrow) ThreadStack;
  if (!stack) return nullptr;
  // With owner 0, the stack is restarted when the thread itself first asks for it, because its own
  // serial is not 0.
  stack->owner = own ? CurrentThreadSerial() : 0;
  // Item 0 goes in before the table gets the stack, so no stack is reachable without its start
  // time. If either step fails, the stack is freed and the table stays unchanged.
  if (!stack->levels.Add(LogTime32()) || !threads_.Put(threadId, stack)) {
    delete stack;
    return nullptr;
  }
  if (fresh) *fresh = true;
  return stack;
}

void LogEngine::EnterFunction(DWORD threadId, uint32_t value) {
  tv::MutexLock guard(threadsLock_);
  if (ThreadStack* stack = StackOfLocked(threadId, true)) stack->levels.Add(value);
}

void LogEngine::LeaveFunction(DWORD threadId) {
  tv::MutexLock guard(threadsLock_);
  ThreadStack* stack = StackOfLocked(threadId, false);
  // Item 0 is the start time and not a level, so a leave without a matching enter removes nothing.
  if (stack && stack->levels.GetSize() > 1) stack->levels.RemoveLast();
}

int32_t LogEngine::GetStackSize(DWORD threadId) const {
  tv::MutexLock guard(threadsLock_);
  // Reads the table directly, without the owner check, so the count may still be that of an ended
  // thread with the same id.
  ThreadStack* stack = threads_.Get(threadId);
  return stack ? stack->levels.GetSize() : 0;
}

uint32_t LogEngine::GetThreadCount() const {
  tv::MutexLock guard(threadsLock_);
  return threads_.GetCount();
}

void LogEngine::Identify(DWORD threadId, int* nestingLevel, uint64_t* recordId) {
  tv::MutexLock guard(threadsLock_);
  // The level is that of the stack as the record found it: a thread's first
  // record outside any tracer is at level 0, the next ones at -1.
  bool fresh = false;
  ThreadStack* stack = StackOfLocked(threadId, true, &fresh);
  if (!stack) {
    *nestingLevel = 0;
    *recordId = ~0ull;
    return;
  }
  // Item 0 is no level and the outermost tracer is level 0, hence size - 2: two open tracers make
  // three items and give level 1.
  int32_t size = stack->levels.GetSize();
  *nestingLevel = !fresh && size >= 1 ? size - 2 : 0;
  // The low 18 bits of the start time go below the thread id. Thread 0x1234 with start time
  // 0x650F2345 gives 0x32345 and the id 0x123400000032345, which its records share until the stack
  // is restarted or freed.
  uint64_t low = size >= 1 ? (stack->levels.GetAt(0) & 0x3FFFFu) : 0x3FFFFu;
  *recordId = (static_cast<uint64_t>(threadId) << 44) + low;
}

int LogEngine::Dispatch(LogRecord* record) {
  // Print hands these strings to wcslen and the format calls, so nulls are replaced first. The
  // constants stay in the caller's record after the call.
  if (!record->timeText) record->timeText = "undefined";
  if (!record->moduleName) record->moduleName = "undefined";
  if (!record->libraryName) record->libraryName = "undefined";
  if (!record->function) record->function = "undefined";
  if (!record->message) record->message = u"undefined";
  WCHAR source[MAX_PATH];
  ShortenSourcePath(record->sourceFile ? record->sourceFile : u"undefined", source, MAX_PATH);
  record->sourceFile = source;
  const WCHAR* severityName = SeverityName(record->severity);
  int nestingLevel = 0;
  uint64_t recordId = 0;
  // Runs once per record, before the loop, so every output prints the same level and id.
  Identify(record->threadId, &nestingLevel, &recordId);
  for (int32_t i = 0; i < outputs_.GetSize(); ++i) {
    LogOutput* out = outputs_.GetAt(i);
    if (out->GetDetail() != 0 && out->GetThreshold() <= record->severity)
      out->Print(record, severityName, nestingLevel, recordId);
  }
  // The shortened copy dies with this call.
  record->sourceFile = nullptr;
  return 0;
}

void LogEngine::SetSeverityThreshold(DWORD kind, DWORD value) {
  minSeverity_ = LOG_SEVERITY_MANDATORY;
  // Values from 5 to 0x7FFFFFFF become 4, so such a setting still lets ERROR through.
  uint32_t threshold = static_cast<int32_t>(value) < 5 ? value : 4;
  for (int32_t i = 0; i < outputs_.GetSize(); ++i)
    if (outputs_.GetAt(i)->GetKind() == kind) outputs_.GetAt(i)->SetThreshold(threshold);
  // Runs after the thresholds are set and finds the lowest one among outputs that are switched on:
  // 2 and 4 give 2. With none switched on, the minimum stays at MANDATORY.
  for (int32_t i = 0; i < outputs_.GetSize(); ++i) {
    LogOutput* out = outputs_.GetAt(i);
    if (out->GetDetail() != 0 && out->GetThreshold() < minSeverity_)
      minSeverity_ = out->GetThreshold();
  }
}
