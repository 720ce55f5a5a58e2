/*
 * Accepts loopback connections on its own thread and passes them one at a time to the given
 * function. The constructor has the socket, stop pipe and port ready before it starts the thread;
 * the destructor writes to the pipe, which Run polls beside the socket, and joins before it closes
 * the descriptors the thread uses.
 */
#include "tests/support/LoopbackListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace ZxTest {

LoopbackListener::LoopbackListener(std::function<void(int fd)> serve) : m_serve(std::move(serve)) {
    m_nListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_nListen < 0 || pipe2(m_stopPipe, O_CLOEXEC) != 0) throw std::runtime_error("socket");
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // The port was left at 0, so the system picks a free one and getsockname reads it back.
    if (bind(m_nListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(m_nListen, 8) != 0 ||
        getsockname(m_nListen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("listen");
    m_nPort = ntohs(addr.sin_port);
    m_thread = std::thread([this] { Run(); });
}

LoopbackListener::~LoopbackListener() {
    char stop = 's';
    ssize_t sent = write(m_stopPipe[1], &stop, 1);
    (void)sent;  // a full pipe already wakes the server
    if (m_thread.joinable()) m_thread.join();
    close(m_nListen);
    close(m_stopPipe[0]);
    close(m_stopPipe[1]);
}

void LoopbackListener::Run() {
    for (;;) {
        pollfd fds[2] = {{m_nListen, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        // Checked first, so a connection still waiting is not served once a stop is seen.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        m_serve(fd);
        close(fd);
    }
}

}  // namespace ZxTest
