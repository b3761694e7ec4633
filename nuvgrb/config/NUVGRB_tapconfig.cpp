/*
 * Holds the table of predefined tap configurations and translates between the older
 * NUVGRB_CameraData, where one pixel type implies both bit depth and tap count, and the newer
 * records, which state them separately. Configurations are numbered from 1, and 0 means that none
 * matches. Converting from the old record splits the pixel type and picks a table entry from the
 * tap order and reversal bits; converting back multiplies out the taps and looks up the pixel
 * type. Apart from constant tables there is no state.
 */
#include "NUVGRB_tapconfig.h"

#include <cstring>

namespace {

// Channels: Count, Order, Output, Dir0, Dir1; Taps: Count, Output, Dir0..Dir3.
constexpr NUVGRB_TapConfig kPredefined[NUVGRB_PREDEFINED_TAP_CONFIGS] = {
    {{1, 0, 0, {0, 0}}, {1, 0, {0, 0, 0, 0}}},  // 1
    {{1, 0, 0, {0, 0}}, {1, 0, {1, 0, 0, 0}}},  // 2
    {{1, 0, 0, {0, 0}}, {2, 1, {0, 0, 0, 0}}},  // 3
    {{1, 0, 0, {0, 0}}, {2, 1, {1, 1, 0, 0}}},  // 4
    {{1, 0, 0, {0, 0}}, {2, 0, {0, 0, 0, 0}}},  // 5
    {{1, 0, 0, {0, 0}}, {2, 0, {1, 1, 0, 0}}},  // 6
    {{1, 0, 0, {0, 0}}, {2, 0, {0, 1, 0, 0}}},  // 7
    {{1, 0, 0, {0, 0}}, {2, 0, {1, 0, 0, 0}}},  // 8
    {{1, 0, 0, {0, 0}}, {3, 0, {0, 0, 0, 0}}},  // 9
    {{1, 0, 0, {0, 0}}, {4, 0, {0, 0, 0, 0}}},  // 10
    {{1, 0, 0, {0, 0}}, {4, 0, {1, 1, 1, 1}}},  // 11
    {{1, 0, 0, {0, 0}}, {4, 1, {0, 0, 0, 0}}},  // 12
    {{1, 0, 0, {0, 0}}, {4, 1, {0, 0, 1, 1}}},  // 13
    {{2, 0, 0, {0, 1}}, {2, 0, {0, 1, 0, 1}}},  // 14
};

// Inverse of PixelTypeOf as far as the depth goes: type 7 gives 12, and 12 bits with two taps give
// 7 again. An unknown type gives 0.
uint32_t BitDepthOfPixelType(uint32_t pixelType) {
  switch (pixelType) {
    case 1:
    case 2:
    case 3:
      return 8;
    case 4:
    case 5:
      return 10;
    case 6:
    case 7:
      return 12;
    case 8:
      return 14;
    case 9:
      return 16;
    case 10:
      return 24;
    default:
      return 0;
  }
}

// taps is the total over all channels. A pair the old record cannot express, such as 8 bits with
// four taps, gives 0.
uint32_t PixelTypeOf(uint32_t bitDepth, uint32_t taps) {
  switch (bitDepth) {
    case 8:
      return taps >= 1 && taps <= 3 ? taps : 0;
    case 10:
      return taps == 1 ? 4 : taps == 2 ? 5 : 0;
    case 12:
      return taps == 1 ? 6 : taps == 2 ? 7 : 0;
    case 14:
      return taps == 1 ? 8 : 0;
    case 16:
      return taps == 1 ? 9 : 0;
    case 24:
      return taps == 1 ? 10 : 0;
    default:
      return 0;
  }
}

void TapConfigOfCameraData(const NUVGRB_CameraData& old, NUVGRB_TapConfig* tc) {
  const bool tap1Reversed = (old.ReverseTap & 1u) != 0;
  const bool tap2Reversed = (old.ReverseTap & 2u) != 0;
  switch (old.PixelType) {
    case 3:
      // Three taps exist in one arrangement only, so TapOrder and ReverseTap are not consulted.
      NUVGRB_GetPredefinedTapConfig(9, tc);
      return;
    case 2:
    case 5:
    case 7:
      if (!tap1Reversed && !tap2Reversed) {
        NUVGRB_GetPredefinedTapConfig(old.TapOrder ? 3 : 5, tc);
      } else if (tap1Reversed && tap2Reversed) {
        NUVGRB_GetPredefinedTapConfig(old.TapOrder ? 4 : 6, tc);
      } else if (old.TapOrder == 0) {
        // Only one tap is reversed here. Tap 1 alone gives directions 1, 0 (type 8, diverging),
        // tap 2 alone 0, 1 (type 7, converging).
        NUVGRB_GetPredefinedTapConfig(tap1Reversed ? 8 : 7, tc);
      } else {
        // Interleaved taps read in opposite directions: no predefined configuration has it.
        *tc = NUVGRB_TapConfig{{1, 0, 0, {0, 0}}, {2, 1, {0, 0, 0, 0}}};
        tc->Taps.Direction[0] = tap1Reversed ? 1 : 0;
        tc->Taps.Direction[1] = tap2Reversed ? 1 : 0;
      }
      return;
    case 1:
    case 4:
    case 6:
    case 8:
    case 9:
    case 10:
      NUVGRB_GetPredefinedTapConfig(tap1Reversed ? 2 : 1, tc);
      return;
    default:
      NUVGRB_GetPredefinedTapConfig(1, tc);
      return;
  }
}

}  // namespace

