// A virtual COM port as a Linux serial program reaches it: the pseudo-terminal the
// device host serves at <runtime dir>/COMn, over free-running cards whose cameras
// answer the serial command set.
// The kernel's terminal records: a program may set any rate (BOTHER).
#include <asm/termbits.h>
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "ComPortController.h"
#include "cardsim/card.h"
#include "cardsim/registers.h"
#include "com_ports.h"
#include "devhost/host.h"
#include "nuvgrb/NUVGRB_grab.h"
#include "nuvgrb/NUVGRB_uart.h"
#include "tv_test.h"
#include "ui/dialogs.h"
#include "win32/dirs.h"

extern char** environ;

namespace {

namespace cs = tv::cardsim;

constexpr char kModel0[] = "TV-SIM";

std::string PathOf(const std::string& name) {
  return tv::RuntimeDir() + "/" + name;
}
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}
bool InSerialComm(const std::u16string& name) {
  const auto names = tv::test::SerialComm();
  return std::find(names.begin(), names.end(), name) != names.end();
}
// Reads until `want` bytes came (`got` holds those already read), no more, within a
// bound that only ends a hang.
std::string ReadFor(int fd, size_t want, std::string got = {}) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got.size() < want && std::chrono::steady_clock::now() < limit) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[64];
    const ssize_t n = read(fd, buffer, std::min(sizeof buffer, want - got.size()));
    if (n <= 0) break;
    got.append(buffer, size_t(n));
  }
  return got;
}
// Reads until what came ends with `tail`, within a bound that only ends a hang.
std::string ReadUntil(int fd, const std::string& tail) {
  std::string got;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!got.ends_with(tail) && std::chrono::steady_clock::now() < limit)
    got = ReadFor(fd, got.size() + 1, got);
  return got;
}
// Bytes waiting to be read on `fd`.
int Waiting(int fd) {
  int n = -1;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}
// A program's whole exchange with the camera: a command line and its answer.
std::string Ask(const std::string& path, const std::string& command, size_t answer) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return "cannot open " + path;
  std::string got;
  if (write(fd, command.data(), command.size()) == ssize_t(command.size()))
    got = ReadFor(fd, answer);
  close(fd);
  return got;
}
bool SetSpeed(int fd, uint32_t baud) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  t.c_cflag = (t.c_cflag & ~tcflag_t(CBAUD | CIBAUD)) | BOTHER;
  t.c_ispeed = t.c_ospeed = baud;
  return ioctl(fd, TCSETS2, &t) == 0;
}
uint32_t SpeedOf(int fd) {
  termios2 t{};
  return ioctl(fd, TCGETS2, &t) == 0 ? t.c_ospeed : 0;
}

class ComPortTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(host_.LoadDriver(TV_EX_MODULE, &error)) << error;
    cs::CardSettings settings;
    for (auto& camera : settings.port) {
      camera.width = 64;
      camera.height = 16;
    }
    settings.port[0].model = kModel0;
    card_ = std::make_shared<cs::Card>(settings);
    ASSERT_GE(host_.AddDevice(card_), 0);
    ASSERT_TRUE(host_.Listen(&error)) << error;
    ASSERT_TRUE(manager_.Start());
  }
  void TearDown() override {
    manager_.Exit();
    host_.Stop();
  }
  void CreateCom5() {
    manager_.Select(0, 4);
    manager_.CreateOrDelete(0);
    ASSERT_TRUE(manager_.Created(0));
    ASSERT_TRUE(Exists(PathOf("COM5")));
  }
  uint64_t Divisor() { return card_->ReadRegister64(0, cs::REG_UART_BAUD) & 0xFFF; }
  // The camera's bytes since `before` are all with the driver: counted in, and no
  // longer in the card's receive FIFO.
  bool Received(const cs::ChannelCounters& before, size_t bytes) {
    return card_->Counters(0).uartRx >= before.uartRx + bytes &&
           !(card_->ReadRegister64(0, cs::REG_IRQ_STATUS) & cs::UART_RX);
  }

  tv::devhost::Host host_;
  std::shared_ptr<cs::Card> card_;
  // A manager whose card went away cannot delete its port: its message is kept.
  std::vector<tv::ui::MessageBoxCall> boxes_;
  tv::ui::ScopedDialogSinks sinks_{[this](const tv::ui::MessageBoxCall& call) {
    boxes_.push_back(call);
    return IDOK;
  }};
  CComPortController manager_;
};

