/*
 * Plays the service side of one exchange per connection: it sends a greeting, reads one request,
 * chooses the answer and replies or simply returns. Messages in both directions carry a 4-byte
 * big-endian length in front. Serve runs on the listener's thread while the test calls Script and
 * Requests, so the script, its position and the recorded requests are guarded by m_lock.
 */
#include "tests/support/LoopbackAppliance.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/xml/CNSessionOnDemand.h"
#include "platform/xml/KBRCustomize.h"

namespace ZxTest {
namespace {
const int c_ioTimeoutMs = 10000;

bool ReadAll(int fd, char* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        pollfd p {fd, POLLIN, 0};
        // The limit applies to each wait, not to the whole read: a client that keeps sending a few
        // bytes is not cut off after 10 seconds.
        if (poll(&p, 1, c_ioTimeoutMs) <= 0) return false;
        ssize_t n = recv(fd, data + done, length - done, 0);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void SendFrame(int fd, const std::string& text) {
    uint32_t size = htonl(static_cast<uint32_t>(text.size()));
    std::string frame(reinterpret_cast<const char*>(&size), 4);
    frame += text;
    // MSG_NOSIGNAL keeps a closed connection from raising SIGPIPE, which by default would end the
    // test program.
    ssize_t sent = send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    (void)sent;  // a client that went away sees a lost connection
}
}  // namespace

LoopbackAppliance::LoopbackAppliance(const std::string& greetAs)
    : m_strGreetAs(greetAs), m_listener([this](int fd) {
          ++m_nConnections;
          Serve(fd);
      }) {}

LoopbackAppliance::~LoopbackAppliance() = default;

std::string LoopbackAppliance::Address() const { return "127.0.0.1:" + std::to_string(m_listener.Port()); }

void LoopbackAppliance::Script(const std::vector<Answer>& answers) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_script = answers;
    m_nNext = 0;
}

std::vector<std::string> LoopbackAppliance::Requests() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_requests;
}

void LoopbackAppliance::Serve(int fd) {
    CNSession::LaunchOnDemandServiceDetails greeting;
    greeting.setstring(1, 1, m_strGreetAs);
    greeting.setstring(2, 2, "KBR");
    std::string text;
    greeting.serialize(text, false);
    SendFrame(fd, text);

    unsigned char head[4];
    if (!ReadAll(fd, reinterpret_cast<char*>(head), 4)) return;
    // Rebuilds the length from network byte order: 00 00 01 2c gives 1 * 256 + 44 = 300 bytes.
    std::string request(size_t(head[0]) << 24 | size_t(head[1]) << 16 | size_t(head[2]) << 8 | head[3], '\0');
    if (!ReadAll(fd, &request[0], request.size())) return;
    Answer answer;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_requests.push_back(request);
        if (!m_script.empty()) {
            answer = m_script[m_nNext];
            // Stays on the last answer: with two answers the index runs 0, 1, 1. An empty script
            // leaves the default answer, kSuccess.
            if (m_nNext + 1 < m_script.size()) ++m_nNext;
        }
    }
    if (answer.eKind == Answer::kClose) return;
    if (answer.eKind == Answer::kRaw) {
        SendFrame(fd, answer.strRaw);
        return;
    }
    KBR::VSVMCustomizeResp reply;
    if (answer.eKind == Answer::kFailure) {
        KBR::KBRError failure;
        if (answer.llFailureId >= 0) failure.setint64(1, 1, answer.llFailureId);
        if (!answer.strFailureText.empty()) failure.setstring(2, 2, answer.strFailureText);
        reply.setobject(1, 1, failure);
    }
    reply.serialize(text, false);
    SendFrame(fd, text);
}
}  // namespace ZxTest
