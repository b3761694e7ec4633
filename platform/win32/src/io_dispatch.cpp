// ReadFile, WriteFile, DeviceIoControl and overlapped results over IoObjects,
// and the status-to-error mapping user mode sees.
#include <chrono>
#include <thread>

#include "win32/io.h"
#include "win32/lasterror.h"
#include "win32/object.h"
#include "win32/sync.h"
#include "win32/winerror.h"

namespace tv::win32 {
namespace {

// The acquire load pairs with the release store in CompleteOverlapped: whoever sees a status other
// than STATUS_PENDING here also sees the InternalHigh stored before it.
NTSTATUS LoadStatus(const OVERLAPPED* ov) {
  return NTSTATUS(ULONG(__atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE)));
}

// Callers keep the returned reference in a local, so the object outlives the call even if another
// thread closes the handle meanwhile. On null the last error is already set and callers just
// return FALSE.
std::shared_ptr<IoObject> IoOf(HANDLE h) {
  auto obj = ReferenceHandleAs<IoObject>(h);
  if (!obj) SetLastError(ERROR_INVALID_HANDLE);
  return obj;
}

}  // namespace

// Polls about once a millisecond and has no timeout: it returns only after something stores a
// status other than STATUS_PENDING in the OVERLAPPED.
void IoObject::WaitForCompletion(LPOVERLAPPED ov) {
  while (LoadStatus(ov) == STATUS_PENDING)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void CompleteOverlapped(LPOVERLAPPED ov, NTSTATUS status, ULONG_PTR information) {
  // Read the event first: once Internal is stored the waiter may return and
  // release the OVERLAPPED. The low bit is a flag callers may set, not part of
  // the handle.
  auto event = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(ov->hEvent) & ~ULONG_PTR(1));
  // Must come before the status. Relaxed is enough because the release store below publishes it;
  // with the two swapped, a waiter could see a final status beside a stale count.
  __atomic_store_n(&ov->InternalHigh, information, __ATOMIC_RELAXED);
  // Going through ULONG zero-extends the status, so 0xC0000120 is stored as that value and not
  // with its upper half filled with ones.
  __atomic_store_n(&ov->Internal, ULONG_PTR(ULONG(status)), __ATOMIC_RELEASE);
  // Signalled last, so a waiter woken by the event finds the final status. Only the local copy of
  // the handle is used, as ov may be gone by now.
  if (event) SetEvent(event);
}

// Validates the whole list before the first byte is written, so a bad segment in the middle leaves
// the file untouched. A null buffer is accepted when its length is zero.
BOOL WriteFileGathered(HANDLE hFile, const WriteSegment* segments, DWORD count, LPDWORD written) {
  if (written) *written = 0;
  if (count > 0 && !segments) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  uint64_t total = 0;
  for (DWORD i = 0; i < count; ++i) {
    if (segments[i].length > 0 && !segments[i].buffer) {
      SetLastError(ERROR_NOACCESS);
      return FALSE;
    }
    total += segments[i].length;
  }
  // The count goes back through a DWORD, hence the 64-bit sum: two segments of 0x80000000 bytes
  // make 0x100000000, which 32 bits would wrap to 0.
  if (total > 0xFFFFFFFFu) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto obj = IoOf(hFile);
  if (!obj) return FALSE;
  return obj->WriteGathered(segments, count, written);
}

// Sends the segments in order through synchronous Write calls, asking again after a short write.
// With segments of 5 and 3 bytes and a first Write that takes 3, the calls ask for 5, 2 and 3
// bytes. Zero-length segments cause no Write. On failure, transferred still reports what was taken
// before it.
BOOL IoObject::WriteGathered(const WriteSegment* segments, DWORD count, LPDWORD transferred) {
  DWORD done = 0;
  BOOL ok = TRUE;
  for (DWORD i = 0; ok && i < count; ++i)
    for (DWORD at = 0; ok && at < segments[i].length;) {
      // Reset on each pass, so a failed Write that leaves it alone adds nothing to the totals
      // below.
      DWORD n = 0;
      ok = Write(static_cast<const char*>(segments[i].buffer) + at, segments[i].length - at, &n,
                 nullptr);
      // An object that takes no byte and answers success would be asked for ever.
      if (ok && n == 0) {
        SetLastError(ERROR_WRITE_FAULT);
        ok = FALSE;
      }
      at += n;
      done += n;
    }
  if (transferred) *transferred = done;
  return ok;
}

}  // namespace tv::win32

