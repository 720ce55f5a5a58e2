// The backup system's network connection and the on-demand service client:
// messages cross a real socket, and what the peer sends is checked before
// it is believed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/client/ZXOnDemandSvcClient.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/net/CZxNetwork.h"
#include "platform/xml/KBRCustomize.h"
#include "tests/support/LoopbackAppliance.h"

namespace {

// Two connections joined by a Unix socket pair, so that what one sends the other receives without
// a listener. Pair does not close the descriptors itself; Adopt hands them to a and b.
struct Pair {
    CZxNetwork a, b;
    Pair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        a.Adopt(fds[0]);
        b.Adopt(fds[1]);
    }
};

void SendRaw(int fd, const std::string& bytes) { ASSERT_EQ(ssize_t(bytes.size()), write(fd, bytes.data(), bytes.size())); }

// Builds a message as it travels: a length of four bytes in network byte order, then the text.
// "hello" becomes 00 00 00 05 followed by its five letters.
std::string Frame(const std::string& text) {
    uint32_t n = htonl(static_cast<uint32_t>(text.size()));
    return std::string(reinterpret_cast<const char*>(&n), 4) + text;
}

TEST(CZxNetwork, AMessageCrossesWhole) {
    Pair p;
    KBR::VSVMCustomizeReq req;
    // The value holds characters that have a meaning in XML, so the comparison at the end also
    // shows that they are escaped and restored.
    req.setstring(12, 12, "vm <&> \"name\"");
    KBR::KBRDiskInfo disk;
    disk.setstring(5, 5, "[ds1] vm/vm.vmdk");
    req.setlistobject(7, 7, CNMessageList{disk, disk});
    bool lost = false;
    ASSERT_FALSE(p.a.SendXMLMessage(req, 0, 5, lost).IsError());
    std::unique_ptr<CNMessageBase> got;
    ASSERT_FALSE(p.b.ReceiveXMLMessage(got, 0, 5, lost).IsError());
    EXPECT_FALSE(lost);
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(req, *got);
}

// Each row is something a peer might send. The lost flag separates a message that arrived and was
// refused from a connection that ended too early: the last row announces 0x20 = 32 bytes and
// delivers 6. The explicit sizes given to std::string keep the zero bytes, which would otherwise
// end the literal.
TEST(CZxNetwork, RefusesWhatItCannotTrust) {
    struct Row {
        const char* name;
        std::string bytes;
        bool lost;
    } rows[] = {
        {"oversized length", std::string("\x7f\xff\xff\xff", 4), false},
        {"empty message", std::string("\0\0\0\0", 4), false},
        {"document type", Frame("<!DOCTYPE r [<!ENTITY e \"x\">]><VSVMCustomizeResp/>"), false},
        {"external entity", Frame("<!DOCTYPE r SYSTEM \"file:///etc/passwd\"><VSVMCustomizeResp/>"), false},
        {"unknown class", Frame("<NoSuchClass/>"), false},
        {"not XML", Frame("hello"), false},
        {"cut short", std::string("\0\0\0\x20<VSVMC", 10), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        CZxNetwork reader;
        reader.Adopt(fds[0]);
        SendRaw(fds[1], row.bytes);
        // Bytes already written can still be read after this close. The reader then meets the end
        // of the stream, so the row that is cut short fails by that and need not wait for its time
        // limit.
        close(fds[1]);
        std::unique_ptr<CNMessageBase> got;
        bool lost = false;
        EXPECT_TRUE(reader.ReceiveXMLMessage(got, 0, 5, lost).IsError());
        EXPECT_EQ(row.lost, lost);
    }
}

TEST(CZxNetwork, APeerThatLeftIsALostConnection) {
    Pair p;
    p.b.Close();
    bool lost = false;
    std::unique_ptr<CNMessageBase> got;
    EXPECT_TRUE(p.a.ReceiveXMLMessage(got, 0, 5, lost).IsError());
    EXPECT_TRUE(lost);
    // A failed receive from a departed peer leaves this side disconnected too, so the send that
    // follows fails as well.
    EXPECT_FALSE(p.a.IsConnected());
    lost = false;
    EXPECT_TRUE(p.a.SendXMLMessage(KBR::VSVMCustomizeResp(), 0, 5, lost).IsError());
}

TEST(ZXOnDemandSvcClient, LaunchesAndAttachesToTheServiceOfTheClient) {
    ZxTest::LoopbackAppliance appliance("voxl-9");
    ZXPlatformStore::ScopedOverrides settings;
    ZXOnDemandSvcClient client;
    CNSession::LaunchOnDemandServiceReq req;
    req.setstring(1, 1, "voxl-9");
    req.setstring(2, 2, "KBR");
    CNSession::LaunchOnDemandServiceDetails details;
    EXPECT_TRUE(client.SubmitTask(req, details).IsError());  // no address known

    // The addresses lack a port, use port 0, exceed the highest port 65535, or have a letter after
    // the digits. Each is refused by SubmitTask, before any attach.
    for (const char* bad : {"127.0.0.1", "127.0.0.1:0", "127.0.0.1:99999", "127.0.0.1:12x"}) {
        settings.Set("OnDemandServices", "voxl-9", bad);
        EXPECT_TRUE(client.SubmitTask(req, details).IsError()) << bad;
    }
    settings.Set("OnDemandServices", "voxl-9", appliance.Address());
    ASSERT_FALSE(client.SubmitTask(req, details).IsError());
    CZxNetwork connection;
    // Attach works from the details that SubmitTask filled in, so the two calls must come in this
    // order.
    ASSERT_FALSE(client.Attach(details, connection).IsError());
    EXPECT_EQ("voxl-9", connection.GetRemoteClientName());
    connection.Close();  // the appliance serves one connection at a time

    // A service of another name is not the one launched.
    details.setstring(2, 2, "OTHER");
    CZxNetwork other;
    EXPECT_TRUE(client.Attach(details, other).IsError());
    // After a name mismatch the caller's connection is left closed, not attached to the wrong
    // service.
    EXPECT_FALSE(other.IsConnected());
}

}  // namespace
