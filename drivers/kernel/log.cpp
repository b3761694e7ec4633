// The driver-wide kernel log (ZntKM_Log): message classes with tags, output to the
// debugger, to "\??\c:\tv_ex.log" after every message through a writer thread, or
// into a memory ring written to the file on request; and the driver options from
// the service's Parameters key.
#include "tvex.h"

// Formats each accepted message into one shared line buffer under `lock`, then hands it to the
// debugger (mode 1) or to the ring (modes 2 and 3). A system thread sleeps on `dataEvent`; when
// woken it copies the unflushed text out and appends it to the file. Mode 2 sets that event after
// each message, mode 3 only through ZntKM_LogFlushMem. ZntKM_LogInit has to succeed before
// anything is logged and may be called again to change settings, as the options work item does
// after rereading the registry. ZntKM_LogClose ends the thread before it frees the ring.
TVEX_OPTIONS g_Options;

namespace {

#define LOG_LINE_SIZE 8192u
#define LOG_MIN_RING 8192u
#define LOG_MAX_FILE_NAME 259u
#define LOG_MAX_PREFIX 7u
#define LOG_TAGS 16u

struct LogTag {
  ULONG value;
  CHAR text[16];
};

// Engine state. `on` is switched with atomic exchanges; the line buffer, the
// sequence counter and the ring positions are guarded by `lock`; `fileLock` is the
// file mutex the writer holds for a flush and the (re)start holds for the file.
struct LogEngine {
  LONG on;
  BOOLEAN initialised;
  ULONG mask;
  // 1 prints to the debugger, 2 flushes the ring after each message, 3 flushes it on request;
  // ZntKM_LogInit refuses other values unless the class mask is 0.
  ULONG mode;
  WCHAR fileName[LOG_MAX_FILE_NAME + 1];
  CHAR prefix[LOG_MAX_PREFIX + 1];
  BOOLEAN firstLine;
  // Performance counter at the first message after a start; 0 means not taken yet.
  LONGLONG timeBase;
  ULONG sequence;
  CHAR line[LOG_LINE_SIZE];
  // The ring: unflushed text is [rd, wr) or, when wrapped, [rd, wrapEnd) then [0, wr).
  PCHAR ring;
  PCHAR flushCopy;  // the writer's copy of the unflushed text, as large as the ring
  // While wrapped, wr <= rd <= wrapEnd <= size, so rd == wr means full; while not wrapped, rd ==
  // wr means empty.
  ULONG size, rd, wr, wrapEnd;
  BOOLEAN wrapped;
  HANDLE thread;
  KEVENT dataEvent, stopEvent;
  KSPIN_LOCK lock;
  KSPIN_LOCK fileLock;
  LogTag tags[LOG_TAGS];
};
LogEngine g_log;

VOID TimeFields(LONGLONG systemTime, int* day, int* month, int* year, int* hour, int* minute,
                int* second) {
  // 100 ns units since 1601-01-01; days since 1970 from 134774 days of offset.
  LONGLONG seconds = systemTime / 10000000;
  LONGLONG days = seconds / 86400 - 134774;
  LONGLONG rest = seconds % 86400;
  *hour = int(rest / 3600);
  *minute = int(rest / 60 % 60);
  *second = int(rest % 60);
  // Civil date from days since 1970-01-01.
  days += 719468;
  // Day 0 is now 1 March of year 0, so a leap day ends its year, and an era is 400 years of 146097
  // days. Traced for 1970-01-01: days 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, which
  // gives day 1, month 1, year 369 + 1600 + 1 = 1970.
  LONGLONG era = (days >= 0 ? days : days - 146096) / 146097;
  LONGLONG doe = days - era * 146097;
  LONGLONG yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  LONGLONG doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  LONGLONG mp = (5 * doy + 2) / 153;
  *day = int(doy - (153 * mp + 2) / 5 + 1);
  *month = int(mp < 10 ? mp + 3 : mp - 9);
  *year = int(yoe + era * 400 + (*month <= 2 ? 1 : 0));
}

// `format` must take exactly six ints in the order day, month, year, hour, minute, second. The
// time is UTC, as KeQuerySystemTime delivers it. The text is cut to fit `size`, and the length
// returned is that of the text stored, without its terminator.
ULONG StampLine(PCHAR buffer, ULONG size, PCSTR format) {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  int d, mo, y, h, mi, s;
  TimeFields(now.QuadPart, &d, &mo, &y, &h, &mi, &s);
  RtlStringCbPrintfA(buffer, size, format, d, mo, y, h, mi, s);
  return (ULONG)strlen(buffer);
}

// The oldest unflushed text now starts at `from`, on a line of its own; when no
// whole line of it is left before the end of the wrapped text, none is.
VOID GiveWay(LogEngine& g, ULONG from) {
  // Two bytes at `from` are overwritten with a line break, so with two or fewer left before
  // wrapEnd the old tail is dropped whole and the unflushed text becomes plain [0, wr).
  if (from + 2 >= g.wrapEnd) {
    g.rd = 0;
    g.wrapped = FALSE;
  } else {
    g.rd = from;
    g.ring[g.rd] = '\r';
    g.ring[g.rd + 1] = '\n';
  }
}

// The line goes to the start of the ring; the text written so far ends at wrapEnd.
VOID WrapAround(LogEngine& g, PCSTR text, ULONG length) {
  g.wrapEnd = g.wr;
  memcpy(g.ring, text, length);
  g.wr = length;
}

VOID Put(LogEngine& g, PCSTR text, ULONG length) {
  memcpy(g.ring + g.wr, text, length);
  g.wr += length;
}

// Appends one line to the ring; `lock` held. Lines are never split: a line that
// does not fit at the end goes to the start, and the oldest unflushed text gives
// way, its remainder starting on a line of its own.
VOID RingAppend(PCSTR text, ULONG length) {
  LogEngine& g = g_log;
  // With the smallest ring of 8192 bytes the longest line kept is 8190 bytes; a longer one is
  // dropped without a message, as is any line while there is no ring.
  if (!g.ring || length == 0 || length + 2 > g.size) return;
  if (!g.wrapped) {
    if (g.wr + length <= g.size) {
      Put(g, text, length);
      return;
    }
    // Example with size 8192, rd 100, wr 8000 and a line of 300: 8300 does not fit, so wrapEnd
    // becomes 8000 and the line fills [0, 300). It has run over rd, so rd moves to 300 and the
    // unflushed text is [300, 8000), then [0, 300).
    WrapAround(g, text, length);
    g.wrapped = TRUE;
    if (g.rd < length) {
      DbgPrint("ZntKM_LogOutput: Data overlap1 occured\n");
      GiveWay(g, length);
    }
    return;
  }
  // The gap between the newest text and the oldest still holds the line, so nothing is lost.
  if (g.wr + length <= g.rd) {
    Put(g, text, length);
    return;
  }
  if (g.wr + length <= g.size) {
    Put(g, text, length);
    // The line ran past rd, so the oldest text left starts right behind it. If the line reached
    // wrapEnd or nearly so, GiveWay ends the wrapped state instead.
    GiveWay(g, g.wr);
    return;
  }
  // Wrapping again: everything after the head's newest text is older.
  DbgPrint("ZntKM_LogOutput: Data overlap1 occured\n");
  WrapAround(g, text, length);
  GiveWay(g, length);
}

// Kind 1 empties an existing file, any other kind keeps it and appends; both create a missing one.
// The kernel handle keeps the file out of the handle table of whatever process the caller happens
// to run in.
NTSTATUS OpenLogFile(ULONG kind, PHANDLE handle) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, g_log.fileName);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                             nullptr);
  IO_STATUS_BLOCK io;
  if (kind == 1)
    return ZwCreateFile(handle, GENERIC_WRITE | SYNCHRONIZE, &attributes, &io, nullptr,
                        FILE_ATTRIBUTE_NORMAL, FILE_SHARE_WRITE, FILE_OVERWRITE_IF,
                        FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  return ZwCreateFile(handle, FILE_APPEND_DATA | SYNCHRONIZE, &attributes, &io, nullptr,
                      FILE_ATTRIBUTE_NORMAL, FILE_SHARE_WRITE, FILE_OPEN_IF,
                      FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

NTSTATUS WriteLogFile(HANDLE file, PCSTR data, ULONG length) {
  if (length == 0) return STATUS_SUCCESS;
  IO_STATUS_BLOCK io;
  LARGE_INTEGER offset;
  offset.QuadPart = 0;
  offset.LowPart = FILE_WRITE_TO_END_OF_FILE;
  // High part -1 with this low part is the system's special offset for writing at the current end
  // of the file, so earlier flushes are kept.
  offset.HighPart = -1;
  return ZwWriteFile(file, nullptr, nullptr, nullptr, &io, (PVOID)data, length, &offset, nullptr);
}

// One flush of the ring into the file; the text is copied out under the log lock
// so that new lines never race the file write.
VOID FlushRing() {
  LogEngine& g = g_log;
  KIRQL irql;
  KeAcquireSpinLock(&g.fileLock, &irql);
  KIRQL inner;
  // `fileLock` is taken before `lock`, here the only place that holds both; new code has to keep
  // that order or two threads can deadlock.
  KeAcquireSpinLock(&g.lock, &inner);
  ULONG n = 0;
  ULONG mode = g.mode;
  if (g.ring && g.flushCopy) {
    if (g.wrapped) {
      memcpy(g.flushCopy, g.ring + g.rd, g.wrapEnd - g.rd);
      n = g.wrapEnd - g.rd;
      // The older tail goes first, then the head, which restores the order of logging. As wr <=
      // rd, the two parts together never exceed the ring size and fit the copy.
      memcpy(g.flushCopy + n, g.ring, g.wr);
      n += g.wr;
    } else {
      memcpy(g.flushCopy, g.ring + g.rd, g.wr - g.rd);
      n = g.wr - g.rd;
    }
    // The text counts as flushed from here on: if the file cannot be opened or written, it is not
    // tried again and only the debugger message below tells of it.
    g.rd = g.wr;
    g.wrapped = FALSE;
  }
  BOOLEAN haveRing = g.ring != nullptr;
  KeReleaseSpinLock(&g.lock, inner);
  if (haveRing) {
    HANDLE file;
    NTSTATUS status = OpenLogFile(3, &file);
    if (NT_SUCCESS(status)) {
      // Mode 3 marks each requested flush with its time, even when there is no new text to follow.
      if (mode == 3) {
        CHAR flushLine[128];
        ULONG length =
            StampLine(flushLine, sizeof flushLine,
                      "ZntKM_Log: Flushing stated at: %02i/%02i/%04i, %02i:%02i:%02i\r\n");
        status = WriteLogFile(file, flushLine, length);
      }
      if (NT_SUCCESS(status)) status = WriteLogFile(file, g.flushCopy, n);
      ZwClose(file);
    }
    if (!NT_SUCCESS(status)) DbgPrint("ZntKM_LogOutput2: ZntKM_File error, status=%08x\n", status);
  }
  KeReleaseSpinLock(&g.fileLock, irql);
}

VOID ZntKM_LogOutput2(PVOID) {
  for (;;) {
    KeWaitForSingleObject(&g_log.dataEvent, Executive, KernelMode, FALSE, nullptr);
    FlushRing();
    // Tested after the flush, so the wake-up that carries the stop still writes the remaining
    // text. Reading the state does not consume the event, hence the explicit reset, without which
    // the next writer would end after its first flush.
    if (KeReadStateEvent(&g_log.stopEvent)) {
      KeResetEvent(&g_log.stopEvent);
      break;
    }
  }
  PsTerminateSystemThread(STATUS_SUCCESS);
}

VOID StopWriter() {
  if (!g_log.thread) return;
  // The stop has to be set before the wake-up: the other way round, the writer could use up the
  // wake-up, see no stop and sleep on while this thread waits for it forever.
  KeSetEvent(&g_log.stopEvent, 0, FALSE);
  KeSetEvent(&g_log.dataEvent, 0, FALSE);
  ZwWaitForSingleObject(g_log.thread, FALSE, nullptr);
  ZwClose(g_log.thread);
  g_log.thread = nullptr;
  // A flush asked for while the writer was already flushing, or the stop's own
  // wake-up, may be left unconsumed: the next writer must not start with it and
  // write its ring before anyone asks.
  KeResetEvent(&g_log.dataEvent);
}

VOID FreeRing() {
  KIRQL irql;
  KeAcquireSpinLock(&g_log.lock, &irql);
  PCHAR ring = g_log.ring, copy = g_log.flushCopy;
  // The pointers are cleared under `lock`, so RingAppend finds a whole ring or none; the memory
  // itself is freed after the lock is released.
  g_log.ring = g_log.flushCopy = nullptr;
  g_log.size = g_log.rd = g_log.wr = g_log.wrapEnd = 0;
  g_log.wrapped = FALSE;
  g_log.sequence = 0;
  KeReleaseSpinLock(&g_log.lock, irql);
  if (ring) ExFreePoolWithTag(ring, TVEX_LOG_TAG);
  if (copy) ExFreePoolWithTag(copy, TVEX_LOG_TAG);
}

}  // namespace

VOID ZntKM_LogRegisterTags() {
  static const LogTag rows[] = {
      {LOG_INF, "INF: "}, {LOG_DMA, "DMA: "}, {LOG_URT, "URT: "},
      {LOG_CC, "CC : "},  {LOG_STA, "STA: "}, {LOG_CL, "CL : "},
      {LOG_REG, "REG: "}, {LOG_WRN, "WRN: "}, {LOG_ERR, "ERR: ERROR!!! "}};
  // Unused rows keep value 0, which no message can match, because a class of 0 fails the mask test
  // in ZntKM_LogOutput.
  RtlZeroMemory(g_log.tags, sizeof g_log.tags);
  for (ULONG i = 0; i < sizeof rows / sizeof rows[0]; ++i) g_log.tags[i] = rows[i];
}

NTSTATUS ZntKM_LogInit(PCWSTR fileName, PCSTR prefix, ULONG classMask, ULONG outputMode,
                       BOOLEAN deleteOld, ULONG bufferSize) {
  LogEngine& g = g_log;
  // Turned off first, so new messages are refused while the settings change; each failure return
  // below leaves the log off.
  InterlockedExchange(&g.on, 0);
  size_t nameLength = 0;
  while (fileName[nameLength]) ++nameLength;
  if (nameLength > LOG_MAX_FILE_NAME) {
    DbgPrint("ZntKM_Log: ERROR!!! Filename sting is too long\n");
    return STATUS_INTERNAL_ERROR;
  }
  if (strlen(prefix) > LOG_MAX_PREFIX) {
    DbgPrint("ZntKM_Log: ERROR!!! Prefix sting is too long\n");
    return STATUS_INTERNAL_ERROR;
  }
  memcpy(g.fileName, fileName, (nameLength + 1) * sizeof(WCHAR));
  strcpy(g.prefix, prefix);
  // Done once only: on a restart the writer may be waiting on these events, and initialising them
  // again would destroy that wait.
  if (!g.initialised) {
    KeInitializeSpinLock(&g.lock);
    KeInitializeSpinLock(&g.fileLock);
    KeInitializeEvent(&g.dataEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&g.stopEvent, SynchronizationEvent, FALSE);
    g.initialised = TRUE;
  }
  // An empty mask is the way to switch the log off and counts as success. A ring and writer from
  // an earlier start stay until ZntKM_LogClose or the next start with a ring.
  if (classMask == 0) {
    DbgPrint("ZntKM_Log: LOG IS DISABLED!\n");
    return STATUS_SUCCESS;
  }
  g.mask = classMask;
  g.mode = outputMode;
  g.timeBase = 0;
  g.firstLine = TRUE;
  if (outputMode == 1) {
    InterlockedExchange(&g.on, 1);
    return STATUS_SUCCESS;
  }
  if (outputMode != 2 && outputMode != 3) return STATUS_UNSUCCESSFUL;
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
    DbgPrint("ZntKM_LogInit: ERROR!!! Incorrect IRQL=%i\n", KeGetCurrentIrql());
    return STATUS_UNSUCCESSFUL;
  }
  KIRQL irql;
  KeAcquireSpinLock(&g.fileLock, &irql);
  HANDLE file;
  // Opened and closed at once to prove that the name is usable and, with `deleteOld`, to empty the
  // file; FlushRing later opens it anew by name for each flush.
  NTSTATUS status = OpenLogFile(deleteOld ? 1 : 3, &file);
  if (!NT_SUCCESS(status)) {
    DbgPrint("ZntKM_Log: ERROR!!! ZntKM_OpenFile failed, status=0x%08X\n", status);
    KeReleaseSpinLock(&g.fileLock, irql);
    return status;
  }
  status = ZwClose(file);
  if (!NT_SUCCESS(status)) {
    DbgPrint("ZntKM_Log: ERROR!!! ZntKM_CloseFile failed, status=0x%08X\n", status);
    KeReleaseSpinLock(&g.fileLock, irql);
    return status;
  }
  KeReleaseSpinLock(&g.fileLock, irql);
  FreeRing();
  ULONG size = bufferSize > LOG_MIN_RING ? bufferSize : LOG_MIN_RING;
  PCHAR ring = (PCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, size, TVEX_LOG_TAG);
  PCHAR copy = ring ? (PCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, size, TVEX_LOG_TAG) : nullptr;
  if (!ring || !copy) {
    if (ring) ExFreePoolWithTag(ring, TVEX_LOG_TAG);
    DbgPrint("ZntKM_Log: ExAllocatePoolWithTag failed\n");
    return STATUS_UNSUCCESSFUL;
  }
  KeAcquireSpinLock(&g.lock, &irql);
  g.ring = ring;
  g.flushCopy = copy;
  g.size = size;
  g.rd = g.wr = g.wrapEnd = 0;
  g.wrapped = FALSE;
  g.sequence = 0;
  KeReleaseSpinLock(&g.lock, irql);
  // Only now, with the ring in place, are messages let in.
  InterlockedExchange(&g.on, 1);
  // A writer left from an earlier start is kept, since it finds the new ring through g_log. If
  // none can be created the start still succeeds, but lines then only collect in the ring and
  // flush requests wake nobody.
  if (!g.thread) {
    status =
        PsCreateSystemThread(&g.thread, 0, nullptr, nullptr, nullptr, ZntKM_LogOutput2, nullptr);
    if (!NT_SUCCESS(status)) g.thread = nullptr;
  }
  return STATUS_SUCCESS;
}

