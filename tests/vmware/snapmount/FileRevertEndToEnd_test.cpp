// A machine on NFS datastores backed up by an array snapshot and reverted
// file by file: the guest wrote and the machine gained files after the
// backup; the revert puts its files back as the array snapshot holds them,
// with the machine off while the array writes them.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/VMInfoErrorCodes.h"
#include "platform/armgr/BackupSystemSim.h"
#include "platform/array/SnapArray.h"
#include "platform/base/ZxEnv.h"
#include "platform/log/EvDebug.h"
#include "platform/snapmgr/ZXSnapClientAPI.h"
#include "platform/vmdetect/ZXVMDetect.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tests/support/TempDir.h"
#include "vmware/VMWareInfo.h"

namespace {

using BackupSim::BackupSystemSim;
using namespace VSphereSim;

const char kServer[] = "vc.revert.test";
// The refusals test spells this number out in the document's name, backup_4400.xml, so the two
// have to change together.
const UINT64 kJobId = 4400;
const long long kMiB = 1 << 20;

// Each test starts with BackUp(), which leaves the machine changed since its array snapshot and
// fills ctx and restore. The test then calls RevertSnap with those two and checks the simulated
// world, the array's call counts and the object's last error.
class FileRevertTest : public ::testing::Test {
protected:
    FileRevertTest() {
        // These two calls clear process-wide state, so nothing an earlier test left behind reaches
        // this one. The destructor resets the identity again for the tests that follow.
        CVMWareInfo::ResetLocalVMIdentityForTest();
        ProcessControl().Clear();
        WorldBuilder b(kServer);
        b.Account("admin", "pw");
        b.Datacenter("DC1");
        b.Host("esx1");
        for (const char* name : {"nfs1", "nfs2"}) {
            SimDatastore& nfs = b.Datastore(name, "NFS", 1LL << 40, {"esx1"});
            nfs.strRemoteHost = "filer1";
            nfs.strRemotePath = std::string("/vol/") + name;
        }
        // The 3 here is also the engine id that BackUp() puts in its job.
        b.StorageArray("array1", "NETAPP", {3}, {"nfs1", "nfs2"});
        SimVM& app = b.VM("app", "esx1", "nfs1");
        app.nPowerState = POWER_ON;
        app.bToolsRunning = true;
        b.Disk(app, kMiB);
        // The second disk lies on the other datastore, so the backup covers two datastores and a
        // full revert takes two revertFiles calls.
        b.Disk(app, kMiB, "nfs2");
        // This disk belongs to another machine. BackUp() later attaches it to "app" as well, to
        // check that a revert does not delete a file from a foreign folder.
        b.Disk(b.VM("other", "esx1", "nfs2"), kMiB);
        world = b.Build(dir.File("world"));
        server.reset(new ScopedServer(kServer, world));
        array = ArraySim::SnapArray::Install(world, dir.File("array"));
        backup = BackupSystemSim::Install(dir.File("backup"));
        backup->AddClient(2, "node1");
        obj.reset(new CVMWareInfo(static_cast<VirtualServerInstanceType>(101)));
        EXPECT_NE(0, obj->Connect(kServer, "admin", "pw"));
        // The GUID is kept as a copy because one test unregisters the machine, after which App()
        // has nothing to read it from.
        guid = App().strGuid;
    }
    // The object goes first, while the server, array and backup system it worked with still exist;
    // the world goes last of them.
    ~FileRevertTest() override {
        obj.reset();
        array.reset();
        ZXSnapClientAPI::SetManager(nullptr);
        BackupSystemSim::Uninstall();
        server.reset();
        world.reset();
        CVMWareInfo::ResetLocalVMIdentityForTest();
    }

