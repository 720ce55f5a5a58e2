// ChttpChunkReader: one HTTP transfer streamed through a bounded queue of
// memory chunks. For an upload the caller writes blocks that a transfer
// thread sends as a chunked request body; for a download the transfer
// thread receives the body and the caller reads it back in blocks of any
// size. Every failure is code 1001.
//
// Upload: Initialize (method 0x2 POST or 0x4 PUT), WriteBlock per block,
// FlushQueue, GetReadWriteStatus. Download: Initialize (method 0x1 GET),
// ReadBlock until it gives 0 bytes, FlushQueue.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <string>

#include "common/ZxLocks.h"
#include "platform/base/CWqError.h"
#include "platform/thread/ZxThread.h"

typedef void CURL;

class ChttpChunkReader {
public:
    // Low byte of the flags: the method.
    enum { HTTP_METHOD_GET = 0x1, HTTP_METHOD_POST = 0x2, HTTP_METHOD_PUT = 0x4 };
    // The rest: the content type.
    enum {
        HTTP_CONTENT_NONE = 0x100,
        HTTP_CONTENT_OCTET_STREAM = 0x200,
        HTTP_CONTENT_XML = 0x400,
        HTTP_CONTENT_TEXT = 0x800,
        HTTP_CONTENT_FORM = 0x1000,
        HTTP_CONTENT_XTAR = 0x2000
    };
    // Request types of GetHttpMethod; 6 = not supported.
    enum { HTTP_REQUEST_GET = 0, HTTP_REQUEST_POST = 1, HTTP_REQUEST_PUT = 2, HTTP_REQUEST_UNSUPPORTED = 6 };

    ChttpChunkReader();
    // Ends a transfer still running (the caller's side gives up) and joins
    // its thread before the queue goes.
    ~ChttpChunkReader();
    ChttpChunkReader(const ChttpChunkReader&) = delete;
    ChttpChunkReader& operator=(const ChttpChunkReader&) = delete;

    // header: one extra request header line (empty for none).
    CWqError Initialize(const std::string& url, const std::string& header, unsigned int flags);
    // Queues a copy of the block (the offset is not used); written may be null.
    CWqError WriteBlock(unsigned long long offset, char* buf, size_t len, size_t* written);
    CWqError writeBuf(void* buf, size_t len, size_t* written);
    // Up to len bytes (the offset is not used); 0 bytes at the end of the
    // body. read may be null.
    CWqError ReadBlock(unsigned long long offset, char* buf, size_t len, size_t* read);
    // Ends the transfer from the caller's side and waits for the thread;
    // fails when chunks were left unsent or unread.
    CWqError FlushQueue();
    CWqError GetReadWriteStatus();

    bool IsUpload() const;
    int GetHttpMethod() const;
    // False for a content type that is not supported; header is empty for
    // 0x100.
    bool GetHttpContentType(std::string& header) const;

    static unsigned int ReaderThreadStatic(void* reader);
    static size_t CallbackStatic(void* data, size_t size, size_t count, void* reader);

private:
    struct _http_chunk_ {
        unsigned long long nSequence = 0;
        unsigned long long nReadPos = 0;
        unsigned long long nSize = 0;
        char* pData = nullptr;
    };

    CWqError GET();
    CWqError Queue(const char* buf, size_t len, size_t* written);
    static int ProgressStatic(void* reader, long long, long long, long long, long long);
    static size_t ResponseStatic(char* data, size_t size, size_t count, void* reader);
    void FreeChunks();

    CURL* m_pCurl = nullptr;
    std::string m_strUrl;
    std::string m_strHeader;
    std::deque<_http_chunk_> m_queue;
    ZxThread m_thread;
    ZxSemaphore m_freeSlots;
    ZxSemaphore m_filledSlots;
    ZxCriticalSection m_queueLock;
    std::atomic<bool> m_bEndOfData{false};
    unsigned int m_nFlags = 0;
    std::atomic<int> m_nErrorState{0};
    // Set by the destructor: the transfer stops at libcurl's next progress call.
    std::atomic<bool> m_bAbort{false};
    _http_chunk_ m_current;
    unsigned long long m_nChunkCount = 0;
    unsigned long long m_nByteCount = 0;
    std::string m_strResponse;
};
