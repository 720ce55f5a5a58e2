// Asynchronous reads and writes: kit requests completing on the kit's
// threads, direct reads of a hot-added device, and local-SAN reads handed to
// the disk's read-ahead pool. A failed request is remembered on the disk and
// fails every later asynchronous call on it.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "common/VMInfoErrorCodes.h"
#include "disk/VMDiskInfo.h"
#include "disk/VixDiskLibFunctions.h"
#include "proxy/AsyncPhysicalDiskReader.h"

namespace {
// Records of kit requests whose disk keeps none for their event (see
// CVMDiskInfoKeptRecords) are kept for reuse: one is freed on a kit thread
// and allocated on the submitter's, so the allocator's cache on either
// thread never serves it again and each request took the allocator's
// shared lists. A completion pushes its record on the shared list; a
// submitter takes the whole list when its own runs dry (only whole lists
// are taken, so a record never comes back under a taker's feet).
void DeleteRecords(CVMDiskInfoAsyncIOArgs* record) {
    while (record) {
        CVMDiskInfoAsyncIOArgs* next = record->m_pNextFree;
        delete record;
        record = next;
    }
}

struct FreedRecords {
    std::atomic<CVMDiskInfoAsyncIOArgs*> m_pHead{nullptr};
    ~FreedRecords() { DeleteRecords(m_pHead.exchange(nullptr)); }
};
FreedRecords c_freedRecords;

struct ThreadRecords {
    CVMDiskInfoAsyncIOArgs* m_pHead = nullptr;
    ~ThreadRecords() { DeleteRecords(m_pHead); }
};
thread_local ThreadRecords t_records;

CVMDiskInfoAsyncIOArgs* NewKitRecord() {
    if (!t_records.m_pHead) t_records.m_pHead = c_freedRecords.m_pHead.exchange(nullptr, std::memory_order_acquire);
    CVMDiskInfoAsyncIOArgs* record = t_records.m_pHead;
    if (!record) return new CVMDiskInfoAsyncIOArgs;
    t_records.m_pHead = record->m_pNextFree;
    *record = CVMDiskInfoAsyncIOArgs();
    return record;
}

void FreeKitRecord(CVMDiskInfoAsyncIOArgs* record) {
    CVMDiskInfoAsyncIOArgs* head = c_freedRecords.m_pHead.load(std::memory_order_relaxed);
    do {
        record->m_pNextFree = head;
    } while (!c_freedRecords.m_pHead.compare_exchange_weak(head, record, std::memory_order_release,
                                                           std::memory_order_relaxed));
}

// The disk's kept record of requests completing into completion (see
// CVMDiskInfoKeptRecords), else a reused one of its own.
CVMDiskInfoAsyncIOArgs* KitRecord(CVMDiskInfoDiskHandle* disk, ZxEvent* completion, bool write) {
    if (CVMDiskInfoAsyncIOArgs* kept = disk->m_pKeptRecords->Find(disk, completion, write)) return kept;
    CVMDiskInfoAsyncIOArgs* record = NewKitRecord();
    record->m_pEvent = completion;
    record->m_pDiskHandle = disk;
    record->m_bWrite = write;
    return record;
}

// A request's record once its request completed or was refused: a kept
// one stays with its disk.
void ReleaseKitRecord(CVMDiskInfoAsyncIOArgs* record) {
    if (!record->m_bKept) FreeKitRecord(record);
}

// Keeps the first failure: a later one does not hide it.
void RememberAsyncError(CVMDiskInfoDiskHandle* disk, VixError error) {
    VixError none = 0;
    disk->m_nAsyncError.compare_exchange_strong(none, error);
}
}  // namespace

