// An array-snapshot backup of six running machines end to end: the guests
// write before the job, between the machines' snapshots and the array's, and
// after; the phase leaves each machine only its user's snapshot and a job
// document naming every datastore, machine, disk and LUN with its archive
// file. Mounted on a host as a backup copy's mount does it, each machine of a
// single datastore is registered from the array snapshot, reverted to its
// backup snapshot and read through the library: the disks read as when the
// machines' snapshots were taken, or, for a crash-consistent job, as when the
// array's was. A backup copy's machine powers on with an identity of its own
// and a live recovery's with the source's instance UUID and addresses, each
// holding files only on the datastores mounted from the snapshot. A seventh
// machine keeps its redo logs in its working folder (a disk's chain runs from
// one datastore to another), has a disk the job's filter leaves out and maps
// a LUN the array does not snap: its copy leaves both off. A backup copy read
// on the proxy itself registers and mounts nothing on the host and reads the
// same bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "platform/armgr/BackupSystemSim.h"
#include "platform/array/SnapArray.h"
#include "platform/base/ZxEnv.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/log/EvDebug.h"
#include "platform/snapmgr/ZXSnapClientAPI.h"
#include "platform/thread/ZxNamedMutex.h"
#include "platform/vddk/client/KitLayout.h"
#include "platform/vddk/client/KitWorldFeed.h"
#include "platform/vddk/client/VddkControlClient.h"
#include "platform/vmdetect/ZXVMDetect.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tests/disk/DiskInfoTestSupport.h"
#include "tests/support/SystemAio.h"
#include "tests/vmware/MountVCB4TestSupport.h"
#include "vmware/VMWareInfo.h"

