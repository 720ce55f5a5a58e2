// Local-SAN disks: one raw reader per LUN of the disk's block map, reads that
// walk the map (zeros for holes and past the end), and the read-ahead pool
// that runs asynchronous requests with read states of their own.
#include <algorithm>
#include <cstring>

#include "disk/VMDiskInfo.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/thread/ZxThreadPool.h"
#include "proxy/AsyncPhysicalDiskReader.h"

namespace {
// Opens a disk as raw readers over the physical devices behind it and serves logical reads from
// them. OpenLocalSanDiskHandle fills the reader list and, when the setting asks for it, creates a
// thread pool and a queue of read states. ReadLocalSanDisk translates a logical range piece by
// piece and puts data or zeros into the caller's buffer. Queued requests end in that same read,
// with a state borrowed from the queue. A state carries lookup hints and an event, so two reads
// running at once must not share one.
const char kSection[] = "VirtualServer";
const uint32_t kDefaultReadAheadThreads = 8;
// One raw read moves at most this much, so a request's length always fits
// the readers' 32-bit sizes.
const uint64_t kMaxRawRead = 64ull << 20;

bool HasZeroKind(const std::string& kind) { return kind.find("ZERO") != std::string::npos; }

// Entries may be null for LUNs without a device path, which delete accepts. The list ends up
// empty, so calling this twice does no harm.
void CloseReaders(CVMDiskInfoDiskHandle* disk) {
    for (CAsyncPhysicalDiskReader* reader : disk->m_lunReaders) delete reader;
    disk->m_lunReaders.clear();
}
}  // namespace

// The readers are all or nothing: one device that will not open closes those opened before it and
// fails the call. Read-ahead is an extra, and a pool that does not start leaves the disk open for
// synchronous reads.
bool CVMDiskInfo::OpenLocalSanDiskHandle(CVMDiskInfoDiskHandle* disk, bool /*unused*/) {
    if (!disk) return false;
    ZxCriticalSectionLock lock(&m_hostDiskArgsLock);
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Opening disk [%s] on VM [%s] path [%s] flags [%s]", disk->m_sDiskName.c_str(),
                    disk->m_pVMHandle ? disk->m_pVMHandle->m_sVMName.c_str() : "", disk->m_sDiskPath.c_str(),
                    disk->m_sFlags.c_str());
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Opening disk handle [0x%p] on CVMDiskInfo object [0x%p]",
                       static_cast<void*>(disk), static_cast<void*>(this));
    if (!PopulateLunCanonicalToPhysicalMap(disk)) return false;
    DumpLunCanonicalToPhysicalMap(disk);

    // Readers of an earlier open go first, because the list is filled by appending and its
    // positions must match those of the LUN map.
    CloseReaders(disk);
    for (const auto& pair : disk->m_lunMap) {
        if (pair.strValue.empty()) {
            // The null keeps later positions in step. With three LUNs and an empty second path the
            // list is reader, null, reader, so LUN 2 still finds its own reader and a read from
            // LUN 1 fails with a message.
            disk->m_lunReaders.push_back(nullptr);
            continue;
        }
        auto* reader = new CAsyncPhysicalDiskReader();
        CWqError err = reader->OpenDisk(pair.strValue.c_str(), false);
        if (err.IsError()) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to open disk handle for [%s] Lun:[%s] - %s",
                            disk->m_sDiskPath.c_str(), pair.strValue.c_str(), err.AsString().c_str());
            delete reader;
            CloseReaders(disk);
            return false;
        }
        disk->m_lunReaders.push_back(reader);
    }
    disk->m_bOpen = true;
    // This value is neither "san" nor one of the NBD modes, so OpenDisk skips its block-size step,
    // ReleaseDiskHandle leaves the disk open, and a metadata write first reopens the disk over
    // NBD.
    disk->m_sTransportMode = "directsan";

    ZXPlatformInfo settings;
    if (settings.getNumber(kSection, "bVMDKReadAheadEnabled", 0u) != 0) {
        // The cache size setting serves as the thread count and as the number of read states; 0
        // gives 8 of both.
        uint32_t threads = settings.getNumber(kSection, "nVMDKReadAheadCacheSize", 0u);
        if (threads == 0) threads = kDefaultReadAheadThreads;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Starting read ahead thread pool with [%u] threads", threads);
        delete disk->m_pReadAheadPool;
        disk->m_pReadAheadPool = new ZxThreadPool();
        if (!disk->m_pReadAheadPool->initThreadPool(-1, 1, static_cast<int>(threads), 1)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to start read ahead thread pool with [%u] threads", threads);
            delete disk->m_pReadAheadPool;
            // With no pool, _QueueLocalSanReadAhead answers false instead of submitting to one
            // that is not running.
            disk->m_pReadAheadPool = nullptr;
        }
        ZxCriticalSectionLock states(&disk->m_readStatesLock);
        for (uint32_t i = 0; i < threads; ++i) disk->m_readStates.push(new CVMDiskInfoDiskHandle::ReadState());
    }
    return true;
}

