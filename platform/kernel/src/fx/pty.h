// A pseudo-terminal pair: the master end the device host serves, the slave end a
// serial program opens by its path. Made raw (no echo, no line editing, bytes as
// they are), as a serial line is; a program may change that for itself.
//
// Thread-safety: thread-safe after Open (the master descriptor and the open watch
// are only read, written and polled; Close is for the owner, after its users have
// stopped).
#pragma once

#include <cstdint>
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
  // Ends the pair: a program that still has the slave end open sees a hang-up.
  void Close();
  // The slave's device path (e.g. /dev/pts/3); empty while closed.
  const std::string& SlavePath() const { return slavePath_; }
  int Master() const { return master_; }
  // True while some program has the slave end open.
  bool SlaveInUse() const;
  // What the slave end has written, without waiting: the byte count, 0 for none
  // (also when no program has it open any more), -1 on an error. Bytes a program
  // wrote just before it closed the slave are still read.
  long Read(void* buffer, size_t size) const;
  // Gives bytes to the slave end's reader; the count taken, -1 on an error.
  long Write(const void* data, size_t size) const;
  // Waits up to `milliseconds` for bytes from the slave end (or its closing).
  void WaitReadable(int milliseconds) const;
  // True when bytes from the slave end wait to be read.
  bool Readable() const;
  // Drops what was given to the slave end and no program has read yet. It opens the
  // slave for that, which the open watch sees as any program's open.
  void DropUnread() const;

  // The line speed in baud a program set on the slave end (0: hang up).
  uint32_t Speed() const;
  // Sets the slave end's line speed, as a program reading it back will see it.
  bool SetSpeed(uint32_t baud) const;

  // A descriptor that becomes readable when a program opens or closes the slave
  // end. It only wakes its reader: who holds the terminal is read from the master.
  int OpenWatch() const { return watch_; }
  // Empties the watch, so that it wakes its reader again at the next open or close.
  void DrainWatch() const;

 private:
  int master_ = -1;
  int watch_ = -1;
  std::string slavePath_;
};

}  // namespace tv::kmdf