namespace {

using BackupSim::BackupSystemSim;

const char kServer[] = "vc.snapbackup.test";
const char kUser[] = "admin";
const char kPassword[] = "Arr4y-pw";
const unsigned kKitVersion = 602;
const long long kMiB = 1 << 20;
const UINT64 kJobId = 4300;
const size_t kPatternSize = 64 * 1024;

struct Machine {
    Machine(const std::string& n, const std::vector<std::string>& d, bool redo = false, const std::string& f = "",
            const std::string& lun = "")
        : name(n), datastores(d), redoInWorkingFolder(redo), filtered(f), mappedLun(lun) {}
    std::string name;
    std::vector<std::string> datastores;  // of the disks it backs up, in order; the first holds its files
    // Its redo logs in its working folder on the first datastore: a VM
    // snapshot chains a disk of another datastore across the two.
    bool redoInWorkingFolder = false;
    std::string filtered;   // datastore of a further disk the job's filter leaves out
    std::string mappedLun;  // a LUN it maps in virtual mode after its disks
};
const char kMappedLun[] = "naa.600a0b8000000e04";
const std::vector<Machine> kMachines = {{"m1", {"ds1"}}, {"m2", {"ds1"}}, {"m3", {"ds2"}},
                                        {"m4", {"ds2"}}, {"m5", {"ds3"}}, {"m6", {"ds3", "ds1"}},
                                        {"m7", {"ds1", "ds2"}, true, "ds3", kMappedLun}};
size_t DiskCount(const Machine& m) {
    return m.datastores.size() + !m.filtered.empty() + !m.mappedLun.empty();
}
// The job's filter of the third disk: only m7 has one.
const char kFilteredLabel[] = "Hard disk 3";
const char kImageFile[] = "iso/installer.iso";
const char* const kLuns[] = {"naa.600a0b8000000e01", "naa.600a0b8000000e02", "naa.600a0b8000000e03"};

// The bytes a guest writes in a phase on a disk of a machine.
std::string Pattern(char phase, size_t machine, size_t disk) {
    std::string data(kPatternSize, 0);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(phase + machine * 7 + disk * 3 + (i % 251));
    return data;
}

class SnapBackupEndToEndTest : public ZxTest::KitSandbox {
protected:
    // devices: how the array presents its snapshot LUNs to the proxy.
    void Start(std::unique_ptr<ArraySim::IArrayDevices> devices = nullptr) {
        using namespace VSphereSim;
        CVMWareInfo::ResetLocalVMIdentityForTest();
        ProcessControl().Clear();
        std::string error;
        ASSERT_TRUE(ZxVddkSim::KitLayout::Install(BaseHome(), kKitVersion, ZxVddkSim::KitVariant::Full, true, &error))
            << error;
        WorldBuilder b(kServer);
        b.Account(kUser, kPassword);
        b.Datacenter("DC1");
        b.Cluster("C1");
        b.Host("esx1", "C1").luns = {kLuns[0], kLuns[1], kLuns[2], kMappedLun};
        std::string ds2Uuid;
        for (size_t i = 0; i < 3; ++i) {
            SimLun& lun = b.Lun(kLuns[i], 64 * kMiB);
            lun.strVendor = "NETAPP";
            lun.pages[0x83] = {std::string("id ") + kLuns[i]};
            SimDatastore& ds = b.Datastore("ds" + std::to_string(i + 1), "VMFS", 1LL << 40, {"esx1"});
            ds.luns = {kLuns[i]};
            if (i == 1) ds2Uuid = ds.strUuid;
        }
        b.Lun(kMappedLun, 4 * kMiB).strVendor = "NETAPP";
        // The array serves the mapped LUN too; the job does not snap it.
        b.StorageArray("array1", "NETAPP", {3}, {"ds1", "ds2", "ds3"}).luns = {kMappedLun};
        b.Network("VM Network", {"esx1"});
        for (const Machine& m : kMachines) {
            SimVM& vm = b.VM(m.name, "esx1", m.datastores.front());
            vm.nPowerState = POWER_ON;
            vm.bToolsRunning = true;
            for (const std::string& ds : m.datastores) b.Disk(vm, kMiB, ds);
            if (!m.filtered.empty()) b.Disk(vm, kMiB, m.filtered);
            if (!m.mappedLun.empty()) b.RdmDisk(vm, m.mappedLun, false);
            if (m.redoInWorkingFolder) {
                vm.extraConfig.emplace_back("workingDir", "[" + m.datastores.front() + "] " + m.name);
                vm.extraConfig.emplace_back("snapshot.redoNotWithParent", "TRUE");
            }
            b.Nic(vm, "VM Network");
            // The first machine runs with an installer image of another
            // datastore in its drive.
            if (&m == &kMachines[0])
                vm.extraConfig = {{"ide1:0.present", "TRUE"},
                                  {"ide1:0.deviceType", "cdrom-image"},
                                  {"ide1:0.fileName", "/vmfs/volumes/" + ds2Uuid + "/" + kImageFile}};
            b.Snapshot(m.name, "user-" + m.name);
        }
        world = b.Build(m_dir.File("world"));
        ASSERT_TRUE(world->WriteDatastoreFile(std::string("[ds2] ") + kImageFile, "image", error)) << error;
        server.reset(new ScopedServer(kServer, world));
        if (!devices) devices.reset(new ArraySim::FileDevices());
        array = ArraySim::SnapArray::Install(world, m_dir.File("array"), std::move(devices));
        backup = BackupSystemSim::Install(m_dir.File("backup"));
        backup->AddClient(2, "node1");
        backup->SetClock([] { return 1700000123; });
        kit.reset(new ZxVddkSim::VddkControlClient(ZxVddkSim::KitLayout::DiskLibraryPath(BaseHome(), kKitVersion)));
        ASSERT_TRUE(kit->IsLoaded()) << kit->LoadError();
        obj.reset(new CVMWareInfo(static_cast<VirtualServerInstanceType>(101)));
        ASSERT_NE(0, obj->Connect(kServer, kUser, kPassword));

        ctx.m_bSnapBackup = true;
        ctx.m_nJobID = kJobId;
        ctx.m_strMetadataFolder = m_dir.File("results");
        m_dir.Write("results/.keep", "");
        ctx.m_nZenfoldID = 2;
        ctx.m_nAppID = 9;
        ctx.m_nSnapEngineID = 3;
        SDiskFilter filter;
        filter.nType = 5;
        filter.strValue = kFilteredLabel;
        ctx.m_vecDiskFilters.push_back(filter);
        for (const Machine& m : kMachines) {
            SVMBasicInfo basic;
            basic.strVMName = m.name;
            basic.strVMGuid = VM(m.name).strGuid;
            basic.strHostName = "esx1";
            ctx.m_vecVMs.push_back(basic);
        }
    }
    void TearDown() override {
        obj.reset();
        kit.reset();
        array.reset();
        ZXSnapClientAPI::SetManager(nullptr);
        BackupSystemSim::Uninstall();
        server.reset();
        world.reset();
        CVMWareInfo::ResetLocalVMIdentityForTest();
        KitSandbox::TearDown();
    }

    VSphereSim::SimVM& VM(const std::string& name) {
        std::string error;
        return *world->FindVM(name, "", false, error);
    }
    void WriteAll(char phase) {
        std::string error;
        for (size_t m = 0; m < kMachines.size(); ++m)
            for (size_t d = 0; d < kMachines[m].datastores.size(); ++d) {
                const std::string data = Pattern(phase, m, d);
                ASSERT_TRUE(world->WriteGuestDisk(VM(kMachines[m].name), d, 0, data.data(), data.size(), error))
                    << error;
            }
    }

