// Saving frames and DIBs as BMP, JPEG and TIFF files. Files are written through
// the Win32 file layer; every write is checked, so a full disk or a failed close
// answers a failure instead of success, and a named file is only ever replaced
// by a whole image.
#include <tiffio.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "NUVGRB_GIS.h"
#include "NUVGRB_common.h"
#include "NUVGRB_dib.h"
#include "NUVGRB_export.h"
#include "NUVGRB_text.h"
#include "NUVGRB_unpack.h"
#include "imaging/ippi.h"
#include "imaging/parallel.h"
#include "jpeg/jpeg_codec.h"
#include "nuvgrb/NUVGRB.h"
#include "nuvgrb/NUVGRB_pixelbytes.h"

NUVGRB_LOG_SOURCE("SaveImageFunctions", "NUVGRB3")

namespace {

constexpr WORD kBmpType = 0x4D42;  // "BM"

// Writes all bytes; a write that fails or moves no byte ends it (a disk that stays
// full would otherwise be retried for ever). The system error goes to the
// system last error.
bool WriteAll(HANDLE file, const void* data, uint64_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<uint64_t>(size, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, p, chunk, &written, nullptr) || written == 0) {
      const DWORD error = GetLastError();
      NUVGRB_SetSystemLastError(error != ERROR_SUCCESS ? error : ERROR_HANDLE_DISK_FULL);
      return false;
    }
    p += written;
    size -= written;
  }
  return true;
}

// Bytes in pieces, written in order in as few calls as the file layer takes them;
// the system error goes to the system last error.
bool WriteAllGathered(HANDLE file, const tv::win32::WriteSegment* segments, DWORD count) {
  DWORD written = 0;
  if (tv::win32::WriteFileGathered(file, segments, count, &written)) return true;
  NUVGRB_SetSystemLastError(GetLastError());
  return false;
}

HANDLE CreateImageFile(const char16_t* name, DWORD disposition) {
  return CreateFileW(name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::u16string WideName(const char* name) {
  return NUVGRB_Widen(CP_ACP, name);
}
std::u16string WideName(const char16_t* name) {
  return name;
}

// The file a named save writes. A name that is new is made by the save itself and
// deleted again if the save fails. Over an existing file the image goes to a new
// file beside it and takes its name only once every byte is written and the file is
// closed. Either way a save that fails (a full disk, say) leaves no partial image
// behind and keeps the file it was to replace. A device (/dev/null, a pipe) is
// written in place, as it cannot hold a partial image and must never be replaced.
// Thread-bound: one save uses it; saves on other threads write other files.
class ImageFileWriter {
 public:
  template <typename Char>
  explicit ImageFileWriter(const Char* name) : name_(WideName(name)) {
    if (name_.empty()) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return;
    }
    // The exclusive create is the first look at the name: a new name costs no more
    // calls than a plain write, and a name that appears meanwhile is never taken.
    if (!IsDeviceNamespace(name_)) {
      handle_ = CreateImageFile(name_.c_str(), CREATE_NEW);
      if (handle_ != INVALID_HANDLE_VALUE) {
        created_ = true;
        return;
      }
      if (GetLastError() != ERROR_FILE_EXISTS) return;
      // The name exists. Opened as the direct write would open it, it refuses what
      // this save could not overwrite (read-only, a directory, a file open without
      // write sharing) and shows what it is: a device (/dev/null, a pipe) is
      // written in place; a name with no file behind it (a link to nowhere) is
      // replaced as a file is.
      const HANDLE probe = CreateImageFile(name_.c_str(), OPEN_EXISTING);
      if (probe != INVALID_HANDLE_VALUE) {
        if (GetFileType(probe) != FILE_TYPE_DISK) {
          handle_ = probe;
          return;
        }
        CloseHandle(probe);
      } else if (GetLastError() != ERROR_FILE_NOT_FOUND && GetLastError() != ERROR_PATH_NOT_FOUND) {
        return;
      }
      OpenSibling();
      return;
    }
    // A name of the system's object space.
    const DWORD attributes = GetFileAttributesW(name_.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DEVICE)) {
      handle_ = CreateImageFile(name_.c_str(), CREATE_ALWAYS);
      return;
    }
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      // A file this save could not overwrite (read-only, a directory, open without
      // write sharing) is refused as the direct write would refuse it.
      const HANDLE probe = CreateImageFile(name_.c_str(), OPEN_EXISTING);
      if (probe == INVALID_HANDLE_VALUE) return;
      CloseHandle(probe);
    }
    OpenSibling();
  }
  ImageFileWriter(const ImageFileWriter&) = delete;
  ImageFileWriter& operator=(const ImageFileWriter&) = delete;
  ~ImageFileWriter() { Discard(); }

  // INVALID_HANDLE_VALUE when the file cannot be made; the reason is in the last error.
  HANDLE handle() const { return handle_; }

  // Closes the file and gives it the name; false (the reason in the system last
  // error) leaves the named file as it was.
  bool Commit() {
    const HANDLE file = std::exchange(handle_, INVALID_HANDLE_VALUE);
    if (!CloseHandle(file) ||
        (!temporary_.empty() &&
         !MoveFileExW(temporary_.c_str(), name_.c_str(), MOVEFILE_REPLACE_EXISTING))) {
      NUVGRB_SetSystemLastError(GetLastError());
      Discard();
      return false;
    }
    temporary_.clear();
    created_ = false;
    return true;
  }

 private:
  // Names the system's object space gives to devices rather than files.
  static bool IsDeviceNamespace(const std::u16string& name) {
    const auto separator = [](char16_t c) { return c == u'\\' || c == u'/'; };
    return name.size() >= 4 && separator(name[0]) && separator(name[1]) &&
           (name[2] == u'.' || name[2] == u'?') && separator(name[3]);
  }

  // The new file's name: the folder of the named file, a name of its own per
  // process and save, made with CREATE_NEW so no other save can share it.
  void OpenSibling() {
    const size_t cut = name_.find_last_of(u"/\\:");
    const std::u16string folder = cut == name_.npos ? u"" : name_.substr(0, cut + 1);
    static std::atomic<uint32_t> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
      char unique[48];
      std::snprintf(unique, sizeof unique, ".nuvgrb-%lx-%x.tmp",
                    static_cast<unsigned long>(GetCurrentProcessId()), counter++);
      temporary_ = folder + std::u16string(unique, unique + std::strlen(unique));
      handle_ = CreateImageFile(temporary_.c_str(), CREATE_NEW);
      if (handle_ != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (handle_ == INVALID_HANDLE_VALUE) temporary_.clear();
  }

  void Discard() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE));
    const std::u16string& made = created_ ? name_ : temporary_;
    if (!made.empty()) {
      const DWORD error = GetLastError();
      DeleteFileW(made.c_str());
      SetLastError(error);
    }
    temporary_.clear();
    created_ = false;
  }

  std::u16string name_;
  std::u16string temporary_;  // the file beside the named one, if the save writes one
  bool created_ = false;      // the named file is new, made by this save
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Bytes of image rows made and written at a time by the BMP and TIFF savers: large
// enough that a file takes few writes, and below the size at which the image
// library wakes its workers for the primitives that make a band (under load,
// waking them for each band cost more than the band).
constexpr uint64_t kFileBandBytes = 192 << 10;

