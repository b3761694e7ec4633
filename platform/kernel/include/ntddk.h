// Kernel services a driver calls: status codes, counted strings, memory
// descriptors, resources, register access, events, registry and file access, the
// performance counter and the debugger print. Everything runs in the device host's
// user space; IRQLs are recorded for shape only (every caller runs in a thread).
#pragma once

#include <cstdarg>

#include "win32/base.h"
#include "win32/ntstatus.h"

#ifndef WDFAPI
#define WDFAPI extern "C" __attribute__((visibility("default")))
#endif
#define NTAPI
#define NTKERNELAPI
#define IN
#define OUT
#define OPTIONAL
#define _In_
#define _Out_
#define _Inout_
#define _In_opt_
#define _Out_opt_
#define UNREFERENCED_PARAMETER(p) ((void)(p))
#define PAGED_CODE()

typedef char CCHAR;
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
typedef CHAR KPROCESSOR_MODE;
typedef LONG KPRIORITY;
typedef ULONG_PTR KAFFINITY;
typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;
typedef ULONG* PULONG64_UNUSED;
typedef ULONG64* PULONG64;
typedef SIZE_T* PSIZE_T;
typedef LONGLONG* PLONGLONG;
#define MAXLONGLONG ((LONGLONG)0x7FFFFFFFFFFFFFFFLL)
typedef USHORT* PUSHORT;
typedef UCHAR* PUCHAR;
typedef CHAR* PCHAR;
typedef WCHAR* PWCHAR;

#ifndef NT_SUCCESS
#define NT_SUCCESS(status) (((NTSTATUS)(status)) >= 0)
#endif
#define NT_INFORMATION(status) ((((ULONG)(status)) >> 30) == 1)
#define NT_WARNING(status) ((((ULONG)(status)) >> 30) == 2)
#define NT_ERROR(status) ((((ULONG)(status)) >> 30) == 3)

// ---- Counted strings ----
typedef struct _UNICODE_STRING {
  USHORT Length;         // bytes, without a terminator
  USHORT MaximumLength;  // bytes
  PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _STRING {
  USHORT Length;
  USHORT MaximumLength;
  PCHAR Buffer;
} STRING, ANSI_STRING, *PANSI_STRING, *PSTRING;

static_assert(sizeof(UNICODE_STRING) == 16 && offsetof(UNICODE_STRING, Buffer) == 8);

#define RTL_CONSTANT_STRING(s) \
  { (USHORT)(sizeof(s) - sizeof((s)[0])), (USHORT)sizeof(s), (PWSTR)(s) }
#define DECLARE_CONST_UNICODE_STRING(name, text)                                             \
  const UNICODE_STRING name = {(USHORT)(sizeof(text) - sizeof(WCHAR)), (USHORT)sizeof(text), \
                               (PWSTR)(text)}
#define DECLARE_UNICODE_STRING_SIZE(name, chars) \
  WCHAR name##_buffer[chars];                    \
  UNICODE_STRING name = {0, (USHORT)((chars) * sizeof(WCHAR)), name##_buffer}

#define RtlZeroMemory(d, n) memset((d), 0, (n))
#define RtlFillMemory(d, n, v) memset((d), (v), (n))
#define RtlCopyMemory(d, s, n) memcpy((d), (s), (n))
#define RtlMoveMemory(d, s, n) memmove((d), (s), (n))
#define RtlEqualMemory(a, b, n) (memcmp((a), (b), (n)) == 0)

#define NTSTRSAFE_MAX_CCH 2147483647
#define NTSTRSAFE_UNICODE_STRING_MAX_CCH 32767

WDFAPI VOID RtlInitUnicodeString(PUNICODE_STRING Destination, PCWSTR Source);
WDFAPI VOID RtlInitAnsiString(PANSI_STRING Destination, PCSTR Source);
// Formats with the Microsoft C runtime's rules (%s wide, %hs narrow ...). The result
// is cut to MaximumLength and STATUS_BUFFER_OVERFLOW returned when it does not fit.
WDFAPI NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING Destination, PCWSTR Format, ...);
WDFAPI NTSTATUS RtlUnicodeStringCopy(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
WDFAPI VOID RtlCopyUnicodeString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
WDFAPI NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
WDFAPI NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination,
                                               PCUNICODE_STRING Source);
WDFAPI LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b,
                                    BOOLEAN CaseInSensitive);