// Each pass of the loop resolves the current offset to one run on one LUN, or to zeros, and moves
// on by that run. For 8 sectors at sector 2048 it starts at offset 1048576 with 4096 bytes
// remaining; a run of 1024 bytes leaves 3072 to do from 1049600. On failure the buffer may already
// be partly filled.
bool CVMDiskInfo::ReadLocalSanDisk(CVMDiskInfoDiskHandle* disk, CVMDiskInfoDiskHandle::ReadState* state,
                                   uint64_t startSector, uint64_t sectorCount, uint8_t* buffer) {
    if (!disk || !state || (!buffer && sectorCount)) return false;
    // Keeps the end of the range, in bytes, within 64 bits. The first test must come first, since
    // it stops the subtraction in the second from wrapping below zero.
    if (sectorCount > UINT64_MAX / 512 || startSector > UINT64_MAX / 512 - sectorCount) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Read of [%llu] sectors at sector [%llu] is out of range",
                        static_cast<unsigned long long>(sectorCount), static_cast<unsigned long long>(startSector));
        return false;
    }
    const auto& maps = disk->m_blockInfo.vecBlockMaps;
    uint64_t offset = startSector * 512;
    uint64_t remaining = sectorCount * 512;
    uint64_t written = 0;
    // A timeout setting of 0 or less still waits one second, that is 1000 ms.
    const unsigned long waitMs = static_cast<unsigned long>(std::max<int64_t>(c_vixDiskLibThreadWaitTimeoutSeconds, 1)) * 1000ul;
    while (remaining > 0) {
        uint64_t phys = 0, length = 0;
        uint32_t lun = 0;
        bool beyond = false;
        if (!ConvertLogicalToPhysicalAddress(disk, state, offset, phys, length, lun, beyond)) {
            // The hints let a lookup go on from where the last one stopped, so an offset that lies
            // earlier can be missed. If the failed lookup had already gone through all the maps,
            // another try would find nothing new; otherwise the hints go back to the start for one
            // more lookup.
            const bool walkedAll = state->m_nLookups == disk->m_lunMap.size() &&
                                   (state->m_nLookups == maps.size() || disk->m_bResetHints);
            if (!walkedAll) {
                m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__,
                                   "Resetting disk hint.Current Disk Hint:[%zd] Logical Extent Hint:[%zd] Current Disk "
                                   "Processed count:[%zd] for offset:[%llu]",
                                   static_cast<ssize_t>(state->m_nDiskHint), static_cast<ssize_t>(state->m_nExtentHint),
                                   static_cast<ssize_t>(state->m_nLookups), static_cast<unsigned long long>(offset));
                state->m_nDiskHint = state->m_nExtentHint = 0;
                phys = length = 0;
            }
            if (walkedAll || !ConvertLogicalToPhysicalAddress(disk, state, offset, phys, length, lun, beyond)) {
                m_evDebug.Error(__PRETTY_FUNCTION__,
                                "ConvertLogicalToPhysicalAddress Failed for the offset:[%llu] Disk Hint:[%zd] Extent "
                                "Hint:[%zd]  Disk Processed count:[%zd] for Disk:[%s]",
                                static_cast<unsigned long long>(offset), static_cast<ssize_t>(state->m_nDiskHint),
                                static_cast<ssize_t>(state->m_nExtentHint), static_cast<ssize_t>(state->m_nLookups),
                                disk->m_sDiskPath.c_str());
                return false;
            }
        }
        bool zeros = false;
        if (beyond) {
            m_evDebug.DebugLvl(0, __PRETTY_FUNCTION__,
                               "Got request at offset (%llu) beyond logical disk size. Returning zeroes for length %llu",
                               static_cast<unsigned long long>(offset), static_cast<unsigned long long>(remaining));
            // Past the end of the disk there is nothing more to look up, so the whole rest is
            // zeroed in this pass and the loop ends.
            length = remaining;
            phys = 0;
            zeros = true;
        } else if (phys == 0) {
            // A physical address of 0 stands for a hole, so no reader is asked for it.
            zeros = true;
            m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__,
                               "Found zero data block for requested read offset:[%llu] read length:[%llu] current disk "
                               "hint:[%zd]",
                               static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length),
                               static_cast<ssize_t>(state->m_nDiskHint));
            if (state->m_nDiskHint < maps.size() && HasZeroKind(maps[state->m_nDiskHint].strName) &&
                maps[state->m_nDiskHint].vecExtents.size() >= 2) {
                m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__,
                                   "Resetting disk hint to restart lookup from beginning of disk list");
                state->m_nDiskHint = state->m_nExtentHint = 0;
            }
        }
        // A run may reach beyond the request; without this cut the copy would overrun the caller's
        // buffer.
        length = std::min(length, remaining);
        if (length == 0) {
            // A walk that moves nothing would loop for ever.
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to read the data for the offset:[%llu], physical offset: [%llu], Error: [%s]",
                            static_cast<unsigned long long>(offset), static_cast<unsigned long long>(phys),
                            "empty extent");
            return false;
        }
        if (zeros) {
            memset(buffer + written, 0, length);
        } else {
            CAsyncPhysicalDiskReader* reader = lun < disk->m_lunReaders.size() ? disk->m_lunReaders[lun] : nullptr;
            for (uint64_t done = 0; done < length;) {
                // A run of 150 MiB goes out as pieces of 64, 64 and 22 MiB.
                const unsigned piece = static_cast<unsigned>(std::min(length - done, kMaxRawRead));
                unsigned long long bytes = 0;
                CWqError err;
                if (!reader || !reader->IsOpen()) {
                    err = CWqError(0x80000000u | 6, "no opened reader for LUN " + std::to_string(lun));
                } else {
                    err = reader->ReadDataAndWait(phys + done, reinterpret_cast<char*>(buffer + written + done), piece,
                                                  &state->m_event, waitMs, bytes);
                    // A short read counts as a failure, as otherwise the end of the piece would
                    // keep whatever the buffer held before.
                    if (!err.IsError() && bytes != piece)
                        err = CWqError(0x80000000u | 774, "short read of " + std::to_string(bytes) + " bytes");
                }
                if (err.IsError()) {
                    m_evDebug.Error(__PRETTY_FUNCTION__,
                                    "Failed to read the data for the offset:[%llu], physical offset: [%llu], Error: [%s]",
                                    static_cast<unsigned long long>(offset + done),
                                    static_cast<unsigned long long>(phys + done), err.AsString().c_str());
                    return false;
                }
                done += piece;
            }
        }
        remaining -= length;
        written += length;
        offset += length;
    }
    return true;
}

