// A vCloud Director object driven through the library's exported entry
// points as the agent drives it, against the simulated vCloud Director with
// two vCenters and the disk kit stand-in: it browses organisation, vDC and
// vApp, backs up a vApp machine (its vCloud files and its disks read through
// the object) in one job and restores it into its vApp in the next. The kit
// lasts for the process, so the scenario runs in a child.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "include/VMInfoExports.h"
#include "platform/base/ZxEnv.h"
#include "platform/log/EvDebug.h"
#include "platform/vddk/client/KitLayout.h"
#include "platform/vddk/client/KitWorldFeed.h"
#include "platform/vddk/client/VddkControlClient.h"
#include "tests/disk/DiskInfoTestSupport.h"
#include "tests/support/SlotBackup.h"
#include "tests/vcloud/TwoVCenterCloud.h"
#include "tests/vmware/restore/RestoreTestWorld.h"

namespace {

using VMInfoStructs::SDisk;

// Start passes this number both to the kit's installation and to the library path, so the client
// loads the library that was just laid out. The two must agree.
const unsigned kKitVersion = 602;
// Sectors moved per call, in the backup and in the restore alike: 128 sectors of 512 bytes make
// 65536 bytes.
const unsigned kChunkSectors = 128;
// Restore picks the disks out of the context's mixed list by this type. Only entries that carry it
// take an image.
const DiskType_t kSlotDisk = static_cast<DiskType_t>(18);

// What the first job hands to the second. It is a plain value held by the test, so it outlives the
// object that filled it.
struct Backup : ZxTest::SlotBackup {
    std::vector<VMInfoStructs::SVMNetworkCard> cloudCards;  // the machine's vCloud network connections
};

class VCloudEndToEndTest : public ZxTest::KitSandbox {
protected:
    // Start and Stop are passed as callables together with the body, so the scenario runner
    // decides where and when they run. The gtest SetUp and TearDown hooks would run outside its
    // control.
    void Scenario(const std::function<void()>& body) {
        ZxTest::RunLoggedScenario([&] { Start(); }, body, [&] { Stop(); });
    }
    // The order matters: the kit has to be installed before the client can load its library, and
    // the cloud has to exist before its two vCenters can be fed to the kit. A failed ASSERT leaves
    // only this function.
    void Start() {
        std::string error;
        ASSERT_TRUE(ZxVddkSim::KitLayout::Install(BaseHome(), kKitVersion, ZxVddkSim::KitVariant::Full, true, &error))
            << error;
        cloud.reset(new ZxTest::TwoVCenterCloud(m_dir.File("worlds")));
        kit.reset(new ZxVddkSim::VddkControlClient(ZxVddkSim::KitLayout::DiskLibraryPath(BaseHome(), kKitVersion)));
        ASSERT_TRUE(kit->IsLoaded()) << kit->LoadError();
        ASSERT_TRUE(ZxVddkSim::FeedFromWorld(*kit, *cloud->vca, &error)) << error;
        ASSERT_TRUE(ZxVddkSim::FeedFromWorld(*kit, *cloud->vcb, &error)) << error;
        // The two disks get different text at different places, the second at offset 1 << 20, well
        // past the first chunk. Swapped disks or chunks written at a wrong offset would therefore
        // show when the images are compared.
        const std::string first = "first disk, first block", second = "second disk, further out";
        ASSERT_TRUE(cloud->vca->WriteGuestDisk(*Find("web"), 0, 0, first.data(), first.size(), error)) << error;
        ASSERT_TRUE(cloud->vca->WriteGuestDisk(*Find("web"), 1, 1 << 20, second.data(), second.size(), error)) << error;
    }
    // The kit was fed from the cloud's machines, so it goes first, the reverse of the order in
    // Start.
    void Stop() {
        kit.reset();
        cloud.reset();
    }
    // A job's object, made and connected as the agent does.
    IVMInfo* NewJob() {
        // The caller owns the result and must give it to DeleteVMInfoObject. EXPECT is used
        // because ASSERT cannot return a value. A failed Init or Connect is recorded and the
        // object is still returned, so null means only that none was created.
        IVMInfo* api = nullptr;
        EXPECT_EQ(1, CreateVMInfoObject(APP_VIRTSERV_VCLOUD, &api));
        EXPECT_NE(nullptr, api);
        if (!api) return nullptr;
        EXPECT_EQ(1, api->Init(1033));
        EXPECT_EQ(1, api->Connect(ZxTest::kTwoCloudUrl, "alice@org1", ZxTest::kTwoCloudPassword,
                                  ZxTest::TwoVCenterCloud::AllCredentials()))
            << api->GetLastVMErrorDetails();
        return api;
    }
    // Searches the first vCenter only and answers null for an unknown name. The pointer leads into
    // the machine vector and may dangle once a machine is added, so look the machine up again
    // after a restore.
    VSphereSim::SimVM* Find(const std::string& name) {
        for (auto& vm : cloud->vca->vms)
            if (vm.strName == name) return &vm;
        return nullptr;
    }
    // Reads the disk's current file from its start over the full capacity, so a comparison with an
    // image covers length and content. The machine and the disk index must exist.
    std::string DiskBytes(const std::string& vmName, size_t disk) {
        VSphereSim::SimVM* vm = Find(vmName);
        std::string out(static_cast<size_t>(vm->disks[disk].llCapacity), '\0');
        std::string error;
        EXPECT_TRUE(cloud->vca->ReadDiskContent(vm->disks[disk].CurrentFile(), 0, &out[0], out.size(), error)) << error;
        return out;
    }