void CVMDiskInfo::AsyncIOCompletionCallback(void* request, VixError result) {
    auto* record = static_cast<CVMDiskInfoAsyncIOArgs*>(request);
    if (!record) return;
    // The error is in place before the event lets the caller go on.
    if (result != ZXVDDK_OK && record->m_pDiskHandle) {
        if (record->m_bWrite) record->m_pDiskHandle->m_bAsyncWriteFailed = true;
        record->m_pDiskHandle->m_nAsyncError = result;
    }
    ZxEvent* event = record->m_pEvent;
    ReleaseKitRecord(record);
    if (event) event->set();
}

bool CVMDiskInfo::_CheckAsyncError(CVMDiskInfoDiskHandle* disk) {
    if (disk->m_bDirectHotAddOpen) _CollectDirectReads(disk);
    const VixError error = disk->m_nAsyncError.load();
    if (error == 0) return true;
    VixDiskLibErrWrapper wrapped(error, __LINE__);
    m_evDebug.Error(__PRETTY_FUNCTION__, "VixDiskLib_AsyncCompletion failed Err=%x %s", wrapped.ErrorCode(),
                    wrapped.Description().c_str());
    return false;
}

void CVMDiskInfo::_CollectDirectReads(CVMDiskInfoDiskHandle* disk) {
    CAsyncPhysicalDiskReader* reader = disk->m_pDirectHotAddReader;
    if (!reader) return;
    while (!disk->m_directReads.empty()) {
        const uint64_t offset = disk->m_directReads.front().first;
        const uint32_t length = disk->m_directReads.front().second;
        unsigned long long got = 0;
        CWqError result = reader->CheckReadDataAsyncResult(offset, got);
        // Requests finish in order often enough; the rest is collected later.
        if (result.IsError() && result.GetErrorCode() == CWqError::FromSystemCode(EINPROGRESS)) break;
        disk->m_directReads.pop_front();
        if (result.IsError()) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Direct read at byte [%llu] of disk [%s] failed: %s",
                            static_cast<unsigned long long>(offset), disk->m_sDiskName.c_str(),
                            result.AsString().c_str());
            RememberAsyncError(disk, ZXVDDK_E_FAIL);
        } else if (got != length) {
            // The buffer was not filled: it must not count as data.
            m_evDebug.Error(__PRETTY_FUNCTION__, "Direct read at byte [%llu] of disk [%s] gave %llu of %u bytes",
                            static_cast<unsigned long long>(offset), disk->m_sDiskName.c_str(), got, length);
            RememberAsyncError(disk, ZXVDDK_E_FAIL);
        }
    }
}

bool CVMDiskInfo::_ReadDirectHotAddAsync(CVMDiskInfoDiskHandle* disk, uint64_t startSector, uint64_t sectorCount,
                                         uint8_t* buffer, ZxEvent* completion) {
    if (!disk->m_pDirectHotAddReader || sectorCount > UINT32_MAX / ZXVDDK_SECTOR_SIZE ||
        startSector > UINT64_MAX / ZXVDDK_SECTOR_SIZE) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Cannot read [%llu] sectors at sector [%llu] of the hot-added disk [%s]",
                        static_cast<unsigned long long>(sectorCount), static_cast<unsigned long long>(startSector),
                        disk->m_sDiskName.c_str());
        return false;
    }
    const uint64_t offset = startSector * ZXVDDK_SECTOR_SIZE;
    const uint32_t length = static_cast<uint32_t>(sectorCount * ZXVDDK_SECTOR_SIZE);
    CWqError error = disk->m_pDirectHotAddReader->ReadDataAsync(offset, reinterpret_cast<char*>(buffer), length,
                                                                completion);
    if (error.IsError()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to read sector [%llu] of the hot-added disk [%s]: %s",
                        static_cast<unsigned long long>(startSector), disk->m_sDiskName.c_str(),
                        error.AsString().c_str());
        return false;
    }
    disk->m_directReads.emplace_back(offset, length);
    return true;
}

