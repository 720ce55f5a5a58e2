// CVCloudInfo: construction, the connection to vCloud Director (organisation
// and administrator), the pool of vCenter objects, the cache of where vCloud
// machines live on their vCenters, and the administrator's getters.
#include "vcloud/VCloudInfo.h"

#include <strings.h>

#include "common/VMInfoErrorCodes.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/vcloud/VCloudSDKCppBridge.h"
#include "vmware/VMWareInfo.h"

namespace {

// Values of SHostCredentials::nKind. Connect looks for the system admin kind, GetVMwareInfo picks
// the vCenter kind, and the managing cloud kind marks the entry GetVMwareInfo builds itself to
// pass on to a vCenter object.
const unsigned int kCredentialManagingCloud = 2;
const unsigned int kCredentialVCenter = 4;
const unsigned int kCredentialSystemAdmin = 5;

// Ignores case but compares the whole string: "VC1.lab" equals "vc1.LAB", while the short name
// "vc1" does not match either.
bool SameHost(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

}  // namespace

// The organisation bridge is created here and kept until destruction, which is why Disconnect can
// use it without a null check; the administrator's bridge exists only after a Connect that asks
// for it.
CVCloudInfo::CVCloudInfo(VirtualServerInstanceType type) : CVMInfo(type) {
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Start CVCloudInfo>>>");
    m_pBridge.reset(new vCloudSDKCppBridge::CVCloudSDKCppBridge());
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "End CVCloudInfo<<<");
}

// vCenter objects still pooled (no Disconnect came) are disconnected and
// released here, so an object destroyed without Disconnect leaks no session.
CVCloudInfo::~CVCloudInfo() {
    // This pointer refers to an object owned by the pool, so it is cleared before the pool
    // releases its objects.
    m_pCurrent = nullptr;
    for (std::unique_ptr<CVMWareInfo>& vc : m_vcenterPool) vc->Disconnect();
    m_vcenterPool.clear();
}

int CVCloudInfo::Init(unsigned long localeId) { return CVMInfo::Init(localeId) ? 1 : 0; }

// Releases nothing and ignores its flag; sessions end in Disconnect or in the destructor.
int CVCloudInfo::DeInit(bool) { return 1; }

// With an empty credential list no administrator session is opened, and GetVMwareInfo will find no
// vCenter it can log in to.
int CVCloudInfo::Connect(const std::string& url, const std::string& user, const std::string& password) {
    return Connect(url, user, password, std::vector<SHostCredentials>());
}

// Shared by the organisation and administrator sessions, which differ in the bridge and account
// passed in. The bridge is initialized with focus, application name and job id before it connects.
// Only a refused connection sets the error details; the earlier failures are just logged.
bool CVCloudInfo::_ConnectBridge(vCloudSDKCppBridge::CVCloudSDKCppBridge& bridge, const std::string& url,
                                 const std::string& user, const std::string& password) {
    const std::string appName = m_evDebug.getApplicationName();
    const std::string focus = ZXPI_Focus().getFocus();
    if (appName.empty() || focus.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get focus/appname for vCloudSDKCppBridge");
        return false;
    }
    if (!bridge.Initialize(focus, appName, m_evEvent.getJobId())) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "vCloudSDKCppBridge::Initialize Failed");
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Connecting to Url=[%s] User=[%s]", url.c_str(), user.c_str());
    if (!bridge.Connect(url, user, password)) {
        SetLastVMErrorDetails("Could not connect to vCloud");
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to connect to vCloud url [%s] as user [%s]", url.c_str(),
                        user.c_str());
        return false;
    }
    return true;
}

