// Statistics of a channel and the state of its power over Camera Link.
#include "tvex.h"

namespace {

// Reads a channel's status registers and splits the packed 64-bit values into the fields of a
// reply record. Both requests work alike: the header's channel number is reduced to 0 or 1, each
// register is read once into a local, Bits cuts the fields out, and the raw values are logged
// under LOG_STA. Bits takes inclusive bit positions and suits ranges of up to 32 bits, since its
// result is a ULONG. Neither request has a failure path, so both return STATUS_SUCCESS.
ULONG Bits(ULONG64 value, ULONG low, ULONG high) {
  ULONG64 width = high - low + 1;
  return (ULONG)((value >> low) & ((1ull << width) - 1));
}

}  // namespace

NTSTATUS TVExSTAT_GetStatistics(TVEX_DEVICE_CONTEXT* ext, const _TVExIoctlHeader* hdr,
                                _TVExStatistics_Out* out) {
  ULONG ch = TVEx_Channel(hdr->Chnl);
  ZntKM_LogOutput(LOG_STA, "TVExSTAT_GetStatistics -> ENTER, channel=%i\r\n", ch);
  ext->general[ch] = NuvGrbErr_OK;
  // Fields cut from one register belong to the same read, but the registers are read one after
  // another, so values from different registers may be slightly apart in time.
  ULONG64 buffers = Card_ReadField(ext, ch, REG_STAT_BUFFER_STATUS, TVEX_FIELD_ALL);
  ULONG64 pixels = Card_ReadField(ext, ch, REG_STAT_NUM_PIXELS, TVEX_FIELD(0, 15));
  ULONG64 lines = Card_ReadField(ext, ch, REG_STAT_NUM_LINES, TVEX_FIELD(0, 15));
  ULONG64 drops = Card_ReadField(ext, ch, REG_STAT_NUM_DROP, TVEX_FIELD(0, 15));
  ULONG64 overruns = Card_ReadField(ext, ch, REG_STAT_NUM_OVERRUN, TVEX_FIELD(0, 15));
  ULONG64 perf = Card_ReadField(ext, ch, REG_STAT_DMA_PERF, TVEX_FIELD_ALL);
  ULONG64 timed = Card_ReadField(ext, ch, REG_STAT_DMA_PERF_TIMED, TVEX_FIELD_ALL);
  ULONG64 stamps = Card_ReadField(ext, ch, REG_STAT_DMA_TIMESTAMP, TVEX_FIELD_ALL);
  ULONG64 clock = Card_ReadField(ext, ch, REG_STAT_CL_CLOCK_RATE, TVEX_FIELD(0, 7));
  // Four 16-bit fields share the register: 0x0400030000200010 gives sizes 0x10 and 0x20 and
  // maximum sizes 0x300 and 0x400.
  out->Buffer1Size = Bits(buffers, 0, 15);
  out->Buffer2Size = Bits(buffers, 16, 31);
  out->Buffer1MaxSize = Bits(buffers, 32, 47);
  out->Buffer2MaxSize = Bits(buffers, 48, 63);
  out->NumPixels = (ULONG)pixels;
  out->NumLines = (ULONG)lines;
  out->NumDrop = (ULONG)drops;
  out->NumOverrun = (ULONG)overruns;
  out->DmaStateMachine = Bits(perf, 0, 7);
  // Four bits wide; bits 12 to 15 of the register are not reported, though the raw value logged
  // below shows them.
  out->DmaCoreStatus = Bits(perf, 8, 11);
  out->DmaPageCount = Bits(perf, 16, 31);
  out->DmaFrameCount = Bits(perf, 32, 47);
  out->DmaAbortCount = Bits(perf, 48, 63);
  out->CameraFrameRate = Bits(timed, 0, 15);
  out->DmaPagesTimed = Bits(timed, 16, 31);
  out->DmaFramesTimed = Bits(timed, 32, 47);
  out->DmaAbortsTimed = Bits(timed, 48, 63);
  out->TimeStamp1 = Bits(stamps, 0, 31);
  out->TimeStamp2 = Bits(stamps, 32, 63);
  out->ClClockRate = (ULONG)clock;
  // With LOG_STA enabled, one call logs eleven lines, and in log mode 2 each of them asks for a
  // flush.
  ZntKM_LogOutput(LOG_STA, "REG_STAT_BUFFER_STATUS=0x%016I64X\r\n", buffers);
  ZntKM_LogOutput(LOG_STA, "REG_STAT_NUM_PIXELS=0x%016I64X\r\n", pixels);
  ZntKM_LogOutput(LOG_STA, "REG_STAT_NUM_LINES=0x%016I64X\r\n", lines);
  ZntKM_LogOutput(LOG_STA, "REG_STAT_NUM_DROP=0x%016I64X\r\n", drops);
  ZntKM_LogOutput(LOG_STA, "REG_STAT_NUM_OVERRUN=0x%016I64X\r\n", overruns);
  ZntKM_LogOutput(LOG_STA, "REG_STAT_DMA_PERF=0x%016I64X\r\n", perf);
  ZntKM_LogOutput(LOG_STA, "REG_STAT_DMA_PERF_TIMED=0x%016I64X\r\n", timed);
  ZntKM_LogOutput(LOG_STA, "REG_STAT_DMA_TIMESTAMP=0x%016I64X\r\n", stamps);
  ZntKM_LogOutput(LOG_STA, "REG_STAT_CL_CLOCK_RATE=0x%016I64X\r\n", clock);
  out->Result = NuvGrbErr_OK;
  ZntKM_LogOutput(LOG_STA, "TVExSTAT_GetStatistics -> LEAVE, status=0x%08X\r\n", 0);
  return STATUS_SUCCESS;
}

NTSTATUS TVExPOCL_GetState(TVEX_DEVICE_CONTEXT* ext, const _TVExIoctlHeader* hdr,
                           _TVExPoclState_Out* out) {
  ULONG ch = TVEx_Channel(hdr->Chnl);
  ZntKM_LogOutput(LOG_STA, "TVExPOCL_GetState -> ENTER, channel=%i\r\n", ch);
  ext->general[ch] = NuvGrbErr_OK;
  // A single read serves all six fields, so they describe the same moment.
  ULONG64 status = Card_ReadField(ext, ch, REG_POCL_STATUS, TVEX_FIELD_ALL);
  out->Result = NuvGrbErr_OK;
  // Three bits, so 0 to 7, while the fields after it are single bits. A status of 0x93 gives
  // SafePower 3, Vsense 1 and FuseTrip 1, and the others 0.
  out->SafePower = (UCHAR)Bits(status, 0, 2);
  out->StdVsense = (UCHAR)Bits(status, 3, 3);
  out->Vsense = (UCHAR)Bits(status, 4, 4);
  out->VsenseLow = (UCHAR)Bits(status, 5, 5);
  out->VsenseHigh = (UCHAR)Bits(status, 6, 6);
  out->FuseTrip = (UCHAR)Bits(status, 7, 7);
  ZntKM_LogOutput(LOG_STA, "REG_POCL_STATUS=0x%016I64X\r\n", status);
  ZntKM_LogOutput(
      LOG_STA,
      "SafePower=%i, StdVsense=%i, Vsense=%i, VsenseLow=%i, VsenseHigh=%i, FuseTrip=%i\r\n",
      out->SafePower, out->StdVsense, out->Vsense, out->VsenseLow, out->VsenseHigh, out->FuseTrip);
  ZntKM_LogOutput(LOG_STA, "TVExPOCL_GetState -> LEAVE, status=0x%08X\r\n", 0);
  return STATUS_SUCCESS;
}
