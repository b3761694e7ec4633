// The capture option record: what one capture mode (single frames, a series, an
// AVI clip) saves and how. The capture settings window owns one record per mode;
// the capture pipeline reads the active one from its threads. The control ids
// below are the record's stored vocabulary, shared by the dialogs, the profile and
// the pipeline.
//
// Thread-safety: a plain record, reentrant. The user-interface thread writes the
// records while no capture runs; the saving thread renumbers the active record's
// FileName after a run; nobody locks, because every control that could change a
// record is disabled while a capture runs or frames are flushed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win32/base.h"

namespace viewer {

// Image formats (radios 1000..1003 of the capture settings, ImageType).
enum : int {
  IMAGE_TYPE_BMP = 1000,
  IMAGE_TYPE_JPEG = 1001,
  IMAGE_TYPE_TIFF = 1002,
  IMAGE_TYPE_RAW = 1003,
};
// Capture modes (radios 1006..1008, m_nSaveType).
enum : int {
  SAVE_TYPE_SINGLE = 1006,
  SAVE_TYPE_SERIES = 1007,
  SAVE_TYPE_AVI = 1008,
};
// What a series appends to its file names (radios 1053..1058, AppendFileName):
// the date and time, or a running number of 2 to 6 digits.
enum : int {
  APPEND_DATE_TIME = 1053,
  APPEND_2_DIGITS = 1054,
  APPEND_3_DIGITS = 1055,
  APPEND_4_DIGITS = 1056,
  APPEND_5_DIGITS = 1057,
  APPEND_6_DIGITS = 1058,
};
// Capture events of a series (radios 1084, 1097, Event).
enum : int {
  EVENT_CONTINUOUS = 1084,
  EVENT_CAPTURE_EVERY = 1097,
};
// Option dialog templates, which SetFileExtension also takes as ids.
enum : int {
  IDD_SINGLE_FRAME_OPTS = 122,
  IDD_AVI_OPTS = 123,
  IDD_MULTIPLE_FRAME_OPTS = 124,
};

// Characters of the record's strings, terminator included.
inline constexpr int kCaptureNameChars = 260;

// A duration; stored in the profile as its 8 raw bytes, little-endian.
struct tagCaptureTime {
  int16_t hours;
  int16_t minutes;
  int16_t seconds;
  int16_t reserved;  // nothing sets it; kept as read

  // The longest time a capture timer takes: a DWORD of milliseconds, INFINITE excluded
  // (1193 h 2 min 47 s and a bit).
  static constexpr int64_t kMaxMilliseconds = 0xFFFFFFFE;

  // ((hours x 60 + minutes) x 60 + seconds) x 1000.
  int64_t Milliseconds() const { return ((int64_t(hours) * 60 + minutes) * 60 + seconds) * 1000; }
  bool IsZero() const { return hours == 0 && minutes == 0 && seconds == 0; }
};
static_assert(sizeof(tagCaptureTime) == 8);

struct tagCaptureOptions {
  WCHAR FileName[kCaptureNameChars];  // single frames, AVI: the file; series: the folder
  WCHAR Message[kCaptureNameChars];
  int InsertDate;
  int InsertMessage;
  int InsertTimestamp;
  int Position;  // 0..5, top left .. bottom right
  double FPS;
  int Event;  // EVENT_*
  tagCaptureTime captEvery;
  int LimitDisk;  // frames per capture event, 0 = no limit
  tagCaptureTime LimitTime;
  int TotalLimitDisk;  // frames of the whole capture, 0 = no limit
  tagCaptureTime TotalLimitTime;
  int ImageType;  // IMAGE_TYPE_*
  // Carried through the profile with the AVI record; nothing acts on them.
  DWORD CompressorType;
  DWORD CompressorHandler;
  DWORD CompressorKeyFrame;
  DWORD CompressorQuality;
  DWORD CompressorFlags;
  int AppendFileName;  // APPEND_*
  int FreezeLive;
  int BufferFrames;
  WCHAR CompressorName[kCaptureNameChars];

  // Gives FileName the extension of the mode: for the ids 122, 124, 1006, 1007 by
  // image type (".jpg", ".bmp", ".tif", ".raw"; none for another type), for 123 and
  // 1008 ".avi", none for any other id. An extension of the last path element
  // (after the last '\' and '/') is cut first. FALSE, with FileName unchanged, when
  // the result would not fit `capacity` characters with its terminator.
  BOOL SetFileExtension(int capacity, int id, int imageType);
  // Renumbers FileName: the digits at the end of its base (before the extension,
  // after the last '\' or '/') become that number + 1, zero-padded to as many
  // digits; a base without digits gets "1". FALSE, with FileName unchanged, when
  // the result would not fit `capacity` characters with its terminator.
  BOOL IncrementFileNumber(int capacity);
  // Whether every file name a capture run in `saveType` derives from FileName
  // (with the extension, the series' numbers or date and time appended), and the
  // renumbered FileName after the run, fit a path of MAX_PATH characters. The
  // frame refuses to start a run when they do not: a cut name would collide with
  // another and overwrite it.
  BOOL FileNameFits(int saveType) const;
};
static_assert(offsetof(tagCaptureOptions, Message) == 520);
static_assert(offsetof(tagCaptureOptions, InsertDate) == 1040);
static_assert(offsetof(tagCaptureOptions, Position) == 1052);
static_assert(offsetof(tagCaptureOptions, FPS) == 1056);
static_assert(offsetof(tagCaptureOptions, Event) == 1064);
static_assert(offsetof(tagCaptureOptions, captEvery) == 1068);
static_assert(offsetof(tagCaptureOptions, LimitDisk) == 1076);
static_assert(offsetof(tagCaptureOptions, LimitTime) == 1080);
static_assert(offsetof(tagCaptureOptions, TotalLimitDisk) == 1088);
static_assert(offsetof(tagCaptureOptions, TotalLimitTime) == 1092);
static_assert(offsetof(tagCaptureOptions, ImageType) == 1100);
static_assert(offsetof(tagCaptureOptions, CompressorType) == 1104);
static_assert(offsetof(tagCaptureOptions, CompressorFlags) == 1120);
static_assert(offsetof(tagCaptureOptions, AppendFileName) == 1124);
static_assert(offsetof(tagCaptureOptions, FreezeLive) == 1128);
static_assert(offsetof(tagCaptureOptions, BufferFrames) == 1132);
static_assert(offsetof(tagCaptureOptions, CompressorName) == 1136);
static_assert(sizeof(tagCaptureOptions) == 1656);

// The extension of the image type (".bmp", ".jpg", ".tif", ".raw"), empty for
// another type.
const char16_t* ImageTypeExtension(int imageType);

}  // namespace viewer
