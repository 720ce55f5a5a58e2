// In-house network connection of the backup system's services: XML messages
// (CNMessageBase) over one TCP connection, each sent as a 4-byte big-endian
// length and the message's XML text. A message read from the network is
// decoded by the XML layer (no DTDs, no entities, bounded size).
#pragma once

#include <memory>
#include <string>

#include "platform/base/CWqError.h"
#include "platform/net/CWqIPAddr.h"
#include "platform/xml/CNMessageBase.h"

class CZxNetwork {
public:
    // Largest message accepted from the peer.
    static const size_t c_nMaxMessageBytes = 16u * 1024u * 1024u;

    CZxNetwork() = default;
    ~CZxNetwork() { Close(); }
    CZxNetwork(const CZxNetwork&) = delete;
    CZxNetwork& operator=(const CZxNetwork&) = delete;

    CWqError Connect(const CWqIPAddr& address);
    // Takes over a connected socket (the accepting side of a service).
    void Adopt(int fd);
    void Close();
    bool IsConnected() const { return m_nFd >= 0; }

    // The backup-system client name of the peer, as the peer announced it.
    const std::string& GetRemoteClientName() const { return m_strRemoteClientName; }
    void SetRemoteClientName(const std::string& name) { m_strRemoteClientName = name; }

    // timeoutSec: seconds the whole call may take, 0 = no limit. flags: none
    // defined, pass 0. connectionLost is set when the peer closed or reset
    // the connection during the call; the connection is then closed.
    CWqError SendXMLMessage(const CNMessageBase& message, int flags, int timeoutSec, bool& connectionLost);
    // The next message, of the registered class its root element names.
    CWqError ReceiveXMLMessage(std::unique_ptr<CNMessageBase>& message, int flags, int timeoutSec,
                               bool& connectionLost);

private:
    CWqError Transfer(bool sending, char* data, size_t length, int timeoutSec, bool& connectionLost);

    int m_nFd = -1;
    std::string m_strRemoteClientName;
};
