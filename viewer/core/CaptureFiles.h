// What the saving thread decides for each captured frame before it writes it:
// the file name, the folder, the unpacked pixel size, the description the SDK's
// writers get and the JPEG quality.
//
// Functions are reentrant; CaptureFileNamer is thread-bound (the saving thread).
#pragma once

#include <cstdint>
#include <string>

#include "core/CaptureOptions.h"
#include "nuvgrb/NUVGRB.h"
#include "win32/base.h"

namespace viewer {

// The JPEG quality of step 0 ("Best") to 10 ("Small"): 100 - 10 x step.
uint8_t JpegQuality(int step);

// The description the writers get for a frame unpacked to `bits` bits per pixel:
// unpacked one-tap samples at that depth (three quarters of it for four-channel
// colour), no offsets, unit gains and no lookup table (the pixels are final).
NUVGRB_RawPixelInfo WriterPixelInfo(const NUVGRB_RawPixelInfo& frame, int32_t bits);

// Names the files of a capture run: the record's FileName for single frames and
// AVI, the folder plus the series number or the local date and time (with "_n"
// for the n-th further frame of the same millisecond) for a series; then the
// extension of the mode.
class CaptureFileNamer {
 public:
  // FALSE, with an empty name, for an unknown save type or a name that does not
  // fit MAX_PATH characters.
  BOOL Name(const tagCaptureOptions& record, int saveType, uint32_t seriesCounter,
            const SYSTEMTIME& localTime, WCHAR (&name)[MAX_PATH]);

 private:
  SYSTEMTIME m_Last{};
  bool m_bHaveLast = false;
  uint32_t m_nSame = 0;
};

// Creates the folder of `path` (up to its last '\' or '/') with every missing
// parent. FALSE when it is missing and cannot be made.
BOOL CreateFolderOf(const WCHAR* path);
// The folder a file `path` names lies in: up to its last '\' or '/', the current
// folder for a bare name.
std::u16string FolderOf(const WCHAR* path);

}  // namespace viewer