// Threads that make and write a file's bands: the saving thread and one worker.
// Making a band (a demosaic, a reorder, rows read from a frame the caches no
// longer hold) and writing it (the copy into the file's pages) take about as
// long; more makers would mostly wait for the writes.
constexpr int kFileThreads = 2;

// This thread's buffers, kept from save to save so that a series of saves maps and
// zeroes no fresh pages: a file's rows, and a whole unpacked image. Null when
// memory runs out.
enum class SaveBuffer { kPiece, kImage, kCount };

uint8_t* ThreadBuffer(SaveBuffer which, uint64_t bytes) {
  struct Buffer {
    std::unique_ptr<uint8_t[]> data;
    uint64_t size = 0;
  };
  thread_local Buffer buffers[static_cast<int>(SaveBuffer::kCount)];
  Buffer& b = buffers[static_cast<int>(which)];
  if (bytes > b.size) {
    b.data.reset();
    b.data.reset(bytes > SIZE_MAX ? nullptr : new (std::nothrow) uint8_t[bytes]);
    b.size = b.data ? bytes : 0;
  }
  return b.data.get();
}

enum class BandsResult { kOk, kMakeFailed, kWriteFailed };

// Makes the bands [0, count) of a file and writes them in order: make(b) makes band
// b on any thread of the image library's row loop (threads of them), while
// write(first, last) writes the made bands [first, last) on the saving thread, so a
// band is made while the one before it is written. The saving thread makes bands
// too whenever none is ready to write: it never waits for a worker that has no
// processor, only, at the end, for the bands a worker is making then. A failed
// make or write ends the save: the bands not yet begun are skipped, and nothing
// runs on any thread for the save once this returns. Make must be safe to run on
// two threads at once for different bands. On one thread each band is written
// before the next is made, so all bands may be made in one piece.
template <typename Make, typename Write>
BandsResult MakeAndWriteBands(uint32_t count, uint64_t bandBytes, int threads, Make&& make,
                              Write&& write) {
  enum : uint8_t { kWaiting, kMade, kFailed };
  // Released by the thread that made the band, acquired by the saving thread.
  const std::unique_ptr<std::atomic<uint8_t>[]> state(new (std::nothrow)
                                                          std::atomic<uint8_t>[count]());
  if (state == nullptr) return BandsResult::kMakeFailed;
  std::atomic<bool> stop{false};
  uint32_t next = 0;         // the first band not written yet; the saving thread's
  bool writeFailed = false;  // the saving thread's
  const auto writeMade = [&] {
    uint32_t end = next;
    while (end < count && state[end].load(std::memory_order_acquire) == kMade) ++end;
    if (end == next || writeFailed) return;
    if (!write(next, end)) {
      writeFailed = true;
      stop.store(true, std::memory_order_relaxed);
    }
    next = end;
  };
  tv::imaging::ForEachRowBlock(
      count, static_cast<int64_t>(bandBytes),
      [&](int64_t begin, int64_t end, int slot) {
        for (int64_t b = begin; b < end; ++b) {
          if (slot == 0) writeMade();
          if (stop.load(std::memory_order_relaxed)) return;
          const bool made = make(static_cast<uint32_t>(b));
          state[b].store(made ? kMade : kFailed, std::memory_order_release);
          if (!made) stop.store(true, std::memory_order_relaxed);
        }
        if (slot == 0) writeMade();
      },
      threads);
  // Every band has been made or skipped, and no worker runs any more.
  if (!stop.load(std::memory_order_relaxed)) writeMade();
  if (writeFailed) return BandsResult::kWriteFailed;
  return next == count ? BandsResult::kOk : BandsResult::kMakeFailed;
}

NUVGRB_STATUS SaveDIBToFileHandleImpl(NUVGRB_HDIB hDIB, HANDLE hFile) {
  LOG_FUNCTION_NAMED("NUVGRB_SaveDIBToFileHandle");
  NUVGRB_CHECK_POINTER(hDIB);
  if (hFile == nullptr || hFile == INVALID_HANDLE_VALUE) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_INVALID_PARAMETER, u"hFile is NULL");
    return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);
  }
  const void* block = GlobalLock(hDIB);
  if (block == nullptr) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_NO_MEMORY, u"pbmi = NULL");
    return NUVGRB_Fail(NUVGRB_ERR_NO_MEMORY);
  }
  DibLayout layout;
  if (!LocateDibPixels(block, GlobalSize(hDIB), &layout) ||
      layout.bytes + sizeof(BITMAPFILEHEADER) > UINT32_MAX) {
    GlobalUnlock(hDIB);
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_INVALID_PARAMETER, u"hDIB is invalid");
    return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);
  }
  BITMAPFILEHEADER fh{};
  fh.bfType = kBmpType;
  fh.bfOffBits = static_cast<DWORD>(sizeof(BITMAPFILEHEADER) + layout.pixelsOffset);
  fh.bfSize = static_cast<DWORD>(sizeof(BITMAPFILEHEADER) + layout.bytes);
  const bool ok = WriteAll(hFile, &fh, sizeof fh) && WriteAll(hFile, block, layout.bytes);
  GlobalUnlock(hDIB);
  return NUVGRB_Fail(ok ? NUVGRB_OK : NUVGRB_ERR_FAILED);
}

