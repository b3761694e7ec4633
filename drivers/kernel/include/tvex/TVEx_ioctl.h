// The I/O-control protocol of the TV_EX driver: request codes, the request header,
// the reply records and the driver's result words. The driver and the SDK's PCI
// Express back-end include this one header. Every record is laid out by byte
// offset, little-endian, packed; the static_asserts pin sizes and offsets.
// Plain data: reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

// Device type 0xCE31, FILE_ANY_ACCESS.
#define TVEX_CTL_CODE(function, method) ((0xCE31u << 16) | ((function) << 2) | (method))
#define TVEX_METHOD_BUFFERED 0u
#define TVEX_METHOD_OUT_DIRECT 2u

#define TVEXCTL_WRITE_MEMORY 0xCE312004u
#define TVEXCTL_READ_MEMORY 0xCE312008u
#define TVEXCTL_ALLOC_PHYS_MEMORY 0xCE31200Cu
#define TVEXCTL_FREE_PHYS_MEMORY 0xCE312010u
#define TVEXCTL_GET_HANDLE 0xCE312040u
#define TVEXCTL_OPEN_CARD 0xCE312044u
#define TVEXCTL_GET_SLOT_INFO 0xCE31204Cu
#define TVEXCTL_GET_DEVINT_GUID 0xCE312050u
#define TVEXCTL_GET_VERSIONS 0xCE312054u
#define TVEXCTL_GET_CL_STATUS 0xCE312058u
#define TVEXCTL_GET_ACCESS_MASK 0xCE31205Cu
#define TVEXCTL_SET_ACCESS_MASK 0xCE312060u
#define TVEXCTL_GET_LAST_ERROR 0xCE312064u
#define TVEXCTL_SET_CC_CTL_DATA 0xCE312080u
#define TVEXCTL_GET_CC_CTL_DATA 0xCE312084u
#define TVEXCTL_SET_CC_PG_STATE 0xCE312088u
#define TVEXCTL_GET_CC_PG_STATE 0xCE31208Cu
#define TVEXCTL_SET_CC_PG_DATA 0xCE312090u
#define TVEXCTL_GET_CC_PG_DATA 0xCE312094u
#define TVEXCTL_LEARN_FRAME_SIZE 0xCE3120C0u
#define TVEXCTL_GET_STATISTICS 0xCE3120C4u
#define TVEXCTL_LOAD_LOG_OPTIONS 0xCE3120C8u
#define TVEXCTL_FLUSH_LOG 0xCE3120CCu
#define TVEXCTL_GET_DROP_COUNTS 0xCE3120D0u

#define TVEXCTL_SET_UART_BR 0xCE312404u
#define TVEXCTL_GET_UART_BR 0xCE312408u
#define TVEXCTL_UART_READ 0xCE31240Cu
#define TVEXCTL_UART_WRITE 0xCE312410u
#define TVEXCTL_SET_UART_TIMEOUT 0xCE312414u
#define TVEXCTL_GET_UART_TIMEOUT 0xCE312418u
#define TVEXCTL_UART_FLUSH_RX 0xCE31241Cu
#define TVEXCTL_UART_GET_RX_COUNT 0xCE312420u
#define TVEXCTL_UART_CREATE_SERIAL_PORT 0xCE312440u
#define TVEXCTL_UART_DELETE_SERIAL_PORT 0xCE312444u

#define TVEXCTL_DMA_PREPARE_GRABBING 0xCE312600u
#define TVEXCTL_DMA_START_GRABBING 0xCE312614u
#define TVEXCTL_DMA_STOP_GRABBING 0xCE312618u
#define TVEXCTL_DMA_RESET_CAPTURE 0xCE312624u
#define TVEXCTL_DMA_SET_SNAP_TIMEOUT 0xCE312628u
#define TVEXCTL_DMA_GET_SNAP_TIMEOUT 0xCE31262Cu
#define TVEXCTL_DMA_LOCK_BUFFER 0xCE312630u
#define TVEXCTL_DMA_FREE_BUFFER 0xCE312634u
#define TVEXCTL_POCL_SET_STATUS 0xCE312638u
#define TVEXCTL_POCL_GET_STATUS 0xCE31263Cu
#define TVEXCTL_POCL_GET_STATE 0xCE312640u

