/*
 * Runs text lines as commands on a frame grabber card and prints what came of them. RunLine trims
 * a line, splits off its first word, looks that up by hash and calls the matching member function
 * with the card handle and the remaining text. The handlers read their numbers through Args, call
 * CardApi and print through Printf, Report or PrintFailure. Open has to run before commands that
 * need the card; Close gives the handle back, also from the destructor. During Grab, frames arrive
 * through GrabCallback, possibly on another thread, so the two share a counter and an announcement
 * flag.
 */
#include "Console.h"

#include <climits>
#include <cstdarg>
#include <string_view>

namespace tvconsole {

namespace {

bool IsSpace(char16_t c) {
  // The range from tab to carriage return also takes in line feed, vertical tab and form feed.
  return c == u' ' || (c >= u'\t' && c <= u'\r');
}

// Why a file was not saved, for a person at the console.
const char16_t* SaveFailureText(DWORD error) {
  switch (error) {
    case ERROR_PATH_NOT_FOUND:
    case ERROR_FILE_NOT_FOUND:
      return u"the folder cannot be found";
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return u"access denied";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return u"the disk is full";
    case ERROR_SHARING_VIOLATION:
      return u"the file is in use";
    // Snap prints the number next to this text, so a code without its own wording can still be
    // told apart.
    default:
      return u"the file cannot be written";
  }
}

// Reads the command's numbers one after the other: each starts where the previous
// one ended; where none can be read the default is used and the position stays.
class Args {
 public:
  // Null stands for a command without arguments. The text is not copied, so it has to outlive this
  // object.
  explicit Args(const char16_t* text) : p_(text) {}

  // Base 0 lets the prefix choose the notation: "16" and "0x10" are both 16, and "010" is 8.
  // Leading white space is skipped, but a comma is not. Once something unreadable is met, further
  // calls return their defaults until Skip moves on. A minus sign wraps around, so "-1" gives the
  // largest 64-bit value, which a cast to int64_t turns back into -1.
  uint64_t Next(uint64_t fallback) {
    if (!p_) return fallback;
    char16_t* end = nullptr;
    uint64_t value = _wcstoui64(p_, &end, 0);
    // No digits were consumed. This is how a real 0 is told from a missing number.
    if (!end || end == p_) return fallback;
    p_ = end;
    return value;
  }
  // Steps over one character (a separator), never past the end of the text.
  void Skip() {
    if (p_ && *p_) ++p_;
  }
  // Never null, so callers can pass it on directly. It points into the text given to the
  // constructor.
  const char16_t* Rest() const { return p_ ? p_ : u""; }
  // The next word separated by white space (empty when none is left).
  std::u16string Word() {
    if (!p_) return {};
    while (*p_ && IsSpace(*p_)) ++p_;
    const char16_t* start = p_;
    while (*p_ && !IsSpace(*p_)) ++p_;
    return std::u16string(start, size_t(p_ - start));
  }