    // A failed ASSERT returns from here with webId still empty, which is why the caller asks
    // HasFailure before it goes on to the backup.
    void Browse(IVMInfo* api, std::string& webId) {
        std::vector<VMInfoStructs::SInventoryInfo> vdcs;
        ASSERT_EQ(1, api->GetVdcInfoListForOrg("org1", vdcs, 0, 0));
        ASSERT_EQ(2u, vdcs.size());
        ASSERT_EQ("vdc1", vdcs[0].strName);
        ASSERT_EQ(1u, vdcs[0].vecChildren.size());
        EXPECT_EQ("vapp1", vdcs[0].vecChildren[0].strName);
        VMInfoStructs::SVAppInfo vApp;
        ASSERT_EQ(1, api->GetVappInfoForVapp("org1", "vdc1", "vapp1", vApp, 0, 0));
        ASSERT_EQ(2u, vApp.vecNetworks.size());
        std::vector<VMInfoStructs::SInventoryInfo> machines;
        // The path alone names the place to browse, so the inventory argument is a default one.
        ASSERT_EQ(1, api->BrowseInventory("/org1/vdc1/vapp1", VMInfoStructs::SInventoryInfo(), machines, 0, 0));
        ASSERT_EQ(2u, machines.size());
        EXPECT_EQ("web", machines[0].strName);
        webId = machines[0].strId;
    }

