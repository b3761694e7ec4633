// The capture source filter "Tessaview Express Streaming" (NUVGRB_Streaming): its
// class, its five property pages and the control interfaces of the filter and of
// its output pin "Output 1".
//
// The filter answers ISpecifyPropertyPages, INuvGrbOffsetGain, IAMFilterMiscFlags
// and INuvGrbStatistic itself, and IKsPropertySet, IAMStreamConfig,
// INuvGrbInternal, INuvGrbPulseGenerator and INuvGrbUART for its pin. The pin
// alone answers INuvGrbCameraParameters, INuvGrbLoadSaveConfigFile and
// INuvGrbRawStream.
//
// Two camera records. The settings record is what the interfaces edit and what
// the filter stores; the active record is what the running stream prepares the
// card with and unpacks frames with. Width, Height, BitDepth and BayerPattern go
// into the settings record only and reach the active record at the next media
// type query of the pin (get_SettingsApplied tells whether they have); the other
// camera fields go into both; offsets and gains into the active record only.
//
// Boolean results are SHORT -1 (true) or 0 (false); boolean arguments are true
// when nonzero.
//
// Thread-safety: every method may be called from any thread; setters of the
// active record take the pin's frame lock, so a frame is unpacked either before
// or after a change, never in between.
#pragma once

#include "dshow/objbase.h"
#include "nuvgrb/NUVGRB_types.h"

// {934D51D9-5984-4118-8C71-DEDDA14A1F8B}
TV_DEFINE_GUID(CLSID_TVEx_Ds, 0x934D51D9, 0x5984, 0x4118, 0x8C, 0x71, 0xDE, 0xDD, 0xA1, 0x4A, 0x1F,
               0x8B);
// The camera configuration page ("Saturation Props"), offered by the pin.
// {65ACC0AE-D5D2-41B2-84C5-394BDB0FC8E3}
TV_DEFINE_GUID(CLSID_TVEx_CameraPropPage, 0x65ACC0AE, 0xD5D2, 0x41B2, 0x84, 0xC5, 0x39, 0x4B, 0xDB,
               0x0F, 0xC8, 0xE3);
// The four pages the filter offers, in its order.
// {10D4B72B-FDE6-416F-A4F9-36EAF5B86B88}
TV_DEFINE_GUID(CLSID_TVEx_TerminalPropPage, 0x10D4B72B, 0xFDE6, 0x416F, 0xA4, 0xF9, 0x36, 0xEA,
               0xF5, 0xB8, 0x6B, 0x88);
// {51B994AA-91A5-4465-BB2F-99855747EFA8}
TV_DEFINE_GUID(CLSID_TVEx_PulseGeneratorPropPage, 0x51B994AA, 0x91A5, 0x4465, 0xBB, 0x2F, 0x99,
               0x85, 0x57, 0x47, 0xEF, 0xA8);
// {A9D3C9A1-8289-46DD-AE78-6861E83187CC}
TV_DEFINE_GUID(CLSID_TVEx_OffsetGainPropPage, 0xA9D3C9A1, 0x8289, 0x46DD, 0xAE, 0x78, 0x68, 0x61,
               0xE8, 0x31, 0x87, 0xCC);
// {3C4956A7-D598-498A-B24B-B7411444019F}
TV_DEFINE_GUID(CLSID_TVEx_StatisticPropPage, 0x3C4956A7, 0xD598, 0x498A, 0xB2, 0x4B, 0xB7, 0x41,
               0x14, 0x44, 0x01, 0x9F);

// {0BCE9661-C08C-4FAE-BAFF-4E4330895EB6}
TV_DEFINE_GUID(IID_INuvGrbOffsetGain, 0x0BCE9661, 0xC08C, 0x4FAE, 0xBA, 0xFF, 0x4E, 0x43, 0x30,
               0x89, 0x5E, 0xB6);
// {9464EA73-12FA-488A-AB69-295FD05C1CE4}
TV_DEFINE_GUID(IID_INuvGrbStatistic, 0x9464EA73, 0x12FA, 0x488A, 0xAB, 0x69, 0x29, 0x5F, 0xD0, 0x5C,
               0x1C, 0xE4);