ULONG ZntKM_LogOutput(ULONG logClass, PCSTR format, ...) {
  LogEngine& g = g_log;
  // One shared bit is enough to pass. The test takes no lock, so a message of a disabled class
  // costs little; what follows takes a spin lock, so callers must be at DISPATCH_LEVEL or below.
  if (!ReadAcquire(&g.on) || !(logClass & g.mask)) return 0;
  KIRQL irql;
  KeAcquireSpinLock(&g.lock, &irql);
  size_t used = 0;
  g.line[0] = 0;
  if (g.firstLine) {
    g.firstLine = FALSE;
    used = StampLine(g.line, sizeof g.line,
                     "ZntKM_Log: Logging stated at: %02i/%02i/%04i, %02i:%02i:%02i\r\n");
  }
  if (g.mode == 2 || g.mode == 3) {
    LARGE_INTEGER frequency;
    LONGLONG now = KeQueryPerformanceCounter(&frequency).QuadPart;
    if (g.timeBase == 0) g.timeBase = now;
    LONGLONG elapsed = now - g.timeBase;
    LONGLONG f = frequency.QuadPart > 0 ? frequency.QuadPart : 10000000;
    ULONG whole = (ULONG)(elapsed / f);
    // Eight decimals from the remainder: at 10000000 ticks a second, 12345678 ticks give whole 1
    // and 2345678 * 100000000 / 10000000 = 23456780, printed as 0001.23456780. Splitting off the
    // whole seconds first keeps the product small.
    ULONG fraction = (ULONG)((elapsed % f) * 100000000 / f);
    ULONG sequence = g.sequence++;
    RtlStringCbPrintfA(g.line + used, sizeof g.line - used, "%08x\t%04u.%08u\t", sequence, whole,
                       fraction);
    // Measured again after each step, because the formatter cuts and terminates text that does not
    // fit; `used` therefore stays below the buffer size and the next step has room for at least
    // the terminator.
    used += strlen(g.line + used);
  }
  PCSTR tag = "";
  // The tag needs an exact match: a message of two combined classes can pass the mask but gets no
  // tag.
  for (ULONG i = 0; i < LOG_TAGS; ++i)
    if (g.tags[i].value == logClass) tag = g.tags[i].text;
  RtlStringCbPrintfA(g.line + used, sizeof g.line - used, "%hs%hs", g.prefix, tag);
  used += strlen(g.line + used);
  va_list args;
  va_start(args, format);
  RtlStringCbVPrintfA(g.line + used, sizeof g.line - used, format, args);
  va_end(args);
  used += strlen(g.line + used);
  if (g.mode == 1) {
    // Passed as an argument, not as the format, so percent signs in the finished line are not
    // interpreted again.
    DbgPrint("%hs", g.line);
  } else {
    RingAppend(g.line, (ULONG)used);
  }
  ULONG mode = g.mode;
  KeReleaseSpinLock(&g.lock, irql);
  if (mode == 2) ZntKM_LogSignal();
  return 0;
}

