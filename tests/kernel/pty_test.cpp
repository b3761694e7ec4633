// The pseudo-terminal pair the device host serves virtual COM ports through: raw
// bytes both ways, and whether a program has the slave end open.
#include "pty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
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

}  // namespace
