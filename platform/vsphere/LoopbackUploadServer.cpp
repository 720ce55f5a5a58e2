/*
 * Accepts HTTP connections on a loopback socket and hands each parsed request to a handler, which
 * pulls the body through a callback. Start opens the socket and a stop pipe, then starts a thread
 * running Run, which accepts a connection, lets Serve answer it and closes it before taking the
 * next. Waits for input go through WaitReadable, which also watches the stop pipe, so one byte
 * written by the destructor ends them. The handler runs on that thread, not on the caller's.
 */
#include "platform/vsphere/LoopbackUploadServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace VSphereSim {

namespace {
const char* ReasonOf(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    default: return status < 400 ? "OK" : "Error";
    }
}

// Loops because send may take only part of the text. MSG_NOSIGNAL turns a write to a closed
// connection into an error return; without it SIGPIPE could end the whole process.
bool SendAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void Respond(int fd, int status, const std::string& message) {
    SendAll(fd, "HTTP/1.1 " + std::to_string(status) + " " + ReasonOf(status) +
                    "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(message.size()) +
                    "\r\nConnection: close\r\n\r\n" + message);
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}
}  // namespace

LoopbackUploadServer::LoopbackUploadServer(Handler handler) : m_handler(std::move(handler)) {}

LoopbackUploadServer::~LoopbackUploadServer() {
    if (m_thread.joinable()) {
        char stop = 's';
        // The byte is never read, so the pipe stays readable and each later poll sees the stop as
        // well. The join must come before the descriptors are closed, as the thread still polls
        // them.
        ssize_t sent = write(m_stopPipe[1], &stop, 1);
        (void)sent;  // a full pipe already wakes the thread
        m_thread.join();
    }
    for (int fd : {m_nListen, m_stopPipe[0], m_stopPipe[1]})
        if (fd >= 0) close(fd);
}

bool LoopbackUploadServer::Start(std::string& error) {
    if (m_thread.joinable()) return true;
    // A pipe left from a failed attempt is reused, while the socket is closed on failure and made
    // anew.
    if (m_stopPipe[0] < 0 && pipe2(m_stopPipe, O_CLOEXEC) != 0) {
        error = std::string("Cannot start the upload endpoint: ") + std::strerror(errno);
        return false;
    }
    if (m_nListen < 0) m_nListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // sin_port stays 0, which lets the system choose; getsockname then overwrites addr with the
    // real port.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (m_nListen < 0 || bind(m_nListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(m_nListen, 8) != 0 || getsockname(m_nListen, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        error = std::string("Cannot start the upload endpoint: ") + std::strerror(errno);
        if (m_nListen >= 0) close(m_nListen);
        m_nListen = -1;
        return false;
    }
    m_nPort = ntohs(addr.sin_port);
    m_thread = std::thread([this] { Run(); });
    return true;
}

bool LoopbackUploadServer::WaitReadable(int fd) {
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // The stop is tested first, so it wins over waiting data. Nonzero revents covers hang-up
        // and error too; the recv or accept that follows then reports them.
        if (fds[1].revents) return false;
        if (fds[0].revents) return true;
    }
}

void LoopbackUploadServer::Run() {
    for (;;) {
        if (!WaitReadable(m_nListen)) return;
        int fd = accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        Serve(fd);
        close(fd);
    }
}

void LoopbackUploadServer::Serve(int fd) {
    std::string head;
    size_t end = std::string::npos;
    char chunk[4096];
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        if (head.size() > kMaxHeadBytes) return Respond(fd, 400, "Request head too long");
        if (!WaitReadable(fd)) return;
        ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        head.append(chunk, static_cast<size_t>(n));
    }
    // A read may run past the blank line; those bytes already belong to the body and must reach
    // the handler first.
    std::string rest = head.substr(end + 4);
    head.resize(end);

    Request request;
    bool haveLength = false;
    bool expectContinue = false;
    size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    size_t sp1 = requestLine.find(' ');
    // For "PUT /a HTTP/1.1" sp1 is 3 and sp2 is 6, so the path is 2 characters from index 4.
    size_t sp2 = sp1 == std::string::npos ? sp1 : requestLine.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) return Respond(fd, 400, "Malformed request line");
    request.strMethod = requestLine.substr(0, sp1);
    request.strPath = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    // lineEnd points at the break before the line to read; the last line has no break after it, so
    // next becomes npos and ends the loop.
    while (lineEnd != std::string::npos) {
        size_t next = head.find("\r\n", lineEnd + 2);
        const std::string line = head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
        lineEnd = next;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = line.substr(0, colon);
        const std::string value = Trim(line.substr(colon + 1));
        if (strcasecmp(name.c_str(), "Content-Length") == 0) {
            if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value.size() > 19)
                return Respond(fd, 400, "Bad Content-Length");
            // Nineteen digits are at most 9999999999999999999, below 2^64, so stoull cannot
            // overflow and throw here.
            request.ullLength = std::stoull(value);
            haveLength = true;
        } else if (strcasecmp(name.c_str(), "Content-Type") == 0) {
            request.strContentType = value;
        } else if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
            return Respond(fd, 411, "A body of known length is required");
        } else if (strcasecmp(name.c_str(), "Expect") == 0) {
            expectContinue = strcasecmp(value.c_str(), "100-continue") == 0;
        }
    }
    if (!haveLength) return Respond(fd, 411, "A body of known length is required");
    // Sent only once the head has passed, so a client that waits for it does not send a body whose
    // head is refused.
    if (expectContinue && !SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;

    unsigned long long remaining = request.ullLength;
    // Captures remaining, rest and fd by reference, so the handler must not keep the reader after
    // it returns.
    BodyReader body = [&](void* buffer, size_t length) -> long long {
        if (remaining == 0) return 0;
        length = static_cast<size_t>(std::min<unsigned long long>(length, remaining));
        if (!rest.empty()) {
            size_t take = std::min(length, rest.size());
            std::memcpy(buffer, rest.data(), take);
            rest.erase(0, take);
            remaining -= take;
            return static_cast<long long>(take);
        }
        for (;;) {
            if (!WaitReadable(fd)) return -1;
            ssize_t n = recv(fd, buffer, length, 0);
            if (n < 0 && errno == EINTR) continue;
            // A close before remaining reaches 0 counts as a failure, so a cut-off body is not
            // taken for a complete one.
            if (n <= 0) return -1;
            remaining -= static_cast<unsigned long long>(n);
            return n;
        }
    };
    std::string message;
    const int status = m_handler(request, body, message);
    Respond(fd, status, message);
}

}  // namespace VSphereSim
