// Restores end to end against the simulated vCenter and the disk kit
// stand-in, driven through IVMInfo as the agent drives it: a running machine
// is backed up through the library (its disks read into local images, its
// files copied), then restored as a new machine, into another machine
// (disk-to-VM) and in place through changed blocks, and the restored disks
// are compared byte for byte with the machine at the backup. The kit lasts
// for the process, so each scenario runs in a child.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/ZxEnv.h"
#include "platform/log/EvDebug.h"
#include "platform/vddk/client/KitLayout.h"
#include "platform/vddk/client/KitWorldFeed.h"
#include "platform/vddk/client/VddkControlClient.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tests/disk/DiskInfoTestSupport.h"
#include "tests/support/SlotBackup.h"
#include "tests/vcloud/CloudDirectorWorld.h"
#include "tests/vmware/MountVCB4TestSupport.h"
#include "tests/vmware/restore/RestoreTestWorld.h"
#include "vmware/MountCtxRoles.h"
#include "vmware/VMWareInfo.h"

namespace {

using VMInfoStructs::SDisk;

const char kServer[] = "vc.e2e.test";
const char kUser[] = "backup";
const char kPassword[] = "Kit-Pa55word!";
const unsigned kKitVersion = 602;
const unsigned kChunkSectors = 128;  // 64 KiB per transfer
const DiskType_t kSlotDisk = static_cast<DiskType_t>(18);

// A UUID as a configuration file writes it: "42 00 .. 00-80 .. 05".
std::string VmxUuid(const std::string& guid) {
    std::string hex, out;
    for (char c : guid)
        if (c != '-') hex += c;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        if (i) out += i == 16 ? '-' : ' ';
        out += hex.substr(i, 2);
    }
    return out;
}

// What a backup keeps: one image per disk, the disks' records from the
// mount report and the machine's files.
using Backup = ZxTest::SlotBackup;

class RestoreEndToEndTest : public ZxTest::KitSandbox {
protected:
    // Runs the scenario in a child with the world started; a failing one
    // shows the end of the library's log. The restore's retry pauses pass
    // at once.
    void Scenario(const std::function<void()>& body) { ZxTest::RunLoggedScenario([&] { Start(); }, body); }
    void Start() {
        std::string error;
        ASSERT_TRUE(ZxVddkSim::KitLayout::Install(BaseHome(), kKitVersion, ZxVddkSim::KitVariant::Full, true, &error))
            << error;
        VSphereSim::WorldBuilder b(kServer);
        ZxTest::AddRestoreSite(b, kUser, kPassword);
        VSphereSim::SimVM& vm = b.VM("app", "esx1", "ds1");
        vm.nPowerState = VSphereSim::POWER_ON;
        vm.bToolsRunning = true;
        b.Disk(vm, 4LL << 20);
        b.Disk(vm, 8LL << 20);
        world = b.Build(m_dir.File("world"));
        sourceGuid = Find("app")->strGuid;
        server.reset(new VSphereSim::ScopedServer(kServer, world));
        kit.reset(new ZxVddkSim::VddkControlClient(ZxVddkSim::KitLayout::DiskLibraryPath(BaseHome(), kKitVersion)));
        ASSERT_TRUE(kit->IsLoaded()) << kit->LoadError();
        ASSERT_TRUE(ZxVddkSim::FeedFromWorld(*kit, *world, &error)) << error;
        obj.reset(new CVMWareInfo(static_cast<VirtualServerInstanceType>(101)));
        api = obj.get();
        ASSERT_NE(0, api->Connect(kServer, kUser, kPassword)) << api->GetLastVMErrorDetails();
        WriteGuest(0, 0, "first disk, first block");
        WriteGuest(1, 3 << 20, "second disk, far out");
    }
    void TearDown() override {
        obj.reset();
        kit.reset();
        server.reset();
        world.reset();
        KitSandbox::TearDown();
    }
    VSphereSim::SimVM* Find(const std::string& name) { return ZxTest::FindSimVM(*world, name); }
    void WriteGuest(size_t disk, unsigned long long offset, const std::string& text) {
        std::string error;
        ASSERT_TRUE(world->WriteGuestDisk(*Find("app"), disk, offset, text.data(), text.size(), error)) << error;
    }
    // A machine's disk as it reads now.
    std::string DiskBytes(const std::string& vmName, size_t disk) {
        VSphereSim::SimVM* vm = Find(vmName);
        std::string out(static_cast<size_t>(vm->disks[disk].llCapacity), '\0');
        std::string error;
        EXPECT_TRUE(world->ReadDiskContent(vm->disks[disk].CurrentFile(), 0, &out[0], out.size(), error)) << error;
        return out;
    }
    // The machine's disk of that capacity as it reads now.
    std::string DiskOfSize(const std::string& vmName, size_t size) {
        for (size_t i = 0; i < Find(vmName)->disks.size(); ++i)
            if (static_cast<size_t>(Find(vmName)->disks[i].llCapacity) == size) return DiskBytes(vmName, i);
        ADD_FAILURE() << "no disk of " << size << " bytes";
        return std::string();
    }
    bool FolderEmpty(const std::string& datastoreFolder) {
        std::vector<std::string> names;
        std::string error;
        return !world->ListDatastoreFolder(datastoreFolder, names, error) || names.empty();
    }

