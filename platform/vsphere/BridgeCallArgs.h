// The argument text the simulated bridge records with every call.
#pragma once

#include <initializer_list>
#include <mutex>
#include <string>

#include "platform/vsphere/VSphereWorld.h"

namespace VISDKCppBridge {
inline std::string CallArgs(std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += ", ";
        out += p;
    }
    return out;
}

// Holds the world for one bridge call; a world kept in a folder saves what
// the call changed before it lets go, so a client that got the answer finds
// it in the next process too.
class WorldCallHold {
public:
    explicit WorldCallHold(VSphereSim::World& world) : m_world(world), m_hold(world.Mutex()) {}
    ~WorldCallHold() { m_world.KeepChanges(); }
    WorldCallHold(const WorldCallHold&) = delete;
    WorldCallHold& operator=(const WorldCallHold&) = delete;

private:
    VSphereSim::World& m_world;
    std::lock_guard<std::recursive_mutex> m_hold;
};
}  // namespace VISDKCppBridge

// Opens a bridge method on one machine: starts the call, holds the world and
// finds the machine as `vm`, or answers 0 with the reason.
#define ZX_FIND_VM(method, args)                                                         \
    if (!Begin(method, args, true)) return 0;                                            \
    VISDKCppBridge::WorldCallHold hold(*m_world);                                        \
    std::string error;                                                                   \
    VSphereSim::SimVM* vm = m_world->FindVM(vmName, vmGuid, m_bUseInstanceUuid, error); \
    if (!vm) return Fail(error)
