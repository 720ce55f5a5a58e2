// Machines registered from the backup-store datastore against the simulated
// vCenter and the in-process file server: disk entries pointed at the files
// the export holds or disconnected, names, identities, the writes redirect,
// the place check, the prefetch requests and the browse mount.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/vmware/livemount/PxfsBackupFixture.h"

namespace {
// Runs machine registration from a mounted backup export and checks the outcome from several
// sides: the simulated vCenter's machine, the configuration file rewritten on the export, the file
// server's request list, the error code and the captured log. Fixture fields such as configName,
// catalogDisk1 and exportHoldsDisk1 shape the export, so tests set them before mounting; a field
// changed on a mounted export takes effect through WriteConfig. The context is filled by the mount
// and then handed to the registration, which also takes its redirect datastore from there.
const char* const kVmName = "restored01";
}  // namespace

class PxfsRegistrationTest : public PxfsBackupTest {
protected:
    // The name goes in and out: the call may replace it with the name the machine really has. A
    // null wanted list leaves the choice of disks open, while an empty list selects none of them.
    // With prepend, the backup's display name is put in front of the name passed.
    bool Register(PxfsCtx& ctx, std::string& name, std::vector<VMInfoStructs::SDisk>* wanted = nullptr,
                  bool reuse = false, bool keepUuids = false, bool prepend = false) {
        // Cleared on each call, so a check on the result cannot pass on values left by an earlier
        // registration, as with the GUID compared after a reuse.
        registered = VMInfoStructs::SVMInfo();
        return obj->RegisterVMFromPxFSDatastore(ctx, name, prepend, kGuid, registered, reuse, wanted, "", "",
                                                keepUuids);
    }
    // The catalog entry alone is enough to select a disk; the other fields keep their defaults.
    static VMInfoStructs::SDisk Wanted(const std::string& backupName) {
        VMInfoStructs::SDisk d;
        d.strBackupFileName = backupName;
        return d;
    }
    // Holds the result of the latest Register call only. A test that needs a GUID beyond the next
    // call must copy it.
    VMInfoStructs::SVMInfo registered;
};

TEST_F(PxfsRegistrationTest, RegistersTheBackupWithItsDisksOnTheExport) {
    PxfsCtx ctx = Mounted();
    std::string name = kVmName;
    EvLogCapture log;
    ASSERT_TRUE(Register(ctx, name)) << log.All();
    EXPECT_EQ(kVmName, name);
    VSphereSim::SimVM* vm = Find(kVmName);
    ASSERT_NE(nullptr, vm);
    EXPECT_EQ(registered.strVMGuid, vm->strGuid);
    // The first character of the access path is dropped so that the folder follows the bracketed
    // datastore name and its space directly.
    const std::string folder = "[" + ctx.m_strDatastoreName + "] " + ctx.m_strAccessPath.substr(1) + "/" + kGuid;
    EXPECT_EQ(folder + "/app01.vmx", vm->strConfigFile);
    ASSERT_EQ(2u, vm->disks.size());
    EXPECT_EQ(folder + "/" + ExportDiskName("app01.vmdk", 0), vm->disks[0].strFile);
    EXPECT_EQ(folder + "/" + ExportDiskName("app01_1.vmdk", 1), vm->disks[1].strFile);
    EXPECT_EQ(static_cast<long long>(kDiskBytes), vm->disks[1].llCapacity);

    // The configuration on the export: new name and identity, no location
    // or swap name of the source, the CD-ROM no longer connected at start.
    EXPECT_EQ(kVmName, ConfigValue("displayName"));
    EXPECT_EQ("", ConfigValue("uuid.location"));
    EXPECT_EQ("", ConfigValue("sched.swap.derivedName"));
    EXPECT_NE("42 10 aa 01 00 00 11 11-22 22 33 33 44 44 55 55", ConfigValue("uuid.bios"));
    // Needed beside the comparison above, which an empty identity would also satisfy.
    EXPECT_NE("", ConfigValue("uuid.bios"));
    EXPECT_EQ("FALSE", ConfigValue("ide1:0.startConnected"));

    // The file server was asked for the machine's folder and the link.
    auto prefetches = Requests("prefetch");
    ASSERT_EQ(1u, prefetches.size());
    EXPECT_EQ(kGuid, prefetches[0].strTarget);
    // Registration asks for the folder with the data flag off; PrefetchFlatFiles sends its
    // requests with the flag on.
    EXPECT_FALSE(prefetches[0].bDataFlag);
    auto links = Requests("link");
    ASSERT_EQ(1u, links.size());
    EXPECT_EQ(std::string(kGuid) + "=" + kVmName, links[0].strTarget);

    // Again: reused when asked, refused (10) otherwise; never registered twice.
    std::string again = "other";
    EXPECT_TRUE(Register(ctx, again, nullptr, true));
    // The requested "other" is overwritten with the existing machine's name, so reuse goes by the
    // backup and not by the name asked for. This is also why the variable is set again before the
    // next call.
    EXPECT_EQ(kVmName, again);
    EXPECT_EQ(vm->strGuid, registered.strVMGuid);
    again = "other";
    EXPECT_FALSE(Register(ctx, again));
    EXPECT_EQ(10, Code());
    // The count covers all three Register calls: neither the reuse nor the refusal reached the
    // server's RegisterVM.
    EXPECT_EQ(1, world->CallCount("RegisterVM"));
}

