// A connected CVMWareInfo over a simulated vCenter and the in-process file
// server of the backup store, whose exports hold a backed-up machine
// ("app01", two disks with content) as a backup writes it: the
// configuration file, the catalog and the disks under their export names,
// in the folder <access path>/<GUID> of the export.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/config/ZXPlatformInfo.h"
#include "platform/pxfs/PxfsConfigClient.h"
#include "platform/vdisk/VDisk.h"
#include "tests/support/PxfsWorldExports.h"
#include "tests/support/TempDir.h"
#include "tests/vmware/VMWareInfoOpsFixture.h"
#include "vmware/config/VMXFile.h"

// The backup is not written when the fixture is built: it appears when the file server announces
// an export, normally during the mount that Mounted() makes. The server's listener then sets
// vmFolder from that export, seeds the machine's files there and shows the export to the simulated
// world. A test therefore changes the settings, such as hwVersion or exportHoldsDisk1, before it
// mounts. ConfigValue and WriteConfig depend on vmFolder, so they belong after the export has
// appeared.
class PxfsBackupTest : public ::testing::Test {
protected:
    static constexpr unsigned long long kKey = 0x5eed5eedULL;
    static constexpr const char* kNode = "node1.pxfs.test";
    static constexpr const char* kServerName = "node1.pxfs.test*ma01";
    static constexpr const char* kGuid = "4210aa01-0000-1111-2222-333344445555";
    static constexpr unsigned long long kDiskBytes = 4ull << 20;

    PxfsBackupTest() {
        VSphereSim::ProcessControl().Clear();
        VSphereSim::WorldBuilder b("vc.pxfs.test");
        b.Account("admin", "pw");
        b.Datacenter("DC1");
        b.Cluster("C1");
        VSphereSim::SimHost& h = b.Host("esx1.corp", "C1");
        h.kernelIps = {"10.0.0.1"};
        b.Datastore("ds1");
        b.Datastore("ds2");
        world = b.Build();
        sim.reset(new VSphereSim::ScopedServer("vc.pxfs.test", world));
        obj.reset(new CVMWareInfo(static_cast<VirtualServerInstanceType>(101)));
        // The constructor checks with EXPECT because gtest's ASSERT macros return from the
        // function, which a constructor does not allow. A failure here is reported and the setup
        // goes on.
        EXPECT_NE(0, obj->GetBridge()->Connect("https://vc.pxfs.test/sdk", "admin", "pw"));
        obj->SetCallbackFunction(&JobRecorder::Callback, &job);

        server = std::make_shared<Pxfs::PxfsServer>(kNode, kKey, exports.Path());
        server->SetAddresses({"192.0.2.10"});
        // The order matters: SeedBackup needs vmFolder, and the files are in place before the
        // world learns of the export. When an export is withdrawn, only the world is told;
        // vmFolder and the files stay as they are.
        server->SetExportListener([this](const Pxfs::PxfsServer::Export& e, bool present) {
            if (present) {
                vmFolder = e.strFolder + e.strAccessPath + "/" + kGuid;
                SeedBackup();
            }
            ZxTest::ShowExportInWorld(*world, kNode, e, present);
        });
        Pxfs::PxfsConfigClient::InstallServer(kNode, server);
        staging = scratch.Path() + "/staging";
        EXPECT_EQ(0, mkdir(staging.c_str(), 0700));
    }
    ~PxfsBackupTest() override {
        // obj holds a pointer to job, which is declared after it and would be destroyed first.
        // Resetting obj here ends it while job, the server and the world still exist.
        obj.reset();
        Pxfs::PxfsConfigClient::InstallServer(kNode, nullptr);
    }

    PxfsCtx Ctx() {
        PxfsCtx c;
        c.m_nExportId = 11;
        c.m_nExportTime = 22;
        c.m_strHostName = "esx1.corp";
        c.m_strServerName = kServerName;
        c.m_nAppID = 7654321;
        c.m_nServerKey = kKey;
        c.m_strStagingPath = staging;
        return c;
    }
    // A context whose export is mounted as a datastore on esx1.corp.
    PxfsCtx Mounted() {
        // A failed mount is reported but does not stop the test; the context is returned either
        // way.
        PxfsCtx c = Ctx();
        EXPECT_TRUE(obj->MountPxFSDatastore(c));
        return c;
    }

    // The name comes from the same generator as the code under test, so seeded disks follow its
    // naming rule. The controller is fixed at scsi 0.
    std::string ExportDiskName(const char* file, int unit) {
        return obj->GeneratePxfsVMDKName(CWqString(file), CWqString("scsi"), 0, unit);
    }
    // Byte that disk `unit` of the backup holds at each offset.
    static char Pattern(int unit, unsigned long long offset) {
        // The byte changes every 64 KiB and repeats after 13 blocks. Disk 0 starts with 'A', then
        // 'B' at offset 65536; disk 1 starts with 'H'. At equal offsets the two disks differ by 7,
        // so swapped disks show up.
        return static_cast<char>('A' + unit * 7 + (offset / 65536) % 13);
    }

