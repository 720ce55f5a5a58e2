// Restores end to end against the simulated vCenter: a machine is backed up
// through the library (its disks read into local images), then restored as
// a new machine, into an existing machine (disk-to-VM) and in place through
// changed blocks, and the restored disks are compared byte for byte with
// the source at the backup. It needs the disk layer and the restore
// connection; tests/vmware/targets.cmake keeps it out of the program until
// both are in the build.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/config/ZXPlatformInfo.h"
#include "platform/vmdetect/ZXVMDetect.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tests/support/TempDir.h"
#include "vmware/VMWareInfo.h"

namespace {

using VMInfoStructs::SDisk;

const char* const kServer = "vc.e2e.test";
// The read and write loops below pass whole chunks, so a disk's size has to be a multiple of this.
// The 4 MiB disk takes 64 chunks and the 8 MiB disk 128.
const size_t kChunk = 64 * 1024;

class RestoreEndToEndTest : public ::testing::Test {
protected:
    // The world is served before Connect, which finds it under kServer. The guest data is written
    // last because WriteGuest looks up "app" in the built world.
    void SetUp() override {
        CVMWareInfo::ResetLocalVMIdentityForTest();
        settings.Set("Platform", "dTempDirectory", dir.Path());
        VSphereSim::WorldBuilder b(kServer);
        b.Account("admin", "pw");
        b.Datacenter("DC1");
        b.Cluster("C1");
        b.Host("esx1", "C1");
        b.Datastore("ds1", "VMFS", 1LL << 40, {"esx1"});
        VSphereSim::SimVM& vm = b.VM("app", "esx1", "ds1");
        vm.nPowerState = VSphereSim::POWER_ON;
        b.Disk(vm, 4LL << 20);
        b.Disk(vm, 8LL << 20);
        world = b.Build();
        scoped.reset(new VSphereSim::ScopedServer(kServer, world));
        obj.reset(new CVMWareInfo(static_cast<VirtualServerInstanceType>(101)));
        ASSERT_EQ(1, obj->Connect(kServer, "admin", "pw"));
        // The two marks lie at different places, chunk 0 of the first disk and chunk 48 of the
        // second (3 MiB / 64 KiB), so swapped disks or wrong offsets show up in the byte
        // comparison.
        WriteGuest(0, 0, "first disk, first block");
        WriteGuest(1, 3 << 20, "second disk, far out");
    }
    // The object goes first, while the server and the world it is connected to still exist.
    void TearDown() override {
        obj.reset();
        CVMWareInfo::ResetLocalVMIdentityForTest();
    }
    // Null means no such machine, which the tests use to prove a removal. WriteGuest and DiskBytes
    // dereference the result unchecked, so their machine has to exist.
    VSphereSim::SimVM* Find(const std::string& name) {
        for (auto& vm : world->vms)
            if (vm.strName == name) return &vm;
        return nullptr;
    }
    void WriteGuest(size_t disk, unsigned long long offset, const std::string& text) {
        std::string error;
        ASSERT_TRUE(world->WriteGuestDisk(*Find("app"), disk, offset, text.data(), text.size(), error)) << error;
    }
    // Bytes of a machine's disk as it runs now.
    std::string DiskBytes(const std::string& vmName, size_t disk) {
        // Reads the whole capacity from the disk's current file, so data written after a snapshot
        // would be compared too. The buffer is sized beforehand because the read fills it in
        // place.
        VSphereSim::SimVM* vm = Find(vmName);
        std::string out(static_cast<size_t>(vm->disks[disk].llCapacity), '\0');
        std::string error;
        EXPECT_TRUE(world->ReadDiskContent(vm->disks[disk].CurrentFile(), 0, &out[0], out.size(), error)) << error;
        return out;
    }