WDFAPI BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b,
                                     BOOLEAN CaseInSensitive);
// UTF-8 in this system; with AllocateDestinationString the buffer is freed by RtlFreeAnsiString.
WDFAPI NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING Destination, PCUNICODE_STRING Source,
                                             BOOLEAN AllocateDestinationString);
WDFAPI VOID RtlFreeAnsiString(PANSI_STRING AnsiString);
WDFAPI NTSTATUS RtlStringCbPrintfA(PSTR Destination, size_t cbDest, PCSTR Format, ...);
WDFAPI NTSTATUS RtlStringCbVPrintfA(PSTR Destination, size_t cbDest, PCSTR Format, va_list args);
WDFAPI NTSTATUS RtlStringCbPrintfW(PWSTR Destination, size_t cbDest, PCWSTR Format, ...);
WDFAPI NTSTATUS RtlStringCchPrintfW(PWSTR Destination, size_t cchDest, PCWSTR Format, ...);

// ---- Debugger output ----
// Formats with the Microsoft C runtime's rules and writes to the host's debug sink.
WDFAPI ULONG DbgPrint(PCSTR Format, ...);
WDFAPI ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);
WDFAPI ULONG vDbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, va_list args);
#define DPFLTR_IHVDRIVER_ID 77
#define DPFLTR_ERROR_LEVEL 0
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL 2
#define DPFLTR_INFO_LEVEL 3
#define KdPrint(args) DbgPrint args

// ---- IRQL (recorded, not enforced) ----
#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
WDFAPI KIRQL KeGetCurrentIrql(void);
#define KernelMode 0
#define UserMode 1

// ---- Pool ----
typedef enum _POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 } POOL_TYPE;
WDFAPI PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
WDFAPI PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
WDFAPI VOID ExFreePoolWithTag(PVOID P, ULONG Tag);
WDFAPI VOID ExFreePool(PVOID P);

// ---- Time ----
// A 10 MHz counter read from the process clock (tv::CurrentClock()).
WDFAPI LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
// 100 ns units since 1601-01-01, from the process clock's wall time.
WDFAPI VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
WDFAPI VOID KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime);
WDFAPI ULONGLONG KeQueryInterruptTime(void);
// Waits on the process clock, so a test's manual clock governs stalls too.
WDFAPI VOID KeStallExecutionProcessor(ULONG MicroSeconds);
WDFAPI NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                       PLARGE_INTEGER Interval);

// ---- Spin locks ----
typedef ULONG_PTR KSPIN_LOCK, *PKSPIN_LOCK;
WDFAPI VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
WDFAPI VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
WDFAPI VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);

// ---- Dispatcher objects ----
typedef enum _EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;
// Storage the driver embeds; the object behind it lives in the host.
typedef struct _KEVENT {
  PVOID Object;
  ULONG Type;
  ULONG Reserved;
} KEVENT, *PKEVENT, *PRKEVENT;
typedef enum _KWAIT_REASON { Executive = 0 } KWAIT_REASON;
#define IO_NO_INCREMENT 0
WDFAPI VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
WDFAPI LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
WDFAPI VOID KeClearEvent(PRKEVENT Event);
WDFAPI LONG KeResetEvent(PRKEVENT Event);
WDFAPI LONG KeReadStateEvent(PRKEVENT Event);
// Wakes the threads waiting at the call (every one for a notification event, one for
// a synchronization event) and leaves the event reset; answers the previous state.
WDFAPI LONG KePulseEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
// Object is a PKEVENT. Timeout in 100 ns units, negative = relative; null = forever.
WDFAPI NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                      KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                      PLARGE_INTEGER Timeout);

// ---- System threads ----
typedef VOID KSTART_ROUTINE(PVOID StartContext);
typedef KSTART_ROUTINE* PKSTART_ROUTINE;
typedef struct _OBJECT_ATTRIBUTES OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;
WDFAPI NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                                     POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                                     PVOID ClientId, PKSTART_ROUTINE StartRoutine,
                                     PVOID StartContext);
