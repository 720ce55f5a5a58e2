/*
 * Keeps an IPv4 or IPv6 address and its port in one sockaddr_storage, whose family field decides
 * how the bytes are read. Text and names are parsed into a local structure that replaces the
 * stored one only on success, so a failure leaves the old address in place. The new structure
 * carries no port of its own, which is why the old port is read first and written back last.
 */
#include "platform/net/CWqIPAddr.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>

namespace {
#define LOC FX_CODE_LOCATION("CWqIPAddr")

// Error codes of resolver failures (getaddrinfo's EAI_ values are negative).
uint32_t ResolverCode(int eai) { return CWqError::FromSystemCode(0x2000u | static_cast<uint32_t>(-eai & 0xFFF)); }

CWqError Lookup(const std::string& text, int family, int flags, sockaddr_storage& out) {
    addrinfo hints {};
    hints.ai_family = family;
    hints.ai_flags = flags;
    // Without a socket type the resolver may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(text.c_str(), nullptr, &hints, &list);
    if (rc != 0 || !list)
        return FXErrorUtil::ErrorWin32(LOC, ResolverCode(rc), "Cannot resolve [%s]: %s", text.c_str(),
                                       rc != 0 ? gai_strerror(rc) : "no address");
    CWqError result;
    // The size test keeps memcpy inside out, and the port methods know only these two layouts.
    if (list->ai_addrlen <= sizeof(out) && (list->ai_family == AF_INET || list->ai_family == AF_INET6))
        memcpy(&out, list->ai_addr, list->ai_addrlen);
    else
        result = FXErrorUtil::ErrorWin32(LOC, ResolverCode(EAI_FAMILY), "Unsupported address for [%s]", text.c_str());
    freeaddrinfo(list);
    return result;
}
}  // namespace

CWqIPAddr::CWqIPAddr() { memset(&m_addr, 0, sizeof(m_addr)); }

CWqError CWqIPAddr::SetAddressString(const std::string& text) {
    int port = GetPortNumber();
    sockaddr_storage parsed {};
    // Strict dotted quads only (getaddrinfo would also take "10.1" or hex
    // forms); IPv6 through the resolver so that a scope ("%eth0") is read.
    in_addr v4 {};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        sockaddr_in* sin = reinterpret_cast<sockaddr_in*>(&parsed);
        sin->sin_family = AF_INET;
        sin->sin_addr = v4;
    } else {
        // IPv6 text needs a colon, so host names and short forms such as "10.1" both end here.
        if (text.find(':') == std::string::npos)
            return FXErrorUtil::ErrorWin32(LOC, ResolverCode(EAI_NONAME), "[%s] is no IP address", text.c_str());
        // AI_NUMERICHOST keeps the resolver from looking up a name.
        CWqError err = Lookup(text, AF_INET6, AI_NUMERICHOST, parsed);
        if (err.IsError()) return err;
    }
    m_addr = parsed;
    // SetPortNumber picks the field by family, so it has to follow the copy.
    SetPortNumber(port);
    return CWqError::Success();
}

CWqError CWqIPAddr::GetByName(const std::string& name, CWqIPAddr& address, int family) {
    if (family != 0 && family != AF_INET && family != AF_INET6)
        return FXErrorUtil::ErrorWin32(LOC, ResolverCode(EAI_FAMILY), "Unsupported address family [%d]", family);
    int port = address.GetPortNumber();
    sockaddr_storage found {};
    // Only the first address of the resolver's list is used; the call may wait on name servers.
    CWqError err = Lookup(name, family == 0 ? AF_UNSPEC : family, 0, found);
    if (err.IsError()) return err;
    address.m_addr = found;
    address.SetPortNumber(port);
    return CWqError::Success();
}

CWqError CWqIPAddr::GetAddressString(CWqString& text) const {
    char host[NI_MAXHOST];
    if (GetAddressFamily() == 0) return FXErrorUtil::ErrorWin32(LOC, CWqError::FromSystemCode(EINVAL), "No address set");
    int rc = getnameinfo(SockAddr(), SockAddrLength(), host, sizeof(host), nullptr, 0, NI_NUMERICHOST);
    if (rc != 0) return FXErrorUtil::ErrorWin32(LOC, ResolverCode(rc), "Cannot write address: %s", gai_strerror(rc));
    text = host;
    return CWqError::Success();
}

void CWqIPAddr::SetPortNumber(int port) {
    // Only the low 16 bits are kept, so 65536 becomes port 0.
    uint16_t p = htons(static_cast<uint16_t>(port));
    // The IPv4 branch also serves an object without an address, so a port set first survives a
    // later SetAddressString.
    if (m_addr.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&m_addr)->sin6_port = p;
    else
        reinterpret_cast<sockaddr_in*>(&m_addr)->sin_port = p;
}

int CWqIPAddr::GetPortNumber() const {
    if (m_addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&m_addr)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&m_addr)->sin_port);
}

// 2 and 10 are the Linux values of AF_INET and AF_INET6.
int CWqIPAddr::GetAddressFamily() const {
    if (m_addr.ss_family == AF_INET) return 2;
    if (m_addr.ss_family == AF_INET6) return 10;
    return 0;
}

// The length follows the family: 16 bytes for IPv4, 28 for IPv6.
socklen_t CWqIPAddr::SockAddrLength() const {
    return m_addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}
