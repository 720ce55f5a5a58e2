// Disks on NFS datastores: the export is "mounted" by the process runner's
// script (this kernel has no NFS client) on a folder that the test fills with
// the machine's files, and the kit stand-in opens the disk there through its
// "file" transport. Each scenario runs in a child: the kit and the NFS mount
// table last for the process.
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "disk/DiskBlockInfoDocument.h"
#include "disk/VixDiskLibFunctions.h"
#include "platform/process/ZxProcess.h"
#include "tests/disk/KitWorldFixture.h"

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

namespace {
// Opens a simulated machine's disk over an NFS export whose mount and unmount commands are only
// recorded by the process runner's script. A test first writes guest data, then copies the
// machine's folder to where the mount is expected, connects and opens the disk. It then compares
// the recorded commands, the paths in the disk handle and the bytes read. The order matters: the
// export is a copy taken once, so a guest write made after it would not be seen through the mount.
class NFSOpenTest : public ZxTest::KitWorldTest {
protected:
    // The NFS datastore record of ds1 (server and export in its first
    // backing record).
    static VMInfoStructs::SDatastoreInfo NfsDatastore() {
        VMInfoStructs::SDatastoreInfo ds;
        ds.strName = "ds1";
        // The type decides the protocol version in the mount options: with "NFS41" the first test
        // expects "vers=4.1" in the recorded command.
        ds.strType = "NFS41";
        ds.vecLuns.resize(1);
        ds.vecLuns[0].storageAdapter.strRemoteHost = "10.0.0.5";
        ds.vecLuns[0].storageAdapter.strRemotePath = "/vol/ds1";
        return ds;
    }
    std::string MountFolder(const std::string& name) const {
        return m_dir.File("home/ProductionDataMounts/KELQ_NFSMountPoint/" + std::to_string(getpid()) + "/" + name);
    }
    // The export's content: the machine's folder of the datastore.
    void FillExport(const std::string& folderName) {
        std::string local, error;
        ASSERT_TRUE(m_world->LocalPath("[ds1] vm1", local, error)) << error;
        // The mount folder is created here because no real mount fills it. The copy goes into a
        // "vm1" subfolder, so "[ds1] vm1/vm1.vmdk" is found at the folder plus "/vm1/vm1.vmdk".
        fs::create_directories(MountFolder(folderName));
        fs::copy(local, MountFolder(folderName) + "/vm1", fs::copy_options::recursive);
    }
    // Compares whole arguments, not parts of them, so an option string must match completely,
    // including the order of its options.
    static bool Has(const std::vector<Argv>& commands, const std::string& word) {
        for (const Argv& c : commands)
            if (std::find(c.begin(), c.end(), word) != c.end()) return true;
        return false;
    }
};
}  // namespace

