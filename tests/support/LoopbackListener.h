// The listening side of the loopback test servers: a TCP socket on
// 127.0.0.1 with a port the system picked, and a thread that hands each
// accepted connection, one at a time, to the server's function and closes
// it afterwards. The destructor stops the thread.
#pragma once

#include <functional>
#include <thread>

namespace ZxTest {
class LoopbackListener {
public:
    explicit LoopbackListener(std::function<void(int fd)> serve);  // throws std::runtime_error
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    int Port() const { return m_nPort; }

private:
    void Run();

    std::function<void(int fd)> m_serve;
    int m_nListen = -1;
    int m_stopPipe[2] = {-1, -1};
    int m_nPort = 0;
    std::thread m_thread;
};
}  // namespace ZxTest