// Signals that arrive before the writer wakes merge into one, which loses nothing, as a flush
// takes all unflushed text. Success is returned even when there is nothing to wake.
NTSTATUS ZntKM_LogSignal() {
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) return STATUS_UNSUCCESSFUL;
  if (ReadAcquire(&g_log.on) && g_log.mode == 2 && g_log.thread)
    KeSetEvent(&g_log.dataEvent, 0, FALSE);
  return STATUS_SUCCESS;
}

// Only asks for the flush and returns at once; the file is written later by the writer thread.
NTSTATUS ZntKM_LogFlushMem() {
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
    DbgPrint("ZntKM_LogFlushMem: ERROR!!! Incorrect IRQL=%i\n", KeGetCurrentIrql());
    return STATUS_UNSUCCESSFUL;
  }
  if (ReadAcquire(&g_log.on) && g_log.mode == 3 && g_log.thread)
    KeSetEvent(&g_log.dataEvent, 0, FALSE);
  return STATUS_SUCCESS;
}

VOID ZntKM_LogClose() {
  if (!g_log.initialised) return;
  // Stopping waits for the writer to end, and a thread may not block at DISPATCH_LEVEL.
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
    DbgPrint("ZntKM_LogClose: ERROR!!! Incorrect IRQL=%i\n", KeGetCurrentIrql());
    return;
  }
  InterlockedExchange(&g_log.on, 0);
  // The writer's last run flushes what is left before it ends.
  StopWriter();
  // Has to follow StopWriter, whose last flush still reads the ring and its copy.
  FreeRing();
}

