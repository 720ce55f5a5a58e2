// The kit's connect parameters of a virtual machine, from the host details.
#include "disk/VMDiskInfo.h"

// Fills the kit's connect record with the machine, the server and one of two kinds of credentials.
// The reference wins over the configuration path, and if both are empty vmxSpec is left unset. The
// pointers in the record come from params, which must therefore outlive the use of the record.
void CVMDiskInfo::InitConnectParams(VixDiskLibConnectParamsWrapper& params, std::string& specText,
                                    const std::string& configPath, const std::string& moref) {
    VixDiskLibConnectParams& record = params.GetRef();
    if (!moref.empty())
        specText = "moref=" + moref;
    else if (!configPath.empty())
        specText = configPath;
    if (!specText.empty()) record.vmxSpec = params.Keep(specText);
    record.serverName = params.Keep(m_sServer);
    record.thumbPrint = params.Keep(m_sThumbprint);
    // A session login needs both cookie and key; if either is missing, user name and password are
    // used.
    if (m_sSessionCookie.empty() || m_sSessionKey.empty()) {
        record.credType = ZXVDDK_CRED_UID;
        record.creds.uid.userName = params.Keep(m_sUser);
        record.creds.uid.password = params.Keep(m_sPassword, true);
    } else {
        record.credType = ZXVDDK_CRED_SESSION_ID;
        record.creds.sessionId.cookie = params.Keep(m_sSessionCookie, true);
        record.creds.sessionId.userName = params.Keep(m_sUser);
        record.creds.sessionId.key = params.Keep(m_sSessionKey, true);
    }
    record.port = m_nPort;
}
