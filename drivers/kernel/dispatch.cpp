// The main queue: I/O-control dispatch, handle numbers, the access mask, the
// pending open-card request, the file callbacks and the main queue's reads and
// writes, and the passive-level work items.
#include "tvex.h"

extern LONG g_HandleCounter;

namespace {

const GUID kGuidTvex = TVEX_GUID_DEVINTERFACE_TVEX;

#define TVEX_ALL_ACCESS_BITS 32u

VOID Complete(WDFREQUEST request, NTSTATUS status, ULONG_PTR info) {
  ZntKM_LogOutput(LOG_INF,
                  "WdfRequestCompleteWithInformation, Request=0x%08X, status=0x%08X, len=%i\r\n",
                  (ULONG)(ULONG_PTR)request, status, (int)info);
  WdfRequestCompleteWithInformation(request, status, info);
}

NTSTATUS GetBuffers(WDFREQUEST request, size_t minIn, size_t minOut, PVOID* in, PVOID* out) {
  size_t length;
  NTSTATUS status = STATUS_SUCCESS;
  if (in) {
    status = WdfRequestRetrieveInputBuffer(request, minIn, in, &length);
    if (!NT_SUCCESS(status)) {
      ZntKM_LogOutput(LOG_ERR, "GetIoCtlBuffers failed for IN buffer, status=0x%08X\r\n", status);
      return status;
    }
  }
  if (out) {
    status = WdfRequestRetrieveOutputBuffer(request, minOut, out, &length);
    if (!NT_SUCCESS(status))
      ZntKM_LogOutput(LOG_ERR, "GetIoCtlBuffers failed for OUT buffer, status=0x%08X\r\n", status);
  }
  return status;
}

FILEOBJECT_CONTEXT* FileOf(WDFREQUEST request) {
  WDFFILEOBJECT file = WdfRequestGetFileObject(request);
  return file ? TVExGetFileContext((WDFOBJECT)file) : nullptr;
}

// A header's handle counts only when this driver issued it to the sender's file
// object; 0 and 0xFFFFFFFF, the free and locked marks, are never issued.
BOOLEAN HandleIssuedTo(WDFREQUEST request, ULONG handle) {
  if (handle == TVEX_HANDLE_FREE || handle == TVEX_HANDLE_LOCKED) return FALSE;
  FILEOBJECT_CONTEXT* f = FileOf(request);
  if (!f) return FALSE;
  for (ULONG i = 0; i < f->handleCount; ++i)
    if (f->handles[i] == handle) return TRUE;
  return FALSE;
}

ULONG Owner(TVEX_DEVICE_CONTEXT* ext, ULONG bit) {
  return TVEx_AccessOwner(ext, bit);
}

// Frees entry `bit` when `handle` owns it; TRUE when it did.
BOOLEAN ReleaseIfOwner(TVEX_DEVICE_CONTEXT* ext, ULONG bit, ULONG handle) {
  return TVEx_SwapAccessOwner(ext, bit, handle, TVEX_HANDLE_FREE);
}

struct RxClearContext {
  TVEX_DEVICE_CONTEXT* ext;
  ULONG chnl;
};

BOOLEAN RxClearSynchronized(WDFINTERRUPT, WDFCONTEXT context) {
  auto* c = (RxClearContext*)context;
  TVExUART_RxClearInPlace(c->ext, c->chnl);
  return TRUE;
}

// ---- Turns on a serial line ----

// A line given to a waiting COM_X file: what is left to do once the line lock is
// dropped.
struct LineTurn {
  BOOLEAN given;
  ULONG chnl;
};

BOOLEAN IsLineBit(ULONG bit) {
  return bit == TVEX_ACCESS_UART_0_N || bit == TVEX_ACCESS_UART_1_N;
}

// Under lineLock: takes `f` out of the channel's line of waiting ports, keeping the
// others' order.
VOID LeaveTurns(TVEX_UART_CHANNEL& u, FILEOBJECT_CONTEXT* f) {
  ULONG at = 0;
  while (at < u.comXTurnCount && u.comXTurns[at] != f) ++at;
  for (; at + 1 < u.comXTurnCount; ++at) u.comXTurns[at] = u.comXTurns[at + 1];
  if (at < u.comXTurnCount) u.comXTurns[--u.comXTurnCount] = nullptr;
  f->comXWaiting = FALSE;
}

// Called under lineLock wherever a line may have become free. The first waiting file
// becomes the channel's COM client there and then, so a claim made after the
// release is refused as while any COM client has the line, and no claimer that
// releases and claims again at once keeps a waiting program out for good. It is
// told only once the line has been quiet (TVEx_SettleTurn).
LineTurn PassLineLocked(TVEX_DEVICE_CONTEXT* ext, ULONG chnl) TV_REQUIRES(ext->lineLock) {
  LineTurn turn = {FALSE, chnl};
  TVEX_UART_CHANNEL& u = ext->uart[chnl];
  if (ext->linesGone || u.comXOpen || u.comXTurnCount == 0) return turn;
  ULONG owner = Owner(ext, TVEX_ACCESS_UART_0_N + chnl);
  if (owner != TVEX_HANDLE_FREE && owner != u.comKeeper) return turn;
  FILEOBJECT_CONTEXT* f = u.comXTurns[0];
  LeaveTurns(u, f);
  f->comX = TRUE;
  u.comXOpen = 1;
  u.comXSettling = f;
  turn.given = TRUE;
  return turn;
}

// Ends a kept turn wait with CTS, the line being clear for its file to send.
VOID TellTurn(WDFREQUEST wait) {
  // Otherwise its cancel routine has begun and completes it.
  if (!wait || !NT_SUCCESS(WdfRequestUnmarkCancelable(wait))) return;
  ULONG* events = nullptr;
  NTSTATUS status = WdfRequestRetrieveOutputBuffer(wait, sizeof(ULONG), (PVOID*)&events, nullptr);
  if (NT_SUCCESS(status)) *events = SERIAL_EV_CTS;
  Complete(wait, status, NT_SUCCESS(status) ? sizeof(ULONG) : 0);
}

VOID GiveTurn(TVEX_DEVICE_CONTEXT* ext, const LineTurn& turn) {
  if (!turn.given) return;
  ZntKM_LogOutput(LOG_INF, "COM_X UART_%i: the line goes to the waiting port\r\n", turn.chnl);
  TVEx_SettleTurn(ext, turn.chnl);
}

VOID PassLine(TVEX_DEVICE_CONTEXT* ext, ULONG chnl) {
  WdfSpinLockAcquire(ext->lineLock);
  LineTurn turn = PassLineLocked(ext, chnl);
  WdfSpinLockRelease(ext->lineLock);
  GiveTurn(ext, turn);
}

VOID EvtTurnWaitCancel(WDFREQUEST request) {
  FILEOBJECT_CONTEXT* f = FileOf(request);
  if (f && f->ext) {
    WdfSpinLockAcquire(f->ext->lineLock);
    if (f->turnWait == request) f->turnWait = nullptr;
    WdfSpinLockRelease(f->ext->lineLock);
  }
  Complete(request, STATUS_CANCELLED, 0);
}

// A COM_X open whose name ends so waits in line for a line another owner has,
// instead of being refused.
BOOLEAN WantsTurn(PUNICODE_STRING name) {
  static const char16_t kTurn[] = u"\\turn";
  const size_t k = sizeof kTurn / sizeof kTurn[0] - 1;
  size_t n = name && name->Buffer ? name->Length / sizeof(WCHAR) : 0;
  return n >= k && !memcmp(name->Buffer + n - k, kTurn, k * sizeof(WCHAR));
}

// Releases every access bit `handle` owns, the Medium pairing with bit 8. A line
// bit is released under the line lock, which hands the line on before any claim
// can see it free.
VOID ReleaseHandle(TVEX_DEVICE_CONTEXT* ext, ULONG handle, BOOLEAN logAsClose) {
  for (ULONG i = 0; i < TVEX_ALL_ACCESS_BITS; ++i) {
    LineTurn turn = {FALSE, 0};
    BOOLEAN released;
    if (IsLineBit(i)) {
      WdfSpinLockAcquire(ext->lineLock);
      released = ReleaseIfOwner(ext, i, handle);
      if (released) turn = PassLineLocked(ext, i - TVEX_ACCESS_UART_0_N);
      WdfSpinLockRelease(ext->lineLock);
    } else {
      released = ReleaseIfOwner(ext, i, handle);
    }
    GiveTurn(ext, turn);
    if (!released) continue;
    if (logAsClose) ZntKM_LogOutput(LOG_INF, "Flag 0x%08X cleared\r\n", 1u << i);
    if (i == TVEX_ACCESS_DMA_0_N && TVEx_ReleaseMediumLock(ext)) {
      if (logAsClose)
        ZntKM_LogOutput(LOG_INF, "Flags cleared from DMA_1 and UART_1 for Medium\r\n");
      PassLine(ext, 1);
    }
  }
}

VOID Refuse(TVEX_DEVICE_CONTEXT* ext, WDFREQUEST request, ULONG chnl, _TVExResult_Out* out,
            ULONG result) {
  ext->general[chnl] = result;
  out->Result = result;
  Complete(request, STATUS_ACCESS_DENIED, sizeof(_TVExResult_Out));
}

VOID TVExEvtCloseCard(WDFREQUEST Request) {
  TVEX_DEVICE_CONTEXT* ext =
      TVExGetDeviceContext((WDFOBJECT)WdfIoQueueGetDevice(WdfRequestGetIoQueue(Request)));
  ZntKM_LogOutput(LOG_INF, "TVExEvtCloseCard -> ENTER\r\n");
  _TVExIoctlHeader* hdr;
  _TVExResult_Out* out;
  NTSTATUS status =
      GetBuffers(Request, TVEX_HEADER_SIZE, sizeof(_TVExResult_Out), (PVOID*)&hdr, (PVOID*)&out);
  if (!NT_SUCCESS(status)) {
    ZntKM_LogOutput(LOG_ERR, "GetIoCtlBuffers failed, status=0x%08X\r\n", status);
  } else {
    ULONG handle = hdr->Handle;
    ZntKM_LogOutput(LOG_INF, "Clear the access flags for handle=0x%08X\r\n", handle);
    ReleaseHandle(ext, handle, TRUE);
    out->Result = NuvGrbErr_OK;
  }
  WdfRequestCompleteWithInformation(Request, STATUS_CANCELLED, 0);
  ZntKM_LogOutput(LOG_DMA, "OpenCard request completed: 0x%08X\r\n", (ULONG)(ULONG_PTR)Request);
  ZntKM_LogOutput(LOG_INF, "TVExEvtCloseCard -> LEAVE\r\n");
}

// TVEXCTL_SET_ACCESS_MASK. All or nothing: when one wanted bit is held by another
// handle or locked, no bit of the request changes.
VOID SetAccessMask(TVEX_DEVICE_CONTEXT* ext, WDFREQUEST request, const _TVExAccessMask_In* in,
                   _TVExResult_Out* out) {
  ULONG chnl = TVEx_Channel(in->hdr.Chnl);
  ULONG handle = in->hdr.Handle;
  ULONG mask = in->Mask;
  ZntKM_LogOutput(LOG_INF, "Handle=0x%08X, Mask=0x%08X, Chnl=%i\r\n", handle, mask, chnl);
  ext->general[chnl] = NuvGrbErr_OK;
  if (!HandleIssuedTo(request, handle)) {
    ZntKM_LogOutput(LOG_ERR, "Handle 0x%08X was not issued to this client\r\n", handle);
    Refuse(ext, request, chnl, out, NuvGrbErr_AccessDenied);
    return;
  }
  // A serial line has one owner: a COM port client that has the line keeps a new
  // UART claim out, as a claim keeps a COM port open out (file create).
  WdfSpinLockAcquire(ext->lineLock);
  for (ULONG i = 0; i < TVEX_ALL_ACCESS_BITS; ++i) {
    if (!(mask & (1u << i))) continue;
    ZntKM_LogOutput(LOG_INF, "CameraMode=%i, chnl=%i, flag=%08x,\r\n",
                    ext->dma[chnl].camera.cam_mode, chnl, 1u << i);
    ULONG owner = Owner(ext, i);
    BOOLEAN comClient = (i == TVEX_ACCESS_UART_0_N || i == TVEX_ACCESS_UART_1_N) &&
                        owner != handle && ext->uart[i - TVEX_ACCESS_UART_0_N].comXOpen;
    if ((owner != TVEX_HANDLE_FREE && owner != handle) || comClient) {
      WdfSpinLockRelease(ext->lineLock);
      if (comClient)
        ZntKM_LogOutput(LOG_ERR,
                        "Access flag 0x%08X can not be set for 0x%08X: a COM port client has the "
                        "line\r\n",
                        1u << i, handle);
      else
        ZntKM_LogOutput(LOG_ERR,
                        "Access flag 0x%08X can not be set for 0x%08X is already set by 0x%08X\r\n",
                        1u << i, handle, owner);
      Refuse(ext, request, chnl, out, NuvGrbErr_AccessFlagBusy);
      return;
    }
  }
  // File closes running meanwhile only free bits of their own handles, so every
  // claim below succeeds.
  for (ULONG i = 0; i < TVEX_ALL_ACCESS_BITS; ++i) {
    if (mask & (1u << i)) {
      if (TVEx_SwapAccessOwner(ext, i, TVEX_HANDLE_FREE, handle))
        ZntKM_LogOutput(LOG_INF, "Access flag 0x%08X set to handle 0x%08X\r\n", 1u << i, handle);
    } else if (ReleaseIfOwner(ext, i, handle)) {
      ZntKM_LogOutput(LOG_INF, "Access flag 0x%08X cleared for handle 0x%08X\r\n", 1u << i, handle);
      ZntKM_LogOutput(
          LOG_INF,
          "TVEX_ACCESS_DMA_1_N=0x%08X,  ext->AccessHandles[TVEX_ACCESS_UART_1_N]=0x%08X\r\n",
          Owner(ext, TVEX_ACCESS_DMA_1_N), Owner(ext, TVEX_ACCESS_UART_1_N));
      if (i == TVEX_ACCESS_DMA_0_N && TVEx_ReleaseMediumLock(ext))
        ZntKM_LogOutput(LOG_INF, "Access flags cleared for 2nd channel in Medium mode\r\n");
    }
  }
  LineTurn turns[TVEX_CHANNELS] = {PassLineLocked(ext, 0), PassLineLocked(ext, 1)};
  WdfSpinLockRelease(ext->lineLock);
  for (const LineTurn& turn : turns) GiveTurn(ext, turn);
  out->Result = ext->general[chnl];
  Complete(request, STATUS_SUCCESS, sizeof(_TVExResult_Out));
}

// Register access of the tester: the sender must hold bit 31 with a handle issued
// to it, and the 8-byte access must lie aligned inside the window.
BOOLEAN CheckRegisterAccess(TVEX_DEVICE_CONTEXT* ext, WDFREQUEST request,
                            const _TVExIoctlHeader* hdr, ULONG64 offset, _TVExResult_Out* out) {
  ULONG chnl = TVEx_Channel(hdr->Chnl);
  if (!HandleIssuedTo(request, hdr->Handle) || Owner(ext, TVEX_ACCESS_TESTER_N) != hdr->Handle) {
    ZntKM_LogOutput(LOG_ERR, "Access denied, tester access flag not set\r\n");
    Refuse(ext, request, chnl, out, NuvGrbErr_AccessDenied);
    return FALSE;
  }
  if (offset > TVEX_WINDOW_SIZE - 8 || (offset & 7) || !ext->hardwareReady) {
    ZntKM_LogOutput(LOG_ERR, "Invalid offset=0x%016I64X\r\n", offset);
    Complete(request, STATUS_INVALID_PARAMETER, 0);
    return FALSE;
  }
  return TRUE;
}

// Serial and DMA-queue requests: the header's handle must be this client's and own
// the channel's bit.
BOOLEAN CheckChannelAccess(TVEX_DEVICE_CONTEXT* ext, WDFREQUEST request,
                           const _TVExIoctlHeader* hdr, ULONG bit, _TVExResult_Out* out,
                           PCSTR refusal) {
  ULONG chnl = TVEx_Channel(hdr->Chnl);
  if (HandleIssuedTo(request, hdr->Handle) && Owner(ext, bit + chnl) == hdr->Handle) return TRUE;
  ZntKM_LogOutput(LOG_ERR, "%hs", refusal);
  Refuse(ext, request, chnl, out, NuvGrbErr_AccessDenied);
  return FALSE;
}

// ---- Requests the main queue answers itself ----

_TVExResult_Out* Result(TVEX_IOCTL_CALL& c) {
  return (_TVExResult_Out*)c.out;
}

template <typename Reply>
VOID Answer(TVEX_IOCTL_CALL& c, const Reply& reply, NTSTATUS status = STATUS_SUCCESS) {
  memcpy(c.out, &reply, sizeof reply);
  Complete(c.request, status, sizeof reply);
}

VOID OnWriteMemory(TVEX_IOCTL_CALL& c) {
  _TVExWriteMemory_In in;
  memcpy(&in, c.in, sizeof in);
  if (!CheckRegisterAccess(c.ext, c.request, &c.hdr, in.Offset, Result(c))) return;
  Card_Write(c.ext, c.chnl, (ULONG)in.Offset, in.Value);
  Complete(c.request, STATUS_SUCCESS, 4);
}

VOID OnReadMemory(TVEX_IOCTL_CALL& c) {
  _TVExReadMemory_In in;
  memcpy(&in, c.in, sizeof in);
  if (!CheckRegisterAccess(c.ext, c.request, &c.hdr, in.Offset, Result(c))) return;
  ULONG64 value = Card_ReadField(c.ext, c.chnl, (ULONG)in.Offset, TVEX_FIELD_ALL);
  memcpy((PUCHAR)c.out + offsetof(_TVExReadMemory_Out, Value), &value, sizeof value);
  Complete(c.request, STATUS_SUCCESS, sizeof(_TVExReadMemory_Out));
}

VOID OnGetHandle(TVEX_IOCTL_CALL& c) {
  FILEOBJECT_CONTEXT* f = FileOf(c.request);
  if (!f || f->handleCount >= TVEX_MAX_FILE_HANDLES) {
    Complete(c.request, STATUS_INSUFFICIENT_RESOURCES, 0);
    return;
  }
  ULONG handle;
  do {
    handle = (ULONG)InterlockedIncrement(&g_HandleCounter);
  } while (handle == TVEX_HANDLE_FREE || handle == TVEX_HANDLE_LOCKED);
  f->handles[f->handleCount++] = handle;
  ZntKM_LogOutput(LOG_INF, "out_handle = 0x%08X\r\n", handle);
  Answer(c, _TVExHandle_Out{NuvGrbErr_OK, handle});
}

VOID OnOpenCard(TVEX_IOCTL_CALL& c) {
  if (!HandleIssuedTo(c.request, c.hdr.Handle)) {
    Refuse(c.ext, c.request, c.chnl, Result(c), NuvGrbErr_AccessDenied);
    return;
  }
  // Kept until the client cancels it or its handle closes; TVExEvtCloseCard
  // completes it then and releases the handle's access bits.
  WdfRequestMarkCancelable(c.request, TVExEvtCloseCard);
  ZntKM_LogOutput(LOG_INF, "TVEXCTL_OPEN_CARD request is pending, handle=0x%08X\r\n", c.hdr.Handle);
  ZntKM_LogOutput(LOG_INF, "Request pending: 0x%08X\r\n", (ULONG)(ULONG_PTR)c.request);
}

VOID OnGetSlotInfo(TVEX_IOCTL_CALL& c) {
  auto* reply = (_TVExSlotInfo_Out*)c.out;
  RtlZeroMemory(reply, sizeof *reply);
  reply->SlotNumber = c.ext->SlotNumber;
  const UNICODE_STRING& text = c.ext->SlotDescription;
  size_t chars = text.Buffer ? text.Length / sizeof(WCHAR) : 0;
  if (chars > 127) chars = 127;
  if (chars) memcpy(reply->SlotDescription, text.Buffer, chars * sizeof(WCHAR));
  Complete(c.request, STATUS_SUCCESS, sizeof *reply);
}

VOID OnGetDevIntGuid(TVEX_IOCTL_CALL& c) {
  _TVExDevIntGuid_Out reply = {};
  memcpy(&reply.Guid, &kGuidTvex, sizeof reply.Guid);
  Answer(c, reply);
}

VOID OnGetVersions(TVEX_IOCTL_CALL& c) {
  Answer(c, _TVExVersions_Out{NuvGrbErr_OK, c.ext->FPGA_ImageID, c.ext->FPGA_Revision,
                              TVEX_VERSION_MINOR, TVEX_VERSION_MIDDLE, TVEX_VERSION_MAJOR,
                              TVEX_VERSION_BUILD});
}

VOID OnGetClStatus(TVEX_IOCTL_CALL& c) {
  _TVExClStatus_Out reply = {
      NuvGrbErr_OK, (ULONG)Card_ReadField(c.ext, c.chnl, REG_IRQ_STATUS, TVEX_FIELD(0, 0))};
  ZntKM_LogOutput(LOG_INF, "CL_Status: %i\r\n", reply.CL_Status);
  c.ext->general[c.chnl] = NuvGrbErr_OK;
  Answer(c, reply);
}

VOID OnGetAccessMask(TVEX_IOCTL_CALL& c) {
  _TVExAccessMask_Out reply = {NuvGrbErr_OK, 0};
  if (HandleIssuedTo(c.request, c.hdr.Handle))
    for (ULONG i = 0; i < TVEX_ALL_ACCESS_BITS; ++i)
      if (Owner(c.ext, i) == c.hdr.Handle) reply.Mask |= 1u << i;
  c.ext->general[c.chnl] = NuvGrbErr_OK;
  Answer(c, reply);
}

VOID OnSetAccessMask(TVEX_IOCTL_CALL& c) {
  _TVExAccessMask_In in;
  memcpy(&in, c.in, sizeof in);
  SetAccessMask(c.ext, c.request, &in, Result(c));
}

VOID OnGetLastError(TVEX_IOCTL_CALL& c) {
  TVEX_DEVICE_CONTEXT* ext = c.ext;
  Answer(c, _TVExLastError_Out{NuvGrbErr_OK,
                               {ext->general[0], ext->general[1]},
                               {ext->UART[0], ext->UART[1]},
                               {ext->DMA[0], ext->DMA[1]}});
}

// The camera-control lines and the pulse generator travel alike: a set-up record
// after the header in, the channel's result word (and the record) out.
template <typename T>
struct RecordOf;
template <typename Record, typename M>
struct RecordOf<Record M::*> {
  using Message = M;
};

template <auto Record, auto Set>
VOID OnSetConf(TVEX_IOCTL_CALL& c) {
  typename RecordOf<decltype(Record)>::Message in;
  memcpy(&in, c.in, sizeof in);
  NTSTATUS status = Set(c.ext, c.chnl, &(in.*Record));
  Result(c)->Result = c.ext->general[c.chnl];
  Complete(c.request, status, sizeof(_TVExResult_Out));
}

template <auto Record, auto Get>
VOID OnGetConf(TVEX_IOCTL_CALL& c) {
  typename RecordOf<decltype(Record)>::Message reply = {};
  NTSTATUS status = Get(c.ext, c.chnl, &(reply.*Record));
  reply.Result = c.ext->general[c.chnl];
  Answer(c, reply, status);
}

VOID OnSetPgState(TVEX_IOCTL_CALL& c) {
  _TVExPGState_In in;
  memcpy(&in, c.in, sizeof in);
  c.ext->ccSaved[c.chnl].PG_Enabled = in.PG_Enabled;
  Card_SetPGEnable(c.ext, c.chnl, in.PG_Enabled ? 1 : 0);
  ZntKM_LogOutput(LOG_CC, "in->PG_Enabled=%i\r\n", in.PG_Enabled);
  c.ext->general[c.chnl] = NuvGrbErr_OK;
  Result(c)->Result = NuvGrbErr_OK;
  Complete(c.request, STATUS_SUCCESS, sizeof(_TVExResult_Out));
}

VOID OnGetPgState(TVEX_IOCTL_CALL& c) {
  _TVExPGState_Out reply = {NuvGrbErr_OK,
                            (UCHAR)Card_ReadField(c.ext, c.chnl, REG_CC_CONTROL, TVEX_FIELD(0, 0))};
  c.ext->ccSaved[c.chnl].PG_Enabled = reply.PG_Enabled;
  ZntKM_LogOutput(LOG_CC, "out->PG_Enabled=%i\r\n", reply.PG_Enabled);
  c.ext->general[c.chnl] = NuvGrbErr_OK;
  Answer(c, reply);
}

VOID OnLearnFrameSize(TVEX_IOCTL_CALL& c) {
  _TVExFrameSize_Out reply = {
      NuvGrbErr_OK, (ULONG)Card_ReadField(c.ext, c.chnl, REG_STAT_NUM_PIXELS, TVEX_FIELD(0, 15)),
      (ULONG)Card_ReadField(c.ext, c.chnl, REG_STAT_NUM_LINES, TVEX_FIELD(0, 15))};
  ZntKM_LogOutput(LOG_INF, "NumPixels=%i, NumLines=%i\r\n", reply.NumPixels, reply.NumLines);
  c.ext->general[c.chnl] = NuvGrbErr_OK;
  Answer(c, reply);
}

VOID OnGetStatistics(TVEX_IOCTL_CALL& c) {
  _TVExStatistics_Out reply = {};
  NTSTATUS status = TVExSTAT_GetStatistics(c.ext, &c.hdr, &reply);
  Answer(c, reply, status);
}

VOID OnGetDropCounts(TVEX_IOCTL_CALL& c) {
  _TVExDropCounts_Out reply = {};
  TVExDMA_GetDropCounts(c.ext, c.chnl, &reply);
  Answer(c, reply);
}

VOID OnLoadLogOptions(TVEX_IOCTL_CALL& c) {
  // Completed by TVEx_LogOptionsWorkItem once the options were read again.
  NTSTATUS status = TVEx_QueuePassiveLevelCallback(c.ext, c.request, TVEx_LogOptionsWorkItem);
  if (!NT_SUCCESS(status)) {
    ZntKM_LogOutput(LOG_ERR, "TVEx_QueuePassiveLevelCallback failed, status=0x%08x\r\n", status);
    Complete(c.request, status, 0);
  } else {
    ZntKM_LogOutput(LOG_INF, "Request pending: 0x%08X\r\n", (ULONG)(ULONG_PTR)c.request);
  }
}

VOID OnFlushLog(TVEX_IOCTL_CALL& c) {
  NTSTATUS status = ZntKM_LogFlushMem();
  if (!NT_SUCCESS(status))
    ZntKM_LogOutput(LOG_ERR, "ZntKM_LogFlushMem failed, status=0x%08x\r\n", status);
  Complete(c.request, status, 0);
}

// Power over Camera Link exists on some cards only; the others refuse with the
// reply's length, as the client reads the result word either way.
BOOLEAN PoclSupported(TVEX_IOCTL_CALL& c, ULONG_PTR information) {
  if (c.ext->PoCLSupported) return TRUE;
  ZntKM_LogOutput(LOG_ERR, "PoCL not Supported on this card\r\n");
  Complete(c.request, STATUS_NOT_SUPPORTED, information);
  return FALSE;
}

VOID OnPoclSetStatus(TVEX_IOCTL_CALL& c) {
  if (!PoclSupported(c, sizeof(_TVExResult_Out))) return;
  _TVExPoclStatus_In in;
  memcpy(&in, c.in, sizeof in);
  Result(c)->Result = NuvGrbErr_OK;
  Card_WriteField(c.ext, c.chnl, REG_POCL_CONTROL, 0, 0, in.Enable & 1);
  c.ext->PoCLEnabled[c.chnl] = in.Enable & 1;
  ZntKM_LogOutput(LOG_DMA, "SET PoCL enable=%i\r\n", in.Enable & 1);
  Complete(c.request, STATUS_SUCCESS, sizeof(_TVExResult_Out));
}

VOID OnPoclGetStatus(TVEX_IOCTL_CALL& c) {
  if (!PoclSupported(c, sizeof(_TVExPoclStatus_Out))) return;
  _TVExPoclStatus_Out reply = {
      NuvGrbErr_OK, (ULONG)Card_ReadField(c.ext, c.chnl, REG_POCL_CONTROL, TVEX_FIELD(0, 0))};
  ZntKM_LogOutput(LOG_DMA, "GET PoCL enable=%i\r\n", reply.Enable);
  Answer(c, reply);
}

VOID OnPoclGetState(TVEX_IOCTL_CALL& c) {
  if (!PoclSupported(c, sizeof(_TVExPoclState_Out))) return;
  _TVExPoclState_Out reply = {};
  TVExPOCL_GetState(c.ext, &c.hdr, &reply);
  Answer(c, reply);
}

#define MAIN_TRACE(code) "TVExMAIN_EvtDeviceControl: " #code " request\r\n"
#define DMA_TRACE(code) "TVExDMA_EvtDeviceControl: " #code " request\r\n"

constexpr ULONG kHeader = TVEX_HEADER_SIZE;
constexpr ULONG kResult = sizeof(_TVExResult_Out);

const TVEX_IOCTL kMainIoctls[] = {
    {TVEXCTL_WRITE_MEMORY, sizeof(_TVExWriteMemory_In), kResult, MAIN_TRACE(TVEXCTL_WRITE_MEMORY),
     OnWriteMemory},
    {TVEXCTL_READ_MEMORY, sizeof(_TVExReadMemory_In), sizeof(_TVExReadMemory_Out),
     MAIN_TRACE(TVEXCTL_READ_MEMORY), OnReadMemory},
    {TVEXCTL_GET_HANDLE, kHeader, sizeof(_TVExHandle_Out), MAIN_TRACE(TVEXCTL_GET_HANDLE),
     OnGetHandle},
    {TVEXCTL_OPEN_CARD, kHeader, kResult, MAIN_TRACE(TVEXCTL_OPEN_CARD), OnOpenCard},
    {TVEXCTL_GET_SLOT_INFO, kHeader, sizeof(_TVExSlotInfo_Out), MAIN_TRACE(TVEXCTL_GET_SLOT_INFO),
     OnGetSlotInfo},
    {TVEXCTL_GET_DEVINT_GUID, 0, sizeof(_TVExDevIntGuid_Out), nullptr, OnGetDevIntGuid},
    {TVEXCTL_GET_VERSIONS, 0, sizeof(_TVExVersions_Out), MAIN_TRACE(TVEXCTL_GET_VERSIONS),
     OnGetVersions},
    {TVEXCTL_GET_CL_STATUS, kHeader, sizeof(_TVExClStatus_Out), MAIN_TRACE(TVEXCTL_GET_CL_STATUS),
     OnGetClStatus},
    {TVEXCTL_GET_ACCESS_MASK, kHeader, sizeof(_TVExAccessMask_Out),
     MAIN_TRACE(TVEXCTL_GET_ACCESS_MASK), OnGetAccessMask},
    {TVEXCTL_SET_ACCESS_MASK, sizeof(_TVExAccessMask_In), kResult,
     MAIN_TRACE(TVEXCTL_SET_ACCESS_MASK), OnSetAccessMask},
    {TVEXCTL_GET_LAST_ERROR, 0, sizeof(_TVExLastError_Out), MAIN_TRACE(TVEXCTL_GET_LAST_ERROR),
     OnGetLastError},
    {TVEXCTL_SET_CC_CTL_DATA, sizeof(_TVExCCData_In), kResult, MAIN_TRACE(TVEXCTL_SET_CC_CTL_DATA),
     OnSetConf<&_TVExCCData_In::cc, TVExCC_SetCCConf>},
    {TVEXCTL_GET_CC_CTL_DATA, kHeader, sizeof(_TVExCCData_Out), MAIN_TRACE(TVEXCTL_GET_CC_CTL_DATA),
     OnGetConf<&_TVExCCData_Out::cc, TVExCC_GetCCConf>},
    {TVEXCTL_SET_CC_PG_STATE, sizeof(_TVExPGState_In), kResult, MAIN_TRACE(TVEXCTL_SET_CC_PG_STATE),
     OnSetPgState},
    {TVEXCTL_GET_CC_PG_STATE, kHeader, sizeof(_TVExPGState_Out),
     MAIN_TRACE(TVEXCTL_GET_CC_PG_STATE), OnGetPgState},
    {TVEXCTL_SET_CC_PG_DATA, sizeof(_TVExPGData_In), kResult, MAIN_TRACE(TVEXCTL_SET_CC_PG_DATA),
     OnSetConf<&_TVExPGData_In::pg, TVExCC_SetPGConf>},
    {TVEXCTL_GET_CC_PG_DATA, kHeader, sizeof(_TVExPGData_Out), MAIN_TRACE(TVEXCTL_GET_CC_PG_DATA),
     OnGetConf<&_TVExPGData_Out::pg, TVExCC_GetPGConf>},
    {TVEXCTL_LEARN_FRAME_SIZE, kHeader, sizeof(_TVExFrameSize_Out),
     MAIN_TRACE(TVEXCTL_LEARN_FRAME_SIZE), OnLearnFrameSize},
    {TVEXCTL_GET_STATISTICS, kHeader, sizeof(_TVExStatistics_Out),
     MAIN_TRACE(TVEXCTL_GET_STATISTICS), OnGetStatistics},
    {TVEXCTL_GET_DROP_COUNTS, kHeader, sizeof(_TVExDropCounts_Out),
     MAIN_TRACE(TVEXCTL_GET_DROP_COUNTS), OnGetDropCounts},
    {TVEXCTL_LOAD_LOG_OPTIONS, 0, 0, MAIN_TRACE(TVEXCTL_LOAD_LOG_OPTIONS), OnLoadLogOptions},
    {TVEXCTL_FLUSH_LOG, 0, 0, MAIN_TRACE(TVEXCTL_FLUSH_LOG), OnFlushLog},
    {TVEXCTL_POCL_SET_STATUS, sizeof(_TVExPoclStatus_In), kResult,
     DMA_TRACE(TVEXCTL_POCL_SET_STATUS), OnPoclSetStatus},
    {TVEXCTL_POCL_GET_STATUS, kHeader, sizeof(_TVExPoclStatus_Out),
     DMA_TRACE(TVEXCTL_POCL_GET_STATUS), OnPoclGetStatus},
    {TVEXCTL_POCL_GET_STATE, kHeader, sizeof(_TVExPoclState_Out), DMA_TRACE(TVEXCTL_POCL_GET_STATE),
     OnPoclGetState},
};

BOOLEAN IsDirectDmaCode(ULONG code) {
  switch (code) {
    case TVEXCTL_DMA_SET_IMAGE_BUFFER_0:
    case TVEXCTL_DMA_SET_IMAGE_BUFFER_1:
    case TVEXCTL_DMA_SET_BUFFER_DATA_0:
    case TVEXCTL_DMA_SET_BUFFER_DATA_1:
    case TVEXCTL_DMA_SET_LAST_BUFFER_DATA_0:
    case TVEXCTL_DMA_SET_LAST_BUFFER_DATA_1:
    case TVEXCTL_DMA_SNAP_IMAGE_0:
    case TVEXCTL_DMA_SNAP_IMAGE_1:
      return TRUE;
  }
  return FALSE;
}

VOID DirectDmaRequest(TVEX_DEVICE_CONTEXT* ext, WDFREQUEST request, ULONG code) {
  ULONG chnl = (code & 4) ? 1 : 0;
  PMDL mdl;
  NTSTATUS status = WdfRequestRetrieveOutputWdmMdl(request, &mdl);
  if (!NT_SUCCESS(status)) {
    ZntKM_LogOutput(LOG_ERR, "WdfRequestRetrieveOutputWdmMdl failed, status=0x%08X\r\n", status);
    Complete(request, status, 0);
    return;
  }
  status = TVExDMA_DirectRequest(ext, code & ~4u, chnl, request, mdl);
  if (status == STATUS_PENDING)
    ZntKM_LogOutput(LOG_INF, "Request pending: 0x%08X\r\n", (ULONG)(ULONG_PTR)request);
  else
    Complete(request, status, 0);
}

// Serial and DMA-queue requests: after the access check they go to their own queue
// (reads, writes, the DMA family) or to the serial handler right here.
VOID ChannelRequest(TVEX_DEVICE_CONTEXT* ext, WDFQUEUE queue, WDFREQUEST request, ULONG code,
                    BOOLEAN serial) {
  PVOID in, out;
  NTSTATUS status = GetBuffers(request, TVEX_HEADER_SIZE, sizeof(_TVExResult_Out), &in, &out);
  if (!NT_SUCCESS(status)) {
    ZntKM_LogOutput(LOG_ERR, "GetIoCtlBuffers failed, status=0x%08X\r\n", status);
    Complete(request, status, 0);
    return;
  }
  _TVExIoctlHeader hdr;
  memcpy(&hdr, in, sizeof hdr);
  ULONG chnl = TVEx_Channel(hdr.Chnl);
  if (!serial) {
    if (!CheckChannelAccess(ext, request, &hdr, TVEX_ACCESS_DMA_0_N, (_TVExResult_Out*)out,
                            "Access denied, DMA access flag not set\r\n"))
      return;
    ZntKM_LogOutput(LOG_INF, "It is DMA command, forwarding to DMA[%i] queue \r\n", chnl);
    status = WdfRequestForwardToIoQueue(request, ext->queueDma[chnl]);
    if (!NT_SUCCESS(status)) {
      ZntKM_LogOutput(LOG_ERR, "WdfRequestForwardToIoQueue failed, status=0x%08X\r\n", status);
      Complete(request, status, 4);
    }
    return;
  }
  if (!CheckChannelAccess(ext, request, &hdr, TVEX_ACCESS_UART_0_N, (_TVExResult_Out*)out,
                          "Access denied, UART access flag not set\r\n"))
    return;
  WDFQUEUE target = nullptr;
  if (code == TVEXCTL_UART_READ) {
    ZntKM_LogOutput(LOG_INF, "It is UART_Rx command, forwarding to UART_Rx[%i] queue \r\n", chnl);
    target = ext->queueUartRx[chnl];
  } else if (code == TVEXCTL_UART_WRITE) {
    ZntKM_LogOutput(LOG_INF, "It is UART_Tx command, forwarding to UART_Tx[%i] queue \r\n", chnl);
    target = ext->queueUartTx[chnl];
  }
  if (!target) {
    ZntKM_LogOutput(LOG_INF, "It is UART command, - calling UART handler \r\n");
    TVExUART_EvtDeviceControl(queue, request, 0, 0, code);
    return;
  }
  status = WdfRequestForwardToIoQueue(request, target);
  if (!NT_SUCCESS(status)) {
    ZntKM_LogOutput(LOG_ERR, "WdfRequestForwardToIoQueue failed, status=0x%08X\r\n", status);
    Complete(request, status, 0);
  }
}

}  // namespace

