// Camera files: the XML writer and reader and the reader of the older INI file.
//
// Numbers go through std::to_chars/from_chars and our own integer reader, none of
// which looks at a locale, so "." is the decimal separator whatever the user
// set; the user's locale settings are never touched.

#include "nuvgrb/NUVGRB_config.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <string_view>

#include "NUVGRB_common.h"
#include "NUVGRB_text.h"
#include "nuvgrb/NUVGRB_camera.h"
#include "nuvgrb/NUVGRB_pulse.h"
#include "xml/xml.h"

NUVGRB_LOG_SOURCE("\"Config reader functions\"", "NUVGRB3")

namespace {

constexpr uint32_t kStatusOk = NUVGRB_OK;
// NUVGRB_LoadConfigT also returns this for a file that does not exist. kStatusFailed stands for a
// file that exists but cannot be read or lacks a required part.
constexpr uint32_t kStatusInvalidParameter = NUVGRB_ERR_INVALID_PARAMETER;
constexpr uint32_t kStatusFailed = NUVGRB_ERR_FAILED;
// A camera file is a couple of kilobytes. Anything beyond this (a clip or an image
// picked by mistake) is not read: read whole, and as an INI file again for every
// key, it would hold the caller for minutes.
constexpr size_t kLargestCameraFile = size_t{1} << 20;

// COM as a single-threaded apartment on the calling thread for the call; undone
// only when this initialisation succeeded, so a thread that was already in the
// multithreaded apartment stays there.
class ComApartmentScope {
 public:
  // CoInitializeEx answers S_FALSE on a thread that is already in a single-threaded apartment.
  // That counts as success and has to be balanced by CoUninitialize, whereas RPC_E_CHANGED_MODE is
  // a failure and must not be.
  ComApartmentScope()
      : initialised_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
  ~ComApartmentScope() {
    if (initialised_) CoUninitialize();
  }
  // A copy would call CoUninitialize a second time for a single initialisation.
  ComApartmentScope(const ComApartmentScope&) = delete;
  ComApartmentScope& operator=(const ComApartmentScope&) = delete;

 private:
  bool initialised_;
};

// ---------------------------------------------------------------------------
// Text conversion through the Win32 layer. Narrow text is in the ANSI code page.

std::string Narrow(UINT codePage, std::u16string_view w) {
  // WideCharToMultiByte fails on a length of zero, so empty text is answered here. The length is
  // passed explicitly because a view need not end in a NUL, and n therefore counts no NUL either.
  if (w.empty()) return {};
  const int len = static_cast<int>(w.size());
  int n = WideCharToMultiByte(codePage, 0, w.data(), len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<size_t>(n), '\0');
  // The first call only measured; this one fills the n bytes. If it fails, the resize below turns
  // the zero-filled buffer into an empty string.
  n = WideCharToMultiByte(codePage, 0, w.data(), len, s.data(), n, nullptr, nullptr);
  s.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return s;
}

std::u16string Utf8ToWide(const std::string& s) {
  return NUVGRB_Widen(CP_UTF8, s.c_str());
}
std::string WideToUtf8(std::u16string_view w) {
  return Narrow(CP_UTF8, w);
}

// Everything the two character forms do differently.
template <class Char>
struct Form;

// Wide form: names and text are already UTF-16 and pass through without a conversion. Both forms
// must offer the same members, because Save, ReadXml and ReadIni are written once against
// Form<Char>.
template <>
struct Form<char16_t> {
  using Params = NUVGRB_CameraParamsW;
  using Slot = NUVGRB_ConfigStringW;

  static std::u16string WideName(const char16_t* name) { return name; }
  static std::u16string Text(const char16_t* buffer) { return buffer; }
  // Only the presence of attributes is tested, so a folder passes as well and is left for
  // LoadCameraFile to deal with.
  static bool FileExists(const char16_t* name) {
    return GetFileAttributesW(name) != INVALID_FILE_ATTRIBUTES;
  }
  // Stores at most Size - 1 characters and a NUL; a slot without room stays as it is.
  static void Store(const Slot& slot, std::u16string_view text) {
    if (slot.Buffer == nullptr || slot.Size == 0) return;
    size_t n = std::min<size_t>(text.size(), slot.Size - 1);
    std::memcpy(slot.Buffer, text.data(), n * sizeof(char16_t));
    slot.Buffer[n] = u'\0';
  }
  static DWORD ProfileString(const char* section, const char* key, const Slot& slot,
                             const char16_t* fileName) {
    // Section and key arrive as narrow literals so that ReadIni can make the same call for both
    // forms. The result is the number of characters stored without the NUL, from which ReadIni
    // derives the slot's new Size.
    std::u16string s = NUVGRB_Widen(CP_UTF8, section), k = NUVGRB_Widen(CP_UTF8, key);
    return GetPrivateProfileStringW(s.c_str(), k.c_str(), u"", slot.Buffer, slot.Size, fileName);
  }
};

// Narrow form: names and text are in the ANSI code page and are widened for the shared code, so a
// character outside that page cannot survive a trip through these slots.
template <>
struct Form<char> {
  using Params = NUVGRB_CameraParamsA;
  using Slot = NUVGRB_ConfigStringA;

