// Helpers of the device client shared by its sources (internal to the Win32 layer).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tv::devclient {

// Connects to the host socket, starting the embedded host when allowed.
bool ConnectHost(int* fd);
bool SendWithFd(int sock, const void* a, size_t aLength, const void* b, size_t bLength, int fd);
ssize_t ReceiveMessage(int sock, std::vector<uint8_t>* data);
// Sends one control command to the running host; its answer text.
__attribute__((visibility("default"))) std::string HostControl(const std::string& command,
                                                               bool* ok);

}  // namespace tv::devclient