WDFAPI NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus);
typedef struct _KTHREAD* PKTHREAD;
typedef PKTHREAD PRKTHREAD;
#define LOW_PRIORITY 0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31
// The calling thread's object; valid while the thread runs.
WDFAPI PKTHREAD KeGetCurrentThread(void);
// Sets the thread's priority (LOW_PRIORITY - HIGH_PRIORITY; others change nothing)
// and answers the previous one; a thread starts at 8. LOW_REALTIME_PRIORITY and
// above run before every ordinary thread of the machine, scheduled as
// tv::ScheduleThreadAtPriority maps the levels. Where the host refuses to raise,
// the level is still the thread's, as KeQueryPriorityThread reports.
WDFAPI KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority);
WDFAPI KPRIORITY KeQueryPriorityThread(PKTHREAD Thread);
// Waits for a thread made by PsCreateSystemThread to end (its handle works with ZwClose).
WDFAPI NTSTATUS ZwWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout);

// ---- Named objects, symbolic links ----
// \BaseNamedObjects\NAME is the Win32 named event Global\NAME: the very object user
// mode opens with OpenEventW. Created non-signalled when new.
WDFAPI PKEVENT IoCreateSynchronizationEvent(PUNICODE_STRING EventName, PHANDLE EventHandle);
WDFAPI PKEVENT IoCreateNotificationEvent(PUNICODE_STRING EventName, PHANDLE EventHandle);
// \DosDevices\NAME, \??\NAME and \GLOBAL??\NAME name one link; user mode opens it as \\.\NAME.
WDFAPI NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName);
WDFAPI NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName);

// ---- Object attributes, I/O status ----
struct _OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_KERNEL_HANDLE 0x00000200L
#define InitializeObjectAttributes(p, n, a, r, s) \
  do {                                            \
    (p)->Length = sizeof(OBJECT_ATTRIBUTES);      \
    (p)->RootDirectory = (r);                     \
    (p)->Attributes = (a);                        \
    (p)->ObjectName = (n);                        \
    (p)->SecurityDescriptor = (s);                \
    (p)->SecurityQualityOfService = nullptr;      \
  } while (0)

typedef struct _IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;
typedef VOID (*PIO_APC_ROUTINE)(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);

// ---- Kernel files: \??\c:\dir\file lives in <state dir>/c/dir/file ----
#ifndef GENERIC_READ
#define GENERIC_READ 0x80000000u
#endif
#ifndef GENERIC_WRITE
#define GENERIC_WRITE 0x40000000u
#endif
#ifndef GENERIC_ALL
#define GENERIC_ALL 0x10000000u
#endif
#ifndef FILE_APPEND_DATA
#define FILE_APPEND_DATA 0x0004
#endif
#ifndef SYNCHRONIZE
#define SYNCHRONIZE 0x00100000L
#endif
#ifndef FILE_ATTRIBUTE_NORMAL
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#endif
#ifndef FILE_SHARE_READ
#define FILE_SHARE_READ 0x00000001
#endif
#ifndef FILE_SHARE_WRITE
#define FILE_SHARE_WRITE 0x00000002
#endif
#define FILE_SUPERSEDE 0
#define FILE_OPEN 1
#define FILE_CREATE 2
#define FILE_OPEN_IF 3
#define FILE_OVERWRITE 4
#define FILE_OVERWRITE_IF 5
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020
#define FILE_NON_DIRECTORY_FILE 0x00000040
#define FILE_WRITE_TO_END_OF_FILE 0xffffffff
#define FILE_USE_FILE_POINTER_POSITION 0xfffffffe
WDFAPI NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                             POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                             PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                             ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                             ULONG EaLength);
WDFAPI NTSTATUS ZwWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                            PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                            ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key);
WDFAPI NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                           PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                           ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key);
WDFAPI NTSTATUS ZwClose(HANDLE Handle);