    // The job's snapshot phase while the guests write: before it, between
    // the machines' snapshots and the array's ('M'), and after ('Z').
    void BackUpWhileWriting(const EvLogCapture& log) {
        WriteAll('A');
        array->SetCreateHook([this] { WriteAll('M'); });
        ASSERT_EQ(1, obj->PreSnap(ctx)) << log.All();
        ASSERT_EQ(1, obj->PostSnap(ctx)) << log.All();
        WriteAll('Z');
    }

    // The whole backup: the phase, the document, the mount on the host, and
    // each single-datastore machine read back through the library.
    void BackUpAndReadBack(bool crashConsistent) {
        Start();
        ctx.m_bCrashConsistent = crashConsistent;
        WriteAll('A');
        array->SetCreateHook([this] { WriteAll('M'); });
        EvLogCapture log;
        ASSERT_EQ(1, obj->PreSnap(ctx)) << log.All();
        ASSERT_EQ(1, obj->PostSnap(ctx)) << log.All();
        // Removing the job's machine snapshots kept what the guests wrote
        // meanwhile.
        for (size_t m = 0; m < kMachines.size(); ++m) {
            std::string now(kPatternSize, 0), error;
            ASSERT_TRUE(world->ReadDiskContent(VM(kMachines[m].name).disks[0].CurrentFile(), 0, &now[0], now.size(),
                                               error))
                << error;
            EXPECT_TRUE(now == Pattern('M', m, 0)) << kMachines[m].name;
        }
        WriteAll('Z');
        for (const Machine& m : kMachines) {
            std::lock_guard<std::recursive_mutex> hold(world->Mutex());
            ASSERT_EQ(1u, VM(m.name).snapshots.size()) << m.name;
            EXPECT_EQ("user-" + m.name, VM(m.name).snapshots[0].strName);
        }
        EXPECT_EQ(3u, array->Snapshots().size());

        // The document names every datastore with its LUN and archive file,
        // and under each datastore a machine has disks on, the machine with
        // all its disks.
        std::vector<std::string> files;
        ASSERT_EQ(1, obj->GetMetadataFiles(ctx, files, VMInfoStructs::METADATA_FILES_SNAP_BACKUP));
        ASSERT_EQ(std::vector<std::string>{ctx.m_strMetadataFolder + "/backup_4300.xml"}, files);
        std::vector<VMInfoStructs::SDatastoreInfo> read;
        ASSERT_EQ(1, obj->ReadSnapMetadataXML(read, ctx));
        ASSERT_EQ(3u, read.size());
        std::map<std::string, unsigned int> archiveFileOf;
        std::map<std::string, std::vector<size_t>> entriesOf;  // disks per entry
        std::map<std::string, std::vector<size_t>> filteredOf;  // disks marked left out per entry
        for (size_t i = 0; i < read.size(); ++i) {
            const std::string name = "ds" + std::to_string(i + 1);
            EXPECT_EQ(name, read[i].strName);
            EXPECT_NE(0u, read[i].nArchiveFileId) << name;
            archiveFileOf[name] = read[i].nArchiveFileId;
            ASSERT_EQ(1u, read[i].vecLuns.size()) << name;
            EXPECT_EQ(kLuns[i], read[i].vecLuns[0].strCanonicalName);
            for (const auto& vm : read[i].vecVMs) {
                entriesOf[vm.strVMName].push_back(vm.vecDisks.size());
                size_t filtered = 0;
                for (const auto& disk : vm.fileLayout.vecDisks) filtered += CVMWareInfo::IsDiskMarkedFiltered(disk);
                filteredOf[vm.strVMName].push_back(filtered);
            }
        }
        EXPECT_EQ(3u, archiveFileOf.size());
        std::set<unsigned int> distinct;
        for (const auto& kv : archiveFileOf) distinct.insert(kv.second);
        EXPECT_EQ(3u, distinct.size());
        for (const Machine& m : kMachines) {
            EXPECT_EQ(std::vector<size_t>(m.datastores.size(), DiskCount(m)), entriesOf[m.name]) << m.name;
            EXPECT_EQ(std::vector<size_t>(m.datastores.size(), m.filtered.empty() ? 0 : 1), filteredOf[m.name])
                << m.name;
        }

        // A backup copy's mount: the job's array snapshots on the host.
        SMVolSnapInfo record;
        ZXSnapClientAPI client;
        MountJobSnapshots(record);
        std::string error;

        VISDKCppBridge::CVISDKCppBridge bridge;
        ASSERT_EQ(1, bridge.Connect(kServer, kUser, kPassword));
        IVMInfo* api = obj.get();
        size_t readBack = 0;
        for (size_t m = 0; m < kMachines.size(); ++m) {
            const Machine& machine = kMachines[m];
            if (machine.datastores.size() != 1) continue;
            SCOPED_TRACE(machine.name);
            const std::string ds = machine.datastores.front();
            const std::string mounted = ds + "_QY_BACKUP_" + std::to_string(kJobId) + "_2_" +
                                        std::to_string(archiveFileOf[ds]);
            const std::string copyName = machine.name + "_copy";
            std::string guid;
            ASSERT_EQ(1, bridge.RegisterVM("esx1", "[" + mounted + "] " + machine.name + "/" + machine.name + ".vmx",
                                           copyName, "", "", guid))
                << bridge.GetLastErrorString();
            {
                VSphereSim::SimVM& copy = VM(copyName);
                std::string backupSnapshot;
                for (const auto& s : copy.snapshots)
                    if (s.strName != "user-" + machine.name) backupSnapshot = s.strMoref;
                EXPECT_EQ(crashConsistent, backupSnapshot.empty());
                if (!backupSnapshot.empty()) {
                    ASSERT_TRUE(world->RevertToSnapshot(copy, backupSnapshot, error)) << error;
                }
            }

            MountCtx mount = ZxTest::StreamingMountCtx(*world, copyName, m_dir.File("mount-" + machine.name));
            ASSERT_EQ(1, api->MountVM(mount)) << log.All();
            std::vector<VMInfoStructs::SMountInfoFull> report;
            ASSERT_EQ(1, api->GetFullMountInfo(mount, report)) << log.All();
            std::vector<std::string> disks;
            for (const auto& r : report) {
                if (r.nFileBacked != 1) continue;
                for (const auto& d : r.vecDisks) disks.push_back(d.strFileName);
            }
            ASSERT_EQ(1u, disks.size());
            VmdkHandle handle;
            ASSERT_EQ(1, api->GetVmdkHandle(copyName, mount.m_strVMGuid, disks[0], handle)) << disks[0];
            std::string bytes(kPatternSize, 0);
            ASSERT_EQ(1, api->ReadVmdk(handle, 0, kPatternSize / 512,
                                       reinterpret_cast<unsigned char*>(&bytes[0])))
                << log.All();
            EXPECT_TRUE(bytes == Pattern(crashConsistent ? 'M' : 'A', m, 0));
            ++readBack;
            ASSERT_EQ(1, api->UnmountVM(mount)) << log.All();
            ASSERT_EQ(1, bridge.UnregisterVM(copyName, ""));
        }
        EXPECT_EQ(5u, readBack);
        EXPECT_TRUE(client.unmountVolumes(record)) << record.getErrorString();
    }