// Calls OpenNFSDiskHandle directly, without OpenDisk, so the test makes the disk handle itself and
// also has to close the kit's disk itself.
TEST_F(NFSOpenTest, DiskOpensOverTheMountedExportAndReadsThroughTheFileTransport) {
    ZxTest::RunInChild([this] {
        ZxProcess::ScopedScript script;
        StartKit();
        const std::string data(4096, 'n');
        std::string error;
        // Byte 8192 is sector 16 and 4096 bytes are 8 sectors, which is the range the kit read
        // below asks for. The write must come before FillExport to be part of the copy.
        ASSERT_TRUE(m_world->WriteGuestDisk(*m_vm, 0, 8192, data.data(), data.size(), error)) << error;
        FillExport("10.0.0.5__vol_ds1");
        ASSERT_TRUE(ConnectVM());
        CVMDiskInfoVMHandle* vm = VMHandle();
        CVMDiskInfoDiskHandle* disk = AddDisk(vm);
        // Kept because a successful open replaces m_sDiskPath with the path under the mount folder
        // and moves the datastore path to m_sRealDiskPath.
        const std::string datastorePath = disk->m_sDiskPath;

        ASSERT_TRUE(m_info->OpenNFSDiskHandle(disk, NfsDatastore()));
        EXPECT_EQ("nas", disk->m_sTransportMode);
        EXPECT_EQ(datastorePath, disk->m_sRealDiskPath);
        EXPECT_EQ(MountFolder("10.0.0.5__vol_ds1") + "/vm1/vm1.vmdk", disk->m_sDiskPath);
        EXPECT_EQ(MountFolder("10.0.0.5__vol_ds1"), disk->m_sNFSMountPath);
        EXPECT_EQ(uint32_t(eDiskAccessKit), disk->m_nKind);
        // Two names for one road: the disk handle reports "nas", while the kit is connected and
        // opened with "file", since to the kit the mounted disk is a local file.
        EXPECT_EQ("file", LastConnect()["transportModes"]);
        EXPECT_EQ("1", LastConnect()["readOnly"]);
        EXPECT_EQ("file", m_kit->LastCall("VixDiskLib_Open")["transport"]);
        ASSERT_FALSE(script.Commands().empty());
        // The braces wrap the first recorded command alone, so the mount has to be the first
        // command run; a match in a later one would not count.
        EXPECT_TRUE(Has({script.Commands()[0]}, "10.0.0.5:/vol/ds1"));
        EXPECT_TRUE(Has({script.Commands()[0]}, "vers=4.1,nosuid,nodev"));
        std::string got(4096, '\0');
        ASSERT_EQ(VixError(ZXVDDK_OK),
                  g_vixDiskLib.VixDiskLib_Read(disk->m_hDisk, 16, 8, reinterpret_cast<uint8_t*>(&got[0])));
        EXPECT_TRUE(got == data);

        // Paths that do not name the datastore or leave the export fail.
        for (const char* path : {"[ds2] vm1/vm1.vmdk", "[ds1] ../../etc/vm1.vmdk", "[ds1] /etc/vm1.vmdk"}) {
            CVMDiskInfoDiskHandle* other = AddDisk(vm);
            other->m_sDiskPath = path;
            EXPECT_FALSE(m_info->OpenNFSDiskHandle(other, NfsDatastore())) << path;
            EXPECT_FALSE(other->m_bOpen) << path;
        }
        ASSERT_TRUE(m_info->Dispatch_VixDiskLib_Close(disk->m_hDisk));
        // Cleared so that the handle does not keep naming a kit disk that is already closed when
        // m_info is destroyed.
        disk->m_hDisk = nullptr;
        m_info.reset();  // its mounter's clean-up still runs under the script
    });
}

// Checks that a proxy-less open replaces both host and export by those of the snapshot. Only the
// snapshot's folder is filled, so a mount of the production export would find no disk file.
TEST_F(NFSOpenTest, ProxyLessDisksMountTheSnapshotsExport) {
    ZxTest::RunInChild([this] {
        ZxProcess::ScopedScript script;
        StartKit();
        FillExport("10.9.9.9__snap_vol_ds1");
        ASSERT_TRUE(ConnectVM());
        CVMDiskInfoVMHandle* vm = VMHandle();
        // Switched on only after ConnectVM, so the machine has its ordinary connection and just
        // the disk open takes the proxy-less road.
        ZxTest::DiskInfoProbe::SetProxyLess(true);
        // No LUN list for the datastore: nothing is mounted.
        EXPECT_FALSE(m_info->OpenNFSDiskHandle(AddDisk(vm), NfsDatastore()));
        EXPECT_TRUE(script.Commands().empty());

        SVMwareSnapMountInfo info;
        info.mapSourceToMountedLun = {{"/vol/ds1", "/snap/vol/ds1"}};
        info.mapSourceToMountedHost = {{"10.0.0.5", "10.9.9.9"}};
        CVMDiskInfo::PopulateSnapMountInfo(std::map<std::string, SVMwareSnapMountInfo>{{"ds1", info}});
        CVMDiskInfoDiskHandle* disk = AddDisk(vm);
        ASSERT_TRUE(m_info->OpenNFSDiskHandle(disk, NfsDatastore()));
        ASSERT_FALSE(script.Commands().empty());
        EXPECT_TRUE(Has({script.Commands()[0]}, "10.9.9.9:/snap/vol/ds1"));
        EXPECT_EQ(MountFolder("10.9.9.9__snap_vol_ds1") + "/vm1/vm1.vmdk", disk->m_sDiskPath);
        ASSERT_TRUE(m_info->Dispatch_VixDiskLib_Close(disk->m_hDisk));
        disk->m_hDisk = nullptr;
        ZxTest::DiskInfoProbe::SetProxyLess(false);
        CVMDiskInfo::PopulateSnapMountInfo(std::map<std::string, SVMwareSnapMountInfo>());
        m_info.reset();
    });
}

