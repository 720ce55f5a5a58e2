// Services that the virtual machine operations call: version decoding and
// the snapshot lookup by description.
#include <cstdlib>

#include "platform/base/FXString.h"
#include "vmware/VMWareInfo.h"

namespace {
// Searches depth first: a snapshot is tested before its children, and its children before its next
// sibling. With duplicate descriptions the first in that order wins. The moref is written on a
// match and not otherwise.
bool FindByDescription(const std::vector<VMInfoStructs::SSnapshot>& level, const std::string& description,
                       std::string& moref) {
    for (const auto& s : level) {
        if (FXString::CompareNoCase(s.strDescription, description) == 0) {
            moref = s.strMoref;
            return true;
        }
        if (FindByDescription(s.vecChildren, description, moref)) return true;
    }
    return false;
}
}  // namespace

int CVMWareInfo::DecodeVMVersion(const std::string& version) {
    if (version.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Empty vmVersion string");
        return 0;
    }
    size_t dash = version.find('-');
    // "vmx-13" gives 13, and "13" without a dash gives the same. Text without leading digits gives
    // 0, which VerifyCBTForVM treats as too old.
    std::string number = dash == std::string::npos ? version : version.substr(dash + 1);
    return static_cast<int>(std::strtol(number.c_str(), nullptr, 10));
}

bool CVMWareInfo::GetSnapshotMorefFromSnapshotDesc(const std::string& vmName, const std::string& vmGuid,
                                                   const std::string& description, std::string& snapMoref) {
    // Cleared first, so a failed lookup or a missing description cannot leave an earlier moref in
    // the caller's string.
    snapMoref.clear();
    VMInfoStructs::SVMInfo vm;
    if (!GetVMInfoForVM(vmName, vmGuid, std::string(), VM_PROP_VM_SNAPSHOT_LIST, 0, vm)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get VMInfo for VM [%s]", vmName.c_str());
        return false;
    }
    return FindByDescription(vm.vecSnapshots, description, snapMoref);
}