// NuvComEX makes COM5: a program opens its path, asks the camera who it is and
// reads the answer; while it has the terminal, the host is the port's COM client.
TEST_F(ComPortTerminal, ProgramTalksToTheCameraThroughThePath) {
  CreateCom5();
  const std::string path = PathOf("COM5");
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, "i\r", 2), 2);
  const std::string expected = std::string(kModel0) + "\r\n";
  EXPECT_EQ(ReadFor(fd, expected.size()), expected);
  EXPECT_FALSE(tv::test::ComPortOpens(u"\\\\.\\COM5")) << "the host holds the port";
  close(fd);
  // Without a program on the terminal the port is free for any COM client.
  EXPECT_TRUE(tv::test::WaitFor([] { return tv::test::ComPortOpens(u"\\\\.\\COM5"); }));

  manager_.CreateOrDelete(0);
  ASSERT_FALSE(manager_.Created(0));
  EXPECT_FALSE(Exists(path)) << "gone with the port";
}

// Each port has its own path; deleting one leaves the other.
TEST_F(ComPortTerminal, EachPortHasItsOwnPath) {
  manager_.Select(0, 2);
  manager_.Select(1, 6);
  manager_.CreateOrDelete(0);
  manager_.CreateOrDelete(1);
  EXPECT_TRUE(Exists(PathOf("COM3")));
  EXPECT_TRUE(Exists(PathOf("COM7")));
  manager_.CreateOrDelete(0);
  EXPECT_FALSE(Exists(PathOf("COM3")));
  EXPECT_TRUE(Exists(PathOf("COM7")));
}

// `printf 'w 11 00AB\r' > COM5`: the writer is gone within a millisecond, and its
// command still reaches the camera; the camera's "OK", come while nobody had the
// terminal and the host then let the port go, is nobody's. A program that opens
// next hears only the answer to what is asked later on its terminal (here by a
// third program that only writes).
TEST_F(ComPortTerminal, AWriterThatClosesAtOnceReachesTheCameraAndItsReplyNobody) {
  CreateCom5();
  const std::string path = PathOf("COM5");
  const cs::ChannelCounters before = card_->Counters(0);
  const std::string command = "w 11 00AB\r";
  const int writer = open(path.c_str(), O_WRONLY | O_NOCTTY);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, command.data(), command.size()), ssize_t(command.size()));
  close(writer);

  EXPECT_TRUE(tv::test::WaitFor([&] {
    return card_->Counters(0).uartTx >= before.uartTx + command.size();
  })) << "sent although its writer has gone";
  ASSERT_TRUE(tv::test::WaitFor([&] { return Received(before, 4); })) << "the camera's OK";
  ASSERT_TRUE(tv::test::WaitFor([] { return tv::test::ComPortOpens(u"\\\\.\\COM5"); }));
  const int listener = open(path.c_str(), O_RDONLY | O_NOCTTY);
  ASSERT_GE(listener, 0);
  const int asker = open(path.c_str(), O_WRONLY | O_NOCTTY);
  ASSERT_GE(asker, 0);
  ASSERT_EQ(write(asker, "r 11\r", 5), 5);
  EXPECT_EQ(ReadFor(listener, 6), "00AB\r\n");
  close(asker);
  close(listener);
  EXPECT_EQ(Ask(path, "r 11\r", 6), "00AB\r\n") << "and the next program its own answer";
}

// The speed a program sets on the terminal is the card's: a rate the card runs
// goes to its UART, one of the rates a COM client may only pretend to use is kept
// as that and the UART left alone, and one the card refuses leaves the line as it
// was, which the terminal then shows, and is logged.
struct SpeedCase {
  const char* name;
  uint32_t baud;
  uint64_t divisor;  // the card's UART afterwards
  uint32_t shown;    // what the terminal and a COM client read back
  bool refused;
};

