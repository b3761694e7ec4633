// The frame the live view shows, and the facts about its pixel layout that the
// view, the palette, the graphs and the hex dump share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nuvgrb/NUVGRB.h"
#include "win32/base.h"

// The frame to be shown. Thread-bound (the user-interface thread) but for PixelInfo,
// which the grab thread copies under CMainFrame::m_DisplayMutex: the user-interface
// thread writes it under that lock. pRaw is the frame copy the user-interface thread
// took over from the grab thread (CMainFrame swaps it with the hand-over copy under the
// lock), so no grab writes into it while it is unpacked or painted; pPixels and
// Stride belong to the live view.
struct DisplayImage {
  NUVGRB_RawPixelInfo PixelInfo{};
  void* pRaw = nullptr;
  UINT32 RawSize = 0;
  void* pPixels = nullptr;
  size_t Stride = 0;
  // Releases both copies (virtual memory).
  void FreeBuffers();
};

namespace viewer {

// A Bayer camera, or an RGB camera (24 bits and more).
inline bool IsColourFrame(const NUVGRB_RawPixelInfo& p) {
  return p.BayerPattern != 0 || p.cameraData.BitDepth >= 24;
}
// Bits of one sample: per channel for an RGB camera.
inline uint32_t BitsPerChannel(const NUVGRB_RawPixelInfo& p) {
  return p.cameraData.BitDepth >= 24 ? p.cameraData.BitDepth / 3 : p.cameraData.BitDepth;
}

}  // namespace viewer