    // The backup job: the vCloud machine mounted through its vCenter, every
    // disk read whole through the object, the files kept.
    void TakeBackup(IVMInfo* api, const std::string& webId, Backup& backup) {
        // The record is read first because it supplies the host name of the vCenter through which
        // the machine is mounted.
        VMInfoStructs::SVMInfo record;
        ASSERT_EQ(1, api->GetVMInfoForVM("", webId, "", 0, 0, record));
        MountCtx mount;
        mount.m_eInstanceType = APP_VIRTSERV_VCLOUD;
        mount.m_strHostName = record.strHostName;
        mount.m_strMountPath = m_dir.File("mount");
        mount.m_vmInfo.strVMGuid = webId;
        mount.m_vmInfo.strVMName = "web";
        mount.m_nMountMethod = 2;
        mount.m_nBackupLevel = 1;
        ASSERT_EQ(1, api->MountVM(mount)) << api->GetLastVMErrorDetails();
        // The machine went in under its vCloud id. The mount has resolved it to the vCenter
        // machine's own guid, which it leaves in a separate field.
        EXPECT_EQ(Find("web")->strGuid, mount.m_strVMGuid);
        EXPECT_EQ("vapp1", mount.m_vmInfo.strVCloudField105);
        // MountVM fills in the cards, so they can be copied only after it has succeeded. Restore
        // hands them back through the vCloud context.
        backup.cloudCards = mount.m_vmInfo.vecCloudNetworkCards;

        ASSERT_EQ(2u, backup.cloudCards.size());
        EXPECT_EQ("B", backup.cloudCards[1].strNetworkName);

        // An ASSERT inside the helper would return from the helper alone. The wrapper stops the
        // backup here too, so that a half-read machine is not reported as complete.
        ASSERT_NO_FATAL_FAILURE(ZxTest::ReadMountedMachine(api, mount, kChunkSectors, backup));
        ASSERT_EQ(1, api->SetBackupCompletion(mount));
        ASSERT_EQ(1, api->UnmountVM(mount)) << api->GetLastVMErrorDetails();
        ASSERT_EQ(2u, backup.images.size());
        // The strings are compared inside EXPECT_TRUE so that a mismatch prints the disk's index
        // and not two whole disk images.
        for (size_t i = 0; i < backup.images.size(); ++i) EXPECT_TRUE(DiskBytes("web", i) == backup.images[i]) << i;
        bool orgFile = false;
        for (const auto& f : backup.files) orgFile = orgFile || f.first == "vCloudOrg.xml";
        EXPECT_TRUE(orgFile);
    }

    // The restore job: a new machine from the backup into the vApp.
    void Restore(IVMInfo* api, const Backup& backup, const std::string& name) {
        const std::string staging = m_dir.File("staging");
        // mkdir fails if the folder exists, so the staging folder holds just the files of this
        // backup.
        ASSERT_EQ(0, mkdir(staging.c_str(), 0700));
        for (const auto& f : backup.files) m_dir.Write("staging/" + f.first, f.second);
        RestoreCtx ctx = ZxTest::FullRestoreCtx(name);
        ctx.m_strStagingFolder = staging;
        ctx.m_strConfigFolder = staging;
        ctx.m_strOldVMGuid = Find("web")->strGuid;
        ctx.m_nTransportMode = VCB_TRANSPORT_NBD;
        ctx.m_vecDisks.push_back(ZxTest::RestoreConfigEntry("web.vmx"));
        for (const auto& d : backup.disks) ctx.m_vecDisks.push_back(d);
        // Of the kept files only those whose name starts with "vCloud" are added: "vCloudOrg.xml"
        // passes, while "web.vmx" does not and so is not listed a second time.
        for (const auto& f : backup.fileRecords)
            if (f.strIndexName.compare(0, 6, "vCloud") == 0) ctx.m_vecDisks.push_back(f);
        ctx.m_vcloudCtx.m_strOrgVdc = "vdc1";
        ctx.m_vcloudCtx.m_strVApp = "vapp1";
        ctx.m_vcloudCtx.m_strStorageProfile = "Gold";
        ctx.m_vcloudCtx.m_strStorageProfileRef = "profile-Gold";
        ctx.m_vcloudCtx.m_vecNetworkCards = backup.cloudCards;


        ASSERT_EQ(1, api->InitRestoreVM(ctx)) << api->GetLastVMErrorDetails();
        // Counts disks, not list entries. The entry for web.vmx at index 0 is skipped without
        // advancing it, so the first disk still takes images[0]. This relies on the images having
        // the order of backup.disks.
        size_t i = 0;
        for (const auto& d : ctx.m_vecDisks) {
            if (d.eDiskType != kSlotDisk) continue;
            const std::string& image = backup.images[i++];
            VmdkHandle handle{};
            ASSERT_EQ(1, api->CreateVmdk(ctx.m_strVMName, ctx.m_strNewVMGuid, d.strBackupFileName, handle,
                                         static_cast<long long>(d.llMaxSize)))
                << api->GetLastVMErrorDetails();
            // s is a sector number, so the second chunk starts at sector 128, byte 65536. substr
            // shortens the last chunk: an image of 200 sectors is written as 128 and then 72.
            for (size_t s = 0; s * 512 < image.size(); s += kChunkSectors) {
                std::string block = image.substr(s * 512, kChunkSectors * 512);
                ASSERT_EQ(1, api->WriteVmdk(handle, s, static_cast<unsigned>(block.size() / 512),
                                            reinterpret_cast<unsigned char*>(&block[0])))
                    << api->GetLastVMErrorDetails();
            }
            api->CloseVmdk(handle);
        }
        // The disks are written and closed before this point. The remaining phases run in this
        // order on the same context that InitRestoreVM received.
        ASSERT_EQ(1, api->PreRestoreVM(ctx)) << api->GetLastVMErrorDetails();
        ASSERT_EQ(1, api->RestoreVM(ctx)) << api->GetLastVMErrorDetails();
        ASSERT_EQ(1, api->PostRestoreVM(ctx)) << api->GetLastVMErrorDetails();
        ASSERT_EQ(1, api->CloseRestoreVM(ctx));
        EXPECT_TRUE(ctx.m_vecFailures.empty());
        // The phases are over: nothing is current any more.
        VmdkHandle none{};
        unsigned char sector[512] = {};
        EXPECT_EQ(0, api->WriteVmdk(none, 0, 1, sector));
    }