// {CF063D6E-529E-44F0-B9A0-D8D0B6EF0388}
TV_DEFINE_GUID(IID_INuvGrbCameraParameters, 0xCF063D6E, 0x529E, 0x44F0, 0xB9, 0xA0, 0xD8, 0xD0,
               0xB6, 0xEF, 0x03, 0x88);
// {275D7891-9F91-443B-B2AC-C56EBA276B24}
TV_DEFINE_GUID(IID_INuvGrbPulseGenerator, 0x275D7891, 0x9F91, 0x443B, 0xB2, 0xAC, 0xC5, 0x6E, 0xBA,
               0x27, 0x6B, 0x24);
// {91A792FB-D24D-4195-A7B1-8DD0253FA215}
TV_DEFINE_GUID(IID_INuvGrbLoadSaveConfigFile, 0x91A792FB, 0xD24D, 0x4195, 0xA7, 0xB1, 0x8D, 0xD0,
               0x25, 0x3F, 0xA2, 0x15);
// {6774CB40-9C39-4348-996E-52C1902FD88F}
TV_DEFINE_GUID(IID_INuvGrbUART, 0x6774CB40, 0x9C39, 0x4348, 0x99, 0x6E, 0x52, 0xC1, 0x90, 0x2F,
               0xD8, 0x8F);
// {919BCF4E-C9CC-4149-8457-0AFB2218F67E}
TV_DEFINE_GUID(IID_INuvGrbRawStream, 0x919BCF4E, 0xC9CC, 0x4149, 0x84, 0x57, 0x0A, 0xFB, 0x22, 0x18,
               0xF6, 0x7E);
// {FDA8A25A-CE31-455F-966A-6E404D38E895}
TV_DEFINE_GUID(IID_INuvGrbInternal, 0xFDA8A25A, 0xCE31, 0x455F, 0x96, 0x6A, 0x6E, 0x40, 0x4D, 0x38,
               0xE8, 0x95);

// Colour offsets and gains of the active record, and a white-balance proposal.
// A gain that is negative or not finite answers E_INVALIDARG.
struct INuvGrbOffsetGain : public IUnknown {
  STDMETHOD(get_RedOffset)(CHAR* pOffset) PURE;
  STDMETHOD(put_RedOffset)(CHAR offset) PURE;
  STDMETHOD(get_GreenOffset)(CHAR* pOffset) PURE;
  STDMETHOD(put_GreenOffset)(CHAR offset) PURE;
  STDMETHOD(get_BlueOffset)(CHAR* pOffset) PURE;
  STDMETHOD(put_BlueOffset)(CHAR offset) PURE;
  STDMETHOD(get_RedGain)(FLOAT* pGain) PURE;
  STDMETHOD(put_RedGain)(FLOAT gain) PURE;
  STDMETHOD(get_GreenGain)(FLOAT* pGain) PURE;
  STDMETHOD(put_GreenGain)(FLOAT gain) PURE;
  STDMETHOD(get_BlueGain)(FLOAT* pGain) PURE;
  STDMETHOD(put_BlueGain)(FLOAT gain) PURE;
  // The red, green and blue means of the last colour frame unpacked without
  // gains, and the gains that would make them equal to the largest (a mean of 0
  // gives a gain of 0). E_FAIL before the first colour frame.
  STDMETHOD(AnalyzeWhiteBalance)(USHORT meanRgb[3], DOUBLE gainRgb[3]) PURE;
};

// The card's statistics of the pin's port, each read afresh.
struct INuvGrbStatistic : public IUnknown {
  STDMETHOD(get_CameraFrameRate)(DWORD* pValue) PURE;
  STDMETHOD(get_CameraClockRate)(DWORD* pValue) PURE;
  STDMETHOD(get_HorizontalClocks)(DWORD* pValue) PURE;
  STDMETHOD(get_VerticalLines)(DWORD* pValue) PURE;
  STDMETHOD(get_GrabbingRate)(DWORD* pValue) PURE;
  STDMETHOD(get_GrabbingCount)(DWORD* pValue) PURE;
  // The card's dropped frames plus the frames the pin could not hand on (no
  // buffer, a frame it could not unpack, or a delivery the downstream filter
  // refused) since the filter was created.
  STDMETHOD(get_DropCount)(DWORD* pValue) PURE;
  STDMETHOD(get_OverrunCount)(DWORD* pValue) PURE;
  // The camera's data rate in Mbit/s from the active record and the camera's
  // frame rate; a bit depth above 36 leaves *pValue as it is.
  STDMETHOD(get_Bandwidth)(ULONGLONG* pValue) PURE;
};

