// A virtual COM port as a Linux serial program reaches it: the pseudo-terminal the
// device host serves at <runtime dir>/COMn, over free-running cards whose cameras
// answer the serial command set.
// The kernel's terminal records: a program may set any rate (BOTHER).
#include <asm/termbits.h>
#include <dirent.h>
#include <dlfcn.h>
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
#include <atomic>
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
#include "nuvgrb/clserznt.h"
#include "tv_test.h"
#include "tvex/TVEx_ioctl.h"
#include "ui/dialogs.h"
#include "win32/dirs.h"

extern char** environ;

namespace tv::devclient {
std::string HostControl(const std::string& command, bool* ok);
}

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
std::string ReadUntil(int fd, const std::string& tail,
                      std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  std::string got;
  const auto limit = std::chrono::steady_clock::now() + bound;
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
  // The manager's messages, kept for the test to read.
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
// channel makes and deletes one as a new card's does. The manager's handle would
// take its serial line back some time after the card's return (a handle restores
// every claim it had), so the manager is closed while the card is away: the line
// is then free for whoever asks first.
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
  manager_.Exit();  // its port went with the card: the manager only lets the card go
  EXPECT_TRUE(boxes_.empty()) << "nothing was left to delete";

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

// The card handle of a manager, for a test that waits on what the handle restores.
hNUVGRB g_managerCard = nullptr;
hNUVGRB InitManagerCard() {
  return g_managerCard = NUVGRB_Init();
}

// A card pulled and pushed in again under a manager with COM5: the port went with
// the card, and the manager's handle takes the serial line back as it restores its
// claims. "Delete port" finds nothing left to delete: the channel is without a port
// again, with no message, its line is free for the terminal or the serial library,
// and the name can be made anew.
TEST_F(ComPortTerminal, DeletingAPortThatWentWithItsCardGivesItsLineBack) {
  ComPortSdk sdk = LinkedComPortSdk();
  sdk.Init = InitManagerCard;
  CComPortController manager(sdk);
  ASSERT_TRUE(manager.Start());
  manager.Select(0, 4);
  manager.CreateOrDelete(0);
  ASSERT_TRUE(manager.Created(0));
  ASSERT_TRUE(host_.Remove(0));
  ASSERT_TRUE(host_.Reinsert(0));
  // The manager's handle serves the line again: its claim is the driver's once more.
  uint32_t rate = 0;
  ASSERT_TRUE(
      tv::test::WaitFor([&] { return NUVGRB_UART_GetBREx(g_managerCard, 0, &rate) == NUVGRB_OK; }));
  ASSERT_FALSE(Exists(PathOf("COM5")));

  manager.CreateOrDelete(0);
  EXPECT_FALSE(manager.Created(0));
  EXPECT_EQ(manager.ButtonText(0), u"Create port");
  EXPECT_TRUE(manager.ListEnabled(0));
  EXPECT_TRUE(boxes_.empty());
  hNUVGRB other = NUVGRB_Init();
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(NUVGRB_UART_InitEx(other, 0), NUVGRB_OK) << "the line is free";
  NUVGRB_Done(other);
  manager.CreateOrDelete(0);
  EXPECT_TRUE(manager.Created(0));
  EXPECT_TRUE(Exists(PathOf("COM5")));
  manager.Exit();
  EXPECT_FALSE(Exists(PathOf("COM5")));
  EXPECT_TRUE(boxes_.empty());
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
  if (pid <= 0) return;  // a failed start: -1 would signal every process
  kill(pid, signal);
  // The bound ends a hang: a host that does not end is named and killed instead of
  // holding the test until its time-out, silently.
  EXPECT_NE(tv::test::WaitChild(pid, std::chrono::seconds(60)), -1)
      << "device host " << pid << " did not end on signal " << signal;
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
// with nobody on the port. A 5 ms tick would be 400 wake-ups in these two seconds;
// the bound leaves room for the few a loaded machine's scheduler adds to the host's
// own rare ones (seen: 11).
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
  // ThreadSanitizer's own run-time thread wakes ten times a second in every
  // program of that build: its wake-ups are the tool's, not the host's.
  const long toolWakeups = tv::test::kThreadSanitizer ? 25 : 0;
  EXPECT_LE(after.wakeups - before.wakeups, 40 + toolWakeups);
  EXPECT_LE(after.ticks - before.ticks, 2);
  close(fd);
  EXPECT_EQ(NUVGRB_UART_DeleteSerialPortEx(card_, 0), NUVGRB_OK);
}

// ---- One owner per line ----

// The port-0 camera of the device host program: its identity line.
const std::string kIdentity = "TV-SIM mono 640x480\r\n";

// Who may want a camera's line besides a program on its COM port: a program of the
// Camera Link serial standard through the serial library, or an SDK handle that
// claims the port's UART (a terminal, the console).
class LineClient {
 public:
  virtual ~LineClient() = default;
  // 0 when the line became this client's, else the refusal.
  virtual int Claim() = 0;
  virtual void Release() = 0;
  virtual bool Write(const std::string& text) = 0;
  // What came within `milliseconds`, at most `count` bytes.
  virtual std::string Read(size_t count, unsigned milliseconds) = 0;
};

// The serial library as such a program loads it: by path, once per process (it
// lists the cards when it is loaded, so only once a host serves).
class SerialLibraryClient : public LineClient {
 public:
  SerialLibraryClient() {
    static void* lib = dlopen(CLSER_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(lib, nullptr) << dlerror();
    init_ = reinterpret_cast<decltype(init_)>(dlsym(lib, "clSerialInit"));
    close_ = reinterpret_cast<decltype(close_)>(dlsym(lib, "clSerialClose"));
    read_ = reinterpret_cast<decltype(read_)>(dlsym(lib, "clSerialRead"));
    write_ = reinterpret_cast<decltype(write_)>(dlsym(lib, "clSerialWrite"));
  }
  ~SerialLibraryClient() override { Release(); }
  int Claim() override { return init_(0, &ref_); }
  void Release() override {
    if (ref_) close_(ref_);
    ref_ = nullptr;
  }
  bool Write(const std::string& text) override {
    std::string copy = text;
    unsigned count = unsigned(copy.size());
    return write_(ref_, copy.data(), &count, 1000) == CL_ERR_NO_ERR && count == copy.size();
  }
  std::string Read(size_t count, unsigned milliseconds) override {
    std::string got(count, '\0');
    unsigned n = unsigned(count);
    read_(ref_, got.data(), &n, milliseconds);
    got.resize(std::min<size_t>(n, count));
    return got;
  }

 private:
  int (*init_)(unsigned, void**);
  void (*close_)(void*);
  int (*read_)(void*, char*, unsigned*, unsigned);
  int (*write_)(void*, char*, unsigned*, unsigned);
  void* ref_ = nullptr;
};

class SdkClaimClient : public LineClient {
 public:
  SdkClaimClient() : card_(NUVGRB_Init()) { EXPECT_NE(card_, nullptr); }
  ~SdkClaimClient() override {
    if (card_) NUVGRB_Done(card_);
  }
  int Claim() override {
    claimed_ = NUVGRB_UART_InitEx(card_, 0) == NUVGRB_OK;
    return claimed_ ? 0 : int(NUVGRB_DriverLastError());
  }
  void Release() override {
    if (claimed_) NUVGRB_UART_DoneEx(card_, 0);
    claimed_ = false;
  }
  bool Write(const std::string& text) override {
    uint32_t count = uint32_t(text.size());
    return NUVGRB_UART_WriteEx(card_, 0, text.data(), &count, 1000) == NUVGRB_OK &&
           count == text.size();
  }
  std::string Read(size_t count, unsigned milliseconds) override {
    std::string got(count, '\0');
    uint32_t n = uint32_t(count);
    NUVGRB_UART_ReadEx(card_, 0, got.data(), &n, milliseconds);
    got.resize(std::min<size_t>(n, count));
    return got;
  }

 private:
  hNUVGRB card_;
  bool claimed_ = false;
};

struct OwnerCase {
  const char* name;
  bool serialLibrary;
  int refusal;  // what a claim answers while a program has the line
};

// COM5 made by a client that then let the UART go, as the console's `AddPorts`
// leaves it: the line is free for whoever comes first.
class ComPortLineOwner : public ComPortHostProgram,
                         public ::testing::WithParamInterface<OwnerCase> {
 protected:
  void SetUp() override {
    ComPortHostProgram::SetUp();
    ASSERT_EQ(NUVGRB_UART_DoneEx(card_, 0), NUVGRB_OK);
    if (GetParam().serialLibrary)
      other_ = std::make_unique<SerialLibraryClient>();
    else
      other_ = std::make_unique<SdkClaimClient>();
  }
  void TearDown() override {
    other_.reset();
    ComPortHostProgram::TearDown();
  }

  std::unique_ptr<LineClient> other_;
};

// A program on COM5 asks the camera ten times; a claim of the line meanwhile is
// refused, and the program hears its ten answers and nothing else. Once it has
// gone the line is free for the claim.
TEST_P(ComPortLineOwner, AProgramOnThePortKeepsTheLine) {
  const std::string path = PathOf("COM5");
  std::string command, answer;
  for (int i = 0; i < 10; ++i) {
    command += "i\r";
    answer += kIdentity;
  }
  for (int run = 0; run < 10; ++run) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, command.data(), command.size()), ssize_t(command.size()));
    const std::string first = ReadFor(fd, 1);
    ASSERT_EQ(first, "T") << "run " << run << ": the program's answer has begun";
    const int claim = other_->Claim();
    if (claim == 0) {
      other_->Write("r 00\r");
      other_->Release();
    }
    EXPECT_EQ(claim, GetParam().refusal) << "run " << run;
    EXPECT_EQ(ReadFor(fd, answer.size(), first), answer) << "run " << run;
    close(fd);
    EXPECT_TRUE(tv::test::WaitFor([&] { return other_->Claim() == 0; })) << "run " << run;
    other_->Release();
  }
}

