// The guest file systems of the simulated machines.
#include <filesystem>
#include <system_error>

#include "platform/vsphere/VSphereWorld.h"

namespace VSphereSim {

std::string World::GuestFolder(const SimVM& vm) const {
    std::string folder = m_strRoot + "/.guests/" + vm.strMoref;
    std::error_code ec;
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (!m_bRootRemoved) std::filesystem::create_directories(folder, ec);
    return folder;
}

}  // namespace VSphereSim
