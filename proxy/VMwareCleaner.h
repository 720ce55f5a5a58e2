// CVMwareCleaner: the virtual disks a streaming mount attaches to the proxy,
// recorded in the cleaner registry as root "DISK" entities (id = the disk's
// datastore path), so that a disk left attached by a process that died, or
// after a failed detach, is found and removed by a later process. The
// detach itself is the mount's business; this class keeps the records.
#pragma once

#include <string>
#include <vector>

#include "proxy/VMCleaner.h"

class FXNamedMutex;

class CVMwareCleaner : public VMCleaner {
public:
    CVMwareCleaner() = default;

    bool Init();
    bool DeInit();
    bool RegisterDisk(VM_Cleaner_Mode mode, const std::string& disk);
    bool UnRegisterDisk(VM_Cleaner_Mode mode, const std::string& disk);
    bool RegisterOrphanedDisk(VM_Cleaner_Mode mode, const std::string& disk);
    // Lists the orphaned disks afresh (the list of an earlier call is
    // dropped) and appends their names. Always true.
    bool GetOrphanedDisks(VM_Cleaner_Mode mode, std::vector<std::string>& disks);
    // For a disk of the last orphan list (exact name, case counts).
    bool UnRegisterOrphanedDisk(VM_Cleaner_Mode mode, const std::string& disk);

    // The cross-process mutex "VMWareCleaner" that one orphan clean-up holds
    // throughout; made at first use (its lock folder is a setting the agent
    // may name after loading the library). Null when it cannot be made.
    static FXNamedMutex* GetCleanerMutex();

private:
    std::vector<CleanerEntity> m_vecOrphans;
};
