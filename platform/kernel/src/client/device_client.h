// Helpers of the device client shared by its sources (internal to the Win32 layer).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "win32/base.h"

namespace tv::devclient {

// Connects to the host socket, starting the embedded host when allowed. When the
// runtime folder is refused (not the user's own, say), `refusal` gets the system
// error that says why, and the program's standard error a line naming the folder,
// once; otherwise it is left 0 (no host, or none could be started).
bool ConnectHost(int* fd, DWORD* refusal = nullptr);
// A connection's first message, `head` then `tail`, and the host's first answer
// in `reply` (its length in `replied`: 0 or less when none came). A host that
// ends after its idle time closes a connection it let into its queue a moment
// before unanswered: such a connection is made anew (ConnectHost starts the host
// that takes its place, when allowed), a few times at most. False, with `refusal`
// as ConnectHost leaves it, when no connection could be made; otherwise `fd` is
// the connection the reply came on.
bool FirstExchange(const void* head, size_t headLength, const void* tail, size_t tailLength,
                   int* fd, std::vector<uint8_t>* reply, ssize_t* replied,
                   DWORD* refusal = nullptr);
// One transport message of the two parts, with `fd` (when >= 0) passed beside it;
// `flags` are sendmsg's beside MSG_NOSIGNAL (MSG_DONTWAIT: fail rather than wait).
// True when the whole message went. Exported for the suites that speak the
// transport by hand.
__attribute__((visibility("default"))) bool SendWithFd(int sock, const void* a, size_t aLength,
                                                       const void* b, size_t bLength, int fd,
                                                       int flags = 0);
// The next message; its length, 0 at the end of the stream, < 0 on an error.
__attribute__((visibility("default"))) ssize_t ReceiveMessage(int sock, std::vector<uint8_t>* data);
// Sends one control command to the running host; its answer text.
__attribute__((visibility("default"))) std::string HostControl(const std::string& command,
                                                               bool* ok);

}  // namespace tv::devclient