NUVGRB_STATUS SaveRawToBMPFileHandleImpl(const NUVGRB_RawPixelInfo* pPixelInfo,
                                         const void* pRawPixelsC, HANDLE hFile) {
  LOG_FUNCTION_NAMED("NUVGRB_SaveRawToBMPFileHandle");
  NUVGRB_CHECK_POINTER(pPixelInfo);
  NUVGRB_CHECK_POINTER(pRawPixelsC);
  if (hFile == nullptr || hFile == INVALID_HANDLE_VALUE) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_INVALID_PARAMETER, u"hFile is NULL");
    return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);
  }
  constexpr NUVGRB_UnpackFlags kFlags = NUVGRB_UNPACK_BOTTOM_UP;
  uint64_t stride = 0;
  NUVGRB_UnpackRawPixelsEx(pPixelInfo, pRawPixelsC, nullptr, &stride, kFlags, nullptr);
  if (stride == 0) return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);  // refused camera data
  const uint32_t height = pPixelInfo->cameraData.Height;
  const uint64_t imageBytes = uint64_t{height} * stride;
  const bool colour = IsColourFrame(*pPixelInfo);
  const uint32_t entries = colour ? 0 : 256;
  const uint64_t offBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER) + 4 * entries;
  if (offBits + imageBytes > UINT32_MAX) return NUVGRB_Fail(NUVGRB_ERR_NO_MEMORY);
  // The rows are made band by band straight into the file's own layout (bottom
  // row first) and go out as they are made.
  BandedUnpack unpack;
  const NUVGRB_STATUS st = NUVGRB_Fail(unpack.Start(*pPixelInfo, pRawPixelsC));
  if (st != NUVGRB_OK) return st;
  const uint64_t rowBytes = uint64_t{pPixelInfo->cameraData.Width} * (colour ? 3 : 1);
  const uint32_t bandRows =
      static_cast<uint32_t>(std::clamp<uint64_t>(kFileBandBytes / stride, 1, height));
  // A grey frame's rows take little making: a worker would cost more than it saves.
  const int threads = colour || pPixelInfo->cameraData.BitDepth > 8 ? kFileThreads : 1;
  // With a worker, bands are made into the file's rows, any of them ahead of the
  // writes; on the saving thread alone, into one band's piece, which stays in the
  // caches. The headers go out with the first band (one write less), just before
  // its rows; the rows start on a cache line, as the unpack's stores want them.
  const bool whole = threads > 1;
  const uint64_t bandBytes = uint64_t{bandRows} * stride;
  constexpr uint64_t kLine = 64;
  uint8_t* const buffer =
      ThreadBuffer(SaveBuffer::kPiece, offBits + kLine + (whole ? imageBytes : bandBytes));
  if (buffer == nullptr) return NUVGRB_Fail(NUVGRB_ERR_NO_MEMORY);
  uint8_t* const image =
      buffer + (reinterpret_cast<uintptr_t>(buffer) + offBits + kLine - 1) / kLine * kLine -
      reinterpret_cast<uintptr_t>(buffer);
  uint8_t* const headers = image - offBits;

  BITMAPFILEHEADER fh{};
  fh.bfType = kBmpType;
  fh.bfSize = static_cast<DWORD>(offBits + imageBytes);
  fh.bfOffBits = static_cast<DWORD>(offBits);
  const BITMAPINFOHEADER ih = FrameDibHeader(*pPixelInfo, colour, imageBytes, 0);
  std::memcpy(headers, &fh, sizeof fh);
  std::memcpy(headers + sizeof fh, &ih, sizeof ih);
  if (!colour) FillGreyColourTable(reinterpret_cast<RGBQUAD*>(headers + sizeof fh + sizeof ih));
  const uint32_t bands = (height + bandRows - 1) / bandRows;
  const auto bandAt = [&](uint32_t band) { return image + (whole ? band * bandBytes : 0); };
  const auto make = [&](uint32_t band) {
    const uint32_t first = band * bandRows, count = std::min(height - first, bandRows);
    uint8_t* const rows = bandAt(band);
    if (!unpack.BandInto(first, count, rows, stride, true)) return false;
    if (stride > rowBytes)
      for (uint32_t r = 0; r < count; ++r)
        std::memset(rows + uint64_t{r} * stride + rowBytes, 0, stride - rowBytes);  // padding
    return true;
  };
  const auto write = [&](uint32_t firstBand, uint32_t endBand) {
    const uint64_t from = firstBand * bandBytes;
    const uint64_t to = std::min<uint64_t>(endBand * bandBytes, imageBytes);
    const uint64_t prefix = firstBand == 0 ? offBits : 0;
    return WriteAll(hFile, bandAt(firstBand) - prefix, prefix + to - from);
  };
  switch (MakeAndWriteBands(bands, bandBytes, threads, make, write)) {
    case BandsResult::kOk:
      return NUVGRB_Fail(NUVGRB_OK);
    case BandsResult::kMakeFailed:
      return NUVGRB_Fail(NUVGRB_ERR_NO_MEMORY);
    case BandsResult::kWriteFailed:
      break;
  }
  return NUVGRB_Fail(NUVGRB_ERR_FAILED);
}

template <typename Char>
NUVGRB_STATUS SaveDIBToNamedFile(NUVGRB_HDIB hDIB, const Char* lpszFileName) {
  NUVGRB_CHECK_POINTER(hDIB);
  NUVGRB_CHECK_POINTER(lpszFileName);
  ImageFileWriter file(lpszFileName);
  if (file.handle() == INVALID_HANDLE_VALUE) {
    NUVGRB_SetSystemLastError(GetLastError());
    return NUVGRB_Fail(NUVGRB_ERR_FAILED);
  }
  NUVGRB_STATUS st = SaveDIBToFileHandleImpl(hDIB, file.handle());
  if (st == NUVGRB_OK && !file.Commit()) st = NUVGRB_ERR_FAILED;
  return NUVGRB_Fail(st);
}

template <typename Char>
NUVGRB_STATUS SaveRawToBMPNamedFile(const NUVGRB_RawPixelInfo* pPixelInfo, const void* pRawPixelsC,
                                    const Char* lpszFileName) {
  if (lpszFileName == nullptr) {
    NUVGRB_SetSystemLastError(ERROR_INVALID_PARAMETER);
    return NUVGRB_Fail(NUVGRB_ERR_FAILED);
  }
  ImageFileWriter file(lpszFileName);
  if (file.handle() == INVALID_HANDLE_VALUE) {
    NUVGRB_SetSystemLastError(GetLastError());
    return NUVGRB_Fail(NUVGRB_ERR_FAILED);
  }
  NUVGRB_STATUS st = SaveRawToBMPFileHandleImpl(pPixelInfo, pRawPixelsC, file.handle());
  if (st == NUVGRB_OK && !file.Commit()) st = NUVGRB_ERR_FAILED;
  return NUVGRB_Fail(st);
}

// ---- JPEG ----

// Rows demosaiced at a time for the encoder: a band and the plane rows around it
// stay in the caches until the encoder has read them.
constexpr uint32_t kJpegBandRows = 32;

