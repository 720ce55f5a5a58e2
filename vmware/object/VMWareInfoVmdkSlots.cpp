// The virtual-disk slots through which the agent reads mounted disks and
// writes restored ones: thin adapters over the disk access layer, which owns
// the handles. A failed transfer leaves the disk layer's error as the
// object's own.
#include <string>
#include <vector>

#include "common/VMInfoErrorCodes.h"
#include "disk/VMDiskInfo.h"
#include "vmware/VMWareInfo.h"

namespace {
const char kDdbPrefix[] = "ddb.";
}  // namespace

// The disk layer's code and its details; the details too, so the user text
// of the code never carries those of an older failure.
static void CopyDiskLayerError(CVMWareInfo& self, const CVMDiskInfo& disk) {
    self.SetLastVMError(disk.GetLastError(), disk.GetLastErrorDetails());
}

// One disk layer call of a slot: 1 on success (the disk layer's error as it
// was); on failure the code the call left (with its details), or fallback
// when it left none, so that no slot answers 0 without a code.
template <typename Call>
static int DiskLayerSlot(CVMWareInfo& self, CVMDiskInfo& disk, int fallback, Call call) {
    const VMInfoStructs::EVMInfoError before = disk.GetLastError();
    const std::string details = disk.GetLastErrorDetails();
    disk.ClearLastError();
    if (call()) {
        disk.SetLastError(before, details);
        return 1;
    }
    if (disk.GetLastError() != 0)
        CopyDiskLayerError(self, disk);
    else
        self.SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(fallback));
    return 0;
}

int CVMWareInfo::OpenVmdk(const std::string& vmName, const std::string& vmGuid, const std::string& diskName,
                          VmdkHandle& handle) {
    SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(0));
    if (m_pDiskInfo->GetDiskHandle(vmName, vmGuid, diskName, handle)) return 1;
    SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(ErrorCodes::kOpenDisks));
    m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to get handle of the opened disk");
    return 0;
}

// The disk was made by the restore initialisation; the size is not needed.
int CVMWareInfo::CreateVmdk(const std::string& vmName, const std::string& vmGuid, const std::string& diskName,
                            VmdkHandle& handle, long long /*size*/) {
    SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(0));
    if (m_pDiskInfo->GetDiskHandle(vmName, vmGuid, diskName, handle)) return 1;
    SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(ErrorCodes::kOpenDisks));
    m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to get handle to opened disk");
    return 0;
}

int CVMWareInfo::CloseVmdk(const VmdkHandle& handle) {
    m_pDiskInfo->ReleaseDiskHandle(handle);
    return 1;
}

int CVMWareInfo::GetVmdkHandle(const std::string& vmName, const std::string& vmGuid, const std::string& diskName,
                               VmdkHandle& handle) {
    if (m_pDiskInfo->GetDiskHandle(vmName, vmGuid, diskName, handle)) return 1;
    SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(ErrorCodes::kOpenDisks));
    return 0;
}

int CVMWareInfo::GetVmdkFileName(const VmdkHandle& handle, std::string& fileName) {
    return DiskLayerSlot(*this, *m_pDiskInfo, ErrorCodes::kInvalidPair,
                         [&] { return m_pDiskInfo->GetDiskFileName(handle, fileName); });
}

// In sectors of 512 bytes.
int CVMWareInfo::GetVmdkCapacity(const VmdkHandle& handle, UINT64& capacity) {
    unsigned long long bytes = 0, sectors = 0;
    if (!DiskLayerSlot(*this, *m_pDiskInfo, ErrorCodes::kReadFailed,
                       [&] { return m_pDiskInfo->GetDiskCapacity(handle, bytes, sectors); }))
        return 0;
    capacity = sectors;
    return 1;
}

// Keys without their "ddb." part.
int CVMWareInfo::GetVmdkMetadata(const VmdkHandle& handle, std::vector<VMInfoStructs::SDiskMetadataInfo>& metadata) {
    if (!DiskLayerSlot(*this, *m_pDiskInfo, ErrorCodes::kReadFailed,
                       [&] { return m_pDiskInfo->GetDiskMetadata(handle, metadata); }))
        return 0;
    for (auto& entry : metadata) {
        const size_t at = entry.strKey.find(kDdbPrefix);
        if (at != std::string::npos) entry.strKey = entry.strKey.substr(at + sizeof(kDdbPrefix) - 1);
    }
    return 1;
}

int CVMWareInfo::SetVmdkMetadata(const VmdkHandle& handle, std::vector<VMInfoStructs::SDiskMetadataInfo>& metadata) {
    return DiskLayerSlot(*this, *m_pDiskInfo, ErrorCodes::kInvalidPair,
                         [&] { return m_pDiskInfo->SetDiskMetadata(handle, metadata); });
}

// The start is handed on as it comes: the answer's offsets are in bytes and
// the agent continues from them.
int CVMWareInfo::GetVmdkExtents(const VmdkHandle& handle, const std::string& changeId, UINT64 start,
                                VMInfoStructs::SDiskChangeInfo& changes) {
    return DiskLayerSlot(*this, *m_pDiskInfo, ErrorCodes::kChangeTracking,
                         [&] { return m_pDiskInfo->GetDiskExtents(handle, changeId, start, changes); });
}

int CVMWareInfo::GetVmdkOptions(const VmdkHandle& handle, bool& writeZeros) {
    return DiskLayerSlot(*this, *m_pDiskInfo, ErrorCodes::kInvalidPair,
                         [&] { return m_pDiskInfo->GetDiskOptions(handle, writeZeros); });
}

int CVMWareInfo::ReadVmdk(const VmdkHandle& handle, UINT64 startSector, unsigned int sectorCount,
                          unsigned char* buffer) {
    return DiskLayerSlot(*this, *m_pDiskInfo, ErrorCodes::kReadFailed,
                         [&] { return m_pDiskInfo->ReadDisk(handle, startSector, sectorCount, buffer); });
}

int CVMWareInfo::WriteVmdk(const VmdkHandle& handle, UINT64 startSector, unsigned int sectorCount,
                           unsigned char* buffer) {
    return DiskLayerSlot(*this, *m_pDiskInfo, ErrorCodes::kWriteFailed,
                         [&] { return m_pDiskInfo->WriteDisk(handle, startSector, sectorCount, buffer); });
}

int CVMWareInfo::ReadVmdkAsync(const VmdkHandle& handle, UINT64 startSector, unsigned int sectorCount,
                               unsigned char* buffer, ZxEvent* completion) {
    return DiskLayerSlot(*this, *m_pDiskInfo, ErrorCodes::kReadFailed, [&] {
        return m_pDiskInfo->ReadDiskAsync(handle, startSector, sectorCount, buffer, completion);
    });
}

int CVMWareInfo::WriteVmdkAsync(const VmdkHandle& handle, UINT64 startSector, unsigned int sectorCount,
                                unsigned char* buffer, ZxEvent* completion) {
    return DiskLayerSlot(*this, *m_pDiskInfo, ErrorCodes::kWriteFailed, [&] {
        return m_pDiskInfo->WriteDiskAsync(handle, startSector, sectorCount, buffer, completion);
    });
}