    // A full backup through the library: the mount, every disk read whole
    // through the slots, the machine's files kept, the unmount.
    void TakeBackup(Backup& backup) {
        MountCtx mount = ZxTest::StreamingMountCtx(*world, "app", m_dir.File("mount"));
        MountRoles::UseCBT(mount) = true;
        ASSERT_EQ(1, api->MountVM(mount)) << api->GetLastVMErrorDetails();
        ASSERT_NO_FATAL_FAILURE(ZxTest::ReadMountedMachine(api, mount, kChunkSectors, backup));
        ASSERT_EQ(1, api->SetBackupCompletion(mount));
        ASSERT_EQ(1, api->UnmountVM(mount)) << api->GetLastVMErrorDetails();
        ASSERT_EQ(2u, backup.images.size());
        for (const auto& d : backup.disks) ASSERT_FALSE(d.strChangeId.empty()) << d.strFileName;
        // Each image is the machine's disk at the backup.
        for (size_t i = 0; i < backup.images.size(); ++i) ASSERT_EQ(DiskBytes("app", i), backup.images[i]) << i;
    }

    // The machine's files laid into a fresh folder, as the agent lays them
    // before a full-VM restore (the restore renames them there).
    std::string Stage(const Backup& backup, const std::string& name) {
        const std::string folder = m_dir.File(name);
        EXPECT_EQ(0, mkdir(folder.c_str(), 0700));
        for (const auto& f : backup.files) m_dir.Write(name + "/" + f.first, f.second);
        return folder;
    }

    // A full-VM restore of the backup under the name; the file list holds
    // the configuration file and the disks from the mount report.
    RestoreCtx FullRestore(const Backup& backup, const std::string& name, const std::string& staging) {
        RestoreCtx ctx = ZxTest::FullRestoreCtx(name);
        ctx.m_strStagingFolder = staging;
        ctx.m_strConfigFolder = staging;
        ctx.m_strOldVMGuid = sourceGuid;
        ctx.m_nTransportMode = VCB_TRANSPORT_NBD;
        ctx.m_vecDisks.push_back(ZxTest::RestoreConfigEntry("app.vmx"));
        for (const auto& d : backup.disks) ctx.m_vecDisks.push_back(d);
        return ctx;
    }

    // Writes each restored disk through the slots from its image, as the
    // agent does: the whole disk, or only the ranges its changed-extent file
    // lists. Answers the sectors written.
    UINT64 WriteDisks(const RestoreCtx& ctx, const std::string& vmName, const std::string& vmGuid,
                      const Backup& backup, const std::string& extentFolder = std::string()) {
        UINT64 written = 0;
        size_t i = 0;
        for (const auto& d : ctx.m_vecDisks) {
            if (d.eDiskType != kSlotDisk) continue;
            const std::string& image = backup.images[i++];
            VmdkHandle handle{};
            EXPECT_EQ(1, api->CreateVmdk(vmName, vmGuid, d.strBackupFileName, handle,
                                         static_cast<long long>(d.llMaxSize)))
                << api->GetLastVMErrorDetails();
            if (::testing::Test::HasFailure()) return written;
            std::vector<std::pair<int64_t, int64_t>> ranges;
            if (extentFolder.empty())
                ranges.emplace_back(0, static_cast<int64_t>(image.size() / 512));
            else
                ranges = ZxTest::ReadChangedExtents(extentFolder + "/" + sourceGuid + "_" + d.strIndexName + ".cbt");
            for (const auto& r : ranges)
                for (int64_t s = r.first; s < r.second; s += kChunkSectors) {
                    const unsigned count = static_cast<unsigned>(std::min<int64_t>(kChunkSectors, r.second - s));
                    std::string block = image.substr(static_cast<size_t>(s) * 512, count * 512);
                    EXPECT_EQ(1, api->WriteVmdk(handle, static_cast<UINT64>(s), count,
                                                reinterpret_cast<unsigned char*>(&block[0])))
                        << api->GetLastVMErrorDetails();
                    written += count;
                }
            api->CloseVmdk(handle);
        }
        return written;
    }

