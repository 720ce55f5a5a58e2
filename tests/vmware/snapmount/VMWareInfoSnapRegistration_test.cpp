// A machine registered from mounted copies of its datastores: its identity,
// devices and paths rewritten, the source left alone, and each refusal with
// its code before anything is registered; the choice of the copy a machine
// is registered from, and the proxy-less road that registers nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/VMInfoErrorCodes.h"
#include "platform/config/ZXPlatformInfo.h"
#include "tests/support/TempDir.h"
#include "tests/vmware/snapmount/MountedCopyFixture.h"
#include "vmware/config/VMXFile.h"

namespace {
// Prepares a snapshotted machine with both datastores mounted as copies, the machine's record and
// a filled context. Tests change vm and ctx freely, since gtest builds a new fixture for each of
// them.
class SnapRegistrationTest : public RegistrationRewritesTest {
protected:
    // The checks here are EXPECT because gtest's ASSERT macros cannot be used in a constructor; a
    // failed step is reported but the remaining ones still run.
    SnapRegistrationTest() {
        std::string moref;
        // The order is fixed: the data is written first, then the snapshot is taken, then the
        // copies are mounted, so the copies contain "base-data" in the layer below the snapshot.
        EXPECT_TRUE(world->WriteGuestDisk(App(), 1, 0, "base-data", 9, error)) << error;
        EXPECT_TRUE(world->CreateSnapshot(App(), "s1", "", false, false, true, moref, error)) << error;
        copy1 = MountCopy("ds1", kCopy1Uuid);
        copy2 = MountCopy("ds2", kCopy2Uuid);
        // Disks and files are both asked for, because the tests edit fileLayout.vecDisks and
        // fileLayout.vecFiles.
        EXPECT_EQ(1, obj->GetVMInfoForVM("app", App().strGuid, "", VM_PROP_VM_DISK_LIST | VM_PROP_VM_DS_FILE_LIST, 0,
                                         vm));
        ctx.m_strMountPath = mnt.Path();
        ctx.m_hostCredentials.strUrl = "esx1";
        ctx.m_bIndexed = true;
        ctx.m_bBackupCopy = true;
        ctx.m_strVMName = "app";
        ctx.m_strVMGuid = App().strGuid;
        // The working copy of the configuration that the choice of the copy
        // makes before the registration.
        EXPECT_TRUE(obj->CreateVMXCopy("esx1", "[" + copy1 + "] app/app.vmx", ".copy"));
    }

    // Cast to int so that it compares directly with the ErrorCodes constants in the tables.
    int Code() { return static_cast<int>(obj->GetLastVMError()); }

    // The configuration file as the named datastore holds it.
    VMXFile Config(const std::string& datastore) {
        // The file is fetched anew on each call and parsed from a temporary directory that is gone
        // on return. The result is therefore a picture of that moment: one taken before a
        // registration keeps the old values.
        ZxTest::TempDir dir;
        dir.Write("app.vmx", Remote("[" + datastore + "] app/app.vmx"));
        VMXFile vmx;
        EXPECT_TRUE(vmx.LoadFile("app.vmx", dir.Path(), false));
        return vmx;
    }

    // Gives nullptr when no machine has the name. The error text is dropped because the refusal
    // tests expect exactly that.
    SimVM* Registered(const std::string& name) {
        std::string ignored;
        return world->FindVM(name, "", false, ignored);
    }

