/*
 * Runs disk reads through POSIX asynchronous I/O and tracks each one in a shared control block.
 * Submit lists a block and starts its read, a callback on another thread records the outcome, and
 * the check, wait, cancel and collect methods find the block in the list afterwards.
 * m_requestsLock guards the list and each block's m_lock guards its result and the caller's
 * pointers. Where both are needed, the list lock is taken first. The callback takes only the block
 * lock, so it can finish while a cancel holds the list.
 */
#include "proxy/AsyncPhysicalDiskReader.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "common/VMInfoErrorCodes.h"

#define LOC FX_CODE_LOCATION("AsyncPhysicalDiskReader")

namespace {
const unsigned long kDefaultCancelWaitMs = 5000;
}  // namespace

// Submit fills only some fields of the control block; the zeros give the others, such as the
// priority, a defined value.
CAsyncPhysicalDiskReader::AsyncIOControlBlock::AsyncIOControlBlock() { memset(&m_aiocb, 0, sizeof(m_aiocb)); }

CAsyncPhysicalDiskReader::CAsyncPhysicalDiskReader(std::shared_ptr<IPosixAio> aio, std::unique_ptr<CWqFile> file)
    : CPhysicalDiskReader(std::move(file)),
      m_bAsyncIO(false),
      m_pAio(aio ? std::move(aio) : IPosixAio::System()),
      m_nCancelWaitMs(kDefaultCancelWaitMs) {}

// Cancelling has to happen here, while the list and the I/O object still exist; the base
// destructor runs after they are gone.
CAsyncPhysicalDiskReader::~CAsyncPhysicalDiskReader() { CAsyncPhysicalDiskReader::CloseDisk(); }

CWqError CAsyncPhysicalDiskReader::OpenDisk(const char* path, bool writable) {
    CWqError err = CPhysicalDiskReader::OpenDisk(path, writable);
    if (err.IsError()) return err.Push(LOC);
    // Set only after a successful open; until then reads with an event take the synchronous path.
    m_bAsyncIO = true;
    return err;
}

CWqError CAsyncPhysicalDiskReader::CreateDisk(const char* path) {
    CWqError err = OpenDisk(path, true);
    if (err.IsError()) return err.Push(LOC);
    return err;
}

CWqError CAsyncPhysicalDiskReader::CloseDisk() {
    size_t running = 0;
    {
        ZxCriticalSectionLock lock(&m_requestsLock);
        for (const BlockPtr& b : m_requests) {
            // The callback changes m_bCompleted on its own thread, so the flag is read under the
            // block's lock.
            std::lock_guard<std::mutex> bl(b->m_lock);
            if (!b->m_bCompleted) ++running;
        }
    }
    if (running) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Closing [%s] with [%zu] reads still running; cancelling them",
                        GetDevicePath().c_str(), running);
        CancelAllIORequests();
    }
    // The descriptor is closed after the cancels, since listed reads still refer to it.
    return CPhysicalDiskReader::CloseDisk();
}

void CAsyncPhysicalDiskReader::AsyncIOCompletionCallbackStatic(sigval value) {
    auto* block = static_cast<AsyncIOControlBlock*>(value.sival_ptr);
    if (!block) return;
    // Keeps the block alive to the end of this call, whoever else lets go.
    BlockPtr keep;
    // This guard is declared after keep and so is destroyed first: the mutex is unlocked before
    // keep may free the block that contains it.
    std::lock_guard<std::mutex> lock(block->m_lock);
    keep = std::move(block->m_self);
    int error = block->m_pAio->Error(&block->m_aiocb);
    // Called once for each finished request, failed ones included, and only after Error has
    // fetched the status.
    ssize_t bytes = block->m_pAio->Return(&block->m_aiocb);
    // A count above the requested size would overrun the caller's buffer in the copy below, so it
    // becomes an error.
    if (error == 0 && bytes > static_cast<ssize_t>(block->m_nSize)) error = EIO;
    if (error == 0 && bytes >= 0 && block->m_pBuffer) {
        // With a size of 4096 and 1024 bytes read, 1024 bytes are copied and the remaining 3072
        // are zeroed.
        const size_t got = static_cast<size_t>(bytes);
        memcpy(block->m_pBuffer, block->m_data.get(), got);
        // A read that crossed the end of the device: the rest reads as zeros.
        memset(block->m_pBuffer + got, 0, block->m_nSize - got);
    }
    block->m_nError = error;
    block->m_nBytes = error == 0 ? bytes : 0;
    block->m_bCompleted = true;
    // The event is set under the block's lock: a cancel that clears m_pEvent waits its turn, and a
    // waiter that sees m_bCompleted knows that the signal has already been given.
    if (block->m_pEvent) block->m_pEvent->set();
    block->m_completed.notify_all();
}