    // The phases after the agent wrote the disks.
    void FinishRestore(const RestoreCtx& ctx) {
        ASSERT_EQ(1, api->PreRestoreVM(ctx)) << api->GetLastVMErrorDetails();
        ASSERT_EQ(1, api->RestoreVM(ctx)) << api->GetLastVMErrorDetails();
        ASSERT_EQ(1, api->PostRestoreVM(ctx)) << api->GetLastVMErrorDetails();
        ASSERT_EQ(1, api->CloseRestoreVM(ctx));
    }

    std::shared_ptr<VSphereSim::World> world;
    std::unique_ptr<VSphereSim::ScopedServer> server;
    std::unique_ptr<ZxVddkSim::VddkControlClient> kit;
    std::unique_ptr<CVMWareInfo> obj;
    IVMInfo* api = nullptr;
    std::string sourceGuid;
};

TEST_F(RestoreEndToEndTest, FullMachineRestoredAsANewMachineEqualsTheBackup) {
    Scenario([&] {
        Backup backup;
        TakeBackup(backup);
        if (HasFailure()) return;
        WriteGuest(0, 0, "changed after the backup");

        RestoreCtx ctx = FullRestore(backup, "app-restored", Stage(backup, "staging"));
        ctx.m_bPowerOn = true;
        ASSERT_EQ(1, api->InitRestoreVM(ctx)) << api->GetLastVMErrorDetails();
        WriteDisks(ctx, ctx.m_strVMName, ctx.m_strNewVMGuid, backup);
        ASSERT_NO_FATAL_FAILURE(FinishRestore(ctx));
        EXPECT_TRUE(ctx.m_vecFailures.empty());

        VSphereSim::SimVM* restored = Find("app-restored");
        ASSERT_NE(nullptr, restored);
        EXPECT_EQ(VSphereSim::POWER_ON, restored->nPowerState);
        ASSERT_EQ(backup.images.size(), restored->disks.size());
        for (size_t i = 0; i < backup.images.size(); ++i)
            EXPECT_TRUE(backup.images[i] == DiskBytes("app-restored", i)) << "disk " << i;
        // The new machine has the new name and an identity of its own (the
        // source still has its own).
        const VSphereSim::SimVM& source = *Find("app");
        std::string vmx, error;
        ASSERT_TRUE(world->ReadDatastoreFile(restored->strConfigFile, vmx, error)) << error;
        EXPECT_NE(std::string::npos, vmx.find("displayName = \"app-restored\"")) << vmx;
        EXPECT_NE(std::string::npos, vmx.find("uuid.bios = \"" + VmxUuid(restored->strGuid) + "\"")) << vmx;
        EXPECT_NE(std::string::npos, vmx.find("vc.uuid = \"" + VmxUuid(restored->strInstanceUuid) + "\"")) << vmx;
        EXPECT_NE(source.strGuid, restored->strGuid);
        EXPECT_NE(source.strInstanceUuid, restored->strInstanceUuid);
        // The source is as it was: running, its disk changed after the backup.
        EXPECT_EQ(VSphereSim::POWER_ON, source.nPowerState);
        EXPECT_EQ(0, DiskBytes("app", 0).compare(0, 24, "changed after the backup"));
    });
}

