/*
 * Builds and frees the handle objects of the disk access layer and finds the kept record for a kit
 * request. VM and disk handles draw their ids from one process-wide counter, and those ids, not
 * addresses, are what the handle values given out carry. Destruction frees memory only: deleting a
 * VM handle deletes its disks, and each disk stops its read-ahead pool before freeing the readers
 * and read states. Kit connections and kit disk handles must have been closed before that.
 */
#include "disk/VMDiskInfoHandles.h"

#include <cstdint>

#include "platform/thread/ZxThreadPool.h"
#include "proxy/AsyncPhysicalDiskReader.h"

namespace {
// Starts at 1, which leaves 0 free to mean no handle. The atomic increment gives constructors on
// different threads distinct ids, and no VM handle shares an id with a disk handle.
std::atomic<uint64_t> c_nextHandleId{1};

uint64_t NewHandleId() { return c_nextHandleId.fetch_add(1); }
}  // namespace

VmdkHandle MakeVmdkHandle(const CVMDiskInfoVMHandle& vm, const CVMDiskInfoDiskHandle& disk) {
    // The ids are only dressed as pointers and must not be dereferenced: VM id 1 and disk id 2
    // become the pointer values 0x1 and 0x2.
    return VmdkHandle{reinterpret_cast<void*>(static_cast<uintptr_t>(vm.m_nHandleId)),
                      reinterpret_cast<void*>(static_cast<uintptr_t>(disk.m_nHandleId))};
}

uint64_t VmdkHandleId(const void* value) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(value)); }

CVMDiskInfoVMHandle::CVMDiskInfoVMHandle(VixDiskLibConnection connection, const std::string& vmName,
                                         const std::string& vmGuid, const std::string& biosUuid,
                                         const std::string& configPath, const std::string& moref,
                                         const std::string& snapshotMoref, const std::string& mountPath)
    : m_nHandleId(NewHandleId()),
      m_hConnection(connection),
      m_hNBDConnection(nullptr),
      m_hFileConnection(nullptr),
      m_sVMName(vmName),
      m_sVMGuid(vmGuid),
      m_sBiosUuid(biosUuid),
      m_sConfigPath(configPath),
      m_sMoref(moref),
      m_sSnapshotMoref(snapshotMoref),
      m_bNASAllowed(false),
      m_nHostVersion(0),
      m_sMountPath(mountPath),
      m_hDiskSet(nullptr),
      m_volumeHandles(nullptr),
      m_nVolumes(0) {}

CVMDiskInfoVMHandle::~CVMDiskInfoVMHandle() {
    // Frees the disk objects without closing their kit handles, so a disk still open here would
    // lose its m_hDisk unclosed.
    for (CVMDiskInfoDiskHandle* disk : m_disks) delete disk;
    m_disks.clear();
}

CVMDiskInfoDiskHandle::ReadState::ReadState() : m_nExtentHint(0), m_nDiskHint(0), m_nLookups(0) {}

CVMDiskInfoDiskHandle::CVMDiskInfoDiskHandle(VixDiskLibHandle disk, const std::string& diskName,
                                             const std::string& diskPath, const std::string& diskId, uint32_t flags,
                                             const std::string& transportMode, const std::string& datastore,
                                             DiskProvisioningType_t provisioning, const bool& readOnly)
    : m_nHandleId(NewHandleId()),
      m_nKind(eDiskAccessNone),
      m_pVMHandle(nullptr),
      m_hDisk(disk),
      m_sDiskName(diskName),
      m_sDiskPath(diskPath),
      m_sDiskId(diskId),
      m_nFlags(flags),
      m_sTransportMode(transportMode),
      m_sDatastore(datastore),
      m_bOpen(false),
      m_bReadOnly(readOnly),
      m_bVolumeMount(false),
      m_bForceWriteZeros(false),
      m_nProvisioning(provisioning),
      m_nCapacityBytes(0),
      m_nCapacitySectors(0),
      m_bUnalignedTail(false),
      m_bReopenedByNBD(false),
      m_nFirstUnalignedSector(0),
      m_bResetHints(false),
      m_bDirectHotAddOpen(false),
      m_pDirectHotAddReader(nullptr),
      m_nAsyncError(0),
      m_bAsyncWriteFailed(false),
      m_pReadAheadPool(nullptr),
      m_bFirstClassDisk(false),
      m_pKeptRecords(new CVMDiskInfoKeptRecords) {}

