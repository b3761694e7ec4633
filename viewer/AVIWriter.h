// The viewer's side of the movie writer: the writer id of the current camera
// set-up, and the card's 16-bit frame numbers and 32-bit microsecond time stamps
// turned into the writer's ever-growing 64-bit values.
//
// Thread-bound in turns: the user-interface thread initialises the writer and
// chooses its compressor (the frame's ResetMovieWriter, the AVI options) only while
// no clip is open; the saving thread starts, feeds and stops clips. The frame makes
// sure the two never overlap: an AVI run is ended, and its clip closed by the saving
// thread, before the writer is initialised again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "moviemaker/ZntMovieMaker.h"

class CAVIWriter {
 public:
  CAVIWriter() = default;
  virtual ~CAVIWriter();
  CAVIWriter(const CAVIWriter&) = delete;
  CAVIWriter& operator=(const CAVIWriter&) = delete;

  // The values one frame goes to the writer with: its time in 100-ns units and its
  // frame number, both extended by the wraps counted so far.
  struct Stamp {
    uint64_t time;
    int64_t frameNumber;
  };
  // Counts a wrap when a value falls back by more than half its range (a small
  // step back is a repeated frame, not a wrap) and remembers the frame's values.
  Stamp Extend(uint32_t timeStamp, uint32_t frameNumber);
  // ZntMovieMakerAddMovieFrame2 with the extended values.
  int32_t AddFrame(const void* data, uint32_t size, uint32_t timeStamp, uint32_t frameNumber);
  // A clip starts with all four counters at 0 and no failure.
  void ResetCounters();
  // ZntMovieMakerStopMovieRecord: the clip's first failure, except one its frames
  // already answered (the user has seen that one), then 0.
  int32_t Stop();
  // Releases the id (when there is one) and forgets it, so a failed
  // initialisation afterwards never leaves a stale id behind.
  void Release();
  // ZntMovieMakerInitEx for this writer. When `compressor` names the compressor
  // this writer bound last, the id is initialised again in place, which keeps that
  // compressor with the settings made in its dialog; otherwise the id is released
  // first, so the writer starts anew without a compressor. A failure releases the
  // id: no id of another geometry is left behind.
  int32_t Init(int width, int height, double fps, MovieFrameFormat format,
               const char16_t* compressor);
  // ZntMovieMakerSetCompressor, except for the compressor this writer bound last:
  // binding it again would replace it by a fresh one with default settings, so the
  // answer it gave then is repeated.
  int32_t SetCompressor(const char16_t* name, uint8_t* hasDialog);

  uint32_t m_nID = 0;  // movie-writer id, 0 = none
  uint32_t m_nPrevFrameNumber = 0;
  uint32_t m_nPrevTimeStamp = 0;
  uint64_t m_nFrameNumberWraps = 0;
  uint64_t m_nTimeStampWraps = 0;

 private:
  int32_t m_nFrameFailure = 0;  // the first failure a frame of the clip answered
  bool IsBound(const char16_t* compressor) const;

  // The compressor bound through this id and whether it has a settings dialog;
  // empty while none is known to be bound.
  std::u16string m_strCompressor;
  uint8_t m_nCompressorHasDialog = 0;
};

namespace viewer {

// The movie-writer format of a pixel description: RGB24 for colour, else GRAY8.
MovieFrameFormat AviFrameFormat(bool colour);

// Frames the save queue may hold while a clip records: about 1 GiB of raw frames
// of bitDepth x width x height.
uint32_t AviQueueCap(uint32_t bitDepth, uint32_t width, uint32_t height);

// One clip frame from an unpacked frame (rows top first, `pixelBytes` 1 or 4 per
// pixel, rows of width x pixelBytes): 8-bit rows, or 24-bit rows of the first three
// bytes of every four-byte pixel, each row padded to a multiple of 4 bytes. False
// (and `out` empty) when the size is out of bounds or memory runs out.
bool MakeClipFrame(const uint8_t* unpacked, uint32_t width, uint32_t height, uint32_t pixelBytes,
                   std::vector<uint8_t>* out);

}  // namespace viewer
