// The asynchronous physical disk reader: with scripted asynchronous I/O for
// the orders that real I/O cannot be made to show (a result asked too
// early, a cancel that never ends, a completion after its owner gave up),
// and with the system's I/O on a file and a loop device.
#include <aio.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/log/EvDebug.h"
#include "proxy/AsyncPhysicalDiskReader.h"
#include "tests/proxy/ProxyLoopDevice.h"
#include "tests/support/SystemAio.h"
#include "tests/support/TempDir.h"

namespace {
// Gives each byte a value that depends on its offset. The product i * 13 alone repeats every 256
// bytes, so all sectors would look alike; i / 509 shifts the sequence, so byte 0 is 0 but byte 512
// is 1 (6656 + 1, low eight bits). Data read from a neighbouring sector thus shows up as a
// mismatch.
std::string Pattern(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 13 + i / 509) & 0xff);
    return s;
}

bool HasCode(const CWqError& e, uint32_t code) { return e.GetErrorCode() == CWqError::FromSystemCode(code); }

// Requests wait until the test finishes them; the completion runs on a
// thread of its own, as the system runs it.
class CScriptedAio : public IPosixAio {
public:
    // Only records the request; nothing moves until Complete or Cancel. With m_nFailErrno set it
    // refuses as aio_read does, by -1 and errno, and lists nothing.
    int Read(struct aiocb64* cb) override {
        std::lock_guard<std::mutex> l(m_lock);
        if (m_nFailErrno) {
            errno = m_nFailErrno;
            return -1;
        }
        m_requests.push_back(cb);
        // What aio_error reports for a running read. Plain assignment also overwrites the entry of
        // an earlier request whose control block had the same address.
        m_results[cb] = {EINPROGRESS, -1};
        return 0;
    }
    int Error(const struct aiocb64* cb) override {
        std::lock_guard<std::mutex> l(m_lock);
        // For a block that was not submitted, at throws, so a question about the wrong one cannot
        // pass unnoticed.
        return m_results.at(cb).first;
    }
    ssize_t Return(struct aiocb64* cb) override {
        std::lock_guard<std::mutex> l(m_lock);
        return m_results.at(cb).second;
    }
    // Notes the request, then either finishes it as ECANCELED before returning or, for another
    // answer, leaves it running until the test completes it. The lock is released before Finish,
    // which takes the same non-recursive mutex and waits for a completion that may call back into
    // this object.
    int Cancel(int fd, struct aiocb64* cb) override {
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_cancelled.push_back(cb);
            m_cancelFds.push_back(fd);
        }
        if (m_nCancelAnswer == AIO_CANCELED) Finish(cb, ECANCELED, -1);
        return m_nCancelAnswer;
    }
    // Finishes request i with a result; a read moves bytes of 'r'.
    void Complete(size_t i, int error, ssize_t bytes) {
        aiocb64* cb;
        {
            std::lock_guard<std::mutex> l(m_lock);
            cb = m_requests.at(i);
        }
        // The bytes go where the control block points, before the result is published, so the
        // completion finds them in place. A result of -1 writes nothing.
        if (bytes > 0) memset(const_cast<void*>(cb->aio_buf), 'r', static_cast<size_t>(bytes));
        Finish(cb, error, bytes);
    }
    size_t Count() {
        std::lock_guard<std::mutex> l(m_lock);
        return m_requests.size();
    }
    aiocb64* Request(size_t i) {
        std::lock_guard<std::mutex> l(m_lock);
        return m_requests.at(i);
    }

    int m_nFailErrno = 0;
    int m_nCancelAnswer = AIO_CANCELED;
    std::vector<aiocb64*> m_cancelled;
    std::vector<int> m_cancelFds;

