/*
 * Carries the pin's configuration from one session to the next through the registry and decides
 * which records may be used. Loading works on a record the caller has filled beforehand, as the
 * pin's constructor does with the defaults; each stored value is laid over a copy and replaces the
 * original only after its check, so one bad value does not cost the others. Saving writes plain
 * memory images, which makes the layout of the records the stored format. The check of the pixel
 * record also guards camera files that the pin loads.
 */
#include "TVEx_DsSettings.h"

#include <cmath>
#include <cstring>

#include "NUVGRB_unpack.h"
#include "dshow/streams.h"
#include "win32/registry.h"

namespace tv::capture {
namespace {

const char kKey[] = "SOFTWARE\\Zentak\\TVEx_DS";

constexpr uint32_t kStrobeCodes = 10;  // sources 0 to 9

// Reads `name` over the start of `record` (kept when the value is unusable or
// `usable` refuses the result).
template <typename T, typename Check>
void ReadValue(const char* name, T* record, Check usable) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  // Starts from the current record, so a stored value shorter than T leaves the remaining bytes at
  // their previous contents.
  T value = *record;
  DWORD type = 0;
  DWORD size = sizeof(T);
  const LSTATUS e =
      RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  // ERROR_MORE_DATA: stored larger than the record.
  if (e != ERROR_SUCCESS || type != REG_BINARY || size > sizeof(T)) return;
  if (usable(value)) *record = value;
}

template <typename T>
void WriteValue(const char* name, const T& record) {
  HKEY key = nullptr;
  if (RegCreateKeyA(HKEY_LOCAL_MACHINE, kKey, &key) != ERROR_SUCCESS) return;
  RegSetValueExA(key, name, 0, REG_BINARY, reinterpret_cast<const BYTE*>(&record), sizeof(T));
  RegCloseKey(key);
}

}  // namespace

PinSettings DefaultSettings() {
  PinSettings s;
  // Clears padding as well, which matters because the records are stored byte for byte.
  memset(&s, 0, sizeof s);
  s.pixelInfo.cameraData.Width = 640;
  s.pixelInfo.cameraData.Height = 480;
  s.pixelInfo.cameraData.BitDepth = 8;
  NUVGRB_GetPredefinedTapConfig(1, &s.pixelInfo.cameraData.TapConfig);
  s.port = 0;
  s.pulseGenerator.PulseLimited = 1;
  s.pulseGenerator.PulseCount = 1;
  s.pulseGenerator.PulseGranularity = 3;
  s.pulseGenerator.MasterWidth = 1;
  // Widths and the delay below the period: the generator starts as it is.
  s.pulseGenerator.MasterPeriod = 2;
  s.pulseGenerator.SlaveWidth = 1;
  s.pulseGenerator.SlaveDelay = 1;
  return s;
}

bool IsUsableGain(double gain) {
  return std::isfinite(gain) && gain >= 0.0;
}

bool IsUsablePixelInfo(const NUVGRB_RawPixelInfo& info) {
  NUVGRB_RawPixelInfo probe = info;
  probe.LutLevels = nullptr;
  probe.LutValues = nullptr;
  const NUVGRB_CameraDataEx& cd = probe.cameraData;
  // Larger values would turn negative in the LONG casts below.
  if (cd.Width > uint32_t(INT32_MAX) || cd.Height > uint32_t(INT32_MAX)) return false;
  // Measured at 32 bits a pixel, the widest output the pin makes: 640 x 480 needs 1,228,800 bytes.
  return IsCameraDataValid(probe) && DibImageSize(LONG(cd.Width), LONG(cd.Height), 32) != 0 &&
         probe.BayerStart <= 3 && IsUsableGain(probe.RedGain) && IsUsableGain(probe.GreenGain) &&
         IsUsableGain(probe.BlueGain);
}

void LoadSettings(PinSettings* s) {
  ReadValue("binPixelInfo", &s->pixelInfo, [](NUVGRB_RawPixelInfo& v) {
    v.LutLevels = nullptr;
    v.LutValues = nullptr;
    return IsUsablePixelInfo(v);
  });
  ReadValue("binPort", &s->port, [](uint8_t v) { return v <= 1; });
  ReadValue("binPulseGenerator", &s->pulseGenerator, [](const NUVGRB_PulseGenerator&) {
    return true;  // every value is one the card takes; Start checks the widths
  });
  ReadValue("binStrobes", &s->strobes, [](const NUVGRB_CCStrobes& v) {
    for (uint32_t code : v.Strobe)
      if (code >= kStrobeCodes) return false;
    return true;
  });
  // Needed besides the clearing in the check, which works on a copy that is dropped when the
  // stored value is missing or refused.
  s->pixelInfo.LutLevels = nullptr;
  s->pixelInfo.LutValues = nullptr;
}

void SaveSettings(const PinSettings& s) {
  // A copy, so that the caller's record keeps its pointers while the stored one has none.
  NUVGRB_RawPixelInfo info = s.pixelInfo;
  info.LutLevels = nullptr;
  info.LutValues = nullptr;
  WriteValue("binPixelInfo", info);
  WriteValue("binPort", s.port);
  WriteValue("binPulseGenerator", s.pulseGenerator);
  WriteValue("binStrobes", s.strobes);
}

}  // namespace tv::capture
