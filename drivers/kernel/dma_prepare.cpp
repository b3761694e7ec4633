// DMA channels, preparation: the frame size of each camera mode and the camera
// configuration a grab runs with.
#include "dma.h"

namespace tvexdma {

#define TVEX_MEDIUM_FIRST_MODE 17

ULONG64 Ceil(ULONG64 w, ULONG64 k) {
  return (w + k - 1) / k;
}

// The size rule of each camera mode the card knows: unpacked, `num`/`den` bytes a
// pixel rounded up over the frame; packed, `groupBytes` for every `groupPixels`
// pixels begun (a mode without a packed form has groupPixels 0).
struct TVEX_MODE_SIZE {
  ULONG camMode, num, den, groupPixels, groupBytes;
};
constexpr TVEX_MODE_SIZE kModeSizes[] = {
    {1, 1, 1, 0, 0},  {2, 1, 1, 0, 0},   {17, 1, 1, 0, 0},  {3, 4, 3, 1, 1},    {4, 2, 1, 6, 8},
    {5, 2, 1, 6, 8},  {6, 2, 1, 5, 8},   {7, 2, 1, 16, 24}, {21, 2, 1, 16, 24}, {8, 2, 1, 0, 0},
    {9, 2, 1, 0, 0},  {10, 4, 1, 8, 24}, {18, 8, 3, 6, 8},  {19, 2, 1, 12, 16}, {20, 8, 3, 15, 24},
    {22, 8, 1, 2, 8}, {23, 8, 1, 5, 24},
};

// Bytes of one frame of `camMode`, 0 for a mode the card does not know. Computed
// in 64 bits so that no geometry wraps into a small, wrong frame.
ULONG64 FrameBytes(ULONG camMode, BOOLEAN packed, ULONG64 w, ULONG64 h) {
  for (const TVEX_MODE_SIZE& m : kModeSizes) {
    if (m.camMode != camMode) continue;
    if (packed && m.groupPixels) return Ceil(w, m.groupPixels) * m.groupBytes * h;
    return Ceil(m.num * w * h, m.den);
  }
  ZntKM_LogOutput(LOG_ERR, "Unknown packed cam_mode\r\n");
  return 0;
}

// TVEXCTL_DMA_PREPARE_GRABBING: the Medium pairing of the access bits, the frame
// size and the camera configuration register. The caller stopped the channel.
NTSTATUS TVExDMA_Prepare(TVEX_DEVICE_CONTEXT* ext, const _TVExDmaPrepare_In* in, PUCHAR reply) {
  ULONG ch = TVEx_Channel(in->hdr.Chnl);
  // A frame size of 0 would be answered as success and later divide by zero, and
  // a frame beyond 32 bits cannot be described: both are refused before anything
  // (access bits, registers, the stored size) changes.
  ULONG64 bytes = FrameBytes(in->cam_mode, in->Packed != 0, in->Width, in->Height);
  ULONG64 rounded = (bytes + 4095) & ~4095ull;
  if (rounded == 0 || rounded > 0xFFFFF000ull) {
    ext->DMA[ch] = NuvGrbErr_InvalidDmaState;
    ZntKM_LogOutput(LOG_ERR, "Frame size refused: size=%ix%i, cam_mode=%i, Packed=%i\r\n",
                    in->Width, in->Height, in->cam_mode, in->Packed);
    return STATUS_INVALID_PARAMETER;
  }
  if (ext->dma[0].camera.cam_mode >= TVEX_MEDIUM_FIRST_MODE && TVEx_ReleaseMediumLock(ext))
    ZntKM_LogOutput(LOG_INF, "Access flags cleared for 2nd channel in Medium mode\r\n");
  if (in->cam_mode >= TVEX_MEDIUM_FIRST_MODE) {
    ULONG dma0 = TVEx_AccessOwner(ext, TVEX_ACCESS_DMA_0_N);
    ULONG uart1 = TVEx_AccessOwner(ext, TVEX_ACCESS_UART_1_N);
    ULONG dma1 = TVEx_AccessOwner(ext, TVEX_ACCESS_DMA_1_N);
    BOOLEAN free1 = (uart1 == TVEX_HANDLE_FREE || uart1 == TVEX_HANDLE_LOCKED) &&
                    (dma1 == TVEX_HANDLE_FREE || dma1 == TVEX_HANDLE_LOCKED);
    // Claims go through compare-exchange so that a file close freeing entries at
    // the same time cannot lose a lock.
    if (ch != 0 || dma0 != in->hdr.Handle || !free1 ||
        !TVEx_SwapAccessOwner(ext, TVEX_ACCESS_UART_1_N, uart1, TVEX_HANDLE_LOCKED)) {
      ext->general[ch] = NuvGrbErr_AccessDenied;
      ZntKM_LogOutput(LOG_ERR,
                      "Access denied for Medium mode, Channel=%i, Access flags: DMA_0=%08x, "
                      "UART_1=%08x, DMA_1=%08x",
                      ch, dma0, uart1, dma1);
      return STATUS_ACCESS_DENIED;
    }
    if (!TVEx_SwapAccessOwner(ext, TVEX_ACCESS_DMA_1_N, dma1, TVEX_HANDLE_LOCKED)) {
      TVEx_SwapAccessOwner(ext, TVEX_ACCESS_UART_1_N, TVEX_HANDLE_LOCKED, uart1);
      ext->general[ch] = NuvGrbErr_AccessDenied;
      return STATUS_ACCESS_DENIED;
    }
    ZntKM_LogOutput(LOG_INF, "Access locked for 2nd channel in Medium mode\r\n");
  }
  TVEX_DMA_CHANNEL& dma = ext->dma[ch];
  dma.frameSize = (ULONG)rounded;
  dma.ptrqCount = ((dma.frameSize / 4096 + 127) / 128) * 128;
  dma.camera = {in->LineScan,   in->cam_mode,   in->Packed,     in->IgnoreDVAL,
                in->InvertFVAL, in->InvertLVAL, in->InvertDVAL, in->SwapTaps};
  dma.width = in->Width;
  dma.height = in->Height;
  dma.prepared = TRUE;
  ZntKM_LogOutput(LOG_DMA, "frameSize=0x%08X, ptrqCount=0x%08X, size=%ix%i, cam_mode=%i",
                  dma.frameSize, dma.ptrqCount, in->Width, in->Height, in->cam_mode);
  Card_SetLineScan(ext, ch, in->LineScan);
  Card_SetCamMode(ext, ch, in->cam_mode);
  Card_SetPacked(ext, ch, in->Packed);
  Card_SetIgnoreDVAL(ext, ch, in->IgnoreDVAL);
  Card_SetInvertFVAL(ext, ch, in->InvertFVAL);
  Card_SetInvertLVAL(ext, ch, in->InvertLVAL);
  Card_SetInvertDVAL(ext, ch, in->InvertDVAL);
  Card_SetSwapTaps(ext, ch, in->SwapTaps);
  memcpy(reply + 4, &dma.frameSize, sizeof dma.frameSize);
  ext->DMA[ch] = NuvGrbErr_OK;
  return STATUS_SUCCESS;
}

}  // namespace tvexdma
