// Serial state of one Camera Link channel and the standard serial request codes
// its virtual COM port answers.
#pragma once

#include <wdf.h>

// Standard serial requests (device type 0x1B, buffered, any access).
#define TVEX_SERIAL_CODE(function) ((0x1Bu << 16) | ((ULONG)(function) << 2))
#define IOCTL_SERIAL_SET_BAUD_RATE TVEX_SERIAL_CODE(1)
#define IOCTL_SERIAL_SET_QUEUE_SIZE TVEX_SERIAL_CODE(2)
#define IOCTL_SERIAL_SET_LINE_CONTROL TVEX_SERIAL_CODE(3)
#define IOCTL_SERIAL_SET_BREAK_ON TVEX_SERIAL_CODE(4)
#define IOCTL_SERIAL_SET_BREAK_OFF TVEX_SERIAL_CODE(5)
#define IOCTL_SERIAL_IMMEDIATE_CHAR TVEX_SERIAL_CODE(6)
#define IOCTL_SERIAL_SET_TIMEOUTS TVEX_SERIAL_CODE(7)
#define IOCTL_SERIAL_GET_TIMEOUTS TVEX_SERIAL_CODE(8)
#define IOCTL_SERIAL_SET_DTR TVEX_SERIAL_CODE(9)
#define IOCTL_SERIAL_CLR_DTR TVEX_SERIAL_CODE(10)
#define IOCTL_SERIAL_RESET_DEVICE TVEX_SERIAL_CODE(11)
#define IOCTL_SERIAL_SET_RTS TVEX_SERIAL_CODE(12)
#define IOCTL_SERIAL_CLR_RTS TVEX_SERIAL_CODE(13)
#define IOCTL_SERIAL_SET_XOFF TVEX_SERIAL_CODE(14)
#define IOCTL_SERIAL_SET_XON TVEX_SERIAL_CODE(15)
#define IOCTL_SERIAL_GET_WAIT_MASK TVEX_SERIAL_CODE(16)
#define IOCTL_SERIAL_SET_WAIT_MASK TVEX_SERIAL_CODE(17)
#define IOCTL_SERIAL_WAIT_ON_MASK TVEX_SERIAL_CODE(18)
#define IOCTL_SERIAL_PURGE TVEX_SERIAL_CODE(19)
#define IOCTL_SERIAL_GET_BAUD_RATE TVEX_SERIAL_CODE(20)
#define IOCTL_SERIAL_GET_LINE_CONTROL TVEX_SERIAL_CODE(21)
#define IOCTL_SERIAL_GET_CHARS TVEX_SERIAL_CODE(22)
#define IOCTL_SERIAL_SET_CHARS TVEX_SERIAL_CODE(23)
#define IOCTL_SERIAL_GET_HANDFLOW TVEX_SERIAL_CODE(24)
#define IOCTL_SERIAL_SET_HANDFLOW TVEX_SERIAL_CODE(25)
#define IOCTL_SERIAL_GET_MODEMSTATUS TVEX_SERIAL_CODE(26)
#define IOCTL_SERIAL_GET_COMMSTATUS TVEX_SERIAL_CODE(27)
#define IOCTL_SERIAL_XOFF_COUNTER TVEX_SERIAL_CODE(28)
#define IOCTL_SERIAL_GET_PROPERTIES TVEX_SERIAL_CODE(29)
#define IOCTL_SERIAL_GET_DTRRTS TVEX_SERIAL_CODE(30)
#define IOCTL_SERIAL_LSRMST_INSERT TVEX_SERIAL_CODE(31)
#define IOCTL_SERIAL_CONFIG_SIZE TVEX_SERIAL_CODE(32)
#define IOCTL_SERIAL_GET_COMMCONFIG TVEX_SERIAL_CODE(33)
#define IOCTL_SERIAL_SET_COMMCONFIG TVEX_SERIAL_CODE(34)
#define IOCTL_SERIAL_GET_STATS TVEX_SERIAL_CODE(35)
#define IOCTL_SERIAL_CLEAR_STATS TVEX_SERIAL_CODE(36)
#define IOCTL_SERIAL_GET_MODEM_CONTROL TVEX_SERIAL_CODE(37)
#define IOCTL_SERIAL_SET_MODEM_CONTROL TVEX_SERIAL_CODE(38)
#define IOCTL_SERIAL_SET_FIFO_CONTROL TVEX_SERIAL_CODE(39)

#define SERIAL_EV_RXCHAR 0x0001u
#define SERIAL_EV_CTS 0x0008u
#define SERIAL_EV_EVENT2 0x1000u
#define SERIAL_PURGE_TXABORT 0x1u
#define SERIAL_PURGE_RXABORT 0x2u
#define SERIAL_PURGE_TXCLEAR 0x4u
#define SERIAL_PURGE_RXCLEAR 0x8u

// Bytes a CLSER read or write carries in one request.
#define UART_READ_MAX_LEN 256u
// Bytes of each ring after initialisation.
#define TVEX_UART_RING_BYTES 5120u
// Largest ring IOCTL_SERIAL_SET_QUEUE_SIZE may ask for: a client must not make the
// driver take an arbitrary amount of non-paged memory.
#define TVEX_UART_RING_MAX 65536u

// COM_X files that may wait for one channel's line at a time.
#define TVEX_COMX_TURNS 4

struct FILEOBJECT_CONTEXT;