  static std::u16string WideName(const char* name) { return NUVGRB_Widen(CP_ACP, name); }
  static std::u16string Text(const char* buffer) { return NUVGRB_Widen(CP_ACP, buffer); }
  static bool FileExists(const char* name) {
    return GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES;
  }
  static void Store(const Slot& slot, std::u16string_view text) {
    if (slot.Buffer == nullptr || slot.Size == 0) return;
    // Converted before it is cut, so that Size limits bytes of the ANSI text and not UTF-16 units.
    // With Size 4, "Camera" is stored as "Cam" and a NUL.
    std::string narrow = Narrow(CP_ACP, text);
    size_t n = std::min<size_t>(narrow.size(), slot.Size - 1);
    std::memcpy(slot.Buffer, narrow.data(), n);
    slot.Buffer[n] = '\0';
  }
  static DWORD ProfileString(const char* section, const char* key, const Slot& slot,
                             const char* fileName) {
    return GetPrivateProfileStringA(section, key, "", slot.Buffer, slot.Size, fileName);
  }
};

// Camera files are read whole, without waiting on what is not a file (a FIFO), and
// only up to kLargestCameraFile; a refusal's reason goes to the system last error.
tv::xml::LoadResult LoadCameraFile(const std::u16string& wideName, tv::xml::Document* doc) {
  std::string bytes;
  const DWORD error = tv::win32::ReadFileBounded(wideName, kLargestCameraFile, &bytes);
  if (error != ERROR_SUCCESS) {
    // The callers see only kReadError, so the system error is the one place where the reason
    // survives. kReadError, unlike kNotXml, also keeps NUVGRB_LoadConfigT from trying the file as
    // an INI file.
    NUVGRB_SetSystemLastError(error);
    return tv::xml::LoadResult::kReadError;
  }
  return doc->LoadBuffer(bytes.data(), bytes.size());
}

// ---------------------------------------------------------------------------
// Values of the XML file.

template <class T>
std::string Decimal(T value) {
  // 32 characters hold any 64-bit integer (at most 20) and the shortest form of any double (at
  // most 24). Without a precision, to_chars writes the fewest digits that read back to the same
  // value, so a gain of 0.1 is written as "0.1" and returns unchanged through ReadDouble.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : std::string();
}

// Reads an integer as the C library's strto(u)ll with base 0 does: white space,
// an optional sign, then "0x" hexadecimal, "0" octal or decimal, up to the first
// character that does not belong to the number. `overflow` is set when the
// magnitude does not fit in 64 bits.
uint64_t ReadMagnitude(std::string_view text, bool* negative, bool* overflow) {
  size_t i = 0;
  // Past the end this yields a NUL, which is no space, sign or digit. Each test below, including
  // the look-ahead to i + 2, therefore stops at the end of the text without a bounds check of its
  // own.
  auto at = [&](size_t k) { return k < text.size() ? text[k] : '\0'; };
  while (at(i) == ' ' || (at(i) >= '\t' && at(i) <= '\r')) ++i;
  *negative = false;
  *overflow = false;
  if (at(i) == '+' || at(i) == '-') *negative = text[i++] == '-';
  unsigned base = 10;
  if (at(i) == '0') {
    const char x = at(i + 1);
    // "0x" counts as a prefix only when a hexadecimal digit follows. Otherwise the text is octal:
    // "0xg" reads as 0 and stops at the x.
    if ((x == 'x' || x == 'X') && std::isxdigit(static_cast<unsigned char>(at(i + 2)))) {
      base = 16;
      i += 2;
    } else {
      // The leading zero is not skipped; the loop reads it as a digit of value 0. "010" gives 8,
      // and "08" gives 0 because 8 is not an octal digit.
      base = 8;
    }
  }
  uint64_t value = 0;
  for (;; ++i) {
    const char c = at(i);
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      break;
    if (digit >= base) break;
    // Tested before the multiplication, since the product would wrap unnoticed. With value
    // 1844674407370955161 in base 10, a digit of 5 just reaches the 64-bit maximum, and a 6 sets
    // the flag. The flag is never cleared again, so the wrapped value returned with it must be
    // ignored.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / base) *overflow = true;
    value = value * base + digit;
  }
  return value;
}

// An overflow gives the maximum whatever the sign. A negative number wraps: "-1" becomes 2^64 - 1,
// which a cast to 32 bits turns into 0xFFFFFFFF. Save writes strobe values as signed numbers, so
// the reader depends on this.
uint64_t ReadUnsigned(std::string_view text) {
  bool negative, overflow;
  uint64_t v = ReadMagnitude(text, &negative, &overflow);
  if (overflow) return std::numeric_limits<uint64_t>::max();
  return negative ? uint64_t{0} - v : v;
}

int64_t ReadSigned(std::string_view text) {
  bool negative, overflow;
  uint64_t v = ReadMagnitude(text, &negative, &overflow);
  constexpr uint64_t kMaxPositive = uint64_t{std::numeric_limits<int64_t>::max()};
  if (negative) {
    // The negative range is one larger than the positive one, so a magnitude of exactly 2^63 is
    // still valid and comes out as the minimum. Anything beyond is clamped.
    if (overflow || v > kMaxPositive + 1) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(uint64_t{0} - v);
  }
  if (overflow || v > kMaxPositive) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(v);
}

// A decimal number with "." as separator and an optional exponent, surrounded by
// nothing but white space. Infinities, NaNs and hexadecimal forms are not numbers.
bool ReadDouble(std::string_view text, double* value) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  bool negative = false;
  // The sign is taken off by hand because from_chars does not accept a leading plus.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars would accept "inf", "nan" and a second minus sign, as in "--1". Requiring a digit
  // or a point in front keeps them out.
  if (text.empty() ||
      !(std::isdigit(static_cast<unsigned char>(text.front())) || text.front() == '.'))
    return false;
  double v = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) return false;
  // The whole text must be used up. "1,5" stops at the comma and "0x10" at the x, and both are
  // refused instead of being read as 1 and 0. *value is written only on success.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  *value = negative ? -v : v;
  return true;
}