 private:
  const char16_t* p_;
};

// Takes the first number of the line, so it has to be called before the other values are read.
uint8_t Channel(Args& a) {
  return uint8_t(a.Next(0));
}

// Frame callback state shared with the grab thread: the one process-wide counter
// of good frames since the last pause.
uint32_t g_frameCounter = 0;

// Only A to Z change, whatever the locale. The command names are plain ASCII, so a typed word and
// a name lowered by _wcslwr come out alike.
std::u16string LowerAscii(std::u16string_view s) {
  std::u16string r(s);
  for (char16_t& c : r)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return r;
}

}  // namespace

// The command table in its listing order; "help" and "quit" are markers.
struct CommandTable {
  // The markers have a null handler, which is never called because RunLine decides by kind first.
  // An alias is a row of its own with the same handler, so it shows up in the help as well.
  static std::vector<CommandEntry> Make() {
    using C = Console;
    const CommandKind H = CommandKind::kHandler;
    return {
        {u"help", CommandKind::kHelp, nullptr, u"Show this help"},
        {u"WriteConf", H, &C::WriteConf, u"Write to configuration space (offset, data)"},
        {u"ReadConf", H, &C::ReadConf, u"Read from configuration space (offset)"},
        {u"cfg_s", H, &C::WriteConf, u"Alias of WriteConf"},
        {u"cfg_r", H, &C::ReadConf, u"Alias of ReadConf"},
        {u"InitUart", H, &C::InitUart, u"Initialize UART subsystem (channel)"},
        {u"DoneUart", H, &C::DoneUart, u"Uninitialize UART subsystem (channel)"},
        {u"SetBaudRate", H, &C::SetBaudRate, u"Set baud rate (channel, rate)"},
        {u"GetBaudRate", H, &C::GetBaudRate, u"Get baud rate (channel)"},
        {u"SetTimeouts", H, &C::SetTimeouts,
         u"Set timeouts (channel, RxInter, RxMult, RxConst, TxMult, TxConst)."},
        {u"GetTimeouts", H, &C::GetTimeouts, u"Get timeouts (channel)"},
        {u"Read", H, &C::Read, u"Read UART string (channel)"},
        {u"Write", H, &C::Write, u"Write UART string(channel, string)"},
        {u"uart_recv", H, &C::UartRecv, u"Read UART character (channel)"},
        {u"uart_send", H, &C::UartSend, u"Write UART character(channel, char)"},
        {u"AddPorts", H, &C::AddPorts, u"Add virtual serial port (channel, port)"},
        {u"RemovePorts", H, &C::RemovePorts, u"Remove virtual serial port (channel)"},
        {u"InitDMA", H, &C::InitDMA, u"Get DMA access (channel)"},
        {u"DoneDMA", H, &C::DoneDMA, u"Release DMA access (channel)"},
        {u"FrameSize", H, &C::FrameSize, u"Learn frame size (channel)"},
        {u"SetBufCount", H, &C::SetBufCount, u"Set buffer count (channel, count)"},
        {u"Prepare", H, &C::Prepare,
         u"Prepare DMA buffers (channel, width, height, bitDepth, packed (0-1), tapConfig "
         u"[1-10])"},
        {u"Grab", H, &C::Grab,
         u"Do grabbing (channel, dropPolicy, ms, frames): stops at a key, after ms "
         u"milliseconds or frames frames when given (0: no limit), or at once when the "
         u"keyboard input has ended and no limit is given"},
        {u"Snap_Timeout", H, &C::SnapTimeout, u"Set snap DMA timeout (channel, timeout[ms])"},
        {u"Snap", H, &C::Snap, u"Snap frames (channel, count)"},
        {u"Delay", H, &C::Delay, u"Delay in microseconds"},
        {u"GetPGParams", H, &C::GetPGParams, u"Get pulse generator parameters (channel)"},
        {u"SetPGParams", H, &C::SetPGParams,
         u"Set pulse generator parameters (channel, PulseCount, PulseGranularity, MasterWidth, "
         u"MasterPeriod, SlaveWidth, SlaveDelay)"},
        {u"quit", CommandKind::kQuit, nullptr, u"Exit from console"},
    };
  }
};

// Built once, on first use, and then shared. Each Console makes its own copy, since it changes the
// names to lower case.
const std::vector<CommandEntry>& Console::Table() {
  static const std::vector<CommandEntry> table = CommandTable::Make();
  return table;
}

// Expects a word already in lower case and wraps modulo 2^32. For "ab" the result is 97 * 31 + 98
// = 3105. Different words can share a value, so RunLine also compares the name.
uint32_t Console::Hash(std::u16string_view lowerWord) {
  uint32_t h = 0;
  for (char16_t c : lowerWord) h = h * 31u + c;
  return h;
}

Console::Console(CardApi& api, ConsoleOutput& out, Keyboard& keys)
    : api_(api), out_(out), keys_(keys) {
  const auto& table = Table();
  // The dispatch table points into the help list, so it must never reallocate.
  help_.reserve(table.size());
  for (const CommandEntry& e : table) {
    help_.push_back(e);
    CommandEntry& copy = help_.back();
    // Lowering the copy before hashing makes the commands independent of case. It is also why the
    // help lists "writeconf" and not "WriteConf".
    _wcslwr(copy.name);
    dispatch_.Put(Hash(copy.name), &copy);
  }
}

Console::~Console() {
  Close();
}

// Must be paired with Close: a second Open would overwrite the handle without giving it to Done.
// The result is not checked here, and Close skips a null handle.
void Console::Open() {
  card_ = api_.Init();
}

void Console::Close() {
  if (card_) api_.Done(card_);
  // Clearing the handle lets the destructor run Close again after an explicit one without a second
  // Done.
  card_ = nullptr;
}

// Formats in two passes, first to measure and then to write, so the length of the output has no
// fixed limit. Text that comes out empty or cannot be formatted prints nothing.
void Console::Printf(const char16_t* format, ...) {
  va_list args, count;
  va_start(args, format);
  // Measuring uses up an argument list, so it works on a copy and the original stays fresh for the
  // second pass.
  va_copy(count, args);
  int n = _vscwprintf(format, count);
  va_end(count);
  if (n > 0) {
    // One character more for the terminator that _vsnwprintf writes; the resize below takes it off
    // again.
    std::u16string text(size_t(n) + 1, u'\0');
    _vsnwprintf(text.data(), text.size(), format, args);
    text.resize(size_t(n));
    out_.Print(text);
  }
  va_end(args);
}

void Console::PrintFailure(NUVGRB_STATUS status, const char* call, const char16_t* lead) {
  // The call was not made at all in this case, so the driver's and the system's last errors would
  // say nothing about it.
  if (status == kNotAvailable) {
    Printf(u"%s Not available: this SDK has no %hs\n", lead, call);
    return;
  }
  Printf(u"%s ErrorCode = %d, ResultCode = %d, GetLastError = %d\n", lead, int(status),
         int(api_.DriverLastError()), int(api_.SystemLastError()));
}

// The common ending of handlers that have nothing but success or failure to show. The success text
// is printed as it is, not as a format.
bool Console::Report(NUVGRB_STATUS status, const char* call, const char16_t* text) {
  if (status != NUVGRB_OK) {
    PrintFailure(status, call);
    return false;
  }
  out_.Print(text);
  return true;
}

void Console::RejectLongLine() {
  Printf(u"Line too long (more than %d characters), not run\n", int(kMaxLine));
}

// Returns false for "quit" alone. Empty, overlong and unknown lines return true, so a bad line
// does not end the session.
bool Console::RunLine(std::u16string_view line) {
  size_t b = 0, e = line.size();
  while (b < e && IsSpace(line[b])) ++b;
  while (e > b && IsSpace(line[e - 1])) --e;
  const std::u16string trimmed(line.substr(b, e - b));
  if (trimmed.empty()) return true;
  // Measured after trimming, so surrounding white space does not count and a line of exactly
  // kMaxLine characters still runs.
  if (trimmed.size() > kMaxLine) {
    RejectLongLine();
    return true;
  }

  // "Snap 0 5" splits into the word "snap" and the arguments "0 5". Without a space the whole line
  // is the word and args stays null, which makes Args return its defaults.
  size_t space = trimmed.find(u' ');
  std::u16string word = LowerAscii(std::u16string_view(trimmed).substr(0, space));
  std::u16string argText;
  const char16_t* args = nullptr;
  if (space != std::u16string::npos) {
    argText = trimmed.substr(space + 1);
    // The pointer is into argText, which lives until this function returns. A handler must not
    // keep it.
    args = argText.c_str();
  }

  // The trimmed line is not empty and starts with a non-space, so word has a first character. The
  // line is echoed in its typed case.
  if (word[0] == u'#') {
    out_.ToConsole(trimmed + u"\n");
    return true;
  }

  CommandEntry* entry = dispatch_.Get(Hash(word));
  // The hash finds a candidate; the name decides, so an unknown word with the same hash does not
  // run a command.
  if (!entry || word != entry->name) {
    out_.ToConsole(u"Unknown command\n");
    return true;
  }
  switch (entry->kind) {
    case CommandKind::kQuit:
      return false;
    case CommandKind::kHelp:
      Help();
      return true;
    case CommandKind::kHandler:
      (this->*entry->handler)(card_, args);
      return true;
  }
  return true;
}

void Console::Help() {
  for (const CommandEntry& e : help_) Printf(u"\t%s\t- %s\n", e.name, e.description);
}

// ---- tester access ----

void Console::WriteConf(hNUVGRB card, const char16_t* text) {
  Args a(text);
  uint8_t ch = Channel(a);
  uint64_t offset = a.Next(0);
  uint64_t value = a.Next(0);
  // Printed before the card is touched, so the result ends up on the same line behind the
  // command's name.
  Printf(u"WriteConf ");
  NUVGRB_STATUS s = api_.GetTesterAccess(card);
  if (s != NUVGRB_OK) {
    // Without the access there is nothing to release, so the handler ends here.
    PrintFailure(s, "noexp_NUVGRB_GetTesterAccess", u"Get access failed.");
    return;
  }
  Report(api_.WriteConf(card, ch, offset, value), "noexp_NUVGRB_WriteConf", u"Ok\n");
  // Runs whether or not the write succeeded. Returning early after a failed write would leave the
  // tester access held.
  s = api_.ReleaseTesterAccess(card);
  if (s != NUVGRB_OK)
    PrintFailure(s, "noexp_NUVGRB_ReleaseTesterAccess", u"Release access failed.");
}

void Console::ReadConf(hNUVGRB card, const char16_t* text) {
  Args a(text);
  uint8_t ch = Channel(a);
  uint64_t offset = a.Next(0);
  Printf(u"ReadConf ");
  NUVGRB_STATUS s = api_.GetTesterAccess(card);
  if (s != NUVGRB_OK) {
    PrintFailure(s, "noexp_NUVGRB_GetTesterAccess", u"Get access failed.");
    return;
  }
  uint64_t value = 0;
  s = api_.ReadConf(card, ch, offset, &value);
  if (s == NUVGRB_OK)
    Printf(u"data=0x%I64X\n", value);
  else
    PrintFailure(s, "noexp_NUVGRB_ReadConf");
  // As in WriteConf, the access is given back after a failed read too, and a failed release gets
  // its own message.
  s = api_.ReleaseTesterAccess(card);
  if (s != NUVGRB_OK)
    PrintFailure(s, "noexp_NUVGRB_ReleaseTesterAccess", u"Release access failed.");
}

// ---- serial line ----

void Console::InitUart(hNUVGRB card, const char16_t* text) {
  Args a(text);
  uint8_t ch = Channel(a);
  Printf(u"InitUart ");
  Report(api_.UartInit(card, ch), "NUVGRB_UART_InitEx", u"Ok\n");
}

void Console::DoneUart(hNUVGRB card, const char16_t* text) {
  Args a(text);
  uint8_t ch = Channel(a);
  Printf(u"DoneUart ");
  Report(api_.UartDone(card, ch), "NUVGRB_UART_DoneEx", u"Ok\n");
}

void Console::SetBaudRate(hNUVGRB card, const char16_t* text) {
  Args a(text);
  uint8_t ch = Channel(a);
  uint32_t rate = uint32_t(a.Next(9600));
  Printf(u"SetBaudRate ");
  Report(api_.UartSetBaudRate(card, ch, rate), "NUVGRB_UART_SetBREx", u"Ok\n");
}

void Console::GetBaudRate(hNUVGRB card, const char16_t* text) {
  Args a(text);
  uint8_t ch = Channel(a);
  // The label comes before the call, so a failure is printed behind it on the same line.
  Printf(u"BaudRate = ");
  uint32_t rate = 0;
  NUVGRB_STATUS s = api_.UartGetBaudRate(card, ch, &rate);
  if (s == NUVGRB_OK)
    Printf(u"%d\n", int(rate));
  else
    PrintFailure(s, "NUVGRB_UART_GetBREx");
}

void Console::SetTimeouts(hNUVGRB card, const char16_t* text) {
  Args a(text);
  uint8_t ch = Channel(a);
  COMMTIMEOUTS t{};
  // The channel must be followed by white space, as no Skip stands between the two. In "0
  // 10,20,30" the channel is 0 and this reads 10; Skip then steps over the comma and the next
  // value is 20.
  t.ReadIntervalTimeout = DWORD(a.Next(0));
  // From here on one separator (a space or a comma) precedes each value.
  a.Skip();
  t.ReadTotalTimeoutMultiplier = DWORD(a.Next(0));
  a.Skip();
  t.ReadTotalTimeoutConstant = DWORD(a.Next(0));
  a.Skip();
  t.WriteTotalTimeoutMultiplier = DWORD(a.Next(0));
  a.Skip();
  t.WriteTotalTimeoutConstant = DWORD(a.Next(0));
  Printf(u"SetTimeouts ");
  Report(api_.UartSetTimeouts(card, ch, &t), "NUVGRB_UART_SetTimeoutsEx", u"Ok\n");
}

void Console::GetTimeouts(hNUVGRB card, const char16_t* text) {
  Args a(text);
  uint8_t ch = Channel(a);
  Printf(u"Timeouts =  ");
  COMMTIMEOUTS t{};
  NUVGRB_STATUS s = api_.UartGetTimeouts(card, ch, &t);
  if (s != NUVGRB_OK) {
    PrintFailure(s, "NUVGRB_UART_GetTimeoutsEx");
    return;
  }
  // The casts to int make the largest DWORD, a special value in COMMTIMEOUTS, appear as -1.
  Printf(
      u"\tRxInterval = %d,\n\tRxMultiplier = %d,\n\tRxConstant=%d,\n\tTxMultiplier = "
      u"%d,\n\tTxConstant = %d\n",
      int(t.ReadIntervalTimeout), int(t.ReadTotalTimeoutMultiplier),
      int(t.ReadTotalTimeoutConstant), int(t.WriteTotalTimeoutMultiplier),
      int(t.WriteTotalTimeoutConstant));
}

void Console::Read(hNUVGRB card, const char16_t* text) {
  Args a(text);
  uint8_t ch = Channel(a);
  char buffer[kUartBlock] = {};
  // Goes in as the buffer's size and comes back as the number of bytes read. It is clamped again
  // before printing, so the view cannot reach past the buffer.
  uint32_t count = kUartBlock;
  NUVGRB_STATUS s = api_.UartRead(card, ch, reinterpret_cast<uint8_t*>(buffer), &count, 0);
  if (s != NUVGRB_OK) {
    PrintFailure(s, "NUVGRB_UART_ReadEx");
    return;
  }
  // The camera's bytes go out unchanged: they need not be text, let alone UTF-8.
  out_.PrintBytes(std::string_view(buffer, count < kUartBlock ? count : kUartBlock));
  Printf(u"\n\nOk\n\n");
}

void Console::Write(hNUVGRB card, const char16_t* text) {
  Args a(text);
  uint8_t ch = Channel(a);
  // Drops exactly one separator; further spaces belong to the message, so "0  hi" sends " hi". The
  // channel has to be given: without a number the position stays, and this would drop the first
  // character of the message.
  a.Skip();
  const char16_t* message = a.Rest();
  // With length -1 the terminator is counted too: "hi" needs 3 bytes in a single-byte code page,
  // of which 2 are sent.
  int bytes = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(message), -1, nullptr, 0,
                                  nullptr, nullptr);
  std::string narrow(size_t(bytes > 0 ? bytes : 1), '\0');
  if (bytes > 0)
    WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(message), -1, narrow.data(), bytes,
                        nullptr, nullptr);
  uint32_t count = uint32_t(narrow.size() - 1);  // without the terminator
  // An empty message makes no card call and still ends with "Ok".
  if (count > 0) {
    NUVGRB_STATUS s =
        api_.UartWrite(card, ch, reinterpret_cast<const uint8_t*>(narrow.data()), &count, 0);
    if (s != NUVGRB_OK) {
      PrintFailure(s, "NUVGRB_UART_WriteEx");
      return;
    }
  }
  Printf(u"Ok\n");
}

