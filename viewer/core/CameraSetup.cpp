/*
 * Carries the camera set-up between memory and the SDK's camera files, and works out where the
 * file of a channel lies. Load and Save both build an SDK record whose texts are only borrowed
 * pointers, so the buffers behind them have to live until the SDK call is over. The pixel
 * description is not part of CameraSetup; the caller passes it in and keeps it. CheckGeometry
 * touches no file and judges the dimensions alone.
 */
#include "CameraSetup.h"

#include <windows.h>

#include <cstring>
#include <vector>

namespace viewer {
namespace {

constexpr uint32_t kTextRoom = 260;

// A text slot of the reader: the current text with room for 260 characters.
struct TextSlot {
  // The buffer starts as zeros and takes at most 259 characters, so its last place stays a
  // terminator.
  explicit TextSlot(const std::u16string& text) : buffer(kTextRoom, u'\0') {
    text.copy(buffer.data(), kTextRoom - 1);
  }
  // The slot points into `buffer`; it is valid only while this TextSlot lives and the vector is
  // not resized.
  NUVGRB_ConfigStringW Slot() { return {buffer.data(), kTextRoom}; }
  std::u16string Text() const { return std::u16string(buffer.data()); }
  std::vector<char16_t> buffer;
};

}  // namespace

CameraSetup::CameraSetup() : pulseGenerator{1, 0, 1, 3, 1, 1, 1, 1} {}

NUVGRB_RawPixelInfo DefaultPixelInfo() {
  // Whatever is not set below stays zero, the offsets and the lookup table among it.
  NUVGRB_RawPixelInfo pixels{};
  pixels.cameraData.Width = 640;
  pixels.cameraData.Height = 480;
  pixels.cameraData.BitDepth = 8;
  NUVGRB_GetPredefinedTapConfig(1, &pixels.cameraData.TapConfig);
  return pixels;
}

uint32_t CameraSetup::Load(const std::u16string& path, NUVGRB_RawPixelInfo* pixels) {
  // The slots start with the present texts, so a text the reader does not touch comes back as it
  // was, cut to 259 characters.
  TextSlot texts[] = {TextSlot(manufacturer), TextSlot(model), TextSlot(description),
                      TextSlot(alias)};
  NUVGRB_CameraParamsW record{};
  record.Manufacturer = texts[0].Slot();
  record.Model = texts[1].Slot();
  record.Description = texts[2].Slot();
  record.Alias = texts[3].Slot();
  const uint32_t status = NUVGRB_LoadConfigW(path.c_str(), &record);
  // Texts and values are taken over whatever the status is, so a failed load replaces the earlier
  // set-up and `*pixels` too. Only the returned status tells the caller.
  manufacturer = texts[0].Text();
  model = texts[1].Text();
  description = texts[2].Text();
  alias = texts[3].Text();
  *pixels = record.RawPixelInfo;
  strobes = record.Strobes;
  pulseGenerator = record.PulseGenerator;
  baudRate = record.BaudRate;
  return status;
}

uint32_t CameraSetup::Save(const std::u16string& path, const NUVGRB_RawPixelInfo& pixels) const {
  // Copies, because the slots take writable pointers and this method is const. They stay in scope
  // until the save call has returned.
  std::u16string texts[] = {manufacturer, model, description, alias};
  auto slot = [](std::u16string& s) {
    // The size counts the terminator: "abc" is passed as 4.
    return NUVGRB_ConfigStringW{s.data(), uint32_t(s.size() + 1)};
  };
  NUVGRB_CameraParamsW record{};
  record.Manufacturer = slot(texts[0]);
  record.Model = slot(texts[1]);
  record.Description = slot(texts[2]);
  record.Alias = slot(texts[3]);
  record.RawPixelInfo = pixels;
  record.Strobes = strobes;
  record.PulseGenerator = pulseGenerator;
  record.BaudRate = baudRate;
  return NUVGRB_SaveConfigW(path.c_str(), &record);
}

std::u16string ChannelFilePath(int port) {
  WCHAR folder[MAX_PATH] = {};
  std::u16string dir;
  if (SUCCEEDED(SHGetFolderPathAndSubDirW(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr,
                                          SHGFP_TYPE_CURRENT, u"Tessaview Express", folder))) {
    dir = folder;
  } else {
    WCHAR program[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    dir = program;
    size_t cut = dir.find_last_of(u"/\\");
    // The cut drops the separator as well, since one is added below; a path without any separator
    // falls back to the current folder.
    dir = cut == std::u16string::npos ? std::u16string(u".") : dir.substr(0, cut);
  }
  WCHAR name[32];
  // 32 characters hold any int: 7 for "channel", at most 11 for the number, 4 for the extension
  // and the terminator make 23.
  swprintf_s(name, 32, u"channel%d.cxf", port);
  return dir + u"/" + name;
}

std::u16string ReadAlias(const std::u16string& path) {
  TextSlot alias{std::u16string()};
  NUVGRB_CameraParamsW record{};
  record.Alias = alias.Slot();
  // The status can be dropped: the slot begins empty, so a load that writes no alias answers an
  // empty string.
  NUVGRB_LoadConfigW(path.c_str(), &record);
  return alias.Text();
}

uint32_t CheckGeometry(const NUVGRB_CameraDataEx& c) {
  if (c.Width == 0 || c.Height == 0) return 254;
  // The first operand is widened before adding, so the sum of the three 32-bit parts cannot wrap.
  const uint64_t width = uint64_t(c.WidthPreValid) + c.Width + c.WidthPostValid;
  const uint64_t height = uint64_t(c.HeightPreValid) + c.Height + c.HeightPostValid;
  // The widest pixel on the link takes 8 bytes (36-bit RGB); width and height are
  // below 2^34 each, so the product cannot wrap.
  const uint64_t bytesPerPixel = c.BitDepth <= 8    ? 1
                                 : c.BitDepth <= 16 ? 2
                                 : c.BitDepth <= 24 ? 4
                                                    : 8;
  if (width * height * bytesPerPixel > 0xFFFFFFFFull) return 254;
  return 0;
}

}  // namespace viewer