// Direct-I/O requests: no header; the channel 1 code is the channel 0 code + 4.
#define TVEXCTL_DMA_SET_IMAGE_BUFFER_0 0xCE312642u
#define TVEXCTL_DMA_SET_IMAGE_BUFFER_1 0xCE312646u
#define TVEXCTL_DMA_SET_BUFFER_DATA_0 0xCE312682u
#define TVEXCTL_DMA_SET_BUFFER_DATA_1 0xCE312686u
#define TVEXCTL_DMA_SET_LAST_BUFFER_DATA_0 0xCE3126A2u
#define TVEXCTL_DMA_SET_LAST_BUFFER_DATA_1 0xCE3126A6u
#define TVEXCTL_DMA_SNAP_IMAGE_0 0xCE3126C2u
#define TVEXCTL_DMA_SNAP_IMAGE_1 0xCE3126C6u

static_assert(TVEX_CTL_CODE(0x801, TVEX_METHOD_BUFFERED) == TVEXCTL_WRITE_MEMORY);
static_assert(TVEX_CTL_CODE(0x990, TVEX_METHOD_OUT_DIRECT) == TVEXCTL_DMA_SET_IMAGE_BUFFER_0);

// Access bits of TVEXCTL_SET_ACCESS_MASK.
#define TVEX_ACCESS_UART_0_N 4
#define TVEX_ACCESS_UART_1_N 5
#define TVEX_ACCESS_DMA_0_N 8
#define TVEX_ACCESS_DMA_1_N 9
#define TVEX_ACCESS_TESTER_N 31

// Owner values of an access bit that are never handle numbers.
#define TVEX_HANDLE_FREE 0x00000000u
#define TVEX_HANDLE_LOCKED 0xFFFFFFFFu

// NuvGrbDriverResult words written by the driver.
enum NuvGrbDriverResult : uint32_t {
  NuvGrbErr_OK = 0,
  NuvGrbErr_InvalidLength = 2,
  NuvGrbErr_AccessDenied = 3,
  NuvGrbErr_AccessFlagBusy = 4,
  NuvGrbErr_CameraIsNotConnected = 26,
  NuvGrbErr_InvalidBufferData = 27,
  NuvGrbErr_BufferTooSmall = 28,
  NuvGrbErr_SerialPortCreateFailed = 40,
  NuvGrbErr_SerialPortDeleteFailed = 41,
  NuvGrbErr_InvalidDmaState = 45,
  NuvGrbErr_RequestPending = 46,
  NuvGrbErr_LockPending = 51,
  NuvGrbErr_TxTimeout = 101,
  NuvGrbErr_TxReplyUnavailable = 102,
  NuvGrbErr_RxTimeout = 103,
  NuvGrbErr_RxReplyUnavailable = 104,
  NuvGrbErr_TxQueueSize = 106,
  NuvGrbErr_RxQueueSize = 107,
  NuvGrbErr_InvalidBaudRate = 114,
  NuvGrbErr_InvalidBaudDivisor = 115,
  NuvGrbErr_DmaTransactionFailed = 210,
  NuvGrbErr_StartNextFrameFailed = 212,
  NuvGrbErr_SwitchFrameFailed = 213,
};

// The driver's version as TVEXCTL_GET_VERSIONS reports it: 1.4.0.128.
#define TVEX_VERSION_MAJOR 1
#define TVEX_VERSION_MIDDLE 4
#define TVEX_VERSION_MINOR 0
#define TVEX_VERSION_BUILD 128

#pragma pack(push, 1)