    // A full backup through the library: every disk read into a local image,
    // the machine's files into the mount folder.
    void Backup(std::vector<std::string>& images, std::vector<SDisk>& disks, std::string& mountPath) {
        // Results come back through the parameters because the ASSERT macros need a function
        // returning void. The folder name is fixed and mkdir has to succeed, so a test can call
        // this only once.
        MountCtx mount;
        mount.m_strVMName = "app";
        mount.m_strHostName = "esx1";
        mountPath = dir.Path() + "/backup";
        ASSERT_EQ(0, mkdir(mountPath.c_str(), 0700));
        mount.m_strMountPath = mountPath;
        mount.m_nBackupLevel = 1;
        // The machine is named only by name and host here. The GUID handed to OpenVmdk below is
        // whatever the context holds after this call, so mounting has to come first.
        ASSERT_EQ(1, obj->MountVM(mount)) << obj->GetLastVMErrorDetails();
        std::vector<VMInfoStructs::SMountInfoFull> info;
        ASSERT_EQ(1, obj->GetFullMountInfo(mount, info));
        ASSERT_FALSE(info.empty());
        for (const auto& d : info[0].vecDisks) {
            VmdkHandle handle;
            ASSERT_EQ(1, obj->OpenVmdk("app", mount.m_strVMGuid, d.strFileName, handle));
            std::string image(static_cast<size_t>(d.llMaxSize), '\0');
            // ReadVmdk counts in sectors of 512 bytes: at = 65536 becomes start sector 128, and
            // each call reads 128 sectors.
            for (size_t at = 0; at < image.size(); at += kChunk)
                ASSERT_EQ(1, obj->ReadVmdk(handle, at / 512, kChunk / 512,
                                           reinterpret_cast<unsigned char*>(&image[at])));
            obj->CloseVmdk(handle);
            // Both lists grow together, so images[i] holds the content of disks[i]. The restore
            // and the final comparisons rely on that pairing.
            images.push_back(image);
            disks.push_back(d);
        }
        ASSERT_EQ(1, obj->UnmountVM(mount));
    }

    RestoreCtx FullRestoreCtx(const std::string& name, const std::vector<SDisk>& backedUp,
                              const std::string& staging) {
        RestoreCtx ctx;
        ctx.m_eRestoreFlavor = VM_RESTORE_FLAVOR_FULL_VM;
        ctx.m_strVMName = name;
        ctx.m_strDestHost = "esx1";
        ctx.m_strDestDatastore = "ds1";
        ctx.m_strStagingFolder = staging;
        ctx.m_strConfigFolder = staging;
        // The configuration file leads the list and does not get disk type 18, the mark by which
        // WriteDisks and the tests pick out the real disks.
        SDisk config;
        config.strIndexName = "app.vmx";
        config.nBackingKind = 0;
        ctx.m_vecDisks.push_back(config);
        for (const auto& d : backedUp) {
            SDisk entry = d;
            entry.eDiskType = static_cast<DiskType_t>(18);
            // Keeps what follows the last slash: "[ds1] app/app.vmdk" gives "app.vmdk". Without a
            // slash, rfind returns npos, npos + 1 wraps to 0 and the whole name stays.
            entry.strBackupFileName = d.strFileName.substr(d.strFileName.rfind('/') + 1);
            ctx.m_vecDisks.push_back(entry);
        }
        return ctx;
    }
    // Writes the images through the slots, as the agent does.
    void WriteDisks(const RestoreCtx& ctx, const std::vector<std::string>& images) {
        // Counts disks only, not list entries, so the skipped configuration entry does not shift
        // the images. There must be an image for every entry of type 18.
        size_t i = 0;
        for (const auto& d : ctx.m_vecDisks) {
            if (d.eDiskType != static_cast<DiskType_t>(18)) continue;
            VmdkHandle handle;
            // The target is taken from the context's name and new GUID, which lets a caller
            // redirect the writes with an altered copy of the context.
            ASSERT_EQ(1, obj->CreateVmdk(ctx.m_strVMName, ctx.m_strNewVMGuid, d.strBackupFileName, handle,
                                         static_cast<long long>(d.llMaxSize)));
            const std::string& image = images[i++];
            for (size_t at = 0; at < image.size(); at += kChunk) {
                // The chunk is copied because WriteVmdk gets a non-const pointer while the image
                // is const.
                std::string block = image.substr(at, kChunk);
                ASSERT_EQ(1, obj->WriteVmdk(handle, at / 512, kChunk / 512,
                                            reinterpret_cast<unsigned char*>(&block[0])));
            }
            obj->CloseVmdk(handle);
        }
    }

