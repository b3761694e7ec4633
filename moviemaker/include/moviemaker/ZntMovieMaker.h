/* The AVI movie writer: frames handed over one at a time go into an AVI file,
 * uncompressed or through a video compressor chosen by its name.
 *
 * A writer is named by the id that ZntMovieMakerInit (Init2, InitEx) gives out;
 * ids are never reused while a writer lives. Behind every id stands the one
 * writer of the process: an id has its own size, rate and file name, and all
 * ids share the rest, the frame format of the last InitEx and the compressor
 * included (an InitEx with another format changes what every id's frames must
 * be). So one recording runs at a time:
 *  - while an id records, another id's start, frames and break frames are
 *    refused with E_FAIL, and its stop leaves the recording alone;
 *  - initialising any id ends the recording that runs; its file keeps every
 *    frame acknowledged, and the id that started it is answered
 *    MOVIE_WRITER_TAKEN_OVER at once by its frames, break frames and stop until
 *    it starts again.
 *
 * Results are HRESULTs: 0 on success, E_FAIL (0x80004005) for bad arguments and
 * refused calls, MOVIE_WRITER_TIMEOUT when a frame hand-off ran out of time,
 * MOVIE_WRITER_TAKEN_OVER as above, or the failing result of the graph or the
 * file (a full disk: 0x80070070). A rate is refused when its frame period is
 * not 1 to 2^31 - 1 units of 100 ns (above 10 000 000 or below about 0.0047
 * frames per second). Strings are UTF-16.
 *
 * A frame is a raw bitmap of the initialised geometry and format: rows of
 * width x (bits per pixel / 8) bytes, each padded to a multiple of 4 bytes,
 * |height| rows; a negative height means the rows run top-down. The frame
 * calls copy it before they return.
 *
 * Thread-safety: thread-safe; any thread may call with any id. Frames may come
 * from one thread while another starts and stops; the hand-offs of every writer
 * in every process that uses the library run one at a time (the named mutex
 * "AviWrt_MainMutex"). */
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
/* The id's recording was ended by an initialisation (the Win32 error "busy"). */
#define MOVIE_WRITER_TAKEN_OVER ((int32_t)0x800700AA)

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
/* A file that can never be written (a missing folder, a folder) is refused with
 * the HRESULT of its Win32 error; an existing file is replaced by the first frame. */
ZNT_MOVIE_API int32_t ZntMovieMakerStartMovieRecord(uint32_t id, const char16_t* fileName);
/* timeStamp in 100-ns units; frameNumber -1 judges dropped frames by time. A
 * frame for an id that is not started is answered MOVIE_WRITER_TIMEOUT at once.
 * Dropped frames become empty slots of the file, up to 60 000 in a row; a longer
 * gap goes into the file as a pause (the next frame follows at once). */
ZNT_MOVIE_API int32_t ZntMovieMakerAddMovieFrame2(uint32_t id, const void* data, uint32_t size,
                                                  uint64_t timeStamp, int64_t frameNumber);
ZNT_MOVIE_API int32_t ZntMovieMakerAddMovieFrame(uint32_t id, const void* data, uint32_t size,
                                                 uint64_t timeStamp);
/* After a pause of the caller: the next gap is not counted as dropped frames. */
ZNT_MOVIE_API int32_t ZntMovieMakerAddBreakFrame(uint32_t id);
/* Answers the recording's first failure (the file could not be made, a write or
 * the end of the file failed, the recording was taken over); 0 when the file is
 * whole. */
ZNT_MOVIE_API int32_t ZntMovieMakerStopMovieRecord(uint32_t id);
ZNT_MOVIE_API void ZntMovieMakerRelease(uint32_t id);

#ifdef __cplusplus
}
#endif

#endif
