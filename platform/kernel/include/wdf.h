// The driver framework a driver module is written against: driver and device
// objects, file objects, I/O queues and requests, the interrupt with its deferred
// procedure, DMA enablers, transactions and common buffers, timers, work items,
// locks, device interfaces and framework strings.
//
// A driver module (a MODULE library built with these headers only) exports
// `DriverEntry`; the device host loads it with dlopen, and the framework functions
// below resolve against the host program, which exports them (WDFAPI, default
// visibility, the host linked with ENABLE_EXPORTS).
//
// Concurrency, as device-scope synchronisation gives it: queue callbacks, cancel
// routines, stop/resume callbacks, serialised timers and work items and the DPC run
// one at a time on the device's dispatch thread (the device lock). A callback never
// runs re-entrantly from a framework call: what a call inside a callback triggers
// (the next request of a sequential queue, a cancel routine) runs after it returns.
// The ISR runs on the device's interrupt thread under the interrupt lock only.
// File create/close callbacks and unserialised work items run on a passive thread.
#pragma once

#include <cstring>

#include "ntddk.h"
#include "win32/thread_safety.h"

#define WDF_DECLARE_HANDLE(name) typedef struct name##__* name
WDF_DECLARE_HANDLE(WDFOBJECT);
WDF_DECLARE_HANDLE(WDFDRIVER);
WDF_DECLARE_HANDLE(WDFDEVICE);
WDF_DECLARE_HANDLE(WDFQUEUE);
WDF_DECLARE_HANDLE(WDFREQUEST);
WDF_DECLARE_HANDLE(WDFFILEOBJECT);
// The interrupt, spin and wait locks are capabilities of the lock analysis: a driver
// labels what each guards with its handle (TV_GUARDED_BY(ext->interrupt)), and the
// acquire and release calls below are followed.
#define WDF_DECLARE_LOCK_HANDLE(name, kind) typedef struct TV_CAPABILITY(kind) name##__* name
WDF_DECLARE_LOCK_HANDLE(WDFINTERRUPT, "interrupt lock");
WDF_DECLARE_HANDLE(WDFDMAENABLER);
WDF_DECLARE_HANDLE(WDFDMATRANSACTION);
WDF_DECLARE_HANDLE(WDFCOMMONBUFFER);
WDF_DECLARE_HANDLE(WDFTIMER);
WDF_DECLARE_HANDLE(WDFWORKITEM);
WDF_DECLARE_LOCK_HANDLE(WDFSPINLOCK, "spin lock");
WDF_DECLARE_LOCK_HANDLE(WDFWAITLOCK, "wait lock");
WDF_DECLARE_HANDLE(WDFSTRING);
WDF_DECLARE_HANDLE(WDFCMRESLIST);
WDF_DECLARE_HANDLE(WDFMEMORY);
typedef struct WDFDEVICE_INIT WDFDEVICE_INIT, *PWDFDEVICE_INIT;
typedef PVOID WDFCONTEXT;

#define WDF_NO_OBJECT_ATTRIBUTES nullptr
#define WDF_NO_HANDLE nullptr
#define WDF_NO_CONTEXT nullptr

typedef enum _WDF_TRI_STATE { WdfFalse = 0, WdfTrue = 1, WdfUseDefault = 2 } WDF_TRI_STATE;

// ---- Objects and contexts ----
typedef struct _WDF_OBJECT_CONTEXT_TYPE_INFO {
  ULONG Size;
  PCSTR ContextName;
  size_t ContextSize;
  const struct _WDF_OBJECT_CONTEXT_TYPE_INFO* UniqueType;
  PVOID EvtDriverGetUniqueContextType;
} WDF_OBJECT_CONTEXT_TYPE_INFO, *PWDF_OBJECT_CONTEXT_TYPE_INFO;
typedef const WDF_OBJECT_CONTEXT_TYPE_INFO* PCWDF_OBJECT_CONTEXT_TYPE_INFO;

typedef VOID EVT_WDF_OBJECT_CONTEXT_CLEANUP(WDFOBJECT Object);
typedef EVT_WDF_OBJECT_CONTEXT_CLEANUP* PFN_WDF_OBJECT_CONTEXT_CLEANUP;
typedef VOID EVT_WDF_OBJECT_CONTEXT_DESTROY(WDFOBJECT Object);
typedef EVT_WDF_OBJECT_CONTEXT_DESTROY* PFN_WDF_OBJECT_CONTEXT_DESTROY;

typedef enum _WDF_EXECUTION_LEVEL {
  WdfExecutionLevelInvalid = 0,
  WdfExecutionLevelInheritFromParent,
  WdfExecutionLevelPassive,
  WdfExecutionLevelDispatch
} WDF_EXECUTION_LEVEL;
typedef enum _WDF_SYNCHRONIZATION_SCOPE {
  WdfSynchronizationScopeInvalid = 0,
  WdfSynchronizationScopeInheritFromParent,
  WdfSynchronizationScopeDevice,
  WdfSynchronizationScopeQueue,
  WdfSynchronizationScopeNone
} WDF_SYNCHRONIZATION_SCOPE;

typedef struct _WDF_OBJECT_ATTRIBUTES {
  ULONG Size;
  PFN_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanupCallback;
  PFN_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback;
  WDF_EXECUTION_LEVEL ExecutionLevel;
  WDF_SYNCHRONIZATION_SCOPE SynchronizationScope;
  WDFOBJECT ParentObject;
  size_t ContextSizeOverride;
  PCWDF_OBJECT_CONTEXT_TYPE_INFO ContextTypeInfo;
} WDF_OBJECT_ATTRIBUTES, *PWDF_OBJECT_ATTRIBUTES;

inline VOID WDF_OBJECT_ATTRIBUTES_INIT(PWDF_OBJECT_ATTRIBUTES a) {
  memset(a, 0, sizeof(*a));
  a->Size = sizeof(*a);
  a->ExecutionLevel = WdfExecutionLevelInheritFromParent;
  a->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
}

