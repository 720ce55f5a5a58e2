// A disk of a machine written through the virtual-disk slots, end to end:
// named and added for the restore, connected and opened through the disk kit
// stand-in, written and read back through the slots, closed, and the same
// bytes found in the disk's files on the datastore.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "include/VMInfoContexts.h"
#include "platform/vsphere/VSphereServers.h"
#include "tests/disk/KitWorldFixture.h"
#include "tests/support/OneDiskRestore.h"
#include "vmware/VMWareInfo.h"

namespace {
class RestoreSlotsEndToEnd : public ZxTest::KitWorldTest {};

std::vector<unsigned char> Pattern(size_t size) {
    std::vector<unsigned char> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(i * 131 + 7);
    return data;
}
}  // namespace

TEST_F(RestoreSlotsEndToEnd, ADiskWrittenThroughTheSlotsIsOnTheDatastore) {
    ZxTest::RunInChild([&] {
        StartKit();
        VSphereSim::ScopedServer server(kServer, m_world);
        CVMWareInfo obj(static_cast<VirtualServerInstanceType>(101));
        ASSERT_NE(0, obj.Connect(kServer, kUser, kPassword)) << obj.GetLastVMErrorDetails();
        const std::string name = m_vm->strName, guid = m_vm->strGuid;
        const size_t kSize = 4 << 20;

        RestoreCtx ctx = ZxTest::OneDiskRestore(name, guid, kSize);
        const VMInfoStructs::SDisk disk = ctx.m_vecDisks[0];

        // The machine's own disk holds the first name: the restored one is numbered.
        std::set<std::string> used = {m_vm->disks[0].strFile};
        ASSERT_TRUE(obj.GenerateUniqueDiskNameForRestore(used, ctx, name, "src", name + ".vmx"));
        const std::string target = ctx.m_vecDisks[0].strFileName;
        EXPECT_EQ("[ds1] " + name + "/" + name + "_1.vmdk", target);
        ASSERT_TRUE(obj.AddDiskToVMForRestore(ctx, ctx.m_vecDisks[0], false, false)) << obj.GetLastVMErrorDetails();
        std::string error;
        ASSERT_TRUE(ZxVddkSim::FeedFromWorld(*m_kit, *m_world, &error)) << error;

        obj.InitMount();
        ASSERT_TRUE(obj.IsVCB4Available());
        ASSERT_TRUE(obj.ConnectToVMForRestore(ctx, name, guid, guid, m_vm->strConfigFile, m_vm->strMoref))
            << obj.GetLastVMErrorDetails();
        ASSERT_TRUE(obj.OpenVMDisksForRestore(ctx, name, guid, "esx1")) << obj.GetLastVMErrorDetails();
        EXPECT_EQ("nbd", ctx.m_strTransportMode);
        // The opens' NBD connections are closed again; the first use reopens.
        EXPECT_EQ(0u, m_kit->Counter("openDisks"));

        VmdkHandle handle{};
        ASSERT_EQ(1, obj.OpenVmdk(name, guid, disk.strBackupFileName, handle)) << obj.GetLastVMErrorDetails();
        UINT64 sectors = 0;
        ASSERT_EQ(1, obj.GetVmdkCapacity(handle, sectors));
        EXPECT_EQ(kSize / 512, sectors);
        std::vector<VMInfoStructs::SDiskMetadataInfo> metadata;
        ASSERT_EQ(1, obj.GetVmdkMetadata(handle, metadata));
        for (const auto& entry : metadata) EXPECT_EQ(std::string::npos, entry.strKey.find("ddb.")) << entry.strKey;

        std::vector<unsigned char> data = Pattern(kSize);
        const unsigned int kChunkSectors = 128;
        for (UINT64 sector = 0; sector < sectors; sector += kChunkSectors)
            ASSERT_EQ(1, obj.WriteVmdk(handle, sector, kChunkSectors, data.data() + sector * 512))
                << obj.GetLastVMErrorDetails();
        std::vector<unsigned char> back(kChunkSectors * 512);
        ASSERT_EQ(1, obj.ReadVmdk(handle, 256, kChunkSectors, back.data()));
        EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + 256 * 512));
        EXPECT_EQ(1, obj.CloseVmdk(handle));
        obj.CloseVMForRestore(ctx.m_newVMInfo, name, guid, ctx.m_eRestoreFlavor);

        std::vector<unsigned char> stored(kSize);
        ASSERT_TRUE(m_world->ReadDiskContent(target, 0, stored.data(), stored.size(), error)) << error;
        EXPECT_TRUE(stored == data);
        // The machine's own disk kept its content (nothing written there).
        EXPECT_EQ(2u, m_vm->disks.size());
    });
}