TEST_F(NFSOpenTest, AFailedFileConnectionGivesItsMountBack) {
    ZxTest::RunInChild([this] {
        ZxProcess::ScopedScript script;
        StartKit();
        FillExport("10.0.0.5__vol_ds1");
        ASSERT_TRUE(ConnectVM());
        CVMDiskInfoVMHandle* vm = VMHandle();
        // Scripted after ConnectVM, so the machine's own connection stands and the failure hits
        // the file connection that the NFS open makes.
        m_kit->ScriptFailure("VixDiskLib_ConnectEx", "", ZXVDDK_E_FAIL, 0, 1);
        EXPECT_FALSE(m_info->OpenNFSDiskHandle(AddDisk(vm), NfsDatastore()));
        EXPECT_EQ(nullptr, vm->m_hFileConnection);
        // Unreferenced, the mount goes with the last mounter of the process.
        m_info.reset();
        // The complete command is compared, not one word of it: the umount must run under
        // "timeout" with 30 seconds and name exactly this mount folder.
        const Argv umount{"timeout", "30", "umount", MountFolder("10.0.0.5__vol_ds1")};
        EXPECT_NE(script.Commands().end(), std::find(script.Commands().begin(), script.Commands().end(), umount));
    });
}

// Goes through the public calls from OpenDisk to CloseDisks; the NFS datastore record passed in is
// what leads to the mounted export.
TEST_F(NFSOpenTest, OpenDiskTakesTheNfsRoadReadsThroughItAndTheCloseUnmounts) {
    ZxTest::RunInChild([this] {
        ZxProcess::ScopedScript script;
        StartKit();
        std::string expected(static_cast<size_t>(1 << 20), '\0');
        const std::string data(3000, 'n');
        std::string error;
        ASSERT_TRUE(m_world->WriteGuestDisk(*m_vm, 0, 700, data.data(), data.size(), error)) << error;
        // Mirrors the guest write in a zeroed 1 MiB image. Bytes 700 to 3699 start inside sector 1
        // and end inside sector 7, so partly written sectors are compared too.
        expected.replace(700, data.size(), data);
        FillExport("10.0.0.5__vol_ds1");
        ASSERT_TRUE(ConnectVM());
        ASSERT_TRUE(m_info->OpenDisk(m_vm->strName, m_vm->strGuid, "disk1", m_vm->disks[0].strFile, "2000", "esx1",
                                     NfsDatastore(), DiskProvisioningNotGiven, true, false, ""));
        CVMDiskInfoDiskHandle* disk = VMHandle()->m_disks.at(0);
        EXPECT_EQ(uint32_t(eDiskAccessKit), disk->m_nKind);
        EXPECT_EQ("nas", disk->m_sTransportMode);
        EXPECT_EQ(m_vm->disks[0].strFile, disk->m_sRealDiskPath);
        EXPECT_EQ("file", m_kit->LastCall("VixDiskLib_Open")["transport"]);

        VmdkHandle handle;
        ASSERT_TRUE(m_info->GetDiskHandle(m_vm->strName, m_vm->strGuid, "disk1", handle));
        // Filled with a nonzero byte, so the zeros expected around the data must really have been
        // delivered by the read.
        std::string got(expected.size(), '\x55');
        ASSERT_TRUE(m_info->ReadDisk(handle, 0, got.size() / 512, reinterpret_cast<uint8_t*>(&got[0])));
        EXPECT_TRUE(got == expected);

        EXPECT_TRUE(m_info->CloseDisks(m_vm->strName, m_vm->strGuid));
        m_info.reset();
        const Argv umount{"timeout", "30", "umount", MountFolder("10.0.0.5__vol_ds1")};
        // The list is searched after both the close and the end of m_info, so the umount may come
        // from either step.
        EXPECT_NE(script.Commands().end(), std::find(script.Commands().begin(), script.Commands().end(), umount));
    });
}

// A disconnect of a machine whose disks nobody closed gives the mount back
// as the close would.
TEST_F(NFSOpenTest, DisconnectWithoutCloseGivesTheMountBack) {
    ZxTest::RunInChild([this] {
        ZxProcess::ScopedScript script;
        StartKit();
        FillExport("10.0.0.5__vol_ds1");
        ASSERT_TRUE(ConnectVM());
        ASSERT_TRUE(m_info->OpenDisk(m_vm->strName, m_vm->strGuid, "disk1", m_vm->disks[0].strFile, "2000", "esx1",
                                     NfsDatastore(), DiskProvisioningNotGiven, true, false, ""));
        // Must succeed although the disk opened above is still open; CloseDisks is left out on
        // purpose.
        EXPECT_TRUE(m_info->Disconnect(m_vm->strName, m_vm->strGuid));
        m_info.reset();
        const Argv umount{"timeout", "30", "umount", MountFolder("10.0.0.5__vol_ds1")};
        EXPECT_NE(script.Commands().end(), std::find(script.Commands().begin(), script.Commands().end(), umount));
    });
}