template <typename Char>
NUVGRB_STATUS SaveRawToJPG(const NUVGRB_RawPixelInfo* pPixelInfo, const void* pRawPixelsC,
                           const Char* lpszFileName, uint8_t quality) {
  NUVGRB_CHECK_POINTER(pPixelInfo);
  NUVGRB_CHECK_POINTER(pRawPixelsC);
  NUVGRB_CHECK_POINTER(lpszFileName);
  uint64_t stride = 0;
  NUVGRB_UnpackRawPixelsEx(pPixelInfo, pRawPixelsC, nullptr, &stride, 0, nullptr);
  if (stride == 0) return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);  // refused camera data
  // The encoder takes the unpacked rows band by band as it goes: an 8-bit frame is
  // never unpacked into a whole image first.
  BandedUnpack unpack;
  // Also clears the size query's refusal from the last error, as an unpack would.
  const NUVGRB_STATUS st = NUVGRB_Fail(unpack.Start(*pPixelInfo, pRawPixelsC));
  if (st != NUVGRB_OK) return st;

  tv::jpeg::ImageView view;
  view.width = pPixelInfo->cameraData.Width;
  view.height = pPixelInfo->cameraData.Height;
  view.format =
      IsColourFrame(*pPixelInfo) ? tv::jpeg::PixelFormat::kBGR : tv::jpeg::PixelFormat::kGrey;
  tv::jpeg::EncodeSettings settings;
  settings.quality = quality;
  settings.subsampling = tv::jpeg::Subsampling::k422;
  const tv::jpeg::RowSource rows = [&unpack](uint32_t first, uint32_t count, size_t* rowStride) {
    uint64_t bandStride = 0;
    const uint8_t* band = unpack.Band(first, count, &bandStride);
    *rowStride = static_cast<size_t>(bandStride);
    return band;
  };

  int result;
  ImageFileWriter file(lpszFileName);
  if (file.handle() == INVALID_HANDLE_VALUE) {
    NUVGRB_SetSystemLastError(GetLastError());
    result = tv::jpeg::kWriteFailed;
  } else {
    const HANDLE handle = file.handle();
    result = tv::jpeg::EncodeRows(
        view, kJpegBandRows, rows, settings,
        [handle](const uint8_t* data, size_t size) { return WriteAll(handle, data, size); });
    if (result == tv::jpeg::kOk && !file.Commit()) result = tv::jpeg::kWriteFailed;
  }
  if (result != tv::jpeg::kOk) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, result, u"Can't save JPEG file: %hs",
                tv::jpeg::StatusText(result));
    return NUVGRB_ERR_FAILED;
  }
  return NUVGRB_OK;
}

// ---- TIFF ----

// libtiff's messages go to the debugger output, never to the SDK log.
void TiffMessage(const char* module, const char* kind, const char* fmt, va_list ap) {
  char text[1024];
  // libtiff's formats are C printf formats.
  std::vsnprintf(text, sizeof text, fmt, ap);
  std::string line =
      std::string(module != nullptr ? module : "LIBTIFF") + " " + kind + " " + text + "\n";
  OutputDebugStringA(line.c_str());
}
void TiffError(const char* module, const char* fmt, va_list ap) {
  TiffMessage(module, "Error", fmt, ap);
}
void TiffWarning(const char* module, const char* fmt, va_list ap) {
  TiffMessage(module, "Warning", fmt, ap);
}

// libtiff is loaded at the first TIFF save, not with the SDK: with its codec
// libraries it is half a dozen shared objects that every program's start would map
// and relocate, and most programs never save a TIFF.
struct TiffLibrary {
  decltype(&TIFFClientOpen) ClientOpen = nullptr;
  decltype(&TIFFClose) Close = nullptr;
  decltype(&TIFFFlush) Flush = nullptr;
  decltype(&TIFFSetField) SetField = nullptr;
  decltype(&TIFFWriteRawStrip) WriteRawStrip = nullptr;
};

template <class F>
bool Resolve(HMODULE module, const char* name, F* f) {
  *f = reinterpret_cast<F>(GetProcAddress(module, name));
  return *f != nullptr;
}

// Null when libtiff or one of the calls is missing. Thread-safe: loaded once, with
// the message handlers installed, by whichever thread saves first.
const TiffLibrary* Tiff() {
  static const TiffLibrary* const library = []() -> const TiffLibrary* {
    HMODULE module = LoadLibraryW(u"" TV_TIFF_LIBRARY);
    if (module == nullptr) return nullptr;
    static TiffLibrary t;
    decltype(&TIFFSetErrorHandler) setErrorHandler = nullptr;
    decltype(&TIFFSetWarningHandler) setWarningHandler = nullptr;
    const bool whole = Resolve(module, "TIFFClientOpen", &t.ClientOpen) &&
                       Resolve(module, "TIFFClose", &t.Close) &&
                       Resolve(module, "TIFFFlush", &t.Flush) &&
                       Resolve(module, "TIFFSetField", &t.SetField) &&
                       Resolve(module, "TIFFWriteRawStrip", &t.WriteRawStrip) &&
                       Resolve(module, "TIFFSetErrorHandler", &setErrorHandler) &&
                       Resolve(module, "TIFFSetWarningHandler", &setWarningHandler);
    if (!whole) return nullptr;
    setErrorHandler(TiffError);
    setWarningHandler(TiffWarning);
    return &t;
  }();
  return library;
}

// The file behind a TIFF being written; records a failed write or close. The file
// starts empty and only this writer moves its pointer, so the pointer and the size
// are known here: libtiff asks for both before every strip, and each answer would
// otherwise cost a system call. Libtiff's own small writes (the header; at the end
// the directory, the strip tables and the header's link to the directory, each
// after a seek) are kept and go out with the bytes next to them, as are strips
// that stay where they are until the file is finished (a grey frame's own rows):
// such a file takes one gathering write, others a few calls instead of a dozen.
// Thread-bound: the saving thread's.
class TiffFile {
 public:
  explicit TiffFile(HANDLE handle) : handle_(handle) {}

  HANDLE handle() const { return handle_; }
  bool failed() const { return failed_; }
  uint64_t size() const { return size_; }
  // Strips written from now on stay where they are until Finish.
  void KeepStrips() { keepStrips_ = true; }

  tmsize_t Read(void* buf, tmsize_t size) {
    DWORD read = 0;
    if (size < 0 || size > INT32_MAX || !WriteKept() || !MovePointer(position_) ||
        !ReadFile(handle_, buf, static_cast<DWORD>(size), &read, nullptr))
      return -1;
    pointer_ = position_ += read;
    return read;
  }

