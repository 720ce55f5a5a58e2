// NFS exports that the simulated hosts can mount as datastores.
#include <algorithm>

#include "platform/vsphere/VSphereWorld.h"

namespace VSphereSim {

namespace {
// Makes "exports/a" and "/exports/a" compare equal; an empty path becomes "/". A trailing slash is
// kept and still makes a difference.
std::string Rooted(const std::string& path) { return !path.empty() && path[0] == '/' ? path : "/" + path; }
}  // namespace

// Returns the first match, whether or not it responds. The pointer leads into nfsExports, so
// adding or removing an export can invalidate it.
World::SimNfsExport* World::FindNfsExport(const std::string& server, const std::string& path) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    for (auto& e : nfsExports) {
        if (Rooted(e.strPath) != Rooted(path)) continue;
        if (std::find(e.servers.begin(), e.servers.end(), server) != e.servers.end()) return &e;
    }
    return nullptr;
}

// An export that does not respond is added too, and then marks its datastores inaccessible.
void World::AddNfsExport(const SimNfsExport& share) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    nfsExports.push_back(share);
    // Datastores of the same path come back once the export returns.
    for (auto& d : datastores)
        if (!d.strRemotePath.empty() && Rooted(d.strRemotePath) == Rooted(share.strPath))
            d.bAccessible = share.bResponding;
}

// Drops all exports of the path, whichever servers offer them. The datastores stay listed, but
// inaccessible, even if no export matched.
void World::RemoveNfsExport(const std::string& path) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    nfsExports.erase(std::remove_if(nfsExports.begin(), nfsExports.end(),
                                    [&](const SimNfsExport& e) { return Rooted(e.strPath) == Rooted(path); }),
                     nfsExports.end());
    for (auto& d : datastores)
        if (!d.strRemotePath.empty() && Rooted(d.strRemotePath) == Rooted(path)) d.bAccessible = false;
}

}  // namespace VSphereSim
