/* The AVI movie writer: frames handed over one at a time go into an AVI file,
 * uncompressed or through a video compressor chosen by its name.
 *
 * A writer is named by the id that ZntMovieMakerInit (Init2, InitEx) gives out;
 * ids are never reused while a writer lives. Results are HRESULTs: 0 on
 * success, E_FAIL (0x80004005) for bad arguments and refused calls,
 * MOVIE_WRITER_TIMEOUT when a frame hand-off ran out of time, or the failing
 * result of the graph. Strings are UTF-16.
 *
 * A frame is a raw bitmap of the initialised geometry and format: rows of
 * width x (bits per pixel / 8) bytes, each padded to a multiple of 4 bytes,
 * |height| rows; a negative height means the rows run top-down. The frame
 * calls copy it before they return.
 *
 * Thread-safety: thread-safe. Frames may come from one thread while another
 * starts and stops; the hand-offs of every writer in every process that uses
 * the library run one at a time (the named mutex "AviWrt_MainMutex"). */
#ifndef ZNT_MOVIE_MAKER_H
#define ZNT_MOVIE_MAKER_H

#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define ZNT_MOVIE_API __attribute__((visibility("default")))

typedef int32_t MovieFrameFormat;
#define MOVIE_FRAME_RGB24 0 /* 24 bits per pixel */
#define MOVIE_FRAME_RGB32 1 /* 32 bits per pixel */
#define MOVIE_FRAME_GRAY8 2 /* 8 bits per pixel, 256-entry grey palette */

#define MOVIE_WRITER_TIMEOUT ((int32_t)-1234)

ZNT_MOVIE_API int32_t ZntMovieMakerInit(int width, int height, int fps, uint32_t* id);
ZNT_MOVIE_API int32_t ZntMovieMakerInit2(int width, int height, double fps, uint32_t* id);
ZNT_MOVIE_API int32_t ZntMovieMakerInitEx(int width, int height, double fps,
                                          const MovieFrameFormat* frameFormat, uint32_t* id);
/* Two calls: with *count 0 it answers the number of compressors ("Uncompressed"
 * first) and the buffer length *maxLen; then with that count it copies the
 * names into names[0 .. *count-1], each buffer *maxLen characters. */
ZNT_MOVIE_API int32_t ZntMovieMakerGetCompressors(uint32_t id, char16_t** names, int* count,
                                                  int* maxLen);
ZNT_MOVIE_API int32_t ZntMovieMakerSetCompressor(uint32_t id, const char16_t* name,
                                                 uint8_t* hasDialog);
ZNT_MOVIE_API int32_t ZntMovieMakerShowCompressorDlg(uint32_t id, void* owner);
ZNT_MOVIE_API int32_t ZntMovieMakerStartMovieRecord(uint32_t id, const char16_t* fileName);
/* timeStamp in 100-ns units; frameNumber -1 judges dropped frames by time. */
ZNT_MOVIE_API int32_t ZntMovieMakerAddMovieFrame2(uint32_t id, const void* data, uint32_t size,
                                                  uint64_t timeStamp, int64_t frameNumber);
ZNT_MOVIE_API int32_t ZntMovieMakerAddMovieFrame(uint32_t id, const void* data, uint32_t size,
                                                 uint64_t timeStamp);
/* After a pause of the caller: the next gap is not counted as dropped frames. */
ZNT_MOVIE_API int32_t ZntMovieMakerAddBreakFrame(uint32_t id);
ZNT_MOVIE_API int32_t ZntMovieMakerStopMovieRecord(uint32_t id);
ZNT_MOVIE_API void ZntMovieMakerRelease(uint32_t id);

#ifdef __cplusplus
}
#endif

#endif
