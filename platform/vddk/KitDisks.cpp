// The disk library's functions on disks: open and close, reads and writes
// (straight between the caller's buffer and the extent files), asynchronous
// requests, information, allocated blocks, metadata and clones.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/vddk/KitAsync.h"
#include "platform/vddk/KitState.h"
#include "platform/vdisk/VDiskDescriptor.h"

using namespace ZxVddkSim;

// Opens virtual disks through a connection and serves reads, writes, block queries, metadata and
// clones on them. A disk call first turns the handle into a DiskRef, which keeps the record alive
// even if another thread closes it, then passes EnterCall, and only then reports an unknown handle
// or a bad argument. Synchronous requests run on the caller's thread; asynchronous ones go to the
// disk's own DiskWorkers, and their result reaches the callback. Close waits for pending requests,
// takes the disk out of the Kit and then stops its threads, in that order. Functions that are not
// supported are counted and logged.
ZXVDDK_EXPORT VixDiskLib_Create_t VixDiskLib_Create;
ZXVDDK_EXPORT VixDiskLib_CreateChild_t VixDiskLib_CreateChild;
ZXVDDK_EXPORT VixDiskLib_Open_t VixDiskLib_Open;
ZXVDDK_EXPORT VixDiskLib_QueryAllocatedBlocks_t VixDiskLib_QueryAllocatedBlocks;
ZXVDDK_EXPORT VixDiskLib_FreeBlockList_t VixDiskLib_FreeBlockList;
ZXVDDK_EXPORT VixDiskLib_GetInfo_t VixDiskLib_GetInfo;
ZXVDDK_EXPORT VixDiskLib_FreeInfo_t VixDiskLib_FreeInfo;
ZXVDDK_EXPORT VixDiskLib_GetTransportMode_t VixDiskLib_GetTransportMode;
ZXVDDK_EXPORT VixDiskLib_Close_t VixDiskLib_Close;
ZXVDDK_EXPORT VixDiskLib_Read_t VixDiskLib_Read;
ZXVDDK_EXPORT VixDiskLib_ReadAsync_t VixDiskLib_ReadAsync;
ZXVDDK_EXPORT VixDiskLib_Write_t VixDiskLib_Write;
ZXVDDK_EXPORT VixDiskLib_WriteAsync_t VixDiskLib_WriteAsync;
ZXVDDK_EXPORT VixDiskLib_Flush_t VixDiskLib_Flush;
ZXVDDK_EXPORT VixDiskLib_Wait_t VixDiskLib_Wait;
ZXVDDK_EXPORT VixDiskLib_ReadMetadata_t VixDiskLib_ReadMetadata;
ZXVDDK_EXPORT VixDiskLib_WriteMetadata_t VixDiskLib_WriteMetadata;
ZXVDDK_EXPORT VixDiskLib_GetMetadataKeys_t VixDiskLib_GetMetadataKeys;
ZXVDDK_EXPORT VixDiskLib_Unlink_t VixDiskLib_Unlink;
ZXVDDK_EXPORT VixDiskLib_Grow_t VixDiskLib_Grow;
ZXVDDK_EXPORT VixDiskLib_Shrink_t VixDiskLib_Shrink;
ZXVDDK_EXPORT VixDiskLib_Defragment_t VixDiskLib_Defragment;
ZXVDDK_EXPORT VixDiskLib_Rename_t VixDiskLib_Rename;
ZXVDDK_EXPORT VixDiskLib_Clone_t VixDiskLib_Clone;
ZXVDDK_EXPORT VixDiskLib_IsAttachPossible_t VixDiskLib_IsAttachPossible;
ZXVDDK_EXPORT VixDiskLib_Attach_t VixDiskLib_Attach;
ZXVDDK_EXPORT VixDiskLib_SpaceNeededForClone_t VixDiskLib_SpaceNeededForClone;
ZXVDDK_EXPORT VixDiskLib_CheckRepair_t VixDiskLib_CheckRepair;

