// Host versions, guest kind, custom fields, networks, logs and counters of
// CVMWareInfo.
#include <cctype>
#include <climits>
#include <cstdlib>

#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/VMWareInfo.h"

namespace {
// The value of the digits a part begins with (after blanks and a sign), 0
// when it begins with none; kept within the range of an int.
long long LeadingValue(const char* text) {
    while (*text == ' ' || *text == '\t') ++text;
    bool negative = false;
    // One sign is consumed whichever it is, and the comparison sees the character before the
    // pointer moves. "-5" gives -5, while "+-5" gives 0 because the second sign is not a digit.
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    long long value = 0;
    for (; isdigit(static_cast<unsigned char>(*text)); ++text) {
        value = value * 10 + (*text - '0');
        // Clamping at each digit keeps the next multiplication by ten far inside a long long,
        // however long the digit run is.
        if (value > INT_MAX) value = INT_MAX;
    }
    return negative ? -value : value;
}

// Brings a wider result back into int range by stopping at the nearer limit, so the narrowing cast
// cannot change the value.
int Saturate(long long value) {
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}
}  // namespace

// Packs a three-part version into one comparable number: "6.7.0" becomes 670. A version with fewer
// or more parts, such as "6.7", is logged and gives 0, so callers must read 0 as unknown.
int CVMWareInfo::ConvertHostVersion(const std::string& version) {
    std::vector<CWqString> parts = CWqString(version).Tokenize(".", '\0', '\0', '\\');
    if (parts.size() != 3) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to convert host version [%s]", version.c_str());
        return 0;
    }
    long long number = 0;
    // For "6.7.0" the number goes 6, 67, 670. Saturating after every part keeps the next step from
    // overflowing and makes the final cast exact.
    for (const auto& part : parts) number = Saturate(number * 10 + LeadingValue(part.c_str()));
    return static_cast<int>(number);
}

// This overload and the next differ just in the field they read: a machine record carries the
// version of its host, a host record its own.
int CVMWareInfo::ConvertHostVersion(const VMInfoStructs::SVMInfo& vm) { return ConvertHostVersion(vm.strHostVersion); }

int CVMWareInfo::ConvertHostVersion(const VMInfoStructs::SHostInfo& host) { return ConvertHostVersion(host.strVersion); }

// Reads the run of digits at the end of the text, so "build-12345" gives 12345. Text that is empty
// or ends in something other than a digit gives 0.
int CVMWareInfo::ConvertHostBuild(const std::string& build) {
    size_t start = build.size();
    while (start > 0 && isdigit(static_cast<unsigned char>(build[start - 1]))) --start;
    long long number = 0;
    for (size_t i = start; i < build.size(); ++i) {
        number = number * 10 + (build[i] - '0');
        // Tested after each digit, which ends the loop long before the long long itself could
        // overflow.
        if (number > INT_MAX) return INT_MAX;  // a long digit run saturates
    }
    return static_cast<int>(number);
}

// The guest's OS name decides when there is one; the OS type is consulted when the name is empty.
// With neither, the machine counts as not Windows and the log shows it as Linux.
bool CVMWareInfo::IsWindowsVM(const VMInfoStructs::SVMInfo& vm) {
    bool windows;
    CWqString reason;
    if (!vm.strGuestOSName.empty()) {
        // The search is case-sensitive and matches anywhere in the name, as in "Microsoft Windows
        // Server".
        windows = vm.strGuestOSName.find("Windows") != std::string::npos;
        reason.Format("strGuestOSName is %s", vm.strGuestOSName.c_str());
    } else if (vm.guestOSInfo.strGuestOSType.empty()) {
        windows = false;
        reason = "no os info found";
    } else {
        const std::string& family = vm.guestOSInfo.strGuestOSType;
        // The test is reversed here: the four listed families are not Windows, and a type outside
        // the list answers true.
        windows = family != "Unix" && family != "Linux" && family != "CentOS" && family != "Any";
        reason.Format("strGuestOSType is %s", family.c_str());
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Returning vm [%s] as [%s] [%s]", vm.strVMName.c_str(),
                    windows ? "Windows" : "Linux", reason.c_str());
    return windows;
}