// The other way round: the line is claimed and its owner asks the camera while a
// program opens COM5 and asks too. The owner hears only its own answer; the
// program's question waits in the terminal until the owner lets go, and then the
// program hears its own answer.
TEST_P(ComPortLineOwner, AClaimedLineKeepsAProgramWaiting) {
  const std::string path = PathOf("COM5");
  for (int run = 0; run < 10; ++run) {
    // Once the host has seen the last program go.
    ASSERT_TRUE(tv::test::WaitFor([&] { return other_->Claim() == 0; })) << "run " << run;
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "r 00\r", 5), 5);
    ASSERT_TRUE(other_->Write("i\r"));
    EXPECT_EQ(other_->Read(kIdentity.size(), 2000), kIdentity) << "run " << run;
    // A question the program's bytes had put to the camera would be answered well
    // within this.
    EXPECT_EQ(other_->Read(6, 200), "") << "run " << run;
    EXPECT_EQ(Waiting(fd), 0) << "run " << run;
    // A Windows-style client is told the line is busy.
    EXPECT_EQ(CreateFileW(u"\\\\.\\COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_BUSY)) << "run " << run;
    other_->Release();
    EXPECT_EQ(ReadFor(fd, 6), "7E57\r\n") << "run " << run;
    close(fd);
  }
}