// A byte ring; a push onto a full ring drops the oldest byte. Changed inside the
// interrupt's synchronised section only.
struct TVEX_BYTE_RING {
  UCHAR* entries;
  ULONG capacity;
  ULONG write, read;
  BOOLEAN wrapped, empty;
};

// One serial channel. The rings, TxLeft and txActive are shared with the ISR and
// change inside the interrupt's synchronised section; the request fields, timers
// and COM_X state change under the device lock (queue callbacks, timers, cancel
// routines and the DPC). comXOpen is set and cleared by the file callbacks and
// comKeeper by the port's creation and deletion, both under the device's lineLock.
struct TVEX_UART_CHANNEL {
  ULONG divisor;  // last programmed, bits 0-11; restored at power-up
  WDFREQUEST RxReq;
  UCHAR* rxDest;
  ULONG rxLength, RxDone;
  TVEX_BYTE_RING RxRing;
  WDFTIMER RxTotalTimer, RxInterTimer;
  WDFREQUEST TxReq;
  const UCHAR* txSource;
  ULONG TxLeft, txLength;
  ULONG RxI, RxM, RxC, TxM, TxC;
  TVEX_BYTE_RING TxRing;
  LONGLONG lastRx;
  // The last byte either way (performance counter), set by the ISR: when the line
  // fell quiet.
  LONGLONG lastLine;
  WDFTIMER TxTotalTimer;
  BOOLEAN txActive;  // a write is being sent: the ISR may take bytes from TxRing
  UCHAR comXOpen;
  // The handle whose UART claim made the COM port (0: none). While that claim stands
  // it is the port's: a COM_X client may open under it.
  ULONG comKeeper;
  // COM_X files that asked for the line while another owner had it, in the order they
  // asked: the first becomes the COM client at the owner's release, before any new
  // claim can take the line (lineLock).
  FILEOBJECT_CONTEXT* comXTurns[TVEX_COMX_TURNS];
  ULONG comXTurnCount;
  // The file the line went to from the line, not yet told: it holds the line and is
  // served as a waiting port until the line has been quiet, so it hears nothing of
  // the last owner's exchange (lineLock). TurnTimer looks again when it may be.
  FILEOBJECT_CONTEXT* comXSettling;
  WDFTIMER TurnTimer;
  // Virtual COM port.
  UNICODE_STRING COM_X_Name;
  WCHAR comXNameBuffer[100];
  BOOLEAN comXCreated;  // COM_X_Name is this channel's link
  ULONG fakeBaud;
  ULONG modemControl;
  UCHAR comXRead, comXWrite;
  ULONG waitMask;
  WDFREQUEST COM_X_WaitReq;
  UCHAR dtr, rts;
};

struct TVEX_DEVICE_CONTEXT;

// The read and write engines, shared by the CLSER requests and the COM_X callbacks.
// `out` is the CLSER reply, or nullptr for a COM_X request (its buffer is already
// the channel's Rx destination or Tx source). STATUS_PENDING when the channel keeps
// the request.
NTSTATUS TVExUART_Read(TVEX_DEVICE_CONTEXT* ext, WDFREQUEST request, ULONG chnl, ULONG length,
                       ULONG totalTimeout, PVOID out);
NTSTATUS TVExUART_Write(TVEX_DEVICE_CONTEXT* ext, WDFREQUEST request, ULONG chnl, ULONG length,
                        ULONG totalTimeout, PVOID out);
// Rate from the table (else the divisor when not 0); the UART word holds the result.
NTSTATUS TVExUART_SetBaudRate(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG rate, ULONG divisor);
NTSTATUS TVExUART_GetBaudRate(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG* rate, ULONG* divisor);
// Milliseconds until the line has been quiet (see TVEx_line.h); 0 when it is, and
// then what it received is dropped in the same synchronised section.
ULONG TVExUART_ClearIfQuiet(TVEX_DEVICE_CONTEXT* ext, ULONG chnl);
// Ring operations, each inside the interrupt's synchronised section.
VOID TVExUART_RxClear(TVEX_DEVICE_CONTEXT* ext, ULONG chnl);
VOID TVExUART_TxClear(TVEX_DEVICE_CONTEXT* ext, ULONG chnl);
ULONG TVExUART_RxCount(TVEX_DEVICE_CONTEXT* ext, ULONG chnl);
// Replaces a ring by an empty one of `bytes`; FALSE when it cannot be allocated.
BOOLEAN TVExUART_ResizeRing(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, BOOLEAN rx, ULONG bytes);
// Ends the read (or write) being served with STATUS_CANCELLED, unless a cancel
// routine already owns it.
VOID TVExUART_AbortRx(TVEX_DEVICE_CONTEXT* ext, ULONG chnl);
VOID TVExUART_AbortTx(TVEX_DEVICE_CONTEXT* ext, ULONG chnl);
// COM_X: serves a kept wait when received bytes match its mask (receive DPC).
VOID TVExUART_ServeWait(TVEX_DEVICE_CONTEXT* ext, ULONG chnl);
// COM_X: the passive-level work item of the create and delete requests.
EVT_WDF_WORKITEM TVExUART_SerialPortCreateWorkItem;
EVT_WDF_WORKITEM TVExUART_SerialPortDeleteWorkItem;
// COM_X: deletes the COM names of the device's channels (the device is going): a
// name and its SERIALCOMM entry must not outlive the device they lead to.
VOID TVExUART_DeleteSerialPorts(TVEX_DEVICE_CONTEXT* ext);
