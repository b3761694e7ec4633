/*
 * Edits and checks the file name of a capture option record as plain text, without touching the
 * disk. The two editing methods compose the whole new name in a local string and hand it to Store,
 * which writes only a name that fits; that is how a refused call leaves FileName unchanged.
 * FileNameFits runs the same extension rule on a copy and estimates the longest name of a run in
 * advance. Dots and digits count only in the last path element.
 */
#include "core/CaptureOptions.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "win32/windef.h"

namespace viewer {
namespace {

// The characters before the terminator, at most `capacity`.
std::u16string_view Bounded(const WCHAR* s, size_t capacity) {
  size_t n = 0;
  while (n < capacity && s[n] != u'\0') ++n;
  return {s, n};
}

// Index just past the last folder separator, 0 when there is none.
size_t BaseStart(std::u16string_view name) {
  const size_t sep = name.find_last_of(u"\\/");
  return sep == std::u16string_view::npos ? 0 : sep + 1;
}

BOOL Store(WCHAR* field, int capacity, const std::u16string& value) {
  // The capacity counts the terminator, so 259 characters fit 260 but 260 do not. It may not
  // exceed the record's field, whatever the caller passes.
  if (capacity <= 0 || capacity > kCaptureNameChars || value.size() >= size_t(capacity))
    return FALSE;
  std::copy(value.begin(), value.end(), field);
  field[value.size()] = u'\0';
  return TRUE;
}

// Decimal digits of v (at least 1).
size_t Digits(uint64_t v) {
  size_t n = 1;
  while (v >= 10) v /= 10, ++n;
  return n;
}

}  // namespace

const char16_t* ImageTypeExtension(int imageType) {
  switch (imageType) {
    case IMAGE_TYPE_JPEG:
      return u".jpg";
    case IMAGE_TYPE_BMP:
      return u".bmp";
    case IMAGE_TYPE_TIFF:
      return u".tif";
    case IMAGE_TYPE_RAW:
      return u".raw";
    default:
      return u"";
  }
}

BOOL tagCaptureOptions::SetFileExtension(int capacity, int id, int imageType) {
  const char16_t* ext = u"";
  // Dialog ids (122 to 124) and save types (1006 to 1008) do not overlap, so one switch can take
  // both.
  switch (id) {
    case IDD_SINGLE_FRAME_OPTS:
    case IDD_MULTIPLE_FRAME_OPTS:
    case SAVE_TYPE_SINGLE:
    case SAVE_TYPE_SERIES:
      ext = ImageTypeExtension(imageType);
      break;
    case IDD_AVI_OPTS:
    case SAVE_TYPE_AVI:
      ext = u".avi";
      break;
    default:
      break;
  }
  std::u16string name(Bounded(FileName, kCaptureNameChars));
  const size_t dot = name.rfind(u'.');
  // In "C:\v1.2\shot" the dot belongs to a folder and stays; "C:\v1.2\shot.bmp" loses ".bmp".
  if (dot != std::u16string::npos && dot >= BaseStart(name)) name.resize(dot);
  return Store(FileName, capacity, name + ext);
}

BOOL tagCaptureOptions::IncrementFileNumber(int capacity) {
  const std::u16string name(Bounded(FileName, kCaptureNameChars));
  const size_t baseStart = BaseStart(name);
  size_t extStart = name.rfind(u'.');
  if (extStart == std::u16string::npos || extStart < baseStart) extStart = name.size();
  size_t digitsStart = extStart;
  // The walk stops at the start of the last element, so digits in a folder's name are never
  // renumbered.
  while (digitsStart > baseStart && name[digitsStart - 1] >= u'0' && name[digitsStart - 1] <= u'9')
    --digitsStart;
  // Counted in decimal text rather than parsed, so a run of digits longer than any
  // integer still gets the next number.
  std::u16string number = name.substr(digitsStart, extStart - digitsStart);
  // Lets a base without digits run through the same carry: "shot" becomes "shot1".
  if (number.empty()) number = u"0";
  // Trailing nines turn to zeros and the digit before them goes up: "099" becomes "100". If all
  // were nines, i reaches 0 and a 1 is put in front, so "99" becomes "100".
  size_t i = number.size();
  while (i > 0 && number[i - 1] == u'9') number[--i] = u'0';
  if (i == 0)
    number.insert(number.begin(), u'1');
  else
    ++number[i - 1];
  return Store(FileName, capacity, name.substr(0, digitsStart) + number + name.substr(extStart));
}

BOOL tagCaptureOptions::FileNameFits(int saveType) const {
  const std::u16string_view name = Bounded(FileName, kCaptureNameChars);
  if (name.size() >= size_t(kCaptureNameChars)) return FALSE;  // no terminator
  // The renumbering after a run adds at most one digit.
  size_t longest = name.size() + 1;
  switch (saveType) {
    case SAVE_TYPE_SINGLE:
    case SAVE_TYPE_AVI: {
      // A copy, since this is a const check and the extension rule rewrites FileName.
      tagCaptureOptions copy = *this;
      if (!copy.SetFileExtension(kCaptureNameChars, saveType, ImageType)) return FALSE;
      longest = std::max(longest, Bounded(copy.FileName, kCaptureNameChars).size());
      break;
    }
    case SAVE_TYPE_SERIES: {
      size_t suffix = 0;
      if (AppendFileName == APPEND_DATE_TIME) {
        // yyyymmddhhmmssmmm, then "_n" for frames within the same millisecond.
        suffix = 17 + 1 + Digits(UINT32_MAX);
      } else if (AppendFileName >= APPEND_2_DIGITS && AppendFileName <= APPEND_6_DIGITS) {
        // Numbers are taken to run from 0, so a limit of 1000 ends at 999; without a limit the
        // full 32-bit range counts, 10 digits.
        const uint64_t lastNumber = TotalLimitDisk > 0 ? uint64_t(TotalLimitDisk) - 1 : UINT32_MAX;
        // The larger of chosen width and real length: two digits chosen with a last number of 999
        // still need 3.
        suffix = std::max<size_t>(size_t(AppendFileName - APPEND_2_DIGITS + 2), Digits(lastNumber));
      } else {
        return FALSE;
      }
      // Folder, separator, suffix and extension: a 20-character folder with date and time and
      // ".bmp" needs 20 + 1 + 28 + 4 = 53.
      longest =
          name.size() + 1 + suffix + std::u16string_view(ImageTypeExtension(ImageType)).size();
      break;
    }
    default:
      return FALSE;
  }
  // One of the MAX_PATH characters is left for the terminator, so 259 passes and 260 does not.
  return longest <= MAX_PATH - 1 ? TRUE : FALSE;
}

}  // namespace viewer
