// Registration from configuration files already on a datastore, datastore
// folders made through a host, and snapshots whose deltas go to the
// machine's working directory on another datastore.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"

using namespace VSphereSim;

namespace {
// Machines are registered from configuration text that the tests read, change and write back
// through the world, and the resulting record is compared with what the text says. All tests share
// a fixture holding one machine, vm1, with two disks on ds1, while ds2 starts without machines and
// receives folders, deltas and relocated disks. The bridge makes the changes, and the world object
// is used to look at records and file contents directly. Where vm1 is unregistered, its record is
// copied first, because its paths and identity are needed afterwards.
constexpr long long kDisk = 2 * 1024 * 1024;

// Members are destroyed in reverse order, so the bridge goes first, then the server, then the
// fixture's hold on the world. Keep this order when adding members.
struct BridgeRegisterVM : ::testing::Test {
    // The two disks differ in size, 2 MiB and 1 MiB, so a test can tell which one it has found.
    // EXPECT is used because ASSERT returns from the function, which a constructor does not allow.
    BridgeRegisterVM() {
        WorldBuilder b("vc.register.bridge");
        b.Account("admin", "pw");
        b.Host("esx1");
        b.Datastore("ds1");
        b.Datastore("ds2");
        SimVM& vm = b.VM("vm1", "esx1", "ds1");
        b.Disk(vm, kDisk);
        b.Disk(vm, kDisk / 2);
        world = b.Build();
        server.reset(new ScopedServer("vc.register.bridge", world));
        EXPECT_EQ(1, bridge.Connect("vc.register.bridge", "admin", "pw"));
    }
    // Gives null when no machine has the name. The error text is dropped, so callers check the
    // pointer.
    SimVM* Find(const std::string& name) {
        std::string error;
        return world->FindVM(name, "", false, error);
    }

    std::shared_ptr<World> world;
    std::unique_ptr<ScopedServer> server;
    VISDKCppBridge::CVISDKCppBridge bridge;
};
}  // namespace

TEST_F(BridgeRegisterVM, RegistersTheMachineItsFileDescribes) {
    const SimVM original = *Find("vm1");
    ASSERT_EQ(1, bridge.UnregisterVM("vm1", ""));
    std::string guid;
    // The files stay in vm1's folder; only the name shown by the server becomes "copy". The guid
    // is an output, filled by the call.
    ASSERT_EQ(1, bridge.RegisterVM("esx1", original.strConfigFile, "copy", "", "", guid)) << bridge.GetLastErrorString();
    SimVM* copy = Find("copy");
    ASSERT_NE(nullptr, copy);
    // The file's identity is kept while no other machine has it.
    EXPECT_EQ(original.strGuid, guid);
    ASSERT_EQ(2u, copy->disks.size());
    EXPECT_EQ(original.disks[1].strFile, copy->disks[1].strFile);
    EXPECT_EQ(kDisk / 2, copy->disks[1].llCapacity);
    EXPECT_FALSE(copy->bTemplate);

    VMInfoStructs::SVMInfo info;
    // The lookup goes by configuration path and answers with the registered name, not the name of
    // the folder or file.
    ASSERT_EQ(1, bridge.GetVMInfoForVMByVMX(original.strConfigFile, 0, 0, info));
    EXPECT_EQ("copy", info.strVMName);
    EXPECT_EQ(0, bridge.GetVMInfoForVMByVMX("[ds1] nothing/nothing.vmx", 0, 0, info));
    // A second registration of the same file, or of the same name, is refused.
    EXPECT_EQ(0, bridge.RegisterVM("esx1", original.strConfigFile, "again", "", "", guid));
    EXPECT_EQ(0, bridge.RegisterVM("esx1", "[ds1] vm1/missing.vmx", "copy", "", "", guid));
}