TEST_F(PxfsRegistrationTest, DisksNotOnTheExportOrNotWantedAreDisconnected) {
    struct Case {
        const char* name;
        bool onExport;
        // The path the backup recorded for disk 1, against which the wanted entries are matched.
        // Disk 0 stays the same in every case.
        const char* catalogDisk1;
        std::vector<const char*> wanted;  // {"*"}: no list at all
        bool disk1Connected;
        bool disk0Connected;
    } cases[] = {
        {"every disk, no list", true, "[ds1] app01/app01_1.vmdk", {"*"}, true, true},
        {"disk not on the export", false, "[ds1] app01/app01_1.vmdk", {"*"}, false, true},
        {"only the first wanted", true, "[ds1] app01/app01_1.vmdk", {"app01.vmdk"}, false, true},
        {"empty list", true, "[ds1] app01/app01_1.vmdk", {}, false, false},
        // A disk of another folder is wanted by its whole catalog entry.
        {"other folder, whole entry", true, "[ds2] data/app01_1.vmdk", {"[ds2] data/app01_1.vmdk"}, true, false},
        {"other folder, file alone", true, "[ds2] data/app01_1.vmdk", {"app01_1.vmdk"}, false, false},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both fields must be set before the mount below, which is when this case's export is
        // made.
        exportHoldsDisk1 = c.onExport;
        catalogDisk1 = c.catalogDisk1;
        // A fresh export per case: the registration rewrites the folder.
        PxfsCtx ctx = Ctx();
        ctx.m_nAppID = 100 + round;
        ASSERT_TRUE(obj->MountPxFSDatastore(ctx));
        std::vector<VMInfoStructs::SDisk> wanted;
        for (const char* w : c.wanted) wanted.push_back(Wanted(w));
        // Only the "*" marker becomes a null pointer. The "empty list" case still passes a
        // pointer, to a vector without elements, and expects both disks disconnected.
        const bool all = c.wanted.size() == 1 && std::string(c.wanted[0]) == "*";
        std::string name = "vm" + std::to_string(round++);
        EvLogCapture log;
        ASSERT_TRUE(Register(ctx, name, all ? nullptr : &wanted)) << log.All();
        // The comparison is exact, including case: a connected disk reads "TRUE", a disconnected
        // one "false".
        EXPECT_EQ(c.disk0Connected ? "TRUE" : "false", ConfigValue("scsi0:0.present"));
        EXPECT_EQ(c.disk1Connected ? "TRUE" : "false", ConfigValue("scsi0:1.present"));
        if (c.disk1Connected) {
            // Keeps what follows the last slash: "[ds2] data/app01_1.vmdk" gives "app01_1.vmdk",
            // the name from which the export's file name is built.
            const std::string source = std::string(c.catalogDisk1).substr(std::string(c.catalogDisk1).rfind('/') + 1);
            EXPECT_EQ(ExportDiskName(source.c_str(), 1), ConfigValue("scsi0:1.fileName"));
        }
        // A disconnected disk is missing from the registered machine altogether. The two flags add
        // up as numbers: true and false give 1, true and true give 2.
        EXPECT_EQ(static_cast<size_t>(c.disk0Connected) + c.disk1Connected, Find(name)->disks.size());
    }
}