CVMDiskInfoDiskHandle::~CVMDiskInfoDiskHandle() {
    // The pool's requests read through the LUN readers: the pool goes first.
    delete m_pReadAheadPool;
    m_pReadAheadPool = nullptr;
    for (CAsyncPhysicalDiskReader* reader : m_lunReaders) delete reader;
    m_lunReaders.clear();
    ZxCriticalSectionLock lock(&m_readStatesLock);
    // Frees the spares that are back in the queue; this relies on the pool being gone, since a
    // state still in use would not be found here.
    while (!m_readStates.empty()) {
        delete m_readStates.front();
        m_readStates.pop();
    }
}

CVMHostDiskArgs::CVMHostDiskArgs() : m_pDiskHandles(new std::list<CVMDiskInfoDiskHandle*>), m_nPinned(0) {}

CVMHostDiskArgs::~CVMHostDiskArgs() { delete m_pDiskHandles; }

CVMDiskInfoAsyncIOArgs::CVMDiskInfoAsyncIOArgs()
    : m_pEvent(nullptr),
      m_pDiskHandle(nullptr),
      m_pDiskInfo(nullptr),
      m_bWrite(false),
      m_nStartSector(0),
      m_nSectors(0),
      m_pBuffer(nullptr),
      m_pNextFree(nullptr),
      m_bKept(false) {}

CVMDiskInfoKeptRecords::CVMDiskInfoKeptRecords() {
    // Relaxed order is enough because no other thread can see the object during construction.
    for (std::atomic<CVMDiskInfoAsyncIOArgs*>& slot : m_slots) slot.store(nullptr, std::memory_order_relaxed);
}

CVMDiskInfoAsyncIOArgs* CVMDiskInfoKeptRecords::Find(CVMDiskInfoDiskHandle* disk, ZxEvent* event, bool write) {
    // Open addressing from the event's hash; filled slots are never emptied,
    // so a look that meets an empty slot knows the event has none yet.
    const uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(event)) * 0x9E3779B97F4A7C15ULL;
    // The shift keeps the top 6 bits, 0 to 63, which fits kSlots = 64; change both together. The
    // direction flips the lowest bit, so if an event's reads start at slot 10, its writes start at
    // 11.
    const size_t first = static_cast<size_t>(key >> 58) ^ (write ? 1 : 0);
    for (size_t probe = 0; probe < kSlots; ++probe) {
        const size_t i = (first + probe) % kSlots;
        // Pairs with the release store below: a thread that sees the pointer also sees the filled
        // fields, without taking the lock.
        CVMDiskInfoAsyncIOArgs* record = m_slots[i].load(std::memory_order_acquire);
        if (!record) {
            std::lock_guard<std::mutex> hold(m_lock);
            // Another thread may have filled the slot since the first look. If so, its record goes
            // through the comparison below like any other, and probing continues when it belongs
            // to another event or direction.
            record = m_slots[i].load(std::memory_order_relaxed);
            if (!record) {
                record = &m_records[i];
                record->m_pEvent = event;
                record->m_pDiskHandle = disk;
                record->m_bWrite = write;
                record->m_bKept = true;
                // Must stay the last step, as readers use the record as soon as the pointer
                // appears. Fields not set above keep their constructor values.
                m_slots[i].store(record, std::memory_order_release);
                return record;
            }
        }
        // The disk is not compared, since each disk handle has its own table; sharing one table
        // between disks would return the wrong disk's record.
        if (record->m_pEvent == event && record->m_bWrite == write) return record;
    }
    return nullptr;
}