// Returns 1 when all requested sessions are up, otherwise 0. The organisation session is opened
// first; the administrator's follows only if the list holds a system admin entry. vCenter entries
// are merely stored here and used later, when GetVMwareInfo first needs a host.
int CVCloudInfo::Connect(const std::string& url, const std::string& user, const std::string& password,
                         const std::vector<SHostCredentials>& credentials) {
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Start >>>");
    // Runs before the arguments are checked, so even a call rejected for an empty value resets the
    // caches.
    ResetCaches();
    if (url.empty() || password.empty() || user.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Invalid arguments: [%s], [%s]", url.c_str(), user.c_str());
        return 0;
    }
    m_strServerName = url;
    m_strUserName = user;
    m_strPassword = password;
    m_vecCredentials = credentials;

    bool systemAdmin = false;
    for (const SHostCredentials& credential : credentials) {
        // The first system admin entry wins; the break below ignores later ones.
        if (credential.nKind != kCredentialSystemAdmin) continue;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Found system admin details for vCloud url [%s] as user [%s]",
                        credential.strUrl.c_str(), credential.strUser.c_str());
        // The admin entry's address replaces the url argument for both sessions. Called with url
        // "a" and an admin entry for "b", the organisation user also logs in at "b".
        m_strServerName = credential.strUrl;
        m_strAdminUser = credential.strUser;
        m_strAdminPassword = credential.strPassword;
        systemAdmin = true;
        break;
    }

    if (!_ConnectBridge(*m_pBridge, m_strServerName, m_strUserName, m_strPassword)) return 0;
    if (!systemAdmin) return 1;
    m_pAdminBridge.reset(new vCloudSDKCppBridge::CVCloudSDKCppBridge());
    if (!_ConnectBridge(*m_pAdminBridge, m_strServerName, m_strAdminUser, m_strAdminPassword)) return 0;
    // Set only once the admin login has succeeded, because GetAdminCppBridge and the admin getters
    // choose by this flag; until then they return the organisation's bridge and account.
    m_bAdminConnected = true;
    return 1;
}

// Ends both cloud sessions and all pooled vCenter sessions. Pointers obtained from GetVMwareInfo
// or GetAdminCppBridge must not be used afterwards if they refer to a pooled object or the admin
// bridge, since both are destroyed here.
int CVCloudInfo::Disconnect() {
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Start >>>");
    m_pBridge->Disconnect();
    if (m_pAdminBridge) {
        m_pAdminBridge->Disconnect();
        m_pAdminBridge.reset();
    }
    m_bAdminConnected = false;
    m_pCurrent = nullptr;
    for (std::unique_ptr<CVMWareInfo>& vc : m_vcenterPool) vc->Disconnect();
    m_vcenterPool.clear();
    return 0;
}

// Once a call has been forwarded to a vCenter object, the error is read from that object; with
// none selected, from this one.
VMInfoStructs::EVMInfoError CVCloudInfo::GetLastVMError() {
    return m_pCurrent ? m_pCurrent->GetLastVMError() : CVMInfo::GetLastVMError();
}

// A forwarded failure leaves its details in the vCenter object with its code.
std::string CVCloudInfo::GetLastVMErrorDetails() {
    return m_pCurrent ? m_pCurrent->GetLastVMErrorDetails() : CVMInfo::GetLastVMErrorDetails();
}

// Finds or opens the vCenter session for a host. The pool keeps ownership of the object handed
// out, so callers must not delete it. On failure vc is left unchanged and the error details say
// why.
bool CVCloudInfo::GetVMwareInfo(const std::string& host, CVMWareInfo*& vc, bool withAdmin) {
    // One session per host is reused. Since a pooled object is returned at once, withAdmin matters
    // only when a new connection is made.
    for (std::unique_ptr<CVMWareInfo>& pooled : m_vcenterPool)
        if (SameHost(pooled->GetUrl(), host)) {
            vc = pooled.get();
            return true;
        }

    std::vector<SHostCredentials> cloud;
    if (withAdmin) {
        SHostCredentials admin;
        admin.strHost = m_strServerName;
        admin.strUrl = m_strServerName;
        admin.strUser = GetAdminUserName();
        admin.strPassword = GetAdminPassword();
        admin.nKind = kCredentialManagingCloud;
        cloud.push_back(admin);
    }

    // Tells the two failures apart: credentials that were refused, and a host with no credentials
    // at all. Without it the "not configured" text would replace the login error.
    bool matched = false;
    for (const SHostCredentials& credential : m_vecCredentials) {
        // Several entries may name the same host; they are tried in list order until one connects.
        // If two are refused, the details of the second remain.
        if (credential.nKind != kCredentialVCenter || !SameHost(credential.strUrl, host)) continue;
        matched = true;
        // A vCenter object that did not connect is released at once.
        std::unique_ptr<CVMWareInfo> candidate(new CVMWareInfo(APP_VIRTSERV_VCLOUD));
        if (candidate->Connect(credential.strUrl, credential.strUser, credential.strPassword, cloud)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Connected to vCenter [%s] as user [%s]", credential.strUrl.c_str(),
                            credential.strUser.c_str());
            // Taken before the move, which leaves candidate empty.
            vc = candidate.get();
            m_vcenterPool.push_back(std::move(candidate));
            return true;
        }
        SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(ErrorCodes::kGeneric),
                       "vCenter[" + credential.strUrl + "] user[" + credential.strUser + "] could not be authenticated");
        m_evDebug.Error(__PRETTY_FUNCTION__, "Could not connect to vCenter [%s] as user [%s]",
                        credential.strUrl.c_str(), credential.strUser.c_str());
    }
    if (!matched) {
        SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(ErrorCodes::kGeneric),
                       "vCenter client with host name [" + host + "] is not configured.");
        m_evDebug.Error(__PRETTY_FUNCTION__, "Could not connect to vCenter [%s], unable to find credentials",
                        host.c_str());
    }
    return false;
}