TEST_F(PxfsRegistrationTest, PrependedNamesFitEightyCharacters) {
    const std::string longDisplay(100, 'd');
    struct Case {
        std::string display;
        std::string requested;
        // The suffix has 13 characters, so a display name of 100 is cut to 67 and the whole comes
        // to 80; the suffix itself is never shortened. A display name that already ends in the
        // suffix does not get it a second time.
        std::string expected;
    } cases[] = {
        {"app01", "_77_QY_BACKUP", "app01_77_QY_BACKUP"},
        {"app01_77_QY_BACKUP", "_77_QY_BACKUP", "app01_77_QY_BACKUP"},
        {longDisplay, "_77_QY_BACKUP", longDisplay.substr(0, 80 - 13) + "_77_QY_BACKUP"},
    };
    PxfsCtx ctx = Mounted();
    for (const Case& c : cases) {
        // One mount serves all the cases, so the new display name has to be written into the
        // configuration already on the export.
        displayName = c.display;
        WriteConfig();
        std::string name = c.requested;
        EvLogCapture log;
        ASSERT_TRUE(Register(ctx, name, nullptr, false, false, true)) << log.All();
        EXPECT_EQ(c.expected, name);
        EXPECT_GE(80u, name.size());
        ASSERT_NE(nullptr, Find(c.expected));
        // The first two cases end in the same name, and a backup still registered would be refused
        // with code 10 since reuse is off.
        EXPECT_EQ(1, obj->GetBridge()->UnregisterVM(name, registered.strVMGuid));
    }
}

TEST_F(PxfsRegistrationTest, WritesGoToASnapshotOnTheRedirectDatastore) {
    PxfsCtx ctx = Mounted();
    ctx.m_strRedirectDatastore = "ds2";
    std::string name = kVmName;
    EvLogCapture log;
    ASSERT_TRUE(Register(ctx, name)) << log.All();
    VSphereSim::SimVM* vm = Find(kVmName);
    ASSERT_NE(nullptr, vm);
    ASSERT_EQ(1u, vm->snapshots.size());
    EXPECT_EQ("[ds2] __QY_TEMP__/restored01", world->GetExtraConfig(*vm, "workingDir"));
    for (const auto& disk : vm->disks) {
        // Position 0 means the path starts with the redirect folder; a match further along would
        // not count.
        EXPECT_EQ(0u, disk.CurrentFile().find("[ds2] __QY_TEMP__/restored01/")) << disk.CurrentFile();
        EXPECT_TRUE(world->DatastoreFileExists(disk.CurrentFile()));
    }
    EXPECT_EQ(1u, registered.vecSnapshots.size());
    // The guest's writes land in the redirect datastore; the backup stays.
    const std::string data(512, 'w');
    std::string error;
    ASSERT_TRUE(world->WriteGuestDisk(*vm, 0, 0, data.data(), data.size(), error)) << error;
    char base = 0;
    // Reads strFile, the disk's file on the export, and not CurrentFile, the snapshot's file that
    // took the write. Its first byte must still be the backup's pattern and not 'w'.
    ASSERT_TRUE(world->ReadDiskContent(vm->disks[0].strFile, 0, &base, 1, error)) << error;
    EXPECT_EQ(Pattern(0, 0), base);
}

