// Finishing steps of restored machines against the simulated vCenter:
// storage policies from the backup's catalog, the revert to the snapshot
// taken before writing, and the start of the disk mapper.
#include <gtest/gtest.h>

#include "platform/config/ZXPlatformInfo.h"
#include "proxy/DiskMapper.h"
#include "tests/support/TempDir.h"
#include "tests/vmware/VMWareInfoOpsFixture.h"

// Calls three finishing steps of a restore directly on the connected object, without the phases
// that normally lead to them. Ctx describes an existing machine as if it had just been restored
// and points the configuration folder at a temporary directory, where the policy test puts its
// catalog. Outcomes are read from the simulated machine, the recorded server calls and the log.
// This matters because some failures inside these steps still return success.
class RestoredVMFinishTest : public VMWareInfoOpsTest {
protected:
    RestoreCtx Ctx(const std::string& vm = "vmOff") {
        RestoreCtx ctx;
        ctx.m_eRestoreFlavor = VM_RESTORE_FLAVOR_FULL_VM;
        ctx.m_strVMName = vm;
        ctx.m_strNewVMGuid = Guid(vm);
        ctx.m_strConfigFolder = dir.Path();
        // Reads the machine as it is now, including its disks, so state a test wants in the
        // context must be set before calling Ctx.
        EXPECT_NE(0, obj->GetBridge()->GetVMInfoForVM(vm, "", "", VM_PROP_VM_DISK_LIST, 0, ctx.m_newVMInfo));
        return ctx;
    }
    ZxTest::TempDir dir;
    ZXPlatformStore::ScopedOverrides settings;
};