void Console::UartRecv(hNUVGRB card, const char16_t* text) {
  Args a(text);
  uint8_t ch = Channel(a);
  uint8_t byte = 0;
  uint32_t count = 1;
  NUVGRB_STATUS s = api_.UartRead(card, ch, &byte, &count, 0);
  if (s != NUVGRB_OK) {
    PrintFailure(s, "NUVGRB_UART_ReadEx");
    return;
  }
  Printf(u"0x%02x\n", unsigned(byte));
  Printf(u"\nuart_recv Ok\n\n");
}

void Console::UartSend(hNUVGRB card, const char16_t* text) {
  Args a(text);
  uint8_t ch = Channel(a);
  // The byte is given as a number, not as a letter: 65 and 0x41 both send "A", while a typed A
  // reads as the default 0.
  uint8_t byte = uint8_t(a.Next(0));
  uint32_t count = 1;
  Report(api_.UartWrite(card, ch, &byte, &count, 0), "NUVGRB_UART_WriteEx", u"uart_send Ok\n");
}

void Console::AddPorts(hNUVGRB card, const char16_t* text) {
  Args a(text);
  uint8_t ch = Channel(a);
  // The default of 11 lies just past COM1 to COM10, the names the port manager's dialog offers.
  uint32_t number = uint32_t(a.Next(11));
  Printf(u"AddPorts ");
  Report(api_.CreateSerialPort(card, ch, number), "NUVGRB_UART_CreateSerialPortEx", u"Ok\n");
}

