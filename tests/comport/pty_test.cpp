// A virtual COM port as a Linux serial program reaches it: the pseudo-terminal the
// device host serves at <runtime dir>/COMn, over free-running cards whose cameras
// answer the serial command set.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <chrono>
#include <memory>
#include <string>

#include "ComPortController.h"
#include "cardsim/card.h"
#include "com_ports.h"
#include "devhost/host.h"
#include "tv_test.h"
#include "win32/dirs.h"

namespace {

constexpr char kModel0[] = "TV-SIM";

class ComPortTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(host_.LoadDriver(TV_EX_MODULE, &error)) << error;
    tv::cardsim::CardSettings settings;
    for (auto& camera : settings.port) {
      camera.width = 64;
      camera.height = 16;
    }
    settings.port[0].model = kModel0;
    card_ = std::make_shared<tv::cardsim::Card>(settings);
    ASSERT_GE(host_.AddDevice(card_), 0);
    ASSERT_TRUE(host_.Listen(&error)) << error;
    ASSERT_TRUE(manager_.Start());
  }
  void TearDown() override {
    manager_.Exit();
    host_.Stop();
  }
  static std::string PathOf(const char* name) { return tv::RuntimeDir() + "/" + name; }
  static bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
  }
  // Reads until `want` bytes came, within a bound that only ends a hang.
  static std::string ReadFor(int fd, size_t want) {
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

  tv::devhost::Host host_;
  std::shared_ptr<tv::cardsim::Card> card_;
  CComPortController manager_;
};

// NuvComEX makes COM5: a program opens its path, asks the camera who it is and
// reads the answer; while it has the terminal, the host is the port's COM client.
TEST_F(ComPortTerminal, ProgramTalksToTheCameraThroughThePath) {
  manager_.Select(0, 4);
  manager_.CreateOrDelete(0);
  ASSERT_TRUE(manager_.Created(0));
  const std::string path = PathOf("COM5");
  ASSERT_TRUE(Exists(path));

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

}  // namespace