// vm1 stays registered, so the identity in the copied text is already in use and a new one must be
// made. The text is otherwise vm1's own, which leaves the .vmtx extension as the thing that makes
// the result a template.
TEST_F(BridgeRegisterVM, ATakenIdentityOrATemplateFileIsHandledAsTheServerDoes) {
    const SimVM original = *Find("vm1");
    std::string text, error;
    ASSERT_TRUE(world->ReadDatastoreFile(original.strConfigFile, text, error));
    // The same file under a template's name, with a disk entry turned off.
    text += "scsi0:1.present = \"false\"\n";
    ASSERT_TRUE(world->WriteDatastoreFile("[ds1] vm1/tpl.vmtx", text, error)) << error;
    std::string guid;
    ASSERT_EQ(1, bridge.RegisterVM("esx1", "[ds1] vm1/tpl.vmtx", "tpl", "", "", guid)) << bridge.GetLastErrorString();
    SimVM* tpl = Find("tpl");
    ASSERT_NE(nullptr, tpl);
    EXPECT_TRUE(tpl->bTemplate);
    EXPECT_NE(original.strGuid, guid);  // vm1 still has the file's identity
    // vm1 has two disks; the appended line turns unit 1 off, so only the disk at unit 0 is built.
    ASSERT_EQ(1u, tpl->disks.size());
    EXPECT_EQ(original.disks[0].strFile, tpl->disks[0].strFile);
}

TEST_F(BridgeRegisterVM, DatastoreFoldersAreMadeWithTheirParentsOnce) {
    // None of the three levels exists yet, so one call has to make a, a/b and a/b/c.
    EXPECT_EQ(1, bridge.CreateDatastoreFolder("[ds2] a/b/c", "esx1")) << bridge.GetLastErrorString();
    EXPECT_TRUE(world->DatastoreFileExists("[ds2] a/b/c"));
    // A folder that already exists counts as a failure, so a result of 0 does not mean that the
    // folder is absent.
    EXPECT_EQ(0, bridge.CreateDatastoreFolder("[ds2] a/b/c", "esx1"));
    EXPECT_EQ(0, bridge.CreateDatastoreFolder("[nods] x", "esx1"));
    EXPECT_EQ(0, bridge.CreateDatastoreFolder("[ds2] ../../escape", "esx1"));
}

// The steps build on each other: base data, working directory, snapshot, delta data, relocation,
// merge. The same two bytes at the border of old and new data are read after each stage to show
// that no layer was lost.
TEST_F(BridgeRegisterVM, SnapshotDeltasGoToTheWorkingDirectory) {
    SimVM* vm = Find("vm1");
    const std::string data(4096, 'q');
    std::string error;
    ASSERT_TRUE(world->WriteGuestDisk(*vm, 0, 0, data.data(), data.size(), error)) << error;
    ASSERT_EQ(1, bridge.CreateDatastoreFolder("[ds2] redo/vm1", "esx1"));
    // The location must be set before the snapshot is taken, since it decides where the delta
    // files are created.
    ASSERT_EQ(1, bridge.SetVMSnapshotLocation("vm1", "", "ds2", "redo/vm1", false));
    std::string moref;
    ASSERT_EQ(1, bridge.CreateBackupSnapshot("vm1", "", false, false, moref)) << bridge.GetLastErrorString();
    for (const auto& disk : vm->disks) {
        // A find result of 0 means that the path begins with the folder, not merely that it
        // contains it.
        EXPECT_EQ(0u, disk.CurrentFile().find("[ds2] redo/vm1/")) << disk.CurrentFile();
        EXPECT_TRUE(world->DatastoreFileExists(disk.CurrentFile()));
    }
    // Writes after the snapshot land in the delta; the chain reads both.
    const std::string later(512, 'z');
    // The new data covers bytes 4096 to 4607. A two-byte read at 4095 therefore takes 'q' from the
    // base and 'z' from the delta.
    ASSERT_TRUE(world->WriteGuestDisk(*vm, 0, 4096, later.data(), later.size(), error)) << error;
    char got[2] = {};
    ASSERT_TRUE(world->ReadDiskContent(vm->disks[0].CurrentFile(), 4095, got, 2, error)) << error;
    EXPECT_EQ('q', got[0]);
    EXPECT_EQ('z', got[1]);
    // A relocation takes every layer into the base disk's folder there.
    std::vector<VMInfoStructs::SDisk> disks(1);
    // The disk to move is named by its base file, although the machine is writing to the delta at
    // this point.
    disks[0].strFileName = vm->disks[0].strFile;
    disks[0].strDatastoreName = "ds2";
    std::string task;
    ASSERT_EQ(1, bridge.RelocateVM_Task("vm1", "", "", "ds2", "", false, disks, task)) << bridge.GetLastErrorString();
    EXPECT_EQ(0u, vm->disks[0].strFile.find("[ds2] vm1/")) << vm->disks[0].strFile;
    EXPECT_EQ(0u, vm->disks[0].CurrentFile().find("[ds2] vm1/")) << vm->disks[0].CurrentFile();
    ASSERT_TRUE(world->ReadDiskContent(vm->disks[0].CurrentFile(), 4095, got, 2, error)) << error;
    EXPECT_EQ('q', got[0]);
    EXPECT_EQ('z', got[1]);
    // Removing the snapshot merges the delta back into the base.
    ASSERT_EQ(1, bridge.RemoveSnapshots("vm1", "")) << bridge.GetLastErrorString();
    // With no delta left, the current file is the base file again. Reading 'z' from it proves that
    // the delta's data was merged and not dropped.
    EXPECT_EQ(vm->disks[0].strFile, vm->disks[0].CurrentFile());
    ASSERT_TRUE(world->ReadDiskContent(vm->disks[0].strFile, 4095, got, 2, error)) << error;
    EXPECT_EQ('z', got[1]);
}

