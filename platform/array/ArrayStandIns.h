// The stand-ins an array snapshot backup of a simulated world needs besides
// the simulated vCenter: the world's storage arrays behind the snapshot
// manager client, and the backup system that reserves the backup's archive
// files. The default world brings them along when the setting
// [vSphereSim] sArrayFolder names a folder for their files.
#pragma once

#include <memory>
#include <string>

#include "platform/vsphere/VSphereWorld.h"

namespace ArraySim {

// Installs both for the process, their files under folder (made when
// missing; the caller's to remove): the arrays' snapshots and mounted copies
// in "array", the storage nodes in "backup-system". A LUN copy mounted for
// the proxy is presented as its image file: the process need not have the
// right to set up loop devices. False, with the reason, when the folders
// cannot be made.
bool InstallArrayStandIns(std::shared_ptr<VSphereSim::World> world, const std::string& folder, std::string& error);
// Leaves the process without a snapshot manager and backup system.
void UninstallArrayStandIns();

}  // namespace ArraySim
