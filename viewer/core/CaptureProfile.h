// The capture settings in the viewer's profile: the key "Settings" under the
// profile's root (format and mode) and its subkeys "SingleFrame", "MultipleFrame"
// and "AVI" (one capture option record each), with the value names, types, sizes
// and write order the stored profiles have.
//
// A value is read into its field with the field's size as the buffer size; one
// that is missing or does not fit leaves the field as it was. Registry failures
// are silent. Reentrant (every call goes to the registry).
#pragma once

#include <string>

#include "core/CaptureOptions.h"

namespace viewer {

// The format members of the capture settings.
struct CaptureFormat {
  int imageType = IMAGE_TYPE_BMP;
  int jpgQuality = 0;
  int saveType = SAVE_TYPE_SINGLE;
  BOOL normalize = FALSE;
};

// Highest JPEG quality step ("Small").
inline constexpr int kMaxJPGQuality = 10;

// The records of a first start: zeroed, files in `desktop` (a folder without a
// trailing separator), the series naming by date and time and capturing
// continuously.
void DefaultCaptureRecords(const std::u16string& desktop, tagCaptureOptions* single,
                           tagCaptureOptions* series, tagCaptureOptions* avi);

// Reads "<root>\Settings" and its three subkeys over what the arguments hold. A
// stored image type, save type, quality, position or series naming that the
// capture cannot use is replaced by its default, and a string without its
// terminator within the field is not taken, so no run starts on a value that
// names no file. The AVI record's frame rate is 30 unless one is stored. `format->normalize` is
// read as stored.
void ReadCaptureProfile(const std::u16string& root, CaptureFormat* format,
                        tagCaptureOptions* single, tagCaptureOptions* series,
                        tagCaptureOptions* avi);

// Writes the four "Settings" values, then the subkey of `format.saveType` from
// `active` (nothing else).
void WriteCaptureProfile(const std::u16string& root, const CaptureFormat& format,
                         const tagCaptureOptions& active);

}  // namespace viewer
