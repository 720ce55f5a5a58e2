// The disk kit's worker thread: its wait limits, a stuck kit call given up on
// the fake clock, and the opens and closes made through it. Every scenario
// runs in a process of its own: the worker and a given-up state last for the
// process.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/base/Portability.h"
#include "platform/base/ZxEnv.h"
#include "platform/vddk/VddkControl.h"
#include "tests/disk/HotAddMutexHolder.h"
#include "tests/disk/KitWorldFixture.h"

using ZxTest::DiskInfoProbe;
using ZxTest::WaitUntil;

namespace {
class KitWorkerTest : public ZxTest::KitWorldTest {};

size_t CountLines(const EvLogCapture& log, const std::string& fragment) {
    size_t n = 0;
    for (const EvLogLine& line : log.Lines())
        if (line.text.find(fragment) != std::string::npos) ++n;
    return n;
}

TEST_F(KitWorkerTest, WaitLimitsAreReadWhenTheWorkerStarts) {
    ZxTest::RunInChild([&] {
        struct Case {
            const char* settings;
            int64_t timeout;
            int64_t interval;
        } cases[] = {
            {"", 3600, 300},
            {"VixDiskLibThreadTimeoutSeconds=59\n", 3600, 300},
            {"VixDiskLibThreadTimeoutSeconds=60\n", 60, 60},
            {"VixDiskLibThreadTimeoutSeconds=300\nVixDiskLibThreadIntervalSeconds=600\n", 300, 300},
            {"VixDiskLibThreadTimeoutSeconds=7200\nVixDiskLibThreadIntervalSeconds=30\n", 7200, 30},
        };
        DiskInfoProbe info;
        for (const Case& c : cases) {
            WriteSettings(c.settings);
            ASSERT_TRUE(info._StartVixDiskLibThread()) << c.settings;
            EXPECT_EQ(c.timeout, DiskInfoProbe::WorkerTimeout()) << c.settings;
            EXPECT_EQ(c.interval, DiskInfoProbe::WorkerInterval()) << c.settings;
            // Stopped, the worker starts again with the settings of then.
            info._StopVixDiskLibThread();
            EXPECT_FALSE(DiskInfoProbe::WorkerRunning()) << c.settings;
        }
    });
}

TEST_F(KitWorkerTest, StuckKitCallIsGivenUpOnTheFakeClockAndLaterRequestsFailAtOnce) {
    ZxTest::RunInChild([&] {
        StartKit("VixDiskLibThreadTimeoutSeconds=60\nVixDiskLibThreadIntervalSeconds=20\n");
        ZxEnv::FakeTime clock;
        EvLogCapture log;
        m_kit->BlockCall("VixDiskLib_PrepareForAccess");
        std::atomic<bool> prepared{true};
        std::thread requester([&] {
            prepared = m_info->PrepareForAccess(m_vm->strName, m_vm->strGuid, m_vm->strConfigFile, m_vm->strMoref);
        });
        ASSERT_TRUE(m_kit->WaitBlocked("VixDiskLib_PrepareForAccess"));
        // One waiting line per interval; past the timeout the worker is given up.
        for (size_t slice = 1; slice <= 4; ++slice) {
            clock.Advance(20000);
            ASSERT_TRUE(WaitUntil([&] { return CountLines(log, "Waited ") >= slice; })) << slice;
        }
        requester.join();
        EXPECT_FALSE(prepared);
        EXPECT_EQ(75, m_info->GetLastError());
        for (const char* line :
             {"Waited 20 seconds for VixDiskLibThread operation, Possible VDDK Deadlock encountered",
              "Waited 40 seconds", "Waited 60 seconds", "Waited 80 seconds",
              "Timeout waiting for VixDiskLibThread operation, VDDK Deadlock encountered",
              "VixDiskLib_PrepareForAccess failed Err=1 "})
            EXPECT_TRUE(log.Contains(line)) << line;
        EXPECT_EQ(4u, CountLines(log, "Waited "));
        EXPECT_TRUE(DiskInfoProbe::WorkerGivenUp());

        // Any object's next request fails at once, without a kit call.
        DiskInfoProbe other;
        Details(other);
        EXPECT_FALSE(other.EndAccess(m_vm->strName, m_vm->strGuid, m_vm->strConfigFile, m_vm->strMoref));
        EXPECT_EQ(75, other.GetLastError());
        EXPECT_EQ(0u, m_kit->Counter("VixDiskLib_EndAccess"));

        // Shutdown does not wait for the worker that was given up.
        std::atomic<bool> shutDown{false};
        std::thread stopper([&] {
            m_info->Shutdown();
            shutDown = true;
        });
        if (!WaitUntil([&] { return shutDown.load(); })) {
            ADD_FAILURE() << "Shutdown waits for the worker that was given up";
            fflush(stdout);
            _exit(1);
        }
        stopper.join();

        // The stuck call returns into the worker's own request, and the
        // worker ends instead of taking further requests.
        m_kit->ReleaseCall("VixDiskLib_PrepareForAccess");
        EXPECT_TRUE(WaitUntil([&] { return log.Contains("VixDiskLib thread exiting"); }));
        EXPECT_TRUE(DiskInfoProbe::WorkerGivenUp());
    });
}

TEST_F(KitWorkerTest, KitCallsRunOnTheWorkerForTheRequestingThread) {
    ZxTest::RunInChild([&] {
        EvLogCapture log;
        StartKit();
        char caller[32];
        snprintf(caller, sizeof(caller), "for thread %x", static_cast<unsigned>(GetCurrentThreadId()));
        EXPECT_TRUE(log.Contains(std::string("Calling VixDiskLib_Init ") + caller));
        EXPECT_TRUE(log.Contains(std::string("Completed VixDiskLib_Init ") + caller));
        EXPECT_TRUE(log.Contains("VixDiskLib thread running"));
        for (const EvLogLine& line : log.Lines()) {
            if (line.text.find("Calling VixDiskLib_Init") != std::string::npos) {
                EXPECT_NE(std::string::npos, line.signature.find("_VixDiskLibThread")) << line.signature;
            }
        }
        EXPECT_EQ(1u, CVMDiskInfo::GetThreadOperationCount());
        m_info->Shutdown();
        EXPECT_FALSE(DiskInfoProbe::WorkerRunning());
        EXPECT_TRUE(log.Contains("VixDiskLib thread exiting"));
    });
}

TEST_F(KitWorkerTest, DiskCallsGoThroughTheWorkerAndOnlyHotAddOpensTakeTheMutex) {
    ZxTest::RunInChild([&] {
        StartKit("", "4211aaaa-bbbb-cccc-dddd-eeeeffff0000");
        ASSERT_TRUE(DiskInfoProbe::HotAddMutexExists());
        ASSERT_TRUE(ConnectVM());
        CVMDiskInfoVMHandle* vm = VMHandle();
        ASSERT_NE(nullptr, vm);
        EvLogCapture log;

        // A list without "hotadd": no mutex, no disk mapper.
        vm->m_sTransportModes = "nbd";
        CVMDiskInfoDiskHandle* disk = AddDisk(vm);
        ASSERT_TRUE(m_info->Perform_VixDiskLib_Open(disk, false));
        EXPECT_NE(nullptr, disk->m_hDisk);
        EXPECT_EQ(1u, m_kit->Counter("opens"));
        EXPECT_EQ(m_vm->disks[0].strFile, m_kit->LastCall("VixDiskLib_Open")["path"]);
        EXPECT_FALSE(log.Contains("Acquiring mutex for disk"));
        // The allocated-block query gives the kit's list, or its error.
        VixDiskLibBlockList* blocks = nullptr;
        VixError error = 1;
        EXPECT_TRUE(m_info->Dispatch_VixDiskLib_QueryAllocatedBlocks(disk->m_hDisk, 0, 2048, 2048, &blocks, &error));
        EXPECT_EQ(0u, error);
        ASSERT_NE(nullptr, blocks);
        g_vixDiskLib.VixDiskLib_FreeBlockList(blocks);
        EXPECT_FALSE(m_info->Dispatch_VixDiskLib_QueryAllocatedBlocks(disk->m_hDisk, 0, 2048, 100, &blocks, &error));
        EXPECT_EQ(VixError(ZXVDDK_E_INVALID_ARG), error);
        EXPECT_TRUE(log.Contains("VixDiskLib_QueryAllocatedBlocks failed Err=3 "));

        ASSERT_TRUE(m_info->Perform_VixDiskLib_Close(disk));
        EXPECT_EQ(1u, m_kit->Counter("closes"));
        disk->m_hDisk = nullptr;

        // With "hotadd" the open waits for the mutex; when another process
        // keeps it past the worker's time-out, nothing is opened.
        vm->m_sTransportModes = "hotadd:nbd";
        {
            ZxTest::HotAddMutexHolder other;
            ZxEnv::FakeTime clock;
            DiskInfoProbe::SetWorkerWait(120, 60);
            EXPECT_FALSE(m_info->Perform_VixDiskLib_Open(disk, false));
            DiskInfoProbe::SetWorkerGivenUp(false);
        }
        EXPECT_TRUE(log.Contains("Acquiring mutex for disk (available transport: [hotadd:nbd])"));
        EXPECT_EQ(1u, m_kit->Counter("VixDiskLib_Open"));
        // On the NBD connection no mutex is taken.
        EXPECT_TRUE(m_info->Perform_VixDiskLib_Open(disk, true));
        EXPECT_EQ(2u, m_kit->Counter("opens"));

        // A failed kit open is logged with the kit's error.
        m_kit->ScriptFailure("VixDiskLib_Open", "", ZXVDDKSIM_E_FILE_NOT_FOUND);
        CVMDiskInfoDiskHandle* second = AddDisk(vm);
        vm->m_sTransportModes = "nbd";
        EXPECT_FALSE(m_info->Perform_VixDiskLib_Open(second, false));
        EXPECT_TRUE(log.Contains("VixDiskLib_Open failed Err=4 "));
        EXPECT_EQ(nullptr, second->m_hDisk);
        EXPECT_TRUE(m_info->Disconnect(m_vm->strName, m_vm->strGuid));
        EXPECT_EQ(0u, m_kit->Counter("openDisks"));
    });
}
}  // namespace
