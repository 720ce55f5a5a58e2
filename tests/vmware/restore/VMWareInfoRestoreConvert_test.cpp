// Conversion restore against a small simulated vCenter: the machine is
// created empty and given its disks, then matched to its device nodes and
// set to the source's hardware and boot disk. The disk-name, disk-add and
// connection steps are stood in for through the object's test hooks.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/base/ZxEnv.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/log/EvDebug.h"
#include "platform/vmdetect/ZXVMDetect.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tests/support/TempDir.h"
#include "vmware/RestoreCtxRoles.h"
#include "vmware/VMWareInfo.h"

namespace {

using VMInfoStructs::SDisk;
using VMInfoStructs::SVMInfo;

const char* const kServer = "vc.convert.test";
// Stored as a machine's QyStub.ReparseData, this marks it as an archived stub whose place a
// restore may take.
const char* const kStub4 = "<VMArchivingData stubStatus=\"4\" clientId=\"77\"/>";

// nBackingKind keeps its default, which has to be 1 for the naming hook below to give the disk a
// file name.
SDisk SourceDisk(const std::string& name, long long capacity, bool osDisk = false) {
    SDisk d;
    d.eDiskType = static_cast<DiskType_t>(18);
    d.strBackupFileName = name;
    d.strDatastoreName = "ds1";
    d.llMaxSize = static_cast<UINT64>(capacity);
    DiskRoles::OSDisk(d) = osDisk;
    return d;
}

// Holds one simulated server, a connected object and the records of its hooks. The tests run the
// phases in restore order: the init phase creates the machine and adds disks through the hooks,
// and later phases work from the context that init filled in.
class RestoreConvertTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The identity is static state that outlives the object, so it is reset here and again in
        // TearDown.
        CVMWareInfo::ResetLocalVMIdentityForTest();
        settings.Set("Platform", "dTempDirectory", dir.Path());
        VSphereSim::WorldBuilder b(kServer);
        b.Account("admin", "pw");
        b.Datacenter("DC1");
        b.Cluster("C1");
        b.Host("esx1", "C1");
        b.Host("esx2", "C1");
        // Both hosts see this datastore, which lets a stub registered on esx2 have its files where
        // a restore to esx1 would put its own.
        b.Datastore("ds1", "VMFS", 1LL << 40, {"esx1", "esx2"});
        b.Network("VM Network", {"esx1", "esx2"});
        world = b.Build();
        // Connect looks the server up by name, so the world has to be registered before it is
        // called.
        scoped.reset(new VSphereSim::ScopedServer(kServer, world));
        obj.reset(new CVMWareInfo(static_cast<VirtualServerInstanceType>(101)));
        ASSERT_EQ(1, obj->Connect(kServer, "admin", "pw"));