INSTANTIATE_TEST_SUITE_P(Claims, ComPortLineOwner,
                         ::testing::Values(OwnerCase{"SerialLibrary", true, CL_ERR_PORT_IN_USE},
                                           OwnerCase{"SdkClaim", false, NuvGrbErr_AccessFlagBusy}),
                         [](const auto& info) { return std::string(info.param.name); });

// A counter of the card of the device host program on `port` (`uart_tx`: the bytes
// it sent the camera so far).
uint64_t CardCounter(int port, const std::string& name) {
  bool ok = false;
  const std::string counters =
      tv::devclient::HostControl("device 0 counters " + std::to_string(port), &ok);
  const size_t at = counters.find(" " + name + "=");
  return ok && at != std::string::npos ? std::stoull(counters.substr(at + name.size() + 2)) : ~0ull;
}
// The camera bytes the card lost on `port` so far: its receive FIFO overran, because
// the host did not take them in time.
uint64_t CardRxLost(int port) {
  return CardCounter(port, "uart_rx_lost");
}

// ---- Waiting for a claimed line, each user in a process of its own ----

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text.empty() ? "-" : text;
}
std::string Unhex(const std::string& text) {
  std::string bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    bytes += char(std::stoi(text.substr(i, 2), nullptr, 16));
  return bytes;
}
long MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count());
}

