// The kit services an adaptor calls: critical sections, the allocator, the clock,
// adaptorError, frames and the adaptor manager.
#include <cstdlib>
#include <cstring>

#include "imaqkit/host.h"
#include "win32/clock.h"
#include "win32/thread_safety.h"

namespace imaqkit {

// A frame type not listed here gives 0, so check the result before dividing by it or sizing a
// buffer with it.
uint32_t frameBytesPerPixel(uint32_t frameType) {
  switch (frameType) {
    case kFrameMono8:
      return 1;
    case kFrameMono10:
    case kFrameMono12:
    case kFrameMono14:
    case kFrameMono16:
      return 2;
    case kFrameRgb24:
      return 3;
    default:
      return 0;
  }
}

// Counts the significant bits of one sample, not of a pixel: kFrameRgb24 gives 8 here but 3 bytes
// above, and kFrameMono10 gives 10 although it occupies 2 bytes.
uint32_t frameSampleBits(uint32_t frameType) {
  switch (frameType) {
    case kFrameMono8:
    case kFrameRgb24:
      return 8;
    case kFrameMono10:
      return 10;
    case kFrameMono12:
      return 12;
    case kFrameMono14:
      return 14;
    case kFrameMono16:
      return 16;
    default:
      return 0;
  }
}

namespace {

// What the adaptor guards with a section is the adaptor's own; here the section is
// only taken and given back.
class CriticalSection : public ICriticalSection {
 public:
  void enter() override TV_ACQUIRE(mutex_) { mutex_.lock(); }
  void leave() override TV_RELEASE(mutex_) { mutex_.unlock(); }

 private:
  tv::RecursiveMutex mutex_;
};

class AutoCriticalSection : public IAutoCriticalSection {
 public:
  explicit AutoCriticalSection(ICriticalSection* section) : section_(section) {}
  ~AutoCriticalSection() override {
    if (entered_) section_->leave();
  }
  void enter() override {
    // A null section makes this a no-op, and a repeated enter takes no second lock, so a single
    // leave is enough to balance it.
    if (entered_ || !section_) return;
    section_->enter();
    entered_ = true;
  }
  void leave() override {
    if (!entered_) return;
    // Cleared so that the destructor does not release the section a second time after an explicit
    // leave.
    entered_ = false;
    section_->leave();
  }

 private:
  ICriticalSection* section_;
  bool entered_ = false;
};

tv::Mutex g_errorsMutex;
std::vector<host::ErrorRecord> g_errors TV_GUARDED_BY(g_errorsMutex);

}  // namespace

// Nothing here keeps the pointer, so its lifetime is up to the caller.
ICriticalSection* createCriticalSection() {
  return new CriticalSection;
}

std::unique_ptr<IAutoCriticalSection> createAutoCriticalSection(ICriticalSection* section,
                                                                bool enterNow) {
  auto autoSection = std::make_unique<AutoCriticalSection>(section);
  if (enterNow) autoSection->enter();
  return autoSection;
}

double getCurrentTime() {
  // The clock counts nanoseconds and the result is in seconds: 1500000000 becomes 1.5.
  return double(tv::CurrentClock().Now()) / 1e9;
}

void* imaqmalloc(size_t size) {
  // malloc(0) may return null, so one byte is requested instead and null is left to mean a failed
  // allocation.
  return std::malloc(size == 0 ? 1 : size);
}
void imaqfree(void* memory) {
  std::free(memory);
}

void adaptorError(IAdaptor* /*adaptor*/, const char* function, const char* message) {
  tv::MutexLock lock(g_errorsMutex);
  g_errors.push_back({function ? function : "", message ? message : ""});
}

std::vector<host::ErrorRecord> host::TakeErrors() {
  tv::MutexLock lock(g_errorsMutex);
  // Swapping in an empty list under the lock hands out each record once.
  return std::exchange(g_errors, {});
}

}  // namespace imaqkit
