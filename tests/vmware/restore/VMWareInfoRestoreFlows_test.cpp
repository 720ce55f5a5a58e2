// Restore phases against a small simulated vCenter: the phase dispatch, the
// close and cleanup, the full-VM initialisation and finishing, the upload of
// the configuration files, the disk-to-VM restore and the changed-block
// checks. The disk-name, disk-add and connection steps are stood in for
// through the object's test hooks, so each phase's own logic is what runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base/ZxEnv.h"
#include "platform/client/ClientProperties.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/vmdetect/ZXVMDetect.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tests/support/TempDir.h"
#include "tests/vmware/restore/RestoreTestWorld.h"
#include "vmware/VMWareInfo.h"

namespace {

using VMInfoStructs::SDisk;
using VMInfoStructs::SVMInfo;

// The same name goes to the world builder, to the ScopedServer registration and to Connect, so the
// connection in SetUp ends at the simulated world.
const char* const kServer = "vc.restore.test";
// Stub data as it sits in a machine's QyStub.ReparseData setting. Status 4 is read as archived,
// while a row further down shows status 2 is not, and the client ID 77 is the value the phases are
// expected to hand back in m_nClientID.
const char* const kStub4 = "<VMArchivingData stubStatus=\"4\" clientId=\"77\"/>";

SDisk SlotDisk(const std::string& backupName, long long capacity, const std::string& changeId = "") {
    SDisk d;
    d.eDiskType = static_cast<DiskType_t>(18);
    d.strBackupFileName = backupName;
    d.strIndexName = "scsi0-" + std::to_string(capacity % 7) + "-" + backupName;
    d.strDatastoreName = "ds1";
    d.llMaxSize = static_cast<UINT64>(capacity);
    d.strChangeId = changeId;
    return d;
}

SDisk ConfigEntry(const std::string& name) { return ZxTest::RestoreConfigEntry(name); }

// Gives each test a fresh world with a running "src" (two disks) and a "target" (one disk), plus a
// connected CVMWareInfo. Tests call the phases directly and then judge them by the result, the
// last error, the context fields and the state of the world. The flags and lists at the end of the
// class steer the hooks and record what they were asked to do.
class RestoreFlowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This state is static, so it outlives a single object. It is reset here and again in
        // TearDown so that one test cannot influence the next.
        CVMWareInfo::ResetLocalVMIdentityForTest();
        settings.Set("Platform", "dTempDirectory", dir.Path());
        VSphereSim::WorldBuilder b(kServer);
        ZxTest::AddRestoreSite(b, "admin", "pw");
        VSphereSim::SimVM& src = b.VM("src", "esx1", "ds1");
        // Running on purpose: replacing this machine needs a power-off first, which the overwrite
        // and changed-block tests count on or make fail.
        src.nPowerState = VSphereSim::POWER_ON;
        // The two sizes match the slot disks in FullCtx, so the default context describes a backup
        // of this very machine.
        b.Disk(src, 1LL << 20);
        b.Disk(src, 2LL << 20);
        VSphereSim::SimVM& target = b.VM("target", "esx1", "ds1");
        b.Disk(target, 1LL << 20);
        world = b.Build();
        // The world has to be registered under the server name before Connect is called, because
        // Connect is given nothing but the name and the credentials.
        scoped.reset(new VSphereSim::ScopedServer(kServer, world));
        obj.reset(new CVMWareInfo(static_cast<VirtualServerInstanceType>(101)));
        // A fatal failure in SetUp makes the framework skip the test body, so no test runs with a
        // null bridge.
        ASSERT_EQ(1, obj->Connect(kServer, "admin", "pw"));
        bridge = obj->GetBridge();

