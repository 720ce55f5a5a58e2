// Network adapters of machines in the simulated bridge: adding adapters
// through a reconfiguration and reconnecting existing ones. A network must
// reach the machine's host, as on a real vCenter.
#include <strings.h>

#include <algorithm>

#include "platform/vsphere/BridgeCallArgs.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereWorld.h"

namespace VISDKCppBridge {

namespace {
VSphereSim::SimNic* FindNic(VSphereSim::SimVM& vm, const std::string& label) {
    for (auto& nic : vm.nics)
        if (strcasecmp(nic.strLabel.c_str(), label.c_str()) == 0) return &nic;
    return nullptr;
}
}  // namespace

bool CVISDKCppBridge::CheckNetworksForVM(const VSphereSim::SimVM& vm,
                                         const std::vector<VMInfoStructs::SVMNetworkCard>& cards) {
    const VSphereSim::SimHost* host = m_world->FindHost(vm.strHost);
    for (const auto& card : cards) {
        bool reach = host && std::find(host->networks.begin(), host->networks.end(), card.strNetworkName) !=
                                 host->networks.end();
        if (!reach) return Fail("Network [" + card.strNetworkName + "] is not available on host [" + vm.strHost + "].");
    }
    return true;
}

int CVISDKCppBridge::AddNetworkCards(VSphereSim::SimVM& vm, const std::vector<VMInfoStructs::SVMNetworkCard>& cards) {
    // Adapters the machine already has (by label) are left as they are.
    std::vector<VMInfoStructs::SVMNetworkCard> added;
    for (const auto& card : cards)
        if (!FindNic(vm, card.strLabel)) added.push_back(card);
    if (!CheckNetworksForVM(vm, added)) return 0;
    for (const auto& card : added) {
        VSphereSim::SimNic nic;
        nic.strLabel = card.strLabel;
        nic.strNetwork = card.strNetworkName;
        nic.strMac = card.strMacAddress;
        if (!card.strAdapterType.empty()) nic.strAdapterType = card.strAdapterType;
        nic.bConnected = card.bConnectAtPowerOn;
        vm.nics.push_back(nic);
    }
    return 1;
}

int CVISDKCppBridge::ReconfigureVMNetworks(const std::string& vmName, const std::string& vmGuid,
                                           const std::vector<VMInfoStructs::SVMNetworkCard>& cards, bool /*unused*/) {
    ZX_FIND_VM("ReconfigureVMNetworks", CallArgs({vmName, vmGuid, std::to_string(cards.size())}));
    // A card without a label stands for every adapter of the machine, and
    // one without a network changes the connection only.
    std::vector<VMInfoStructs::SVMNetworkCard> named;
    for (const auto& card : cards) {
        if (!card.strLabel.empty() && !FindNic(*vm, card.strLabel))
            return Fail("Network adapter [" + card.strLabel + "] was not found.");
        if (!card.strNetworkName.empty()) named.push_back(card);
    }
    // All or nothing: every adapter and network is checked before any change.
    if (!CheckNetworksForVM(*vm, named)) return 0;
    for (const auto& card : cards) {
        for (auto& nic : vm->nics) {
            if (!card.strLabel.empty() && strcasecmp(nic.strLabel.c_str(), card.strLabel.c_str()) != 0) continue;
            if (!card.strNetworkName.empty()) nic.strNetwork = card.strNetworkName;
            nic.bConnected = card.bConnectAtPowerOn;
        }
    }
    m_world->Log("Networks of virtual machine [" + vm->strName + "] reconfigured", vm->strHost);
    return 1;
}

}  // namespace VISDKCppBridge
