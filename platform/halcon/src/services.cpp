// The services the loading program exports to a plug-in, with the record of
// every call a test looks at.
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <set>

#include "halcon/host.h"
#include "win32/thread_safety.h"

HacqRunInfo HROInfo = {0, 0};
int32_t HTraceMemory = 0;

namespace tv::halcon {
namespace {

// Constant initialised: serves the static destructors that free memory too.
tv::Mutex g_stateMutex;
// Everything the services record and every failure a test has arranged, shared by all threads
// under one mutex.
struct State {
  std::vector<ErrorReport> errors TV_GUARDED_BY(g_stateMutex);
  std::vector<SpyReport> spies TV_GUARDED_BY(g_stateMutex);
  std::vector<AllocationReport> allocations TV_GUARDED_BY(g_stateMutex);
  std::vector<GlobalAccess> globals TV_GUARDED_BY(g_stateMutex);
  // Blocks handed out by Allocate and not yet given back; HXFree frees nothing that is not in
  // here.
  std::set<void*> live TV_GUARDED_BY(g_stateMutex);
  std::map<int32_t, int64_t> variables TV_GUARDED_BY(g_stateMutex);
  // Counts down to the allocation that fails.
  int failAllocation TV_GUARDED_BY(g_stateMutex) = 0;
  // The same countdown for HNewImage, kept apart so that images and plain allocations can be made
  // to fail independently.
  int failImage TV_GUARDED_BY(g_stateMutex) = 0;
  HacqStatus processErrAnswer TV_GUARDED_BY(g_stateMutex) = HACQ_OK;
};

// Hands out the reference without locking; callers take g_stateMutex before they touch a field.
State& S() {
  static State* state = new State;  // outlives every static destructor that frees memory
  return *state;
}

// Counts one attempt down; true when this one is the one to fail.
bool Failing(int& countdown) {
  // Zero or less means no failure is arranged. Starting from 3, two attempts pass, the third fails
  // and the counter rests at 0, so later ones pass again. The counters are State fields, so the
  // caller holds the mutex.
  if (countdown <= 0) return false;
  return --countdown == 0;
}

// The host's answer when a service cannot do what it was asked: no memory, or
// arguments it cannot use.
constexpr HacqStatus kNoMemory = 6001;

// Common path of HXAlloc, HXAllocMemCheck and HFgGetDefaults. *pointer is null after every
// failure, and checked only marks in the report which kind of call was made.
HacqStatus Allocate(uint64_t size, bool checked, const char* file, int32_t line, void** pointer) {
  if (pointer == nullptr) return kNoMemory;
  *pointer = nullptr;
  State& s = S();
  tv::MutexLock lock(g_stateMutex);
  // Recorded before the failure test, so a refused request also shows up in the reports.
  s.allocations.push_back({size, checked, file ? file : "", line});
  if (Failing(s.failAllocation)) return kNoMemory;
  // malloc(0) may return null, which would look like a lack of memory; one byte gives even an
  // empty request its own address to track.
  void* p = std::malloc(size ? size : 1);
  if (p == nullptr) return kNoMemory;
  s.live.insert(p);
  *pointer = p;
  return HACQ_OK;
}

}  // namespace

// Leaves live alone: blocks still held must remain known, or a later HXFree of them would be
// refused. LiveAllocations therefore carries over from one test to the next.
void Recorder::Reset() {
  State& s = S();
  tv::MutexLock lock(g_stateMutex);
  s.errors.clear();
  s.spies.clear();
  s.allocations.clear();
  s.globals.clear();
  s.variables.clear();
  s.failAllocation = s.failImage = 0;
  s.processErrAnswer = HACQ_OK;
  HROInfo = {0, 0};
  HTraceMemory = 0;
}

namespace {
// The member pointer picks the list. The result is built before the lock is released, so callers
// get a snapshot that later calls do not alter.
template <typename T>
std::vector<T> Copy(std::vector<T> State::*list) {
  tv::MutexLock lock(g_stateMutex);
  return S().*list;
}
}  // namespace

std::vector<ErrorReport> Recorder::Errors() {
  return Copy(&State::errors);
}
std::vector<SpyReport> Recorder::Spies() {
  return Copy(&State::spies);
}
std::vector<AllocationReport> Recorder::Allocations() {
  return Copy(&State::allocations);
}
std::vector<GlobalAccess> Recorder::GlobalAccesses() {
  return Copy(&State::globals);
}
// Counts blocks from Allocate only; pixels made by HNewImage are owned by the call context and do
// not appear.
size_t Recorder::LiveAllocations() {
  tv::MutexLock lock(g_stateMutex);
  return S().live.size();
}
// The n-th allocation from now fails, once; 0 cancels. The list made by HFgGetDefaults counts as
// an allocation too.
void Recorder::FailAllocation(int n) {
  tv::MutexLock lock(g_stateMutex);
  S().failAllocation = n;
}
void Recorder::FailImage(int n) {
  tv::MutexLock lock(g_stateMutex);
  S().failImage = n;
}
void Recorder::SetProcessErrAnswer(HacqStatus answer) {
  tv::MutexLock lock(g_stateMutex);
  S().processErrAnswer = answer;
}
// Uses find, not [], so that asking for an unknown id answers 0 without creating an entry.
int64_t Recorder::GlobalVariable(int32_t id) {
  tv::MutexLock lock(g_stateMutex);
  auto it = S().variables.find(id);
  return it == S().variables.end() ? 0 : it->second;
}
void Recorder::SetGlobalVariable(int32_t id, int64_t value) {
  tv::MutexLock lock(g_stateMutex);
  S().variables[id] = value;
}

}  // namespace tv::halcon

