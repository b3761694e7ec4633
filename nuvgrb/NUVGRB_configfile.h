// What the hosts of the adapters ask of a camera file beyond loading it.
// Reentrant: touches only the named file.
#pragma once

// The loader reads any file that is not an XML document as an old-style camera
// file and takes what it lacks from its defaults, so any bytes at all "load". A
// host that runs the camera a file describes asks this as well: true for an XML
// camera file, and for an old-style file only when it gives the camera's size
// itself ([Video] XRes and YRes).
bool NUVGRB_ConfigDescribesCamera(const char* fileName);
