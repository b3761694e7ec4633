// The console's parser, dispatch and commands over a stand-in card.
#include "Console.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "LineReader.h"
#include "tv_test.h"

namespace {

using tvconsole::CardApi;
using tvconsole::Console;
using tvconsole::kNotAvailable;

// Keeps ASCII and turns every other code unit into '?', which is enough to compare the console's
// own messages.
std::string Utf8(std::u16string_view s) {
  std::string r;
  for (char16_t c : s) r.push_back(c < 0x80 ? char(c) : '?');
  return r;
}

// Records each call as text and answers with the status set for its name.
class FakeCard : public CardApi {
 public:
  // Kept in call order, so a test can check the sequence as well as the arguments.
  std::vector<std::string> calls;
  // Keyed by the name passed to Call; a name without an entry succeeds.
  std::map<std::string, NUVGRB_STATUS> status;
  std::string uartIn;          // bytes a read returns
  uint32_t frameSize = 16;     // what a size query reports
  int32_t framesSnapped = -1;  // what a snap reports in *frames (-1: not written)
  int framesToDeliver = 0;     // frames StartGrab hands to the callback at once
  std::vector<uint8_t> written;

  // The call is logged before the status is looked up, so a call that is told to fail still
  // appears in the log.
  NUVGRB_STATUS Call(const std::string& name, const std::string& args = "") {
    calls.push_back(name + "(" + args + ")");
    auto it = status.find(name);
    return it == status.end() ? NUVGRB_OK : it->second;
  }
  static std::string N(uint64_t v) { return std::to_string(v); }

