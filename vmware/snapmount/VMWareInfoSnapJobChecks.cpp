// Tests of a snapshot job's mount settings that the snapshot steps ask.
#include "vmware/VMWareInfo.h"

bool CVMWareInfo::IsEsxServerSetForMount(const MountCtx& ctx) {
    std::string host;
    return !ctx.m_strSnapMountPath.empty() && GetValueFromJSON(ctx.m_strSnapMountPath, "esxname", host) &&
           !host.empty();
}
