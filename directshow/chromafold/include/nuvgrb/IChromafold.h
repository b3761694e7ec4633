// The demosaic filter "ZNT Raw to RGB32 converter": its class, its property page
// and its interface, which sets the Bayer phase of the incoming frames.
#pragma once

#include "dshow/objbase.h"

// {D5D72AB3-533B-47F3-8A31-FFA4D56A749B}
TV_DEFINE_GUID(CLSID_Chromafold, 0xD5D72AB3, 0x533B, 0x47F3, 0x8A, 0x31, 0xFF, 0xA4, 0xD5, 0x6A,
               0x74, 0x9B);
// {DDEA4379-8AC6-4161-88A2-53FD34E2F332}
TV_DEFINE_GUID(CLSID_ChromafoldProperties, 0xDDEA4379, 0x8AC6, 0x4161, 0x88, 0xA2, 0x53, 0xFD, 0x34,
               0xE2, 0xF3, 0x32);
// {EEEC2ED9-35E2-4025-A527-A756EE9D5CFD}
TV_DEFINE_GUID(IID_IChromafold, 0xEEEC2ED9, 0x35E2, 0x4025, 0xA5, 0x27, 0xA7, 0x56, 0xEE, 0x9D,
               0x5C, 0xFD);

// The Bayer start is a NUVGRB_BayerStart value: 0 "rggb", 1 "bggr", 2 "grbg",
// 3 "gbrg". Bit 0 flips the column phase, bit 1 the row phase; other values are
// stored as given and taken by the same rule. A change applies from the next
// frame. Thread-safe.
struct IChromafold : public IUnknown {
  STDMETHOD(get_BayerStart)(LONG* pStart) PURE;
  STDMETHOD(put_BayerStart)(LONG start) PURE;
};
