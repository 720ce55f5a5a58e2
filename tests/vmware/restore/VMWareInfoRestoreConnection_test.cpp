// The restore connection (protective snapshot, vMotion, disk opens, close,
// identity reset) and the virtual-disk slots' own logic, with the disk kit
// not loaded and the disk layer's open and transfer calls failing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/config/ZXPlatformInfo.h"
#include "tests/vmware/VMWareInfoOpsFixture.h"

namespace {
class RestoreConnectionTest : public VMWareInfoOpsTest {
protected:
    RestoreConnectionTest() {
        // The SAN scan of the proxy finds nothing here.
        CVMWareInfo::c_sanInfo.SetDiskFilter("/zx-no-such-device");
    }
    ~RestoreConnectionTest() override { CVMWareInfo::c_sanInfo.SetDiskFilter(""); }

    bool Connect(RestoreCtx& ctx) {
        const VSphereSim::SimVM& vm = VM("vmOff");
        return obj->ConnectToVMForRestore(ctx, "vmOff", vm.strGuid, vm.strGuid, vm.strConfigFile, vm.strMoref);
    }
    std::string Snapshot() {
        std::string moref, error;
        EXPECT_TRUE(world->CreateSnapshot(VM("vmOff"), "restore", "", false, false, true, moref, error));
        return moref;
    }

    ZXPlatformStore::ScopedOverrides settings;
};
}  // namespace

// When the target gets a protective snapshot, and when one left by an
// earlier attempt goes.
TEST_F(RestoreConnectionTest, ProtectiveSnapshotByTransportSettingAndReplication) {
    struct Row {
        const char* what;
        int takeSetting;
        int mode;
        bool replication;
        bool earlierSnapshot;
        bool snapshotAfter;
    };
    const Row rows[] = {
        {"hot-add, no setting", 0, 2, false, false, false},
        {"hot-add drops an earlier snapshot", 0, 2, false, true, false},
        {"setting asks for it", 1, 3, false, false, true},
        {"setting keeps an earlier one", 1, 3, false, true, true},
        {"san asks for it", 0, 1, false, false, true},
        {"replication with no transport chosen", 0, -1, true, false, true},
        {"replication with a chosen transport", 0, 3, true, false, false},
        {"no transport, no replication", 0, -1, false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        world->RemoveAllSnapshots(VM("vmOff"));
        settings.Set("VirtualServer", "TakeRestoreSnapshot", static_cast<long long>(row.takeSetting));
        RestoreCtx ctx;
        ctx.m_nTransportMode = row.mode;
        ctx.m_bReplicateToSnapshot = row.replication;
        ctx.m_strDestHost = "esx1";
        const std::string earlier = row.earlierSnapshot ? Snapshot() : std::string();
        ctx.m_strReplicationSnapshot = earlier;
        obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(0));

        // The disk kit is not loaded here, so the connection itself fails
        // with the code of a connect without a disk-layer code.
        EXPECT_FALSE(Connect(ctx));
        EXPECT_EQ(19, Code());
        EXPECT_EQ(row.snapshotAfter ? 1u : 0u, VM("vmOff").snapshots.size());
        if (row.snapshotAfter) {
            EXPECT_EQ(VM("vmOff").snapshots[0].strMoref, ctx.m_strReplicationSnapshot);
            if (row.earlierSnapshot) {
                EXPECT_EQ(earlier, ctx.m_strReplicationSnapshot);
            }
        } else {
            EXPECT_TRUE(ctx.m_strReplicationSnapshot.empty());
        }
    }
}

TEST_F(RestoreConnectionTest, SnapshotFailuresStopTheConnection) {
    RestoreCtx ctx;
    ctx.m_nTransportMode = 1;
    world->FailCall("CreateBackupSnapshot", "Too many snapshots", 1);
    EXPECT_FALSE(Connect(ctx));
    EXPECT_EQ(17, Code());
    EXPECT_EQ("Too many snapshots", obj->GetLastVMErrorDetails());

    ctx.m_nTransportMode = 2;
    ctx.m_strReplicationSnapshot = Snapshot();
    world->FailCall("RemoveSnapshot", "Locked", 1);
    EXPECT_FALSE(Connect(ctx));
    EXPECT_EQ(116, Code());
    EXPECT_FALSE(ctx.m_strReplicationSnapshot.empty());
}

TEST_F(RestoreConnectionTest, VMotionIsHeldOffOnVCenterUnlessTheSettingSaysNo) {
    {
        EvLogCapture log;
        EXPECT_TRUE(obj->DisableVMotionForRestore("vmOff", Guid("vmOff"), "[ds1] vmOff/vmOff.vmx", "vm-1"));
        EXPECT_TRUE(log.Contains("Disabling vMotion on VM [vmOff]"));
        // The kit is not loaded: the failure is only logged.
        EXPECT_TRUE(log.Contains("Unable to disable vMotion on VM [vmOff]"));
    }
    settings.Set("VirtualServer", "bDisableVMotionDuringRestore", 0LL);
    EvLogCapture log;
    EXPECT_TRUE(obj->DisableVMotionForRestore("vmOff", Guid("vmOff"), "[ds1] vmOff/vmOff.vmx", "vm-1"));
    EXPECT_FALSE(log.Contains("vMotion"));
}

