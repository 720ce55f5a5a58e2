// Connection, the lost-connection check, account checks and options of the
// VMware object.
#include "common/HostUtils.h"
#include "common/VMInfoErrorCodes.h"
#include "disk/VMDiskInfo.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vcloud/VMWareCloudInfo.h"
#include "vmware/VMWareInfo.h"

namespace {
// Connect logs in to the cloud layer with credentials of this kind and passes over the others.
const unsigned int kCredentialManagingCloud = 2;

VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }

// The separator goes in only once there is text before it: "a" and "b" with ", " give "a, b", and
// an empty list gives an empty string.
std::string JoinTexts(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    for (const std::string& p : parts) {
        if (!out.empty()) out += separator;
        out += p;
    }
    return out;
}
}  // namespace

int CVMWareInfo::Connect(const std::string& server, const std::string& user, const std::string& password) {
    return Connect(server, user, password, std::vector<SHostCredentials>());
}

// Returns 1 once the bridge session and each cloud login have succeeded, otherwise 0 with the
// error details set.
int CVMWareInfo::Connect(const std::string& server, const std::string& user, const std::string& password,
                         const std::vector<SHostCredentials>& credentials) {
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Start >>>");
    ResetCaches();

    m_strServerName = server;
    std::string address = server;
    unsigned int resolve = 0;
    // The lookup is optional and its failure is not fatal, as address then keeps the name given.
    // m_strServerName and the cloud login use the given name in either case.
    ZXPlatformInfo().getNumber("VirtualServer", "ResolveVCenterHostName", &resolve);
    if (resolve != 0) {
        std::string resolved;
        CWqError err = ResolveHostnameToIP(server, resolved);
        if (err.IsError()) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to resolve [%s] - err [%s]", server.c_str(),
                            err.AsString().c_str());
        } else {
            m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Resolved [%s] to [%s]", server.c_str(), resolved.c_str());
            address = resolved;
        }
    }

    // The password stays in the object for the disk layer (mount
    // preparation); it never goes into a log line or an error text.
    m_strUserName = user;
    m_strPassword = password;

    // An IPv6 address needs the brackets, since its colons would otherwise be read as the start of
    // a port number.
    std::string url = IsValidIPv6Address(address) ? "https://[" + address + "]/sdk" : "https://" + address + "/sdk";
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Connecting to Url=[%s] User=[%s]", url.c_str(), user.c_str());

    m_pBridge->SetLocale(m_evEvent.getLocaleId());
    if (m_pBridge->Connect(url, user, password) == 0) {
        std::string text = m_pBridge->GetLastErrorString();
        m_evDebug.Error(__PRETTY_FUNCTION__, "VISDKCppBridge::Connect failed [%s]", text.c_str());
        SetLastVMErrorDetails(text);
        // Without a session nothing will hand the password on.
        WipePassword();
        return 0;
    }

    // The version is reported by the live session, so this cannot move above the bridge's Connect.
    CVMDiskInfo::DetectVDDKVersionFromConnection(m_pBridge->GetConnectionApiVersion());

    // The first refused login ends Connect with the cloud layer's own error text, and the session
    // option below is then not read.
    for (const SHostCredentials& credential : credentials) {
        if (credential.nKind != kCredentialManagingCloud) continue;
        if (!m_pCloudInfo->Init(server, credential)) {
            SetLastVMError(Code(ErrorCodes::kCloudLoginRefused), m_pCloudInfo->GetLastVMErrorDetails());
            return 0;
        }
    }

    // Decides who gives up the session later: when it is set, ReleaseConnection leaves the session
    // to the disk kit.
    unsigned int passSession = 0;
    ZXPlatformInfo().getNumber("VirtualServer", "bPassSessionToVDDK", &passSession);
    m_bPassSessionToVDDK = passSession != 0;
    return 1;
}

// clear() alone may leave the characters in the buffer, so they are overwritten first. The
// volatile pointer keeps the compiler from dropping those writes as having no effect. An empty
// password gives a null pointer and skips the loop.
void CVMWareInfo::WipePassword() {
    volatile char* p = m_strPassword.empty() ? nullptr : &m_strPassword[0];
    for (size_t i = 0; p && i < m_strPassword.size(); ++i) p[i] = '\0';
    m_strPassword.clear();
}

int CVMWareInfo::Disconnect() {
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Start >>>");
    int result = m_pBridge->Disconnect();
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "End <<<");
    return result;
}

void CVMWareInfo::ReleaseConnection() {
    // With the session handed to the disk kit, the kit releases it.
    if (!m_bPassSessionToVDDK) m_pBridge->ReleaseConnection();
}

// A missing bridge counts as a lost connection, just like a failed check.
bool CVMWareInfo::_CheckConnection() {
    if (m_pBridge && m_pBridge->CheckConnection()) return true;
    // Remembered for the object's life: it never reconnects by itself.
    m_bConnectionLost = true;
    m_evDebug.Error(__PRETTY_FUNCTION__, "Connection to vCenter/ESX Server has been lost");
    SetLastVMError(Code(ErrorCodes::kConnectionLost));
    return false;
}

// One failure is final for this object. If a check fails and the next one passes, _CheckConnection
// returns true, but m_bConnectionLost still makes the result 0. The error is set again because a
// passing check sets none.
int CVMWareInfo::CheckConnection() {
    if (_CheckConnection() && !m_bConnectionLost) return 1;
    SetLastVMError(Code(ErrorCodes::kConnectionLost));
    return 0;
}

// Keeps two outcomes apart: the check could not be made, or it was made and found privileges
// missing.
int CVMWareInfo::VerifyAccountForBackup() {
    std::vector<std::string> missing;
    bool checked = m_pBridge->VerifyAccountForBackup(missing);
    return HandleVerifyAccountError(checked ? 1 : 0, missing);
}

// Backup, restore and snapshots need the same privileges.
int CVMWareInfo::VerifyAccountForRestore() { return VerifyAccountForBackup(); }

int CVMWareInfo::VerifyAccountForSnap() { return VerifyAccountForBackup(); }

// The failed check is tested first because the list says nothing reliable in that case. Only a
// completed check with an empty list returns 1; otherwise the missing privileges are joined into
// the error details.
int CVMWareInfo::HandleVerifyAccountError(int checked, const std::vector<std::string>& missing) {
    if (!checked) {
        SetLastVMError(Code(ErrorCodes::kAccountCheckFailed), m_pBridge->GetLastErrorString());
        return 0;
    }
    if (!missing.empty()) {
        SetLastVMError(Code(ErrorCodes::kMissingPrivileges), JoinTexts(missing, ", "));
        return 0;
    }
    return 1;
}

// Text and integer options are accepted and ignored, without an error to the caller.
void CVMWareInfo::SetOption(const std::string&, const std::string&) {}

void CVMWareInfo::SetOption(const std::string&, int) {}

// Goes straight to the bridge and is not stored here, so the bridge must exist. Other names are
// ignored.
void CVMWareInfo::SetOption(const std::string& name, bool value) {
    if (name == "useInstanceUuid") m_pBridge->SetUseInstanceUuid(value);
}

// An unknown name leaves value untouched, so the caller should give it a default beforehand. The
// integer and boolean forms below never write to theirs.
void CVMWareInfo::GetOption(const std::string& name, std::string& value) {
    if (name == "certificateThumbprint") value = m_pBridge->GetCertificateThumbprint();
}

void CVMWareInfo::GetOption(const std::string&, int&) {}

void CVMWareInfo::GetOption(const std::string&, bool&) {}
