// The working record of one streaming backup mount (_MountVM_VCB4): what
// its steps find, decide and count, handed from step to step.
#pragma once

#include <string>

#include "include/VMInfoContexts.h"
#include "include/VMInfoStructs.h"
#include "platform/config/ZXPlatformInfo.h"

namespace MountVCB4 {
inline VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }
// A number of the "VirtualServer" settings (booleans read as 0 or 1).
inline unsigned int Setting(const char* key, unsigned int defaultValue) {
    return ZXPlatformInfo().getNumber("VirtualServer", key, defaultValue);
}
}  // namespace MountVCB4

struct SMountVCB4Work {
    SMountVCB4Work(const MountCtx& context, int attemptNumber) : ctx(context), attempt(attemptNumber) {}

    const MountCtx& ctx;
    const int attempt;  // 2 on the retry after a tracking reset

    // The machine as found (live, in a snapshot or proxy-less), as its
    // backup snapshot shows it (its disks are opened), and as the local
    // copy of its configuration file describes it (shared-disk check only).
    VMInfoStructs::SVMInfo vm;
    VMInfoStructs::SVMInfo snapVm;
    VMInfoStructs::SVMInfo configVm;

    std::string snapMoref;      // empty until a snapshot is chosen or taken
    std::string stateFilePath;  // the backup snapshot's state file
    int hwVersion = 0;
    int hostVersion = 0;

    bool createSnapshot = true;
    bool useCBT = false;
    bool cbtResetDone = false;
    bool cbtBypassed = false;
    bool proxylessLiveBrowse = false;
    bool forceOpenIndependent = false;
    bool proxyless = false;      // disks read without an ESX host
    bool snapshotBased = false;  // the machine is read through an existing snapshot
    bool vmCentric = false;      // a per-VM snapshot engine
    bool done = false;           // the mount ended early with success

    // The configuration file: "[datastore] folder/file".
    std::string configDatastore;
    std::string configFolder;
    std::string configFile;

    // The disk loop.
    int attempted = 0;
    int opened = 0;
    int cbtFailures = 0;
    int independentSkipped = 0;
    int rdmSkipped = 0;
    int filtered = 0;
    int firstOpenError = 0;
    std::string firstOpenDetails;
    bool validateDiskSize = false;

    // Settings of the file step.
    unsigned int downloadSnapshotFile = 0;
    unsigned int downloadLogFile = 1;
    unsigned int downloadSuspendFile = 0;
    unsigned int downloadLatestLogOnly = 0;
    unsigned int downloadLargeFiles = 0;
    unsigned long long latestVMXTime = 0;
};