#define WDF_TYPE_NAME_TO_TYPE_INFO(type) _WDF_##type##_TYPE_INFO
#define WDF_GET_CONTEXT_TYPE_INFO(type) (&_WDF_##type##_TYPE_INFO)
#define WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(type, accessor)                                 \
  inline const WDF_OBJECT_CONTEXT_TYPE_INFO _WDF_##type##_TYPE_INFO = {                    \
      sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO), #type, sizeof(type), &_WDF_##type##_TYPE_INFO, \
      nullptr};                                                                            \
  inline type* accessor(WDFOBJECT Handle) {                                                \
    return (type*)WdfObjectGetTypedContextWorker(Handle, &_WDF_##type##_TYPE_INFO);        \
  }
#define WDF_DECLARE_CONTEXT_TYPE(type) WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(type, WdfObjectGet_##type)
#define WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(a, type) \
  ((a)->ContextTypeInfo = &_WDF_##type##_TYPE_INFO)
#define WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(a, type) \
  do {                                                   \
    WDF_OBJECT_ATTRIBUTES_INIT(a);                       \
    WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(a, type);     \
  } while (0)
#define WdfObjectGetTypedContext(handle, type) \
  ((type*)WdfObjectGetTypedContextWorker((WDFOBJECT)(handle), &_WDF_##type##_TYPE_INFO))

// Null for an object without a context of that type.
WDFAPI PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle,
                                            PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo);
// STATUS_OBJECT_NAME_EXISTS-like collision (STATUS_OBJECT_NAME_COLLISION) when the
// object already has a context of that type.
WDFAPI NTSTATUS WdfObjectAllocateContext(WDFOBJECT Handle, PWDF_OBJECT_ATTRIBUTES ContextAttributes,
                                         PVOID* Context);
// Deletes the object and its children (children first), running cleanup callbacks.
WDFAPI VOID WdfObjectDelete(WDFOBJECT Object);
// The synchronisation lock of a device (or of one of its queues: this framework's
// queues all use their device's): the lock that device-scope callbacks run under
// (queue callbacks, cancel routines, automatically serialised timers and work
// items). For a passive-level thread that must change what those callbacks own.
// Not recursive: never from a callback that already runs under it.
WDFAPI VOID WdfObjectAcquireLock(WDFOBJECT Object);
WDFAPI VOID WdfObjectReleaseLock(WDFOBJECT Object);
// A reference keeps a request's memory valid after it completes (a driver that
// completes it on one thread while another still looks at it); other objects live
// until they or their parent are deleted.
WDFAPI VOID WdfObjectReferenceActual(WDFOBJECT Handle, PVOID Tag, LONG Line, PCHAR File);
WDFAPI VOID WdfObjectDereferenceActual(WDFOBJECT Handle, PVOID Tag, LONG Line, PCHAR File);
#define WdfObjectReference(h) \
  WdfObjectReferenceActual((WDFOBJECT)(h), nullptr, __LINE__, (PCHAR)__FILE__)
#define WdfObjectDereference(h) \
  WdfObjectDereferenceActual((WDFOBJECT)(h), nullptr, __LINE__, (PCHAR)__FILE__)

// ---- Driver ----
typedef NTSTATUS EVT_WDF_DRIVER_DEVICE_ADD(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit);
typedef EVT_WDF_DRIVER_DEVICE_ADD* PFN_WDF_DRIVER_DEVICE_ADD;
typedef VOID EVT_WDF_DRIVER_UNLOAD(WDFDRIVER Driver);
typedef EVT_WDF_DRIVER_UNLOAD* PFN_WDF_DRIVER_UNLOAD;
typedef NTSTATUS DRIVER_INITIALIZE(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;

typedef struct _WDF_DRIVER_CONFIG {
  ULONG Size;
  PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
  PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
  ULONG DriverInitFlags;
  ULONG DriverPoolTag;
} WDF_DRIVER_CONFIG, *PWDF_DRIVER_CONFIG;
inline VOID WDF_DRIVER_CONFIG_INIT(PWDF_DRIVER_CONFIG c, PFN_WDF_DRIVER_DEVICE_ADD add) {
  memset(c, 0, sizeof(*c));
  c->Size = sizeof(*c);
  c->EvtDriverDeviceAdd = add;
}
WDFAPI NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                                PWDF_OBJECT_ATTRIBUTES DriverAttributes,
                                PWDF_DRIVER_CONFIG DriverConfig, WDFDRIVER* Driver);
WDFAPI WDFDRIVER WdfGetDriver(void);
WDFAPI PWSTR WdfDriverGetRegistryPath(WDFDRIVER Driver);

// ---- Device ----
typedef enum _WDF_POWER_DEVICE_STATE {
  WdfPowerDeviceInvalid = 0,
  WdfPowerDeviceD0,
  WdfPowerDeviceD1,
  WdfPowerDeviceD2,
  WdfPowerDeviceD3,
  WdfPowerDeviceD3Final,
  WdfPowerDevicePrepareForHibernation,
  WdfPowerDeviceMaximum
} WDF_POWER_DEVICE_STATE;

typedef NTSTATUS EVT_WDF_DEVICE_D0_ENTRY(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState);
typedef EVT_WDF_DEVICE_D0_ENTRY* PFN_WDF_DEVICE_D0_ENTRY;
typedef NTSTATUS EVT_WDF_DEVICE_D0_EXIT(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState);
typedef EVT_WDF_DEVICE_D0_EXIT* PFN_WDF_DEVICE_D0_EXIT;
typedef NTSTATUS EVT_WDF_DEVICE_PREPARE_HARDWARE(WDFDEVICE Device, WDFCMRESLIST ResourcesRaw,
                                                 WDFCMRESLIST ResourcesTranslated);
typedef EVT_WDF_DEVICE_PREPARE_HARDWARE* PFN_WDF_DEVICE_PREPARE_HARDWARE;
typedef NTSTATUS EVT_WDF_DEVICE_RELEASE_HARDWARE(WDFDEVICE Device,
                                                 WDFCMRESLIST ResourcesTranslated);
typedef EVT_WDF_DEVICE_RELEASE_HARDWARE* PFN_WDF_DEVICE_RELEASE_HARDWARE;
typedef VOID EVT_WDF_DEVICE_SURPRISE_REMOVAL(WDFDEVICE Device);
typedef EVT_WDF_DEVICE_SURPRISE_REMOVAL* PFN_WDF_DEVICE_SURPRISE_REMOVAL;
typedef VOID EVT_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP(WDFDEVICE Device);
typedef EVT_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP* PFN_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP;

typedef struct _WDF_PNPPOWER_EVENT_CALLBACKS {
  ULONG Size;
  PFN_WDF_DEVICE_D0_ENTRY EvtDeviceD0Entry;
  PVOID EvtDeviceD0EntryPostInterruptsEnabled;
  PFN_WDF_DEVICE_D0_EXIT EvtDeviceD0Exit;
  PVOID EvtDeviceD0ExitPreInterruptsDisabled;
  PFN_WDF_DEVICE_PREPARE_HARDWARE EvtDevicePrepareHardware;
  PFN_WDF_DEVICE_RELEASE_HARDWARE EvtDeviceReleaseHardware;
  PFN_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP EvtDeviceSelfManagedIoCleanup;
  PVOID EvtDeviceSelfManagedIoFlush;
  PVOID EvtDeviceSelfManagedIoInit;
  PVOID EvtDeviceSelfManagedIoSuspend;
  PVOID EvtDeviceSelfManagedIoRestart;
  PFN_WDF_DEVICE_SURPRISE_REMOVAL EvtDeviceSurpriseRemoval;
  PVOID EvtDeviceQueryRemove;
  PVOID EvtDeviceQueryStop;
  PVOID EvtDeviceUsageNotification;
  PVOID EvtDeviceRelationsQuery;
  PVOID EvtDeviceUsageNotificationEx;
} WDF_PNPPOWER_EVENT_CALLBACKS, *PWDF_PNPPOWER_EVENT_CALLBACKS;
inline VOID WDF_PNPPOWER_EVENT_CALLBACKS_INIT(PWDF_PNPPOWER_EVENT_CALLBACKS c) {
  memset(c, 0, sizeof(*c));
  c->Size = sizeof(*c);
}

typedef VOID EVT_WDF_DEVICE_FILE_CREATE(WDFDEVICE Device, WDFREQUEST Request,
                                        WDFFILEOBJECT FileObject);
typedef EVT_WDF_DEVICE_FILE_CREATE* PFN_WDF_DEVICE_FILE_CREATE;
typedef VOID EVT_WDF_FILE_CLOSE(WDFFILEOBJECT FileObject);
typedef EVT_WDF_FILE_CLOSE* PFN_WDF_FILE_CLOSE;
typedef VOID EVT_WDF_FILE_CLEANUP(WDFFILEOBJECT FileObject);
typedef EVT_WDF_FILE_CLEANUP* PFN_WDF_FILE_CLEANUP;
typedef enum _WDF_FILEOBJECT_CLASS {
  WdfFileObjectInvalid = 0,
  WdfFileObjectNotRequired = 1,
  WdfFileObjectWdfCanUseFsContext = 2,
  WdfFileObjectWdfCanUseFsContext2 = 3,
  WdfFileObjectWdfCannotUseFsContexts = 4,
  WdfFileObjectCanBeOptional = 0x80000000
} WDF_FILEOBJECT_CLASS;
typedef struct _WDF_FILEOBJECT_CONFIG {
  ULONG Size;
  PFN_WDF_DEVICE_FILE_CREATE EvtDeviceFileCreate;
  PFN_WDF_FILE_CLOSE EvtFileClose;
  PFN_WDF_FILE_CLEANUP EvtFileCleanup;
  WDF_TRI_STATE AutoForwardCleanupClose;
  WDF_FILEOBJECT_CLASS FileObjectClass;
} WDF_FILEOBJECT_CONFIG, *PWDF_FILEOBJECT_CONFIG;
inline VOID WDF_FILEOBJECT_CONFIG_INIT(PWDF_FILEOBJECT_CONFIG c, PFN_WDF_DEVICE_FILE_CREATE create,
                                       PFN_WDF_FILE_CLOSE close, PFN_WDF_FILE_CLEANUP cleanup) {
  memset(c, 0, sizeof(*c));
  c->Size = sizeof(*c);
  c->EvtDeviceFileCreate = create;
  c->EvtFileClose = close;
  c->EvtFileCleanup = cleanup;
  c->AutoForwardCleanupClose = WdfUseDefault;
  c->FileObjectClass = WdfFileObjectWdfCanUseFsContext;
}

typedef enum _WDF_DEVICE_IO_TYPE {
  WdfDeviceIoUndefined = 0,
  WdfDeviceIoNeither,
  WdfDeviceIoBuffered,
  WdfDeviceIoDirect
} WDF_DEVICE_IO_TYPE;

WDFAPI VOID WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                                   PWDF_PNPPOWER_EVENT_CALLBACKS Callbacks);
WDFAPI VOID WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT DeviceInit,
                                             PWDF_FILEOBJECT_CONFIG FileObjectConfig,
                                             PWDF_OBJECT_ATTRIBUTES FileObjectAttributes);
WDFAPI NTSTATUS WdfDeviceInitAssignName(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceName);
WDFAPI VOID WdfDeviceInitSetIoType(PWDFDEVICE_INIT DeviceInit, WDF_DEVICE_IO_TYPE IoType);
WDFAPI VOID WdfDeviceInitSetExclusive(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsExclusive);
WDFAPI VOID WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT DeviceInit, ULONG DeviceType);
WDFAPI NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit,
                                PWDF_OBJECT_ATTRIBUTES DeviceAttributes, WDFDEVICE* Device);
