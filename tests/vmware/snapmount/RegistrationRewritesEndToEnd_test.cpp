// A machine with two snapshots, a disk whose chain crosses two datastores and
// a disk the backup filtered, rewritten for mounted copies of its datastores
// as a registration from an array snapshot does.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "platform/base/ZxEnv.h"
#include "platform/vmdetect/ZXVMDetect.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tests/support/TempDir.h"
#include "tests/vmware/snapmount/MountedCopyFixture.h"
#include "tests/vmware/snapmount/StateFileConfig.h"
#include "vmware/VMWareInfo.h"
#include "vmware/config/VMXFile.h"

// A record read from the server lists each disk's layers; the job document
// names only the current file and the base, so the rewrite follows the chain
// through the descriptors.
class RegistrationRewritesLayers : public RegistrationRewritesTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Record, RegistrationRewritesLayers, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "LayersListed" : "CurrentAndBaseOnly";
                         });

TEST_P(RegistrationRewritesLayers, MountedCopyNamesOnlyTheMountedVolumesAndLeavesTheFilteredDiskOff) {
    std::string moref;
    ASSERT_TRUE(world->WriteGuestDisk(App(), 1, 0, "base-data", 9, error)) << error;
    ASSERT_TRUE(world->CreateSnapshot(App(), "s1", "", false, false, true, moref, error)) << error;
    ASSERT_TRUE(world->WriteGuestDisk(App(), 1, 4096, "after-s1", 8, error)) << error;
    ASSERT_TRUE(world->CreateSnapshot(App(), "s2", "", false, false, true, moref, error)) << error;
    // As a host lays the files out: the delta on the first datastore names
    // its parent on the second by volume path, so do the configuration and
    // the snapshot list.
    EXPECT_NE(std::string::npos, Remote("[ds1] app/app_1-000001.vmdk")
                                     .find(std::string("parentFileNameHint=\"/vmfs/volumes/") + kDs2Uuid +
                                           "/app/app_1.vmdk\""));
    EXPECT_NE(std::string::npos, Remote("[ds1] app/app.vmsd").find(std::string("/vmfs/volumes/") + kDs2Uuid));
    const std::string state1 = Remote("[ds1] app/app-Snapshot1.vmsn"), state2 = Remote("[ds1] app/app-Snapshot2.vmsn");

    const std::string copy1 = MountCopy("ds1", kCopy1Uuid);
    MountCopy("ds2", kCopy2Uuid);
    ChangeSourceBase();

    VMInfoStructs::SVMInfo vm;
    ASSERT_EQ(1, obj->GetVMInfoForVM("app", App().strGuid, "", VM_PROP_VM_DISK_LIST | VM_PROP_VM_DS_FILE_LIST, 0, vm));
    ASSERT_EQ(3u, vm.fileLayout.vecDisks.size());
    vm.fileLayout.vecDisks[2].bField39 = true;  // filtered by the backup
    if (!GetParam())
        for (auto& disk : vm.fileLayout.vecDisks) disk.vecChildDisks.clear();

    // The registration's working copies in the mount path.
    MountCtx ctx;
    ctx.m_strMountPath = mnt.Path();
    for (const char* name : {"app.vmx", "app.vmsd", "app-Snapshot1.vmsn", "app-Snapshot2.vmsn"})
        ASSERT_NE(0, obj->_DownloadConfigFile(name, mnt.Path(), "DC1", copy1, "app", "esx1", kHostVersion)) << name;
    VMXFile vmx;
    ASSERT_TRUE(vmx.LoadFile("app.vmx", mnt.Path(), false));
    VMInfoStructs::SVMInfo configured;
    ASSERT_TRUE(vmx.GetVMInfo(configured));
    std::vector<std::string> nodes;
    ASSERT_TRUE(obj->GetNotSnappedDiskList(configured.vecDisks, vm.fileLayout.vecDisks, nodes));
    ASSERT_EQ(std::vector<std::string>{"scsi0:2"}, nodes);

    ASSERT_TRUE(obj->RemoveDisksFromVMwareConfigFile(mnt.Path(), "app.vmx", nodes));
    ASSERT_TRUE(obj->RemoveDisksFromVMSD(ctx, "app.vmsd", nodes));
    std::string host = "esx1";
    bool configChanged = false, listChanged = false;
    ASSERT_EQ(1, obj->UpdateVMDatastoreFiles(ctx, vm, kHostVersion, vmx, "app.vmx", host, "app.vmsd", configChanged,
                                             listChanged, mounted));
    EXPECT_TRUE(configChanged);
    EXPECT_TRUE(listChanged);
    EXPECT_TRUE(obj->ShouldFixVMSNFile(mountedNames, "esx1", vm.fileLayout.vecFiles));
    ASSERT_TRUE(obj->FixVMSNForNotSnappedDisks(vm, ctx, mountedNames, "DC1", "esx1", kHostVersion, kFreshBios, nodes));
    for (const char* name : {"app.vmx", "app.vmsd"})
        ASSERT_NE(0, obj->_UploadConfigFile(name, mnt.Path(), "DC1", copy1, "app", "esx1", kHostVersion)) << name;

    // Every configuration, snapshot list and descriptor of the copies names
    // the mounted volumes only.
    size_t descriptors = 0;
    for (const auto& ds : {world->FindDatastore("ds1_QY_BACKUP_12_1_7"), world->FindDatastore("ds2_QY_BACKUP_12_1_7")})
        for (const auto& entry : fs::recursive_directory_iterator(ds->strFolder)) {
            const std::string name = entry.path().filename().string();
            const bool text = name.size() > 5 && (name.rfind(".vmx") == name.size() - 4 ||
                                                  name.rfind(".vmsd") == name.size() - 5 ||
                                                  (name.rfind(".vmdk") == name.size() - 5 &&
                                                   name.find("-flat") == std::string::npos &&
                                                   name.find("-delta") == std::string::npos &&
                                                   name.find("-ctk") == std::string::npos));
            if (!text) continue;
            descriptors += name.rfind(".vmdk") == name.size() - 5;
            const std::string content = ZxTest::TempDir::Read(entry.path().string());
            EXPECT_EQ(std::string::npos, content.find(kDs1Uuid)) << name;
            EXPECT_EQ(std::string::npos, content.find(kDs2Uuid)) << name;
        }
    EXPECT_EQ(9u, descriptors);  // three disks, each a base and two deltas
    const std::string hint = std::string("parentFileNameHint=\"/vmfs/volumes/") + kCopy2Uuid + "/app/app_1.vmdk\"";
    EXPECT_NE(std::string::npos, Remote("[" + copy1 + "] app/app_1-000001.vmdk").find(hint));
    const std::string config = Remote("[" + copy1 + "] app/app.vmx");
    EXPECT_NE(std::string::npos, config.find(std::string("/vmfs/volumes/") + kCopy2Uuid + "/app/app_1.vmdk"));
    EXPECT_NE(std::string::npos, config.find("scsi0:2.present = \"FALSE\""));
    const std::string list = Remote("[" + copy1 + "] app/app.vmsd");
    EXPECT_EQ(std::string::npos, list.find("scsi0:2"));
    EXPECT_NE(std::string::npos, list.find(std::string("/vmfs/volumes/") + kCopy2Uuid + "/app/app_1.vmdk"));

    // The state files keep their size, still parse, and have the disk off
    // and the new identity.
    ZxTest::TempDir check;
    for (const auto& kv : {std::make_pair(std::string("app-Snapshot1.vmsn"), state1),
                           std::make_pair(std::string("app-Snapshot2.vmsn"), state2)}) {
        const std::string now = Remote("[" + copy1 + "] app/" + kv.first);
        EXPECT_EQ(kv.second.size(), now.size()) << kv.first;
        check.Write(kv.first, now);
        VMXFile inside = StateFileConfig(check.Path(), kv.first);
        EXPECT_FALSE(inside.GetValueAsBool("scsi0:2.present", true)) << kv.first;
        EXPECT_TRUE(inside.GetValueAsBool("scsi0:1.present", false)) << kv.first;
        EXPECT_EQ(kFreshBios, inside.GetValue("uuid.bios")) << kv.first;
    }

    // The copy's chain reads the copy's base disk, as it was at the snapshot.
    char data[10] = {};
    ASSERT_TRUE(world->ReadDiskContent("[" + copy1 + "] app/app_1-000002.vmdk", 0, data, 9, error)) << error;
    EXPECT_STREQ("base-data", data);
    // The source keeps its own files.
    EXPECT_NE(std::string::npos, Remote("[ds1] app/app.vmx").find(kDs2Uuid));
    EXPECT_EQ(state1, Remote("[ds1] app/app-Snapshot1.vmsn"));
}

