#include "platform/vsphere/VSphereServers.h"

#include <strings.h>

#include <map>
#include <mutex>

#include "platform/array/ArrayStandIns.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/log/EvDebug.h"
#include "platform/vsphere/VSphereKitFeed.h"
#include "platform/vsphere/VSphereWorldLoader.h"
#include "platform/vsphere/VSphereWorldStore.h"

#ifndef ZX_DEFAULT_WORLD_DIR
#define ZX_DEFAULT_WORLD_DIR "tools/world"
#endif

namespace VSphereSim {

namespace {
struct Registry {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<World>> servers;
    std::shared_ptr<World> defaultWorld;
    bool defaultTried = false;
    std::string defaultError;  // why the default world did not load
    bool arraysInstalled = false;  // the default world's arrays serve the process
};

Registry& TheRegistry() {
    static Registry* registry = new Registry;  // outlives every static that may still connect
    return *registry;
}

// The registry is never destroyed, and bridges left open may hold the
// default world to the end: its folder goes when the process ends.
struct DefaultWorldReaper {
    ~DefaultWorldReaper() {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> hold(r.lock);
        if (r.defaultWorld) r.defaultWorld->RemoveOwnRoot();
    }
};

// Whether the world answers to the name, and as what.
bool Answers(World& world, const std::string& name, bool& vcenter) {
    std::lock_guard<std::recursive_mutex> hold(world.Mutex());
    if (strcasecmp(world.server.strName.c_str(), name.c_str()) == 0) {
        vcenter = world.server.bVCenter;
        return true;
    }
    for (const auto& h : world.hosts) {
        if (strcasecmp(h.strName.c_str(), name.c_str()) == 0) {
            vcenter = false;
            return true;
        }
    }
    return false;
}
}  // namespace

void RegisterServer(const std::string& name, std::shared_ptr<World> world) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    r.servers[name] = std::move(world);
}

void UnregisterServer(const std::string& name) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    r.servers.erase(name);
}

std::string DefaultWorldFile() {
    std::string file;
    if (ZXPlatformInfo().getString("vSphereSim", "sWorldFile", file) && !file.empty()) return file;
    return std::string(ZX_DEFAULT_WORLD_DIR) + "/default-world.json";
}

void ForgetDefaultWorld() {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    r.defaultWorld.reset();
    r.defaultTried = false;
    r.defaultError.clear();
    if (r.arraysInstalled) ArraySim::UninstallArrayStandIns();
    r.arraysInstalled = false;
}

std::string DefaultWorldError() {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    return r.defaultError;
}

std::shared_ptr<World> FindServer(const std::string& name, bool& vcenterSession) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    for (auto& kv : r.servers) {
        if (strcasecmp(kv.first.c_str(), name.c_str()) == 0) {
            vcenterSession = kv.second->server.bVCenter &&
                             strcasecmp(kv.second->server.strName.c_str(), name.c_str()) == 0;
            if (!Answers(*kv.second, name, vcenterSession)) vcenterSession = kv.second->server.bVCenter;
            return kv.second;
        }
    }
    for (auto& kv : r.servers)
        if (Answers(*kv.second, name, vcenterSession)) return kv.second;
    if (!r.defaultTried) {
        r.defaultTried = true;
        static DefaultWorldReaper reaper;
        std::string error;
        // A folder named by the setting keeps the world for the next process.
        std::string folder;
        if (ZXPlatformInfo().getString("vSphereSim", "sWorldFolder", folder) && !folder.empty())
            r.defaultWorld = OpenKeptWorld(folder, DefaultWorldFile(), error);
        else
            r.defaultWorld = LoadWorldFile(DefaultWorldFile(), error);
        if (!r.defaultWorld) {
            r.defaultError = error;
            EvDebug("vSphereSim").Error(__PRETTY_FUNCTION__, "Cannot load the default world [%s]: [%s]",
                                        DefaultWorldFile().c_str(), error.c_str());
        } else {
            // A host that installed the kit stand-in names it, so the default
            // world's disks open through the kit as a real server's would.
            std::string kit;
            if (ZXPlatformInfo().getString("vSphereSim", "sDiskKitLibrary", kit) && !kit.empty() &&
                !KeepDiskKitFed(kit, *r.defaultWorld, error))
                EvDebug("vSphereSim").Error(__PRETTY_FUNCTION__, "Cannot tell the disk kit about the default world: [%s]",
                                            error.c_str());
            // A host that names a folder for them gets the world's storage
            // arrays and a backup system, as a site with arrays has.
            std::string arrays;
            if (ZXPlatformInfo().getString("vSphereSim", "sArrayFolder", arrays) && !arrays.empty() &&
                !r.defaultWorld->storageArrays.empty()) {
                r.arraysInstalled = ArraySim::InstallArrayStandIns(r.defaultWorld, arrays, error);
                if (!r.arraysInstalled)
                    EvDebug("vSphereSim").Error(__PRETTY_FUNCTION__, "Cannot install the default world's arrays: [%s]",
                                                error.c_str());
            }
        }
    }
    if (r.defaultWorld && Answers(*r.defaultWorld, name, vcenterSession)) return r.defaultWorld;
    return nullptr;
}

ScopedServer::ScopedServer(const std::string& name, std::shared_ptr<World> world)
    : m_name(name), m_world(std::move(world)) {
    RegisterServer(m_name, m_world);
}

ScopedServer::~ScopedServer() { UnregisterServer(m_name); }

}  // namespace VSphereSim