void Console::RemovePorts(hNUVGRB card, const char16_t* text) {
  Args a(text);
  uint8_t ch = Channel(a);
  Printf(u"RemovePorts ");
  Report(api_.DeleteSerialPort(card, ch), "NUVGRB_UART_DeleteSerialPortEx", u"Ok\n");
}

// ---- frames ----

void Console::InitDMA(hNUVGRB card, const char16_t* text) {
  Args a(text);
  uint8_t ch = Channel(a);
  Printf(u"InitDMA ");
  Report(api_.GetDMAAccess(card, ch), "NUVGRB_GetDMAAccessEx", u"Ok\n");
}

void Console::DoneDMA(hNUVGRB card, const char16_t* text) {
  Args a(text);
  uint8_t ch = Channel(a);
  Printf(u"DoneDMA ");
  Report(api_.ReleaseDMAAccess(card, ch), "NUVGRB_ReleaseDMAAccessEx", u"Ok\n");
}

void Console::FrameSize(hNUVGRB card, const char16_t* text) {
  Args a(text);
  uint8_t ch = Channel(a);
  Printf(u"FrameSize ");
  uint32_t width = 0, height = 0;
  NUVGRB_STATUS s = api_.LearnFrameSize(card, ch, &width, &height);
  if (s == NUVGRB_OK)
    Printf(u"Width = %d; Height = %d\n", int(width), int(height));
  else
    PrintFailure(s, "NUVGRB_LearnFrameSizeEx");
}