  // The two error sources return different numbers, 3 and 5, so a failure line that swapped them
  // would not match.
  uint32_t DriverLastError() override { return 3; }
  uint32_t SystemLastError() override { return 5; }
  hNUVGRB Init() override { return reinterpret_cast<hNUVGRB>(0x1000); }
  NUVGRB_STATUS Done(hNUVGRB) override { return Call("Done"); }
  NUVGRB_STATUS GetTesterAccess(hNUVGRB) override { return Call("GetTesterAccess"); }
  NUVGRB_STATUS ReleaseTesterAccess(hNUVGRB) override { return Call("ReleaseTesterAccess"); }
  // The value needs 40 bits, so a console that kept or printed just 32 would fail the ReadConf
  // case.
  NUVGRB_STATUS ReadConf(hNUVGRB, uint8_t p, uint64_t o, uint64_t* v) override {
    *v = 0xABCDEF0123ull;
    return Call("ReadConf", N(p) + "," + N(o));
  }
  NUVGRB_STATUS WriteConf(hNUVGRB, uint8_t p, uint64_t o, uint64_t v) override {
    return Call("WriteConf", N(p) + "," + N(o) + "," + N(v));
  }
  NUVGRB_STATUS UartInit(hNUVGRB, uint8_t p) override { return Call("UartInit", N(p)); }
  NUVGRB_STATUS UartDone(hNUVGRB, uint8_t p) override { return Call("UartDone", N(p)); }
  NUVGRB_STATUS UartSetBaudRate(hNUVGRB, uint8_t p, uint32_t r) override {
    return Call("UartSetBaudRate", N(p) + "," + N(r));
  }
  NUVGRB_STATUS UartGetBaudRate(hNUVGRB, uint8_t p, uint32_t* r) override {
    *r = 19200;
    return Call("UartGetBaudRate", N(p));
  }
  NUVGRB_STATUS UartSetTimeouts(hNUVGRB, uint8_t p, COMMTIMEOUTS* t) override {
    // Logs the five timeouts in the order in which the SetTimeouts command takes them, so an
    // argument stored in the wrong field changes the text.
    return Call("UartSetTimeouts",
                N(p) + "," + N(t->ReadIntervalTimeout) + "," + N(t->ReadTotalTimeoutMultiplier) +
                    "," + N(t->ReadTotalTimeoutConstant) + "," + N(t->WriteTotalTimeoutMultiplier) +
                    "," + N(t->WriteTotalTimeoutConstant));
  }
  NUVGRB_STATUS UartGetTimeouts(hNUVGRB, uint8_t p, COMMTIMEOUTS* t) override {
    *t = COMMTIMEOUTS{1, 2, 3, 4, 5};
    return Call("UartGetTimeouts", N(p));
  }
  NUVGRB_STATUS UartRead(hNUVGRB, uint8_t p, uint8_t* buffer, uint32_t* count,
                         uint32_t timeout) override {
    // The count goes in as the room in the buffer and comes out as the bytes delivered. It is
    // logged before being overwritten, so the log shows what the console asked for, such as 256
    // for Read.
    uint32_t n = std::min<uint32_t>(*count, uint32_t(uartIn.size()));
    memcpy(buffer, uartIn.data(), n);
    NUVGRB_STATUS s = Call("UartRead", N(p) + "," + N(*count) + "," + N(timeout));
    *count = n;
    return s;
  }
  NUVGRB_STATUS UartWrite(hNUVGRB, uint8_t p, const uint8_t* bytes, uint32_t* count,
                          uint32_t timeout) override {
    written.assign(bytes, bytes + *count);
    return Call("UartWrite", N(p) + "," + std::string(bytes, bytes + *count) + "," + N(timeout));
  }
  NUVGRB_STATUS CreateSerialPort(hNUVGRB, uint8_t p, uint32_t n) override {
    return Call("CreateSerialPort", N(p) + "," + N(n));
  }
  NUVGRB_STATUS DeleteSerialPort(hNUVGRB, uint8_t p) override {
    return Call("DeleteSerialPort", N(p));
  }
  NUVGRB_STATUS GetDMAAccess(hNUVGRB, uint8_t p) override { return Call("GetDMAAccess", N(p)); }
  NUVGRB_STATUS ReleaseDMAAccess(hNUVGRB, uint8_t p) override {
    return Call("ReleaseDMAAccess", N(p));
  }
  NUVGRB_STATUS LearnFrameSize(hNUVGRB, uint8_t p, uint32_t* w, uint32_t* h) override {
    *w = 1024, *h = 768;
    return Call("LearnFrameSize", N(p));
  }
  NUVGRB_STATUS SetBufferCount(hNUVGRB, uint8_t p, uint32_t c) override {
    return Call("SetBufferCount", N(p) + "," + N(c));
  }
  NUVGRB_STATUS Prepare(hNUVGRB, uint8_t p, NUVGRB_CameraDataEx* c) override {
    // Logs a chosen part of the camera record; the tap count stands for the configuration, because
    // GetPredefinedTapConfig below stores the requested number there.
    return Call("Prepare", N(p) + "," + N(c->Width) + "," + N(c->Height) + "," + N(c->BitDepth) +
                               "," + N(c->Packed) + ",taps" + N(c->TapConfig.Taps.Count));
  }
  NUVGRB_STATUS StartGrab(hNUVGRB, uint8_t p, uint32_t drop, NUVGRB_GrabCallbackEx cb,
                          void* user) override {
    // Frames reach the callback before StartGrab returns, so their lines are printed ahead of
    // "Started". Nothing is delivered when the start is set to fail.
    NUVGRB_STATUS s = Call("StartGrab", N(p) + "," + N(drop));
    for (int i = 0; s == NUVGRB_OK && i < framesToDeliver; ++i) {
      // Frames are numbered from 10 at steps of 1000 in time, and the second is marked bad. Three
      // frames therefore print as "10 0" and "12 2000", with 11 left out.
      NUVGRB_FrameInfo f{uint32_t(10 + i), uint32_t(1000 * i), nullptr, 0, i == 1 ? 1u : 0u};
      cb(user, &f);
    }
    return s;
  }
  NUVGRB_STATUS StopGrab(hNUVGRB, uint8_t p) override { return Call("StopGrab", N(p)); }
  NUVGRB_STATUS SetDMATimeout(hNUVGRB, uint8_t p, int32_t ms) override {
    return Call("SetDMATimeout", N(p) + "," + std::to_string(ms));
  }
  NUVGRB_STATUS Snap(hNUVGRB, uint8_t p, void* buffer, uint32_t size, int32_t* frames,
                     uint32_t* fs) override {
    *fs = frameSize;
    // A null buffer is the size query: the frame size is already stored, yet the status is an
    // error, so the console has to go by the size. The query is logged as SnapSize to keep it
    // apart from the real snap, and a status set for "Snap" does not touch it.
    if (!buffer) {
      Call("SnapSize", N(p));
      return NUVGRB_ERR_INVALID_PARAMETER;
    }
    auto* b = static_cast<uint8_t*>(buffer);
    // Fills each frame with its index plus one. With 4-byte frames and 12 bytes, the frames hold
    // 1s, 2s and 3s, so a file cut at the wrong offset shows mixed bytes. The division needs a
    // non-zero frame size, which holds because the console must stop after a size query that
    // reports 0.
    for (uint32_t i = 0; i < size; ++i) b[i] = uint8_t(i / frameSize + 1);
    // At -1 the caller's own frame count stays untouched, which the console must take as a full
    // snap.
    if (frames && framesSnapped >= 0) *frames = framesSnapped;
    return Call("Snap", N(p) + "," + N(size));
  }
  // No field here holds 1, yet the GetPG case expects "PulseLimited: 1": that field is printed as
  // a yes or no, while the others are printed as numbers.
  NUVGRB_STATUS GetPulseGenerator(hNUVGRB, uint8_t p, NUVGRB_PulseGenerator* pg) override {
    *pg = NUVGRB_PulseGenerator{2, 0, 5, 6, 7, 8, 9, 10};
    return Call("GetPulseGenerator", N(p));
  }
  NUVGRB_STATUS SetPulseGenerator(hNUVGRB, uint8_t p, const NUVGRB_PulseGenerator* pg) override {
    return Call("SetPulseGenerator", N(p) + "," + N(pg->PulseLimited) + "," + N(pg->PulseCount) +
                                         "," + N(pg->PulseGranularity) + "," + N(pg->MasterWidth) +
                                         "," + N(pg->MasterPeriod) + "," + N(pg->SlaveWidth) + "," +
                                         N(pg->SlaveDelay));
  }
  void GetPredefinedTapConfig(uint32_t number, NUVGRB_TapConfig* config) override {
    // Stores the number itself as the tap count, so "taps10" in the log proves that 10 was asked
    // for. Out-of-range numbers leave the configuration as it was.
    if (number >= 1 && number <= 14) config->Taps.Count = uint8_t(number);
  }
};

// Plays both the output and the keyboard, with a clock that moves only in Pause, so a time limit
// of seconds is tested without waiting.
class Screen : public tvconsole::ConsoleOutput, public tvconsole::Keyboard {
 public:
  std::string text;
  int keyAfterPolls = -1;  // GetKey's key becomes available after this many looks
  bool ended = false;      // the keyboard input has ended
  int polls = 0;
  uint64_t clock = 0;