        CVMWareInfo::SRestoreStepHooks hooks;
        // Names the disks straight in the context. The context arrives as const, yet m_vecDisks
        // can be written through it, and the phases report their results the same way. With folder
        // "src", file "src.vmx" and lowest 0, the disks become "[ds1] src/src_1.vmdk" and "[ds1]
        // src/src_2.vmdk", since the number is raised before it is used.
        hooks.uniqueDiskNames = [this](std::set<std::string>& used, const RestoreCtx& ctx, const std::string& folder,
                                       const std::string&, const std::string& file, int lowest) {
            ++nameCalls;
            int n = lowest;
            std::string base = file.substr(0, file.rfind('.'));
            for (auto& d : ctx.m_vecDisks) {
                // Entries of another backing kind keep their name and use up no number.
                if (d.nBackingKind != 1) continue;
                d.strFileName = "[" + d.strDatastoreName + "] " + folder + "/" + base + "_" + std::to_string(++n) + ".vmdk";
                used.insert(d.strFileName);
            }
            // The names are assigned even when the hook is set to fail, so a test of the failure
            // sees the answer change and nothing else.
            return namesOk;
        };
        // Attaches a disk to the simulated machine by editing the world directly. The call is
        // recorded before its outcome is known, so refused attempts show up in addCalls too.
        hooks.addDisk = [this](const RestoreCtx& ctx, const SDisk& disk, bool toProxy, bool) {
            addCalls.push_back((toProxy ? "proxy:" : "vm:") + disk.strFileName);
            // A refusal applies to the real machine and not to the proxy. That lets a disk which
            // could not be moved be put back on the proxy, as the partial-move test needs.
            if (failAddFor.count(disk.strFileName) && !toProxy) return false;
            // The machine's disk list is changed in place below, so the world stays locked until
            // the configuration has been written. The mutex is recursive, which allows world
            // methods called under it to take it again.
            std::lock_guard<std::recursive_mutex> hold(world->Mutex());
            // The proxy is looked up by its own name and GUID, the restored machine by m_strVMName
            // and m_strNewVMGuid. The phase must therefore have filled in these context fields
            // before it adds a disk.
            std::string error;
            VSphereSim::SimVM* vm = toProxy ? world->FindVM(ctx.m_strProxyVMName, ctx.m_strProxyVMGuid, false, error)
                                            : world->FindVM(ctx.m_strVMName, ctx.m_strNewVMGuid, false, error);
            if (!vm) return false;
            VSphereSim::SimDisk d;
            d.strFile = disk.strFileName;
            d.llCapacity = static_cast<long long>(disk.llMaxSize);
            // A disk that already has a GUID keeps it when it moves between machines; a disk
            // without one is given a fresh UUID.
            d.strUuid = disk.strDiskGuid.empty() ? world->NewUuid() : disk.strDiskGuid;
            // The unit is the position at the end of the list: 0 on an empty machine, 1 for the
            // next disk.
            d.nUnit = static_cast<int>(vm->disks.size());
            vm->disks.push_back(d);
            // As a host does: the configuration names the machine's disks.
            return world->WriteConfigDisks(*vm, error);
        };
        // Opens nothing, but records the machine name, which lets tests tell whether the phase
        // connected to the restored machine or to the proxy.
        hooks.connectAndOpen = [this](const RestoreCtx&, const SVMInfo& vm, const std::string&) {
            connected.push_back(vm.strVMName);
            return connectOk;
        };
        obj->SetRestoreStepHooksForTest(hooks);
    }
    // The object goes first, while the world, the server registration and the settings it may use
    // on the way out still exist. Its hooks also hold a pointer to this fixture.
    void TearDown() override {
        obj.reset();
        CVMWareInfo::ResetLocalVMIdentityForTest();
    }

    // Returns a pointer into the world, or null if no machine has that name. Look the machine up
    // again after a phase that may delete or replace it, and copy its GUID beforehand if it is
    // needed later.
    VSphereSim::SimVM* Find(const std::string& name) { return ZxTest::FindSimVM(*world, name); }
    // Counts the calls recorded since the last ClearCalls. Tests that create machines through the
    // bridge clear the record first if those calls would spoil the count.
    int Count(const std::string& method) { return ZxTest::CountCalls(*world, method); }
    // A full-VM context for a backup of "src": one configuration entry and two slot disks.
    // Overwrite is left to the tests that need it.
    RestoreCtx FullCtx(const std::string& name) {
        RestoreCtx ctx = ZxTest::FullRestoreCtx(name);
        ctx.m_bKeepNewGuid = true;
        ctx.m_vecDisks = {ConfigEntry("src.vmx"), SlotDisk("src.vmdk", 1LL << 20), SlotDisk("src_1.vmdk", 2LL << 20)};
        return ctx;
    }
    int LastError() { return static_cast<int>(obj->GetLastVMError()); }

    // The order of these members matters. They are destroyed in reverse, so the object goes before
    // the server registration and the world, and the identity and settings overrides are lifted
    // last.
    ZXVMDetect::ScopedIdentity identity;
    ZXPlatformStore::ScopedOverrides settings;
    // Replaces waiting by counting, so the retry test can check the number of pauses without
    // spending the time.
    ZxEnv::FakeTime fakeTime;
    ZxTest::TempDir dir;
    std::shared_ptr<VSphereSim::World> world;
    std::unique_ptr<VSphereSim::ScopedServer> scoped;
    std::unique_ptr<CVMWareInfo> obj;
    VISDKCppBridge::CVISDKCppBridge* bridge = nullptr;
    bool namesOk = true, connectOk = true;
    int nameCalls = 0;
    std::vector<std::string> addCalls, connected;
    std::set<std::string> failAddFor;
};

// The phases answer 0 for a flavour they do not know, while close and cleanup answer 1. The
// context claims that a machine was created and points at "src", so a cleanup that acted in spite
// of the unknown flavour would delete it.
TEST_F(RestoreFlowsTest, UnknownFlavourAnswersZeroInPhasesAndOneInCloseAndCleanup) {
    RestoreCtx ctx;
    ctx.m_eRestoreFlavor = 7;
    ctx.m_bVMCreated = true;
    ctx.m_strExistingVMGuid = Find("src")->strGuid;
    ctx.m_strVMName = "src";
    using Phase = int (CVMWareInfo::*)(const RestoreCtx&);
    for (Phase p : {&CVMWareInfo::_InitRestoreVM_VCB4, &CVMWareInfo::_PreRestoreVM_VCB4, &CVMWareInfo::_RestoreVM_VCB4,
                    &CVMWareInfo::_PostRestoreVM_VCB4}) {
        // A stale error is planted before each phase; reading 0 afterwards shows that the phase
        // resets the code on entry instead of leaving the old one.
        obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(5));
        EXPECT_EQ(0, (obj.get()->*p)(ctx));
        EXPECT_EQ(0, LastError());
    }
    EXPECT_EQ(1, obj->_CloseRestoreVM_VCB4(ctx));
    EXPECT_EQ(1, obj->_CleanupRestoreVM_VCB4(ctx));
    EXPECT_NE(nullptr, Find("src"));
    EXPECT_TRUE(ctx.m_bVMCreated);
}

// The dispatch is judged by the error code: each context breaks a rule that belongs to one
// flavour, so the code tells which initialisation ran.
TEST_F(RestoreFlowsTest, PhasesReachTheirFlavour) {
    // Full VM onto an existing name without overwrite: the full-VM rule (10).
    RestoreCtx full = FullCtx("src");
    EXPECT_EQ(0, obj->_InitRestoreVM_VCB4(full));
    EXPECT_EQ(10, LastError());
    // Disks into a suspended machine: the disk-to-VM rule (57).
    Find("target")->nPowerState = VSphereSim::POWER_SUSPENDED;
    RestoreCtx disks;
    disks.m_eRestoreFlavor = VM_RESTORE_FLAVOR_DISKS;
    disks.m_strVMName = "target";
    EXPECT_EQ(0, obj->_InitRestoreVM_VCB4(disks));
    EXPECT_EQ(57, LastError());
    // Flavours not in this build fail with a code, never succeed.
    RestoreCtx instant;
    instant.m_eRestoreFlavor = VM_RESTORE_FLAVOR_INSTANT;
    EXPECT_EQ(0, obj->_InitRestoreVM_VCB4(instant));
    EXPECT_NE(0, LastError());
}