// The machine belongs to a vApp of a vCloud Director in front of the
// vCenter: its backup keeps its vCloud files, and its restore lands on the
// storage profile's datastore and is imported into the vApp, where vCloud
// registers it anew (another reference) with the owners the files name.
TEST_F(RestoreEndToEndTest, VAppMachineComesBackIntoItsVApp) {
    Scenario([&] {
        {
            std::lock_guard<std::recursive_mutex> hold(world->Mutex());
            world->resourcePools.push_back({"Tenants", "resgroup-tenants", "C1", ""});
            world->FindDatastore("ds1")->storagePolicies.push_back("policy-gold");
        }
        ZxTest::CloudDirectorWorld cloud(world, kServer, "Tenants", "ds1");
        VCloudSim::SimCloudVM inVApp;
        inVApp.owners = {"carol"};
        std::string error;
        ASSERT_TRUE(cloud.director->AddVM("org1", "vapp1", "app", "esx1", inVApp, error)) << error;
        ASSERT_EQ(1, api->Connect(kServer, kUser, kPassword, {ZxTest::CloudDirectorWorld::Credential()}))
            << api->GetLastVMErrorDetails();

        Backup backup;
        TakeBackup(backup);
        if (HasFailure()) return;
        RestoreCtx ctx = FullRestore(backup, "app-restored", Stage(backup, "staging"));
        bool orgFile = false;
        for (const SDisk& file : backup.fileRecords)
            if (file.strIndexName.compare(0, 6, "vCloud") == 0) {
                ctx.m_vecDisks.push_back(file);
                orgFile = orgFile || file.strIndexName == "vCloudOrg.xml";
            }
        ASSERT_TRUE(orgFile);
        ctx.m_vcloudCtx.m_strOrgVdc = "vdc1";
        ctx.m_vcloudCtx.m_strVApp = "vapp1";
        ctx.m_vcloudCtx.m_strStorageProfile = "Gold";
        ctx.m_vcloudCtx.m_strStorageProfileRef = "profile-gold";
        cloud.director->bNewMorefOnImport = true;
        EvLogCapture log;
        ASSERT_EQ(1, api->InitRestoreVM(ctx)) << api->GetLastVMErrorDetails();
        EXPECT_TRUE(log.Contains("Hostname: [esx1] and Datastore: [ds1] are set for the resource pool: [Tenants]."));
        const std::string created = Find("app-restored")->strMoref;
        WriteDisks(ctx, ctx.m_strVMName, ctx.m_strNewVMGuid, backup);
        ASSERT_NO_FATAL_FAILURE(FinishRestore(ctx));
        EXPECT_TRUE(ctx.m_vecFailures.empty());

        VSphereSim::SimVM* restored = Find("app-restored");
        ASSERT_NE(nullptr, restored);
        EXPECT_EQ("vapp1", restored->strVApp);
        EXPECT_NE(created, restored->strMoref);
        EXPECT_EQ(restored->strMoref, ctx.m_newVMInfo.strMoref);
        VCloudSim::SimCloudVM imported;
        ASSERT_TRUE(cloud.director->FindCloudVM(restored->strMoref, imported));
        EXPECT_EQ(std::vector<std::string>{"carol"}, imported.owners);
        EXPECT_EQ("profile-gold", imported.strStorageProfile);
        for (size_t i = 0; i < backup.images.size(); ++i)
            EXPECT_TRUE(backup.images[i] == DiskBytes("app-restored", i)) << "disk " << i;
    });
}