struct _TVExIoctlHeader {
  uint8_t Chnl;  // 0 = channel 0, any other value = channel 1
  uint32_t Handle;
};
static_assert(sizeof(_TVExIoctlHeader) == 5 && offsetof(_TVExIoctlHeader, Handle) == 1);
#define TVEX_HEADER_SIZE 5u

// Every buffered reply begins with the result word.
struct _TVExResult_Out {
  uint32_t Result;
};
static_assert(sizeof(_TVExResult_Out) == 4);

struct _TVExHandle_Out {
  uint32_t Result;
  uint32_t Handle;
};
static_assert(sizeof(_TVExHandle_Out) == 8 && offsetof(_TVExHandle_Out, Handle) == 4);

struct _TVExAccessMask_In {
  _TVExIoctlHeader hdr;
  uint32_t Mask;
};
static_assert(sizeof(_TVExAccessMask_In) == 9 && offsetof(_TVExAccessMask_In, Mask) == 5);

struct _TVExAccessMask_Out {
  uint32_t Result;
  uint32_t Mask;
};
static_assert(sizeof(_TVExAccessMask_Out) == 8 && offsetof(_TVExAccessMask_Out, Mask) == 4);

struct _TVExWriteMemory_In {
  _TVExIoctlHeader hdr;
  uint64_t Offset;
  uint64_t Value;
};
static_assert(sizeof(_TVExWriteMemory_In) == 21 && offsetof(_TVExWriteMemory_In, Offset) == 5 &&
              offsetof(_TVExWriteMemory_In, Value) == 13);

struct _TVExReadMemory_In {
  _TVExIoctlHeader hdr;
  uint64_t Offset;
};
static_assert(sizeof(_TVExReadMemory_In) == 13 && offsetof(_TVExReadMemory_In, Offset) == 5);

struct _TVExReadMemory_Out {
  uint32_t Result;
  uint64_t Value;
};
static_assert(sizeof(_TVExReadMemory_Out) == 12 && offsetof(_TVExReadMemory_Out, Value) == 4);

#define TVEX_SLOT_DESCRIPTION_BYTES 512u
struct _TVExSlotInfo_Out {
  uint32_t Result;
  uint32_t SlotNumber;
  char16_t SlotDescription[TVEX_SLOT_DESCRIPTION_BYTES / 2];
};
static_assert(sizeof(_TVExSlotInfo_Out) == 520 &&
              offsetof(_TVExSlotInfo_Out, SlotDescription) == 8);

struct _TVExGuid {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(_TVExGuid) == 16);

struct _TVExDevIntGuid_Out {
  uint32_t Result;
  _TVExGuid Guid;
};
static_assert(sizeof(_TVExDevIntGuid_Out) == 20 && offsetof(_TVExDevIntGuid_Out, Guid) == 4);

// {4AAA5BC3-DC18-4100-B9F1-85515B64FFDB}: the interface applications open.
#define TVEX_GUID_DEVINTERFACE_TVEX                  \
  {                                                  \
    0x4AAA5BC3, 0xDC18, 0x4100, {                    \
      0xB9, 0xF1, 0x85, 0x51, 0x5B, 0x64, 0xFF, 0xDB \
    }                                                \
  }
// {00D95C95-242B-4786-9772-6D3F451ECBE8} and {55EC307D-00A5-4CD1-8F51-94332B45A91F}:
// the serial channels, targets of the virtual COM ports.
#define TVEX_GUID_DEVINTERFACE_TVEX_UART0            \
  {                                                  \
    0x00D95C95, 0x242B, 0x4786, {                    \
      0x97, 0x72, 0x6D, 0x3F, 0x45, 0x1E, 0xCB, 0xE8 \
    }                                                \
  }
#define TVEX_GUID_DEVINTERFACE_TVEX_UART1            \
  {                                                  \
    0x55EC307D, 0x00A5, 0x4CD1, {                    \
      0x8F, 0x51, 0x94, 0x33, 0x2B, 0x45, 0xA9, 0x1F \
    }                                                \
  }

