// CAsyncPhysicalDiskReader: the physical disk reader with POSIX asynchronous
// reads whose completion sets an event of the caller.
//
// A request's control block is shared by the reader's request list and by
// the request in flight: it lives until its completion has run and, in the
// list, until its result has been collected or it has been cancelled. The
// system reads into the block's own buffer; the completion records the
// result, copies what was read into the caller's buffer (zeros for what a
// short read left) and sets the caller's event. Once a cancel has returned,
// the completion touches neither the caller's buffer nor its event: a read
// given up may still finish later.
#pragma once

#include <aio.h>
#include <signal.h>

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>

#include "common/ZxLocks.h"
#include "proxy/PhysicalDiskReader.h"
#include "proxy/PosixAio.h"

class CAsyncPhysicalDiskReader : public CPhysicalDiskReader {
public:
    struct AsyncIOControlBlock {
        CAsyncPhysicalDiskReader* m_pReader = nullptr;
        unsigned long long m_ullOffset = 0;
        unsigned m_nSize = 0;
        ZxEvent* m_pEvent = nullptr;  // the caller's, not owned; null once cancelled
        char* m_pBuffer = nullptr;    // the caller's, not owned; null once cancelled
        std::unique_ptr<char[]> m_data;  // what the system reads into
        struct aiocb64 m_aiocb;

        std::mutex m_lock;
        std::condition_variable m_completed;
        bool m_bCompleted = false;
        int m_nError = 0;      // the request's errno, 0 when it read
        ssize_t m_nBytes = 0;  // bytes read
        std::shared_ptr<IPosixAio> m_pAio;
        // The reference of the request in flight, dropped by its completion.
        std::shared_ptr<AsyncIOControlBlock> m_self;

        AsyncIOControlBlock();
    };

    // aio: the asynchronous I/O calls (tests pass their own); null uses the
    // system's.
    explicit CAsyncPhysicalDiskReader(std::shared_ptr<IPosixAio> aio = nullptr,
                                      std::unique_ptr<CWqFile> file = nullptr);
    ~CAsyncPhysicalDiskReader() override;

    // Opens for asynchronous reads.
    CWqError OpenDisk(const char* path, bool writable) override;
    // Reads still running are cancelled first: none may outlive the
    // descriptor they read from.
    CWqError CloseDisk() override;
    CWqError CreateDisk(const char* path) override;

    // Starts reading size bytes at offset into buf; the event is set when
    // the read has finished. buf and the event must stay valid until then,
    // or until a cancel of the request has returned. Without an event, or on
    // a reader not opened for asynchronous reads, the read is synchronous.
    virtual CWqError ReadDataAsync(unsigned long long offset, char* buf, unsigned size, ZxEvent* event);
    virtual CWqError ReadBlockAsync(unsigned long long block, char* buf, unsigned sectors, ZxEvent* event);
    // The result of the first request at offset: bytes read, and the request
    // leaves the list. A request still running or failed stays listed.
    virtual CWqError CheckReadDataAsyncResult(unsigned long long offset, unsigned long long& bytes);
    virtual CWqError CheckReadBlockAsyncResult(unsigned long long block, unsigned long long& bytes);

    // Cancels every request and empties the list.
    void CancelAllIORequests();
    // Cancels the first request at the offset, of the block or with the
    // event; it stays listed and its result reports the cancel.
    void CancelIORequestForOffset(unsigned long long offset);
    void CancelIORequestForBlock(unsigned long long block);
    void CancelIORequest(ZxEvent* event);

    // Reads, waits at most waitMs for this request and collects its result;
    // a request that does not finish in time is cancelled and dropped.
    CWqError ReadDataAndWait(unsigned long long offset, char* buf, unsigned size, ZxEvent* event,
                             unsigned long waitMs, unsigned long long& bytes);
    // Drops the finished requests whose results nobody asks for (the owner
    // waited on the events only); answers how many were dropped.
    size_t CollectFinishedRequests();
    // Requests in the list.
    size_t GetRequestCount();

    // How long a cancel waits for the request to finish (5000 ms).
    void SetCancelWaitMs(unsigned long ms) { m_nCancelWaitMs = ms; }

    static void AsyncIOCompletionCallbackStatic(sigval value);

private:
    using BlockPtr = std::shared_ptr<AsyncIOControlBlock>;
    CWqError Submit(unsigned long long offset, char* buf, unsigned size, ZxEvent* event, BlockPtr& block);
    // Cancels one request, waits for it and detaches the caller's event.
    void CancelBlock(const BlockPtr& block);
    static bool WaitCompleted(AsyncIOControlBlock& block, unsigned long ms);
    CWqError TakeResult(std::list<BlockPtr>::iterator it, unsigned long long& bytes);

    bool m_bAsyncIO;
    std::list<BlockPtr> m_requests;
    ZxCriticalSection m_requestsLock;
    std::shared_ptr<IPosixAio> m_pAio;
    unsigned long m_nCancelWaitMs;
};
