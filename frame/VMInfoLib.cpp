// The library's exported entry points.
#include "VMInfoExports.h"

#include "frame/VMInfo.h"
#include "vmware/VMWareInfo.h"

extern "C" {

ZX_EXPORT void StartupVMInfo() { CVMWareInfo::StartupVMInfo(); }

ZX_EXPORT void ShutdownVMInfo() { CVMInfo::Shutdown(); }

// The result is 1 on every call, so a caller learns about the new object only from the pointer.
// The object argument is written without a check and must not be null.
ZX_EXPORT int CreateVMInfoObject(VirtualServerInstanceType type, IVMInfo** object) {
    *object = IVMInfo::CreateObject(type);
    return 1;
}

ZX_EXPORT int CreateVMInfoObjectByJobId(VirtualServerInstanceType type, ZXJobID jobId, IVMInfo** object) {
    *object = IVMInfo::CreateObject(type, jobId);
    return 1;
}

// Takes objects from either create call.
ZX_EXPORT void DeleteVMInfoObject(IVMInfo* object) { IVMInfo::DeleteObject(object); }

ZX_EXPORT int CheckIsJobCancelledByHandle(UINT64 handle) { return CVMInfo::CheckIsJobCancelledByHandle(handle); }

}  // extern "C"
