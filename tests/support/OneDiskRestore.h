// A restore of one disk into a machine, as the restore initialisation sets it
// up before the agent writes: the context with its one disk written through
// the virtual-disk slots (thin, the kit's NBD transport, host esx1, the disk
// on ds1 under the name "[ds0] src/src.vmdk" in the backup).
#pragma once

#include <string>

#include "include/VMInfoContexts.h"
#include "vmware/VMwareUtils.h"

namespace ZxTest {
inline RestoreCtx OneDiskRestore(const std::string& vmName, const std::string& vmGuid, UINT64 capacity) {
    RestoreCtx ctx;
    ctx.m_eRestoreFlavor = 1;
    ctx.m_strVMName = vmName;
    ctx.m_strNewVMGuid = vmGuid;
    ctx.m_strDestHost = "esx1";
    ctx.m_nTransportMode = VCB_TRANSPORT_NBD;
    VMInfoStructs::SDisk disk;
    disk.eDiskType = static_cast<DiskType_t>(18);
    disk.strBackupFileName = "[ds0] src/src.vmdk";
    disk.strDatastoreName = "ds1";
    disk.nProvisioningType = 2;
    disk.llMaxSize = capacity;
    disk.llCurrSize = capacity;
    ctx.m_vecDisks = {disk};
    return ctx;
}
}  // namespace ZxTest