void Console::SetBufCount(hNUVGRB card, const char16_t* text) {
  Args a(text);
  uint8_t ch = Channel(a);
  uint32_t count = uint32_t(a.Next(3));
  Printf(u"SetBufCount ");
  Report(api_.SetBufferCount(card, ch, count), "NUVGRB_SetBufferCountEx", u"OK\n");
}

void Console::Prepare(hNUVGRB card, const char16_t* text) {
  Args a(text);
  uint8_t ch = Channel(a);
  // Cleared first, so that a field not set below reaches the driver as zero. The numbers are read
  // in the order of the help text: 640 by 480, 8 bits, unpacked and tap configuration 1 where they
  // are left out.
  NUVGRB_CameraDataEx camera{};
  camera.Width = uint32_t(a.Next(640));
  camera.Height = uint32_t(a.Next(480));
  camera.BitDepth = uint32_t(a.Next(8));
  camera.Packed = uint32_t(a.Next(0));
  api_.GetPredefinedTapConfig(uint32_t(a.Next(1)), &camera.TapConfig);
  Printf(u"Prepare ");
  Report(api_.Prepare(card, ch, &camera), "NUVGRB_PrepareEx", u"OK\n");
}

// Static, as the driver takes a plain function pointer; the Console comes back through userData,
// so it has to stay alive while a grab runs.
void Console::GrabCallback(void* userData, NUVGRB_FrameInfo* frame) {
  auto* self = static_cast<Console*>(userData);
  // Frames with another status are neither printed nor counted, so they do not bring Grab closer
  // to its frame limit.
  if (!frame || frame->Status != 0) return;
  // Holds a frame back until Grab has printed its start message. A callback on the starting thread
  // must not wait: that thread is still inside StartGrab and is the one that sets the flag, so it
  // would wait for itself.
  if (GetCurrentThreadId() != self->grabStarter_.load()) {
    tv::MutexLock lock(self->announceLock_);
    while (!self->grabAnnounced_) self->announced_.wait(lock.Native());
  }
  self->Printf(u"%d %d\n", int(frame->FrameNumber), int(frame->TimeStamp));
  // Counted after printing, so when Grab sees the limit reached, the lines of those frames are
  // already out.
  self->grabFrames_.fetch_add(1);
  // After 100 counted frames the next one pauses for 300 ms and starts again from 0, so every
  // 101st good frame is slow. Grab does not reset this counter, so it carries on from one grab to
  // the next.
  if (g_frameCounter == 100) {
    Sleep(300);
    g_frameCounter = 0;
  } else {
    ++g_frameCounter;
  }
}

