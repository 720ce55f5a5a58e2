// Interface slots that the VMware object has no form of its own for. The
// base answer would read as success, so each fails with a logged error and
// the not-available code instead.
#include "vmware/VMWareInfo.h"

#define ZX_NOT_AVAILABLE() _FailNotAvailable(__PRETTY_FUNCTION__, __func__)

// The VMware object reads changed areas through the disk layer's extents
// (GetVmdkExtents) and the server's changed-area query of an open disk;
// this report slot belongs to other hypervisors. An empty change list here
// would read as "nothing changed" to an incremental backup.
int CVMWareInfo::QueryModifiedDiskAreas(const std::string&, const std::string&, const std::string&,
                                        const std::string&, const std::string&, VMInfoStructs::SDiskChangeInfo&) {
    return ZX_NOT_AVAILABLE();
}
