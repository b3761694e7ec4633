// DMA channels: the grab state that the interrupt, power and removal paths drive,
// and the place of the DMA request families. Buffers, pointer queues and frame
// completion are not served yet: their requests are refused as not supported.
#include "tvex.h"

NTSTATUS TVExDMA_Init(TVEX_DEVICE_CONTEXT* ext) {
  for (ULONG ch = 0; ch < TVEX_CHANNELS; ++ch) ext->DMA[ch] = NuvGrbErr_OK;
  return STATUS_SUCCESS;
}

NTSTATUS TVExDMA_StopGrabbing(TVEX_DEVICE_CONTEXT* ext, ULONG chnl) {
  if (ext->dma[chnl].grabState != TVEX_GRAB_STOPPED) Card_SetCaptureEnable(ext, chnl, 0);
  ext->dma[chnl].grabState = TVEX_GRAB_STOPPED;
  return STATUS_SUCCESS;
}

NTSTATUS TVExDMA_PauseGrabbing(TVEX_DEVICE_CONTEXT* ext, ULONG chnl) {
  if (ext->dma[chnl].grabState != TVEX_GRAB_RUNNING) return STATUS_INVALID_DEVICE_STATE;
  Card_SetCaptureEnable(ext, chnl, 0);
  ext->dma[chnl].grabState = TVEX_GRAB_PAUSED_NO_CAMERA;
  return STATUS_SUCCESS;
}

NTSTATUS TVExDMA_ResumeGrabbing(TVEX_DEVICE_CONTEXT* ext, ULONG chnl) {
  ULONG state = ext->dma[chnl].grabState;
  if (state != TVEX_GRAB_PAUSED_NO_CAMERA && state != TVEX_GRAB_PAUSED_POWER) return STATUS_INVALID_DEVICE_STATE;
  Card_SetCaptureEnable(ext, chnl, 1);
  ext->dma[chnl].grabState = TVEX_GRAB_RUNNING;
  return STATUS_SUCCESS;
}

// Acknowledges the enabled DMA sources so that they do not raise the line again;
// no frame work is left for the DPC while no buffers can be posted.
BOOLEAN TVExDMA_DoISR(TVEX_DEVICE_CONTEXT*, ULONG, ULONG64 mask, ULONG64 status, ULONG64* ack) {
  const ULONG64 sources = IRQ_DMA_0_DONE | IRQ_DMA_1_DONE | IRQ_FIFO_0_OVERRUN | IRQ_FIFO_1_OVERRUN |
                          IRQ_DMA_0_ABORT | IRQ_DMA_1_ABORT | IRQ_PTRQ_0_ABORT | IRQ_PTRQ_1_ABORT;
  ULONG64 handled = mask & status & sources;
  *ack |= handled;
  return handled != 0;
}

VOID TVExDMA_DoDPC(TVEX_DEVICE_CONTEXT*, ULONG, ULONG) {}

VOID TVExDMA_ReleaseBuffers(TVEX_DEVICE_CONTEXT*) {}

VOID TVExDMA_EvtDeviceControl(WDFQUEUE, WDFREQUEST Request, size_t, size_t, ULONG IoControlCode) {
  ZntKM_LogOutput(LOG_DMA, "DMA request 0x%08X is not supported\r\n", IoControlCode);
  WdfRequestCompleteWithInformation(Request, STATUS_NOT_SUPPORTED, 0);
}

NTSTATUS TVExDMA_DirectRequest(TVEX_DEVICE_CONTEXT*, ULONG code, ULONG chnl, WDFREQUEST, PMDL) {
  ZntKM_LogOutput(LOG_DMA, "DMA request 0x%08X on chnl=%i is not supported\r\n", code, chnl);
  return STATUS_NOT_SUPPORTED;
}
