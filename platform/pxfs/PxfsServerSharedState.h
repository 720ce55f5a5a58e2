// The file server's state shared between processes (PxfsServer::
// ShareStateInFile): a request holds the state file locked from its start
// to its end.
#pragma once

#include "platform/pxfs/PxfsConfigClient.h"

namespace Pxfs {

class PxfsServer::SharedState {
public:
    // Without a state file nothing is shared and nothing happens. The
    // server's own lock is held.
    explicit SharedState(PxfsServer& server);
    ~SharedState();
    SharedState(const SharedState&) = delete;
    SharedState& operator=(const SharedState&) = delete;

private:
    void Load();
    void Save();

    PxfsServer& m_server;
    int m_nFd = -1;
};

}  // namespace Pxfs
