// The vCloud helper's login, power-on, backup files, deletion and the
// look-ups of machines in vApps.
#include "vcloud/VMWareCloudInfo.h"

#include "common/GuidUtils.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/vcloud/VCloudSDKCppBridge.h"

// A static member, so all helper objects in the process share this one lock.
ZxCriticalSection CVMWareCloudInfo::c_restoreVMLock;

CVMWareCloudInfo::CVMWareCloudInfo() {}

CVMWareCloudInfo::~CVMWareCloudInfo() {}

bool CVMWareCloudInfo::Init(const std::string& vcenterName, const SHostCredentials& cloud) {
    // The cloud login is optional: without a URL or user this succeeds without creating a bridge,
    // and the operations below rely on m_bConnected to notice.
    if (cloud.strUrl.empty() || cloud.strUser.empty()) return true;
    m_pBridge.reset(new vCloudSDKCppBridge::CVCloudSDKCppBridge());
    const std::string appName = m_evDebug.getApplicationName();
    const std::string focus = ZXPI_Focus().getFocus();
    if (appName.empty() || focus.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get focus/appname for vCloudSDKCppBridge");
        return false;
    }
    if (!m_pBridge->Initialize(focus, appName, m_evDebug.getJobId())) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "vCloudSDKCppBridge::Initialize Failed");
        return false;
    }
    if (!ConnectCloud(cloud.strUrl, cloud.strUser, cloud.strPassword)) return false;
    // ConnectCloud also answers true when it skips the login, for instance for an empty password.
    // There is then no session to search for the vCenter, and Init still succeeds.
    if (!m_bConnected) return true;
    // Kept because PowerOnVM, MountCloudVM and FindVM pass it to the bridge with each request, to
    // say which vCenter the machine's moref belongs to.
    m_strVCenterName = vcenterName;
    if (!m_pBridge->FindVCenterServer(vcenterName)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Could not find vCenter server [%s] in the cloud", vcenterName.c_str());
        m_strLastErrorDetails = "Could not find the vCenter Server in vCloud";
        return false;
    }
    return true;
}

// True means only that nothing failed, not that there is a session: missing credentials or a
// missing bridge also give true. m_bConnected tells the two cases apart and is set only after the
// bridge has accepted the login.
bool CVMWareCloudInfo::ConnectCloud(const std::string& url, const std::string& user, const std::string& password) {
    if (url.empty() || user.empty() || password.empty() || !m_pBridge) return true;
    // The password goes to the bridge only: neither the log nor the details name it.
    if (!m_pBridge->Connect(url, user, password)) {
        m_strLastErrorDetails = "Could not connect to vCloud";
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to connect to vCloud [%s] as [%s]", url.c_str(), user.c_str());
        return false;
    }
    m_bConnected = true;
    return true;
}

bool CVMWareCloudInfo::PowerOnVM(const RestoreCtx& ctx) {
    // Without a cloud session there is nothing to power on here, and true lets the caller's
    // restore carry on.
    if (!m_bConnected) return true;
    // Takes the moref of the newly restored machine, so m_newVMInfo must be filled in before this
    // call.
    if (!m_pBridge->PowerOnVM(m_strVCenterName, ctx.m_strVMName, ctx.m_newVMInfo.strMoref)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Could not Power on the VM or VApp [%s]", ctx.m_strVMName.c_str());
        m_strLastErrorDetails = "Could not PowerOn VM or VApp";
        return false;
    }
    return true;
}

bool CVMWareCloudInfo::MountCloudVM(const MountCtx& ctx) {
    if (!m_bConnected) return true;
    VMInfoStructs::SVMInfo& vm = ctx.m_vmInfo;
    std::string networks;
    // Here the machine is identified by vCenter name, machine name and moref, not by a vCloud id
    // as in CVCloudInfo::MountVM. The texts go straight into vm, while the networks arrive as one
    // string that still has to be parsed into cards.
    if (!m_pBridge->BackupVM(m_strVCenterName, vm.strVMName, vm.strMoref, ctx.m_strMountPath, vm.strVCloudField103,
                             vm.strVCloudField104, vm.strVCloudField105, networks, vm.strVCloudField106)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Could not backup vCloud files for VM [%s][%s] to [%s]",
                        vm.strVMName.c_str(), vm.strMoref.c_str(), ctx.m_strMountPath.c_str());
        return false;
    }
    ParseNetworkConnectionsInfo(networks, vm.vecCloudNetworkCards);
    return true;
}

