// The hot-add mutex between processes of the proxy, on the fake clock: the
// wait in slices of the worker interval, giving up after the worker's
// time-out (error 75), a worker that failed meanwhile, and a hot-add disk
// open that cannot have the mutex.
#include <gtest/gtest.h>

#include "platform/base/ZxEnv.h"
#include "tests/disk/HotAddMutexHolder.h"
#include "tests/disk/KitWorldFixture.h"

using ZxTest::DiskInfoProbe;

namespace {
class HotAddMutexTest : public ZxTest::KitWorldTest {};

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
}  // namespace
