// Restore edits that the configuration rewrite applies to the rewritten
// file. The snapshot-folder check against the destination host and the
// network handling belong to the restore flows. Until those are built, a file
// that would need either edit is reported as a failure rather than passed on
// unchecked.
#include "vmware/VMWareInfo.h"
#include "vmware/config/VMXFile.h"

bool CVMWareInfo::ReconfigSnapshotWorkingDir(const char* path, const std::string& destHost) {
    VMXFile document;
    if (!document.LoadFile(path ? path : "", false)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to load VMX file [%s]", path ? path : "");
        return false;
    }
    if (!document.GetValueAsBool("snapshot.redoNotWithParent", false)) {
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__,
                           "Key [%s] is either not present or set to false in VMX file. No need to reconfigure "
                           "snapshot path",
                           "snapshot.redoNotWithParent");
        return true;
    }
    if (document.GetValue("workingDir").empty()) {
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__,
                           "Working directory is not set. No need to change redoNoParent value in VMX file");
        return true;
    }
    m_evDebug.Error(__PRETTY_FUNCTION__,
                    "Cannot verify snapshot working directory [%s] for ESX server [%s]: not available in this build",
                    document.GetValue("workingDir").c_str(), destHost.c_str());
    return false;
}

bool CVMWareInfo::RemoveNetworksFromVMX(const RestoreCtx& /*ctx*/, const char* path) {
    m_evDebug.Error(__PRETTY_FUNCTION__, "Removing network adapters from [%s] is not available in this build",
                    path ? path : "");
    return false;
}
