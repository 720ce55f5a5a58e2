// What the disk access object tells of a connected machine's open disks:
// counts, details, paths, first-class disks, capacity, options, metadata
// (queued, read from the kit and written), volumes and the clone of a local
// disk into the machine's datastore, through the disk kit stand-in.
#include <gtest/gtest.h>

#include "platform/log/EvDebug.h"
#include "tests/disk/DiskTransferFixture.h"

namespace {
// Fixture for the queries about open disks. The tests open the world's disk, then often set fields
// of its handle or of the machine's handle directly, to reach states that would otherwise need a
// special machine. Such changes bypass the object's own bookkeeping, so a test that lends it
// memory has to take it back.
class DiskInformationTest : public ZxTest::DiskTransferTest {
protected:
    static VMInfoStructs::SDiskMetadataInfo Entry(const std::string& key, const std::string& value) {
        VMInfoStructs::SDiskMetadataInfo entry;
        entry.strKey = key;
        entry.strValue = value;
        return entry;
    }
};

TEST_F(DiskInformationTest, CountsDetailsAndPathsOfTheOpenDisks) {
    ZxTest::RunInChild([&] {
        StartKit();
        VmdkHandle handle = OpenWorldDisk();
        CVMDiskInfoDiskHandle* disk = Disk(handle);
        // Set by hand so that GetDiskInfo has a change id to return.
        disk->m_sChangeId = "52 aa/7";
        const std::string name = m_vm->strName, guid = m_vm->strGuid;
        EvLogCapture log;

        unsigned int count = 0;
        ASSERT_TRUE(m_info->GetNumDisks(name, guid, count, true));
        EXPECT_EQ(1u, count);
        // The last argument decides whether a miss is logged. The silent call has to come first,
        // because the captured log is not cleared and a message from the other call would hide a
        // wrong one here.
        EXPECT_FALSE(m_info->GetNumDisks(name, "guid-unknown", count, false));
        EXPECT_FALSE(log.Contains("Unable to find open VM Handle for " + name));
        EXPECT_FALSE(m_info->GetNumDisks(name, "guid-unknown", count, true));
        EXPECT_TRUE(log.Contains("Unable to find open VM Handle for " + name));

        std::string diskName, path, id, host, datastore, changeId;
        unsigned long long capacity = 0;
        ASSERT_TRUE(m_info->GetDiskInfo(name, guid, 0, diskName, path, id, host, datastore, capacity, changeId));
        EXPECT_EQ("disk1", diskName);
        EXPECT_EQ(m_vm->disks[0].strFile, path);
        EXPECT_EQ("2000", id);
        EXPECT_EQ("esx1", host);
        EXPECT_EQ("ds1", datastore);
        EXPECT_EQ(1ull << 20, capacity);
        EXPECT_EQ("52 aa/7", changeId);
        // Indexes start at 0, so with one open disk index 1 is already out of range.
        EXPECT_FALSE(m_info->GetDiskInfo(name, guid, 1, diskName, path, id, host, datastore, capacity, changeId));
        EXPECT_TRUE(log.Contains("Disk #1 out of range vm " + name + " has 1 disks"));

        // Open disks in opening order, then the failed ones sorted.
        VMHandle()->m_failedDiskPaths = {"[ds1] z.vmdk", "[ds1] a.vmdk"};
        std::vector<std::string> paths;
        ASSERT_TRUE(m_info->GetDiskPathsForVM(name, guid, paths));
        EXPECT_EQ((std::vector<std::string>{m_vm->disks[0].strFile, "[ds1] a.vmdk", "[ds1] z.vmdk"}), paths);
        // An empty GUID is refused, and the paths of the call before are cleared, so a caller
        // cannot take them for an answer.
        EXPECT_FALSE(m_info->GetDiskPathsForVM(name, "", paths));
        EXPECT_TRUE(paths.empty());

        // A machine whose only disk failed to open.
        auto* failed = new CVMDiskInfoVMHandle(nullptr, "vm2", "guid2", "", "", "", "", "");
        failed->m_failedDiskPaths.insert("[ds1] vm2/vm2.vmdk");
        m_info->_AddVMHandle(failed);
        // A machine with no open disk is still a success when it is known: the failed path is
        // returned and the lack of open handles is only logged.
        ASSERT_TRUE(m_info->GetDiskPathsForVM("vm2", "guid2", paths));
        EXPECT_EQ((std::vector<std::string>{"[ds1] vm2/vm2.vmdk"}), paths);
        EXPECT_TRUE(log.Contains("No open disk handles found for VM: [vm2] GUID: [guid2]"));

        std::string fileName;
        ASSERT_TRUE(m_info->GetDiskFileName(handle, fileName));
        EXPECT_EQ(m_vm->disks[0].strFile, fileName);
        // Both halves of this pair exist, but the disk belongs to the first machine and not to
        // vm2. A handle is valid only when its disk is found under its own machine.
        EXPECT_FALSE(m_info->GetDiskFileName(MakeVmdkHandle(*failed, *disk), fileName));
        EXPECT_TRUE(log.Contains("Disk Handle is invalid"));
    });
}

TEST_F(DiskInformationTest, CapacityIsAskedOnceAndAFailureIsNotKept) {
    ZxTest::RunInChild([&] {
        StartKit();
        VmdkHandle handle = OpenWorldDisk();
        unsigned long long bytes = 0, sectors = 0;
        // Fails once, so the next request reaches the kit again and succeeds.
        m_kit->ScriptFailure("VixDiskLib_GetInfo", "", 5, 0, 1);
        EvLogCapture log;
        EXPECT_FALSE(m_info->GetDiskCapacity(handle, bytes, sectors));
        EXPECT_TRUE(log.Contains("VixDiskLib_GetInfo failed Err=5"));
        ASSERT_TRUE(m_info->GetDiskCapacity(handle, bytes, sectors));
        EXPECT_EQ(1ull << 20, bytes);
        // 1048576 bytes in sectors of 512 bytes make 2048.
        EXPECT_EQ(2048ull, sectors);
        ASSERT_TRUE(m_info->GetDiskCapacity(handle, bytes, sectors));
        // Three requests led to two kit calls: the failed one, the one that succeeded, and none
        // for the third, which used the kept capacity.
        EXPECT_EQ(2u, m_kit->Counter("VixDiskLib_GetInfo"));
        // The kit's info block is freed once, for the call that succeeded. The failed call gave
        // nothing to free.
        EXPECT_EQ(m_kit->Counter("VixDiskLib_GetInfo") - 1, m_kit->Counter("VixDiskLib_FreeInfo"));

        // The stricter check reads sector 0: a disk that cannot be read is not valid.
        m_kit->ScriptFailure("VixDiskLib_Read", "", 5, 0, -1);
        // The capacity is already kept by now, yet the request fails: the kept value does not
        // replace the check that the disk can be read.
        EXPECT_FALSE(m_info->GetDiskCapacity(handle, bytes, sectors));
        m_kit->ClearFailures();
    });
}

TEST_F(DiskInformationTest, ZerosAreWrittenUnlessTheDiskIsThinOrEagerlyZeroed) {
    // Force wins over the provisioning type: a thin disk is normally spared the zeros, but the
    // last row writes them. A type that is neither thin nor eagerly zeroed gets zeros without
    // force.
    struct Case {
        DiskProvisioningType_t type;
        bool force;
        bool writeZeros;
    } cases[] = {
        {DiskProvisioningThin, false, false},
        {DiskProvisioningEagerZeroedThick, false, false},
        {DiskProvisioningNotGiven, false, true},
        {DiskProvisioningType_t(1), false, true},
        {DiskProvisioningThin, true, true},
    };
    ZxTest::RunInChild([&] {
        StartKit();
        VmdkHandle handle = OpenWorldDisk();
        for (const Case& c : cases) {
            SCOPED_TRACE(static_cast<int>(c.type));
            Disk(handle)->m_nProvisioning = c.type;
            Disk(handle)->m_bForceWriteZeros = c.force;
            // Starts as the opposite of the expected answer, so a call that leaves the output
            // untouched fails the test.
            bool writeZeros = !c.writeZeros;
            ASSERT_TRUE(m_info->GetDiskOptions(handle, writeZeros));
            EXPECT_EQ(c.writeZeros, writeZeros);
        }
    });
}

TEST_F(DiskInformationTest, FirstClassKeysMarkTheDiskAndOtherMetadataIsQueued) {
    ZxTest::RunInChild([&] {
        StartKit();
        VmdkHandle handle = OpenWorldDisk();
        const std::string name = m_vm->strName, guid = m_vm->strGuid;
        std::map<std::string, std::string> fcds;
        ASSERT_TRUE(m_info->GetFirstClassDisksForVM(name, guid, fcds));
        EXPECT_TRUE(fcds.empty());

        // The two entries take different ways. The first class key gives the disk its name and is
        // not queued, while the other key waits in the handle's queue.
        ASSERT_TRUE(m_info->SetDiskMetadata(handle, {Entry("FCD.NAME", "catalog-disk"), Entry("backup.tag", "7")}));
        ASSERT_TRUE(m_info->GetFirstClassDisksForVM(name, guid, fcds));
        // The map leads from the disk's path to its first class name, so the path is the key.
        EXPECT_EQ((std::map<std::string, std::string>{{m_vm->disks[0].strFile, "catalog-disk"}}), fcds);
        // The queued entry is answered, not the disk's own metadata.
        std::vector<VMInfoStructs::SDiskMetadataInfo> metadata;
        // Taken before the query, so that the comparison below shows the kit was not asked for its
        // keys while the queue had an entry.
        const uint64_t keyQueries = m_kit->Counter("VixDiskLib_GetMetadataKeys");
        ASSERT_TRUE(m_info->GetDiskMetadata(handle, metadata));
        ASSERT_EQ(1u, metadata.size());
        EXPECT_EQ("backup.tag", metadata[0].strKey);
        EXPECT_EQ("7", metadata[0].strValue);
        EXPECT_EQ(keyQueries, m_kit->Counter("VixDiskLib_GetMetadataKeys"));

        EvLogCapture log;
        // An empty GUID is an input error here, unlike a machine without first class disks, which
        // succeeds with an empty map.
        EXPECT_FALSE(m_info->GetFirstClassDisksForVM(name, "", fcds));
        EXPECT_TRUE(log.Contains("Invalid input. VM name: [" + name + "] GUID: []"));
    });
}

TEST_F(DiskInformationTest, LongKeyListsAndValuesAreReadWhole) {
    ZxTest::RunInChild([&] {
        StartKit();
        VmdkHandle handle = OpenWorldDisk();
        VixDiskLibHandle kit = Disk(handle)->m_hDisk;
        // More key text than the first buffer holds, and one value longer than it.
        std::map<std::string, std::string> written;
        // Ten keys of 25 characters and fifty of 26 make 1550 characters of key text, before any
        // separators.
        for (int i = 0; i < 60; ++i) written["zx.key.with.a.long.name." + std::to_string(i)] = std::to_string(i);
        written["zx.long"] = std::string(3000, 'v');
        // Written straight to the kit, past the handle's queue. With the queue empty,
        // GetDiskMetadata has to read from the disk.
        for (const auto& entry : written)
            ASSERT_EQ(ZXVDDK_OK, g_vixDiskLib.VixDiskLib_WriteMetadata(kit, entry.first.c_str(), entry.second.c_str()));

        std::vector<VMInfoStructs::SDiskMetadataInfo> metadata;
        ASSERT_TRUE(m_info->GetDiskMetadata(handle, metadata));
        std::map<std::string, std::string> read;
        for (const auto& entry : metadata) read[entry.strKey] = entry.strValue;
        // Only the written keys are compared, because the disk may hold metadata of its own.
        for (const auto& entry : written) EXPECT_EQ(entry.second, read[entry.first]) << entry.first;

        // A key whose value cannot be read is left out; the others stay.
        m_kit->ScriptFailure("VixDiskLib_ReadMetadata", "", 5, 0, 1);
        ASSERT_TRUE(m_info->GetDiskMetadata(handle, metadata));
        // One value out of all the keys read before is missing. The result also shows that the
        // vector is filled afresh and not added to.
        EXPECT_EQ(read.size() - 1, metadata.size());
        m_kit->ScriptFailure("VixDiskLib_GetMetadataKeys", "", 5, 0, 1);
        // Without the list of keys there is nothing to read, so this failure ends the whole call,
        // while a single unreadable value does not.
        EXPECT_FALSE(m_info->GetDiskMetadata(handle, metadata));
        m_kit->ClearFailures();
    });
}

TEST_F(DiskInformationTest, QueuedMetadataIsWrittenThroughNbdAndStopsAtTheFirstRefusal) {
    ZxTest::RunInChild([&] {
        StartKit();
        VmdkHandle handle = OpenWorldDisk();
        CVMDiskInfoDiskHandle* disk = Disk(handle);
        ASSERT_TRUE(m_info->SetDiskMetadata(handle, {Entry("zx.a", "1"), Entry("zx.b", "2")}));

        // Hot-add and SAN handles write by NBD first; a failed reopen writes nothing.
        disk->m_sTransportMode = "hotadd";
        // Makes the probe's reopen in NBD fail, so the write has to give up before it reaches the
        // kit.
        Probe().m_bNBDReopenResult = false;
        EXPECT_FALSE(m_info->_WriteDiskMetadata(disk));
        EXPECT_EQ(1, Probe().m_nNBDReopens);
        EXPECT_EQ(0u, m_kit->Counter("VixDiskLib_WriteMetadata"));

        // An NBD handle is written to directly, without a reopen.
        disk->m_sTransportMode = "nbd";
        m_kit->ScriptFailure("VixDiskLib_WriteMetadata", "", 5, 0, 1);
        EXPECT_FALSE(m_info->_WriteDiskMetadata(disk));
        // Two entries are queued, but one write was tried: the refusal of the first stops the loop
        // before the second.
        EXPECT_EQ(1u, m_kit->Counter("VixDiskLib_WriteMetadata"));
        EXPECT_NE(std::string::npos, m_info->GetLastErrorDetails().find("metadata of disk [disk1]"));
        m_kit->ClearFailures();
        // The refused write left the queue as it was, so a second attempt writes both entries.
        ASSERT_TRUE(m_info->_WriteDiskMetadata(disk));

        // A filled queue would be returned in place of the disk's metadata. Emptying it makes the
        // next query show what was really written.
        disk->m_metadata.clear();
        std::vector<VMInfoStructs::SDiskMetadataInfo> metadata;
        ASSERT_TRUE(m_info->GetDiskMetadata(handle, metadata));
        std::map<std::string, std::string> read;
        for (const auto& entry : metadata) read[entry.strKey] = entry.strValue;
        EXPECT_EQ("1", read["zx.a"]);
        EXPECT_EQ("2", read["zx.b"]);
    });
}

TEST_F(DiskInformationTest, VolumesOfAMountedDiskSet) {
    ZxTest::RunInChild([&] {
        StartKit();
        VmdkHandle handle = OpenWorldDisk();
        CVMDiskInfoVMHandle* vm = VMHandle();
        const std::string name = m_vm->strName, guid = m_vm->strGuid;
        // Starts at 7 so that the 0 below must come from the call.
        unsigned int count = 7;
        ASSERT_TRUE(m_info->GetNumVolumes(name, guid, count));
        EXPECT_EQ(0u, count);
        EvLogCapture log;
        std::string volume, mountPoint;
        EXPECT_FALSE(m_info->GetVolumeInfo(name, guid, 0, volume, mountPoint));
        EXPECT_TRUE(log.Contains("Volume #0 out of range  vm " + name + " has 0 volumes"));

        // Two volumes, the second one without a link.
        const char* names[] = {Disk(handle)->m_sDiskPath.c_str()};
        // The disk set is opened directly through the mount library on the machine's connection,
        // so the test must also close it itself.
        ASSERT_EQ(ZXVDDK_OK, g_vixMntApi.VixMntapi_OpenDisks(vm->m_hConnection, names, 1, ZXVMNT_OPEN_READ_ONLY,
                                                            &vm->m_hDiskSet));
        // The setting covers all volumes of a query, so one volume with a link and one without
        // take two queries, joined below.
        m_kit->SetVolumes(1, true);
        size_t volumes = 0;
        VixVolumeHandle* first = nullptr;
        ASSERT_EQ(ZXVDDK_OK, g_vixMntApi.VixMntapi_GetVolumeHandles(vm->m_hDiskSet, &volumes, &first));
        m_kit->SetVolumes(1, false);
        VixVolumeHandle* second = nullptr;
        ASSERT_EQ(ZXVDDK_OK, g_vixMntApi.VixMntapi_GetVolumeHandles(vm->m_hDiskSet, &volumes, &second));
        VixVolumeHandle both[] = {first[0], second[0], nullptr};
        // The machine's handle only borrows this local array. It must not keep the pointer once
        // the test body ends.
        vm->m_volumeHandles = both;
        vm->m_nVolumes = 2;

        ASSERT_TRUE(m_info->GetNumVolumes(name, guid, count));
        EXPECT_EQ(2u, count);
        ASSERT_TRUE(m_info->GetVolumeInfo(name, guid, 0, volume, mountPoint));
        EXPECT_EQ("\\\\?\\ZxVolume1", volume);
        EXPECT_EQ("/", mountPoint);
        EXPECT_FALSE(m_info->GetVolumeInfo(name, guid, 1, volume, mountPoint));
        // The info of the second volume is freed too, although that call failed for want of a
        // link.
        EXPECT_EQ(2u, m_kit->Counter("VixMntapi_FreeVolumeInfo"));

        // The borrowed array is taken back first. The two lists from the kit are then freed by
        // their own pointers, followed by the disk set they came from.
        vm->m_volumeHandles = nullptr;
        vm->m_nVolumes = 0;
        g_vixMntApi.VixMntapi_FreeVolumeHandles(first);
        g_vixMntApi.VixMntapi_FreeVolumeHandles(second);
        EXPECT_EQ(ZXVDDK_OK, g_vixMntApi.VixMntapi_CloseDiskSet(vm->m_hDiskSet));
        // Cleared after the close, so that nothing later works on a closed disk set.
        vm->m_hDiskSet = nullptr;
    });
}

TEST_F(DiskInformationTest, VolumesAreMountedAlreadyMountedOnesKeptAndDismountedAtTheEnd) {
    ZxTest::RunInChild([&] {
        StartKit();
        VmdkHandle handle = OpenWorldDisk();
        CVMDiskInfoVMHandle* vm = VMHandle();
        const std::string name = m_vm->strName, guid = m_vm->strGuid;
        EvLogCapture log;
        // The disk-set open of the mount library is not there on this platform.
        EXPECT_FALSE(m_info->MountDisks(name, guid, false));
        EXPECT_TRUE(log.Contains("VixMntapi_OpenDiskSet is not available"));
        // A mount that failed must not leave the disk marked as mounted.
        EXPECT_FALSE(Disk(handle)->m_bVolumeMount);

        const char* names[] = {Disk(handle)->m_sDiskPath.c_str()};
        // Since MountDisks cannot open a disk set here, the test opens one and calls the inner
        // mount step directly.
        ASSERT_EQ(ZXVDDK_OK, g_vixMntApi.VixMntapi_OpenDisks(vm->m_hConnection, names, 1, ZXVMNT_OPEN_READ_ONLY,
                                                            &vm->m_hDiskSet));
        m_kit->SetVolumes(2, true);
        // Only the first of the two volumes reports that it is mounted already. The second mounts
        // normally, so both ways run in one call.
        m_kit->ScriptFailure("VixMntapi_MountVolume", "", ZXVDDK_E_VOLUME_ALREADY_MOUNTED, 0, 1);
        ASSERT_TRUE(m_info->_MountVolumes(vm, false));
        EXPECT_TRUE(log.Contains("Proceeding for volume already mounted"));
        unsigned int count = 0;
        ASSERT_TRUE(m_info->GetNumVolumes(name, guid, count));
        // The volume that was mounted already is kept and counted like the other.
        EXPECT_EQ(2u, count);
        std::string volume, mountPoint;
        ASSERT_TRUE(m_info->GetVolumeInfo(name, guid, 1, volume, mountPoint));
        EXPECT_EQ("\\\\?\\ZxVolume2", volume);
        EXPECT_EQ("/volume2", mountPoint);
        ASSERT_TRUE(m_info->_DismountVolumes(vm));
        // Both volumes are dismounted, including the one that was reported as mounted already.
        EXPECT_EQ(2u, m_kit->Counter("VixMntapi_DismountVolume"));
        EXPECT_EQ(nullptr, vm->m_volumeHandles);

        // A missing driver cannot be installed here: the mount fails.
        m_kit->ScriptFailure("VixMntapi_MountVolume", "", ZXVDDK_E_MNT_DRIVER_MISSING, 0, 1);
        EXPECT_FALSE(m_info->_MountVolumes(vm, true));
        EXPECT_TRUE(log.Contains("Could not start/install VixMnt driver"));
        m_kit->ClearFailures();
    });
}

TEST_F(DiskInformationTest, ALocalDiskIsClonedIntoTheMachinesDatastore) {
    ZxTest::RunInChild([&] {
        StartKit();
        // The pattern is 4096 bytes long and is put at offset 4096. Reading the clone at the same
        // offset shows that the content was copied and also kept its place.
        const std::vector<uint8_t> guest = Pattern(8 * 512, 40);
        PutGuest(4096, guest);
        OpenWorldDisk();
        std::string source, error;
        // The clone reads a local file, so the datastore path of the open disk is first turned
        // into the path of its file.
        ASSERT_TRUE(m_world->LocalPath(m_vm->disks[0].strFile, source, error)) << error;
        const std::string target = "[ds1] vm1/restored.vmdk";
        EvLogCapture log;
        ASSERT_TRUE(m_info->CloneDisk(m_vm->strName, m_vm->strGuid, "Hard disk 2", target, source));
        auto clone = m_kit->LastCall("VixDiskLib_Clone");
        // The kit records the arguments of its calls as text, hence the quoted numbers.
        EXPECT_EQ("5", clone["diskType"]);
        EXPECT_EQ("3", clone["adapterType"]);
        EXPECT_EQ("4", clone["hwVersion"]);
        EXPECT_EQ("0", clone["capacity"]);
        EXPECT_EQ("1", clone["overWrite"]);
        std::vector<uint8_t> copy(guest.size());
        ASSERT_TRUE(m_world->ReadDiskContent(target, 4096, copy.data(), copy.size(), error)) << error;
        EXPECT_EQ(guest, copy);
        EXPECT_TRUE(log.Contains("Cloning of [" + source + "] to [" + target + "] complete"));
        // The clone gives up one connection when it ends. The count reaches 2 after the failed
        // clone below, so the error path disconnects as well.
        EXPECT_EQ(1u, m_kit->Counter("VixDiskLib_Disconnect"));

        m_kit->ScriptFailure("VixDiskLib_Clone", "", 5, 0, 1);
        // The target exists by now, but this failure is the scripted one: the clone is asked to
        // overwrite.
        EXPECT_FALSE(m_info->CloneDisk(m_vm->strName, m_vm->strGuid, "Hard disk 2", target, source));
        EXPECT_TRUE(log.Contains("VixDiskLib_Clone failed Err=5"));
        EXPECT_EQ(2u, m_kit->Counter("VixDiskLib_Disconnect"));
        // An empty disk name is refused.
        EXPECT_FALSE(m_info->CloneDisk(m_vm->strName, m_vm->strGuid, "", target, source));
    });
}
}  // namespace
