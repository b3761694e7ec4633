// The TV_EX driver's shared declarations: the per-card device context, the file
// object context, the routines each role file offers the others, and the kernel
// log's classes.
#pragma once

#include <wdf.h>

#include "tvex/TVEx_ioctl.h"
#include "tvex_regs.h"
#include "uart.h"

#define TVEX_CHANNELS 2
// Pool tags, shown as their four characters in memory order.
#define TVEX_TAG(a, b, c, d) \
  ((ULONG)(a) | ((ULONG)(b) << 8) | ((ULONG)(c) << 16) | ((ULONG)(d) << 24))
#define TVEX_POOL_TAG TVEX_TAG('T', 'V', 'E', 'x')
#define TVEX_LOG_TAG TVEX_TAG('z', 'n', 'l', 'g')
#define TVEX_OPTIONS_TAG TVEX_TAG('z', 'n', 't', 't')

// Kernel log classes (the LogLevel bits).
#define LOG_INF 0x1u
#define LOG_DMA 0x10u
#define LOG_URT 0x20u
#define LOG_CC 0x100u
#define LOG_STA 0x200u
#define LOG_CL 0x400u
#define LOG_REG 0x1000u
#define LOG_WRN 0x10000u
#define LOG_ERR 0x20000u

// Driver options from the service's Parameters key. Written by driver entry and
// the options work item (passive level); read anywhere as plain words.
struct TVEX_OPTIONS {
  ULONG LogEnabled;
  ULONG LogLevel;
  ULONG LogOutput;
  ULONG BuffSize;
  ULONG DeleteOld;
  ULONG IgnoreCL_RTS[TVEX_CHANNELS];
};
extern TVEX_OPTIONS g_Options;

// Grab states of a DMA channel.
#define TVEX_GRAB_STOPPED 0u
#define TVEX_GRAB_RUNNING 1u
#define TVEX_GRAB_PAUSED_NO_CAMERA 2u
#define TVEX_GRAB_PAUSED_POWER 3u

// The camera block a DMA preparation programs and power-up restores.
struct TVEX_CAMERA_BLOCK {
  ULONG LineScan, cam_mode, Packed, IgnoreDVAL, InvertFVAL, InvertLVAL, InvertDVAL, SwapTaps;
};

// One DMA channel. The grab state is changed by the queue callbacks and the DPC
// (device lock) only.
struct TVEX_DMA_CHANNEL {
  ULONG grabState;
  BOOLEAN prepared;
  TVEX_CAMERA_BLOCK camera;
  ULONG width, height;
  ULONG frameSize;  // bytes of one frame, a multiple of 4096; 0 for an unknown mode
  ULONG ptrqCount;  // pointer-queue entries per queue, a multiple of 128
};

// Saved camera-control state of a channel, written back at power-up.
struct TVEX_CC_STATE {
  _TVExCCData cc;
  _TVExPGData pg;
  UCHAR PG_Enabled;
};