TEST_F(BridgeRegisterVM, AnAdapterKeepsAStaticOrGeneratedAddressAndGetsANewOneWhenCleared) {
    struct Case {
        const char* name;
        std::string lines;
        std::string mac;  // empty: a new one
    };
    // The address type decides which entry counts. The static case also carries a generated
    // address that must be ignored, and the cleared case carries a plain address that must not be
    // taken up.
    const std::vector<Case> cases = {
        {"generated", "ethernet0.addressType = \"vpx\"\nethernet0.generatedAddress = \"00:50:56:aa:00:01\"\n",
         "00:50:56:aa:00:01"},
        {"static", "ethernet0.addressType = \"static\"\nethernet0.address = \"00:50:56:3f:00:05\"\n"
                   "ethernet0.generatedAddress = \"00:50:56:aa:00:02\"\n",
         "00:50:56:3f:00:05"},
        {"cleared",
         "ethernet0.addressType = \"\"\nethernet0.generatedAddress = \"\"\n"
         "ethernet0.address = \"00:50:56:3f:00:06\"\n",
         ""},
    };
    const SimVM original = *Find("vm1");
    std::string text, error;
    ASSERT_TRUE(world->ReadDatastoreFile(original.strConfigFile, text, error)) << error;
    // Collects the addresses of all three machines, so a newly made one that repeats an earlier
    // one is caught.
    std::set<std::string> seen;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Each case needs a file and a machine name of its own, because a file or name already
        // registered is refused.
        const std::string path = "[ds1] vm1/nic" + std::to_string(i) + ".vmx";
        const std::string name = "nic" + std::to_string(i);
        const std::string adapter = "ethernet0.present = \"TRUE\"\nethernet0.networkName = \"VM Network\"\n";
        ASSERT_TRUE(world->WriteDatastoreFile(path, text + adapter + cases[i].lines, error)) << error;
        std::string guid;
        ASSERT_EQ(1, bridge.RegisterVM("esx1", path, name, "", "", guid)) << bridge.GetLastErrorString();
        ASSERT_EQ(1u, Find(name)->nics.size());
        const std::string mac = Find(name)->nics[0].strMac;
        if (cases[i].mac.empty()) {
            // Six pairs of digits and five colons make 17 characters.
            EXPECT_EQ(17u, mac.size()) << mac;
            EXPECT_NE("00:50:56:3f:00:06", mac);
        } else {
            EXPECT_EQ(cases[i].mac, mac);
        }
        EXPECT_TRUE(seen.insert(mac).second) << mac;
        // A reload keeps the address the adapter has.
        ASSERT_EQ(1, bridge.ReloadVM(name, ""));
        EXPECT_EQ(mac, Find(name)->nics[0].strMac);
    }
}
