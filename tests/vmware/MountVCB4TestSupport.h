// Helpers of the streaming mount's tests: a mount context for a machine of
// a simulated world and the look-up of the failure entries a mount added.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "include/VMInfoContexts.h"
#include "platform/vddk/client/KitLayout.h"
#include "platform/vddk/client/KitWorldFeed.h"
#include "platform/vddk/client/VddkControlClient.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorld.h"

namespace ZxTest {
// A backup mount of the machine through the disk kit, into mountPath.
inline MountCtx StreamingMountCtx(VSphereSim::World& world, const std::string& name, const std::string& mountPath) {
    std::string error;
    MountCtx ctx;
    ctx.m_strVMName = ctx.m_strCentricVMName = name;
    ctx.m_strVMGuid = ctx.m_strCentricVMGuid = world.FindVM(name, "", false, error)->strGuid;
    ctx.m_strMountPath = mountPath;
    ctx.m_nMountMethod = 2;
    ctx.m_nBackupLevel = 1;
    return ctx;
}

// Serves the world under its server name and installs the disk kit
// stand-in under baseHome, told the world's datastores and accounts.
inline void ServeWorldThroughKit(const std::string& baseHome, unsigned kitVersion,
                                 const std::shared_ptr<VSphereSim::World>& world,
                                 std::unique_ptr<VSphereSim::ScopedServer>& server,
                                 std::unique_ptr<ZxVddkSim::VddkControlClient>& kit) {
    std::string error;
    ASSERT_TRUE(ZxVddkSim::KitLayout::Install(baseHome, kitVersion, ZxVddkSim::KitVariant::Full, true, &error))
        << error;
    server.reset(new VSphereSim::ScopedServer(world->server.strName, world));
    kit.reset(new ZxVddkSim::VddkControlClient(ZxVddkSim::KitLayout::DiskLibraryPath(baseHome, kitVersion)));
    ASSERT_TRUE(kit->IsLoaded()) << kit->LoadError();
    ASSERT_TRUE(ZxVddkSim::FeedFromWorld(*kit, *world, &error)) << error;
}

// An entry whose reason starts with reasonStart, of that item (null: any).
inline bool HasMountFailure(const MountCtx& ctx, const char* item, const std::string& reasonStart, bool ignorable) {
    for (const auto& f : ctx.m_vecFailures)
        if ((!item || f.strItem == item) && f.strReason.compare(0, reasonStart.size(), reasonStart) == 0 &&
            f.bFlag == ignorable)
            return true;
    return false;
}
}  // namespace ZxTest
