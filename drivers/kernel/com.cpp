// Virtual COM ports: the "COM%i" name of a channel's serial interface with its
// SERIALCOMM entry, the COM_X read and write callbacks, and the standard serial
// requests answered in software over the channel's UART.
#include <string.h>

#include "tvex.h"

namespace {

// Indexed by channel number, so entry 0 must stay the UART0 interface and entry 1 the UART1
// interface.
const GUID kSerialInterface[TVEX_CHANNELS] = {TVEX_GUID_DEVINTERFACE_TVEX_UART0,
                                              TVEX_GUID_DEVINTERFACE_TVEX_UART1};
const WCHAR kSerialComm[] = u"SERIALCOMM";
// Rates a COM client may set that the card cannot run; reported back, not used.
const ULONG kFakeRates[] = {110, 300, 1200, 2400, 128000, 256000};

// Logs the completion, then gives the request up. After this call a handler must not touch the
// request or its buffers again.
VOID Complete(WDFREQUEST request, NTSTATUS status, ULONG_PTR info) {
  ZntKM_LogOutput(LOG_URT,
                  "WdfRequestCompleteWithInformation, Request=0x%08X, status=0x%08X, len=%i\r\n",
                  (ULONG)(ULONG_PTR)request, status, (ULONG)info);
  WdfRequestCompleteWithInformation(request, status, info);
}

// Gives the file context only while the file owns its channel's line. A file still waiting for its
// turn, or one given the line but not yet told, has the role Waiting and yields nullptr, just like
// a request without a file object.
FILEOBJECT_CONTEXT* ComXFile(WDFREQUEST request) {
  WDFFILEOBJECT file = WdfRequestGetFileObject(request);
  FILEOBJECT_CONTEXT* f = file ? TVExGetFileContext((WDFOBJECT)file) : nullptr;
  return TVEx_ComXRole(f) == TVEX_COMX_ROLE::Owner ? f : nullptr;
}

// The channel's serial interface name (the SERIALCOMM value name), in `string`.
NTSTATUS InterfaceName(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, WDFSTRING* string,
                       UNICODE_STRING* name) {
  // The reference string picks one interface instance: channel 0 with instance 7 gives
  // "tvex_uart0_07". ComXChannel in dispatch.cpp searches file names for the same "tvex_uart" plus
  // digit, so the two spellings must change together.
  DECLARE_UNICODE_STRING_SIZE(reference, 32);
  NTSTATUS status = RtlUnicodeStringPrintf(
      &reference, chnl ? u"tvex_uart1_%02d" : u"tvex_uart0_%02d", ext->instance);
  if (!NT_SUCCESS(status)) {
    ZntKM_LogOutput(LOG_ERR,
                    chnl ? "RtlUnicodeStringPrintf failed for usTVEx_COM2, status=0x%08X\r\n"
                         : "RtlUnicodeStringPrintf failed for usTVEx_COM1, status=0x%08X\r\n",
                    status);
    return status;
  }
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  // With the device as parent the string is freed at the latest with the device. Callers still
  // delete it themselves once they are done with the name.
  attributes.ParentObject = (WDFOBJECT)ext->device;
  status = WdfStringCreate(nullptr, &attributes, string);
  if (!NT_SUCCESS(status)) {
    ZntKM_LogOutput(LOG_ERR, "WdfStringCreate failed, status=0x%08X\r\n", status);
    return status;
  }
  status = WdfDeviceRetrieveDeviceInterfaceString(ext->device, &kSerialInterface[chnl], &reference,
                                                  *string);
  if (!NT_SUCCESS(status)) {
    ZntKM_LogOutput(LOG_ERR, "WdfDeviceRetrieveDeviceInterfaceString failed, status=0x%08X\r\n",
                    status);
    // On failure nothing is handed over, so the caller has a string to delete only after
    // STATUS_SUCCESS.
    WdfObjectDelete((WDFOBJECT)*string);
    return status;
  }
  // `name` points into the string object's own buffer and is not a copy. It becomes invalid as
  // soon as the caller deletes `*string`.
  WdfStringGetUnicodeString(*string, name);
  return STATUS_SUCCESS;
}

// A zero-terminated copy of a counted name for the registry calls.
VOID Terminated(const UNICODE_STRING& name, WCHAR* buffer, size_t chars) {
  // Length counts bytes and the buffer need not end in a zero. An over-long name is cut: 300
  // characters into a 256-character buffer keep 255 and the terminator.
  size_t n = name.Length / sizeof(WCHAR);
  if (n >= chars) n = chars - 1;
  memcpy(buffer, name.Buffer, n * sizeof(WCHAR));
  buffer[n] = 0;
}

// Sets the claim that stands for the channel's port: while `keeper` owns the UART,
// the port's COM clients may open under it.
VOID SetKeeper(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG keeper) {
  // File creation and PassLineLocked compare the UART owner with comKeeper while holding this
  // lock, so the change has to be made under it too. A keeper of 0 means that no claim stands for
  // the port.
  WdfSpinLockAcquire(ext->lineLock);
  ext->uart[chnl].comKeeper = keeper;
  WdfSpinLockRelease(ext->lineLock);
}

// `handle` made it, and its UART claim stands for the port.
NTSTATUS CreateSerialPort(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG number, ULONG handle,
                          ULONG* result) {
  TVEX_UART_CHANNEL& u = ext->uart[chnl];
  *result = NuvGrbErr_OK;
  // The number is printed with %i below, so anything above 0x7FFFFFFF would come out negative and
  // give a name such as "COM-1".
  if (number == 0 || number > 0x7FFFFFFF) {
    ZntKM_LogOutput(LOG_ERR, "Invalid COM number %u\r\n", number);
    *result = NuvGrbErr_SerialPortCreateFailed;
    return STATUS_INVALID_PARAMETER;
  }
  // One name per channel: a second would leave the first link behind, unreachable.
  if (u.comXCreated) {
    ZntKM_LogOutput(LOG_ERR, "Channel %i already has a COM port\r\n", chnl);
    *result = NuvGrbErr_SerialPortCreateFailed;
    return STATUS_OBJECT_NAME_COLLISION;
  }
  DECLARE_UNICODE_STRING_SIZE(comName, 24);
  DECLARE_UNICODE_STRING_SIZE(devicePath, 40);
  DECLARE_UNICODE_STRING_SIZE(linkName, 50);
  NTSTATUS status = RtlUnicodeStringPrintf(&comName, u"COM%i", number);
  if (!NT_SUCCESS(status)) {
    ZntKM_LogOutput(LOG_ERR, "RtlUnicodeStringPrintf failed for ComNameStr, status=0x%08X\r\n",
                    status);
    *result = NuvGrbErr_SerialPortCreateFailed;
    return status;
  }
  // The same port number is spelled twice more: this path is for the trial open, the \DosDevices
  // form for the link that is created later.
  status = RtlUnicodeStringPrintf(&devicePath, u"\\??\\COM%i", number);
  if (NT_SUCCESS(status))
    status = RtlUnicodeStringPrintf(&linkName, u"\\DosDevices\\COM%i", number);
  if (!NT_SUCCESS(status)) {
    ZntKM_LogOutput(LOG_ERR, "RtlUnicodeStringPrintf failed for ComNameStr1, status=0x%08X\r\n",
                    status);
    *result = NuvGrbErr_SerialPortCreateFailed;
    return status;
  }
  OBJECT_ATTRIBUTES attributes;
  // OBJ_KERNEL_HANDLE keeps the trial handle out of the handle table of whatever process the
  // thread happens to run in.
  InitializeObjectAttributes(&attributes, &devicePath, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK io;
  HANDLE existing;
  // A trial open of the name: when it succeeds, some device already answers to this COM number and
  // the channel must not take it. An open that fails lets the creation go on, and
  // IoCreateSymbolicLink below still refuses a name that already has a link.
  status = ZwCreateFile(&existing, GENERIC_ALL, &attributes, &io, nullptr, 0,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0, nullptr, 0);
  if (NT_SUCCESS(status)) {
    // The handle served only for the test and is closed at once, so the other device's port is not
    // kept open.
    ZwClose(existing);
    ZntKM_LogOutput(LOG_ERR, "COM%i port is already exists\r\n", number);
    *result = NuvGrbErr_SerialPortCreateFailed;
    return status;
  }
  WDFSTRING string;
  UNICODE_STRING interfaceName;
  status = InterfaceName(ext, chnl, &string, &interfaceName);
  if (!NT_SUCCESS(status)) {
    *result = NuvGrbErr_SerialPortCreateFailed;
    return status;
  }
  // The name becomes the channel's only now that it is known to be free.
  u.COM_X_Name.Buffer = u.comXNameBuffer;
  u.COM_X_Name.MaximumLength = sizeof u.comXNameBuffer;
  // Length is in bytes and excludes a terminator. COM_X_Name lives in the channel because
  // DeleteSerialPort needs the same name again to remove the link.
  u.COM_X_Name.Length = linkName.Length;
  memcpy(u.comXNameBuffer, linkName.Buffer, linkName.Length);
  // The COM name is linked to the interface name, so opening COMn reaches this device with the
  // channel's reference string in the file name.
  status = IoCreateSymbolicLink(&u.COM_X_Name, &interfaceName);
  if (!NT_SUCCESS(status)) {
    ZntKM_LogOutput(
        LOG_ERR, "IoCreateSymbolicLink failed, status=0x%08X, DevIntString=%S, COM_X_Name=%S\r\n",
        status, interfaceName.Buffer, u.COM_X_Name.Buffer);
    // InterfaceName handed over the string, so each way out from here on has to delete it, and
    // only after the last use of interfaceName.
    WdfObjectDelete((WDFOBJECT)string);
    *result = NuvGrbErr_SerialPortCreateFailed;
    return status;
  }
  // Set as soon as the link exists and before the registry write. Should that write fail,
  // DeleteSerialPort still recognises the link as this channel's and can remove it.
  u.comXCreated = TRUE;
  // From here the creating handle's UART claim no longer counts as a foreign owner, so a COM
  // client can open the port while that handle holds the line.
  SetKeeper(ext, chnl, handle);
  WCHAR valueName[256], data[24];
  // The registry routine takes a zero-terminated value name, which a counted string does not
  // promise. The copy also lets the string object go before the status is checked.
  Terminated(interfaceName, valueName, 256);
  Terminated(comName, data, 24);
  // The value is named after the interface and holds the COM name. The data size includes the
  // terminating zero: "COM5" gives (4 + 1) * 2 = 10 bytes.
  status = RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, kSerialComm, valueName, REG_SZ, data,
                                 (comName.Length / sizeof(WCHAR) + 1) * sizeof(WCHAR));
  WdfObjectDelete((WDFOBJECT)string);
  if (!NT_SUCCESS(status)) {
    ZntKM_LogOutput(LOG_ERR, "RtlWriteRegistryValue failed, status=0x%08X\r\n", status);
    *result = NuvGrbErr_SerialPortCreateFailed;
    return status;
  }
  return STATUS_SUCCESS;  // the port's line states are set with the result (SerialPortWork)
}

// Undoes CreateSerialPort in two independent steps, the link and then the SERIALCOMM value. A
// failure of the first does not stop the second, so as much as possible is cleaned up.
NTSTATUS DeleteSerialPort(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG* result) {
  TVEX_UART_CHANNEL& u = ext->uart[chnl];
  *result = NuvGrbErr_OK;
  // Only a link this channel made is removed, never another device's name.
  if (!u.comXCreated) {
    ZntKM_LogOutput(LOG_ERR, "IoDeleteSymbolicLink failed, status=0x%08X\r\n",
                    STATUS_OBJECT_NAME_NOT_FOUND);
    *result = NuvGrbErr_SerialPortDeleteFailed;
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  // On failure comXCreated, the name and the keeper stay as they are, so a later delete request
  // can try the same link again.
  NTSTATUS status = IoDeleteSymbolicLink(&u.COM_X_Name);
  if (!NT_SUCCESS(status)) {
    ZntKM_LogOutput(LOG_ERR, "IoDeleteSymbolicLink failed, status=0x%08X\r\n", status);
    *result = NuvGrbErr_SerialPortDeleteFailed;
  } else {
    u.comXCreated = FALSE;
    u.COM_X_Name.Length = 0;
    // Without a port no claim may stand for it. From now on any UART owner keeps COM_X files out,
    // including the handle that made the port.
    SetKeeper(ext, chnl, 0);
  }
  WDFSTRING string;
  UNICODE_STRING interfaceName;
  // The value name is derived again from the interface instead of being stored, and it matches the
  // one written at creation because both go through InterfaceName and Terminated.
  NTSTATUS got = InterfaceName(ext, chnl, &string, &interfaceName);
  if (!NT_SUCCESS(got)) {
    *result = NuvGrbErr_SerialPortCreateFailed;
    return got;
  }
  WCHAR valueName[256];
  Terminated(interfaceName, valueName, 256);
  WdfObjectDelete((WDFOBJECT)string);
  NTSTATUS deleted = RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, kSerialComm, valueName);
  if (!NT_SUCCESS(deleted)) {
    ZntKM_LogOutput(LOG_ERR, "RtlDeleteRegistryValue failed, status=0x%08X\r\n", deleted);
    *result = NuvGrbErr_SerialPortDeleteFailed;
  }
  // The link's error takes precedence; the registry status is returned only when the link was
  // removed.
  return NT_SUCCESS(status) ? deleted : status;
}

// Common body of both work items. The registry and Zw calls need PASSIVE_LEVEL, which a work item
// provides. The request stays pending until this routine completes it, and every way out both
// completes the request and deletes the item, which was created for this one request.
VOID SerialPortWork(WDFWORKITEM item, BOOLEAN create) {
  WORKER_ITEM_CONTEXT* work = TVExGetWorkItemContext((WDFOBJECT)item);
  TVEX_DEVICE_CONTEXT* ext = work->ext;
  WDFREQUEST request = work->request;
  PVOID in, out;
  // The buffers are fetched again here from the request, since the work item's context carries
  // just the device context and the request.
  NTSTATUS status = WdfRequestRetrieveInputBuffer(
      request, create ? sizeof(_TVExUartSerialPort_In) : 5, &in, nullptr);
  if (NT_SUCCESS(status)) status = WdfRequestRetrieveOutputBuffer(request, 4, &out, nullptr);
  if (!NT_SUCCESS(status)) {
    ZntKM_LogOutput(LOG_ERR, "GetIoCtlBuffers failed, status=0x%08X\r\n", status);
    WdfRequestCompleteWithInformation(request, status, 0);
    WdfObjectDelete((WDFOBJECT)item);
    return;
  }
  // The first input byte selects the channel, and TVEx_Channel turns it into the index used from
  // here on.
  ULONG chnl = TVEx_Channel(((const UCHAR*)in)[0]);
  ULONG result;
  if (create) {
    ULONG number;
    // Copied by bytes at the field's offset, so the field's alignment in the client's record does
    // not matter.
    memcpy(&number, (const UCHAR*)in + offsetof(_TVExUartSerialPort_In, ComNumber), 4);
    ULONG handle;
    memcpy(&handle, (const UCHAR*)in + offsetof(_TVExIoctlHeader, Handle), 4);
    status = CreateSerialPort(ext, chnl, number, handle, &result);
  } else {
    status = DeleteSerialPort(ext, chnl, &result);
  }
  // The channel's result word and the COM_X state belong to the device's callbacks,
  // which set the word and answer from it: this request answers its own result and
  // leaves it as the channel's last under their lock, so neither answers the other's.
  WdfObjectAcquireLock((WDFOBJECT)ext->device);
  ext->UART[chnl] = result;
  if (create && result == NuvGrbErr_OK) {
    // A new port starts with both lines raised. The 3 agrees with the value OnGetDtrRts builds, 1
    // for dtr plus 2 for rts. A failed creation leaves the earlier states alone.
    ext->uart[chnl].modemControl = 3;
    ext->uart[chnl].dtr = 1;
    ext->uart[chnl].rts = 1;
  }
  WdfObjectReleaseLock((WDFOBJECT)ext->device);
  ((_TVExResult_Out*)out)->Result = result;
  ZntKM_LogOutput(LOG_URT,
                  "WdfRequestCompleteWithInformation, Request=0x%08X, status=0x%08X, info=%i\r\n",
                  (ULONG)(ULONG_PTR)request, status, 4);
  // Completed with 4 bytes, the size of the result word, after the word was written; `out` must
  // not be used past this point.
  WdfRequestCompleteWithInformation(request, status, 4);
  WdfObjectDelete((WDFOBJECT)item);
}

// Cancel routine of a kept WAIT_ON_MASK request. Once it has been called it owns the completion,
// and CompleteWait backs off when it finds the cancel under way.
VOID TVExDMA_EvtWaitCancel(WDFREQUEST Request) {
  WDFFILEOBJECT file = WdfRequestGetFileObject(Request);
  FILEOBJECT_CONTEXT* f = file ? TVExGetFileContext((WDFOBJECT)file) : nullptr;
  // The slot is cleared only if it still holds this very request, so a different wait kept by the
  // channel is not forgotten.
  if (f && f->ext && f->ext->uart[f->chnl].COM_X_WaitReq == Request)
    f->ext->uart[f->chnl].COM_X_WaitReq = nullptr;
  WdfRequestCompleteWithInformation(Request, STATUS_CANCELLED, 0);
}

// Takes the kept wait back and completes it with `events`.
VOID CompleteWait(TVEX_UART_CHANNEL& u, ULONG events) {
  WDFREQUEST wait = u.COM_X_WaitReq;
  if (!wait) return;
  if (WdfRequestUnmarkCancelable(wait) == STATUS_CANCELLED) return;  // the cancel routine has it
  u.COM_X_WaitReq = nullptr;
  PVOID out;
  if (NT_SUCCESS(WdfRequestRetrieveOutputBuffer(wait, 4, &out, nullptr))) memcpy(out, &events, 4);
  ZntKM_LogOutput(LOG_URT, "COM_X_Wait Request completed: 0x%08X\r\n", (ULONG)(ULONG_PTR)wait);
  WdfRequestCompleteWithInformation(wait, STATUS_SUCCESS, 4);
}

}  // namespace

