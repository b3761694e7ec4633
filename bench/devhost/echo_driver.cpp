// An echo driver for the round-trip benchmark: one parallel default queue that
// completes every buffered request at once with its input as output.
#include <wdf.h>

namespace {

VOID OnDeviceControl(WDFQUEUE, WDFREQUEST Request, size_t, size_t, ULONG) {
  PVOID in;
  size_t inLength = 0;
  NTSTATUS status = WdfRequestRetrieveInputBuffer(Request, 0, &in, &inLength);
  // A buffered request has one system buffer for both input and output, so the input already lies
  // where the reply is taken from and no copy is needed; the information value sets how many bytes
  // go back, 8 for an 8-byte request and 0 on failure.
  WdfRequestCompleteWithInformation(Request, status, NT_SUCCESS(status) ? inLength : 0);
}

NTSTATUS OnDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
  UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\TVBENCH");
  UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\DosDevices\\TVBENCH");
  // The name must be assigned before WdfDeviceCreate, which takes over init.
  NTSTATUS status = WdfDeviceInitAssignName(init, &name);
  if (!NT_SUCCESS(status)) return status;
  WDFDEVICE device;
  if (!NT_SUCCESS(status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device)))
    return status;
  // This link is what CreateFileW resolves when a client opens \\.\TVBENCH.
  if (!NT_SUCCESS(status = WdfDeviceCreateSymbolicLink(device, &link))) return status;
  WDF_IO_QUEUE_CONFIG queue;
  WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, WdfIoQueueDispatchParallel);
  queue.EvtIoDeviceControl = OnDeviceControl;
  WDFQUEUE q;
  // The device is the queue's parent and deletes it, so q need not be kept.
  return WdfIoQueueCreate(device, &queue, WDF_NO_OBJECT_ATTRIBUTES, &q);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT d,
                                                                       PUNICODE_STRING path) {
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, OnDeviceAdd);
  return WdfDriverCreate(d, path, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}
