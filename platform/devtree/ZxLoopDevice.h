// Binding a file to a free loop device of the system, for the stand-ins that
// show disks and array volumes as block devices (and for their tests).
#pragma once

#include <cstdint>
#include <string>

namespace ZxLoop {

// Binds the open file backing to a free loop device and returns the device
// opened with openFlags (closing it does not unbind it), its path in path;
// -1 with error set when the system gives none (no permission, no loop
// driver) or every attempt failed. loFlags (LO_FLAGS_AUTOCLEAR,
// LO_FLAGS_READ_ONLY) are set with the binding; 0 binds plainly.
int Attach(int backing, int openFlags, uint32_t loFlags, std::string& path, std::string& error);

}  // namespace ZxLoop
