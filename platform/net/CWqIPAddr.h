// In-house IP address: an IPv4 or IPv6 address with a port.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "platform/base/CWqError.h"
#include "platform/base/CWqString.h"

class CWqIPAddr {
public:
    CWqIPAddr();

    // Takes an IPv4 address in dotted-quad form or an IPv6 address text (a
    // scope such as "%eth0" is allowed); host names are refused. The port is
    // kept.
    CWqError SetAddressString(const std::string& text);
    // Resolves a name or address text; family 0 takes the first address of
    // any family, AF_INET or AF_INET6 only that family.
    static CWqError GetByName(const std::string& name, CWqIPAddr& address, int family);
    // The address in text form, without the port.
    CWqError GetAddressString(CWqString& text) const;
    void SetPortNumber(int port);
    int GetPortNumber() const;
    // 2 for IPv4, 10 for IPv6, 0 when no address was set.
    int GetAddressFamily() const;

    const sockaddr* SockAddr() const { return reinterpret_cast<const sockaddr*>(&m_addr); }
    socklen_t SockAddrLength() const;

private:
    sockaddr_storage m_addr;
};
