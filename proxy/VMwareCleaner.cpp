/*
 * Keeps the records of attached disks by passing each call to the VMCleaner registry with the
 * entity type fixed to disk. A normal disk is found again by its name. An orphaned one is found
 * through m_vecOrphans, so GetOrphanedDisks has to run on the same object before
 * UnRegisterOrphanedDisk can succeed.
 */
#include "proxy/VMwareCleaner.h"

#include "common/ZxLocks.h"
#include "platform/base/NoDestructor.h"
#include "platform/base/ZxException.h"

bool CVMwareCleaner::Init() { return VMCleaner::Init("VMwareCleaner", 0); }

bool CVMwareCleaner::DeInit() { return VMCleaner::DeInit(); }

bool CVMwareCleaner::RegisterDisk(VM_Cleaner_Mode mode, const std::string& disk) {
    return RegisterEntity(mode, VM_CLEANER_ENTITY_DISK, disk, std::string());
}

bool CVMwareCleaner::UnRegisterDisk(VM_Cleaner_Mode mode, const std::string& disk) {
    std::string handle;
    // The registry removes an entity by its handle, so the name is looked up first; a disk that
    // was not registered under this mode gives false.
    if (!LookupEntity(mode, VM_CLEANER_ENTITY_DISK, disk, handle)) return false;
    return UnRegisterEntity(mode, handle, false);
}

bool CVMwareCleaner::RegisterOrphanedDisk(VM_Cleaner_Mode mode, const std::string& disk) {
    return RegisterOrphanedEntity(mode, VM_CLEANER_ENTITY_DISK, disk, std::string());
}

bool CVMwareCleaner::GetOrphanedDisks(VM_Cleaner_Mode mode, std::vector<std::string>& disks) {
    // A fresh list: entries kept from an earlier listing would name folders
    // that a successful unregister has removed since.
    m_vecOrphans.clear();
    GetOrphanedRootEntityListByType(mode, VM_CLEANER_ENTITY_DISK, std::string(), m_vecOrphans);
    // Callers get the ids alone; the path that the removal needs stays behind in m_vecOrphans.
    for (const CleanerEntity& e : m_vecOrphans) disks.push_back(e.id);
    return true;
}

bool CVMwareCleaner::UnRegisterOrphanedDisk(VM_Cleaner_Mode, const std::string& disk) {
    for (auto it = m_vecOrphans.begin(); it != m_vecOrphans.end(); ++it) {
        if (it->id != disk) continue;
        // The entry leaves the list only after the registry has removed it, so a failed removal
        // can be tried again without a new listing.
        if (!UnRegisterEntity(it->path, false)) return false;
        m_vecOrphans.erase(it);
        return true;
    }
    return false;
}

FXNamedMutex* CVMwareCleaner::GetCleanerMutex() {
    try {
        // A failed construction is tried again at the next call.
        static NoDestructor<FXNamedMutex> c_cleanerMutex("VMWareCleaner");
        return c_cleanerMutex.get();
    } catch (const ZxException& e) {
        EvDebug("VMCleaner").Error(__PRETTY_FUNCTION__, "Cannot open the cleaner mutex - %s", e.getMessage().c_str());
        return nullptr;
    }
}
