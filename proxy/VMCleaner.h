// VMCleaner: a registry, on the proxy's own file system, of the temporary
// things a job process makes (disks attached to the proxy, snapshots, mount
// points...), so that a later process finds what a process that died left
// behind. Each entity is a folder:
//   <dHOME>/jobResults/ZX_JobResults/<cleaner id>/<BACKUP|RESTORE>/
//       <pid>-<process name>|0-none/[parent handle/]<TYPE>/<encoded id>[/properties.json]
// Every process of the agent on the proxy shares the tree; a pid folder whose
// process is gone, and the folder 0-none, hold orphans. What an entity is and
// how it is removed is the business of the subclass of one hypervisor.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/log/EvDebug.h"

class ZxNamedMutex;

enum VM_Cleaner_Mode { VM_CLEANER_MODE_BACKUP = 0, VM_CLEANER_MODE_RESTORE = 1 };

enum VM_Cleaner_EntityType {
    VM_CLEANER_ENTITY_RESERVED = 0,  // the listed folder itself (pid folders)
    VM_CLEANER_ENTITY_VM = 1,
    VM_CLEANER_ENTITY_SNAPSHOT = 2,
    VM_CLEANER_ENTITY_DISK = 3,
    VM_CLEANER_ENTITY_TEMPLATE = 4,
    VM_CLEANER_ENTITY_CLOUDVHD = 5,
    VM_CLEANER_ENTITY_VOLUME = 6,
    VM_CLEANER_ENTITY_ISCSISESSION = 7,
    VM_CLEANER_ENTITY_MOUNTPOINT = 8,
    VM_CLEANER_ENTITY_END = 9
};

struct CleanerEntity {
    VM_Cleaner_EntityType type = VM_CLEANER_ENTITY_RESERVED;
    std::string id;    // plain (decoded) id
    std::string path;  // absolute path of the entity's folder
    std::map<std::string, std::string> properties;
};

class VMCleaner {
public:
    VMCleaner();
    ~VMCleaner();
    VMCleaner(const VMCleaner&) = delete;
    VMCleaner& operator=(const VMCleaner&) = delete;

    // The job value is not used.
    bool Init(const std::string& applicationName, const unsigned long long& jobValue);
    // Removes empty pid folders of every process (and the emptied levels
    // above them); entity folders stay. Always true.
    bool DeInit();

    bool RegisterEntity(VM_Cleaner_Mode mode, VM_Cleaner_EntityType type, const std::string& id,
                        const std::string& parentHandle);
    // The same in the orphan folder 0-none, for an entity a later orphan
    // clean-up must retry.
    bool RegisterOrphanedEntity(VM_Cleaner_Mode mode, VM_Cleaner_EntityType type, const std::string& id,
                                const std::string& parentHandle);
    // A failed write of the property file does not change the result.
    bool RegisterEntityWithProperty(VM_Cleaner_Mode mode, VM_Cleaner_EntityType type, const std::string& id,
                                    const std::string& parentHandle, std::map<std::string, std::string>& properties);
    // Root entities of the own pid folder only.
    bool LookupEntity(VM_Cleaner_Mode mode, VM_Cleaner_EntityType type, const std::string& id, std::string& handle);
    bool ConstructHandle(const std::string& parentHandle, VM_Cleaner_EntityType type, const std::string& id,
                         std::string& handle);
    bool GetCleanerPathForEntityHandle(VM_Cleaner_Mode mode, const std::string& handle, std::string& path);
    bool UnRegisterEntity(VM_Cleaner_Mode mode, const std::string& handle, const bool& recursive);
    // For an absolute entity folder (found in another process's pid folder);
    // paths outside this cleaner's folder are refused.
    bool UnRegisterEntity(const std::string& path, const bool& recursive);
    bool GetRegisteredEntities(VM_Cleaner_Mode mode, VM_Cleaner_EntityType type, const std::string& parentHandle,
                               std::vector<CleanerEntity>& out);
    bool GetRegisteredEntities(VM_Cleaner_Mode mode, VM_Cleaner_EntityType type, const std::string& parentHandle,
                               std::vector<std::string>& ids);
    // Appends the entities of the type in the pid folders of processes that
    // are gone (and in 0-none); with a root id only that entity.
    bool GetOrphanedRootEntityListByType(VM_Cleaner_Mode mode, VM_Cleaner_EntityType type,
                                         const std::string& rootEntityId, std::vector<CleanerEntity>& out);
    bool FillItemsFromCleanerPath(const std::string& basePath, VM_Cleaner_EntityType type,
                                  std::vector<CleanerEntity>& out);
    bool GetCleanerStrForType(VM_Cleaner_EntityType type, std::string& name);

    // One thread or process at a time cleans up all virtual machines: true
    // when this object got the clean-up mutex (waiting up to 60 s).
    bool IsAllVMCleanupRequired();
    // Releases the mutex when IsAllVMCleanupRequired obtained it.
    void PostAllVMCleanup();

    bool IsInitialized() const { return m_bInitialized; }
    // Test seam: how long IsAllVMCleanupRequired waits.
    void SetAllVMCleanupWait(unsigned long ms) { m_nAllVMCleanupWaitMs = ms; }

    static std::string _EncodeEntityId(const std::string& id);
    static std::string _DecodeEntityId(const std::string& name);
    static std::string _GetEntityTypeStr(VM_Cleaner_EntityType type);
    // Splits a pid folder name at its first "-".
    static void _ParsePidStr(const std::string& name, std::string& pid, std::string& processName);

protected:
    EvDebug m_evLog;

private:
    bool _CreateDirPath(const std::string& path, bool recursive);
    bool _RemoveDirPath(const std::string& path, bool recursive);
    bool _TrimEmptyPaths(const std::string& path, int levels);
    std::string _MyPidStr() const;
    static std::string _NoPidStr();
    std::string _ModePath(VM_Cleaner_Mode mode) const;
    bool _RegisterIn(const std::string& pidFolder, VM_Cleaner_EntityType type, const std::string& id,
                     const std::string& parentHandle, std::string* path);
    static bool _Convert(const std::map<std::string, std::string>& properties, std::string& text);
    static bool _Convert(const std::string& text, std::map<std::string, std::string>& properties);
    void _UpdateEntityProperty(CleanerEntity& entity);
    void _DeletePropertyFile(const std::string& folder);

    std::string m_strCleanerId;
    std::string m_strRegistryRoot;
    bool m_bInitialized = false;
    std::string m_strProcessName;
    ZxNamedMutex* m_pCleanupMutex = nullptr;
    int m_nCleanupHolds = 0;
    unsigned long m_nAllVMCleanupWaitMs = 60000;
};