        CVMWareInfo::SRestoreStepHooks hooks;
        // Numbers only the file-backed disks: for conv.vmx in folder conv, the three disks of Ctx
        // get conv_0, conv_1 and conv_2, and the configuration entry between them uses no number.
        // The names are written into the context's own disks, although it arrives as const.
        hooks.uniqueDiskNames = [](std::set<std::string>&, const RestoreCtx& ctx, const std::string& folder,
                                   const std::string&, const std::string& file, int) {
            int n = 0;
            std::string base = file.substr(0, file.rfind('.'));
            for (auto& d : ctx.m_vecDisks)
                if (d.nBackingKind == 1) d.strFileName = "[ds1] " + folder + "/" + base + "_" + std::to_string(n++) + ".vmdk";
            return true;
        };
        // Plays the host's part in adding a disk. The name is recorded before the machine is
        // looked up, so the list shows attempts in call order, including failed ones.
        hooks.addDisk = [this](const RestoreCtx& ctx, const SDisk& disk, bool, bool) {
            added.push_back(disk.strBackupFileName);
            // Held to the end because vm points into the world's own data while its disks are
            // changed.
            std::lock_guard<std::recursive_mutex> hold(world->Mutex());
            std::string error;
            VSphereSim::SimVM* vm = world->FindVM(ctx.m_strVMName, ctx.m_strNewVMGuid, false, error);
            // Needs the name and GUID of the created machine, so the context must be filled in
            // before disks are added.
            if (!vm) return false;
            VSphereSim::SimDisk d;
            d.strFile = disk.strFileName;
            d.llCapacity = static_cast<long long>(disk.llMaxSize);
            d.strUuid = world->NewUuid();
            // Read before the disk is appended, so units run 0, 1, 2 in the order of adding. The
            // device node checks depend on this.
            d.nUnit = static_cast<int>(vm->disks.size());
            // The disk's files are laid out as a host adds a disk, so the
            // machine can power on.
            if (!world->CreateDiskFiles(d, false, error)) return false;
            vm->disks.push_back(d);
            return true;
        };
        // Reports success without opening anything; only the machine and host asked for are kept.
        hooks.connectAndOpen = [this](const RestoreCtx&, const SVMInfo& vm, const std::string& host) {
            connected.push_back(vm.strVMName + "@" + host);
            return true;
        };
        obj->SetRestoreStepHooksForTest(hooks);
    }
    void TearDown() override {
        // The object goes first, while the server and the lists its hooks write to still exist.
        obj.reset();
        CVMWareInfo::ResetLocalVMIdentityForTest();
    }

    // An empty GUID means a search by name alone. The result is null when there is no such
    // machine, and points into the world, so it must not be used after that machine is deleted.
    VSphereSim::SimVM* Find(const std::string& name) {
        std::string error;
        return world->FindVM(name, "", false, error);
    }
    // Counts from the last ClearCalls, so a test clears first when only the next phase matters.
    int Count(const std::string& method) { return world->Control().CallCount(method); }
    // A Linux machine of another hypervisor with three disks; the third
    // holds the operating system.
    RestoreCtx Ctx() {
        RestoreCtx ctx;
        ctx.m_eRestoreFlavor = VM_RESTORE_FLAVOR_FULL_VM;
        ctx.m_bConvert = true;
        ctx.m_strVMName = "conv";
        ctx.m_strDestHost = "esx1";
        ctx.m_strDestDatastore = "ds1";
        ctx.m_strGuestOS = "Ubuntu Linux (64-bit)";
        // These differ from the 1 CPU and 512 MB the machine is created with, so the tests can
        // tell the source's hardware from the new machine's.
        ctx.m_newVMInfo.llNumCPUs = 4;
        ctx.m_newVMInfo.llMemorySizeMB = 8192;
        ctx.m_newVMInfo.strFirmware = "efi";
        SDisk config;
        config.nBackingKind = 0;
        config.strIndexName = "conv.cfg";
        // The configuration entry sits at index 1, so the disks are at 0, 2 and 3. Tests that pick
        // a disk by index rely on this.
        ctx.m_vecDisks = {SourceDisk("data1", 1LL << 20), config, SourceDisk("data2", 2LL << 20),
                          SourceDisk("system", 3LL << 20, true)};
        VMInfoStructs::SVMNetworkCard card;
        card.strLabel = "Network adapter 1";
        card.strNetworkName = "VM Network";
        ctx.m_vecNetworkCards = {card};
        return ctx;
    }
    int LastError() { return static_cast<int>(obj->GetLastVMError()); }
    // A powered-off archived stub of the machine's name on the host.
    void ArchivedStub(const std::string& host) {
        // Keeps the world locked while the machine is added and then marked.
        std::lock_guard<std::recursive_mutex> hold(world->Mutex());
        VSphereSim::SimVM vm;
        vm.strName = "conv";
        vm.strGuid = world->NewUuid();
        vm.strInstanceUuid = world->NewUuid();
        vm.strMoref = world->NewMoref("vm");
        vm.strHost = host;
        vm.strDatacenter = "DC1";
        vm.strConfigFile = "[ds1] conv/conv.vmx";
        world->vms.push_back(vm);
        // Applied to the copy in the world's list, since the local vm is no longer connected with
        // it after the push.
        world->SetExtraConfig(world->vms.back(), "QyStub.ReparseData", kStub4);
    }

    ZXVMDetect::ScopedIdentity identity;
    ZXPlatformStore::ScopedOverrides settings;
    ZxEnv::FakeTime fakeTime;
    ZxTest::TempDir dir;
    // The world, its registration and the object are declared in the order they depend on each
    // other, so they are destroyed in reverse.
    std::shared_ptr<VSphereSim::World> world;
    std::unique_ptr<VSphereSim::ScopedServer> scoped;
    std::unique_ptr<CVMWareInfo> obj;
    std::vector<std::string> added, connected;
};

