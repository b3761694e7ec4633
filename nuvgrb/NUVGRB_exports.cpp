// The export table by ordinal. The viewer imports by ordinal alone, so each
// function keeps its number for good; a function is listed here (and in
// NUVGRB.map) when it is implemented.
#include <windows.h>

TV_ORDINAL_TABLE(
    {15, "NUVGRB_CardLastError"},
    {16, "NUVGRB_SystemLastError"},
    {44, "NUVGRB_DriverLastError"})
