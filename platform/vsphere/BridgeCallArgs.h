// The argument text the simulated bridge records with every call.
#pragma once

#include <initializer_list>
#include <string>

namespace VISDKCppBridge {
inline std::string CallArgs(std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += ", ";
        out += p;
    }
    return out;
}
}  // namespace VISDKCppBridge

// Opens a bridge method on one machine: starts the call, holds the world and
// finds the machine as `vm`, or answers 0 with the reason.
#define ZX_FIND_VM(method, args)                                                         \
    if (!Begin(method, args, true)) return 0;                                            \
    std::lock_guard<std::recursive_mutex> hold(m_world->Mutex());                        \
    std::string error;                                                                   \
    VSphereSim::SimVM* vm = m_world->FindVM(vmName, vmGuid, m_bUseInstanceUuid, error); \
    if (!vm) return Fail(error)