// ---- Options ----

namespace {

const WCHAR kParametersKey[] =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\TView_Ex\\Parameters";

// Returns 0 and fills `value` only when the data is exactly four bytes long, whatever its registry
// type; otherwise returns -1 and leaves `value` as it was, so the caller's preset stands.
int TVEx_ReadRegistryDword(PCWSTR path, PCWSTR valueName, ULONG* value) {
  PVOID buffer = ExAllocatePoolWithTag(PagedPool, 1024, TVEX_OPTIONS_TAG);
  if (!buffer) return -1;
  UNICODE_STRING keyName, name;
  RtlInitUnicodeString(&keyName, path);
  RtlInitUnicodeString(&name, valueName);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                             nullptr, nullptr);
  HANDLE key;
  int result = -1;
  if (NT_SUCCESS(ZwOpenKey(&key, KEY_QUERY_VALUE_K, &attributes))) {
    ULONG length = 0;
    NTSTATUS status =
        ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, 1024, &length);
    auto* info = (PKEY_VALUE_PARTIAL_INFORMATION)buffer;
    if (NT_SUCCESS(status) && info->DataLength == sizeof(ULONG)) {
      memcpy(value, info->Data, sizeof(ULONG));
      result = 0;
    }
    ZwClose(key);
  }
  ExFreePoolWithTag(buffer, TVEX_OPTIONS_TAG);
  return result;
}

}  // namespace