struct _TVExVersions_Out {
  uint32_t Result;
  uint32_t FPGA_ImageID;
  uint32_t FPGA_Revision;
  uint32_t VersionMinor;   // third number
  uint32_t VersionMiddle;  // second number
  uint32_t VersionMajor;   // first number
  uint32_t Build;
};
static_assert(sizeof(_TVExVersions_Out) == 28 && offsetof(_TVExVersions_Out, Build) == 24);

struct _TVExClStatus_Out {
  uint32_t Result;
  uint32_t CL_Status;
};
static_assert(sizeof(_TVExClStatus_Out) == 8);

struct _TVExLastError_Out {
  uint32_t Result;
  uint32_t general[2];
  uint32_t UART[2];
  uint32_t DMA[2];
};
static_assert(sizeof(_TVExLastError_Out) == 28 && offsetof(_TVExLastError_Out, UART) == 12 &&
              offsetof(_TVExLastError_Out, DMA) == 20);

struct _TVExCCData {
  uint8_t CC1;
  uint8_t CC2;
  uint8_t CC3;
  uint8_t CC4;
};
static_assert(sizeof(_TVExCCData) == 4);

struct _TVExCCData_In {
  _TVExIoctlHeader hdr;
  _TVExCCData cc;
};
static_assert(sizeof(_TVExCCData_In) == 9 && offsetof(_TVExCCData_In, cc) == 5);

struct _TVExCCData_Out {
  uint32_t Result;
  _TVExCCData cc;
};
static_assert(sizeof(_TVExCCData_Out) == 8 && offsetof(_TVExCCData_Out, cc) == 4);

struct _TVExPGData {
  uint8_t PGM;
  uint16_t Gr;
  uint16_t MW;
  uint16_t MP;
  uint16_t NP;
  uint16_t SD;
  uint16_t SW;
};
static_assert(sizeof(_TVExPGData) == 13 && offsetof(_TVExPGData, Gr) == 1 &&
              offsetof(_TVExPGData, MW) == 3 && offsetof(_TVExPGData, MP) == 5 &&
              offsetof(_TVExPGData, NP) == 7 && offsetof(_TVExPGData, SD) == 9 &&
              offsetof(_TVExPGData, SW) == 11);

struct _TVExPGData_In {
  _TVExIoctlHeader hdr;
  _TVExPGData pg;
};
static_assert(sizeof(_TVExPGData_In) == 18 && offsetof(_TVExPGData_In, pg) == 5);

struct _TVExPGData_Out {
  uint32_t Result;
  _TVExPGData pg;
};
static_assert(sizeof(_TVExPGData_Out) == 17 && offsetof(_TVExPGData_Out, pg) == 4);

struct _TVExPGState_In {
  _TVExIoctlHeader hdr;
  uint8_t PG_Enabled;
};
static_assert(sizeof(_TVExPGState_In) == 6 && offsetof(_TVExPGState_In, PG_Enabled) == 5);

struct _TVExPGState_Out {
  uint32_t Result;
  uint8_t PG_Enabled;
};
static_assert(sizeof(_TVExPGState_Out) == 5 && offsetof(_TVExPGState_Out, PG_Enabled) == 4);

struct _TVExFrameSize_Out {
  uint32_t Result;
  uint32_t NumPixels;
  uint32_t NumLines;
};
static_assert(sizeof(_TVExFrameSize_Out) == 12);