  tmsize_t Write(const void* buf, tmsize_t size) {
    if (size < 0 || size > INT32_MAX) return Failed();
    const auto* data = static_cast<const uint8_t*>(buf);
    const uint64_t at = position_, end = at + static_cast<uint64_t>(size);
    const bool small = static_cast<uint64_t>(size) <= kSmallBytes;
    bool overlaps = false;
    for (const Piece& p : kept_) {
      if (at >= p.at && end <= p.at + p.size && p.data == nullptr) {  // a patch of kept bytes
        std::memcpy(bytes_.data() + p.offset + (at - p.at), data, static_cast<size_t>(size));
        return Wrote(end, size);
      }
      overlaps = overlaps || (at < p.at + p.size && p.at < end);
    }
    if (overlaps && !WriteKept()) return Failed();
    if (small) {
      kept_.push_back({at, nullptr, bytes_.size(), static_cast<uint32_t>(size)});
      bytes_.insert(bytes_.end(), data, data + size);
    } else {
      // Any kept bytes go out with it (the header just before the first strip).
      kept_.push_back({at, data, 0, static_cast<uint32_t>(size)});
      if (!keepStrips_ && !WriteKept()) return Failed();
    }
    return Wrote(end, size);
  }

  toff_t Seek(toff_t offset, int whence) {
    const uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? position_ : size_;
    const uint64_t to = base + offset;
    if (static_cast<int64_t>(to) < 0) return static_cast<toff_t>(-1);
    position_ = to;
    return static_cast<toff_t>(to);
  }

  // Writes what is kept; false (the reason in the system last error) when this or
  // an earlier write failed.
  bool Finish() { return WriteKept() && !failed_; }

 private:
  // Bytes of a write that is kept rather than written at once: libtiff's own
  // writes are a few hundred bytes, strips of image rows about kFileBandBytes.
  static constexpr uint64_t kSmallBytes = 4096;

  // A write not made yet: its bytes where the caller keeps them (data), or a copy
  // in bytes_ from offset.
  struct Piece {
    uint64_t at;
    const uint8_t* data;
    size_t offset;
    uint32_t size;
  };

  tmsize_t Wrote(uint64_t end, tmsize_t size) {
    position_ = end;
    size_ = std::max(size_, end);
    return size;
  }
  tmsize_t Failed() {
    failed_ = true;
    return -1;
  }

  bool MovePointer(uint64_t to) {
    if (to == pointer_) return true;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(to);
    if (!SetFilePointerEx(handle_, at, nullptr, FILE_BEGIN)) {
      NUVGRB_SetSystemLastError(GetLastError());
      return false;
    }
    pointer_ = to;
    return true;
  }

  // The kept writes in file order, each run of adjacent ones in one gathering
  // write. Kept writes never overlap: a write over one writes them first.
  bool WriteKept() {
    if (failed_) return false;
    std::sort(kept_.begin(), kept_.end(),
              [](const Piece& a, const Piece& b) { return a.at < b.at; });
    std::vector<tv::win32::WriteSegment> run;
    for (size_t i = 0; i < kept_.size();) {
      const uint64_t start = kept_[i].at;
      uint64_t end = start;
      run.clear();
      for (; i < kept_.size() && kept_[i].at == end; end += kept_[i++].size)
        run.push_back({kept_[i].data != nullptr ? kept_[i].data : bytes_.data() + kept_[i].offset,
                       kept_[i].size});
      if (!MovePointer(start) ||
          !WriteAllGathered(handle_, run.data(), static_cast<DWORD>(run.size()))) {
        failed_ = true;
        return false;
      }
      pointer_ = end;
    }
    kept_.clear();
    bytes_.clear();
    return true;
  }

  HANDLE handle_;
  bool failed_ = false;
  bool keepStrips_ = false;
  uint64_t position_ = 0;  // libtiff's file pointer
  uint64_t size_ = 0;      // the file's size once the kept writes are made
  uint64_t pointer_ = 0;   // the handle's file pointer
  std::vector<Piece> kept_;
  std::vector<uint8_t> bytes_;
};

tmsize_t TiffRead(thandle_t h, void* buf, tmsize_t size) {
  return static_cast<TiffFile*>(h)->Read(buf, size);
}
tmsize_t TiffWrite(thandle_t h, void* buf, tmsize_t size) {
  return static_cast<TiffFile*>(h)->Write(buf, size);
}
toff_t TiffSeek(thandle_t h, toff_t offset, int whence) {
  return static_cast<TiffFile*>(h)->Seek(offset, whence);
}
// The file itself is closed by its writer, which names it only after a clean close.
int TiffClose(thandle_t h) {
  return static_cast<TiffFile*>(h)->failed() ? -1 : 0;
}
toff_t TiffSize(thandle_t h) {
  return static_cast<TiffFile*>(h)->size();
}
int TiffMap(thandle_t, void**, toff_t*) {
  return 0;
}
void TiffUnmap(thandle_t, void*, toff_t) {}

// Bytes per pixel of the rows handed to libtiff, by bits per pixel: a count the
// unpack does not answer is taken as one byte a pixel.
uint64_t TiffPixelBytes(int32_t bpp) {
  const uint32_t n = NUVGRB_UnpackedPixelBytes(bpp);
  return n != 0 ? n : 1;
}

// A TIFF strip from count rows of an unpacked image (stride bytes apart): the rows
// without their padding, and for colour (samples 3 or 4) red first where the image
// has blue first; a fourth sample stays as it is.
void MakeTiffStrip(const uint8_t* image, uint64_t stride, uint8_t* strip, uint64_t rowBytes,
                   uint32_t width, uint32_t count, uint32_t samples, bool wide) {
  const int step = static_cast<int>(stride), out = static_cast<int>(rowBytes);
  const IppiSize pixels{static_cast<int>(width), static_cast<int>(count)};
  if (!wide || samples == 0) {
    ippiCopy_8u_C1R(image, step, strip, out, IppiSize{out, static_cast<int>(count)});
    if (samples == 3) {
      const int order[3] = {2, 1, 0};
      ippiSwapChannels_8u_C3IR(strip, out, pixels, order);
    } else if (samples == 4) {
      const int order[4] = {2, 1, 0, 3};
      ippiSwapChannels_8u_C4IR(strip, out, pixels, order);
    }
    return;
  }
  const auto* in16 = reinterpret_cast<const Ipp16u*>(image);
  auto* out16 = reinterpret_cast<Ipp16u*>(strip);
  const int order[3] = {2, 1, 0};
  if (samples == 4) {
    ippiCopy_16u_C4R(in16, step, out16, out, pixels);
    ippiSwapChannels_16u_AC4R(in16, step, out16, out, pixels, order);
  } else {
    ippiSwapChannels_16u_C3R(in16, step, out16, out, pixels, order);
  }
}

#define TIFF_CHECK(call, text)                                                                    \
  do {                                                                                            \
    const int answer_ = (call);                                                                   \
    if (answer_ != 1) {                                                                           \
      LOG_MESSAGE(LOG_SEVERITY_ERROR, answer_, u"Can't save TIFF file: %hs = %d", text, answer_); \
      tiff->Close(tif);                                                                           \
      return NUVGRB_ERR_FAILED;                                                                   \
    }                                                                                             \
  } while (0)

