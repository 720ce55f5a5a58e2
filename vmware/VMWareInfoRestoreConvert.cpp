// Conversion restore: a machine backed up from another hypervisor is built
// as a new VMware machine, created empty and given its disks, then set to
// the source's CPUs, memory, firmware, adapters and boot disk.
#include "vmware/RestoreCtxRoles.h"
#include "vmware/VMWareInfo.h"
#include "vmware/VMWareInfoRestoreHelpers.h"

using namespace ZxRestore;
using VMInfoStructs::SVMInfo;

namespace {
// VM_PROP_HOST_VM_LIST | VM_PROP_VM_DISK_LIST | VM_PROP_VM_GUEST_INFO | VM_PROP_VM_HOST_INFO
const UINT64 kControllerMask = 0x20000013;
}  // namespace

std::string CVMWareInfo::GetVMDiskControllerTypeForConversion(const RestoreCtx& ctx) {
    SVMInfo vm;
    if (!GetVMInfoForVM(ctx.m_strVMName, ctx.m_strNewVMGuid, ctx.m_strDestHost, kControllerMask, 0, vm)) {
        SetLastVMError(Code(1));
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM [%s] Not found!!", ctx.m_strVMName.c_str());
        return std::string();
    }
    for (const VMInfoStructs::SVMDiskController& controller : vm.vecDiskControllers) {
        if (controller.strControllerName != "scsi") continue;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Disk controller [%s] scsi type [%s]",
                        controller.strControllerName.c_str(), controller.strScsiType.c_str());
        return controller.strScsiType;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Could not find scsi disk controller");
    return std::string();
}