// ---------------------------------------------------------------------------
// The default set-up.

template <class Params>
void SetDefaults(Params* p) {
  // Also clears the string slots, the lookup table pointers and the fields a reader does not fill,
  // so this must run before TakeSlot puts the caller's buffers in.
  std::memset(p, 0, sizeof(*p));
  NUVGRB_CameraDataEx& cd = p->RawPixelInfo.cameraData;
  cd.Width = 640;
  cd.Height = 480;
  cd.BitDepth = 8;
  // With the zeros around them, these two counts make up the first predefined tap configuration,
  // one tap from left to right.
  cd.TapConfig.Channels.Count = 1;
  cd.TapConfig.Taps.Count = 1;
  p->RawPixelInfo.RedGain = 1.0;
  p->RawPixelInfo.GreenGain = 1.0;
  p->RawPixelInfo.BlueGain = 1.0;
  p->PulseGenerator.MasterWidth = 1;
  p->PulseGenerator.MasterPeriod = 1;
  p->PulseGenerator.SlaveWidth = 1;
  p->BaudRate = 9600;
}

template <class Slot>
void TakeSlot(Slot* working, const Slot& caller) {
  // With a null buffer the working slot keeps its zeros, so a leftover Size from the caller is
  // dropped along with it.
  if (caller.Buffer != nullptr) *working = caller;
}

// ---------------------------------------------------------------------------
// Writer.

