// Synchronous reads and writes of an open disk through the disk kit
// stand-in: content byte for byte, the one retry after a recovery, the error
// codes a failure leaves, the NBD road for the unaligned tail of a SAN disk,
// and the handle look-ups.
#include <gtest/gtest.h>

#include "platform/log/EvDebug.h"
#include "tests/disk/DiskTransferFixture.h"

using ZxTest::DiskInfoProbe;

namespace {
class DiskReadWriteTest : public ZxTest::DiskTransferTest {};

TEST_F(DiskReadWriteTest, ReadsGiveTheDiskContentAndWritesReachTheDiskFiles) {
    ZxTest::RunInChild([&] {
        StartKit();
        const std::vector<uint8_t> guest = Pattern(64 * 1024, 3);
        PutGuest(512 * 100, guest);
        VmdkHandle handle = OpenWorldDisk();

        std::vector<uint8_t> read(guest.size());
        ASSERT_TRUE(m_info->ReadDisk(handle, 100, guest.size() / 512, read.data()));
        EXPECT_EQ(guest, read);

        const std::vector<uint8_t> written = Pattern(3 * 512, 91);
        ASSERT_TRUE(m_info->WriteDisk(handle, 2045, 3, written.data()));
        EXPECT_EQ(written, DiskContent(2045 * 512, written.size()));
        EXPECT_EQ(0u, static_cast<uint32_t>(m_info->GetLastError()));

        // A null buffer fails before the kit and leaves the last error.
        const uint64_t reads = m_kit->Counter("VixDiskLib_Read"), writes = m_kit->Counter("VixDiskLib_Write");
        EXPECT_FALSE(m_info->ReadDisk(handle, 0, 1, nullptr));
        EXPECT_FALSE(m_info->WriteDisk(handle, 0, 1, nullptr));
        EXPECT_EQ(reads, m_kit->Counter("VixDiskLib_Read"));
        EXPECT_EQ(writes, m_kit->Counter("VixDiskLib_Write"));
        EXPECT_EQ(0u, static_cast<uint32_t>(m_info->GetLastError()));

        // A failure on a pair the object does not know, or without a disk: error 3000.
        uint8_t sector[512];
        CVMDiskInfoVMHandle other(nullptr, "x", "y", "", "", "", "", "");
        m_kit->ScriptFailure("VixDiskLib_Read", "", 5, 0, -1);
        EXPECT_FALSE(m_info->ReadDisk(VmdkHandle{&other, handle.pDiskHandle}, 0, 1, sector));
        EXPECT_EQ(3000u, static_cast<uint32_t>(m_info->GetLastError()));
        m_kit->ClearFailures();
        EXPECT_FALSE(m_info->WriteDisk(VmdkHandle{handle.pVMHandle, nullptr}, 0, 1, sector));
        EXPECT_EQ(3000u, static_cast<uint32_t>(m_info->GetLastError()));
    });
}

TEST_F(DiskReadWriteTest, AFailedKitCallIsTriedOnceMoreOnlyAfterARecoveryAndLeavesItsCode) {
    struct Case {
        const char* name;
        bool write;
        const char* mode;        // the disk's transport mode
        uint64_t error;          // scripted kit error
        int failures;            // failing calls before the kit works again
        uint64_t start;          // sector
        uint64_t capacity;       // cached capacity in sectors; 0: the disk's own
        bool ok;
        uint32_t lastError;      // after a failure
        int calls;               // kit calls made
        int hostReopens, nbdReopens;
    } cases[] = {
        {"nbd read recovers by reopen", false, "nbd", 5, 1, 0, 0, true, 0, 2, 1, 0},
        {"nbd read fails twice", false, "nbdssl", 5, 2, 0, 0, false, 3001, 2, 1, 0},
        {"disk full is not retried", false, "nbd", 8, 1, 0, 0, false, 3, 1, 0, 0},
        {"code compared by its low bits", false, "nbd", 0x123400000008ull, 1, 0, 0, false, 3, 1, 0, 0},
        {"out of memory", true, "nbd", 2, 2, 0, 0, false, 205, 2, 1, 0},
        {"hot-add retries without reopen", false, "hotadd", 5, 1, 0, 0, true, 0, 2, 0, 0},
        {"san read is not retried", false, "san", 5, 1, 0, 0, false, 3001, 1, 0, 0},
        {"san write near the end goes by nbd", true, "san", 16000, 1, 1948, 0, true, 0, 2, 0, 1},
        {"san write far from the end, 16000", true, "san", 16000, 1, 0, 22048, false, 3003, 1, 0, 0},
        {"san write far from the end, other", true, "san", 5, 1, 0, 22048, false, 3004, 1, 0, 0},
        {"san write beyond the end", true, "san", 5, 1, 3000, 0, false, 3004, 1, 0, 0},
    };
    ZxTest::RunInChild([&] {
        StartKit();
        VmdkHandle handle = OpenWorldDisk();
        CVMDiskInfoDiskHandle* disk = Disk(handle);
        std::vector<uint8_t> buffer = Pattern(4 * 512, 17);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const char* call = c.write ? "VixDiskLib_Write" : "VixDiskLib_Read";
            disk->m_sTransportMode = c.mode;
            disk->m_nCapacitySectors = c.capacity;
            disk->m_nCapacityBytes = c.capacity * 512;
            disk->m_bReopenedByNBD = false;
            Probe().m_nHostReopens = Probe().m_nNBDReopens = 0;
            m_kit->ClearFailures();
            m_kit->ScriptFailure(call, "", c.error, 0, c.failures);
            const uint64_t before = m_kit->Counter(call);
            const bool ok = c.write ? m_info->WriteDisk(handle, c.start, 4, buffer.data())
                                    : m_info->ReadDisk(handle, c.start, 4, buffer.data());
            EXPECT_EQ(c.ok, ok);
            if (!c.ok) {
                EXPECT_EQ(c.lastError, static_cast<uint32_t>(m_info->GetLastError()));
            }
            EXPECT_EQ(static_cast<uint64_t>(c.calls), m_kit->Counter(call) - before);
            EXPECT_EQ(c.hostReopens, Probe().m_nHostReopens);
            EXPECT_EQ(c.nbdReopens, Probe().m_nNBDReopens);
        }
        m_kit->ClearFailures();
    });
}

