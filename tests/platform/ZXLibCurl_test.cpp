/*
 * Sends requests with ZXLibCurl to a loopback HTTP server and checks the return code, the HTTP
 * status and what the client keeps of the reply. A test registers replies by path with Set, calls
 * ZXLibCurlInit, then ZXLibCurlSendHttpReq, where 1 means success and 0 failure, and reads the
 * result through GetHttpResponse. Init has to come before the first send and can be repeated to
 * change the write callback. The fixture gives each test its own server and client, so request
 * counts and stored bodies do not carry over.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/http/ZXLibCurl.h"
#include "tests/support/LoopbackHttpServer.h"

namespace {
class ZXLibCurlTest : public ::testing::Test {
protected:
    // The body is copied by its length, so zero bytes in it would survive. A null pointer becomes
    // "<null>", which lets a test tell a missing body from text.
    std::string Body() {
        const char* body = nullptr;
        size_t length = 0;
        m_client.GetHttpResponse(body, length, false);
        return body ? std::string(body, length) : std::string("<null>");
    }
    ZxTest::LoopbackHttpServer m_server;
    ZXLibCurl m_client;
};
}  // namespace

TEST_F(ZXLibCurlTest, RetrievesTheBodyAndOptionallyTheHeaders) {
    std::string payload(100000, 'x');
    // The first byte differs from the rest, so a body that starts at the wrong place does not
    // compare equal.
    payload[0] = 'A';
    m_server.Set("/file.bin", {200, payload, -1});
    ASSERT_EQ(1, m_client.ZXLibCurlInit(nullptr, true, true, ZXLibCurl::WriteCallback()));
    long status = 0;
    ASSERT_EQ(1, m_client.ZXLibCurlSendHttpReq(ZXLibCurl::ZXLIBCURL_GET, m_server.Url("/file.bin"), nullptr, true,
                                               &status));
    EXPECT_EQ(200, status);
    EXPECT_EQ(payload, Body());

    const char* whole = nullptr;
    size_t length = 0;
    m_client.GetHttpResponse(whole, length, true);
    std::string text(whole, length);
    EXPECT_EQ(0u, text.find("HTTP/1.1 200"));
    // The first match must begin exactly one payload length before the end: the headers come first
    // and nothing follows the body.
    EXPECT_EQ(text.size() - payload.size(), text.find(payload));
}

TEST_F(ZXLibCurlTest, HttpErrorsFailOnlyWhenAsked) {
    ASSERT_EQ(1, m_client.ZXLibCurlInit(nullptr, true, true, ZXLibCurl::WriteCallback()));
    long status = 0;
    // No reply is registered for this path, so the server answers 404. With the fourth argument
    // true that makes the call return 0, yet the status is still filled in; with false the same
    // answer counts as success and its body is kept.
    EXPECT_EQ(0, m_client.ZXLibCurlSendHttpReq(ZXLibCurl::ZXLIBCURL_GET, m_server.Url("/missing"), nullptr, true,
                                               &status));
    EXPECT_EQ(404, status);
    EXPECT_FALSE(m_client.GetLastError().empty());

    EXPECT_EQ(1, m_client.ZXLibCurlSendHttpReq(ZXLibCurl::ZXLIBCURL_GET, m_server.Url("/missing"), nullptr, false,
                                               &status));
    EXPECT_EQ(404, status);
    EXPECT_EQ("not found", Body());
}

TEST_F(ZXLibCurlTest, ATransferCutShortFails) {
    // The last field, -1 in the other tests, is 5000 here against a body of 1000 bytes, so the
    // transfer ends 4000 bytes short.
    m_server.Set("/cut", {200, std::string(1000, 'y'), 5000});
    ASSERT_EQ(1, m_client.ZXLibCurlInit(nullptr, true, true, ZXLibCurl::WriteCallback()));
    EXPECT_EQ(0, m_client.ZXLibCurlSendHttpReq(ZXLibCurl::ZXLIBCURL_GET, m_server.Url("/cut"), nullptr, true, nullptr));
    // One request reached the server, so a transfer that was cut short is not tried again.
    EXPECT_EQ(1, m_server.Requests());
}

TEST_F(ZXLibCurlTest, EmptyBodyGivesNoBody) {
    m_server.Set("/empty", {200, "", -1});
    ASSERT_EQ(1, m_client.ZXLibCurlInit(nullptr, true, true, ZXLibCurl::WriteCallback()));
    ASSERT_EQ(1, m_client.ZXLibCurlSendHttpReq(ZXLibCurl::ZXLIBCURL_GET, m_server.Url("/empty"), nullptr, true,
                                               nullptr));
    // A successful reply of zero bytes leaves a null body pointer, so callers must check the
    // pointer even after a return of 1.
    EXPECT_EQ("<null>", Body());
}

TEST_F(ZXLibCurlTest, WriteCallbackTakesTheBodyAndCanStopTheTransfer) {
    m_server.Set("/data", {200, "0123456789", -1});
    std::string seen;
    ASSERT_EQ(1, m_client.ZXLibCurlInit(nullptr, true, true, [&seen](const char* d, size_t n) {
        seen.append(d, n);
        // Returning the full count accepts the piece. Bytes given to a callback are not kept by
        // the client as well, which is why Body() finds nothing below.
        return n;
    }));
    ASSERT_EQ(1, m_client.ZXLibCurlSendHttpReq(ZXLibCurl::ZXLIBCURL_GET, m_server.Url("/data"), nullptr, true,
                                               nullptr));
    EXPECT_EQ("0123456789", seen);
    EXPECT_EQ("<null>", Body());

    // Accepting 0 of the bytes offered stops the transfer, and the send returns 0 although the
    // server answered 200.
    ASSERT_EQ(1, m_client.ZXLibCurlInit(nullptr, true, true, [](const char*, size_t) { return size_t(0); }));
    EXPECT_EQ(0, m_client.ZXLibCurlSendHttpReq(ZXLibCurl::ZXLIBCURL_GET, m_server.Url("/data"), nullptr, true,
                                               nullptr));
}

TEST_F(ZXLibCurlTest, RefusesOtherSchemesRequestsAndUninitialisedUse) {
    EXPECT_EQ(0, m_client.ZXLibCurlSendHttpReq(ZXLibCurl::ZXLIBCURL_GET, m_server.Url("/x"), nullptr, true, nullptr));
    ASSERT_EQ(1, m_client.ZXLibCurlInit(nullptr, true, true, ZXLibCurl::WriteCallback()));
    EXPECT_EQ(0, m_client.ZXLibCurlSendHttpReq(ZXLibCurl::ZXLIBCURL_GET, "file:///etc/hostname", nullptr, true,
                                               nullptr));
    EXPECT_EQ("<null>", Body());
    EXPECT_EQ(0, m_client.ZXLibCurlSendHttpReq(7, m_server.Url("/x"), nullptr, true, nullptr));
    EXPECT_EQ(0, m_client.ZXLibCurlSendHttpReq(ZXLibCurl::ZXLIBCURL_GET, m_server.Url("/x"), "body", true, nullptr));
    // The count of zero shows that each refusal above, for the missing Init, the file scheme, the
    // request kind 7 and the body on a GET, came before anything was sent.
    EXPECT_EQ(0, m_server.Requests());
}

TEST_F(ZXLibCurlTest, SendsExtraHeaders) {
    m_server.Set("/h", {200, "ok", -1});
    std::vector<std::string> headers = {"X-Job: 7"};
    ASSERT_EQ(1, m_client.ZXLibCurlInit(&headers, true, true, ZXLibCurl::WriteCallback()));
    ASSERT_EQ(1, m_client.ZXLibCurlSendHttpReq(ZXLibCurl::ZXLIBCURL_GET, m_server.Url("/h"), nullptr, true, nullptr));
    EXPECT_EQ("ok", Body());
    // The line breaks on both sides make this match a whole header line, not part of another one.
    EXPECT_NE(std::string::npos, m_server.LastRequest().find("\r\nX-Job: 7\r\n"));
}
