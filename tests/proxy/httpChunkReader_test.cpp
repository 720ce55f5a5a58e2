// Chunked HTTP transfers against the loopback server: whole uploads and
// downloads, transfers cut short by the server, and callers that stop early.
#include <gtest/gtest.h>

#include <memory>

#include "platform/log/EvDebug.h"
#include "proxy/httpChunkReader.h"
#include "tests/support/LoopbackHttpServer.h"

namespace {
// Runs transfers between ChttpChunkReader and a loopback server and checks the bytes, the request
// head and the errors the caller sees. Initialize starts a transfer, ReadBlock or WriteBlock moves
// data through a queue shared with the transfer's thread, FlushQueue ends the caller's side, and
// GetReadWriteStatus then gives the outcome. Because the thread works on its own, an error may
// reach the caller some blocks late, so some checks accept either timing. The final status after
// the flush is what tells a complete transfer from a broken one.
std::string Bytes(size_t n) {
    std::string s(n, '\0');
    unsigned int x = 12345;
    for (char& c : s) {
        // The fixed seed gives the same bytes on each call, so a test can build the expected body
        // again instead of keeping it. The byte is taken from bit 16 up because the low bits of
        // such a generator repeat after a short cycle.
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// Reads blocks of the given size until a read gives 0 bytes.
CWqError ReadAll(ChttpChunkReader& reader, size_t block, std::string& out) {
    std::vector<char> buf(block);
    for (;;) {
        // Not 0, so the loop ends only when ReadBlock itself stores 0 or fails.
        size_t got = 99;
        CWqError err = reader.ReadBlock(0, buf.data(), buf.size(), &got);
        if (err.IsError()) return err;
        if (got == 0) return err;
        out.append(buf.data(), got);
    }
}

const unsigned int c_get = ChttpChunkReader::HTTP_METHOD_GET | ChttpChunkReader::HTTP_CONTENT_NONE;
}  // namespace

TEST(httpChunkReader, DownloadIsReadBackInBlocksOfAnySize) {
    // The sizes cover a short last block (300000 is 386 blocks of 777 and 78 bytes), a body
    // smaller than one block, and a body that fills its block exactly, where only a further read
    // can show the end.
    struct Case {
        size_t body;
        size_t block;
    } cases[] = {{300000, 777}, {1000, 4096}, {65536, 65536}};
    ZxTest::LoopbackHttpServer server;
    for (const Case& c : cases) {
        server.Set("/file", {200, Bytes(c.body)});
        ChttpChunkReader reader;
        ASSERT_FALSE(reader.Initialize(server.Url("/file"), "X-Job: 7", c_get).IsError());
        // The refused second call must leave the running transfer alone; the body compared below
        // is still that of /file.
        EXPECT_TRUE(reader.Initialize(server.Url("/other"), "", c_get).IsError()) << "one transfer per reader";
        EXPECT_FALSE(reader.IsUpload());
        std::string got;
        ASSERT_FALSE(ReadAll(reader, c.block, got).IsError()) << c.body;
        EXPECT_TRUE(got == Bytes(c.body)) << c.body;
        char more[16];
        EXPECT_FALSE(reader.ReadBlock(0, more, sizeof(more), nullptr).IsError()) << "null count is fine";
        EXPECT_FALSE(reader.FlushQueue().IsError());
        EXPECT_FALSE(reader.GetReadWriteStatus().IsError());
        EXPECT_NE(std::string::npos, server.LastRequest().find("GET /file HTTP/1.1\r\n"));
        EXPECT_NE(std::string::npos, server.LastRequest().find("\r\nX-Job: 7\r\n"));
    }
}

TEST(httpChunkReader, UploadSendsTheBlocksAsAChunkedBody) {
    struct Case {
        unsigned int flags;
        const char* requestLine;
        const char* contentType;
    } cases[] = {
        {ChttpChunkReader::HTTP_METHOD_POST | ChttpChunkReader::HTTP_CONTENT_OCTET_STREAM, "POST /up HTTP/1.1",
         "Content-Type: application/octet-stream"},
        {ChttpChunkReader::HTTP_METHOD_PUT | ChttpChunkReader::HTTP_CONTENT_XML, "PUT /up HTTP/1.1",
         "Content-Type: application/xml"},
    };
    ZxTest::LoopbackHttpServer server;
    server.Set("/up", {200, "stored"});
    const std::string body = Bytes(400000);
    for (const Case& c : cases) {
        ChttpChunkReader reader;
        ASSERT_FALSE(reader.Initialize(server.Url("/up"), "X-Job: 8", c.flags).IsError());
        EXPECT_TRUE(reader.IsUpload());
        std::string copy = body;
        // Block sizes run 1, 4, 13, 40 and so on and stay between 1 and 9001, so the blocks do not
        // line up with a fixed chunk size. The min cuts the last one to what is left.
        for (size_t at = 0, n = 1; at < copy.size(); at += n, n = n * 3 % 9001 + 1) {
            n = std::min(n, copy.size() - at);
            size_t written = 0;
            // The count is optional: odd offsets ask for it and even ones pass null, so both ways
            // are used in one upload.
            ASSERT_FALSE(reader.WriteBlock(at, &copy[at], n, at % 2 ? &written : nullptr).IsError());
            if (at % 2) {
                EXPECT_EQ(n, written);
            }
        }
        // Needed before the server's record is checked, since blocks may still be in the queue
        // when the last write returns.
        EXPECT_FALSE(reader.FlushQueue().IsError());
        EXPECT_FALSE(reader.GetReadWriteStatus().IsError());
        EXPECT_TRUE(server.LastBody() == body) << c.requestLine;
        std::string head = server.LastRequest();
        EXPECT_EQ(0u, head.find(c.requestLine)) << head;
        for (const std::string& line : {std::string("Transfer-Encoding: chunked"), std::string(c.contentType),
                                        std::string("X-Job: 8")})
            EXPECT_NE(std::string::npos, head.find("\r\n" + line + "\r\n")) << line;
    }
}

// Initialize accepts these settings, and the failure comes from the transfer thread. The caller
// gets a general error, while the reason goes to the log.
TEST(httpChunkReader, TransfersThatCannotBeMadeFailWithTheirReason) {
    struct Case {
        unsigned int flags;
        const char* header;
        int requestType;
        const char* reason;
    } cases[] = {
        {0x300 | 0x1, "", 0, "http content type not supported."},
        {0x3 | 0x100, "", 6, "specified http method not supported."},
        {0x4 | 0x100, "X-A: 1\r\nX-Injected: 2", 2, "Failed to set CURL header"},
        {0x1 | 0x100, "X-A: 1\nGET /other", 0, "Failed to set CURL header"},
    };
    ZxTest::LoopbackHttpServer server;
    for (const Case& c : cases) {
        EvLogCapture log;
        {
            // Lives in its own block so that it is destroyed, and has logged what it will, before
            // the log is searched.
            ChttpChunkReader reader;
            ASSERT_FALSE(reader.Initialize(server.Url("/x"), c.header, c.flags).IsError());
            EXPECT_EQ(c.requestType, reader.GetHttpMethod());
            char buf[10];
            size_t n = 1;
            CWqError err = reader.IsUpload() ? reader.WriteBlock(0, buf, sizeof(buf), &n)
                                             : reader.ReadBlock(0, buf, sizeof(buf), &n);
            if (err.IsError()) {  // a write may still find room before the thread has failed
                EXPECT_EQ("unknown error occurred.", err.Message());
                EXPECT_EQ(CWqError::FromSystemCode(1001), err.GetErrorCode());
            }
            reader.FlushQueue();
            CWqError status = reader.GetReadWriteStatus();
            EXPECT_TRUE(status.IsError()) << c.reason;
            EXPECT_EQ("error occurred during http read-write", status.Message());
        }
        EXPECT_TRUE(log.Contains(std::string("thread failure reason: [") + c.reason + "]")) << log.All();
    }
    // No request got out, not even for the headers with a line break in them, which could
    // otherwise have added lines of their own.
    EXPECT_EQ(0, server.Requests());

    ChttpChunkReader reader;
    size_t n = 5;
    EXPECT_EQ("invalid input buffer or its size", reader.ReadBlock(0, nullptr, 10, &n).Message());
    char buf[1];
    EXPECT_EQ("invalid input buffer or its size", reader.WriteBlock(0, buf, 0, &n).Message());
}

TEST(httpChunkReader, DownloadCutShortOrRefusedFailsTheReader) {
    ZxTest::LoopbackHttpServer server;
    ZxTest::LoopbackHttpServer::Reply cut{200, Bytes(100000)};
    // The server promises 200000 bytes and sends 100000, so the download ends early.
    cut.declaredLength = 200000;
    server.Set("/cut", cut);
    for (const char* path : {"/cut", "/missing"}) {
        ChttpChunkReader reader;
        ASSERT_FALSE(reader.Initialize(server.Url(path), "", c_get).IsError());
        std::string got;
        // The cut has to come back as an error; a read of 0 bytes would make the partial file look
        // complete.
        CWqError err = ReadAll(reader, 4096, got);
        EXPECT_TRUE(err.IsError()) << path;
        EXPECT_EQ("unknown error occurred.", err.Message());
        EXPECT_LE(got.size(), 100000u);
        reader.FlushQueue();
        EXPECT_TRUE(reader.GetReadWriteStatus().IsError()) << path;
    }
}

TEST(httpChunkReader, UploadCutShortFailsTheWriter) {
    ZxTest::LoopbackHttpServer server;
    ZxTest::LoopbackHttpServer::Reply reply{200, "ok"};
    reply.closeAfterBodyBytes = 1000;
    server.Set("/up", reply);
    ChttpChunkReader reader;
    ASSERT_FALSE(reader.Initialize(server.Url("/up"), "", 0x4 | 0x200).IsError());
    std::string block = Bytes(65536);
    CWqError err;
    // Early writes may succeed while the queue has room, so the loop goes on until the failure
    // shows, for at most 2000 blocks of 64 KiB, or 125 MiB.
    for (int i = 0; i < 2000 && !err.IsError(); ++i) err = reader.WriteBlock(0, &block[0], block.size(), nullptr);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ("unknown error occurred.", err.Message());
    reader.FlushQueue();
    EXPECT_TRUE(reader.GetReadWriteStatus().IsError());
}

TEST(httpChunkReader, CallersThatStopEarlyEndTheTransfer) {
    ZxTest::LoopbackHttpServer server;
    server.Set("/big", {200, Bytes(8 << 20)});
    server.Set("/up", {200, "ok"});
    {
        // The reader flushes after one block: the transfer gives up instead
        // of waiting for room in the queue.
        ChttpChunkReader reader;
        ASSERT_FALSE(reader.Initialize(server.Url("/big"), "", c_get).IsError());
        char buf[1000];
        size_t got = 0;
        ASSERT_FALSE(reader.ReadBlock(0, buf, sizeof(buf), &got).IsError());
        EXPECT_EQ(sizeof(buf), got);
        CWqError flush = reader.FlushQueue();  // fails when chunks were queued by then
        EXPECT_TRUE(!flush.IsError() || flush.Message() == "failed to flush the queue.") << flush.Message();
        // Whether or not the flush succeeded, a download given up before its end counts as failed.
        EXPECT_TRUE(reader.GetReadWriteStatus().IsError());
    }
    for (const char* path : {"/big", "/up"}) {
        // Destroyed in mid-transfer without a flush: the transfer ends and
        // every chunk is freed.
        auto reader = std::make_unique<ChttpChunkReader>();
        unsigned int flags = path[1] == 'b' ? c_get : 0x2 | 0x100;
        ASSERT_FALSE(reader->Initialize(server.Url(path), "", flags).IsError());
        char buf[1000] = {};
        if (reader->IsUpload())
            ASSERT_FALSE(reader->writeBuf(buf, sizeof(buf), nullptr).IsError());
        else
            ASSERT_FALSE(reader->ReadBlock(0, buf, sizeof(buf), nullptr).IsError());
        reader.reset();
    }
    // The server is still there for the next one.
    server.Set("/small", {200, "abc"});
    ChttpChunkReader reader;
    ASSERT_FALSE(reader.Initialize(server.Url("/small"), "", c_get).IsError());
    std::string got;
    ASSERT_FALSE(ReadAll(reader, 10, got).IsError());
    EXPECT_EQ("abc", got);
}
