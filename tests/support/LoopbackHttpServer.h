// A small HTTP server on 127.0.0.1 for tests: answers GET requests from a
// table of paths, one connection at a time, on a thread of its own.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace ZxTest {
class LoopbackHttpServer {
public:
    struct Reply {
        int status = 200;
        std::string body;
        // When larger than the body, announced as the length and the
        // connection is closed after the body: a transfer cut short.
        long long declaredLength = -1;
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

private:
    void Run();
    void Serve(int fd);

    int m_nListen = -1;
    int m_stopPipe[2] = {-1, -1};
    int m_nPort = 0;
    std::atomic<int> m_nRequests{0};
    std::mutex m_lock;
    std::map<std::string, Reply> m_replies;
    std::string m_strLastRequest;
    std::thread m_thread;
};
}  // namespace ZxTest
