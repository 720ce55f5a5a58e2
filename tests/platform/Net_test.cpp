/*
 * Checks address parsing, name lookup and connecting, using only local names and the loopback
 * interface. An address is filled from text or by a lookup, gets its port, and is then handed to
 * the socket's Connect. Failures come back as error objects, and an address that was never filled
 * has family 0.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/net/CWqIPAddr.h"
#include "platform/net/CWqSocket.h"

namespace {
// A listening socket on 127.0.0.1 with a port the system picked.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        // The port in the zeroed address is 0, which makes the system pick a free one; getsockname
        // then reads back which it was.
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(fd, 4);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { Close(); }
    void Close() {
        if (fd >= 0) close(fd);
        // Resetting fd lets a test close early and the destructor run later without closing a
        // descriptor number that may have been given out again.
        fd = -1;
    }
};
}  // namespace

TEST(CWqIPAddr, SetAddressStringTakesOnlyAddressTexts) {
    struct Case {
        const char* text;
        bool ok;
        // 2 and 10 are the values of AF_INET and AF_INET6 on Linux; a refused text leaves the
        // family at 0.
        int family;
        // Written back in the shortest lower-case form: FE80:0:0::1 becomes fe80::1, and a %lo
        // scope is kept.
        const char* written;
    } cases[] = {
        {"10.1.2.3", true, 2, "10.1.2.3"},
        {"fe80::1", true, 10, "fe80::1"},
        {"::1", true, 10, "::1"},
        {"FE80:0:0::1", true, 10, "fe80::1"},
        {"fe80::1%lo", true, 10, "fe80::1%lo"},
        {"256.1.1.1", false, 0, ""},
        {"10.1", false, 0, ""},
        {"0x0a.1.2.3", false, 0, ""},
        {"localhost", false, 0, ""},
        {"vc01.example.com", false, 0, ""},
        {"", false, 0, ""},
        {"1.2.3.4:443", false, 0, ""},
    };
    for (const Case& c : cases) {
        CWqIPAddr a;
        CWqError err = a.SetAddressString(c.text);
        EXPECT_EQ(c.ok, !err.IsError()) << c.text;
        EXPECT_EQ(c.family, a.GetAddressFamily()) << c.text;
        if (!c.ok) continue;
        CWqString text;
        EXPECT_FALSE(a.GetAddressString(text).IsError());
        EXPECT_EQ(std::string(c.written), text.str());
    }
}

TEST(CWqIPAddr, PortSurvivesANewAddress) {
    CWqIPAddr a;
    a.SetPortNumber(902);
    ASSERT_FALSE(a.SetAddressString("::1").IsError());
    EXPECT_EQ(902, a.GetPortNumber());
    ASSERT_FALSE(a.SetAddressString("10.0.0.1").IsError());
    EXPECT_EQ(902, a.GetPortNumber());
}

TEST(CWqIPAddr, GetByNameResolvesLocalNamesAndReportsFailures) {
    CWqIPAddr a;
    ASSERT_FALSE(CWqIPAddr::GetByName("localhost", a, AF_INET).IsError());
    CWqString text;
    a.GetAddressString(text);
    EXPECT_EQ("127.0.0.1", text.str());

    ASSERT_FALSE(CWqIPAddr::GetByName("::1", a, 0).IsError());
    EXPECT_EQ(10, a.GetAddressFamily());

    CWqIPAddr none;
    CWqError err = CWqIPAddr::GetByName("", none, 0);
    EXPECT_TRUE(err.IsError());
    EXPECT_FALSE(err.AsString().empty());
    EXPECT_EQ(0, none.GetAddressFamily());
    EXPECT_TRUE(CWqIPAddr::GetByName("127.0.0.1", none, 99).IsError());
    // A known address of the wrong family is a failure too, not a converted result.
    EXPECT_TRUE(CWqIPAddr::GetByName("127.0.0.1", none, AF_INET6).IsError());
}

TEST(CWqSocket, ConnectsToAListenerAndReportsARefusedPort) {
    Listener l;
    CWqIPAddr a;
    ASSERT_FALSE(a.SetAddressString("127.0.0.1").IsError());
    a.SetPortNumber(l.port);
    CWqSocket s;
    EXPECT_FALSE(s.Connect(a).IsError());
    EXPECT_TRUE(s.IsConnected());
    s.Close();
    EXPECT_FALSE(s.IsConnected());

    l.Close();  // nothing listens on the port any more
    CWqError err = s.Connect(a);
    EXPECT_TRUE(err.IsError());
    EXPECT_FALSE(s.IsConnected());

    // No address was set, so there is no family to connect with.
    CWqIPAddr unset;
    EXPECT_TRUE(s.Connect(unset).IsError());
}
