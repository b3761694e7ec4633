// The CardBus driver stand-in: device list, opener, request dispatch, and the card
// with its camera, grab thread, UART and camera-control state.
#include <setupapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <utility>

#include "cardbus/cardbus.h"
#include "cardsim/machine.h"
#include "cardsim/pixels.h"
#include "cardsim/responder.h"
#include "win32/memory.h"
#include "win32/object.h"
#include "win32/thread_safety.h"

namespace tv::cardbus {
namespace {

// Result codes of the requests, 0 for success. Buffered requests return them in the first reply
// word, while a snapshot or grab start leaves them in lastError_.
constexpr uint32_t kOk = 0, kBadRequest = 1, kNotPrepared = 2, kBusy = 3;
constexpr uint32_t kCameraNotConnected = 26, kTextTooSmall = 28;
constexpr uint32_t kWriteTimeout = 6, kReadTimeout = 8;
// 268435456 bytes. A frame size that passes this limit fits 32 bits, and so does twice that size
// (536870912), which StartGrab compares with the DWORD length of the caller's buffer.
constexpr uint64_t kMaxFrame = uint64_t(256) << 20;
constexpr DWORD kBufferWaitMs = 1000;

// Windows control codes, whose lowest two bits give the transfer method. They are 0 (buffered) for
// all but kGrabFrame, which ends in 1 (direct), and kStartGrab, which ends in 3 (neither). For
// those two the output pointer is the frame memory itself, so Dispatch treats them apart from the
// requests that answer in words.
enum : uint32_t {
  kGetSlotNumber = 0x221CCC,
  kGetSlotLocation = 0x221CD4,
  kWriteConf = 0x222400,
  kReadConf = 0x222404,
  kReadUartBr = 0x222408,
  kWriteUartBr = 0x22240C,
  kPrepareCamera = 0x222428,
  kSetSnapParams = 0x22242C,
  kGrabFrame = 0x222441,
  kGetLastError = 0x222444,
  kResetCapture = 0x222450,
  kCreateSerialPort = 0x222460,
  kDeleteSerialPort = 0x222464,
  kReadUart = 0x222480,
  kWriteUart = 0x222484,
  kInitUart = 0x222488,
  kSetCameraControl = 0x222494,
  kGetCameraControl = 0x222498,
  kPrepareGrabbing = 0x2224D4,
  kStartGrab = 0x2224DB,
  kStopGrab = 0x2224DC,
  kWriteI2c = 0x2224E0,
  kGetDriverVersion = 0x222500,
  kGetCardVersion = 0x222504,
  kSetCameraSel = 0x222514,
  kGetCameraSel = 0x222518,
  kGetClStatus = 0x22251C,
  kSetPulseData = 0x222520,
  kGetPulseData = 0x222524,
  kStartCcPulsing = 0x222528,
  kGetRoiBit = 0x22252C,
  kSetCardMode = 0x222544,
  kGetCardMode = 0x222548,
};

// IndexOfPath compares in lower case, so both constants have to stay lower case or no path would
// match.
const char16_t kPathPrefix[] = u"\\\\?\\cardbus#nuvgrb#";
const char16_t kPathSuffix[] = u"#{5b36e5df-0fd0-4f8f-8d73-9f35ca21d5aa}";

// Reads the i-th 32-bit word through memcpy, so the request buffer needs no particular alignment.
// The caller has to know that the buffer holds at least 4 * (i + 1) bytes.
uint32_t Word(const void* p, size_t i) {
  uint32_t v;
  memcpy(&v, static_cast<const uint8_t*>(p) + 4 * i, 4);
  return v;
}

bool ValidBaud(uint32_t code) {
  return code == 215 || code == 143 || code == 107 || code == 54 || code == 36 || code == 18;
}

// Memory the driver reaches by a 32-bit address: only committed pages of one live
// VirtualAlloc region, which it can write without faulting.
uint8_t* UserRange(uint32_t address, uint32_t length) {
  void* p = reinterpret_cast<void*>(uintptr_t(address));
  // A length of 0 is checked as one byte, so the address itself still has to lie in a usable
  // region.
  if (address == 0 || tv::win32::FitRegions(p, std::max<uint32_t>(length, 1), nullptr) !=
                          tv::win32::RegionFit::kOneRegion)
    return nullptr;
  return static_cast<uint8_t*>(p);
}

// Duplicates a handle the caller passed as a 32-bit value, so the card's copy stays valid when the
// caller closes its own. Returns null if the value is no valid handle; otherwise the result has to
// be closed by whoever receives it.
HANDLE HandleOf(uint32_t value) {
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(uintptr_t(value)),
                       GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return nullptr;
  return dup;
}

class CardImpl;

// Thread-safe. One per opened CardBus card.
class CardImpl : public Card, public std::enable_shared_from_this<CardImpl> {
 public:
  // camera_ is a changeable copy of the camera's settings for the serial side, while settings_
  // stays as it was read from the machine.
  explicit CardImpl(const cardsim::CardBusSettings& s) : settings_(s) {
    tv::MutexLock lock(mu_);
    camera_ = s.camera;
    connected_ = s.camera.connected;
    clStatus_ = connected_ ? 1 : 0;
    stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~CardImpl() override {
    // The grab thread works on a raw pointer to this card and on the shared handles, so it has to
    // be joined before either goes away.
    StopGrabbing();
    CloseShared();
    if (stopEvent_) CloseHandle(stopEvent_);
  }

  // ---- test controls ----
  bool RunFrame() override {
    tv::MutexLock lock(mu_);
    if (!grabbing_ || !settings_.stepped) return false;
    // Each call draws a ticket: with 4 steps asked for so far the target is 5, and the wait ends
    // once stepsDone_ reaches 5. The thread counts a step after it has released the buffer's
    // mutex, so the caller can take the buffer when this returns. A stop ends the wait too,
    // through grabbing_.
    const uint64_t target = ++stepRequests_;
    cv_.notify_all();
    cv_.wait(lock.Native(), [&]() TV_REQUIRES(mu_) { return stepsDone_ >= target || !grabbing_; });
    return stepsDone_ >= target && lastStepWritten_;
  }
  void FailNextFrame(uint32_t code) override {
    tv::MutexLock lock(mu_);
    // Code 0 means that no failure is pending. A second call before the next frame replaces the
    // first.
    frameFailure_ = code;
  }
  void FailNextRequest(uint32_t ioctl, uint32_t systemError, uint32_t result,
                       uint32_t second) override {
    tv::MutexLock lock(mu_);
    // One pending failure per request code; setting another for the same code replaces it.
    // Dispatch removes it when it is used, so the request after that runs normally.
    failures_[ioctl] = {systemError, result, second};
  }
  void Plug(bool connected) override {
    tv::MutexLock lock(mu_);
    connected_ = connected;
    // Overwrites a word set by SetClStatus, so a test that wants its own status word has to set it
    // after plugging.
    clStatus_ = connected ? 1 : 0;
  }
  void SetSerialEcho(bool on) override {
    tv::MutexLock lock(mu_);
    camera_.serial = on ? cardsim::SerialMode::kEcho : cardsim::SerialMode::kOff;
    responder_.ClearLine();
  }
  void CameraSends(const std::string& bytes) override {
    tv::MutexLock lock(mu_);
    // The bytes join the same queue as echoed ones, and the notify wakes a UartRead that is
    // waiting for more.
    rx_ += bytes;
    cv_.notify_all();
  }
  std::string TakeCameraReceived() override {
    tv::MutexLock lock(mu_);
    return std::exchange(tx_, {});
  }
  void SetClStatus(uint32_t word) override {
    tv::MutexLock lock(mu_);
    clStatus_ = word;
  }
  void SetRoiBit(uint32_t bit) override {
    tv::MutexLock lock(mu_);
    roiBit_ = bit;
  }
  CardState State() const override {
    tv::MutexLock lock(mu_);
    // grabbing is not kept up to date in state_ itself; it is filled in here from grabbing_, which
    // the grab code maintains.
    CardState s = state_;
    s.grabbing = grabbing_;
    return s;
  }
  std::vector<Request> Requests() const override {
    tv::MutexLock lock(mu_);
    return requests_;
  }
  void ClearRequests() override {
    tv::MutexLock lock(mu_);
    requests_.clear();
  }

  // ---- requests ----
  BOOL Dispatch(const void* owner, DWORD code, LPVOID in, DWORD inLen, LPVOID out, DWORD outLen,
                LPDWORD returned) {
    if (returned) *returned = 0;
    if ((code >> 16) != 0x22) {
      SetLastError(ERROR_INVALID_FUNCTION);
      return FALSE;
    }
    if (inLen && !in) return Failed(ERROR_INVALID_PARAMETER);
    {
      // The lock covers the bookkeeping alone. Snap, StartGrab and StopGrabbing take mu_
      // themselves, so holding it across the switch would deadlock.
      tv::MutexLock lock(mu_);
      Request r;
      r.code = code;
      r.at = std::chrono::steady_clock::now();
      if (in) r.input.assign(static_cast<uint8_t*>(in), static_cast<uint8_t*>(in) + inLen);
      requests_.push_back(std::move(r));
      auto f = failures_.find(code);
      if (f != failures_.end()) {
        Failure failure = f->second;
        failures_.erase(f);
        // A planned failure answers before any handler runs, so the card's state stays as it was,
        // though the request is already in the log.
        Reply(out, outLen, returned, {failure.result, failure.second});
        SetLastError(failure.systemError);
        return FALSE;
      }
    }
    switch (code) {
      case kGetLastError: {
        if (outLen < 4 || !out) return Failed(ERROR_INSUFFICIENT_BUFFER);
        uint32_t e;
        {
          tv::MutexLock lock(mu_);
          // Reading the code clears it, so a second query answers 0 until another snapshot or grab
          // fails.
          e = std::exchange(lastError_, 0);
        }
        memcpy(out, &e, 4);
        if (returned) *returned = 4;
        return TRUE;
      }
      case kGrabFrame:
        return Snap(out, outLen, returned);
      case kStartGrab:
        return StartGrab(owner, out, outLen);
      default:
        break;
    }
    // Buffered requests: every reply begins with the result word.
    if (!out || outLen < 4) return Failed(ERROR_INSUFFICIENT_BUFFER);
    // The reply is built apart from the caller's memory and copied out after the handler is done,
    // so a caller may pass one buffer for both input and output without losing input words.
    std::vector<uint32_t> words = {kOk};
    uint32_t result = Buffered(code, in, inLen, outLen, &words);
    words[0] = result;
    // The words go out on failure too: a text buffer that is too small still gets the size it
    // needs in the second word.
    Reply(out, outLen, returned, words);
    if (result != kOk) {
      SetLastError(result == kTextTooSmall ? ERROR_INVALID_PARAMETER : ERROR_INTERNAL_ERROR);
      return FALSE;
    }
    return TRUE;
  }

  void HandleClosed(const void* owner) {
    bool stop;
    {
      // Decides under the lock but stops outside it, because StopGrabbing takes mu_ and waits for
      // a thread that needs it. Closing a handle that did not start the running grab leaves the
      // grab alone.
      tv::MutexLock lock(mu_);
      stop = grabbing_ && grabOwner_ == owner;
    }
    if (stop) StopGrabbing();
  }

 private:
  struct Failure {
    uint32_t systemError, result, second;
  };

  static BOOL Failed(DWORD error) {
    SetLastError(error);
    return FALSE;
  }
  static void Reply(LPVOID out, DWORD outLen, LPDWORD returned, std::vector<uint32_t> words) {
    if (!out) return;
    // Copies whole words up to what the caller has room for: with outLen 10 and three words, two
    // words (8 bytes) are written and reported.
    size_t n = std::min<size_t>(outLen / 4, words.size());
    memcpy(out, words.data(), n * 4);
    if (returned) *returned = DWORD(n * 4);
  }

  // A buffered request as its handler sees it: mu_ held through `lock`.
  struct Call {
    DWORD code;
    const void* in;
    tv::MutexLock& lock;
    std::vector<uint32_t>& words;
    uint32_t Word(size_t i) const { return cardbus::Word(in, i); }
  };
  // The words a request needs in and room for out (the result word counted), and
  // what it does once they are there, holding mu_ (none: the stop, which joins the
  // grab thread and so must not hold it).
  struct BufferedRequest {
    DWORD code;
    DWORD inWords, outWords;
    uint32_t (*run)(CardImpl& card, Call& call);
  };

  // Looks the request up in the table, checks both sizes against its entry and runs the handler
  // under mu_. A new buffered request needs a row here; its outWords has to count the result word,
  // or the reply could be cut short without a refusal.
  uint32_t Buffered(DWORD code, LPVOID in, DWORD inLen, DWORD outLen,
                    std::vector<uint32_t>* words) {
    static const BufferedRequest kRequests[] = {
        {kGetSlotNumber, 0, 2,
         [](CardImpl& d, Call& c) TV_REQUIRES(d.mu_) { return d.Answer(c, d.settings_.slot); }},
        {kGetSlotLocation, 2, 2,
         [](CardImpl& d, Call& c) TV_REQUIRES(d.mu_) { return d.SlotLocation(c); }},
        {kWriteConf, 3, 1,
         [](CardImpl& d, Call& c) TV_REQUIRES(d.mu_) {
           // Word 1 selects the register and word 2 is its value. Word 0 is required by the size
           // check but not looked at.
           d.registers_[c.Word(1)] = c.Word(2);
           return kOk;
         }},
        {kReadConf, 2, 2,
         [](CardImpl& d, Call& c)
             TV_REQUIRES(d.mu_) { return d.Answer(c, d.registers_[c.Word(1)]); }},
        {kPrepareCamera, 5, 2,
         [](CardImpl& d, Call& c) TV_REQUIRES(d.mu_) { return d.Prepare(c); }},
        {kPrepareGrabbing, 8, 2,
         [](CardImpl& d, Call& c) TV_REQUIRES(d.mu_) { return d.Prepare(c); }},
        {kSetSnapParams, 2, 1,
         [](CardImpl& d, Call& c) TV_REQUIRES(d.mu_) {
           d.state_.snapParams[0] = c.Word(0);
           d.state_.snapParams[1] = c.Word(1);
           return kOk;
         }},
        {kResetCapture, 0, 0,
         [](CardImpl& d, Call&) TV_REQUIRES(d.mu_) {
           // Counts the call and changes nothing else: a running grab goes on and the set-up
           // stays.
           ++d.state_.resets;
           return kOk;
         }},
        {kStopGrab, 0, 0, nullptr},
        {kWriteI2c, 1, 1,
         [](CardImpl& d, Call& c) TV_REQUIRES(d.mu_) {
           d.state_.dmaTimeout = c.Word(0);
           return kOk;
         }},
        {kInitUart, 0, 0,
         [](CardImpl& d, Call&) TV_REQUIRES(d.mu_) {
           // Drops what the camera has sent and nobody has read; the bytes the camera received
           // stay in tx_.
           d.rx_.clear();
           return kOk;
         }},
        {kWriteUartBr, 1, 1,
         [](CardImpl& d, Call& c) TV_REQUIRES(d.mu_) {
           if (!ValidBaud(c.Word(0))) return kBadRequest;
           d.state_.baudCode = c.Word(0);
           return kOk;
         }},
        {kReadUartBr, 0, 2,
         [](CardImpl& d, Call& c) TV_REQUIRES(d.mu_) { return d.Answer(c, d.state_.baudCode); }},
        {kWriteUart, 3, 2, [](CardImpl& d, Call& c) TV_REQUIRES(d.mu_) { return d.UartWrite(c); }},
        {kReadUart, 3, 2, [](CardImpl& d, Call& c) TV_REQUIRES(d.mu_) { return d.UartRead(c); }},
        {kCreateSerialPort, 1, 1,
         [](CardImpl& d, Call& c) TV_REQUIRES(d.mu_) {
           // One serial port at a time: a second create is refused until kDeleteSerialPort has set
           // comPort back to 0.
           if (c.Word(0) == 0 || c.Word(0) > 255 || d.state_.comPort) return kBadRequest;
           d.state_.comPort = c.Word(0);
           return kOk;
         }},
        {kDeleteSerialPort, 0, 0,
         [](CardImpl& d, Call&) TV_REQUIRES(d.mu_) {
           if (!d.state_.comPort) return kBadRequest;
           d.state_.comPort = 0;
           return kOk;
         }},
        {kSetCameraControl, 1, 1,
         [](CardImpl& d, Call& c) TV_REQUIRES(d.mu_) {
           // Keeps the low eight bits: 0x1FF is stored as 0xFF.
           d.state_.ccBits = c.Word(0) & 0xFF;
           return kOk;
         }},
        {kGetCameraControl, 0, 2,
         [](CardImpl& d, Call& c) TV_REQUIRES(d.mu_) { return d.Answer(c, d.state_.ccBits); }},
        {kSetPulseData, 4, 1,
         [](CardImpl& d, Call& c) TV_REQUIRES(d.mu_) {
           // The third word is the pulse count. It is checked before anything is stored, so a
           // refused request leaves the previous pulse data whole.
           if (c.Word(2) > 255) return kBadRequest;
           for (int i = 0; i < 4; ++i) d.state_.pulse[i] = c.Word(i);
           return kOk;
         }},
        {kGetPulseData, 0, 5,
         [](CardImpl& d, Call& c) TV_REQUIRES(d.mu_) {
           for (uint32_t v : d.state_.pulse) c.words.push_back(v);
           return kOk;
         }},
        {kStartCcPulsing, 1, 1,
         [](CardImpl& d, Call& c) TV_REQUIRES(d.mu_) {
           d.state_.pulseStart = c.Word(0);
           return kOk;
         }},
        {kSetCardMode, 1, 1,
         [](CardImpl& d, Call& c) TV_REQUIRES(d.mu_) {
           d.state_.cardMode = c.Word(0);
           return kOk;
         }},
        {kGetCardMode, 0, 2,
         [](CardImpl& d, Call& c) TV_REQUIRES(d.mu_) { return d.Answer(c, d.state_.cardMode); }},
        {kSetCameraSel, 1, 1,
         [](CardImpl& d, Call& c) TV_REQUIRES(d.mu_) {
           d.state_.cameraSel = c.Word(0);
           return kOk;
         }},
        {kGetCameraSel, 0, 2,
         [](CardImpl& d, Call& c) TV_REQUIRES(d.mu_) { return d.Answer(c, d.state_.cameraSel); }},
        {kGetClStatus, 0, 2,
         [](CardImpl& d, Call& c) TV_REQUIRES(d.mu_) { return d.Answer(c, d.clStatus_); }},
        {kGetRoiBit, 0, 2,
         [](CardImpl& d, Call& c) TV_REQUIRES(d.mu_) { return d.Answer(c, d.roiBit_); }},
        {kGetDriverVersion, 0, 3,
         [](CardImpl& d, Call& c) TV_REQUIRES(d.mu_) {
           // The upper half goes first and Answer appends the lower half, which with the result
           // word makes the three words of the table entry.
           c.words.push_back(d.settings_.driverVersionMS);
           return d.Answer(c, d.settings_.driverVersionLS);
         }},
        {kGetCardVersion, 0, 3,
         [](CardImpl& d, Call& c)
             TV_REQUIRES(d.mu_) {
               c.words.push_back(0);
               return d.Answer(c, d.settings_.cardVersion);
             }},
    };
    const auto* r = std::find_if(std::begin(kRequests), std::end(kRequests),
                                 [code](const BufferedRequest& q) { return q.code == code; });
    // Sizes are minimums in bytes: kPrepareGrabbing needs 8 * 4 = 32 bytes in and 2 * 4 = 8 out,
    // and a longer buffer is accepted. This check is what lets handlers read their words without
    // testing lengths again.
    if (r == std::end(kRequests) || inLen < r->inWords * 4 || outLen < r->outWords * 4)
      return kBadRequest;
    if (!r->run) {
      // Runs before mu_ is taken. When the stop request returns, the thread has ended and writes
      // no more into the caller's buffer.
      StopGrabbing();
      return kOk;
    }
    tv::MutexLock lock(mu_);
    Call call{code, in, lock, *words};
    return r->run(*this, call);
  }

  static uint32_t Answer(Call& c, uint32_t word) {
    c.words.push_back(word);
    return kOk;
  }

  uint32_t SlotLocation(Call& c) TV_REQUIRES(mu_) {
    const std::string text = Location();
    // Counts the closing zero: "CardBus slot 2" has 14 characters and needs 15 bytes. The size is
    // put in the reply before the checks, so a caller can ask with size 0 and then allocate.
    const uint32_t needed = uint32_t(text.size() + 1);
    c.words.push_back(needed);
    const uint32_t size = c.Word(1);
    if (size < needed) return kTextTooSmall;
    // The whole size the caller claims has to be valid memory, not just the part the text fills.
    uint8_t* p = UserRange(c.Word(0), size);
    if (!p) return kBadRequest;
    memcpy(p, text.c_str(), needed);
    return kOk;
  }

  // Serves both kPrepareCamera and kPrepareGrabbing. The first five words are line length, height,
  // pixel type, CC bits and flags; for grabbing, words 5 to 7 are the two buffer mutexes and the
  // error event. It refuses while a grab runs, because the thread uses this geometry and these
  // handles without asking again.
  uint32_t Prepare(Call& c) TV_REQUIRES(mu_) {
    if (grabbing_) return kBusy;
    const uint64_t bpp = BytesPerPixel(c.Word(2));
    // For example 1024 x 768 with pixel type 5 (2 bytes) gives 1572864 bytes. An unknown pixel
    // type has bpp 0 and is refused below.
    const uint64_t size = uint64_t(c.Word(0)) * c.Word(1) * bpp;
    if (bpp == 0 || size == 0 || size > kMaxFrame) return kBadRequest;
    HANDLE shared[3] = {};
    if (c.code == kPrepareGrabbing) {
      // All three handles are duplicated before the old ones are closed, so a bad handle leaves
      // the earlier set-up working. On failure those already duplicated are closed again.
      for (int i = 0; i < 3; ++i) {
        shared[i] = HandleOf(c.Word(5 + i));
        if (!shared[i]) {
          for (HANDLE h : shared)
            if (h) CloseHandle(h);
          return kBadRequest;
        }
      }
      CloseShared();
      for (int i = 0; i < 3; ++i) shared_[i] = shared[i];
    }
    for (int i = 0; i < 5; ++i) state_.geometry[i] = c.Word(i);
    state_.ccBits = c.Word(3);
    state_.frameSize = uint32_t(size);
    return Answer(c, state_.frameSize);
  }

  uint32_t UartWrite(Call& c) TV_REQUIRES(mu_) {
    const uint32_t count = c.Word(0);
    // Reserves the second reply word, the number of bytes written, which stays 0 when there is
    // nothing to write or the address is refused.
    c.words.push_back(0);
    if (count == 0) return kOk;
    const uint8_t* p = UserRange(c.Word(1), count);
    if (!p) return kBadRequest;
    const std::string bytes(reinterpret_cast<const char*>(p), count);
    c.words[1] = count;
    // A camera that is not there neither hears nor answers.
    if (!connected_) return kWriteTimeout;
    // The camera hears the bytes first, then answers byte by byte into rx_, where UartRead finds
    // them. The notify wakes a read that is already waiting on another thread.
    tx_ += bytes;
    for (const char byte : bytes) {
      bool triggerChanged = false;
      rx_ += responder_.Receive(camera_, uint8_t(byte), &triggerChanged);
    }
    cv_.notify_all();
    return kOk;
  }

  uint32_t UartRead(Call& c) TV_REQUIRES(mu_) {
    const uint32_t count = c.Word(0);
    c.words.push_back(0);
    uint8_t* p = count ? UserRange(c.Word(1), count) : nullptr;
    if (count && !p) return kBadRequest;
    // The wait gives up mu_, so writes and CameraSends can deliver bytes meanwhile. Other work
    // notifies cv_ too, hence the predicate on the byte count. With a count of 0 it is true at
    // once.
    cv_.wait_for(c.lock.Native(), std::chrono::milliseconds(c.Word(2)),
                 [&]() TV_REQUIRES(mu_) { return rx_.size() >= count; });
    // On a time-out the bytes that did arrive are still delivered: asked for 10 with 4 queued, it
    // copies 4, reports 4 and returns kReadTimeout. Bytes beyond the count stay queued for the
    // next read.
    const uint32_t got = uint32_t(std::min<size_t>(count, rx_.size()));
    if (got) memcpy(p, rx_.data(), got);
    rx_.erase(0, got);
    c.words[1] = got;
    return got == count ? kOk : kReadTimeout;
  }

  static uint64_t BytesPerPixel(uint32_t pixelType) {
    if (pixelType >= 1 && pixelType <= 3) return 1;
    if (pixelType >= 4 && pixelType <= 9) return 2;
    return pixelType == 10 ? 3 : 0;
  }

  std::string Location() const {
    return settings_.location.empty() ? "CardBus slot " + std::to_string(settings_.slot)
                                      : settings_.location;
  }

  // Writes the camera's next frame into `dst` (frameSize bytes).
  void WriteFrame(uint8_t* dst, uint16_t number) TV_REQUIRES(mu_) {
    const uint32_t lineLength = state_.geometry[0], height = state_.geometry[1];
    const uint32_t bpp = uint32_t(BytesPerPixel(state_.geometry[2]));
    // Clearing the whole frame first is what makes rows and columns beyond the camera's come out
    // as zero, since the loops below stop at the smaller of the two sizes.
    memset(dst, 0, state_.frameSize);
    // Built at the first frame and kept. It depends on settings_ alone, which does not change, so
    // a new geometry from Prepare needs no new layout.
    if (!layout_) layout_ = std::make_unique<cardsim::RawLayout>(settings_.camera);
    const uint32_t spp = layout_->SamplesPerPosition();
    samples_.resize(size_t(layout_->Positions()) * spp);
    const uint32_t rows = std::min(height, layout_->Rows());
    const uint32_t columns = std::min(lineLength, layout_->Positions());
    for (uint32_t y = 0; y < rows; ++y) {
      layout_->FillRow(y, number, samples_.data());
      // Rows are spaced by the prepared line length, not the camera's: with 1000 positions per
      // line at 2 bytes, row 3 starts at byte 6000.
      uint8_t* row = dst + size_t(y) * lineLength * bpp;
      for (uint32_t x = 0; x < columns; ++x) {
        const uint16_t* s = &samples_[size_t(x) * spp];
        uint8_t* px = row + size_t(x) * bpp;
        if (bpp == 1) {
          px[0] = uint8_t(s[0]);
        } else if (bpp == 2) {
          // Low byte first: sample 0x0A3C is stored as 3C 0A.
          px[0] = uint8_t(s[0]);
          px[1] = uint8_t(s[0] >> 8);
        } else {
          // With three samples per position each byte gets its own; otherwise the first sample is
          // repeated in all three bytes.
          for (uint32_t c = 0; c < 3; ++c) px[c] = uint8_t(s[spp == 3 ? c : 0]);
        }
      }
    }
    ++state_.framesWritten;
  }

  // The driver code of the frame about to be made, 0 for a good one.
  uint32_t FrameFailure() TV_REQUIRES(mu_) {
    // A failure set by a test goes first and is used up by this frame; an unplugged camera fails
    // every frame until it is plugged in again.
    if (frameFailure_) return std::exchange(frameFailure_, 0);
    return connected_ ? 0 : kCameraNotConnected;
  }

  // When the free-running camera sends its next frame: frames leave it every period
  // from the card's start, whoever takes them.
  std::chrono::steady_clock::time_point NextCameraFrame() const {
    const double fps = settings_.camera.fps > 0 ? settings_.camera.fps : 30.0;
    const auto period = std::chrono::nanoseconds(int64_t(1e9 / fps));
    const auto since = std::chrono::steady_clock::now() - cameraStart_;
    // Rounds up to the next whole period: at 25 frames a second the period is 40 ms, so a call 100
    // ms after the start gets 100 / 40 = 2, plus 1, and the frame due at 120 ms. A call exactly on
    // a frame's time gets the one after it.
    return cameraStart_ + (since / period + 1) * period;
  }

  BOOL Snap(LPVOID out, DWORD outLen, LPDWORD returned) TV_EXCLUDES(mu_) {
    tv::MutexLock lock(mu_);
    // A snapshot is the camera's next frame (a stepped card makes it at once); the
    // set-up is judged once it has come, as the port may be prepared again meanwhile.
    if (!settings_.stepped) {
      const auto due = NextCameraFrame();
      // cv_ is notified for unrelated reasons as well, so the predicate checks the clock and not
      // the wake-up.
      cv_.wait_until(lock.Native(), due, [&] { return std::chrono::steady_clock::now() >= due; });
    }
    if (!state_.frameSize) {
      lastError_ = kNotPrepared;
      return Failed(ERROR_INTERNAL_ERROR);
    }
    // Frames in one snapshot buffer start on 4096-byte steps: a frame of 5000 bytes takes a stride
    // of 8192.
    const uint64_t stride = (uint64_t(state_.frameSize) + 4095) & ~uint64_t(4095);
    if (!out || (reinterpret_cast<uintptr_t>(out) & 4095) || outLen < state_.frameSize) {
      lastError_ = kBadRequest;
      return Failed(ERROR_INTERNAL_ERROR);
    }
    if (uint32_t failure = FrameFailure()) {
      lastError_ = failure;
      return Failed(ERROR_INTERNAL_ERROR);
    }
    uint64_t at = 0;
    // Fills as many frames as fit. With frames of 5000 bytes and a buffer of 13192, they go to
    // offsets 0 and 8192; the next offset, 16384, is too far and the reply length is capped at
    // 13192.
    for (; at + state_.frameSize <= outLen; at += stride) {
      if (at > 0 && !settings_.stepped) {
        const auto due = NextCameraFrame();
        cv_.wait_until(lock.Native(), due, [&] { return std::chrono::steady_clock::now() >= due; });
        // The wait let go of mu_, so the port may have been prepared with a larger frame
        // meanwhile; the room is checked again before writing.
        if (at + state_.frameSize > outLen) break;
      }
      WriteFrame(static_cast<uint8_t*>(out) + at, state_.nextFrame++);
    }
    if (returned) *returned = DWORD(std::min<uint64_t>(at, outLen));
    return TRUE;
  }

  // Checks the set-up, starts the grab thread and returns once that thread holds both buffer
  // mutexes or has given up. On success the card goes on writing to `out` after the request has
  // returned, so the caller has to keep that memory until the grab is stopped.
  BOOL StartGrab(const void* owner, LPVOID out, DWORD outLen) TV_EXCLUDES(mu_) {
    tv::MutexLock lock(mu_);
    if (grabbing_) {
      lastError_ = kBusy;
      return Failed(ERROR_INTERNAL_ERROR);
    }
    // kPrepareCamera sets a frame size but no handles, so it is enough for a snapshot and not for
    // a grab.
    if (!state_.frameSize || !shared_[0]) {
      lastError_ = kNotPrepared;
      return Failed(ERROR_INTERNAL_ERROR);
    }
    // The buffer has to be exactly two frames long: buffer 1 starts at 0 and buffer 2 at
    // frameSize.
    if (!out || uint64_t(outLen) != 2 * uint64_t(state_.frameSize)) {
      lastError_ = kBadRequest;
      return Failed(ERROR_INTERNAL_ERROR);
    }
    region_ = static_cast<uint8_t*>(out);
    grabbing_ = true;
    armed_ = false;
    armFailed_ = false;
    // All of this state is reset before the thread exists, as the thread reads stop_ at once and
    // would take a value left from the last grab as its own.
    stop_ = false;
    grabOwner_ = owner;
    stepRequests_ = stepsDone_ = 0;
    ResetEvent(stopEvent_);
    grabThread_ = CreateThread(
        nullptr, 0,
        [](LPVOID self) -> DWORD {
          static_cast<CardImpl*>(self)->GrabLoop();
          return 0;
        },
        this, 0, nullptr);
    if (!grabThread_) {
      grabbing_ = false;
      lastError_ = kBusy;
      return Failed(ERROR_INTERNAL_ERROR);
    }
    // Waiting gives up mu_, which the new thread needs to read its set-up and to report back.
    cv_.wait(lock.Native(), [&]() TV_REQUIRES(mu_) { return armed_; });
    if (armFailed_) {
      // The thread gave up on a buffer another thread kept, and has ended.
      HANDLE t = std::exchange(grabThread_, nullptr);
      // The thread releases any mutex it did get after it has set armed_. Joining it before
      // answering means the failed start holds no buffer when the caller sees the error. grabbing_
      // stays true until then, so no Prepare can close the handles meanwhile.
      lock.Unlock();
      WaitForSingleObject(t, INFINITE);
      CloseHandle(t);
      lock.Lock();
      grabbing_ = false;
      region_ = nullptr;
      lastError_ = kBusy;
      return Failed(ERROR_INTERNAL_ERROR);
    }
    return TRUE;
  }

  // Ends the grab from any thread but the grab thread itself, which it joins. Does nothing when no
  // grab runs.
  void StopGrabbing() TV_EXCLUDES(mu_) {
    HANDLE t;
    {
      tv::MutexLock lock(mu_);
      if (!grabbing_ && !grabThread_) return;
      // Set under mu_ and followed by a notify, so the grab thread cannot miss it between testing
      // its wait condition and falling asleep.
      stop_ = true;
      cv_.notify_all();
      // Taking the handle out under the lock makes sure that one caller alone waits on it and
      // closes it.
      t = std::exchange(grabThread_, nullptr);
    }
    if (stopEvent_) SetEvent(stopEvent_);
    if (t) {
      WaitForSingleObject(t, INFINITE);
      CloseHandle(t);
    }
    tv::MutexLock lock(mu_);
    // Cleared after the join, so Prepare and StartGrab answer busy until the thread is gone. The
    // notify then frees a RunFrame whose step was not made.
    grabbing_ = false;
    region_ = nullptr;
    cv_.notify_all();
  }

  void CloseShared() TV_REQUIRES(mu_) {
    for (HANDLE& h : shared_)
      if (h) CloseHandle(std::exchange(h, nullptr));
  }

  // Takes `mutex` (abandoned counts as taken) unless the stop comes first.
  enum class Take { kTaken, kTimeout, kStopped };
  Take TakeMutex(HANDLE mutex, DWORD ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (stop_) return Take::kStopped;
      // Waits in slices of 20 ms so that a stop is noticed soon even while another thread keeps
      // the mutex. The deadline is tested after a slice, so a wait of 0 ms still gets one try.
      const DWORD r = WaitForSingleObject(mutex, 20);
      if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) return Take::kTaken;
      if (r != WAIT_TIMEOUT) return Take::kStopped;
      if (ms != INFINITE && std::chrono::steady_clock::now() >= deadline) return Take::kTimeout;
    }
  }