using namespace tv::win32;

// Several statuses share one error code, so the mapping cannot be reversed.
ULONG RtlNtStatusToDosError(NTSTATUS Status) {
  switch (Status) {
    case STATUS_SUCCESS:
      return ERROR_SUCCESS;
    // STATUS_PENDING and STATUS_TIMEOUT lie below 0x80000000 and need cases of their own; the
    // default branch would turn them into ERROR_SUCCESS.
    case STATUS_PENDING:
      return ERROR_IO_PENDING;
    case STATUS_TIMEOUT:
      return WAIT_TIMEOUT;
    case STATUS_BUFFER_OVERFLOW:
    case STATUS_MORE_PROCESSING_REQUIRED:
      return ERROR_MORE_DATA;
    case STATUS_DEVICE_BUSY:
      return ERROR_BUSY;
    case STATUS_NO_MORE_ENTRIES:
      return ERROR_NO_MORE_ITEMS;
    case STATUS_UNSUCCESSFUL:
      return ERROR_GEN_FAILURE;
    case STATUS_NOT_IMPLEMENTED:
    case STATUS_INVALID_DEVICE_REQUEST:
      return ERROR_INVALID_FUNCTION;
    case STATUS_INFO_LENGTH_MISMATCH:
      return ERROR_BAD_LENGTH;
    case STATUS_INVALID_HANDLE:
      return ERROR_INVALID_HANDLE;
    case STATUS_INVALID_PARAMETER:
      return ERROR_INVALID_PARAMETER;
    case STATUS_NO_SUCH_DEVICE:
    case STATUS_OBJECT_NAME_NOT_FOUND:
      return ERROR_FILE_NOT_FOUND;
    case STATUS_END_OF_FILE:
      return ERROR_HANDLE_EOF;
    case STATUS_NO_MEMORY:
      return ERROR_NOT_ENOUGH_MEMORY;
    case STATUS_ACCESS_DENIED:
    case STATUS_DELETE_PENDING:
      return ERROR_ACCESS_DENIED;
    case STATUS_BUFFER_TOO_SMALL:
      return ERROR_INSUFFICIENT_BUFFER;
    case STATUS_OBJECT_NAME_INVALID:
      return ERROR_INVALID_NAME;
    case STATUS_OBJECT_NAME_COLLISION:
      return ERROR_ALREADY_EXISTS;
    case STATUS_OBJECT_PATH_NOT_FOUND:
      return ERROR_PATH_NOT_FOUND;
    case STATUS_DATA_ERROR:
      return ERROR_CRC;
    case STATUS_SHARING_VIOLATION:
      return ERROR_SHARING_VIOLATION;
    case STATUS_DISK_FULL:
      return ERROR_DISK_FULL;
    case STATUS_INSUFFICIENT_RESOURCES:
      return ERROR_NO_SYSTEM_RESOURCES;
    case STATUS_DEVICE_NOT_CONNECTED:
      return ERROR_DEVICE_NOT_CONNECTED;
    case STATUS_DEVICE_NOT_READY:
    case STATUS_POWER_STATE_INVALID:
      return ERROR_NOT_READY;
    case STATUS_IO_TIMEOUT:
      return ERROR_SEM_TIMEOUT;
    case STATUS_NOT_SUPPORTED:
      return ERROR_NOT_SUPPORTED;
    case STATUS_DEVICE_DOES_NOT_EXIST:
    case STATUS_DEVICE_REMOVED:
      return ERROR_DEV_NOT_EXIST;
    case STATUS_INVALID_USER_BUFFER:
      return ERROR_INVALID_USER_BUFFER;
    case STATUS_TOO_MANY_OPENED_FILES:
      return ERROR_TOO_MANY_OPEN_FILES;
    case STATUS_CANCELLED:
      return ERROR_OPERATION_ABORTED;
    case STATUS_PIPE_BROKEN:
      return ERROR_BROKEN_PIPE;
    case STATUS_INVALID_DEVICE_STATE:
      return ERROR_BAD_COMMAND;
    case STATUS_IO_DEVICE_ERROR:
      return ERROR_IO_DEVICE;
    case STATUS_NOT_FOUND:
      return ERROR_NOT_FOUND;
    case STATUS_REQUEST_ABORTED:
      return ERROR_REQUEST_ABORTED;
    case STATUS_INTERNAL_ERROR:
      return ERROR_INTERNAL_ERROR;
    default:
      // Other success and informational statuses are no error.
      if (ULONG(Status) < 0x80000000u) return ERROR_SUCCESS;
      // Reached by warnings and errors without a case above, so an unknown failure still yields a
      // nonzero code.
      return ERROR_MR_MID_NOT_FOUND;
  }
}

