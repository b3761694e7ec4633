#include "pty.h"

// The kernel's own terminal records: a slave's speed may be any rate (BOTHER), which
// the C library's termios cannot express.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tv::kmdf {
namespace {

struct SpeedCode {
  tcflag_t code;
  uint32_t baud;
};
constexpr SpeedCode kSpeeds[] = {{B0, 0},
                                 {B50, 50},
                                 {B75, 75},
                                 {B110, 110},
                                 {B134, 134},
                                 {B150, 150},
                                 {B200, 200},
                                 {B300, 300},
                                 {B600, 600},
                                 {B1200, 1200},
                                 {B1800, 1800},
                                 {B2400, 2400},
                                 {B4800, 4800},
                                 {B9600, 9600},
                                 {B19200, 19200},
                                 {B38400, 38400},
                                 {B57600, 57600},
                                 {B115200, 115200},
                                 {B230400, 230400},
                                 {B460800, 460800},
                                 {B500000, 500000},
                                 {B576000, 576000},
                                 {B921600, 921600},
                                 {B1000000, 1000000},
                                 {B1152000, 1152000},
                                 {B1500000, 1500000},
                                 {B2000000, 2000000},
                                 {B2500000, 2500000},
                                 {B3000000, 3000000},
                                 {B3500000, 3500000},
                                 {B4000000, 4000000}};

bool Settings(int fd, termios2* t) {
  return ioctl(fd, TCGETS2, t) == 0;
}

}  // namespace

bool PseudoTerminal::Open(std::string* error) {
  Close();
  auto fail = [&](const char* what) {
    if (error) *error = std::string(what) + ": " + std::strerror(errno);
    Close();
    return false;
  };
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (master_ < 0) return fail("posix_openpt");
  char name[128] = {};
  if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0)
    return fail("pseudo-terminal slave");
  // The line discipline's settings belong to the pair: made raw through the master,
  // they hold for every later opener of the slave.
  termios2 mode{};
  if (!Settings(master_, &mode)) return fail("terminal settings");
  mode.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  mode.c_oflag &= ~tcflag_t(OPOST);
  mode.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  mode.c_cflag &= ~tcflag_t(CSIZE | PARENB);
  mode.c_cflag |= CS8;
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  if (ioctl(master_, TCSETS2, &mode) != 0) return fail("raw mode");
  // The master reports a hang-up only once a slave descriptor has been closed.
  const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return fail(name);
  close(slave);
  // Watched only from now on: the host itself never opens the slave.
  watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch_ < 0 || inotify_add_watch(watch_, name, IN_OPEN | IN_CLOSE) < 0)
    return fail("watch of the slave");
  slavePath_ = name;
  return true;
}

void PseudoTerminal::Close() {
  if (master_ >= 0) close(master_);
  if (watch_ >= 0) close(watch_);
  master_ = watch_ = -1;
  slavePath_.clear();
}

// The master reports a hang-up while no descriptor of the slave is open.
bool PseudoTerminal::SlaveInUse() const {
  if (master_ < 0) return false;
  pollfd p{master_, POLLIN, 0};
  return poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP);
}

long PseudoTerminal::Read(void* buffer, size_t size) const {
  const ssize_t n = read(master_, buffer, size);
  if (n >= 0) return long(n);
  // No bytes yet, or none left from a slave that closed (EIO): nothing to take now.
  return errno == EAGAIN || errno == EIO || errno == EINTR ? 0 : -1;
}

long PseudoTerminal::Write(const void* data, size_t size) const {
  const ssize_t n = write(master_, data, size);
  if (n >= 0) return long(n);
  return errno == EAGAIN || errno == EINTR ? 0 : -1;
}

void PseudoTerminal::WaitReadable(int milliseconds) const {
  pollfd p{master_, POLLIN, 0};
  poll(&p, 1, milliseconds);
}

// The slave's input is flushed whole (its queue and the bytes still on their way
// into it) only through a slave descriptor: flushing the master's output reaches the
// feed, not the queue, and settings "set after a flush" miss the feed.
void PseudoTerminal::DropUnread() const {
  const int slave = ioctl(master_, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (slave < 0) return;
  ioctl(slave, TCFLSH, TCIFLUSH);
  close(slave);
}

bool PseudoTerminal::Readable() const {
  pollfd p{master_, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

uint32_t PseudoTerminal::Speed() const {
  termios2 t{};
  if (!Settings(master_, &t)) return 0;
  const tcflag_t code = t.c_cflag & CBAUD;
  if (code == BOTHER) return t.c_ospeed;
  for (const SpeedCode& s : kSpeeds)
    if (s.code == code) return s.baud;
  return t.c_ospeed;
}

bool PseudoTerminal::SetSpeed(uint32_t baud) const {
  termios2 t{};
  if (!Settings(master_, &t)) return false;
  tcflag_t code = BOTHER;
  for (const SpeedCode& s : kSpeeds)
    if (s.baud == baud) code = s.code;
  // The input speed follows the output speed (no separate input code).
  t.c_cflag &= ~tcflag_t(CBAUD | CIBAUD);
  t.c_cflag |= code;
  t.c_ispeed = t.c_ospeed = baud;
  return ioctl(master_, TCSETS2, &t) == 0;
}

void PseudoTerminal::DrainWatch() const {
  alignas(inotify_event) char buffer[4096];
  while (read(watch_, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace tv::kmdf