  // The driver's grab thread: owns the buffer mutexes it takes (Win32 mutexes
  // belong to a thread).
  void GrabLoop() TV_EXCLUDES(mu_) {
    HANDLE mutex[2], errorEvent;
    uint8_t* halves[2];
    bool stepped;
    double fps;
    {
      // Copies what stays fixed during the grab, so the loop can wait on the mutexes without mu_.
      // Prepare refuses while grabbing_ is set, which keeps these handles and the frame size
      // valid.
      tv::MutexLock lock(mu_);
      mutex[0] = shared_[0];
      mutex[1] = shared_[1];
      errorEvent = shared_[2];
      halves[0] = region_;
      halves[1] = region_ + state_.frameSize;
      stepped = settings_.stepped;
      fps = settings_.camera.fps > 0 ? settings_.camera.fps : 30.0;
    }
    // The start request waits for both buffers, and its caller may hold the lock
    // that a thread keeping one of them needs to give it back: the wait is bounded,
    // and a start that cannot have both fails busy.
    bool held[2] = {false, false};
    // One deadline covers both mutexes: if the first takes 700 ms, about 300 ms are left for the
    // second.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kBufferWaitMs);
    for (int i = 0; i < 2 && !stop_; ++i) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      held[i] = TakeMutex(mutex[i], DWORD(std::max<int64_t>(left.count(), 0))) == Take::kTaken;
    }
    // A stop during arming does not count as a failure; the loop below then ends at its first
    // check and gives the mutexes back.
    const bool failed = !stop_ && !(held[0] && held[1]);
    {
      tv::MutexLock lock(mu_);
      armed_ = true;
      armFailed_ = failed;
      cv_.notify_all();
    }
    if (failed) {
      for (int i = 0; i < 2; ++i)
        if (held[i]) ReleaseMutex(mutex[i]);
      return;
    }
    // In microseconds: 25 frames a second give 40000.
    const auto period = std::chrono::microseconds(int64_t(1e6 / fps));
    auto due = std::chrono::steady_clock::now() + period;
    int next = 0;
    for (;;) {
      {
        tv::MutexLock lock(mu_);
        if (stepped) {
          cv_.wait(lock.Native(),
                   [&]() TV_REQUIRES(mu_) { return stop_ || stepRequests_ > stepsDone_; });
        } else {
          cv_.wait_until(lock.Native(), due, [&] { return bool(stop_); });
          // Steps from the previous due time and not from now, so the time spent on a frame does
          // not add up. After a long delay the overdue frames follow at once until the schedule is
          // caught up.
          due += period;
        }
        if (stop_) break;
      }
      // The other buffer is taken back now that its frame has been handed over
      // (or lost), so the grab thread waiting for it next sees it only when it is
      // written again.
      const int other = next ^ 1;
      // For example, buffer 1 was written and released in the last round: it is taken back here
      // before buffer 2 is written and released. If that times out the round goes on, and the
      // buffer is tried again below when its own turn comes.
      if (!held[other]) held[other] = TakeMutex(mutex[other], kBufferWaitMs) == Take::kTaken;
      if (stop_) break;
      bool written = false;
      // No mu_ is held while waiting for a mutex, so other requests are still served when a caller
      // keeps a buffer for long.
      if (held[next] || (held[next] = TakeMutex(mutex[next], kBufferWaitMs) == Take::kTaken)) {
        tv::MutexLock lock(mu_);
        if (uint32_t failure = FrameFailure()) {
          lastError_ = failure;
          // The event is set before the mutex is released, so whoever gets the buffer next can
          // already see that its frame failed.
          SetEvent(errorEvent);
        } else {
          WriteFrame(halves[next], state_.nextFrame++);
          written = true;
        }
        ReleaseMutex(mutex[next]);
        held[next] = false;
        // The turn passes to the other buffer after a good frame and after a failed one. A lost
        // frame leaves it where it is, so the same buffer is tried again.
        next ^= 1;
      } else {
        tv::MutexLock lock(mu_);
        ++state_.framesLost;
        // The lost frame uses up its number, so the next written frame shows a gap: after frame 6
        // and one loss comes 8.
        ++state_.nextFrame;
      }
      tv::MutexLock lock(mu_);
      if (stepped) {
        lastStepWritten_ = written;
        // Counted for lost and failed frames too, or RunFrame would wait for a step that is
        // already over. lastStepWritten_ tells it which case it was.
        ++stepsDone_;
        cv_.notify_all();
      }
      if (stop_) break;
    }
    // Mutexes still held are released by the thread that took them, as Windows requires; a thread
    // that ended without this would leave them abandoned.
    for (int i = 0; i < 2; ++i)
      if (held[i]) ReleaseMutex(mutex[i]);
  }