TEST_F(RestoreConvertTest, TheMachineIsCreatedSmallAndGetsItsDisksInOrder) {
    // The last row asks for the OS disk first but marks none, which must fall back to the order of
    // the list.
    struct Row {
        bool osFirst;
        bool osMarked;
        std::vector<std::string> order;
    } rows[] = {
        {false, true, {"data1", "data2", "system"}},
        {true, true, {"system", "data1", "data2"}},
        {true, false, {"data1", "data2", "system"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.osFirst ? "OS first" : "in order") + (row.osMarked ? "" : ", none marked"));
        // The machine left by the row before would otherwise block the creation, as overwriting is
        // not asked for.
        if (VSphereSim::SimVM* old = Find("conv")) {
            std::string ignored;
            obj->GetBridge()->DeleteVM("conv", old->strGuid);
        }
        added.clear();
        settings.Set("VirtualServer", "VWAddOSDiskFirst", row.osFirst ? 1 : 0);
        RestoreCtx ctx = Ctx();
        DiskRoles::OSDisk(ctx.m_vecDisks[3]) = row.osMarked;
        ASSERT_EQ(1, obj->_InitRestoreVM_VCB4_ConvertFullVM(ctx)) << LastError();
        EXPECT_EQ(row.order, added);
        VSphereSim::SimVM* vm = Find("conv");
        ASSERT_NE(nullptr, vm);
        EXPECT_EQ(1, vm->nNumCPU);
        EXPECT_EQ(512, vm->llMemoryMB);
        EXPECT_TRUE(ctx.m_bVMCreated);
        // Both GUID fields must name the new machine, because the later phases and a restart find
        // it through the context.
        EXPECT_EQ(vm->strGuid, ctx.m_strNewVMGuid);
        EXPECT_EQ(vm->strGuid, ctx.m_strExistingVMGuid);
        // The record is the new machine's, with the source's hardware kept
        // for the restore phase.
        EXPECT_EQ(vm->strMoref, ctx.m_newVMInfo.strMoref);
        EXPECT_EQ(4u, ctx.m_newVMInfo.llNumCPUs);
        EXPECT_EQ(8192, ctx.m_newVMInfo.llMemorySizeMB);
        EXPECT_EQ("efi", ctx.m_newVMInfo.strFirmware);
        // connected is not cleared between rows, so only its last entry belongs to this one.
        EXPECT_EQ(std::vector<std::string>{"conv@esx1"}, std::vector<std::string>{connected.back()});
    }
}

// Runs init twice with the same context, as a restarted job would.
TEST_F(RestoreConvertTest, ARestartReconnectsWithoutCreatingOrAddingAgainAndKeepsTheSourceHardware) {
    RestoreCtx ctx = Ctx();
    ASSERT_EQ(1, obj->_InitRestoreVM_VCB4_ConvertFullVM(ctx));
    // Drops the calls of the first run, so the zero counts below speak for the second run alone.
    world->Control().ClearCalls();
    added.clear();
    ASSERT_EQ(1, obj->_InitRestoreVM_VCB4_ConvertFullVM(ctx)) << LastError();
    EXPECT_EQ(0, Count("CreateVirtualMachine"));
    EXPECT_EQ(0, Count("DeleteVM"));
    EXPECT_TRUE(added.empty());
    // One connection for each run: the restart skips creation and disks but still has to connect.
    EXPECT_EQ(2u, connected.size());
    EXPECT_EQ(4u, ctx.m_newVMInfo.llNumCPUs);
    EXPECT_EQ(8192, ctx.m_newVMInfo.llMemorySizeMB);

    // The machine this restore created is gone.
    obj->GetBridge()->DeleteVM("conv", ctx.m_strNewVMGuid);
    // A restart must not quietly create a replacement, since the context says that this restore
    // already made its machine.
    EXPECT_EQ(0, obj->_InitRestoreVM_VCB4_ConvertFullVM(ctx));
    EXPECT_EQ(1, LastError());
}