template <class Char>
uint32_t Save(const Char* fileName, const typename Form<Char>::Params& cfg) {
  using F = Form<Char>;
  // The document is built and serialised in memory before the file is touched, so an exception on
  // the way leaves an existing file as it was.
  tv::xml::Document doc;
  // The file carries the version of the library that wrote it.
  uint32_t versionMS = 0, versionLS = 0;
  NUVGRB_GetVersions(nullptr, &versionMS, &versionLS, nullptr, nullptr, nullptr);
  tv::xml::Node root = doc.CreateDocumentElement("CameraParams");
  if (!root) return kStatusFailed;

  // Each version word carries two parts: a versionMS of 0x00030002 gives major 3 and middle 2.
  // ReadXml does not look at these attributes.
  root.SetAttribute("major", Decimal(HIWORD(versionMS)));
  root.SetAttribute("middle", Decimal(LOWORD(versionMS)));
  root.SetAttribute("minor", Decimal(HIWORD(versionLS)));
  root.SetAttribute("build", Decimal(LOWORD(versionLS)));

  auto text = [&](const char* name, const typename F::Slot& slot) {
    // A null buffer writes no element. The slot's Size is not consulted here, so the buffer must
    // end in a NUL.
    if (slot.Buffer != nullptr) root.AppendElement(name).SetText(WideToUtf8(F::Text(slot.Buffer)));
  };
  text("Manufacturer", cfg.Manufacturer);
  text("Model", cfg.Model);
  text("Description", cfg.Description);
  text("Alias", cfg.Alias);

  // v keeps its own type, so the integers and the double gains each reach the matching to_chars
  // overload. The braces at the calls, as in unsigned{...}, widen the small fields and refuse to
  // compile if a field ever became too wide.
  auto value = [](tv::xml::Node parent, const char* name, auto v) {
    parent.AppendElement(name).SetText(Decimal(v));
  };
  // The ids start at 1, while the arrays start at 0. ReadXml finds an entry by its id and not by
  // its position, so both sides must keep this numbering.
  auto numbered = [](tv::xml::Node parent, const char* name, unsigned id, auto v) {
    tv::xml::Node n = parent.AppendElement(name);
    n.SetAttribute("id", Decimal(id));
    n.SetText(Decimal(v));
  };

  const NUVGRB_RawPixelInfo& rpi = cfg.RawPixelInfo;
  const NUVGRB_CameraDataEx& cd = rpi.cameraData;
  tv::xml::Node rawPixelInfo = root.AppendElement("RawPixelInfo");
  tv::xml::Node cameraData = rawPixelInfo.AppendElement("CameraData");
  value(cameraData, "WidthPreValid", cd.WidthPreValid);
  value(cameraData, "Width", cd.Width);
  value(cameraData, "WidthPostValid", cd.WidthPostValid);
  value(cameraData, "HeightPreValid", cd.HeightPreValid);
  value(cameraData, "Height", cd.Height);
  value(cameraData, "HeightPostValid", cd.HeightPostValid);
  value(cameraData, "BitDepth", cd.BitDepth);
  value(cameraData, "Packed", cd.Packed);
  tv::xml::Node tapConfig = cameraData.AppendElement("TapConfig");
  tv::xml::Node channels = tapConfig.AppendElement("Channels");
  value(channels, "Count", unsigned{cd.TapConfig.Channels.Count});
  value(channels, "Order", unsigned{cd.TapConfig.Channels.Order});
  value(channels, "Output", unsigned{cd.TapConfig.Channels.Output});
  for (unsigned i = 0; i < 2; ++i)
    numbered(channels, "Direction", i + 1, unsigned{cd.TapConfig.Channels.Direction[i]});
  tv::xml::Node taps = tapConfig.AppendElement("Taps");
  value(taps, "Count", unsigned{cd.TapConfig.Taps.Count});
  value(taps, "Output", unsigned{cd.TapConfig.Taps.Output});
  for (unsigned i = 0; i < 4; ++i)
    numbered(taps, "Direction", i + 1, unsigned{cd.TapConfig.Taps.Direction[i]});
  value(cameraData, "SwapTaps", cd.SwapTaps);
  value(cameraData, "IgnoreDVAL", cd.IgnoreDVAL);
  value(cameraData, "InvertDVAL", cd.InvertDVAL);
  value(cameraData, "InvertLVAL", cd.InvertLVAL);
  value(cameraData, "InvertFVAL", cd.InvertFVAL);
  value(cameraData, "LineScan", cd.LineScan);
  value(rawPixelInfo, "BayerPattern", unsigned{rpi.BayerPattern});
  value(rawPixelInfo, "BayerStart", unsigned{rpi.BayerStart});
  value(rawPixelInfo, "RedOffset", int{rpi.RedOffset});
  value(rawPixelInfo, "GreenOffset", int{rpi.GreenOffset});
  value(rawPixelInfo, "BlueOffset", int{rpi.BlueOffset});
  value(rawPixelInfo, "RedGain", rpi.RedGain);
  value(rawPixelInfo, "GreenGain", rpi.GreenGain);
  value(rawPixelInfo, "BlueGain", rpi.BlueGain);

  tv::xml::Node strobes = root.AppendElement("Strobes");
  for (unsigned i = 0; i < 4; ++i)
    numbered(strobes, "Strobe", i + 1, static_cast<int32_t>(cfg.Strobes.Strobe[i]));

  const NUVGRB_PulseGenerator& pg = cfg.PulseGenerator;
  tv::xml::Node pulse = root.AppendElement("PulseGenerator");
  value(pulse, "PulseLimited", unsigned{pg.PulseLimited});
  value(pulse, "PulseCount", unsigned{pg.PulseCount});
  value(pulse, "PulseGranularity", unsigned{pg.PulseGranularity});
  value(pulse, "MasterWidth", unsigned{pg.MasterWidth});
  value(pulse, "MasterPeriod", unsigned{pg.MasterPeriod});
  value(pulse, "SlaveWidth", unsigned{pg.SlaveWidth});
  value(pulse, "SlaveDelay", unsigned{pg.SlaveDelay});
  value(root, "BaudRate", cfg.BaudRate);

  // Written as the image savers write a named file, and refused as they refuse one.
  const DWORD error = tv::win32::SaveFileContents(F::WideName(fileName), doc.Serialize(),
                                                  tv::win32::FileSave::kFlush);
  // The system error is set only on failure; a successful save leaves it alone.
  if (error == ERROR_SUCCESS) return kStatusOk;
  NUVGRB_SetSystemLastError(error);
  return kStatusFailed;
}

// ---------------------------------------------------------------------------
// XML reader.

