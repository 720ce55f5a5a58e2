#include "platform/vsphere/VSphereKitFeed.h"

#include <dlfcn.h>

#include <mutex>

#include "platform/vddk/VddkControl.h"

namespace VSphereSim {

bool FeedDiskKit(const std::string& libraryPath, const World& world, std::string& error) {
    // Same flags as any later load of the file; the handle is kept so the
    // fed instance outlives every user.
    void* library = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = dlerror();
        error = "cannot load the disk kit [" + libraryPath + "]: " + (why ? why : "");
        return false;
    }
    auto setDatastore = reinterpret_cast<decltype(&ZxVddkSim_SetDatastore)>(dlsym(library, "ZxVddkSim_SetDatastore"));
    auto addServer = reinterpret_cast<decltype(&ZxVddkSim_AddServer)>(dlsym(library, "ZxVddkSim_AddServer"));
    auto addAccount = reinterpret_cast<decltype(&ZxVddkSim_AddAccount)>(dlsym(library, "ZxVddkSim_AddAccount"));
    auto setVolume = reinterpret_cast<decltype(&ZxVddkSim_SetVolume)>(dlsym(library, "ZxVddkSim_SetVolume"));
    if (!setDatastore || !addServer || !addAccount || !setVolume) {
        error = "[" + libraryPath + "] is not the disk kit stand-in";
        return false;
    }
    SKitFeedCalls calls;
    calls.setDatastore = [&](const std::string& name, const std::string& folder) {
        setDatastore(name.c_str(), folder.c_str());
    };
    calls.setVolume = [&](const std::string& uuid, const std::string& folder) {
        setVolume(uuid.c_str(), folder.c_str());
    };
    calls.addServer = [&](const std::string& name) { addServer(name.c_str()); };
    calls.addAccount = [&](const std::string& user, const std::string& password) {
        addAccount(user.c_str(), password.c_str());
    };
    return FeedDiskKitWith(calls, world, error);
}

bool FeedDiskKitWith(const SKitFeedCalls& calls, const World& world, std::string& error) {
    std::lock_guard<std::recursive_mutex> hold(world.Mutex());
    for (const auto& ds : world.datastores) {
        std::string folder;
        if (!world.LocalPath("[" + ds.strName + "]", folder, error)) return false;
        calls.setDatastore(ds.strName, folder);
        if (calls.setVolume && !ds.strUuid.empty()) calls.setVolume(ds.strUuid, folder);
    }
    calls.addServer(world.server.strName);
    for (const auto& host : world.hosts) calls.addServer(host.strName);
    for (const auto& account : world.accounts) calls.addAccount(account.strUser, account.strPassword);
    return true;
}

}  // namespace VSphereSim
