// Asynchronous reads and writes of an open disk: kit requests completing on
// the stand-in's thread, the sticky error a failed completion leaves, and
// direct reads of a hot-added device whose results are collected.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/log/EvDebug.h"
#include "proxy/AsyncPhysicalDiskReader.h"
#include "tests/disk/DiskTransferFixture.h"
#include "tests/support/SystemAio.h"

namespace {
// A safety net only: completions come in milliseconds.
const unsigned long kCompletionWaitMs = 10000;

class DiskAsyncTest : public ZxTest::DiskTransferTest {};

TEST_F(DiskAsyncTest, QueuedReadsAndWritesCompleteWithTheDiskContent) {
    ZxTest::RunInChild([&] {
        StartKit();
        const std::vector<uint8_t> guest = Pattern(16 * 4096, 9);
        PutGuest(0, guest);
        VmdkHandle handle = OpenWorldDisk();

        // Four reads in flight at once, each into its own part of the buffer.
        std::vector<uint8_t> read(guest.size());
        ZxEvent events[4];
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(m_info->ReadDiskAsync(handle, i * 32, 32, read.data() + i * 32 * 512, &events[i]));
        for (ZxEvent& event : events) ASSERT_TRUE(event.wait(kCompletionWaitMs));
        EXPECT_EQ(guest, read);

        const std::vector<uint8_t> data = Pattern(8 * 512, 200);
        ZxEvent written;
        ASSERT_TRUE(m_info->WriteDiskAsync(handle, 1000, 8, data.data(), &written));
        ASSERT_TRUE(written.wait(kCompletionWaitMs));
        EXPECT_EQ(data, DiskContent(1000 * 512, data.size()));
        // The stand-in counts a completion after its callback: wait for them all.
        ASSERT_EQ(ZXVDDK_OK, g_vixDiskLib.VixDiskLib_Wait(Disk(handle)->m_hDisk));
        EXPECT_EQ(5u, m_kit->Counter("completions"));

        EXPECT_FALSE(m_info->ReadDiskAsync(handle, 0, 1, nullptr, &written));
        EXPECT_FALSE(m_info->WriteDiskAsync(handle, 0, 1, nullptr, &written));
        EXPECT_EQ(0u, static_cast<uint32_t>(m_info->GetLastError()));
    });
}

// Request records are reused once completed: submitters on two threads,
// each keeping eight reads in flight and handing a finished one's event its
// next read at once, get each read's own bytes and each event set once.
TEST_F(DiskAsyncTest, ReadsKeptInFlightFromTwoThreadsEachGetTheirOwnBytes) {
    ZxTest::RunInChild([&] {
        StartKit();
        const size_t kRead = 4096, kReads = 64, kDepth = 8, kSweeps = 20;
        const std::vector<uint8_t> guest = Pattern(kReads * kRead, 31);
        PutGuest(0, guest);
        VmdkHandle handle = OpenWorldDisk();
        auto sweeps = [&](size_t first) {
            std::vector<uint8_t> buffers(kDepth * kRead);
            ZxEvent events[kDepth];
            size_t inFlight[kDepth];
            for (size_t sweep = 0; sweep < kSweeps; ++sweep)
                for (size_t n = 0; n < kReads + kDepth; ++n) {
                    const size_t slot = n % kDepth;
                    uint8_t* buffer = buffers.data() + slot * kRead;
                    if (n >= kDepth) {
                        if (!events[slot].wait(kCompletionWaitMs)) return false;
                        const size_t read = inFlight[slot];
                        if (memcmp(buffer, guest.data() + read * kRead, kRead) != 0) return false;
                    }
                    if (n >= kReads) continue;
                    inFlight[slot] = (first + n * 7) % kReads;
                    if (!m_info->ReadDiskAsync(handle, inFlight[slot] * kRead / 512, kRead / 512, buffer,
                                               &events[slot]))
                        return false;
                }
            // Every event was taken once per read: none is left set.
            for (ZxEvent& event : events)
                if (event.wait(0)) return false;
            return true;
        };
        bool other = false;
        std::thread second([&] { other = sweeps(5); });
        EXPECT_TRUE(sweeps(0));
        second.join();
        EXPECT_TRUE(other);
        ASSERT_EQ(ZXVDDK_OK, g_vixDiskLib.VixDiskLib_Wait(Disk(handle)->m_hDisk));
        EXPECT_EQ(2 * kSweeps * kReads, m_kit->Counter("completions"));
    });
}

// More events than a disk keeps request records for, all in flight at once,
// twice over: each read lands in its own buffer and sets its own event once.
TEST_F(DiskAsyncTest, ReadsIntoMoreEventsThanTheDiskKeepsRecordsForEachCompleteOnce) {
    ZxTest::RunInChild([&] {
        StartKit();
        const size_t kRead = 1024, kEvents = 3 * CVMDiskInfoKeptRecords::kSlots / 2;
        const std::vector<uint8_t> guest = Pattern(kEvents * kRead, 57);
        PutGuest(0, guest);
        VmdkHandle handle = OpenWorldDisk();
        std::vector<ZxEvent> events(kEvents);
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            std::vector<uint8_t> read(guest.size());
            // Each round reads the disk's pieces into other events.
            for (size_t i = 0; i < kEvents; ++i)
                ASSERT_TRUE(m_info->ReadDiskAsync(handle, ((i + round) % kEvents) * kRead / 512, kRead / 512,
                                                  read.data() + i * kRead, &events[i]));
            for (ZxEvent& event : events) ASSERT_TRUE(event.wait(kCompletionWaitMs));
            for (ZxEvent& event : events) EXPECT_FALSE(event.wait(0));
            for (size_t i = 0; i < kEvents; ++i)
                EXPECT_EQ(0, memcmp(read.data() + i * kRead, guest.data() + ((i + round) % kEvents) * kRead, kRead));
        }
        ASSERT_EQ(ZXVDDK_OK, g_vixDiskLib.VixDiskLib_Wait(Disk(handle)->m_hDisk));
        EXPECT_EQ(2 * kEvents, m_kit->Counter("completions"));
    });
}

