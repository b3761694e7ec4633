// What the kernel services use of the Win32 layer: named events, the registry and
// the formatter. The kernel services see the kernel's headers, not the Win32 ones,
// so the few calls are declared in the .cpp.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

#include "ntddk.h"

namespace tv::kimports {

// vsnprintf contract (always terminated, returns the full length, -1 for a bad
// format) with the Microsoft C runtime's conversions.
int VFormatA(char* buffer, size_t size, const char* format, va_list args);
int VFormatW(char16_t* buffer, size_t size, const char16_t* format, va_list args);

// Global\NAME; null when the Win32 layer cannot make it.
HANDLE CreateNamedEvent(const std::u16string& name, bool autoReset);
void SetNamedEvent(HANDLE h, bool signalled);
void PulseNamedEvent(HANDLE h);
bool WaitNamedEvent(HANDLE h, DWORD ms);
void CloseWin32(HANDLE h);

// Keys under HKEY_LOCAL_MACHINE.
NTSTATUS RegWrite(const std::u16string& key, const std::u16string& value, ULONG type,
                  const void* data, ULONG length);
NTSTATUS RegDelete(const std::u16string& key, const std::u16string& value);
bool RegExists(const std::u16string& key);
bool RegRead(const std::u16string& key, const std::u16string& value, DWORD* type,
             std::vector<uint8_t>* data);

}  // namespace tv::kimports
