// Virtual COM ports for Linux serial programs. Each "\??\COMn" name a driver
// links into the namespace gets a pseudo-terminal served by the device host,
// reachable by the stable path <runtime dir>/COMn: what a program writes there
// goes to the port, what the port receives comes back. While a program has the
// terminal open the host holds the port as its one COM client; the path goes when
// the name goes.
//
// Thread-safety: thread-safe.
#pragma once

namespace tv::devhost {

// From now on every COM name made or removed makes or ends its bridge.
void StartComBridges();
// Ends every bridge and stops watching the namespace.
void StopComBridges();
// True while any port is served: a host that ends when idle keeps it reachable.
bool AnyComBridge();

}  // namespace tv::devhost