template <class Char>
uint32_t ReadXml(const tv::xml::Document& doc, typename Form<Char>::Params* p) {
  using F = Form<Char>;
  tv::xml::Node root = doc.DocumentElement();
  // Fields are stored as they are read, so a failure further down leaves p partly filled. The
  // caller passes a working copy that already holds defaults.
  if (!root) return kStatusFailed;

  auto text = [&](const char* path, const typename F::Slot& slot) {
    // Text that is too long is cut to the slot. Its Size stays the capacity the caller gave,
    // whereas ReadIni replaces it with the length read.
    if (slot.Buffer != nullptr) F::Store(slot, Utf8ToWide(root.SelectSingleNode(path).Value()));
  };
  // Empty text, or text that does not begin with a number, reads as 0 and is no error. The casts
  // at the uses keep the low bits only: 4294967297 in a 32-bit field becomes 1.
  auto u = [](tv::xml::Node context, const char* path) {
    return ReadUnsigned(context.SelectSingleNode(path).Value());
  };
  // Only the low byte counts, so "-5" and "251" both give -5.
  auto s8 = [&](const char* path) {
    return static_cast<int8_t>(
        static_cast<uint8_t>(ReadSigned(root.SelectSingleNode(path).Value())));
  };
  // The gains of the packed record are not 8-byte aligned: read into a local.
  auto gain = [&](const char* path, bool* ok) {
    // A missing gain element is accepted and gives 0.0. An element whose text is not a number
    // fails the whole load.
    double v = 0.0;
    tv::xml::Node n = root.SelectSingleNode(path);
    *ok = !n || ReadDouble(n.Value(), &v);
    return v;
  };

  text("Manufacturer", p->Manufacturer);
  text("Model", p->Model);
  text("Description", p->Description);
  text("Alias", p->Alias);

  NUVGRB_RawPixelInfo& rpi = p->RawPixelInfo;
  NUVGRB_CameraDataEx& cd = rpi.cameraData;
  cd.WidthPreValid = static_cast<uint32_t>(u(root, "RawPixelInfo/CameraData/WidthPreValid"));
  cd.Width = static_cast<uint32_t>(u(root, "RawPixelInfo/CameraData/Width"));
  cd.WidthPostValid = static_cast<uint32_t>(u(root, "RawPixelInfo/CameraData/WidthPostValid"));
  cd.HeightPreValid = static_cast<uint32_t>(u(root, "RawPixelInfo/CameraData/HeightPreValid"));
  cd.Height = static_cast<uint32_t>(u(root, "RawPixelInfo/CameraData/Height"));
  cd.HeightPostValid = static_cast<uint32_t>(u(root, "RawPixelInfo/CameraData/HeightPostValid"));
  cd.BitDepth = static_cast<uint32_t>(u(root, "RawPixelInfo/CameraData/BitDepth"));
  cd.Packed = static_cast<uint32_t>(u(root, "RawPixelInfo/CameraData/Packed"));

  tv::xml::Node tapConfig = root.SelectSingleNode("RawPixelInfo/CameraData/TapConfig");
  // This group and Strobes are the two that must be present under the root; for most other fields
  // no such check is made.
  if (!tapConfig) return kStatusFailed;
  NUVGRB_TapConfig& tc = cd.TapConfig;
  tc.Channels.Count = static_cast<uint8_t>(u(tapConfig, "Channels/Count"));
  tc.Channels.Order = static_cast<uint8_t>(u(tapConfig, "Channels/Order"));
  tc.Channels.Output = static_cast<uint8_t>(u(tapConfig, "Channels/Output"));
  for (int i = 0; i < 2; ++i) {
    // For i = 0 this is "Channels/Direction[@id=1]", the entry that Save numbered i + 1.
    std::string path = "Channels/Direction[@id=" + std::to_string(i + 1) + "]";
    tc.Channels.Direction[i] = static_cast<uint8_t>(u(tapConfig, path.c_str()));
  }
  tc.Taps.Count = static_cast<uint8_t>(u(tapConfig, "Taps/Count"));
  tc.Taps.Output = static_cast<uint8_t>(u(tapConfig, "Taps/Output"));
  for (int i = 0; i < 4; ++i) {
    std::string path = "Taps/Direction[@id=" + std::to_string(i + 1) + "]";
    tc.Taps.Direction[i] = static_cast<uint8_t>(u(tapConfig, path.c_str()));
  }
  cd.SwapTaps = static_cast<uint32_t>(u(root, "RawPixelInfo/CameraData/SwapTaps"));
  cd.IgnoreDVAL = static_cast<uint32_t>(u(root, "RawPixelInfo/CameraData/IgnoreDVAL"));
  cd.InvertDVAL = static_cast<uint32_t>(u(root, "RawPixelInfo/CameraData/InvertDVAL"));
  cd.InvertLVAL = static_cast<uint32_t>(u(root, "RawPixelInfo/CameraData/InvertLVAL"));
  cd.InvertFVAL = static_cast<uint32_t>(u(root, "RawPixelInfo/CameraData/InvertFVAL"));
  cd.LineScan = static_cast<uint32_t>(u(root, "RawPixelInfo/CameraData/LineScan"));
  std::memset(rpi.Reserved, 0, sizeof rpi.Reserved);

  rpi.BayerPattern = static_cast<uint8_t>(u(root, "RawPixelInfo/BayerPattern"));
  rpi.BayerStart = static_cast<uint8_t>(u(root, "RawPixelInfo/BayerStart"));
  rpi.RedOffset = s8("RawPixelInfo/RedOffset");
  rpi.GreenOffset = s8("RawPixelInfo/GreenOffset");
  rpi.BlueOffset = s8("RawPixelInfo/BlueOffset");
  bool ok;
  const double red = gain("RawPixelInfo/RedGain", &ok);
  if (!ok) return kStatusFailed;
  rpi.RedGain = red;
  const double green = gain("RawPixelInfo/GreenGain", &ok);
  if (!ok) return kStatusFailed;
  rpi.GreenGain = green;
  const double blue = gain("RawPixelInfo/BlueGain", &ok);
  if (!ok) return kStatusFailed;
  rpi.BlueGain = blue;
  // Save does not write the lookup tables, so there is nothing these pointers could refer to after
  // a load.
  rpi.LutLevels = nullptr;
  rpi.LutValues = nullptr;

  tv::xml::Node strobes = root.SelectSingleNode("Strobes");
  if (!strobes) return kStatusFailed;
  for (int i = 0; i < 4; ++i) {
    std::string path = "Strobe[@id=" + std::to_string(i + 1) + "]";
    p->Strobes.Strobe[i] = static_cast<uint32_t>(u(strobes, path.c_str()));
  }

  NUVGRB_PulseGenerator& pg = p->PulseGenerator;
  pg.PulseLimited = static_cast<uint8_t>(u(root, "PulseGenerator/PulseLimited"));
  pg.PulseCount = static_cast<uint16_t>(u(root, "PulseGenerator/PulseCount"));
  pg.PulseGranularity = static_cast<uint16_t>(u(root, "PulseGenerator/PulseGranularity"));
  pg.MasterWidth = static_cast<uint16_t>(u(root, "PulseGenerator/MasterWidth"));
  pg.MasterPeriod = static_cast<uint16_t>(u(root, "PulseGenerator/MasterPeriod"));
  pg.SlaveWidth = static_cast<uint16_t>(u(root, "PulseGenerator/SlaveWidth"));
  pg.SlaveDelay = static_cast<uint16_t>(u(root, "PulseGenerator/SlaveDelay"));
  p->BaudRate = static_cast<uint32_t>(u(root, "BaudRate"));
  return kStatusOk;
}