using namespace tv::halcon;

extern "C" {

// Returns the class defaults as one array of 15 values, which the caller releases with HXFree.
// Both outputs are cleared first, so a failed allocation leaves null and 0.
HacqStatus HFgGetDefaults(HacqProc, const HacqClass* fg_class, HacqValue** values,
                          int32_t* num_values) {
  if (fg_class == nullptr || values == nullptr || num_values == nullptr) return kNoMemory;
  *values = nullptr;
  *num_values = 0;
  const HacqOpenParams& d = fg_class->defaults;
  auto integer = [](int64_t l) {
    HacqValue v{};
    v.type = HACQ_VALUE_INT;
    v.v.l = l;
    return v;
  };
  auto text = [](const char* s) {
    HacqValue v{};
    v.type = HACQ_VALUE_STRING;
    // Only the pointer is stored: the text still belongs to the class defaults and is not released
    // with the array.
    v.v.s = s ? s : "";
    return v;
  };
  HacqValue gain{};
  gain.type = HACQ_VALUE_DOUBLE;
  gain.v.d = d.gain;
  // Callers can tell the values apart only by position, so this order must not change.
  const HacqValue list[] = {integer(d.horizontal_resolution),
                            integer(d.vertical_resolution),
                            integer(d.image_width),
                            integer(d.image_height),
                            integer(d.start_x),
                            integer(d.start_y),
                            integer(d.field),
                            integer(d.bits_per_channel),
                            text(d.color_space),
                            gain,
                            integer(d.external_trigger),
                            text(d.camera_type),
                            text(d.device),
                            integer(d.port),
                            integer(d.line_in)};
  void* p = nullptr;
  const HacqStatus status = Allocate(sizeof list, false, nullptr, 0, &p);
  if (status != HACQ_OK) return status;
  std::memcpy(p, list, sizeof list);
  *values = static_cast<HacqValue*>(p);
  *num_values = int32_t(sizeof list / sizeof list[0]);
  return HACQ_OK;
}

// Creates a zeroed image owned by the call context. It stays valid until proc is destroyed and
// must not be passed to HXFree.
HacqStatus HNewImage(HacqProc proc, HacqImage** image, int32_t kind, int32_t width,
                     int32_t height) {
  if (image == nullptr) return kNoMemory;
  *image = nullptr;
  // An unknown kind gets 0 bytes per pixel, which the next check rejects.
  const uint64_t bytesPerPixel = kind == HACQ_IMAGE_UINT2 ? 2 : kind == HACQ_IMAGE_BYTE ? 1 : 0;
  // The library's images are at most 32767 pixels a side.
  if (proc == nullptr || bytesPerPixel == 0 || width <= 0 || height <= 0 || width > 32767 ||
      height > 32767)
    return kNoMemory;
  {
    State& s = S();
    tv::MutexLock lock(g_stateMutex);
    // Reached only with valid arguments, so a refused call does not use up the countdown.
    if (Failing(s.failImage)) return kNoMemory;
  }
  const uint64_t bytes = uint64_t(width) * uint64_t(height) * bytesPerPixel;
  // nothrow turns a lack of memory into a status, so no exception passes through the C interface
  // from here.
  std::unique_ptr<uint8_t[]> pixels(new (std::nothrow) uint8_t[bytes]());
  if (!pixels) return kNoMemory;
  auto record = std::make_unique<HacqImage>();
  *record = {kind, width, height, kind == HACQ_IMAGE_UINT2 ? 16 : 8, pixels.get()};
  *image = record.get();
  // Moving the owners does not move what they point to, so *image and its data pointer stay good.
  proc->pixels.push_back(std::move(pixels));
  proc->images.push_back(std::move(record));
  return HACQ_OK;
}

// Records the report and answers with the status set through SetProcessErrAnswer, not with the
// result passed in.
HacqStatus HProcessErr(const char* text, HacqStatus result, int32_t line, const char* file) {
  State& s = S();
  tv::MutexLock lock(g_stateMutex);
  s.errors.push_back({text ? text : "", result, line, file ? file : ""});
  return s.processErrAnswer;
}

HacqStatus HXAlloc(HacqProc, uint64_t size, void** pointer) {
  return Allocate(size, false, nullptr, 0, pointer);
}

HacqStatus HXAllocMemCheck(HacqProc, uint64_t size, const char* file, int32_t line,
                           void** pointer) {
  return Allocate(size, true, file, line, pointer);
}

HacqStatus HXFree(HacqProc, void* pointer) {
  if (pointer == nullptr) return HACQ_OK;
  State& s = S();
  {
    // The entry is erased before the block is freed. In the other order another thread could be
    // given the same address in between and lose its new entry. A second free of one pointer finds
    // no entry and answers the error.
    tv::MutexLock lock(g_stateMutex);
    // Memory the host did not hand out is not freed: the call answers an error.
    if (s.live.erase(pointer) == 0) return kNoMemory;
  }
  std::free(pointer);
  return HACQ_OK;
}

// Only the integer value is handled; the double, the text and the key are ignored.
HacqStatus HAccessGlVar(HacqProc, int32_t id, int32_t mode, int64_t* lval, double, const char*,
                        Hkey, int64_t) {
  State& s = S();
  tv::MutexLock lock(g_stateMutex);
  // An id not seen before starts at 0.
  int64_t& variable = s.variables[id];
  switch (mode) {
    case GV_READ_INFO:
      if (lval == nullptr) return kNoMemory;
      *lval = variable;
      break;
    case GV_WRITE_INFO:
      // A write without a value stores 0.
      variable = lval ? *lval : 0;
      break;
    default:
      return kNoMemory;
  }
  // Reached only by accesses that succeeded; the value recorded is the one held afterwards, so a
  // write shows the new value.
  s.globals.push_back({id, mode, variable});
  return HACQ_OK;
}

void IOSpyProcCall(const char* text, int32_t line, const char* file) {
  State& s = S();
  tv::MutexLock lock(g_stateMutex);
  s.spies.push_back({text ? text : "", line, file ? file : ""});
}

}  // extern "C"
