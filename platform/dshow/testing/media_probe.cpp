/*
 * Reads a finished movie back in two ways: by running ffprobe as a child process and parsing its
 * text, and with libavformat and libavcodec inside this process. Both Probe functions go through
 * RunFfprobe and turn its failure into a value of their own. ReadVideoPackets stops at the
 * compressed packets, while DecodeFrames carries on through the decoder and a pixel format
 * conversion. Both return an empty vector when the file does not open.
 */
#include "media_probe.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace tv::dshow_test {

namespace {

// ffprobe's output for `args` about the first video stream; false when it fails.
bool RunFfprobe(const std::string& args, const std::string& path, std::string* out) {
  std::string cmd =
      std::string(TV_FFPROBE) + " -v error -select_streams v:0 " + args + " '" + path + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  char line[256] = {};
  out->clear();
  while (fgets(line, sizeof line, p)) *out += line;
  // pclose gives the child's exit status, so 0 means that ffprobe ran and reported success.
  return pclose(p) == 0;
}

}  // namespace

int ProbeFrameCount(const std::string& path) {
  std::string out;
  if (!RunFfprobe("-count_frames -show_entries stream=nb_read_frames -of csv=p=0", path, &out))
    return -1;
  try {
    // stoi stops at the first character that is no digit, so "25\n" gives 25. Text that does not
    // start with a number throws and becomes -1.
    return std::stoi(out);
  } catch (...) {
    return -1;
  }
}

std::string ProbeStreamEntry(const std::string& path, const std::string& entry) {
  std::string out;
  if (!RunFfprobe("-show_entries stream=" + entry + " -of csv=p=0", path, &out)) return "";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::vector<VideoPacket> ReadVideoPackets(const std::string& path) {
  std::vector<VideoPacket> packets;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return packets;
  // Failed stream analysis and a missing video stream both make si negative. No packet is
  // allocated then, the loop is skipped and the shared cleanup still closes the file.
  const int si = avformat_find_stream_info(fmt, nullptr) >= 0
                     ? av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)
                     : -1;
  AVPacket* pkt = si >= 0 ? av_packet_alloc() : nullptr;
  while (pkt != nullptr && av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == si)
      packets.push_back(
          VideoPacket{pkt->pts, std::vector<uint8_t>(pkt->data, pkt->data + pkt->size)});
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&fmt);
  return packets;
}

std::vector<std::vector<uint8_t>> DecodeFrames(const std::string& path, int format, int* width,
                                               int* height) {
  std::vector<std::vector<uint8_t>> frames;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return frames;
  avformat_find_stream_info(fmt, nullptr);
  int si = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (si < 0) {
    avformat_close_input(&fmt);
    return frames;
  }
  const AVCodec* codec = avcodec_find_decoder(fmt->streams[si]->codecpar->codec_id);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(ctx, fmt->streams[si]->codecpar);
  ctx->thread_count = 1;
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  SwsContext* sws = nullptr;
  // One packet may yield no frame, one or several, so this takes frames until the decoder wants
  // more input or has ended. *width and *height keep the size of the last frame decoded.
  auto drain = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      *width = frame->width;
      *height = frame->height;
      // Returns the same context while size and format stay the same and replaces it when they
      // change. Source and target sizes are equal, so nothing is rescaled.
      sws = sws_getCachedContext(sws, frame->width, frame->height, AVPixelFormat(frame->format),
                                 frame->width, frame->height, AVPixelFormat(format), SWS_POINT,
                                 nullptr, nullptr, nullptr);
      std::vector<uint8_t> out(
          size_t(av_image_get_buffer_size(AVPixelFormat(format), frame->width, frame->height, 1)));
      // Grey 200 becomes the bytes 200, 200, 200. In a frame 4 wide, the pixel at x 2, y 1 goes to
      // byte (1 * 4 + 2) * 3 = 18; the source steps by linesize because its rows may be padded.
      if (frame->format == AV_PIX_FMT_GRAY8 && format == AV_PIX_FMT_BGR24) {
        // Exactly: a colour-space conversion would round grey values.
        for (int y = 0; y < frame->height; ++y)
          for (int x = 0; x < frame->width; ++x)
            memset(&out[(size_t(y) * size_t(frame->width) + size_t(x)) * 3],
                   frame->data[0][y * frame->linesize[0] + x], 3);
        frames.push_back(std::move(out));
        continue;
      }
      uint8_t* dst[4];
      int lines[4];
      av_image_fill_arrays(dst, lines, out.data(), AVPixelFormat(format), frame->width,
                           frame->height, 1);
      sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, lines);
      frames.push_back(std::move(out));
    }
  };
  while (av_read_frame(fmt, pkt) >= 0) {
    // The decoder takes an empty packet as the end of the stream and would refuse the ones after
    // it.
    if (pkt->stream_index == si && pkt->size > 0) {
      avcodec_send_packet(ctx, pkt);
      drain();
    }
    av_packet_unref(pkt);
  }
  // The null packet starts the flush: frames the decoder held back, for instance for reordering,
  // come out in the last drain.
  avcodec_send_packet(ctx, nullptr);
  drain();
  sws_freeContext(sws);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  avformat_close_input(&fmt);
  return frames;
}

}  // namespace tv::dshow_test
