// A pseudo-terminal pair: the master end the device host serves, the slave end a
// serial program opens by its path. Made raw (no echo, no line editing, bytes as
// they are), as a serial line is; a program may change that for itself.
//
// Thread-safety: thread-safe after Open (the master descriptor is only read,
// written and polled; Close is for the owner, after its users have stopped).
#pragma once

#include <string>

namespace tv::kmdf {

class PseudoTerminal {
 public:
  PseudoTerminal() = default;
  ~PseudoTerminal() { Close(); }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  // False with `error` set when no pair could be made.
  bool Open(std::string* error = nullptr);
  void Close();
  // The slave's device path (e.g. /dev/pts/3); empty while closed.
  const std::string& SlavePath() const { return slavePath_; }
  int Master() const { return master_; }
  // True while some program has the slave end open.
  bool SlaveInUse() const;
  // What the slave end has written, without waiting: the byte count, 0 for none
  // (also when no program has it open), -1 on an error.
  long Read(void* buffer, size_t size) const;
  // Gives bytes to the slave end's reader; the count taken, -1 on an error.
  long Write(const void* data, size_t size) const;
  // Waits up to `milliseconds` for bytes from the slave end (or its closing).
  void WaitReadable(int milliseconds) const;

 private:
  int master_ = -1;
  std::string slavePath_;
};

}  // namespace tv::kmdf
