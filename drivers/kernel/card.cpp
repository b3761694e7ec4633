// Register access of the card: traced 64-bit reads and writes, the field writers,
// the interrupt mask, and the card start test with the slot data.
#include "tvex.h"

namespace {

// Written to channel 0's test register and read back by the start test.
constexpr ULONG64 kCardTestValue = 0x5AA5C33C0FF0A55Aull;

// Turns a channel and a byte offset into a register address, or null when the channel is out of
// range or unmapped, or the eight bytes are misaligned or run past the mapping. The channel is
// tested first because it indexes the arrays that follow.
volatile ULONG64* Register(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG offset) {
  if (chnl >= TVEX_CHANNELS || !ext->BaseAddress[chnl] || offset + 8 > ext->BaseLength[chnl] ||
      (offset & 7))
    return nullptr;
  // The pointer steps by 8 bytes, so byte offset 0x18 becomes element 3.
  return ext->BaseAddress[chnl] + offset / 8;
}

// Covers bits low to high, both included: 2 and 5 give a width of 4 and 0xF << 2 = 0x3C. A width
// of 64 is handled apart, since shifting a 64-bit value by 64 is undefined. `high` must not be
// below `low`.
ULONG64 FieldMask(ULONG low, ULONG high) {
  ULONG64 width = high - low + 1;
  return (width >= 64 ? ~0ull : ((1ull << width) - 1)) << low;
}

}  // namespace

// A refused access returns 0, which a caller can't tell from a register that holds 0.
ULONG64 Card_Read(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG offset) {
  volatile ULONG64* reg = Register(ext, chnl, offset);
  if (!reg) return 0;
  return READ_REGISTER_ULONG64(reg);
}

VOID Card_Write(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG offset, ULONG64 value) {
  volatile ULONG64* reg = Register(ext, chnl, offset);
  if (!reg) return;
  WRITE_REGISTER_ULONG64(reg, value);
  KeMemoryBarrier();
  ZntKM_LogOutput(LOG_REG, "reg_write64 addr=%016I64X, val=0x%016I64X\r\n", (ULONG64)(ULONG_PTR)reg,
                  value);
}

// `field` packs the lowest bit number in bits 0 to 5 and the highest in bits 8 to 13: 0x3F3C
// selects bits 60 to 63. The result is shifted down to bit 0.
ULONG64 Card_ReadField(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG offset, USHORT field) {
  ULONG low = field & 0x3F, high = (field >> 8) & 0x3F;
  volatile ULONG64* reg = Register(ext, chnl, offset);
  if (!reg || high < low) return 0;
  ULONG64 value = READ_REGISTER_ULONG64(reg);
  ZntKM_LogOutput(LOG_REG, "reg_read64  bar=0x%016I64X, addr=0x%016I64X, val=0x%016I64X\r\n",
                  (ULONG64)(ULONG_PTR)ext->BaseAddress[chnl], (ULONG64)offset, value);
  return (value & FieldMask(low, high)) >> low;
}

// Changes one field by reading the register and writing all of it back, so writers of the same
// register must not overlap. Value bits outside the field are dropped: with old 0xFF, bits 2 to 5
// and value 5, the mask is 0x3C and the result 0xC3 | 0x14 = 0xD7.
VOID Card_WriteField(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG offset, ULONG low, ULONG high,
                     ULONG64 value) {
  volatile ULONG64* reg = Register(ext, chnl, offset);
  if (!reg) return;
  ULONG64 old = READ_REGISTER_ULONG64(reg);
  ZntKM_LogOutput(LOG_REG, "reg_read64w bar=0x%016I64X, addr=0x%016I64X, val=0x%016I64X\r\n",
                  (ULONG64)(ULONG_PTR)ext->BaseAddress[chnl], (ULONG64)offset, old);
  ULONG64 mask = FieldMask(low, high);
  Card_Write(ext, chnl, offset, (old & ~mask) | ((value << low) & mask));
}

VOID Card_SetUartDivisor(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG value) {
  Card_WriteField(ext, chnl, REG_UART_BAUD, 0, 11, value & 0xFFF);
}
// This setter and those down to Card_SetSwapTaps share REG_CAMERA_PARAMS, each with its own bits,
// so their order doesn't affect the final register. The one-bit setters take only bit 0 of the
// value: 2 clears the bit.
VOID Card_SetLineScan(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG value) {
  Card_WriteField(ext, chnl, REG_CAMERA_PARAMS, 0, 0, value & 1);
}
VOID Card_SetCamMode(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG value) {
  Card_WriteField(ext, chnl, REG_CAMERA_PARAMS, 1, 5, value & 0x1F);
}
VOID Card_SetPacked(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG value) {
  Card_WriteField(ext, chnl, REG_CAMERA_PARAMS, 6, 6, value & 1);
}
VOID Card_SetIgnoreDVAL(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG value) {
  Card_WriteField(ext, chnl, REG_CAMERA_PARAMS, 7, 7, value & 1);
}
VOID Card_SetInvertFVAL(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG value) {
  Card_WriteField(ext, chnl, REG_CAMERA_PARAMS, 8, 8, value & 1);
}
VOID Card_SetInvertLVAL(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG value) {
  Card_WriteField(ext, chnl, REG_CAMERA_PARAMS, 9, 9, value & 1);
}
VOID Card_SetInvertDVAL(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG value) {
  Card_WriteField(ext, chnl, REG_CAMERA_PARAMS, 10, 10, value & 1);
}
VOID Card_SetSwapTaps(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG value) {
  Card_WriteField(ext, chnl, REG_CAMERA_PARAMS, 11, 11, value & 1);
}
VOID Card_SetPGEnable(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG value) {
  Card_WriteField(ext, chnl, REG_CC_CONTROL, 0, 0, value & 1);
}
VOID Card_SetCaptureEnable(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG value) {
  Card_WriteField(ext, chnl, REG_CONTROL, 0, 0, value & 1);
}

