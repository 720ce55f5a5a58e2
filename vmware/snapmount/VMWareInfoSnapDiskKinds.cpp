// Which disks of a machine an array snapshot backup takes: the job's
// switches for independent disks and raw device mappings.
#include "vmware/VMWareInfo.h"

bool CVMWareInfo::IsIndependentDiskSnapEnabled(const MountCtx& ctx) { return ctx.m_bIndependentDiskSnapEnabled; }

bool CVMWareInfo::IsRDMSnapEnabled(const MountCtx& ctx) { return ctx.m_bRDMSnapEnabled; }

bool CVMWareInfo::IsDiskAllowedForSnapBackup(DiskType_t kind, bool independent, const MountCtx& ctx) {
    // A dependent disk always lives in the datastore's snapshot.
    if (!independent) return true;
    if (!IsIndependentDiskSnapEnabled(ctx)) return false;
    if (kind == VwDiskTypeVmfsRawDeviceMap || kind == VwDiskTypeVmfsPassThroughRawDeviceMap)
        return IsRDMSnapEnabled(ctx);
    return true;
}
