// Why a disk could not be opened: the kit and host versions, the transport
// against what the proxy is, and what the proxy can reach of the disk's host
// and datastore, as an error code and sentences for the user.
#include <list>

#include "common/HostUtils.h"
#include "disk/VMDiskInfo.h"
#include "platform/base/FXString.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "proxy/VMFSSanInfo.h"

namespace {
// The nbd and nbdssl transports both reach the host through this port, so one probe serves either
// mode.
const unsigned short kNFCPort = 902;
const UINT64 kHostDatastoreList = 0x2000000;

// Plain substring search, so "nbd" is also found in "nbdssl". A caller that needs one exact mode
// compares with == instead.
bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

bool SameNameNoCase(const std::string& a, const std::string& b) {
    return FXString::CompareNoCase(a, b) == 0;
}

// printf-style text; sentences here are short.
template <typename... Args>
std::string Format(const char* fmt, Args... args) {
    // snprintf cuts a longer sentence at 1023 characters plus the terminator. The arguments go
    // through C varargs, so strings must be passed as c_str(), not as std::string.
    char text[1024];
    snprintf(text, sizeof(text), fmt, args...);
    return text;
}
}  // namespace

// Tests whole-string equality, so only a single-mode list can be refused: "hotadd" is checked,
// while "hotadd:nbd" passes and leaves the choice to the kit. Each refusal has already set its own
// error code, so the caller returns without setting another.
bool CVMDiskInfo::VerifyTransportModeForProxy(const std::string& transportModes) {
    const bool vmProxy = !m_sProxyVMGuid.empty();
    if (transportModes == "san" && vmProxy) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Attempted SAN mode from inside a VM");
        _SetLastError(170);
        return false;
    }
    if (transportModes == "hotadd" && !vmProxy) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Attempted HotAdd from a physical machine");
        _SetLastError(288);
        return false;
    }
    // The test above has ruled out a physical proxy, so here the proxy is known to be a VM and
    // only its host is unknown.
    if (transportModes == "hotadd" && m_sProxyVMHost.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Attempted HotAdd from a VM in a different vCenter");
        _SetLastError(179);
        return false;
    }
    return true;
}

// Leaves its answer in two places: the last error code, and sentences appended to
// m_sLastErrorDetails. A version mismatch or an impossible transport ends the work at once. The
// reachability checks after them each add their own sentence, so a list such as "nbd:hotadd" can
// yield more than one. Where no check sets a code, the earlier one stays.
void CVMDiskInfo::InterpretDiskOpenError(CVMDiskInfoVMHandle* vm, CVMDiskInfoDiskHandle* disk) {
    // Cleared before the null test, so sentences from an earlier failure do not survive even when
    // there is nothing to examine.
    m_sLastErrorDetails.clear();
    if (!vm || !disk) return;
    const int hostVersion = static_cast<int>(vm->m_nHostVersion);
    // Kit 649 with host 650 is refused with 214, and kit 650 with host 510 with 213. Kit 650 with
    // host 550 passes, as does kit 649 with host 510.
    if ((c_vddkVersion <= 649 && hostVersion > 649) || (c_vddkVersion > 649 && hostVersion <= 510)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VDDK Version [%u] used to access host version [%d]", c_vddkVersion,
                        hostVersion);
        _SetLastError(c_vddkVersion <= 649 ? 214 : 213);
        return;
    }
    const std::string& modes = vm->m_sTransportModes;
    if (!VerifyTransportModeForProxy(modes)) return;
    // Only the exact mode "san" gets this code; a list that merely includes san keeps the code it
    // had.
    if (modes == "san") _SetLastError(169);

    const std::string accessNode = ZXPlatformInfo().getPhysicalMachine();
    const std::string& host = vm->m_sHost;
    if (Contains(modes, "nbd")) {
        // Starts as the host text so that a literal IP address needs no lookup; a host name is
        // replaced by the resolved address. The probe uses this value, while the messages keep the
        // host as it was configured.
        std::string address = host;
        bool resolved = IsValidIPAddress(host);
        if (!resolved) {
            resolved = !ResolveHostnameToIP(host, address).IsError();
            if (!resolved) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to resolve VM Host name [%s] to an IP address",
                                host.c_str());
                m_sLastErrorDetails +=
                    Format("Access node [%s] is unable to resolve host [%s] to an ip address for nbd access.  ",
                           accessNode.c_str(), host.c_str());
            } else {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "VM Host name [%s] resolved to IP address [%s]", host.c_str(),
                                address.c_str());
            }
        }
        // Without an address there is nothing to probe, so the user sees either the name sentence
        // or the port sentence, not both.
        if (resolved) {
            if (!PingIPAddressAndPort(address, kNFCPort)) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to connect to port [%d] on Host [%s]", kNFCPort,
                                host.c_str());
                m_sLastErrorDetails +=
                    Format("Access node [%s] is unable to communicate with port %d on host [%s] for nbd access.  ",
                           accessNode.c_str(), kNFCPort, host.c_str());
            } else {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Successfully connected to connect to port [%d] on Host [%s]",
                                kNFCPort, host.c_str());
            }
        }
    }

    if (Contains(modes, "hotadd") && !m_sProxyVMGuid.empty() && m_pVISDKCppBridge) {
        VMInfoStructs::SHostInfo proxyHost;
        // Hot-add attaches the disk to the proxy VM, so it is the proxy's own host that must see
        // the datastore, not the host of the machine being backed up. If the lookup fails, nothing
        // is known about access and no sentence is added.
        if (m_pVISDKCppBridge->GetHostInfoForHost(m_sProxyVMHost, kHostDatastoreList, 0, proxyHost)) {
            bool reachable = false;
            for (const VMInfoStructs::SDatastoreInfo& ds : proxyHost.vecDatastores)
                if (SameNameNoCase(ds.strName, disk->m_sDatastore)) reachable = true;
            if (!reachable) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Datastore [%s] is not accessible from host [%s]",
                                disk->m_sDatastore.c_str(), m_sProxyVMHost.c_str());
                m_sLastErrorDetails += Format("Host [%s] does not have hotadd access to datastore [%s].  ",
                                              m_sProxyVMHost.c_str(), disk->m_sDatastore.c_str());
            }
        }
    }

    if (Contains(modes, "san") && !m_sProxyVMGuid.empty() && m_pSanInfo &&
        (m_pSanInfo->CountDatastores() > 0 || modes == "san")) {
        std::list<std::string> labels;
        m_pSanInfo->GetDatastores(labels);
        bool reachable = false;
        // One matching label is enough; with no labels at all the datastore counts as unreachable.
        for (const std::string& label : labels)
            if (label == disk->m_sDatastore) reachable = true;
        if (!reachable) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Datastore [%s] is not san accessible", disk->m_sDatastore.c_str());
            m_sLastErrorDetails += Format("Access node [%s] does not have san access to datastore [%s].  ",
                                          accessNode.c_str(), disk->m_sDatastore.c_str());
        }
    }
}