    std::string copy1, copy2;
    VMInfoStructs::SVMInfo vm;
    MountCtx ctx;
};

TEST_F(SnapRegistrationTest, RegisteredCopyReadsTheSnapshotAndLeavesTheSourceAlone) {
    // Changes the source only after the fixture mounted the copies, so that reading "base-data"
    // below shows the registered machine uses the mounted files and not the source's.
    ChangeSourceBase();
    // Baseline for two checks at the end: the source's own file and the ".copy" working file must
    // both still equal it.
    const std::string sourceConfig = Remote("[ds1] app/app.vmx");
    vm.fileLayout.vecDisks[2].bField39 = true;  // filtered by the backup
    std::string name = "app_QY_BACKUP_12";
    EvLogCapture log;
    ASSERT_EQ(1, obj->RegisterVM_SNAP(vm, ctx, name, mountedNames)) << log.All();

    SimVM* copy = Registered(name);
    ASSERT_NE(nullptr, copy);
    // The registration reports the new machine's identifier through the context, which is why ctx
    // cannot be a throwaway here.
    EXPECT_EQ(ctx.m_strCentricVMGuid, copy->strGuid);
    EXPECT_EQ("[" + copy1 + "] app/app.vmx", copy->strConfigFile);
    EXPECT_NE(App().strGuid, copy->strGuid);
    // Every disk of the copy and each layer below it lies on the copies.
    ASSERT_EQ(2u, copy->disks.size());
    for (const auto& disk : copy->disks)
        for (const auto& layer : disk.Layers())
            EXPECT_TRUE(layer.find("[" + copy1 + "]") == 0 || layer.find("[" + copy2 + "]") == 0) << layer << log.All();
    // One byte more than is read, so the nine characters end in a zero for the string comparison.
    char data[10] = {};
    ASSERT_TRUE(world->ReadDiskContent(copy->disks[1].CurrentFile(), 0, data, 9, error)) << error;
    EXPECT_STREQ("base-data", data);
    std::string powerError;
    EXPECT_TRUE(world->PowerOn(*copy, powerError)) << powerError;

    const VMXFile config = Config(copy1);
    EXPECT_EQ(name, config.GetValue("displayName"));
    // The default is true, so a missing key fails the check: the entry has to be there and say
    // false.
    EXPECT_FALSE(config.GetValueAsBool("scsi0:2.present", true));
    EXPECT_EQ(sourceConfig, Remote("[ds1] app/app.vmx"));
    // The working copies keep the originals for a registration again.
    EXPECT_EQ(sourceConfig, Remote("[" + copy1 + "] app/app.vmx.copy"));
}

TEST_F(SnapRegistrationTest, IdentityOfTheRegisteredCopy) {
    // Read once before the loop as the reference for all rows; registrations change the copy on
    // copy1, not this file.
    const VMXFile source = Config("ds1");
    // By default both identifiers are new. Live recovery renews uuid.bios but keeps vc.uuid, and
    // with the setting at 1 both are kept while uuid.action becomes "create".
    struct Row {
        const char* name;
        unsigned int uuidAction;
        bool liveRecovery;
        bool newBios, newInstance;
    } rows[] = {
        {"fresh", 0, false, true, true},
        {"live", 0, true, true, false},
        {"action", 1, false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Declared inside the loop so that a row's setting ends with its pass and does not reach
        // the next row.
        ZXPlatformStore::ScopedOverrides settings;
        settings.Set("VirtualServer", "bUseUuidActionCreateFlag", row.uuidAction);
        ctx.m_bLiveRecovery = row.liveRecovery;
        std::string name = row.name;
        ASSERT_EQ(1, obj->RegisterVM_SNAP(vm, ctx, name, mountedNames));
        const VMXFile config = Config(copy1);
        // Compares "differs from the source" with the expected answer. The "live" row can find the
        // source's vc.uuid again although "fresh" had replaced it, because each registration
        // starts from the kept ".copy" file and not from the previous result.
        EXPECT_EQ(row.newBios, config.GetValue("uuid.bios") != source.GetValue("uuid.bios"));
        EXPECT_EQ(row.newInstance, config.GetValue("vc.uuid") != source.GetValue("vc.uuid"));
        EXPECT_EQ(row.uuidAction != 0, config.GetValue("uuid.action") == "create");
        VISDKCppBridge::CVISDKCppBridge* bridge = obj->GetBridge();
        // The rows all register the same configuration file on copy1, so the machine is removed
        // before the next row takes its turn.
        ASSERT_EQ(1, bridge->UnregisterVM(name, ""));
    }
}

TEST_F(SnapRegistrationTest, OnlyVirtualModeMappingsAreSwitchedOff) {
    ZXPlatformStore::ScopedOverrides settings;
    // Held at 0 for both passes, which leaves the disk type as the only thing that differs between
    // them.
    settings.Set("VirtualServer", "nFixVMFilesForFilteredDatastores", 0LL);
    for (DiskType_t kind : {VwDiskTypeVmfsRawDeviceMap, VwDiskTypeVmfsPassThroughRawDeviceMap}) {
        vm.fileLayout.vecDisks[2].eDiskType = kind;
        std::string name = "rdm" + std::to_string(kind);
        ASSERT_EQ(1, obj->RegisterVM_SNAP(vm, ctx, name, mountedNames));
        // The default is false, so the pass-through case passes only if the entry exists and is
        // switched on. The virtual-mode case must read as off.
        EXPECT_EQ(kind == VwDiskTypeVmfsPassThroughRawDeviceMap,
                  Config(copy1).GetValueAsBool("scsi0:2.present", false))
            << kind;
        ASSERT_EQ(1, obj->GetBridge()->UnregisterVM(name, ""));
    }
}

TEST_F(SnapRegistrationTest, RefusalsCarryTheirCodeAndRegisterNothing) {
    struct Row {
        const char* what;
        // Each row spoils one input, in the machine's record or in the context, and leaves the
        // rest valid, so the code can be traced to that change.
        std::function<void(VMInfoStructs::SVMInfo&, MountCtx&)> change;
        int code;
    } rows[] = {
        {"no snapshot list",
         [](VMInfoStructs::SVMInfo& v, MountCtx&) {
             // Rebuilds the file list without the ".vmsd" entries; the machine's other files stay
             // listed.
             std::vector<VMInfoStructs::SVMFile> kept;
             for (const auto& f : v.fileLayout.vecFiles)
                 if (f.strFileName.find(".vmsd") == std::string::npos) kept.push_back(f);
             v.fileLayout.vecFiles = kept;
         },
         ErrorCodes::kConfigDownload},
        {"configuration named ..", [](VMInfoStructs::SVMInfo& v, MountCtx&) { v.strConfigFilePath = "[ds1] app/.."; },
         ErrorCodes::kConfigPath},
        {"configuration named .", [](VMInfoStructs::SVMInfo& v, MountCtx&) { v.strConfigFilePath = "[ds1] app/."; },
         ErrorCodes::kConfigPath},
        {"configuration without a file name",
         [](VMInfoStructs::SVMInfo& v, MountCtx&) { v.strConfigFilePath = "[ds1] app/"; }, ErrorCodes::kConfigPath},
        {"hardware version", [](VMInfoStructs::SVMInfo& v, MountCtx&) { v.strHardwareVersion = "vmx-99"; },
         ErrorCodes::kHostVersionTooLow},
        {"unknown host", [](VMInfoStructs::SVMInfo&, MountCtx& c) { c.m_hostCredentials.strUrl = "esx9"; },
         ErrorCodes::kConfigPath},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Changes go into copies, so one row's damage does not carry over into the next.
        VMInfoStructs::SVMInfo changed = vm;
        MountCtx c = ctx;
        row.change(changed, c);
        // Neighbouring rows expect the same code, kConfigPath for instance. Without the reset, a
        // refusal that set no code would pass on the value left by the row before.
        obj->SetLastVMError(VMInfoStructs::VMINFO_ERROR_NONE);
        std::string name = "refused";
        EXPECT_EQ(0, obj->RegisterVM_SNAP(changed, c, name, mountedNames));
        EXPECT_EQ(row.code, Code());
        EXPECT_EQ(nullptr, Registered(name));
        // Nothing was fetched into the mount path.
        EXPECT_TRUE(fs::is_empty(mnt.Path()));
    }
}

// Refusals after the working files were fetched: the mounted copies keep
// their files as they were and nothing is registered.
TEST_F(SnapRegistrationTest, LateRefusalsUploadAndRegisterNothing) {
    const std::string config = "[" + copy1 + "] app/app.vmx", list = "[" + copy1 + "] app/app.vmsd";
    // The contents are kept before the first row and compared after each one, so an upload by any
    // row shows up as a difference.
    const std::string configBefore = Remote(config), listBefore = Remote(list);
    struct Row {
        const char* what;
        std::function<void(VMInfoStructs::SVMInfo&)> change;
        int code;
    } rows[] = {
        // A mapping whose controller text holds a line break gives a key
        // that cannot be written: the configuration cannot be saved.
        {"configuration not saved",
         [](VMInfoStructs::SVMInfo& v) {
             // Virtual mode is chosen because this is the kind of mapping whose entry gets
             // switched off, and that brings the controller text into a key.
             v.fileLayout.vecDisks[2].eDiskType = VwDiskTypeVmfsRawDeviceMap;
             v.fileLayout.vecDisks[2].strBusType = "scsi\n";
         },
         ErrorCodes::kConfigDownload},
        {"disk named .", [](VMInfoStructs::SVMInfo& v) { v.fileLayout.vecDisks[0].strFileName = "[ds1] app/."; },
         ErrorCodes::kConfigPath},
        {"base disk named ..",
         [](VMInfoStructs::SVMInfo& v) { v.fileLayout.vecDisks[0].strParentPath = "[ds1] app/.."; },
         ErrorCodes::kConfigPath},
        {"disk without a file name",
         [](VMInfoStructs::SVMInfo& v) { v.fileLayout.vecDisks[0].strFileName = "[ds1] app/"; },
         ErrorCodes::kConfigPath},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        VMInfoStructs::SVMInfo changed = vm;
        row.change(changed);
        // Cleared for each row, since the three rows with bad disk names share one code.
        obj->SetLastVMError(VMInfoStructs::VMINFO_ERROR_NONE);
        std::string name = "refused";
        EXPECT_EQ(0, obj->RegisterVM_SNAP(changed, ctx, name, mountedNames));
        EXPECT_EQ(row.code, Code());
        EXPECT_EQ(nullptr, Registered(name));
        EXPECT_EQ(configBefore, Remote(config));
        EXPECT_EQ(listBefore, Remote(list));
    }
}

TEST_F(SnapRegistrationTest, MachineIsRegisteredFromTheCopyOfItsConfigurationDatastore) {
    // The key is the mounted name and the value the original one: the copy leads back to its
    // source datastore.
    obj->m_mapMountedDatastoreNames[copy1] = "ds1";
    obj->m_mapMountedDatastoreNames[copy2] = "ds2";
    // The job number becomes part of the registered name: machine "app" and job "12" give
    // "app_12_QY_BACKUP".
    obj->m_strSnapshotJobID = "12";
    obj->m_vecSnapDatastores.clear();
    // The document lists the machine under each datastore it has disks on;
    // the second datastore comes first.
    for (const char* ds : {"ds2", "ds1"}) {
        VMInfoStructs::SDatastoreInfo info;
        info.strName = ds;
        // One side is a std::string, so the names are compared by content and not by pointer.
        info.strUuid = ds == std::string("ds1") ? kDs1Uuid : kDs2Uuid;
        info.vecVMs.push_back(vm);
        obj->m_vecSnapDatastores.push_back(info);
    }
    EvLogCapture log;
    ASSERT_EQ(1, obj->_MountVM_SNAP_ESXDS(ctx)) << log.All();
    // Shows that ds2 was looked at and passed over: the machine is listed there, but its
    // configuration lies on ds1.
    EXPECT_NE(std::string::npos, log.All().find("Datastore [ds2] is not the required Datastore for registering VMX"));
    const std::string name = "app_12_QY_BACKUP";
    EXPECT_EQ(name, ctx.m_strCentricVMName);
    SimVM* copy = Registered(name);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(copy->strGuid, ctx.m_strCentricVMGuid);
    EXPECT_EQ("ds1", ctx.m_vmInfo.strDatastoreName);

    // A machine of that name is used as it is.
    const std::string guid = ctx.m_strCentricVMGuid;
    // Emptied first, so the equal identifier below must have been filled in by the second call.
    ctx.m_strCentricVMGuid.clear();
    ASSERT_EQ(1, obj->_MountVM_SNAP_ESXDS(ctx));
    EXPECT_EQ(guid, ctx.m_strCentricVMGuid);
    // Adds one for each machine of that name; a total of 1 shows the second call registered no
    // duplicate.
    size_t copies = 0;
    for (const auto& v : world->vms) copies += v.strName == name;
    EXPECT_EQ(1u, copies);

    // A machine that no datastore lists is not mounted.
    obj->SetLastVMError(VMInfoStructs::VMINFO_ERROR_NONE);
    // An identifier none of the listed machines has. The result is 0 with kVMNotFound, although
    // the name in the context still fits.
    ctx.m_strVMGuid = "00000000-0000-0000-0000-000000000099";
    EXPECT_EQ(0, obj->_MountVM_SNAP_ESXDS(ctx));
    EXPECT_EQ(ErrorCodes::kVMNotFound, Code());
}

TEST_F(SnapRegistrationTest, OlderDocumentWithoutSoftwareSnapshotIsRefused) {
    // Only version "9.0" together with a snapshot count of 0 is refused. One snapshot is enough to
    // accept the same version, and with "11.0" or an empty version the count of 0 does no harm.
    struct Row {
        const char* version;
        unsigned int snapshots;
        bool refused;
    } rows[] = {{"9.0", 0, true}, {"9.0", 1, false}, {"11.0", 0, false}, {"", 0, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.version) + " " + std::to_string(row.snapshots));
        ctx.m_strSnapMetadataField64 = row.version;
        VMInfoStructs::SVMInfo listed = vm;
        listed.nSnapshotCount = row.snapshots;
        // Declared per row, so a path found for one row cannot satisfy the check of the next.
        std::string host = "esx1", path, name;
        bool matches = true, needs = true;
        obj->SetLastVMError(VMInfoStructs::VMINFO_ERROR_NONE);
        EXPECT_EQ(row.refused ? 0 : 1,
                  obj->PreRegisterVM_SNAP(ctx, listed, "ds1", copy1, host, path, name, matches, needs));
        // An accepted row must leave the code at 0, so a success that records an error on the way
        // fails as well.
        EXPECT_EQ(row.refused ? ErrorCodes::kSoftwareSnapshot : 0, Code());
        if (!row.refused) {
            // The path names the mounted copy, although the call was given ds1 as the machine's
            // datastore.
            EXPECT_EQ("[" + copy1 + "] app/app.vmx", path);
        }
    }
}

TEST_F(SnapRegistrationTest, SharedMountMapGivesOnlyThisJobsDatastores) {
    {
        // The map is static and shared by all objects, so it is changed under its lock. The block
        // ends before the call below, which keeps the lock from being held across it.
        ZxCriticalSectionLock lock(&CVMWareInfo::c_SnapMountLock);
        CVMWareInfo::c_OrgdsToMounteds[copy1] = "ds1";
        // Stands for another job's mount: it is in the shared map but not among this object's own
        // keys.
        CVMWareInfo::c_OrgdsToMounteds["other_QY_BACKUP_99_1_3"] = "ds2";
    }
    // Only mounted names in this set count as the object's own; this one entry decides that ds1 is
    // returned and ds2 is not.
    obj->m_ownMountKeys.names.insert(copy1);
    std::map<std::string, std::string> map;
    EXPECT_EQ(1, obj->_PopulateOrgDStoMountedDSMap(ctx, map, obj->m_vecSnapDatastores));
    // The direction is turned round: the shared map leads from mounted to original name, the
    // result from original to mounted.
    EXPECT_EQ((std::map<std::string, std::string>{{"ds1", copy1}}), map);
    {
        ZxCriticalSectionLock lock(&CVMWareInfo::c_SnapMountLock);
        // Both entries are removed because the static map outlives this test and would show up in
        // later ones.
        CVMWareInfo::c_OrgdsToMounteds.erase(copy1);
        CVMWareInfo::c_OrgdsToMounteds.erase("other_QY_BACKUP_99_1_3");
    }
    map.clear();
    // copy1 is still among the own keys, but the shared map no longer has it, so nothing is found
    // and the result is 0.
    EXPECT_EQ(0, obj->_PopulateOrgDStoMountedDSMap(ctx, map, obj->m_vecSnapDatastores));
}

TEST_F(SnapRegistrationTest, ProxylessMountFillsTheRecordOnlyForAListedMachine) {
    obj->m_vecSnapDatastores.clear();
    VMInfoStructs::SDatastoreInfo info;
    // Deliberately not the datastore of the configuration, which is ds1, so the two can be told
    // apart in the filled record.
    info.strName = "ds2";
    // Host and pool are set on the record before it is copied into the list; the checks below find
    // these values in ctx.m_vmInfo.
    vm.strHostName = "esx1";
    vm.strResourcePool = "pool";
    info.vecVMs.push_back(vm);
    obj->m_vecSnapDatastores.push_back(info);
    ASSERT_EQ(1, obj->_MountVM_SNAP_Local(ctx));
    // The datastore of the configuration, not of the listing.
    EXPECT_EQ("ds1", ctx.m_vmInfo.strDatastoreName);
    EXPECT_EQ("pool", ctx.m_vmInfo.strResourcePool);
    EXPECT_EQ("esx1", ctx.m_vmInfo.strHostName);
    EXPECT_EQ(nullptr, Registered("app_12_QY_BACKUP"));

    // With an identifier that is not listed the call fails with the same code as the mount through
    // a host, kVMNotFound.
    ctx.m_strVMGuid = "00000000-0000-0000-0000-000000000099";
    EXPECT_EQ(0, obj->_MountVM_SNAP_Local(ctx));
    EXPECT_EQ(ErrorCodes::kVMNotFound, Code());
}

TEST_F(SnapRegistrationTest, RevertingShadowsOnAMountedMachineHasNothingToDo) {
    // One entry with a recognisable name, so that a list that was emptied, extended or rewritten
    // would be noticed.
    std::vector<VMInfoStructs::SMountInfoFile> files(1);
    files[0].strVolumeName = "kept";
    // The call goes through the interface, as a user of IVMInfo would make it; obj keeps ownership
    // of the object.
    IVMInfo* api = obj.get();
    // Having nothing to do counts as success: the result is 1, and the list comes back as it was
    // passed in.
    EXPECT_EQ(1, api->RevertVSSShadowsOnMountedVM(ctx, files));
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ("kept", files[0].strVolumeName);
}
}  // namespace