// Without overwrite, a plain machine of the same name stops the restore with code 10. A stub is
// taken over when it is on the target host, and refused with the same code when it is on another.
TEST_F(RestoreConvertTest, AMachineOfTheSameName) {
    struct Row {
        const char* name;
        bool archived;
        const char* host;
        bool overwrite;
        int result, error;
        int creations;
        bool disksAdded;
    } rows[] = {
        {"plain, no overwrite", false, "esx1", false, 0, 10, 0, false},
        {"plain, overwrite", false, "esx1", true, 1, 0, 1, true},
        {"archived on the host is reused", true, "esx1", false, 1, 0, 0, true},
        {"archived elsewhere", true, "esx2", false, 0, 10, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (VSphereSim::SimVM* old = Find("conv")) obj->GetBridge()->DeleteVM("conv", old->strGuid);
        if (row.archived) {
            ArchivedStub(row.host);
        } else {
            // A complete init with a context of its own is the simplest way to get a plain machine
            // of that name.
            RestoreCtx first = Ctx();
            ASSERT_EQ(1, obj->_InitRestoreVM_VCB4_ConvertFullVM(first));
        }
        // Copied as a string, because the machine itself may be deleted by the call that follows.
        const std::string before = Find("conv")->strGuid;
        world->Control().ClearCalls();
        added.clear();
        // A fresh context has no record of a created machine, so this run is not taken for a
        // restart.
        RestoreCtx ctx = Ctx();
        ctx.m_bOverwrite = row.overwrite;
        EXPECT_EQ(row.result, obj->_InitRestoreVM_VCB4_ConvertFullVM(ctx));
        EXPECT_EQ(row.error, LastError());
        EXPECT_EQ(row.creations, Count("CreateVirtualMachine"));
        EXPECT_EQ(row.disksAdded, !added.empty());
        ASSERT_NE(nullptr, Find("conv"));
        // The GUID tells reuse from replacement: it stays when nothing was created and changes
        // when the machine was overwritten.
        EXPECT_EQ(row.creations == 0, Find("conv")->strGuid == before);
    }
}

TEST_F(RestoreConvertTest, ARefusedCreationGivesItsReason) {
    world->FailCall("CreateVirtualMachine", "no room on ds1");
    RestoreCtx ctx = Ctx();
    EXPECT_EQ(0, obj->_InitRestoreVM_VCB4_ConvertFullVM(ctx));
    EXPECT_EQ(20, LastError());
    // The server's own text has to reach the caller, not just the code.
    EXPECT_NE(std::string::npos, obj->GetLastVMErrorDetails().find("no room on ds1"));
    EXPECT_FALSE(ctx.m_bVMCreated);
    EXPECT_TRUE(added.empty());
}

// The boot order is sent only when the OS disk is not already the first one, and a refusal becomes
// a failure entry while the phase still succeeds.
TEST_F(RestoreConvertTest, TheRestorePhaseSetsDeviceNodesHardwareAndBootDisk) {
    struct Row {
        const char* name;
        // An index into m_vecDisks, where 1 is the configuration entry and so not a valid choice.
        int osIndex;  // among the disks, -1 none
        bool bootFails;
        int bootCalls;
        bool failureEntry;
    } rows[] = {
        {"OS disk third", 3, false, 1, false},
        {"OS disk first", 0, false, 0, false},
        {"no OS disk", -1, false, 0, false},
        {"boot order refused", 3, true, 1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (VSphereSim::SimVM* old = Find("conv")) obj->GetBridge()->DeleteVM("conv", old->strGuid);
        // With disks added in list order, data1, data2 and system get units 0, 1 and 2.
        settings.Set("VirtualServer", "VWAddOSDiskFirst", 0);
        RestoreCtx ctx = Ctx();
        DiskRoles::OSDisk(ctx.m_vecDisks[3]) = false;
        if (row.osIndex >= 0) {
            // The OS disk keeps the controller kind it comes with.
            DiskRoles::OSDisk(ctx.m_vecDisks[row.osIndex]) = true;
            // Differs from the scsi found on the machine, so the checks below can see whether the
            // OS disk's own kind was kept.
            ctx.m_vecDisks[row.osIndex].strBusType = "sata";
        }
        ASSERT_EQ(1, obj->_InitRestoreVM_VCB4_ConvertFullVM(ctx));
        // A disk the machine did not receive under its name.
        ctx.m_vecDisks[2].strFileName = "[ds1] conv/renamed.vmdk";
        world->Control().ClearCalls();
        if (row.bootFails) world->FailCall("ReconfigureVMBootOptions", "device busy");
        EvLogCapture logs;

        EXPECT_EQ(1, obj->_RestoreVM_VCB4_ConvertFullVM(ctx)) << LastError();
        // Lifts the refusal so that it cannot reach the next row.
        world->ClearFailures();
        VSphereSim::SimVM* vm = Find("conv");
        ASSERT_NE(nullptr, vm);
        EXPECT_EQ(4, vm->nNumCPU);
        EXPECT_EQ(8192, vm->llMemoryMB);
        EXPECT_EQ("efi", vm->strFirmware);
        ASSERT_EQ(1u, vm->nics.size());
        EXPECT_EQ("VM Network", vm->nics[0].strNetwork);
        // The record now is the reconfigured machine's.
        EXPECT_EQ(4u, ctx.m_newVMInfo.llNumCPUs);

        EXPECT_EQ(row.osIndex == 0 ? "sata" : "scsi", ctx.m_vecDisks[0].strBusType);
        EXPECT_EQ(row.osIndex == 3 ? "sata" : "scsi", ctx.m_vecDisks[3].strBusType);
        EXPECT_EQ(0u, ctx.m_vecDisks[0].nUnitNumber);
        EXPECT_EQ(2u, ctx.m_vecDisks[3].nUnitNumber);
        EXPECT_EQ("", ctx.m_vecDisks[2].strBusType);
        EXPECT_TRUE(logs.Contains("Unable to locate virtual device node for [[ds1] conv/renamed.vmdk]"));

        // Refused calls count too, which is why the failing row also expects one.
        EXPECT_EQ(row.bootCalls, Count("ReconfigureVMBootOptions"));
        if (row.bootCalls && !row.bootFails)
            EXPECT_EQ(std::vector<std::string>{ctx.m_vecDisks[3].strFileName}, vm->bootDisks);
        else
            EXPECT_TRUE(vm->bootDisks.empty());
        ASSERT_EQ(row.failureEntry ? 1u : 0u, ctx.m_vecFailures.size());
        if (row.failureEntry) {
            EXPECT_EQ(ctx.m_vecDisks[3].strFileName, ctx.m_vecFailures[0].strItem);
            EXPECT_EQ("Failed to set boot disk", ctx.m_vecFailures[0].strReason);
        }
    }
}

TEST_F(RestoreConvertTest, TheRestorePhaseFailsWhenTheMachineCannotBeSet) {
    RestoreCtx ctx = Ctx();
    ASSERT_EQ(1, obj->_InitRestoreVM_VCB4_ConvertFullVM(ctx));
    // Unlike a refused boot order, a refused hardware change fails the phase, and the machine
    // keeps the single CPU it was created with.
    world->FailCall("ReconfigureVM", "invalid configuration");
    EXPECT_EQ(0, obj->_RestoreVM_VCB4_ConvertFullVM(ctx));
    world->ClearFailures();
    EXPECT_EQ(1, Find("conv")->nNumCPU);

    obj->GetBridge()->DeleteVM("conv", ctx.m_strNewVMGuid);
    EXPECT_EQ(0, obj->_RestoreVM_VCB4_ConvertFullVM(ctx));
    EXPECT_EQ(1, LastError());
    // With the machine gone the controller type is an empty string, and the reason is left in the
    // last error.
    EXPECT_EQ("", obj->GetVMDiskControllerTypeForConversion(ctx));
    EXPECT_EQ(1, LastError());
}

TEST_F(RestoreConvertTest, ThePostPhasePowersOnAndNeverFails) {
    RestoreCtx ctx = Ctx();
    ctx.m_bPowerOn = true;
    ASSERT_EQ(1, obj->_InitRestoreVM_VCB4_ConvertFullVM(ctx));
    // A Linux conversion needs no customisation by default.
    EXPECT_EQ(1, obj->_PostRestoreVM_VCB4_ConvertFullVM(ctx));
    EXPECT_EQ(VSphereSim::POWER_ON, Find("conv")->nPowerState);
    EXPECT_TRUE(ctx.m_vecFailures.empty());

    // A customisation that cannot reach an appliance and a refused power-on
    // leave the phase successful, with the customisation's failure entry.
    obj->GetBridge()->PowerOffVM("conv", ctx.m_strNewVMGuid);
    world->FailCall("PowerOnVM", "no licence");
    // A Windows guest makes the phase try the customisation that the Linux one skipped.
    ctx.m_strGuestOS = "Windows Server 2016";
    EXPECT_EQ(1, obj->_PostRestoreVM_VCB4_ConvertFullVM(ctx));
    EXPECT_EQ(VSphereSim::POWER_OFF, Find("conv")->nPowerState);
    // Only the customisation leaves an entry; the refused power-on adds none.
    ASSERT_EQ(1u, ctx.m_vecFailures.size());
    EXPECT_EQ("Failed to update one or more IP settings of virtual machine", ctx.m_vecFailures[0].strReason);
}

TEST_F(RestoreConvertTest, ThePreRestorePhaseGoesOnWithoutTheMachine) {
    RestoreCtx ctx = Ctx();
    // Init is not run, so no machine exists under this name or GUID. The phase must log that and
    // still report success.
    ctx.m_strNewVMGuid = "no-such-guid";
    EvLogCapture logs;
    EXPECT_EQ(1, obj->_PreRestoreVM_VCB4_ConvertFullVM(ctx));
    EXPECT_TRUE(logs.Contains("Cannot get VMInfo to re-enable vMotion for VM: [conv]"));
}

}  // namespace