    // The job's array snapshots mounted on the host by the snapshot
    // manager, and the disk kit told the mounted datastores.
    void MountJobSnapshots(SMVolSnapInfo& record) {
        record.reset(0);
        record.setRetrieveValidFlags(0x25);
        record.setSnapJobId(kJobId);
        record.setSnapActionFlags(2);
        ZXSnapClientAPI client;
        ASSERT_TRUE(client.getVolumeSnaps(record)) << record.getErrorString();
        for (auto& v : record.getVolumes()) {
            v.setMountPath(std::string("{vcname:") + kServer + ",esxname:esx1,username:" + kUser +
                           ",password:" + kPassword + "}");
            v.setMountPathFlag(true);
        }
        ASSERT_TRUE(client.mountVolumes(record)) << record.getErrorString();
        std::string error;
        ASSERT_TRUE(ZxVddkSim::FeedFromWorld(*kit, *world, &error)) << error;
    }

    // The mount of a machine's backup copy from the job's snapshot.
    MountCtx BackupCopyCtx(const std::string& machine) {
        MountCtx copy = ZxTest::StreamingMountCtx(*world, machine, m_dir.File("copy-" + machine));
        copy.m_strCentricVMName.clear();
        copy.m_strCentricVMGuid.clear();
        copy.m_bBackupCopy = true;
        copy.m_strMetadataFolder = ctx.m_strMetadataFolder;
        copy.m_nSnapshotJobID = kJobId;
        copy.m_nZenfoldID = ctx.m_nZenfoldID;
        copy.m_nSnapEngineID = ctx.m_nSnapEngineID;
        copy.m_hostCredentials.strUrl = "esx1";
        return copy;
    }