VOID TVExUART_SerialPortCreateWorkItem(WDFWORKITEM WorkItem) {
  SerialPortWork(WorkItem, TRUE);
}
VOID TVExUART_SerialPortDeleteWorkItem(WDFWORKITEM WorkItem) {
  SerialPortWork(WorkItem, FALSE);
}

VOID TVExUART_DeleteSerialPorts(TVEX_DEVICE_CONTEXT* ext) {
  // The card is going: nobody asked, so no request's result word changes.
  for (ULONG ch = 0; ch < TVEX_CHANNELS; ++ch) {
    ULONG result;
    // The test skips channels without a port, for which DeleteSerialPort would log an error and
    // report a failure.
    if (ext->uart[ch].comXCreated) DeleteSerialPort(ext, ch, &result);
  }
}

// Does not check whether data has arrived, so it is meant to be called after reception. If the
// mask holds neither of the two receive events, the wait stays pending.
VOID TVExUART_ServeWait(TVEX_DEVICE_CONTEXT* ext, ULONG chnl) {
  TVEX_UART_CHANNEL& u = ext->uart[chnl];
  ULONG events = u.waitMask & (SERIAL_EV_RXCHAR | SERIAL_EV_EVENT2);
  if (u.COM_X_WaitReq && events) CompleteWait(u, events);
}

