/*
 * Checks and resolves host addresses, lists the machine's IPv4 addresses, reads process names from
 * /proc and judges Windows version strings. Address checks go through CWqIPAddr, and
 * GetShortHostName relies on them to leave addresses whole. GetProcessName lets only a checked id
 * into a path and reads two files one after the other. The version tests first split the string
 * with TokenizeWindowsOSVersion and answer false when that fails. The last three functions give a
 * fixed answer.
 */
#include "common/HostUtils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/base/CWqString.h"
#include "platform/log/EvDebug.h"
#include "platform/net/CWqIPAddr.h"
#include "platform/net/CWqSocket.h"

namespace {
EvDebug& Log() {
    static EvDebug log;
    return log;
}

// Reads at most max bytes of a file; false when it cannot be opened.
bool ReadFilePrefix(const std::string& path, size_t max, std::string& text) {
    text.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text.resize(max);
    size_t used = 0;
    while (used < max) {
        ssize_t n = read(fd, &text[used], max - used);
        // A read interrupted by a signal is retried. Another error ends the loop like the end of
        // the file, so what was read so far is kept and the result is still true.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<size_t>(n);
    }
    close(fd);
    text.resize(used);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return true;
}

// Process ids name folders under /proc; anything else could point the read
// at another file.
bool IsProcessIdText(const std::string& pid) {
    if (pid == "self") return true;
    if (pid.empty() || pid.size() > 10) return false;
    for (char c : pid)
        if (c < '0' || c > '9') return false;
    return true;
}
}  // namespace

bool IsValidIPAddress(const std::string& text) {
    if (text.empty()) {
        Log().Debug(__PRETTY_FUNCTION__, "Input parameter not set");
        return false;
    }
    CWqIPAddr address;
    if (!address.SetAddressString(text).IsError()) {
        Log().DebugLvl(2, __PRETTY_FUNCTION__, "Input [%s] is a valid address", text.c_str());
        return true;
    }
    Log().DebugLvl(2, __PRETTY_FUNCTION__, "Input [%s] is not a valid IPv4 or IPv6 address", text.c_str());
    return false;
}

bool IsValidIPv6Address(const std::string& text) {
    if (text.empty()) return false;
    CWqIPAddr address;
    return !address.SetAddressString(text).IsError() && address.GetAddressFamily() == 10;
}

CWqError ResolveHostnameToIP(const std::string& name, std::string& address) {
    // Set before the lookup, so on an error the caller still has the name to work with.
    address = name;
    CWqIPAddr resolved;
    CWqError err = CWqIPAddr::GetByName(name, resolved, 0);
    if (err.IsError()) return err;
    CWqString text;
    resolved.GetAddressString(text);
    address = text.str();
    return CWqError::Success();
}

bool PingIPAddressAndPort(const std::string& host, unsigned short port) {
    CWqIPAddr address;
    if (CWqIPAddr::GetByName(host, address, 0).IsError()) return false;
    // The lookup ran with port 0, so the port has to be set before Connect. Success means that a
    // connection was made; no ICMP echo is sent.
    address.SetPortNumber(port);
    CWqSocket socket;
    return !socket.Connect(address).IsError();
}

bool GetLocalIPAddressInfo(std::vector<std::pair<std::string, std::string>>& list) {
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return true;
    for (ifaddrs* it = all; it; it = it->ifa_next) {
        // getifaddrs may list interfaces without an address, so the pointers are tested before the
        // family is read.
        if (!it->ifa_addr || !it->ifa_netmask || it->ifa_addr->sa_family != AF_INET) continue;
        char addr[INET_ADDRSTRLEN];
        char mask[INET_ADDRSTRLEN];
        if (!inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, addr, sizeof(addr)) ||
            !inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_netmask)->sin_addr, mask, sizeof(mask)))
            continue;
        list.emplace_back(addr, mask);
    }
    freeifaddrs(all);
    return true;
}

std::string GetIPAddressSubnet(const std::string& address, const std::string& mask) {
    in_addr a {};
    in_addr m {};
    // inet_aton reads what inet_addr reads but tells a bad text apart from
    // 255.255.255.255, which would otherwise pass the mask through as a subnet.
    if (!inet_aton(address.c_str(), &a) || !inet_aton(mask.c_str(), &m) || a.s_addr == 0) return std::string();
    in_addr net {};
    net.s_addr = a.s_addr & m.s_addr;
    char text[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &net, text, sizeof(text))) return std::string();
    return text;
}

