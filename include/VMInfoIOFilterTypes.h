// The install status of an IO filter on a cluster, as the vSphere bridge
// reports it.
#pragma once

#include <string>
#include <vector>

#include "VMInfoExtraTypes.h"

namespace VMInfoStructs {

struct SIOFilterHostStatus {
    std::string strHostName;
    bool bInstalled = false;
};

struct SIOFilterStatus {
    std::string strFilterId;
    std::string strVersion;                   // of the installed package, empty when none
    bool bInstalled = false;                  // on every host of the cluster
    std::vector<SIOFilterHostStatus> vecHosts;
};

}  // namespace VMInfoStructs