// Interfaces of a device are listed by SetupAPI as \\?\<instance>#{guid}\<reference>.
WDFAPI NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE Device, const GUID* InterfaceClassGUID,
                                               PCUNICODE_STRING ReferenceString);
WDFAPI NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE Device, PCUNICODE_STRING SymbolicLinkName);
// The interface's symbolic link name (\??\<instance>#{guid}\<reference>) into String.
WDFAPI NTSTATUS WdfDeviceRetrieveDeviceInterfaceString(WDFDEVICE Device,
                                                       const GUID* InterfaceClassGUID,
                                                       PCUNICODE_STRING ReferenceString,
                                                       WDFSTRING String);
WDFAPI PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE Device);
WDFAPI PDEVICE_OBJECT WdfDeviceWdmGetPhysicalDevice(WDFDEVICE Device);
WDFAPI PDEVICE_OBJECT WdfDeviceWdmGetAttachedDevice(WDFDEVICE Device);
WDFAPI WDFQUEUE WdfDeviceGetDefaultQueue(WDFDEVICE Device);
WDFAPI WDFDRIVER WdfDeviceGetDriver(WDFDEVICE Device);
WDFAPI NTSTATUS WdfDeviceQueryProperty(WDFDEVICE Device, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                       ULONG BufferLength, PVOID PropertyBuffer,
                                       PULONG ResultLength);