void Console::Grab(hNUVGRB card, const char16_t* text) {
  Args a(text);
  uint8_t ch = Channel(a);
  uint32_t dropPolicy = uint32_t(a.Next(1));
  uint64_t limitMs = a.Next(0);
  uint64_t limitFrames = a.Next(0);
  Printf(u"Grab ");
  // The count, the flag and the thread id must be set before StartGrab, because a callback can
  // come before that call returns.
  grabFrames_ = 0;
  {
    tv::MutexLock lock(announceLock_);
    grabAnnounced_ = false;
  }
  grabStarter_ = GetCurrentThreadId();
  NUVGRB_STATUS s = api_.StartGrab(card, ch, dropPolicy, &Console::GrabCallback, this);
  if (s == NUVGRB_OK) Printf(u"Started\nPress any key to stop...\n");
  {
    // Set after a failed start as well, so a callback already waiting is released in either case.
    // Changing the flag under the lock keeps a waiter from missing the wake-up between its check
    // and its wait.
    tv::MutexLock lock(announceLock_);
    grabAnnounced_ = true;
  }
  announced_.notify_all();
  if (s != NUVGRB_OK) {
    PrintFailure(s, "NUVGRB_StartGrabEx", u"Start Failed.");
    return;
  }
  const bool limited = limitMs != 0 || limitFrames != 0;
  // The time limit runs from here, after the start message, not from the moment the command was
  // entered.
  const uint64_t start = keys_.Now();
  bool keyboardEnded = false;
  for (;;) {
    if (!keyboardEnded && keys_.KeyHit()) {
      // A real key ends the grab even when limits are given. The end of the input is no key press:
      // with a limit the loop goes on and asks the keyboard no more.
      if (keys_.GetKey() != EOF) break;
      // No key can come any more: only a limit can end the grab now.
      keyboardEnded = true;
      if (!limited) break;
    }
    // Compared with >= because several frames can arrive between two checks; more lines than the
    // limit may therefore appear.
    if (limitFrames != 0 && grabFrames_.load() >= limitFrames) break;
    if (limitMs != 0 && keys_.Now() - start >= limitMs) break;
    keys_.Pause();
  }
  Printf(u"\n");
  s = api_.StopGrab(card, ch);
  if (s == NUVGRB_OK)
    Printf(u"Stopped\n");
  else
    PrintFailure(s, "NUVGRB_StopGrabEx", u"Stop Failed.");
}

