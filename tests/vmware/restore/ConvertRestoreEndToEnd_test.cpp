// A conversion restore end to end against the simulated vCenter: through
// the restore entry points the machine is created small, given its disks,
// written through the virtual-disk slots, set to the source's hardware and
// boot disk and powered on; the disks on the datastore hold what was written.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/vsphere/VSphereServers.h"
#include "tests/disk/KitWorldFixture.h"
#include "vmware/RestoreCtxRoles.h"
#include "vmware/VMWareInfo.h"

namespace {

using VMInfoStructs::SDisk;

// Must divide every disk size used below, because the write loop sends full chunks only: 1 MiB
// takes 16 writes and 2 MiB takes 32. A size that left a remainder would make the last write read
// past the end of the buffer.
const size_t kChunk = 64 * 1024;

// Keeps the low byte of i * 131 + seed, so the seed tells the disks apart: seed 0 starts 0, 131, 6
// and seed 1 starts 1, 132, 7. Data that landed on the wrong disk fails the comparison at the end.
std::string Pattern(size_t size, int seed) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 131 + seed);
    return data;
}

class ConvertRestoreEndToEnd : public ZxTest::KitWorldTest {};

TEST_F(ConvertRestoreEndToEnd, AConvertedMachineHoldsItsDisksAndTheSourceHardware) {
    // A failed ASSERT returns from this lambda only, so a failing step skips all the later ones.
    ZxTest::RunInChild([&] {
        StartKit();
        VSphereSim::ScopedServer scoped(kServer, m_world);
        std::shared_ptr<VSphereSim::World> world = m_world;
        std::unique_ptr<CVMWareInfo> obj(new CVMWareInfo(static_cast<VirtualServerInstanceType>(101)));
        ASSERT_NE(0, obj->Connect(kServer, kUser, kPassword)) << obj->GetLastVMErrorDetails();
        obj->InitMount();
        ASSERT_TRUE(obj->IsVCB4Available());
        // The kit stand-in learns of the disks the restore added before they
        // are opened, as the real kit finds them on the datastore.
        CVMWareInfo* api = obj.get();
        CVMWareInfo::SRestoreStepHooks hooks;
        // The order matters: feed the kit, connect, then open. A failed feed or connection returns
        // false before any disk is opened.
        hooks.connectAndOpen = [&](const RestoreCtx& c, const VMInfoStructs::SVMInfo& vm, const std::string& host) {
            std::string error;
            if (!ZxVddkSim::FeedFromWorld(*m_kit, *m_world, &error)) return false;
            return api->ConnectToVMForRestore(c, vm.strVMName, vm.strVMGuid, vm.strBiosUuid, vm.strConfigFilePath,
                                              vm.strMoref) &&
                   api->OpenVMDisksForRestore(c, vm.strVMName, vm.strVMGuid, host);
        };
        obj->SetRestoreStepHooksForTest(hooks);

        RestoreCtx ctx;
        ctx.m_eRestoreFlavor = VM_RESTORE_FLAVOR_FULL_VM;
        ctx.m_bConvert = true;
        ctx.m_strVMName = "converted";
        ctx.m_strOldVMName = "source";
        ctx.m_strDestHost = "esx1";
        ctx.m_strDestDatastore = "ds1";
        ctx.m_strGuestOS = "CentOS 7 (64-bit)";
        ctx.m_bPowerOn = true;
        ctx.m_newVMInfo.llNumCPUs = 2;
        ctx.m_newVMInfo.llMemorySizeMB = 2048;
        // Different sizes, both multiples of kChunk; the index also serves as the pattern's seed
        // and as the disk's expected position on the finished machine.
        const std::vector<size_t> sizes = {1 << 20, 2 << 20};
        for (size_t i = 0; i < sizes.size(); ++i) {
            SDisk d;
            d.eDiskType = static_cast<DiskType_t>(18);
            // CreateVmdk is later given this name to pick the disk, so it has to differ per disk.
            d.strBackupFileName = "source-disk" + std::to_string(i) + ".img";
            d.strDatastoreName = "ds1";
            d.llMaxSize = sizes[i];
            d.llCurrSize = sizes[i];
            // The second disk is the boot disk, so a restore that simply took the first one would
            // fail the bootDisks check.
            DiskRoles::OSDisk(d) = i == 1;
            ctx.m_vecDisks.push_back(d);
        }

        // Has to run before the writes: the test never sets m_strNewVMGuid, yet passes it to
        // CreateVmdk from the context this call was given.
        ASSERT_EQ(1, obj->InitRestoreVM(ctx)) << obj->GetLastVMErrorDetails();
        // The agent writes the disks while the restore connection is open.
        for (size_t i = 0; i < sizes.size(); ++i) {
            const SDisk& d = ctx.m_vecDisks[i];
            VmdkHandle handle;
            ASSERT_EQ(1, obj->CreateVmdk(ctx.m_strVMName, ctx.m_strNewVMGuid, d.strBackupFileName, handle,
                                         static_cast<long long>(d.llMaxSize)))
                << obj->GetLastVMErrorDetails();
            std::string data = Pattern(sizes[i], static_cast<int>(i));
            // Offsets and lengths go over in 512-byte sectors: at = 65536 becomes sector 128 with
            // a count of 128.
            for (size_t at = 0; at < data.size(); at += kChunk)
                ASSERT_EQ(1, obj->WriteVmdk(handle, at / 512, kChunk / 512,
                                            reinterpret_cast<unsigned char*>(&data[at])));
            obj->CloseVmdk(handle);
        }
        ASSERT_EQ(1, obj->PreRestoreVM(ctx)) << obj->GetLastVMErrorDetails();
        ASSERT_EQ(1, obj->RestoreVM(ctx)) << obj->GetLastVMErrorDetails();
        ASSERT_EQ(1, obj->PostRestoreVM(ctx));
        ASSERT_EQ(1, obj->CloseRestoreVM(ctx));

        std::string error;
        VSphereSim::SimVM* vm = world->FindVM("converted", "", false, error);
        ASSERT_NE(nullptr, vm) << error;
        EXPECT_EQ(VSphereSim::POWER_ON, vm->nPowerState);
        EXPECT_EQ(2, vm->nNumCPU);
        EXPECT_EQ(2048, vm->llMemoryMB);
        ASSERT_EQ(sizes.size(), vm->disks.size());
        // Compares the whole list, so an extra boot entry fails as well as a wrong one.
        EXPECT_EQ(std::vector<std::string>{vm->disks[1].strFile}, vm->bootDisks);
        for (size_t i = 0; i < sizes.size(); ++i) {
            std::string stored(sizes[i], '\0');
            ASSERT_TRUE(world->ReadDiskContent(vm->disks[i].CurrentFile(), 0, &stored[0], stored.size(), error))
                << error;
            // Compared as a bool so that a mismatch prints the disk's index and not megabytes of
            // binary data.
            EXPECT_TRUE(stored == Pattern(sizes[i], static_cast<int>(i))) << i;
        }
        EXPECT_TRUE(ctx.m_vecFailures.empty());
        obj.reset();
    });
}

}  // namespace