    // The machine must be registered when this is called, since the lookup's result is
    // dereferenced at once. Each call looks it up anew, so no reference is kept across a revert
    // that may register the machine again.
    SimVM& App() { return *world->FindVM("app", "", false, error); }
    // Maps each datastore path of the machine's current file layout to the file's whole content. A
    // failed read is reported but still leaves an entry for its path.
    std::map<std::string, std::string> AppFiles() {
        std::map<std::string, std::string> out;
        for (const auto& f : world->FileLayout(App()))
            EXPECT_TRUE(world->ReadDatastoreFile(f.strPath, out[f.strPath], error)) << error;
        return out;
    }
    // A failed assertion returns from this helper alone; the tests notice it because they wrap
    // BackUp() in ASSERT_NO_FATAL_FAILURE.
    void Write(size_t disk, const std::string& text) {
        ASSERT_TRUE(world->WriteGuestDisk(App(), disk, 0, text.data(), text.size(), error)) << error;
    }
    // Returns the first 16 bytes of the disk, exactly the length of the texts BackUp() writes:
    // "disk0 at backup." and "disk0 after....." both have 16 characters. A text of another length
    // would not compare equal.
    std::string Read(size_t disk) {
        // Held over both the lookup of the disk's current file and the read, so the two see the
        // same state. The mutex is recursive, so calls made on this thread can take it again.
        std::lock_guard<std::recursive_mutex> hold(world->Mutex());
        std::string buffer(16, '\0');
        EXPECT_TRUE(world->ReadDiskContent(App().disks.at(disk).CurrentFile(), 0, &buffer[0], buffer.size(), error))
            << error;
        return buffer;
    }

    // The array snapshot backup of the machine; the files the array froze
    // are kept.
    void BackUp() {
        Write(0, "disk0 at backup.");
        Write(1, "disk1 at backup.");
        MountCtx job;
        job.m_bSnapBackup = true;
        job.m_nJobID = kJobId;
        job.m_strMetadataFolder = dir.File("results");
        dir.Write("results/.keep", "");
        job.m_nZenfoldID = 2;
        job.m_nAppID = 9;
        job.m_nSnapEngineID = 3;
        SVMBasicInfo basic;
        basic.strVMName = "app";
        basic.strVMGuid = guid;
        basic.strHostName = "esx1";
        job.m_vecVMs.push_back(basic);
        // The copy is made from inside the array's snapshot creation, because files read before
        // PreSnap or after PostSnap could differ from what the array froze. The hook has to be set
        // before either call.
        array->SetCreateHook([this] { atSnapshot = AppFiles(); });
        EvLogCapture log;
        ASSERT_EQ(1, obj->PreSnap(job)) << log.All();
        ASSERT_EQ(1, obj->PostSnap(job)) << log.All();
        // Shows that the hook ran. With an empty map, the file comparison after the revert would
        // pass without comparing anything.
        ASSERT_FALSE(atSnapshot.empty());
        // After the backup: the guest writes, the machine gains a file in
        // its folder and a disk of another machine's folder.
        Write(0, "disk0 after.....");
        // Same length as the earlier text, so it overwrites it completely and a later read shows
        // one text or the other, never a mixture.
        Write(1, "disk1 after.....");
        ASSERT_TRUE(world->WriteDatastoreFile("[nfs1] app/app-added.log", "new", error)) << error;
        {
            // The machine's disk list is edited directly here, so the world is locked until the
            // configuration has been written too.
            std::lock_guard<std::recursive_mutex> hold(world->Mutex());
            // A copy of the other machine's entry: it names the same file, while the unit number
            // set next changes only the copy.
            SimDisk shared = world->FindVM("other", "", false, error)->disks[0];
            shared.nUnit = 7;
            App().disks.push_back(shared);
            // Puts the third disk into the machine's configuration on the datastore as well.
            // Reverting that configuration is what brings the machine back to two disks.
            ASSERT_TRUE(world->WriteConfigDisks(App(), error)) << error;
        }
        // The name is left out on purpose of this context: the first test expects RevertSnap to
        // fill in "app". Folder and job id match the backup's, so its document can be found.
        ctx.m_strVMGuid = guid;
        ctx.m_strMetadataFolder = dir.File("results");
        ctx.m_nSnapshotJobID = kJobId;
        restore.m_strDestHost = "esx1";
        restore.m_strOldVMGuid = guid;
    }

    ZXVMDetect::ScopedIdentity identity;
    ZxEnv::FakeTime clock;
    // Declared ahead of the world, array and backup system, which keep their files in it; members
    // are destroyed in reverse order, so the folder outlives them.
    ZxTest::TempDir dir;
    std::shared_ptr<World> world;
    std::unique_ptr<ScopedServer> server;
    std::shared_ptr<ArraySim::SnapArray> array;
    std::shared_ptr<BackupSystemSim> backup;
    std::unique_ptr<CVMWareInfo> obj;
    std::map<std::string, std::string> atSnapshot;
    std::string guid, error;
    MountCtx ctx;
    RestoreCtx restore;
};
}  // namespace