struct _TVExStatistics_Out {
  uint32_t Result;
  uint32_t Buffer1Size;
  uint32_t Buffer2Size;
  uint32_t Buffer1MaxSize;
  uint32_t Buffer2MaxSize;
  uint32_t NumPixels;
  uint32_t NumLines;
  uint32_t NumDrop;
  uint32_t NumOverrun;
  uint32_t DmaStateMachine;
  uint32_t DmaCoreStatus;
  uint32_t DmaPageCount;
  uint32_t DmaFrameCount;
  uint32_t DmaAbortCount;
  uint32_t CameraFrameRate;
  uint32_t DmaPagesTimed;
  uint32_t DmaFramesTimed;
  uint32_t DmaAbortsTimed;
  uint32_t TimeStamp1;
  uint32_t TimeStamp2;
  uint32_t ClClockRate;
};
static_assert(sizeof(_TVExStatistics_Out) == 84 && offsetof(_TVExStatistics_Out, NumPixels) == 20 &&
              offsetof(_TVExStatistics_Out, DmaStateMachine) == 36 &&
              offsetof(_TVExStatistics_Out, CameraFrameRate) == 56 &&
              offsetof(_TVExStatistics_Out, TimeStamp1) == 72 &&
              offsetof(_TVExStatistics_Out, ClClockRate) == 80);

// The frames of a channel's grab, since it last started, that never reached the
// application from the driver, as counts that do not wrap: the card's drops (its
// 16-bit counter is read at every frame end and carried on here) and the frames
// the driver gave up (captured into its skip buffer, a completed frame taken again
// for a new one, or still waiting when the grab stopped).
struct _TVExDropCounts_Out {
  uint32_t Result;
  uint64_t CardDrops;
  uint64_t DriverDrops;
};
static_assert(sizeof(_TVExDropCounts_Out) == 20 && offsetof(_TVExDropCounts_Out, CardDrops) == 4 &&
              offsetof(_TVExDropCounts_Out, DriverDrops) == 12);

struct _TVExPoclStatus_In {
  _TVExIoctlHeader hdr;
  uint32_t Enable;
};
static_assert(sizeof(_TVExPoclStatus_In) == 9 && offsetof(_TVExPoclStatus_In, Enable) == 5);

struct _TVExPoclStatus_Out {
  uint32_t Result;
  uint32_t Enable;
};
static_assert(sizeof(_TVExPoclStatus_Out) == 8);

struct _TVExPoclState_Out {
  uint32_t Result;
  uint8_t SafePower;
  uint8_t StdVsense;
  uint8_t Vsense;
  uint8_t VsenseLow;
  uint8_t VsenseHigh;
  uint8_t FuseTrip;
};
static_assert(sizeof(_TVExPoclState_Out) == 10 && offsetof(_TVExPoclState_Out, FuseTrip) == 9);

struct _TVExDmaPrepare_In {
  _TVExIoctlHeader hdr;
  uint32_t LineScan;
  uint32_t cam_mode;
  uint32_t Packed;
  uint32_t IgnoreDVAL;
  uint32_t InvertFVAL;
  uint32_t InvertLVAL;
  uint32_t InvertDVAL;
  uint32_t SwapTaps;
  uint32_t Width;
  uint32_t Height;
};
static_assert(sizeof(_TVExDmaPrepare_In) == 45 && offsetof(_TVExDmaPrepare_In, LineScan) == 5 &&
              offsetof(_TVExDmaPrepare_In, Width) == 37 &&
              offsetof(_TVExDmaPrepare_In, Height) == 41);

struct _TVExBufferData {
  uint32_t fnum;
  uint32_t ts;
  uint32_t st;
  uint64_t address;
  uint32_t state;
  uint32_t imageBuffer;
  uint32_t frameInBuffer;
  uint32_t number;
};
static_assert(sizeof(_TVExBufferData) == 36 && offsetof(_TVExBufferData, address) == 12 &&
              offsetof(_TVExBufferData, state) == 20 && offsetof(_TVExBufferData, number) == 32);

// The last-buffer record as a client posts it to be kept current: the newest
// frame's record, then a word the driver bumps before and after each copy of a
// record into it (odd while it copies). A reader has one frame's whole record
// when it reads the same even word before and after its own copy. A posting of
// the bare 36-byte record is kept current without the word.
struct _TVExLastBufferData {
  _TVExBufferData data;
  uint32_t sequence;
};
static_assert(sizeof(_TVExLastBufferData) == 40 && offsetof(_TVExLastBufferData, sequence) == 36);

