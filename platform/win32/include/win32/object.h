// Kernel objects behind HANDLEs. Platform-internal: system code only ever sees
// HANDLE; the layers (files, synchronisation, the device client) derive from these.
#pragma once

#include <memory>
#include <vector>

#include "win32/base.h"

namespace tv::win32 {

struct WriteSegment;  // win32/io.h

// Reference counted by shared_ptr: every handle and every operation in flight holds
// one reference. Thread-safe.
class TVWIN32_API KernelObject : public std::enable_shared_from_this<KernelObject> {
 public:
  virtual ~KernelObject();
  // Runs when the last HANDLE to the object is closed (operations in flight may
  // still hold references): a file object cancels its requests here, as a
  // Windows file object is cleaned up when its last handle goes.
  virtual void OnLastHandleClosed() {}
};

// Objects that ReadFile, WriteFile, DeviceIoControl and CancelIo reach. The
// defaults fail with ERROR_INVALID_FUNCTION (or ERROR_INVALID_HANDLE for I/O
// on objects that are not files). Thread-safe.
class TVWIN32_API IoObject : public KernelObject {
 public:
  virtual BOOL Read(LPVOID buffer, DWORD length, LPDWORD transferred, LPOVERLAPPED ov);
  virtual BOOL Write(LPCVOID buffer, DWORD length, LPDWORD transferred, LPOVERLAPPED ov);
  // WriteFileGathered's work, after its checks; the default writes the segments
  // one by one.
  virtual BOOL WriteGathered(const WriteSegment* segments, DWORD count, LPDWORD transferred);
  virtual BOOL DeviceIoControl(DWORD code, LPVOID in, DWORD inLength, LPVOID out, DWORD outLength,
                               LPDWORD returned, LPOVERLAPPED ov);
  // ov == nullptr cancels every request of the calling thread (CancelIo) or, with
  // anyThread, every request of the object (CancelIoEx with a null OVERLAPPED).
  virtual BOOL CancelIo(LPOVERLAPPED ov, bool anyThread);
  virtual BOOL FlushBuffers();
  // Blocks until the request `ov` names is no longer STATUS_PENDING; used by
  // GetOverlappedResult when the OVERLAPPED has no event. The default polls
  // Internal every millisecond.
  virtual void WaitForCompletion(LPOVERLAPPED ov);
};

// Handle values are multiples of 4 from 0x100 up, never 0 or INVALID_HANDLE_VALUE.
TVWIN32_API HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
// nullptr (and ERROR_INVALID_HANDLE set) for an unknown or closed handle.
TVWIN32_API std::shared_ptr<KernelObject> ReferenceHandle(HANDLE handle);
template <class T>
std::shared_ptr<T> ReferenceHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(ReferenceHandle(handle));
}
// Removes the handle; runs OnLastHandleClosed when it was the object's last one.
TVWIN32_API bool RemoveHandle(HANDLE handle);

// This process's mark among the holders of named objects: what
// NamedObjectHoldingPrograms answers for it, the same from every PID namespace.
TVWIN32_API uint64_t NamedObjectProgram();
// The programs other than this one that hold the object `name` open (Global\ and
// Local\ name the same object), by their marks; the holds of programs that ended do
// not count. The device host asks it of the events its drivers made: a program of
// its that waits on one is its client.
TVWIN32_API std::vector<uint64_t> NamedObjectHoldingPrograms(LPCWSTR name);
// For tests of a program that dies at the worst instant of a change of a named
// object: called, with the table's lock held, after the change is visible to
// waiters that look and before the sleeping ones are woken. nullptr: none.
using NamedWakeHook = void (*)();
TVWIN32_API void SetNamedWakeHook(NamedWakeHook hook);

// Device paths (\\.\NAME, \\?\...) are handed to the device client installed here
// instead of the file system. Returns INVALID_HANDLE_VALUE with the last error set.
using DeviceOpenFn = HANDLE (*)(LPCWSTR path, DWORD access, DWORD share, DWORD flags);
TVWIN32_API void SetDeviceOpener(DeviceOpenFn fn);
TVWIN32_API DeviceOpenFn GetDeviceOpener();

// Openers of modules that serve some device paths themselves and may be unloaded
// in any order (each SDK copy's CardBus stand-in). PushDeviceOpener makes fn the
// current opener; fn hands the paths it does not serve to NextDeviceOpener(fn),
// asked at each call, so a module that leaves from the middle of the chain
// (RemoveDeviceOpener) leaves no link to its unmapped code behind. Pushing an
// opener already in the chain does nothing.
TVWIN32_API void PushDeviceOpener(DeviceOpenFn fn);
TVWIN32_API void RemoveDeviceOpener(DeviceOpenFn fn);
// The opener below fn in the chain now; nullptr when fn is not in it or is last.
TVWIN32_API DeviceOpenFn NextDeviceOpener(DeviceOpenFn fn);

}  // namespace tv::win32