// ---------------------------------------------------------------------------
// INI reader of the older camera file.

// The profile reader takes a name without a folder from the Windows folder; a camera
// file named so is the one in the working folder, as the XML reading takes it.
template <class Char>
std::basic_string<Char> NamedFromWorkingFolder(const Char* fileName) {
  // "cam.ini" becomes "./cam.ini", while "sub/cam.ini" and "C:cam.ini" are kept, since the
  // separator or the drive already tells the profile reader not to use the Windows folder.
  std::basic_string<Char> name(fileName);
  // The last element ends the list, because find_first_of takes it as a NUL-terminated string.
  const Char separators[] = {Char('\\'), Char('/'), Char(0)};
  const bool hasFolder = name.find_first_of(separators) != std::basic_string<Char>::npos ||
                         (name.size() >= 2 && name[1] == Char(':'));
  if (!hasFolder) name.insert(0, {Char('.'), Char('/')});
  return name;
}

// fileName and wideName must name the same file: the strings are read in the caller's character
// form, the numbers through the wide call. Packed, SwapTaps and the lookup table pointers are not
// set here and keep the values from SetDefaults.
template <class Char>
void ReadIni(const Char* fileName, const std::u16string& wideName, typename Form<Char>::Params* p) {
  using F = Form<Char>;
  auto text = [&](const char* key, typename F::Slot* slot) {
    // A slot without room for the NUL is left alone rather than handed on with
    // a size that the profile reader would take as huge.
    if (slot->Buffer == nullptr || slot->Size == 0) return;
    DWORD n = F::ProfileString("Camera", key, *slot, fileName);
    // Size goes back to the caller as the space used, with the NUL: 5 for a model of four
    // characters. A missing key gives an empty string and a Size of 1.
    slot->Size = n + 1;
  };
  // def is returned when the key is missing. These defaults replace the ones from SetDefaults, so
  // an absent BaudRate yields 0 and not 9600.
  auto number = [&](const char16_t* key, INT def) -> UINT {
    return GetPrivateProfileIntW(u"Video", key, def, wideName.c_str());
  };

  text("Manufacturer", &p->Manufacturer);
  text("Model", &p->Model);
  text("Description", &p->Description);

  NUVGRB_RawPixelInfo& rpi = p->RawPixelInfo;
  NUVGRB_CameraDataEx& cd = rpi.cameraData;
  cd.WidthPreValid = number(u"HBlankStart", 0);
  cd.Width = number(u"XRes", 640);
  cd.WidthPostValid = number(u"HBlankEnd", 0);
  cd.HeightPreValid = number(u"VBlankStart", 0);
  cd.Height = number(u"YRes", 480);
  cd.HeightPostValid = number(u"VBlankEnd", 0);
  // The old file may hold any nonzero number for a flag. It is brought to 1 here because
  // ConvertCameraDataExToCameraData recognises a set flag only by the value 1.
  cd.IgnoreDVAL = number(u"IgnoreDV", 0) != 0 ? 1 : 0;
  cd.InvertDVAL = number(u"InvertDV", 0) != 0 ? 1 : 0;
  cd.InvertLVAL = number(u"InvertLV", 0) != 0 ? 1 : 0;
  cd.InvertFVAL = number(u"InvertFV", 0) != 0 ? 1 : 0;
  cd.BitDepth = number(u"BitDepth", 8);
  rpi.BayerPattern = number(u"RGB", 0) == 1 ? 1 : 0;
  rpi.BayerStart = static_cast<uint8_t>(number(u"BayerMode", 0));

  const UINT nonInterlaced = number(u"NonInterlaced", 0);
  const UINT tapOrder = number(u"TapOrder", 0);
  const UINT reverseTap = number(u"ReverseTap", 0);
  // A NonInterlaced above 1 selects two taps, interleaved (3) if TapOrder is set and separate (5)
  // if not. The call overwrites the whole structure, so the reversed directions have to be applied
  // after it. With type 5, a ReverseTap of 3 gives directions 1, 1, which is type 6.
  NUVGRB_GetPredefinedTapConfig(nonInterlaced <= 1 ? 1 : tapOrder != 0 ? 3 : 5, &cd.TapConfig);
  if (reverseTap & 1u) cd.TapConfig.Taps.Direction[0] = 1;
  if (reverseTap & 2u) cd.TapConfig.Taps.Direction[1] = 1;

  NUVGRB_PulseGenerator& pg = p->PulseGenerator;
  pg.PulseLimited = number(u"PulseLimited", 0) != 0 ? 1 : 0;
  pg.PulseCount = static_cast<uint16_t>(number(u"PulseCount", 0));
  pg.MasterPeriod = static_cast<uint16_t>(number(u"PulsePeriod", 0));
  pg.MasterWidth = static_cast<uint16_t>(number(u"PulseWidth", 0));

  const UINT cameraCtrl = number(u"CameraCtrl", 0);
  for (unsigned i = 0; i < 4; ++i) {
    // Bits 0 to 3 hold the level and bits 4 to 7 the pulse flag of the four strobes. A CameraCtrl
    // of 0x21 gives strobe 0 the value 1 and strobe 1 the value 2; both bits together give 3.
    const unsigned level = (cameraCtrl >> i) & 1u;
    const unsigned pulse = (cameraCtrl >> (i + 4)) & 1u;
    p->Strobes.Strobe[i] = level + 2 * pulse;
  }

  // The old file's "gains" were offsets.
  rpi.RedOffset = static_cast<int8_t>(static_cast<uint8_t>(number(u"RedGain", 0)));
  // The low byte is taken as a signed number, so 251 in the file means -5.
  rpi.GreenOffset = static_cast<int8_t>(static_cast<uint8_t>(number(u"GreenGain", 0)));
  rpi.BlueOffset = static_cast<int8_t>(static_cast<uint8_t>(number(u"BlueGain", 0)));
  p->BaudRate = number(u"BaudRate", 0);
  cd.LineScan = number(u"LineScan", 0);

  // No alias is read from the old format, so the caller's buffer is emptied rather than left with
  // earlier text. The buffer is touched only while Size still shows room, hence before Size is
  // cleared.
  if (p->Alias.Buffer != nullptr && p->Alias.Size != 0) p->Alias.Buffer[0] = 0;
  p->Alias.Size = 0;
  rpi.RedGain = rpi.GreenGain = rpi.BlueGain = 1.0;
  pg.PulseGranularity = 1;
  pg.SlaveWidth = 0;
  pg.SlaveDelay = 0;
  std::memset(rpi.Reserved, 0, sizeof rpi.Reserved);
}

}  // namespace