  void Print(std::u16string_view t) override { text += Utf8(t); }
  void PrintBytes(std::string_view bytes) override { text += bytes; }
  // The tag separates text sent to the console window from text sent through Print, so expected
  // strings also check which route was taken.
  void ToConsole(std::u16string_view t) override { text += "[con]" + Utf8(t); }
  bool KeyHit() override {
    ++polls;
    // With keyAfterPolls at 2, two looks find nothing and the third finds the key. Ended input
    // also counts as a hit, and GetKey then returns EOF, which is how the console can tell the two
    // apart.
    return ended || (keyAfterPolls >= 0 && polls > keyAfterPolls);
  }
  int GetKey() override { return ended ? EOF : 'q'; }
  void Pause() override { clock += 10; }
  uint64_t Now() override { return clock; }
};

class ConsoleTest : public testing::Test {
 protected:
  // Calls logged while opening do not disturb the expectations, because Run clears the log first.
  void SetUp() override { console.Open(); }
  // Clears the output and the call log but not the statuses, so a test can set a failure before
  // running the line.
  std::string Run(const std::u16string& line) {
    screen.text.clear();
    card.calls.clear();
    console.RunLine(line);
    return screen.text;
  }
  std::string Calls() const {
    std::string r;
    for (const auto& c : card.calls) r += (r.empty() ? "" : " ") + c;
    return r;
  }

