// Another client of the card in a child process: it claims the DMA of the given
// ports, says so, and holds them until the object goes. The child entry
// ("hold_ports") is in port_holder.cpp, which a suite compiles in to use this.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "win32/base.h"

namespace apitest {

class PortHolder {
 public:
  explicit PortHolder(std::vector<std::string> ports);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

 private:
  std::string tag_;
  HANDLE ready_, quit_;
  pid_t pid_;
};

}  // namespace apitest