CWqError CAsyncPhysicalDiskReader::Submit(unsigned long long offset, char* buf, unsigned size, ZxEvent* event,
                                          BlockPtr& block) {
    block = std::make_shared<AsyncIOControlBlock>();
    // A size of 0 still gets one byte, so the system is given a valid buffer address.
    block->m_data.reset(new (std::nothrow) char[size ? size : 1]);
    if (!block->m_data) {
        block.reset();
        return FXErrorUtil::ErrorErrno(LOC, ENOMEM, "No memory for a read of [%u] bytes", size);
    }
    block->m_pReader = this;
    block->m_ullOffset = offset;
    block->m_nSize = size;
    block->m_pEvent = event;
    block->m_pBuffer = buf;
    block->m_pAio = m_pAio;
    block->m_aiocb.aio_fildes = GetHandle();
    block->m_aiocb.aio_buf = block->m_data.get();
    block->m_aiocb.aio_nbytes = size;
    block->m_aiocb.aio_offset = static_cast<off64_t>(offset);
    block->m_aiocb.aio_sigevent.sigev_notify = SIGEV_THREAD;
    block->m_aiocb.aio_sigevent.sigev_value.sival_ptr = block.get();
    block->m_aiocb.aio_sigevent.sigev_notify_function = AsyncIOCompletionCallbackStatic;
    // The completion may run before the submit returns.
    block->m_self = block;

    // The list stays locked across the start of the read, so no other thread can collect the block
    // early, and on failure the last entry is still this one.
    ZxCriticalSectionLock lock(&m_requestsLock);
    m_requests.push_back(block);
    if (m_pAio->Read(&block->m_aiocb) == 0) return CWqError::Success();
    // Saved before other calls can change it.
    int err = errno;
    {
        std::lock_guard<std::mutex> bl(block->m_lock);
        // No callback will run for a read that did not start, so the block's reference to itself
        // is dropped here; otherwise it would never be freed.
        block->m_self.reset();
    }
    m_requests.pop_back();
    CWqError error = FXErrorUtil::ErrorErrno(LOC, err, "aio_read failed");
    m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to read offset [%llu], %s", offset, error.AsString().c_str());
    block.reset();
    return error;
}

CWqError CAsyncPhysicalDiskReader::ReadDataAsync(unsigned long long offset, char* buf, unsigned size,
                                                 ZxEvent* event) {
    // The synchronous path lists no request and does not set the event; the data is already in buf
    // on success, and a later result check finds nothing for it.
    if (!m_bAsyncIO || !event) {
        CWqError err = ReadData(offset, buf, size);
        if (err.IsError()) return err.Push(LOC);
        return err;
    }
    BlockPtr block;
    return Submit(offset, buf, size, event, block);
}

CWqError CAsyncPhysicalDiskReader::ReadBlockAsync(unsigned long long block, char* buf, unsigned sectors,
                                                  ZxEvent* event) {
    // With a block size of 0 every block number would map to offset 0.
    if (GetBlockSize() == 0) return FXErrorUtil::ErrorWin32(LOC, SystemErrorCodes::kInvalidParameter, "Block size is 0");
    // The block size counts sectors: block 3 with 128 sectors of 512 bytes starts at byte 196608.
    // The result check computes the same product, which is how it finds the request again.
    CWqError err = ReadDataAsync(block * GetBlockSize() * GetSectorSize(), buf,
                                 static_cast<unsigned>(sectors * GetSectorSize()), event);
    if (err.IsError()) return err.Push(LOC);
    return err;
}