// Only the handle is checked here. Buffer, length and OVERLAPPED reach the object's Read as given,
// and so does the duty to report errors.
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
  auto obj = IoOf(hFile);
  if (!obj) return FALSE;
  return obj->Read(lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped);
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
  auto obj = IoOf(hFile);
  if (!obj) return FALSE;
  return obj->Write(lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped);
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped) {
  auto obj = IoOf(hDevice);
  if (!obj) return FALSE;
  return obj->DeviceIoControl(dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer,
                              nOutBufferSize, lpBytesReturned, lpOverlapped);
}

// Takes the result from the OVERLAPPED itself; hFile is looked up only if the request is still
// pending after the event wait, so a finished request can be queried without a valid handle.
BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                         LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
  if (!lpOverlapped || !lpNumberOfBytesTransferred) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (LoadStatus(lpOverlapped) == STATUS_PENDING) {
    if (!bWait) {
      SetLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    // The low bit is stripped just as in CompleteOverlapped, so the wait uses the same handle that
    // gets signalled.
    auto event =
        reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(lpOverlapped->hEvent) & ~ULONG_PTR(1));
    if (event && WaitForSingleObject(event, INFINITE) == WAIT_FAILED) return FALSE;
    // Without an event, or when the event was set by someone else, the object
    // knows how to wait for its own request.
    if (LoadStatus(lpOverlapped) == STATUS_PENDING) {
      auto obj = IoOf(hFile);
      if (!obj) return FALSE;
      obj->WaitForCompletion(lpOverlapped);
    }
  }
  // Loaded afresh after any waiting. This acquire load is what makes the relaxed read of
  // InternalHigh below see the matching count, which is handed out even when the request failed.
  NTSTATUS status = LoadStatus(lpOverlapped);
  *lpNumberOfBytesTransferred =
      DWORD(__atomic_load_n(&lpOverlapped->InternalHigh, __ATOMIC_RELAXED));
  // The top bit marks warnings as well as errors: STATUS_BUFFER_OVERFLOW returns FALSE with
  // ERROR_MORE_DATA, and the byte count is still set.
  if (ULONG(status) >= 0x80000000u) {
    SetLastError(RtlNtStatusToDosError(status));
    return FALSE;
  }
  return TRUE;
}

// The flag tells the object this call from CancelIoEx, which may pass a null OVERLAPPED too.
BOOL CancelIo(HANDLE hFile) {
  auto obj = IoOf(hFile);
  return obj ? obj->CancelIo(nullptr, false) : FALSE;
}

BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
  auto obj = IoOf(hFile);
  return obj ? obj->CancelIo(lpOverlapped, true) : FALSE;
}