bool CVCloudInfo::GetVMwareInfo(const MountCtx& ctx, CVMWareInfo*& vc) {
    return GetVMwareInfo(ctx.m_strHostName, vc, false);
}

// Resolves a vCloud machine to its vCenter identity in two steps: the vCloud record gives the host
// and MoRef, then that vCenter is asked for the instance UUID. info is filled only when both steps
// succeed, so failed lookups are not cached and the next call tries again.
bool CVCloudInfo::GetVCenterVMGUID(const std::string& vmName, const std::string& vcloudVmId, vCenterVMInfo& info) {
    if (GetCachedVMInfo(vcloudVmId, info)) return true;
    VMInfoStructs::SVMInfo record;
    if (!GetVMInfoForVM(vmName, vcloudVmId, std::string(), 0, 0, record)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get the vCenter information for [%s].", vmName.c_str());
        return false;
    }
    CVMWareInfo* vc = nullptr;
    if (!GetVMwareInfo(record.strHostName, vc, false)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get the vmware object for the host [%s]",
                        record.strHostName.c_str());
        return false;
    }
    // Selected before the lookup, so that if it fails GetLastVMError and GetLastVMErrorDetails
    // report what the vCenter object recorded.
    m_pCurrent = vc;
    VMInfoStructs::SVMInfo vcenterRecord;
    if (!vc->GetVMInfoForVMByMoref(record.strMoref, 0, 0, vcenterRecord)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get vmInfo for the MoRef [%s]", record.strMoref.c_str());
        return false;
    }
    info.strMoref = record.strMoref;
    info.strVCenter = record.strHostName;
    info.strVMGuid = vcenterRecord.strInstanceUuid;
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Caching vcloud vmInfo object for [%s]", vcloudVmId.c_str());
    CacheVMInfo(vcloudVmId, info);
    return true;
}

// An empty id counts as a miss, and on a miss info keeps its previous content.
bool CVCloudInfo::GetCachedVMInfo(const std::string& id, vCenterVMInfo& info) const {
    if (id.empty() || m_vmInfoCache.empty()) return false;
    auto found = m_vmInfoCache.find(id);
    if (found == m_vmInfoCache.end()) return false;
    info = found->second;
    return true;
}

// emplace does not overwrite: an id already cached keeps its old entry until it is removed or the
// cache is cleared.
void CVCloudInfo::CacheVMInfo(const std::string& id, const vCenterVMInfo& info) { m_vmInfoCache.emplace(id, info); }

void CVCloudInfo::ClearVMInfoCache() { m_vmInfoCache.clear(); }

// An id that is not cached is simply ignored.
void CVCloudInfo::RemvoeVMInfoFromCache(const std::string& id) { m_vmInfoCache.erase(id); }

// The caller gets a borrowed pointer. Without an administrator session it is the organisation's
// bridge, so calls then run with that user's rights.
vCloudSDKCppBridge::CVCloudSDKCppBridge* CVCloudInfo::GetAdminCppBridge() {
    return m_bAdminConnected ? m_pAdminBridge.get() : m_pBridge.get();
}

std::string CVCloudInfo::GetAdminUserName() const { return m_bAdminConnected ? m_strAdminUser : m_strUserName; }

std::string CVCloudInfo::GetAdminPassword() const {
    return m_bAdminConnected ? m_strAdminPassword : m_strPassword;
}