TEST_F(RestoredVMFinishTest, StoragePoliciesComeFromTheCatalog) {
    // An ID goes before a name: with "Gold" and "p-1" the machine gets "p-1", while a disk with
    // only a name gets "Silver". A key for scsi0:7, which matches no disk here, causes no server
    // call. Only a missing catalog gives 0, and block-level replication succeeds even without one.
    struct Case {
        const char* name;
        const char* catalog;  // null: no catalog file
        bool blr;
        const char* setting;
        int result;
        int bridgeCalls;
        const char* vmPolicy;
        const char* diskPolicy;
    } cases[] = {
        {"machine and disk", "vmStoragePolicyName = \"Gold\"\nvmStoragePolicyId = \"p-1\"\n"
                             "disk.scsi0:0.vmStoragePolicyName = \"Silver\"\n",
         false, nullptr, 1, 1, "p-1", "Silver"},
        {"disk only", "disk.scsi0:0.vmStoragePolicyId = \"p-9\"\n", false, nullptr, 1, 1, "", "p-9"},
        {"other disk's key only", "disk.scsi0:7.vmStoragePolicyId = \"p-9\"\n", false, nullptr, 1, 0, "", ""},
        {"no keys", "displayName = \"x\"\n", false, nullptr, 1, 0, "", ""},
        {"block-level replication", nullptr, true, nullptr, 1, 0, "", ""},
        {"turned off", "vmStoragePolicyId = \"p-1\"\n", false, "0", 1, 0, "", ""},
        {"no catalog", nullptr, false, nullptr, 0, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the catalog of the previous case; when there is none the call simply fails,
        // which does not matter.
        std::remove(dir.File("catalog").c_str());
        if (c.catalog) dir.Write("catalog", c.catalog);
        if (c.setting) settings.Set("VirtualServer", "bRestoreVMStoragePolicies", c.setting);
        VM("vmOff").strStoragePolicy.clear();
        VM("vmOff").disks[0].strStoragePolicy.clear();
        world->Control().ClearCalls();
        RestoreCtx ctx = Ctx();
        ctx.m_bBLRRestore = c.blr;
        EXPECT_EQ(c.result, obj->_RestoreVMStoragePolicies(ctx));
        // One call carries the policies of the machine and its disks together, hence 1 in the
        // first case as well.
        EXPECT_EQ(c.bridgeCalls, world->CallCount("AttachVMStoragePolicyToVMAndDisks"));
        EXPECT_EQ(c.vmPolicy, VM("vmOff").strStoragePolicy);
        EXPECT_EQ(c.diskPolicy, VM("vmOff").disks[0].strStoragePolicy);
        // Undoes the "turned off" case. Left at "0", the setting would make the "no catalog" case
        // return 1 before it looks for the file.
        settings.Set("VirtualServer", "bRestoreVMStoragePolicies", "1");
    }
}

TEST_F(RestoredVMFinishTest, RevertToTheSnapshotTakenBeforeWriting) {
    RestoreCtx ctx = Ctx();
    // Without a restore snapshot nothing is asked.
    EXPECT_TRUE(obj->RevertVMToLatestSnapshot(ctx));
    EXPECT_EQ(0, world->CallCount("RevertToCurrentSnapshot"));

    for (bool revertFails : {false, true}) {
        SCOPED_TRACE(revertFails);
        std::string snapshot;
        ASSERT_NE(0, obj->GetBridge()->CreateBackupSnapshot("vmOff", "", false, false, snapshot));
        // This reference is what switches the revert on; the call above without it did nothing.
        ctx.m_strReplicationSnapshot = snapshot;
        const std::vector<char> written(512, 'w');
        std::string error;
        // Written after the snapshot, so a revert has to discard these 512 bytes.
        ASSERT_TRUE(world->WriteGuestDisk(VM("vmOff"), 0, 0, written.data(), written.size(), error)) << error;
        if (revertFails) world->FailCall("RevertToCurrentSnapshot", "revert refused", 1);
        EvLogCapture log;
        // A refused revert is only logged: the result stays true and the snapshot is removed in
        // both passes.
        EXPECT_TRUE(obj->RevertVMToLatestSnapshot(ctx));
        EXPECT_EQ(revertFails, log.Contains("revert refused")) << log.All();
        EXPECT_TRUE(log.Contains("Successfully removed Snapshot of VM [vmOff]")) << log.All();
        EXPECT_TRUE(VM("vmOff").snapshots.empty());
        // A successful revert dropped what the restore wrote.
        std::vector<char> read(512);
        ASSERT_TRUE(world->ReadDiskContent(VM("vmOff").disks[0].CurrentFile(), 0, read.data(), read.size(), error))
            << error;
        // When the revert was refused, removing the snapshot keeps the written bytes and the two
        // buffers are equal; after a successful revert they differ.
        EXPECT_EQ(!revertFails, read != written);
    }
}

namespace {
// Answers both calls as told and counts them, so a test sees which ones StartDiskMapper made.
class ScriptedMapper : public CDiskMapper {
public:
    ScriptedMapper(bool init, bool preAttach) : m_init(init), m_preAttach(preAttach) {}
    bool Init() override {
        ++inits;
        return m_init;
    }
    bool PreAttachDisk() override {
        ++preAttaches;
        return m_preAttach;
    }
    int inits = 0, preAttaches = 0;

private:
    bool m_init, m_preAttach;
};
}  // namespace

TEST_F(RestoredVMFinishTest, DiskMapperStart) {
    // A failed Init ends the start at once, so PreAttachDisk is called 0 times even though it
    // would have succeeded.
    struct Case {
        bool init, preAttach, result;
        int preAttaches;
        const char* log;
    } cases[] = {
        {true, true, true, 1, ""},  // a success logs nothing
        {false, true, false, 0, "Warning: Disk Mapper failed to be initialized."},
        {true, false, false, 1, "CDiskMapper::PreAttachDisk() call returnen an error."},
    };
    for (const Case& c : cases) {
        ScriptedMapper mapper(c.init, c.preAttach);
        EvLogCapture log;
        EXPECT_EQ(c.result, obj->StartDiskMapper(mapper));
        EXPECT_EQ(1, mapper.inits);
        EXPECT_EQ(c.preAttaches, mapper.preAttaches);
        EXPECT_EQ(*c.log != '\0', log.Contains(c.log ? c.log : "")) << log.All();
    }
}
