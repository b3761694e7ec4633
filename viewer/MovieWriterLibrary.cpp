/*
 * Forwards each movie writer call through a table of function pointers that is filled once, on the
 * first call. That first call searches for the library, looks up its exports by name and checks
 * that the required ones are there. The outcome, a filled table or null, is then kept for the life
 * of the process, so a failed load is not tried again. The forwarders share nothing but this table
 * and pass their arguments on unchanged.
 */
#include "MovieWriterLibrary.h"

#include <windows.h>

#include <iterator>
#include <string>

namespace viewer::moviewriter {
namespace {

constexpr const char16_t kLibrary[] = u"libZntMovieMaker.so";
// After the loader's own search (which finds it when already loaded): lib/ of the
// install from a program in bin/, then its place in the build tree.
constexpr const char16_t* kPlaces[] = {
    u"/../" TV_INSTALL_LIBDIR u"/libZntMovieMaker.so",
    u"/../moviemaker/libZntMovieMaker.so",
};

// The types come from the writer's own header through decltype, so a changed signature there shows
// up when the forwarders are compiled. A null field means the export was not found.
struct Exports {
  decltype(&ZntMovieMakerInitEx) initEx = nullptr;
  decltype(&ZntMovieMakerGetCompressors) getCompressors = nullptr;
  decltype(&ZntMovieMakerSetCompressor) setCompressor = nullptr;
  decltype(&ZntMovieMakerShowCompressorDlg) showCompressorDlg = nullptr;
  decltype(&ZntMovieMakerStartMovieRecord) startMovieRecord = nullptr;
  decltype(&ZntMovieMakerAddMovieFrame2) addMovieFrame2 = nullptr;
  decltype(&ZntMovieMakerStopMovieRecord) stopMovieRecord = nullptr;
  decltype(&ZntMovieMakerRelease) release = nullptr;
  DWORD (*getErrorText)(HRESULT, LPWSTR, DWORD) = nullptr;
};

HMODULE LoadWriter() {
  if (HMODULE module = LoadLibraryW(kLibrary)) return module;
  WCHAR path[4096];
  const DWORD n = GetModuleFileNameW(nullptr, path, DWORD(std::size(path)));
  // A return equal to the buffer size means the path was cut short, so it is refused like a
  // failure.
  if (n == 0 || n >= std::size(path)) return nullptr;
  std::u16string dir(path, n);
  // Drops the last slash too, since each place begins with one: /opt/x/bin/app becomes /opt/x/bin,
  // then /opt/x/bin/../moviemaker/libZntMovieMaker.so.
  dir.erase(dir.find_last_of(u'/'));
  for (const char16_t* place : kPlaces)
    if (HMODULE module = LoadLibraryW((dir + place).c_str())) return module;
  return nullptr;
}

// F is deduced from the field, so the cast always fits it, but nothing ties the name to the field:
// a mismatched pair would still compile.
template <class F>
void Resolve(HMODULE module, const char* name, F* f) {
  *f = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Null when the library or one of its exports is missing.
const Exports* TheExports() {
  static const Exports* const exports = []() -> const Exports* {
    HMODULE module = LoadWriter();
    if (!module) return nullptr;
    // Static, because the returned pointer must outlive this lambda.
    static Exports e;
    Resolve(module, "ZntMovieMakerInitEx", &e.initEx);
    Resolve(module, "ZntMovieMakerGetCompressors", &e.getCompressors);
    Resolve(module, "ZntMovieMakerSetCompressor", &e.setCompressor);
    Resolve(module, "ZntMovieMakerShowCompressorDlg", &e.showCompressorDlg);
    Resolve(module, "ZntMovieMakerStartMovieRecord", &e.startMovieRecord);
    Resolve(module, "ZntMovieMakerAddMovieFrame2", &e.addMovieFrame2);
    Resolve(module, "ZntMovieMakerStopMovieRecord", &e.stopMovieRecord);
    Resolve(module, "ZntMovieMakerRelease", &e.release);
    // The error texts are the filter graph's, a library the writer's brings in.
    if (HMODULE graph = GetModuleHandleW(u"libtvdshow.so"))
      Resolve(graph, "AMGetErrorTextW", &e.getErrorText);
    // getErrorText is left out on purpose: without it recording still works and only the error
    // texts are lost.
    const bool whole = e.initEx && e.getCompressors && e.setCompressor && e.showCompressorDlg &&
                       e.startMovieRecord && e.addMovieFrame2 && e.stopMovieRecord && e.release;
    return whole ? &e : nullptr;
  }();
  return exports;
}

}  // namespace

// Without the library the outputs, here id, are left untouched, so callers must check the result
// before using them.
int32_t InitEx(int width, int height, double fps, const MovieFrameFormat* frameFormat,
               uint32_t* id) {
  const Exports* e = TheExports();
  return e ? e->initEx(width, height, fps, frameFormat, id) : kNoMovieWriter;
}

int32_t GetCompressors(uint32_t id, char16_t** names, int* count, int* maxLen) {
  const Exports* e = TheExports();
  return e ? e->getCompressors(id, names, count, maxLen) : kNoMovieWriter;
}

int32_t SetCompressor(uint32_t id, const char16_t* name, uint8_t* hasDialog) {
  const Exports* e = TheExports();
  return e ? e->setCompressor(id, name, hasDialog) : kNoMovieWriter;
}

int32_t ShowCompressorDlg(uint32_t id, void* owner) {
  const Exports* e = TheExports();
  return e ? e->showCompressorDlg(id, owner) : kNoMovieWriter;
}

int32_t StartMovieRecord(uint32_t id, const char16_t* fileName) {
  const Exports* e = TheExports();
  return e ? e->startMovieRecord(id, fileName) : kNoMovieWriter;
}

int32_t AddMovieFrame2(uint32_t id, const void* data, uint32_t size, uint64_t timeStamp,
                       int64_t frameNumber) {
  const Exports* e = TheExports();
  return e ? e->addMovieFrame2(id, data, size, timeStamp, frameNumber) : kNoMovieWriter;
}

int32_t StopMovieRecord(uint32_t id) {
  const Exports* e = TheExports();
  return e ? e->stopMovieRecord(id) : kNoMovieWriter;
}

// With no result to return, a missing library passes silently.
void Release(uint32_t id) {
  if (const Exports* e = TheExports()) e->release(id);
}

// Tests the pointer as well as the table, as this export may be null in a usable table. On 0 from
// here the buffer has not been written.
DWORD GetErrorText(HRESULT hr, WCHAR* buffer, DWORD maxLen) {
  const Exports* e = TheExports();
  return e && e->getErrorText ? e->getErrorText(hr, buffer, maxLen) : 0;
}

}  // namespace viewer::moviewriter
