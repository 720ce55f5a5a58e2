// The simulated servers this process can reach, by the name a connection
// gives. Tests register the worlds they build; a name no test registered is
// looked up in the default world, loaded once from its description file.
#pragma once

#include <memory>
#include <string>

#include "platform/vsphere/VSphereWorld.h"

namespace VSphereSim {

void RegisterServer(const std::string& name, std::shared_ptr<World> world);
void UnregisterServer(const std::string& name);

// The world that answers to a name: the world registered under it, a world
// whose server or one of whose hosts has that name, or the default world
// when its server or a host has it. vcenterSession tells whether the
// session is with a vCenter (false: with an ESX host directly).
std::shared_ptr<World> FindServer(const std::string& name, bool& vcenterSession);

// Description file of the default world: setting [vSphereSim] sWorldFile,
// else "default-world.json" in the folder the build names. The setting
// [vSphereSim] sWorldFolder keeps the default world in that folder for the
// next process (see VSphereWorldStore.h); without it the world lives in a
// folder of its own that goes with the process. The setting
// [vSphereSim] sDiskKitLibrary names the disk kit stand-in told the world's
// datastores (again whenever they change); [vSphereSim] sArrayFolder installs
// the world's storage arrays and a backup system, keeping their files in
// that folder (platform/array/ArrayStandIns.h).
std::string DefaultWorldFile();
// Drops the loaded default world, and the arrays it installed; the next
// look-up loads it again.
void ForgetDefaultWorld();
// Why the default world could not be loaded (empty when it loaded or was
// not needed yet).
std::string DefaultWorldError();

// Registers a world for its lifetime (tests).
class ScopedServer {
public:
    ScopedServer(const std::string& name, std::shared_ptr<World> world);
    ~ScopedServer();
    ScopedServer(const ScopedServer&) = delete;
    ScopedServer& operator=(const ScopedServer&) = delete;
    World& world() { return *m_world; }

private:
    std::string m_name;
    std::shared_ptr<World> m_world;
};

}  // namespace VSphereSim