private:
    // Stores the result, then runs the notification on a thread of its own and joins it. When
    // Complete or a granted Cancel returns, the completion is therefore over, which lets the tests
    // check events with wait(0).
    void Finish(aiocb64* cb, int error, ssize_t bytes) {
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_results[cb] = {error, bytes};
        }
        // Copied first, so nothing here reads the control block once the completion has started.
        sigevent ev = cb->aio_sigevent;
        std::thread(ev.sigev_notify_function, ev.sigev_value).join();
    }
    std::mutex m_lock;
    // In submission order and never shortened, so an index keeps naming the same request after it
    // has finished.
    std::vector<aiocb64*> m_requests;
    std::map<const aiocb64*, std::pair<int, ssize_t>> m_results;
};

class AsyncReaderScriptedTest : public ::testing::Test {
protected:
    // Members are initialised in the order of their declaration: the directory before the file
    // written into it, the scripted I/O before the reader that uses it. Destruction runs the other
    // way round.
    AsyncReaderScriptedTest()
        : m_path(m_dir.Write("disk.img", Pattern(64 << 10))),
          m_aio(std::make_shared<CScriptedAio>()),
          m_reader(new CAsyncPhysicalDiskReader(m_aio)) {}
    void SetUp() override {
        ASSERT_FALSE(m_reader->OpenDisk(m_path.c_str(), false).IsError());
        // One millisecond, so tests with a cancel that never ends give up quickly.
        m_reader->SetCancelWaitMs(1);
    }
    ZxTest::TempDir m_dir;
    std::string m_path;
    std::shared_ptr<CScriptedAio> m_aio;
    std::unique_ptr<CAsyncPhysicalDiskReader> m_reader;
    EvLogCapture m_log;
};

TEST_F(AsyncReaderScriptedTest, ResultIsCollectedOnceTheReadHasFinished) {
    std::vector<char> buf(1024, '\xaa');
    ZxEvent event;
    ASSERT_FALSE(m_reader->ReadDataAsync(4096, buf.data(), 1024, &event).IsError());
    aiocb64* cb = m_aio->Request(0);
    EXPECT_EQ(4096, cb->aio_offset);
    EXPECT_EQ(1024u, cb->aio_nbytes);
    EXPECT_EQ(SIGEV_THREAD, cb->aio_sigevent.sigev_notify);

    unsigned long long bytes = 0;
    CWqError err = m_reader->CheckReadDataAsyncResult(4096, bytes);
    // Asking too early is an error that changes nothing: the request stays listed, and the later
    // question succeeds. The 115 in the log line is EINPROGRESS on Linux.
    EXPECT_TRUE(HasCode(err, EINPROGRESS)) << err.AsString();
    EXPECT_NE(std::string::npos, err.AsString().find("aio_error failed"));
    EXPECT_TRUE(m_log.Contains("Failed to get async io result for offset [4096], 115"));
    EXPECT_EQ(1u, m_reader->GetRequestCount());
    EXPECT_FALSE(event.wait(0));

    m_aio->Complete(0, 0, 1024);
    EXPECT_TRUE(event.wait(0));
    ASSERT_FALSE(m_reader->CheckReadDataAsyncResult(4096, bytes).IsError());
    EXPECT_EQ(1024u, bytes);
    EXPECT_EQ(std::string(1024, 'r'), std::string(buf.data(), 1024));
    EXPECT_EQ(0u, m_reader->GetRequestCount());
    // The successful answer removed the request, so a second question for the same offset finds
    // none.
    err = m_reader->CheckReadDataAsyncResult(4096, bytes);
    EXPECT_TRUE(HasCode(err, 1168));
    EXPECT_NE(std::string::npos, err.AsString().find("Async Block offset 4096 not found"));
}

