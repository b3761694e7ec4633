#include "pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tv::kmdf {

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
  // The line discipline's settings belong to the pair, so making them raw once
  // through a slave descriptor holds for every later opener.
  const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return fail(name);
  termios mode{};
  const bool raw = tcgetattr(slave, &mode) == 0 && (cfmakeraw(&mode), true) &&
                   tcsetattr(slave, TCSANOW, &mode) == 0;
  close(slave);
  if (!raw) return fail("raw mode");
  slavePath_ = name;
  return true;
}

void PseudoTerminal::Close() {
  if (master_ >= 0) close(master_);
  master_ = -1;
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
  // No bytes yet, or no slave open (EIO): nothing to take now.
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

}  // namespace tv::kmdf
