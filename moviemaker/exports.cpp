// The library's export table: the twelve functions by ordinal, in the
// alphabetical order of their names.
#include "moviemaker/ZntMovieMaker.h"
#include "win32/module.h"

TV_ORDINAL_TABLE({1, "ZntMovieMakerAddBreakFrame"}, {2, "ZntMovieMakerAddMovieFrame"},
                 {3, "ZntMovieMakerAddMovieFrame2"}, {4, "ZntMovieMakerGetCompressors"},
                 {5, "ZntMovieMakerInit"}, {6, "ZntMovieMakerInit2"}, {7, "ZntMovieMakerInitEx"},
                 {8, "ZntMovieMakerRelease"}, {9, "ZntMovieMakerSetCompressor"},
                 {10, "ZntMovieMakerShowCompressorDlg"}, {11, "ZntMovieMakerStartMovieRecord"},
                 {12, "ZntMovieMakerStopMovieRecord"})
