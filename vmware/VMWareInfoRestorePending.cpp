// Steps of the full-VM restore that later flows build: the conversion
// restore, the modification of a restored machine and its import into
// vCloud Director. Each fails with a logged error and the not-available code.
#include "vmware/VMWareInfo.h"

#define ZX_NOT_AVAILABLE() _FailNotAvailable(__PRETTY_FUNCTION__, __func__)

bool CVMWareInfo::ImportVMInvCloud(const RestoreCtx&) { return ZX_NOT_AVAILABLE() != 0; }
bool CVMWareInfo::RegisterVMFromPxFSDatastore(PxfsCtx&, std::string&, bool, const std::string&,
                                              VMInfoStructs::SVMInfo&, bool, std::vector<VMInfoStructs::SDisk>*,
                                              const std::string&, const std::string&, bool) {
    return ZX_NOT_AVAILABLE() != 0;
}
bool CVMWareInfo::RedirectWritesToDatastore(const std::string&, const std::string&, const std::string&,
                                            const std::string&, VMInfoStructs::SVMInfo&) {
    return ZX_NOT_AVAILABLE() != 0;
}
void CVMWareInfo::PrefetchFlatFiles(PxfsCtx&, const std::string&, const std::string&,
                                    std::vector<VMInfoStructs::SDisk>&) {
    ZX_NOT_AVAILABLE();
}
// Unknown: the clean-up then keeps the machine registered rather than
// deleting files that may still be the backup store's.
CVMWareInfo::EPxfsVMPlace CVMWareInfo::CheckVMOnPxFSDatastore(PxfsCtx&, const std::string&, const std::string&) {
    ZX_NOT_AVAILABLE();
    return PXFS_VM_UNKNOWN;
}