    // The copy powered on: an identity of its own, or for a live recovery
    // the source's instance UUID and addresses, and every file it holds on
    // the datastores mounted from the job's array snapshot of the source's
    // datastores.
    void ExpectRunsFromTheSnapshot(const std::string& copyName, const VSphereSim::SimVM& source,
                                   const Machine& machine, bool liveRecovery) {
        VISDKCppBridge::CVISDKCppBridge bridge;
        ASSERT_EQ(1, bridge.Connect(kServer, kUser, kPassword));
        ASSERT_EQ(1, bridge.PowerOnVM(copyName, "")) << bridge.GetLastErrorString();
        VSphereSim::SimVM copy;
        {
            std::lock_guard<std::recursive_mutex> hold(world->Mutex());
            copy = VM(copyName);
        }
        EXPECT_NE(source.strGuid, copy.strGuid);
        EXPECT_EQ(liveRecovery, source.strInstanceUuid == copy.strInstanceUuid) << copy.strInstanceUuid;
        ASSERT_EQ(source.nics.size(), copy.nics.size());
        for (size_t i = 0; i < copy.nics.size(); ++i) {
            EXPECT_FALSE(copy.nics[i].strMac.empty());
            EXPECT_EQ(liveRecovery, source.nics[i].strMac == copy.nics[i].strMac) << copy.nics[i].strMac;
        }
        std::set<std::string> held;
        std::string error;
        ASSERT_TRUE(world->HeldDatastores(copyName, held, error)) << error;
        const std::string mark = "_QY_BACKUP_" + std::to_string(kJobId) + "_";
        std::set<std::string> sources;
        for (const std::string& ds : held) {
            EXPECT_NE(std::string::npos, ds.find(mark)) << ds;
            sources.insert(ds.substr(0, ds.find(mark)));
        }
        EXPECT_EQ(std::set<std::string>(machine.datastores.begin(), machine.datastores.end()), sources);
        EXPECT_EQ(1, bridge.PowerOffVM(copyName, ""));
    }

    // Each disk of the machine mounted by the copy, read through the
    // streaming mount, holds what its guest wrote before the job.
    void ExpectDisksReadAsSnapped(IVMInfo* api, const MountCtx& copy, size_t machine, const EvLogCapture& log) {
        std::vector<VMInfoStructs::SMountInfoFull> report;
        ASSERT_EQ(1, api->GetFullMountInfo(copy, report)) << log.All();
        std::vector<std::string> disks;
        for (const auto& r : report)
            if (r.nFileBacked == 1)
                for (const auto& d : r.vecDisks) disks.push_back(d.strFileName);
        ASSERT_EQ(kMachines[machine].datastores.size(), disks.size());
        for (size_t d = 0; d < disks.size(); ++d) {
            VmdkHandle handle;
            ASSERT_EQ(1, api->GetVmdkHandle(copy.m_strCentricVMName, copy.m_strCentricVMGuid, disks[d], handle))
                << disks[d];
            std::string bytes(kPatternSize, 0);
            ASSERT_EQ(1, api->ReadVmdk(handle, 0, kPatternSize / 512, reinterpret_cast<unsigned char*>(&bytes[0])))
                << log.All();
            EXPECT_TRUE(bytes == Pattern('A', machine, d)) << disks[d];
            // Past what the guest wrote each base holds zeros in the
            // snapshot, while the source's base has changed since.
            ASSERT_EQ(1, api->ReadVmdk(handle, kPatternSize / 512, kPatternSize / 512,
                                       reinterpret_cast<unsigned char*>(&bytes[0])))
                << log.All();
            EXPECT_TRUE(bytes == std::string(kPatternSize, '\0')) << disks[d];
        }
    }

    // Each source base changes past what the guest wrote once the array's
    // snapshot is taken: a copy reaching a source base would read it.
    void ChangeSourceBasesAfterTheSnapshot() {
        std::lock_guard<std::recursive_mutex> hold(world->Mutex());
        const std::string later(kPatternSize, 'L');
        for (const Machine& m : kMachines)
            for (size_t d = 0; d < m.datastores.size(); ++d) {
                std::string base = VM(m.name).disks[d].strFile, local, error;
                base.replace(base.rfind(".vmdk"), 5, "-flat.vmdk");
                ASSERT_TRUE(world->LocalPath(base, local, error)) << error;
                std::fstream file(local, std::ios::in | std::ios::out | std::ios::binary);
                ASSERT_TRUE(file.is_open()) << local;
                file.seekp(kPatternSize);
                file.write(later.data(), later.size());
                ASSERT_TRUE(file.good()) << local;
            }
    }