// On success the request belongs to the pool thread, which deletes it, so the caller must not
// touch it again. When this returns false without submitting, the request is still the caller's.
bool CVMDiskInfo::_QueueLocalSanReadAhead(CVMDiskInfoAsyncIOArgs* request) {
    if (!request || !request->m_pDiskHandle || !request->m_pDiskHandle->m_pReadAheadPool) return false;
    request->m_pDiskInfo = this;
    return request->m_pDiskHandle->m_pReadAheadPool->submit([request] { ReadLocalSanDiskAsyncStatic(request); });
}

// Deletes the request after its event has been set, so whoever waits on that event must hold its
// own pointer to it and not read it from the request.
void CVMDiskInfo::ReadLocalSanDiskAsyncStatic(CVMDiskInfoAsyncIOArgs* request) {
    if (!request) return;
    if (request->m_pDiskInfo) request->m_pDiskInfo->ReadLocalSanDiskAsync(request);
    delete request;
}

void CVMDiskInfo::ReadLocalSanDiskAsync(CVMDiskInfoAsyncIOArgs* request) {
    CVMDiskInfoDiskHandle* disk = request->m_pDiskHandle;
    CVMDiskInfoDiskHandle::ReadState* state = nullptr;
    {
        // The lock covers the queue and not the read, so several requests can read the same disk
        // side by side.
        ZxCriticalSectionLock lock(&disk->m_readStatesLock);
        if (!disk->m_readStates.empty()) {
            state = disk->m_readStates.front();
            disk->m_readStates.pop();
        }
    }
    // With no free state the request fails at once instead of waiting for one.
    bool ok = state && ReadLocalSanDisk(disk, state, request->m_nStartSector, request->m_nSectors,
                                         static_cast<uint8_t*>(request->m_pBuffer));
    if (!ok) {
        // The caller learns of it at its next asynchronous call on the disk.
        m_evDebug.Error(__PRETTY_FUNCTION__, "Read ahead of [%u] sectors at sector [%llu] of disk [%s] failed",
                        request->m_nSectors, static_cast<unsigned long long>(request->m_nStartSector),
                        disk->m_sDiskPath.c_str());
        disk->m_nAsyncError = ZXVDDK_E_FAIL;
    }
    if (state) {
        ZxCriticalSectionLock lock(&disk->m_readStatesLock);
        disk->m_readStates.push(state);
    }
    // Signalled last, when the buffer is filled, any error is recorded and the state is back in
    // the queue for the next request.
    if (request->m_pEvent) request->m_pEvent->set();
}