// One per card; thread-safe under these rules: everything below is changed under
// the device lock (queue callbacks, cancel routines, DPC, PnP/power callbacks)
// unless its comment says otherwise.
//
// Lock order of the driver: the device lock, then a DMA channel's buffer lock
// (dma.h), then the interrupt lock; none is taken while a later one is held. The
// ISR holds the interrupt lock only. Registers the ISR also read-modify-writes
// (the control register's capture enable, the interrupt mask) are written by
// everyone else under the interrupt lock too.
struct TVEX_DEVICE_CONTEXT {
  ULONG instance;
  ULONG PoCLSupported;
  WDFDEVICE device;
  PDEVICE_OBJECT wdmDevice;
  PDEVICE_OBJECT physicalDevice;
  ULONG general[TVEX_CHANNELS];
  ULONG UART[TVEX_CHANNELS];
  ULONG DMA[TVEX_CHANNELS];
  // Owner of each access bit: 0 free, TVEX_HANDLE_LOCKED for the Medium pairing.
  // The file close callback (passive, unserialised) releases its handles' entries
  // with compare-exchange, so every writer uses atomics.
  ULONG AccessHandles[32];
  // One owner per serial line: a claim of a channel's UART bit and an open of its
  // COM port each look at the other and take the line under this lock (the channels'
  // comXOpen and comKeeper are its fields).
  WDFSPINLOCK lineLock;
  // The card has gone: no line is handed on, and a wait for one ends as the
  // device's other requests then do.
  BOOLEAN linesGone TV_GUARDED_BY(lineLock);
  // Owned by the interrupt lock: set by the ISR, cleared under the lock, and only
  // ever changed there by RaiseDpcFlags and LowerDpcFlags, interlocked, because the
  // DPC looks at them without the lock (ReadDpcFlags, one acquiring read).
  ULONG DpcFlags TV_GUARDED_BY(interrupt);
  PKEVENT removedEvent, addedEvent;
  HANDLE removedHandle, addedHandle;
  ULONG SlotNumber;
  UNICODE_STRING SlotDescription;  // buffer from the pool, owned here
  WDFQUEUE queueMain, queueUartRx[TVEX_CHANNELS], queueUartTx[TVEX_CHANNELS],
      queueDma[TVEX_CHANNELS];
  TVEX_UART_CHANNEL uart[TVEX_CHANNELS];
  TVEX_DMA_CHANNEL dma[TVEX_CHANNELS];
  TVEX_CC_STATE ccSaved[TVEX_CHANNELS];
  ULONG PoCLEnabled[TVEX_CHANNELS];  // last set supply state, restored at power-up
  ULONG FPGA_Revision;
  ULONG FPGA_ImageID;
  volatile ULONG64* BaseAddress[TVEX_CHANNELS];
  ULONG BaseLength[TVEX_CHANNELS];
  ULONG mappedWindows;
  BOOLEAN hardwareReady;  // both windows mapped: registers may be touched
  WDFINTERRUPT interrupt;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TVEX_DEVICE_CONTEXT, TVExGetDeviceContext)

