// The export table by ordinal. The viewer imports by ordinal alone, so each
// function keeps its number for good; a function is listed here (and in
// NUVGRB.map) when it is implemented.
#include <windows.h>

// One line per export, so each family adds its own lines.
// clang-format off
TV_ORDINAL_TABLE(
    {9, "NUVGRB_GetDIB"},
    {10, "NUVGRB_LockBuffer"},
    {11, "NUVGRB_UnlockBuffer"},
    {12, "NUVGRB_ReleaseDIB"},
    {13, "NUVGRB_DrawDIB"},
    {14, "NUVGRB_SaveDIBToFile"},
    {15, "NUVGRB_CardLastError"},
    {16, "NUVGRB_SystemLastError"},
    {18, "NUVGRB_ConvertPixels2DIB"},
    {21, "NUVGRB_GetTiffData"},
    {22, "NUVGRB_SaveTIFFToFile"},
    {30, "NUVGRB_SetRGBGain"},
    {31, "NUVGRB_GetUnpackedBuffer"},
    {34, "NUVGRB_ReleaseTiff"},
    {35, "NUVGRB_TIFFAddComent"},
    {37, "NUVGRB_UnpackPixels"},
    {39, "NUVGRB_GetTiffData_LSB"},
    {41, "NUVGRB_CopyDIB"},
    {42, "NUVGRB_ConvertPixels2Tiff"},
    {43, "NUVGRB_ConvertPixels2Tiff_LSB"},
    {44, "NUVGRB_DriverLastError"},
    {53, "_ZeqRK19tagNUVGRB_TapConfigS1_"},
    {54, "_ZneRK19tagNUVGRB_TapConfigS1_"},
    {55, "NUVGRB_ConvertPixels2DIBEx"},
    {63, "NUVGRB_GetPredefinedTapConfig"},
    {64, "NUVGRB_IsTapConfigPredefined"},
    {66, "NUVGRB_LoadConfigA"},
    {67, "NUVGRB_LoadConfigW"},
    {71, "NUVGRB_SaveConfigA"},
    {72, "NUVGRB_SaveConfigW"},
    {73, "NUVGRB_SaveDIBToFileHandle"},
    {74, "NUVGRB_SaveDIBToFileW"},
    {75, "NUVGRB_SaveRawToBMPFileA"},
    {76, "NUVGRB_SaveRawToBMPFileHandle"},
    {77, "NUVGRB_SaveRawToBMPFileW"},
    {78, "NUVGRB_SaveRawToJPGFileA"},
    {79, "NUVGRB_SaveRawToJPGFileW"},
    {80, "NUVGRB_SaveRawToTIFFFileA"},
    {81, "NUVGRB_SaveRawToTIFFFileW"},
    {100, "lv_NUVGRB_GetDIBits"},
    {104, "NUVGRB_UnpackRawPixelsEx"})
// clang-format on