template <typename Char>
NUVGRB_STATUS SaveRawToTIFFFileT(const NUVGRB_RawPixelInfo* pPixelInfo, const void* pRawPixelsC,
                                 const Char* lpszFileName, NUVGRB_UnpackFlags flags) {
  LOG_FUNCTION_NAMED("NUVGRB_SaveRawToTIFFFileT");
  NUVGRB_CHECK_POINTER(pPixelInfo);
  NUVGRB_CHECK_POINTER(pRawPixelsC);
  NUVGRB_CHECK_POINTER(lpszFileName);
  const TiffLibrary* const tiff = Tiff();
  if (tiff == nullptr) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, 0, u"Can't save TIFF file: %hs", "no " TV_TIFF_LIBRARY);
    return NUVGRB_ERR_FAILED;
  }
  ImageFileWriter writer(lpszFileName);
  TiffFile file(writer.handle());
  TIFF* tif = file.handle() == INVALID_HANDLE_VALUE
                  ? nullptr
                  : tiff->ClientOpen("NUVGRB", "w", &file, TiffRead, TiffWrite, TiffSeek, TiffClose,
                                     TiffSize, TiffMap, TiffUnmap);
  if (tif == nullptr) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, 0, u"Can't create TIFF file");
    return NUVGRB_ERR_FAILED;
  }
  const NUVGRB_RawPixelInfo& info = *pPixelInfo;
  int32_t bpp = 0;
  uint64_t queried = 0;
  NUVGRB_UnpackRawPixelsEx(pPixelInfo, pRawPixelsC, nullptr, &queried, flags, &bpp);
  if (queried == 0) {  // refused camera data
    tiff->Close(tif);
    return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);
  }
  const uint32_t width = info.cameraData.Width, height = info.cameraData.Height;
  const uint32_t bd = info.cameraData.BitDepth;
  const bool colour = IsColourFrame(info);
  const bool four = colour && (flags & NUVGRB_UNPACK_FOUR_CHANNELS) != 0;
  // The unpacker's own sample size, which the table of bits per pixel does not
  // give for every depth (a 9-bit frame, say).
  const bool wide = (flags & NUVGRB_UNPACK_FULL_DEPTH) && bd > 8 && bd != 24;
  const uint64_t stride = std::max<uint64_t>(uint64_t{width} * TiffPixelBytes(bpp), queried);

  // The 8-bit top-down image (no flags) comes band by band, as the JPEG and BMP
  // savers take it. Other images are unpacked whole into this thread's image, or
  // taken from the frame itself where it already is the image: one channel,
  // nothing to decode, and raw rows exactly a stride apart.
  BandedUnpack bands;
  const uint8_t* rows = static_cast<const uint8_t*>(pRawPixelsC);
  if (flags == 0) {
    const NUVGRB_STATUS st = NUVGRB_Fail(bands.Start(info, pRawPixelsC, true));
    if (st != NUVGRB_OK) {
      tiff->Close(tif);
      return st;
    }
  } else {
    RawGeometry g;
    const bool rawIsImage = !IsUnpackNeeded(pPixelInfo, flags) && !colour &&
                            !IsDecodeNeeded(info) && ComputeRawGeometry(info, wide ? 2 : 1, &g) &&
                            g.Ch == 1 && g.lineBytes == stride;
    if (!rawIsImage) {
      uint8_t* image = ThreadBuffer(SaveBuffer::kImage, stride * height);
      if (image == nullptr) {
        tiff->Close(tif);
        return NUVGRB_Fail(NUVGRB_ERR_NO_MEMORY);
      }
      uint64_t s = stride;
      const NUVGRB_STATUS st =
          NUVGRB_UnpackRawPixelsEx(pPixelInfo, pRawPixelsC, image, &s, flags, nullptr);
      if (st != NUVGRB_OK) {
        tiff->Close(tif);
        return st;
      }
      rows = image;
    }
  }

  TIFF_CHECK(tiff->SetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG),
             "TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG)");
  const uint32_t samples = !colour ? 1 : four ? 4 : 3;
  TIFF_CHECK(tiff->SetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples),
             "TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL)");
  if (!colour) {
    TIFF_CHECK(tiff->SetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK),
               "TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK)");
  } else {
    TIFF_CHECK(tiff->SetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB),
               "TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB)");
    if (four) {
      const uint16_t bundle[1] = {EXTRASAMPLE_UNSPECIFIED};
      TIFF_CHECK(tiff->SetField(tif, TIFFTAG_EXTRASAMPLES, 1, bundle),
                 "TIFFSetField(tif, TIFFTAG_EXTRASAMPLES,bundle)");
    }
  }
  TIFF_CHECK(tiff->SetField(tif, TIFFTAG_BITSPERSAMPLE, wide ? 16 : 8),
             "TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE,(outBitDepth>8?16:8))");
  TIFF_CHECK(tiff->SetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE),
             "TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE)");
  TIFF_CHECK(tiff->SetField(tif, TIFFTAG_IMAGEWIDTH, width),
             "TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, pPixelInfo->cameraData.Width)");
  TIFF_CHECK(tiff->SetField(tif, TIFFTAG_IMAGELENGTH, height),
             "TIFFSetField(tif, TIFFTAG_IMAGELENGTH)");
  // Strips of about kFileBandBytes, each written whole: a file takes a few writes.
  const uint64_t rowBytes = uint64_t{width} * samples * (wide ? 2 : 1);
  const uint32_t stripRows =
      static_cast<uint32_t>(std::clamp<uint64_t>(kFileBandBytes / rowBytes, 1, height));
  TIFF_CHECK(tiff->SetField(tif, TIFFTAG_ROWSPERSTRIP, stripRows),
             "TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP)");
  // Rows that already are the file's rows go out as they are (a grey frame's rows
  // where they are); other strips are made (red first, without padding) into this
  // thread's buffer of the file's rows, while the strips before are written.
  const bool banded = flags == 0 && (colour || bd > 8);
  uint64_t from = stride;
  if (flags == 0 && !banded) rows = bands.Band(0, height, &from);
  if (rows == nullptr) {
    tiff->Close(tif);
    return NUVGRB_Fail(NUVGRB_ERR_NO_MEMORY);
  }
  const bool straight = !banded && !(colour && flags != 0) && from == rowBytes;
  if (straight) file.KeepStrips();  // they stay where they are until the save returns
  // A grey frame's rows take little making: a worker would cost more than it saves.
  // With one, strips are made into the file's rows, any of them ahead of the
  // writes; on the saving thread alone, into one strip's piece.
  const int threads = banded || colour ? kFileThreads : 1;
  const bool whole = threads > 1;
  const uint64_t stripBytes = uint64_t{stripRows} * rowBytes;
  uint8_t* const strips =
      straight ? nullptr
               : ThreadBuffer(SaveBuffer::kPiece, whole ? uint64_t{height} * rowBytes : stripBytes);
  if (!straight && strips == nullptr) {
    tiff->Close(tif);
    return NUVGRB_Fail(NUVGRB_ERR_NO_MEMORY);
  }
  const auto make = [&](uint32_t strip) {
    if (straight) return true;
    const uint32_t first = strip * stripRows, count = std::min(stripRows, height - first);
    uint8_t* const into = strips + (whole ? strip * stripBytes : 0);
    if (banded) return bands.BandInto(first, count, into, rowBytes, false);
    MakeTiffStrip(rows + from * first, from, into, rowBytes, width, count,
                  colour && flags != 0 ? samples : 0, wide);
    return true;
  };
  const auto write = [&](uint32_t firstStrip, uint32_t endStrip) {
    for (uint32_t strip = firstStrip; strip < endStrip; ++strip) {
      const uint32_t first = strip * stripRows, count = std::min(stripRows, height - first);
      const uint8_t* const data =
          straight ? rows + from * first : strips + (whole ? strip * stripBytes : 0);
      const tmsize_t bytes = static_cast<tmsize_t>(rowBytes * count);
      if (tiff->WriteRawStrip(tif, strip, const_cast<uint8_t*>(data), bytes) != bytes) {
        LOG_MESSAGE(LOG_SEVERITY_ERROR, 0, u"Can't save TIFF file: %hs", "TIFFWriteRawStrip");
        return false;
      }
    }
    return true;
  };
  const BandsResult made =
      MakeAndWriteBands((height + stripRows - 1) / stripRows, stripBytes, threads, make, write);
  if (made != BandsResult::kOk) {
    tiff->Close(tif);
    return made == BandsResult::kMakeFailed ? NUVGRB_Fail(NUVGRB_ERR_NO_MEMORY) : NUVGRB_ERR_FAILED;
  }
  // The directory and the last strip reach the disk only now: a full disk or a
  // failed close shows here, and must not be reported as a saved file.
  const int flushed = tiff->Flush(tif);
  tiff->Close(tif);
  if (flushed != 1 || !file.Finish() || !writer.Commit()) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, flushed, u"Can't save TIFF file: %hs = %d", "TIFFClose(tif)",
                flushed);
    return NUVGRB_Fail(NUVGRB_ERR_FAILED);
  }
  return NUVGRB_OK;
}

}  // namespace