// Must stay in the order of kPredefined: the name of a type is at index type - 1.
const char* const kPredefinedTapConfigNames[NUVGRB_PREDEFINED_TAP_CONFIGS] = {
    "1 tap, L->R",
    "1 tap, R->L",
    "2 tap, L->R Interleaved",
    "2 tap, R->L Interleaved",
    "2 tap, L->R Separate",
    "2 tap, R->L Separate",
    "2 tap, Converge Separate",
    "2 tap, Diverge Separate",
    "3 tap, L->R Separate",
    "4 tap, L->R Separate",
    "4 tap, R->L Separate",
    "4 tap, 2 Seg, Interleaved",
    "4 tap, 2 Seg, Converge Interleaved",
    "4 tap, Quad Converge",
};

// Channels.Output and Channels.Direction take no part in the comparison.
bool operator==(const tagNUVGRB_TapConfig& a, const tagNUVGRB_TapConfig& b) {
  if (a.Channels.Count != b.Channels.Count || a.Channels.Order != b.Channels.Order ||
      a.Taps.Count != b.Taps.Count || a.Taps.Output != b.Taps.Output)
    return false;
  // Only directions of taps in use count, and the array has four. One channel with one tap
  // compares a single entry, so a stray value in the second does not matter.
  unsigned n = unsigned{a.Channels.Count} * a.Taps.Count;
  if (n > 4) n = 4;
  for (unsigned i = 0; i < n; ++i)
    if (a.Taps.Direction[i] != b.Taps.Direction[i]) return false;
  return true;
}

bool operator!=(const tagNUVGRB_TapConfig& a, const tagNUVGRB_TapConfig& b) {
  return !(a == b);
}

extern "C" void NUVGRB_GetPredefinedTapConfig(uint32_t type, NUVGRB_TapConfig* pTapConfig) {
  // An invalid type leaves the target untouched, so a caller passing an unchecked number must
  // initialise it first.
  if (pTapConfig == nullptr || type < 1 || type > NUVGRB_PREDEFINED_TAP_CONFIGS) return;
  *pTapConfig = kPredefined[type - 1];
}

extern "C" uint32_t NUVGRB_IsTapConfigPredefined(const NUVGRB_TapConfig* pTapConfig) {
  if (pTapConfig == nullptr) return 0;
  for (uint32_t type = 1; type <= NUVGRB_PREDEFINED_TAP_CONFIGS; ++type) {
    NUVGRB_TapConfig predefined;
    NUVGRB_GetPredefinedTapConfig(type, &predefined);
    // The number returned is the one NUVGRB_GetPredefinedTapConfig accepts.
    if (predefined == *pTapConfig) return type;
  }
  return 0;
}

