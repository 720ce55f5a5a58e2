// The handles of the disk access layer: a virtual machine connected for disk
// access with its open disks, the per-host NBD book-keeping, the argument
// block of one asynchronous request and the blocks an open disk keeps for
// its kit requests. The disk access object fills and reads them; their own
// destructors free only their own members (disks and connections are closed
// by their owners before).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <queue>
#include <set>
#include <string>
#include <vector>

#include "common/ZxLocks.h"
#include "disk/VixMntApi.h"
#include "VMInfoContexts.h"
#include "VMInfoStructs.h"

class CVMDiskInfo;
class CVMDiskInfoDiskHandle;
class CVMDiskInfoKeptRecords;
class CAsyncPhysicalDiskReader;
class ZxThreadPool;

// Access kinds of an open disk.
enum EVMDiskAccessKind : uint32_t {
    eDiskAccessNone = 0,
    eDiskAccessKit = 1,       // through the kit (also a disk opened over a local NFS mount)
    eDiskAccessLocalSAN = 2,  // block-map reads of LUNs or files
};

// One virtual machine connected for disk access.
class CVMDiskInfoVMHandle {
public:
    CVMDiskInfoVMHandle(VixDiskLibConnection connection, const std::string& vmName, const std::string& vmGuid,
                        const std::string& biosUuid, const std::string& configPath, const std::string& moref,
                        const std::string& snapshotMoref, const std::string& mountPath);
    ~CVMDiskInfoVMHandle();
    CVMDiskInfoVMHandle(const CVMDiskInfoVMHandle&) = delete;
    CVMDiskInfoVMHandle& operator=(const CVMDiskInfoVMHandle&) = delete;

    VixDiskLibConnection GetVMHandle() const { return m_hConnection; }
    // The NBD connection when asked for and present, else the main one.
    VixDiskLibConnection GetVMHandle(bool useNBD) const {
        return useNBD && m_hNBDConnection ? m_hNBDConnection : m_hConnection;
    }
    std::string GetVMName() const { return m_sVMName; }
    std::string GetVMGuid() const { return m_sVMGuid; }
    std::string GetVMSnapshotMoref() const { return m_sSnapshotMoref; }
    std::string GetVMMountPath() const { return m_sMountPath; }

    const uint64_t m_nHandleId;  // of this process, never reused
    VixDiskLibConnection m_hConnection;      // null for a NAS or proxy-less connect
    VixDiskLibConnection m_hNBDConnection;   // second connection in "nbd", made on demand
    VixDiskLibConnection m_hFileConnection;  // local connection of disks opened over NFS
    std::string m_sVMName;
    std::string m_sVMGuid;
    std::string m_sBiosUuid;
    std::string m_sConfigPath;
    std::string m_sMoref;
    std::string m_sSnapshotMoref;  // empty for the running disks
    std::string m_sTransportModes;
    bool m_bNASAllowed;
    std::string m_sHost;
    uint32_t m_nHostVersion;
    std::string m_sMountPath;  // proxy-less connect only
    std::vector<CVMDiskInfoDiskHandle*> m_disks;  // owned, in opening order
    VixDiskSetHandle m_hDiskSet;
    VixVolumeHandle* m_volumeHandles;
    uint64_t m_nVolumes;
    std::set<std::string> m_failedDiskPaths;
};

// One open disk of a connected virtual machine.
class CVMDiskInfoDiskHandle {
public:
    // State of synchronous local-SAN reads.
    class ReadState {
    public:
        ReadState();
        ReadState(const ReadState&) = delete;
        ReadState& operator=(const ReadState&) = delete;
        uint64_t m_nExtentHint;
        uint64_t m_nDiskHint;  // index into the block map
        uint64_t m_nLookups;   // since the last reset
        ZxEvent m_event;       // signalled by an asynchronous physical read
    };

    CVMDiskInfoDiskHandle(VixDiskLibHandle disk, const std::string& diskName, const std::string& diskPath,
                          const std::string& diskId, uint32_t flags, const std::string& transportMode,
                          const std::string& datastore, DiskProvisioningType_t provisioning, const bool& readOnly);
    ~CVMDiskInfoDiskHandle();
    CVMDiskInfoDiskHandle(const CVMDiskInfoDiskHandle&) = delete;
    CVMDiskInfoDiskHandle& operator=(const CVMDiskInfoDiskHandle&) = delete;

    VixDiskLibHandle GetDiskHandle() const { return m_hDisk; }
    uint32_t GetFlags() const { return m_nFlags; }
    std::string GetDiskName() const { return m_sDiskName; }
    std::string GetDiskPath() const { return m_sDiskPath; }
    std::string GetDiskId() const { return m_sDiskId; }
    std::string GetFlagsString() const { return m_sFlags; }
    std::string GetTransportMode() const { return m_sTransportMode; }
    std::string GetDatastoreName() const { return m_sDatastore; }
    std::string GetDiskChangeId() const { return m_sChangeId; }
    // The datastore path of a disk opened over NFS, else the path as opened.
    std::string GetRealDiskPath() const { return m_sRealDiskPath.empty() ? m_sDiskPath : m_sRealDiskPath; }

