// The hot-add mutex between processes of the proxy, on the fake clock: the
// wait in slices of the worker interval, giving up after the worker's
// time-out (error 75), a worker that failed meanwhile, and a hot-add disk
// open that cannot have the mutex.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/base/ZxEnv.h"
#include "proxy/AsyncPhysicalDiskReader.h"
#include "proxy/DiskMapper.h"
#include "tests/disk/HotAddMutexHolder.h"
#include "tests/disk/KitWorldFixture.h"

using ZxTest::DiskInfoProbe;

namespace {
// A disk mapper that reports a chosen device for every attach and records
// what it was asked.
class RecordingMapper : public CDiskMapper {
public:
    bool PreAttachDisk() override {
        ++m_nPre;
        return true;
    }
    using CDiskMapper::PostAttachDisk;
    bool PostAttachDisk(const std::string& diskId, std::string& device, long long& size,
                        bool notAttached) override {
        m_calls.push_back(diskId + (notAttached ? " not attached" : " attached"));
        device = notAttached ? std::string() : m_sDevice;
        size = 0;
        return true;
    }
    int m_nPre = 0;
    std::vector<std::string> m_calls;
    std::string m_sDevice;
};

class HotAddMutexTest : public ZxTest::KitWorldTest {
protected:
    // Connects the machine and opens its disk in hot-add with the device
    // file the mapper names.
    void OpenDirectHotAddDisk(RecordingMapper& mapper) {
        StartKit("DirectHotAddTransportEnabled=1\n", "4211aaaa-bbbb-cccc-dddd-eeeeffff0000");
        m_info->SetDiskMapper(&mapper);
        ASSERT_TRUE(ConnectVM("", EVcbTransportMode(0), false));
        m_kit->SetTransportModes("hotadd");
        m_ds.strName = "ds1";
        m_ds.strType = "VMFS";
        mapper.m_sDevice = m_dir.File("sdx");
        std::ofstream(mapper.m_sDevice) << std::string(4096, 'd');
        ASSERT_TRUE(m_info->OpenDisk(m_vm->strName, m_vm->strGuid, "disk1", m_vm->disks[0].strFile, "2000",
                                     "127.0.0.1", m_ds, DiskProvisioningNotGiven, false, false, ""));
    }
    VMInfoStructs::SDatastoreInfo m_ds;
};

TEST_F(HotAddMutexTest, WaitsInSlicesOfTheIntervalAndGivesTheWorkerUpAfterItsTimeOut) {
    ZxTest::RunInChild([&] {
        DiskInfoProbe info;
        ASSERT_TRUE(info.CreateHotAddMutex());
        // Free: taken at once, and released.
        ASSERT_TRUE(info._LockHotAddMutex());
        EXPECT_TRUE(info.UnlockHotAddMutex());

        ZxTest::HotAddMutexHolder other;
        ASSERT_TRUE(other.Held());
        {
            ZxEnv::FakeTime clock;
            DiskInfoProbe::SetWorkerWait(600, 300);
            EvLogCapture log;
            EXPECT_FALSE(info._LockHotAddMutex());
            EXPECT_EQ(75, info.GetLastError());
            for (int waited : {300, 600, 900})
                EXPECT_TRUE(log.Contains("Waited " + std::to_string(waited) +
                                         " seconds for HotAdd Mutex, 0 disks opened, 0 disks closed"))
                    << waited;
            EXPECT_TRUE(log.Contains("Timeout waiting for HotAdd Mutex, VDDK Deadlock encountered"));
            EXPECT_EQ(900000u, clock.TotalSleptMs());
            EXPECT_TRUE(DiskInfoProbe::WorkerGivenUp());

            // A worker that failed ends the wait after one slice.
            log.Clear();
            EXPECT_FALSE(info.LockHotAddMutex());
            EXPECT_TRUE(log.Contains("VDDK Thread error encountered waiting for HotAdd Mutex"));
            EXPECT_FALSE(log.Contains("Timeout waiting"));
            EXPECT_EQ(1200000u, clock.TotalSleptMs());
            DiskInfoProbe::SetWorkerGivenUp(false);
        }
        // Once the other process lets go, the mutex is had.
        other.Release();
        EXPECT_TRUE(info.LockHotAddMutex());
        EXPECT_TRUE(info.UnlockHotAddMutex());
    });
}

TEST_F(HotAddMutexTest, HotAddOpenThatCannotHaveTheMutexFailsWithoutTheKit) {
    ZxTest::RunInChild([&] {
        StartKit("", "4211aaaa-bbbb-cccc-dddd-eeeeffff0000");
        ASSERT_TRUE(ConnectVM());  // "san:hotadd:nbd"
        m_kit->SetTransportModes("hotadd");
        VMInfoStructs::SDatastoreInfo ds;
        ds.strName = "ds1";
        ds.strType = "VMFS";
        {
            ZxTest::HotAddMutexHolder other;
            ZxEnv::FakeTime clock;
            DiskInfoProbe::SetWorkerWait(120, 60);
            EvLogCapture log;
            EXPECT_FALSE(m_info->OpenDisk(m_vm->strName, m_vm->strGuid, "disk1", m_vm->disks[0].strFile, "2000",
                                          "127.0.0.1", ds, DiskProvisioningNotGiven, true, false, ""));
            EXPECT_TRUE(log.Contains("Timeout waiting for HotAdd Mutex"));
            EXPECT_EQ(0u, m_kit->Counter("VixDiskLib_Open"));
            EXPECT_EQ(1u, VMHandle()->m_failedDiskPaths.count(m_vm->disks[0].strFile));
            EXPECT_TRUE(VMHandle()->m_disks.empty());
            DiskInfoProbe::SetWorkerGivenUp(false);
        }
        // With the mutex free the same disk opens in hot-add.
        ASSERT_TRUE(m_info->OpenDisk(m_vm->strName, m_vm->strGuid, "disk1", m_vm->disks[0].strFile, "2000",
                                     "127.0.0.1", ds, DiskProvisioningNotGiven, true, false, ""));
        EXPECT_EQ("hotadd", VMHandle()->m_disks.at(0)->m_sTransportMode);
        EXPECT_TRUE(m_info->CloseDisks(m_vm->strName, m_vm->strGuid));
        EXPECT_EQ(0u, m_kit->Counter("openDisks"));
    });
}
TEST_F(HotAddMutexTest, DirectHotAddOpensTheDeviceTheMapperFoundAndFallsBackToTheKit) {
    ZxTest::RunInChild([&] {
        RecordingMapper mapper;
        OpenDirectHotAddDisk(mapper);
        ASSERT_FALSE(HasFatalFailure());
        CVMDiskInfoDiskHandle* disk = VMHandle()->m_disks.at(0);
        EXPECT_EQ(1, mapper.m_nPre);
        EXPECT_EQ(std::vector<std::string>{"2000 attached"}, mapper.m_calls);
        EXPECT_EQ(mapper.m_sDevice, disk->m_sHotAddDevice);
        EXPECT_TRUE(disk->m_bDirectHotAddOpen);
        ASSERT_NE(nullptr, disk->m_pDirectHotAddReader);
        EXPECT_TRUE(m_info->CloseDisks(m_vm->strName, m_vm->strGuid));
        EXPECT_EQ(0u, m_kit->Counter("openDisks"));

        // A device that cannot be opened leaves the disk to the kit.
        mapper.m_sDevice = m_dir.File("missing");
        EvLogCapture log;
        ASSERT_TRUE(m_info->OpenDisk(m_vm->strName, m_vm->strGuid, "disk1", m_vm->disks[0].strFile, "2000",
                                     "127.0.0.1", m_ds, DiskProvisioningNotGiven, false, false, ""));
        disk = VMHandle()->m_disks.at(0);
        EXPECT_TRUE(log.Contains("Failed to open direct hotadd disk handle [" + mapper.m_sDevice + "] for disk [" +
                                 m_vm->disks[0].strFile + "]"));
        EXPECT_FALSE(disk->m_bDirectHotAddOpen);
        EXPECT_EQ(nullptr, disk->m_pDirectHotAddReader);
        EXPECT_TRUE(disk->m_bOpen);
        EXPECT_EQ("hotadd", disk->m_sTransportMode);
        EXPECT_TRUE(m_info->CloseDisks(m_vm->strName, m_vm->strGuid));

        // A disk the kit opens in another transport attaches nothing.
        m_kit->SetTransportModes("nbd");
        ASSERT_TRUE(m_info->OpenDisk(m_vm->strName, m_vm->strGuid, "disk1", m_vm->disks[0].strFile, "2000",
                                     "127.0.0.1", m_ds, DiskProvisioningNotGiven, false, false, ""));
        EXPECT_EQ("2000 not attached", mapper.m_calls.back());
        EXPECT_FALSE(VMHandle()->m_disks.at(0)->m_bDirectHotAddOpen);
        EXPECT_TRUE(m_info->Disconnect(m_vm->strName, m_vm->strGuid));
    });
}

// Descriptors of this process open on the file.
size_t OpenDescriptors(const std::string& path) {
    size_t count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code readError;
        if (std::filesystem::read_symlink(entry.path(), readError) == path) ++count;
    }
    return count;
}

// A disconnect of a machine whose disks nobody closed closes the hot-added
// device's reader and its descriptor too.
TEST_F(HotAddMutexTest, DisconnectWithoutCloseReleasesTheDirectReader) {
    ZxTest::RunInChild([&] {
        RecordingMapper mapper;
        OpenDirectHotAddDisk(mapper);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(VMHandle()->m_disks.at(0)->m_bDirectHotAddOpen);
        EXPECT_EQ(1u, OpenDescriptors(mapper.m_sDevice));
        EXPECT_TRUE(m_info->Disconnect(m_vm->strName, m_vm->strGuid));
        EXPECT_EQ(0u, OpenDescriptors(mapper.m_sDevice));
        EXPECT_EQ(0u, m_kit->Counter("openDisks"));
    });
}
}  // namespace
