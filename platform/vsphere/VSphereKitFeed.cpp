#include "platform/vsphere/VSphereKitFeed.h"

#include <dlfcn.h>

#include <map>
#include <memory>
#include <mutex>

#include "platform/log/EvDebug.h"
#include "platform/vddk/VddkControl.h"

namespace VSphereSim {

namespace {
// The control calls of the kit stand-in's disk library at libraryPath (the
// very file the disk layer loads later, so both share one instance; it
// stays loaded).
bool LoadKitCalls(const std::string& libraryPath, SKitFeedCalls& calls, std::string& error) {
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
    calls.setDatastore = [setDatastore](const std::string& name, const std::string& folder) {
        setDatastore(name.c_str(), folder.c_str());
    };
    calls.setVolume = [setVolume](const std::string& uuid, const std::string& folder) {
        setVolume(uuid.c_str(), folder.c_str());
    };
    calls.addServer = [addServer](const std::string& name) { addServer(name.c_str()); };
    calls.addAccount = [addAccount](const std::string& user, const std::string& password) {
        addAccount(user.c_str(), password.c_str());
    };
    return true;
}

// Tells the kit each datastore's folder and UUID; fed: the datastores told
// before (name to UUID), of which those gone are forgotten.
bool FeedDatastores(const SKitFeedCalls& calls, const World& world, std::map<std::string, std::string>& fed,
                    std::string& error) {
    std::lock_guard<std::recursive_mutex> hold(world.Mutex());
    std::map<std::string, std::string> now;
    for (const auto& ds : world.datastores) {
        std::string folder;
        if (!world.LocalPath("[" + ds.strName + "]", folder, error)) return false;
        calls.setDatastore(ds.strName, folder);
        if (calls.setVolume && !ds.strUuid.empty()) calls.setVolume(ds.strUuid, folder);
        now[ds.strName] = ds.strUuid;
    }
    for (const auto& gone : fed) {
        if (now.count(gone.first)) continue;
        calls.setDatastore(gone.first, std::string());
        if (calls.setVolume && !gone.second.empty()) calls.setVolume(gone.second, std::string());
    }
    fed.swap(now);
    return true;
}

// Everything the kit learns of the world: datastores, servers, accounts.
bool FeedAll(const SKitFeedCalls& calls, const World& world, std::map<std::string, std::string>& fed,
             std::string& error) {
    std::lock_guard<std::recursive_mutex> hold(world.Mutex());
    if (!FeedDatastores(calls, world, fed, error)) return false;
    calls.addServer(world.server.strName);
    for (const auto& host : world.hosts) calls.addServer(host.strName);
    for (const auto& account : world.accounts) calls.addAccount(account.strUser, account.strPassword);
    return true;
}
}  // namespace

bool FeedDiskKit(const std::string& libraryPath, const World& world, std::string& error) {
    SKitFeedCalls calls;
    return LoadKitCalls(libraryPath, calls, error) && FeedDiskKitWith(calls, world, error);
}

bool FeedDiskKitWith(const SKitFeedCalls& calls, const World& world, std::string& error) {
    std::map<std::string, std::string> fed;
    return FeedAll(calls, world, fed, error);
}

bool KeepDiskKitFed(const std::string& libraryPath, World& world, std::string& error) {
    SKitFeedCalls calls;
    if (!LoadKitCalls(libraryPath, calls, error)) return false;
    auto fed = std::make_shared<std::map<std::string, std::string>>();
    std::lock_guard<std::recursive_mutex> hold(world.Mutex());
    if (!FeedAll(calls, world, *fed, error)) return false;
    const World* at = &world;  // the watcher lives in the world
    world.SetDatastoreWatcher([calls, fed, at] {
        std::string why;
        if (!FeedDatastores(calls, *at, *fed, why))
            EvDebug("vSphereSim").Error(__PRETTY_FUNCTION__, "Cannot tell the disk kit the world's datastores: [%s]",
                                        why.c_str());
    });
    return true;
}

}  // namespace VSphereSim