TEST_F(FileRevertTest, ARunningMachineIsStoppedRevertedRidOfNewFilesAndStarted) {
    ASSERT_NO_FATAL_FAILURE(BackUp());
    restore.m_bPowerOn = true;
    EvLogCapture log;
    ASSERT_EQ(1, obj->RevertSnap(ctx, restore)) << log.All();
    EXPECT_EQ("app", ctx.m_strVMName);
    EXPECT_EQ(1, world->CallCount("PowerOffVM"));
    EXPECT_EQ(2, array->CallCount("revertFiles"));  // one per datastore's archive file
    EXPECT_EQ("disk0 at backup.", Read(0));
    EXPECT_EQ("disk1 at backup.", Read(1));
    // Every file the backup recorded for the machine is as the array
    // snapshot holds it.
    std::vector<VMInfoStructs::SDatastoreInfo> job;
    ASSERT_EQ(1, obj->ReadSnapMetadataXML(job, ctx));
    // Limits the comparison to files the backup's document lists for this machine, since the
    // layout taken at the snapshot may hold others. The set counts a file once even if it is
    // listed under both datastores.
    std::set<std::string> recorded;
    for (const auto& ds : job)
        for (const auto& vm : ds.vecVMs)
            for (const auto& f : vm.fileLayout.vecFiles)
                if (vm.strVMGuid == guid) recorded.insert(f.strFileName);
    EXPECT_LE(8u, recorded.size());
    for (const auto& f : atSnapshot) {
        if (!recorded.count(f.first)) continue;
        std::string now;
        ASSERT_TRUE(world->ReadDatastoreFile(f.first, now, error)) << f.first;
        // Compares inside EXPECT_TRUE so that a mismatch prints the path and not the contents of a
        // disk file of up to a megabyte.
        EXPECT_TRUE(now == f.second) << f.first;
    }
    EXPECT_FALSE(world->DatastoreFileExists("[nfs1] app/app-added.log"));
    // The disk the machine shared from another machine's folder stays.
    EXPECT_TRUE(world->DatastoreFileExists(world->FindVM("other", "", false, error)->disks[0].strFile));
    EXPECT_EQ(POWER_ON, App().nPowerState);
    // BackUp() left three disks; two remain because the configuration is again the one from before
    // the shared disk was added.
    EXPECT_EQ(2u, App().disks.size());
}

TEST_F(FileRevertTest, AMachineThatWasRemovedIsRegisteredAgain) {
    ASSERT_NO_FATAL_FAILURE(BackUp());
    // A machine has to be off before it can be unregistered.
    ASSERT_NE(0, obj->GetBridge()->PowerOffVM("app", guid));
    ASSERT_NE(0, obj->GetBridge()->UnregisterVM("app", guid));
    EvLogCapture log;
    ASSERT_EQ(1, obj->RevertSnap(ctx, restore)) << log.All();
    EXPECT_NE(0, obj->GetBridge()->CheckHostForVMName("esx1", "app"));
    EXPECT_EQ(1, world->CallCount("RegisterVM"));
    // Registering with a new UUID would give the machine another identity; the plain call is the
    // one expected.
    EXPECT_EQ(0, world->CallCount("RegisterVMWithNewUUID"));
    // This test leaves m_bPowerOn at its default, unlike the previous one, so the machine stays
    // off after the revert.
    EXPECT_EQ(POWER_OFF, App().nPowerState);
    EXPECT_EQ("disk0 at backup.", Read(0));
    // The record of a machine that was not there does not parse: nothing is
    // deleted, the revert stands with the code of the unparsed path.
    EXPECT_TRUE(world->DatastoreFileExists("[nfs1] app/app-added.log"));
    EXPECT_EQ(ErrorCodes::kConfigPath, static_cast<int>(obj->GetLastVMError()));
}

namespace {
// An object whose reading of a machine's power state fails.
struct PowerStateUnreadable : CVMWareInfo {
    using CVMWareInfo::CVMWareInfo;
    int GetVMInfoForVM(const std::string& name, const std::string& vmGuid, const std::string& host, UINT64 mask,
                       int n, VMInfoStructs::SVMInfo& vm) override {
        // Fails only the query with exactly this mask and passes the others on, so the rest of the
        // object works normally. If the power state were read with a different mask, this override
        // would no longer make it fail.
        if (mask == 0x20000003ull) return 0;
        return CVMWareInfo::GetVMInfoForVM(name, vmGuid, host, mask, n, vm);
    }
};
}  // namespace

