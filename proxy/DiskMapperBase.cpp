/*
 * Supplies neutral bodies for the mapper's operations and records which thread holds the mapper.
 * The operations do nothing and report success, so a derived class can call them or override them
 * with real work. The lock record is a flag and a thread id; the base Lock and Unlock do not touch
 * it, so an overriding class has to call the protected helpers itself.
 */
#include "proxy/DiskMapperBase.h"

CDiskMapperBase::CDiskMapperBase() : m_bLockedByThisInstance(false), m_lockOwner(std::thread::id()) {}

CDiskMapperBase::~CDiskMapperBase() {}

bool CDiskMapperBase::Init() { return true; }
bool CDiskMapperBase::PreAttachDisk() { return true; }
bool CDiskMapperBase::PostAttachDisk(const std::string&, std::string&, long long&, bool) { return true; }
bool CDiskMapperBase::PostAttachDisk(const std::string&, std::list<std::string>&, std::list<long long>&, bool) {
    return true;
}
bool CDiskMapperBase::PreDetatchDisk(const std::string&) { return true; }
bool CDiskMapperBase::PostDetatchDisk() { return true; }
bool CDiskMapperBase::MakeDiskWriteable(const std::string&) { return true; }
bool CDiskMapperBase::BringDiskOffline(const std::string&) { return true; }
bool CDiskMapperBase::BringDiskOnline(const std::string&) { return true; }
bool CDiskMapperBase::DeleteDiskDevice(const std::string&) { return true; }

bool CDiskMapperBase::DeleteDiskDeviceList(const std::vector<std::string>& devices) {
    bool all = true;
    for (const std::string& d : devices) {
        // The call is virtual, so a derived class's deletion is used for each device; an empty
        // list yields true.
        if (!DeleteDiskDevice(d)) all = false;
    }
    return all;
}

bool CDiskMapperBase::ReScan() { return true; }
bool CDiskMapperBase::Lock() { return true; }
void CDiskMapperBase::Unlock() {}

bool CDiskMapperBase::IsLockedByThisThread() const {
    // The flag alone would also be true for other threads while one holds the mapper.
    return m_bLockedByThisInstance.load() && m_lockOwner.load() == std::this_thread::get_id();
}

void CDiskMapperBase::SetLockedByThisThread() {
    // The owner is stored before the flag, so a thread that sees the flag set does not read an
    // outdated owner; ClearLocked goes in reverse.
    m_lockOwner.store(std::this_thread::get_id());
    m_bLockedByThisInstance.store(true);
}

void CDiskMapperBase::ClearLocked() {
    m_bLockedByThisInstance.store(false);
    m_lockOwner.store(std::thread::id());
}
