// A machine of the simulated vCenter connected through the disk kit stand-in
// with its disk opened directly through the worker, as the open flow leaves
// it, and a disk access object whose host reopens are scripted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/disk/KitWorldFixture.h"

namespace ZxTest {

// Counts the reopens a transfer asks for and answers them as scripted; the
// kit handle stays as it was.
class TransferProbe : public DiskInfoProbe {
public:
    using CVMDiskInfo::_VerifySectorEmpty;
    bool OpenHostDiskHandle(CVMDiskInfoDiskHandle* disk, bool volumeMount, bool reopen, bool useNBD) override {
        if (!reopen) return CVMDiskInfo::OpenHostDiskHandle(disk, volumeMount, reopen, useNBD);
        ++m_nHostReopens;
        return m_bHostReopenResult;
    }
    bool ReopenDiskUsingNBD(CVMDiskInfoDiskHandle* disk) override {
        ++m_nNBDReopens;
        if (m_bNBDReopenResult) disk->m_bReopenedByNBD = true;
        return m_bNBDReopenResult;
    }
    int m_nHostReopens = 0;
    int m_nNBDReopens = 0;
    bool m_bHostReopenResult = true;
    bool m_bNBDReopenResult = true;
};

class DiskTransferTest : public KitWorldTest {
protected:
    DiskInfoProbe* MakeInfo() override { return new TransferProbe; }
    TransferProbe& Probe() { return static_cast<TransferProbe&>(*m_info); }

    // Connects the machine in NBD and opens its disk; the pair the agent gets.
    VmdkHandle OpenWorldDisk(bool readOnly = false) {
        EXPECT_TRUE(ConnectVM("", VCB_TRANSPORT_NBD, readOnly));
        CVMDiskInfoVMHandle* vm = VMHandle();
        if (!vm) return VmdkHandle{nullptr, nullptr};
        CVMDiskInfoDiskHandle* disk = AddDisk(vm);
        disk->m_bReadOnly = readOnly;
        disk->m_nFlags = readOnly ? ZXVDDK_FLAG_OPEN_READ_ONLY : 0;
        EXPECT_TRUE(m_info->Dispatch_VixDiskLib_Open(vm->m_hConnection, disk->m_sDiskPath, disk->m_nFlags,
                                                     &disk->m_hDisk));
        disk->m_bOpen = true;
        const char* mode = g_vixDiskLib.VixDiskLib_GetTransportMode(disk->m_hDisk);
        disk->m_sTransportMode = mode ? mode : "";
        return MakeVmdkHandle(*vm, *disk);
    }
    CVMDiskInfoDiskHandle* Disk(const VmdkHandle& handle) { return m_info->_DiskOfHandle(handle); }

    static std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed) {
        std::vector<uint8_t> data(bytes);
        for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(seed + i * 7 + i / 512);
        return data;
    }
    // Writes into the machine's disk as its guest.
    void PutGuest(uint64_t offset, const std::vector<uint8_t>& data) {
        std::string error;
        ASSERT_TRUE(m_world->WriteGuestDisk(*m_vm, 0, offset, data.data(), data.size(), error)) << error;
    }
    // What the disk's files hold now.
    std::vector<uint8_t> DiskContent(uint64_t offset, size_t bytes) {
        std::vector<uint8_t> data(bytes);
        std::string error;
        EXPECT_TRUE(m_world->ReadDiskContent(m_vm->disks[0].strFile, offset, data.data(), bytes, error)) << error;
        return data;
    }
};

}  // namespace ZxTest
