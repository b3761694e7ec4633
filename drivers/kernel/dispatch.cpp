// The main queue: I/O-control dispatch, handle numbers, the access mask, the
// pending open-card request, the file callbacks and the main queue's reads and
// writes, and the passive-level work items.
#include "tvex.h"

extern ULONG g_HandleCounter;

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
  return __atomic_load_n(&ext->AccessHandles[bit], __ATOMIC_SEQ_CST);
}

// Frees entry `bit` when `handle` owns it; TRUE when it did.
BOOLEAN ReleaseIfOwner(TVEX_DEVICE_CONTEXT* ext, ULONG bit, ULONG handle) {
  ULONG expected = handle;
  return __atomic_compare_exchange_n(&ext->AccessHandles[bit], &expected, TVEX_HANDLE_FREE, false,
                                     __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// Releases every access bit `handle` owns, the Medium pairing with bit 8.
VOID ReleaseHandle(TVEX_DEVICE_CONTEXT* ext, ULONG handle, BOOLEAN logAsClose) {
  for (ULONG i = 0; i < TVEX_ALL_ACCESS_BITS; ++i) {
    if (!ReleaseIfOwner(ext, i, handle)) continue;
    if (logAsClose) ZntKM_LogOutput(LOG_INF, "Flag 0x%08X cleared\r\n", 1u << i);
    if (i == TVEX_ACCESS_DMA_0_N && TVEx_ReleaseMediumLock(ext) && logAsClose)
      ZntKM_LogOutput(LOG_INF, "Flags cleared from DMA_1 and UART_1 for Medium\r\n");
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
  for (ULONG i = 0; i < TVEX_ALL_ACCESS_BITS; ++i) {
    if (!(mask & (1u << i))) continue;
    ZntKM_LogOutput(LOG_INF, "CameraMode=%i, chnl=%i, flag=%08x,\r\n",
                    ext->dma[chnl].camera.cam_mode, chnl, 1u << i);
    ULONG owner = Owner(ext, i);
    if (owner != TVEX_HANDLE_FREE && owner != handle) {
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
      ULONG expected = TVEX_HANDLE_FREE;
      if (__atomic_compare_exchange_n(&ext->AccessHandles[i], &expected, handle, false,
                                      __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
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

BOOLEAN IsSerialCode(ULONG code) {
  switch (code) {
    case TVEXCTL_SET_UART_BR:
    case TVEXCTL_GET_UART_BR:
    case TVEXCTL_UART_READ:
    case TVEXCTL_UART_WRITE:
    case TVEXCTL_SET_UART_TIMEOUT:
    case TVEXCTL_GET_UART_TIMEOUT:
    case TVEXCTL_UART_FLUSH_RX:
    case TVEXCTL_UART_GET_RX_COUNT:
    case TVEXCTL_UART_CREATE_SERIAL_PORT:
    case TVEXCTL_UART_DELETE_SERIAL_PORT:
      return TRUE;
  }
  return FALSE;
}

BOOLEAN IsDmaQueueCode(ULONG code) {
  switch (code) {
    case TVEXCTL_DMA_PREPARE_GRABBING:
    case TVEXCTL_DMA_START_GRABBING:
    case TVEXCTL_DMA_STOP_GRABBING:
    case TVEXCTL_DMA_RESET_CAPTURE:
    case TVEXCTL_DMA_SET_SNAP_TIMEOUT:
    case TVEXCTL_DMA_GET_SNAP_TIMEOUT:
      return TRUE;
  }
  return FALSE;
}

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

// Standard serial requests of a virtual COM port: functions 1-32 and 35-39.
BOOLEAN IsComXCode(ULONG code) {
  if ((code >> 16) != 0x1B || (code & 3) != 0) return FALSE;
  ULONG function = (code >> 2) & 0xFFF;
  return (function >= 1 && function <= 32) || (function >= 35 && function <= 39);
}

VOID Trace(PCSTR name) {
  ZntKM_LogOutput(LOG_INF, "TVExMAIN_EvtDeviceControl: %hs request\r\n", name);
}

// Buffered requests answered by the main queue itself; FALSE for other codes.
BOOLEAN DeviceWideRequest(TVEX_DEVICE_CONTEXT* ext, WDFREQUEST request, ULONG code) {
  PVOID inBuffer = nullptr, outBuffer = nullptr;
  size_t minIn = TVEX_HEADER_SIZE, minOut = sizeof(_TVExResult_Out);
  BOOLEAN needIn = TRUE, needOut = TRUE;
  PCSTR name = nullptr;
  switch (code) {
    case TVEXCTL_WRITE_MEMORY:
      name = "TVEXCTL_WRITE_MEMORY";
      minIn = 21;
      break;
    case TVEXCTL_READ_MEMORY:
      name = "TVEXCTL_READ_MEMORY";
      minIn = 13;
      minOut = 12;
      break;
    case TVEXCTL_GET_HANDLE:
      name = "TVEXCTL_GET_HANDLE";
      minOut = 8;
      break;
    case TVEXCTL_OPEN_CARD:
      name = "TVEXCTL_OPEN_CARD";
      break;
    case TVEXCTL_GET_SLOT_INFO:
      name = "TVEXCTL_GET_SLOT_INFO";
      minOut = 520;
      break;
    case TVEXCTL_GET_DEVINT_GUID:
      needIn = FALSE;
      minOut = 20;
      break;
    case TVEXCTL_GET_VERSIONS:
      name = "TVEXCTL_GET_VERSIONS";
      needIn = FALSE;
      minOut = 28;
      break;
    case TVEXCTL_GET_CL_STATUS:
      name = "TVEXCTL_GET_CL_STATUS";
      minOut = 8;
      break;
    case TVEXCTL_GET_ACCESS_MASK:
      name = "TVEXCTL_GET_ACCESS_MASK";
      minOut = 8;
      break;
    case TVEXCTL_SET_ACCESS_MASK:
      name = "TVEXCTL_SET_ACCESS_MASK";
      minIn = 9;
      break;
    case TVEXCTL_GET_LAST_ERROR:
      name = "TVEXCTL_GET_LAST_ERROR";
      needIn = FALSE;
      minOut = 28;
      break;
    case TVEXCTL_SET_CC_CTL_DATA:
      name = "TVEXCTL_SET_CC_CTL_DATA";
      minIn = 9;
      break;
    case TVEXCTL_GET_CC_CTL_DATA:
      name = "TVEXCTL_GET_CC_CTL_DATA";
      minOut = 8;
      break;
    case TVEXCTL_SET_CC_PG_STATE:
      name = "TVEXCTL_SET_CC_PG_STATE";
      minIn = 6;
      break;
    case TVEXCTL_GET_CC_PG_STATE:
      name = "TVEXCTL_GET_CC_PG_STATE";
      minOut = 5;
      break;
    case TVEXCTL_SET_CC_PG_DATA:
      name = "TVEXCTL_SET_CC_PG_DATA";
      minIn = 18;
      break;
    case TVEXCTL_GET_CC_PG_DATA:
      name = "TVEXCTL_GET_CC_PG_DATA";
      minOut = 17;
      break;
    case TVEXCTL_LEARN_FRAME_SIZE:
      name = "TVEXCTL_LEARN_FRAME_SIZE";
      minOut = 12;
      break;
    case TVEXCTL_GET_STATISTICS:
      name = "TVEXCTL_GET_STATISTICS";
      minOut = 84;
      break;
    case TVEXCTL_LOAD_LOG_OPTIONS:
      name = "TVEXCTL_LOAD_LOG_OPTIONS";
      needIn = needOut = FALSE;
      break;
    case TVEXCTL_FLUSH_LOG:
      name = "TVEXCTL_FLUSH_LOG";
      needIn = needOut = FALSE;
      break;
    case TVEXCTL_POCL_SET_STATUS:
      name = "TVEXCTL_POCL_SET_STATUS";
      minIn = 9;
      break;
    case TVEXCTL_POCL_GET_STATUS:
      name = "TVEXCTL_POCL_GET_STATUS";
      minOut = 8;
      break;
    case TVEXCTL_POCL_GET_STATE:
      name = "TVEXCTL_POCL_GET_STATE";
      minOut = 10;
      break;
    default:
      return FALSE;
  }
  if (name) {
    if (code == TVEXCTL_POCL_SET_STATUS || code == TVEXCTL_POCL_GET_STATUS ||
        code == TVEXCTL_POCL_GET_STATE)
      ZntKM_LogOutput(LOG_INF, "TVExDMA_EvtDeviceControl: %hs request\r\n", name);
    else
      Trace(name);
  }
  if (needIn || needOut) {
    NTSTATUS status = GetBuffers(request, minIn, minOut, needIn ? &inBuffer : nullptr,
                                 needOut ? &outBuffer : nullptr);
    if (!NT_SUCCESS(status)) {
      ZntKM_LogOutput(LOG_ERR, "GetIoCtlBuffers failed, status=0x%08X\r\n", status);
      Complete(request, status, 0);
      return TRUE;
    }
  }
  // Buffered: input and output share one system buffer, so the header is copied
  // before the reply is written over it.
  _TVExIoctlHeader hdr = {};
  if (inBuffer) memcpy(&hdr, inBuffer, sizeof hdr);
  ULONG chnl = TVEx_Channel(hdr.Chnl);
  auto* out = (_TVExResult_Out*)outBuffer;

  switch (code) {
    case TVEXCTL_WRITE_MEMORY: {
      _TVExWriteMemory_In in;
      memcpy(&in, inBuffer, sizeof in);
      if (!CheckRegisterAccess(ext, request, &hdr, in.Offset, out)) return TRUE;
      Card_Write(ext, chnl, (ULONG)in.Offset, in.Value);
      Complete(request, STATUS_SUCCESS, 4);
      return TRUE;
    }
    case TVEXCTL_READ_MEMORY: {
      _TVExReadMemory_In in;
      memcpy(&in, inBuffer, sizeof in);
      if (!CheckRegisterAccess(ext, request, &hdr, in.Offset, out)) return TRUE;
      ULONG64 value = Card_ReadField(ext, chnl, (ULONG)in.Offset, TVEX_FIELD_ALL);
      memcpy((PUCHAR)outBuffer + offsetof(_TVExReadMemory_Out, Value), &value, sizeof value);
      Complete(request, STATUS_SUCCESS, 12);
      return TRUE;
    }
    case TVEXCTL_GET_HANDLE: {
      FILEOBJECT_CONTEXT* f = FileOf(request);
      if (!f || f->handleCount >= TVEX_MAX_FILE_HANDLES) {
        Complete(request, STATUS_INSUFFICIENT_RESOURCES, 0);
        return TRUE;
      }
      ULONG handle;
      do {
        handle = __atomic_add_fetch(&g_HandleCounter, 1u, __ATOMIC_SEQ_CST);
      } while (handle == TVEX_HANDLE_FREE || handle == TVEX_HANDLE_LOCKED);
      f->handles[f->handleCount++] = handle;
      ZntKM_LogOutput(LOG_INF, "out_handle = 0x%08X\r\n", handle);
      _TVExHandle_Out reply = {NuvGrbErr_OK, handle};
      memcpy(outBuffer, &reply, sizeof reply);
      Complete(request, STATUS_SUCCESS, sizeof reply);
      return TRUE;
    }
    case TVEXCTL_OPEN_CARD:
      if (!HandleIssuedTo(request, hdr.Handle)) {
        Refuse(ext, request, chnl, out, NuvGrbErr_AccessDenied);
        return TRUE;
      }
      // Kept until the client cancels it or its handle closes; TVExEvtCloseCard
      // completes it then and releases the handle's access bits.
      WdfRequestMarkCancelable(request, TVExEvtCloseCard);
      ZntKM_LogOutput(LOG_INF, "TVEXCTL_OPEN_CARD request is pending, handle=0x%08X\r\n",
                      hdr.Handle);
      ZntKM_LogOutput(LOG_INF, "Request pending: 0x%08X\r\n", (ULONG)(ULONG_PTR)request);
      return TRUE;
    case TVEXCTL_GET_SLOT_INFO: {
      auto* reply = (_TVExSlotInfo_Out*)outBuffer;
      RtlZeroMemory(reply, sizeof *reply);
      reply->SlotNumber = ext->SlotNumber;
      size_t chars = ext->SlotDescription.Buffer ? ext->SlotDescription.Length / sizeof(WCHAR) : 0;
      if (chars > 127) chars = 127;
      if (chars) memcpy(reply->SlotDescription, ext->SlotDescription.Buffer, chars * sizeof(WCHAR));
      Complete(request, STATUS_SUCCESS, sizeof *reply);
      return TRUE;
    }
    case TVEXCTL_GET_DEVINT_GUID: {
      _TVExDevIntGuid_Out reply = {};
      memcpy(&reply.Guid, &kGuidTvex, sizeof reply.Guid);
      memcpy(outBuffer, &reply, sizeof reply);
      Complete(request, STATUS_SUCCESS, sizeof reply);
      return TRUE;
    }
    case TVEXCTL_GET_VERSIONS: {
      _TVExVersions_Out reply = {NuvGrbErr_OK,       ext->FPGA_ImageID,   ext->FPGA_Revision,
                                 TVEX_VERSION_MINOR, TVEX_VERSION_MIDDLE, TVEX_VERSION_MAJOR,
                                 TVEX_VERSION_BUILD};
      memcpy(outBuffer, &reply, sizeof reply);
      Complete(request, STATUS_SUCCESS, sizeof reply);
      return TRUE;
    }
    case TVEXCTL_GET_CL_STATUS: {
      _TVExClStatus_Out reply = {
          NuvGrbErr_OK, (ULONG)Card_ReadField(ext, chnl, REG_IRQ_STATUS, TVEX_FIELD(0, 0))};
      ZntKM_LogOutput(LOG_INF, "CL_Status: %i\r\n", reply.CL_Status);
      ext->general[chnl] = NuvGrbErr_OK;
      memcpy(outBuffer, &reply, sizeof reply);
      Complete(request, STATUS_SUCCESS, sizeof reply);
      return TRUE;
    }
    case TVEXCTL_GET_ACCESS_MASK: {
      _TVExAccessMask_Out reply = {NuvGrbErr_OK, 0};
      if (HandleIssuedTo(request, hdr.Handle))
        for (ULONG i = 0; i < TVEX_ALL_ACCESS_BITS; ++i)
          if (Owner(ext, i) == hdr.Handle) reply.Mask |= 1u << i;
      ext->general[chnl] = NuvGrbErr_OK;
      memcpy(outBuffer, &reply, sizeof reply);
      Complete(request, STATUS_SUCCESS, sizeof reply);
      return TRUE;
    }
    case TVEXCTL_SET_ACCESS_MASK: {
      _TVExAccessMask_In in;
      memcpy(&in, inBuffer, sizeof in);
      SetAccessMask(ext, request, &in, out);
      return TRUE;
    }
    case TVEXCTL_GET_LAST_ERROR: {
      _TVExLastError_Out reply = {NuvGrbErr_OK,
                                  {ext->general[0], ext->general[1]},
                                  {ext->UART[0], ext->UART[1]},
                                  {ext->DMA[0], ext->DMA[1]}};
      memcpy(outBuffer, &reply, sizeof reply);
      Complete(request, STATUS_SUCCESS, sizeof reply);
      return TRUE;
    }
    case TVEXCTL_SET_CC_CTL_DATA: {
      _TVExCCData_In in;
      memcpy(&in, inBuffer, sizeof in);
      NTSTATUS status = TVExCC_SetCCConf(ext, chnl, &in.cc);
      out->Result = ext->general[chnl];
      Complete(request, status, 4);
      return TRUE;
    }
    case TVEXCTL_GET_CC_CTL_DATA: {
      _TVExCCData_Out reply = {};
      NTSTATUS status = TVExCC_GetCCConf(ext, chnl, &reply.cc);
      reply.Result = ext->general[chnl];
      memcpy(outBuffer, &reply, sizeof reply);
      Complete(request, status, sizeof reply);
      return TRUE;
    }
    case TVEXCTL_SET_CC_PG_STATE: {
      _TVExPGState_In in;
      memcpy(&in, inBuffer, sizeof in);
      ext->ccSaved[chnl].PG_Enabled = in.PG_Enabled;
      Card_SetPGEnable(ext, chnl, in.PG_Enabled ? 1 : 0);
      ZntKM_LogOutput(LOG_CC, "in->PG_Enabled=%i\r\n", in.PG_Enabled);
      ext->general[chnl] = NuvGrbErr_OK;
      out->Result = NuvGrbErr_OK;
      Complete(request, STATUS_SUCCESS, 4);
      return TRUE;
    }
    case TVEXCTL_GET_CC_PG_STATE: {
      _TVExPGState_Out reply = {NuvGrbErr_OK,
                                (UCHAR)Card_ReadField(ext, chnl, REG_CC_CONTROL, TVEX_FIELD(0, 0))};
      ext->ccSaved[chnl].PG_Enabled = reply.PG_Enabled;
      ZntKM_LogOutput(LOG_CC, "out->PG_Enabled=%i\r\n", reply.PG_Enabled);
      ext->general[chnl] = NuvGrbErr_OK;
      memcpy(outBuffer, &reply, sizeof reply);
      Complete(request, STATUS_SUCCESS, sizeof reply);
      return TRUE;
    }
    case TVEXCTL_SET_CC_PG_DATA: {
      _TVExPGData_In in;
      memcpy(&in, inBuffer, sizeof in);
      NTSTATUS status = TVExCC_SetPGConf(ext, chnl, &in.pg);
      out->Result = ext->general[chnl];
      Complete(request, status, 4);
      return TRUE;
    }
    case TVEXCTL_GET_CC_PG_DATA: {
      _TVExPGData_Out reply = {};
      NTSTATUS status = TVExCC_GetPGConf(ext, chnl, &reply.pg);
      reply.Result = ext->general[chnl];
      memcpy(outBuffer, &reply, sizeof reply);
      Complete(request, status, sizeof reply);
      return TRUE;
    }
    case TVEXCTL_LEARN_FRAME_SIZE: {
      _TVExFrameSize_Out reply = {
          NuvGrbErr_OK, (ULONG)Card_ReadField(ext, chnl, REG_STAT_NUM_PIXELS, TVEX_FIELD(0, 15)),
          (ULONG)Card_ReadField(ext, chnl, REG_STAT_NUM_LINES, TVEX_FIELD(0, 15))};
      ZntKM_LogOutput(LOG_INF, "NumPixels=%i, NumLines=%i\r\n", reply.NumPixels, reply.NumLines);
      ext->general[chnl] = NuvGrbErr_OK;
      memcpy(outBuffer, &reply, sizeof reply);
      Complete(request, STATUS_SUCCESS, sizeof reply);
      return TRUE;
    }
    case TVEXCTL_GET_STATISTICS: {
      _TVExStatistics_Out reply = {};
      NTSTATUS status = TVExSTAT_GetStatistics(ext, &hdr, &reply);
      memcpy(outBuffer, &reply, sizeof reply);
      Complete(request, status, sizeof reply);
      return TRUE;
    }
    case TVEXCTL_LOAD_LOG_OPTIONS: {
      // Completed by TVEx_LogOptionsWorkItem once the options were read again.
      NTSTATUS status = TVEx_QueuePassiveLevelCallback(ext, request, TVEx_LogOptionsWorkItem);
      if (!NT_SUCCESS(status)) {
        ZntKM_LogOutput(LOG_ERR, "TVEx_QueuePassiveLevelCallback failed, status=0x%08x\r\n",
                        status);
        Complete(request, status, 0);
      } else {
        ZntKM_LogOutput(LOG_INF, "Request pending: 0x%08X\r\n", (ULONG)(ULONG_PTR)request);
      }
      return TRUE;
    }
    case TVEXCTL_FLUSH_LOG: {
      NTSTATUS status = ZntKM_LogFlushMem();
      if (!NT_SUCCESS(status))
        ZntKM_LogOutput(LOG_ERR, "ZntKM_LogFlushMem failed, status=0x%08x\r\n", status);
      Complete(request, status, 0);
      return TRUE;
    }
    case TVEXCTL_POCL_SET_STATUS:
    case TVEXCTL_POCL_GET_STATUS:
    case TVEXCTL_POCL_GET_STATE: {
      ULONG_PTR info = code == TVEXCTL_POCL_SET_STATUS   ? 4
                       : code == TVEXCTL_POCL_GET_STATUS ? 8
                                                         : 10;
      if (!ext->PoCLSupported) {
        ZntKM_LogOutput(LOG_ERR, "PoCL not Supported on this card\r\n");
        Complete(request, STATUS_NOT_SUPPORTED, info);
        return TRUE;
      }
      if (code == TVEXCTL_POCL_SET_STATUS) {
        _TVExPoclStatus_In in;
        memcpy(&in, inBuffer, sizeof in);
        out->Result = NuvGrbErr_OK;
        Card_WriteField(ext, chnl, REG_POCL_CONTROL, 0, 0, in.Enable & 1);
        ext->PoCLEnabled[chnl] = in.Enable & 1;
        ZntKM_LogOutput(LOG_DMA, "SET PoCL enable=%i\r\n", in.Enable & 1);
      } else if (code == TVEXCTL_POCL_GET_STATUS) {
        _TVExPoclStatus_Out reply = {
            NuvGrbErr_OK, (ULONG)Card_ReadField(ext, chnl, REG_POCL_CONTROL, TVEX_FIELD(0, 0))};
        ZntKM_LogOutput(LOG_DMA, "GET PoCL enable=%i\r\n", reply.Enable);
        memcpy(outBuffer, &reply, sizeof reply);
      } else {
        _TVExPoclState_Out reply = {};
        TVExPOCL_GetState(ext, &hdr, &reply);
        memcpy(outBuffer, &reply, sizeof reply);
      }
      Complete(request, STATUS_SUCCESS, info);
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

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
  if (DeviceWideRequest(ext, Request, IoControlCode)) {
    ZntKM_LogOutput(LOG_INF, "TVExMAIN_EvtDeviceControl -> LEAVE\r\n");
    return;
  }
  if (IoControlCode == TVEXCTL_DMA_LOCK_BUFFER || IoControlCode == TVEXCTL_DMA_FREE_BUFFER) {
    ZntKM_LogOutput(LOG_INF, "TVExDMA_EvtDeviceControl: %hs request\r\n",
                    IoControlCode == TVEXCTL_DMA_LOCK_BUFFER ? "TVEXCTL_DMA_LOCK_BUFFER"
                                                             : "TVEXCTL_DMA_FREE_BUFFER");
    TVExDMA_EvtDeviceControl(Queue, Request, 0, 0, IoControlCode);
  } else if (IsDirectDmaCode(IoControlCode)) {
    ULONG chnl = (IoControlCode & 4) ? 1 : 0;
    PMDL mdl;
    NTSTATUS status = WdfRequestRetrieveOutputWdmMdl(Request, &mdl);
    if (!NT_SUCCESS(status)) {
      ZntKM_LogOutput(LOG_ERR, "WdfRequestRetrieveOutputWdmMdl failed, status=0x%08X\r\n", status);
      Complete(Request, status, 0);
    } else {
      status = TVExDMA_DirectRequest(ext, IoControlCode & ~4u, chnl, Request, mdl);
      if (status == STATUS_PENDING)
        ZntKM_LogOutput(LOG_INF, "Request pending: 0x%08X\r\n", (ULONG)(ULONG_PTR)Request);
      else
        Complete(Request, status, 0);
    }
  } else if (IsSerialCode(IoControlCode) || IsDmaQueueCode(IoControlCode)) {
    PVOID in, out;
    NTSTATUS status = GetBuffers(Request, TVEX_HEADER_SIZE, sizeof(_TVExResult_Out), &in, &out);
    if (!NT_SUCCESS(status)) {
      ZntKM_LogOutput(LOG_ERR, "GetIoCtlBuffers failed, status=0x%08X\r\n", status);
      Complete(Request, status, 0);
    } else {
      _TVExIoctlHeader hdr;
      memcpy(&hdr, in, sizeof hdr);
      ULONG chnl = TVEx_Channel(hdr.Chnl);
      if (IsSerialCode(IoControlCode)) {
        if (CheckChannelAccess(ext, Request, &hdr, TVEX_ACCESS_UART_0_N, (_TVExResult_Out*)out,
                               "Access denied, UART access flag not set\r\n")) {
          WDFQUEUE target = nullptr;
          if (IoControlCode == TVEXCTL_UART_READ) {
            ZntKM_LogOutput(LOG_INF, "It is UART_Rx command, forwarding to UART_Rx[%i] queue \r\n",
                            chnl);
            target = ext->queueUartRx[chnl];
          } else if (IoControlCode == TVEXCTL_UART_WRITE) {
            ZntKM_LogOutput(LOG_INF, "It is UART_Tx command, forwarding to UART_Tx[%i] queue \r\n",
                            chnl);
            target = ext->queueUartTx[chnl];
          }
          if (target) {
            status = WdfRequestForwardToIoQueue(Request, target);
            if (!NT_SUCCESS(status)) {
              ZntKM_LogOutput(LOG_ERR, "WdfRequestForwardToIoQueue failed, status=0x%08X\r\n",
                              status);
              Complete(Request, status, 0);
            }
          } else {
            ZntKM_LogOutput(LOG_INF, "It is UART command, - calling UART handler \r\n");
            TVExUART_EvtDeviceControl(Queue, Request, 0, 0, IoControlCode);
          }
        }
      } else if (CheckChannelAccess(ext, Request, &hdr, TVEX_ACCESS_DMA_0_N, (_TVExResult_Out*)out,
                                    "Access denied, DMA access flag not set\r\n")) {
        ZntKM_LogOutput(LOG_INF, "It is DMA command, forwarding to DMA[%i] queue \r\n", chnl);
        status = WdfRequestForwardToIoQueue(Request, ext->queueDma[chnl]);
        if (!NT_SUCCESS(status)) {
          ZntKM_LogOutput(LOG_ERR, "WdfRequestForwardToIoQueue failed, status=0x%08X\r\n", status);
          Complete(Request, status, 4);
        }
      }
    }
  } else if (IsComXCode(IoControlCode)) {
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

struct RxClearContext {
  TVEX_DEVICE_CONTEXT* ext;
  ULONG chnl;
};

BOOLEAN RxClearSynchronized(WDFINTERRUPT, WDFCONTEXT context) {
  auto* c = (RxClearContext*)context;
  TVExUART_RxClearInPlace(c->ext, c->chnl);
  return TRUE;
}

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
      if (__atomic_exchange_n(&ext->uart[chnl].comXOpen, (UCHAR)1, __ATOMIC_SEQ_CST)) {
        status = STATUS_DEVICE_BUSY;
      } else {
        f->chnl = (UCHAR)chnl;
        f->comX = TRUE;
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
  if (f->comX) {
    __atomic_store_n(&f->ext->uart[f->chnl].comXOpen, (UCHAR)0, __ATOMIC_SEQ_CST);
    ZntKM_LogOutput(
        LOG_INF, f->chnl ? "COM_X UART_1 channel closed\r\n" : "COM_X UART_0 channel closed\r\n");
    f->comX = FALSE;
  }
}

VOID TVExMAIN_EvtIoRead(WDFQUEUE Queue, WDFREQUEST Request, size_t) {
  TVEX_DEVICE_CONTEXT* ext = TVExGetDeviceContext((WDFOBJECT)WdfIoQueueGetDevice(Queue));
  ZntKM_LogOutput(LOG_INF, "TVExMAIN_EvtIoRead -> ENTER\r\n");
  FILEOBJECT_CONTEXT* f = FileOf(Request);
  if (!f || !f->comX) {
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
  if (!f || !f->comX) {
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
