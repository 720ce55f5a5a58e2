// Steps of the storage-array snapshot mounts and of the snapshot metadata
// that the live mount and the DR mount call. The flows they belong to are not
// built yet: each fails with a logged error and the not-available code, so a
// caller never goes on as if the snapshot had been handled.
#include "vmware/VMWareInfo.h"

#define ZX_NOT_AVAILABLE() _FailNotAvailable(__PRETTY_FUNCTION__, __func__)

int CVMWareInfo::_PreMountVM_SNAP(const MountCtx&, bool&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::PostRegisterVM_SNAP(const MountCtx&, VMInfoStructs::SVMInfo&, std::string&,
                                     const std::map<std::string, std::string>&) {
    return ZX_NOT_AVAILABLE();
}
