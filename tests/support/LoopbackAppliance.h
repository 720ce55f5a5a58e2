// A recovery appliance on 127.0.0.1 for tests of the guest customisation:
// it greets each connection as the launched customisation service of its
// client, reads one request and answers it from a script, one connection
// at a time on a thread of its own. Requests and replies really cross the
// socket in the network connection's framing.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/LoopbackListener.h"
#include <vector>

namespace ZxTest {
class LoopbackAppliance {
public:
    struct Answer {
        enum Kind {
            kSuccess,    // a reply without failure
            kFailure,    // a reply with the failure object below
            kClose,      // the connection closed without a reply
            kRaw,        // the raw text below, framed as a message
        } eKind = kSuccess;
        long long llFailureId = -1;  // below 0: not set
        std::string strFailureText;  // empty: not set
        std::string strRaw;
    };

    // greetAs: the client name the service announces (the appliance's own).
    explicit LoopbackAppliance(const std::string& greetAs);  // throws std::runtime_error
    ~LoopbackAppliance();
    LoopbackAppliance(const LoopbackAppliance&) = delete;
    LoopbackAppliance& operator=(const LoopbackAppliance&) = delete;

    // "127.0.0.1:port", the service address of the on-demand settings.
    std::string Address() const;
    // Answers of the coming requests in turn; the last one repeats.
    void Script(const std::vector<Answer>& answers);
    int Connections() const { return m_nConnections.load(); }
    // The requests' XML texts as they arrived.
    std::vector<std::string> Requests();

private:
    void Serve(int fd);

    std::string m_strGreetAs;
    std::atomic<int> m_nConnections{0};
    std::mutex m_lock;
    std::vector<Answer> m_script;
    size_t m_nNext = 0;
    std::vector<std::string> m_requests;
    LoopbackListener m_listener;  // last: stops before the state above goes
};
}  // namespace ZxTest