    // Declared before the kit and so destroyed after it, which keeps the order of Stop even if
    // Stop was not reached.
    std::unique_ptr<ZxTest::TwoVCenterCloud> cloud;
    std::unique_ptr<ZxVddkSim::VddkControlClient> kit;
};

TEST_F(VCloudEndToEndTest, VAppMachineBackedUpAndRestoredIntoItsVApp) {
    Scenario([&] {
        Backup backup;
        {
            // The first object is disconnected and deleted before the second is made, even after a
            // failed backup. The restore can thus draw only on what Backup holds.
            IVMInfo* job = NewJob();
            ASSERT_NE(nullptr, job);
            std::string webId;
            Browse(job, webId);
            if (!HasFailure()) TakeBackup(job, webId, backup);
            EXPECT_EQ(0, job->Disconnect());
            DeleteVMInfoObject(job);
            if (HasFailure()) return;
        }
        IVMInfo* job = NewJob();
        ASSERT_NE(nullptr, job);
        Restore(job, backup, "web-restored");
        EXPECT_EQ(0, job->Disconnect());
        DeleteVMInfoObject(job);
        if (HasFailure()) return;

        VSphereSim::SimVM* restored = Find("web-restored");
        ASSERT_NE(nullptr, restored);
        EXPECT_EQ("vapp1", restored->strVApp);
        VCloudSim::SimCloudVM imported;
        ASSERT_TRUE(cloud->director->FindCloudVM(restored->strMoref, imported));
        EXPECT_EQ("vapp1", imported.strVApp);
        EXPECT_EQ(std::vector<std::string>({"A", "B"}), imported.networks);
        // The job logs in as alice, so an owner named carol must come from the backed up machine
        // and not from the session.
        EXPECT_EQ(std::vector<std::string>{"carol"}, imported.owners);
        ASSERT_EQ(2u, restored->nics.size());
        EXPECT_EQ("B", restored->nics[1].strNetwork);
        // The counts are asserted first because the loop indexes both lists with the same number.
        ASSERT_EQ(backup.images.size(), restored->disks.size());
        for (size_t i = 0; i < backup.images.size(); ++i)
            EXPECT_TRUE(backup.images[i] == DiskBytes("web-restored", i)) << "disk " << i;
    });
}

}  // namespace