    const uint64_t m_nHandleId;  // of this process, never reused
    uint32_t m_nKind;
    CVMDiskInfoVMHandle* m_pVMHandle;
    VixDiskLibHandle m_hDisk;
    std::string m_sDiskName;
    std::string m_sDiskPath;      // as opened (the local file of a disk opened over NFS)
    std::string m_sRealDiskPath;  // datastore path of a disk whose path was replaced
    std::string m_sDiskId;
    uint32_t m_nFlags;
    std::string m_sFlags;
    std::string m_sTransportMode;
    std::string m_sDatastore;
    std::string m_sChangeId;
    bool m_bOpen;
    bool m_bReadOnly;
    bool m_bVolumeMount;
    bool m_bForceWriteZeros;
    DiskProvisioningType_t m_nProvisioning;
    uint64_t m_nCapacityBytes;    // 0 = not yet known
    uint64_t m_nCapacitySectors;
    bool m_bUnalignedTail;
    bool m_bReopenedByNBD;
    uint64_t m_nFirstUnalignedSector;
    std::vector<VMInfoStructs::SDiskMetadataInfo> m_metadata;
    VMInfoStructs::SDiskTotalBlockInfo m_blockInfo;
    VMInfoStructs::SDiskChangeInfo m_changedExtents;
    VMInfoStructs::SDiskChangeInfo m_allocatedExtents;
    std::vector<VMInfoStructs::SDiskMetadataInfo> m_lunMap;  // LUN canonical name -> device path
    std::list<std::string> m_lunDevices;
    bool m_bResetHints;
    ReadState m_readState;
    std::string m_sHotAddDevice;
    bool m_bDirectHotAddOpen;
    CAsyncPhysicalDiskReader* m_pDirectHotAddReader;  // owned; open while m_bDirectHotAddOpen
    std::vector<CAsyncPhysicalDiskReader*> m_lunReaders;  // owned, one per LUN map entry (null: no device)
    std::string m_sNFSMountPath;
    // Sticky: once set, further asynchronous calls fail. Written by the
    // kit's completion threads while the job thread reads it.
    std::atomic<VixError> m_nAsyncError;
    std::atomic<bool> m_bAsyncWriteFailed;  // set before m_nAsyncError when a write failed
    // Direct reads of the hot-add device not yet collected from the reader
    // (byte offset, byte length), oldest first.
    std::deque<std::pair<uint64_t, uint32_t>> m_directReads;
    std::queue<ReadState*> m_readStates;  // owned spares of the read-ahead pool
    ZxThreadPool* m_pReadAheadPool;        // owned; null without read-ahead
    ZxCriticalSection m_readStatesLock;
    bool m_bFirstClassDisk;
    std::string m_sFirstClassDiskName;
    // Records of kit requests kept for the handle's life (see
    // CVMDiskInfoKeptRecords); freed with it, after its requests finished.
    std::unique_ptr<CVMDiskInfoKeptRecords> m_pKeptRecords;
};

// The value the agent holds for an open disk: the ids of its VM handle and
// disk handle, never their addresses, so that a value kept past the disk's
// close names nothing rather than freed or reused memory.
VmdkHandle MakeVmdkHandle(const CVMDiskInfoVMHandle& vm, const CVMDiskInfoDiskHandle& disk);
// The id a handle value carries (0 for none).
uint64_t VmdkHandleId(const void* value);

// NBD book-keeping of one ESX host.
class CVMHostDiskArgs {
public:
    CVMHostDiskArgs();
    ~CVMHostDiskArgs();
    CVMHostDiskArgs(const CVMHostDiskArgs&) = delete;
    CVMHostDiskArgs& operator=(const CVMHostDiskArgs&) = delete;

    std::list<CVMDiskInfoDiskHandle*>* m_pDiskHandles;  // the list is owned, the handles are not
    uint32_t m_nPinned;
};

// One asynchronous read or write request.
class CVMDiskInfoAsyncIOArgs {
public:
    CVMDiskInfoAsyncIOArgs();
    ZxEvent* m_pEvent;
    CVMDiskInfoDiskHandle* m_pDiskHandle;
    CVMDiskInfo* m_pDiskInfo;
    bool m_bWrite;
    uint64_t m_nStartSector;
    uint32_t m_nSectors;
    void* m_pBuffer;
    CVMDiskInfoAsyncIOArgs* m_pNextFree;  // kept for reuse (kit requests)
    bool m_bKept;                         // owned by a disk's kept records, never freed by a completion
};

// The records of one disk's kit requests, one per completion event and
// direction, made on the event's first request and never written again.
// A caller keeping requests in flight hands each event request after
// request: their record is then only read, by the submitting and the
// completing thread alike, and stays in both processors' caches, where a
// record written per request moved between them twice per request (each
// move about a quarter microsecond, a tenth of a small read's whole time).
class alignas(64) CVMDiskInfoKeptRecords {
public:
    static constexpr size_t kSlots = 64;

    CVMDiskInfoKeptRecords();
    CVMDiskInfoKeptRecords(const CVMDiskInfoKeptRecords&) = delete;
    CVMDiskInfoKeptRecords& operator=(const CVMDiskInfoKeptRecords&) = delete;

    // The record of disk's requests completing into event; null once every
    // slot holds other events' records (the caller then makes its own).
    CVMDiskInfoAsyncIOArgs* Find(CVMDiskInfoDiskHandle* disk, ZxEvent* event, bool write);

private:
    std::atomic<CVMDiskInfoAsyncIOArgs*> m_slots[kSlots];  // published once filled
    CVMDiskInfoAsyncIOArgs m_records[kSlots];
    std::mutex m_lock;  // only to fill a slot
};
