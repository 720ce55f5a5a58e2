/*
 * Checks the simulated vSphere world directly, with no server or bridge between. SmallWorld builds
 * a fresh inventory for the tests that need one, so they share no state, and the tests then call
 * operations on it and look at the results. Many compare two views of the same change: the records
 * in memory and the real files below the world's root, which LocalExists reaches through a
 * datastore path. Refused operations return false, and several tests also check the error text or
 * that nothing changed. Where times matter, a fake clock is created before the world.
 */
#include "platform/vsphere/VSphereWorld.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/base/ZxEnv.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tests/support/TempDir.h"

using namespace VSphereSim;

namespace {
// Two hosts in one cluster, with ds1 open to both and ds2 limited to esx2. The disks of vm1 lie on
// both datastores, which lets tests check paths that cross from one to the other. With an empty
// root the world makes a temporary one of its own.
std::shared_ptr<World> SmallWorld(const std::string& root = std::string()) {
    WorldBuilder b("vc.test");
    b.Account("admin", "pw");
    b.Datacenter("DC1");
    b.Cluster("C1");
    b.Host("esx1", "C1");
    b.Host("esx2", "C1");
    b.Datastore("ds1", "VMFS", 100LL << 30);
    b.Datastore("ds2", "NFS", 50LL << 30, {"esx2"});
    b.Network("VM Network");
    SimVM& vm = b.VM("vm1", "esx1", "ds1");
    b.Disk(vm, 10LL << 30);
    b.Disk(vm, 20LL << 30, "ds2");
    b.Nic(vm, "VM Network");
    b.VM("vm2", "esx2", "ds2");
    return b.Build(root);
}

// Looks at the real file system instead of the world's records. A path that cannot be resolved
// counts as a missing file.
bool LocalExists(World& w, const std::string& dsPath) {
    std::string local, error;
    return w.LocalPath(dsPath, local, error) && std::filesystem::exists(local);
}
}  // namespace

TEST(VSphereWorld, BuildLaysOutDatastoreFoldersWithTheMachinesFiles) {
    ZxTest::TempDir dir;
    auto w = SmallWorld(dir.Path());
    EXPECT_TRUE(std::filesystem::is_directory(dir.Path() + "/ds1"));
    EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/ds1/vm1/vm1.vmx"));
    EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/ds1/vm1/vm1.vmdk"));
    // The second disk lies on another datastore, in a folder that is again named after the
    // machine, and carries the suffix _1.
    EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/ds2/vm1/vm1_1.vmdk"));
    std::string vmx, error;
    ASSERT_TRUE(w->ReadDatastoreFile("[ds1] vm1/vm1.vmx", vmx, error));
    EXPECT_NE(std::string::npos, vmx.find("displayName = \"vm1\""));
    // A disk beside the vmx is named by its bare file name. One on another datastore needs the
    // full volume path, as the next check shows.
    EXPECT_NE(std::string::npos, vmx.find("scsi0:0.fileName = \"vm1.vmdk\""));
    EXPECT_NE(std::string::npos, vmx.find("scsi0:1.fileName = \"" + w->VolumePath("[ds2] vm1/vm1_1.vmdk") + "\""));
    // Placement follows the declarations.
    EXPECT_EQ(2u, w->FindDatastore("ds1")->hosts.size());
    EXPECT_EQ(std::vector<std::string>{"esx2"}, w->FindDatastore("ds2")->hosts);
    EXPECT_EQ(std::vector<std::string>{"VM Network"}, w->FindHost("esx1")->networks);
    EXPECT_EQ("C1", w->FindHost("esx2")->strCluster);
    // Identities are unique.
    EXPECT_NE(w->vms[0].strGuid, w->vms[1].strGuid);
    EXPECT_NE(w->vms[0].strMoref, w->vms[1].strMoref);
    // A reference made later must not repeat one that was given out during the build.
    EXPECT_NE(w->NewMoref("vm"), w->vms[1].strMoref);
}

