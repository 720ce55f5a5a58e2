// The mount library's behaviour: disk sets of named disks, volumes as the
// control interface sets them, mount and dismount marks.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/vddk/KitMountTable.h"
#include "platform/vddk/KitState.h"

using namespace ZxVddkSim;

// Holds the names as the caller spelled them, not the local paths they resolve to. A name gets in
// only after OpenDisks has found its file.
struct ZxVixDiskSetRec {
    std::vector<std::string> disks;
};

// GetVolumeHandles fills this by position, so reordering the fields changes what that initialiser
// sets. The set pointer does not keep the disk set alive.
struct ZxVixVolumeRec {
    ZxVixDiskSetRec* set = nullptr;
    uint32_t nIndex = 0;
    bool bLink = true;
    bool bMounted = false;
};

ZXVDDK_EXPORT ZxVddkSim_MountTable_t ZxVddkSim_MountTable;

namespace {

// Disk sets and volume arrays handed out and not yet given back.
struct MountState {
    // Membership is the validity test for a handle: it is looked up by pointer value before
    // anything dereferences it.
    std::set<ZxVixDiskSetRec*> sets;
    std::set<VixVolumeHandle*> volumeArrays;
    std::set<ZxVixVolumeRec*> volumes;
};

// Takes no lock itself; the functions here call it with the kit's mutex held.
MountState& Mounts() {
    static MountState* state = new MountState;  // outlives static destruction
    return *state;
}

// The arguments are recorded before EnterCall, so they can be read back even when the call is
// scripted to fail. Null strings are written as empty text, and callbacks reads 3 only if all
// three are set; two of three still give 0.
VixError MountInit(uint32_t major, uint32_t minor, VixDiskLibGenericLogFunc* log, VixDiskLibGenericLogFunc* warn,
                   VixDiskLibGenericLogFunc* panic, const char* libDir, const char* configFile) {
    RecordCall("VixMntapi_Init", "major=" + std::to_string(major) + "\nminor=" + std::to_string(minor) +
                                     "\nlibDir=" + (libDir ? libDir : "") + "\nconfigFile=" +
                                     (configFile ? configFile : "") + "\ncallbacks=" +
                                     (log && warn && panic ? "3" : "0") + "\n");
    return EnterCall("VixMntapi_Init");
}

void MountExit() { Count("VixMntapi_Exit"); }

// One bad disk fails the whole call: the unique_ptr then frees the partly filled set and the
// handle stays unwritten.
VixError OpenDisks(VixDiskLibConnection connection, const char* diskNames[], size_t numberOfDisks, uint32_t,
                   VixDiskSetHandle* handle) {
    // Only the first disk name is offered to gates and scripted failures, so a rule aimed at the
    // second disk's path does not match here.
    VixError err = EnterCall("VixMntapi_OpenDisks", numberOfDisks && diskNames ? diskNames[0] : "");
    if (err != ZXVDDK_OK) return err;
    if (!handle || !diskNames || numberOfDisks == 0 || !IsLiveConnection(connection)) return ZXVDDK_E_INVALID_ARG;
    auto set = std::make_unique<ZxVixDiskSetRec>();
    for (size_t i = 0; i < numberOfDisks; ++i) {
        std::string local;
        err = LocalPathOf(*connection, diskNames[i], local);
        struct stat st;
        if (err == ZXVDDK_OK && stat(local.c_str(), &st) != 0) err = ZXVDDKSIM_E_FILE_NOT_FOUND;
        if (err != ZXVDDK_OK) return err;
        set->disks.push_back(diskNames[i]);
    }
    Kit& kit = Kit::Get();
    // Locked only now because IsLiveConnection and LocalPathOf take the same non-recursive mutex;
    // holding it around the loop would deadlock.
    std::lock_guard<std::mutex> hold(kit.mutex);
    *handle = set.get();
    // Ownership moves from the unique_ptr to the registry, until CloseDiskSet deletes the set.
    Mounts().sets.insert(set.release());
    return ZXVDDK_OK;
}

// Records of a disk set and an operating system are not kept by the stand-in.
VixError GetDiskSetInfo(VixDiskSetHandle, VixDiskSetInfo**) {
    // Uses Count rather than EnterCall, so gates and scripted errors do not apply here.
    Count("VixMntapi_GetDiskSetInfo");
    return ZXVDDKSIM_E_NOT_SUPPORTED;
}
void FreeDiskSetInfo(VixDiskSetInfo*) { Count("VixMntapi_FreeDiskSetInfo"); }
VixError GetOsInfo(VixDiskSetHandle, VixOsInfo**) {
    Count("VixMntapi_GetOsInfo");
    return ZXVDDKSIM_E_NOT_SUPPORTED;
}
void FreeOsInfo(VixOsInfo*) { Count("VixMntapi_FreeOsInfo"); }

VixError CloseDiskSet(VixDiskSetHandle diskSet) {
    VixError err = EnterCall("VixMntapi_CloseDiskSet");
    if (err != ZXVDDK_OK) return err;
    Kit& kit = Kit::Get();
    std::lock_guard<std::mutex> hold(kit.mutex);
    // The erase doubles as the check: an unknown, null or already closed handle removes nothing,
    // so the delete runs once per set.
    if (!Mounts().sets.erase(diskSet)) return ZXVDDKSIM_E_INVALID_HANDLE;
    delete diskSet;
    return ZXVDDK_OK;
}

// Each call builds new records, so the same volume obtained through two calls carries two
// independent mount marks.
VixError GetVolumeHandles(VixDiskSetHandle diskSet, size_t* numberOfVolumes, VixVolumeHandle** volumeHandles) {
    VixError err = EnterCall("VixMntapi_GetVolumeHandles");
    if (err != ZXVDDK_OK) return err;
    if (!numberOfVolumes || !volumeHandles) return ZXVDDK_E_INVALID_ARG;
    Kit& kit = Kit::Get();
    std::lock_guard<std::mutex> hold(kit.mutex);
    if (!Mounts().sets.count(diskSet)) return ZXVDDKSIM_E_INVALID_HANDLE;
    // The extra zeroed slot ends the array with a null that FreeVolumeHandles relies on. Two
    // volumes take three slots, and no volumes still give a valid array holding just the null.
    auto* array = static_cast<VixVolumeHandle*>(calloc(kit.nVolumes + 1, sizeof(VixVolumeHandle)));
    if (!array) return ZXVDDK_E_OUT_OF_MEMORY;
    for (uint32_t i = 0; i < kit.nVolumes; ++i) {
        array[i] = new ZxVixVolumeRec{diskSet, i, kit.bVolumeLinks, false};
        Mounts().volumes.insert(array[i]);
    }
    Mounts().volumeArrays.insert(array);
    *numberOfVolumes = kit.nVolumes;
    *volumeHandles = array;
    return ZXVDDK_OK;
}

void FreeVolumeHandles(VixVolumeHandle* volumeHandles) {
    Count("VixMntapi_FreeVolumeHandles");
    Kit& kit = Kit::Get();
    std::lock_guard<std::mutex> hold(kit.mutex);
    // Arrays that were not handed out here, or were freed before, are ignored.
    if (!Mounts().volumeArrays.erase(volumeHandles)) return;
    // Walks to the null and not to kit.nVolumes, which may have changed since the array was built.
    for (VixVolumeHandle* volume = volumeHandles; *volume; ++volume) {
        Mounts().volumes.erase(*volume);
        delete *volume;
    }
    free(volumeHandles);
}

// Setting a mark that is already set succeeds, so a second mount of a volume is no error.
VixError SetMounted(const char* call, VixVolumeHandle volumeHandle, bool mounted) {
    VixError err = EnterCall(call);
    if (err != ZXVDDK_OK) return err;
    Kit& kit = Kit::Get();
    std::lock_guard<std::mutex> hold(kit.mutex);
    if (!Mounts().volumes.count(volumeHandle)) return ZXVDDKSIM_E_INVALID_HANDLE;
    volumeHandle->bMounted = mounted;
    return ZXVDDK_OK;
}

VixError MountVolume(VixVolumeHandle volumeHandle, VixDiskLibBool) {
    return SetMounted("VixMntapi_MountVolume", volumeHandle, true);
}

VixError DismountVolume(VixVolumeHandle volumeHandle, VixDiskLibBool) {
    return SetMounted("VixMntapi_DismountVolume", volumeHandle, false);
}

VixError GetVolumeInfo(VixVolumeHandle volumeHandle, VixVolumeInfo** info) {
    VixError err = EnterCall("VixMntapi_GetVolumeInfo");
    if (err != ZXVDDK_OK) return err;
    if (!info) return ZXVDDK_E_INVALID_ARG;
    Kit& kit = Kit::Get();
    std::lock_guard<std::mutex> hold(kit.mutex);
    if (!Mounts().volumes.count(volumeHandle)) return ZXVDDKSIM_E_INVALID_HANDLE;
    // Zeroed memory leaves symbolicLink null for a volume without a link.
    auto* out = static_cast<VixVolumeInfo*>(calloc(1, sizeof(VixVolumeInfo)));
    if (!out) return ZXVDDK_E_OUT_OF_MEMORY;
    std::string index = std::to_string(volumeHandle->nIndex + 1);
    out->type = 1;
    out->isMounted = volumeHandle->bMounted ? 1 : 0;
    // The strings are copied with strdup because FreeVolumeInfo releases them with free. Index 0
    // gives the link name ending in ZxVolume1.
    if (volumeHandle->bLink) out->symbolicLink = strdup(("\\\\.\\ZxVolume" + index).c_str());
    out->numGuestMountPoints = 1;
    // Index 0 is mounted at /, index 1 at /volume2.
    out->inGuestMountPoints[0] = strdup(volumeHandle->nIndex == 0 ? "/" : ("/volume" + index).c_str());
    *info = out;
    return ZXVDDK_OK;
}

void FreeVolumeInfo(VixVolumeInfo* info) {
    Count("VixMntapi_FreeVolumeInfo");
    if (!info) return;
    // The link may be null, which free accepts.
    free(info->symbolicLink);
    for (size_t i = 0; i < info->numGuestMountPoints; ++i) free(info->inGuestMountPoints[i]);
    free(info);
}

// The entries are positional and must follow the order of ZXVMNT_FUNCTIONS. MountVolume and
// DismountVolume have the same signature, so swapping them would still compile.
const ZxVddkSimMountTable kTable = {MountInit,        MountExit,         OpenDisks,      GetDiskSetInfo,
                                    FreeDiskSetInfo,  CloseDiskSet,      GetVolumeHandles, FreeVolumeHandles,
                                    GetOsInfo,        FreeOsInfo,        MountVolume,    DismountVolume,
                                    GetVolumeInfo,    FreeVolumeInfo};

}  // namespace

const ZxVddkSimMountTable* ZxVddkSim_MountTable(void) { return &kTable; }
