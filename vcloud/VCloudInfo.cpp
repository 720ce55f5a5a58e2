// Construction of CVCloudInfo. Its vCloud Director work is not built yet:
// those operations fail.
#include "vcloud/VCloudInfo.h"

CVCloudInfo::CVCloudInfo(VirtualServerInstanceType type) : CVMInfo(type) {}

CVCloudInfo::~CVCloudInfo() {}

int CVCloudInfo::MountVM(const MountCtx&) { return 0; }

int CVCloudInfo::UnmountVM(const MountCtx&) { return 0; }

int CVCloudInfo::GetFileMountInfo(const MountCtx&, std::vector<VMInfoStructs::SMountInfoFile>&) { return 0; }

int CVCloudInfo::GetFullMountInfo(const MountCtx&, std::vector<VMInfoStructs::SMountInfoFull>&) { return 0; }

int CVCloudInfo::CollectMetadata(const MountCtx&) { return 0; }