TEST_F(RestoreFlowsTest, OverwriteReplacesTheMachineAndCleanupLeavesNothing) {
    // Copied before the phase, because the old machine is deleted on the way and a pointer to it
    // would no longer be valid.
    const std::string oldGuid = Find("src")->strGuid;
    RestoreCtx ctx = FullCtx("src");
    ctx.m_bOverwrite = true;
    ASSERT_EQ(1, obj->_InitRestoreVM_VCB4(ctx));
    VSphereSim::SimVM* vm = Find("src");
    ASSERT_NE(nullptr, vm);
    // The same name with a different GUID shows that the machine was deleted and created anew, not
    // reused.
    EXPECT_NE(oldGuid, vm->strGuid);
    EXPECT_EQ(1, Count("PowerOffVM"));
    EXPECT_EQ(1, Count("DeleteVM"));
    EXPECT_TRUE(ctx.m_bVMCreated);
    // Both GUID fields now name the created machine. Together with m_bVMCreated they are what the
    // cleanup goes by when it decides what to delete.
    EXPECT_EQ(vm->strGuid, ctx.m_strNewVMGuid);
    EXPECT_EQ(vm->strGuid, ctx.m_strExistingVMGuid);
    EXPECT_EQ("src", ctx.m_strOldVMName);
    // Three entries went in and two disks came out: the configuration entry does not become a
    // disk.
    EXPECT_EQ(2u, vm->disks.size());
    EXPECT_EQ(std::vector<std::string>{"src"}, connected);

    EXPECT_EQ(1, obj->_CleanupRestoreVM_VCB4(ctx));
    EXPECT_EQ(nullptr, Find("src"));
    // Clearing the flag is what makes a second cleanup harmless, as checked below by the absence
    // of another DeleteVM.
    EXPECT_FALSE(ctx.m_bVMCreated);
    EXPECT_FALSE(world->DatastoreFileExists("[ds1] src/src.vmx"));
    // A second cleanup finds nothing more to undo.
    world->Control().ClearCalls();
    EXPECT_EQ(1, obj->_CleanupRestoreVM_VCB4(ctx));
    EXPECT_EQ(0, Count("DeleteVM"));
}

// Each row breaks one step of the initialisation and states whether the context must still mark a
// machine for the cleanup. An error of 0 in a row means that the code is not checked, just that
// the phase fails.
TEST_F(RestoreFlowsTest, FailuresOfTheInitialisation) {
    struct Row {
        const char* what;
        std::function<void(RestoreCtx&)> prepare;
        int error;
        bool newVMLeft;  // the context marks a machine for the cleanup
    };
    // In the power-off row no machine may be marked: the overwrite stops before the deletion, and
    // marking "src" would make the cleanup remove the user's own machine. In the restarted row the
    // mark comes from the context itself and has to survive the failure.
    const std::vector<Row> rows = {
        {"creation refused", [&](RestoreCtx&) { world->FailCall("CreateVM", "no room on ds1"); }, 20, false},
        {"restarted, machine gone",
         [&](RestoreCtx& c) {
             c.m_strVMName = "gone";
             c.m_bVMCreated = true;
             c.m_strExistingVMGuid = "guid-of-a-gone-machine";
         },
         1, true},
        {"disk names", [&](RestoreCtx&) { namesOk = false; }, 0, true},
        {"connection", [&](RestoreCtx&) { connectOk = false; }, 0, true},
        {"power-off for overwrite",
         [&](RestoreCtx& c) {
             c.m_strVMName = "src";
             c.m_bOverwrite = true;
             world->FailCall("PowerOffVM", "busy");
         },
         60, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Failures and hook answers set by the row before would otherwise carry over, since the
        // rows share one world.
        world->ClearFailures();
        namesOk = connectOk = true;
        RestoreCtx ctx = FullCtx("fresh");
        row.prepare(ctx);
        EXPECT_EQ(0, obj->_InitRestoreVM_VCB4(ctx));
        if (row.error) {
            EXPECT_EQ(row.error, LastError());
        }
        if (row.error == 20) {
            EXPECT_NE(std::string::npos, obj->GetLastVMErrorDetails().find("no room on ds1"));
        }
        EXPECT_EQ(row.newVMLeft, ctx.m_bVMCreated);
        obj->_CleanupRestoreVM_VCB4(ctx);
        // Run after the cleanup, this shows that a machine created before the names or the
        // connection failed is removed again, while "src" survives every row.
        EXPECT_EQ(nullptr, Find("fresh"));
        EXPECT_NE(nullptr, Find("src"));
    }
}

// Backup snapshots on the existing machine stop a new job with 258. A job that carries the ID of
// one of them in m_strReplicationSnapshot gets past this check, even with the other snapshot
// present.
TEST_F(RestoreFlowsTest, BackupSnapshotsOnTheExistingMachine) {
    std::string first, second;
    ASSERT_TRUE(bridge->CreateBackupSnapshot("src", "", false, false, first));
    ASSERT_TRUE(bridge->CreateBackupSnapshot("src", "", false, false, second));
    RestoreCtx ctx = FullCtx("src");
    EXPECT_EQ(0, obj->_InitRestoreVM_VCB4(ctx));
    EXPECT_EQ(258, LastError());
    // A restarted job whose own snapshot is one of them goes on (and then
    // meets the existing machine).
    RestoreCtx again = FullCtx("src");
    again.m_strReplicationSnapshot = second;
    EXPECT_EQ(0, obj->_InitRestoreVM_VCB4(again));
    EXPECT_EQ(10, LastError());
}

// A machine that carries stub data may be taken over in place of creating a new one, but not if it
// has disks (6000) or is running (6001).
TEST_F(RestoreFlowsTest, ArchivedStubMachines) {
    struct Row {
        const char* what;
        bool powerOn;
        bool withDisks;
        int result;
        int error;
    };
    const std::vector<Row> rows = {
        {"stub with disks", false, true, 0, 6000},
        {"stub powered on", false, false, 0, 6001},
        {"stub taken over", false, false, 1, 0},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.what);
        // The machines of earlier rows stay in the world, so each row needs a name of its own.
        const std::string name = "stub" + std::to_string(i);
        std::string guid;
        ASSERT_TRUE(bridge->CreateVM(name, "esx1", "[ds1]", "", "", guid));
        VSphereSim::SimVM* vm = Find(name);
        world->SetExtraConfig(*vm, "QyStub.ReparseData", kStub4);
        // Put straight into the list, since the rule is about a stub having a disk at all, not
        // about which one.
        if (row.withDisks) vm->disks.push_back(VSphereSim::SimDisk());
        if (row.error == 6001) vm->nPowerState = VSphereSim::POWER_ON;
        // The bridge has just created the stub itself; without clearing, the check for no CreateVM
        // below would count that call.
        world->Control().ClearCalls();
        RestoreCtx ctx = FullCtx(name);
        ctx.m_vecDisks = {ConfigEntry(name + ".vmx")};
        EXPECT_EQ(row.result, obj->_InitRestoreVM_VCB4(ctx));
        EXPECT_EQ(row.error, LastError());
        // The archive mark is set even when the stub is refused, so a caller can see what kind of
        // machine caused the error.
        EXPECT_TRUE(ctx.m_bArchivedVM);
        if (row.result) {
            // Taking over means that no machine is created: the context gets the stub's own GUID,
            // and the client ID comes out of the stub data.
            EXPECT_EQ(0, Count("CreateVM"));
            EXPECT_EQ(guid, ctx.m_strNewVMGuid);
            EXPECT_EQ(77u, ctx.m_nClientID);
        }
    }
}

