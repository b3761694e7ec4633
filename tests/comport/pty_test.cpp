// A virtual COM port as a Linux serial program reaches it: the pseudo-terminal the
// device host serves at <runtime dir>/COMn, over free-running cards whose cameras
// answer the serial command set.
// The kernel's terminal records: a program may set any rate (BOTHER).
#include <asm/termbits.h>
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
#include <memory>
#include <string>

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
// Reads until `want` bytes came, within a bound that only ends a hang.
std::string ReadFor(int fd, size_t want) {
  std::string got;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got.size() < want && std::chrono::steady_clock::now() < limit) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[64];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, size_t(n));
  }
  return got;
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
// command still reaches the camera; the camera's "OK" is nobody's. A program that
// opens next hears only the answer to what is asked later on its terminal (here by
// a third program that only writes).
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
                                          " baud; the line stays at 9600 baud"));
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

}  // namespace