// What a read leaves: a short read zeroes the rest before the event is set;
// a failed one stays listed to be asked again.
TEST_F(AsyncReaderScriptedTest, ShortAndFailedReads) {
    std::vector<char> a(1024, '\xaa'), b(512, '\xbb');
    ZxEvent ea, eb;
    m_reader->SetBlockSize(2);
    ASSERT_FALSE(m_reader->ReadBlockAsync(3, a.data(), 2, &ea).IsError());  // offset 3 × 2 × 512
    ASSERT_FALSE(m_reader->ReadDataAsync(100, b.data(), 512, &eb).IsError());
    m_aio->Complete(0, 0, 100);
    m_aio->Complete(1, EIO, -1);
    EXPECT_TRUE(ea.wait(0));
    EXPECT_TRUE(eb.wait(0));
    // 100 of 1024 bytes arrived, so the remaining 924 bytes of the old filling must have become
    // zero.
    EXPECT_EQ(std::string(100, 'r') + std::string(924, '\0'), std::string(a.data(), 1024));
    unsigned long long bytes = 0;
    ASSERT_FALSE(m_reader->CheckReadBlockAsyncResult(3, bytes).IsError());
    EXPECT_EQ(100u, bytes);
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(HasCode(m_reader->CheckReadDataAsyncResult(100, bytes), EIO));
    EXPECT_EQ(1u, m_reader->GetRequestCount());

    m_reader->SetBlockSize(0);
    EXPECT_TRUE(HasCode(m_reader->ReadBlockAsync(3, a.data(), 2, &ea), 87));
    EXPECT_EQ(2u, m_aio->Count());
}

TEST_F(AsyncReaderScriptedTest, RefusedSubmissionLeavesNothingBehind) {
    m_aio->m_nFailErrno = EAGAIN;
    std::vector<char> buf(512);
    ZxEvent event;
    CWqError err = m_reader->ReadDataAsync(512, buf.data(), 512, &event);
    EXPECT_TRUE(HasCode(err, EAGAIN));
    EXPECT_NE(std::string::npos, err.AsString().find("aio_read failed"));
    EXPECT_TRUE(m_log.Contains("Failed to read offset [512]"));
    EXPECT_EQ(0u, m_reader->GetRequestCount());
    // No completion will come for a refused read, so the event stays unset and the caller must not
    // wait for it.
    EXPECT_FALSE(event.wait(0));
}

TEST_F(AsyncReaderScriptedTest, WithoutAnEventTheReadIsSynchronous) {
    std::vector<char> buf(700);
    // A null event selects the blocking path, which returns the file's real content; neither 1000
    // nor 700 is a multiple of 512.
    ASSERT_FALSE(m_reader->ReadDataAsync(1000, buf.data(), 700, nullptr).IsError());
    EXPECT_EQ(Pattern(64 << 10).substr(1000, 700), std::string(buf.data(), 700));
    EXPECT_EQ(0u, m_aio->Count());

    CAsyncPhysicalDiskReader closed(m_aio);
    ZxEvent event;
    EXPECT_TRUE(HasCode(closed.ReadDataAsync(0, buf.data(), 512, &event), 774));
}

TEST_F(AsyncReaderScriptedTest, CancelNamesEachRequestsOwnControlBlock) {
    std::vector<char> buf(3 * 512);
    ZxEvent e0, e1, e2;
    ZxEvent* events[] = {&e0, &e1, &e2};
    for (int i = 0; i < 3; ++i)
        ASSERT_FALSE(m_reader->ReadDataAsync(i * 512, buf.data() + i * 512, 512, events[i]).IsError());
    m_reader->CancelIORequestForOffset(512);
    m_reader->CancelIORequest(&e2);
    EXPECT_EQ((std::vector<aiocb64*>{m_aio->Request(1), m_aio->Request(2)}), m_aio->m_cancelled);
    EXPECT_EQ(m_aio->Request(0)->aio_fildes, m_aio->m_cancelFds.at(0));
    EXPECT_TRUE(e1.wait(0));
    EXPECT_EQ(3u, m_reader->GetRequestCount());  // a cancelled request stays listed...
    unsigned long long bytes = 0;
    EXPECT_TRUE(HasCode(m_reader->CheckReadDataAsyncResult(512, bytes), ECANCELED));  // ...and reports it

    m_aio->Complete(0, 0, 512);
    EXPECT_EQ(3u, m_reader->CollectFinishedRequests());  // the finished one and the two cancelled
    EXPECT_EQ(0u, m_reader->GetRequestCount());
}

