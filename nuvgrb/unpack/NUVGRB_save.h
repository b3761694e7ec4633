// What the image savers share: the save of a file a user names, the writes of a
// file's bytes, this thread's buffers, and the band writer that makes a file's rows
// on two threads while it writes them.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "NUVGRB_common.h"
#include "NUVGRB_text.h"
#include "imaging/parallel.h"

namespace save_image {

// Writes all bytes; a write that fails or moves no byte ends it (a disk that stays
// full would otherwise be retried for ever). The system error goes to the
// system last error.
bool WriteAll(HANDLE file, const void* data, uint64_t size);

// Bytes in pieces, written in order in as few calls as the file layer takes them;
// the system error goes to the system last error.
bool WriteAllGathered(HANDLE file, const tv::win32::WriteSegment* segments, DWORD count);

inline std::u16string WideName(const char* name) {
  return NUVGRB_Widen(CP_ACP, name);
}
inline std::u16string WideName(const char16_t* name) {
  return name;
}

// The save of the file a user names, by the platform's one way of saving a named
// file (tv::win32::FileSave: the file the name resolves to, replaced whole where it
// can be); the reason of a refusal or a failure goes to the system last error.
// Thread-bound: one save uses it; saves on other threads write other files.
class ImageFileSave {
 public:
  template <typename Char>
  explicit ImageFileSave(const Char* name) : save_(WideName(name)) {
    if (save_.handle() == INVALID_HANDLE_VALUE) NUVGRB_SetSystemLastError(GetLastError());
  }
  // INVALID_HANDLE_VALUE when the save was refused.
  HANDLE handle() const { return save_.handle(); }
  // Closes the file and gives it the name; false leaves the named file as the
  // platform's save says.
  bool Commit() {
    if (save_.Commit()) return true;
    NUVGRB_SetSystemLastError(GetLastError());
    return false;
  }

 private:
  tv::win32::FileSave save_;
};

// Bytes of image rows made and written at a time by the BMP and TIFF savers: large
// enough that a file takes few writes, and below the size at which the image
// library wakes its workers for the primitives that make a band (under load,
// waking them for each band cost more than the band).
constexpr uint64_t kFileBandBytes = 192 << 10;

// The file's pages: the savers' writes, but for a file's last, end on one.
constexpr uint64_t kFilePageBytes = 4096;

// Threads that make and write a file's bands: the saving thread and two workers.
// Making a band (a demosaic, a reorder, rows read from a frame the caches no
// longer hold) takes a little longer than writing it (the copy into the file's
// pages): with one worker the saving thread still made every fifth band or so
// between its writes.
constexpr int kFileThreads = 3;

// This thread's buffers, kept from save to save so that a series of saves maps and
// zeroes no fresh pages: a file's rows, and a whole unpacked image. Null when
// memory runs out.
enum class SaveBuffer { kPiece, kImage, kCount };

uint8_t* ThreadBuffer(SaveBuffer which, uint64_t bytes);

enum class BandsResult { kOk, kOpenFailed, kMakeFailed, kWriteFailed };

// Makes the bands [0, count) of a file and writes them in order: make(b) makes band
// b on any thread of the image library's row loop (threads of them), while
// write(first, last) writes the made bands [first, last) on the saving thread, so a
// band is made while the one before it is written. The saving thread makes the next
// band not yet begun only when none is ready to write: it never waits for a worker
// that has no processor, only, at the end, for the bands a worker is making then,
// and it does not take from a worker that keeps ahead of the writes the bands it
// would have made. A failed make or write ends the save: the bands not yet begun
// are skipped, and nothing runs on any thread for the save once this returns. Make
// must be safe to run on two threads at once for different bands. On one thread
// each band is written before the next is made, so all bands may be made in one
// piece. open() runs first on the saving thread, after the workers have been woken:
// a file opened there is opened while they come and make the first bands; false
// ends the save as a failed write does.
template <typename Make, typename Write, typename Open>
BandsResult MakeAndWriteBands(uint32_t count, uint64_t bandBytes, int threads, Make&& make,
                              Write&& write, Open&& open) {
  enum : uint8_t { kWaiting, kMade, kFailed };
  // Released by the thread that made the band, acquired by the saving thread.
  const std::unique_ptr<std::atomic<uint8_t>[]> state(new (std::nothrow)
                                                          std::atomic<uint8_t>[count]());
  if (state == nullptr) return BandsResult::kMakeFailed;
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> begun{0};  // bands a thread has taken to make
  uint32_t next = 0;               // the first band not written yet; the saving thread's
  bool writeFailed = false;        // the saving thread's
  bool opened = false;             // the saving thread's
  // Writes the made bands from `next` on; false when none was ready.
  const auto writeMade = [&] {
    uint32_t end = next;
    while (end < count && state[end].load(std::memory_order_acquire) == kMade) ++end;
    if (end == next || writeFailed) return false;
    if (!write(next, end)) {
      writeFailed = true;
      stop.store(true, std::memory_order_relaxed);
    }
    next = end;
    return true;
  };
  // Makes the next band no thread has begun; false when none is left.
  const auto makeNext = [&] {
    if (stop.load(std::memory_order_relaxed)) return false;
    const uint32_t b = begun.fetch_add(1, std::memory_order_relaxed);
    if (b >= count) return false;
    const bool made = make(b);
    state[b].store(made ? kMade : kFailed, std::memory_order_release);
    if (!made) stop.store(true, std::memory_order_relaxed);
    return true;
  };
  // One block a thread; the saving thread (slot 0) may run them all when the
  // workers do not come.
  tv::imaging::ForEachRowBlock(
      threads, static_cast<int64_t>(bandBytes) * count,
      [&](int64_t, int64_t, int slot) {
        if (slot != 0) {
          while (makeNext()) {
          }
          return;
        }
        if (!opened && !writeFailed) {
          opened = open();
          if (!opened) {
            writeFailed = true;
            stop.store(true, std::memory_order_relaxed);
          }
        }
        while (!writeFailed && (writeMade() || makeNext())) {
        }
      },
      threads);
  // Every band has been made or skipped, and no worker runs any more; the workers
  // may have taken every block before the saving thread came to one.
  if (!opened && !writeFailed) opened = open();
  if (!opened) return BandsResult::kOpenFailed;
  if (!stop.load(std::memory_order_relaxed)) writeMade();
  if (writeFailed) return BandsResult::kWriteFailed;
  return next == count ? BandsResult::kOk : BandsResult::kMakeFailed;
}

}  // namespace save_image
