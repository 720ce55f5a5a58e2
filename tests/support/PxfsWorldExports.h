// What the simulated hosts see of the backup store's file server: each
// export it makes appears as an NFS export of the world that hosts can mount,
// and goes when the server withdraws it.
#pragma once

#include <string>

#include "platform/pxfs/PxfsConfigClient.h"
#include "platform/vsphere/VSphereWorld.h"

namespace ZxTest {
inline void ShowExportInWorld(VSphereSim::World& world, const std::string& node, const Pxfs::PxfsServer::Export& e,
                              bool present) {
    if (!present) return world.RemoveNfsExport(e.strName);
    VSphereSim::World::SimNfsExport share;
    share.servers = {node};
    share.strPath = e.strName;
    share.strFolder = e.strFolder;
    world.AddNfsExport(share);
}
}  // namespace ZxTest
