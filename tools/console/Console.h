// The console test program's command table, line parser and commands.
//
// Every command is one input line: a command word, a space and its arguments.
// The words are kept in the log engine's hash table, keyed by a hash of the
// lower-cased word; a lookup also compares the word itself, so a word that only
// shares a command's hash is unknown. The card is reached through CardApi, the
// screen through ConsoleOutput and the keyboard through Keyboard, so the program
// and its tests plug in their own.
//
// Thread-safety: thread-bound (the command loop's thread), except GrabCallback, which
// the SDK's grab thread calls while "Grab" runs.
#pragma once

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/Hashtable.h"
#include "nuvgrb/NUVGRB_camera.h"
#include "nuvgrb/NUVGRB_config.h"
#include "nuvgrb/NUVGRB_types.h"
#include "win32/thread_safety.h"

namespace tvconsole {

// What a CardApi call answers when this build of the SDK lacks the export.
constexpr NUVGRB_STATUS kNotAvailable = 0xFFFFFFFFu;

// The SDK calls the commands make, one to one (see the SDK headers for their
// meaning). Implementations answer kNotAvailable for a call they cannot make.
class CardApi {
 public:
  virtual ~CardApi() = default;
  virtual uint32_t DriverLastError() = 0;
  virtual uint32_t SystemLastError() = 0;

  virtual hNUVGRB Init() = 0;
  virtual NUVGRB_STATUS Done(hNUVGRB card) = 0;

  virtual NUVGRB_STATUS GetTesterAccess(hNUVGRB card) = 0;
  virtual NUVGRB_STATUS ReleaseTesterAccess(hNUVGRB card) = 0;
  virtual NUVGRB_STATUS ReadConf(hNUVGRB card, uint8_t port, uint64_t offset, uint64_t* value) = 0;
  virtual NUVGRB_STATUS WriteConf(hNUVGRB card, uint8_t port, uint64_t offset, uint64_t value) = 0;

  virtual NUVGRB_STATUS UartInit(hNUVGRB card, uint8_t port) = 0;
  virtual NUVGRB_STATUS UartDone(hNUVGRB card, uint8_t port) = 0;
  virtual NUVGRB_STATUS UartSetBaudRate(hNUVGRB card, uint8_t port, uint32_t rate) = 0;
  virtual NUVGRB_STATUS UartGetBaudRate(hNUVGRB card, uint8_t port, uint32_t* rate) = 0;
  virtual NUVGRB_STATUS UartSetTimeouts(hNUVGRB card, uint8_t port, COMMTIMEOUTS* t) = 0;
  virtual NUVGRB_STATUS UartGetTimeouts(hNUVGRB card, uint8_t port, COMMTIMEOUTS* t) = 0;
  virtual NUVGRB_STATUS UartRead(hNUVGRB card, uint8_t port, uint8_t* buffer, uint32_t* count,
                                 uint32_t timeout) = 0;
  virtual NUVGRB_STATUS UartWrite(hNUVGRB card, uint8_t port, const uint8_t* bytes, uint32_t* count,
                                  uint32_t timeout) = 0;
  virtual NUVGRB_STATUS CreateSerialPort(hNUVGRB card, uint8_t port, uint32_t number) = 0;
  virtual NUVGRB_STATUS DeleteSerialPort(hNUVGRB card, uint8_t port) = 0;

  virtual NUVGRB_STATUS GetDMAAccess(hNUVGRB card, uint8_t port) = 0;
  virtual NUVGRB_STATUS ReleaseDMAAccess(hNUVGRB card, uint8_t port) = 0;
  virtual NUVGRB_STATUS LearnFrameSize(hNUVGRB card, uint8_t port, uint32_t* width,
                                       uint32_t* height) = 0;
  virtual NUVGRB_STATUS SetBufferCount(hNUVGRB card, uint8_t port, uint32_t count) = 0;
  virtual NUVGRB_STATUS Prepare(hNUVGRB card, uint8_t port, NUVGRB_CameraDataEx* camera) = 0;
  virtual NUVGRB_STATUS StartGrab(hNUVGRB card, uint8_t port, uint32_t dropPolicy,
                                  NUVGRB_GrabCallbackEx callback, void* userData) = 0;
  virtual NUVGRB_STATUS StopGrab(hNUVGRB card, uint8_t port) = 0;
  virtual NUVGRB_STATUS SetDMATimeout(hNUVGRB card, uint8_t port, int32_t milliseconds) = 0;
  virtual NUVGRB_STATUS Snap(hNUVGRB card, uint8_t port, void* buffer, uint32_t size,
                             int32_t* frames, uint32_t* frameSize) = 0;

  virtual NUVGRB_STATUS GetPulseGenerator(hNUVGRB card, uint8_t port,
                                          NUVGRB_PulseGenerator* pg) = 0;
  virtual NUVGRB_STATUS SetPulseGenerator(hNUVGRB card, uint8_t port,
                                          const NUVGRB_PulseGenerator* pg) = 0;