// The caller holds m_requestsLock, because success erases the entry. On an error the entry stays,
// and bytes is not written.
CWqError CAsyncPhysicalDiskReader::TakeResult(std::list<BlockPtr>::iterator it, unsigned long long& bytes) {
    const BlockPtr& block = *it;
    int error;
    ssize_t got;
    {
        std::lock_guard<std::mutex> bl(block->m_lock);
        // A running request is reported as EINPROGRESS, so callers can tell it from a failed one.
        error = block->m_bCompleted ? block->m_nError : EINPROGRESS;
        got = block->m_nBytes;
    }
    if (error != 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get async io result for offset [%llu], %d", block->m_ullOffset,
                        error);
        return FXErrorUtil::ErrorErrno(LOC, error, "aio_error failed");
    }
    bytes = static_cast<unsigned long long>(got);
    m_requests.erase(it);
    return CWqError::Success();
}

CWqError CAsyncPhysicalDiskReader::CheckReadDataAsyncResult(unsigned long long offset, unsigned long long& bytes) {
    ZxCriticalSectionLock lock(&m_requestsLock);
    for (auto it = m_requests.begin(); it != m_requests.end(); ++it) {
        // Requests are listed in the order they were started, so of two at the same offset the
        // older one answers, even if only the newer has finished.
        if ((*it)->m_ullOffset == offset) return TakeResult(it, bytes);
    }
    return FXErrorUtil::ErrorWin32(LOC, SystemErrorCodes::kNotFound, "Async Block offset %lld not found",
                                   static_cast<long long>(offset));
}

CWqError CAsyncPhysicalDiskReader::CheckReadBlockAsyncResult(unsigned long long block, unsigned long long& bytes) {
    CWqError err = CheckReadDataAsyncResult(block * GetBlockSize() * GetSectorSize(), bytes);
    if (err.IsError()) return err.Push(LOC);
    return err;
}

bool CAsyncPhysicalDiskReader::WaitCompleted(AsyncIOControlBlock& block, unsigned long ms) {
    std::unique_lock<std::mutex> bl(block.m_lock);
    // The condition is tested before waiting, so a completion that came earlier returns at once,
    // and a spurious wake-up does not end the wait.
    return block.m_completed.wait_for(bl, std::chrono::milliseconds(ms), [&block] { return block.m_bCompleted; });
}

void CAsyncPhysicalDiskReader::CancelBlock(const BlockPtr& block) {
    // Even AIO_ALLDONE is followed by the wait below, since the read may be over while its
    // callback has not yet run.
    int rc = m_pAio->Cancel(block->m_aiocb.aio_fildes, &block->m_aiocb);
    if (rc != AIO_CANCELED && rc != AIO_ALLDONE)
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to cancel aio request for offset [%llu], %d %d",
                        block->m_ullOffset, rc, errno);
    if (!WaitCompleted(*block, m_nCancelWaitMs))
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to wait for cancelled aio request for offset [%llu]",
                        block->m_ullOffset);
    // The caller may free its event and its buffer once the cancel has
    // returned; a read that still finishes later writes neither.
    std::lock_guard<std::mutex> bl(block->m_lock);
    // Cleared under the block's lock, so a running callback finishes with them first. One that
    // comes after the time limit finds null and skips both the copy and the signal; m_self keeps
    // the block alive for it.
    block->m_pEvent = nullptr;
    block->m_pBuffer = nullptr;
}

void CAsyncPhysicalDiskReader::CancelAllIORequests() {
    ZxCriticalSectionLock lock(&m_requestsLock);
    // Requests are cancelled one after another, each with its own time limit: three that do not
    // finish take up to 15000 ms at the default, with the list locked throughout.
    for (const BlockPtr& b : m_requests) CancelBlock(b);
    m_requests.clear();
}