TEST(VSphereWorld, OwnTemporaryRootIsRemovedWithTheWorld) {
    // Declared outside the block, as the path is still needed after the world is gone.
    std::string root;
    {
        auto w = SmallWorld();
        root = w->Root();
        EXPECT_TRUE(std::filesystem::exists(root + "/ds1/vm1/vm1.vmx"));
    }
    EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(VSphereWorld, FindVMByNameOrGuid) {
    auto w = SmallWorld();
    std::string error;
    SimVM* byName = w->FindVM("vm2", "", false, error);
    ASSERT_NE(nullptr, byName);
    std::string upper = byName->strGuid;
    // GUIDs must match whatever their case, so the lookup is tried in upper case too.
    for (auto& c : upper) c = static_cast<char>(toupper(c));
    EXPECT_EQ(byName, w->FindVM("", upper, false, error));
    // When a GUID is given it decides, and a name that does not fit is ignored.
    EXPECT_EQ(byName, w->FindVM("ignored", byName->strGuid, false, error));
    // The flag selects which identity is compared: with true the instance UUID, with false the
    // GUID. The same value is therefore not found on the next line.
    EXPECT_EQ(byName, w->FindVM("", byName->strInstanceUuid, true, error));
    EXPECT_EQ(nullptr, w->FindVM("", byName->strInstanceUuid, false, error));
    EXPECT_EQ(nullptr, w->FindVM("nope", "", false, error));
    EXPECT_NE(std::string::npos, error.find("[nope]"));
    // With neither name nor GUID nothing matches, rather than the first machine being returned.
    EXPECT_EQ(nullptr, w->FindVM("", "", false, error));
}

TEST(VSphereWorld, SnapshotsAppearInTheTreeAndOnTheDatastore) {
    ZxEnv::FakeTime clock(1700000000);
    auto w = SmallWorld();
    std::string error, s1, s2, s3;
    SimVM& vm = *w->FindVM("vm1", "", false, error);
    // The last flag marks the snapshot as a backup. It is set only for this one.
    ASSERT_TRUE(w->CreateSnapshot(vm, "one", "first", false, false, true, s1, error)) << error;
    ASSERT_TRUE(w->CreateSnapshot(vm, "two", "", false, false, false, s2, error)) << error;
    ASSERT_EQ(2u, vm.snapshots.size());
    EXPECT_EQ(s2, vm.strCurrentSnapshot);
    EXPECT_EQ(s1, World::FindSnapshot(vm, s2)->strParent);
    EXPECT_TRUE(World::FindSnapshot(vm, s1)->bBackup);
    EXPECT_EQ(1700000000, World::FindSnapshot(vm, s1)->llCreateTime);
    EXPECT_TRUE(LocalExists(*w, "[ds1] vm1/vm1-Snapshot1.vmsn"));
    // Each snapshot starts a new delta for every disk, numbered by snapshot and placed beside its
    // base. After two snapshots the first disk writes to 000002, and the second disk has its own
    // 000002 on ds2.
    EXPECT_TRUE(LocalExists(*w, "[ds1] vm1/vm1-000001.vmdk"));
    EXPECT_TRUE(LocalExists(*w, "[ds2] vm1/vm1_1-000002.vmdk"));
    EXPECT_EQ("[ds1] vm1/vm1-000002.vmdk", vm.disks[0].CurrentFile());
    std::string vmsd;
    ASSERT_TRUE(w->ReadDatastoreFile("[ds1] vm1/vm1.vmsd", vmsd, error));
    EXPECT_NE(std::string::npos, vmsd.find("snapshot.numSnapshots = \"2\""));
    // Entries count from 0, so snapshot1 is "two", and its parent is the snapshot with id 1, which
    // is "one".
    EXPECT_NE(std::string::npos, vmsd.find("snapshot1.parent = \"1\""));

    // Revert, then branch: the new snapshot hangs below the reverted one.
    ASSERT_TRUE(w->RevertToSnapshot(vm, s1, error));
    ASSERT_TRUE(w->CreateSnapshot(vm, "three", "", false, false, false, s3, error));
    EXPECT_EQ(s1, World::FindSnapshot(vm, s3)->strParent);

    // Removing the middle snapshot moves its children to its parent and
    // removes its state file; its delta stays, as "two" froze it and the
    // base it started from has two branches now.
    ASSERT_TRUE(w->RemoveSnapshot(vm, s1, error));
    EXPECT_EQ(nullptr, World::FindSnapshot(vm, s1));
    EXPECT_EQ("", World::FindSnapshot(vm, s2)->strParent);
    EXPECT_EQ("", World::FindSnapshot(vm, s3)->strParent);
    EXPECT_FALSE(LocalExists(*w, "[ds1] vm1/vm1-Snapshot1.vmsn"));
    EXPECT_TRUE(LocalExists(*w, "[ds1] vm1/vm1-000001.vmdk"));
    // s1 still holds the reference of the removed snapshot, so a second removal must fail.
    EXPECT_FALSE(w->RemoveSnapshot(vm, s1, error));
    EXPECT_NE(std::string::npos, error.find("not found"));

    w->RemoveAllSnapshots(vm);
    EXPECT_TRUE(vm.snapshots.empty());
    // With no snapshots left the disk writes to its base file again, and the deltas are gone while
    // the base stays.
    EXPECT_EQ("[ds1] vm1/vm1.vmdk", vm.disks[0].CurrentFile());
    EXPECT_FALSE(LocalExists(*w, "[ds2] vm1/vm1_1-000002.vmdk"));
    EXPECT_TRUE(LocalExists(*w, "[ds1] vm1/vm1.vmdk"));
}

TEST(VSphereWorld, QuiescedSnapshotNeedsToolsOnARunningMachine) {
    auto w = SmallWorld();
    std::string error, moref;
    SimVM& vm = *w->FindVM("vm1", "", false, error);
    // The state is set directly, so the machine is on while its tools are not running.
    vm.nPowerState = POWER_ON;
    EXPECT_FALSE(w->CreateSnapshot(vm, "q", "", false, true, true, moref, error));
    // A refused snapshot must not leave a half-made entry in the tree.
    EXPECT_TRUE(vm.snapshots.empty());
    vm.bToolsRunning = true;
    ASSERT_TRUE(w->CreateSnapshot(vm, "q", "", false, true, true, moref, error));
    EXPECT_TRUE(vm.snapshots[0].bQuiesced);
}

TEST(VSphereWorld, PowerOperationsChangeStateAndRefuseTheCurrentOne) {
    auto w = SmallWorld();
    std::string error;
    SimVM& vm = *w->FindVM("vm1", "", false, error);
    // A machine comes powered off from the builder, so this first call asks for the state it
    // already has.
    EXPECT_FALSE(w->PowerOff(vm, error));
    EXPECT_NE(std::string::npos, error.find("Powered off"));
    ASSERT_TRUE(w->PowerOn(vm, error));
    EXPECT_EQ(POWER_ON, vm.nPowerState);
    EXPECT_FALSE(w->PowerOn(vm, error));
    EXPECT_FALSE(w->ShutdownGuest(vm, error));  // no tools
    ASSERT_TRUE(w->Suspend(vm, error));
    EXPECT_EQ(POWER_SUSPENDED, vm.nPowerState);
    // Power on also resumes a suspended machine. Only a machine that is already on refuses it.
    ASSERT_TRUE(w->PowerOn(vm, error));
    vm.bToolsRunning = true;
    ASSERT_TRUE(w->ShutdownGuest(vm, error));
    EXPECT_EQ(POWER_OFF, vm.nPowerState);
    w->FindHost("esx1")->nConnectionState = HOST_DISCONNECTED;
    EXPECT_FALSE(w->PowerOn(vm, error));
    // The last log entry still tells of the guest shutdown, even after the power on that the
    // disconnected host refused.
    EXPECT_NE(std::string::npos, w->serverLog.back().find("shut down"));
}

TEST(VSphereWorld, DatastorePathsStayInsideTheirFolder) {
    auto w = SmallWorld();
    std::string local, error;
    ASSERT_TRUE(w->LocalPath("[ds1] vm1/vm1.vmx", local, error));
    EXPECT_EQ(w->FindDatastore("ds1")->strFolder + "/vm1/vm1.vmx", local);
    // A bare datastore name stands for its folder, without a slash at the end.
    ASSERT_TRUE(w->LocalPath("[ds1]", local, error));
    EXPECT_EQ(w->FindDatastore("ds1")->strFolder, local);
    // Paths that climb out, absolute paths, a missing bracket, an empty name and an unknown
    // datastore. "a/../../x" goes one folder down and two up, so it would end beside the datastore
    // folder.
    for (const char* bad : {"[ds1] ../ds2/x", "[ds1] a/../../x", "[ds1] /etc/passwd", "ds1/x", "[] x", "[dsX] x"})
        EXPECT_FALSE(w->LocalPath(bad, local, error)) << bad;
    // The path is well formed, but an inaccessible datastore refuses to resolve it.
    w->FindDatastore("ds2")->bAccessible = false;
    EXPECT_FALSE(w->LocalPath("[ds2] x", local, error));
    EXPECT_NE(std::string::npos, error.find("not accessible"));
}

TEST(VSphereWorld, FilesWrittenAppearInTheFolderAndCountAgainstFreeSpace) {
    auto w = SmallWorld();
    SimDatastore& ds = *w->FindDatastore("ds1");
    long long before = w->FreeSpace(ds);
    std::string error, content;
    // Folders that do not exist yet are created on the way.
    ASSERT_TRUE(w->WriteDatastoreFile("[ds1] new/folder/file.bin", std::string(4096, 'x'), error));
    EXPECT_TRUE(std::filesystem::exists(ds.strFolder + "/new/folder/file.bin"));
    EXPECT_EQ(before - 4096, w->FreeSpace(ds));
    std::vector<std::string> names;
    ASSERT_TRUE(w->ListDatastoreFolder("[ds1]", names, error));
    // Only one level is listed, and folders carry a trailing slash. "folder" inside "new"
    // therefore does not appear.
    EXPECT_EQ((std::vector<std::string>{"new/", "vm1/"}), names);
    ASSERT_TRUE(w->ReadDatastoreFile("[ds1] new/folder/file.bin", content, error));
    EXPECT_EQ(4096u, content.size());
    ASSERT_TRUE(w->DeleteDatastoreFile("[ds1] new/folder/file.bin", error));
    EXPECT_FALSE(w->DatastoreFileExists("[ds1] new/folder/file.bin"));
    EXPECT_FALSE(w->ReadDatastoreFile("[ds1] new/folder/file.bin", content, error));
    // The machine's files take space on top of this, so the plain difference would be negative.
    // The result stops at 0.
    ds.llUsedOutside = ds.llCapacity;
    EXPECT_EQ(0, w->FreeSpace(ds));
}

TEST(VSphereWorld, HostNetworksAreAddedAndRemovedUnlessInUse) {
    auto w = SmallWorld();
    std::string error;
    ASSERT_TRUE(w->AddHostNetwork("esx2", "Backup", error));
    EXPECT_NE(nullptr, w->FindNetwork("Backup"));
    // The same name is refused a second time on the same host.
    EXPECT_FALSE(w->AddHostNetwork("esx2", "Backup", error));
    EXPECT_NE(std::string::npos, error.find("already exists"));
    EXPECT_FALSE(w->AddHostNetwork("esx9", "Backup", error));
    EXPECT_FALSE(w->RemoveHostNetwork("esx1", "VM Network", error));  // vm1 uses it
    EXPECT_NE(std::string::npos, error.find("in use"));
    ASSERT_TRUE(w->RemoveHostNetwork("esx2", "Backup", error));
    // No other host had this network, so removing it there removes it from the world.
    EXPECT_EQ(nullptr, w->FindNetwork("Backup"));
    EXPECT_FALSE(w->RemoveHostNetwork("esx2", "Backup", error));
}

TEST(VSphereWorld, ExtraConfigKeysCompareWithoutCaseAndEmptyRemoves) {
    auto w = SmallWorld();
    std::string error;
    SimVM& vm = *w->FindVM("vm1", "", false, error);
    w->SetExtraConfig(vm, "snapshot.maxSnapshots", "3");
    // Differs only in case, so it overwrites the first value instead of adding a second entry.
    w->SetExtraConfig(vm, "Snapshot.MaxSnapshots", "4");
    EXPECT_EQ(1u, vm.extraConfig.size());
    EXPECT_EQ("4", w->GetExtraConfig(vm, "SNAPSHOT.maxsnapshots"));
    w->SetExtraConfig(vm, "snapshot.maxsnapshots", "");
    EXPECT_TRUE(vm.extraConfig.empty());
}

TEST(VSphereWorld, TasksRecordTheirOutcome) {
    ZxEnv::FakeTime clock(1000);
    auto w = SmallWorld();
    std::string id = w->StartTask("RemoveSnapshot_Task", "vm-1");
    EXPECT_EQ("running", w->tasks.back().strState);
    // The clock advances in milliseconds while task times are in seconds: 1000 + 5000 / 1000 =
    // 1005.
    clock.Advance(5000);
    w->FinishTask(id, false, "boom");
    EXPECT_EQ("error", w->tasks.back().strState);
    EXPECT_EQ("boom", w->tasks.back().strError);
    EXPECT_EQ(1005, w->tasks.back().llEnd);
}

TEST(VSphereWorld, SplitDatastorePath) {
    SimDatastorePath p;
    // Blanks inside the brackets and in the path are kept. Only the one that separates them is
    // dropped.
    ASSERT_TRUE(SplitDatastorePath("[my ds] my vm/my vm.vmx", p));
    EXPECT_EQ("my ds", p.strDatastore);
    EXPECT_EQ("my vm/my vm.vmx", p.strPath);
    ASSERT_TRUE(SplitDatastorePath("[ds]", p));
    EXPECT_EQ("", p.strPath);
    EXPECT_FALSE(SplitDatastorePath("ds/x", p));
    // An opening bracket without its closing one is not a datastore path.
    EXPECT_FALSE(SplitDatastorePath("[ds x", p));
}