    // A backup copy of each machine through the library: registered from
    // the mounted snapshot under its job name, read through the streaming
    // mount as at its machine snapshot, unregistered by the unmount.
    void CopyEachMachine() {
        Start();
        EvLogCapture log;
        ASSERT_NO_FATAL_FAILURE(BackUpWhileWriting(log));
        ASSERT_NO_FATAL_FAILURE(ChangeSourceBasesAfterTheSnapshot());
        SMVolSnapInfo record;
        MountJobSnapshots(record);
        IVMInfo* api = obj.get();
        for (size_t m = 0; m < kMachines.size(); ++m) {
            const Machine& machine = kMachines[m];
            SCOPED_TRACE(machine.name);
            MountCtx copy = BackupCopyCtx(machine.name);
            ASSERT_EQ(1, api->MountVM(copy)) << log.All();
            const std::string registered = machine.name + "_" + std::to_string(kJobId) + "_QY_BACKUP";
            EXPECT_EQ(registered, copy.m_strCentricVMName);
            ExpectRunsFromTheSnapshot(registered, Source(machine.name), machine, false);
            {
                std::lock_guard<std::recursive_mutex> hold(world->Mutex());
                std::string error;
                VSphereSim::SimVM* vm = world->FindVM(registered, "", false, error);
                ASSERT_NE(nullptr, vm) << error;
                EXPECT_NE(VM(machine.name).strGuid, vm->strGuid);
                // The filtered disk and the mapping of a LUN the array did
                // not clone are off: the mapping would reach the live LUN.
                EXPECT_EQ(machine.datastores.size(), vm->disks.size());
                for (const auto& disk : vm->disks) {
                    EXPECT_FALSE(disk.IsRdm()) << disk.strFile;
                    for (const auto& layer : disk.Layers())
                        EXPECT_NE(std::string::npos, layer.find("_QY_BACKUP_")) << layer;
                }
            }
            ExpectDisksReadAsSnapped(api, copy, m, log);
            api->UnmountVM(copy);
            std::string error;
            EXPECT_EQ(nullptr, world->FindVM(registered, "", false, error));
        }
        ZXSnapClientAPI client;
        EXPECT_TRUE(client.unmountVolumes(record)) << record.getErrorString();
    }

    // A live recovery of a lost machine from the job's snapshot: registered
    // under its own name, it keeps its instance UUID and addresses.
    void RecoverLive(const Machine& machine) {
        Start();
        WriteAll('A');
        EvLogCapture log;
        ASSERT_EQ(1, obj->PreSnap(ctx)) << log.All();
        ASSERT_EQ(1, obj->PostSnap(ctx)) << log.All();
        SMVolSnapInfo record;
        MountJobSnapshots(record);
        MountCtx copy = BackupCopyCtx(machine.name);
        copy.m_bLiveRecovery = true;
        const VSphereSim::SimVM source = Source(machine.name);
        VISDKCppBridge::CVISDKCppBridge bridge;
        ASSERT_EQ(1, bridge.Connect(kServer, kUser, kPassword));
        ASSERT_EQ(1, bridge.PowerOffVM(machine.name, ""));
        ASSERT_EQ(1, bridge.UnregisterVM(machine.name, "")) << bridge.GetLastErrorString();
        IVMInfo* api = obj.get();
        ASSERT_EQ(1, api->MountVM(copy)) << log.All();
        EXPECT_EQ(machine.name, copy.m_strCentricVMName);
        ExpectRunsFromTheSnapshot(machine.name, source, machine, true);
        api->UnmountVM(copy);
        // The recovered machine outlives the mount (it moves to lasting
        // storage later); here it goes before the snapshot does.
        ASSERT_EQ(1, bridge.UnregisterVM(machine.name, "")) << bridge.GetLastErrorString();
        ZXSnapClientAPI client;
        EXPECT_TRUE(client.unmountVolumes(record)) << record.getErrorString();
    }

    // What the backup of the job leaves in the backup system: the node that
    // indexed it, holding the job's documents and each machine's files.
    void IndexTheJob() {
        ASSERT_TRUE(backup->SetJobStorageNode(kJobId, "node1"));
        std::vector<std::string> files;
        ASSERT_EQ(1, obj->GetMetadataFiles(ctx, files, VMInfoStructs::METADATA_FILES_SNAP_BACKUP));
        for (const std::string& f : files) ASSERT_TRUE(backup->IndexJobFile(kJobId, f)) << f;
        for (const SVMBasicInfo& vm : ctx.m_vecVMs) {
            MountCtx one = ctx;
            one.m_strVMGuid = vm.strVMGuid;
            files.clear();
            ASSERT_EQ(1, obj->GetMetadataFiles(one, files, VMInfoStructs::METADATA_FILES_PER_VM));
            for (const std::string& f : files) {
                if (f == ctx.m_strMetadataFolder + "/backup_" + std::to_string(kJobId) + ".xml") continue;
                ASSERT_TRUE(backup->IndexVMFile(kJobId, vm.strVMGuid, f)) << f;
            }
        }
    }

