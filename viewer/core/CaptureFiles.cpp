/*
 * Turns capture options and a captured frame's description into what is needed to write a file.
 * CaptureFileNamer builds the full path in a scratch record, then lets SetFileExtension finish it,
 * so names follow the same extension rule as the option record. It remembers the time of the last
 * date-named frame, so one namer has to serve a whole series. The folder helpers share one rule
 * for where a path's folder ends.
 */
#include "core/CaptureFiles.h"

#include <windows.h>

#include <cstring>

#include "log/Log.h"

namespace viewer {

uint8_t JpegQuality(int step) {
  // Valid for steps 0 to 10 only. There 5 x (10 - step) is at most 50, so the remainder changes
  // nothing: step 3 gives 2 x 35 = 70.
  return uint8_t(2 * ((5 * (10 - step)) % 256));
}

NUVGRB_RawPixelInfo WriterPixelInfo(const NUVGRB_RawPixelInfo& frame, int32_t bits) {
  NUVGRB_RawPixelInfo p = frame;
  NUVGRB_CameraDataEx& c = p.cameraData;
  // 32 bits become 24 and 64 become 48, as the fourth channel is not counted; 8, 16 and 24 stay as
  // they are.
  c.BitDepth = uint32_t(bits >= 32 ? bits / 4 * 3 : bits);
  c.Packed = 0;
  // With no margins left, the description covers just Width x Height, which are kept from the
  // frame.
  c.WidthPreValid = c.WidthPostValid = c.HeightPreValid = c.HeightPostValid = 0;
  NUVGRB_GetPredefinedTapConfig(1, &c.TapConfig);
  p.RedOffset = p.GreenOffset = p.BlueOffset = 0;
  p.RedGain = p.GreenGain = p.BlueGain = 1.0;
  // The unpack applied the frame's table already; the writers unpack again.
  p.LutLevels = nullptr;
  p.LutValues = nullptr;
  return p;
}

BOOL CaptureFileNamer::Name(const tagCaptureOptions& record, int saveType, uint32_t counter,
                            const SYSTEMTIME& t, WCHAR (&name)[MAX_PATH]) {
  // The name is built in a record of its own so the mode's extension rule is the
  // one the option dialogs use.
  tagCaptureOptions scratch;
  // Only FileName of the scratch record is set; SetFileExtension reads no other field.
  std::memcpy(scratch.FileName, record.FileName, sizeof scratch.FileName);
  // Ends the text even when the record's own name has no terminator, as the %s below needs one.
  scratch.FileName[kCaptureNameChars - 1] = u'\0';
  int written = 0;
  switch (saveType) {
    case SAVE_TYPE_SINGLE:
    case SAVE_TYPE_AVI:
      break;
    case SAVE_TYPE_SERIES:
      switch (record.AppendFileName) {
        case APPEND_2_DIGITS:
          // The width is a minimum: number 100 comes out as "100", not cut to two digits, so names
          // stay distinct.
          written = swprintf_s(name, MAX_PATH, u"%s\\%02d", scratch.FileName, counter);
          break;
        case APPEND_3_DIGITS:
          written = swprintf_s(name, MAX_PATH, u"%s\\%03d", scratch.FileName, counter);
          break;
        case APPEND_4_DIGITS:
          written = swprintf_s(name, MAX_PATH, u"%s\\%04d", scratch.FileName, counter);
          break;
        case APPEND_5_DIGITS:
          written = swprintf_s(name, MAX_PATH, u"%s\\%05d", scratch.FileName, counter);
          break;
        case APPEND_6_DIGITS:
          written = swprintf_s(name, MAX_PATH, u"%s\\%06d", scratch.FileName, counter);
          break;
        case APPEND_DATE_TIME: {
          // Only the frame just before is compared. Three frames of one millisecond get no suffix,
          // "_1" and "_2"; the next new time starts again at 0.
          const bool same = m_bHaveLast && std::memcmp(&m_Last, &t, sizeof t) == 0;
          m_nSame = same ? m_nSame + 1 : 0;
          m_Last = t;
          m_bHaveLast = true;
          written =
              swprintf_s(name, MAX_PATH, u"%s\\%04d%02d%02d%02d%02d%02d%03d", scratch.FileName,
                         t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
          // `written` is used as an offset into the name, so a failed first print must not get
          // here.
          if (written > 0 && m_nSame != 0) {
            const int more =
                swprintf_s(name + written, size_t(MAX_PATH - written), u"_%u", m_nSame);
            written = more < 0 ? -1 : written + more;
          }
          break;
        }
        default:
          written = -1;
          break;
      }
      if (written < 0) {
        name[0] = u'\0';
        return FALSE;
      }
      // Both arrays have 260 characters. A dot in the series folder's name survives the extension
      // step, because it now lies before the last separator.
      std::memcpy(scratch.FileName, name, sizeof name);
      break;
    default:
      LogMessageAt(0, nullptr, "MainFrame", "NUVGRB3", TV_LOG_SOURCE_FILE,
                   "CMainFrame::SavingThread", __LINE__, LOG_SEVERITY_ERROR, -1,
                   u"Incorrect SaveType, %i", saveType);
      name[0] = u'\0';
      return FALSE;
  }
  if (!scratch.SetFileExtension(MAX_PATH, saveType, record.ImageType)) {
    name[0] = u'\0';
    return FALSE;
  }
  std::memcpy(name, scratch.FileName, sizeof name);
  return TRUE;
}

namespace {

// Characters of `path` before its last separator; 0 when it has none.
size_t FolderLength(const WCHAR* path) {
  size_t end = wcslen(path);
  while (end > 0 && path[end - 1] != u'\\' && path[end - 1] != u'/') --end;
  // "C:\a\b.bmp" gives 4, for "C:\a". "/b.bmp" gives 0 just as a bare "b.bmp" does; FolderOf tells
  // the two apart by the first character.
  return end == 0 ? 0 : end - 1;
}

}  // namespace

BOOL CreateFolderOf(const WCHAR* path) {
  const size_t length = FolderLength(path);
  if (length == 0) return TRUE;  // no folder part, or the root
  WCHAR folder[MAX_PATH];
  if (length >= MAX_PATH) return FALSE;
  std::memcpy(folder, path, length * sizeof(WCHAR));
  folder[length] = u'\0';
  const int r = SHCreateDirectoryExW(nullptr, folder, nullptr);
  // A folder that is already there is a success for the caller.
  return r == ERROR_SUCCESS || r == ERROR_ALREADY_EXISTS;
}

std::u16string FolderOf(const WCHAR* path) {
  const size_t length = FolderLength(path);
  if (length > 0) return std::u16string(path, length);
  if (path[0] == u'/' || path[0] == u'\\') return std::u16string(path, 1);
  WCHAR current[MAX_PATH];
  const DWORD n = GetCurrentDirectoryW(MAX_PATH, current);
  // When the buffer is too small the call answers the size it needs, so a count of MAX_PATH or
  // more means the text was not filled in.
  return n > 0 && n < MAX_PATH ? std::u16string(current, n) : std::u16string(u".");
}

}  // namespace viewer