// ---------------------------------------------------------------------------
// The two implementations over the character type and their exported forms.

template <class Char>
NUVGRB_STATUS NUVGRB_SaveConfigT(const Char* fileName, const typename Form<Char>::Params* pConfig) {
  LOG_FUNCTION_NAMED("NUVGRB_SaveConfigT");
  NUVGRB_CHECK_POINTER(fileName);
  NUVGRB_CHECK_POINTER(pConfig);

  // Lives until the function returns, so COM stays initialised while Save builds and writes the
  // document.
  ComApartmentScope com;
  try {
    return Save(fileName, *pConfig);
  } catch (const std::exception&) {
    // Running out of memory while the document is built ends here as a status; the exported
    // functions have C linkage, and their callers are not expected to handle a C++ exception.
    return kStatusFailed;
  }
}

template <class Char>
NUVGRB_STATUS NUVGRB_LoadConfigT(const Char* fileName, typename Form<Char>::Params* pConfig) {
  using F = Form<Char>;
  LOG_FUNCTION_NAMED("NUVGRB_LoadConfigT");
  NUVGRB_CHECK_POINTER(fileName);
  NUVGRB_CHECK_POINTER(pConfig);

  // All reading goes into this copy, which is written back at the end whatever the result. After a
  // failure the caller therefore finds the defaults, or the fields read so far, together with its
  // own buffers. A missing file leaves just the defaults.
  typename F::Params working;
  SetDefaults(&working);
  TakeSlot(&working.Manufacturer, pConfig->Manufacturer);
  TakeSlot(&working.Model, pConfig->Model);
  TakeSlot(&working.Description, pConfig->Description);
  TakeSlot(&working.Alias, pConfig->Alias);

  // Stands unless the file exists; each path inside the branch replaces it.
  NUVGRB_STATUS result = kStatusInvalidParameter;
  if (F::FileExists(fileName)) {
    ComApartmentScope com;
    try {
      const std::u16string wideName = F::WideName(fileName);
      tv::xml::Document doc;
      switch (LoadCameraFile(wideName, &doc)) {
        case tv::xml::LoadResult::kOk:
          result = ReadXml<Char>(doc, &working);
          break;
        // Only text that is not XML is tried as an INI file. XML that lacks a required part has
        // already failed in ReadXml and does not come here.
        case tv::xml::LoadResult::kNotXml: {
          LOG_MESSAGE(LOG_SEVERITY_NOTICE, 0, u"Fallback to old style file format");
          const std::basic_string<Char> iniName = NamedFromWorkingFolder(fileName);
          ReadIni(iniName.c_str(), F::WideName(iniName.c_str()), &working);
          // ReadIni reports no errors, since every key has a default. Any readable file that is
          // not XML therefore loads successfully, if need be with defaults alone;
          // NUVGRB_ConfigDescribesCamera applies a stricter test.
          result = kStatusOk;
          break;
        }
        case tv::xml::LoadResult::kReadError:
          result = kStatusFailed;
          break;
      }
    } catch (const std::exception&) {
      result = kStatusFailed;
    }
  }
  *pConfig = working;
  return result;
}