typedef enum _WDF_POWER_POLICY_S0_IDLE_CAPABILITIES {
  IdleCapsInvalid = 0,
  IdleCannotWakeFromS0,
  IdleCanWakeFromS0,
  IdleUsbSelectiveSuspend
} WDF_POWER_POLICY_S0_IDLE_CAPABILITIES;
typedef enum _WDF_POWER_POLICY_S0_IDLE_USER_CONTROL {
  IdleUserControlInvalid = 0,
  IdleDoNotAllowUserControl,
  IdleAllowUserControl
} WDF_POWER_POLICY_S0_IDLE_USER_CONTROL;
typedef enum _DEVICE_POWER_STATE {
  PowerDeviceUnspecified = 0,
  PowerDeviceD0,
  PowerDeviceD1,
  PowerDeviceD2,
  PowerDeviceD3,
  PowerDeviceMaximum
} DEVICE_POWER_STATE;
#define IdleTimeoutDefaultValue 0
typedef struct _WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS {
  ULONG Size;
  WDF_POWER_POLICY_S0_IDLE_CAPABILITIES IdleCaps;
  DEVICE_POWER_STATE DxState;
  ULONG IdleTimeout;
  WDF_POWER_POLICY_S0_IDLE_USER_CONTROL UserControlOfIdleSettings;
  WDF_TRI_STATE Enabled;
  WDF_TRI_STATE PowerUpIdleDeviceOnSystemWake;
  ULONG IdleTimeoutType;
  WDF_TRI_STATE ExcludeD3Cold;
} WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS, *PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS;
inline VOID WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS s,
                                                       WDF_POWER_POLICY_S0_IDLE_CAPABILITIES caps) {
  memset(s, 0, sizeof(*s));
  s->Size = sizeof(*s);
  s->IdleCaps = caps;
  s->DxState = PowerDeviceD3;
  s->IdleTimeout = IdleTimeoutDefaultValue;
  s->UserControlOfIdleSettings = IdleAllowUserControl;
  s->Enabled = WdfUseDefault;
  s->PowerUpIdleDeviceOnSystemWake = WdfUseDefault;
  s->ExcludeD3Cold = WdfUseDefault;
}
// Recorded; the host powers devices down only when told to (control channel, tests).
WDFAPI NTSTATUS WdfDeviceUpdateS0IdleSettings(WDFDEVICE Device,
                                              PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS Settings);

// ---- Resources ----
WDFAPI ULONG WdfCmResourceListGetCount(WDFCMRESLIST List);
WDFAPI PCM_PARTIAL_RESOURCE_DESCRIPTOR WdfCmResourceListGetDescriptor(WDFCMRESLIST List,
                                                                      ULONG Index);

// ---- File objects ----
// The name opened after the device's own name ("\tvex_uart0_00" for an interface
// with that reference string); empty (Length 0) for the bare device.
WDFAPI PUNICODE_STRING WdfFileObjectGetFileName(WDFFILEOBJECT FileObject);
WDFAPI WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT FileObject);

// ---- Queues ----
typedef enum _WDF_IO_QUEUE_DISPATCH_TYPE {
  WdfIoQueueDispatchInvalid = 0,
  WdfIoQueueDispatchSequential,
  WdfIoQueueDispatchParallel,
  WdfIoQueueDispatchManual,
  WdfIoQueueDispatchMax
} WDF_IO_QUEUE_DISPATCH_TYPE;

typedef VOID EVT_WDF_IO_QUEUE_IO_DEFAULT(WDFQUEUE Queue, WDFREQUEST Request);
typedef EVT_WDF_IO_QUEUE_IO_DEFAULT* PFN_WDF_IO_QUEUE_IO_DEFAULT;
typedef VOID EVT_WDF_IO_QUEUE_IO_READ(WDFQUEUE Queue, WDFREQUEST Request, size_t Length);
typedef EVT_WDF_IO_QUEUE_IO_READ* PFN_WDF_IO_QUEUE_IO_READ;
typedef VOID EVT_WDF_IO_QUEUE_IO_WRITE(WDFQUEUE Queue, WDFREQUEST Request, size_t Length);
typedef EVT_WDF_IO_QUEUE_IO_WRITE* PFN_WDF_IO_QUEUE_IO_WRITE;
typedef VOID EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL(WDFQUEUE Queue, WDFREQUEST Request,
                                                size_t OutputBufferLength, size_t InputBufferLength,
                                                ULONG IoControlCode);