VOID TVEx_RunIoctl(const TVEX_IOCTL& entry, TVEX_DEVICE_CONTEXT* ext, WDFQUEUE queue,
                   WDFREQUEST request) {
  if (entry.trace) ZntKM_LogOutput(LOG_INF, "%hs", entry.trace);
  TVEX_IOCTL_CALL call = {ext, queue, request, entry.code, nullptr, nullptr, {}, 0};
  if (entry.inSize || entry.outSize) {
    NTSTATUS status =
        GetBuffers(request, entry.inSize, entry.outSize, entry.inSize ? &call.in : nullptr,
                   entry.outSize ? &call.out : nullptr);
    if (!NT_SUCCESS(status)) {
      ZntKM_LogOutput(LOG_ERR, "GetIoCtlBuffers failed, status=0x%08X\r\n", status);
      Complete(request, status, 0);
      return;
    }
  }
  if (call.in) memcpy(&call.hdr, call.in, sizeof call.hdr);
  call.chnl = TVEx_Channel(call.hdr.Chnl);
  entry.handler(call);
}

VOID TVEx_RunOrRefuseIoctl(const TVEX_IOCTL* entry, WDFQUEUE queue, WDFREQUEST request,
                           ULONG code) {
  if (entry) {
    TVEx_RunIoctl(*entry, TVExGetDeviceContext((WDFOBJECT)WdfIoQueueGetDevice(queue)), queue,
                  request);
    return;
  }
  ZntKM_LogOutput(LOG_WRN, "Received IOCTL: 0x%08X\r\n", code);
  WdfRequestCompleteWithInformation(request, STATUS_INVALID_DEVICE_REQUEST, 0);
}