// ---- Registry (the Win32 layer's HKEY_LOCAL_MACHINE) ----
#define RTL_REGISTRY_ABSOLUTE 0
#define RTL_REGISTRY_SERVICES 1
#define RTL_REGISTRY_CONTROL 2
#define RTL_REGISTRY_WINDOWS_NT 3
#define RTL_REGISTRY_DEVICEMAP 4
#define RTL_REGISTRY_USER 5
#define RTL_REGISTRY_OPTIONAL 0x80000000
#ifndef REG_NONE
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_QWORD 11
#endif
#define KEY_QUERY_VALUE_K 0x0001
WDFAPI NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName,
                                      ULONG ValueType, PVOID ValueData, ULONG ValueLength);
WDFAPI NTSTATUS RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName);
// Keys are named \Registry\Machine\...; the handle closes with ZwClose.
WDFAPI NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                          POBJECT_ATTRIBUTES ObjectAttributes);
typedef enum _KEY_VALUE_INFORMATION_CLASS {
  KeyValueBasicInformation = 0,
  KeyValueFullInformation = 1,
  KeyValuePartialInformation = 2
} KEY_VALUE_INFORMATION_CLASS;
typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataLength;
  UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;
// Only KeyValuePartialInformation; a short buffer gives STATUS_BUFFER_OVERFLOW with
// the header filled when it fits, STATUS_BUFFER_TOO_SMALL when it does not.
WDFAPI NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);

// ---- Memory descriptors ----
typedef struct _MDL {
  struct _MDL* Next;
  SHORT Size;
  SHORT MdlFlags;
  PVOID Process;
  PVOID MappedSystemVa;
  PVOID StartVa;  // page-aligned start of the described range
  ULONG ByteCount;
  ULONG ByteOffset;
} MDL, *PMDL;
#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
typedef enum _MM_PAGE_PRIORITY {
  LowPagePriority = 0,
  NormalPagePriority = 16,
  HighPagePriority = 32
} MM_PAGE_PRIORITY;
#define MdlMappingNoExecute 0x40000000
#define PAGE_SIZE 4096
#define PAGE_SHIFT 12
#define BYTE_OFFSET(va) ((ULONG)((ULONG_PTR)(va) & (PAGE_SIZE - 1)))
#define ADDRESS_AND_SIZE_TO_SPAN_PAGES(va, size) \
  ((ULONG)((((ULONG_PTR)(va) & (PAGE_SIZE - 1)) + (size) + (PAGE_SIZE - 1)) >> PAGE_SHIFT))
// The host maps user memory once, so a descriptor's virtual and system addresses agree.
#define MmGetMdlVirtualAddress(mdl) ((PVOID)((PCHAR)((mdl)->StartVa) + (mdl)->ByteOffset))
#define MmGetMdlByteCount(mdl) ((mdl)->ByteCount)
#define MmGetMdlByteOffset(mdl) ((mdl)->ByteOffset)
WDFAPI PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority);
WDFAPI PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer,
                          BOOLEAN ChargeQuota, PVOID Irp);
WDFAPI VOID IoFreeMdl(PMDL Mdl);
WDFAPI VOID MmBuildMdlForNonPagedPool(PMDL Mdl);

// ---- Register windows ----
typedef enum _MEMORY_CACHING_TYPE {
  MmNonCached = 0,
  MmCached = 1,
  MmWriteCombined = 2
} MEMORY_CACHING_TYPE;
// Maps a memory window of a device (its translated resource address). The result is
// an address range that only the register macros below may touch: each access calls
// the device model, so register side effects happen at the access.
WDFAPI PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes,
                          MEMORY_CACHING_TYPE CacheType);
WDFAPI VOID MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes);
WDFAPI ULONG64 READ_REGISTER_ULONG64(volatile ULONG64* Register);
WDFAPI VOID WRITE_REGISTER_ULONG64(volatile ULONG64* Register, ULONG64 Value);
WDFAPI ULONG READ_REGISTER_ULONG(volatile ULONG* Register);
WDFAPI VOID WRITE_REGISTER_ULONG(volatile ULONG* Register, ULONG Value);