void Console::SnapTimeout(hNUVGRB card, const char16_t* text) {
  Args a(text);
  uint8_t ch = Channel(a);
  // The whole number is the time-out: cutting it to 8 bits would turn 500 ms into
  // a negative value, which the driver takes as almost fifty days.
  const int64_t timeout = int64_t(a.Next(1));
  Printf(u"snap_timeout ");
  // Checked in 64 bits before the cast, so 3000000000 is refused and does not wrap into a negative
  // time-out. Negative values within the range are passed on.
  if (timeout < INT32_MIN || timeout > INT32_MAX) {
    Printf(u"Failed. Timeout out of range\n");
    return;
  }
  Report(api_.SetDMATimeout(card, ch, int32_t(timeout)), "NUVGRB_SetDMATimeoutEx", u"OK\n");
}

// Calls the driver twice, first to learn the frame size and then to fill a buffer made to fit.
// Frames that arrived are written as numbered files, and the buffer is freed on both ways out
// after its allocation.
void Console::Snap(hNUVGRB card, const char16_t* text) {
  Args a(text);
  uint8_t ch = Channel(a);
  const int64_t count = int64_t(a.Next(1));
  Printf(u"Snap ");
  if (count == 0) {
    Printf(u"No memory\n");
    return;
  }
  if (count < 0 || count > 127) {
    Printf(u"Failed. Frame count %I64d out of range (1 to 127)\n", count);
    return;
  }
  uint32_t frameSize = 0;
  // With no buffer the call serves to fill in frameSize. The size decides whether to go on, not
  // the status.
  NUVGRB_STATUS s = api_.Snap(card, ch, nullptr, 0, nullptr, &frameSize);
  if (frameSize == 0) {
    // Nothing to size the buffer by: not prepared, no DMA right, or no card.
    PrintFailure(s == NUVGRB_OK ? NUVGRB_ERR_FAILED : s, "NUVGRB_SnapEx");
    return;
  }
  // Multiplied in 64 bits, because the driver takes the size as 32: 127 frames of 40,000,000 bytes
  // make 5,080,000,000, which is over the limit and ends as "No memory" without an allocation. At
  // 307,200 bytes a frame, 127 frames need 39,014,400.
  const uint64_t total = uint64_t(count) * frameSize;
  void* buffer = total <= UINT32_MAX ? VirtualAlloc(nullptr, SIZE_T(total),
                                                    MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)
                                     : nullptr;
  if (!buffer) {
    Printf(u"No memory\n");
    return;
  }
  // A value still negative after the call means that no number was reported, and all the requested
  // frames are taken as filled. If 5 were asked for and 3 is reported, 3 files are written after
  // "Timeout: 3 of 5 frames".
  int32_t frames = -1;
  s = api_.Snap(card, ch, buffer, uint32_t(total), &frames, &frameSize);
  if (s != NUVGRB_OK) {
    // No file from a failed snap: it would hold no frame, or a stale one.
    PrintFailure(s, "NUVGRB_SnapEx");
    VirtualFree(buffer, 0, MEM_RELEASE);
    return;
  }
  // A snap that timed out succeeds with fewer frames; only those are written.
  const int64_t got = frames < 0 ? count : (frames < count ? frames : count);
  if (got < count)
    Printf(u"Timeout: %I64d of %I64d frames\n", got, count);
  else
    Printf(u"OK\n");
  // The snap's own line stays; a frame whose file cannot be made or written whole
  // says so on a line of its own, and the others are still written.
  for (int64_t i = 0; i < got; ++i) {
    // The names 0.raw, 1.raw and so on are relative to the current directory and start at 0 for
    // each snap, so a later snap uses the same names again.
    char16_t name[32];
    _snwprintf_s(name, 32, _TRUNCATE, u"%I64d.raw", i);
    const DWORD error = tv::win32::SaveFileContents(
        name,
        std::string_view(static_cast<const char*>(buffer) + uint64_t(i) * frameSize, frameSize));
    if (error != ERROR_SUCCESS)
      Printf(u"%s not written: %s (GetLastError = %d)\n", name, SaveFailureText(error), int(error));
  }
  // MEM_RELEASE requires a size of 0 and frees the whole reservation.
  VirtualFree(buffer, 0, MEM_RELEASE);
}