    // A backup copy read on the proxy itself, the array's snapshot LUNs
    // shown to it as loop devices: each machine's disks read as the ESX road
    // reads them, and nothing is registered or left behind.
    void CopyWithoutProxy() {
        Start(ArraySim::NewLoopDevices());
        ctx.m_bDiskBlockInfoCollected = true;
        EvLogCapture log;
        ASSERT_NO_FATAL_FAILURE(BackUpWhileWriting(log));
        ASSERT_NO_FATAL_FAILURE(ChangeSourceBasesAfterTheSnapshot());
        IndexTheJob();
        settings.Set("VirtualServer", "nEnableESXProxyLessBackup", 1);
        std::unique_ptr<CVMWareInfo> job(new CVMWareInfo(static_cast<VirtualServerInstanceType>(101)));
        ASSERT_NE(0, job->Connect(kServer, kUser, kPassword));
        IVMInfo* api = job.get();
        size_t machines = 0;
        {
            std::lock_guard<std::recursive_mutex> hold(world->Mutex());
            machines = world->vms.size();
        }
        MountCtx first = BackupCopyCtx(kMachines[0].name);
        first.m_strSnapMountPath =
            std::string("{vcname:") + kServer + ",esxname:esx1,username:" + kUser + ",password:" + kPassword + "}";
        ASSERT_EQ(1, api->MountSnap(first)) << log.All();
        ASSERT_TRUE(first.m_bESXProxyLessBackup) << log.All();
        for (const auto& s : array->Snapshots()) EXPECT_FALSE(s.devices.empty()) << s.strDatastore;
        for (size_t m = 0; m < kMachines.size(); ++m) {
            const Machine& machine = kMachines[m];
            SCOPED_TRACE(machine.name);
            MountCtx copy = BackupCopyCtx(machine.name);
            ASSERT_EQ(1, api->MountVM(copy)) << log.All();
            EXPECT_EQ(machine.name, copy.m_strCentricVMName);
            {
                std::lock_guard<std::recursive_mutex> hold(world->Mutex());
                EXPECT_EQ(machines, world->vms.size());
                for (const auto& ds : world->datastores)
                    EXPECT_EQ(std::string::npos, ds.strName.find("_QY_BACKUP_")) << ds.strName;
            }
            ExpectDisksReadAsSnapped(api, copy, m, log);
            EXPECT_EQ(1, api->UnmountVM(copy)) << log.All();
        }
        EXPECT_EQ(1, api->UnmountSnap(first)) << log.All();
        for (const auto& s : array->Snapshots()) {
            EXPECT_FALSE(s.bMounted) << s.strDatastore;
            EXPECT_TRUE(s.devices.empty()) << s.strDatastore;
        }
    }

    VSphereSim::SimVM Source(const std::string& name) {
        std::lock_guard<std::recursive_mutex> hold(world->Mutex());
        return VM(name);
    }