TEST_F(RestoreFlowsTest, ArchiveStubDataIsReadSafely) {
    struct Row {
        const char* what;
        std::string text;
        bool archived;
        unsigned long client;
    };
    // Unreadable data counts as not archived and is not an error. The last row defines an entity
    // that stands for 4, so a parser that expanded it would report the machine as archived; the
    // expected answer is no.
    const std::vector<Row> rows = {
        {"none", "", false, 0},
        {"archived", kStub4, true, 77},
        {"other status", "<VMArchivingData stubStatus=\"2\" clientId=\"5\"/>", false, 0},
        {"not XML", "stub!", false, 0},
        {"document type refused",
         "<!DOCTYPE VMArchivingData [<!ENTITY s \"4\">]><VMArchivingData stubStatus=\"&s;\"/>", false, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        SVMInfo vm;
        vm.strStubData = row.text;
        std::string out;
        // Starts as the opposite of the expected answer, so the test passes only if the call
        // really writes the flag.
        bool archived = !row.archived;
        unsigned long client = 0;
        EXPECT_EQ(1, obj->VMArchIsVMArchived("vm", vm, out, archived, client));
        EXPECT_EQ(row.archived, archived);
        EXPECT_EQ(row.client, client);
    }
}

// Changed-block tracking needs virtual hardware 7 or later, so vmx-06 sees neither call. On vmx-19
// tracking is switched off and on again, and with m_bBLRRestore it is switched off and left off.
TEST_F(RestoreFlowsTest, PostRestoreChangeTrackingAndPowerOn) {
    struct Row {
        const char* hw;
        bool blr;
        int disables;
        int enables;
    };
    for (const Row& row : {Row{"vmx-06", false, 0, 0}, Row{"vmx-19", false, 1, 1}, Row{"vmx-19", true, 1, 0}}) {
        SCOPED_TRACE(std::string(row.hw) + (row.blr ? " BLR" : ""));
        VSphereSim::SimVM* vm = Find("target");
        // The rows share the machine and the previous one powered it on, so it is switched off for
        // the final check to mean something.
        vm->nPowerState = VSphereSim::POWER_OFF;
        RestoreCtx ctx = FullCtx("target");
        ctx.m_strNewVMGuid = vm->strGuid;
        // Deliberately not the machine's GUID. The tracking calls checked below must carry
        // m_strNewVMGuid, and a phase that used this field would be caught.
        ctx.m_strExistingVMGuid = "guid-it-was-created-with";
        ctx.m_newVMInfo.strHardwareVersion = row.hw;
        ctx.m_bBLRRestore = row.blr;
        ctx.m_bPowerOn = true;
        world->Control().ClearCalls();
        EXPECT_EQ(1, obj->_PostRestoreVM_VCB4(ctx));
        EXPECT_EQ(row.disables, Count("SetChangeTrackingDisabled"));
        EXPECT_EQ(row.enables, Count("SetChangeTrackingEnabled"));
        for (const auto& c : world->Calls())
            if (c.strMethod.find("ChangeTracking") != std::string::npos) {
                EXPECT_NE(std::string::npos, c.strArgs.find(vm->strGuid));
            }
        EXPECT_EQ(VSphereSim::POWER_ON, vm->nPowerState);
    }
}

// Archiving leaves its marks in several places: a machine setting, a custom field, two files
// beside the configuration and a property of the client. The test plants them one by one and
// expects the finishing phase to clear them together.
TEST_F(RestoreFlowsTest, PostRestoreLiftsArchiveStub) {
    VSphereSim::SimVM* vm = Find("target");
    world->SetExtraConfig(*vm, "QyStub.ReparseData", kStub4);
    vm->customFields["Archived"] = "yes";
    std::string error;
    ASSERT_TRUE(world->WriteDatastoreFile("[ds1] target/target.vmx.qy_original", "x", error));
    ASSERT_TRUE(world->WriteDatastoreFile("[ds1] target/target.vmx.qy_stub", "x", error));
    // The property is stored under the same ID that goes into m_nClientID below; that is how the
    // phase finds the client.
    ClientProperties(77).setClientArchived(true);
    RestoreCtx ctx = FullCtx("target");
    ctx.m_strNewVMGuid = vm->strGuid;
    // Read after the stub data was written, so the machine information handed to the phase
    // describes the machine as a stub.
    ASSERT_TRUE(obj->GetVMInfoForVM("target", vm->strGuid, "", 0x2000005b, 0, ctx.m_newVMInfo));
    ctx.m_bArchivedVM = true;
    ctx.m_nClientID = 77;
    EXPECT_EQ(1, obj->_PostRestoreVM_VCB4(ctx));
    EXPECT_EQ("", world->GetExtraConfig(*vm, "QyStub.ReparseData"));
    EXPECT_EQ("", vm->customFields["Archived"]);
    EXPECT_FALSE(ClientProperties(77).isClientArchived());
    EXPECT_FALSE(world->DatastoreFileExists("[ds1] target/target.vmx.qy_original"));
    EXPECT_FALSE(world->DatastoreFileExists("[ds1] target/target.vmx.qy_stub"));
}

TEST_F(RestoreFlowsTest, CleanupOfEachKindOfRestore) {
    // Changed-block restore into the source: only the restore's snapshot goes.
    {
        // Taken before the restore's snapshot, to show that the cleanup removes by snapshot ID and
        // does not clear the machine's whole list.
        std::string userSnap;
        ASSERT_TRUE(bridge->CreateSnapshotWithName("src", "", "user", "", false, false, userSnap));
        std::string restoreSnap;
        ASSERT_TRUE(bridge->CreateBackupSnapshot("src", "", false, false, restoreSnap));
        RestoreCtx ctx = FullCtx("");
        // With this set, the machine is the user's own source, named by m_strOldVMName and its
        // GUID. It must stay although m_strExistingVMGuid points at it as well.
        ctx.m_bCBTRestoreRunning = true;
        ctx.m_strOldVMName = "src";
        ctx.m_strOldVMGuid = Find("src")->strGuid;
        ctx.m_strReplicationSnapshot = restoreSnap;
        ctx.m_strExistingVMGuid = ctx.m_strOldVMGuid;
        EXPECT_EQ(1, obj->_CleanupRestoreVM_VCB4(ctx));
        ASSERT_NE(nullptr, Find("src"));
        ASSERT_EQ(1u, Find("src")->snapshots.size());
        EXPECT_EQ("user", Find("src")->snapshots[0].strName);
        EXPECT_TRUE(ctx.m_strReplicationSnapshot.empty());
    }
    // Disk-to-VM: the proxy machine goes, the target stays.
    {
        std::string proxyGuid;
        ASSERT_TRUE(bridge->CreateVM("target_QY_BACKUP", "esx1", "[ds1]", "", "", proxyGuid));
        RestoreCtx ctx;
        ctx.m_eRestoreFlavor = VM_RESTORE_FLAVOR_DISKS;
        ctx.m_strVMName = "target";
        // The two GUIDs differ here: the new one is the target's, the existing one the proxy's.
        // The cleanup must delete the second; mixing them up would delete the machine being
        // restored into.
        ctx.m_strNewVMGuid = Find("target")->strGuid;
        ctx.m_strProxyVMName = "target_QY_BACKUP";
        ctx.m_strProxyVMGuid = proxyGuid;
        ctx.m_bVMCreated = true;
        ctx.m_strExistingVMGuid = proxyGuid;
        EXPECT_EQ(1, obj->_CleanupRestoreVM_VCB4(ctx));
        EXPECT_EQ(nullptr, Find("target_QY_BACKUP"));
        EXPECT_NE(nullptr, Find("target"));
    }
    // An archived stub taken over goes back to its stub, it is not deleted.
    {
        // The context looks just like that of a newly created machine, which the cleanup would
        // delete. The stub data on the machine is what turns the deletion into stubbing it again.
        VSphereSim::SimVM* vm = Find("target");
        world->SetExtraConfig(*vm, "QyStub.ReparseData", kStub4);
        RestoreCtx ctx = FullCtx("target");
        ctx.m_strNewVMGuid = vm->strGuid;
        ctx.m_bVMCreated = true;
        ctx.m_strExistingVMGuid = vm->strGuid;
        EXPECT_EQ(1, obj->_CleanupRestoreVM_VCB4(ctx));
        ASSERT_NE(nullptr, Find("target"));
        EXPECT_TRUE(Find("target")->disks.empty());
        EXPECT_EQ(1, Count("StubVM"));
    }
    // An instant machine whose place cannot be told is unregistered, never
    // deleted with its files, after its relocation is cancelled.
    {
        std::string guid;
        ASSERT_TRUE(bridge->CreateVM("instant", "esx1", "[ds1]", "", "", guid));
        // Leaves a relocation running, so that the cleanup has something to cancel; the task is
        // read back at the end.
        std::string task = world->StartTask("RelocateVM_Task", Find("instant")->strMoref);
        RestoreCtx ctx;
        ctx.m_eRestoreFlavor = VM_RESTORE_FLAVOR_INSTANT;
        ctx.m_strVMName = "instant";
        ctx.m_strNewVMGuid = guid;
        ctx.m_bVMCreated = true;
        ctx.m_strExistingVMGuid = guid;
        ctx.m_strRelocationTask = task;
        EXPECT_EQ(1, obj->_CleanupRestoreVM_VCB4(ctx));
        EXPECT_EQ(nullptr, Find("instant"));
        // The configuration file still being there is the difference between unregistering and
        // deleting.
        EXPECT_TRUE(world->DatastoreFileExists("[ds1] instant/instant.vmx"));
        VSphereSim::SimTask state;
        ASSERT_TRUE(world->TaskState(task, state));
        EXPECT_NE("running", state.strState);
    }
}

// Adds a staging folder, standing for the files brought back from the backup, and an empty machine
// "newvm" that they are uploaded to.
class RestoreConfigFilesTest : public RestoreFlowsTest {
protected:
    void SetUp() override {
        RestoreFlowsTest::SetUp();
        staging = dir.Path() + "/staging";
        ASSERT_EQ(0, mkdir(staging.c_str(), 0700));
        ASSERT_TRUE(bridge->CreateVM("newvm", "esx1", "[ds1]", "", "", guid));
        Write("catalog", "display_name = \"src\"\nconfig.vmx = \"[ds1] src/src.vmx\"\n");
    }
    // Writes a staging file. A size other than 0 sets the final length by truncate, so a 200 MiB
    // file costs no real writing.
    void Write(const std::string& name, const std::string& content, long long size = 0) {
        std::string path = staging + "/" + name;
        // The stream is a temporary and is closed at the end of this statement, so the content is
        // on file before truncate changes the length.
        std::ofstream(path) << content;
        if (size) {
            ASSERT_EQ(0, truncate(path.c_str(), size));
        }
    }
    RestoreCtx Ctx() {
        RestoreCtx ctx = FullCtx("newvm");
        ctx.m_strNewVMGuid = guid;
        ctx.m_strStagingFolder = staging;
        // Without slot disks the phase has no device paths to wait for. The retry test puts one
        // back to provoke that wait.
        ctx.m_vecDisks.clear();
        return ctx;
    }
    bool Uploaded(const std::string& name) { return world->DatastoreFileExists("[ds1] newvm/" + name); }

    std::string staging, guid;
};

// Covers three outcomes in turn: no configuration file among the staged ones (21), a template that
// cannot be marked (34), and success.
TEST_F(RestoreConfigFilesTest, PreRestoreNeedsAConfigurationAndMarksTemplates) {
    RestoreCtx none = Ctx();
    EXPECT_EQ(0, obj->_PreRestoreVM_VCB4(none));
    EXPECT_EQ(21, LastError());

    // The .vmtx ending is what makes the staged configuration a template; the phase records it in
    // m_newVMInfo and marks the new machine.
    Write("src.vmtx", "displayName = \"src\"\n");
    // Fails a single time, so the second attempt with a fresh context goes through without
    // clearing anything.
    world->FailCall("MarkAsTemplate", "not allowed", 1);
    RestoreCtx failing = Ctx();
    EXPECT_EQ(0, obj->_PreRestoreVM_VCB4(failing));
    EXPECT_EQ(34, LastError());
    RestoreCtx ok = Ctx();
    EXPECT_EQ(1, obj->_PreRestoreVM_VCB4(ok));
    EXPECT_TRUE(ok.m_newVMInfo.bTemplate);
    EXPECT_TRUE(Find("newvm")->bTemplate);
}

// Logs go up only with nUploadLogFile set, and a 200 MiB nvram only with nUploadLargeFiles set,
// while a small one goes up regardless. A file left out for its size does not fail the restore.
// The snapshot list and the disk data stay behind in each row.
TEST_F(RestoreConfigFilesTest, UploadsByKindUnderTheNewName) {
    struct Row {
        unsigned int uploadLog;
        unsigned int uploadLarge;
        long long nvramSize;
        bool log;
        bool nvram;
    };
    for (const Row& row : {Row{1, 0, 0, true, true}, Row{0, 0, 0, false, true}, Row{1, 0, 200LL << 20, true, false},
                           Row{1, 1, 200LL << 20, true, true}}) {
        SCOPED_TRACE("log " + std::to_string(row.uploadLog) + " large " + std::to_string(row.uploadLarge) + " nvram " +
                     std::to_string(row.nvramSize));
        settings.Set("VirtualServer", "nUploadLogFile", std::to_string(row.uploadLog));
        settings.Set("VirtualServer", "nUploadLargeFiles", std::to_string(row.uploadLarge));
        // The phase renames staged files to the new machine's name, so src.nvram is left as
        // newvm.nvram. Those leftovers must go before the next row, because a rename onto an
        // existing file fails the phase, and uploads from the last row would hide a missing one.
        for (const char* f : {"newvm.nvram", "vmware.log", "src.vmx", "src.nvram", "src.vmsd",
                              "src-flat.vmdk"}) {
            std::string ignored;
            world->DeleteDatastoreFile(std::string("[ds1] newvm/") + f, ignored);
            unlink((staging + "/" + f).c_str());
        }
        // Removed from staging alone: on the datastore, newvm.vmx belongs to the machine and has
        // to stay.
        unlink((staging + "/newvm.vmx").c_str());
        Write("src.vmx", "displayName = \"src\"\nvirtualHW.version = \"13\"\n");
        Write("src.nvram", "nv", row.nvramSize);
        Write("src.vmsd", "snapshots");
        Write("vmware.log", "log");
        Write("src-flat.vmdk", "disk");
        RestoreCtx ctx = Ctx();
        ASSERT_EQ(1, obj->_RestoreVM_VCB4(ctx)) << obj->GetLastVMErrorDetails();
        std::string vmx, error;
        ASSERT_TRUE(world->ReadDatastoreFile("[ds1] newvm/newvm.vmx", vmx, error));
        // This version comes from the staged src.vmx, so finding it under newvm.vmx proves that
        // the backup's configuration replaced the one the machine was created with.
        EXPECT_NE(std::string::npos, vmx.find("virtualHW.version = \"13\""));
        EXPECT_EQ(row.nvram, Uploaded("newvm.nvram"));
        EXPECT_EQ(row.log, Uploaded("vmware.log"));
        EXPECT_FALSE(Uploaded("src.vmsd"));
        EXPECT_FALSE(Uploaded("src-flat.vmdk"));
        EXPECT_EQ("src", ctx.m_strOldVMName);
    }
}

// src.nvram would have to become newvm.nvram, a name already taken in the staging folder. The
// phase fails with 21 and the file that was there keeps its content.
TEST_F(RestoreConfigFilesTest, ARenameNeverReplacesAnotherFile) {
    Write("src.vmx", "displayName = \"src\"\n");
    Write("src.nvram", "from the backup");
    Write("newvm.nvram", "another");
    RestoreCtx ctx = Ctx();
    EXPECT_EQ(0, obj->_RestoreVM_VCB4(ctx));
    EXPECT_EQ(21, LastError());
    std::ifstream kept(staging + "/newvm.nvram");
    std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    EXPECT_EQ("another", text);
}

TEST_F(RestoreConfigFilesTest, EmptyDevicePathsAreRetriedThenTheRestoreGoesOn) {
    Write("src.vmx", "displayName = \"src\"\n");
    RestoreCtx ctx = Ctx();
    ctx.m_vecDisks = {SlotDisk("src.vmdk", 1LL << 20)};
    EXPECT_EQ(1, obj->_RestoreVM_VCB4(ctx)) << LastError() << " " << obj->GetLastVMErrorDetails();
    // Five reads with four pauses between them, then the phase gives up waiting and still
    // succeeds. The two methods are added up because a read may go through either one.
    EXPECT_EQ(5, Count("DownloadDatastoreFile") + Count("DownloadDatastoreFileFromHost"));
    EXPECT_EQ(4u, fakeTime.SleepCalls());
}

// In this mode the machine is the existing source, so its configuration must not be overwritten.
// An empty call record shows that the phase did not even read from the server.
TEST_F(RestoreConfigFilesTest, ChangedBlockModeLeavesTheMachineAlone) {
    RestoreCtx ctx = Ctx();
    ctx.m_bCBTRestoreRunning = true;
    world->Control().ClearCalls();
    EXPECT_EQ(1, obj->_RestoreVM_VCB4(ctx));
    EXPECT_TRUE(world->Calls().empty());
}

// Both contexts must be refused before a proxy machine exists, so there is nothing to clean up
// after them.
TEST_F(RestoreFlowsTest, DiskToVMInitialisationRules) {
    struct Row {
        const char* what;
        std::function<void(VSphereSim::SimVM&, RestoreCtx&)> prepare;
        int error;
    };
    const std::vector<Row> rows = {
        {"archived", [&](VSphereSim::SimVM& vm, RestoreCtx&) { world->SetExtraConfig(vm, "QyStub.ReparseData", kStub4); },
         58},
        {"system disk of a running machine",
         [&](VSphereSim::SimVM& vm, RestoreCtx& c) {
             vm.nPowerState = VSphereSim::POWER_ON;
             c.m_bOverwrite = true;
             c.m_vecDisks = {SlotDisk("d.vmdk", 1LL << 20)};
             namesOk = true;
             // Points the restore at the target's first disk, the one that cannot be replaced
             // while the machine runs.
             c.m_vecDisks[0].strFileName = vm.disks[0].strFile;
         },
         56},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        VSphereSim::SimVM* vm = Find("target");
        RestoreCtx ctx;
        ctx.m_eRestoreFlavor = VM_RESTORE_FLAVOR_DISKS;
        ctx.m_strVMName = "target";
        row.prepare(*vm, ctx);
        // Replaces the fixture's hooks, whose naming step would overwrite the file name chosen
        // above and so hide the conflict the row is about.
        CVMWareInfo::SRestoreStepHooks keepNames;
        keepNames.uniqueDiskNames = [](std::set<std::string>&, const RestoreCtx&, const std::string&, const std::string&,
                                       const std::string&, int) { return true; };
        obj->SetRestoreStepHooksForTest(keepNames);
        EXPECT_EQ(0, obj->_InitRestoreVM_VCB4(ctx));
        EXPECT_EQ(row.error, LastError());
        EXPECT_EQ(nullptr, Find("target_QY_BACKUP"));
        // The rows share the target, so the stub data and the power state are put back; otherwise
        // the next row would fail on the rule of this one.
        world->SetExtraConfig(*vm, "QyStub.ReparseData", "");
        vm->nPowerState = VSphereSim::POWER_OFF;
    }
}

// Follows a disk-to-VM restore in which one disk moves and one does not. With the plain proxy name
// and the one ending in _1 taken, the next free name ends in _2.
TEST_F(RestoreFlowsTest, DiskToVMProxyNameAndMove) {
    std::string ignored;
    ASSERT_TRUE(bridge->CreateVM("target_QY_BACKUP", "esx1", "[ds1]", "", "", ignored));
    ASSERT_TRUE(bridge->CreateVM("target_QY_BACKUP_1", "esx1", "[ds1]", "", "", ignored));
    RestoreCtx ctx;
    ctx.m_eRestoreFlavor = VM_RESTORE_FLAVOR_DISKS;
    ctx.m_strVMName = "target";
    ctx.m_strOldVMName = "src";
    ctx.m_vecDisks = {SlotDisk("src.vmdk", 1LL << 20), SlotDisk("src_1.vmdk", 2LL << 20)};
    ASSERT_EQ(1, obj->_InitRestoreVM_VCB4(ctx));
    EXPECT_EQ("target_QY_BACKUP_2", ctx.m_strProxyVMName);
    ASSERT_NE(nullptr, Find("target_QY_BACKUP_2"));
    EXPECT_EQ(2u, Find("target_QY_BACKUP_2")->disks.size());
    // The data is written through the proxy, not through the target.
    EXPECT_EQ(std::vector<std::string>{"target_QY_BACKUP_2"}, connected);

    // The second disk cannot be attached: it goes back to the proxy machine,
    // which is kept with it, and the restore reports it.
    failAddFor.insert(ctx.m_vecDisks[1].strFileName);
    EXPECT_EQ(1, obj->_PreRestoreVM_VCB4(ctx));
    // A partial move still answers 1. The target goes from one disk to two, the refused disk
    // returns to the proxy, and the single entry in m_vecFailures is how the caller learns of it.
    EXPECT_EQ(1, obj->_RestoreVM_VCB4(ctx));
    EXPECT_EQ(2u, Find("target")->disks.size());
    ASSERT_NE(nullptr, Find("target_QY_BACKUP_2"));
    EXPECT_EQ(1u, Find("target_QY_BACKUP_2")->disks.size());
    ASSERT_EQ(1u, ctx.m_vecFailures.size());
    // The proxy now holds the sole copy of a restored disk. Dropping the mark is what keeps the
    // cleanup from deleting that disk with the machine.
    EXPECT_FALSE(ctx.m_bVMCreated);
    obj->_CleanupRestoreVM_VCB4(ctx);
    EXPECT_NE(nullptr, Find("target_QY_BACKUP_2"));
}

// The counterpart of the partial move: with nothing moved the phase fails with 54, and the mark
// stays, so the cleanup removes the proxy together with its disk.
TEST_F(RestoreFlowsTest, DiskToVMNoDiskMovedKeepsTheProxyForTheCleanup) {
    RestoreCtx ctx;
    ctx.m_eRestoreFlavor = VM_RESTORE_FLAVOR_DISKS;
    ctx.m_strVMName = "target";
    ctx.m_vecDisks = {SlotDisk("a.vmdk", 1LL << 20)};
    ASSERT_EQ(1, obj->_InitRestoreVM_VCB4(ctx));
    failAddFor.insert(ctx.m_vecDisks[0].strFileName);
    EXPECT_EQ(0, obj->_RestoreVM_VCB4(ctx));
    EXPECT_EQ(54, LastError());
    EXPECT_TRUE(ctx.m_bVMCreated);
    obj->_CleanupRestoreVM_VCB4(ctx);
    EXPECT_EQ(nullptr, Find(ctx.m_strProxyVMName));
    // The target still has just the disk it started with.
    EXPECT_EQ(1u, Find("target")->disks.size());
}

TEST_F(RestoreFlowsTest, DiskToVMAllMovedDeletesTheProxy) {
    RestoreCtx ctx;
    ctx.m_eRestoreFlavor = VM_RESTORE_FLAVOR_DISKS;
    ctx.m_strVMName = "target";
    ctx.m_vecDisks = {SlotDisk("a.vmdk", 1LL << 20)};
    ASSERT_EQ(1, obj->_InitRestoreVM_VCB4(ctx));
    // The restored disk carries the UUID of the target's disk: it gets a new one.
    Find(ctx.m_strProxyVMName)->disks[0].strUuid = Find("target")->disks[0].strUuid;
    // Once its last disk has moved, the proxy serves no purpose and the phase deletes it itself,
    // without waiting for the cleanup.
    EXPECT_EQ(1, obj->_RestoreVM_VCB4(ctx));
    EXPECT_EQ(nullptr, Find(ctx.m_strProxyVMName));
    ASSERT_EQ(2u, Find("target")->disks.size());
    // Two disks with one UUID on the same machine would clash, so the restored disk is changed a
    // single time.
    EXPECT_EQ(1, Count("ChangeDiskUUID"));
}

// Starts from a context that meets the conditions, then lets each row break one of them, so a
// wrong answer points at the condition named by the row.
TEST_F(RestoreFlowsTest, ChangedBlockModePossible) {
    struct Row {
        const char* what;
        std::function<void(RestoreCtx&)> change;
        int possible;
    };
    const std::vector<Row> rows = {
        {"all set", [](RestoreCtx&) {}, 1},
        {"restarted", [](RestoreCtx& c) { c.m_strReplicationSnapshot = "snapshot-1"; }, 0},
        {"not asked", [](RestoreCtx& c) { c.m_bCBTRestore = false; }, 0},
        {"no overwrite", [](RestoreCtx& c) { c.m_bOverwrite = false; }, 0},
        {"forbidden", [](RestoreCtx& c) { c.m_bNoCBTRestore = true; }, 0},
        {"a disk without change id", [](RestoreCtx& c) { c.m_vecDisks[1].strChangeId.clear(); }, 0},
        {"no slot disk", [](RestoreCtx& c) { c.m_vecDisks = {ConfigEntry("src.vmx")}; }, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RestoreCtx ctx = FullCtx("src");
        ctx.m_bCBTRestore = ctx.m_bOverwrite = true;
        // Each disk needs a change ID, since without one there is no point in time to ask for
        // changed blocks from; a single missing ID rules out the mode for the whole machine.
        ctx.m_vecDisks = {SlotDisk("src.vmdk", 1LL << 20, "52 a/1"), SlotDisk("src_1.vmdk", 2LL << 20, "52 b/2")};
        row.change(ctx);
        EXPECT_EQ(row.possible, obj->checkCBTModePossible(ctx));
    }
}

// Compares the backed-up disks with those the machine has now. A disk that was added, grown or
// renamed rules out the mode, because writing changed blocks alone would not bring back the old
// state. An extra independent disk is ignored, as snapshots leave such disks out.
TEST_F(RestoreFlowsTest, ChangedBlockModeDiskLists) {
    auto vmDisk = [](const std::string& file, long long size, bool independent = false) {
        SDisk d;
        d.strFileName = file;
        d.llMaxSize = static_cast<UINT64>(size);
        d.bIndependent = independent;
        return d;
    };
    const long long G = 1LL << 30;
    struct Row {
        const char* what;
        std::vector<SDisk> vm;
        int allowed;
    };
    const std::vector<Row> rows = {
        {"same", {vmDisk("[ds1] src/src.vmdk", 40 * G), vmDisk("[ds1] src/src_1.vmdk", 2 * G)}, 1},
        {"extra independent disk",
         {vmDisk("[ds1] src/src.vmdk", 40 * G), vmDisk("[ds1] src/src_1.vmdk", 2 * G),
          vmDisk("[ds1] src/scratch.vmdk", G, true)},
         1},
        {"extra disk",
         {vmDisk("[ds1] src/src.vmdk", 40 * G), vmDisk("[ds1] src/src_1.vmdk", 2 * G), vmDisk("[ds1] src/x.vmdk", G)},
         0},
        {"grown disk", {vmDisk("[ds1] src/src.vmdk", 50 * G), vmDisk("[ds1] src/src_1.vmdk", 2 * G)}, 0},
        {"other name", {vmDisk("[ds1] src/other.vmdk", 40 * G), vmDisk("[ds1] src/src_1.vmdk", 2 * G)}, 0},
    };
    // The upper-case name must still match "[ds1] src/src_1.vmdk": the folder part is left out of
    // the comparison and case does not count.
    std::vector<SDisk> backedUp = {SlotDisk("src.vmdk", 40 * G), SlotDisk("SRC_1.vmdk", 2 * G)};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.allowed, obj->AllowCBTModeRestoreBasedOnVMDKLists(backedUp, row.vm));
    }
    // No disks on either side is answered with no, not taken as a match.
    EXPECT_EQ(0, obj->AllowCBTModeRestoreBasedOnVMDKLists({}, {}));
}