  const cardsim::CardBusSettings settings_;
  const std::chrono::steady_clock::time_point cameraStart_ = std::chrono::steady_clock::now();
  mutable tv::Mutex mu_;
  // Shared by all waits of the card: stepped frames, serial reads, snapshots, arming and the stop.
  // Waiters therefore test a condition of their own, and changes are announced with notify_all,
  // since a single wake-up could reach the wrong one.
  std::condition_variable cv_;
  CardState state_ TV_GUARDED_BY(mu_);
  bool connected_ TV_GUARDED_BY(mu_) = true;
  // The camera's serial side: its mode and the registers its commands change.
  cardsim::CameraSettings camera_ TV_GUARDED_BY(mu_);
  cardsim::SerialResponder responder_ TV_GUARDED_BY(mu_);
  uint32_t clStatus_ TV_GUARDED_BY(mu_) = 1;
  uint32_t roiBit_ TV_GUARDED_BY(mu_) = 0;
  uint32_t lastError_ TV_GUARDED_BY(mu_) = 0;
  uint32_t frameFailure_ TV_GUARDED_BY(mu_) = 0;
  // Planned failures by request code, each used once.
  std::map<uint32_t, Failure> failures_ TV_GUARDED_BY(mu_);
  std::map<uint32_t, uint32_t> registers_ TV_GUARDED_BY(mu_);
  std::vector<Request> requests_ TV_GUARDED_BY(mu_);
  // Bytes the camera has sent that no read has fetched yet.
  std::string rx_ TV_GUARDED_BY(mu_);
  // Bytes the camera has heard since the last TakeCameraReceived.
  std::string tx_ TV_GUARDED_BY(mu_);
  std::unique_ptr<cardsim::RawLayout> layout_ TV_GUARDED_BY(mu_);
  // One row of samples, kept between frames to avoid allocating each time.
  std::vector<uint16_t> samples_ TV_GUARDED_BY(mu_);
  // Buffer 1 and 2 mutexes, error event (our duplicates).
  HANDLE shared_[3] TV_GUARDED_BY(mu_) = {};
  HANDLE stopEvent_ = nullptr;  // set once, by the constructor
  // The caller's two-frame buffer while a grab runs; not owned by the card.
  uint8_t* region_ TV_GUARDED_BY(mu_) = nullptr;
  bool grabbing_ TV_GUARDED_BY(mu_) = false;
  bool armed_ TV_GUARDED_BY(mu_) = false;
  bool armFailed_ TV_GUARDED_BY(mu_) = false;  // the last arming could not take both buffers
  // Written under mu_; read without it by the grab thread between its waits.
  std::atomic<bool> stop_{false};
  // Compared with the handle being closed and not followed as a pointer.
  const void* grabOwner_ TV_GUARDED_BY(mu_) = nullptr;
  // Steps asked for by RunFrame; the stepped thread works while this is ahead of stepsDone_. Both
  // restart at 0 with each grab.
  uint64_t stepRequests_ TV_GUARDED_BY(mu_) = 0;
  uint64_t stepsDone_ TV_GUARDED_BY(mu_) = 0;
  bool lastStepWritten_ TV_GUARDED_BY(mu_) = false;
  // A thread of the layer: it owns Win32 mutexes.
  HANDLE grabThread_ TV_GUARDED_BY(mu_) = nullptr;
};