TEST_F(DiskAsyncTest, AFailedCompletionFailsEveryLaterAsynchronousCallOnThatDisk) {
    ZxTest::RunInChild([&] {
        StartKit();
        VmdkHandle handle = OpenWorldDisk();
        std::vector<uint8_t> buffer(4 * 512);
        m_kit->ScriptFailure("VixDiskLib_ReadAsync@completion", "", 0x50000000000eull, 0, 1);
        ZxEvent event;
        ASSERT_TRUE(m_info->ReadDiskAsync(handle, 0, 4, buffer.data(), &event));
        ASSERT_TRUE(event.wait(kCompletionWaitMs));

        EvLogCapture log;
        const uint64_t submitted = m_kit->Counter("VixDiskLib_ReadAsync") + m_kit->Counter("VixDiskLib_WriteAsync");
        EXPECT_FALSE(m_info->ReadDiskAsync(handle, 0, 4, buffer.data(), &event));
        EXPECT_FALSE(m_info->WriteDiskAsync(handle, 0, 4, buffer.data(), &event));
        EXPECT_FALSE(m_info->ReadDiskAsync(handle, 8, 4, buffer.data(), &event));
        EXPECT_TRUE(log.Contains("VixDiskLib_AsyncCompletion failed Err=e"));
        EXPECT_EQ(submitted, m_kit->Counter("VixDiskLib_ReadAsync") + m_kit->Counter("VixDiskLib_WriteAsync"));
        // The last error stays; synchronous calls still work.
        EXPECT_EQ(0u, static_cast<uint32_t>(m_info->GetLastError()));
        EXPECT_TRUE(m_info->ReadDisk(handle, 0, 4, buffer.data()));
        EXPECT_TRUE(m_info->WriteDisk(handle, 0, 4, buffer.data()));
    });
}

TEST_F(DiskAsyncTest, AFailedLastRequestFailsTheCloseWithItsCode) {
    struct Case {
        const char* completion;
        bool write;
        uint32_t code;
    } cases[] = {{"VixDiskLib_ReadAsync@completion", false, 3001}, {"VixDiskLib_WriteAsync@completion", true, 3002}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.completion);
        ZxTest::RunInChild([&] {
            StartKit();
            VmdkHandle handle = OpenWorldDisk();
            std::vector<uint8_t> buffer(4 * 512);
            ZxEvent event;
            // The event served the other direction first: what its request
            // left with the disk must not answer for this one.
            ASSERT_TRUE(c.write ? m_info->ReadDiskAsync(handle, 0, 4, buffer.data(), &event)
                                : m_info->WriteDiskAsync(handle, 0, 4, buffer.data(), &event));
            ASSERT_TRUE(event.wait(kCompletionWaitMs));
            m_kit->ScriptFailure(c.completion, "", 0x50000000000eull, 0, 1);
            ASSERT_TRUE(c.write ? m_info->WriteDiskAsync(handle, 0, 4, buffer.data(), &event)
                                : m_info->ReadDiskAsync(handle, 0, 4, buffer.data(), &event));
            ASSERT_TRUE(event.wait(kCompletionWaitMs));
            // Nothing asked after it: the close is the last chance to tell.
            EXPECT_FALSE(m_info->CloseDisks(m_vm->strName, m_vm->strGuid));
            EXPECT_EQ(c.code, static_cast<uint32_t>(m_info->GetLastError()));
            EXPECT_EQ(0u, m_kit->Counter("openDisks"));
        });
    }
}

