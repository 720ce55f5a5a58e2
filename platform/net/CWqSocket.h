// In-house TCP socket: the client side, connect and close.
#pragma once

#include "platform/base/CWqError.h"
#include "platform/net/CWqIPAddr.h"

class CWqSocket {
public:
    // Connects give up after this long when the peer does not answer.
    static const int c_nDefaultConnectTimeoutMs = 10000;

    CWqSocket() : m_nFd(-1), m_nConnectTimeoutMs(c_nDefaultConnectTimeoutMs) {}
    ~CWqSocket() { Close(); }
    CWqSocket(const CWqSocket&) = delete;
    CWqSocket& operator=(const CWqSocket&) = delete;

    // Opens a TCP connection to the address and its port; a socket that is
    // connected already is closed first.
    CWqError Connect(const CWqIPAddr& address);
    void Close();
    bool IsConnected() const { return m_nFd >= 0; }
    void SetConnectTimeout(int ms) { m_nConnectTimeoutMs = ms; }
    // Hands the connected descriptor over to the caller (-1 when none); the
    // socket no longer closes it.
    int Detach() {
        int fd = m_nFd;
        m_nFd = -1;
        return fd;
    }

private:
    int m_nFd;
    int m_nConnectTimeoutMs;
};