typedef EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL* PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL;
typedef EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL EVT_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL;
typedef EVT_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL* PFN_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL;
// ActionFlags of the stop callback.
#define WdfRequestStopActionSuspend 0x01
#define WdfRequestStopActionPurge 0x02
#define WdfRequestStopRequestCancelable 0x10000000
typedef VOID EVT_WDF_IO_QUEUE_IO_STOP(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags);
typedef EVT_WDF_IO_QUEUE_IO_STOP* PFN_WDF_IO_QUEUE_IO_STOP;
typedef VOID EVT_WDF_IO_QUEUE_IO_RESUME(WDFQUEUE Queue, WDFREQUEST Request);
typedef EVT_WDF_IO_QUEUE_IO_RESUME* PFN_WDF_IO_QUEUE_IO_RESUME;
typedef VOID EVT_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE(WDFQUEUE Queue, WDFREQUEST Request);
typedef EVT_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE* PFN_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE;
typedef VOID EVT_WDF_IO_QUEUE_STATE(WDFQUEUE Queue, WDFCONTEXT Context);
typedef EVT_WDF_IO_QUEUE_STATE* PFN_WDF_IO_QUEUE_STATE;

typedef struct _WDF_IO_QUEUE_CONFIG {
  ULONG Size;
  WDF_IO_QUEUE_DISPATCH_TYPE DispatchType;
  WDF_TRI_STATE PowerManaged;
  BOOLEAN AllowZeroLengthRequests;
  BOOLEAN DefaultQueue;
  PFN_WDF_IO_QUEUE_IO_DEFAULT EvtIoDefault;
  PFN_WDF_IO_QUEUE_IO_READ EvtIoRead;
  PFN_WDF_IO_QUEUE_IO_WRITE EvtIoWrite;
  PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
  PFN_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL EvtIoInternalDeviceControl;
  PFN_WDF_IO_QUEUE_IO_STOP EvtIoStop;
  PFN_WDF_IO_QUEUE_IO_RESUME EvtIoResume;
  PFN_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE EvtIoCanceledOnQueue;
  union {
    struct {
      ULONG NumberOfPresentedRequests;
    } Parallel;
  } Settings;
  WDFDRIVER Driver;
} WDF_IO_QUEUE_CONFIG, *PWDF_IO_QUEUE_CONFIG;
inline VOID WDF_IO_QUEUE_CONFIG_INIT(PWDF_IO_QUEUE_CONFIG c, WDF_IO_QUEUE_DISPATCH_TYPE type) {
  memset(c, 0, sizeof(*c));
  c->Size = sizeof(*c);
  c->PowerManaged = WdfUseDefault;
  c->DispatchType = type;
  if (type == WdfIoQueueDispatchParallel)
    c->Settings.Parallel.NumberOfPresentedRequests = (ULONG)-1;
}
inline VOID WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(PWDF_IO_QUEUE_CONFIG c,
                                                   WDF_IO_QUEUE_DISPATCH_TYPE type) {
  WDF_IO_QUEUE_CONFIG_INIT(c, type);
  c->DefaultQueue = TRUE;
}

typedef enum _WDF_REQUEST_TYPE {
  WdfRequestTypeCreate = IRP_MJ_CREATE,
  WdfRequestTypeClose = IRP_MJ_CLOSE,
  WdfRequestTypeRead = IRP_MJ_READ,
  WdfRequestTypeWrite = IRP_MJ_WRITE,
  WdfRequestTypeDeviceControl = IRP_MJ_DEVICE_CONTROL,
  WdfRequestTypeDeviceControlInternal = IRP_MJ_INTERNAL_DEVICE_CONTROL,
  WdfRequestTypeCleanup = IRP_MJ_CLEANUP,
  WdfRequestTypeOther = 0xff
} WDF_REQUEST_TYPE;

// A power-managed queue (the default for a device's queues) holds its requests while
// the device is out of D0 and stops presenting new ones.
WDFAPI NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config,
                                 PWDF_OBJECT_ATTRIBUTES QueueAttributes, WDFQUEUE* Queue);
WDFAPI NTSTATUS WdfDeviceConfigureRequestDispatching(WDFDEVICE Device, WDFQUEUE Queue,
                                                     WDF_REQUEST_TYPE RequestType);
WDFAPI WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue);
// STATUS_NO_MORE_ENTRIES when the (manual) queue holds nothing.
WDFAPI NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE Queue, WDFREQUEST* OutRequest);
WDFAPI VOID WdfIoQueueStart(WDFQUEUE Queue);
WDFAPI VOID WdfIoQueueStop(WDFQUEUE Queue, PFN_WDF_IO_QUEUE_STATE StopComplete, WDFCONTEXT Context);
// Cancels the requests the queue holds (completing them STATUS_CANCELLED) and stops it.
WDFAPI VOID WdfIoQueuePurge(WDFQUEUE Queue, PFN_WDF_IO_QUEUE_STATE PurgeComplete,
                            WDFCONTEXT Context);
WDFAPI VOID WdfIoQueuePurgeSynchronously(WDFQUEUE Queue);

// ---- Requests ----
typedef VOID EVT_WDF_REQUEST_CANCEL(WDFREQUEST Request);
typedef EVT_WDF_REQUEST_CANCEL* PFN_WDF_REQUEST_CANCEL;

typedef struct _WDF_REQUEST_PARAMETERS {
  USHORT Size;
  UCHAR MinorFunction;
  WDF_REQUEST_TYPE Type;
  union {
    struct {
      size_t Length;
      ULONG Key;
      LONGLONG DeviceOffset;
    } Read;
    struct {
      size_t Length;
      ULONG Key;
      LONGLONG DeviceOffset;
    } Write;
    struct {
      size_t OutputBufferLength;
      size_t InputBufferLength;
      ULONG IoControlCode;
      PVOID Type3InputBuffer;
    } DeviceIoControl;
  } Parameters;
} WDF_REQUEST_PARAMETERS, *PWDF_REQUEST_PARAMETERS;
inline VOID WDF_REQUEST_PARAMETERS_INIT(PWDF_REQUEST_PARAMETERS p) {
  memset(p, 0, sizeof(*p));
  p->Size = sizeof(*p);
}

