/*
 * Runs a one-line text command against the card and returns its answer: "ok", the requested data,
 * or a message starting with "error:". Words are taken from the line in order, the operation first
 * and then mostly a port. The work goes through the card's public methods, which do their own
 * locking; the serial command alone changes a channel directly under mu.
 */
#include <cstdlib>
#include <sstream>

#include "card_state.h"

namespace tv::cardsim {
namespace {

const char* kHelp =
    "plug <port> | unplug <port> | set <port> key=value... | get <port> | "
    "serial <port> off|echo|commands | counters [<port>] | frame <port> [count] | poll";

std::string FormatCounters(int port, const ChannelCounters& c) {
  std::ostringstream out;
  out << "port=" << port << " camera_frames=" << c.cameraFrames << " dma_frames=" << c.dmaFrames
      << " drops=" << c.drops << " drops_unacknowledged=" << c.dropsUnacknowledged
      << " drops_not_reloaded=" << c.dropsNotReloaded << " frames_late=" << c.framesLate
      << " overruns=" << c.overruns << " aborts=" << c.aborts << " dma_faults=" << c.dmaFaults
      << " bytes=" << c.bytesWritten << " uart_tx=" << c.uartTx << " uart_rx=" << c.uartRx
      << " uart_rx_lost=" << c.uartRxLost << " uart_tx_lost=" << c.uartTxLost
      << " triggers=" << c.triggers << " triggers_missed=" << c.triggersMissed
      << " interrupts=" << c.interrupts;
  return out.str();
}

}  // namespace

std::string Card::Control(const std::string& command) {
  std::istringstream in(command);
  std::string op;
  in >> op;
  // Takes exactly "0" or "1"; a missing word or "00" fails and leaves *p untouched.
  auto port = [&](int* p) {
    std::string text;
    in >> text;
    if (text == "0" || text == "1") {
      *p = text[0] - '0';
      return true;
    }
    return false;
  };
  int p = 0;
  if (op == "help" || op.empty()) return kHelp;
  if (op == "plug" || op == "unplug") {
    if (!port(&p)) return "error: port must be 0 or 1";
    Plug(p, op == "plug");
    return "ok";
  }
  if (op == "set") {
    if (!port(&p)) return "error: port must be 0 or 1";
    // Edits a copy, so an error in a later item means that the earlier ones are not applied
    // either.
    CameraSettings cam = Camera(p);
    std::string item, error;
    bool any = false;
    while (in >> item) {
      const size_t eq = item.find('=');
      if (eq == std::string::npos) return "error: expected key=value, got \"" + item + "\"";
      if (!ApplyCameraSetting(cam, item.substr(0, eq), item.substr(eq + 1), &error))
        return "error: " + error;
      any = true;
    }
    if (!any) return "error: nothing to set";
    if (!SetCamera(p, cam, &error)) return "error: " + error;
    return "ok";
  }
  if (op == "get") {
    if (!port(&p)) return "error: port must be 0 or 1";
    return FormatCamera(Camera(p));
  }
  if (op == "serial") {
    if (!port(&p)) return "error: port must be 0 or 1";
    std::string mode, error;
    in >> mode;
    CameraSettings cam = Camera(p);
    if (!ApplyCameraSetting(cam, "serial", mode, &error)) return "error: " + error;
    tv::MutexLock lock(s_->mu);
    // Changes this one field in place. Going through SetCamera would also restart the camera's
    // frame numbering and timing.
    s_->ch[p].cam.serial = cam.serial;
    s_->ch[p].responder.ClearLine();
    return "ok";
  }
  if (op == "counters") {
    std::string rest;
    if (in >> rest) {
      if (rest != "0" && rest != "1") return "error: port must be 0 or 1";
      return FormatCounters(rest[0] - '0', Counters(rest[0] - '0'));
    }
    return FormatCounters(0, Counters(0)) + "\n" + FormatCounters(1, Counters(1));
  }
  if (op == "frame") {
    if (!port(&p)) return "error: port must be 0 or 1";
    long count = 1;
    std::string n;
    if (in >> n) {
      char* end = nullptr;
      count = std::strtol(n.c_str(), &end, 10);
      // Trailing text such as "12x" leaves end on the x and is refused. A number too large for
      // long is clamped by strtol and then fails the range test.
      if (*end != '\0' || count < 1 || count > 10000) return "error: count must be 1-10000";
    }
    std::ostringstream out;
    for (long i = 0; i < count; ++i) {
      const FrameResult r = RunFrame(p);
      // Indexed by the value of FrameOutcome, so the order here must follow that enumeration.
      static const char* kNames[] = {"no_camera", "not_seen", "not_captured", "dropped",
                                     "written",   "overrun",  "aborted"};
      out << (i ? "\n" : "") << "frame=" << r.cameraFrame << " "
          << kNames[static_cast<int>(r.outcome)] << " queue=" << r.queue
          << " dma_frame=" << r.dmaFrame << " bytes=" << r.bytes;
    }
    return out.str();
  }
  if (op == "poll") {
    Poll();
    return "ok";
  }
  return "error: unknown command \"" + op + "\"; " + kHelp;
}

}  // namespace tv::cardsim