// Replaces the whole mask. The read's result is dropped; what it leaves is the log line with the
// old mask.
VOID Card_SetIrqMask(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG64 value) {
  Card_ReadField(ext, chnl, REG_IRQ_MASK, TVEX_FIELD_ALL);
  Card_Write(ext, chnl, REG_IRQ_MASK, value);
}

BOOLEAN Card_EnableInterrupts(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, BOOLEAN enable) {
  ULONG64 mask = enable ? IRQ_ENABLE_MASK : 0;
  ZntKM_LogOutput(LOG_INF, "Writing Channel %i, REG_IRQ_MASK 0x%016I64X\r\n", chnl, mask);
  Card_SetIrqMask(ext, chnl, mask);
  return TRUE;
}

// Must run at PASSIVE_LEVEL, which IoGetDeviceProperty requires. Only a failed read-back of the
// test value makes it return FALSE; missing slot data does not.
BOOLEAN Card_Init(TVEX_DEVICE_CONTEXT* ext) {
  ZntKM_LogOutput(LOG_INF, "Card_Init -> ENTER: ext=0x%08x\r\n", (ULONG)(ULONG_PTR)ext);
  Card_ReadField(ext, 0, REG_TEST_PATTERN, TVEX_FIELD_ALL);
  Card_Write(ext, 0, REG_TEST_PATTERN, kCardTestValue);
  ULONG64 back = Card_ReadField(ext, 0, REG_TEST_PATTERN, TVEX_FIELD_ALL);
  if (back != kCardTestValue) {
    ZntKM_LogOutput(LOG_ERR, "ExpressCard interface test failed: pattern != val\r\n");
    return FALSE;
  }
  ext->FPGA_Revision = (ULONG)Card_ReadField(ext, 0, REG_FPGA_REVISION, TVEX_FIELD(0, 31));
  ZntKM_LogOutput(LOG_INF, "FPGA_Revision: 0x%08X\r\n", ext->FPGA_Revision);
  ext->FPGA_ImageID = (ULONG)Card_ReadField(ext, 0, REG_FPGA_REVISION, TVEX_FIELD(60, 63));
  ZntKM_LogOutput(LOG_INF, "FPGA_ImageID: 0x%08X\r\n", ext->FPGA_ImageID);

  ULONG length = 0;
  ULONG number = 0;
  if (NT_SUCCESS(IoGetDeviceProperty(ext->physicalDevice, DevicePropertyUINumber, sizeof number,
                                     &number, &length)))
    ext->SlotNumber = number;
  length = 0;
  // Without a buffer the call fails but leaves the needed size in bytes in `length`.
  IoGetDeviceProperty(ext->physicalDevice, DevicePropertyLocationInformation, 0, nullptr, &length);
  // A text longer than a counted string can hold is cut when it is shown.
  if (length > 0 && length < 0xFFF0) {
    PWCHAR buffer = (PWCHAR)ExAllocatePoolWithTag(PagedPool, length + 2, TVEX_POOL_TAG);
    if (buffer) {
      // The two extra zero bytes keep the text terminated even if the property fills all of
      // `length`.
      RtlZeroMemory(buffer, length + 2);
      ULONG got = 0;
      if (NT_SUCCESS(IoGetDeviceProperty(ext->physicalDevice, DevicePropertyLocationInformation,
                                         length, buffer, &got))) {
        // Frees the text of an earlier run before the context takes over the new buffer.
        if (ext->SlotDescription.Buffer)
          ExFreePoolWithTag(ext->SlotDescription.Buffer, TVEX_POOL_TAG);
        USHORT chars = 0;
        while (chars < length / 2 && buffer[chars]) ++chars;
        ext->SlotDescription.Buffer = buffer;
        // Counted strings are measured in bytes: ten characters and their terminator give `length`
        // 22, Length 20 and MaximumLength 24.
        ext->SlotDescription.Length = (USHORT)(chars * sizeof(WCHAR));
        ext->SlotDescription.MaximumLength = (USHORT)(length + 2);
      } else {
        ExFreePoolWithTag(buffer, TVEX_POOL_TAG);
      }
    }
  }
  ANSI_STRING text = {};
  if (ext->SlotDescription.Buffer &&
      NT_SUCCESS(RtlUnicodeStringToAnsiString(&text, &ext->SlotDescription, TRUE))) {
    ZntKM_LogOutput(LOG_INF, "Slot info: Num=%i, Desc=%.*hs\r\n", ext->SlotNumber, (int)text.Length,
                    text.Buffer);
    RtlFreeAnsiString(&text);
  }
  ZntKM_LogOutput(LOG_INF, "Card_Init -> LEAVE, ret=0x%08X\r\n", 1);
  return TRUE;
}