  FakeCard card;
  Screen screen;
  // Declared last because it is built from the card and the screen: it must be constructed after
  // them and destroyed before them. The screen is passed twice, once as output and once as
  // keyboard.
  Console console{card, screen, screen};
};

// ---- table and dispatch ----

TEST(ConsoleTable, WordsHaveDistinctHashesAndStayInTheirBucketTable) {
  std::set<uint32_t> hashes;
  for (const auto& e : Console::Table()) {
    std::u16string lower;
    for (const char16_t* p = e.name; *p; ++p)
      lower.push_back(*p >= u'A' && *p <= u'Z' ? char16_t(*p + 32) : *p);
    // The insert fails when a hash is already present, so two commands with one hash, or a command
    // listed twice, are reported by name.
    EXPECT_TRUE(hashes.insert(Console::Hash(lower)).second) << Utf8(lower);
  }
  // Below 151 x 0.75 the table is never rehashed.
  EXPECT_LT(hashes.size(), 113u);
  // Fixes the hash formula with a small case: 97 x 31 + 98 = 3105.
  EXPECT_EQ(Console::Hash(u"ab"), uint32_t('a') * 31 + 'b');
}

// One input line with the exact text it must print and the exact card calls it must make, joined
// by spaces.
struct LineCase {
  const char* name;
  std::u16string line;
  std::string output;
  std::string calls;
};

class ConsoleLines : public ConsoleTest, public testing::WithParamInterface<LineCase> {};

TEST_P(ConsoleLines, PrintAndCall) {
  const LineCase& c = GetParam();
  EXPECT_EQ(Run(c.line), c.output);
  EXPECT_EQ(Calls(), c.calls);
}

// "re`\x83" has the hash of "read" but is another word.
const std::u16string kCollision = u"re`\u0083 0";

// Numbers may be decimal or hex (0x4B00 is 19200), arguments may be split by commas or spaces, and
// missing ones take a default such as 9600 baud or port 0. uart_send keeps the low byte, so 0x141
// sends 0x41, 'A'. Configuration access is bracketed by taking and releasing tester access. In
// SameHashOtherWord the last two letters of "read" add 97 x 31 + 100 = 3107 and their replacements
// 96 x 31 + 131 = 3107, so a lookup by hash alone would run the wrong command.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, ConsoleLines,
    testing::Values(
        LineCase{"Comment", u"# comment", "[con]# comment\n", ""},
        LineCase{"CommentNoSpace", u"  #comment  \r\n", "[con]#comment\n", ""},
        LineCase{"Blank", u" \t \r\n", "", ""},
        LineCase{"Unknown", u"snapp 0", "[con]Unknown command\n", ""},
        LineCase{"SameHashOtherWord", kCollision, "[con]Unknown command\n", ""},
        LineCase{"CaseFolded", u"INITDMA 1", "InitDMA Ok\n", "GetDMAAccess(1)"},
        LineCase{"BaudDefault", u"SetBaudRate 1", "SetBaudRate Ok\n", "UartSetBaudRate(1,9600)"},
        LineCase{"BaudHex", u"SetBaudRate 0x1 0x4B00", "SetBaudRate Ok\n",
                 "UartSetBaudRate(1,19200)"},
        LineCase{"TimeoutsCommas", u"SetTimeouts 0 10,20,30,40,50", "SetTimeouts Ok\n",
                 "UartSetTimeouts(0,10,20,30,40,50)"},
        LineCase{"TimeoutsSpaces", u"SetTimeouts 1 1 2 3 4 5", "SetTimeouts Ok\n",
                 "UartSetTimeouts(1,1,2,3,4,5)"},
        LineCase{"TimeoutsMissing", u"SetTimeouts", "SetTimeouts Ok\n",
                 "UartSetTimeouts(0,0,0,0,0,0)"},
        LineCase{"GetTimeouts", u"GetTimeouts 1",
                 "Timeouts =  \tRxInterval = 1,\n\tRxMultiplier = 2,\n\tRxConstant=3,\n\t"
                 "TxMultiplier = 4,\n\tTxConstant = 5\n",
                 "UartGetTimeouts(1)"},
        LineCase{"Write", u"Write 0 hello world", "Ok\n", "UartWrite(0,hello world,0)"},
        LineCase{"WriteNothing", u"Write", "Ok\n", ""},
        LineCase{"UartSend", u"uart_send 1 0x141", "uart_send Ok\n", "UartWrite(1,A,0)"},
        LineCase{"AddPortsDefault", u"AddPorts", "AddPorts Ok\n", "CreateSerialPort(0,11)"},
        LineCase{"PrepareDefaults", u"Prepare", "Prepare OK\n", "Prepare(0,640,480,8,0,taps1)"},
        LineCase{"PrepareGiven", u"Prepare 1 1024 768 10 1 10", "Prepare OK\n",
                 "Prepare(1,1024,768,10,1,taps10)"},
        LineCase{"FrameSize", u"FrameSize", "FrameSize Width = 1024; Height = 768\n",
                 "LearnFrameSize(0)"},
        LineCase{"BufCount", u"SetBufCount 1", "SetBufCount OK\n", "SetBufferCount(1,3)"},
        LineCase{"SnapTimeoutWhole", u"Snap_Timeout 0 500", "snap_timeout OK\n",
                 "SetDMATimeout(0,500)"},
        LineCase{"SnapTimeoutNone", u"Snap_Timeout 0 -1", "snap_timeout OK\n",
                 "SetDMATimeout(0,-1)"},
        LineCase{"ReadConf", u"ReadConf 1 0x10", "ReadConf data=0xABCDEF0123\n",
                 "GetTesterAccess() ReadConf(1,16) ReleaseTesterAccess()"},
        LineCase{"WriteConfAlias", u"cfg_s 0 8 9", "WriteConf Ok\n",
                 "GetTesterAccess() WriteConf(0,8,9) ReleaseTesterAccess()"},
        LineCase{"GetPG", u"GetPGParams 1",
                 "GetPGParams \n\tPulseLimited: 1\n\tPulseCount: 5\n\tPulseGranularity: 6\n\t"
                 "MasterWidth: 7\n\tMasterPeriod: 8\n\tSlaveWidth: 9\n\tSlaveDelay: 10\n",
                 "GetPulseGenerator(1)"},
        LineCase{"SetPG", u"SetPGParams 0 1 2 3 4 5 6", "SetPGParams OK\n",
                 "SetPulseGenerator(0,0,1,2,3,4,5,6)"},
        LineCase{"Delay", u"Delay 999", "Delay \n", ""}),
    [](const testing::TestParamInfo<LineCase>& i) { return std::string(i.param.name); });