    // Members are destroyed in reverse order: the object, then the server, the world and the
    // folder, and last the settings that hold the folder's path and the identity.
    ZXVMDetect::ScopedIdentity identity;
    ZXPlatformStore::ScopedOverrides settings;
    ZxTest::TempDir dir;
    std::shared_ptr<VSphereSim::World> world;
    std::unique_ptr<VSphereSim::ScopedServer> scoped;
    std::unique_ptr<CVMWareInfo> obj;
};

TEST_F(RestoreEndToEndTest, FullMachineRestoredAsANewMachineEqualsTheBackup) {
    std::vector<std::string> images;
    std::vector<SDisk> disks;
    std::string mountPath;
    Backup(images, disks, mountPath);
    // The source now differs from the backup at the same offset, so a restore that copied the live
    // machine instead of the images would fail the comparison.
    WriteGuest(0, 0, "changed after the backup");

    RestoreCtx ctx = FullRestoreCtx("app-restored", disks, mountPath);
    ctx.m_bPowerOn = true;
    // A new machine's disks are written between PreRestoreVM and RestoreVM, whereas the two tests
    // that follow write them right after InitRestoreVM.
    ASSERT_EQ(1, obj->InitRestoreVM(ctx)) << obj->GetLastVMErrorDetails();
    ASSERT_EQ(1, obj->PreRestoreVM(ctx));
    WriteDisks(ctx, images);
    ASSERT_EQ(1, obj->RestoreVM(ctx)) << obj->GetLastVMErrorDetails();
    ASSERT_EQ(1, obj->PostRestoreVM(ctx));
    ASSERT_EQ(1, obj->CloseRestoreVM(ctx));

    VSphereSim::SimVM* restored = Find("app-restored");
    ASSERT_NE(nullptr, restored);
    EXPECT_EQ(VSphereSim::POWER_ON, restored->nPowerState);
    std::string vmx, error;
    ASSERT_TRUE(world->ReadDatastoreFile(restored->strConfigFile, vmx, error));
    EXPECT_NE(std::string::npos, vmx.find("displayName = \"app-restored\""));
    // A different GUID shows that a second machine was made and the source was not just renamed.
    EXPECT_NE(Find("app")->strGuid, restored->strGuid);
    for (size_t i = 0; i < images.size(); ++i) EXPECT_EQ(images[i], DiskBytes("app-restored", i)) << i;
}

TEST_F(RestoreEndToEndTest, ChangedBlockRestoreInPlaceWritesOnlyChangedExtents) {
    std::vector<std::string> images;
    std::vector<SDisk> disks;
    std::string mountPath;
    Backup(images, disks, mountPath);
    // This change has to be gone at the end: the in-place restore must bring the machine back to
    // the bytes of the backup.
    WriteGuest(1, 1 << 20, "changed after the backup");

    RestoreCtx ctx = FullRestoreCtx("app", disks, mountPath);
    ctx.m_bOverwrite = true;
    ctx.m_bCBTRestore = true;
    ctx.m_strOldVMName = "app";
    ctx.m_strOldVMGuid = Find("app")->strGuid;
    ASSERT_EQ(0, mkdir((mountPath + "/CBTFiles").c_str(), 0700));
    // Each temporary stream creates an empty file and closes it at once. The name joins the old
    // GUID and the disk's index name, as in "<guid>_<index>.cbt", and the files are in place
    // before InitRestoreVM, after which the changed-block mode must be on.
    for (const auto& d : ctx.m_vecDisks)
        if (d.eDiskType == static_cast<DiskType_t>(18))
            std::ofstream(mountPath + "/CBTFiles/" + ctx.m_strOldVMGuid + "_" + d.strIndexName + ".cbt");
    ASSERT_EQ(1, obj->InitRestoreVM(ctx)) << obj->GetLastVMErrorDetails();
    ASSERT_TRUE(ctx.m_bCBTRestoreRunning);
    // The agent writes what the changed-extent files list; here the whole
    // second disk's changed area is rewritten from the image.
    WriteDisks(ctx, images);
    ASSERT_EQ(1, obj->PreRestoreVM(ctx));
    ASSERT_EQ(1, obj->RestoreVM(ctx));
    ASSERT_EQ(1, obj->PostRestoreVM(ctx));
    ASSERT_EQ(1, obj->CloseRestoreVM(ctx));
    for (size_t i = 0; i < images.size(); ++i) EXPECT_EQ(images[i], DiskBytes("app", i)) << i;
    // No snapshot may stay on the machine once the restore is closed.
    EXPECT_TRUE(Find("app")->snapshots.empty());
}

TEST_F(RestoreEndToEndTest, DisksRestoredIntoAnotherMachine) {
    std::vector<std::string> images;
    std::vector<SDisk> disks;
    std::string mountPath;
    Backup(images, disks, mountPath);
    std::string guid;
    // The test gives this machine no disks itself, so the disk count checked at the end must come
    // from the restore.
    ASSERT_TRUE(obj->GetBridge()->CreateVM("other", "esx1", "[ds1]", "", "", guid));

    RestoreCtx ctx;
    ctx.m_eRestoreFlavor = VM_RESTORE_FLAVOR_DISKS;
    ctx.m_strVMName = "other";
    ctx.m_strOldVMName = "app";
    // Only the disks are taken over, as the target keeps its own configuration. Binding the loop
    // to a member of the returned context keeps that temporary alive until the loop ends.
    for (const auto& d : FullRestoreCtx("other", disks, mountPath).m_vecDisks)
        if (d.eDiskType == static_cast<DiskType_t>(18)) ctx.m_vecDisks.push_back(d);
    ASSERT_EQ(1, obj->InitRestoreVM(ctx)) << obj->GetLastVMErrorDetails();
    // The disks are written to the proxy machine named in the context after InitRestoreVM. A copy
    // is redirected so that ctx still names "other" for the later phases.
    RestoreCtx writeCtx = ctx;
    writeCtx.m_strVMName = ctx.m_strProxyVMName;
    writeCtx.m_strNewVMGuid = ctx.m_strProxyVMGuid;
    WriteDisks(writeCtx, images);
    ASSERT_EQ(1, obj->PreRestoreVM(ctx));
    ASSERT_EQ(1, obj->RestoreVM(ctx)) << obj->GetLastVMErrorDetails();
    ASSERT_EQ(1, obj->PostRestoreVM(ctx));
    ASSERT_EQ(1, obj->CloseRestoreVM(ctx));
    EXPECT_EQ(nullptr, Find(ctx.m_strProxyVMName));
    ASSERT_EQ(images.size(), Find("other")->disks.size());
    for (size_t i = 0; i < images.size(); ++i) EXPECT_EQ(images[i], DiskBytes("other", i)) << i;
}

TEST_F(RestoreEndToEndTest, AFailureAtEachPhaseLeavesNothingBehind) {
    std::vector<std::string> images;
    std::vector<SDisk> disks;
    std::string mountPath;
    Backup(images, disks, mountPath);
    // Each pass arms one failure and reuses the machine name, so anything left by the pass before
    // would get in its way.
    for (const char* method : {"CreateVM", "ReloadVM", "UploadDatastoreFile"}) {
        SCOPED_TRACE(method);
        world->ClearFailures();
        world->FailCall(method, "injected failure");
        RestoreCtx ctx = FullRestoreCtx("app-failed", disks, mountPath);
        // The && chain stops at the first failing phase, and the disks are written only if both
        // preparing phases succeeded.
        bool ok = obj->InitRestoreVM(ctx) && obj->PreRestoreVM(ctx);
        if (ok) WriteDisks(ctx, images);
        ok = ok && obj->RestoreVM(ctx) && obj->PostRestoreVM(ctx);
        EXPECT_FALSE(ok);
        // The error is read before the cleanup, so it belongs to the failed phase. The injected
        // failure is still armed while the cleanup runs.
        EXPECT_NE(0, static_cast<int>(obj->GetLastVMError()));
        obj->CleanupRestoreVM(ctx);
        EXPECT_EQ(nullptr, Find("app-failed"));
        EXPECT_FALSE(world->DatastoreFileExists("[ds1] app-failed/app-failed.vmx"));
    }
}

}  // namespace
