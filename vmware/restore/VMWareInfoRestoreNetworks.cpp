// Networks of restored machines. Either the adapters are taken out of the
// restored configuration file before registration and added back afterwards
// in one reconfiguration, or the adapters of the registered machine are
// reconnected to the networks the user's rules name.
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/VMInfoErrorCodes.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/VMWareInfo.h"
#include "vmware/VMwareUtils.h"
#include "vmware/config/VMXFile.h"

namespace {
// The adapters of the document by adapter number (ethernet10 after ethernet9).
std::vector<VMInfoStructs::SVMNetworkCard> AdaptersInOrder(const VMXFile& document) {
    // This map sorts by text, which puts "ethernet10" before "ethernet2"; the second map sorts by
    // number to undo that.
    std::map<std::string, VMInfoStructs::SVMNetworkCard> byName;
    document.GetVMNetWorkAdapters(byName);
    std::map<long, VMInfoStructs::SVMNetworkCard> byNumber;
    // Skips the 8 characters of "ethernet", so "ethernet10" gives 10. Two names with the same
    // number would leave only the later one.
    for (const auto& kv : byName) byNumber[strtol(kv.first.c_str() + 8, nullptr, 10)] = kv.second;
    std::vector<VMInfoStructs::SVMNetworkCard> cards;
    for (const auto& kv : byNumber) cards.push_back(kv.second);
    return cards;
}
}  // namespace

// Decides between the two ways of restoring networks. RemoveNetworksFromVMX and _RestoreVMNetwork
// both ask it and must get the same answer for one restore: if adapters are removed from the file,
// only the matching branch adds them back. The order of the tests is a ranking: a template is
// never handled this way, VMware on a cloud server always is otherwise, and only then do the
// archive flag and the setting count.
bool CVMWareInfo::_IsRemoveVMXNetworksApplicable(const RestoreCtx& ctx) {
    const bool reconfigure = ZXPlatformInfo().getNumber("VirtualServer", "bReconfigVMNetworks", 0u) != 0;
    if (ctx.m_newVMInfo.bTemplate) return false;
    if (VMwareUtils::IsVMwareOnCloud(m_strServerName)) return true;
    // The full-VM restore records the archive check of the machine in the
    // context before the configuration file is edited.
    if (ctx.m_bArchivedVM) return false;
    return reconfigure;
}

// Returns true also when there is nothing to do, and false only if the file cannot be loaded or
// saved. The adapters taken out are left in m_vecNetworkCards for _RestoreVMNetwork, which has to
// run once the machine is registered.
bool CVMWareInfo::RemoveNetworksFromVMX(const RestoreCtx& ctx, const char* path) {
    if (!_IsRemoveVMXNetworksApplicable(ctx)) return true;
    // A std::string must not be built from a null pointer, so null becomes an empty name.
    const std::string file = path ? path : "";
    VMXFile document;
    if (!document.LoadFile(file, false)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to load VMX file [%s]", file.c_str());
        return false;
    }
    // Every present adapter is kept for re-adding, not only the first four:
    // all their keys leave the file below.
    std::vector<VMInfoStructs::SVMNetworkCard> collected = AdaptersInOrder(document);
    // Leaves both the file and the context's card list untouched.
    if (collected.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "VM [%s] does not have any network adapters. Skipping reconfigure VM networks.",
                        ctx.m_strVMName.c_str());
        return true;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Removing NICs from vmx for VM [%s].", ctx.m_strVMName.c_str());
    // Has to come after the adapters were collected, because it takes their keys out of the
    // document.
    document.RemoveNetworks();

    std::vector<VMInfoStructs::SVMNetworkCard> kept;
    if (!ctx.m_mapNetworkRules.empty())
        _ApplyReconfigNetworkRules(ctx, collected, kept);
    else
        kept = collected;
    // If the rules leave no adapter at all, the full set is used, so the machine does not lose its
    // network hardware.
    if (kept.empty()) kept = collected;
    ctx.m_vecNetworkCards = kept;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Saved [%d] NIC(s) for reconfig for vm [%s].", static_cast<int>(kept.size()),
                    ctx.m_strVMName.c_str());
    // Up to here the removal exists only in memory; this writes it to the file that is going to be
    // registered.
    if (!document.SaveFile(file, false)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to save VMX file [%s]", file.c_str());
        return false;
    }
    return true;
}

