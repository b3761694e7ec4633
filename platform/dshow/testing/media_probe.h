// Reading movies back in tests: ffprobe's frame count and the decoded frames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tv::dshow_test {

// The number of video frames ffprobe decodes from `path`, -1 when it fails.
int ProbeFrameCount(const std::string& path);

// One entry of ffprobe's report on the first video stream ("r_frame_rate"), as
// ffprobe prints it; empty when it fails.
std::string ProbeStreamEntry(const std::string& path, const std::string& entry);

// The first video stream's packets as libavformat reads them: each one's
// presentation time in the stream's time base and its bytes.
struct VideoPacket {
  int64_t pts = 0;
  std::vector<uint8_t> data;
};
std::vector<VideoPacket> ReadVideoPackets(const std::string& path);

// Every frame of the file's video stream decoded and converted to `format`
// (an AVPixelFormat), top row first, rows packed without padding.
std::vector<std::vector<uint8_t>> DecodeFrames(const std::string& path, int format, int* width,
                                               int* height);

}  // namespace tv::dshow_test
