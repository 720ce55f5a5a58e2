/*
 * Answers one request per connection: Serve reads the head, looks up the reply by path, lets
 * ReadBody collect the body, then sends the reply and ends its sending side. The reply must be
 * looked up before the body is read, because its closeAfterBodyBytes is the limit for ReadBody.
 * Serve runs on the listener's thread, so the reply table and the last request and body are shared
 * with the test under m_lock, which is not held during socket calls.
 */
#include "tests/support/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace ZxTest {
namespace {
// A client that stops talking is dropped after this long.
const int c_ioTimeoutMs = 5000;

// Appends what the client sends next; false when it went away or stalled.
bool RecvMore(int fd, std::string& data) {
    char buf[65536];
    pollfd p {fd, POLLIN, 0};
    if (poll(&p, 1, c_ioTimeoutMs) <= 0) return false;
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
    return true;
}

// The name must be given in lower case. The search runs on a lower-cased copy whose offsets match
// head, so the value comes back in its own case. The line break in front of the name keeps it from
// matching in the middle of a line.
std::string HeaderValue(const std::string& head, const std::string& name) {
    std::string lower;
    for (char c : head) lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    size_t at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return std::string();
    size_t start = head.find_first_not_of(' ', at + name.size() + 3);
    size_t end = head.find("\r\n", start);
    return head.substr(start, end - start);
}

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

LoopbackHttpServer::LoopbackHttpServer() : m_listener([this](int fd) { Serve(fd); }) {}

LoopbackHttpServer::~LoopbackHttpServer() = default;

void LoopbackHttpServer::Set(const std::string& path, const Reply& reply) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_replies[path] = reply;
}

std::string LoopbackHttpServer::LastRequest() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_strLastRequest;
}

std::string LoopbackHttpServer::LastBody() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_strLastBody;
}

bool LoopbackHttpServer::ReadBody(int fd, const std::string& head, std::string& data, long long limit,
                                  std::string& body) {
    // A negative limit never cuts. For a chunked body the count includes the size lines and line
    // breaks, not just the decoded bytes.
    auto cut = [&] { return limit >= 0 && static_cast<long long>(data.size()) >= limit; };
    if (HeaderValue(head, "transfer-encoding") == "chunked") {
        // data holds the raw chunked coding; each round decodes what is whole.
        size_t pos = 0;
        for (;;) {
            size_t eol;
            while ((eol = data.find("\r\n", pos)) == std::string::npos)
                if (cut() || !RecvMore(fd, data)) return false;
            unsigned long size = strtoul(data.substr(pos, eol - pos).c_str(), nullptr, 16);
            // Waits for the break after the size line, the data and the break behind it. With a
            // size line of "5" at the start, eol is 1, so 1 + 2 + 5 + 2 = 10 bytes are needed and
            // the next size line begins at 10.
            while (data.size() < eol + 2 + size + 2)
                if (cut() || !RecvMore(fd, data)) return false;
            body.append(data, eol + 2, size);
            pos = eol + 2 + size + 2;
            if (size == 0) return true;
        }
    }
    std::string length = HeaderValue(head, "content-length");
    unsigned long long want = length.empty() ? 0 : strtoull(length.c_str(), nullptr, 10);
    while (data.size() < want)
        if (cut() || !RecvMore(fd, data)) return false;
    body = data.substr(0, want);
    return true;
}

std::string LoopbackHttpServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_listener.Port()) + path;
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
    size_t headEnd = request.find("\r\n\r\n");
    // The last recv may have brought the start of the body along with the head, so ReadBody begins
    // with those bytes instead of waiting for them.
    std::string data = request.substr(headEnd + 4);
    request.resize(headEnd + 4);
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
        m_strLastBody.clear();
        auto it = m_replies.find(path);
        if (it != m_replies.end()) reply = it->second;
    }
    std::string body;
    bool whole = ReadBody(fd, request, data, reply.closeAfterBodyBytes, body);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Stored even when the body was cut: a chunked one then holds the chunks decoded so far,
        // one with Content-Length is empty.
        m_strLastBody = body;
    }
    if (!whole) return;  // the caller closes the connection
    // With a 5-byte body and a declaredLength of 10, the client is promised 10 bytes, gets 5 and
    // then sees the end of the stream.
    long long length = reply.declaredLength >= 0 ? reply.declaredLength : static_cast<long long>(reply.body.size());
    char head[256];
    snprintf(head, sizeof(head), "HTTP/1.1 %d X\r\nContent-Length: %lld\r\nConnection: close\r\n\r\n", reply.status,
             length);
    if (SendAll(fd, head, strlen(head))) SendAll(fd, reply.body.data(), reply.body.size());
    shutdown(fd, SHUT_WR);
}
}  // namespace ZxTest