// The handle numbers issued to one file object (thread-bound to the file's
// requests); a header naming any other number is refused. Filled by the main queue (device lock),
// read by the close callback after every request of the file has ended.
#define TVEX_MAX_FILE_HANDLES 16
struct FILEOBJECT_CONTEXT {
  TVEX_DEVICE_CONTEXT* ext;
  UCHAR chnl;
  BOOLEAN comX;  // opened through a serial channel's interface and holding its line
  // Opened through it to wait for the line: in the channel's comXTurns until it gets
  // the line (then comX) or closes. Both flags change under the device's lineLock
  // once the file is open.
  BOOLEAN comXWaiting;
  WDFREQUEST turnWait;  // its kept WAIT_ON_MASK, completed when the line becomes its own
  // The line became its own while no wait was kept: its next WAIT_ON_MASK ends at
  // once with CTS, whatever status reads come before it. Under lineLock.
  BOOLEAN turnUnseen;
  ULONG handleCount;
  ULONG handles[TVEX_MAX_FILE_HANDLES];
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(FILEOBJECT_CONTEXT, TVExGetFileContext)

struct INTERRUPT_DATA {
  ULONG unused;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(INTERRUPT_DATA, TVExGetInterruptData)

struct WORKER_ITEM_CONTEXT {
  TVEX_DEVICE_CONTEXT* ext;
  WDFREQUEST request;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(WORKER_ITEM_CONTEXT, TVExGetWorkItemContext)

// The owner of access bit `bit`, and the claims and releases of it; every writer
// goes through these (see AccessHandles).
inline ULONG TVEx_AccessOwner(TVEX_DEVICE_CONTEXT* ext, ULONG bit) {
  return (ULONG)ReadAcquire((LONG const volatile*)&ext->AccessHandles[bit]);
}
// Sets the owner of `bit` to `owner` when it is `expected`; TRUE when it was.
inline BOOLEAN TVEx_SwapAccessOwner(TVEX_DEVICE_CONTEXT* ext, ULONG bit, ULONG expected,
                                    ULONG owner) {
  return InterlockedCompareExchange((LONG volatile*)&ext->AccessHandles[bit], (LONG)owner,
                                    (LONG)expected) == (LONG)expected;
}

inline ULONG TVEx_Channel(UCHAR chnl) {
  return chnl ? 1u : 0u;
}

// ---- I/O-control tables (dispatch.cpp, uart.cpp, dma_requests.cpp) ----
// One request being answered, thread-bound to its queue callback. Its buffers were
// fetched with the entry's sizes; the header was copied out first, because input
// and output of a buffered request are one buffer and the reply overwrites it.
struct TVEX_IOCTL_CALL {
  TVEX_DEVICE_CONTEXT* ext;
  WDFQUEUE queue;
  WDFREQUEST request;
  ULONG code;
  PVOID in, out;  // nullptr when the entry's size is 0
  _TVExIoctlHeader hdr;
  ULONG chnl;
};
// A code with the least input and output it needs (the protocol records' sizes;
// 0 where the request carries none), its trace line and its handler.
struct TVEX_IOCTL {
  ULONG code;
  ULONG inSize, outSize;
  PCSTR trace;  // logged as it stands, nullptr for none
  VOID (*handler)(TVEX_IOCTL_CALL& call);
};
template <size_t N>
const TVEX_IOCTL* TVEx_FindIoctl(const TVEX_IOCTL (&table)[N], ULONG code) {
  for (const TVEX_IOCTL& e : table)
    if (e.code == code) return &e;
  return nullptr;
}
// Logs the entry's trace, fetches its buffers and runs its handler; a buffer too
// small completes the request with the retrieval's status instead.
VOID TVEx_RunIoctl(const TVEX_IOCTL& entry, TVEX_DEVICE_CONTEXT* ext, WDFQUEUE queue,
                   WDFREQUEST request);
// A queue's dispatch: runs `entry`, or refuses `code` when there is none.
VOID TVEx_RunOrRefuseIoctl(const TVEX_IOCTL* entry, WDFQUEUE queue, WDFREQUEST request, ULONG code);
// One of the standard serial requests a virtual COM port answers.
BOOLEAN TVEx_IsSerialCode(ULONG code);
// The serial and DMA families' entries, nullptr for a code of another family.
const TVEX_IOCTL* TVExUART_FindIoctl(ULONG code);
const TVEX_IOCTL* TVExDMA_FindIoctl(ULONG code);

// ---- Kernel log (log.cpp) ----
NTSTATUS ZntKM_LogInit(PCWSTR fileName, PCSTR prefix, ULONG classMask, ULONG outputMode,
                       BOOLEAN deleteOld, ULONG bufferSize);
// Formats with the MSVC rules of the kernel's formatter (%I64X, %hs ...).
ULONG ZntKM_LogOutput(ULONG logClass, PCSTR format, ...);
NTSTATUS ZntKM_LogSignal();
NTSTATUS ZntKM_LogFlushMem();
VOID ZntKM_LogClose();
VOID ZntKM_LogRegisterTags();
VOID TVEx_ReadOptions(TVEX_OPTIONS* options);
EVT_WDF_WORKITEM TVEx_LogOptionsWorkItem;
#define TVEX_LOG_FILE u"\\??\\c:\\tv_ex.log"
#define TVEX_LOG_PREFIX "TVEx_"

// ---- Card register access (card.cpp) ----
ULONG64 Card_Read(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG offset);
VOID Card_Write(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG offset, ULONG64 value);
ULONG64 Card_ReadField(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG offset, USHORT field);
VOID Card_WriteField(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG offset, ULONG low, ULONG high,
                     ULONG64 value);
VOID Card_SetUartDivisor(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG value);
VOID Card_SetLineScan(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG value);
VOID Card_SetCamMode(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG value);
VOID Card_SetPacked(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG value);
VOID Card_SetIgnoreDVAL(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG value);
VOID Card_SetInvertFVAL(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG value);
VOID Card_SetInvertLVAL(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG value);
VOID Card_SetInvertDVAL(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG value);
VOID Card_SetSwapTaps(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG value);
VOID Card_SetPGEnable(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG value);
// A read-modify-write of the control register, which the ISR writes too.
VOID Card_SetCaptureEnable(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG value)
    TV_REQUIRES(ext->interrupt);
// The interrupt mask, whose Tx bit the ISR and the serial path switch (the
// interrupt enable and disable callbacks run under the interrupt lock).
VOID Card_SetIrqMask(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG64 value)
    TV_REQUIRES(ext->interrupt);
BOOLEAN Card_EnableInterrupts(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, BOOLEAN enable)
    TV_REQUIRES(ext->interrupt);
// The framework calls the ISR, the interrupt enable and disable callbacks and
// WdfInterruptSynchronize's callback holding the interrupt lock, named there by the
// callback's own handle: this tells the lock analysis that it is ext->interrupt's.
// Checks nothing at run time.
inline VOID InterruptLockHeldByFramework([[maybe_unused]] TVEX_DEVICE_CONTEXT* ext)
    TV_ASSERT_CAPABILITY(ext->interrupt) {}
BOOLEAN Card_Init(TVEX_DEVICE_CONTEXT* ext);
// The DPC flags' changes: interlocked, under the interrupt lock (see DpcFlags).
inline VOID RaiseDpcFlags(TVEX_DEVICE_CONTEXT* ext, ULONG bits) TV_REQUIRES(ext->interrupt) {
  InterlockedOr((LONG volatile*)&ext->DpcFlags, (LONG)bits);
}
inline VOID LowerDpcFlags(TVEX_DEVICE_CONTEXT* ext, ULONG bits) TV_REQUIRES(ext->interrupt) {
  InterlockedAnd((LONG volatile*)&ext->DpcFlags, (LONG)~bits);
}

// ---- Dispatch (dispatch.cpp) ----
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL TVExMAIN_EvtDeviceControl;
EVT_WDF_IO_QUEUE_IO_READ TVExMAIN_EvtIoRead;
EVT_WDF_IO_QUEUE_IO_WRITE TVExMAIN_IoWrite;
EVT_WDF_DEVICE_FILE_CREATE TVExMAIN_EvtDeviceFileCreate;
EVT_WDF_FILE_CLOSE TVExMAIN_EvtDeviceFileClose;
NTSTATUS TVEx_QueuePassiveLevelCallback(TVEX_DEVICE_CONTEXT* ext, WDFREQUEST request,
                                        PFN_WDF_WORKITEM callback);
// Releases Medium locks of channel 1 (entries 5 and 9) when both hold the lock value.
BOOLEAN TVEx_ReleaseMediumLock(TVEX_DEVICE_CONTEXT* ext);
// What a file is on its channel's serial line, read under the line lock.
enum class TVEX_COMX_ROLE { None, Waiting, Owner };
TVEX_COMX_ROLE TVEx_ComXRole(FILEOBJECT_CONTEXT* f);
// The serial requests of a file that waits for the line: TRUE when answered (or kept)
// here, FALSE for a file that has the line.
BOOLEAN TVEx_ServeWaitingComX(WDFREQUEST request, ULONG code);
// Tells the file the line went to that it has it, once the line has been quiet;
// until then looks again on the channel's TurnTimer.
VOID TVEx_SettleTurn(TVEX_DEVICE_CONTEXT* ext, ULONG chnl);
// The card is going: every wait for a line ends with STATUS_DEVICE_REMOVED and no
// line is handed on from now on.
VOID TVEx_EndTurns(TVEX_DEVICE_CONTEXT* ext);

// ---- Interrupt and DPC (isr.cpp) ----
EVT_WDF_INTERRUPT_ISR TVExIsr;
EVT_WDF_INTERRUPT_DPC TVExDpc;
BOOLEAN TVExCL_CameraConnected(TVEX_DEVICE_CONTEXT* ext, ULONG chnl);
#define DPC_UART_RX(ch) (1u << (ch))
#define DPC_UART_TX(ch) (1u << (4 + (ch)))
#define DPC_DMA_Q0(ch) (1u << (8 + (ch)))
#define DPC_DMA_Q1(ch) (1u << (12 + (ch)))
#define DPC_CL_OFF(ch) (1u << (16 + (ch)))
#define DPC_CL_ON(ch) (1u << (20 + (ch)))

// ---- Camera control (cc.cpp) ----
NTSTATUS TVExCC_SetCCConf(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, const _TVExCCData* in);
NTSTATUS TVExCC_GetCCConf(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, _TVExCCData* out);
NTSTATUS TVExCC_SetPGConf(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, const _TVExPGData* in);
NTSTATUS TVExCC_GetPGConf(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, _TVExPGData* out);

// ---- Statistics and power over Camera Link (stat.cpp) ----
NTSTATUS TVExSTAT_GetStatistics(TVEX_DEVICE_CONTEXT* ext, const _TVExIoctlHeader* hdr,
                                _TVExStatistics_Out* out);
NTSTATUS TVExPOCL_GetState(TVEX_DEVICE_CONTEXT* ext, const _TVExIoctlHeader* hdr,
                           _TVExPoclState_Out* out);

// ---- DMA and serial channels (dma.cpp, uart.cpp) ----
NTSTATUS TVExDMA_Init(TVEX_DEVICE_CONTEXT* ext);
NTSTATUS TVExUART_Init(TVEX_DEVICE_CONTEXT* ext);
NTSTATUS TVExDMA_StopGrabbing(TVEX_DEVICE_CONTEXT* ext, ULONG chnl);
NTSTATUS TVExDMA_PauseGrabbing(TVEX_DEVICE_CONTEXT* ext, ULONG chnl);
NTSTATUS TVExDMA_ResumeGrabbing(TVEX_DEVICE_CONTEXT* ext, ULONG chnl);
BOOLEAN TVExDMA_DoISR(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG64 mask, ULONG64 status,
                      ULONG64* ack) TV_REQUIRES(ext->interrupt);
VOID TVExDMA_DoDPC(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG queue);
VOID TVExDMA_FinishLock(TVEX_DEVICE_CONTEXT* ext, ULONG chnl);
VOID TVExDMA_GetDropCounts(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, _TVExDropCounts_Out* out);
BOOLEAN TVExUART_DoISR(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG64 mask, ULONG64 status)
    TV_REQUIRES(ext->interrupt);
VOID TVExUART_DoRxDPC(TVEX_DEVICE_CONTEXT* ext, ULONG chnl);
VOID TVExUART_DoTxDPC(TVEX_DEVICE_CONTEXT* ext, ULONG chnl);
VOID TVExUART_RxClearInPlace(TVEX_DEVICE_CONTEXT* ext, ULONG chnl);
VOID TVExUART_ReleaseBuffers(TVEX_DEVICE_CONTEXT* ext);
VOID TVExDMA_ReleaseBuffers(TVEX_DEVICE_CONTEXT* ext);
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL TVExDMA_EvtDeviceControl;
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL TVExUART_EvtDeviceControl;
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL TVExUART_EvtSerialDeviceControl;
EVT_WDF_IO_QUEUE_IO_READ TVExUART_EvtIoRead;
EVT_WDF_IO_QUEUE_IO_WRITE TVExUART_EvtIoWrite;
// Handlers of the channel-numbered direct-I/O requests; an answer other than
// STATUS_PENDING is completed by the dispatcher.
NTSTATUS TVExDMA_DirectRequest(TVEX_DEVICE_CONTEXT* ext, ULONG code, ULONG chnl, WDFREQUEST request,
                               PMDL mdl);