// The type of fileName selects Form<char>, so the name and all strings are taken in the ANSI code
// page. The file itself holds UTF-8 either way.
extern "C" NUVGRB_API NUVGRB_STATUS NUVGRB_SaveConfigA(const char* fileName,
                                                       const NUVGRB_CameraParamsA* pConfig) {
  return NUVGRB_SaveConfigT(fileName, pConfig);
}

extern "C" NUVGRB_API NUVGRB_STATUS NUVGRB_SaveConfigW(const char16_t* fileName,
                                                       const NUVGRB_CameraParamsW* pConfig) {
  return NUVGRB_SaveConfigT(fileName, pConfig);
}

// The slots' buffers belong to the caller and are filled in place; a null buffer skips that
// string.
extern "C" NUVGRB_API NUVGRB_STATUS NUVGRB_LoadConfigA(const char* fileName,
                                                       NUVGRB_CameraParamsA* pConfig) {
  return NUVGRB_LoadConfigT(fileName, pConfig);
}

extern "C" NUVGRB_API NUVGRB_STATUS NUVGRB_LoadConfigW(const char16_t* fileName,
                                                       NUVGRB_CameraParamsW* pConfig) {
  return NUVGRB_LoadConfigT(fileName, pConfig);
}

// A file that loads as XML is accepted without a look at its elements. For the INI form both XRes
// and YRes must be present and not empty, since NUVGRB_LoadConfigT would silently replace them
// with 640 and 480.
bool NUVGRB_ConfigDescribesCamera(const char* fileName) {
  if (fileName == nullptr) return false;
  try {
    tv::xml::Document doc;
    if (LoadCameraFile(Form<char>::WideName(fileName), &doc) == tv::xml::LoadResult::kOk)
      return true;
  } catch (const std::exception&) {
    return false;
  }
  const std::string iniName = NamedFromWorkingFolder(fileName);
  // Only the returned length matters, so a longer value may be cut to 15 characters without
  // changing the answer.
  char value[16];
  return GetPrivateProfileStringA("Video", "XRes", "", value, sizeof value, iniName.c_str()) > 0 &&
         GetPrivateProfileStringA("Video", "YRes", "", value, sizeof value, iniName.c_str()) > 0;
}