TEST_F(PxfsRegistrationTest, ATemplateIsRegisteredWithoutRedirect) {
    configName = "app01.vmtx";
    PxfsCtx ctx = Mounted();
    // Set on purpose: the same setting gives an ordinary machine a snapshot, so the empty snapshot
    // list below comes from the template being treated differently.
    ctx.m_strRedirectDatastore = "ds2";
    std::string name = kVmName;
    EvLogCapture log;
    ASSERT_TRUE(Register(ctx, name)) << log.All();
    EXPECT_TRUE(log.Contains("vmtx file was found, VM is a template"));
    ASSERT_NE(nullptr, Find(kVmName));
    EXPECT_TRUE(Find(kVmName)->bTemplate);
    EXPECT_TRUE(Find(kVmName)->snapshots.empty());
    EXPECT_EQ(0, world->CallCount("SetVMSnapshotLocation"));
}

TEST_F(PxfsRegistrationTest, FailuresLeaveNothingRegistered) {
    struct Case {
        const char* name;
        // Runs after the mount has succeeded, so the failure arises inside Register. It gets the
        // context because some cases change what Register is given.
        std::function<void(PxfsCtx&)> setup;
        int code;
        const char* log;
    } cases[] = {
        {"prefetch refused", [this](PxfsCtx&) { server->FailRequest("prefetch", 30, "no such export"); }, 8001,
         "Failed to prefetch Pxfs share"},
        {"no configuration file", [this](PxfsCtx&) { unlink((vmFolder + "/" + configName).c_str()); }, 21,
         "vmx file was not found"},
        {"hardware too new", [this](PxfsCtx&) { world->FindHost("esx1.corp")->strVersion = "6.0.0"; }, 14,
         "does not support VM Version"},
        {"registration refused", [this](PxfsCtx&) { world->FailCall("RegisterVM", "Invalid configuration", 1); },
         27, "Failed to register VM"},
        // After the registration: the machine is unregistered again.
        {"host too old for a redirect",
         [this](PxfsCtx& c) {
             world->FindHost("esx1.corp")->strVersion = "4.1.0";
             world->FindHost("esx1.corp")->strBuild = "260247";
             c.m_strRedirectDatastore = "ds2";
             // Hardware version 19 is already refused on a 6.0.0 host with code 14. Lowering it
             // lets this older host accept the machine and fail later, at the redirect.
             hwVersion = "7";
             WriteConfig();
         },
         131, "is not supported"},
        {"redirect snapshot refused",
         [this](PxfsCtx& c) {
             c.m_strRedirectDatastore = "ds2";
             world->FailCall("CreateBackupSnapshot", "disk locked", 1);
         },
         17, "Failed to create snapshot of VM"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts back the host and hardware versions that earlier cases changed. This must come
        // before the mount, or the case would fail for another case's reason.
        world->FindHost("esx1.corp")->strVersion = "7.0.3";
        hwVersion = "19";
        PxfsCtx ctx = Ctx();
        ctx.m_nAppID = 200 + round++;
        ASSERT_TRUE(obj->MountPxFSDatastore(ctx));
        c.setup(ctx);
        // Clears the code of the previous case, so the one checked below was set by this Register
        // call.
        obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(0), "");
        std::string name = kVmName;
        EvLogCapture log;
        EXPECT_FALSE(Register(ctx, name));
        EXPECT_EQ(c.code, Code());
        EXPECT_TRUE(log.Contains(c.log)) << log.All();
        // The cases share one machine name and one backup, so each also depends on the one before
        // having left nothing behind.
        EXPECT_EQ(nullptr, Find(kVmName));
        world->ClearFailures();
    }
}

TEST_F(PxfsRegistrationTest, PlaceOnTheDatastoreHasThreeAnswers) {
    PxfsCtx ctx = Mounted();
    std::string name = kVmName;
    ASSERT_TRUE(Register(ctx, name));
    const std::string guid = registered.strVMGuid;
    EXPECT_EQ(CVMWareInfo::PXFS_VM_ON_DATASTORE, obj->CheckVMOnPxFSDatastore(ctx, kVmName, guid));

    std::string other;
    ASSERT_TRUE(obj->GetBridge()->CreateVM("elsewhere", "esx1.corp", "[ds1]", "", "", other));
    EXPECT_EQ(CVMWareInfo::PXFS_VM_NOT_ON_DATASTORE, obj->CheckVMOnPxFSDatastore(ctx, "elsewhere", other));
    // A look-up that fails is neither answer.
    EXPECT_EQ(CVMWareInfo::PXFS_VM_UNKNOWN, obj->CheckVMOnPxFSDatastore(ctx, "gone", "4210ffff-0000-0000-0000-000000000000"));
    // The same machine was found on the datastore a moment ago; only the failing datastore query
    // turns the answer into unknown.
    world->FailCall("GetDSInfoForDS", "The session is not authenticated.", 1);
    EXPECT_EQ(CVMWareInfo::PXFS_VM_UNKNOWN, obj->CheckVMOnPxFSDatastore(ctx, kVmName, guid));
}