// One open handle. Thread-safe.
class CardBusFile : public tv::win32::IoObject {
 public:
  explicit CardBusFile(std::shared_ptr<CardImpl> card) : card_(std::move(card)) {}
  BOOL DeviceIoControl(DWORD code, LPVOID in, DWORD inLength, LPVOID out, DWORD outLength,
                       LPDWORD returned, LPOVERLAPPED) override {
    return card_->Dispatch(this, code, in, inLength, out, outLength, returned);
  }
  // Closing the handle that started a grab ends it, as the driver's cleanup would.
  void OnLastHandleClosed() override { card_->HandleClosed(this); }

 private:
  std::shared_ptr<CardImpl> card_;
};

struct Registry {
  tv::Mutex mutex;
  // Holds a reference of its own, so a card keeps its state when its last handle is closed, until
  // ResetCards or an uninstall drops it.
  std::map<int, std::shared_ptr<CardImpl>> cards TV_GUARDED_BY(mutex);
  bool installed TV_GUARDED_BY(mutex) = false;
  int attached TV_GUARDED_BY(mutex) = 0;   // SDK copies that use the driver (TvCardBusAttach)
  bool kept TV_GUARDED_BY(mutex) = false;  // installed by Install(), until Uninstall()
};

// Destroyed with the module that links this layer, after its Uninstall: a
// module that is unloaded must leave nothing behind in the Win32 layer.
Registry& Cards() {
  static Registry r;
  return r;
}