    // What the backup's folder holds; SeedBackup writes it.
    std::string configName = "app01.vmx";
    std::string displayName = "app01";
    std::string hwVersion = "19";
    // Catalog entries of the disks at scsi0:0 and scsi0:1.
    std::string catalogDisk0 = "[ds1] app01/app01.vmdk";
    // Changing an entry alters the catalog and the name of the exported disk, but not the file
    // name in the configuration, which WriteConfig fixes.
    std::string catalogDisk1 = "[ds1] app01/app01_1.vmdk";
    // When false, the second disk is still listed in the configuration and the catalog, but its
    // file is absent.
    bool exportHoldsDisk1 = true;

    void WriteConfig() {
        std::ofstream vmx(vmFolder + "/" + configName);
        // The uuid.bios value is kGuid in spaced byte notation, so the two must change together.
        vmx << ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"" << hwVersion << "\"\n"
            << "displayName = \"" << displayName << "\"\nguestOS = \"ubuntu64Guest\"\nmemSize = \"1024\"\n"
            << "uuid.bios = \"42 10 aa 01 00 00 11 11-22 22 33 33 44 44 55 55\"\n"
            << "vc.uuid = \"50 10 aa 01 00 00 11 11-22 22 33 33 44 44 55 55\"\n"
            << "uuid.location = \"56 4d 00 00 00 00 00 00-00 00 00 00 00 00 00 01\"\n"
            << "sched.swap.derivedName = \"/vmfs/volumes/ds1/app01/app01-1.vswp\"\n"
            << "scsi0.present = \"TRUE\"\nscsi0.virtualDev = \"lsilogic\"\n"
            << "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"app01.vmdk\"\n"
            << "scsi0:0.deviceType = \"scsi-hardDisk\"\n"
            << "scsi0:1.present = \"TRUE\"\nscsi0:1.fileName = \"app01_1.vmdk\"\n"
            << "scsi0:1.deviceType = \"scsi-hardDisk\"\n"
            << "ide1:0.present = \"TRUE\"\nide1:0.deviceType = \"cdrom-image\"\n"
            << "ide1:0.fileName = \"[ds1] iso/tools.iso\"\nide1:0.startConnected = \"TRUE\"\n";
    }

    void SeedBackup() {
        std::error_code made;
        // An existing folder is no error here, so an export announced again can reuse it.
        std::filesystem::create_directories(vmFolder, made);
        ASSERT_FALSE(made) << vmFolder;
        WriteConfig();
        std::ofstream catalog(vmFolder + "/catalog");
        catalog << "config.vmx = \"[ds1] app01/app01.vmx\"\n"
                << "disk.scsi0:0.diskname = \"" << catalogDisk0 << "\"\n"
                << "disk.scsi0:1.diskname = \"" << catalogDisk1 << "\"\n";
        catalog.close();
        for (int unit = 0; unit < 2; ++unit) {
            if (unit == 1 && !exportHoldsDisk1) continue;
            const std::string source = unit == 0 ? catalogDisk0 : catalogDisk1;
            // The part after the last slash names the disk, "app01.vmdk" for the first. Without a
            // slash, npos + 1 wraps to 0 and the whole entry is used.
            const std::string path = vmFolder + "/" + ExportDiskName(source.substr(source.rfind('/') + 1).c_str(), unit);
            ZxVDisk::CreateOptions options;
            options.ullCapacityBytes = kDiskBytes;
            ASSERT_TRUE(ZxVDisk::CreateDisk(path, options).ok()) << path;
            std::unique_ptr<ZxVDisk::VDisk> disk;
            ASSERT_TRUE(ZxVDisk::VDisk::Open(path, ZxVDisk::OpenOptions(), &disk).ok());
            // The step equals Pattern's block size, so one byte value fills each block; 4 MiB
            // takes 64 writes.
            for (unsigned long long at = 0; at < kDiskBytes; at += 65536) {
                std::string block(65536, Pattern(unit, at));
                ASSERT_TRUE(disk->Write(at, block.data(), block.size()).ok());
            }
        }
    }

    // A configuration value of a file in the backup's folder.
    std::string ConfigValue(const std::string& key) {
        VMXFile vmx;
        // The file is looked up by the current configName, so renaming it after seeding gives the
        // "<unreadable>" marker.
        if (!vmx.LoadFile(vmFolder + "/" + configName, false)) return "<unreadable>";
        return vmx.GetValue(key);
    }
    int Code() { return static_cast<int>(obj->GetLastVMError()); }
    VSphereSim::SimVM* Find(const std::string& name) {
        std::string error;
        return world->FindVM(name, "", false, error);
    }
    std::vector<Pxfs::PxfsServer::Request> Requests(const std::string& operation) {
        std::vector<Pxfs::PxfsServer::Request> out;
        for (const auto& r : server->Requests())
            if (r.strOperation == operation) out.push_back(r);
        return out;
    }

    // The folders are declared first and so are destroyed after the other members.
    ZxTest::TempDir exports;
    ZxTest::TempDir scratch;
    std::string staging;
    std::string vmFolder;
    std::shared_ptr<VSphereSim::World> world;
    std::unique_ptr<VSphereSim::ScopedServer> sim;
    std::unique_ptr<CVMWareInfo> obj;
    JobRecorder job;
    std::shared_ptr<Pxfs::PxfsServer> server;
    ZXPlatformStore::ScopedOverrides settings;
};
