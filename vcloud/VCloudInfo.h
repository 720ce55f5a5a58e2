// CVCloudInfo: the implementation for vCloud Director servers.
#pragma once

#include "frame/VMInfo.h"

class CVCloudInfo : public CVMInfo {
public:
    explicit CVCloudInfo(VirtualServerInstanceType type);
    ~CVCloudInfo() override;

    int MountVM(const MountCtx& ctx) override;
    int UnmountVM(const MountCtx& ctx) override;
    int GetFileMountInfo(const MountCtx& ctx, std::vector<VMInfoStructs::SMountInfoFile>& info) override;
    int GetFullMountInfo(const MountCtx& ctx, std::vector<VMInfoStructs::SMountInfoFull>& info) override;
    int CollectMetadata(const MountCtx& ctx) override;
};