struct _TVExDmaLockBuffer_Out {
  uint32_t Result;
  _TVExBufferData data;
};
static_assert(sizeof(_TVExDmaLockBuffer_Out) == 40);

// Requests of one word after the header: the drop policy of a start, the number of
// a buffer to free, a snap time-out; and replies of one word after the result: a
// snap time-out, the frame size a preparation chose.
struct _TVExValue_In {
  _TVExIoctlHeader hdr;
  uint32_t Value;
};
static_assert(sizeof(_TVExValue_In) == 9 && offsetof(_TVExValue_In, Value) == 5);

struct _TVExValue_Out {
  uint32_t Result;
  uint32_t Value;
};
static_assert(sizeof(_TVExValue_Out) == 8 && offsetof(_TVExValue_Out, Value) == 4);

// Camera Link serial line. The five time-outs in COMMTIMEOUTS order, milliseconds.
struct _TVExUartTimeouts {
  uint32_t ReadIntervalTimeout;
  uint32_t ReadTotalTimeoutMultiplier;
  uint32_t ReadTotalTimeoutConstant;
  uint32_t WriteTotalTimeoutMultiplier;
  uint32_t WriteTotalTimeoutConstant;
};
static_assert(sizeof(_TVExUartTimeouts) == 20);

struct _TVExUartBaudRate_In {
  _TVExIoctlHeader hdr;
  uint32_t BaudRate;
  uint32_t Divisor;
};
static_assert(sizeof(_TVExUartBaudRate_In) == 13 && offsetof(_TVExUartBaudRate_In, Divisor) == 9);

struct _TVExUartBaudRate_Out {
  uint32_t Result;
  uint32_t BaudRate;
  uint32_t Divisor;
};
static_assert(sizeof(_TVExUartBaudRate_Out) == 12);

struct _TVExUartRead_In {
  _TVExIoctlHeader hdr;
  uint32_t length;
  uint32_t timeout;
};
static_assert(sizeof(_TVExUartRead_In) == 13 && offsetof(_TVExUartRead_In, timeout) == 9);

struct _TVExUartRead_Out {
  uint32_t Result;
  uint8_t data[256];
  uint32_t length;
};
static_assert(sizeof(_TVExUartRead_Out) == 264 && offsetof(_TVExUartRead_Out, length) == 260);

struct _TVExUartWrite_In {
  _TVExIoctlHeader hdr;
  uint8_t data[256];
  uint32_t length;
  uint32_t timeout;
};
static_assert(sizeof(_TVExUartWrite_In) == 269 && offsetof(_TVExUartWrite_In, length) == 261 &&
              offsetof(_TVExUartWrite_In, timeout) == 265);

struct _TVExUartWrite_Out {
  uint32_t Result;
  uint32_t length;
};
static_assert(sizeof(_TVExUartWrite_Out) == 8);

struct _TVExUartTimeouts_In {
  _TVExIoctlHeader hdr;
  _TVExUartTimeouts timeouts;
};
static_assert(sizeof(_TVExUartTimeouts_In) == 25);

struct _TVExUartTimeouts_Out {
  uint32_t Result;
  _TVExUartTimeouts timeouts;
};
static_assert(sizeof(_TVExUartTimeouts_Out) == 24);

struct _TVExUartRxCount_Out {
  uint32_t Result;
  uint32_t count;
};
static_assert(sizeof(_TVExUartRxCount_Out) == 8);

struct _TVExUartSerialPort_In {
  _TVExIoctlHeader hdr;
  uint32_t ComNumber;
};
static_assert(sizeof(_TVExUartSerialPort_In) == 9);

#pragma pack(pop)

// Named auto-reset events, as user mode opens them.
#define TVEX_ADDED_EVENT_NAME u"Global\\TVEx_Added_Event"
#define TVEX_REMOVED_EVENT_NAME u"Global\\TVEx_Removed_Event"
