/*
 * Keeps the capture settings in the registry under HKEY_CURRENT_USER: the common format values in
 * the root's "Settings" key and one record per capture mode in a subkey of it. Reading lays stored
 * values over what the caller's records already hold, so they must be filled first, as
 * DefaultCaptureRecords does. All three records are read, but only the active one is written. Each
 * reader has a writer that must use the same value names and sizes. Registry failures are not
 * reported: a field then keeps its earlier value in memory or in the profile.
 */
#include "core/CaptureProfile.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "win32/registry.h"
#include "win32/winerror.h"

namespace viewer {
namespace {

// Fields are stored as their in-memory bytes.
static_assert(std::endian::native == std::endian::little);

// A key under the profile's "Settings", opened with full access and created when
// missing; closed at scope end. get() is null when it could be neither.
class SettingsKey {
 public:
  // `root` is the profile's path below HKEY_CURRENT_USER; a null `subkey` opens "Settings" itself.
  SettingsKey(const std::u16string& root, const char16_t* subkey) {
    std::u16string path = root + u"\\Settings";
    if (subkey) path += std::u16string(u"\\") + subkey;
    // Missing parent keys are created as well, and this holds for reading too, so a first read
    // leaves empty keys behind.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key_, nullptr) != ERROR_SUCCESS)
      key_ = nullptr;
  }
  ~SettingsKey() {
    if (key_) RegCloseKey(key_);
  }
  // A copy would close the same handle a second time.
  SettingsKey(const SettingsKey&) = delete;
  SettingsKey& operator=(const SettingsKey&) = delete;
  HKEY get() const { return key_; }

  // Up to `size` bytes of the value over the field's first bytes; nothing when the
  // value is missing or larger.
  void Read(const char16_t* name, void* field, DWORD size) const {
    // The value goes through a buffer, so a failed query cannot leave a half-written field. The
    // buffer also caps a read at 520 bytes.
    BYTE buffer[kCaptureNameChars * sizeof(WCHAR)];
    DWORD got = std::min<DWORD>(size, sizeof buffer);
    // No type is asked for, so REG_BINARY and REG_DWORD read alike. A shorter value replaces only
    // the first bytes: one stored byte changes just the lowest byte of an int.
    if (RegQueryValueExW(key_, name, nullptr, nullptr, buffer, &got) == ERROR_SUCCESS)
      std::memcpy(field, buffer, got);
  }
  template <class T>
  void Read(const char16_t* name, T* field) const {
    Read(name, field, sizeof(T));
  }
  // A string is taken only with room for its terminator, and is always terminated:
  // stored bytes need not carry one.
  void ReadString(const char16_t* name, WCHAR (&field)[kCaptureNameChars]) const {
    WCHAR buffer[kCaptureNameChars] = {};
    DWORD got = sizeof buffer;
    if (RegQueryValueExW(key_, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &got) !=
        ERROR_SUCCESS)
      return;
    // Counts whole characters; an odd last byte is dropped and then cleared by the fill below.
    const size_t chars = got / sizeof(WCHAR);
    // 259 characters without a terminator are taken, because one is added below. 260 are taken
    // only if one of them is a terminator.
    if (std::find(buffer, buffer + chars, u'\0') == buffer + chars && chars >= kCaptureNameChars)
      return;
    std::fill(buffer + chars, buffer + kCaptureNameChars, u'\0');
    // The whole field is replaced, so no tail of a longer earlier text stays behind the new one.
    std::copy(buffer, buffer + kCaptureNameChars, field);
  }