// ---- Resources ----
#define CmResourceTypeNull 0
#define CmResourceTypePort 1
#define CmResourceTypeInterrupt 2
#define CmResourceTypeMemory 3
#define CmResourceTypeDma 4
#define CmResourceShareDeviceExclusive 1
#define CM_RESOURCE_MEMORY_READ_WRITE 0x0000
#define CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE 0
#pragma pack(push, 4)
typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR {
  UCHAR Type;
  UCHAR ShareDisposition;
  USHORT Flags;
  union {
    struct {
      PHYSICAL_ADDRESS Start;
      ULONG Length;
    } Generic;
    struct {
      PHYSICAL_ADDRESS Start;
      ULONG Length;
    } Port;
    struct {
      ULONG Level;
      ULONG Vector;
      KAFFINITY Affinity;
    } Interrupt;
    struct {
      PHYSICAL_ADDRESS Start;
      ULONG Length;
    } Memory;
  } u;
} CM_PARTIAL_RESOURCE_DESCRIPTOR, *PCM_PARTIAL_RESOURCE_DESCRIPTOR;
#pragma pack(pop)
static_assert(sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR) == 20);

// ---- Device objects and configuration space ----
typedef struct _DRIVER_OBJECT {
  SHORT Type;
  SHORT Size;
  PVOID DriverExtension;
  UNICODE_STRING DriverName;
} DRIVER_OBJECT, *PDRIVER_OBJECT;
typedef struct _DEVICE_OBJECT {
  SHORT Type;
  USHORT Size;
  PVOID HostDevice;  // the host's record of the device
  PVOID DeviceExtension;
  ULONG Flags;
  ULONG Characteristics;
} DEVICE_OBJECT, *PDEVICE_OBJECT;

typedef enum _DEVICE_REGISTRY_PROPERTY {
  DevicePropertyDeviceDescription = 0,
  DevicePropertyHardwareID = 1,
  DevicePropertyLocationInformation = 10,
  DevicePropertyPhysicalDeviceObjectName = 11,
  DevicePropertyBusNumber = 14,
  DevicePropertyAddress = 17,
  DevicePropertyUINumber = 18
} DEVICE_REGISTRY_PROPERTY;
// UINumber (ULONG), LocationInformation (wide text, terminated), BusNumber, Address.
// STATUS_BUFFER_TOO_SMALL with *ResultLength set when BufferLength is short.
WDFAPI NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject,
                                    DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                    PVOID PropertyBuffer, PULONG ResultLength);

// A synchronous request to the bus driver: only IRP_MJ_PNP with IRP_MN_READ_CONFIG /
// IRP_MN_WRITE_CONFIG is served (configuration space 0 of the device).
#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_PNP 0x1b
#define IRP_MN_READ_CONFIG 0x0F
#define IRP_MN_WRITE_CONFIG 0x10
#define PCI_WHICHSPACE_CONFIG 0x0
typedef struct _IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;
  union {
    struct {
      ULONG WhichSpace;
      PVOID Buffer;
      ULONG Offset;
      ULONG Length;
    } ReadWriteConfig;
  } Parameters;
  PDEVICE_OBJECT DeviceObject;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;
typedef struct _IRP {
  IO_STATUS_BLOCK IoStatus;
  PIO_STATUS_BLOCK UserIosb;
  PKEVENT UserEvent;
  IO_STACK_LOCATION Stack;
} IRP, *PIRP;
WDFAPI PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);
WDFAPI VOID ObDereferenceObject(PVOID Object);
WDFAPI PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject,
                                         PVOID Buffer, ULONG Length, PLARGE_INTEGER StartingOffset,
                                         PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock);
WDFAPI PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp);
// Completes the request at once: the bus answers configuration accesses synchronously.
WDFAPI NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// ---- DMA lists ----
typedef struct _SCATTER_GATHER_ELEMENT {
  PHYSICAL_ADDRESS Address;
  ULONG Length;
  ULONG_PTR Reserved;
} SCATTER_GATHER_ELEMENT, *PSCATTER_GATHER_ELEMENT;
typedef struct _SCATTER_GATHER_LIST {
  ULONG NumberOfElements;
  ULONG_PTR Reserved;
  SCATTER_GATHER_ELEMENT Elements[1];
} SCATTER_GATHER_LIST, *PSCATTER_GATHER_LIST;

// ---- Interlocked ----
#include "win32/interlocked.h"
inline void KeMemoryBarrier() {
  MemoryBarrier();
}