// Reads the machine settings anew at each call; a machine that cannot be loaded counts as one
// without cards.
std::vector<cardsim::CardBusSettings> MachineCardBus() {
  cardsim::MachineSettings machine;
  if (!cardsim::LoadMachine(&machine, nullptr)) return {};
  return machine.cardbus;
}

void ListInterfaces(const GUID& interfaceClass, std::vector<std::u16string>* paths) {
  if (!(interfaceClass == kInterfaceClass)) return;
  // Listing does not create the cards; that happens when one is opened or fetched through CardAt.
  const size_t n = MachineCardBus().size();
  for (size_t i = 0; i < n; ++i) paths->push_back(InterfacePath(int(i)));
}

// The reverse of InterfacePath: takes the digits between prefix and suffix, ignoring the case of
// ASCII letters, and answers -1 for any path that is not a card's.
int IndexOfPath(const std::u16string& path) {
  auto lower = [](std::u16string s) {
    for (auto& c : s)
      if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
    return s;
  };
  const std::u16string p = lower(path);
  const std::u16string prefix = kPathPrefix, suffix = kPathSuffix;
  // The length test comes first, so prefix and suffix cannot overlap and at least one character is
  // left between them.
  if (p.size() <= prefix.size() + suffix.size() || p.compare(0, prefix.size(), prefix) != 0 ||
      p.compare(p.size() - suffix.size(), suffix.size(), suffix) != 0)
    return -1;
  const std::u16string digits = p.substr(prefix.size(), p.size() - prefix.size() - suffix.size());
  if (digits.empty() || digits.size() > 2) return -1;
  int index = 0;
  for (char16_t c : digits) {
    if (c < u'0' || c > u'9') return -1;
    // "12" gives 1 and then 1 * 10 + 2 = 12. With at most two digits the index cannot overflow.
    index = index * 10 + (c - u'0');
  }
  return index;
}