  void Write(const char16_t* name, DWORD type, const void* data, DWORD size) const {
    // The result is dropped: if the write fails, the profile keeps the old value and the next read
    // returns that.
    RegSetValueExW(key_, name, 0, type, static_cast<const BYTE*>(data), size);
  }
  void WriteDword(const char16_t* name, int value) const {
    Write(name, REG_DWORD, &value, sizeof value);
  }
  // With its terminator, (length + 1) x 2 bytes.
  void WriteString(const char16_t* name, const WCHAR (&field)[kCaptureNameChars]) const {
    // The search ends at 259 characters, so a field without a terminator is stored cut, with one
    // added. "abc" is stored as 4 characters, 8 bytes.
    const size_t length = std::find(field, field + kCaptureNameChars - 1, u'\0') - field;
    WCHAR buffer[kCaptureNameChars] = {};
    std::copy(field, field + length, buffer);
    Write(name, REG_SZ, buffer, DWORD((length + 1) * sizeof(WCHAR)));
  }

 private:
  HKEY key_ = nullptr;
};

// The values every record keeps, after its subkey's own.
void ReadOverlay(const SettingsKey& key, tagCaptureOptions* r) {
  key.ReadString(u"Message", r->Message);
  key.Read(u"InsertDate", &r->InsertDate);
  key.Read(u"InsertMessage", &r->InsertMessage);
  key.Read(u"InsertTimestamp", &r->InsertTimestamp);
  key.Read(u"Position", &r->Position);
  // Position must be one of six places, so any other stored number becomes 0, top left. The three
  // insert values above are taken as stored.
  if (r->Position < 0 || r->Position > 5) r->Position = 0;
}

// Counterpart of ReadOverlay. The caller passes its own mode's key, so each mode has its own
// message and position.
void WriteOverlay(const SettingsKey& key, const tagCaptureOptions& r) {
  key.WriteString(u"Message", r.Message);
  key.WriteDword(u"InsertDate", r.InsertDate);
  key.WriteDword(u"InsertMessage", r.InsertMessage);
  key.WriteDword(u"InsertTimestamp", r.InsertTimestamp);
  key.WriteDword(u"Position", r.Position);
}

void ReadSingle(const std::u16string& root, tagCaptureOptions* r) {
  SettingsKey key(root, u"SingleFrame");
  // Without a key the record stays as the caller passed it; the other readers do the same.
  if (!key.get()) return;
  key.ReadString(u"FileName", r->FileName);
  ReadOverlay(key, r);
}

void WriteSingle(const std::u16string& root, const tagCaptureOptions& r) {
  SettingsKey key(root, u"SingleFrame");
  if (!key.get()) return;
  key.WriteString(u"FileName", r.FileName);
  WriteOverlay(key, r);
}

void ReadSeries(const std::u16string& root, tagCaptureOptions* r) {
  SettingsKey key(root, u"MultipleFrame");
  if (!key.get()) return;
  key.ReadString(u"FileName", r->FileName);
  key.Read(u"AppendFileName", &r->AppendFileName);
  // The ids run without gaps from 1053 to 1058, so a range test is enough; a stored 0 becomes
  // 1053, date and time. Event and the limits are not checked here.
  if (r->AppendFileName < APPEND_DATE_TIME || r->AppendFileName > APPEND_6_DIGITS)
    r->AppendFileName = APPEND_DATE_TIME;
  key.Read(u"Event", &r->Event);
  // Eight raw bytes in the order of the struct's fields, hours first; changing the order or size
  // of tagCaptureTime would misread existing profiles.
  key.Read(u"captEvery", &r->captEvery);
  key.Read(u"LimitTime", &r->LimitTime);
  key.Read(u"LimitDisk", &r->LimitDisk);
  key.Read(u"TotalLimitTime", &r->TotalLimitTime);
  key.Read(u"TotalLimitDisk", &r->TotalLimitDisk);
  key.Read(u"BufferFrames", &r->BufferFrames);
  key.Read(u"FreezeLive", &r->FreezeLive);
  ReadOverlay(key, r);
}

void WriteSeries(const std::u16string& root, const tagCaptureOptions& r) {
  SettingsKey key(root, u"MultipleFrame");
  if (!key.get()) return;
  key.WriteString(u"FileName", r.FileName);
  key.WriteDword(u"AppendFileName", r.AppendFileName);
  key.WriteDword(u"Event", r.Event);
  // The struct is written whole, so its `reserved` field survives a read and a write.
  key.Write(u"captEvery", REG_BINARY, &r.captEvery, sizeof r.captEvery);
  key.Write(u"LimitTime", REG_BINARY, &r.LimitTime, sizeof r.LimitTime);
  key.WriteDword(u"LimitDisk", r.LimitDisk);
  key.Write(u"TotalLimitTime", REG_BINARY, &r.TotalLimitTime, sizeof r.TotalLimitTime);
  key.WriteDword(u"TotalLimitDisk", r.TotalLimitDisk);
  // Four raw bytes here, while WriteAVI stores the same two fields as REG_DWORD. Both read back
  // the same way, as Read does not look at the type.
  key.Write(u"BufferFrames", REG_BINARY, &r.BufferFrames, sizeof r.BufferFrames);
  key.Write(u"FreezeLive", REG_BINARY, &r.FreezeLive, sizeof r.FreezeLive);
  WriteOverlay(key, r);
}

void ReadAVI(const std::u16string& root, tagCaptureOptions* r) {
  // Set before the key is opened, so the rate is 30 even when there is no key or no stored value.
  // It replaces whatever the caller had in FPS.
  r->FPS = 30.0;
  SettingsKey key(root, u"AVI");
  if (!key.get()) return;
  key.ReadString(u"FileName", r->FileName);
  // Needs all 8 bytes of the double; a 4-byte value would replace only its low half.
  key.Read(u"FPS", &r->FPS);
  key.Read(u"CompressorType", &r->CompressorType);
  key.Read(u"CompressorHandler", &r->CompressorHandler);
  key.Read(u"CompressorKeyFrame", &r->CompressorKeyFrame);
  key.Read(u"CompressorQuality", &r->CompressorQuality);
  // The stored value holds the compressor's name (see WriteAVI); read as four
  // bytes it does not fit, so the flags keep their value.
  key.Read(u"CompressorFlags", &r->CompressorFlags);
  // Second read of the same value, this time as text, which has room for the 520 bytes WriteAVI
  // stores.
  key.ReadString(u"CompressorFlags", r->CompressorName);
  key.Read(u"LimitDisk", &r->LimitDisk);
  key.Read(u"BufferFrames", &r->BufferFrames);
  key.Read(u"FreezeLive", &r->FreezeLive);
  ReadOverlay(key, r);
}

void WriteAVI(const std::u16string& root, const tagCaptureOptions& r) {
  SettingsKey key(root, u"AVI");
  if (!key.get()) return;
  key.WriteString(u"FileName", r.FileName);
  // Typed REG_DWORD, as stored profiles have it, with the double's 8 bytes.
  key.Write(u"FPS", REG_DWORD, &r.FPS, sizeof r.FPS);
  // The casts only suit WriteDword's parameter; the same 32 bits are stored, and ReadAVI reads
  // them back as DWORDs.
  key.WriteDword(u"CompressorType", int(r.CompressorType));
  key.WriteDword(u"CompressorHandler", int(r.CompressorHandler));
  key.WriteDword(u"CompressorKeyFrame", int(r.CompressorKeyFrame));
  key.WriteDword(u"CompressorQuality", int(r.CompressorQuality));
  // Must stay ahead of the name's write below: both use one value name and the later write wins,
  // so in the other order the compressor's name would be lost.
  key.WriteDword(u"CompressorFlags", int(r.CompressorFlags));
  // Stored profiles keep the compressor's name under this value: the whole
  // buffer, 520 bytes, in place of the flags.
  key.Write(u"CompressorFlags", REG_SZ, r.CompressorName, sizeof r.CompressorName);
  key.WriteDword(u"Event", r.Event);
  key.WriteDword(u"LimitDisk", r.LimitDisk);
  key.WriteDword(u"BufferFrames", r.BufferFrames);
  key.WriteDword(u"FreezeLive", r.FreezeLive);
  WriteOverlay(key, r);
}

void SetName(WCHAR (&field)[kCaptureNameChars], const std::u16string& value) {
  // Clearing the whole field first supplies the terminator; at most 259 characters are then
  // copied, and a longer value is cut.
  std::fill(std::begin(field), std::end(field), u'\0');
  std::copy_n(value.begin(), std::min<size_t>(value.size(), kCaptureNameChars - 1), field);
}

}  // namespace

// Zeroing the records turns every limit off, since 0 means no limit. ImageType stays 0 too, and
// the readers do not set it in the records; the profile's image type goes to CaptureFormat.
void DefaultCaptureRecords(const std::u16string& desktop, tagCaptureOptions* single,
                           tagCaptureOptions* series, tagCaptureOptions* avi) {
  *single = {};
  *series = {};
  *avi = {};
  SetName(single->FileName, desktop + u"/tessaview.bmp");
  // A folder, not a file: the series' numbers or times are appended below it.
  SetName(series->FileName, desktop + u"/Tessaview");
  SetName(avi->FileName, desktop + u"/tessaview.avi");
  series->AppendFileName = APPEND_DATE_TIME;
  series->Event = EVENT_CONTINUOUS;
}

void ReadCaptureProfile(const std::u16string& root, CaptureFormat* format,
                        tagCaptureOptions* single, tagCaptureOptions* series,
                        tagCaptureOptions* avi) {
  {
    // The inner block closes this key before the subkeys are opened.
    SettingsKey key(root, nullptr);
    if (key.get()) {
      key.Read(u"ImageType", &format->imageType);
      key.Read(u"JPGQuality", &format->jpgQuality);
      key.Read(u"SaveType", &format->saveType);
      key.Read(u"NormalizedImage", &format->normalize);
    }
  }
  // These checks also run when nothing could be read, so an unusable value the caller passed in is
  // put right as well. The ids of each group are consecutive, so comparing with the first and last
  // is enough.
  if (format->imageType < IMAGE_TYPE_BMP || format->imageType > IMAGE_TYPE_RAW)
    format->imageType = IMAGE_TYPE_BMP;
  if (format->saveType < SAVE_TYPE_SINGLE || format->saveType > SAVE_TYPE_AVI)
    format->saveType = SAVE_TYPE_SINGLE;
  if (format->jpgQuality < 0 || format->jpgQuality > kMaxJPGQuality) format->jpgQuality = 0;
  // Every mode is loaded whatever saveType says, so each record holds its own stored settings when
  // the mode is changed later.
  ReadSingle(root, single);
  ReadSeries(root, series);
  ReadAVI(root, avi);
}

// `active` has to be the record of the mode in format.saveType: that value alone picks the subkey,
// and a series record passed with SAVE_TYPE_AVI would overwrite the AVI settings. The stored
// records of the other two modes stay as they are.
void WriteCaptureProfile(const std::u16string& root, const CaptureFormat& format,
                         const tagCaptureOptions& active) {
  {
    SettingsKey key(root, nullptr);
    if (key.get()) {
      key.WriteDword(u"ImageType", format.imageType);
      key.WriteDword(u"JPGQuality", format.jpgQuality);
      key.WriteDword(u"SaveType", format.saveType);
      key.WriteDword(u"NormalizedImage", format.normalize ? 1 : 0);
    }
  }
  switch (format.saveType) {
    case SAVE_TYPE_SINGLE:
      WriteSingle(root, active);
      break;
    case SAVE_TYPE_SERIES:
      WriteSeries(root, active);
      break;
    case SAVE_TYPE_AVI:
      WriteAVI(root, active);
      break;
    // An unknown save type has been stored above but writes no record; the next ReadCaptureProfile
    // turns it into SAVE_TYPE_SINGLE.
    default:
      break;
  }
}

}  // namespace viewer