namespace {

const char* const kDdbPrefix = "ddb.";

// Functions the library looks up but never calls.
VixError NotSupported(const char* call) {
    // Counted although it fails, so a test can tell that an unsupported function was called after
    // all.
    Count(call);
    Log(0, "%s is not supported by this disk library\n", call);
    return ZXVDDKSIM_E_NOT_SUPPORTED;
}

// The path a disk was opened by, empty for an unknown handle; no copy.
const std::string& PathOf(const DiskRef& disk) {
    // Returned by reference, so an unknown handle needs a text that outlives the call; for a known
    // one the caller must keep its DiskRef while using the path.
    static const std::string none;
    return disk ? disk->strPath : none;
}

// A sector range of the disk as bytes; false when it leaves the disk.
bool ByteRange(const ZxVixDiskLibHandleRec& disk, VixDiskLibSectorType start, VixDiskLibSectorType count,
               uint64_t& offset, uint64_t& length) {
    uint64_t capacitySectors = disk.disk->Capacity() / ZXVDDK_SECTOR_SIZE;
    // Written as a subtraction because start + count could wrap around for huge values and seem to
    // fit. On a disk of 100 sectors, start 90 takes a count of up to 10; start 100 with count 0
    // passes as an empty range.
    if (start > capacitySectors || count > capacitySectors - start) return false;
    // Cannot overflow: both numbers are at most the capacity in sectors, which came from a byte
    // count.
    offset = start * ZXVDDK_SECTOR_SIZE;
    length = count * ZXVDDK_SECTOR_SIZE;
    return true;
}

// A read (into readBuffer) or, if write, a write (from writeBuffer); either
// buffer may be null as the caller passed it.
VixError SyncIO(const char* call, bool write, VixDiskLibHandle handle, VixDiskLibSectorType start,
                VixDiskLibSectorType count, uint8_t* readBuffer, const uint8_t* writeBuffer) {
    // Looked up before EnterCall because the path is needed to match scripts, but judged after it,
    // so a scripted error comes first even for an unknown handle.
    DiskRef disk = FindDisk(handle);
    // A small read costs a few microseconds: its counter is looked up once.
    static std::atomic<uint64_t>* const reads = Kit::Get().counters.Slot("VixDiskLib_Read");
    // Both slots are kept for the life of the process, so the counters must stay at their
    // addresses, also when a test resets the Kit.
    static std::atomic<uint64_t>* const writes = Kit::Get().counters.Slot("VixDiskLib_Write");
    VixError err = EnterCall(call, write ? *writes : *reads, PathOf(disk));
    if (err != ZXVDDK_OK) return err;
    if (!disk) return ZXVDDKSIM_E_INVALID_HANDLE;
    uint64_t offset = 0, length = 0;
    // Exactly one buffer is meant to be set; with both null the caller passed none. An empty range
    // still needs a buffer.
    if ((!readBuffer && !writeBuffer) || !ByteRange(*disk, start, count, offset, length)) return ZXVDDK_E_INVALID_ARG;
    // Tested after the range, so a write outside a read-only disk is a wrong argument and not a
    // read-only error.
    if (writeBuffer && disk->bReadOnly) return ZXVDDKSIM_E_FILE_READ_ONLY;
    return ErrorOf(writeBuffer ? disk->disk->Write(offset, writeBuffer, length)
                               : disk->disk->Read(offset, readBuffer, length));
}

VixError AsyncIO(const char* call, VixDiskLibHandle handle, VixDiskLibSectorType start, VixDiskLibSectorType count,
                 uint8_t* buffer, bool write, VixDiskLibCompletionCB callback, void* cbData) {
    // Ends in one of two ways: an error returned here and no callback, or the async code and one
    // callback, which may run before this function returns, even on this thread. Errors of the
    // transfer itself are known only later and go to the callback.
    Kit& kit = Kit::Get();
    DiskRef disk = FindDisk(handle);
    // A failed submission is answered at once and never called back. The
    // names and paths are looked at only when failures are scripted: the
    // data path builds no text.
    VixError err = ZXVDDK_OK;
    if (kit.bAnyFailures) err = ScriptedError(call, PathOf(disk));
    // Counted before the checks below, so refused submissions are in the figure as well.
    static std::atomic<uint64_t>* const reads = kit.counters.Slot("VixDiskLib_ReadAsync");
    static std::atomic<uint64_t>* const writes = kit.counters.Slot("VixDiskLib_WriteAsync");
    (write ? writes : reads)->fetch_add(1, std::memory_order_relaxed);
    if (err != ZXVDDK_OK) return err;
    if (!disk) return ZXVDDKSIM_E_INVALID_HANDLE;
    AsyncRequest request;
    // The range check also fills in the request's byte offset and length.
    if (!buffer || !callback || !ByteRange(*disk, start, count, request.offset, request.length))
        return ZXVDDK_E_INVALID_ARG;
    if (write && disk->bReadOnly) return ZXVDDKSIM_E_FILE_READ_ONLY;
    // A plain pointer, not a share in the disk: the request counts as pending until its callback
    // returned, and Close waits for that before the record can go.
    request.disk = disk.get();
    request.bWrite = write;
    request.buffer = buffer;
    request.callback = callback;
    request.cbData = cbData;
    // A disk closed meanwhile takes no more requests.
    return disk->workers->Submit(std::move(request)) ? VixError(ZXVDDK_ASYNC) : VixError(ZXVDDKSIM_E_INVALID_HANDLE);
}

// Waits until the disk has no asynchronous request left. A close that has
// to wait counts as a close with pending requests and shows as a blocked
// call meanwhile, so a test can see it waiting.
void WaitPending(ZxVixDiskLibHandleRec& disk, bool closing) {
    // Nothing pending is the usual case and takes no mutex. It also means that a close finding the
    // disk idle is not counted and never shows as blocked.
    if (disk.workers->Pending() == 0) return;
    Kit& kit = Kit::Get();
    const char* call = closing ? "VixDiskLib_Close" : "VixDiskLib_Wait";
    {
        std::lock_guard<std::mutex> hold(kit.mutex);
        if (closing) kit.CountLocked("closesWithPending");
        // The same count that BlockedCount and WaitBlocked read, kept under the name of the
        // library function: a test waiting for "VixDiskLib_Close" to reach 1 wakes at the notify
        // below.
        ++kit.blocked[call];
        kit.changed.notify_all();
    }
    // Waited for without the Kit's mutex, so tests and other calls go on meanwhile. Must not be
    // reached from a completion callback: its own request is pending until it returns, so the wait
    // would never end.
    disk.workers->WaitDrained();
    std::lock_guard<std::mutex> hold(kit.mutex);
    --kit.blocked[call];
    kit.changed.notify_all();
}

// Metadata lives in the opened layer's descriptor as "ddb.<key>" entries;
// read from the file each time so writes through other handles are seen.
VixError ReadDdb(const ZxVixDiskLibHandleRec& disk, ZxVDisk::Descriptor& descriptor) {
    return ErrorOf(ZxVDisk::ReadDescriptorFile(disk.strLocalPath, &descriptor));
}

// Copies text with its NUL into buf, or answers buffer-too-small with the
// length needed.
VixError CopyOut(const std::string& text, char* buf, size_t bufLen, size_t* requiredLen) {
    // The needed length is given on success too. Callers put the NUL into the text themselves, so
    // it is part of the size: "abc" with its NUL needs 4 bytes, and a buffer of 3 gets nothing at
    // all. A null buffer is the way to ask for the length.
    if (requiredLen) *requiredLen = text.size();
    if (!buf || bufLen < text.size()) return ZXVDDK_E_BUFFER_TOO_SMALL;
    memcpy(buf, text.data(), text.size());
    return ZXVDDK_OK;
}

// One lock for all disks, because two handles may be open on the same descriptor file and a lock
// in each would not keep them apart.
std::mutex& MetadataLock() {
    static std::mutex lock;
    return lock;
}

bool IsNbdMode(const std::string& mode) { return mode == "nbd" || mode == "nbdssl"; }

// Caller holds the mutex. Whether the server has no NBD connection left.
bool NbdLimitReachedLocked(Kit& kit, const std::string& server) {
    // Zero stands for no limit. With a limit of 2, two NBD disks open on a server refuse the
    // third, while disks on other servers or in other transport modes do not count.
    if (kit.nNbdDiskLimit <= 0) return false;
    int open = 0;
    kit.disks.ForEach([&](const DiskRef& disk) {
        if (IsNbdMode(disk->strMode) && disk->strServer == server) ++open;
    });
    return open >= kit.nNbdDiskLimit;
}

bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

VixError VixDiskLib_Create(VixDiskLibConnection, const char*, const VixDiskLibCreateParams*, VixDiskLibProgressFunc,
                           void*) {
    return NotSupported("VixDiskLib_Create");
}

VixError VixDiskLib_CreateChild(VixDiskLibHandle, const char*, VixDiskLibDiskType, VixDiskLibProgressFunc, void*) {
    return NotSupported("VixDiskLib_CreateChild");
}

VixError VixDiskLib_Open(VixDiskLibConnection connection, const char* path, uint32_t flags,
                         VixDiskLibHandle* diskHandle) {
    std::string name = path ? path : "";
    VixError err = EnterCall("VixDiskLib_Open", name);
    if (err != ZXVDDK_OK) return err;
    // The connection is looked up by address before it is dereferenced below. An open refused here
    // or by EnterCall is not recorded.
    if (!diskHandle || !IsLiveConnection(connection)) return ZXVDDK_E_INVALID_ARG;
    const ZxVixDiskLibConnectionRec& conn = *connection;
    auto disk = std::make_shared<ZxVixDiskLibHandleRec>();
    disk->strPath = name;
    disk->strServer = conn.strServer;
    err = LocalPathOf(conn, path, disk->strLocalPath);
    // Each step runs only if the ones before it succeeded, and the first error is carried down to
    // the record of the call.
    if (err == ZXVDDK_OK) err = ChooseTransport(conn, disk->strMode);
    // Local disks are exempt, as they use no connection of a server.
    if (err == ZXVDDK_OK && !conn.bLocal && IsNbdMode(disk->strMode)) {
        Kit& kit = Kit::Get();
        std::lock_guard<std::mutex> hold(kit.mutex);
        if (NbdLimitReachedLocked(kit, disk->strServer)) {
            kit.CountLocked("nbdLimitRefusals");
            err = ZXVDDKSIM_E_NBD_LIMIT;
        }
    }
    if (err == ZXVDDK_OK) {
        ZxVDisk::OpenOptions options;
        // Either side can make the disk read-only: the flag of this open or the connection it goes
        // through. The handle remembers it for the write checks.
        options.bReadOnly = disk->bReadOnly = (flags & ZXVDDK_FLAG_OPEN_READ_ONLY) || conn.bReadOnly;
        options.resolveParent = ResolveParentOf;
        ZxVDisk::Status status = ZxVDisk::VDisk::Open(disk->strLocalPath, options, &disk->disk);
        if (!status.ok()) Log(0, "Cannot open %s: %s\n", name.c_str(), status.message.c_str());
        err = ErrorOf(status);
    }
    // Recorded late, since the transport is known only now; a failed open leaves it empty.
    RecordCall("VixDiskLib_Open", "path=" + name + "\nflags=" + std::to_string(flags) + "\ntransport=" +
                                      (err == ZXVDDK_OK ? disk->strMode : std::string()) + "\n");
    if (err != ZXVDDK_OK) return err;
    Log(1, "Opened %s using transport %s\n", name.c_str(), disk->strMode.c_str());
    // Set before the disk is inserted: once it is in the Kit, other threads can find it, and they
    // use the workers without a null check.
    disk->workers = std::make_shared<DiskWorkers>();
    Kit& kit = Kit::Get();
    std::lock_guard<std::mutex> hold(kit.mutex);
    *diskHandle = disk.get();
    // The Kit's share keeps the disk alive after this function returns. The handle given to the
    // caller is just the address and owns nothing.
    kit.disks.Insert(disk);
    kit.CountLocked("opens");
    return ZXVDDK_OK;
}

VixError VixDiskLib_Close(VixDiskLibHandle diskHandle) {
    DiskRef disk = FindDisk(diskHandle);
    // An error from here leaves the disk open and usable, so the caller can close it again.
    VixError err = EnterCall("VixDiskLib_Close", PathOf(disk));
    if (err != ZXVDDK_OK) return err;
    if (!disk) return ZXVDDKSIM_E_INVALID_HANDLE;
    // Requests still in flight finish before the handle goes; tests see that
    // it happened.
    WaitPending(*disk, true);
    {
        Kit& kit = Kit::Get();
        std::lock_guard<std::mutex> hold(kit.mutex);
        // Of two threads closing the same handle, both may get this far, but the erase succeeds
        // for one only; the other must not count a close or stop the workers.
        if (!kit.disks.Erase(diskHandle)) return ZXVDDKSIM_E_INVALID_HANDLE;  // closed meanwhile
        kit.CountLocked("closes");
    }
    // Comes after the erase, so no new call finds the disk. A thread that looked it up earlier may
    // still have submitted a request since the wait: the workers serve what they took before they
    // end, and refuse what comes later.
    disk->workers->Stop();
    return ZXVDDK_OK;
}

VixError VixDiskLib_Read(VixDiskLibHandle diskHandle, VixDiskLibSectorType startSector,
                         VixDiskLibSectorType numSectors, uint8_t* readBuffer) {
    return SyncIO("VixDiskLib_Read", false, diskHandle, startSector, numSectors, readBuffer, nullptr);
}

VixError VixDiskLib_Write(VixDiskLibHandle diskHandle, VixDiskLibSectorType startSector,
                          VixDiskLibSectorType numSectors, const uint8_t* writeBuffer) {
    return SyncIO("VixDiskLib_Write", true, diskHandle, startSector, numSectors, nullptr, writeBuffer);
}

VixError VixDiskLib_ReadAsync(VixDiskLibHandle diskHandle, VixDiskLibSectorType startSector,
                              VixDiskLibSectorType numSectors, uint8_t* readBuffer, VixDiskLibCompletionCB callback,
                              void* cbData) {
    return AsyncIO("VixDiskLib_ReadAsync", diskHandle, startSector, numSectors, readBuffer, false, callback, cbData);
}

VixError VixDiskLib_WriteAsync(VixDiskLibHandle diskHandle, VixDiskLibSectorType startSector,
                               VixDiskLibSectorType numSectors, const uint8_t* writeBuffer,
                               VixDiskLibCompletionCB callback, void* cbData) {
    // The request only reads the buffer; it is kept as a plain pointer.
    return AsyncIO("VixDiskLib_WriteAsync", diskHandle, startSector, numSectors, const_cast<uint8_t*>(writeBuffer),
                   true, callback, cbData);
}

VixError VixDiskLib_Wait(VixDiskLibHandle diskHandle) {
    DiskRef disk = FindDisk(diskHandle);
    VixError err = EnterCall("VixDiskLib_Wait", PathOf(disk));
    if (err != ZXVDDK_OK) return err;
    if (!disk) return ZXVDDKSIM_E_INVALID_HANDLE;
    // Covers requests submitted up to now and also those other threads add while it waits, since
    // it ends when nothing at all is pending.
    WaitPending(*disk, false);
    return ZXVDDK_OK;
}

// Writes go straight to the extent files; there is nothing to flush.
VixError VixDiskLib_Flush(VixDiskLibHandle diskHandle) {
    DiskRef disk = FindDisk(diskHandle);
    VixError err = EnterCall("VixDiskLib_Flush", PathOf(disk));
    if (err != ZXVDDK_OK) return err;
    return disk ? VixError(ZXVDDK_OK) : VixError(ZXVDDKSIM_E_INVALID_HANDLE);
}

const char* VixDiskLib_GetTransportMode(VixDiskLibHandle diskHandle) {
    Count("VixDiskLib_GetTransportMode");
    DiskRef disk = FindDisk(diskHandle);
    // The text lives as long as the handle, as the kit's does.
    return disk ? disk->strMode.c_str() : nullptr;
}

VixError VixDiskLib_GetInfo(VixDiskLibHandle diskHandle, VixDiskLibInfo** info) {
    DiskRef disk = FindDisk(diskHandle);
    VixError err = EnterCall("VixDiskLib_GetInfo", PathOf(disk));
    if (err != ZXVDDK_OK) return err;
    if (!disk) return ZXVDDKSIM_E_INVALID_HANDLE;
    if (!info) return ZXVDDK_E_INVALID_ARG;
    // Zeroed, so the texts set only under a condition below stay null when the disk has none, and
    // FreeInfo can free them regardless.
    auto* out = static_cast<VixDiskLibInfo*>(calloc(1, sizeof(VixDiskLibInfo)));
    if (!out) return ZXVDDK_E_OUT_OF_MEMORY;
    out->capacity = disk->disk->Capacity() / ZXVDDK_SECTOR_SIZE;
    // The geometry ESX reports for large SCSI disks.
    VixDiskLibGeometry geometry{0, 255, 63};
    // Whole cylinders of 255 * 63 = 16065 sectors; the rest is cut off. A disk of 83886080 sectors
    // gets 5221 cylinders, which covers slightly less than its capacity, so the size must be taken
    // from capacity.
    uint64_t cylinders = out->capacity / (255 * 63);
    // The field has 32 bits: a larger number is held at the maximum and not wrapped to a small
    // one.
    geometry.cylinders = cylinders > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(cylinders);
    out->biosGeo = out->physGeo = geometry;
    out->adapterType = ZXVDDK_ADAPTER_SCSI_LSILOGIC;
    // Counts the files of the chain, the opened one included, so a disk without a parent has 1.
    out->numLinks = static_cast<int>(disk->disk->ChainPaths().size());
    const ZxVDisk::Descriptor& top = disk->disk->TopDescriptor();
    if (!top.strParentHint.empty()) out->parentFileNameHint = strdup(top.strParentHint.c_str());
    std::string uuid = top.Ddb("ddb.uuid");
    if (!uuid.empty()) out->uuid = strdup(uuid.c_str());
    out->logicalSectorSize = out->physicalSectorSize = ZXVDDK_SECTOR_SIZE;
    *info = out;
    return ZXVDDK_OK;
}

void VixDiskLib_FreeInfo(VixDiskLibInfo* info) {
    Count("VixDiskLib_FreeInfo");
    if (!info) return;
    // Must match GetInfo: both texts are strdup copies owned by the record, and freeing null does
    // nothing.
    free(info->parentFileNameHint);
    free(info->uuid);
    free(info);
}

VixError VixDiskLib_QueryAllocatedBlocks(VixDiskLibHandle diskHandle, VixDiskLibSectorType startSector,
                                         VixDiskLibSectorType numSectors, VixDiskLibSectorType chunkSize,
                                         VixDiskLibBlockList** blockList) {
    DiskRef disk = FindDisk(diskHandle);
    VixError err = EnterCall("VixDiskLib_QueryAllocatedBlocks", PathOf(disk));
    if (err != ZXVDDK_OK) return err;
    if (!disk) return ZXVDDKSIM_E_INVALID_HANDLE;
    // The kit's own limits on a query.
    uint64_t offset = 0, length = 0;
    // The minimum is tested first, which keeps a chunk size of 0 from reaching the divisions. The
    // length must be whole chunks, so rounding up below never passes the end of the query.
    if (!blockList || chunkSize < ZXVDDK_MIN_CHUNK_SIZE || numSectors % chunkSize != 0 ||
        numSectors / chunkSize > ZXVDDK_MAX_CHUNK_NUMBER || !ByteRange(*disk, startSector, numSectors, offset, length))
        return ZXVDDK_E_INVALID_ARG;
    std::vector<ZxVDisk::Range> ranges;
    err = ErrorOf(disk->disk->AllocatedRanges(&ranges));
    if (err != ZXVDDK_OK) return err;
    // Whole chunks that hold allocated data, joined when they touch.
    std::vector<VixDiskLibBlock> blocks;
    const uint64_t chunkBytes = chunkSize * ZXVDDK_SECTOR_SIZE;
    const uint64_t end = offset + length;
    for (const auto& range : ranges) {
        // Cut to the queried part; a range wholly before or after it comes out empty and is
        // skipped.
        uint64_t from = std::max(range.offset, offset), to = std::min(range.offset + range.length, end);
        if (from >= to) continue;
        // Chunks are counted from the start of the query, not of the disk. With start 256 and
        // chunks of 128 sectors, data in sectors 300 to 399 rounds down to 256 and up to 512,
        // giving one block of 256 sectors at 256.
        uint64_t first = offset + (from - offset) / chunkBytes * chunkBytes;
        uint64_t last = offset + (to - offset + chunkBytes - 1) / chunkBytes * chunkBytes;
        uint64_t firstSector = first / ZXVDDK_SECTOR_SIZE, lastSector = last / ZXVDDK_SECTOR_SIZE;
        // Two ranges may round into the same chunk, which must not be listed twice. After the
        // block 256 to 512, data in sectors 500 to 519 rounds to 384 to 640 and stretches it to
        // 256 to 640. Only the last block is compared, so this relies on the ranges coming in
        // ascending order.
        if (!blocks.empty() && blocks.back().offset + blocks.back().length >= firstSector) {
            blocks.back().length = std::max(blocks.back().offset + blocks.back().length, lastSector) - blocks.back().offset;
        } else {
            blocks.push_back(VixDiskLibBlock{firstSector, lastSector - firstSector});
        }
    }
    // The blocks follow the header in one allocation, which is why a single free releases the
    // list. Room for one block is kept even when nothing is allocated; that answer is a success
    // with numBlocks 0.
    size_t bytes = offsetof(VixDiskLibBlockList, blocks) + std::max<size_t>(blocks.size(), 1) * sizeof(VixDiskLibBlock);
    auto* list = static_cast<VixDiskLibBlockList*>(calloc(1, bytes));
    if (!list) return ZXVDDK_E_OUT_OF_MEMORY;
    list->numBlocks = static_cast<uint32_t>(blocks.size());
    if (!blocks.empty()) memcpy(list->blocks, blocks.data(), blocks.size() * sizeof(VixDiskLibBlock));
    *blockList = list;
    return ZXVDDK_OK;
}

VixError VixDiskLib_FreeBlockList(VixDiskLibBlockList* blockList) {
    Count("VixDiskLib_FreeBlockList");
    free(blockList);
    return ZXVDDK_OK;
}

VixError VixDiskLib_GetMetadataKeys(VixDiskLibHandle diskHandle, char* keys, size_t maxLen, size_t* requiredLen) {
    DiskRef disk = FindDisk(diskHandle);
    VixError err = EnterCall("VixDiskLib_GetMetadataKeys", PathOf(disk));
    if (err != ZXVDDK_OK) return err;
    if (!disk) return ZXVDDKSIM_E_INVALID_HANDLE;
    ZxVDisk::Descriptor descriptor;
    err = ReadDdb(*disk, descriptor);
    if (err != ZXVDDK_OK) return err;
    // Each key with its NUL, then an empty text.
    std::string all;
    // Entries without the prefix are left out, and the prefix is taken off, so a key listed here
    // can be passed to ReadMetadata as it is. Keys "a" and "bc" give a, NUL, b, c, NUL, NUL: 6
    // bytes.
    for (const auto& entry : descriptor.ddb)
        if (entry.first.compare(0, strlen(kDdbPrefix), kDdbPrefix) == 0)
            all.append(entry.first.substr(strlen(kDdbPrefix))).push_back('\0');
    all.push_back('\0');
    return CopyOut(all, keys, maxLen, requiredLen);
}

VixError VixDiskLib_ReadMetadata(VixDiskLibHandle diskHandle, const char* key, char* buf, size_t bufLen,
                                 size_t* requiredLen) {
    DiskRef disk = FindDisk(diskHandle);
    VixError err = EnterCall("VixDiskLib_ReadMetadata", PathOf(disk));
    if (err != ZXVDDK_OK) return err;
    if (!disk) return ZXVDDKSIM_E_INVALID_HANDLE;
    if (!key || !*key) return ZXVDDK_E_INVALID_ARG;
    ZxVDisk::Descriptor descriptor;
    err = ReadDdb(*disk, descriptor);
    if (err != ZXVDDK_OK) return err;
    // The stored name has to match exactly, prefix included. The NUL is added to the value so that
    // CopyOut counts it in the needed length.
    for (const auto& entry : descriptor.ddb)
        if (entry.first == kDdbPrefix + std::string(key)) return CopyOut(entry.second + '\0', buf, bufLen, requiredLen);
    return ZXVDDKSIM_E_KEY_NOT_FOUND;
}

VixError VixDiskLib_WriteMetadata(VixDiskLibHandle diskHandle, const char* key, const char* val) {
    DiskRef disk = FindDisk(diskHandle);
    VixError err = EnterCall("VixDiskLib_WriteMetadata", PathOf(disk));
    if (err != ZXVDDK_OK) return err;
    if (!disk) return ZXVDDKSIM_E_INVALID_HANDLE;
    // The descriptor is a text file with one entry to a line, so a line break in either part, or a
    // quote in the value, would spoil it when read back. An empty value is accepted.
    if (!key || !*key || !val || strchr(key, '\n') || strchr(val, '\n') || strchr(val, '"'))
        return ZXVDDK_E_INVALID_ARG;
    if (disk->bReadOnly) return ZXVDDKSIM_E_FILE_READ_ONLY;
    // Held from the read to the write: the whole descriptor is written back, so of two writers
    // working at once the later would undo the other's key.
    std::lock_guard<std::mutex> hold(MetadataLock());
    ZxVDisk::Descriptor descriptor;
    err = ReadDdb(*disk, descriptor);
    if (err != ZXVDDK_OK) return err;
    descriptor.SetDdb(kDdbPrefix + std::string(key), val);
    return ErrorOf(ZxVDisk::WriteDescriptorFile(disk->strLocalPath, descriptor));
}

VixError VixDiskLib_Clone(VixDiskLibConnection dstConnection, const char* dstPath, VixDiskLibConnection srcConnection,
                          const char* srcPath, const VixDiskLibCreateParams* createParams,
                          VixDiskLibProgressFunc /*progressFunc*/, void* /*progressCallbackData*/,
                          VixDiskLibBool overWrite) {
    std::string target = dstPath ? dstPath : "";
    std::ostringstream text;
    // The texts are recorded ahead of the checks, so a refused clone can be looked at too. Without
    // parameters their lines are missing altogether.
    text << "dstPath=" << target << "\nsrcPath=" << (srcPath ? srcPath : "") << "\n";
    if (createParams)
        text << "diskType=" << createParams->diskType << "\nadapterType=" << createParams->adapterType
             << "\nhwVersion=" << createParams->hwVersion << "\ncapacity=" << createParams->capacity << "\n";
    text << "overWrite=" << (overWrite ? 1 : 0) << "\n";
    RecordCall("VixDiskLib_Clone", text.str());
    VixError err = EnterCall("VixDiskLib_Clone", target);
    if (err != ZXVDDK_OK) return err;
    // Both connections are looked up before they are dereferenced for the paths below.
    if (!createParams || !IsLiveConnection(dstConnection) || !IsLiveConnection(srcConnection))
        return ZXVDDK_E_INVALID_ARG;
    // The stand-in clones to a flat disk only, which is all the library asks for.
    if (createParams->diskType != ZXVDDK_DISK_VMFS_FLAT) return ZXVDDKSIM_E_NOT_SUPPORTED;
    std::string source, destination;
    err = LocalPathOf(*srcConnection, srcPath, source);
    if (err == ZXVDDK_OK) err = LocalPathOf(*dstConnection, dstPath, destination);
    if (err != ZXVDDK_OK) return err;
    // Without overWrite an existing target is left untouched and refused. With it, the old disk is
    // deleted first, and a failed deletion ends the call before anything is copied.
    if (FileExists(destination)) {
        if (!overWrite) return ZXVDDKSIM_E_FILE_EXISTS;
        err = ErrorOf(ZxVDisk::DeleteDisk(destination));
        if (err != ZXVDDK_OK) return err;
    }
    // The source's whole chain goes into one disk with all its space provided. The adapter type,
    // hardware version and capacity of the parameters are only recorded; they are not passed on
    // here.
    ZxVDisk::Status status = ZxVDisk::CloneChain(source, destination, ZxVDisk::Provisioning::Thick);
    if (!status.ok()) Log(0, "Cannot clone %s to %s: %s\n", source.c_str(), target.c_str(), status.message.c_str());
    return ErrorOf(status);
}

VixError VixDiskLib_SpaceNeededForClone(VixDiskLibHandle diskHandle, VixDiskLibDiskType cloneDiskType,
                                        uint64_t* spaceNeeded) {
    DiskRef disk = FindDisk(diskHandle);
    VixError err = EnterCall("VixDiskLib_SpaceNeededForClone", PathOf(disk));
    if (err != ZXVDDK_OK) return err;
    if (!disk) return ZXVDDKSIM_E_INVALID_HANDLE;
    if (!spaceNeeded) return ZXVDDK_E_INVALID_ARG;
    // Accepts the same single type as Clone, so a size is never promised for a clone that would be
    // refused. The answer is in bytes, while GetInfo gives the capacity in sectors.
    if (cloneDiskType != ZXVDDK_DISK_VMFS_FLAT) return ZXVDDKSIM_E_NOT_SUPPORTED;
    // A flat clone holds the whole capacity.
    *spaceNeeded = disk->disk->Capacity();
    return ZXVDDK_OK;
}

VixError VixDiskLib_Unlink(VixDiskLibConnection, const char*) { return NotSupported("VixDiskLib_Unlink"); }

VixError VixDiskLib_Grow(VixDiskLibConnection, const char*, VixDiskLibSectorType, VixDiskLibBool,
                         VixDiskLibProgressFunc, void*) {
    return NotSupported("VixDiskLib_Grow");
}

VixError VixDiskLib_Shrink(VixDiskLibHandle, VixDiskLibProgressFunc, void*) {
    return NotSupported("VixDiskLib_Shrink");
}

VixError VixDiskLib_Defragment(VixDiskLibHandle, VixDiskLibProgressFunc, void*) {
    return NotSupported("VixDiskLib_Defragment");
}

VixError VixDiskLib_Rename(const char*, const char*) { return NotSupported("VixDiskLib_Rename"); }

VixError VixDiskLib_IsAttachPossible(VixDiskLibHandle, VixDiskLibHandle) {
    return NotSupported("VixDiskLib_IsAttachPossible");
}

VixError VixDiskLib_Attach(VixDiskLibHandle, VixDiskLibHandle) { return NotSupported("VixDiskLib_Attach"); }

VixError VixDiskLib_CheckRepair(VixDiskLibConnection, const char*, VixDiskLibBool) {
    return NotSupported("VixDiskLib_CheckRepair");
}