// A machine that does not go off, or whose power state cannot be read,
// keeps its files: the array is never asked.
TEST_F(FileRevertTest, AMachineThatCannotBeStoppedIsNotReverted) {
    ASSERT_NO_FATAL_FAILURE(BackUp());
    world->FailCall("PowerOffVM", "The host is busy.", 1);
    EXPECT_EQ(0, obj->RevertSnap(ctx, restore));
    EXPECT_EQ(ErrorCodes::kFileRevert, static_cast<int>(obj->GetLastVMError()));
    // The new object has no connection yet, hence the second Connect. World, array and ctx carry
    // over from the first half, so the counts below cover both attempts.
    obj.reset(new PowerStateUnreadable(static_cast<VirtualServerInstanceType>(101)));
    ASSERT_NE(0, obj->Connect(kServer, "admin", "pw"));
    EXPECT_EQ(0, obj->RevertSnap(ctx, restore));
    EXPECT_EQ(ErrorCodes::kFileRevert, static_cast<int>(obj->GetLastVMError()));
    EXPECT_EQ(0, array->CallCount("revertFiles"));
    // The single call is the refused one from the first half; with the power state unreadable, no
    // power-off is attempted.
    EXPECT_EQ(1, world->CallCount("PowerOffVM"));
    EXPECT_EQ("disk0 after.....", Read(0));
    EXPECT_TRUE(world->DatastoreFileExists("[nfs1] app/app-added.log"));
}

// Only machines on NFS datastores are reverted; the refusal names each
// other datastore once. A machine the backup does not hold has no file list.
TEST_F(FileRevertTest, RefusalsBeforeAnyFileIsTouched) {
    ASSERT_NO_FATAL_FAILURE(BackUp());
    const std::string path = dir.File("results/backup_4400.xml");
    const std::string original = ZxTest::TempDir::Read(path);
    // Rewrites the backup document so that the named datastores appear as VMFS. It starts from the
    // original text each time, so one case's changes do not carry into the next.
    auto asVmfs = [&](std::vector<std::string> names) {
        std::string doc = original;
        for (const auto& name : names) {
            const size_t entry = doc.find("<VMDatastoreInfo name=\"" + name + "\"");
            // Searches from the datastore's own entry to avoid changing an earlier one. If the
            // name is missing, the search starts at npos and yields npos, so the one expectation
            // covers both lookups.
            const size_t type = doc.find("type=\"NFS\"", entry);
            EXPECT_NE(std::string::npos, type) << name;
            doc.replace(type, strlen("type=\"NFS\""), "type=\"VMFS\"");
        }
        dir.Write("results/backup_4400.xml", doc);
    };
    struct Case {
        const char* name;
        std::vector<std::string> vmfs;
        std::string vmGuid;
        int code;
        std::string details;
    } cases[] = {
        {"one VMFS datastore", {"nfs2"}, guid, ErrorCodes::kRevertNotSupported,
         "File level revert is not supported for the following datastore(s) [nfs2].  File level revert is "
         "supported only for NFS datastores."},
        {"two", {"nfs1", "nfs2"}, guid, ErrorCodes::kRevertNotSupported,
         "File level revert is not supported for the following datastore(s) [nfs1,nfs2].  File level revert is "
         "supported only for NFS datastores."},
        {"machine the backup does not hold", {"nfs2"}, "42000099-5a1e-4d00-8000-000000000099",
         ErrorCodes::kRevertFileList, "Failed to get the file list for VM [app]"},
    };
    // The last case has a VMFS datastore too, yet expects the file list error: a machine absent
    // from the backup is reported as such, not as an unsupported datastore.
    for (const auto& c : cases) {
        asVmfs(c.vmfs);
        ctx.m_strVMGuid = c.vmGuid;
        // Set again for each case because RevertSnap can write the name into the context, and the
        // last case's message quotes it.
        ctx.m_strVMName = "app";
        EXPECT_EQ(0, obj->RevertSnap(ctx, restore)) << c.name;
        EXPECT_EQ(c.code, static_cast<int>(obj->GetLastVMError())) << c.name;
        EXPECT_EQ(c.details, obj->GetLastVMErrorDetails()) << c.name;
    }
    // Checked once after the loop, so a single array or power-off call in any of the cases would
    // show.
    EXPECT_EQ(0, array->CallCount("revertFiles"));
    EXPECT_EQ(0, world->CallCount("PowerOffVM"));
    EXPECT_EQ("disk0 after.....", Read(0));
}
