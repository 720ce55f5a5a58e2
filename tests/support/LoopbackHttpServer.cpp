#include "tests/support/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace ZxTest {
namespace {
// A client that stops talking is dropped after this long.
const int c_ioTimeoutMs = 5000;

bool SendAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}
}  // namespace

LoopbackHttpServer::LoopbackHttpServer() {
    m_nListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_nListen < 0 || pipe2(m_stopPipe, O_CLOEXEC) != 0) throw std::runtime_error("socket");
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(m_nListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(m_nListen, 8) != 0 ||
        getsockname(m_nListen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("listen");
    m_nPort = ntohs(addr.sin_port);
    m_thread = std::thread([this] { Run(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    char stop = 's';
    ssize_t sent = write(m_stopPipe[1], &stop, 1);
    (void)sent;  // a full pipe already wakes the server
    if (m_thread.joinable()) m_thread.join();
    close(m_nListen);
    close(m_stopPipe[0]);
    close(m_stopPipe[1]);
}

void LoopbackHttpServer::Set(const std::string& path, const Reply& reply) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_replies[path] = reply;
}

std::string LoopbackHttpServer::LastRequest() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_strLastRequest;
}

std::string LoopbackHttpServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_nPort) + path;
}

void LoopbackHttpServer::Run() {
    for (;;) {
        pollfd fds[2] = {{m_nListen, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        Serve(fd);
        close(fd);
    }
}

void LoopbackHttpServer::Serve(int fd) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, c_ioTimeoutMs) <= 0) return;
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) return;
        request.append(buf, static_cast<size_t>(n));
    }
    ++m_nRequests;
    std::string path;
    size_t sp1 = request.find(' ');
    size_t sp2 = sp1 == std::string::npos ? sp1 : request.find(' ', sp1 + 1);
    if (sp2 != std::string::npos) path = request.substr(sp1 + 1, sp2 - sp1 - 1);
    Reply reply;
    reply.status = 404;
    reply.body = "not found";
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_strLastRequest = request;
        auto it = m_replies.find(path);
        if (it != m_replies.end()) reply = it->second;
    }
    long long length = reply.declaredLength >= 0 ? reply.declaredLength : static_cast<long long>(reply.body.size());
    char head[256];
    snprintf(head, sizeof(head), "HTTP/1.1 %d X\r\nContent-Length: %lld\r\nConnection: close\r\n\r\n", reply.status,
             length);
    if (SendAll(fd, head, strlen(head))) SendAll(fd, reply.body.data(), reply.body.size());
    shutdown(fd, SHUT_WR);
}
}  // namespace ZxTest
