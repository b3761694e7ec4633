// Camera-control lines and the pulse generator of a channel, with the saved copy
// that power-up writes back.
#include "tvex.h"

namespace {

// The order Gr, MW, MP, NP, SD, SW is shared with the value arrays of TVExCC_SetPGConf and
// TVExCC_GetPGConf, which match registers to fields by index alone.
const ULONG kPgRegisters[] = {REG_CC_GRANULARITY, REG_CC_MASTER_WIDTH, REG_CC_MASTER_PERIOD,
                              REG_CC_NUM_PULSES,  REG_CC_SLAVE_DELAY,  REG_CC_SLAVE_WIDTH};

VOID LogPg(const _TVExPGData* pg) {
  ZntKM_LogOutput(LOG_CC,
                  "PGM=0x%02X, Gr=0x%04X, MW=0x%04X, MP=0x%04X, NP=0x%04X, SD=0x%04X, SW=0x%04X",
                  pg->PGM, pg->Gr, pg->MW, pg->MP, pg->NP, pg->SD, pg->SW);
}

}  // namespace

// Writes the four line selectors, then keeps the caller's structure in ccSaved. The saved bytes
// are whole, while the register takes only the low four bits of each: 0x1A is saved as 0x1A and
// written as 0xA.
NTSTATUS TVExCC_SetCCConf(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, const _TVExCCData* in) {
  ZntKM_LogOutput(LOG_CC, "TVExCC_SetCCConf -> ENTER\r\n");
  ZntKM_LogOutput(LOG_CC, "TVExCC_SetCCConf: ext=0x%016I64X, channel=%i", (ULONG64)(ULONG_PTR)ext,
                  chnl);
  ZntKM_LogOutput(LOG_CC, "CC1=0x%02X, CC2=0x%02X, CC3=0x%02X, CC4=0x%02X,", in->CC1, in->CC2,
                  in->CC3, in->CC4);
  const UCHAR lines[4] = {in->CC1, in->CC2, in->CC3, in->CC4};
  for (ULONG k = 0; k < 4; ++k) {
    // Each line has the four bits after the previous one's, so k = 2 starts 8 bits above
    // CC_SELECTOR_SHIFT. The lines change one after another, as each call reads and rewrites the
    // register.
    ULONG low = CC_SELECTOR_SHIFT + 4 * k;
    Card_WriteField(ext, chnl, REG_CC_CONTROL, low, low + 3, lines[k] & 0xF);
  }
  ext->ccSaved[chnl].cc = *in;
  ext->general[chnl] = NuvGrbErr_OK;
  ZntKM_LogOutput(LOG_CC, "TVExCC_SetCCConf -> LEAVE, status=0x%08X\r\n", 0);
  return STATUS_SUCCESS;
}

NTSTATUS TVExCC_GetCCConf(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, _TVExCCData* out) {
  ZntKM_LogOutput(LOG_CC, "TVExCC_GetCCConf -> ENTER\r\n");
  ZntKM_LogOutput(LOG_CC, "TVExCC_GetCCConf: ext=0x%016I64X, channel=%i", (ULONG64)(ULONG_PTR)ext,
                  chnl);
  ULONG64 value = Card_ReadField(ext, chnl, REG_CC_CONTROL, TVEX_FIELD_ALL);
  // One read supplies all four lines: 0x10C84 gives CC1 = 1, CC2 = 2, CC3 = 3 and CC4 = 4. The
  // shifts are fixed numbers and agree with TVExCC_SetCCConf only while CC_SELECTOR_SHIFT is 2.
  out->CC1 = (UCHAR)((value >> 2) & 0xF);
  out->CC2 = (UCHAR)((value >> 6) & 0xF);
  out->CC3 = (UCHAR)((value >> 10) & 0xF);
  out->CC4 = (UCHAR)((value >> 14) & 0xF);
  ZntKM_LogOutput(LOG_CC, "CC1=0x%02X, CC2=0x%02X, CC3=0x%02X, CC4=0x%02X,", out->CC1, out->CC2,
                  out->CC3, out->CC4);
  ext->general[chnl] = NuvGrbErr_OK;
  ZntKM_LogOutput(LOG_CC, "TVExCC_GetCCConf -> LEAVE, status=0x%08X\r\n", 0);
  return STATUS_SUCCESS;
}

NTSTATUS TVExCC_SetPGConf(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, const _TVExPGData* in) {
  ZntKM_LogOutput(LOG_CC, "TVExCC_SetPGConf -> ENTER\r\n");
  ZntKM_LogOutput(LOG_CC, "TVExCC_SetPGConf: ext=0x%016I64X, channel=%i", (ULONG64)(ULONG_PTR)ext,
                  chnl);
  LogPg(in);
  // The mode bit is written before the timing values; the bit that Card_SetPGEnable sets in the
  // same register keeps its state.
  Card_WriteField(ext, chnl, REG_CC_CONTROL, CC_PG_MODE_BIT, CC_PG_MODE_BIT, in->PGM & 1);
  const USHORT values[6] = {in->Gr, in->MW, in->MP, in->NP, in->SD, in->SW};
  for (ULONG i = 0; i < 6; ++i) Card_WriteField(ext, chnl, kPgRegisters[i], 0, 15, values[i]);
  ext->ccSaved[chnl].pg = *in;
  ext->general[chnl] = NuvGrbErr_OK;
  ZntKM_LogOutput(LOG_CC, "TVExCC_SetPGConf -> LEAVE, status=0x%08X\r\n", 0);
  return STATUS_SUCCESS;
}

// Reads the card rather than ccSaved, so it shows what the registers hold now; a register that
// can't be reached reads as 0.
NTSTATUS TVExCC_GetPGConf(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, _TVExPGData* out) {
  ZntKM_LogOutput(LOG_CC, "TVExCC_GetPGConf -> ENTER\r\n");
  ZntKM_LogOutput(LOG_CC, "TVExCC_GetPGConf: ext=0x%016I64X, channel=%i", (ULONG64)(ULONG_PTR)ext,
                  chnl);
  out->PGM =
      (UCHAR)Card_ReadField(ext, chnl, REG_CC_CONTROL, TVEX_FIELD(CC_PG_MODE_BIT, CC_PG_MODE_BIT));
  USHORT values[6];
  for (ULONG i = 0; i < 6; ++i)
    values[i] = (USHORT)Card_ReadField(ext, chnl, kPgRegisters[i], TVEX_FIELD(0, 15));
  out->Gr = values[0];
  out->MW = values[1];
  out->MP = values[2];
  out->NP = values[3];
  out->SD = values[4];
  out->SW = values[5];
  LogPg(out);
  ext->general[chnl] = NuvGrbErr_OK;
  ZntKM_LogOutput(LOG_CC, "TVExCC_GetPGConf -> LEAVE, status=0x%08X\r\n", 0);
  return STATUS_SUCCESS;
}
