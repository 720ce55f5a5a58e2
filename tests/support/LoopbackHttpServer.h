// A small HTTP server on 127.0.0.1 for tests: answers requests from a table
// of paths, one connection at a time, on a thread of its own. A request body
// (by Content-Length or chunked) is read and kept.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/LoopbackListener.h"

namespace ZxTest {
class LoopbackHttpServer {
public:
    struct Reply {
        int status = 200;
        std::string body;
        // When larger than the body, announced as the length and the
        // connection is closed after the body: a transfer cut short.
        long long declaredLength = -1;
        // At or above 0: the connection is closed, without a reply, once
        // that many bytes of the request body have arrived (an upload cut
        // short).
        long long closeAfterBodyBytes = -1;
    };

    LoopbackHttpServer();  // throws std::runtime_error when it cannot listen
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    // Paths without a reply get 404.
    void Set(const std::string& path, const Reply& reply);
    std::string Url(const std::string& path) const;
    int Requests() const { return m_nRequests.load(); }
    // The head of the last request received.
    std::string LastRequest();
    // The body of the last request, chunked transfer coding removed.
    std::string LastBody();

private:
    void Serve(int fd);
    // Reads the body behind the head (already partly in data); false when
    // the client went away or the reply's limit cut it.
    bool ReadBody(int fd, const std::string& head, std::string& data, long long limit, std::string& body);

    std::atomic<int> m_nRequests{0};
    std::mutex m_lock;
    std::map<std::string, Reply> m_replies;
    std::string m_strLastRequest;
    std::string m_strLastBody;
    LoopbackListener m_listener;  // last: stops before the state above goes
};
}  // namespace ZxTest
