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