// Completing a request twice, or one still marked cancelable, is a driver fault that
// the framework's request checker records (and the request is not completed again).
WDFAPI VOID WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status);
WDFAPI VOID WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status,
                                              ULONG_PTR Information);
WDFAPI VOID WdfRequestSetInformation(WDFREQUEST Request, ULONG_PTR Information);
WDFAPI ULONG_PTR WdfRequestGetInformation(WDFREQUEST Request);
WDFAPI NTSTATUS WdfRequestGetStatus(WDFREQUEST Request);
WDFAPI VOID WdfRequestGetParameters(WDFREQUEST Request, PWDF_REQUEST_PARAMETERS Parameters);
// METHOD_BUFFERED: input and output are the one system buffer. STATUS_BUFFER_TOO_SMALL
// below MinimumRequiredSize (and for a zero-length buffer).
WDFAPI NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize,
                                              PVOID* Buffer, size_t* Length);
WDFAPI NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize,
                                               PVOID* Buffer, size_t* Length);
// The descriptor of a direct-I/O buffer (the output of METHOD_IN_DIRECT/OUT_DIRECT);
// STATUS_INVALID_DEVICE_REQUEST for other methods, STATUS_BUFFER_TOO_SMALL when empty.
WDFAPI NTSTATUS WdfRequestRetrieveOutputWdmMdl(WDFREQUEST Request, PMDL* Mdl);
WDFAPI NTSTATUS WdfRequestRetrieveInputWdmMdl(WDFREQUEST Request, PMDL* Mdl);
// When the request is already cancelled the cancel routine is scheduled at once
// (it runs after the calling callback returns).
WDFAPI VOID WdfRequestMarkCancelable(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL EvtRequestCancel);
// STATUS_CANCELLED (and the request stays uncancelable) when it is already cancelled.
WDFAPI NTSTATUS WdfRequestMarkCancelableEx(WDFREQUEST Request,
                                           PFN_WDF_REQUEST_CANCEL EvtRequestCancel);
// STATUS_CANCELLED once cancellation has begun: the cancel routine runs (or ran) and
// completes the request, so the caller must not.
WDFAPI NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST Request);
WDFAPI BOOLEAN WdfRequestIsCanceled(WDFREQUEST Request);
// The request leaves its queue (a sequential queue presents its next request) and
// goes to the tail of Destination.
WDFAPI NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST Request, WDFQUEUE DestinationQueue);
WDFAPI NTSTATUS WdfRequestRequeue(WDFREQUEST Request);
// Requests cancellation of a request the driver holds, as a caller's cancel does.
WDFAPI BOOLEAN WdfRequestCancelSentRequest(WDFREQUEST Request);
WDFAPI VOID WdfRequestStopAcknowledge(WDFREQUEST Request, BOOLEAN Requeue);
WDFAPI WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST Request);
WDFAPI WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST Request);
WDFAPI KPROCESSOR_MODE WdfRequestGetRequestorMode(WDFREQUEST Request);

// ---- Interrupt ----
typedef BOOLEAN EVT_WDF_INTERRUPT_ISR(WDFINTERRUPT Interrupt, ULONG MessageID);
typedef EVT_WDF_INTERRUPT_ISR* PFN_WDF_INTERRUPT_ISR;
typedef VOID EVT_WDF_INTERRUPT_DPC(WDFINTERRUPT Interrupt, WDFOBJECT AssociatedObject);
typedef EVT_WDF_INTERRUPT_DPC* PFN_WDF_INTERRUPT_DPC;
typedef NTSTATUS EVT_WDF_INTERRUPT_ENABLE(WDFINTERRUPT Interrupt, WDFDEVICE AssociatedDevice);
typedef EVT_WDF_INTERRUPT_ENABLE* PFN_WDF_INTERRUPT_ENABLE;
typedef NTSTATUS EVT_WDF_INTERRUPT_DISABLE(WDFINTERRUPT Interrupt, WDFDEVICE AssociatedDevice);
typedef EVT_WDF_INTERRUPT_DISABLE* PFN_WDF_INTERRUPT_DISABLE;
typedef BOOLEAN EVT_WDF_INTERRUPT_SYNCHRONIZE(WDFINTERRUPT Interrupt, WDFCONTEXT Context);
typedef EVT_WDF_INTERRUPT_SYNCHRONIZE* PFN_WDF_INTERRUPT_SYNCHRONIZE;

typedef struct _WDF_INTERRUPT_CONFIG {
  ULONG Size;
  WDFSPINLOCK SpinLock;
  WDF_TRI_STATE ShareVector;
  BOOLEAN FloatingSave;
  BOOLEAN AutomaticSerialization;
  PFN_WDF_INTERRUPT_ISR EvtInterruptIsr;
  PFN_WDF_INTERRUPT_DPC EvtInterruptDpc;
  PFN_WDF_INTERRUPT_ENABLE EvtInterruptEnable;
  PFN_WDF_INTERRUPT_DISABLE EvtInterruptDisable;
  PVOID EvtInterruptWorkItem;
  PCM_PARTIAL_RESOURCE_DESCRIPTOR InterruptRaw;
  PCM_PARTIAL_RESOURCE_DESCRIPTOR InterruptTranslated;
  WDFWAITLOCK WaitLock;
  BOOLEAN PassiveHandling;
  WDF_TRI_STATE ReportInactiveOnPowerDown;
  BOOLEAN CanWakeDevice;
} WDF_INTERRUPT_CONFIG, *PWDF_INTERRUPT_CONFIG;
inline VOID WDF_INTERRUPT_CONFIG_INIT(PWDF_INTERRUPT_CONFIG c, PFN_WDF_INTERRUPT_ISR isr,
                                      PFN_WDF_INTERRUPT_DPC dpc) {
  memset(c, 0, sizeof(*c));
  c->Size = sizeof(*c);
  c->ShareVector = WdfUseDefault;
  c->EvtInterruptIsr = isr;
  c->EvtInterruptDpc = dpc;
  c->ReportInactiveOnPowerDown = WdfUseDefault;
}
WDFAPI NTSTATUS WdfInterruptCreate(WDFDEVICE Device, PWDF_INTERRUPT_CONFIG Configuration,
                                   PWDF_OBJECT_ATTRIBUTES Attributes, WDFINTERRUPT* Interrupt);