// The "win" kind of line_user.
int WindowsLineUser(FILE* in, FILE* out) {
  HANDLE port = INVALID_HANDLE_VALUE;
  OVERLAPPED wait{};
  DWORD events = 0;
  bool waiting = false;
  // One overlapped request until it ends: 0, or its error.
  auto io = [&](auto start, DWORD* got) -> DWORD {
    OVERLAPPED o{};
    o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0, error = 0;
    if (!start(&o) && (error = GetLastError()) == ERROR_IO_PENDING)
      error = GetOverlappedResult(port, &o, &n, TRUE) ? 0 : GetLastError();
    else if (!error)
      GetOverlappedResult(port, &o, &n, TRUE);
    CloseHandle(o.hEvent);
    if (got) *got = n;
    return error;
  };
  char line[4096];
  while (fgets(line, sizeof line, in)) {
    std::istringstream words(line);
    std::string command, a, b;
    long ms = 0;
    words >> command;
    std::string answer = "1";
    if (command == "open") {
      port = CreateFileW(u"\\\\.\\COM5\\turn", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
      answer = port != INVALID_HANDLE_VALUE ? "1" : "e" + std::to_string(GetLastError());
    } else if (command == "await") {
      wait.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      waiting = WaitCommEvent(port, &events, &wait) || GetLastError() == ERROR_IO_PENDING;
      answer = waiting ? "1" : "e" + std::to_string(GetLastError());
    } else if (command == "awaited") {
      DWORD n = 0;
      answer = !waiting                                     ? "none"
               : GetOverlappedResult(port, &wait, &n, TRUE) ? std::to_string(events)
                                                            : "e" + std::to_string(GetLastError());
      CloseHandle(wait.hEvent);
      waiting = false;
    } else if (command == "ask") {
      words >> a >> b >> ms;
      const std::string asked = Unhex(a), tail = Unhex(b);
      COMMTIMEOUTS timeouts = {0, 0, 50, 0, 0};
      DWORD error = SetCommTimeouts(port, &timeouts) ? 0 : GetLastError();
      if (!error)
        error = io(
            [&](OVERLAPPED* o) {
              return WriteFile(port, asked.data(), DWORD(asked.size()), nullptr, o);
            },
            nullptr);
      const auto sent = std::chrono::steady_clock::now();
      std::string heard;
      while (!error && MillisecondsSince(sent) < ms &&
             (heard.size() < tail.size() ||
              heard.compare(heard.size() - tail.size(), tail.size(), tail) != 0)) {
        char buffer[256];
        DWORD got = 0;
        error = io([&](OVERLAPPED* o) { return ReadFile(port, buffer, sizeof buffer, nullptr, o); },
                   &got);
        heard.append(buffer, got);
      }
      answer = error ? "e" + std::to_string(error)
                     : std::to_string(MillisecondsSince(sent)) + " " + Hex(heard);
    } else if (command == "calls") {
      COMMTIMEOUTS timeouts = {0, 0, 50, 0, 0};
      const DWORD set = SetCommTimeouts(port, &timeouts) ? 0 : GetLastError();
      const DWORD wrote =
          io([&](OVERLAPPED* o) { return WriteFile(port, "i\r", 2, nullptr, o); }, nullptr);
      char buffer[16];
      const DWORD read =
          io([&](OVERLAPPED* o) { return ReadFile(port, buffer, sizeof buffer, nullptr, o); },
             nullptr);
      answer = std::to_string(set) + " " + std::to_string(wrote) + " " + std::to_string(read);
    } else if (command == "close") {
      CloseHandle(port);
      port = INVALID_HANDLE_VALUE;
    }
    fprintf(out, "%s\n", answer.c_str());
    fflush(out);
  }
  if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
  return 0;
}

// A user of port 0's line in a child process, driven one command line at a time
// through two pipes; each command answers one line. As "sdk" or "clser" it claims
// the line (`claim`: 0 or the refusal; `claim-wait`: until it has it), `write`s,
// `read`s and `release`s it, and `churn`s: claims, makes one exchange, holds the line
// and releases it, at once again, until `stop`, which answers the rounds, the
// refused claims and what any exchange heard that was not its own answer
// (`rounds`: the rounds so far). As "term"
// it is a program on COM5: `open`, `send`, `until` (reads until the answer's end or
// a bound: the milliseconds since the send and what it heard), `ask` (both),
// `listen` (what came within a time) and `close`. As "win" it is a Windows-style
// program in line on `\\.\COM5\turn`: `open`, `await` (sends its WaitCommEvent),
// `awaited` (its events, or e and the error), `ask` (as above, or e and the error),
// `calls` (the errors of a time-out setting, a write and a read: 0 for success) and
// `close`.
TV_CHILD_MAIN(line_user) {
  if (args.size() < 3) return 2;
  FILE* in = fdopen(std::stoi(args[1]), "r");
  FILE* out = fdopen(std::stoi(args[2]), "w");
  if (!in || !out) return 2;
  std::unique_ptr<LineClient> client;
  if (args[0] == "sdk") client = std::make_unique<SdkClaimClient>();
  if (args[0] == "clser") client = std::make_unique<SerialLibraryClient>();
  if (args[0] == "win") return WindowsLineUser(in, out);
  int fd = -1;
  std::thread churner;
  std::atomic<bool> stop{false};
  std::atomic<long> rounds{0};
  long refused = 0;
  std::string strays;
  auto sent = std::chrono::steady_clock::now();
  char line[4096];
  while (fgets(line, sizeof line, in)) {
    std::istringstream words(line);
    std::string command, a, b;
    long n = 0, ms = 0;
    words >> command;
    std::string answer = "1";
    if (command == "claim") {
      answer = std::to_string(client->Claim());
    } else if (command == "claim-wait") {
      const auto start = std::chrono::steady_clock::now();
      while (client->Claim() != 0 && MillisecondsSince(start) < 60000)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } else if (command == "release") {
      client->Release();
    } else if (command == "write") {
      words >> a;
      answer = client->Write(Unhex(a)) ? "1" : "0";
    } else if (command == "read") {
      words >> n >> ms;
      answer = Hex(client->Read(size_t(n), unsigned(ms)));
    } else if (command == "churn") {
      words >> a >> b >> ms;
      churner = std::thread([&, asked = Unhex(a), expected = Unhex(b), hold = ms] {
        while (!stop) {
          while (!stop && client->Claim() != 0) {
            ++refused;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          if (stop) break;
          ++rounds;
          const std::string heard =
              client->Write(asked) ? client->Read(expected.size(), 2000) : "no write";
          if (heard != expected) strays += " " + Hex(heard);
          std::this_thread::sleep_for(std::chrono::milliseconds(hold));
          client->Release();
        }
      });
    } else if (command == "rounds") {
      answer = std::to_string(rounds);
    } else if (command == "stop") {
      stop = true;
      if (churner.joinable()) churner.join();
      answer = std::to_string(rounds.load()) + " " + std::to_string(refused) + strays;
    } else if (command == "open") {
      fd = open(PathOf("COM5").c_str(), O_RDWR | O_NOCTTY);
      answer = fd >= 0 ? "1" : "0";
    } else if (command == "send" || command == "ask") {
      words >> a;
      const std::string asked = Unhex(a);
      sent = std::chrono::steady_clock::now();
      answer = write(fd, asked.data(), asked.size()) == ssize_t(asked.size()) ? "1" : "0";
      if (command == "ask" && answer == "1") command = "until";
    }
    if (command == "until") {
      words >> b >> ms;
      const std::string heard = ReadUntil(fd, Unhex(b), std::chrono::milliseconds(ms));
      answer = std::to_string(MillisecondsSince(sent)) + " " + Hex(heard);
    } else if (command == "listen") {
      words >> ms;
      std::string heard;
      const auto start = std::chrono::steady_clock::now();
      while (MillisecondsSince(start) < ms) {
        pollfd p{fd, POLLIN, 0};
        char buffer[256];
        if (poll(&p, 1, 10) > 0) {
          const ssize_t got = read(fd, buffer, sizeof buffer);
          if (got > 0) heard.append(buffer, size_t(got));
        }
      }
      answer = Hex(heard);
    } else if (command == "close") {
      close(fd);
      fd = -1;
    }
    fprintf(out, "%s\n", answer.c_str());
    fflush(out);
  }
  stop = true;
  if (churner.joinable()) churner.join();
  return 0;
}

// One line user in its own process (see line_user); it ends when the test lets it go.
class LineUser {
 public:
  explicit LineUser(const std::string& kind) {
    int commands[2], answers[2];
    if (pipe(commands) != 0 || pipe(answers) != 0) {
      ADD_FAILURE() << "no pipes";
      return;
    }
    fcntl(commands[1], F_SETFD, FD_CLOEXEC);
    fcntl(answers[0], F_SETFD, FD_CLOEXEC);
    pid_ = tv::test::StartChild("line_user",
                                {kind, std::to_string(commands[0]), std::to_string(answers[1])});
    close(commands[0]);
    close(answers[1]);
    to_ = commands[1];
    from_ = answers[0];
  }
  ~LineUser() {
    if (to_ >= 0) close(to_);
    if (pid_ > 0) {
      EXPECT_EQ(tv::test::WaitChild(pid_), 0);
    }
    if (from_ >= 0) close(from_);
  }
  // The command's answer line; a bound that only ends a hang.
  std::string Do(const std::string& command) {
    const std::string text = command + "\n";
    if (write(to_, text.data(), text.size()) != ssize_t(text.size())) return "gone";
    std::string answer;
    const auto start = std::chrono::steady_clock::now();
    for (char c = 0; c != '\n' && MillisecondsSince(start) < 120000;) {
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      if (read(from_, &c, 1) != 1) return "gone";
      if (c != '\n') answer += c;
    }
    return answer;
  }
  // What an `ask` heard, and in how many milliseconds.
  static std::pair<long, std::string> Heard(const std::string& answer) {
    const size_t space = answer.find(' ');
    if (space == std::string::npos) return {-1, answer};
    return {std::stol(answer.substr(0, space)), Unhex(answer.substr(space + 1))};
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

// COM5 on the device host program's port 0, the line left free as the console's
// `AddPorts` leaves it.
class ComPortWaitingProgram : public ComPortHostProgram {
 protected:
  void SetUp() override {
    ComPortHostProgram::SetUp();
    ASSERT_EQ(NUVGRB_UART_DoneEx(card_, 0), NUVGRB_OK);
  }
};

class ComPortBehindAnOwner : public ComPortWaitingProgram,
                             public ::testing::WithParamInterface<OwnerCase> {};

// The line's owner asks the camera who it is twenty times (about 0.44 s of answers
// at 9600 baud) and lets go as soon as its write returns, while a program on COM5
// has asked for the camera's id and waits: the program hears its own answer and
// nothing of the owner's. Five runs.
TEST_P(ComPortBehindAnOwner, TheWaitingProgramHearsOnlyItsOwnAnswer) {
  LineUser owner(GetParam().serialLibrary ? "clser" : "sdk"), program("term");
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "i\r";
  for (int run = 0; run < 5; ++run) {
    ASSERT_EQ(owner.Do("claim-wait"), "1") << "run " << run;
    ASSERT_EQ(program.Do("open"), "1");
    ASSERT_EQ(program.Do("send " + Hex("r 00\r")), "1");
    EXPECT_EQ(owner.Do("write " + Hex(twenty)), "1") << "run " << run;
    owner.Do("release");
    const auto [ms, heard] = LineUser::Heard(program.Do("until " + Hex("7E57\r\n") + " 20000"));
    EXPECT_EQ(heard, "7E57\r\n") << "run " << run << " (" << ms << " ms)";
    // Nothing more comes: a question of the owner's answered late would be in by now.
    EXPECT_EQ(Unhex(program.Do("listen 300")), "") << "run " << run;
    program.Do("close");
  }
}

// The same with a Windows-style program in line on COM5\turn: the owner asks the
// camera and lets go at once; the program's turn comes (its wait ends with CTS),
// it asks for the camera's id and hears its own answer whole, nothing of the
// owner's. Five runs.
TEST_P(ComPortBehindAnOwner, AWindowsStyleWaiterHearsOnlyItsOwnAnswer) {
  LineUser owner(GetParam().serialLibrary ? "clser" : "sdk"), program("win");
  for (int run = 0; run < 5; ++run) {
    ASSERT_EQ(owner.Do("claim-wait"), "1") << "run " << run;
    ASSERT_EQ(program.Do("open"), "1") << "run " << run;
    ASSERT_EQ(program.Do("await"), "1") << "run " << run;
    EXPECT_EQ(owner.Do("write " + Hex("r 00\r")), "1") << "run " << run;
    owner.Do("release");
    EXPECT_EQ(program.Do("awaited"), std::to_string(EV_CTS)) << "run " << run;
    const auto [ms, heard] =
        LineUser::Heard(program.Do("ask " + Hex("i\r") + " " + Hex(kIdentity) + " 4000"));
    EXPECT_EQ(heard, kIdentity) << "run " << run << " (" << ms << " ms)";
    program.Do("close");
  }
}

INSTANTIATE_TEST_SUITE_P(Owners, ComPortBehindAnOwner,
                         ::testing::Values(OwnerCase{"SerialLibrary", true, CL_ERR_PORT_IN_USE},
                                           OwnerCase{"SdkClaim", false, NuvGrbErr_AccessFlagBusy}),
                         [](const auto& info) { return std::string(info.param.name); });

// A card pulled while an SDK program owns the line and a Windows-style program
// waits in line for it: the wait ends with the error every request of the device
// gets then (55), no turn is handed over, and the program's next calls answer the
// same. Three runs, each on a card pushed in again.
TEST_F(ComPortWaitingProgram, ATurnWaitEndsWhenTheCardGoes) {
  for (int run = 0; run < 3; ++run) {
    LineUser owner("sdk"), program("win");
    ASSERT_EQ(owner.Do("claim-wait"), "1") << "run " << run;
    ASSERT_EQ(program.Do("open"), "1") << "run " << run;
    ASSERT_EQ(program.Do("await"), "1") << "run " << run;
    bool ok = false;
    ASSERT_EQ(tv::devclient::HostControl("remove 0", &ok), "ok\n") << "run " << run;
    EXPECT_EQ(program.Do("awaited"), "e55") << "run " << run;
    EXPECT_EQ(program.Do("calls"), "55 55 55") << "run " << run;
    program.Do("close");
    owner.Do("release");
    ASSERT_EQ(tv::devclient::HostControl("insert 0", &ok), "ok\n") << "run " << run;
    if (run + 1 < 3) {
      NUVGRB_Done(card_);
      ASSERT_TRUE(tv::test::WaitFor([&] { return (card_ = NUVGRB_Init()) != nullptr; }));
      ASSERT_EQ(NUVGRB_UART_InitEx(card_, 0), NUVGRB_OK);
      ASSERT_EQ(NUVGRB_UART_CreateSerialPortEx(card_, 0, 5), NUVGRB_OK) << "run " << run;
      ASSERT_EQ(NUVGRB_UART_DoneEx(card_, 0), NUVGRB_OK);
    }
  }
}

// A claimer that makes one exchange, holds the line 100 ms, lets go and claims
// again at once, over and over, while a program on COM5 asks six times (a register
// write and read, each on a fresh open, each waiting up to 4 s): the program gets
// the line at the claimer's next release. At least five of the six answers come
// within 2 s plus four times the slowest of the same six questions asked with
// nobody else on the line in this run, each answer the program's own; and every
// exchange of the claimer hears its own answer only.
TEST_F(ComPortWaitingProgram, AProgramGetsTheLineAtTheClaimersNextRelease) {
  LineUser program("term"), claimer("sdk");
  bool churning = false;
  auto askSix = [&](int series, std::vector<long>* times, std::vector<std::string>* wrong) {
    for (int k = 0; k < 6; ++k) {
      // Each question once the claimer has the line again.
      const long rounds = churning ? std::stol(claimer.Do("rounds")) : 0;
      if (churning) {
        EXPECT_TRUE(tv::test::WaitFor([&] { return std::stol(claimer.Do("rounds")) > rounds; }));
      }
      char value[8];
      std::snprintf(value, sizeof value, "%X%03X", series, 0x5A0 + k);
      const std::string question = std::string("w 1F ") + value + "\rr 1F\r";
      const std::string answer = std::string("OK\r\n") + value + "\r\n";
      EXPECT_EQ(program.Do("open"), "1");
      const auto [ms, heard] = LineUser::Heard(
          program.Do("ask " + Hex(question) + " " + Hex(std::string(value) + "\r\n") + " 4000"));
      program.Do("close");
      if (heard == answer)
        times->push_back(ms);
      else
        wrong->push_back(std::to_string(ms) + " ms: " + Hex(heard));
    }
  };
  std::vector<long> control, waited;
  std::vector<std::string> controlWrong, wrong;
  askSix(1, &control, &controlWrong);
  ASSERT_THAT(controlWrong, ::testing::IsEmpty()) << "the control";
  const long bound = 2000 + 4 * *std::max_element(control.begin(), control.end());

  ASSERT_EQ(claimer.Do("churn " + Hex("i\r") + " " + Hex(kIdentity) + " 100"), "1");
  churning = true;
  askSix(2, &waited, &wrong);
  const std::string churned = claimer.Do("stop");
  const long within =
      std::count_if(waited.begin(), waited.end(), [&](long ms) { return ms <= bound; });
  EXPECT_GE(within, 5) << "bound " << bound << " ms; answered in "
                       << ::testing::PrintToString(waited) << "; wrong "
                       << ::testing::PrintToString(wrong);
  std::istringstream words(churned);
  long rounds = 0, refused = 0;
  std::string stray;
  words >> rounds >> refused;
  EXPECT_GT(rounds, 1) << churned;
  EXPECT_FALSE(words >> stray) << "the claimer heard " << churned;
}

// A program on COM5 writes a register write and forty identity questions while
// another program holds the line, hears nothing for a second and closes (as
// `socat -t 1` does): once the holder lets go, none of its bytes reach the camera,
// and the next claimer hears only the answers to its own questions. A program that
// writes on a free line and closes at once (`printf ... > COM5`) still reaches the
// camera. Four runs.
TEST_F(ComPortWaitingProgram, BytesOfAProgramThatLeftBeforeItsTurnAreDropped) {
  LineUser holder("sdk"), program("term"), next("sdk");
  std::string question = "w 12 BEEF\r";
  for (int i = 0; i < 40; ++i) question += "i\r";
  const std::string own = "w 19 9000\rr 19\rr 12\r", ownAnswer = "OK\r\n9000\r\n0000\r\n";
  for (int run = 0; run < 4; ++run) {
    ASSERT_EQ(holder.Do("claim-wait"), "1");
    ASSERT_EQ(holder.Do("write " + Hex("w 12 0000\r")), "1");
    ASSERT_EQ(Unhex(holder.Do("read 4 2000")), "OK\r\n");
    const uint64_t sent = CardCounter(0, "uart_tx");
    ASSERT_EQ(program.Do("open"), "1");
    ASSERT_EQ(program.Do("send " + Hex(question)), "1");
    EXPECT_EQ(Unhex(program.Do("listen 1000")), "") << "run " << run;
    program.Do("close");
    holder.Do("release");

    ASSERT_EQ(next.Do("claim-wait"), "1");
    EXPECT_EQ(next.Do("write " + Hex(own)), "1");
    EXPECT_EQ(Unhex(next.Do("read " + std::to_string(ownAnswer.size()) + " 2000")), ownAnswer)
        << "run " << run;
    EXPECT_EQ(Unhex(next.Do("read 64 300")), "") << "run " << run;
    EXPECT_EQ(CardCounter(0, "uart_tx"), sent + own.size()) << "run " << run;
    next.Do("release");

    // On a free line.
    char value[8];
    std::snprintf(value, sizeof value, "%04X", 0xA0 + run);
    const uint64_t before = CardCounter(0, "uart_tx");
    const std::string write = std::string("w 13 ") + value + "\r";
    EXPECT_EQ(std::system(("printf '" + write.substr(0, write.size() - 1) + "\\r' > '" +
                           PathOf("COM5") + "'")
                              .c_str()),
              0);
    // Once the bytes are out (the claim would otherwise come first and take the line).
    EXPECT_TRUE(tv::test::WaitFor([&] {
      return CardCounter(0, "uart_tx") >= before + write.size();
    })) << "run "
        << run;
    ASSERT_EQ(next.Do("claim-wait"), "1");
    EXPECT_EQ(next.Do("write " + Hex("r 13\r")), "1");
    EXPECT_EQ(Unhex(next.Do("read 6 2000")), std::string(value) + "\r\n") << "run " << run;
    EXPECT_EQ(Unhex(next.Do("read 64 300")), "") << "run " << run;
    next.Do("release");
  }
}

// Program A asks the camera who it is four times and leaves; program B opens 4 to
// 14 ms later, while the answer is still on the line, and asks for the camera's id.
// Whatever B hears of A's answer is a whole tail of it: the host may let the port
// go between the two programs, and then B hears the line from its open on, never
// bytes from before a gap with those of the gap lost. Both ports at once, 150
// hand-offs each. A hand-off in which the card itself lost bytes (a host kept from
// running for longer than the card's receive FIFO lasts, 64 bytes) says nothing of
// the hand-off and is made again.
TEST_F(ComPortHostProgram, AHandOffHearsAWholeTail) {
  ASSERT_EQ(NUVGRB_UART_InitEx(card_, 1), NUVGRB_OK);
  ASSERT_EQ(NUVGRB_UART_CreateSerialPortEx(card_, 1, 6), NUVGRB_OK);
  struct Line {
    std::string path, identity;
  };
  const Line lines[] = {{PathOf("COM5"), kIdentity}, {PathOf("COM6"), "TV-SIM colour 640x480\r\n"}};
  auto handOffs = [](int port, const Line& line, std::vector<std::string>* faults) {
    const std::string asked = "i\ri\ri\ri\r", id = "7E57\r\n";
    const std::string answer = line.identity + line.identity + line.identity + line.identity;
    int judged = 0;
    for (int k = 0; judged < 150 && k < 1000; ++k) {
      const uint64_t lost = CardRxLost(port);
      const int a = open(line.path.c_str(), O_WRONLY | O_NOCTTY);
      if (a < 0 || write(a, asked.data(), asked.size()) != ssize_t(asked.size())) {
        faults->push_back("A could not ask");
        return;
      }
      close(a);
      std::this_thread::sleep_for(std::chrono::microseconds(4000 + (k * 677) % 10000));
      const int b = open(line.path.c_str(), O_RDWR | O_NOCTTY);
      if (b < 0 || write(b, "r 00\r", 5) != 5) {
        faults->push_back("B could not ask");
        return;
      }
      const std::string heard = ReadUntil(b, id, std::chrono::seconds(5));
      close(b);
      if (CardRxLost(port) != lost) continue;
      ++judged;
      const std::string tail = heard.substr(0, heard.size() - std::min(heard.size(), id.size()));
      if (!heard.ends_with(id) || !answer.ends_with(tail))
        faults->push_back(line.path + " hand-off " + std::to_string(k) + ": " + heard);
    }
    if (judged < 150) faults->push_back(line.path + ": the card overran all along");
  };
  std::vector<std::string> faults[2];
  std::thread second(handOffs, 1, lines[1], &faults[1]);
  handOffs(0, lines[0], &faults[0]);
  second.join();
  EXPECT_THAT(faults[0], ::testing::IsEmpty());
  EXPECT_THAT(faults[1], ::testing::IsEmpty());
}

// ---- Hosts that share a state directory ----

// A program of the build run with this process's environment but the runtime
// directory `run`; what it printed.
std::string RunIn(const std::string& run, std::vector<std::string> args, pid_t* started = nullptr) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("TESSAVIEW_RUNTIME_DIR=", 0) != 0) env.push_back(*e);
  env.push_back("TESSAVIEW_RUNTIME_DIR=" + run);
  env.push_back(std::string("TESSAVIEW_DRIVER_PATH=") + TV_EX_MODULE);
  env.push_back("TESSAVIEW_DEVHOST=off");  // a client finds the host the test started
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  for (auto& a : args) argv.push_back(a.data());
  envp.push_back(nullptr);
  argv.push_back(nullptr);
  const std::string out = run + "/output";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!started)
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return "cannot start " + args[0];
  if (started) {
    *started = pid;
    return {};
  }
  if (tv::test::WaitChild(pid, std::chrono::seconds(120)) == -1)
    ADD_FAILURE() << args[0] << " on " << run << " did not end";
  std::ifstream file(out);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}
std::string ConsoleIn(const std::string& run, const std::string& script) {
  const std::string file = run + "/script.tvs";
  std::ofstream(file) << script << "quit\n";
  return RunIn(run, {TV_CONSOLE_PROGRAM, "-i", file});
}
// A device host program on runtime directory `run`, serving its card once this
// returns.
pid_t HostIn(const std::string& run) {
  pid_t pid = -1;
  RunIn(run, {TV_DEVHOST_PROGRAM}, &pid);
  EXPECT_TRUE(tv::test::WaitFor([&] {
    return ConsoleIn(run, "InitUart 0\nDoneUart 0\n").find("Ok") != std::string::npos;
  })) << run;
  return pid;
}

struct HostsCase {
  const char* name;
};

// Two device hosts on one state directory, each with its runtime directory: the
// first (this process's) host serves COM5, made by a client that keeps the card
// open, and a second host is started on a second runtime directory.
class ComPortTwoHosts : public ComPortHostProgram {
 protected:
  void SetUp() override {
    ComPortHostProgram::SetUp();
    second_ = tv::test::MakeTempDir("run2");
  }
  void TearDown() override {
    ComPortHostProgram::TearDown();
    if (host2_ > 0) EndHostProgram(host2_, SIGTERM);
  }

  std::string second_;
  pid_t host2_ = -1;
};

// The second host makes and deletes a port of its own, COM7: the first host's COM5
// keeps its device map entry, where the port manager finds it, and is deleted as
// usual. Five runs.
TEST_F(ComPortTwoHosts, EachHostsMapEntriesAreItsOwn) {
  for (int run = 0; run < 5; ++run) {
    host2_ = HostIn(second_);
    const std::string made = ConsoleIn(second_, "InitUart 0\nAddPorts 0 7\n");
    EXPECT_THAT(made, ::testing::HasSubstr("AddPorts Ok")) << "run " << run;
    EXPECT_TRUE(InSerialComm(u"COM5")) << "run " << run;
    EXPECT_FALSE(InSerialComm(u"COM7")) << "run " << run << ": the second host's";
    EXPECT_EQ(LinkedComPortSdk().ExistingPort(0), 5u) << "run " << run;
    const std::string removed = ConsoleIn(second_, "InitUart 0\nRemovePorts 0\n");
    EXPECT_THAT(removed, ::testing::HasSubstr("RemovePorts Ok")) << "run " << run;
    EXPECT_TRUE(InSerialComm(u"COM5")) << "run " << run;
    EndHostProgram(host2_, SIGTERM);
    host2_ = -1;
  }
  EXPECT_EQ(NUVGRB_UART_DeleteSerialPortEx(card_, 0), NUVGRB_OK) << NUVGRB_DriverLastError();
  EXPECT_FALSE(InSerialComm(u"COM5"));
}

// How often `part` occurs in `text`.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A host is killed while a host on another runtime directory of the same state
// directory serves the same name, COM5. The next host on the killed host's runtime
// directory clears what the killed host left by its record: COM5 is gone before it
// makes anything, it makes COM5 anew, and each name leads to its own camera, also
// when a new terminal takes the killed host's terminal number. Five runs.
TEST(ComPortKilledHost, ItsNamesGoWhateverAnotherHostServes) {
  const std::string first = tv::RuntimeDir(), second = tv::test::MakeTempDir("run2");
  const pid_t other = HostIn(second);
  EXPECT_THAT(ConsoleIn(second, "InitUart 0\nAddPorts 0 5\n"), ::testing::HasSubstr("AddPorts Ok"));
  for (int run = 0; run < 5; ++run) {
    const pid_t killed = HostIn(first);
    ASSERT_THAT(ConsoleIn(first, "InitUart 0\nAddPorts 0 5\n"),
                ::testing::HasSubstr("AddPorts Ok"));
    EndHostProgram(killed, SIGKILL);
    const pid_t next = HostIn(first);
    EXPECT_FALSE(Exists(first + "/COM5")) << "run " << run;
    const std::string made =
        ConsoleIn(first, "InitUart 1\nAddPorts 1 8\nInitUart 0\nAddPorts 0 5\n");
    EXPECT_EQ(Count(made, "AddPorts Ok"), 2u) << "run " << run << ": " << made;
    EXPECT_EQ(Ask(first + "/COM5", "i\r", kIdentity.size()), kIdentity) << "run " << run;
    const std::string colour = "TV-SIM colour 640x480\r\n";
    EXPECT_EQ(Ask(first + "/COM8", "i\r", colour.size()), colour) << "run " << run;
    EndHostProgram(next, SIGTERM);
  }
  EXPECT_TRUE(Exists(second + "/COM5")) << "the other host's";
  EndHostProgram(other, SIGTERM);
}

}  // namespace
