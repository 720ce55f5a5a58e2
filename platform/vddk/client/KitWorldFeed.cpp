#include "platform/vddk/client/KitWorldFeed.h"

#include "platform/vsphere/VSphereKitFeed.h"

namespace ZxVddkSim {

bool FeedFromWorld(const VddkControlClient& kit, const VSphereSim::World& world, std::string* error) {
    VSphereSim::SKitFeedCalls calls;
    calls.setDatastore = [&](const std::string& name, const std::string& folder) { kit.SetDatastore(name, folder); };
    calls.setVolume = [&](const std::string& uuid, const std::string& folder) { kit.SetVolume(uuid, folder); };
    calls.addServer = [&](const std::string& name) { kit.AddServer(name); };
    calls.addAccount = [&](const std::string& user, const std::string& password) { kit.AddAccount(user, password); };
    std::string why;
    bool ok = VSphereSim::FeedDiskKitWith(calls, world, why);
    // The reason is passed on only after a failure; on success *error keeps its old value.
    if (!ok && error) *error = why;
    return ok;
}

}  // namespace ZxVddkSim