std::shared_ptr<CardImpl> CardAt(int index) {
  Registry& r = Cards();
  // Held from the lookup to the insert, so two threads that open the same card at once get the
  // same object.
  tv::MutexLock lock(r.mutex);
  auto it = r.cards.find(index);
  if (it != r.cards.end()) return it->second;
  const auto settings = MachineCardBus();
  if (index < 0 || size_t(index) >= settings.size()) return nullptr;
  auto card = std::make_shared<CardImpl>(settings[size_t(index)]);
  r.cards[index] = card;
  return card;
}

HANDLE Open(LPCWSTR path, DWORD access, DWORD share, DWORD flags) {
  const int index = IndexOfPath(path);
  if (index < 0) {
    // Asked now: another SDK copy's opener below this one may have been unloaded.
    tv::win32::DeviceOpenFn next = tv::win32::NextDeviceOpener(&Open);
    if (!next) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    // Paths of other devices pass down the chain unchanged.
    return next(path, access, share, flags);
  }
  auto card = CardAt(index);
  if (!card) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return tv::win32::InsertHandle(std::make_shared<CardBusFile>(card));
}

// Installs once, whichever of Install and TvCardBusAttach comes first; a second push would put the
// same opener into the chain twice.
void InstallLocked(Registry& r) TV_REQUIRES(r.mutex) {
  if (r.installed) return;
  r.installed = true;
  tv::win32::PushDeviceOpener(&Open);
  tv::setupapi::RegisterInterfaceProvider(&ListInterfaces);
}

