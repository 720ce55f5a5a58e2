/*
 * Opens a TCP connection with a bounded wait by starting a non-blocking connect, polling for its
 * outcome and then making the descriptor blocking again. The member descriptor is set only at the
 * end, so each failing step after the socket is made must close the local one.
 */
#include "platform/net/CWqSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#define LOC FX_CODE_LOCATION("CWqSocket")

CWqError CWqSocket::Connect(const CWqIPAddr& address) {
    Close();
    if (address.GetAddressFamily() == 0) return FXErrorUtil::ErrorErrno(LOC, EINVAL, "No address to connect to");
    int fd = socket(address.SockAddr()->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return FXErrorUtil::ErrorErrno(LOC, errno, "socket");
    int rc = connect(fd, address.SockAddr(), address.SockAddrLength());
    if (rc != 0 && errno != EINPROGRESS) {
        // Saved first, because close may change errno.
        int err = errno;
        close(fd);
        return FXErrorUtil::ErrorErrno(LOC, err, "connect");
    }
    if (rc != 0) {
        // Wait for the handshake, bounded so an address that drops packets
        // does not hold the caller.
        pollfd p {fd, POLLOUT, 0};
        // A retry after a signal starts the full timeout again.
        do {
            rc = poll(&p, 1, m_nConnectTimeoutMs);
        } while (rc < 0 && errno == EINTR);
        // Writability only shows that the attempt has ended; SO_ERROR tells how, with 0 for
        // connected.
        int err = 0;
        socklen_t len = sizeof(err);
        if (rc == 0)
            err = ETIMEDOUT;
        else if (rc < 0)
            err = errno;
        else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            err = errno;
        if (err != 0) {
            close(fd);
            return FXErrorUtil::ErrorErrno(LOC, err, "connect");
        }
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    m_nFd = fd;
    return CWqError::Success();
}

void CWqSocket::Close() {
    if (m_nFd >= 0) {
        close(m_nFd);
        m_nFd = -1;
    }
}
