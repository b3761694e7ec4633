// The Camera Link serial line of each port of the PCI Express card.
//
// Thread-safety: thread-safe as the driver serves it: Init, Done and HasUARTAccess
// take the card mutex; a read and a write of one port may run at the same time on
// two threads.
#pragma once

#include <windows.h>

#include "nuvgrb/NUVGRB_types.h"

class TVEX_GIS;

// The port's UART open count (nonzero: this card object holds the UART bit).
LONG HasUARTAccess(TVEX_GIS* card, BYTE port);
NUVGRB_STATUS TessaviewEx_UART_Init(TVEX_GIS* card, BYTE port);
NUVGRB_STATUS TessaviewEx_UART_Done(TVEX_GIS* card, BYTE port);
NUVGRB_STATUS TessaviewEx_UART_SetBaudRate(TVEX_GIS* card, BYTE port, DWORD baudRate);
NUVGRB_STATUS TessaviewEx_UART_GetBaudRate(TVEX_GIS* card, BYTE port, DWORD* baudRate);
// Sends the time-outs unless they equal the port's saved copy (and that copy is
// not marked stale by the hot-plug restore).
NUVGRB_STATUS TessaviewEx_UART_SetTimeout(TVEX_GIS* card, BYTE port, const COMMTIMEOUTS* timeouts);
NUVGRB_STATUS TessaviewEx_UART_GetTimeout(TVEX_GIS* card, BYTE port, COMMTIMEOUTS* timeouts);
NUVGRB_STATUS TessaviewEx_UART_Write(TVEX_GIS* card, BYTE port, const BYTE* data, UINT64* size,
                                     DWORD timeout);
NUVGRB_STATUS TessaviewEx_UART_Read(TVEX_GIS* card, BYTE port, BYTE* data, UINT64* size,
                                    DWORD timeout);
NUVGRB_STATUS TessaviewEx_UART_Flush(TVEX_GIS* card, BYTE port);
NUVGRB_STATUS TessaviewEx_UART_GetNumBytesAvail(TVEX_GIS* card, BYTE port, DWORD* count);
NUVGRB_STATUS TessaviewEx_UART_CreateSerialPort(TVEX_GIS* card, BYTE port, DWORD comNumber);
NUVGRB_STATUS TessaviewEx_UART_DeleteSerialPort(TVEX_GIS* card, BYTE port);
