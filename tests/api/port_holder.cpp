/*
 * Two named events tie parent and child together: the constructor starts the child and waits for
 * "ready", the destructor sets "quit" and expects exit code 0. Both sides build the event names
 * from the parent's process id, passed as the first argument.
 */
#include "port_holder.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <windows.h>

#include "nuvgrb/NUVGRB.h"
#include "tv_test.h"

namespace apitest {
namespace {

std::u16string EventName(const char* what, const std::string& tag) {
  std::string name = "Local\\port-holder-" + tag + "-" + what;
  return std::u16string(name.begin(), name.end());
}

// args: tag, then the ports.
TV_CHILD_MAIN(hold_ports) {
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, EventName("ready", args[0]).c_str());
  HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, EventName("quit", args[0]).c_str());
  hNUVGRB card = NUVGRB_Init();
  if (!card) return 2;
  for (size_t i = 1; i < args.size(); ++i)
    if (NUVGRB_GetDMAAccessEx(card, uint8_t(std::stoi(args[i]))) != 0) return 3;
  SetEvent(ready);
  // The wait is bounded, so the child gives up the card after 60 seconds even if "quit" is never
  // set.
  WaitForSingleObject(quit, 60000);
  NUVGRB_Done(card);
  CloseHandle(ready);
  CloseHandle(quit);
  return 0;
}

}  // namespace

PortHolder::PortHolder(std::vector<std::string> ports) {
  tag_ = std::to_string(getpid());
  ready_ = CreateEventW(nullptr, TRUE, FALSE, EventName("ready", tag_).c_str());
  quit_ = CreateEventW(nullptr, TRUE, FALSE, EventName("quit", tag_).c_str());
  ports.insert(ports.begin(), tag_);
  pid_ = tv::test::StartChild("hold_ports", ports);
  // A child that returns 2 or 3 never sets "ready", so its failure shows here only after 30
  // seconds.
  EXPECT_EQ(WaitForSingleObject(ready_, 30000), WAIT_OBJECT_0);
}

PortHolder::~PortHolder() {
  SetEvent(quit_);
  EXPECT_EQ(tv::test::WaitChild(pid_), 0);
  CloseHandle(ready_);
  CloseHandle(quit_);
}

}  // namespace apitest