void Console::Delay(hNUVGRB, const char16_t* text) {
  Args a(text);
  // The argument is in microseconds and the fraction is dropped: 1500 waits 1 ms, and anything
  // below 1000 gives 0.
  uint64_t ms = a.Next(0) / 1000;
  Printf(u"Delay ");
  // Capped one below the largest DWORD, since Sleep takes that one as INFINITE and would never
  // return.
  Sleep(DWORD(ms < 0xFFFFFFFEu ? ms : 0xFFFFFFFEu));
  Printf(u"\n");
}

// ---- pulse generator ----

void Console::GetPGParams(hNUVGRB card, const char16_t* text) {
  Args a(text);
  uint8_t ch = Channel(a);
  Printf(u"GetPGParams ");
  NUVGRB_PulseGenerator pg{};
  NUVGRB_STATUS s = api_.GetPulseGenerator(card, ch, &pg);
  if (s != NUVGRB_OK) {
    PrintFailure(s, "NUVGRB_GetCCPulseGeneratorEx");
    return;
  }
  // The fields are printed with the names and order SetPGParams takes; this first one is shown as
  // 0 or 1 and is not among its arguments.
  Printf(u"\n\tPulseLimited: %d\n", pg.PulseLimited ? 1 : 0);
  Printf(u"\tPulseCount: %d\n", int(pg.PulseCount));
  Printf(u"\tPulseGranularity: %d\n", int(pg.PulseGranularity));
  Printf(u"\tMasterWidth: %d\n", int(pg.MasterWidth));
  Printf(u"\tMasterPeriod: %d\n", int(pg.MasterPeriod));
  Printf(u"\tSlaveWidth: %d\n", int(pg.SlaveWidth));
  Printf(u"\tSlaveDelay: %d\n", int(pg.SlaveDelay));
}

void Console::SetPGParams(hNUVGRB card, const char16_t* text) {
  Args a(text);
  uint8_t ch = Channel(a);
  NUVGRB_PulseGenerator pg{};
  // The values go into 16-bit fields, so they have to stay below 65536: 70000 would arrive as
  // 4464. No separator is skipped here, unlike in SetTimeouts, so white space must stand between
  // them: "0 5,1,2" sets the count to 5 and leaves the rest 0.
  pg.PulseCount = uint16_t(a.Next(0));
  pg.PulseGranularity = uint16_t(a.Next(0));
  pg.MasterWidth = uint16_t(a.Next(0));
  pg.MasterPeriod = uint16_t(a.Next(0));
  pg.SlaveWidth = uint16_t(a.Next(0));
  pg.SlaveDelay = uint16_t(a.Next(0));
  Printf(u"SetPGParams ");
  // The whole structure is sent, so a value left out is written as 0 and does not keep its present
  // setting.
  Report(api_.SetPulseGenerator(card, ch, &pg), "NUVGRB_SetCCPulseGeneratorEx", u"OK\n");
}

}  // namespace tvconsole
