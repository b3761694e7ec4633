// The pseudo-terminal pair the device host serves virtual COM ports through: raw
// bytes both ways, whether and when a program has the slave end open, and the line
// speed a program sets.
#include "pty.h"

// The kernel's terminal records: a program may set any rate (BOTHER).
#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

namespace {

// Reads what is there within a bound that only ends a hang.
std::string ReadAvailable(int fd, size_t want) {
  std::string got;
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    char buffer[64];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, size_t(n));
  }
  return got;
}

std::string MasterRead(const tv::kmdf::PseudoTerminal& pty, size_t want) {
  std::string got;
  for (int turns = 0; got.size() < want && turns < 1000; ++turns) {
    pty.WaitReadable(10);
    char buffer[64];
    const long n = pty.Read(buffer, sizeof buffer);
    if (n < 0) break;
    got.append(buffer, size_t(n));
  }
  return got;
}

TEST(PseudoTerminal, CarriesRawBytesBothWaysWithoutEcho) {
  tv::kmdf::PseudoTerminal pty;
  std::string error;
  ASSERT_TRUE(pty.Open(&error)) << error;
  ASSERT_EQ(pty.SlavePath().rfind("/dev/", 0), 0u) << pty.SlavePath();
  EXPECT_FALSE(pty.SlaveInUse());

  const int slave = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  EXPECT_TRUE(pty.SlaveInUse());
  // Carriage returns, bytes above 127 and a NUL pass unchanged; nothing is echoed.
  const std::string toProgram("ID\r\xe8\0\n", 6);
  ASSERT_EQ(pty.Write(toProgram.data(), toProgram.size()), long(toProgram.size()));
  EXPECT_EQ(ReadAvailable(slave, toProgram.size()), toProgram);
  const std::string toCamera("i\r\xff", 3);
  ASSERT_EQ(write(slave, toCamera.data(), toCamera.size()), ssize_t(toCamera.size()));
  EXPECT_EQ(MasterRead(pty, toCamera.size()), toCamera) << "no echo of the bytes given";

  close(slave);
  EXPECT_FALSE(pty.SlaveInUse());
  char buffer[8];
  EXPECT_EQ(pty.Read(buffer, sizeof buffer), 0) << "no program: nothing, not an error";
  pty.Close();
  EXPECT_TRUE(pty.SlavePath().empty());
}

// What a program that opens, writes and closes at once leaves: its bytes, and a
// wake-up after the fact. Bytes given to the terminal and not yet read can be taken
// back, so that the next program does not read them.
TEST(PseudoTerminal, AQuickProgramIsSeenAndItsBytesKept) {
  tv::kmdf::PseudoTerminal pty;
  ASSERT_TRUE(pty.Open());
  pollfd p{pty.OpenWatch(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "the pair's own set-up is no program";

  int slave = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  ASSERT_EQ(write(slave, "w 11 00AB\r", 10), 10);
  close(slave);
  ASSERT_EQ(poll(&p, 1, 10000), 1) << "the watch wakes its reader";
  EXPECT_FALSE(pty.SlaveInUse());
  EXPECT_TRUE(pty.Readable());
  EXPECT_EQ(MasterRead(pty, 10), "w 11 00AB\r");
  EXPECT_FALSE(pty.Readable());
  pty.DrainWatch();
  EXPECT_EQ(poll(&p, 1, 0), 0);

  slave = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(slave, 0);
  ASSERT_EQ(pty.Write("OK\r\n", 4), 4);
  pty.DropUnread();
  char buffer[8];
  EXPECT_EQ(read(slave, buffer, sizeof buffer), -1) << "nothing left to read";
  EXPECT_TRUE(pty.SlaveInUse());
  close(slave);
}

// The speed a program sets on the slave is read on the master, standard rates and
// others alike, and the master's setting is what a program reads back.
TEST(PseudoTerminal, LineSpeedIsThePrograms) {
  tv::kmdf::PseudoTerminal pty;
  ASSERT_TRUE(pty.Open());
  const int slave = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  for (const uint32_t baud : {115200u, 14400u, 256000u, 2400u}) {
    termios2 t{};
    ASSERT_EQ(ioctl(slave, TCGETS2, &t), 0);
    t.c_cflag = (t.c_cflag & ~tcflag_t(CBAUD | CIBAUD)) | BOTHER;
    t.c_ispeed = t.c_ospeed = baud;
    ASSERT_EQ(ioctl(slave, TCSETS2, &t), 0);
    EXPECT_EQ(pty.Speed(), baud);
  }
  for (const uint32_t baud : {9600u, 128000u}) {
    ASSERT_TRUE(pty.SetSpeed(baud));
    termios2 t{};
    ASSERT_EQ(ioctl(slave, TCGETS2, &t), 0);
    EXPECT_EQ(t.c_ospeed, baud);
    EXPECT_EQ(pty.Speed(), baud);
  }
  close(slave);
}

}  // namespace