class ComPortSpeed : public ComPortTerminal, public ::testing::WithParamInterface<SpeedCase> {};

TEST_P(ComPortSpeed, ProgramSetsTheLineSpeed) {
  const SpeedCase& c = GetParam();
  CreateCom5();
  const std::string path = PathOf("COM5");
  ASSERT_EQ(Divisor(), 814u) << "9600 baud to begin with";
  ::testing::internal::CaptureStderr();
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SetSpeed(fd, c.baud));
  // The rate takes effect before the program's next bytes go out.
  ASSERT_EQ(write(fd, "r 11\r", 5), 5);
  EXPECT_EQ(ReadFor(fd, 6), "0000\r\n");
  EXPECT_EQ(Divisor(), c.divisor);
  EXPECT_EQ(SpeedOf(fd), c.shown);
  close(fd);
  const std::string log = ::testing::internal::GetCapturedStderr();
  if (c.refused)
    EXPECT_THAT(log, ::testing::HasSubstr("COM5: the card cannot run " + std::to_string(c.baud) +
                                          " baud; its UART stays at 9600 baud"));
  else
    EXPECT_EQ(log.find("cannot run"), std::string::npos) << log;

  uint32_t reported = 0;
  EXPECT_TRUE(tv::test::WaitFor([&] {
    HANDLE port = CreateFileW(u"\\\\.\\COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) return false;
    DCB state{};
    state.DCBlength = sizeof state;
    if (GetCommState(port, &state)) reported = state.BaudRate;
    CloseHandle(port);
    return true;
  }));
  EXPECT_EQ(reported, c.shown);
}