// The command word is matched without regard to case, while the list prints the names in lower
// case.
TEST_F(ConsoleTest, HelpListsLowerCaseNamesInAnySpelling) {
  for (const char16_t* word : {u"HELP", u"Help", u"help"}) {
    std::string out = Run(word);
    EXPECT_NE(out.find("\thelp\t- Show this help\n\twriteconf\t- Write to configuration space"),
              std::string::npos);
    EXPECT_NE(out.find("\tquit\t- Exit from console\n"), std::string::npos);
  }
}

TEST_F(ConsoleTest, HelpListsExactlyTheTwentyNineCommandsInTableOrder) {
  const std::string expected[] = {
      "help",     "writeconf",   "readconf",    "cfg_s",       "cfg_r",       "inituart",
      "doneuart", "setbaudrate", "getbaudrate", "settimeouts", "gettimeouts", "read",
      "write",    "uart_recv",   "uart_send",   "addports",    "removeports", "initdma",
      "donedma",  "framesize",   "setbufcount", "prepare",     "grab",        "snap_timeout",
      "snap",     "delay",       "getpgparams", "setpgparams", "quit"};
  std::vector<std::string> listed;
  std::istringstream lines(Run(u"help"));
  for (std::string line; std::getline(lines, line);) {
    // Each help line must start with a tab, and the name runs up to the second tab: in "\thelp\t-
    // ..." that tab is at index 5, so 4 characters are taken from index 1. The whole list is
    // compared in order, so a new command must be added to the expected names too.
    ASSERT_EQ(line.rfind('\t', 0), 0u) << line;
    listed.push_back(line.substr(1, line.find('\t', 1) - 1));
  }
  EXPECT_EQ(listed, std::vector<std::string>(std::begin(expected), std::end(expected)));
}

// The return value tells the caller whether to go on reading lines.
TEST_F(ConsoleTest, QuitEndsTheLoop) {
  EXPECT_FALSE(console.RunLine(u"quit"));
  EXPECT_TRUE(console.RunLine(u"help"));
}

// ---- failures ----

struct FailCase {
  const char* name;
  std::u16string line;
  // The name of the card call that is made to fail, as FakeCard::Call knows it, which can differ
  // from the command's name.
  std::string call;
  NUVGRB_STATUS status;
  std::string output;
};

class ConsoleFailures : public ConsoleTest, public testing::WithParamInterface<FailCase> {};

TEST_P(ConsoleFailures, PrintTheFailureLineWithTheThreeErrors) {
  const FailCase& c = GetParam();
  card.status[c.call] = c.status;
  EXPECT_EQ(Run(c.line), c.output);
}

// ErrorCode is the status of the failed call, while ResultCode and GetLastError are the fixed 3
// and 5 from FakeCard. Write, uart_send and Read print "Failed." without the command's name. A
// function the SDK lacks, reported as kNotAvailable, gets a line that names it and leaves the
// three numbers out.
INSTANTIATE_TEST_SUITE_P(
    Status, ConsoleFailures,
    testing::Values(
        FailCase{"InitDMA", u"InitDMA 0", "GetDMAAccess", 13,
                 "InitDMA Failed. ErrorCode = 13, ResultCode = 3, GetLastError = 5\n"},
        FailCase{"InitUart", u"InitUart 1", "UartInit", 255,
                 "InitUart Failed. ErrorCode = 255, ResultCode = 3, GetLastError = 5\n"},
        FailCase{"Write", u"Write 0 x", "UartWrite", 11,
                 "Failed. ErrorCode = 11, ResultCode = 3, GetLastError = 5\n"},
        FailCase{"UartSend", u"uart_send 0 1", "UartWrite", 3,
                 "Failed. ErrorCode = 3, ResultCode = 3, GetLastError = 5\n"},
        FailCase{"Read", u"Read 0", "UartRead", 11,
                 "Failed. ErrorCode = 11, ResultCode = 3, GetLastError = 5\n"},
        FailCase{"Prepare", u"Prepare 0", "Prepare", 254,
                 "Prepare Failed. ErrorCode = 254, ResultCode = 3, GetLastError = 5\n"},
        FailCase{"GrabStart", u"Grab 0", "StartGrab", 6,
                 "Grab Start Failed. ErrorCode = 6, ResultCode = 3, GetLastError = 5\n"},
        FailCase{"TesterAccess", u"ReadConf 0 0", "GetTesterAccess", 13,
                 "ReadConf Get access failed. ErrorCode = 13, ResultCode = 3, GetLastError = 5\n"},
        FailCase{"Missing", u"DoneDMA 1", "ReleaseDMAAccess", kNotAvailable,
                 "DoneDMA Failed. Not available: this SDK has no NUVGRB_ReleaseDMAAccessEx\n"}),
    [](const testing::TestParamInfo<FailCase>& i) { return std::string(i.param.name); });

