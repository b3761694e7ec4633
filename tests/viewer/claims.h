// Another client of the card in a child process: it claims a port's UART or the
// tester access through the SDK, as a second program would.
#pragma once

#include <sys/types.h>

#include <string>

#include "win32/base.h"

namespace viewertest {

enum class Claim { kUart, kTester };

// Claims and lets go at once; the SDK's status of the claim.
int ClaimOnce(Claim what, int port = 0);

// Holds the claim for the life of the object (the test fails when it is refused).
class HeldClaim {
 public:
  explicit HeldClaim(Claim what, int port = 0);
  ~HeldClaim();
  HeldClaim(const HeldClaim&) = delete;
  HeldClaim& operator=(const HeldClaim&) = delete;

 private:
  std::string tag_;
  HANDLE ready_, quit_;
  pid_t pid_;
};

}  // namespace viewertest
