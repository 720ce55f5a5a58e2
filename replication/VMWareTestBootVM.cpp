/*
 * Boots a replica once and puts it back as it was, with every vSphere call going through the
 * caller's bridge. ValidateVM prepares the machine and then polls it until the guest is up, the
 * time runs out, a query fails or the job is cancelled. Each preparation step that leaves
 * something to undo sets a flag once it has succeeded. The destructor reads those flags, so a test
 * that stops halfway is undone only as far as it got. The bridge is borrowed and must outlive the
 * object, because the clean-up still calls it.
 */
#include "replication/VMWareTestBootVM.h"

#include "platform/base/ZxEnv.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/vsphere/VISDKCppBridge.h"

namespace {
// Twenty minutes, taken when the caller passes 0 seconds, which is also what a missing or zero
// setting yields.
const unsigned long kDefaultBootWaitSecs = 1200;
const unsigned long kBootPollMs = 5000;
// The guest's state as the boot wait reads it.
const UINT64 kBootStateMask = 2;
}  // namespace

VMWareTestBootVM::VMWareTestBootVM(const std::string& vmGuid, const std::string& vmName,
                                   VISDKCppBridge::CVISDKCppBridge* bridge)
    : m_strVMGuid(vmGuid), m_strVMName(vmName), m_pBridge(bridge) {}

VMWareTestBootVM::~VMWareTestBootVM() { PostConfigForBoot(); }

bool VMWareTestBootVM::ValidateVM() {
    if (!PreConfigForBoot()) {
        m_strLastError = m_pBridge->GetLastErrorString();
        return false;
    }
    ZXPlatformInfo settings;
    unsigned int minutes = 0;
    if (settings.getNumber("VirtualServer", "nMinsWaitForBootTimeout", &minutes))
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Timeout period for ValidateVM boot up specified in registry [%lu]",
                        static_cast<unsigned long>(minutes));
    unsigned int failBoot = 0;
    if (settings.getNumber("VirtualServer", "nFailBoot", &failBoot) && failBoot != 0) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Registry to fail boot is set. Failing validateVM");
        return false;
    }
    // The setting is in minutes and the wait in seconds: 10 becomes 600.
    if (WaitForBoot(static_cast<unsigned long>(minutes) * 60)) return true;
    // A cancelled wait has already stored its own message, which the bridge's last error would
    // overwrite.
    if (!m_bCancelled) m_strLastError = m_pBridge->GetLastErrorString();
    return false;
}

bool VMWareTestBootVM::WaitForBoot(unsigned long seconds) {
    const time_t timeout = static_cast<time_t>(seconds == 0 ? kDefaultBootWaitSecs : seconds);
    const time_t start = ZxEnv::Now();
    bool waitingLogged = false;
    for (;;) {
        // An object without a cancel check skips this test, since an empty std::function converts
        // to false.
        if (m_cancelCheck && m_cancelCheck()) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Detected quit flag");
            m_bCancelled = true;
            m_strLastError = "The job was cancelled while waiting for the VM to boot";
            return false;
        }
        VMInfoStructs::SVMInfo vm;
        if (!m_pBridge->GetVMInfoForVM(m_strVMName, m_strVMGuid, std::string(), kBootStateMask, 0, vm)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "GetVMInfoForVM Failed for VM [%s]", m_strVMName.c_str());
            // A failed query ends the wait at once; it is not retried at the next poll.
            return false;
        }
        // All three signs must agree in one reading. Running states 0 and 1 both count as not up
        // yet.
        const bool booted = !vm.strToolsStatus.empty() && vm.nToolsRunningState != 0 &&
                            vm.nToolsRunningState != 1 && !vm.strFilterText4.empty();
        if (!booted && !waitingLogged) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Waiting for VM [%s] to boot", m_strVMName.c_str());
            waitingLogged = true;
        }
        // The time-out is looked at before the guest's state of the same
        // pass: a guest seen up only as the time runs out still fails.
        if (ZxEnv::Now() - start > timeout) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Timeout waiting for VM [%s] to boot", m_strVMName.c_str());
            return false;
        }
        WQSLEEP(kBootPollMs);
        if (booted) return true;
    }
}

bool VMWareTestBootVM::PreConfigForBoot() {
    // The snapshot comes before the card change and the power-on, so that going back to it undoes
    // both the edited configuration and whatever the guest wrote.
    if (!m_pBridge->CreateBackupSnapshot(m_strVMName, m_strVMGuid, false, false, m_strSnapshotMoref)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to create software snapshot while validating destination VM [%s]",
                        m_strVMName.c_str());
        return false;
    }
    m_bSnapshotTaken = true;
    if (!DisableNicConnectAtPowerOn()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to disable network cards while validating destination VM [%s]",
                        m_strVMName.c_str());
        return false;
    }
    if (!m_pBridge->PowerOnVM(m_strVMName, m_strVMGuid)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to power on destination VM [%s]", m_strVMName.c_str());
        return false;
    }
    m_bPoweredOn = true;
    return true;
}

bool VMWareTestBootVM::DisableNicConnectAtPowerOn() {
    VMInfoStructs::SVMInfo vm;
    if (!m_pBridge->GetVMInfoForVM(m_strVMName, m_strVMGuid, std::string(), ~0ULL, 0, vm)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get VM info of VM [%s]", m_strVMName.c_str());
        return false;
    }
    // A machine without cards has nothing to keep off the network, so no reconfigure is sent.
    if (vm.vecNetworkCards.empty()) return true;
    for (auto& card : vm.vecNetworkCards) card.bConnectAtPowerOn = false;
    if (!m_pBridge->ReconfigureVMNetworks(m_strVMName, m_strVMGuid, vm.vecNetworkCards, false)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to reconfigure VM Networks");
        return false;
    }
    return true;
}

bool VMWareTestBootVM::PostConfigForBoot() {
    // A failed power-off is only logged, so the revert is still tried.
    if (m_bPoweredOn && !m_pBridge->PowerOffVM(m_strVMName, m_strVMGuid))
        m_evDebug.Error(__PRETTY_FUNCTION__, "warning: Failed to power off destination VM [%s]", m_strVMName.c_str());
    if (m_bSnapshotTaken && !RevertAndDeleteSnapShot()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to revert and delete temporary snapshot for destination VM [%s]",
                        m_strVMName.c_str());
        return false;
    }
    return true;
}

bool VMWareTestBootVM::RevertAndDeleteSnapShot() {
    // Reverting must come first: removing the snapshot while the test's changes are current would
    // merge them into the replica's disks.
    if (!m_pBridge->RevertToCurrentSnapshot(m_strVMName, m_strVMGuid)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to revert snapshot while validating destination VM [%s]",
                        m_strVMName.c_str());
        return false;
    }
    if (!m_pBridge->RemoveSnapshot(m_strVMName, m_strVMGuid, m_strSnapshotMoref)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to remove snapshot while validating destination VM [%s]",
                        m_strVMName.c_str());
        return false;
    }
    return true;
}