// Functions 1-32 and 35-39 of the serial device type.
BOOLEAN TVEx_IsSerialCode(ULONG code) {
  if ((code >> 16) != 0x1B || (code & 3) != 0) return FALSE;
  ULONG function = (code >> 2) & 0xFFF;
  return (function >= 1 && function <= 32) || (function >= 35 && function <= 39);
}

BOOLEAN TVEx_ReleaseMediumLock(TVEX_DEVICE_CONTEXT* ext) {
  if (Owner(ext, TVEX_ACCESS_DMA_1_N) != TVEX_HANDLE_LOCKED ||
      Owner(ext, TVEX_ACCESS_UART_1_N) != TVEX_HANDLE_LOCKED)
    return FALSE;
  ReleaseIfOwner(ext, TVEX_ACCESS_DMA_1_N, TVEX_HANDLE_LOCKED);
  ReleaseIfOwner(ext, TVEX_ACCESS_UART_1_N, TVEX_HANDLE_LOCKED);
  return TRUE;
}

VOID TVExMAIN_EvtDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t, size_t,
                               ULONG IoControlCode) {
  TVEX_DEVICE_CONTEXT* ext = TVExGetDeviceContext((WDFOBJECT)WdfIoQueueGetDevice(Queue));
  ZntKM_LogOutput(LOG_INF, "TVExMAIN_EvtDeviceControl -> ENTER\r\n");
  const TVEX_IOCTL* entry;
  if ((entry = TVEx_FindIoctl(kMainIoctls, IoControlCode))) {
    TVEx_RunIoctl(*entry, ext, Queue, Request);
  } else if (IoControlCode == TVEXCTL_DMA_LOCK_BUFFER || IoControlCode == TVEXCTL_DMA_FREE_BUFFER) {
    // Lock and free carry a header of their own and are answered here.
    TVEx_RunIoctl(*TVExDMA_FindIoctl(IoControlCode), ext, Queue, Request);
  } else if (IsDirectDmaCode(IoControlCode)) {
    DirectDmaRequest(ext, Request, IoControlCode);
  } else if (TVExUART_FindIoctl(IoControlCode)) {
    ChannelRequest(ext, Queue, Request, IoControlCode, TRUE);
  } else if (TVExDMA_FindIoctl(IoControlCode)) {
    ChannelRequest(ext, Queue, Request, IoControlCode, FALSE);
  } else if (TVEx_IsSerialCode(IoControlCode)) {
    ZntKM_LogOutput(LOG_INF, "It is COM_X command,- calling COM_X handler\r\n");
    TVExUART_EvtSerialDeviceControl(Queue, Request, 0, 0, IoControlCode);
  } else {
    ZntKM_LogOutput(LOG_WRN, "Received IOCTL: 0x%08X\r\n", IoControlCode);
    ZntKM_LogOutput(LOG_WRN, "UNKNOWN IOCTL: 0x%08X\r\n", IoControlCode);
    Complete(Request, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
  ZntKM_LogOutput(LOG_INF, "TVExMAIN_EvtDeviceControl -> LEAVE\r\n");
}

NTSTATUS TVEx_QueuePassiveLevelCallback(TVEX_DEVICE_CONTEXT* ext, WDFREQUEST request,
                                        PFN_WDF_WORKITEM callback) {
  WDF_WORKITEM_CONFIG config;
  WDF_WORKITEM_CONFIG_INIT(&config, callback);
  config.AutomaticSerialization = FALSE;
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, WORKER_ITEM_CONTEXT);
  attributes.ParentObject = (WDFOBJECT)ext->device;
  WDFWORKITEM item;
  NTSTATUS status = WdfWorkItemCreate(&config, &attributes, &item);
  if (!NT_SUCCESS(status)) {
    ZntKM_LogOutput(LOG_ERR, "WdfWorkItemCreate failed, status=0x%08X\r\n", status);
    return status;
  }
  WORKER_ITEM_CONTEXT* work = TVExGetWorkItemContext((WDFOBJECT)item);
  work->ext = ext;
  work->request = request;
  WdfWorkItemEnqueue(item);
  return STATUS_SUCCESS;
}

namespace {

// The serial channel named by a file name, or -1 for an ordinary client.
int ComXChannel(PUNICODE_STRING name) {
  if (!name || !name->Buffer) return -1;
  size_t n = name->Length / sizeof(WCHAR);
  static const char16_t kUart[] = u"tvex_uart";
  const size_t k = 9;
  int found = -1;
  for (int want = 0; want < 2 && found < 0; ++want)
    for (size_t i = 0; i + k + 1 <= n; ++i)
      if (!memcmp(name->Buffer + i, kUart, k * sizeof(WCHAR)) &&
          name->Buffer[i + k] == char16_t(u'0' + want)) {
        found = want;
        break;
      }
  return found;
}

}  // namespace

VOID TVExMAIN_EvtDeviceFileCreate(WDFDEVICE Device, WDFREQUEST Request, WDFFILEOBJECT FileObject) {
  TVEX_DEVICE_CONTEXT* ext = TVExGetDeviceContext((WDFOBJECT)Device);
  ZntKM_LogOutput(LOG_INF, "TVExMAIN_EvtDeviceFileCreate -> ENTER\r\n");
  FILEOBJECT_CONTEXT* f = TVExGetFileContext((WDFOBJECT)FileObject);
  NTSTATUS status = STATUS_SUCCESS;
  int chnl = ComXChannel(WdfFileObjectGetFileName(FileObject));
  if (f) {
    f->ext = ext;
    if (chnl >= 0) {
      // The line is the port's unless a UART claim other than the one that made the
      // port holds it (a serial library client, a terminal): then the open waits
      // for that owner as it waits for another COM client.
      // An open that asks for a turn waits in line instead.
      TVEX_UART_CHANNEL& u = ext->uart[chnl];
      BOOLEAN turn = WantsTurn(WdfFileObjectGetFileName(FileObject));
      f->chnl = (UCHAR)chnl;
      WdfSpinLockAcquire(ext->lineLock);
      ULONG owner = Owner(ext, TVEX_ACCESS_UART_0_N + (ULONG)chnl);
      BOOLEAN claimed = owner != TVEX_HANDLE_FREE && owner != u.comKeeper;
      BOOLEAN busy = u.comXOpen || claimed;
      BOOLEAN waits = busy && turn && u.comXTurnCount < TVEX_COMX_TURNS;
      if (!busy) {
        u.comXOpen = 1;
        f->comX = TRUE;
      } else if (waits) {
        u.comXTurns[u.comXTurnCount++] = f;
        f->comXWaiting = TRUE;
      }
      WdfSpinLockRelease(ext->lineLock);
      if (busy && claimed)
        ZntKM_LogOutput(LOG_INF, "COM_X UART_%i: the line is claimed by 0x%08X\r\n", chnl, owner);
      if (waits) {
        ZntKM_LogOutput(LOG_INF, "COM_X UART_%i: the port waits for the line\r\n", chnl);
      } else if (busy) {
        status = STATUS_DEVICE_BUSY;
      } else {
        ZntKM_LogOutput(LOG_INF, "COM_X UART_%i channel opened\r\n", chnl);
        RxClearContext c = {ext, (ULONG)chnl};
        WdfInterruptSynchronize(ext->interrupt, RxClearSynchronized, &c);
      }
    }
  } else {
    ZntKM_LogOutput(LOG_ERR, "Can't allocate temp string\r\n");
    status = STATUS_INSUFFICIENT_RESOURCES;
  }
  WdfRequestComplete(Request, status);
  ZntKM_LogOutput(LOG_INF, "TVExMAIN_EvtDeviceFileCreate: request completed with status=0x%08X\r\n",
                  status);
  ZntKM_LogOutput(LOG_INF, "TVExMAIN_EvtDeviceFileCreate -> LEAVE\r\n");
}

VOID TVExMAIN_EvtDeviceFileClose(WDFFILEOBJECT FileObject) {
  FILEOBJECT_CONTEXT* f = TVExGetFileContext((WDFOBJECT)FileObject);
  if (!f || !f->ext) return;
  // The connection is gone: whatever its handles still own is free again, whether
  // or not an open-card request was left to cancel.
  for (ULONG i = 0; i < f->handleCount; ++i) ReleaseHandle(f->ext, f->handles[i], FALSE);
  f->handleCount = 0;
  // A port that held the line hands it to the next waiting port; one that waited
  // leaves the line.
  TVEX_UART_CHANNEL& u = f->ext->uart[f->chnl];
  WdfSpinLockAcquire(f->ext->lineLock);
  BOOLEAN held = f->comX;
  if (f->comXWaiting) LeaveTurns(u, f);
  if (u.comXSettling == f) u.comXSettling = nullptr;
  if (held) u.comXOpen = 0;
  f->comX = FALSE;
  LineTurn turn = PassLineLocked(f->ext, f->chnl);
  WdfSpinLockRelease(f->ext->lineLock);
  if (held)
    ZntKM_LogOutput(
        LOG_INF, f->chnl ? "COM_X UART_1 channel closed\r\n" : "COM_X UART_0 channel closed\r\n");
  GiveTurn(f->ext, turn);
}

namespace {

// Holding the line but not yet told (lineLock).
BOOLEAN Settling(FILEOBJECT_CONTEXT* f) {
  return f->comX && f->ext->uart[f->chnl].comXSettling == f;
}

}  // namespace

VOID TVEx_SettleTurn(TVEX_DEVICE_CONTEXT* ext, ULONG chnl) {
  TVEX_UART_CHANNEL& u = ext->uart[chnl];
  WdfSpinLockAcquire(ext->lineLock);
  // A card that went took the turn with it (TVEx_EndTurns).
  FILEOBJECT_CONTEXT* f = ext->linesGone ? nullptr : u.comXSettling;
  // What came until the line fell quiet is the last owner's, dropped with it; only
  // while the line is still to be told, never what came for the port told since.
  const ULONG left = f ? TVExUART_ClearIfQuiet(ext, chnl) : 0;
  WDFREQUEST wait = nullptr;
  if (f && !left) {
    u.comXSettling = nullptr;
    wait = f->turnWait;
    f->turnWait = nullptr;
    // A port that read its lines before the release and waits after it would
    // otherwise wait for a turn it already has.
    f->turnUnseen = wait == nullptr;
  }
  WdfSpinLockRelease(ext->lineLock);
  if (f && left) {
    WdfTimerStart(u.TurnTimer, WDF_REL_TIMEOUT_IN_MS((LONGLONG)left));
    return;
  }
  TellTurn(wait);
}

VOID TVEx_EndTurns(TVEX_DEVICE_CONTEXT* ext) {
  WDFREQUEST waits[TVEX_CHANNELS * (TVEX_COMX_TURNS + 1)];
  ULONG count = 0;
  auto take = [&](FILEOBJECT_CONTEXT* f) {
    if (f && f->turnWait) waits[count++] = f->turnWait;
    if (f) f->turnWait = nullptr;
  };
  WdfSpinLockAcquire(ext->lineLock);
  ext->linesGone = TRUE;
  for (TVEX_UART_CHANNEL& u : ext->uart) {
    for (ULONG i = 0; i < u.comXTurnCount; ++i) take(u.comXTurns[i]);
    take(u.comXSettling);
  }
  WdfSpinLockRelease(ext->lineLock);
  for (ULONG i = 0; i < count; ++i)
    if (NT_SUCCESS(WdfRequestUnmarkCancelable(waits[i])))
      Complete(waits[i], STATUS_DEVICE_REMOVED, 0);
}

TVEX_COMX_ROLE TVEx_ComXRole(FILEOBJECT_CONTEXT* f) {
  if (!f || !f->ext) return TVEX_COMX_ROLE::None;
  WdfSpinLockAcquire(f->ext->lineLock);
  TVEX_COMX_ROLE role = Settling(f)      ? TVEX_COMX_ROLE::Waiting
                        : f->comX        ? TVEX_COMX_ROLE::Owner
                        : f->comXWaiting ? TVEX_COMX_ROLE::Waiting
                                         : TVEX_COMX_ROLE::None;
  WdfSpinLockRelease(f->ext->lineLock);
  return role;
}

// Until its turn a waiting port may only wait for it (WAIT_ON_MASK, ended with CTS
// at the turn) and ask for its modem lines, which show the line not clear; anything
// else would act on another owner's line and is refused as busy.
BOOLEAN TVEx_ServeWaitingComX(WDFREQUEST request, ULONG code) {
  FILEOBJECT_CONTEXT* f = FileOf(request);
  if (!f || !f->ext) return FALSE;
  WdfSpinLockAcquire(f->ext->lineLock);
  if (!f->comXWaiting && !Settling(f)) {
    // Only a wait takes the mark: a status read sent after the wait may be served
    // before it on another thread of the main queue.
    const BOOLEAN turnToTell = f->turnUnseen && code == IOCTL_SERIAL_WAIT_ON_MASK;
    if (turnToTell) f->turnUnseen = FALSE;
    WdfSpinLockRelease(f->ext->lineLock);
    if (!turnToTell) return FALSE;
    ULONG* events = nullptr;
    const NTSTATUS status =
        WdfRequestRetrieveOutputBuffer(request, sizeof(ULONG), (PVOID*)&events, nullptr);
    if (NT_SUCCESS(status)) *events = SERIAL_EV_CTS;
    Complete(request, status, NT_SUCCESS(status) ? sizeof(ULONG) : 0);
    return TRUE;
  }
  if (code == IOCTL_SERIAL_WAIT_ON_MASK && f->ext->linesGone) {
    WdfSpinLockRelease(f->ext->lineLock);
    Complete(request, STATUS_DEVICE_REMOVED, 0);
    return TRUE;
  }
  if (code == IOCTL_SERIAL_WAIT_ON_MASK && !f->turnWait) {
    if (WdfRequestMarkCancelableEx(request, EvtTurnWaitCancel) == STATUS_CANCELLED) {
      WdfSpinLockRelease(f->ext->lineLock);
      Complete(request, STATUS_CANCELLED, 0);
    } else {
      f->turnWait = request;  // completed by the hand-over of the line or a cancel
      WdfSpinLockRelease(f->ext->lineLock);
    }
    return TRUE;
  }
  WdfSpinLockRelease(f->ext->lineLock);
  ULONG* modem = nullptr;
  if (code == IOCTL_SERIAL_WAIT_ON_MASK)
    Complete(request, STATUS_INVALID_PARAMETER, sizeof(ULONG));
  else if (code == IOCTL_SERIAL_GET_MODEMSTATUS &&
           NT_SUCCESS(
               WdfRequestRetrieveOutputBuffer(request, sizeof(ULONG), (PVOID*)&modem, nullptr))) {
    *modem = 0;
    Complete(request, STATUS_SUCCESS, sizeof(ULONG));
  } else {
    Complete(request, STATUS_DEVICE_BUSY, 0);
  }
  return TRUE;
}

VOID TVExMAIN_EvtIoRead(WDFQUEUE Queue, WDFREQUEST Request, size_t) {
  TVEX_DEVICE_CONTEXT* ext = TVExGetDeviceContext((WDFOBJECT)WdfIoQueueGetDevice(Queue));
  ZntKM_LogOutput(LOG_INF, "TVExMAIN_EvtIoRead -> ENTER\r\n");
  FILEOBJECT_CONTEXT* f = FileOf(Request);
  TVEX_COMX_ROLE role = TVEx_ComXRole(f);
  if (role == TVEX_COMX_ROLE::Waiting) {  // the line is still another owner's
    WdfRequestComplete(Request, STATUS_DEVICE_BUSY);
    return;
  }
  if (role != TVEX_COMX_ROLE::Owner) {
    ZntKM_LogOutput(LOG_WRN, "TVExMAIN_EvtIoRead: pFileContext==NULL goto exit\r\n");
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, 0);
    return;
  }
  ZntKM_LogOutput(LOG_INF, "TVExMAIN_EvtIoRead: chnl=%i\r\n", f->chnl);
  NTSTATUS status = WdfRequestForwardToIoQueue(Request, ext->queueUartRx[f->chnl]);
  if (!NT_SUCCESS(status)) {
    ZntKM_LogOutput(LOG_ERR, "TVExMAIN_EvtIoRead failed, status=0x%08X\r\n", status);
    WdfRequestComplete(Request, status);
  }
}

