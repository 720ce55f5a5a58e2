// Records of the management server that the vSphere bridge fills and the
// interface hands on unchanged: the server's version and the performance
// metrics of a machine.
#pragma once

#include <string>

#include "VMInfoExtraTypes.h"

namespace VMInfoStructs {

// The performance metric a counter query asks for.
enum EPerformanceMetricType : int {
    PERF_METRIC_CPU_USAGE = 1,       // per cent of the machine's CPU, in hundredths
    PERF_METRIC_MEMORY_USAGE = 2,    // per cent of the machine's memory, in hundredths
    PERF_METRIC_DISK_READ = 3,       // KB/s
    PERF_METRIC_DISK_WRITE = 4,      // KB/s
    PERF_METRIC_NET_RECEIVE = 5,     // KB/s
    PERF_METRIC_NET_TRANSMIT = 6,    // KB/s
};

// The management server's product and version.
struct SMgmtVersion {
    std::string strName;          // product name
    std::string strVersion;       // "7.0.3"
    std::string strBuild;         // "20150588"
    std::string strApiVersion;    // "7.0.3.0"
    std::string strFullName;      // "VMware vCenter Server 7.0.3 build-20150588"
    std::string strInstanceUuid;  // the server's instance UUID
};

// One guest customisation specification of the server.
struct SCustomSpecInfo {
    std::string strName;
    std::string strDescription;
    std::string strType;  // "Linux" or "Windows"
};

}  // namespace VMInfoStructs