std::string GetShortHostName(const std::string& name) {
    if (IsValidIPAddress(name)) return name;
    size_t dot = name.find('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

bool GetProcessName(const std::string& pid, std::string& name) {
    name.clear();
    if (!IsProcessIdText(pid)) {
        Log().Error(__PRETTY_FUNCTION__, "Invalid process id [%s]", pid.c_str());
        return false;
    }
    std::string path = "/proc/" + pid + "/status";
    std::string status;
    if (!ReadFilePrefix(path, 128, status)) {
        Log().Debug(__PRETTY_FUNCTION__, "path [%s] does not exist", path.c_str());
        return false;
    }
    Log().DebugLvl(2, __PRETTY_FUNCTION__, "proc state for pid [%s]", status.c_str());
    // A zombie keeps its folder in /proc, so its state has to be checked before the name is taken;
    // status gives the state near its top, within the bytes read.
    if (status.find("zombie") != std::string::npos) {
        Log().Debug(__PRETTY_FUNCTION__, "proc status for pid [%s] zombie", pid.c_str());
        return false;
    }
    // The process may end between the two reads; when its folder is gone the open fails and the
    // result is false.
    return ReadFilePrefix("/proc/" + pid + "/comm", 1024, name);
}

bool TokenizeWindowsOSVersion(const std::string& version, unsigned& major, unsigned& minor, unsigned& build) {
    if (version.empty()) {
        Log().Error(__PRETTY_FUNCTION__, "Empty version string");
        return false;
    }
    std::vector<CWqString> parts = CWqString(version.c_str()).Tokenize(".");
    // Exactly three parts are needed, as in 6.3.9600. The outputs are written only past this
    // check, and atoi turns a part without leading digits into 0.
    if (parts.size() != 3) {
        Log().Error(__PRETTY_FUNCTION__, "Failed to tokenize version string [%s]", version.c_str());
        return false;
    }
    major = static_cast<unsigned>(atoi(parts[0].c_str()));
    minor = static_cast<unsigned>(atoi(parts[1].c_str()));
    build = static_cast<unsigned>(atoi(parts[2].c_str()));
    return true;
}

bool IsOSWindows2008r2OrHigher(const std::string& version) {
    unsigned major = 0, minor = 0, build = 0;
    if (!TokenizeWindowsOSVersion(version, major, minor, build)) return false;
    // 6.0 fails, 6.1 passes, and a higher major such as 10.0 passes whatever its minor.
    return major > 6 || (major == 6 && minor >= 1);
}

bool IsOSWindows2008r2SP1OrHigher(const std::string& version) {
    unsigned major = 0, minor = 0, build = 0;
    if (!TokenizeWindowsOSVersion(version, major, minor, build)) return false;
    // Within 6.1 the build decides: 7600 fails, 7601 passes.
    return major > 6 || (major == 6 && (minor > 1 || (minor == 1 && build > 7600)));
}

bool IsOSWindows2012OrHigher(const std::string& version) {
    unsigned major = 0, minor = 0, build = 0;
    if (!TokenizeWindowsOSVersion(version, major, minor, build)) return false;
    // 6.1 fails and 6.2 passes; the build is not looked at.
    return major > 6 || (major == 6 && minor > 1);
}

bool IsOSWindows2012r2OrHigher(const std::string& version) {
    unsigned major = 0, minor = 0, build = 0;
    if (!TokenizeWindowsOSVersion(version, major, minor, build)) return false;
    // 6.2 fails and 6.3 passes.
    return major > 6 || (major == 6 && minor > 2);
}

bool IsOSWindows2016OrHigher(const std::string& version) {
    unsigned major = 0, minor = 0, build = 0;
    if (!TokenizeWindowsOSVersion(version, major, minor, build)) return false;
    // The major alone decides: 6.3 fails and 10.0 passes.
    return major > 9;
}

bool IsOSWindows1709OrHigher(const std::string& version) {
    unsigned major = 0, minor = 0, build = 0;
    if (!TokenizeWindowsOSVersion(version, major, minor, build)) return false;
    // For 10.0 the build decides: 16298 fails and 16299 passes. With a minor other than 0 the
    // build no longer counts.
    return major > 10 || (major == 10 && (minor != 0 || build > 16298));
}

bool IsOSWindows2019OrHigher(const std::string& version) {
    unsigned major = 0, minor = 0, build = 0;
    if (!TokenizeWindowsOSVersion(version, major, minor, build)) return false;
    // Here the limit lies higher: 10.0.17622 fails, 10.0.17623 passes.
    return major > 10 || (major == 10 && (minor != 0 || build > 17622));
}

// A constant answer; the two functions below likewise return false and leave their output argument
// untouched.
bool IsOSWindows() { return false; }

bool GetCurrentProcessDir(std::string&) { return false; }

bool QueryRegValue(const std::string&, const std::string&, std::string&) { return false; }
