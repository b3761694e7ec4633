// The Ex grab on a CardBus handle: the CardBus card has no per-port grab, so a
// thread takes single snapshots into the card's two working buffers without
// pause and a thread-pool wait hands the newest one to the Ex callback.
//
// NUVGRB_StartGrabEx and NUVGRB_StopGrabEx call these for device type 0, and
// NUVGRB_Done calls the stop before it closes a CardBus handle.
//
// Thread-safety: start and stop are meant for the thread that drives the handle.
// Once the stop has returned, no callback of the stopped grab runs and none of
// its threads touches the handle, so the handle may be closed at once. A stop
// called from inside the emulation's own callback does not wait for itself; the
// next stop, start or NUVGRB_Done from another thread waits for that callback to
// return.
#pragma once

#include <windows.h>

#include "nuvgrb/NUVGRB_types.h"

// Starts the emulation; port and dropPolicy are not used. lpfnCallback is the
// application's callback or the grab queue's; NULL (the application passed -1)
// answers 5 "lpfnCallback is NULL". A second start while the emulation runs
// stops the running one first (its callback gets nothing afterwards) and starts
// again with the new callback.
NUVGRB_STATUS noexp_NUVGRB_StartGrab_TVEX_on_TV(NUVGRB_GIS* hNUVGRB, uint8_t port,
                                                uint32_t dropPolicy,
                                                NUVGRB_GrabCallbackEx lpfnCallback, void* userData);
// Stops it; 0 also when it never ran.
NUVGRB_STATUS noexp_NUVGRB_StopGrab_TVEX_on_TV(NUVGRB_GIS* hNUVGRB);
// Whether the calling thread runs the emulation's callback for the handle.
bool noexp_NUVGRB_InEmulatedCallback(const NUVGRB_GIS* hNUVGRB);
