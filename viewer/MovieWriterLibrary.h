// The movie writer's exports, from its library loaded at their first call instead of
// with the program: libZntMovieMaker.so brings in the codec libraries, over a hundred
// shared objects that would otherwise all be mapped and relocated before the main
// window shows. Each function is the export of the same name (ZntMovieMaker...); when
// the library cannot be loaded it answers kNoMovieWriter and does nothing.
// Thread-safe: the library is loaded once, by whichever thread calls first.
#pragma once

#include <cstdint>

#include "moviemaker/ZntMovieMaker.h"
#include "win32/base.h"

namespace viewer::moviewriter {

// HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND).
inline constexpr int32_t kNoMovieWriter = int32_t(0x8007007E);

int32_t InitEx(int width, int height, double fps, const MovieFrameFormat* frameFormat,
               uint32_t* id);
int32_t GetCompressors(uint32_t id, char16_t** names, int* count, int* maxLen);
int32_t SetCompressor(uint32_t id, const char16_t* name, uint8_t* hasDialog);
int32_t ShowCompressorDlg(uint32_t id, void* owner);
int32_t StartMovieRecord(uint32_t id, const char16_t* fileName);
int32_t AddMovieFrame2(uint32_t id, const void* data, uint32_t size, uint64_t timeStamp,
                       int64_t frameNumber);
int32_t StopMovieRecord(uint32_t id);
void Release(uint32_t id);
// AMGetErrorTextW of the writer's filter graph; 0 without the library.
DWORD GetErrorText(HRESULT hr, WCHAR* buffer, DWORD maxLen);

}  // namespace viewer::moviewriter
