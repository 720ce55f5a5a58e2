// Gives a test the process-wide snapshot mount maps and the disk layer's
// copies to itself: empty while it runs, put back as they were after it.
#pragma once

#include <map>
#include <string>

#include "disk/VMDiskInfo.h"
#include "vmware/VMWareInfo.h"

// Parks the contents of five static maps in its members on construction and hands them back on
// destruction, so the object has to outlive the code that fills them, and nested instances must
// end in reverse order.
class ScopedSnapMountMaps {
public:
    ScopedSnapMountMaps() {
        ZxCriticalSectionLock lock(&CVMWareInfo::c_SnapMountLock);
        // Swapping with the still empty members saves and clears each map in one step.
        m_info.swap(CVMWareInfo::c_SnapMountInfo);
        m_luns.swap(CVMWareInfo::c_OrigUUIDToMountedUUID);
        m_names.swap(CVMWareInfo::c_OrgdsToMounteds);
        // These maps are reached through accessors, so they are saved before the empty ones go in.
        m_diskLuns = CVMDiskInfo::GetSnapMountInfoMap();
        m_diskDatastores = CVMDiskInfo::GetDSSnapMountInfoMap();
        CVMDiskInfo::SetSnapMountInfoMap({});
        CVMDiskInfo::SetDSSnapMountInfoMap({});
    }
    ~ScopedSnapMountMaps() {
        ZxCriticalSectionLock lock(&CVMWareInfo::c_SnapMountLock);
        // Entries added meanwhile land in the members and die with them.
        CVMWareInfo::c_SnapMountInfo.swap(m_info);
        CVMWareInfo::c_OrigUUIDToMountedUUID.swap(m_luns);
        CVMWareInfo::c_OrgdsToMounteds.swap(m_names);
        CVMDiskInfo::SetSnapMountInfoMap(m_diskLuns);
        CVMDiskInfo::SetDSSnapMountInfoMap(m_diskDatastores);
        // Not saved by the constructor: the flag ends false whatever it was before.
        CVMDiskInfo::SetProxylessBackupFlag(false);
    }
    ScopedSnapMountMaps(const ScopedSnapMountMaps&) = delete;
    ScopedSnapMountMaps& operator=(const ScopedSnapMountMaps&) = delete;

private:
    std::map<std::string, SVMwareSnapMountInfo> m_info, m_diskDatastores;
    std::map<std::string, std::string> m_luns, m_names, m_diskLuns;
};