// TRUE when the DPC was queued, FALSE when it was already queued (the calls coalesce).
WDFAPI BOOLEAN WdfInterruptQueueDpcForIsr(WDFINTERRUPT Interrupt);
// Runs Callback under the interrupt lock, so it never overlaps the ISR.
WDFAPI BOOLEAN WdfInterruptSynchronize(WDFINTERRUPT Interrupt,
                                       PFN_WDF_INTERRUPT_SYNCHRONIZE Callback, WDFCONTEXT Context);
WDFAPI VOID WdfInterruptAcquireLock(WDFINTERRUPT Interrupt) TV_ACQUIRE(Interrupt);
WDFAPI VOID WdfInterruptReleaseLock(WDFINTERRUPT Interrupt) TV_RELEASE(Interrupt);
WDFAPI WDFDEVICE WdfInterruptGetDevice(WDFINTERRUPT Interrupt);

// ---- DMA ----
typedef enum _WDF_DMA_PROFILE {
  WdfDmaProfileInvalid = 0,
  WdfDmaProfilePacket,
  WdfDmaProfileScatterGather,
  WdfDmaProfilePacket64,
  WdfDmaProfileScatterGather64,
  WdfDmaProfileScatterGatherDuplex,
  WdfDmaProfileScatterGather64Duplex,
  WdfDmaProfileSystem,
  WdfDmaProfileSystemDuplex
} WDF_DMA_PROFILE;
typedef enum _WDF_DMA_DIRECTION {
  WdfDmaDirectionReadFromDevice = 0,
  WdfDmaDirectionWriteToDevice = 1
} WDF_DMA_DIRECTION;
typedef struct _WDF_DMA_ENABLER_CONFIG {
  ULONG Size;
  WDF_DMA_PROFILE Profile;
  size_t MaximumLength;
  PVOID EvtDmaEnablerFill;
  PVOID EvtDmaEnablerFlush;
  PVOID EvtDmaEnablerDisable;
  PVOID EvtDmaEnablerEnable;
  PVOID EvtDmaEnablerSelfManagedIoStart;
  PVOID EvtDmaEnablerSelfManagedIoStop;
  ULONG AddressWidthOverride;
  ULONG WdmDmaVersionOverride;
  ULONG Flags;
} WDF_DMA_ENABLER_CONFIG, *PWDF_DMA_ENABLER_CONFIG;
inline VOID WDF_DMA_ENABLER_CONFIG_INIT(PWDF_DMA_ENABLER_CONFIG c, WDF_DMA_PROFILE profile,
                                        size_t maximumLength) {
  memset(c, 0, sizeof(*c));
  c->Size = sizeof(*c);
  c->Profile = profile;
  c->MaximumLength = maximumLength;
}
typedef BOOLEAN EVT_WDF_PROGRAM_DMA(WDFDMATRANSACTION Transaction, WDFDEVICE Device,
                                    WDFCONTEXT Context, WDF_DMA_DIRECTION Direction,
                                    PSCATTER_GATHER_LIST SgList);
typedef EVT_WDF_PROGRAM_DMA* PFN_WDF_PROGRAM_DMA;

WDFAPI NTSTATUS WdfDmaEnablerCreate(WDFDEVICE Device, PWDF_DMA_ENABLER_CONFIG Config,
                                    PWDF_OBJECT_ATTRIBUTES Attributes,
                                    WDFDMAENABLER* DmaEnablerHandle);
// Page-aligned, zeroed memory mapped for the device's DMA for the life of the buffer.
WDFAPI NTSTATUS WdfCommonBufferCreate(WDFDMAENABLER DmaEnabler, size_t Length,
                                      PWDF_OBJECT_ATTRIBUTES Attributes,
                                      WDFCOMMONBUFFER* CommonBuffer);
WDFAPI PVOID WdfCommonBufferGetAlignedVirtualAddress(WDFCOMMONBUFFER CommonBuffer);
WDFAPI PHYSICAL_ADDRESS WdfCommonBufferGetAlignedLogicalAddress(WDFCOMMONBUFFER CommonBuffer);
WDFAPI size_t WdfCommonBufferGetLength(WDFCOMMONBUFFER CommonBuffer);
WDFAPI NTSTATUS WdfDmaTransactionCreate(WDFDMAENABLER DmaEnabler, PWDF_OBJECT_ATTRIBUTES Attributes,
                                        WDFDMATRANSACTION* DmaTransaction);
// [VirtualAddress, VirtualAddress + Length) must lie inside the descriptor's range.
WDFAPI NTSTATUS WdfDmaTransactionInitialize(WDFDMATRANSACTION DmaTransaction,
                                            PFN_WDF_PROGRAM_DMA EvtProgramDmaFunction,
                                            WDF_DMA_DIRECTION DmaDirection, PMDL Mdl,
                                            PVOID VirtualAddress, size_t Length);
