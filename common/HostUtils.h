// Questions about addresses, host names, local processes and Windows
// version numbers.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/base/CWqError.h"

// True for an IPv4 or IPv6 address text.
bool IsValidIPAddress(const std::string& text);
bool IsValidIPv6Address(const std::string& text);
// address gets the first address the name resolves to; on failure it keeps
// the name and the resolver's error comes back.
CWqError ResolveHostnameToIP(const std::string& name, std::string& address);
// True when a TCP connection to the host's port can be made.
bool PingIPAddressAndPort(const std::string& host, unsigned short port);
// Appends (address, netmask) of every local IPv4 interface address.
bool GetLocalIPAddressInfo(std::vector<std::pair<std::string, std::string>>& list);
// The IPv4 network of the address under the mask; empty when the address is
// 0.0.0.0 or either text is no IPv4 address.
std::string GetIPAddressSubnet(const std::string& address, const std::string& mask);
// A host name up to its first "."; addresses and names starting with "."
// come back unchanged.
std::string GetShortHostName(const std::string& name);
// The command name of a live process; pid is a decimal process id or "self".
bool GetProcessName(const std::string& pid, std::string& name);

// "major.minor.build" of a Windows version.
bool TokenizeWindowsOSVersion(const std::string& version, unsigned& major, unsigned& minor, unsigned& build);
bool IsOSWindows2008r2OrHigher(const std::string& version);
bool IsOSWindows2008r2SP1OrHigher(const std::string& version);
bool IsOSWindows2012OrHigher(const std::string& version);
bool IsOSWindows2012r2OrHigher(const std::string& version);
bool IsOSWindows2016OrHigher(const std::string& version);
bool IsOSWindows1709OrHigher(const std::string& version);
bool IsOSWindows2019OrHigher(const std::string& version);

// Windows-only queries: false on this platform, nothing is touched.
bool IsOSWindows();
bool GetCurrentProcessDir(std::string& folder);
bool QueryRegValue(const std::string& key, const std::string& value, std::string& result);