TEST_F(RestoreConnectionTest, OpeningDisksCopiesTheDiskLayersErrorAndStopsAtTheFirst) {
    RestoreCtx ctx;
    ctx.m_strVMName = "vmOff";
    ctx.m_strTransportMode = "stale";
    VMInfoStructs::SDisk config;
    config.eDiskType = static_cast<DiskType_t>(0);
    config.strFileName = "vmOff.vmx";
    ctx.m_vecDisks = {config};
    // Nothing for the disk kit: nothing opened, and the transport text is
    // what the disk layer reports (nothing here).
    EXPECT_TRUE(obj->OpenVMDisksForRestore(ctx, "vmOff", Guid("vmOff"), "esx1"));
    EXPECT_EQ("", ctx.m_strTransportMode);

    VMInfoStructs::SDisk disk;
    disk.eDiskType = static_cast<DiskType_t>(18);
    disk.strFileName = "[ds1] vmOff/vmOff_1.vmdk";
    disk.strBackupFileName = "[ds1] src/src.vmdk";
    disk.strDatastoreName = "ds1";
    ctx.m_vecDisks = {disk, disk};
    EvLogCapture log;
    EXPECT_FALSE(obj->OpenVMDisksForRestore(ctx, "vmOff", Guid("vmOff"), "esx1"));
    // The open's outcome (the disk kit is not loaded here), not that of the
    // stream release after it.
    EXPECT_EQ(23, Code());
    EXPECT_EQ(std::string::npos, obj->GetLastVMErrorDetails().find("ReleaseDiskStream"));
    size_t opens = 0;
    for (const auto& line : log.Lines()) opens += line.text.find("Opening Disk [") == 0 ? 1 : 0;
    EXPECT_EQ(1u, opens);
}

TEST_F(RestoreConnectionTest, SlotsCopyTheDiskLayersErrorAndLookupsFailWith23) {
    VmdkHandle handle{};
    obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(5), "old details");
    EXPECT_EQ(0, obj->OpenVmdk("vmOff", "", "[ds1] vmOff/vmOff.vmdk", handle));
    EXPECT_EQ(23, Code());
    for (long long size : {0LL, 1LL << 40}) {
        obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(5), "old details");
        EXPECT_EQ(0, obj->CreateVmdk("vmOff", "", "[ds1] vmOff/vmOff.vmdk", handle, size));
        EXPECT_EQ(23, Code());
    }
    // The plain lookup fails with the same code.
    obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(5), "old details");
    EXPECT_EQ(0, obj->GetVmdkHandle("vmOff", "", "[ds1] vmOff/vmOff.vmdk", handle));
    EXPECT_EQ(23, Code());
    EXPECT_EQ(1, obj->CloseVmdk(handle));

    // A failed transfer leaves the disk layer's code and details, never the
    // details of an older failure.
    unsigned char buffer[512] = {};
    struct Transfer {
        const char* name;
        std::function<int()> call;
        int code;
    };
    const std::vector<Transfer> transfers = {
        {"ReadVmdk", [&] { return obj->ReadVmdk(handle, 0, 1, buffer); }, 3001},
        {"WriteVmdk", [&] { return obj->WriteVmdk(handle, 0, 1, buffer); }, 3002},
        {"ReadVmdkAsync", [&] { return obj->ReadVmdkAsync(handle, 0, 1, buffer, nullptr); }, 3001},
        {"WriteVmdkAsync", [&] { return obj->WriteVmdkAsync(handle, 0, 1, buffer, nullptr); }, 3002},
    };
    for (const auto& t : transfers) {
        obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(5), "old details");
        EXPECT_EQ(0, t.call()) << t.name;
        EXPECT_EQ(t.code, Code()) << t.name;
        EXPECT_NE("old details", obj->GetLastVMErrorDetails()) << t.name;
    }
}

TEST_F(RestoreConnectionTest, IdentityIsGivenBackOnlyWhenNoOtherMachineHasIt) {
    // vmOn still has the GUID: nothing changes.
    EXPECT_FALSE(obj->_CheckAndResetVMGuidAfterRestore(Guid("vmOn"), "vmOff", Guid("vmOn"), "", ""));
    const std::string old = "42100000-1111-2222-3333-444455556666";
    EXPECT_TRUE(obj->_CheckAndResetVMGuidAfterRestore(old, "vmOff", old, old, "50100000-aaaa"));
    EXPECT_EQ(old, VM("vmOff").strGuid);
    EXPECT_EQ("50100000-aaaa", VM("vmOff").strInstanceUuid);
    world->FailCall("ReConfigureUUID", "denied", 1);
    EXPECT_FALSE(obj->_CheckAndResetVMGuidAfterRestore("42100000-1111-2222-3333-000000000000", "vmOff", "x", "x", ""));
    EXPECT_EQ(16, Code());
}

TEST_F(RestoreConnectionTest, ClosingLiftsTheProtectionForEveryRestoreType) {
    for (unsigned int flavor : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(flavor);
        world->SetExtraConfig(VM("vmOff"), "snapshot.maxSnapshots", "0");
        VM("vmOff").strManagedBy = "ventrik";
        obj->CloseVMForRestore(VMInfoStructs::SVMInfo(), "vmOff", Guid("vmOff"), flavor);
        EXPECT_EQ("", world->GetExtraConfig(VM("vmOff"), "snapshot.maxSnapshots"));
        EXPECT_EQ("", VM("vmOff").strManagedBy);
    }
}