INSTANTIATE_TEST_SUITE_P(Rates, ComPortSpeed,
                         ::testing::Values(SpeedCase{"Card115200", 115200, 68, 115200, false},
                                           SpeedCase{"Card14400", 14400, 543, 14400, false},
                                           SpeedCase{"Pretended110", 110, 814, 110, false},
                                           SpeedCase{"Pretended256000", 256000, 814, 256000, false},
                                           SpeedCase{"Refused4800", 4800, 814, 9600, true},
                                           SpeedCase{"Refused230400", 230400, 814, 9600, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// `stty -F COM5 115200`: a program that only sets the speed and leaves.
TEST_F(ComPortTerminal, SttySetsTheCardsSpeed) {
  CreateCom5();
  ASSERT_EQ(system(("stty -F " + PathOf("COM5") + " 115200").c_str()), 0);
  EXPECT_TRUE(tv::test::WaitFor([&] { return Divisor() == 68u; }));
}

// A rate the card refuses is logged with the rate its UART runs, not with a rate the
// port only pretends to run (2400 here), which is what the terminal then shows.
TEST_F(ComPortTerminal, ARefusedRateNamesTheRateTheUartRuns) {
  CreateCom5();
  ::testing::internal::CaptureStderr();
  const int fd = open(PathOf("COM5").c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  for (const uint32_t baud : {38400u, 2400u, 4800u}) {
    ASSERT_TRUE(SetSpeed(fd, baud));
    ASSERT_EQ(write(fd, "r 11\r", 5), 5);
    ASSERT_EQ(ReadFor(fd, 6), "0000\r\n") << baud;
  }
  EXPECT_EQ(SpeedOf(fd), 2400u);
  close(fd);
  EXPECT_THAT(
      ::testing::internal::GetCapturedStderr(),
      ::testing::HasSubstr("COM5: the card cannot run 4800 baud; its UART stays at 38400 baud"));
}

// `printf 'w 11 00AB\r' > COM5` and, a moment later, a program that asks: the
// asker gets its own answer whatever the gap. The writer's "OK" may still be on
// its way when the asker opens, as on a physical line: then what of it came while
// the asker or the writer had the terminal comes first.
class ComPortQuickWriter : public ComPortTerminal, public ::testing::WithParamInterface<int> {};

TEST_P(ComPortQuickWriter, TheNextAskerGetsItsOwnAnswer) {
  CreateCom5();
  const std::string path = PathOf("COM5");
  for (int round = 0; round < 4; ++round) {
    const std::string value = "00A" + std::to_string(round);
    const std::string command = "w 11 " + value + "\r";
    const int writer = open(path.c_str(), O_WRONLY | O_NOCTTY);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, command.data(), command.size()), ssize_t(command.size()));
    close(writer);
    std::this_thread::sleep_for(std::chrono::milliseconds(GetParam()));
    const int asker = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(asker, 0);
    ASSERT_EQ(write(asker, "r 11\r", 5), 5);
    const std::string own = value + "\r\n";
    const std::string answer = ReadUntil(asker, own);
    close(asker);
    ASSERT_TRUE(answer.ends_with(own)) << "round " << round << ": " << answer;
    // Before it, bytes of the writer's answer in their order, or none.
    const std::string_view ok = "OK\r\n";
    size_t at = 0;
    for (const char c : answer.substr(0, answer.size() - own.size()))
      at = at < ok.size() && ok.find(c, at) != ok.npos ? ok.find(c, at) + 1 : ok.npos;
    EXPECT_NE(at, ok.npos) << "round " << round << ": " << answer;
  }
}

INSTANTIATE_TEST_SUITE_P(Gaps, ComPortQuickWriter, ::testing::Values(0, 5, 10, 20, 40),
                         [](const auto& info) { return std::to_string(info.param) + "ms"; });

// A program that reads part of an answer and leaves: the rest is nobody's once the
// host has seen the terminal free (the port is then free for any COM client), and
// the next program reads only the answer to its own question.
TEST_F(ComPortTerminal, UnreadBytesAreDroppedAtTheLastClose) {
  CreateCom5();
  const std::string path = PathOf("COM5");
  for (int round = 0; round < 3; ++round) {
    const int first = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(first, 0);
    ASSERT_EQ(write(first, "i\r", 2), 2);
    ASSERT_EQ(ReadFor(first, 5), "TV-SI");
    ASSERT_TRUE(tv::test::WaitFor([&] { return Waiting(first) == 3; })) << "the rest waits";
    close(first);
    ASSERT_TRUE(tv::test::WaitFor([] { return tv::test::ComPortOpens(u"\\\\.\\COM5"); }));
    EXPECT_EQ(Ask(path, "r 11\r", 6), "0000\r\n") << "round " << round;
  }
}

// A program waits for a long answer while another opens the terminal and leaves
// (`stty -F` reads its settings; a bare open and close): the waiter gets it whole.
struct OpenerCase {
  const char* name;
  bool stty;
};

class ComPortSecondOpener : public ComPortTerminal,
                            public ::testing::WithParamInterface<OpenerCase> {};

TEST_P(ComPortSecondOpener, TheWaiterGetsItsWholeAnswer) {
  CreateCom5();
  const std::string path = PathOf("COM5");
  std::string command, answer;
  for (int i = 0; i < 13; ++i) {
    command += "i\r";
    answer += std::string(kModel0) + "\r\n";
  }
  for (int round = 0; round < 3; ++round) {
    const int waiter = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(waiter, 0);
    ASSERT_EQ(write(waiter, command.data(), command.size()), ssize_t(command.size()));
    const std::string got = ReadFor(waiter, 1);
    ASSERT_EQ(got, "T") << "the answer has begun";
    if (GetParam().stty) {
      ASSERT_EQ(system(("stty -F " + path + " >/dev/null").c_str()), 0);
    } else {
      const int other = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      ASSERT_GE(other, 0);
      close(other);
    }
    EXPECT_EQ(ReadFor(waiter, answer.size(), got), answer) << "round " << round;
    close(waiter);
  }
}

INSTANTIATE_TEST_SUITE_P(Openers, ComPortSecondOpener,
                         ::testing::Values(OpenerCase{"SttyReadsTheSettings", true},
                                           OpenerCase{"BareOpenAndClose", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Four programs hold the terminal and take turns asking: each reads the answer to
// its own question, and the others find nothing.
TEST_F(ComPortTerminal, FourProgramsTakeTurns) {
  CreateCom5();
  const std::string path = PathOf("COM5");
  int programs[4];
  for (int& fd : programs) {
    fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
  }
  for (int turn = 0; turn < 24; ++turn) {
    const int fd = programs[turn % 4];
    const std::string value = "0B" + std::to_string(10 + turn);
    const std::string command = "w 11 " + value + "\rr 11\r";
    ASSERT_EQ(write(fd, command.data(), command.size()), ssize_t(command.size()));
    EXPECT_EQ(ReadFor(fd, 4 + value.size() + 2), "OK\r\n" + value + "\r\n") << "turn " << turn;
    for (const int other : programs) EXPECT_EQ(Waiting(other), 0) << "turn " << turn;
  }
  for (const int fd : programs) close(fd);
}

// While a Windows-style client holds the port, a program's writes on the terminal
// wait: the host takes no more than the line carries, so the writer is held back
// (here: its terminal fills and refuses more) instead of the host's memory
// growing. Once the client lets go, the line carries them.
TEST_F(ComPortTerminal, AWriterIsHeldBackByAHeldLine) {
  CreateCom5();
  HANDLE held = CreateFileW(u"\\\\.\\COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const cs::ChannelCounters before = card_->Counters(0);
  const int writer = open(PathOf("COM5").c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  const std::string block(1024, 'x');
  size_t accepted = 0;
  // Room that comes back while the line is held is the host taking bytes it cannot
  // send; half a second of none ends the writing.
  for (pollfd p{writer, POLLOUT, 0}; accepted < (8u << 20) && poll(&p, 1, 500) == 1;) {
    const ssize_t n = write(writer, block.data(), block.size());
    if (n > 0) accepted += size_t(n);
  }
  RecordProperty("accepted", std::to_string(accepted));
  EXPECT_LT(accepted, 256u << 10) << "taken from the terminal while the line was held";
  EXPECT_EQ(card_->Counters(0).uartTx, before.uartTx);
  CloseHandle(held);
  EXPECT_TRUE(tv::test::WaitFor([&] { return card_->Counters(0).uartTx > before.uartTx; }))
      << "the line carries them once free";
  close(writer);
}

// A card pulled with a program on its port: the program sees a hang-up, the path
// and the SERIALCOMM name go with the card, and what the program tries to send
// meanwhile never reaches the camera. The card comes back without a port, and its
// channel makes and deletes one as a new card's does.
TEST_F(ComPortTerminal, ARemovedCardTakesItsPortAlong) {
  CreateCom5();
  const std::string path = PathOf("COM5");
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "i\r", 2), 2);
  ASSERT_EQ(ReadFor(fd, 8), std::string(kModel0) + "\r\n");

  ASSERT_TRUE(host_.Remove(0));
  EXPECT_TRUE(tv::test::WaitFor([&] {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
  })) << "hung up";
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(InSerialComm(u"COM5"));
  [[maybe_unused]] const ssize_t refused = write(fd, "w 11 00CD\r", 10);
  close(fd);

  ASSERT_TRUE(host_.Reinsert(0));
  hNUVGRB card = NUVGRB_Init();
  ASSERT_NE(card, nullptr);
  ASSERT_EQ(NUVGRB_UART_InitEx(card, 0), NUVGRB_OK);
  EXPECT_NE(NUVGRB_UART_DeleteSerialPortEx(card, 0), NUVGRB_OK) << "no port to delete";
  EXPECT_EQ(NUVGRB_DriverLastError(), 41u);
  EXPECT_EQ(NUVGRB_UART_CreateSerialPortEx(card, 0, 5), NUVGRB_OK);
  EXPECT_TRUE(Exists(path));
  EXPECT_TRUE(InSerialComm(u"COM5"));
  EXPECT_EQ(Ask(path, "r 11\r", 6), "0000\r\n") << "nothing of the time away went out";
  EXPECT_EQ(NUVGRB_UART_DeleteSerialPortEx(card, 0), NUVGRB_OK);
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(InSerialComm(u"COM5"));
  NUVGRB_Done(card);
}

// Any COM number the driver takes gets its path; a name the host cannot give a
// path (something else stands there) is refused as a failed creation, with the
// reason in the host's log, and leaves nothing behind.
TEST_F(ComPortTerminal, EveryPortMadeHasItsPath) {
  hNUVGRB card = NUVGRB_Init();
  ASSERT_NE(card, nullptr);
  ASSERT_EQ(NUVGRB_UART_InitEx(card, 0), NUVGRB_OK);
  ASSERT_EQ(NUVGRB_UART_CreateSerialPortEx(card, 0, 1000), NUVGRB_OK);
  EXPECT_EQ(Ask(PathOf("COM1000"), "i\r", 8), std::string(kModel0) + "\r\n");
  ASSERT_EQ(NUVGRB_UART_DeleteSerialPortEx(card, 0), NUVGRB_OK);
  EXPECT_FALSE(Exists(PathOf("COM1000")));

  const std::string blocked = PathOf("COM6");
  ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_NE(NUVGRB_UART_CreateSerialPortEx(card, 0, 6), NUVGRB_OK);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(NUVGRB_DriverLastError(), 40u);
  EXPECT_EQ(NUVGRB_SystemLastError(), uint32_t(ERROR_ALREADY_EXISTS));
  EXPECT_THAT(log, ::testing::HasSubstr("COM6: cannot make " + blocked + ": File exists"));
  EXPECT_FALSE(InSerialComm(u"COM6"));
  EXPECT_FALSE(tv::test::ComPortOpens(u"\\\\.\\COM6"));
  struct stat st {};
  EXPECT_TRUE(stat(blocked.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << "left as it was";

  ASSERT_EQ(rmdir(blocked.c_str()), 0);
  EXPECT_EQ(NUVGRB_UART_CreateSerialPortEx(card, 0, 6), NUVGRB_OK) << "the channel is free";
  EXPECT_TRUE(Exists(blocked));
  EXPECT_EQ(NUVGRB_UART_DeleteSerialPortEx(card, 0), NUVGRB_OK);
  NUVGRB_Done(card);
}

// The device host program, on this process's directories; its pid.
pid_t StartHostProgram() {
  setenv("TESSAVIEW_DRIVER_PATH", TV_EX_MODULE, 1);
  char* argv[] = {const_cast<char*>(TV_DEVHOST_PROGRAM), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, TV_DEVHOST_PROGRAM, nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

// Once the host has its card up, a client opens it (a dead host's socket refuses).
bool HostServes() {
  return tv::test::WaitFor([] {
    hNUVGRB card = NUVGRB_Init();
    if (card) NUVGRB_Done(card);
    return card != nullptr;
  });
}

void EndHostProgram(pid_t pid, int signal) {
  kill(pid, signal);
  int status = 0;
  waitpid(pid, &status, 0);
}

// A device host program for the length of a test, ended however the test ends.
struct HostProgram {
  pid_t pid = StartHostProgram();
  ~HostProgram() {
    if (pid > 0) EndHostProgram(pid, SIGTERM);
  }
};

// A device host killed while a program has COM5 open leaves nothing for the next
// host: the path and the SERIALCOMM name are gone once it serves, and NuvComEX
// makes COM5 again.
TEST(ComPortHostRestart, AKilledHostLeavesNoPathNorName) {
  std::vector<tv::ui::MessageBoxCall> boxes;
  tv::ui::ScopedDialogSinks sinks{[&](const tv::ui::MessageBoxCall& call) {
    boxes.push_back(call);
    return IDOK;
  }};
  const std::string path = PathOf("COM5");
  pid_t host = StartHostProgram();
  ASSERT_GT(host, 0);
  {
    CComPortController first;
    ASSERT_TRUE(HostServes());
    ASSERT_TRUE(first.Start());
    first.Select(0, 4);
    first.CreateOrDelete(0);
    ASSERT_TRUE(first.Created(0));
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "i\r", 2), 2);
    EndHostProgram(host, SIGKILL);
    close(fd);
    ASSERT_TRUE(InSerialComm(u"COM5")) << "what a killed host leaves";
  }

  host = StartHostProgram();
  ASSERT_GT(host, 0);
  ASSERT_TRUE(HostServes());
  CComPortController next;
  ASSERT_TRUE(next.Start());
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(InSerialComm(u"COM5"));
  EXPECT_FALSE(next.Created(0));
  next.Select(0, 4);
  next.CreateOrDelete(0);
  EXPECT_TRUE(next.Created(0)) << std::string(next.StateText(0).begin(), next.StateText(0).end());
  EXPECT_TRUE(Exists(path));
  next.Exit();
  EXPECT_FALSE(Exists(path));
  EndHostProgram(host, SIGTERM);
}

// A device host program with COM5 made on its card's port 0 by a client that
// keeps the card open.
class ComPortHostProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(host_.pid, 0);
    ASSERT_TRUE(HostServes());
    card_ = NUVGRB_Init();
    ASSERT_NE(card_, nullptr);
    ASSERT_EQ(NUVGRB_UART_InitEx(card_, 0), NUVGRB_OK);
    ASSERT_EQ(NUVGRB_UART_CreateSerialPortEx(card_, 0, 5), NUVGRB_OK);
    ASSERT_TRUE(InSerialComm(u"COM5"));
  }
  void TearDown() override {
    if (card_) NUVGRB_Done(card_);
  }

  HostProgram host_;
  hNUVGRB card_ = nullptr;
};

// A second device host on the same state directory (its own runtime directory)
// leaves the first host's live names alone: its start-up clears only what hosts
// that have gone left, so the first host's port keeps its SERIALCOMM name and its
// path, and is deleted as usual.
TEST_F(ComPortHostProgram, ASecondHostLeavesTheFirstHostsNames) {
  const std::string path = PathOf("COM5");
  const std::string firstRun = tv::RuntimeDir();
  setenv("TESSAVIEW_RUNTIME_DIR", tv::test::MakeTempDir("run2").c_str(), 1);
  HostProgram second;
  const bool serves = second.pid > 0 && HostServes();
  setenv("TESSAVIEW_RUNTIME_DIR", firstRun.c_str(), 1);
  ASSERT_TRUE(serves);
  EXPECT_TRUE(InSerialComm(u"COM5"));
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(Ask(path, "r 11\r", 6), "0000\r\n");
  EXPECT_EQ(NUVGRB_UART_DeleteSerialPortEx(card_, 0), NUVGRB_OK) << NUVGRB_DriverLastError();
  EXPECT_FALSE(InSerialComm(u"COM5"));
  EXPECT_FALSE(Exists(path));
}

// What a process has cost so far, from /proc: CPU ticks, and wake-ups (the
// voluntary context switches of all its threads).
struct Cost {
  long ticks = 0;
  long wakeups = 0;
};
Cost CostOf(pid_t pid) {
  Cost cost;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  // After the name: state is field 3, utime and stime fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) cost.ticks += std::stol(field);
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(tasks.c_str())) {
    while (dirent* e = readdir(d)) {
      std::ifstream status(tasks + "/" + e->d_name + "/status");
      for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
          cost.wakeups += std::stol(line.substr(24));
    }
    closedir(d);
  }
  return cost;
}

// A program holds COM5 open and says nothing: the device host sleeps, as it does
// with nobody on the port (a 5 ms tick would be 400 wake-ups in these two seconds).
TEST_F(ComPortHostProgram, ASilentHeldPortCostsNothing) {
  const int fd = open(PathOf("COM5").c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "r 11\r", 5), 5);
  ASSERT_EQ(ReadFor(fd, 6), "0000\r\n") << "the host holds the port";
  EXPECT_FALSE(tv::test::ComPortOpens(u"\\\\.\\COM5"));

  const Cost before = CostOf(host_.pid);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const Cost after = CostOf(host_.pid);
  RecordProperty("wakeups", std::to_string(after.wakeups - before.wakeups));
  RecordProperty("ticks", std::to_string(after.ticks - before.ticks));
  EXPECT_LE(after.wakeups - before.wakeups, 10);
  EXPECT_LE(after.ticks - before.ticks, 2);
  close(fd);
  EXPECT_EQ(NUVGRB_UART_DeleteSerialPortEx(card_, 0), NUVGRB_OK);
}

}  // namespace