// Maps the range through the host's IOMMU (one element per page) and calls the
// program-DMA callback on the calling thread.
WDFAPI NTSTATUS WdfDmaTransactionExecute(WDFDMATRANSACTION DmaTransaction, WDFCONTEXT Context);
// TRUE with *Status = STATUS_SUCCESS: the whole transfer is done (one SG list covers it).
WDFAPI BOOLEAN WdfDmaTransactionDmaCompleted(WDFDMATRANSACTION DmaTransaction, NTSTATUS* Status);
// Unmaps the transfer's pages: later device writes there are IOMMU faults.
WDFAPI NTSTATUS WdfDmaTransactionRelease(WDFDMATRANSACTION DmaTransaction);
WDFAPI WDFDEVICE WdfDmaTransactionGetDevice(WDFDMATRANSACTION DmaTransaction);

// ---- Timers ----
typedef VOID EVT_WDF_TIMER(WDFTIMER Timer);
typedef EVT_WDF_TIMER* PFN_WDF_TIMER;
typedef struct _WDF_TIMER_CONFIG {
  ULONG Size;
  PFN_WDF_TIMER EvtTimerFunc;
  ULONG Period;  // ms; 0 = one-shot
  BOOLEAN AutomaticSerialization;
  ULONG TolerableDelay;
  BOOLEAN UseHighResolutionTimer;
} WDF_TIMER_CONFIG, *PWDF_TIMER_CONFIG;
inline VOID WDF_TIMER_CONFIG_INIT(PWDF_TIMER_CONFIG c, PFN_WDF_TIMER fn) {
  memset(c, 0, sizeof(*c));
  c->Size = sizeof(*c);
  c->EvtTimerFunc = fn;
  c->AutomaticSerialization = TRUE;
}
inline VOID WDF_TIMER_CONFIG_INIT_PERIODIC(PWDF_TIMER_CONFIG c, PFN_WDF_TIMER fn, LONG periodMs) {
  WDF_TIMER_CONFIG_INIT(c, fn);
  c->Period = (ULONG)periodMs;
}
#define WDF_REL_TIMEOUT_IN_MS(ms) (-((LONGLONG)(ms)) * 10000)
#define WDF_REL_TIMEOUT_IN_US(us) (-((LONGLONG)(us)) * 10)
#define WDF_REL_TIMEOUT_IN_SEC(s) (-((LONGLONG)(s)) * 10000000)
#define WDF_ABS_TIMEOUT_IN_MS(ms) (((LONGLONG)(ms)) * 10000)
// ParentObject is required (a device, a queue or another object of a device).
WDFAPI NTSTATUS WdfTimerCreate(PWDF_TIMER_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes,
                               WDFTIMER* Timer);
// DueTime in 100 ns units, negative = relative to now on the process clock. TRUE when
// the timer was already queued (it is restarted).
WDFAPI BOOLEAN WdfTimerStart(WDFTIMER Timer, LONGLONG DueTime);
// TRUE when the timer was queued. Wait waits for a running callback to return (never
// call it with Wait from a serialised callback of the same device).
WDFAPI BOOLEAN WdfTimerStop(WDFTIMER Timer, BOOLEAN Wait);
WDFAPI WDFOBJECT WdfTimerGetParentObject(WDFTIMER Timer);

// ---- Work items ----
typedef VOID EVT_WDF_WORKITEM(WDFWORKITEM WorkItem);
typedef EVT_WDF_WORKITEM* PFN_WDF_WORKITEM;
typedef struct _WDF_WORKITEM_CONFIG {
  ULONG Size;
  PFN_WDF_WORKITEM EvtWorkItemFunc;
  BOOLEAN AutomaticSerialization;
} WDF_WORKITEM_CONFIG, *PWDF_WORKITEM_CONFIG;
inline VOID WDF_WORKITEM_CONFIG_INIT(PWDF_WORKITEM_CONFIG c, PFN_WDF_WORKITEM fn) {
  memset(c, 0, sizeof(*c));
  c->Size = sizeof(*c);
  c->EvtWorkItemFunc = fn;
  c->AutomaticSerialization = TRUE;
}
WDFAPI NTSTATUS WdfWorkItemCreate(PWDF_WORKITEM_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes,
                                  WDFWORKITEM* WorkItem);
// Queuing an item that is queued and has not started yet does nothing.
WDFAPI VOID WdfWorkItemEnqueue(WDFWORKITEM WorkItem);
WDFAPI WDFOBJECT WdfWorkItemGetParentObject(WDFWORKITEM WorkItem);
WDFAPI VOID WdfWorkItemFlush(WDFWORKITEM WorkItem);

// ---- Locks ----
WDFAPI NTSTATUS WdfSpinLockCreate(PWDF_OBJECT_ATTRIBUTES Attributes, WDFSPINLOCK* SpinLock);
WDFAPI VOID WdfSpinLockAcquire(WDFSPINLOCK SpinLock) TV_ACQUIRE(SpinLock);
WDFAPI VOID WdfSpinLockRelease(WDFSPINLOCK SpinLock) TV_RELEASE(SpinLock);
WDFAPI NTSTATUS WdfWaitLockCreate(PWDF_OBJECT_ATTRIBUTES Attributes, WDFWAITLOCK* Lock);
// Timeout null = forever; 0 = try; STATUS_TIMEOUT when not acquired. Holding the lock
// only when it answers STATUS_SUCCESS (0): the lock analysis follows a test of the
// answer against 0 (`if (status != 0)`), not NT_SUCCESS, which STATUS_TIMEOUT passes.
WDFAPI NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK Lock, PLONGLONG Timeout) TV_TRY_ACQUIRE(0, Lock);
WDFAPI VOID WdfWaitLockRelease(WDFWAITLOCK Lock) TV_RELEASE(Lock);

// ---- Strings ----
WDFAPI NTSTATUS WdfStringCreate(PCUNICODE_STRING UnicodeString,
                                PWDF_OBJECT_ATTRIBUTES StringAttributes, WDFSTRING* String);
WDFAPI VOID WdfStringGetUnicodeString(WDFSTRING String, PUNICODE_STRING UnicodeString);
