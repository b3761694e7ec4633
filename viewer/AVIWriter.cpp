/*
 * Feeds camera frames to the movie writer library under one writer id and prepares the pixel rows
 * it takes. Init obtains or reuses the id, SetCompressor binds a compressor to it, and AddFrame
 * widens the card's wrapping counters before passing a frame on. Stop ends the clip and reports a
 * failure only if no frame has reported one before. The wrap counters and the first frame failure
 * belong to one clip, so they need a reset between clips, while the id and compressor name outlive
 * it.
 */
#include "AVIWriter.h"

#include <cstring>
#include <new>

#include "MovieWriterLibrary.h"
#include "imaging/ippi.h"
#include "log/Log.h"

namespace {

// Both values are printed as signed numbers, so a time stamp above 0x7FFFFFFF appears negative in
// the log.
void LogOverlap(const char16_t* format, uint32_t previous, uint32_t value) {
  if (LogIsEnabled(0, LOG_SEVERITY_WARNING, nullptr))
    LogMessageAt(0, nullptr, "AppAVIWriter", "NUVGRB3", TV_LOG_SOURCE_FILE, "CAVIWriter::AddFrame",
                 __LINE__, LOG_SEVERITY_WARNING, -1, format, int(previous), int(value));
}

}  // namespace

CAVIWriter::~CAVIWriter() {
  Release();
}

void CAVIWriter::Release() {
  if (m_nID != 0) viewer::moviewriter::Release(m_nID);
  m_nID = 0;
  m_strCompressor.clear();
}

void CAVIWriter::ResetCounters() {
  m_nPrevFrameNumber = 0;
  m_nPrevTimeStamp = 0;
  m_nFrameNumberWraps = 0;
  m_nTimeStampWraps = 0;
  m_nFrameFailure = 0;
}

int32_t CAVIWriter::Stop() {
  const int32_t result = viewer::moviewriter::StopMovieRecord(m_nID);
  // Read before the field is cleared: a failure that AddFrame already returned must not be
  // reported again.
  const bool seen = m_nFrameFailure < 0;
  m_nFrameFailure = 0;
  return seen ? 0 : result;
}

bool CAVIWriter::IsBound(const char16_t* compressor) const {
  return m_nID != 0 && compressor && !m_strCompressor.empty() && m_strCompressor == compressor;
}

int32_t CAVIWriter::Init(int width, int height, double fps, MovieFrameFormat format,
                         const char16_t* compressor) {
  // Release sets the id to 0, so InitEx starts without one; a bound compressor keeps its id and is
  // initialised in place.
  if (!IsBound(compressor)) Release();
  const int32_t result = viewer::moviewriter::InitEx(width, height, fps, &format, &m_nID);
  if (result < 0) Release();
  return result;
}

int32_t CAVIWriter::SetCompressor(const char16_t* name, uint8_t* hasDialog) {
  if (hasDialog && IsBound(name)) {
    *hasDialog = m_nCompressorHasDialog;
    return 0;
  }
  const int32_t result = viewer::moviewriter::SetCompressor(m_nID, name, hasDialog);
  // The name is remembered only after success, so a refused compressor is never taken for a bound
  // one.
  if (result >= 0) {
    m_strCompressor = name;
    m_nCompressorHasDialog = *hasDialog;
  }
  return result;
}

CAVIWriter::Stamp CAVIWriter::Extend(uint32_t t, uint32_t n) {
  // From 65535 to 3 the fall is 65532, more than 0x7FFF, so a wrap is counted and frame 3 becomes
  // 65536 + 3 = 65539. From 10 back to 9 nothing is counted.
  if (m_nPrevFrameNumber > n && m_nPrevFrameNumber - n > 0x7FFFu) {
    ++m_nFrameNumberWraps;
    LogOverlap(u"Framenum overlap!!!, fn_prev=%i, fn=%i", m_nPrevFrameNumber, n);
  }
  if (m_nPrevTimeStamp > t && m_nPrevTimeStamp - t > 0x7FFFFFFFu) {
    ++m_nTimeStampWraps;
    LogOverlap(u"Timestamp overlap!!!, ts_prev=%i, ts=%i=", m_nPrevTimeStamp, t);
  }
  m_nPrevTimeStamp = t;
  m_nPrevFrameNumber = n;
  // The factor 10 turns microseconds into units of 100 ns.
  return {((m_nTimeStampWraps << 32) + t) * 10, int64_t((m_nFrameNumberWraps << 16) + n)};
}

int32_t CAVIWriter::AddFrame(const void* data, uint32_t size, uint32_t timeStamp,
                             uint32_t frameNumber) {
  // Runs before the frame is offered, so a wrap is counted even if the writer refuses that frame.
  const Stamp s = Extend(timeStamp, frameNumber);
  const int32_t result =
      viewer::moviewriter::AddMovieFrame2(m_nID, data, size, s.time, s.frameNumber);
  if (result < 0 && m_nFrameFailure == 0) m_nFrameFailure = result;
  return result;
}

namespace viewer {

MovieFrameFormat AviFrameFormat(bool colour) {
  return colour ? MOVIE_FRAME_RGB24 : MOVIE_FRAME_GRAY8;
}

uint32_t AviQueueCap(uint32_t bitDepth, uint32_t width, uint32_t height) {
  constexpr uint64_t kQueueBytes = 0x41800000;
  // Bits are rounded up to whole bytes: 12 bits at 1920 x 1080 take 2 bytes a pixel, 4147200 bytes
  // a frame, which allows 264 frames.
  const uint64_t frameBytes = (uint64_t(bitDepth) + 7) / 8 * height * width;
  // A frame of no bytes would never fill the queue; keep the cap finite all the same.
  return uint32_t(frameBytes ? kQueueBytes / frameBytes : kQueueBytes);
}

bool MakeClipFrame(const uint8_t* unpacked, uint32_t width, uint32_t height, uint32_t pixelBytes,
                   std::vector<uint8_t>* out) {
  out->clear();
  if (!unpacked || (pixelBytes != 1 && pixelBytes != 4)) return false;
  const uint64_t clipPixelBytes = pixelBytes == 4 ? 3 : 1;
  // Rounds the row up to a multiple of 4: five colour pixels need 15 bytes and get 16.
  const uint64_t stride = (uint64_t(width) * clipPixelBytes + 3) / 4 * 4;
  const uint64_t bytes = stride * height;
  // The writer takes the size as 32 bits, the copy its rows as int.
  const uint64_t srcStride = uint64_t(width) * pixelBytes;
  if (bytes == 0 || bytes > UINT32_MAX || srcStride > INT32_MAX) return false;
  try {
    // Zero-filled, so the padding at the row ends has a fixed content.
    out->assign(size_t(bytes), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  const IppiSize roi{int(width), int(height)};
  if (pixelBytes == 1)
    ippiCopy_8u_C1R(unpacked, int(srcStride), out->data(), int(stride), roi);
  else
    ippiCopy_8u_AC4C3R(unpacked, int(srcStride), out->data(), int(stride), roi);
  return true;
}

}  // namespace viewer
