// Restore edits that the configuration rewrite applies to the rewritten
// file. The snapshot-folder check against the destination host and the
// network handling belong to the restore flows, which replace these bodies;
// until then they change nothing, so the rewrite goes on with the file as it
// stands.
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
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Snapshot working directory [%s] kept for ESX server [%s]",
                       document.GetValue("workingDir").c_str(), destHost.c_str());
    return true;
}

bool CVMWareInfo::RemoveNetworksFromVMX(const RestoreCtx& /*ctx*/, const char* /*path*/) { return true; }