VOID TVExUART_EvtIoRead(WDFQUEUE Queue, WDFREQUEST Request, size_t) {
  TVEX_DEVICE_CONTEXT* ext = TVExGetDeviceContext((WDFOBJECT)WdfIoQueueGetDevice(Queue));
  FILEOBJECT_CONTEXT* f = ComXFile(Request);
  if (!f) {
    ZntKM_LogOutput(LOG_WRN, "TVExUART_EvtIoRead: pFileContext==NULL goto exit\r\n");
    // A file that does not own the line gets success with zero bytes, the same answer
    // TVExMAIN_EvtIoRead gives before it forwards a read to this queue.
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, 0);
    return;
  }
  PVOID buffer;
  size_t length;
  // A minimum of 0 does not make an empty buffer succeed: the framework reports
  // STATUS_BUFFER_TOO_SMALL for zero length. The branch below turns that into a successful read of
  // 0 bytes.
  NTSTATUS status = WdfRequestRetrieveOutputBuffer(Request, 0, &buffer, &length);
  if (!NT_SUCCESS(status) || length == 0) {
    if (NT_SUCCESS(status) || status == STATUS_BUFFER_TOO_SMALL) {
      ZntKM_LogOutput(LOG_URT, "Zero size buffer, out_len==0\r\n");
      status = STATUS_SUCCESS;
    } else {
      ZntKM_LogOutput(LOG_ERR, "WdfRequestRetrieveOutputBuffer failed, status=0x%08X\r\n", status);
    }
    WdfRequestCompleteWithInformation(Request, status, 0);
    return;
  }
  ULONG chnl = f->chnl;
  TVEX_UART_CHANNEL& u = ext->uart[chnl];
  if (u.RxReq) {  // the channel's read slot is taken (a CLSER read): refuse, do not disturb it
    WdfRequestCompleteWithInformation(Request, STATUS_DEVICE_BUSY, 0);
    return;
  }
  // The mark and the destination are set before the read starts, because a read that pends is
  // finished elsewhere and needs them. They are cleared below only when the read ended at once.
  u.comXRead = 1;
  u.rxDest = (UCHAR*)buffer;
  // The UART routines count in 32 bits, so a longer buffer is capped instead of having its length
  // wrap round to a small number.
  ULONG asked = length > 0xFFFFFFFFu ? 0xFFFFFFFFu : (ULONG)length;
  status = TVExUART_Read(ext, Request, chnl, asked, 0, nullptr);
  if (status == STATUS_PENDING) return;  // completed by the DPC, a timer, a cancel or a purge
  // A read that ended at once may have delivered fewer bytes than asked, so RxDone is reported and
  // not the buffer length; a failed one reports 0.
  ULONG done = NT_SUCCESS(status) ? u.RxDone : 0;
  u.comXRead = 0;
  u.rxDest = nullptr;
  WdfRequestCompleteWithInformation(Request, status, done);
}