// A request whose cancel does not end in time is given up: its block lives
// on for the completion, which no longer touches the owner's event or
// buffer (a short read would zero its tail).
TEST_F(AsyncReaderScriptedTest, CompletionAfterTheOwnerGaveUp) {
    m_aio->m_nCancelAnswer = AIO_NOTCANCELED;
    const std::string untouched(4096, 'o');
    std::vector<char> buf(untouched.begin(), untouched.end());
    {
        // The event dies at the end of this block, before the completion runs; a completion that
        // still set it would touch a destroyed object.
        ZxEvent event;
        ASSERT_FALSE(m_reader->ReadDataAsync(0, buf.data(), 512, &event).IsError());
        m_reader->CancelAllIORequests();
    }
    EXPECT_TRUE(m_log.Contains("Failed to cancel aio request for offset [0], 1"));
    EXPECT_TRUE(m_log.Contains("Failed to wait for cancelled aio request for offset [0]"));
    EXPECT_EQ(0u, m_reader->GetRequestCount());
    // Writes 100 bytes through the control block. The buffer stays unchanged only if the block
    // does not point into it by now and no tail is zeroed there.
    m_aio->Complete(0, 0, 100);
    EXPECT_EQ(untouched, std::string(buf.begin(), buf.end()));

    // The same when the reader goes with a read still running.
    {
        ZxEvent event;
        ASSERT_FALSE(m_reader->ReadDataAsync(512, buf.data(), 512, &event).IsError());
        // Destroyed by hand while m_log still captures; m_log is declared last and would otherwise
        // be gone before the reader.
        m_reader.reset();
    }
    EXPECT_TRUE(m_log.Contains("with [1] reads still running; cancelling them"));
    m_aio->Complete(1, 0, 512);
    EXPECT_EQ(untouched, std::string(buf.begin(), buf.end()));
}

TEST_F(AsyncReaderScriptedTest, ReadAndWaitCollectsItsOwnRequestOrGivesUp) {
    std::vector<char> buf(512, 'o');
    ZxEvent event;
    unsigned long long bytes = 1;
    m_aio->m_nCancelAnswer = AIO_NOTCANCELED;
    CWqError err = m_reader->ReadDataAndWait(0, buf.data(), 512, &event, 1, bytes);
    EXPECT_TRUE(HasCode(err, ETIMEDOUT)) << err.AsString();
    EXPECT_EQ(0u, bytes);
    EXPECT_EQ(0u, m_reader->GetRequestCount());
    // Told that the read failed, the caller owns its buffer again.
    m_aio->Complete(0, 0, 512);
    EXPECT_EQ(std::string(512, 'o'), std::string(buf.begin(), buf.end()));

    // An event that stayed set does not end the wait before the read has.
    ZxEvent stale(false);
    stale.set();
    // The request that timed out still counts in the script, so a count of two means that the new
    // read, index 1, has been submitted. Only then is there something to complete.
    std::thread finisher([this] {
        while (m_aio->Count() < 2) std::this_thread::yield();
        m_aio->Complete(1, 0, 300);
    });
    err = m_reader->ReadDataAndWait(512, buf.data(), 512, &stale, 60000, bytes);
    // Joined before the ASSERT, which returns on failure; destroying a joinable std::thread would
    // end the program.
    finisher.join();
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(300u, bytes);
    EXPECT_EQ(0u, m_reader->GetRequestCount());
}

// The system's asynchronous I/O (skipped under ThreadSanitizer).

