// The console's keyboard and screen over redirected standard streams and a
// pseudo terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>
#include <windows.h>

#include <string>

namespace {

// Puts `fd` in place of the standard stream `target` for the life of the object.
class Redirect {
 public:
  Redirect(int target, int fd) : target_(target), saved_(dup(target)) { dup2(fd, target); }
  ~Redirect() {
    dup2(saved_, target_);
    close(saved_);
  }

 private:
  int target_, saved_;
};

struct KeyCase {
  const char* name;
  std::string input;
  bool closeWriter;  // the keyboard input has ended after `input`
  bool hitBefore;    // what _kbhit answers before reading
  std::string keys;  // what _getch then reads, one call per byte
  bool hitAfter;     // _kbhit after those keys
};

class ConsoleKeys : public testing::TestWithParam<KeyCase> {};

TEST_P(ConsoleKeys, PipeInput) {
  const KeyCase& c = GetParam();
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], c.input.data(), c.input.size()), ssize_t(c.input.size()));
  if (c.closeWriter) close(p[1]);
  {
    Redirect in(STDIN_FILENO, p[0]);
    EXPECT_EQ(_kbhit() != 0, c.hitBefore);
    for (char k : c.keys) EXPECT_EQ(_getch(), int(static_cast<unsigned char>(k)));
    EXPECT_EQ(_kbhit() != 0, c.hitAfter);
    if (c.closeWriter) {
      EXPECT_EQ(_getch(), EOF);
    }
  }
  close(p[0]);
  if (!c.closeWriter) close(p[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleKeys,
    testing::Values(KeyCase{"NothingTyped", "", false, false, "", false},
                    KeyCase{"KeysWithoutEnter", "ab", false, true, "ab", false},
                    KeyCase{"EndOfInputReturnsAtOnce", "", true, true, "", true},
                    KeyCase{"KeyThenEnd", "\xe8", true, true, "\xe8", true}),
    [](const testing::TestParamInfo<KeyCase>& i) { return std::string(i.param.name); });

// On a terminal a key counts without Enter and is not echoed; the terminal's
// line mode is back afterwards.
TEST(ConsoleKeys, TerminalSingleKey) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios before{};
  tcgetattr(slave, &before);
  {
    Redirect in(STDIN_FILENO, slave);
    EXPECT_EQ(_kbhit(), 0);
    ASSERT_EQ(write(master, "x", 1), 1);
    bool hit = false;
    for (int i = 0; i < 1000 && !hit; ++i) {
      hit = _kbhit() != 0;
      if (!hit) usleep(1000);
    }
    EXPECT_TRUE(hit);
    EXPECT_EQ(_getch(), 'x');
  }
  termios after{};
  tcgetattr(slave, &after);
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO), before.c_lflag & (ICANON | ECHO));
  close(slave);
  close(master);
}

std::string ReadAll(int fd) {
  std::string s;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
  return s;
}

TEST(ConsoleScreen, WideOutputInCallOrder) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  {
    Redirect out(STDOUT_FILENO, p[1]);
    EXPECT_EQ(wprintf(u"%s %d %hs\n", u"w\u00e9de", 42, "narrow"), 15);
    EXPECT_EQ(_cputws(u"console\n"), 0);
    EXPECT_EQ(wprintf(u"0x%02x\n", 0xE8), 5);
  }
  close(p[1]);
  EXPECT_EQ(ReadAll(p[0]),
            "w\xc3\xa9"
            "de 42 narrow\nconsole\n0xe8\n");
  close(p[0]);
}

TEST(ConsoleHandles, StandardInputReadsWhatArrived) {
  EXPECT_EQ(GetStdHandle(12345), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "line\nrest", 9), 9);
  Redirect in(STDIN_FILENO, p[0]);
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetStdHandle(STD_INPUT_HANDLE), h);
  char buf[64];
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "line\nrest");
  close(p[1]);
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 0u);
  close(p[0]);
}

}  // namespace
