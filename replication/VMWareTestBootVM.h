// VMWareTestBootVM: boots a machine to see that its guest comes up, over the
// caller's vSphere bridge. For a validation it first takes a temporary
// snapshot and keeps the network cards from connecting at power-on, so the
// copy never meets the production network; its end powers the machine off
// and puts it back onto that snapshot. An object used only to wait for a
// guest takes no snapshot and powers nothing, so its end does nothing.
#pragma once

#include <functional>
#include <string>

#include "platform/log/EvDebug.h"

namespace VISDKCppBridge {
class CVISDKCppBridge;
}

class VMWareTestBootVM {
public:
    VMWareTestBootVM(const std::string& vmGuid, const std::string& vmName, VISDKCppBridge::CVISDKCppBridge* bridge);
    // Runs PostConfigForBoot.
    ~VMWareTestBootVM();
    VMWareTestBootVM(const VMWareTestBootVM&) = delete;
    VMWareTestBootVM& operator=(const VMWareTestBootVM&) = delete;

    // The whole test boot: snapshot, cards, power-on, settings, wait.
    bool ValidateVM();
    // seconds 0: 1200. True when the guest booted.
    bool WaitForBoot(unsigned long seconds);
    bool PreConfigForBoot();
    bool PostConfigForBoot();
    bool RevertAndDeleteSnapShot();
    bool DisableNicConnectAtPowerOn();
    std::string GetLastErrorString() const { return m_strLastError; }

    // Asked at each poll of the wait: a cancelled job ends it at once
    // instead of holding the job for the whole time-out.
    void SetCancelCheck(std::function<bool()> check) { m_cancelCheck = std::move(check); }
    bool WasCancelled() const { return m_bCancelled; }

private:
    std::string m_strVMGuid;
    std::string m_strVMName;
    std::string m_strSnapshotMoref;
    EvDebug m_evDebug;
    bool m_bSnapshotTaken = false;
    bool m_bPoweredOn = false;
    VISDKCppBridge::CVISDKCppBridge* m_pBridge;
    std::string m_strLastError;
    std::function<bool()> m_cancelCheck;
    bool m_bCancelled = false;
};