VOID TVExUART_EvtIoWrite(WDFQUEUE Queue, WDFREQUEST Request, size_t) {
  TVEX_DEVICE_CONTEXT* ext = TVExGetDeviceContext((WDFOBJECT)WdfIoQueueGetDevice(Queue));
  FILEOBJECT_CONTEXT* f = ComXFile(Request);
  if (!f) {
    ZntKM_LogOutput(LOG_WRN, "TVExUART_EvtIoWrite: pFileContext==NULL goto exit\r\n");
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, 0);
    return;
  }
  PVOID buffer;
  size_t length;
  // With a minimum of 1 an empty write fails here and is completed with that error, unlike an
  // empty read, which succeeds.
  NTSTATUS status = WdfRequestRetrieveInputBuffer(Request, 1, &buffer, &length);
  if (!NT_SUCCESS(status)) {
    ZntKM_LogOutput(LOG_ERR, "WdfRequestRetrieveInputBuffer failed, status=0x%08X\r\n", status);
    WdfRequestCompleteWithInformation(Request, status, 0);
    return;
  }
  ULONG chnl = f->chnl;
  TVEX_UART_CHANNEL& u = ext->uart[chnl];
  // One write at a time per channel: a request already in the slot is left undisturbed and the new
  // one is refused.
  if (u.TxReq) {
    WdfRequestCompleteWithInformation(Request, STATUS_DEVICE_BUSY, 0);
    return;
  }
  u.comXWrite = 1;
  u.txSource = (const UCHAR*)buffer;
  ULONG asked = length > 0xFFFFFFFFu ? 0xFFFFFFFFu : (ULONG)length;
  status = TVExUART_Write(ext, Request, chnl, asked, 0, nullptr);
  if (status == STATUS_PENDING) return;  // completed by the DPC, a timer, a cancel or a purge
  u.comXWrite = 0;
  u.txSource = nullptr;
  // A write that succeeds at once reports the full length asked for; there is no partial count as
  // there is for reads.
  WdfRequestCompleteWithInformation(Request, status, NT_SUCCESS(status) ? asked : 0);
}