TEST_F(RestoreEndToEndTest, ChangedBlockRestoreInPlaceWritesOnlyChangedExtents) {
    Scenario([&] {
        Backup backup;
        TakeBackup(backup);
        if (HasFailure()) return;
        WriteGuest(1, 1 << 20, "changed after the backup");

        const std::string staging = Stage(backup, "staging");
        RestoreCtx ctx = FullRestore(backup, "app", staging);
        ctx.m_bOverwrite = true;
        ctx.m_bCBTRestore = true;
        ctx.m_strOldVMName = "app";
        // The agent places each disk's changed-extent file before the
        // restore; the library appends what changed on the machine since.
        const std::string cbtFolder = staging + "/CBTFiles";
        for (const auto& d : ctx.m_vecDisks)
            if (d.eDiskType == kSlotDisk)
                m_dir.Write("staging/CBTFiles/" + sourceGuid + "_" + d.strIndexName + ".cbt", "");

        ASSERT_EQ(1, api->InitRestoreVM(ctx)) << api->GetLastVMErrorDetails();
        ASSERT_TRUE(ctx.m_bCBTRestoreRunning);
        const UINT64 written = WriteDisks(ctx, ctx.m_strVMName, ctx.m_strNewVMGuid, backup, cbtFolder);
        ASSERT_NO_FATAL_FAILURE(FinishRestore(ctx));

        // Only the changed area was written, and the disks equal the backup.
        EXPECT_GT(written, 0u);
        EXPECT_LT(written, static_cast<UINT64>((backup.images[0].size() + backup.images[1].size()) / 512 / 4));
        ASSERT_NE(nullptr, Find("app"));
        EXPECT_EQ(sourceGuid, Find("app")->strGuid);
        for (size_t i = 0; i < backup.images.size(); ++i)
            EXPECT_TRUE(backup.images[i] == DiskBytes("app", i)) << "disk " << i;
        // The restore's snapshot is gone.
        EXPECT_TRUE(Find("app")->snapshots.empty());
    });
}

TEST_F(RestoreEndToEndTest, DisksRestoredIntoAnotherMachine) {
    Scenario([&] {
        Backup backup;
        TakeBackup(backup);
        if (HasFailure()) return;
        std::string guid;
        ASSERT_TRUE(obj->GetBridge()->CreateVM("other", "esx1", "[ds1]", "", "", guid));

        RestoreCtx ctx;
        ctx.m_eRestoreFlavor = VM_RESTORE_FLAVOR_DISKS;
        ctx.m_strVMName = "other";
        ctx.m_strOldVMName = "app";
        ctx.m_nTransportMode = VCB_TRANSPORT_NBD;
        ctx.m_vecDisks = backup.disks;
        ASSERT_EQ(1, api->InitRestoreVM(ctx)) << api->GetLastVMErrorDetails();
        ASSERT_NE(nullptr, Find(ctx.m_strProxyVMName));
        WriteDisks(ctx, ctx.m_strProxyVMName, ctx.m_strProxyVMGuid, backup);
        ASSERT_NO_FATAL_FAILURE(FinishRestore(ctx));
        EXPECT_TRUE(ctx.m_vecFailures.empty());

        EXPECT_EQ(nullptr, Find(ctx.m_strProxyVMName));
        ASSERT_EQ(backup.images.size(), Find("other")->disks.size());
        for (size_t i = 0; i < backup.images.size(); ++i)
            EXPECT_TRUE(backup.images[i] == DiskBytes("other", i)) << "disk " << i;
    });
}