// Fills vm with the parts of the record that mask asks for. On failure it sets the last VM error
// itself, so callers just return 0.
bool CVMWareInfo::_FindRestoredVMForNetworks(const RestoreCtx& ctx, UINT64 mask, VMInfoStructs::SVMInfo& vm) {
    // By the restored GUID when it is known: another machine of the same
    // name on the host must never be reconfigured.
    if (GetVMInfoForVM(ctx.m_strVMName, ctx.m_strNewVMGuid, ctx.m_strDestHost, mask, 0, vm)) return true;
    m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to reconfigure networks. VM [%s] with GUID [%s] is not found.",
                    ctx.m_strVMName.c_str(), ctx.m_strNewVMGuid.c_str());
    SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(ErrorCodes::kRestoredVMNotFound));
    SetLastVMErrorDetails(m_pBridge ? m_pBridge->GetLastErrorString() : std::string());
    return false;
}

// Runs after registration. Skipped cases return 1 like success; 0 means that the networks could
// not be restored.
int CVMWareInfo::_RestoreVMNetwork(const RestoreCtx& ctx) {
    if (ctx.m_vecNetworkCards.empty() && ctx.m_mapNetworkRules.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "Network card list and reconfigure rule list are empty. VM nics will not be reconfigured");
        return 1;
    }
    if (ctx.m_newVMInfo.bTemplate) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VM nics will not be reconfigured for templates");
        return 1;
    }
    // The adapters were left in the configuration file in this case, so they only need to be
    // reconnected, not added.
    if (!_IsRemoveVMXNetworksApplicable(ctx)) return _RestoreVMNetwork2(ctx);

    VMInfoStructs::SVMInfo vm;
    if (!_FindRestoredVMForNetworks(ctx, VM_PROP_VM_DISK_LIST | VM_PROP_VM_NW_LIST,
                                    vm))
        return 0;
    // Puts the saved adapters in place of those just read from the machine. The count is set along
    // with the list so that the two agree in the request.
    vm.vecNetworkCards = ctx.m_vecNetworkCards;
    vm.nNumNetworkCards = static_cast<unsigned int>(vm.vecNetworkCards.size());
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Adding [%d] NIC(s) to VM:[%s]", static_cast<int>(vm.vecNetworkCards.size()),
                    ctx.m_strVMName.c_str());
    if (!m_pBridge->ReconfigureVM(vm)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "ReConfigureVM Failed For VM:[%s]", ctx.m_strVMName.c_str());
        return 0;
    }
    return 1;
}

// Reconnects adapters the machine already has. With rules, the machine's present adapters are read
// and matched against them; without rules, the saved cards are used directly.
int CVMWareInfo::_RestoreVMNetwork2(const RestoreCtx& ctx) {
    std::vector<VMInfoStructs::SVMNetworkCard> cards;
    if (!ctx.m_mapNetworkRules.empty()) {
        VMInfoStructs::SVMInfo vm;
        if (!_FindRestoredVMForNetworks(ctx, VM_PROP_VM_NW_LIST, vm)) return 0;
        if (vm.vecNetworkCards.empty()) {
            m_evDebug.Debug(__PRETTY_FUNCTION__,
                            "VM [%s] does not have any network adapters. Skipping reconfigure VM networks.",
                            ctx.m_strVMName.c_str());
            return 1;
        }
        _ApplyReconfigNetworkRules(ctx, vm.vecNetworkCards, cards);
    } else {
        // Cannot be empty when called from _RestoreVMNetwork, which returns early if there are
        // neither rules nor cards.
        cards = ctx.m_vecNetworkCards;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Connecting VM [%s] to [%zd] network(s)", ctx.m_strVMName.c_str(),
                    cards.size());
    // A missing bridge counts as a failed reconfiguration with an empty reason, and the test order
    // keeps it from being called.
    if (!m_pBridge || !m_pBridge->ReconfigureVMNetworks(ctx.m_strVMName, ctx.m_strNewVMGuid, cards, false)) {
        const std::string reason = m_pBridge ? m_pBridge->GetLastErrorString() : std::string();
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to reconfigure VM Networks, [%s]", reason.c_str());
        AddRestoreFailure(ctx, "", "Unable to restore the virtual machine network connections, " + reason, false);
        return 0;
    }
    return 1;
}