// ---- Standard serial requests ----

namespace {

// Sizes of the serial records the requests carry.
constexpr ULONG kSerialUlong = 4;         // baud rate, wait mask, purge mask, modem control
constexpr ULONG kSerialQueueSize = 8;     // SERIAL_QUEUE_SIZE: Rx and Tx sizes
constexpr ULONG kSerialLineControl = 3;   // SERIAL_LINE_CONTROL: stop bits, parity, word length
constexpr ULONG kSerialTimeouts = 20;     // SERIAL_TIMEOUTS: five ULONGs
constexpr ULONG kSerialChars = 6;         // SERIAL_CHARS
constexpr ULONG kSerialHandflow = 16;     // SERIAL_HANDFLOW
constexpr ULONG kSerialXoffCounter = 12;  // SERIAL_XOFF_COUNTER
constexpr ULONG kSerialStatus = 20;       // SERIAL_STATUS
constexpr ULONG kSerialCommProp = 64;     // SERIAL_COMMPROP
constexpr ULONG kSerialPerfStats = 24;    // SERIALPERF_STATS

TVEX_UART_CHANNEL& Uart(TVEX_IOCTL_CALL& c) {
  return c.ext->uart[c.chnl];
}
// The input's first word; every entry that reads it asks for at least four bytes.
ULONG InputWord(const TVEX_IOCTL_CALL& c) {
  ULONG value;
  memcpy(&value, c.in, 4);
  return value;
}
// Completes with `size` bytes of `data` copied to the output first.
VOID Reply(TVEX_IOCTL_CALL& c, const void* data, ULONG size, NTSTATUS status = STATUS_SUCCESS) {
  memcpy(c.out, data, size);
  Complete(c.request, status, size);
}

VOID OnSetBaudRate(TVEX_IOCTL_CALL& c) {
  TVEX_UART_CHANNEL& u = Uart(c);
  ULONG value = InputWord(c);
  // The channel's result word is saved before the attempt. If the rate turns out to be one of
  // kFakeRates, the request counts as a success and the word is put back, hiding whatever the
  // attempt left there.
  ULONG word = c.ext->UART[c.chnl];
  NTSTATUS status = TVExUART_SetBaudRate(c.ext, c.chnl, value, 0);
  if (NT_SUCCESS(status)) {
    // A rate the card really runs ends the pretence, so OnGetBaudRate asks the hardware again.
    u.fakeBaud = 0;
  } else {
    for (ULONG rate : kFakeRates) {
      if (rate == value) {
        ZntKM_LogOutput(LOG_URT, "Fake BoudRate: %i\r\n", value);
        // For 300 baud, say, the card keeps its current rate, the client is told success, and a
        // later GET_BAUD_RATE returns 300.
        u.fakeBaud = value;
        c.ext->UART[c.chnl] = word;
        status = STATUS_SUCCESS;
      }
    }
  }
  Complete(c.request, status, 0);
}

// Handles the Rx size first, then the Tx size, and stops at the first failure. An Rx ring that has
// already grown stays grown when the Tx ring cannot.
VOID OnSetQueueSize(TVEX_IOCTL_CALL& c) {
  TVEX_UART_CHANNEL& u = Uart(c);
  LONG sizes[2];
  memcpy(sizes, c.in, sizeof sizes);
  NTSTATUS status = STATUS_SUCCESS;
  for (int i = 0; i < 2 && NT_SUCCESS(status); ++i) {
    TVEX_BYTE_RING& ring = i == 0 ? u.RxRing : u.TxRing;
    // Smaller requests leave the ring as it is; larger ones are capped so that a
    // client cannot make the driver take unbounded non-paged memory.
    if (sizes[i] <= (LONG)ring.capacity) continue;
    ULONG bytes = (ULONG)sizes[i] > TVEX_UART_RING_MAX ? TVEX_UART_RING_MAX : (ULONG)sizes[i];
    // Checked again after the cap: a ring already at TVEX_UART_RING_MAX needs no resize however
    // large the request was.
    if (bytes <= ring.capacity) continue;
    if (!TVExUART_ResizeRing(c.ext, c.chnl, i == 0, bytes)) {
      ZntKM_LogOutput(
          LOG_ERR, i == 0 ? "IOCTL_SERIAL_SET_QUEUE_SIZE: ERROR!!! cannot set Rx stack size\r\n"
                          : "IOCTL_SERIAL_SET_QUEUE_SIZE: ERROR!!! cannot set Tx stack size\r\n");
      c.ext->UART[c.chnl] = i == 0 ? NuvGrbErr_RxQueueSize : NuvGrbErr_TxQueueSize;
      status = STATUS_INTERNAL_ERROR;
    }
  }
  Complete(c.request, status, 0);
}

// Settings the UART has no use for are taken and forgotten.
VOID OnAccepted(TVEX_IOCTL_CALL& c) {
  Complete(c.request, STATUS_SUCCESS, 0);
}

VOID OnNotSupported(TVEX_IOCTL_CALL& c) {
  Complete(c.request, STATUS_NOT_SUPPORTED, 0);
}

VOID OnSetTimeouts(TVEX_IOCTL_CALL& c) {
  TVEX_UART_CHANNEL& u = Uart(c);
  ULONG t[5];
  memcpy(t, c.in, sizeof t);
  // This combination is refused before anything is stored, so the previous timeouts remain in
  // force.
  if (t[0] == 0xFFFFFFFF && t[1] == 0xFFFFFFFF && t[2] == 0xFFFFFFFF) {
    Complete(c.request, STATUS_INVALID_PARAMETER, 0);
    return;
  }
  // The words follow the order of SERIAL_TIMEOUTS: read interval, read multiplier, read constant,
  // write multiplier, write constant. OnGetTimeouts must return them in the same order.
  u.RxI = t[0];
  u.RxM = t[1];
  u.RxC = t[2];
  u.TxM = t[3];
  u.TxC = t[4];
  ZntKM_LogOutput(LOG_URT, "TIMEOUTS: RIT=%i, RTTC=%i, RTTM=%i, WTTC=%i, WTTM=%i\r\n", u.RxI, u.RxC,
                  u.RxM, u.TxC, u.TxM);
  Complete(c.request, STATUS_SUCCESS, 0);
}

VOID OnGetTimeouts(TVEX_IOCTL_CALL& c) {
  TVEX_UART_CHANNEL& u = Uart(c);
  ULONG t[5] = {u.RxI, u.RxM, u.RxC, u.TxM, u.TxC};
  Reply(c, t, kSerialTimeouts);
}

// DTR and RTS are only remembered, for GET_DTRRTS: the card has no such lines.
template <UCHAR TVEX_UART_CHANNEL::*line, UCHAR level>
VOID OnSetLine(TVEX_IOCTL_CALL& c) {
  Uart(c).*line = level;
  Complete(c.request, STATUS_SUCCESS, 0);
}

VOID OnResetDevice(TVEX_IOCTL_CALL& c) {
  // A reset drops received data only; the baud rate, timeouts, wait mask and remembered lines are
  // kept.
  TVExUART_RxClear(c.ext, c.chnl);
  Complete(c.request, STATUS_SUCCESS, 0);
}

VOID OnGetWaitMask(TVEX_IOCTL_CALL& c) {
  Reply(c, &Uart(c).waitMask, kSerialUlong);
}

VOID OnSetWaitMask(TVEX_IOCTL_CALL& c) {
  ULONG value = InputWord(c);
  // Accepts event bits 0 to 12; a mask with any higher bit is refused without changing the old
  // one.
  if (value > 0x1FFF) {
    Complete(c.request, STATUS_INVALID_PARAMETER, 0);
    return;
  }
  Uart(c).waitMask = value;
  // A new mask ends a wait kept under the old one, with an event word of 0, so that the client can
  // wait again. This happens even if the mask is the same as before.
  CompleteWait(Uart(c), 0);
  Complete(c.request, STATUS_SUCCESS, 0);
}

VOID OnWaitOnMask(TVEX_IOCTL_CALL& c) {
  TVEX_UART_CHANNEL& u = Uart(c);
  // A channel keeps one wait at a time, so a second is refused while the first stays pending.
  if (u.COM_X_WaitReq) {
    Complete(c.request, STATUS_INVALID_PARAMETER, kSerialUlong);
    return;
  }
  ULONG events = 0;
  // Data already received answers the wait at once, otherwise a client that starts waiting after
  // the bytes came could wait for ever. With 3 bytes buffered and RXCHAR in the mask the reply is
  // SERIAL_EV_RXCHAR; without a receive event in the mask the request is kept.
  if (TVExUART_RxCount(c.ext, c.chnl)) events = u.waitMask & (SERIAL_EV_RXCHAR | SERIAL_EV_EVENT2);
  if (events) {
    Reply(c, &events, kSerialUlong);
    return;
  }
  // If the request was cancelled before it could be marked, the cancel routine will not run, so it
  // is completed here and never stored in the slot.
  if (WdfRequestMarkCancelableEx(c.request, TVExDMA_EvtWaitCancel) == STATUS_CANCELLED) {
    Complete(c.request, STATUS_CANCELLED, 0);
    return;
  }
  u.COM_X_WaitReq = c.request;  // completed by the receive DPC, SET_WAIT_MASK or a cancel
}

VOID OnPurge(TVEX_IOCTL_CALL& c) {
  ULONG value = InputWord(c);
  // Only combinations of the four purge flags pass, and at least one must be set. A value of 10,
  // for example, is RXCLEAR (8) with RXABORT (2) and touches the receive side alone.
  if (value == 0 || value > 15) {
    Complete(c.request, STATUS_INVALID_PARAMETER, 0);
    return;
  }
  if (value & SERIAL_PURGE_RXCLEAR) TVExUART_RxClear(c.ext, c.chnl);
  if (value & SERIAL_PURGE_RXABORT) TVExUART_AbortRx(c.ext, c.chnl);
  if (value & SERIAL_PURGE_TXCLEAR) TVExUART_TxClear(c.ext, c.chnl);
  if (value & SERIAL_PURGE_TXABORT) TVExUART_AbortTx(c.ext, c.chnl);
  Complete(c.request, STATUS_SUCCESS, 0);
}

VOID OnGetBaudRate(TVEX_IOCTL_CALL& c) {
  TVEX_UART_CHANNEL& u = Uart(c);
  // `rate` starts at 0 so that the reply holds a defined value even if the hardware query fails;
  // the reply then carries that failure status.
  ULONG rate = 0, divisor;
  NTSTATUS status = STATUS_SUCCESS;
  if (u.fakeBaud) {
    ZntKM_LogOutput(LOG_URT, "Returning fake baudrate: %i\r\n", u.fakeBaud);
    rate = u.fakeBaud;
  } else {
    status = TVExUART_GetBaudRate(c.ext, c.chnl, &rate, &divisor);
  }
  Reply(c, &rate, kSerialUlong, status);
}

VOID OnGetLineControl(TVEX_IOCTL_CALL& c) {
  // Always reports word length 8 with both other fields 0. SET_LINE_CONTROL is accepted without
  // being stored, so it does not alter this answer.
  const UCHAR line[kSerialLineControl] = {0, 0, 8};
  Reply(c, line, kSerialLineControl);
}

VOID OnGetChars(TVEX_IOCTL_CALL& c) {
  const UCHAR chars[kSerialChars] = {};
  Reply(c, chars, kSerialChars);
}

VOID OnGetHandflow(TVEX_IOCTL_CALL& c) {
  const UCHAR handflow[kSerialHandflow] = {};
  Reply(c, handflow, kSerialHandflow);
}

VOID OnGetModemStatus(TVEX_IOCTL_CALL& c) {
  // A fixed value for the port that owns the line. A port still waiting for its turn is answered 0
  // by TVEx_ServeWaitingComX before this handler can be reached.
  const ULONG status = 0xB0;
  Reply(c, &status, kSerialUlong);
}

VOID OnGetCommStatus(TVEX_IOCTL_CALL& c) {
  // The third word is the number of received bytes waiting. The count of unsent bytes is always
  // reported as 0, as are the errors and hold reasons.
  ULONG s[5] = {0, 0, TVExUART_RxCount(c.ext, c.chnl), 0, 0};
  Reply(c, s, kSerialStatus);
}

VOID OnGetProperties(TVEX_IOCTL_CALL& c) {
  UCHAR p[kSerialCommProp] = {};
  // The record is built by byte offset, so the offsets must match the layout of SERIAL_COMMPROP;
  // fields not set here stay 0.
  auto put16 = [&](size_t at, USHORT v) { memcpy(p + at, &v, 2); };
  auto put32 = [&](size_t at, ULONG v) { memcpy(p + at, &v, 4); };
  put16(0, kSerialCommProp);
  put16(2, 2);
  put32(4, 1);
  put32(16, 1024);
  put32(20, 0x20000);
  put32(24, 1);
  put32(28, 0xC3);
  put32(32, 2);
  put32(36, 0x67800);
  put16(40, 8);
  put16(42, 0x101);
  Reply(c, p, kSerialCommProp);
}

VOID OnGetDtrRts(TVEX_IOCTL_CALL& c) {
  TVEX_UART_CHANNEL& u = Uart(c);
  // Bit 0 is dtr and bit 1 is rts: with dtr clear and rts set the client reads 2.
  ULONG value = (u.dtr ? 1u : 0u) | (u.rts ? 2u : 0u);
  Reply(c, &value, kSerialUlong);
}

VOID OnGetModemControl(TVEX_IOCTL_CALL& c) {
  // Reports the word stored when the port was created. SET_MODEM_CONTROL goes to OnAccepted and
  // does not change it.
  Reply(c, &Uart(c).modemControl, kSerialUlong);
}

// Refused, with the length of the record the client asked for.
VOID OnConfigSize(TVEX_IOCTL_CALL& c) {
  Complete(c.request, STATUS_NOT_SUPPORTED, kSerialUlong);
}
VOID OnGetStats(TVEX_IOCTL_CALL& c) {
  Complete(c.request, STATUS_NOT_SUPPORTED, kSerialPerfStats);
}

// Each entry gives the code, the smallest input and output, a trace text and the handler. The
// sizes are what make the handlers' copies valid: a handler that reads `c.in` or writes `c.out`
// needs a size here at least as large as what it copies. A size of 0 leaves that pointer null.
const TVEX_IOCTL kSerialIoctls[] = {
    {IOCTL_SERIAL_SET_BAUD_RATE, kSerialUlong, 0, nullptr, OnSetBaudRate},
    {IOCTL_SERIAL_SET_QUEUE_SIZE, kSerialQueueSize, 0, nullptr, OnSetQueueSize},
    {IOCTL_SERIAL_SET_LINE_CONTROL, kSerialLineControl, 0, nullptr, OnAccepted},
    {IOCTL_SERIAL_SET_CHARS, kSerialChars, 0, nullptr, OnAccepted},
    {IOCTL_SERIAL_SET_HANDFLOW, kSerialHandflow, 0, nullptr, OnAccepted},
    {IOCTL_SERIAL_SET_MODEM_CONTROL, kSerialUlong, 0, nullptr, OnAccepted},
    {IOCTL_SERIAL_SET_TIMEOUTS, kSerialTimeouts, 0, nullptr, OnSetTimeouts},
    {IOCTL_SERIAL_GET_TIMEOUTS, 0, kSerialTimeouts, nullptr, OnGetTimeouts},
    {IOCTL_SERIAL_SET_DTR, 0, 0, nullptr, OnSetLine<&TVEX_UART_CHANNEL::dtr, 1>},
    {IOCTL_SERIAL_CLR_DTR, 0, 0, nullptr, OnSetLine<&TVEX_UART_CHANNEL::dtr, 0>},
    {IOCTL_SERIAL_SET_RTS, 0, 0, nullptr, OnSetLine<&TVEX_UART_CHANNEL::rts, 1>},
    {IOCTL_SERIAL_CLR_RTS, 0, 0, nullptr, OnSetLine<&TVEX_UART_CHANNEL::rts, 0>},
    {IOCTL_SERIAL_RESET_DEVICE, 0, 0, nullptr, OnResetDevice},
    {IOCTL_SERIAL_GET_WAIT_MASK, 0, kSerialUlong, nullptr, OnGetWaitMask},
    {IOCTL_SERIAL_SET_WAIT_MASK, kSerialUlong, 0, nullptr, OnSetWaitMask},
    {IOCTL_SERIAL_WAIT_ON_MASK, 0, kSerialUlong, nullptr, OnWaitOnMask},
    {IOCTL_SERIAL_PURGE, kSerialUlong, 0, nullptr, OnPurge},
    {IOCTL_SERIAL_GET_BAUD_RATE, 0, kSerialUlong, nullptr, OnGetBaudRate},
    {IOCTL_SERIAL_GET_LINE_CONTROL, 0, kSerialLineControl, nullptr, OnGetLineControl},
    {IOCTL_SERIAL_GET_CHARS, 0, kSerialChars, nullptr, OnGetChars},
    {IOCTL_SERIAL_GET_HANDFLOW, 0, kSerialHandflow, nullptr, OnGetHandflow},
    {IOCTL_SERIAL_GET_MODEMSTATUS, 0, kSerialUlong, nullptr, OnGetModemStatus},
    {IOCTL_SERIAL_GET_COMMSTATUS, 0, kSerialStatus, nullptr, OnGetCommStatus},
    {IOCTL_SERIAL_GET_PROPERTIES, 0, kSerialCommProp, nullptr, OnGetProperties},
    {IOCTL_SERIAL_GET_DTRRTS, 0, kSerialUlong, nullptr, OnGetDtrRts},
    {IOCTL_SERIAL_GET_MODEM_CONTROL, 0, kSerialUlong, nullptr, OnGetModemControl},
    {IOCTL_SERIAL_CONFIG_SIZE, 0, kSerialUlong, nullptr, OnConfigSize},
    {IOCTL_SERIAL_GET_STATS, 0, kSerialPerfStats, nullptr, OnGetStats},
    {IOCTL_SERIAL_SET_BREAK_ON, 0, 0, nullptr, OnNotSupported},
    {IOCTL_SERIAL_SET_BREAK_OFF, 0, 0, nullptr, OnNotSupported},
    {IOCTL_SERIAL_IMMEDIATE_CHAR, 1, 0, nullptr, OnNotSupported},
    {IOCTL_SERIAL_SET_XOFF, 0, 0, nullptr, OnNotSupported},
    {IOCTL_SERIAL_SET_XON, 0, 0, nullptr, OnNotSupported},
    {IOCTL_SERIAL_XOFF_COUNTER, kSerialXoffCounter, 0, nullptr, OnNotSupported},
    {IOCTL_SERIAL_LSRMST_INSERT, 1, 0, nullptr, OnNotSupported},
    {IOCTL_SERIAL_CLEAR_STATS, 0, 0, nullptr, OnNotSupported},
    {IOCTL_SERIAL_SET_FIFO_CONTROL, kSerialUlong, 0, nullptr, OnNotSupported},
};

}  // namespace