TEST_F(DiskReadWriteTest, WithoutAKitHandleTheKitIsNotCalled) {
    ZxTest::RunInChild([&] {
        StartKit();
        VmdkHandle handle = OpenWorldDisk();
        // Throttling closed the handle and it cannot be opened again.
        Disk(handle)->m_bOpen = false;
        m_kit->ScriptFailure("VixDiskLib_Open", "", ZXVDDK_E_FAIL, 0, -1);
        uint8_t sector[512] = {};
        EvLogCapture log;
        EXPECT_FALSE(m_info->ReadDisk(handle, 0, 1, sector));
        EXPECT_EQ(3001u, static_cast<uint32_t>(m_info->GetLastError()));
        EXPECT_FALSE(m_info->WriteDisk(handle, 0, 1, sector));
        EXPECT_EQ(3002u, static_cast<uint32_t>(m_info->GetLastError()));
        EXPECT_EQ(0u, m_kit->Counter("VixDiskLib_Read"));
        EXPECT_EQ(0u, m_kit->Counter("VixDiskLib_Write"));
        EXPECT_TRUE(log.Contains("VixDiskLib_Read is not called"));
    });
}

TEST_F(DiskReadWriteTest, TheUnalignedTailOfASanDiskIsWrittenByNbdAndTheRestBySanAgain) {
    ZxTest::RunInChild([&] {
        StartKit();
        VmdkHandle handle = OpenWorldDisk();
        CVMDiskInfoDiskHandle* disk = Disk(handle);
        disk->m_sTransportMode = "san";
        disk->m_bUnalignedTail = true;
        disk->m_nFirstUnalignedSector = 2047;
        const std::vector<uint8_t> data = Pattern(2 * 512, 5);
        EvLogCapture log;

        // Ends in the tail: reopened by NBD once, kept for the next tail write.
        ASSERT_TRUE(m_info->WriteDisk(handle, 2046, 2, data.data()));
        EXPECT_TRUE(log.Contains("Using NBD to write unaligned sector [2046]"));
        EXPECT_EQ(1, Probe().m_nNBDReopens);
        ASSERT_TRUE(m_info->WriteDisk(handle, 2047, 1, data.data() + 512));
        EXPECT_EQ(1, Probe().m_nNBDReopens);
        EXPECT_EQ(0, Probe().m_nHostReopens);
        EXPECT_EQ(data, DiskContent(2046 * 512, data.size()));

        // Wholly before the tail: back on the main connection.
        ASSERT_TRUE(m_info->WriteDisk(handle, 0, 2, data.data()));
        EXPECT_TRUE(log.Contains("Using SAN to write aligned sector [0]"));
        EXPECT_EQ(1, Probe().m_nHostReopens);
        EXPECT_FALSE(disk->m_bReopenedByNBD);

        // A reopen that fails fails the write before the kit.
        Probe().m_bNBDReopenResult = false;
        const uint64_t writes = m_kit->Counter("VixDiskLib_Write");
        EXPECT_FALSE(m_info->WriteDisk(handle, 2047, 1, data.data()));
        EXPECT_EQ(writes, m_kit->Counter("VixDiskLib_Write"));
    });
}

