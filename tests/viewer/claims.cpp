/*
 * Runs a claim on the card in a child process, whose exit code brings the status back to the test.
 * For a held claim, parent and child build the same two event names from a shared tag. The child
 * sets ready once its claim succeeds, then keeps the card open until quit is set.
 */
#include "claims.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <windows.h>

#include <atomic>

#include "nuvgrb/NUVGRB.h"
#include "nuvgrb/NUVGRB_noexp.h"
#include "tv_test.h"

namespace viewertest {
namespace {

std::u16string EventName(const std::string& tag, const char* what) {
  std::string name = "Local\\viewer-claim-" + tag + "-" + what;
  return std::u16string(name.begin(), name.end());
}

// args: "uart" or "tester", the port, and with a tag the claim is held until the
// tag's quit event. The exit code is the status of the claim.
TV_CHILD_MAIN(claim) {
  hNUVGRB card = NUVGRB_Init();
  if (!card) return 100;
  const bool uart = args[0] == "uart";
  const int status = int(uart ? NUVGRB_UART_InitEx(card, uint8_t(std::stoi(args[1])))
                              : noexp_NUVGRB_GetTesterAccess(card));
  if (args.size() > 2 && status == 0) {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, EventName(args[2], "ready").c_str());
    HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, EventName(args[2], "quit").c_str());
    SetEvent(ready);
    // The limit ends the child, and with it the claim, after 60 seconds even if quit never comes.
    WaitForSingleObject(quit, 60000);
    CloseHandle(ready);
    CloseHandle(quit);
  }
  NUVGRB_Done(card);
  return status;
}

const char* Name(Claim what) {
  return what == Claim::kUart ? "uart" : "tester";
}

}  // namespace

int ClaimOnce(Claim what, int port) {
  return tv::test::WaitChild(tv::test::StartChild("claim", {Name(what), std::to_string(port)}));
}

HeldClaim::HeldClaim(Claim what, int port) {
  static std::atomic<int> count{0};
  // The process id separates concurrent test processes, the counter the claims within one: 4711-0,
  // then 4711-1.
  tag_ = std::to_string(getpid()) + "-" + std::to_string(count++);
  ready_ = CreateEventW(nullptr, TRUE, FALSE, EventName(tag_, "ready").c_str());
  quit_ = CreateEventW(nullptr, TRUE, FALSE, EventName(tag_, "quit").c_str());
  pid_ = tv::test::StartChild("claim", {Name(what), std::to_string(port), tag_});
  EXPECT_EQ(WaitForSingleObject(ready_, 30000), WAIT_OBJECT_0);
}

HeldClaim::~HeldClaim() {
  // Must precede WaitChild, as the child exits only after quit or its timeout.
  SetEvent(quit_);
  EXPECT_EQ(tv::test::WaitChild(pid_), 0);
  CloseHandle(ready_);
  CloseHandle(quit_);
}

}  // namespace viewertest