void CAsyncPhysicalDiskReader::CancelIORequestForOffset(unsigned long long offset) {
    ZxCriticalSectionLock lock(&m_requestsLock);
    for (const BlockPtr& b : m_requests) {
        if (b->m_ullOffset == offset) {
            // The list is not changed. If the read ended with an error, result checks keep
            // reporting it until CollectFinishedRequests or CancelAllIORequests removes the entry.
            CancelBlock(b);
            return;
        }
    }
}

void CAsyncPhysicalDiskReader::CancelIORequestForBlock(unsigned long long block) {
    CancelIORequestForOffset(block * GetBlockSize() * GetSectorSize());
}

void CAsyncPhysicalDiskReader::CancelIORequest(ZxEvent* event) {
    ZxCriticalSectionLock lock(&m_requestsLock);
    for (const BlockPtr& b : m_requests) {
        bool match;
        {
            // The guard ends before CancelBlock is called, because that locks the same mutex,
            // which is not recursive.
            std::lock_guard<std::mutex> bl(b->m_lock);
            match = b->m_pEvent == event;
        }
        if (match) {
            CancelBlock(b);
            return;
        }
    }
}

CWqError CAsyncPhysicalDiskReader::ReadDataAndWait(unsigned long long offset, char* buf, unsigned size,
                                                   ZxEvent* event, unsigned long waitMs, unsigned long long& bytes) {
    bytes = 0;
    if (!m_bAsyncIO || !event) {
        CWqError err = ReadData(offset, buf, size);
        if (err.IsError()) return err.Push(LOC);
        // The synchronous read reports no count of its own, so success counts as the full size.
        bytes = size;
        return err;
    }
    BlockPtr block;
    CWqError err = Submit(offset, buf, size, event, block);
    if (err.IsError()) return err.Push(LOC);
    // The request's own completion decides; an event that another request
    // set, or that stayed set, must not end the wait early.
    bool done = WaitCompleted(*block, waitMs);
    // Take the signal this completion gave, so that the next wait on an
    // auto-reset event does not see it.
    if (done) event->wait(0);
    // The wait ran without the list lock, so another thread may have collected or dropped the
    // request meanwhile. The search compares the block itself, since other requests may share its
    // offset.
    ZxCriticalSectionLock lock(&m_requestsLock);
    auto it = m_requests.begin();
    while (it != m_requests.end() && *it != block) ++it;
    if (it == m_requests.end())
        return FXErrorUtil::ErrorWin32(LOC, SystemErrorCodes::kNotFound, "Async Block offset %lld not found",
                                       static_cast<long long>(offset));
    if (!done) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Read of offset [%llu] did not finish in [%lu] ms", offset, waitMs);
        // The timeout is final: a read that completes between the wait and this cancel is still
        // reported as ETIMEDOUT.
        CancelBlock(block);
        m_requests.erase(it);
        return FXErrorUtil::ErrorErrno(LOC, ETIMEDOUT, "Read of offset [%llu] did not finish in time", offset);
    }
    err = TakeResult(it, bytes);
    if (err.IsError()) {
        // Nobody asks for this request again.
        m_requests.erase(it);
        return err.Push(LOC);
    }
    return err;
}

size_t CAsyncPhysicalDiskReader::CollectFinishedRequests() {
    ZxCriticalSectionLock lock(&m_requestsLock);
    size_t dropped = 0;
    for (auto it = m_requests.begin(); it != m_requests.end();) {
        bool finished;
        {
            std::lock_guard<std::mutex> bl((*it)->m_lock);
            finished = (*it)->m_bCompleted;
        }
        if (finished) {
            // The outcome, an error included, is lost with the entry. A callback that is just
            // ending holds its own reference, so the block outlives it.
            it = m_requests.erase(it);
            ++dropped;
        } else {
            ++it;
        }
    }
    return dropped;
}

size_t CAsyncPhysicalDiskReader::GetRequestCount() {
    ZxCriticalSectionLock lock(&m_requestsLock);
    // Finished, failed and singly cancelled requests count too until they are removed.
    return m_requests.size();
}