// ---- serial text ----

TEST_F(ConsoleTest, ReadPrintsAFullBlockAndUartRecvOneByte) {
  // 256 bytes fill the whole block that Read asks for, so there is no room for a terminator and
  // the printing has to go by the count. uart_recv prints its byte as hex.
  card.uartIn = std::string(256, 'z');
  EXPECT_EQ(Run(u"Read 1"), std::string(256, 'z') + "\n\nOk\n\n");
  EXPECT_EQ(Calls(), "UartRead(1,256,0)");
  card.uartIn = "\xe8";
  EXPECT_EQ(Run(u"uart_recv 0"), "0xe8\n\nuart_recv Ok\n\n");
}

// The camera's bytes as it sent them: neither text conversion nor a stop at 0.
TEST_F(ConsoleTest, ReadPrintsBytesThatAreNotText) {
  // The length of 8 has to be given because the text holds a NUL at index 4, where a plain literal
  // would end.
  card.uartIn = std::string("ID\xe8\xff\0z\r\n", 8);
  EXPECT_EQ(Run(u"Read 0"), std::string("ID\xe8\xff\0z\r\n", 8) + "\n\nOk\n\n");
}

// ---- frames ----

class ConsoleFiles : public ConsoleTest {
 protected:
  // The snap command writes its files to the current directory, so each test moves into a fresh
  // folder. That directory belongs to the whole process, hence the saved copy and its return in
  // TearDown.
  void SetUp() override {
    ConsoleTest::SetUp();
    char16_t old[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, reinterpret_cast<LPWSTR>(old));
    saved_ = old;
    std::string dir = tv::test::MakeTempDir("console");
    std::u16string wdir(dir.begin(), dir.end());
    ASSERT_TRUE(SetCurrentDirectoryW(reinterpret_cast<LPCWSTR>(wdir.c_str())));
  }
  void TearDown() override { SetCurrentDirectoryW(reinterpret_cast<LPCWSTR>(saved_.c_str())); }
  static std::string FileText(const char* name) {
    HANDLE f = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return "<none>";
    char buf[256];
    DWORD n = 0;
    ReadFile(f, buf, sizeof buf, &n, nullptr);
    CloseHandle(f);
    return std::string(buf, n);
  }
  std::u16string saved_;
};

TEST_F(ConsoleFiles, SnapWritesOneFilePerFrame) {
  card.frameSize = 4;
  EXPECT_EQ(Run(u"Snap 0 3"), "Snap OK\n");
  // The size query comes first, and its answer sets the buffer for the real snap: 3 frames x 4
  // bytes = 12.
  EXPECT_EQ(Calls(), "SnapSize(0) Snap(0,12)");
  EXPECT_EQ(FileText("0.raw"), std::string(4, '\1'));
  EXPECT_EQ(FileText("1.raw"), std::string(4, '\2'));
  EXPECT_EQ(FileText("2.raw"), std::string(4, '\3'));
  EXPECT_EQ(FileText("3.raw"), "<none>");
}

// Files that cannot be made or written whole are named with the reason, after the
// snap's own line; the others are written. A folder where 1.raw should be stops
// root too.
TEST_F(ConsoleFiles, SnapNamesEachFileItCannotMake) {
  card.frameSize = 4;
  // A folder of that name makes creating the file fail even for root, whom file permissions would
  // not stop.
  ASSERT_EQ(mkdir("1.raw", 0700), 0);
  EXPECT_EQ(Run(u"Snap 0 3"), "Snap OK\n1.raw not written: access denied (GetLastError = 5)\n");
  EXPECT_EQ(FileText("0.raw"), std::string(4, '\1'));
  EXPECT_EQ(FileText("2.raw"), std::string(4, '\3'));
}