void UninstallLocked(Registry& r, std::vector<std::shared_ptr<CardImpl>>* dropped)
    TV_REQUIRES(r.mutex) {
  if (!r.installed) return;
  tv::setupapi::UnregisterInterfaceProvider(&ListInterfaces);
  tv::win32::RemoveDeviceOpener(&Open);
  r.installed = false;
  // The cards are handed to the caller and not destroyed here, because ending one may join its
  // grab thread, which should not happen under the registry's mutex. A card that a handle still
  // holds lives on.
  for (auto& [index, card] : r.cards) dropped->push_back(std::move(card));
  r.cards.clear();
}

}  // namespace

void Install() {
  Registry& r = Cards();
  tv::MutexLock lock(r.mutex);
  // Keeps the driver listed when the last attached SDK copy detaches.
  r.kept = true;
  InstallLocked(r);
}

void Uninstall() {
  Registry& r = Cards();
  std::vector<std::shared_ptr<CardImpl>> dropped;  // ended after the lock is left
  tv::MutexLock lock(r.mutex);
  r.kept = false;
  UninstallLocked(r, &dropped);
}

std::u16string InterfacePath(int index) {
  return kPathPrefix + [&] {
    // The digits are plain ASCII, so widening each character gives valid UTF-16.
    std::string n = std::to_string(index);
    return std::u16string(n.begin(), n.end());
  }() + kPathSuffix;
}

