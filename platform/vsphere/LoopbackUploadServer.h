// The upload side of the simulated server: an HTTP/1.1 endpoint on
// 127.0.0.1 (a port the system picks) that takes one request per
// connection, one connection at a time, on a thread of its own. A request
// must carry its body length (Content-Length, no chunked bodies); the
// handler reads the body as it arrives and answers the status. Stopping
// wakes a request waiting for its client.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace VSphereSim {

class LoopbackUploadServer {
public:
    struct Request {
        std::string strMethod;
        std::string strPath;
        std::string strContentType;
        unsigned long long ullLength = 0;
    };
    // Reads at most length bytes of the body into buffer: their number, 0 at
    // the body's end, -1 when the client went away or the server stops.
    using BodyReader = std::function<long long(void* buffer, size_t length)>;
    // Answers the HTTP status; message becomes the response body.
    using Handler = std::function<int(const Request& request, const BodyReader& body, std::string& message)>;

    explicit LoopbackUploadServer(Handler handler);
    ~LoopbackUploadServer();
    LoopbackUploadServer(const LoopbackUploadServer&) = delete;
    LoopbackUploadServer& operator=(const LoopbackUploadServer&) = delete;

    bool Start(std::string& error);
    int Port() const { return m_nPort; }

    // Request heads longer than this are refused.
    static constexpr size_t kMaxHeadBytes = 16384;

private:
    void Run();
    void Serve(int fd);
    // Waits until fd is readable; false when the server stops meanwhile.
    bool WaitReadable(int fd);

    Handler m_handler;
    int m_nListen = -1;
    int m_stopPipe[2] = {-1, -1};
    int m_nPort = 0;
    std::thread m_thread;
};

}  // namespace VSphereSim