VOID TVEx_ReadOptions(TVEX_OPTIONS* options) {
  // BuffSize and DeleteOld are not preset here, so when they are missing from the registry they
  // keep the values they had.
  options->LogEnabled = options->LogLevel = options->LogOutput = 0;
  options->IgnoreCL_RTS[0] = options->IgnoreCL_RTS[1] = 0;
  TVEx_ReadRegistryDword(kParametersKey, u"LogEnabled", &options->LogEnabled);
  TVEx_ReadRegistryDword(kParametersKey, u"LogLevel", &options->LogLevel);
  TVEx_ReadRegistryDword(kParametersKey, u"LogOutput", &options->LogOutput);
  TVEx_ReadRegistryDword(kParametersKey, u"BuffSize", &options->BuffSize);
  TVEx_ReadRegistryDword(kParametersKey, u"DeleteOld", &options->DeleteOld);
  TVEx_ReadRegistryDword(kParametersKey, u"IgnoreCL_RTS_0", &options->IgnoreCL_RTS[0]);
  TVEx_ReadRegistryDword(kParametersKey, u"IgnoreCL_RTS_1", &options->IgnoreCL_RTS[1]);
}

VOID TVEx_LogOptionsWorkItem(WDFWORKITEM item) {
  WORKER_ITEM_CONTEXT* work = TVExGetWorkItemContext((WDFOBJECT)item);
  // Logged under the old settings, while the LEAVE line below goes by the new ones.
  ZntKM_LogOutput(LOG_INF, "TVEx_LogOptionsWorkItem -> ENTER\r\n");
  TVEx_ReadOptions(&g_Options);
  DbgPrint(
      "TV_EX: New log options: Enabled=0x%08X, Level=0x%08X, Output=0x%08X, DeleteOld=0x%08X, "
      "BuffSize=0x%08X, \r\n",
      g_Options.LogEnabled, g_Options.LogLevel, g_Options.LogOutput, g_Options.DeleteOld,
      g_Options.BuffSize);
  if (g_Options.LogEnabled) {
    if (!NT_SUCCESS(ZntKM_LogInit(TVEX_LOG_FILE, TVEX_LOG_PREFIX, g_Options.LogLevel,
                                  g_Options.LogOutput, g_Options.DeleteOld != 0,
                                  g_Options.BuffSize)))
      DbgPrint("TV_EX: WARNING!!! ZntKM_LogInit1 failed, Log engine works incorrectly\r\n");
  } else {
    if (!NT_SUCCESS(ZntKM_LogInit(TVEX_LOG_FILE, TVEX_LOG_PREFIX, 0, 0, TRUE, g_Options.BuffSize)))
      DbgPrint("TV_EX: WARNING!!! ZntKM_LogInit2 failed, Log engine works incorrectly\r\n");
  }
  // Taken from the item's context before the item is deleted. The request succeeds even if the log
  // could not be restarted; that shows only in the debugger.
  WDFREQUEST request = work->request;
  if (request) {
    ZntKM_LogOutput(LOG_INF,
                    "WdfRequestCompleteWithInformation, Request=0x%08X, status=0x%08X, info=%i\r\n",
                    (ULONG)(ULONG_PTR)request, 0, 0);
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
  }
  WdfObjectDelete((WDFOBJECT)item);
  ZntKM_LogOutput(LOG_INF, "TVEx_LogOptionsWorkItem -> LEAVE\r\n");
}