TEST_F(PxfsRegistrationTest, PrefetchAsksForEveryDiskAndGoesOnAfterAFailure) {
    PxfsCtx ctx = Mounted();
    std::vector<VMInfoStructs::SDisk> disks(2);
    // The source's datastore and folder are replaced by the backup's folder, and "-flat" goes
    // before the extension: "[ds1] app01/app01.vmdk" is requested as app01-flat.vmdk under kGuid.
    disks[0].strFileName = "[ds1] app01/app01.vmdk";
    disks[1].strFileName = "[ds1] app01/app01_1.vmdk";
    server->FailRequest("prefetch", 36, "busy");
    EvLogCapture log;
    obj->PrefetchFlatFiles(ctx, kVmName, kGuid, disks);
    auto prefetches = Requests("prefetch");
    // The refused request is counted too, so two entries show that the second disk was still asked
    // for.
    ASSERT_EQ(2u, prefetches.size());
    for (const auto& r : prefetches) {
        EXPECT_EQ(kGuid, r.strTarget);
        EXPECT_TRUE(r.bDataFlag);
    }
    EXPECT_TRUE(log.Contains(std::string("Error prefetching [") + kGuid + "/app01-flat.vmdk]")) << log.All();
    EXPECT_TRUE(log.Contains(std::string("Initiating Prefetch for [") + kGuid + "/app01_1-flat.vmdk]"));
}

TEST_F(PxfsRegistrationTest, BrowseMountRegistersUnderTheBackupName) {
    MountCtx ctx;
    ctx.m_pxfsCtx = Ctx();
    // Left empty to show that the mount fills it from the mount path, as checked at the end of
    // this first browse.
    ctx.m_pxfsCtx.m_strStagingPath.clear();
    ctx.m_strMountPath = staging;
    ctx.m_strVMGuid = kGuid;
    // The archive file ID becomes part of the machine's name: "app01" and 77 give
    // "app01_77_QY_BACKUP".
    ctx.m_nArchiveFileID = 77;
    EvLogCapture log;
    ASSERT_EQ(1, obj->_MountVM_Pxfs(ctx)) << log.All();
    EXPECT_EQ("app01_77_QY_BACKUP", ctx.m_strCentricVMName);
    EXPECT_EQ("app01_77_QY_BACKUP", ctx.m_strVMName);
    ASSERT_NE(nullptr, Find("app01_77_QY_BACKUP"));
    EXPECT_EQ(Find("app01_77_QY_BACKUP")->strGuid, ctx.m_strCentricVMGuid);
    EXPECT_EQ(staging, ctx.m_pxfsCtx.m_strStagingPath);

    // A second browse of the same backup reuses the machine.
    MountCtx again = ctx;
    // With no name given, the second mount has to arrive at the registered machine from the backup
    // itself.
    again.m_strVMName.clear();
    ASSERT_EQ(1, obj->_MountVM_Pxfs(again)) << log.All();
    EXPECT_EQ(ctx.m_strCentricVMGuid, again.m_strCentricVMGuid);
    EXPECT_EQ(1, world->CallCount("RegisterVM"));

    // Without a file server the export cannot be mounted.
    Pxfs::PxfsConfigClient::InstallServer(kNode, nullptr);
    MountCtx none = ctx;
    // A fresh context replaces the copied one, which still carries what the first mount filled in.
    none.m_pxfsCtx = Ctx();
    none.m_pxfsCtx.m_nAppID = 12;
    obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(0), "");
    EXPECT_EQ(0, obj->_MountVM_Pxfs(none));
    EXPECT_NE(0, Code());
}