extern "C" {

NUVGRB_API NUVGRB_STATUS NUVGRB_SaveDIBToFileHandle(NUVGRB_HDIB hDIB, void* hFile) {
  return SaveDIBToFileHandleImpl(hDIB, hFile);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_SaveDIBToFile(NUVGRB_HDIB hDIB, const char* lpszFileName) {
  LOG_FUNCTION_NAMED("NUVGRB_SaveDIBToFile");
  return SaveDIBToNamedFile(hDIB, lpszFileName);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_SaveDIBToFileW(NUVGRB_HDIB hDIB, const char16_t* lpszFileName) {
  LOG_FUNCTION_NAMED("NUVGRB_SaveDIBToFileW");
  return SaveDIBToNamedFile(hDIB, lpszFileName);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_SaveRawToBMPFileHandle(const NUVGRB_RawPixelInfo* pPixelInfo,
                                                       const void* pRawPixelsC, void* hFile) {
  return SaveRawToBMPFileHandleImpl(pPixelInfo, pRawPixelsC, hFile);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_SaveRawToBMPFileA(const NUVGRB_RawPixelInfo* pPixelInfo,
                                                  const void* pRawPixelsC,
                                                  const char* lpszFileName) {
  LOG_FUNCTION_NAMED("NUVGRB_SaveRawToBMPFileA");
  return SaveRawToBMPNamedFile(pPixelInfo, pRawPixelsC, lpszFileName);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_SaveRawToBMPFileW(const NUVGRB_RawPixelInfo* pPixelInfo,
                                                  const void* pRawPixelsC,
                                                  const char16_t* lpszFileName) {
  LOG_FUNCTION_NAMED("NUVGRB_SaveRawToBMPFileW");
  return SaveRawToBMPNamedFile(pPixelInfo, pRawPixelsC, lpszFileName);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_SaveRawToJPGFileA(const NUVGRB_RawPixelInfo* pPixelInfo,
                                                  const void* pRawPixelsC, const char* lpszFileName,
                                                  uint8_t quality) {
  LOG_FUNCTION_NAMED("NUVGRB_SaveRawToJPGFileA");
  return SaveRawToJPG(pPixelInfo, pRawPixelsC, lpszFileName, quality);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_SaveRawToJPGFileW(const NUVGRB_RawPixelInfo* pPixelInfo,
                                                  const void* pRawPixelsC,
                                                  const char16_t* lpszFileName, uint8_t quality) {
  LOG_FUNCTION_NAMED("NUVGRB_SaveRawToJPGFileW");
  return SaveRawToJPG(pPixelInfo, pRawPixelsC, lpszFileName, quality);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_SaveRawToTIFFFileA(const NUVGRB_RawPixelInfo* pPixelInfo,
                                                   const void* pRawPixelsC,
                                                   const char* lpszFileName,
                                                   NUVGRB_UnpackFlags flags) {
  return SaveRawToTIFFFileT(pPixelInfo, pRawPixelsC, lpszFileName, flags);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_SaveRawToTIFFFileW(const NUVGRB_RawPixelInfo* pPixelInfo,
                                                   const void* pRawPixelsC,
                                                   const char16_t* lpszFileName,
                                                   NUVGRB_UnpackFlags flags) {
  return SaveRawToTIFFFileT(pPixelInfo, pRawPixelsC, lpszFileName, flags);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_TIFFAddComent(void) {
  return NUVGRB_NotSupported();
}

// ---- TIFF-data records ----

}  // extern "C"

// A frame kept for saving later: a copy of the description and of the raw bytes.
// Thread-safety: plain data, owned by the application until NUVGRB_ReleaseTiff.
struct NUVGRB_TIFFData {
  NUVGRB_RawPixelInfo pixelInfo;
  void* pRawPixels;      // VirtualAlloc copy of the frame
  uint32_t unpackFlags;  // 3, or 1 from the _LSB forms; the low byte is passed on
};

namespace {

// Both exports in one: its records are those of the export `name`.
#pragma push_macro("LOG_MESSAGE")
#undef LOG_MESSAGE
#define LOG_MESSAGE(severity, code, ...) LOG_MESSAGE_AS(name, severity, code, __VA_ARGS__)
NUVGRB_STATUS ConvertPixels2TiffImpl(hNUVGRB hNUVGRB, const void* pRawPixelsC, uint32_t dwSize,
                                     NUVGRB_TIFFData** phTIFFData, const char* name,
                                     uint32_t flags) {
  NUVGRB_CHECK_HANDLE(hNUVGRB);
  NUVGRB_CHECK_POINTER(phTIFFData);
  if (!NUVGRB_IsOldStyleAllowed(hNUVGRB)) {
    NUVGRB_LOG_MIXING(name);
    return NUVGRB_NotSupported();
  }
  if (hNUVGRB->pPixelInfoOld == nullptr) return NUVGRB_Fail(NUVGRB_ERR_NOT_PREPARED);
  NUVGRB_CHECK_POINTER(pRawPixelsC);
  // Saving the record reads the whole frame the description gives; a shorter
  // copy would be read past its end.
  const auto& described = *static_cast<const NUVGRB_RawPixelInfo*>(hNUVGRB->pPixelInfoOld);
  if (IsCameraDataValid(described) && RawFrameBytes(described) > dwSize) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_INVALID_PARAMETER, u"dwSize is too small");
    return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);
  }
  auto* record = new (std::nothrow) NUVGRB_TIFFData{};
  void* copy = record != nullptr && dwSize != 0
                   ? VirtualAlloc(nullptr, dwSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)
                   : nullptr;
  if (copy == nullptr) {
    delete record;
    return NUVGRB_Fail(NUVGRB_ERR_NO_MEMORY);
  }
  record->pixelInfo = *static_cast<const NUVGRB_RawPixelInfo*>(hNUVGRB->pPixelInfoOld);
  std::memcpy(copy, pRawPixelsC, dwSize);
  record->pRawPixels = copy;
  record->unpackFlags = flags;
  *phTIFFData = record;
  return NUVGRB_Fail(NUVGRB_OK);
}
#pragma pop_macro("LOG_MESSAGE")

}  // namespace

extern "C" {

NUVGRB_API NUVGRB_STATUS NUVGRB_ConvertPixels2Tiff(hNUVGRB hNUVGRB, const void* pRawPixelsC,
                                                   uint32_t dwSize, NUVGRB_TIFFData** phTIFFData) {
  LOG_FUNCTION_NAMED("NUVGRB_ConvertPixels2Tiff");
  return ConvertPixels2TiffImpl(hNUVGRB, pRawPixelsC, dwSize, phTIFFData,
                                "NUVGRB_ConvertPixels2Tiff",
                                NUVGRB_UNPACK_FULL_DEPTH | NUVGRB_UNPACK_NORMALIZE);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_ConvertPixels2Tiff_LSB(hNUVGRB hNUVGRB, const void* pRawPixelsC,
                                                       uint32_t dwSize,
                                                       NUVGRB_TIFFData** phTIFFData) {
  LOG_FUNCTION_NAMED("NUVGRB_ConvertPixels2Tiff_LSB");
  return ConvertPixels2TiffImpl(hNUVGRB, pRawPixelsC, dwSize, phTIFFData,
                                "NUVGRB_ConvertPixels2Tiff_LSB", NUVGRB_UNPACK_FULL_DEPTH);
}

}  // extern "C"

namespace {

// The newest working buffer, locked for the time of the copy.
NUVGRB_STATUS GetTiffDataImpl(hNUVGRB hNUVGRB, NUVGRB_TIFFData** phTIFFData, const char* name,
                              NUVGRB_STATUS (*convert)(NUVGRB_GIS*, const void*, uint32_t,
                                                       NUVGRB_TIFFData**)) {
  NUVGRB_CHECK_HANDLE(hNUVGRB);
  NUVGRB_CHECK_POINTER(phTIFFData);
  if (!NUVGRB_IsOldStyleAllowed(hNUVGRB)) {
    NUVGRB_LOG_MIXING(name);
    return NUVGRB_NotSupported();
  }
  void* buffer = nullptr;
  uint32_t size = 0;
  const NUVGRB_STATUS locked = NUVGRB_LockBuffer(hNUVGRB, &buffer, &size);
  if (locked != NUVGRB_OK) return NUVGRB_Fail(locked);
  const NUVGRB_STATUS st = convert(hNUVGRB, buffer, size, phTIFFData);
  NUVGRB_UnlockBuffer(hNUVGRB, buffer);
  return NUVGRB_Fail(st);
}

}  // namespace

extern "C" {

NUVGRB_API NUVGRB_STATUS NUVGRB_GetTiffData(hNUVGRB hNUVGRB, NUVGRB_TIFFData** phTIFFData) {
  NUVGRB_ENTER_NAMED("NUVGRB_GetTiffData");
  return GetTiffDataImpl(hNUVGRB, phTIFFData, "NUVGRB_GetTiffData", &NUVGRB_ConvertPixels2Tiff);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_GetTiffData_LSB(hNUVGRB hNUVGRB, NUVGRB_TIFFData** phTIFFData) {
  NUVGRB_ENTER_NAMED("NUVGRB_GetTiffData_LSB");
  return GetTiffDataImpl(hNUVGRB, phTIFFData, "NUVGRB_GetTiffData_LSB",
                         &NUVGRB_ConvertPixels2Tiff_LSB);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_ReleaseTiff(hNUVGRB /*hNUVGRB*/, NUVGRB_TIFFData** phTIFFData) {
  LOG_FUNCTION_NAMED("NUVGRB_ReleaseTiff");
  NUVGRB_CHECK_POINTER(phTIFFData);
  if (*phTIFFData == nullptr) return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);
  VirtualFree((*phTIFFData)->pRawPixels, 0, MEM_RELEASE);
  delete *phTIFFData;
  // Cleared, so a second release answers 5 instead of freeing the record again.
  *phTIFFData = nullptr;
  return NUVGRB_Fail(NUVGRB_OK);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_SaveTIFFToFile(NUVGRB_TIFFData* hTIFFData,
                                               const char* lpszFileName) {
  LOG_FUNCTION_NAMED("NUVGRB_SaveTIFFToFile");
  NUVGRB_CHECK_POINTER(hTIFFData);
  return SaveRawToTIFFFileT(&hTIFFData->pixelInfo, hTIFFData->pRawPixels, lpszFileName,
                            static_cast<NUVGRB_UnpackFlags>(hTIFFData->unpackFlags & 0xFF));
}

}  // extern "C"
