// Saving frames as TIFF files, through libtiff loaded at the first save.
#include <tiffio.h>
#include <windows.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "NUVGRB_GIS.h"
#include "NUVGRB_common.h"
#include "NUVGRB_dib.h"
#include "NUVGRB_export.h"
#include "NUVGRB_save.h"
#include "NUVGRB_unpack.h"
#include "imaging/ippi.h"
#include "nuvgrb/NUVGRB.h"
#include "nuvgrb/NUVGRB_pixelbytes.h"

NUVGRB_LOG_SOURCE("SaveImageFunctions", "NUVGRB3")

using namespace save_image;

namespace {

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
      if (!keepStrips_ && !WriteKept(false)) return Failed();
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
  // write. Kept writes never overlap: a write over one writes them first. Unless
  // all is asked for, the last run ends on a page of the file and the bytes after
  // it are kept (copied: a strip's buffer may be made again) for the next write: a
  // write that ends inside a page leaves the next one a partly written page to take
  // up, which costs ext4 about a tenth more for a series of strips.
  bool WriteKept(bool all = true) {
    if (failed_) return false;
    std::sort(kept_.begin(), kept_.end(),
              [](const Piece& a, const Piece& b) { return a.at < b.at; });
    std::vector<tv::win32::WriteSegment> run;
    std::vector<uint8_t> tail;
    uint64_t tailAt = 0;
    for (size_t i = 0; i < kept_.size();) {
      const uint64_t start = kept_[i].at;
      uint64_t end = start;
      run.clear();
      for (; i < kept_.size() && kept_[i].at == end; end += kept_[i++].size)
        run.push_back({kept_[i].data != nullptr ? kept_[i].data : bytes_.data() + kept_[i].offset,
                       kept_[i].size});
      if (!all && i == kept_.size()) {
        tailAt = std::max(start, end / kFilePageBytes * kFilePageBytes);
        // The run's segments from tailAt on go to the tail, and out of the run.
        uint64_t segmentAt = end;
        while (!run.empty() && segmentAt > tailAt) {
          tv::win32::WriteSegment& last = run.back();
          segmentAt -= last.length;
          const uint64_t keep =
              segmentAt >= tailAt ? last.length : last.length - (tailAt - segmentAt);
          const auto* bytes = static_cast<const uint8_t*>(last.buffer) + (last.length - keep);
          tail.insert(tail.begin(), bytes, bytes + keep);
          last.length -= static_cast<DWORD>(keep);
          if (last.length == 0) run.pop_back();
        }
        end = tailAt;
        if (run.empty()) break;
      }
      if (!MovePointer(start) ||
          !WriteAllGathered(handle_, run.data(), static_cast<DWORD>(run.size()))) {
        failed_ = true;
        return false;
      }
      pointer_ = end;
    }
    kept_.clear();
    bytes_ = std::move(tail);
    if (!bytes_.empty())
      kept_.push_back({tailAt, nullptr, 0, static_cast<uint32_t>(bytes_.size())});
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
uint64_t TiffPixelBytes(int32_t bpp, NUVGRB_UnpackFlags flags) {
  const uint32_t n = NUVGRB_UnpackedPixelBytes(bpp, flags);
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
      return false;                                                                               \
    }                                                                                             \
  } while (0)

// The fields of a TIFF of the image's shape; false (logged) when libtiff refuses one.
bool SetTiffFields(const TiffLibrary* tiff, TIFF* tif, uint32_t width, uint32_t height,
                   uint32_t samples, bool wide, uint32_t stripRows) {
  TIFF_CHECK(tiff->SetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG),
             "TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG)");
  TIFF_CHECK(tiff->SetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples),
             "TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL)");
  if (samples == 1) {
    TIFF_CHECK(tiff->SetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK),
               "TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK)");
  } else {
    TIFF_CHECK(tiff->SetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB),
               "TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB)");
    if (samples == 4) {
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
  TIFF_CHECK(tiff->SetField(tif, TIFFTAG_ROWSPERSTRIP, stripRows),
             "TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP)");
  return true;
}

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
  const NUVGRB_RawPixelInfo& info = *pPixelInfo;
  int32_t bpp = 0;
  uint64_t queried = 0;
  NUVGRB_UnpackRawPixelsEx(pPixelInfo, pRawPixelsC, nullptr, &queried, flags, &bpp);
  if (queried == 0) return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);  // refused camera data
  const uint32_t width = info.cameraData.Width, height = info.cameraData.Height;
  const uint32_t bd = info.cameraData.BitDepth;
  const bool colour = IsColourFrame(info);
  const bool four = colour && (flags & NUVGRB_UNPACK_FOUR_CHANNELS) != 0;
  // The unpacker's own sample size, which the table of bits per pixel does not
  // give for every depth (a 9-bit frame, say).
  const bool wide = (flags & NUVGRB_UNPACK_FULL_DEPTH) && bd > 8 && bd != 24;
  const uint64_t stride = std::max<uint64_t>(uint64_t{width} * TiffPixelBytes(bpp, flags), queried);

  // The 8-bit top-down image (no flags) comes band by band, as the JPEG and BMP
  // savers take it. Other images are unpacked whole into this thread's image, or
  // taken from the frame itself where it already is the image: one channel,
  // nothing to decode, and raw rows exactly a stride apart.
  BandedUnpack bands;
  const uint8_t* rows = static_cast<const uint8_t*>(pRawPixelsC);
  if (flags == 0) {
    const NUVGRB_STATUS st = NUVGRB_Fail(bands.Start(info, pRawPixelsC, true));
    if (st != NUVGRB_OK) return st;
  } else {
    RawGeometry g;
    const bool rawIsImage = !IsUnpackNeeded(pPixelInfo, flags) && !colour &&
                            !IsDecodeNeeded(info) && ComputeRawGeometry(info, wide ? 2 : 1, &g) &&
                            g.Ch == 1 && g.lineBytes == stride;
    if (!rawIsImage) {
      uint8_t* image = ThreadBuffer(SaveBuffer::kImage, stride * height);
      if (image == nullptr) return NUVGRB_Fail(NUVGRB_ERR_NO_MEMORY);
      uint64_t s = stride;
      const NUVGRB_STATUS st =
          NUVGRB_UnpackRawPixelsEx(pPixelInfo, pRawPixelsC, image, &s, flags, nullptr);
      if (st != NUVGRB_OK) return st;
      rows = image;
    }
  }

  const uint32_t samples = !colour ? 1 : four ? 4 : 3;
  // Strips of about kFileBandBytes, each written whole: a file takes a few writes.
  const uint64_t rowBytes = uint64_t{width} * samples * (wide ? 2 : 1);
  const uint32_t stripRows =
      static_cast<uint32_t>(std::clamp<uint64_t>(kFileBandBytes / rowBytes, 1, height));
  // Rows that already are the file's rows go out as they are (a grey frame's rows
  // where they are); other strips are made (red first, without padding) into this
  // thread's buffer of the file's rows, while the strips before are written.
  const bool banded = flags == 0 && (colour || bd > 8);
  uint64_t from = stride;
  if (flags == 0 && !banded) rows = bands.Band(0, height, &from);
  if (rows == nullptr) return NUVGRB_Fail(NUVGRB_ERR_NO_MEMORY);
  const bool straight = !banded && !(colour && flags != 0) && from == rowBytes;
  // A grey frame's rows take little making: workers would cost more than they save.
  // With workers, strips are made into the file's rows, any of them ahead of the
  // writes; on the saving thread alone, into one strip's piece.
  const int threads = banded || colour ? kFileThreads : 1;
  const bool whole = threads > 1;
  const uint64_t stripBytes = uint64_t{stripRows} * rowBytes;
  uint8_t* const strips =
      straight ? nullptr
               : ThreadBuffer(SaveBuffer::kPiece, whole ? uint64_t{height} * rowBytes : stripBytes);
  if (!straight && strips == nullptr) return NUVGRB_Fail(NUVGRB_ERR_NO_MEMORY);

  // The file and its TIFF are opened on the saving thread once the workers that
  // make the strips have been woken.
  std::optional<ImageFileSave> writer;
  std::optional<TiffFile> file;
  TIFF* tif = nullptr;
  const auto open = [&] {
    writer.emplace(lpszFileName);
    file.emplace(writer->handle());
    tif = file->handle() == INVALID_HANDLE_VALUE
              ? nullptr
              : tiff->ClientOpen("NUVGRB", "w", &*file, TiffRead, TiffWrite, TiffSeek, TiffClose,
                                 TiffSize, TiffMap, TiffUnmap);
    if (tif == nullptr) {
      LOG_MESSAGE(LOG_SEVERITY_ERROR, 0, u"Can't create TIFF file");
      return false;
    }
    if (!SetTiffFields(tiff, tif, width, height, samples, wide, stripRows)) {
      tiff->Close(std::exchange(tif, nullptr));
      return false;
    }
    if (straight) file->KeepStrips();  // they stay where they are until the save returns
    return true;
  };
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
  const BandsResult made = MakeAndWriteBands((height + stripRows - 1) / stripRows, stripBytes,
                                             threads, make, write, open);
  if (made == BandsResult::kOpenFailed) return NUVGRB_ERR_FAILED;
  if (made != BandsResult::kOk) {
    tiff->Close(tif);
    return made == BandsResult::kMakeFailed ? NUVGRB_Fail(NUVGRB_ERR_NO_MEMORY) : NUVGRB_ERR_FAILED;
  }
  // The directory and the last strip reach the disk only now: a full disk or a
  // failed close shows here, and must not be reported as a saved file.
  const int flushed = tiff->Flush(tif);
  tiff->Close(tif);
  if (flushed != 1 || !file->Finish() || !writer->Commit()) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, flushed, u"Can't save TIFF file: %hs = %d", "TIFFClose(tif)",
                flushed);
    return NUVGRB_Fail(NUVGRB_ERR_FAILED);
  }
  return NUVGRB_OK;
}

}  // namespace

extern "C" {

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

}  // extern "C"