bool CVMWareCloudInfo::DeleteCloudVM(const RestoreCtx& ctx) {
    // DeleteVMByNameFromVapp answers false without a session. Checking here first turns that case
    // into success, so a restore without vCloud does not see a failed deletion.
    if (!m_bConnected) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "We are not connected to VCloud.");
        return true;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Deleting VM [%s] from vApp [%s]", ctx.m_strVMName.c_str(),
                    ctx.m_vcloudCtx.m_strVApp.c_str());
    return DeleteVMByNameFromVapp(ctx);
}

// Cuts the name only when the text after the first " (" parses as a GUID. For "web01 (<GUID>)" the
// bracket is found at 5, parsing starts at 7, and erasing from 5 leaves "web01". "web01 (old)"
// stays whole because "old)" is no GUID. A name that starts with " (" is left alone, as cutting it
// would leave nothing.
void CVMWareCloudInfo::GetVMNameWithoutGuid(std::string& name) {
    const size_t open = name.find(" (");
    if (name.empty() || open == std::string::npos || open == 0 || name.find(')') == std::string::npos) return;
    _GUID guid;
    if (GUIDFromString(name.c_str() + open + 2, guid)) name.erase(open);
}

namespace {

// The name a vApp look-up uses: vCloud's " (<GUID>)" ending cut off.
std::string NameForVApp(const EvDebug& log, const std::string& vmName, const char* message) {
    std::string name = vmName;
    CVMWareCloudInfo::GetVMNameWithoutGuid(name);
    // message is used as the format string, so it must contain exactly one %s, for the shortened
    // name. Nothing is logged when the name had no GUID ending.
    if (name != vmName) log.Debug(__PRETTY_FUNCTION__, message, name.c_str());
    return name;
}

const char kExistenceCheckName[] = "VM name without guid [%s] will be used for existence check in vCloud vApp";

}  // namespace

bool CVMWareCloudInfo::FindVMByNameFromVapp(const RestoreCtx& ctx) {
    // Unlike the power-on and mount calls, the look-ups answer false without a session, meaning
    // not found.
    if (!m_bConnected) return false;
    const std::string name = NameForVApp(m_evDebug, ctx.m_strVMName, kExistenceCheckName);
    return m_pBridge->FindVMByNameFromVapp(name, ctx.m_vcloudCtx.m_strVApp, ctx.m_vcloudCtx.m_strOrgVdc);
}

bool CVMWareCloudInfo::FindVMByNameFromVappAndGetMoref(const RestoreCtx& ctx, std::string& moref) {
    if (!m_bConnected) return false;
    const std::string name = NameForVApp(m_evDebug, ctx.m_strVMName, kExistenceCheckName);
    // moref is written only through the bridge; without a session it keeps the caller's value, so
    // use it only when the result is true.
    return m_pBridge->FindVMByNameFromVappAndGetMoref(name, ctx.m_vcloudCtx.m_strVApp, ctx.m_vcloudCtx.m_strOrgVdc,
                                                      moref);
}

bool CVMWareCloudInfo::DeleteVMByNameFromVapp(const RestoreCtx& ctx) {
    if (!m_bConnected) return false;
    const std::string name = NameForVApp(m_evDebug, ctx.m_strVMName,
                                         "VM name without guid [%s] will be used during deletiong from vCloud vApp");
    return m_pBridge->DeleteVMByNameFromVapp(name, ctx.m_vcloudCtx.m_strVApp, ctx.m_vcloudCtx.m_strOrgVdc);
}

bool CVMWareCloudInfo::FindVM(const RestoreCtx& ctx) {
    // Searches for the restored machine by its new moref. The name goes in as it stands, without
    // the GUID ending being cut off as the look-ups by name do.
    return FindVM(ctx.m_strVMName, ctx.m_vcloudCtx.m_strVApp, ctx.m_newVMInfo.strMoref);
}

bool CVMWareCloudInfo::FindVM(const std::string& vmName, const std::string& vApp, const std::string& moref) {
    if (!m_bConnected) return false;
    // Not finding the machine is an ordinary answer here, so it is logged as debug output and sets
    // no error details.
    if (m_pBridge->FindVM(m_strVCenterName, vmName, vApp, moref)) return true;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Could not find VM [%s][%s] in vCloud vApp [%s]", vmName.c_str(),
                    moref.c_str(), vApp.c_str());
    return false;
}

bool CVMWareCloudInfo::FindVM(const std::string& vmName, const std::string& moref) {
    if (!m_bConnected) return false;
    // Without a vApp name the search is not limited to one vApp, which suits callers that do not
    // know where the machine sits.
    if (m_pBridge->FindVM(m_strVCenterName, vmName, moref)) return true;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Could not find VM [%s][%s] in vCloud", vmName.c_str(), moref.c_str());
    return false;
}