// The camera link set-up. Sizes take effect as described at the top; a port
// other than 0 or 1 answers E_INVALIDARG. A camera setter whose value would make
// a set-up the pin cannot stream (no valid size, a bit depth outside 1 to 16
// and 24 to 48, a Bayer start above 3, a size the taps cannot cover ...)
// answers E_INVALIDARG and changes nothing, so the stored set-up always loads.
// Each value is checked against the others as they are: a change of several
// fields that only fit together goes in an order in which each step fits (the
// camera page retries a refused field once the others are in).
struct INuvGrbCameraParameters : public IUnknown {
  STDMETHOD(get_Port)(BYTE* pPort) PURE;
  STDMETHOD(put_Port)(BYTE port) PURE;
  // The camera's texts: a new copy (the caller frees it), NULL when none is held.
  STDMETHOD(get_Manufacturer)(BSTR* pText) PURE;
  STDMETHOD(put_Manufacturer)(BSTR text) PURE;
  STDMETHOD(get_Model)(BSTR* pText) PURE;
  STDMETHOD(put_Model)(BSTR text) PURE;
  STDMETHOD(get_Description)(BSTR* pText) PURE;
  STDMETHOD(put_Description)(BSTR text) PURE;
  STDMETHOD(get_Alias)(BSTR* pText) PURE;
  STDMETHOD(put_Alias)(BSTR text) PURE;
  STDMETHOD(get_BitDepth)(DWORD* pBitDepth) PURE;
  STDMETHOD(put_BitDepth)(DWORD bitDepth) PURE;
  // NULL pointers are skipped.
  STDMETHOD(get_WidthTriple)(DWORD* pPre, DWORD* pValid, DWORD* pPost) PURE;
  STDMETHOD(put_WidthTriple)(DWORD pre, DWORD valid, DWORD post) PURE;
  STDMETHOD(get_WidthPreValid)(DWORD* pValue) PURE;
  STDMETHOD(put_WidthPreValid)(DWORD value) PURE;
  STDMETHOD(get_Width)(DWORD* pValue) PURE;
  STDMETHOD(put_Width)(DWORD value) PURE;
  STDMETHOD(get_WidthPostValid)(DWORD* pValue) PURE;
  STDMETHOD(put_WidthPostValid)(DWORD value) PURE;
  STDMETHOD(get_HeightTriple)(DWORD* pPre, DWORD* pValid, DWORD* pPost) PURE;
  STDMETHOD(put_HeightTriple)(DWORD pre, DWORD valid, DWORD post) PURE;
  STDMETHOD(get_HeightPreValid)(DWORD* pValue) PURE;
  STDMETHOD(put_HeightPreValid)(DWORD value) PURE;
  STDMETHOD(get_Height)(DWORD* pValue) PURE;
  STDMETHOD(put_Height)(DWORD value) PURE;
  STDMETHOD(get_HeightPostValid)(DWORD* pValue) PURE;
  STDMETHOD(put_HeightPostValid)(DWORD value) PURE;
  // Index 0 to 13 of the predefined tap configurations; 0xFFFFFFFF when the
  // record holds none of them. Another index changes nothing.
  STDMETHOD(get_TapConfig)(DWORD* pIndex) PURE;
  STDMETHOD(put_TapConfig)(DWORD index) PURE;
  STDMETHOD(get_IgnoreDVAL)(SHORT* pValue) PURE;
  STDMETHOD(put_IgnoreDVAL)(SHORT value) PURE;
  STDMETHOD(get_InvertDVAL)(SHORT* pValue) PURE;
  STDMETHOD(put_InvertDVAL)(SHORT value) PURE;
  STDMETHOD(get_InvertLVAL)(SHORT* pValue) PURE;
  STDMETHOD(put_InvertLVAL)(SHORT value) PURE;
  STDMETHOD(get_InvertFVAL)(SHORT* pValue) PURE;
  STDMETHOD(put_InvertFVAL)(SHORT value) PURE;
  // NUVGRB_BayerStart: 0 "rggb", 1 "bggr", 2 "grbg", 3 "gbrg".
  STDMETHOD(get_BayerStart)(DWORD* pValue) PURE;
  STDMETHOD(put_BayerStart)(BYTE value) PURE;
  // 0 Monochrome, 1 Bayer, 2 RGB: kept for the camera page, changes nothing else.
  STDMETHOD(get_VideoType)(DWORD* pValue) PURE;
  STDMETHOD(put_VideoType)(DWORD value) PURE;
  STDMETHOD(get_BayerPattern)(DWORD* pValue) PURE;
  STDMETHOD(put_BayerPattern)(BYTE value) PURE;
  STDMETHOD(get_Packed)(SHORT* pValue) PURE;
  STDMETHOD(put_Packed)(SHORT value) PURE;
  // The connected camera's pixels per line and lines per frame, measured by the
  // card (the port must be free); E_FAIL with a message box when it fails.
  STDMETHOD(LearnFrameSize)(DWORD* pPixels, DWORD* pLines) PURE;
};