void ConvertCameraDataToPixelInfo(const NUVGRB_CameraData& old, NUVGRB_RawPixelInfo* pixelInfo) {
  // The old record supplies no line scan setting, so the value already in pixelInfo is kept across
  // the memset. The caller must have set it beforehand.
  const uint32_t lineScan = pixelInfo->cameraData.LineScan;
  std::memset(pixelInfo, 0, sizeof(*pixelInfo));
  NUVGRB_CameraDataEx& cd = pixelInfo->cameraData;
  cd.LineScan = lineScan;

  cd.WidthPreValid = old.HBlankStart;
  cd.Width = old.XRes;
  cd.WidthPostValid = old.HBlankEnd;
  cd.HeightPreValid = old.VBlankStart;
  cd.Height = old.YRes;
  cd.HeightPostValid = old.VBlankEnd;
  cd.BitDepth = BitDepthOfPixelType(old.PixelType);
  TapConfigOfCameraData(old, &cd.TapConfig);
  cd.IgnoreDVAL = (old.SignalFlags & NUVGRB_SIGNAL_IGNORE_DVAL) ? 1 : 0;
  cd.InvertDVAL = (old.SignalFlags & NUVGRB_SIGNAL_INVERT_DVAL) ? 1 : 0;
  cd.InvertLVAL = (old.SignalFlags & NUVGRB_SIGNAL_INVERT_LVAL) ? 1 : 0;
  cd.InvertFVAL = (old.SignalFlags & NUVGRB_SIGNAL_INVERT_FVAL) ? 1 : 0;

  pixelInfo->BayerPattern = old.BayerMode == 1 ? 1 : 0;
  pixelInfo->BayerStart = old.BayerStart;
  pixelInfo->RedOffset = old.RedOffset;
  pixelInfo->GreenOffset = old.GreenOffset;
  pixelInfo->BlueOffset = old.BlueOffset;
  // The old record has offsets but no gains, and the memset left 0; 1.0 is the neutral factor.
  pixelInfo->RedGain = 1.0;
  pixelInfo->GreenGain = 1.0;
  pixelInfo->BlueGain = 1.0;
}

// Offsets and Bayer settings are not part of NUVGRB_CameraDataEx and stay zero in the result.
void ConvertCameraDataExToCameraData(const NUVGRB_CameraDataEx& ex, NUVGRB_CameraData* old) {
  std::memset(old, 0, sizeof(*old));
  old->XRes = ex.Width;
  old->YRes = ex.Height;
  old->HBlankStart = ex.WidthPreValid;
  old->HBlankEnd = ex.WidthPostValid;
  old->VBlankStart = ex.HeightPreValid;
  old->VBlankEnd = ex.HeightPostValid;
  old->PixelType =
      PixelTypeOf(ex.BitDepth, uint32_t{ex.TapConfig.Taps.Count} * ex.TapConfig.Channels.Count);
  old->TapOrder = ex.TapConfig.Taps.Output != 0 ? 1 : 0;
  // Bit 0 stands for tap 1 and bit 1 for tap 2, as TapConfigOfCameraData reads them. Type 7 with
  // directions 0, 1 gives 2, which leads back to type 7.
  old->ReverseTap = (ex.TapConfig.Taps.Direction[0] == 1 ? 1u : 0u) |
                    (ex.TapConfig.Taps.Direction[1] == 1 ? 2u : 0u);
  old->SignalFlags = (ex.IgnoreDVAL == 1 ? NUVGRB_SIGNAL_IGNORE_DVAL : 0u) |
                     (ex.InvertDVAL == 1 ? NUVGRB_SIGNAL_INVERT_DVAL : 0u) |
                     (ex.InvertLVAL == 1 ? NUVGRB_SIGNAL_INVERT_LVAL : 0u) |
                     (ex.InvertFVAL == 1 ? NUVGRB_SIGNAL_INVERT_FVAL : 0u);
}