// Joins the proxy-less connect, the block-info document and the snapshot's export in one run
// through OpenDisk, ReadDisk, CloseDisks and Disconnect.
TEST_F(NFSOpenTest, ProxyLessOpenDiskReadsThroughTheSnapshotsExport) {
    ZxTest::RunInChild([this] {
        ZxProcess::ScopedScript script;
        StartKit();
        const std::string data(4096, 's');
        std::string error;
        ASSERT_TRUE(m_world->WriteGuestDisk(*m_vm, 0, 8192, data.data(), data.size(), error)) << error;
        FillExport("10.9.9.9__snap_vol_ds1");
        // The snapshot mount's block-info document (an NFS disk needs no
        // block map) and its export.
        SDiskBlockInfoDocument doc;
        std::string text;
        ASSERT_EQ(0, SerializeDiskBlockInfoDocument(doc, text));
        // The file name is the machine's GUID, an underscore and the disk id, so "2000" here must
        // equal the id given to OpenDisk.
        m_dir.Write("mount/" + m_vm->strGuid + "_2000.xml", text);
        SVMwareSnapMountInfo info;
        info.mapSourceToMountedLun = {{"/vol/ds1", "/snap/vol/ds1"}};
        info.mapSourceToMountedHost = {{"10.0.0.5", "10.9.9.9"}};
        CVMDiskInfo::PopulateSnapMountInfo(std::map<std::string, SVMwareSnapMountInfo>{{"ds1", info}});
        // Has to precede Connect: the form that takes a mount folder is refused while the flag is
        // off.
        CVMDiskInfo::SetProxylessBackupFlag(true);
        ASSERT_TRUE(m_info->Connect(m_vm->strName, m_vm->strGuid, m_dir.File("mount")));

        ASSERT_TRUE(m_info->OpenDisk(m_vm->strName, m_vm->strGuid, "disk1", m_vm->disks[0].strFile, "2000", "esx1",
                                     NfsDatastore(), DiskProvisioningNotGiven, true, false, ""));
        CVMDiskInfoDiskHandle* disk = VMHandle()->m_disks.at(0);
        EXPECT_EQ(uint32_t(eDiskAccessKit), disk->m_nKind);
        EXPECT_EQ("nas", disk->m_sTransportMode);
        EXPECT_EQ(MountFolder("10.9.9.9__snap_vol_ds1") + "/vm1/vm1.vmdk", disk->m_sDiskPath);
        VmdkHandle handle;
        ASSERT_TRUE(m_info->GetDiskHandle(m_vm->strName, m_vm->strGuid, "disk1", handle));
        std::string got(3 * 4096, '\x55');
        // Starts at sector 8, byte 4096, and reads 24 sectors. The data written at byte 8192
        // therefore fills the middle 4096 bytes, with untouched zeros on both sides.
        ASSERT_TRUE(m_info->ReadDisk(handle, 8, got.size() / 512, reinterpret_cast<uint8_t*>(&got[0])));
        EXPECT_TRUE(got == std::string(4096, '\0') + data + std::string(4096, '\0'));

        EXPECT_TRUE(m_info->CloseDisks(m_vm->strName, m_vm->strGuid));
        // The file-access connection goes with the machine, proxy-less too.
        EXPECT_TRUE(m_info->Disconnect(m_vm->strName, m_vm->strGuid));
        // Counts connections on the kit's side, so a file connection left open would show even if
        // the machine's handle were already gone.
        EXPECT_EQ(0u, m_kit->Counter("openConnections"));
        CVMDiskInfo::SetProxylessBackupFlag(false);
        CVMDiskInfo::PopulateSnapMountInfo(std::map<std::string, SVMwareSnapMountInfo>());
        m_info.reset();
        const Argv umount{"timeout", "30", "umount", MountFolder("10.9.9.9__snap_vol_ds1")};
        EXPECT_NE(script.Commands().end(), std::find(script.Commands().begin(), script.Commands().end(), umount));
    });
}