TEST(AsyncReaderSystemTest, ManyReadsInFlightOnAFile) {
    ZX_SKIP_SYSTEM_AIO_UNDER_TSAN();
    ZxTest::TempDir dir;
    const std::string content = Pattern(1 << 20);
    std::string path = dir.Write("disk.img", content);
    CAsyncPhysicalDiskReader reader;
    ASSERT_FALSE(reader.OpenDisk(path.c_str(), false).IsError());
    const unsigned kSize = 16384;
    const int kCount = 24;
    std::vector<std::vector<char>> bufs(kCount, std::vector<char>(kSize));
    std::vector<std::unique_ptr<ZxEvent>> events;
    for (int i = 0; i < kCount; ++i) {
        events.emplace_back(new ZxEvent());
        // The step is larger than a read, so the ranges do not overlap, and the offsets are
        // distinct, which matters because results are asked by offset. Read 1 starts at 40961 and
        // read 23 at 942103, below the modulus 1032192 that keeps a read inside the file.
        unsigned long long at = (static_cast<unsigned long long>(i) * 40961) % ((1 << 20) - kSize);
        ASSERT_FALSE(reader.ReadDataAsync(at, bufs[i].data(), kSize, events[i].get()).IsError());
    }
    for (int i = 0; i < kCount; ++i) {
        unsigned long long at = (static_cast<unsigned long long>(i) * 40961) % ((1 << 20) - kSize);
        ASSERT_TRUE(events[i]->wait(30000)) << i;
        unsigned long long bytes = 0;
        ASSERT_FALSE(reader.CheckReadDataAsyncResult(at, bytes).IsError());
        EXPECT_EQ(kSize, bytes);
        EXPECT_EQ(0, memcmp(bufs[i].data(), content.data() + at, kSize)) << i;
    }
    EXPECT_EQ(0u, reader.GetRequestCount());
}

TEST(AsyncReaderSystemTest, LoopDeviceEndAndCancellation) {
    ZX_SKIP_SYSTEM_AIO_UNDER_TSAN();
    ZxTest::TempDir dir;
    const std::string content = Pattern(4 << 20);
    ZxTest::LoopDevice loop(dir.Write("loop.img", content));
    ZX_REQUIRE_LOOP(loop);
    CAsyncPhysicalDiskReader reader;
    ASSERT_FALSE(reader.OpenDisk(loop.Path().c_str(), false).IsError());
    EXPECT_EQ(4u << 20, reader.GetDiskSize());

    // Across the end of the device: what is there, then zeros.
    std::vector<char> buf(8192, '\x66');
    ZxEvent event;
    unsigned long long bytes = 0;
    // Starts 1024 bytes before the end, so 8192 - 1024 = 7168 bytes have no data behind them; the
    // 0x66 filling shows that they are really zeroed.
    CWqError err = reader.ReadDataAndWait((4 << 20) - 1024, buf.data(), 8192, &event, 30000, bytes);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(1024u, bytes);
    EXPECT_EQ(content.substr((4 << 20) - 1024), std::string(buf.data(), 1024));
    EXPECT_EQ(std::string(7168, '\0'), std::string(buf.data() + 1024, 7168));

    // Cancels of requests in flight: each either read or was cancelled, and
    // every owner's event was set before the cancel returned.
    const int kCount = 32;
    // 32 reads of 128 KiB cover the 4 MiB device exactly, so none reaches past its end.
    const unsigned kSize = 128 << 10;
    std::vector<std::vector<char>> bufs(kCount, std::vector<char>(kSize));
    std::vector<std::unique_ptr<ZxEvent>> events;
    for (int i = 0; i < kCount; ++i) {
        events.emplace_back(new ZxEvent(false));
        ASSERT_FALSE(reader.ReadDataAsync(static_cast<unsigned long long>(i) * kSize, bufs[i].data(), kSize,
                                          events[i].get())
                         .IsError());
    }
    reader.CancelIORequestForOffset(5 * kSize);
    err = reader.CheckReadDataAsyncResult(5 * kSize, bytes);
    // Real I/O may win the race against the cancel, so both outcomes are accepted; the data is
    // compared only when the read succeeded.
    EXPECT_TRUE(!err.IsError() || HasCode(err, ECANCELED)) << err.AsString();
    EXPECT_TRUE(err.IsError() || (bytes == kSize && memcmp(bufs[5].data(), content.data() + 5 * kSize, kSize) == 0));
    reader.CancelAllIORequests();
    // Unlike a single cancel, which leaves its request listed, cancelling all empties the list.
    EXPECT_EQ(0u, reader.GetRequestCount());
    for (int i = 0; i < kCount; ++i) EXPECT_TRUE(events[i]->wait(0)) << i;
    ASSERT_FALSE(reader.CloseDisk().IsError());
}
}  // namespace