    // A backup copy whose machine's registration fails at a call of the
    // simulated vCenter: the failed MountVM, its UnmountVM and the job's
    // UnmountSnap leave no registered copy, mounted datastore or array
    // snapshot, device or held lock.
    void CopyFailingAt(const std::vector<std::string>& methods) {
        Start();
        WriteAll('A');
        EvLogCapture log;
        ASSERT_EQ(1, obj->PreSnap(ctx)) << log.All();
        ASSERT_EQ(1, obj->PostSnap(ctx)) << log.All();
        std::vector<VMInfoStructs::SDatastoreInfo> read;
        ASSERT_EQ(1, obj->ReadSnapMetadataXML(read, ctx));
        std::unique_ptr<CVMWareInfo> job(new CVMWareInfo(static_cast<VirtualServerInstanceType>(101)));
        ASSERT_NE(0, job->Connect(kServer, kUser, kPassword));
        IVMInfo* api = job.get();
        MountCtx copy = BackupCopyCtx(kMachines[0].name);
        copy.m_bSnapMount = true;
        copy.m_strSnapMountPath =
            std::string("{vcname:") + kServer + ",esxname:esx1,username:" + kUser + ",password:" + kPassword + "}";
        ASSERT_EQ(1, api->MountSnap(copy)) << log.All();
        std::string error;
        ASSERT_TRUE(ZxVddkSim::FeedFromWorld(*kit, *world, &error)) << error;
        for (const std::string& method : methods) world->FailCall(method, "injected failure of " + method);
        EXPECT_EQ(0, api->MountVM(copy)) << log.All();
        EXPECT_NE(VMInfoStructs::VMINFO_ERROR_NONE, api->GetLastVMError());
        world->ClearFailures();
        api->UnmountVM(copy);
        EXPECT_EQ(1, api->UnmountSnap(copy)) << log.All();
        {
            // The array takes the world's lock under its own: never the other way round.
            std::lock_guard<std::recursive_mutex> hold(world->Mutex());
            for (const auto& vm : world->vms)
                EXPECT_EQ(std::string::npos, vm.strName.find("_QY_BACKUP")) << vm.strName;
            for (const auto& ds : world->datastores)
                EXPECT_EQ(std::string::npos, ds.strName.find("_QY_BACKUP_")) << ds.strName;
        }
        for (const auto& s : array->Snapshots()) {
            EXPECT_FALSE(s.bMounted) << s.strDatastore;
            EXPECT_TRUE(s.devices.empty()) << s.strDatastore;
        }
        std::vector<std::string> locks = {"VMWareSnapMount"};
        for (const auto& ds : read) locks.push_back(ds.strName + "_" + std::to_string(ds.nArchiveFileId));
        for (const std::string& lock : locks) {
            FXNamedMutex probe(lock);
            EXPECT_TRUE(probe.TryLock(CTimeInterval())) << lock;
            probe.Unlock();
        }
    }

    std::shared_ptr<VSphereSim::World> world;
    std::unique_ptr<VSphereSim::ScopedServer> server;
    std::shared_ptr<ArraySim::SnapArray> array;
    std::shared_ptr<BackupSystemSim> backup;
    std::unique_ptr<ZxVddkSim::VddkControlClient> kit;
    std::unique_ptr<CVMWareInfo> obj;
    ZXVMDetect::ScopedIdentity identity;
    ZxEnv::FakeTime time{1700000000};
    ZXPlatformStore::ScopedOverrides settings;
    MountCtx ctx;
};

TEST_F(SnapBackupEndToEndTest, DisksReadAsWhenTheMachinesWereSnapped) {
    ZxTest::RunInChild([&] { BackUpAndReadBack(false); });
}

TEST_F(SnapBackupEndToEndTest, BackupCopyRegistersEachMachineFromTheSnapshotAndReadsItsDisks) {
    ZxTest::RunInChild([&] { CopyEachMachine(); });
}

TEST_F(SnapBackupEndToEndTest, ALiveRecoveryKeepsTheMachinesInstanceUuidAndAddresses) {
    // The machine of two datastores.
    ZxTest::RunInChild([&] { RecoverLive(kMachines[5]); });
}

TEST_F(SnapBackupEndToEndTest, AProxylessBackupCopyRegistersNothingAndReadsTheSameBytes) {
    ZX_SKIP_SYSTEM_AIO_UNDER_TSAN();
    if (access("/dev/loop-control", W_OK) != 0) GTEST_SKIP() << "No loop device control on this machine";
    ZxTest::RunInChild([&] { CopyWithoutProxy(); });
}

TEST_F(SnapBackupEndToEndTest, ACrashConsistentJobReadsAsAtTheArraySnapshot) {
    ZxTest::RunInChild([&] { BackUpAndReadBack(true); });
}

TEST_F(SnapBackupEndToEndTest, ABackupCopyFailingAtEachRegistrationStepLeavesNothingAfterItsUnmounts) {
    // Each step of the registration; a download or an upload fails only
    // when the host's way and vCenter's way both fail.
    const std::vector<std::vector<std::string>> steps = {
        {"GetHostInfoForHost"},
        {"CopyDatastoreFile"},
        {"VerifyVMXVersionForHost"},
        {"DownloadDatastoreFileFromHost", "DownloadDatastoreFile"},
        {"GetDSInfoForDS"},
        {"UploadDatastoreFileToHost", "UploadDatastoreFile"},
        {"RegisterVM"},
    };
    for (const auto& methods : steps) {
        SCOPED_TRACE(methods.back());
        ZxTest::RunInChild([&] { CopyFailingAt(methods); });
        // The next child builds its world afresh.
        for (const char* made : {"world", "array", "backup", "results", "copy-m1"})
            std::filesystem::remove_all(m_dir.File(made));
    }
}

}  // namespace