// On a full disk (a tmpfs of two pages) the third frame's file does not fit: it is
// named, and no part of it is left.
TEST_F(ConsoleFiles, SnapNamesTheFileAFullDiskCutsShort) {
  char16_t here[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, reinterpret_cast<LPWSTR>(here));
  const std::string dir(here, here + std::char_traits<char16_t>::length(here));
  // Mounting needs privileges that an ordinary test run may lack, so the test is skipped there and
  // not failed.
  if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8k") != 0)
    GTEST_SKIP() << "no small disk can be mounted here: " << std::strerror(errno);
  // The destructor unmounts on every way out, including an early return from a failed assertion.
  // MNT_DETACH lets this work while the process still stands in the folder.
  struct Unmount {
    std::string dir;
    ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
  } unmount{dir};
  // The mount hides the folder the process stands in: step into the new disk.
  ASSERT_TRUE(SetCurrentDirectoryW(reinterpret_cast<LPCWSTR>(here)));
  // Frames of 4096 bytes fill one page each, so two fit in the 8 KB disk and the third finds no
  // room.
  card.frameSize = 4096;
  EXPECT_EQ(Run(u"Snap 0 3"),
            "Snap OK\n2.raw not written: the disk is full (GetLastError = 112)\n");
  EXPECT_EQ(FileText("1.raw"), std::string(256, '\2'));  // its first 256 bytes
  EXPECT_EQ(FileText("2.raw"), "<none>");
}

struct SnapCase {
  const char* name;
  std::u16string line;
  uint32_t frameSize;
  NUVGRB_STATUS snapStatus;
  // -1 leaves the console's own count alone; another value is reported as the number of frames
  // that really arrived.
  int32_t framesSnapped;
  std::string output;
  std::string calls;
  int files;  // 0.raw ... written
};

class ConsoleSnaps : public ConsoleFiles, public testing::WithParamInterface<SnapCase> {};

TEST_P(ConsoleSnaps, CheckedBeforeAllocatingAndNoFileAfterAFailure) {
  const SnapCase& c = GetParam();
  card.frameSize = c.frameSize;
  card.status["Snap"] = c.snapStatus;
  card.framesSnapped = c.framesSnapped;
  EXPECT_EQ(Run(c.line), c.output);
  EXPECT_EQ(Calls(), c.calls);
  // The files must form an unbroken run from 0.raw: the first c.files of the three exist and the
  // rest do not.
  for (int i = 0; i < 3; ++i) {
    std::string name = std::to_string(i) + ".raw";
    EXPECT_EQ(FileText(name.c_str()) != "<none>", i < c.files) << name;
  }
}

// A bad count is refused before the card is called, so those rows expect an empty log. In
// TooLarge, 127 x 0x7FFFFFFF is 272730423169 bytes; in 32 bits it would wrap to 2147483521 and
// pass for a usable size, so the check must come before the allocation and the snap. In
// TimedOutShort the snap succeeds with 1 frame of 3, and just that frame is saved.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleSnaps,
    testing::Values(SnapCase{"ZeroCount", u"Snap 0 0", 4, 0, -1, "Snap No memory\n", "", 0},
                    SnapCase{"CountAbove127", u"Snap 0 200", 4, 0, -1,
                             "Snap Failed. Frame count 200 out of range (1 to 127)\n", "", 0},
                    SnapCase{"NegativeCount", u"Snap 0 -1", 4, 0, -1,
                             "Snap Failed. Frame count -1 out of range (1 to 127)\n", "", 0},
                    SnapCase{"NoFrameSize", u"Snap 0 2", 0, 0, -1,
                             "Snap Failed. ErrorCode = 5, ResultCode = 3, GetLastError = 5\n",
                             "SnapSize(0)", 0},
                    SnapCase{"TooLarge", u"Snap 0 127", 0x7FFFFFFF, 0, -1, "Snap No memory\n",
                             "SnapSize(0)", 0},
                    SnapCase{"SnapFails", u"Snap 1 2", 4, 9, -1,
                             "Snap Failed. ErrorCode = 9, ResultCode = 3, GetLastError = 5\n",
                             "SnapSize(1) Snap(1,8)", 0},
                    SnapCase{"TimedOutShort", u"Snap 0 3", 4, 0, 1, "Snap Timeout: 1 of 3 frames\n",
                             "SnapSize(0) Snap(0,12)", 1}),
    [](const testing::TestParamInfo<SnapCase>& i) { return std::string(i.param.name); });

