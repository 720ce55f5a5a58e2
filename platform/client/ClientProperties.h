// Stand-in of the backup system's client properties: the archived mark of a
// client, kept process-wide by client id.
#pragma once

#include <cstdint>

class ClientProperties {
public:
    explicit ClientProperties(uint64_t clientId) : m_nClientId(clientId) {}
    void setClientArchived(bool archived);
    bool isClientArchived() const;

private:
    uint64_t m_nClientId;
};
