/*
 * Carries XML messages over a TCP descriptor as frames, each a 4-byte length, highest byte first,
 * followed by that many bytes of text. Connect or Adopt supplies the descriptor, which the object
 * then owns; sending and receiving both go through Transfer. The connectionLost flag is set to
 * true here but not reset, so callers must clear it before a call.
 */
#include "platform/net/CZxNetwork.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>

#include "platform/net/CWqSocket.h"
#include "platform/xml/XMLDecoder.h"

#define LOC FX_CODE_LOCATION("CZxNetwork")

CWqError CZxNetwork::Connect(const CWqIPAddr& address) {
    Close();
    CWqSocket socket;
    CWqError err = socket.Connect(address);
    if (err.IsError()) return err.Push(LOC);
    // Without Detach the local socket's destructor would close the descriptor on return.
    m_nFd = socket.Detach();
    return CWqError::Success();
}

// Takes ownership of fd. The descriptor held so far is closed first, so fd must not be that same
// one.
void CZxNetwork::Adopt(int fd) {
    Close();
    m_nFd = fd;
}

void CZxNetwork::Close() {
    if (m_nFd >= 0) {
        close(m_nFd);
        m_nFd = -1;
    }
}

namespace {
// Socket time-outs bound real waits on the peer, so they run on the real
// steady clock, not on the process's replaceable one.
uint64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

// Moves exactly length bytes or returns an error, which does not say how many bytes had already
// moved. A timeoutSec of 0 or less waits without limit.
CWqError CZxNetwork::Transfer(bool sending, char* data, size_t length, int timeoutSec, bool& connectionLost) {
    // One deadline serves all rounds, so partial progress does not extend it: 5 s begun at 1000 ms
    // gives 6000 throughout.
    const uint64_t deadline = timeoutSec > 0 ? SteadyMs() + uint64_t(timeoutSec) * 1000u : 0;
    size_t done = 0;
    while (done < length) {
        int waitMs = -1;
        if (deadline) {
            uint64_t now = SteadyMs();
            if (now >= deadline) return FXErrorUtil::ErrorErrno(LOC, ETIMEDOUT, sending ? "send" : "receive");
            // poll takes an int, so a longer wait is cut to INT_MAX and the loop waits again.
            waitMs = deadline - now > uint64_t(INT_MAX) ? INT_MAX : static_cast<int>(deadline - now);
        }
        pollfd p {m_nFd, static_cast<short>(sending ? POLLOUT : POLLIN), 0};
        int rc = poll(&p, 1, waitMs);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return FXErrorUtil::ErrorErrno(LOC, errno, "poll");
        if (rc == 0) continue;  // the deadline check above ends the wait
        // MSG_NOSIGNAL makes a broken connection show up as EPIPE; SIGPIPE would by default end
        // the process.
        ssize_t n = sending ? send(m_nFd, data + done, length - done, MSG_NOSIGNAL)
                            : recv(m_nFd, data + done, length - done, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            // A result of 0 from recv means the peer has closed its side and leaves errno unset,
            // so a code is chosen here.
            int err = n == 0 ? ECONNRESET : errno;
            // Only these two errors close the descriptor; others, a timeout included, leave it
            // open even if part of a frame has moved.
            if (err == ECONNRESET || err == EPIPE) {
                connectionLost = true;
                Close();
            }
            return FXErrorUtil::ErrorErrno(LOC, err, sending ? "send" : "receive");
        }
        done += static_cast<size_t>(n);
    }
    return CWqError::Success();
}

CWqError CZxNetwork::SendXMLMessage(const CNMessageBase& message, int, int timeoutSec, bool& connectionLost) {
    if (m_nFd < 0) return FXErrorUtil::ErrorErrno(LOC, ENOTCONN, "send");
    std::string text;
    int rc = message.serialize(text, false);
    if (rc != kXmlOk) return FXErrorUtil::ErrorErrno(LOC, EINVAL, "message not written: %s", XmlErrorText(rc));
    if (text.size() > c_nMaxMessageBytes) return FXErrorUtil::ErrorErrno(LOC, EMSGSIZE, "send");
    uint32_t size = static_cast<uint32_t>(text.size());
    // A size of 300 is 0x0000012C and goes out as the bytes 00 00 01 2C.
    std::string frame = {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                         static_cast<char>(size)};
    frame += text;
    CWqError err = Transfer(true, &frame[0], frame.size(), timeoutSec, connectionLost);
    return err.IsError() ? err.Push(LOC) : err;
}

CWqError CZxNetwork::ReceiveXMLMessage(std::unique_ptr<CNMessageBase>& message, int, int timeoutSec,
                                       bool& connectionLost) {
    if (m_nFd < 0) return FXErrorUtil::ErrorErrno(LOC, ENOTCONN, "receive");
    unsigned char head[4];
    CWqError err = Transfer(false, reinterpret_cast<char*>(head), sizeof(head), timeoutSec, connectionLost);
    if (err.IsError()) return err.Push(LOC);
    // The casts come before the shifts because a top byte of 128 or more, promoted to int, would
    // not fit after a shift by 24. The bytes 00 00 01 2C give 256 + 44 = 300.
    size_t size = size_t(head[0]) << 24 | size_t(head[1]) << 16 | size_t(head[2]) << 8 | head[3];
    // Tested before the buffer is allocated, since the peer chooses this number.
    if (size == 0 || size > c_nMaxMessageBytes) {
        // The stream cannot be followed past a length it refuses.
        Close();
        return FXErrorUtil::ErrorErrno(LOC, EMSGSIZE, "message of %zu bytes refused", size);
    }
    std::string text(size, '\0');
    err = Transfer(false, &text[0], size, timeoutSec, connectionLost);
    if (err.IsError()) return err.Push(LOC);
    XMLDecoder decoder;
    // The whole frame has been consumed by now, so text that fails to decode leaves the stream at
    // the next frame and the connection open.
    int rc = decoder.decodeAny(text, message);
    if (rc != kXmlOk)
        return FXErrorUtil::ErrorErrno(LOC, EBADMSG, "message not read: %s %s", XmlErrorText(rc),
                                       decoder.LastErrorText().c_str());
    return CWqError::Success();
}