TEST_F(DiskAsyncTest, ASubmissionTheKitRefusesIsRetriedOnceAfterARecoveryAndLeavesItsCode) {
    ZxTest::RunInChild([&] {
        StartKit();
        VmdkHandle handle = OpenWorldDisk();
        std::vector<uint8_t> buffer(512);
        ZxEvent event;
        m_kit->ScriptFailure("VixDiskLib_ReadAsync", "", 5, 0, 1);
        ASSERT_TRUE(m_info->ReadDiskAsync(handle, 0, 1, buffer.data(), &event));
        ASSERT_TRUE(event.wait(kCompletionWaitMs));
        EXPECT_EQ(1, Probe().m_nHostReopens);

        m_kit->ScriptFailure("VixDiskLib_WriteAsync", "", 8, 0, 1);
        EXPECT_FALSE(m_info->WriteDiskAsync(handle, 0, 1, buffer.data(), &event));
        EXPECT_EQ(3u, static_cast<uint32_t>(m_info->GetLastError()));
        m_kit->ScriptFailure("VixDiskLib_ReadAsync", "", 5, 0, 2);
        EXPECT_FALSE(m_info->ReadDiskAsync(handle, 0, 1, buffer.data(), &event));
        EXPECT_EQ(3001u, static_cast<uint32_t>(m_info->GetLastError()));
        m_kit->ClearFailures();
    });
}

TEST_F(DiskAsyncTest, DirectReadsOfAHotAddedDeviceAreCollectedAndAShortOneFailsTheDisk) {
    ZX_SKIP_SYSTEM_AIO_UNDER_TSAN();
    ZxTest::RunInChild([&] {
        StartKit();
        VmdkHandle handle = OpenWorldDisk();
        CVMDiskInfoDiskHandle* disk = Disk(handle);
        // The attached device: a file of 8 sectors.
        const std::vector<uint8_t> device = Pattern(8 * 512, 77);
        m_dir.Write("device.raw", std::string(device.begin(), device.end()));
        std::unique_ptr<CAsyncPhysicalDiskReader> reader(new CAsyncPhysicalDiskReader);
        ASSERT_FALSE(reader->OpenDisk(m_dir.File("device.raw").c_str(), false).IsError());
        disk->m_pDirectHotAddReader = reader.get();
        disk->m_bDirectHotAddOpen = true;

        std::vector<uint8_t> read(4 * 512);
        ZxEvent first, second;
        ASSERT_TRUE(m_info->ReadDiskAsync(handle, 0, 2, read.data(), &first));
        ASSERT_TRUE(m_info->ReadDiskAsync(handle, 2, 2, read.data() + 1024, &second));
        ASSERT_TRUE(first.wait(kCompletionWaitMs));
        ASSERT_TRUE(second.wait(kCompletionWaitMs));
        EXPECT_EQ(std::vector<uint8_t>(device.begin(), device.begin() + 2048), read);
        EXPECT_EQ(0u, m_kit->Counter("VixDiskLib_ReadAsync"));

        // Longer than one request can be: refused, not wrapped.
        EXPECT_FALSE(m_info->ReadDiskAsync(handle, 0, 8388608, read.data(), &first));

        // Past the end of the device: a short read, and the disk fails from then on.
        ASSERT_TRUE(m_info->ReadDiskAsync(handle, 6, 4, read.data(), &first));
        ASSERT_TRUE(first.wait(kCompletionWaitMs));
        EvLogCapture log;
        EXPECT_FALSE(m_info->ReadDiskAsync(handle, 0, 1, read.data(), &first));
        EXPECT_TRUE(log.Contains("gave 1024 of 2048 bytes"));
        EXPECT_TRUE(disk->m_directReads.empty());

        disk->m_bDirectHotAddOpen = false;
        disk->m_pDirectHotAddReader = nullptr;
        reader->CloseDisk();
    });
}
}  // namespace
