// What a snapshot engine id means to the snapshot mounts, and which per-VM
// results of a snapshot job still let the array snapshot go on.
#include "vmware/VMWareInfo.h"

#include "common/VMInfoErrorCodes.h"

bool CVMWareInfo::IsVMBasedSnapEngine(const MountCtx& ctx) {
    const int engine = static_cast<int>(ctx.m_nSnapEngineID);
    return isVVolSnap(engine) || IsVMCentricSnapEngine(engine);
}

bool CVMWareInfo::IsVMSnapshotBasedMount(const MountCtx& ctx) {
    const int engine = static_cast<int>(ctx.m_nSnapEngineID);
    return isVVolSnap(engine) || engine == 77;
}

bool CVMWareInfo::bIsKELQMiningError(int code) {
    return code == ErrorCodes::kDiskBlockInfo || code == ErrorCodes::kQuiesceFailed ||
           code == ErrorCodes::kSnapVMWarning2001 || code == ErrorCodes::kSnapVMWarning2002;
}

bool CVMWareInfo::_VerifySnapMountParams(const MountCtx& ctx, int& error) {
    // The caller makes this the job's last error when the answer is false.
    error = 0;
    size_t failed = 0;
    for (const auto& entry : ctx.m_mapVMInfo) {
        const int code = static_cast<int>(entry.second.nSnapErrorCode);
        if (code == 0 || bIsKELQMiningError(code)) continue;
        ++failed;
        error = code;
    }
    return failed != ctx.m_mapVMInfo.size();
}

std::string CVMWareInfo::GetEngineStringFromType(int engine) {
    switch (engine) {
        case 3:
            return "NETAPP";
        case 19:
            return "celerra";
        case 27:
            return "Isilon";
        case 55:
        case 56:
            return "Nutanix";
        default:
            return std::string();
    }
}