TEST_F(RestoreFlowsTest, ChangedBlockPreparationStepsAndFiles) {
    const std::string jobFolder = dir.Path() + "/job";
    ASSERT_EQ(0, mkdir(jobFolder.c_str(), 0700));
    VSphereSim::SimVM* src = Find("src");
    RestoreCtx ctx = FullCtx("src");
    ctx.m_strConfigFolder = jobFolder;
    ctx.m_strOldVMName = "src";
    ctx.m_strOldVMGuid = src->strGuid;
    ctx.m_vecDisks = {SlotDisk("src.vmdk", 1LL << 20, "52 a/1"), SlotDisk("src_1.vmdk", 2LL << 20, "52 b/2")};
    SVMInfo vm;
    // Read while the machine is still running, so the phase has to power it off before taking the
    // snapshot.
    ASSERT_TRUE(obj->GetVMInfoForVM("src", src->strGuid, "", 0x2000005b, 0, vm));

    // A failed power-off abandons the mode before any snapshot.
    world->FailCall("PowerOffVM", "busy", 1);
    std::list<std::string> files;
    EXPECT_EQ(0, obj->_InitRestore_CBTMode(ctx, vm, files));
    EXPECT_TRUE(src->snapshots.empty());

    // The first disk's file is there, the second's is not: the mode is
    // abandoned and the first file is named for removal.
    ASSERT_EQ(0, mkdir((jobFolder + "/CBTFiles").c_str(), 0700));
    // The file name is the machine's GUID, an underscore and the disk's index name, so for the
    // first disk it ends in "_scsi0-4-src.vmdk.cbt".
    const std::string first = jobFolder + "/CBTFiles/" + src->strGuid + "_" + ctx.m_vecDisks[0].strIndexName + ".cbt";
    std::ofstream(first) << "";
    // The planted power-off failure is used up, so this run gets as far as the snapshot and stops
    // at the second disk's missing file. The snapshot ID stays in the context, where the cleanup
    // can find it.
    EXPECT_EQ(0, obj->_InitRestore_CBTMode(ctx, vm, files));
    EXPECT_EQ(VSphereSim::POWER_OFF, src->nPowerState);
    EXPECT_FALSE(ctx.m_strReplicationSnapshot.empty());
    // In this mode the disk is written in place, so it gets the source's existing file name and
    // not a newly numbered one.
    EXPECT_EQ("[ds1] src/src.vmdk", ctx.m_vecDisks[0].strFileName);
    EXPECT_LE(files.size(), 1u);
    // Index names that would leave the folder are refused.
    RestoreCtx bad = ctx;
    // The copy must not carry the snapshot of the run before, or it would look like a restarted
    // job and not like a fresh one.
    bad.m_strReplicationSnapshot.clear();
    // The index name becomes part of a path under CBTFiles, so one with parent steps would lead
    // outside it. The run is refused and names no file for removal.
    bad.m_vecDisks[0].strIndexName = "../../etc/x";
    std::list<std::string> none;
    EXPECT_EQ(0, obj->_InitRestore_CBTMode(bad, vm, none));
    EXPECT_TRUE(none.empty());
}

}  // namespace