std::shared_ptr<Card> GetCard(int index) {
  return CardAt(index);
}

void ResetCards() {
  Registry& r = Cards();
  // Declared outside the locked block, so the cards are destroyed after the mutex is released.
  std::vector<std::shared_ptr<CardImpl>> dropped;
  {
    tv::MutexLock lock(r.mutex);
    for (auto it = r.cards.begin(); it != r.cards.end();) {
      // A count of 1 means that the map holds the sole reference. A card is kept while a file
      // handle or a pointer from GetCard still refers to it.
      if (it->second.use_count() == 1) {
        dropped.push_back(std::move(it->second));
        it = r.cards.erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace tv::cardbus

// Each SDK copy attaches as it loads and detaches as it unloads.
void TvCardBusAttach() {
  using namespace tv::cardbus;
  Registry& r = Cards();
  tv::MutexLock lock(r.mutex);
  // Counted even when the driver is already installed, so that each attach is matched by one
  // detach.
  ++r.attached;
  InstallLocked(r);
}

void TvCardBusDetach() {
  using namespace tv::cardbus;
  Registry& r = Cards();
  // Declared before the lock: locals are destroyed in reverse order, so the mutex is released
  // before the cards end.
  std::vector<std::shared_ptr<CardImpl>> dropped;
  tv::MutexLock lock(r.mutex);
  // With two copies attached, the first detach brings the count to 1 and changes nothing; the
  // second brings it to 0 and uninstalls, unless Install() asked for the driver to stay. A detach
  // without an attach is ignored, so the count cannot go below 0.
  if (r.attached > 0 && --r.attached == 0 && !r.kept) UninstallLocked(r, &dropped);
}
