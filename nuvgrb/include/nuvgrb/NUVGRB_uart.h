/* The camera's serial line (the Camera Link UART) and virtual COM ports.
 *
 * The Ex calls name the port (0 or 1); the older calls act on the handle's port,
 * which is always port 0. The older calls carry the baud rate as a one-byte baud
 * code, the Ex calls as the rate in bit/s. On the PCI Express card every
 * NUVGRB_UART_InitEx of a port needs its NUVGRB_UART_DoneEx before another
 * handle can claim the port's UART.
 *
 * Thread-safety: a read and a write of one port may run at the same time on two
 * threads; the rest follows the SDK's rules (any thread, one handle's port driven
 * by one thread at a time). */
#ifndef NUVGRB_UART_H
#define NUVGRB_UART_H

#include <stdint.h>

#include "nuvgrb/NUVGRB_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Baud codes of the older calls (and of the CardBus card's driver). These six
 * rates are the only ones either card accepts. */
#define NUVGRB_BAUD_9600 215u
#define NUVGRB_BAUD_14400 143u
#define NUVGRB_BAUD_19200 107u
#define NUVGRB_BAUD_38400 54u
#define NUVGRB_BAUD_57600 36u
#define NUVGRB_BAUD_115200 18u

/* The system's serial time-out record, in milliseconds. The system headers
 * define the same record under the same guard, so either may come first. */
#ifndef _COMMTIMEOUTS_DEFINED
#define _COMMTIMEOUTS_DEFINED
typedef struct _COMMTIMEOUTS {
  uint32_t ReadIntervalTimeout;
  uint32_t ReadTotalTimeoutMultiplier;
  uint32_t ReadTotalTimeoutConstant;
  uint32_t WriteTotalTimeoutMultiplier;
  uint32_t WriteTotalTimeoutConstant;
} COMMTIMEOUTS, *LPCOMMTIMEOUTS;
#endif

/* Claims the port's UART for the handle and empties its receive buffer: 0, 3 when
 * another handle holds it. On the CardBus card it resets the card's UART. */
NUVGRB_API NUVGRB_STATUS NUVGRB_UART_InitEx(hNUVGRB hNUVGRB, uint8_t port);
NUVGRB_API NUVGRB_STATUS NUVGRB_UART_Init(hNUVGRB hNUVGRB);
/* Gives back one claim of NUVGRB_UART_InitEx (PCI Express card only). The last
 * one releases the port: this handle's reads and writes still waiting on it end,
 * answering 255 (system error ERROR_OPERATION_ABORTED), and take nothing the next
 * owner's camera sends. */
NUVGRB_API NUVGRB_STATUS NUVGRB_UART_DoneEx(hNUVGRB hNUVGRB, uint8_t port);

/* The rate in bit/s; a baud code is accepted as well. */
NUVGRB_API NUVGRB_STATUS NUVGRB_UART_SetBREx(hNUVGRB hNUVGRB, uint8_t port, uint32_t rate);
NUVGRB_API NUVGRB_STATUS NUVGRB_UART_GetBREx(hNUVGRB hNUVGRB, uint8_t port, uint32_t* pRate);
NUVGRB_API NUVGRB_STATUS NUVGRB_UART_SetBR(hNUVGRB hNUVGRB, uint8_t baudCode);
/* 254 when the port runs at a rate that has no baud code. */
NUVGRB_API NUVGRB_STATUS NUVGRB_UART_GetBR(hNUVGRB hNUVGRB, uint8_t* pBaudCode);

/* *pCount: bytes to write on entry, bytes written on return. The data goes out in
 * blocks of 256 bytes. On the PCI Express card a nonzero timeout (ms) bounds the
 * whole write: 11 with the count sent when it runs out; it also becomes the port's
 * write time-out (WriteTotalTimeoutConstant = timeout, multiplier 0). timeout 0
 * uses the port's stored write time-outs, which bound each block on its own
 * (multiplier x block bytes + constant): 11 when a block sends nothing. */
NUVGRB_API NUVGRB_STATUS NUVGRB_UART_WriteEx(hNUVGRB hNUVGRB, uint8_t port, const void* data,
                                             uint32_t* pCount, uint32_t timeout);
NUVGRB_API NUVGRB_STATUS NUVGRB_UART_Write(hNUVGRB hNUVGRB, const void* data, uint32_t* pCount,
                                           uint32_t timeout);
/* *pCount: the buffer's capacity on entry, bytes read on return. Returns what
 * arrived within the time; 11 when nothing did. */
NUVGRB_API NUVGRB_STATUS NUVGRB_UART_ReadEx(hNUVGRB hNUVGRB, uint8_t port, void* data,
                                            uint32_t* pCount, uint32_t timeout);
NUVGRB_API NUVGRB_STATUS NUVGRB_UART_Read(hNUVGRB hNUVGRB, void* data, uint32_t* pCount,
                                          uint32_t timeout);

/* The port's time-outs (PCI Express card only). */
NUVGRB_API NUVGRB_STATUS NUVGRB_UART_SetTimeoutsEx(hNUVGRB hNUVGRB, uint8_t port,
                                                   const COMMTIMEOUTS* lpCommTimeouts);
NUVGRB_API NUVGRB_STATUS NUVGRB_UART_GetTimeoutsEx(hNUVGRB hNUVGRB, uint8_t port,
                                                   COMMTIMEOUTS* lpCommTimeouts);
/* Empties the port's receive buffer. */
NUVGRB_API NUVGRB_STATUS NUVGRB_UART_FlushEx(hNUVGRB hNUVGRB, uint8_t port);
/* Bytes waiting in the port's receive buffer (PCI Express card only). */
NUVGRB_API NUVGRB_STATUS NUVGRB_UART_GetNumBytesAvailEx(hNUVGRB hNUVGRB, uint8_t port,
                                                        uint32_t* pCount);

/* Publishes the port's UART as the virtual COM port "COM<comNumber>", and removes it. */
NUVGRB_API NUVGRB_STATUS NUVGRB_UART_CreateSerialPortEx(hNUVGRB hNUVGRB, uint8_t port,
                                                        uint32_t comNumber);
NUVGRB_API NUVGRB_STATUS NUVGRB_UART_DeleteSerialPortEx(hNUVGRB hNUVGRB, uint8_t port);
NUVGRB_API NUVGRB_STATUS NUVGRB_CreateSerialPort(hNUVGRB hNUVGRB, uint32_t comNumber);
NUVGRB_API NUVGRB_STATUS NUVGRB_DeleteSerialPort(hNUVGRB hNUVGRB);

#ifdef __cplusplus
} /* extern "C" */
static_assert(sizeof(COMMTIMEOUTS) == 20, "COMMTIMEOUTS layout");
#else
_Static_assert(sizeof(COMMTIMEOUTS) == 20, "COMMTIMEOUTS layout");
#endif

#endif /* NUVGRB_UART_H */