TEST_F(RestoreEndToEndTest, DisksRestoredOverTheirOwnMachineReplaceItsDisksOnlyWhenRestored) {
    Scenario([&] {
        Backup backup;
        TakeBackup(backup);
        if (HasFailure()) return;
        WriteGuest(0, 0, "changed after the backup");
        WriteGuest(1, 3 << 20, "changed after the backup");
        ASSERT_NE(0, obj->GetBridge()->PowerOffVM("app", sourceGuid));
        const std::vector<std::string> before = {DiskBytes("app", 0), DiskBytes("app", 1)};
        auto Restore = [&] {
            RestoreCtx ctx;
            ctx.m_eRestoreFlavor = VM_RESTORE_FLAVOR_DISKS;
            ctx.m_strVMName = "app";
            ctx.m_strOldVMName = "app";
            ctx.m_bOverwrite = true;
            ctx.m_nTransportMode = VCB_TRANSPORT_NBD;
            ctx.m_vecDisks = backup.disks;
            return ctx;
        };
        // The server fails in each phase: creating the temporary machine,
        // adding the disks to it (initialisation), detaching them from it or
        // attaching them to the machine (restore phase).
        // After each failure and the cleanup every disk of the machine holds
        // its old bytes ('o') or the restored ones ('r'). The attach is tried
        // 11 times: the first disk stays and its restored copy with the
        // temporary machine, the second is replaced.
        struct Row {
            const char* what;
            const char* method;
            int times;
            bool inInit;
            const char* after;
        };
        const Row rows[] = {{"temporary machine", "CreateVM", -1, true, "oo"},
                            {"disks", "AddDiskToVM", -1, true, "oo"},
                            {"proxy detach", "RemoveDiskFromVM", -1, false, "oo"},
                            {"attach", "AddDiskToVM", 11, false, "or"}};
        for (const Row& row : rows) {
            SCOPED_TRACE(row.what);
            RestoreCtx ctx = Restore();
            const std::string text = "injected failure of " + std::string(row.method);
            if (row.inInit) world->FailCall(row.method, text, row.times);
            bool ok = api->InitRestoreVM(ctx) != 0;
            if (ok) WriteDisks(ctx, ctx.m_strProxyVMName, ctx.m_strProxyVMGuid, backup);
            ok = ok && api->PreRestoreVM(ctx);
            if (!row.inInit) world->FailCall(row.method, text, row.times);
            ok = ok && api->RestoreVM(ctx) && api->PostRestoreVM(ctx) && ctx.m_vecFailures.empty();
            EXPECT_FALSE(ok);
            world->ClearFailures();
            EXPECT_EQ(1, api->CleanupRestoreVM(ctx));
            ASSERT_NE(nullptr, Find("app"));
            ASSERT_EQ(2u, Find("app")->disks.size());
            for (size_t i = 0; i < 2; ++i)
                EXPECT_TRUE(DiskOfSize("app", before[i].size()) == (row.after[i] == 'r' ? backup.images[i] : before[i]))
                    << "disk " << i;
        }

        // The first disk alone, now without a failure.
        RestoreCtx ctx = Restore();
        ctx.m_vecDisks.resize(1);
        ASSERT_EQ(1, api->InitRestoreVM(ctx)) << api->GetLastVMErrorDetails();
        Backup first = backup;
        first.images.resize(1);
        WriteDisks(ctx, ctx.m_strProxyVMName, ctx.m_strProxyVMGuid, first);
        ASSERT_NO_FATAL_FAILURE(FinishRestore(ctx));
        EXPECT_TRUE(ctx.m_vecFailures.empty());
        EXPECT_EQ(nullptr, Find(ctx.m_strProxyVMName));
        ASSERT_EQ(2u, Find("app")->disks.size());
        for (size_t i = 0; i < 2; ++i)
            EXPECT_TRUE(backup.images[i] == DiskOfSize("app", before[i].size())) << "disk " << i;
    });
}

TEST_F(RestoreEndToEndTest, AFailureAtEachPhaseLeavesNothingBehind) {
    Scenario([&] {
        Backup backup;
        TakeBackup(backup);
        if (HasFailure()) return;
        // The server fails in each phase: creating the machine, adding its
        // disks (initialisation), taking its configuration (by either road)
        // or reloading it (restore phase).
        struct Row {
            const char* what;
            std::vector<std::string> methods;
        };
        const std::vector<Row> rows = {
            {"creation", {"CreateVM"}},
            {"disks", {"AddDiskToVM"}},
            {"configuration upload", {"UploadDatastoreFileToHost", "UploadDatastoreFile"}},
            {"reload", {"ReloadVM"}},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.what);
            world->ClearFailures();
            for (const auto& method : row.methods) world->FailCall(method, "injected failure of " + method);
            RestoreCtx ctx = FullRestore(backup, "app-failed", Stage(backup, std::string("staging-") + row.methods[0]));
            bool ok = api->InitRestoreVM(ctx) != 0;
            if (ok) WriteDisks(ctx, ctx.m_strVMName, ctx.m_strNewVMGuid, backup);
            ok = ok && api->PreRestoreVM(ctx) && api->RestoreVM(ctx) && api->PostRestoreVM(ctx);
            EXPECT_FALSE(ok);
            EXPECT_NE(0, static_cast<int>(obj->GetLastVMError()));
            EXPECT_NE(std::string::npos, api->GetLastVMErrorDetails().find("injected failure"))
                << api->GetLastVMErrorDetails();
            world->ClearFailures();
            EXPECT_EQ(1, api->CleanupRestoreVM(ctx));
            EXPECT_EQ(nullptr, Find("app-failed"));
            EXPECT_TRUE(FolderEmpty("[ds1] app-failed")) << "files left on the datastore";
        }
        // The source machine is untouched.
        ASSERT_NE(nullptr, Find("app"));
        EXPECT_EQ(VSphereSim::POWER_ON, Find("app")->nPowerState);
    });
}

}  // namespace
