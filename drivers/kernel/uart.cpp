// Camera Link serial channels: the divisor the power-up restores and the place of
// the serial request families. Transfers and the virtual COM ports are not served
// yet: their requests are refused as not supported.
#include "tvex.h"

namespace {

// 9600 baud, what a channel runs at until a rate is set.
constexpr ULONG kDefaultDivisor = 814;
// Bytes taken from the receive FIFO per interrupt.
constexpr ULONG kRxBytesPerInterrupt = 16;

}  // namespace

NTSTATUS TVExUART_Init(TVEX_DEVICE_CONTEXT* ext) {
  for (ULONG ch = 0; ch < TVEX_CHANNELS; ++ch) {
    if (ext->uart[ch].divisor == 0) ext->uart[ch].divisor = kDefaultDivisor;
    Card_SetUartDivisor(ext, ch, ext->uart[ch].divisor);
    ext->UART[ch] = NuvGrbErr_OK;
  }
  return STATUS_SUCCESS;
}

// UART_RX is a level source: the FIFO is drained so that it falls. With no
// receive ring yet the bytes have no reader and are dropped.
BOOLEAN TVExUART_DoISR(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG64 mask, ULONG64 status) {
  if (!(mask & status & IRQ_UART_RX)) return FALSE;
  for (ULONG i = 0; i < kRxBytesPerInterrupt; ++i) {
    Card_ReadField(ext, chnl, REG_UART_DATA, TVEX_FIELD(0, 7));
    if (!(Card_ReadField(ext, chnl, REG_IRQ_STATUS, TVEX_FIELD_ALL) & IRQ_UART_RX)) break;
  }
  return TRUE;
}

VOID TVExUART_DoRxDPC(TVEX_DEVICE_CONTEXT*, ULONG) {}
VOID TVExUART_DoTxDPC(TVEX_DEVICE_CONTEXT*, ULONG) {}
VOID TVExUART_RxClearInPlace(TVEX_DEVICE_CONTEXT*, ULONG) {}
VOID TVExUART_ReleaseBuffers(TVEX_DEVICE_CONTEXT*) {}

VOID TVExUART_EvtDeviceControl(WDFQUEUE, WDFREQUEST Request, size_t, size_t, ULONG IoControlCode) {
  ZntKM_LogOutput(LOG_URT, "UART request 0x%08X is not supported\r\n", IoControlCode);
  WdfRequestCompleteWithInformation(Request, STATUS_NOT_SUPPORTED, 0);
}

VOID TVExUART_EvtSerialDeviceControl(WDFQUEUE, WDFREQUEST Request, size_t, size_t,
                                     ULONG IoControlCode) {
  ZntKM_LogOutput(LOG_URT, "COM_X request 0x%08X is not supported\r\n", IoControlCode);
  WdfRequestCompleteWithInformation(Request, STATUS_NOT_SUPPORTED, 0);
}

VOID TVExUART_EvtIoRead(WDFQUEUE, WDFREQUEST Request, size_t) {
  WdfRequestCompleteWithInformation(Request, STATUS_NOT_SUPPORTED, 0);
}

VOID TVExUART_EvtIoWrite(WDFQUEUE, WDFREQUEST Request, size_t) {
  WdfRequestCompleteWithInformation(Request, STATUS_NOT_SUPPORTED, 0);
}
