// The snap-mount path: one line "{key:value,key:value,...}" in which the
// agent tells a snapshot mount where to mount and with which account. Values
// are neither quoted nor escaped, so a value ends at the next "," (or, for
// the last pair, at the next "}"). The same reader takes single values out of
// the snapshot device texts that the snapshot manager hands back.
#include "vmware/VMWareInfo.h"

#include <cstring>

#include "platform/vsphere/VISDKCppBridge.h"

bool CVMWareInfo::GetValueFromJSON(const std::string& text, const std::string& key, std::string& value) {
    if (text.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "The JSON string is empty");
        return false;
    }
    if (key.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Key is empty");
        return false;
    }
    // The separators belong to the match, so "name" is not found inside
    // "vmname" and only whole keys count.
    size_t at = text.find("{" + key + ":");
    if (at == std::string::npos) at = text.find("," + key + ":");
    if (at == std::string::npos) return false;
    size_t end = text.find(',', at + 1);
    if (end == std::string::npos) end = text.find('}', at + 1);
    if (end == std::string::npos) return false;
    const size_t begin = at + key.size() + 2;
    // Only a key that itself holds a separator ends inside its own match.
    if (end < begin) return false;
    value = text.substr(begin, end - begin);
    return true;
}

namespace {
// The VMkernel list and the child VM name go into the path text unquoted: a
// separator in them would end or add a pair for the snapshot manager.
bool HoldsPathSeparator(const std::string& value) { return value.find_first_of(",{}") != std::string::npos; }

// The characters after marker up to the next stop character; empty when
// either is missing.
std::string PathPart(const std::string& text, const std::string& marker, char stop) {
    const size_t at = text.find(marker);
    if (at == std::string::npos) return std::string();
    const size_t begin = at + marker.size();
    const size_t end = text.find(stop, begin);
    return end == std::string::npos ? std::string() : text.substr(begin, end - begin);
}

const char* const kPasswordMarker = ",password:";

// Where the password value starts and how long it is. The password is the
// last pair and may itself hold "," or "}", so it runs to the text's final
// "}" (to the end of a text without one), never to the first "}".
bool FindPassword(const std::string& text, size_t& begin, size_t& length) {
    const size_t at = text.find(kPasswordMarker);
    if (at == std::string::npos) return false;
    begin = at + strlen(kPasswordMarker);
    size_t end = text.rfind('}');
    if (end == std::string::npos || end < begin) end = text.size();
    length = end - begin;
    return true;
}
}  // namespace

bool CVMWareInfo::GetHostKernelIPAddressList(const MountCtx& ctx, std::string& out) {
    const std::string host = PathPart(ctx.m_strSnapMountPath, ",esxname:", ',');
    out = ctx.m_strSnapMountPath;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Getting the VMkernel IP address for host:[%s]", host.c_str());
    std::string addresses;
    if (!m_pBridge || !m_pBridge->GetHostKernelIPList(host, addresses)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get the ESX Kernel IP list");
        return false;
    }
    const size_t user = out.find(",username");
    if (user == std::string::npos) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "The snap mount path has no user name");
        return false;
    }
    const bool vmCentric = IsVMCentricSnapEngine(static_cast<int>(ctx.m_nSnapEngineID));
    if (HoldsPathSeparator(addresses)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "The VMkernel IP list [%s] of host [%s] holds \",\", \"{\" or \"}\"",
                        addresses.c_str(), host.c_str());
        return false;
    }
    if (vmCentric && HoldsPathSeparator(ctx.m_strCentricVMName)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "The VM name [%s] holds \",\", \"{\" or \"}\"",
                        ctx.m_strCentricVMName.c_str());
        return false;
    }
    std::string pairs = ",vmkernel:" + addresses;
    if (vmCentric) pairs += ",dsname:vtrk_brevalock_mount,vmname:" + ctx.m_strCentricVMName;
    out.insert(user, pairs);
    PrintSnapMountPath(out);
    return true;
}

std::string CVMWareInfo::MaskedSnapMountPath(const std::string& text) {
    std::string masked = text;
    size_t begin = 0, length = 0;
    if (FindPassword(text, begin, length)) masked.replace(begin, length, length, '*');
    return masked;
}

void CVMWareInfo::PrintSnapMountPath(const std::string& text) {
    size_t begin = 0, length = 0;
    FindPassword(text, begin, length);
    m_evDebug.Debug(__PRETTY_FUNCTION__, "SnapMountPath : [%s]", MaskedSnapMountPath(text).c_str());
    m_evDebug.Debug(__PRETTY_FUNCTION__, "MountPath VC:[%s] ESX:[%s] User:[%s][%d]",
                    PathPart(text, "{vcname:", ',').c_str(), PathPart(text, ",esxname:", ',').c_str(),
                    PathPart(text, ",username:", ',').c_str(), static_cast<int>(length));
}
