// I/O on handles: ReadFile, WriteFile, DeviceIoControl, overlapped results and
// cancellation, dispatched to the tv::win32::IoObject behind the handle (a file,
// a device connection). Also the control-code macros and the NTSTATUS values
// user mode sees in OVERLAPPED::Internal. All calls are thread-safe.
//
// Overlapped completion contract (every IoObject keeps it): a request that goes
// pending stores STATUS_PENDING in Internal and fails with ERROR_IO_PENDING; on
// completion the object stores the byte count in InternalHigh, then the NTSTATUS
// in Internal (release order), then sets hEvent when it is not null.
#pragma once

#include "win32/base.h"
#include "win32/ntstatus.h"

#ifndef NT_SUCCESS
#define NT_SUCCESS(s) (((NTSTATUS)(s)) >= 0)
#endif

// Control codes.
#ifndef CTL_CODE
#define CTL_CODE(DeviceType, Function, Method, Access)                                \
  (((DWORD)(DeviceType) << 16) | ((DWORD)(Access) << 14) | ((DWORD)(Function) << 2) | \
   (DWORD)(Method))
#define DEVICE_TYPE_FROM_CTL_CODE(code) (((DWORD)(code)&0xffff0000) >> 16)
#define METHOD_FROM_CTL_CODE(code) ((DWORD)((code)&3))
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define FILE_SPECIAL_ACCESS FILE_ANY_ACCESS
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002
#define FILE_DEVICE_BEEP 0x00000001
#define FILE_DEVICE_CONTROLLER 0x00000004
#define FILE_DEVICE_DISK 0x00000007
#define FILE_DEVICE_NULL 0x00000015
#define FILE_DEVICE_SERIAL_PORT 0x0000001b
#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_BUS_EXTENDER 0x0000002a
#endif

#define HasOverlappedIoCompleted(lpOverlapped) \
  (__atomic_load_n(&(lpOverlapped)->Internal, __ATOMIC_ACQUIRE) != (ULONG_PTR)STATUS_PENDING)

// The Win32 error a status becomes in user mode, as Windows maps it. Success
// and informational statuses give ERROR_SUCCESS, STATUS_PENDING ERROR_IO_PENDING,
// an unknown status ERROR_MR_MID_NOT_FOUND.
WINBASEAPI ULONG RtlNtStatusToDosError(NTSTATUS Status);

WINBASEAPI BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                         LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
WINBASEAPI BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                          LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
WINBASEAPI BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                                LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);
// Pending and !bWait: ERROR_IO_INCOMPLETE. Otherwise *lpNumberOfBytesTransferred
// receives InternalHigh whatever the status (a driver's result word comes back
// with an error status too), and a status with the top bit set fails with its
// mapped error; success and informational statuses (STATUS_TIMEOUT) succeed.
WINBASEAPI BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                    LPDWORD lpNumberOfBytesTransferred, BOOL bWait);
// Cancels the calling thread's requests on the handle.
WINBASEAPI BOOL CancelIo(HANDLE hFile);
// Cancels the request `lpOverlapped` names, or every request of the handle when null.
WINBASEAPI BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);

namespace tv::win32 {

// Completes an overlapped request by the contract above: InternalHigh, then
// Internal (release), then the event. For IoObjects of every layer.
TVWIN32_API void CompleteOverlapped(LPOVERLAPPED ov, NTSTATUS status, ULONG_PTR information);

// One buffer of a gathering write.
struct WriteSegment {
  LPCVOID buffer;
  DWORD length;
};

// Writes the segments' bytes one after the other, as one WriteFile of them laid end
// to end would, without laying them end to end first (a file's rows from wherever
// they are, in the file's order): at the file pointer of a synchronous handle, which
// moves past them. A write the system takes in part goes on with the rest; one that
// fails or moves no byte (a full disk) fails with its error, *written holding the
// bytes that went out. Refused with nothing written: a total beyond a DWORD or a
// handle opened for overlapped I/O (ERROR_INVALID_PARAMETER), a null buffer with a
// length (ERROR_NOACCESS). (Windows' WriteFileGather takes only whole pages of an
// unbuffered overlapped file, which rows are not.)
TVWIN32_API BOOL WriteFileGathered(HANDLE hFile, const WriteSegment* segments, DWORD count,
                                   LPDWORD written);

}  // namespace tv::win32
