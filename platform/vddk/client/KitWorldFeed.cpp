#include "platform/vddk/client/KitWorldFeed.h"

#include <mutex>

namespace ZxVddkSim {

bool FeedFromWorld(const VddkControlClient& kit, const VSphereSim::World& world, std::string* error) {
    std::lock_guard<std::recursive_mutex> hold(world.Mutex());
    for (const auto& ds : world.datastores) {
        std::string folder, why;
        if (!world.LocalPath("[" + ds.strName + "]", folder, why)) {
            if (error) *error = why;
            return false;
        }
        kit.SetDatastore(ds.strName, folder);
    }
    kit.AddServer(world.server.strName);
    for (const auto& host : world.hosts) kit.AddServer(host.strName);
    for (const auto& account : world.accounts) kit.AddAccount(account.strUser, account.strPassword);
    return true;
}

}  // namespace ZxVddkSim