VOID TVExMAIN_IoWrite(WDFQUEUE Queue, WDFREQUEST Request, size_t) {
  TVEX_DEVICE_CONTEXT* ext = TVExGetDeviceContext((WDFOBJECT)WdfIoQueueGetDevice(Queue));
  ZntKM_LogOutput(LOG_INF, "TVExMAIN_IoWrite -> ENTER\r\n");
  FILEOBJECT_CONTEXT* f = FileOf(Request);
  TVEX_COMX_ROLE role = TVEx_ComXRole(f);
  if (role == TVEX_COMX_ROLE::Waiting) {  // the line is still another owner's
    WdfRequestComplete(Request, STATUS_DEVICE_BUSY);
    return;
  }
  if (role != TVEX_COMX_ROLE::Owner) {
    ZntKM_LogOutput(LOG_WRN, "TVExMAIN_IoWrite: pFileContext==NULL goto exit\r\n");
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, 0);
    return;
  }
  ZntKM_LogOutput(LOG_INF, "TVExMAIN_IoWrite: chnl=%i\r\n", f->chnl);
  NTSTATUS status = WdfRequestForwardToIoQueue(Request, ext->queueUartTx[f->chnl]);
  if (!NT_SUCCESS(status)) {
    ZntKM_LogOutput(LOG_ERR, "TVExMAIN_IoWrite failed, status=0x%08X\r\n", status);
    WdfRequestComplete(Request, status);
  }
}