VOID TVExUART_EvtSerialDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t, size_t,
                                     ULONG IoControlCode) {
  TVEX_DEVICE_CONTEXT* ext = TVExGetDeviceContext((WDFOBJECT)WdfIoQueueGetDevice(Queue));
  // Must come before the owner check: a waiting port is not an owner, so ComXFile would give
  // nullptr and its wait for the line would end at once with an empty success.
  if (TVEx_ServeWaitingComX(Request, IoControlCode)) return;
  FILEOBJECT_CONTEXT* f = ComXFile(Request);
  if (!f) {
    ZntKM_LogOutput(LOG_WRN, "TVExUART_EvtSerialDeviceControl: pFileContext==NULL goto exit\r\n");
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, 0);
    return;
  }
  const TVEX_IOCTL* entry = TVEx_FindIoctl(kSerialIoctls, IoControlCode);
  if (!entry) {
    ZntKM_LogOutput(LOG_WRN, "Received Unknown IOCTL: 0x%08X\r\n", IoControlCode);
    Complete(Request, STATUS_INVALID_PARAMETER, 0);
    return;
  }
  // The channel is the file's, not a header's: serial requests carry none.
  TVEX_IOCTL_CALL call = {ext, Queue, Request, IoControlCode, nullptr, nullptr, {}, f->chnl};
  NTSTATUS status = STATUS_SUCCESS;
  // A buffer is fetched only when the entry asks for one, because asking the framework for a
  // missing buffer fails and would refuse requests that carry no data.
  if (entry->inSize)
    status = WdfRequestRetrieveInputBuffer(Request, entry->inSize, &call.in, nullptr);
  if (NT_SUCCESS(status) && entry->outSize)
    status = WdfRequestRetrieveOutputBuffer(Request, entry->outSize, &call.out, nullptr);
  if (!NT_SUCCESS(status)) {
    ZntKM_LogOutput(LOG_ERR, "GetIoCtlBuffers failed, status=0x%08X\r\n", status);
    WdfRequestCompleteWithInformation(Request, status, 0);
    return;
  }
  // From here the handler is responsible for the request: it completes it, or keeps it pending as
  // OnWaitOnMask does.
  entry->handler(call);
}