TEST_F(RegistrationRewritesTest, StateFilesOfUnknownSizeAreMeasuredOnTheMountedCopy) {
    std::string moref;
    ASSERT_TRUE(world->CreateSnapshot(App(), "s1", "", false, false, true, moref, error)) << error;
    const std::string copy1 = MountCopy("ds1", kCopy1Uuid);
    std::string local;
    ASSERT_TRUE(world->LocalPath("[" + copy1 + "] app/app-Snapshot1.vmsn", local, error)) << error;
    struct Case {
        long long listed;    // size the file list gives
        long long onCopy;    // size of the file on the mounted copy
        bool fix;
    } cases[] = {{1000, 0, true}, {5242881, 0, false}, {0, 5242880, true}, {0, 5242881, false}, {-1, 10, true}};
    for (const auto& c : cases) {
        if (c.onCopy) fs::resize_file(local, static_cast<uintmax_t>(c.onCopy));
        VMInfoStructs::SVMFile file;
        file.strFileName = "[ds1] app/app-Snapshot1.vmsn";
        file.llFileSize = static_cast<UINT64>(c.listed);
        EXPECT_EQ(c.fix, obj->ShouldFixVMSNFile(mountedNames, "esx1", {file})) << c.listed << " " << c.onCopy;
    }
    VMInfoStructs::SVMFile unknownDatastore;
    unknownDatastore.strFileName = "[ds9] app/app-Snapshot1.vmsn";
    EXPECT_FALSE(obj->ShouldFixVMSNFile(mountedNames, "esx1", {unknownDatastore}));

    // Without disks to switch off nothing is touched, a new identity neither.
    VMInfoStructs::SVMInfo vm;
    ASSERT_EQ(1, obj->GetVMInfoForVM("app", App().strGuid, "", VM_PROP_VM_DS_FILE_LIST, 0, vm));
    MountCtx ctx;
    ctx.m_strMountPath = mnt.Path();
    const std::string before = Remote("[" + copy1 + "] app/app-Snapshot1.vmsn");
    EXPECT_TRUE(obj->FixVMSNForNotSnappedDisks(vm, ctx, mountedNames, "DC1", "esx1", kHostVersion, kFreshBios, {}));
    EXPECT_EQ(before, Remote("[" + copy1 + "] app/app-Snapshot1.vmsn"));
    EXPECT_TRUE(fs::is_empty(mnt.Path()));
}