// ---- grab ----

struct GrabCase {
  const char* name;
  std::u16string line;
  int frames;         // delivered at the start, the second one bad
  int keyAfterPolls;  // -1: no key
  bool keyboardEnded;
  uint64_t elapsedMs;  // the clock when the grab stopped
  std::string frameLines;
};

class ConsoleGrabs : public ConsoleTest, public testing::WithParamInterface<GrabCase> {};

// Whatever ends the grab, the last card call must be StopGrab. The clock shows when it ended,
// which separates a stop by key from a stop by limit.
TEST_P(ConsoleGrabs, StopsAtAKeyALimitOrTheEndOfTheKeyboard) {
  const GrabCase& c = GetParam();
  card.framesToDeliver = c.frames;
  screen.keyAfterPolls = c.keyAfterPolls;
  screen.ended = c.keyboardEnded;
  EXPECT_EQ(Run(c.line), "Grab " + c.frameLines + "Started\nPress any key to stop...\n\nStopped\n");
  EXPECT_EQ(card.calls.back(), "StopGrab(0)");
  EXPECT_EQ(screen.clock, c.elapsedMs);
}

// Each pause adds 10 ms: a key found on the third look stops at 20 ms, one found on the sixth at
// 50 ms. Ended input stops a grab that has no limit at once, but with a 2000 ms limit the grab
// runs its full time. For FrameLimit, a time of 0 means no time limit and the two good frames of
// three reach the limit of 2 before any pause.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleGrabs,
    testing::Values(GrabCase{"Key", u"Grab 0", 3, 2, false, 20, "10 0\n12 2000\n"},
                    GrabCase{"KeyboardEndedNoLimit", u"Grab 0", 0, -1, true, 0, ""},
                    GrabCase{"TimeLimit", u"Grab 0 1 2000", 0, -1, true, 2000, ""},
                    GrabCase{"FrameLimit", u"Grab 0 1 0 2", 3, -1, false, 0, "10 0\n12 2000\n"},
                    GrabCase{"KeyBeforeTimeLimit", u"Grab 0 1 2000", 0, 5, false, 50, ""}),
    [](const testing::TestParamInfo<GrabCase>& i) { return std::string(i.param.name); });

// ---- input lines ----

TEST_F(ConsoleTest, OverLongLineIsRefusedWhole) {
  // The eight characters before the x's push the line past the limit. The empty call log shows
  // that no shortened text was sent to the port.
  std::u16string line = u"Write 0 " + std::u16string(tvconsole::kMaxLine, u'x');
  EXPECT_EQ(Run(line), "Line too long (more than 4095 characters), not run\n");
  EXPECT_EQ(Calls(), "");
}

TEST(ConsoleInput, ScriptLinesAndTooLongLines) {
  std::string dir = tv::test::MakeTempDir("script");
  std::string path = dir + "/s.tvs";
  // One script covers the awkward endings: a CRLF line, a line of 5000 characters that passes the
  // limit, and a last line without a newline.
  std::string text = "InitDMA 0\r\n" + std::string(5000, 'a') + "\nquit\nlast";
  HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD n = 0;
  WriteFile(f, text.data(), DWORD(text.size()), &n, nullptr);
  CloseHandle(f);

  using R = tvconsole::LineReader::Result;
  tvconsole::LineReader reader(tvconsole::OpenScript(path.c_str()), true, tvconsole::kMaxLine);
  std::u16string line;
  EXPECT_EQ(reader.Next(&line), R::kLine);
  // The reader removes just the newline and leaves the carriage return; the console ignores it
  // later, as the Blank case above shows.
  EXPECT_EQ(line, u"InitDMA 0\r");
  // An over-long line is reported once and its remainder dropped, so the next call gives "quit"
  // and not a leftover piece of the a's that could run as a command.
  EXPECT_EQ(reader.Next(&line), R::kTooLong);
  EXPECT_EQ(reader.Next(&line), R::kLine);
  EXPECT_EQ(line, u"quit");
  EXPECT_EQ(reader.Next(&line), R::kLine);
  // Text after the last newline still counts as a line, and the end is reported on the call after
  // it.
  EXPECT_EQ(line, u"last");
  EXPECT_EQ(reader.Next(&line), R::kEnd);
  // A script that cannot be opened gives INVALID_HANDLE_VALUE, not null, so callers must test for
  // that value.
  EXPECT_EQ(tvconsole::OpenScript((dir + "/missing").c_str()), INVALID_HANDLE_VALUE);
}

}  // namespace
