// The savers' shared writes and buffers (NUVGRB_save.h).
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

#include "NUVGRB_common.h"
#include "NUVGRB_save.h"

namespace save_image {

// Writes a saver's bytes to an open file, in a loop or as gathered segments, and lends each thread
// buffers that outlive a save.
bool WriteAll(HANDLE file, const void* data, uint64_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<uint64_t>(size, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, p, chunk, &written, nullptr) || written == 0) {
      const DWORD error = GetLastError();
      // A call that succeeds with no byte written may leave no error code, so a full disk is
      // reported in its place.
      NUVGRB_SetSystemLastError(error != ERROR_SUCCESS ? error : ERROR_HANDLE_DISK_FULL);
      return false;
    }
    p += written;
    size -= written;
  }
  return true;
}

bool WriteAllGathered(HANDLE file, const tv::win32::WriteSegment* segments, DWORD count) {
  DWORD written = 0;
  if (tv::win32::WriteFileGathered(file, segments, count, &written)) return true;
  NUVGRB_SetSystemLastError(GetLastError());
  return false;
}

uint8_t* ThreadBuffer(SaveBuffer which, uint64_t bytes) {
  struct Buffer {
    std::unique_ptr<uint8_t[]> data;
    uint64_t size = 0;
  };
  thread_local Buffer buffers[static_cast<int>(SaveBuffer::kCount)];
  Buffer& b = buffers[static_cast<int>(which)];
  if (bytes > b.size) {
    // The old block goes first so that both never exist at once. Its contents are lost, and a
    // failed allocation leaves size 0, so the next call tries again.
    b.data.reset();
    b.data.reset(bytes > SIZE_MAX ? nullptr : new (std::nothrow) uint8_t[bytes]);
    b.size = b.data ? bytes : 0;
  }
  return b.data.get();
}

}  // namespace save_image