  virtual void GetPredefinedTapConfig(uint32_t number, NUVGRB_TapConfig* config) = 0;
};

// The screen: Print is the standard output, ToConsole the console window.
// Print must be callable from the grab thread while the loop thread waits.
class ConsoleOutput {
 public:
  virtual ~ConsoleOutput() = default;
  virtual void Print(std::u16string_view text) = 0;
  // Bytes as they are (what a camera sent), without any text conversion.
  virtual void PrintBytes(std::string_view bytes) = 0;
  virtual void ToConsole(std::u16string_view text) = 0;
};

// The keyboard "Grab" watches. KeyHit answers true when GetKey returns at once;
// GetKey answers EOF when no key can come any more.
class Keyboard {
 public:
  virtual ~Keyboard() = default;
  virtual bool KeyHit() = 0;
  virtual int GetKey() = 0;
  // Waits a little between two looks at the keyboard.
  virtual void Pause() = 0;
  // Milliseconds of a monotonic clock.
  virtual uint64_t Now() = 0;
};

// Longest input line in characters; longer lines are refused whole.
constexpr size_t kMaxLine = 4095;
// Largest UART transfer of one command.
constexpr uint32_t kUartBlock = 256;

class Console;
using CommandHandler = void (Console::*)(hNUVGRB card, const char16_t* args);

enum class CommandKind : int8_t { kHandler = 0, kQuit = -1, kHelp = -2 };

struct CommandEntry {
  char16_t name[32];
  CommandKind kind;
  CommandHandler handler;
  char16_t description[256];
};

class Console {
 public:
  Console(CardApi& api, ConsoleOutput& out, Keyboard& keys);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Opens the first card (the handle stays NULL when there is none) and closes it.
  void Open();
  void Close();
  hNUVGRB card() const { return card_; }

  // Runs one input line (line end removed or not); false when it ends the program.
  bool RunLine(std::u16string_view line);
  // Reports a line that was longer than kMaxLine and therefore not run.
  void RejectLongLine();

  // h = h * 31 + c over the code units of the lower-cased word, modulo 2^32.
  static uint32_t Hash(std::u16string_view lowerWord);
  static const std::vector<CommandEntry>& Table();

  // The frame callback of "Grab".
  static void GrabCallback(void* userData, NUVGRB_FrameInfo* frame);

 private:
  void Printf(const char16_t* format, ...);
  // The failure line of a status (with the export's name when it is missing).
  void PrintFailure(NUVGRB_STATUS status, const char* call, const char16_t* lead = u"Failed.");
  // "text" on success, else the failure line; true on success.
  bool Report(NUVGRB_STATUS status, const char* call, const char16_t* text);
  void Help();

  void WriteConf(hNUVGRB card, const char16_t* args);
  void ReadConf(hNUVGRB card, const char16_t* args);
  void InitUart(hNUVGRB card, const char16_t* args);
  void DoneUart(hNUVGRB card, const char16_t* args);
  void SetBaudRate(hNUVGRB card, const char16_t* args);
  void GetBaudRate(hNUVGRB card, const char16_t* args);
  void SetTimeouts(hNUVGRB card, const char16_t* args);
  void GetTimeouts(hNUVGRB card, const char16_t* args);
  void Read(hNUVGRB card, const char16_t* args);
  void Write(hNUVGRB card, const char16_t* args);
  void UartRecv(hNUVGRB card, const char16_t* args);
  void UartSend(hNUVGRB card, const char16_t* args);
  void AddPorts(hNUVGRB card, const char16_t* args);
  void RemovePorts(hNUVGRB card, const char16_t* args);
  void InitDMA(hNUVGRB card, const char16_t* args);
  void DoneDMA(hNUVGRB card, const char16_t* args);
  void FrameSize(hNUVGRB card, const char16_t* args);
  void SetBufCount(hNUVGRB card, const char16_t* args);
  void Prepare(hNUVGRB card, const char16_t* args);
  void Grab(hNUVGRB card, const char16_t* args);
  void SnapTimeout(hNUVGRB card, const char16_t* args);
  void Snap(hNUVGRB card, const char16_t* args);
  void Delay(hNUVGRB card, const char16_t* args);
  void GetPGParams(hNUVGRB card, const char16_t* args);
  void SetPGParams(hNUVGRB card, const char16_t* args);

  friend struct CommandTable;

  CardApi& api_;
  ConsoleOutput& out_;
  Keyboard& keys_;
  hNUVGRB card_ = nullptr;
  THashtable<CommandEntry> dispatch_;
  std::vector<CommandEntry> help_;
  // Good frames of the running grab, for its frame limit.
  std::atomic<uint64_t> grabFrames_{0};
  // Set once "Started" is out: frame lines from the grab thread wait for it, so a
  // frame that comes at once does not print before the line that announces it.
  // Frames handed over inside the start call itself (on the starting thread)
  // cannot wait and print at once.
  tv::Mutex announceLock_;
  std::condition_variable announced_;
  bool grabAnnounced_ TV_GUARDED_BY(announceLock_) = false;
  std::atomic<DWORD> grabStarter_{0};  // the thread in the start call
};

}  // namespace tvconsole