// The pulse generator and the sources of the four CC lines. The records reach
// the card at Start.
struct INuvGrbPulseGenerator : public IUnknown {
  STDMETHOD(get_PulseGenerator)(NUVGRB_PulseGenerator* pRecord) PURE;
  STDMETHOD(put_PulseGenerator)(const NUVGRB_PulseGenerator* pRecord) PURE;
  // E_FAIL with a message box when a width or the slave delay is not below the
  // master period.
  STDMETHOD(Start)() PURE;
  STDMETHOD(Stop)() PURE;
  STDMETHOD(get_Strobes)(DWORD strobes[4]) PURE;
  STDMETHOD(put_Strobes)(const DWORD strobes[4]) PURE;
  // 1e9 / (granularity x master period x 10) Hz; +infinity when a factor is 0.
  STDMETHOD(get_Frequency)(DOUBLE* pHz) PURE;
};

// Camera files. Load replaces the settings record and the texts when the file
// reads; both answer S_OK.
struct INuvGrbLoadSaveConfigFile : public IUnknown {
  STDMETHOD(Load)(BSTR fileName) PURE;
  STDMETHOD(Save)(BSTR fileName) PURE;
};

// The camera's serial line on the pin's port.
struct INuvGrbUART : public IUnknown {
  STDMETHOD(get_BautRate)(DWORD* pRate) PURE;
  STDMETHOD(put_BautRate)(DWORD rate) PURE;
  // *pCount: bytes to send (room to read) on entry, bytes sent (read) on return.
  STDMETHOD(Write)(BYTE* data, DWORD* pCount, INT timeoutMs) PURE;
  STDMETHOD(Read)(BYTE* data, DWORD* pCount, INT timeoutMs) PURE;
  STDMETHOD(GetNumBytesAvail)(DWORD* pCount) PURE;
  STDMETHOD(Flush)() PURE;
  // E_FAIL with a message box when the line cannot be claimed.
  STDMETHOD(Init)() PURE;
  STDMETHOD(Done)() PURE;
};

// Raw-stream mode: the pin offers the camera's samples (8-bit, or 16-bit with the
// bit depth in the DWORD after the bitmap header) instead of RGB32, from the next
// media-type negotiation on. Setting it makes the video type Monochrome.
struct INuvGrbRawStream : public IUnknown {
  STDMETHOD(get_RawStream)(SHORT* pValue) PURE;
  STDMETHOD(put_RawStream)(SHORT value) PURE;
};

struct INuvGrbInternal : public IUnknown {
  STDMETHOD(get_CardHandle)(hNUVGRB* pHandle) PURE;
  STDMETHOD(get_PulseGeneratorRunning)(SHORT* pValue) PURE;
  STDMETHOD(put_PulseGeneratorRunning)(SHORT value) PURE;
  // -1 when the active record agrees with the settings in Height, Width,
  // BitDepth and BayerPattern.
  STDMETHOD(get_SettingsApplied)(SHORT* pValue) PURE;
};