TEST_F(DiskReadWriteTest, HandlesAreFoundByGuidFirstAndByNameOnlyWithoutAGuid) {
    ZxTest::RunInChild([&] {
        StartKit();
        VmdkHandle handle = OpenWorldDisk();
        CVMDiskInfoVMHandle* vm = VMHandle();
        // A second machine of the same name.
        auto* twin = new CVMDiskInfoVMHandle(nullptr, m_vm->strName, "guid-twin", "", "", "", "", "");
        m_info->_AddVMHandle(twin);
        EXPECT_EQ(vm, m_info->_FindVMHandle("another name", m_vm->strGuid));
        EXPECT_EQ(twin, m_info->_FindVMHandle(m_vm->strName, "guid-twin"));
        EXPECT_EQ(vm, m_info->_FindVMHandle(m_vm->strName, ""));
        EXPECT_EQ(nullptr, m_info->_FindVMHandle(m_vm->strName, "guid-unknown"));

        EXPECT_EQ(Disk(handle), m_info->_FindVMDiskHandle(vm, "disk1"));
        EXPECT_EQ(Disk(handle), m_info->_FindVMDiskHandle(vm, m_vm->disks[0].strFile));
        EXPECT_EQ(nullptr, m_info->_FindVMDiskHandle(vm, "disk"));
        EXPECT_EQ(nullptr, m_info->_FindVMDiskHandle(twin, "disk1"));

        EXPECT_TRUE(m_info->_VerifyDiskHandleValid(handle));
        EXPECT_FALSE(m_info->_VerifyDiskHandleValid(MakeVmdkHandle(*twin, *Disk(handle))));
        EXPECT_FALSE(m_info->_VerifyDiskHandleValid(VmdkHandle{handle.pVMHandle, nullptr}));
        EXPECT_TRUE(m_info->_VerifyDiskHandle(handle));
        m_kit->ScriptFailure("VixDiskLib_Read", "", 5, 0, -1);
        EXPECT_FALSE(m_info->_VerifyDiskHandle(handle));
        m_kit->ClearFailures();
    });
}

TEST_F(DiskReadWriteTest, ASectorIsEmptyOnlyWhenReadAndAllZero) {
    ZxTest::RunInChild([&] {
        StartKit();
        std::vector<uint8_t> sector(512, 0);
        sector[511] = 1;
        PutGuest(512 * 7, sector);
        VmdkHandle handle = OpenWorldDisk();
        EXPECT_TRUE(Probe()._VerifySectorEmpty(handle, 6));
        EXPECT_FALSE(Probe()._VerifySectorEmpty(handle, 7));
        m_kit->ScriptFailure("VixDiskLib_Read", "", 5, 0, -1);
        EXPECT_FALSE(Probe()._VerifySectorEmpty(handle, 6));
        m_kit->ClearFailures();
    });
}

TEST_F(DiskReadWriteTest, ForceWriteZerosReachesEveryDiskOfTheMachine) {
    ZxTest::RunInChild([&] {
        StartKit();
        VmdkHandle handle = OpenWorldDisk();
        CVMDiskInfoDiskHandle* disk = Disk(handle);
        disk->m_nProvisioning = DiskProvisioningThin;
        bool writeZeros = true;
        ASSERT_TRUE(m_info->GetDiskOptions(handle, writeZeros));
        EXPECT_FALSE(writeZeros);
        EvLogCapture log;
        ASSERT_TRUE(m_info->SetForceWriteZeros(m_vm->strName, m_vm->strGuid, true));
        EXPECT_TRUE(log.Contains("enable write extents with zeros restore optimization: [No]"));
        ASSERT_TRUE(m_info->GetDiskOptions(handle, writeZeros));
        EXPECT_TRUE(writeZeros);
        ASSERT_TRUE(m_info->SetForceWriteZeros("", m_vm->strGuid, false));
        EXPECT_TRUE(log.Contains("optimization: [Yes]"));
        EXPECT_FALSE(disk->m_bForceWriteZeros);

        EXPECT_FALSE(m_info->SetForceWriteZeros("", "", true));
        EXPECT_TRUE(log.Contains("Invalid parameters: VM Name and GUID are empty"));
        EXPECT_FALSE(m_info->SetForceWriteZeros("vm1", "guid-unknown", true));
        EXPECT_TRUE(log.Contains("Unable to find open VM Handle for [vm1] [guid-unknown]"));
    });
}
}  // namespace
