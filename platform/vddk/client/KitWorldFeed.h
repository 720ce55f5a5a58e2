// Feeds the disk kit stand-in from a simulated vSphere world: each
// datastore's local folder, the server's and hosts' names, and the accounts.
// The stand-in itself knows nothing of the world.
#pragma once

#include <string>

#include "platform/vddk/client/VddkControlClient.h"
#include "platform/vsphere/VSphereWorld.h"

namespace ZxVddkSim {

// Adds to what the stand-in already knows; false (with the reason) when a
// datastore has no local folder.
bool FeedFromWorld(const VddkControlClient& kit, const VSphereSim::World& world, std::string* error = nullptr);

}  // namespace ZxVddkSim