std::string CVMWareInfo::GetUrl() { return m_strServerName; }

// The answer rests on the number of parts alone; the parts are handed back even when it is false.
bool CVMWareInfo::TokenizeMACAddress(const std::string& mac, std::vector<CWqString>& parts) {
    parts = CWqString(mac).Tokenize(":");
    return parts.size() == 6;
}

std::string CVMWareInfo::GenerateFormattedNetDevInstanceId(const std::string& mac) {
    std::vector<CWqString> p;
    if (!TokenizeMACAddress(mac, p)) return std::string();
    // Each half of the address is reversed on its own, then framed: 01:02:03:04:05:06 becomes
    // FF030201060504FE00. An address without six parts has already returned an empty string, which
    // keeps these indexes in range.
    return "FF" + p[2].str() + p[1].str() + p[0].str() + p[5].str() + p[4].str() + p[3].str() + "FE00";
}

int CVMWareInfo::GetCustomField(const std::string& vmName, const std::string& vmGuid, std::string field,
                                std::string& value) {
    return m_pBridge->GetCustomField(vmName, vmGuid, field, value);
}

int CVMWareInfo::SetCustomField(const std::string& vmName, const std::string& vmGuid, const std::string& field,
                                const std::string& value) {
    return m_pBridge->SetCustomField(vmName, vmGuid, field, value);
}

// Without a connection the answer is 0 before the bridge is asked. A failed read is logged with
// the host but leaves the last error alone.
int CVMWareInfo::GetPageInfoForDevice(const std::string& host, const std::string& datastore,
                                      const std::string& device, int page, std::vector<std::string>& lines) {
    if (!_CheckConnection()) return 0;
    int result = m_pBridge->GetPageInfoForExtent(host, datastore, device, page, lines);
    if (!result) m_evDebug.Error(__PRETTY_FUNCTION__, "GetPageInfoForExtent Failed for Host [%s]", host.c_str());
    return result;
}

// Just the network's name and the host reach the bridge; the adapter argument is unused. On
// failure the bridge's text is stored as details and no error code is set here.
int CVMWareInfo::CreateNetwork(VMInfoStructs::SNetworkInfo& network, const std::string& host,
                               const VMInfoStructs::SHostNetworkAdapterInfo&) {
    if (m_pBridge->AddVirtualNetwork(network.strName, host)) return 1;
    SetLastVMErrorDetails(m_pBridge->GetLastErrorString());
    return 0;
}

// Mirrors CreateNetwork, with the same unused adapter and the same details on failure.
int CVMWareInfo::DeleteNetwork(VMInfoStructs::SNetworkInfo& network, const std::string& host,
                               const VMInfoStructs::SHostNetworkAdapterInfo&) {
    if (m_pBridge->RemoveVirtualNetwork(network.strName, host)) return 1;
    SetLastVMErrorDetails(m_pBridge->GetLastErrorString());
    return 0;
}

bool CVMWareInfo::GatherLogs(const std::string& target) {
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Gathering logs to [%s]", target.c_str());
    return m_pBridge->DownloadServerLogBundle(target);
}

// Fetches one host's bundle, where GatherLogs asks for the server's. Both hand back the bridge's
// answer without storing an error.
bool CVMWareInfo::GatherLogsForHost(const std::string& host, const std::string& target) {
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Gathering logs from [%s] to [%s]", host.c_str(), target.c_str());
    return m_pBridge->DownloadHostLogBundle(host, target);
}

int CVMWareInfo::GetPerformanceCountersForVM(const std::string& vmName, const std::string& vmGuid,
                                             VMInfoStructs::EPerformanceMetricType metric, int count,
                                             std::vector<long long>& values) {
    return m_pBridge->GetPerformanceCountersForVM(vmName, vmGuid, metric, count, values);
}

// A failure is logged but not stored as the last error, so the caller has just the false to go by.
bool CVMWareInfo::GetMgmtVersionInfo(VMInfoStructs::SMgmtVersion& version) {
    if (m_pBridge->GetMgmtVersionInfo(version)) return true;
    m_evDebug.Error(__PRETTY_FUNCTION__, "Error while getting vCenter version information");
    return false;
}