bool CVMDiskInfo::ReadDiskAsync(const VmdkHandle& handle, uint64_t startSector, uint64_t sectorCount,
                                uint8_t* buffer, ZxEvent* completion) {
    if (!_KitLoadedForTransfer(ErrorCodes::kReadFailed)) return false;
    if (!buffer) return false;
    CVMDiskInfoDiskHandle* disk = _DiskOfHandle(handle);
    if (!disk) return _RefuseDiskHandle(handle, __PRETTY_FUNCTION__);
    if (!_CheckAsyncError(disk)) return false;
    if (disk->m_bDirectHotAddOpen) return _ReadDirectHotAddAsync(disk, startSector, sectorCount, buffer, completion);

    if (disk->m_nKind == eDiskAccessKit) {
        if (!g_vixDiskLib.VixDiskLib_ReadAsync) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "The disk kit has no VixDiskLib_ReadAsync");
            _SaveLastDiskError(ZXVDDK_E_FAIL, handle, ErrorCodes::kReadFailed);
            return false;
        }
        CVMDiskInfoAsyncIOArgs* record = KitRecord(disk, completion, false);
        // Once queued, the record belongs to the completion.
        if (_KitTransfer(handle, disk, false, startSector, "VixDiskLib_ReadAsync", true, [&](VixDiskLibHandle kit) {
                return g_vixDiskLib.VixDiskLib_ReadAsync(kit, startSector, sectorCount, buffer,
                                                         &CVMDiskInfo::AsyncIOCompletionCallback, record);
            }))
            return true;
        ReleaseKitRecord(record);
        return false;
    }
    if (disk->m_nKind == eDiskAccessLocalSAN) {
        if (sectorCount > UINT32_MAX) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Cannot read [%llu] sectors in one request",
                            static_cast<unsigned long long>(sectorCount));
            return false;
        }
        auto* record = new CVMDiskInfoAsyncIOArgs;
        record->m_pEvent = completion;
        record->m_pDiskHandle = disk;
        record->m_pDiskInfo = this;
        record->m_nStartSector = startSector;
        record->m_nSectors = static_cast<uint32_t>(sectorCount);
        record->m_pBuffer = buffer;
        if (_QueueLocalSanReadAhead(record)) return true;
        delete record;
        m_evDebug.Error(__PRETTY_FUNCTION__, "failed to submit work to read sector [%llu]",
                        static_cast<unsigned long long>(startSector));
        return false;
    }
    m_evDebug.Error(__PRETTY_FUNCTION__, "Unsupported disk mode [%d]", static_cast<int>(disk->m_nKind));
    return false;
}

bool CVMDiskInfo::WriteDiskAsync(const VmdkHandle& handle, uint64_t startSector, uint64_t sectorCount,
                                 const uint8_t* buffer, ZxEvent* completion) {
    if (!_KitLoadedForTransfer(ErrorCodes::kWriteFailed)) return false;
    if (!buffer) return false;
    CVMDiskInfoDiskHandle* disk = _DiskOfHandle(handle);
    if (!disk) return _RefuseDiskHandle(handle, __PRETTY_FUNCTION__);
    if (!g_vixDiskLib.VixDiskLib_WriteAsync) {
        _SaveLastDiskError(ZXVDDK_E_FAIL, handle, ErrorCodes::kWriteFailed);
        return false;
    }
    if (!_CheckAsyncError(disk)) return false;
    if (!_ChooseWriteConnection(handle, startSector, sectorCount)) {
        _SaveLastDiskError(ZXVDDK_E_FAIL, handle, ErrorCodes::kWriteFailed);
        return false;
    }
    CVMDiskInfoAsyncIOArgs* record = KitRecord(disk, completion, true);
    if (_KitTransfer(handle, disk, true, startSector, "VixDiskLib_WriteAsync", true, [&](VixDiskLibHandle kit) {
            return g_vixDiskLib.VixDiskLib_WriteAsync(kit, startSector, sectorCount, buffer,
                                                      &CVMDiskInfo::AsyncIOCompletionCallback, record);
        }))
        return true;
    ReleaseKitRecord(record);
    return false;
}
