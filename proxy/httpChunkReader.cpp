/*
 * Runs one HTTP transfer through libcurl on its own thread and passes the body through a bounded
 * queue of copied chunks. In a download the libcurl callback fills the queue and ReadBlock empties
 * it; in an upload WriteBlock fills it and the callback empties it through ReadBlock. Two counters
 * track free and filled slots, and the error and end flags stop both sides. Some releases are mere
 * wake-ups without a slot or chunk behind them, so a waiter must check the flags or the queue
 * again after each wait.
 */
#include "proxy/httpChunkReader.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/log/EvDebug.h"

namespace {
// Bounds the memory a fast producer can take: with 16 chunks queued, the next Queue call waits
// until ReadBlock takes one off.
const int c_queueSlots = 16;
// Waits are cut into slices of one second so that a waiter looks at the error and end flags again
// even if no wake-up reaches it.
const unsigned long c_waitSliceMs = 1000;
const long c_connectTimeoutSeconds = 30;
// A transfer slower than 1 byte per second for a minute counts as stalled.
const long c_lowSpeedSeconds = 60;
// Enough of a refusal's body to explain it.
const size_t c_maxResponseText = 4096;

// The global libcurl set-up runs once per process and its result is kept, so after a failure each
// later Initialize fails too.
std::once_flag g_curlGlobalInit;
CURLcode g_curlGlobalInitResult = CURLE_OK;

const EvDebug& Log() {
    static EvDebug log("httpChunkReader");
    return log;
}

// Failures made here share the code 1001, so only the text tells them apart.
CWqError Fail(const std::string& text) { return CWqError(CWqError::FromSystemCode(1001), text); }

// libcurl calls this on the transfer thread, and a nonzero result ends the transfer. The cast must
// match the type of m_bAbort, whose address is handed over in GET.
int AbortOnRequest(void* abort, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<std::atomic<bool>*>(abort)->load() ? 1 : 0;
}
}  // namespace

ChttpChunkReader::ChttpChunkReader() : m_freeSlots(c_queueSlots), m_filledSlots(0) {}

ChttpChunkReader::~ChttpChunkReader() {
    // A caller that did not flush gives the transfer up: waits end at once,
    // libcurl stops at its next progress call, and the thread is joined
    // before the queue it uses goes away.
    m_bAbort = true;
    m_bEndOfData = true;
    m_freeSlots.release(1);
    m_filledSlots.release(1);
    // The join comes before the clean-up because the thread uses both the queue and the libcurl
    // handle until it ends.
    m_thread.join();
    FreeChunks();
    if (m_pCurl) curl_easy_cleanup(m_pCurl);
}

// Also frees the chunk that ReadBlock has only partly consumed, which is no longer in the queue.
// It takes no lock, so the transfer thread must have ended.
void ChttpChunkReader::FreeChunks() {
    for (_http_chunk_& c : m_queue) delete[] c.pData;
    m_queue.clear();
    delete[] m_current.pData;
    m_current = _http_chunk_();
}

CWqError ChttpChunkReader::Initialize(const std::string& url, const std::string& header, unsigned int flags) {
    // One transfer per reader: a second one would pull the first's handle
    // from under its thread.
    if (m_pCurl) return Fail("Failed to set create fetcher thread");
    // The thread reads these fields without a lock, so they are set before it starts.
    m_strUrl = url;
    m_strHeader = header;
    m_nFlags = flags;
    std::call_once(g_curlGlobalInit, [] { g_curlGlobalInitResult = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (g_curlGlobalInitResult != CURLE_OK || !(m_pCurl = curl_easy_init()))
        return Fail("Failed to allocate memory for ZXLibCurl");
    if (!m_thread.create(&ChttpChunkReader::ReaderThreadStatic, this)) {
        curl_easy_cleanup(m_pCurl);
        // Cleared so that the guard at the top lets a later Initialize try again.
        m_pCurl = nullptr;
        return Fail("Failed to set create fetcher thread");
    }
    return CWqError::Success();
}

// The low byte of the flags holds the method and the bits above it the content type. Any method
// but GET counts as an upload here, even an unknown one, which GET refuses before the transfer
// starts.
bool ChttpChunkReader::IsUpload() const { return (m_nFlags & 0xFF) != HTTP_METHOD_GET; }

int ChttpChunkReader::GetHttpMethod() const {
    switch (m_nFlags & 0xFF) {
        case HTTP_METHOD_GET: return HTTP_REQUEST_GET;
        case HTTP_METHOD_POST: return HTTP_REQUEST_POST;
        case HTTP_METHOD_PUT: return HTTP_REQUEST_PUT;
        default: return HTTP_REQUEST_UNSUPPORTED;
    }
}

bool ChttpChunkReader::GetHttpContentType(std::string& header) const {
    switch (m_nFlags & ~0xFFu) {
        case HTTP_CONTENT_NONE: header.clear(); return true;
        case HTTP_CONTENT_OCTET_STREAM: header = "Content-Type: application/octet-stream"; return true;
        case HTTP_CONTENT_XML: header = "Content-Type: application/xml"; return true;
        case HTTP_CONTENT_TEXT: header = "Content-Type: application/text"; return true;
        case HTTP_CONTENT_FORM: header = "Content-Type: application/x-www-form-urlencoded"; return true;
        case HTTP_CONTENT_XTAR: header = "Content-Type: application/xtar"; return true;
        default: return false;
    }
}

// The offset is ignored: chunks are sent in the order they are queued.
CWqError ChttpChunkReader::WriteBlock(unsigned long long, char* buf, size_t len, size_t* written) {
    return Queue(buf, len, written);
}

CWqError ChttpChunkReader::writeBuf(void* buf, size_t len, size_t* written) {
    return WriteBlock(0, static_cast<char*>(buf), len, written);
}

// Copies the caller's bytes, so buf may be reused as soon as this returns. Blocks while the queue
// is full.
CWqError ChttpChunkReader::Queue(const char* buf, size_t len, size_t* written) {
    if (!buf || len == 0) return Fail("invalid input buffer or its size");
    if (written) *written = 0;
    _http_chunk_ chunk;
    chunk.pData = new (std::nothrow) char[len]();
    if (!chunk.pData) return Fail("failed to allocate memory for queue element");
    memcpy(chunk.pData, buf, len);
    chunk.nSize = len;
    chunk.nSequence = ++m_nChunkCount;
    // Gives up once the transfer failed or the other side ended the data:
    // nobody would take the chunk any more.
    for (;;) {
        if (m_nErrorState != 0 || m_bEndOfData) {
            delete[] chunk.pData;
            return Fail("unknown error occurred.");
        }
        if (m_freeSlots.wait(c_waitSliceMs)) break;
    }
    // Checked again because the slot just obtained may be only the wake-up released when the
    // transfer ended.
    if (m_nErrorState != 0 || m_bEndOfData) {
        m_freeSlots.release(1);  // pass the wake-up on
        delete[] chunk.pData;
        return Fail("unknown error occurred.");
    }
    {
        // The lock covers just the push. Holding it during the wait for a slot would keep
        // ReadBlock from taking a chunk, and no slot would ever come free.
        ZxCriticalSectionLock lock(&m_queueLock);
        m_queue.push_back(chunk);
    }
    // Released after the push, so that a reader woken by it finds the chunk in the queue.
    m_filledSlots.release(1);
    if (written) *written = len;
    return CWqError::Success();
}

// Fills the whole buffer unless the body ends or an error occurs. Success with fewer bytes than
// len, or none, therefore means the end of the body. On an error, read still tells how many bytes
// were copied before it.
CWqError ChttpChunkReader::ReadBlock(unsigned long long, char* buf, size_t len, size_t* read) {
    if (!buf || len == 0) return Fail("invalid input buffer or its size");
    if (read) *read = 0;
    size_t done = 0;
    while (done < len) {
        while (!m_current.pData) {
            if (m_nErrorState != 0) return Fail("unknown error occurred.");
            // The end flag alone does not stop the reading: chunks queued before it was set are
            // still handed out, and only an empty queue ends the body.
            if (m_bEndOfData) {
                ZxCriticalSectionLock lock(&m_queueLock);
                if (m_queue.empty()) return CWqError::Success();  // the body is over
            }
            if (!m_filledSlots.wait(c_waitSliceMs)) continue;
            ZxCriticalSectionLock lock(&m_queueLock);
            // An empty queue here was a wake-up for the end of data or an error.
            if (m_queue.empty()) continue;
            m_current = m_queue.front();
            m_queue.pop_front();
            // The slot is free once the chunk leaves the queue, not when it has been read, so one
            // more chunk can be held in m_current beside the 16 queued.
            m_freeSlots.release(1);
        }
        // A chunk may span several calls. With a 10-byte chunk and 4-byte buffers, two calls take
        // 4 bytes each; the third takes the last 2, frees the chunk and goes on with the next one.
        size_t take = static_cast<size_t>(m_current.nSize - m_current.nReadPos);
        if (take > len - done) take = len - done;
        memcpy(buf + done, m_current.pData + m_current.nReadPos, take);
        m_current.nReadPos += take;
        done += take;
        if (read) *read = done;
        if (m_current.nReadPos == m_current.nSize) {
            delete[] m_current.pData;
            m_current = _http_chunk_();
        }
    }
    return CWqError::Success();
}

// Ends an upload after its last WriteBlock: the transfer drains the queue, and the join waits for
// the server's answer as well. Success means only that no chunk was left over; whether the
// transfer itself succeeded is told by GetReadWriteStatus.
CWqError ChttpChunkReader::FlushQueue() {
    m_bEndOfData = true;
    // Wakes a transfer waiting for more body, or one waiting for room after
    // the reader stopped early.
    m_filledSlots.release(1);
    m_freeSlots.release(1);
    m_thread.join();
    bool left;
    {
        ZxCriticalSectionLock lock(&m_queueLock);
        left = !m_queue.empty();
    }
    if (left) {
        m_nErrorState = 1001;
        return Fail("failed to flush the queue.");
    }
    return CWqError::Success();
}

CWqError ChttpChunkReader::GetReadWriteStatus() {
    if (m_nErrorState != 0) return Fail("error occurred during http read-write");
    return CWqError::Success();
}

unsigned int ChttpChunkReader::ReaderThreadStatic(void* reader) {
    CWqError err = static_cast<ChttpChunkReader*>(reader)->GET();
    if (err.IsError()) Log().Error(__PRETTY_FUNCTION__, "thread failure reason: [%s]", err.Message().c_str());
    return 0;
}

// Serves as libcurl's read callback in an upload and as its write callback in a download, which
// works because both have the same signature. It may block in the queue, which slows the transfer
// to the pace of the other side.
size_t ChttpChunkReader::CallbackStatic(void* data, size_t size, size_t count, void* reader) {
    ChttpChunkReader* self = static_cast<ChttpChunkReader*>(reader);
    size_t n = size * count;
    if (self->IsUpload()) {
        size_t got = 0;
        if (self->ReadBlock(0, static_cast<char*>(data), n, &got).IsError()) return CURL_READFUNC_ABORT;
        self->m_nByteCount += got;
        return got;  // 0 ends the body
    }
    self->m_nByteCount += n;
    // Fewer bytes than delivered (never the pause value) stops the transfer.
    if (self->Queue(static_cast<const char*>(data), n, nullptr).IsError()) return 0;
    return n;
}

size_t ChttpChunkReader::ResponseStatic(char* data, size_t size, size_t count, void* reader) {
    ChttpChunkReader* self = static_cast<ChttpChunkReader*>(reader);
    size_t n = size * count;
    // With 4000 bytes held and 300 arriving, 96 are kept. The full count is returned all the same,
    // because a smaller one would make libcurl fail the upload.
    if (self->m_strResponse.size() < c_maxResponseText)
        self->m_strResponse.append(data, std::min(n, c_maxResponseText - self->m_strResponse.size()));
    return n;
}

CWqError ChttpChunkReader::GET() {
    // The lambda lets each early return pass through the code below it, which sets the flags and
    // wakes the waiters; a return straight from GET would skip that.
    CWqError result = [this]() -> CWqError {
        std::string contentType;
        if (!GetHttpContentType(contentType)) return Fail("http content type not supported.");
        char errorText[CURL_ERROR_SIZE] = {0};
        CURLcode rc = CURLE_OK;
        // Keeps the first failure, so one check after the whole group of options is enough.
        auto set = [&rc](CURLcode r) {
            if (rc == CURLE_OK) rc = r;
        };
        set(curl_easy_setopt(m_pCurl, CURLOPT_NOSIGNAL, 1L));
        set(curl_easy_setopt(m_pCurl, CURLOPT_PROTOCOLS_STR, "http,https"));
        set(curl_easy_setopt(m_pCurl, CURLOPT_SSL_VERIFYPEER, 1L));
        set(curl_easy_setopt(m_pCurl, CURLOPT_SSL_VERIFYHOST, 2L));
        set(curl_easy_setopt(m_pCurl, CURLOPT_CONNECTTIMEOUT, c_connectTimeoutSeconds));
        set(curl_easy_setopt(m_pCurl, CURLOPT_LOW_SPEED_LIMIT, 1L));
        set(curl_easy_setopt(m_pCurl, CURLOPT_LOW_SPEED_TIME, c_lowSpeedSeconds));
        set(curl_easy_setopt(m_pCurl, CURLOPT_ERRORBUFFER, errorText));
        set(curl_easy_setopt(m_pCurl, CURLOPT_NOPROGRESS, 0L));
        set(curl_easy_setopt(m_pCurl, CURLOPT_XFERINFOFUNCTION, &AbortOnRequest));
        set(curl_easy_setopt(m_pCurl, CURLOPT_XFERINFODATA, &m_bAbort));
        if (rc != CURLE_OK) return Fail("Failed to Initialize Curl Library");
        if (IsUpload()) {
            if (curl_easy_setopt(m_pCurl, CURLOPT_READFUNCTION, &CallbackStatic) != CURLE_OK)
                return Fail("Failed to set CURL read callback function");
            if (curl_easy_setopt(m_pCurl, CURLOPT_READDATA, this) != CURLE_OK)
                return Fail("Failed to set CURL read userdata");
            // The server's answer to an upload is collected as text for the error message and does
            // not enter the queue, which carries the outgoing body.
            if (curl_easy_setopt(m_pCurl, CURLOPT_WRITEFUNCTION, &ResponseStatic) != CURLE_OK ||
                curl_easy_setopt(m_pCurl, CURLOPT_WRITEDATA, this) != CURLE_OK)
                return Fail("Failed to set CURL write callback function");
        } else {
            if (curl_easy_setopt(m_pCurl, CURLOPT_WRITEFUNCTION, &CallbackStatic) != CURLE_OK)
                return Fail("Failed to set CURL write callback function");
            if (curl_easy_setopt(m_pCurl, CURLOPT_WRITEDATA, this) != CURLE_OK)
                return Fail("Failed to set CURL write userdata");
        }
        // One header line of the caller: a CR or LF in it would smuggle in
        // further headers or a second request.
        if (m_strHeader.find_first_of("\r\n") != std::string::npos) return Fail("Failed to set CURL header");
        struct HeaderList {
            curl_slist* p = nullptr;
            ~HeaderList() { curl_slist_free_all(p); }
            bool Add(const std::string& line) {
                if (line.empty()) return true;
                // On failure curl_slist_append returns null and leaves the old list alone, so p is
                // replaced only on success and the destructor can still free what was built.
                curl_slist* grown = curl_slist_append(p, line.c_str());
                if (grown) p = grown;
                return grown != nullptr;
            }
        } headers;
        if (!headers.Add(contentType) || !headers.Add(m_strHeader)) return Fail("Failed to set CURL header");
        int method = GetHttpMethod();
        if (method == HTTP_REQUEST_UNSUPPORTED) return Fail("specified http method not supported.");
        // The length of the body is not known in advance, so it goes out in chunks until the
        // callback returns 0.
        if (IsUpload()) {
            // "Expect:" with no value: no wait for a "100 Continue" that a
            // server may never send.
            if (!headers.Add("Transfer-Encoding: chunked") || !headers.Add("Expect:"))
                return Fail("Failed to set CURL header: Transfer-Encoding: chunked");
            if (method == HTTP_REQUEST_PUT) {
                if (curl_easy_setopt(m_pCurl, CURLOPT_UPLOAD, 1L) != CURLE_OK)
                    return Fail("Failed to set CURL option CURLOPT_UPLOAD.");
            } else if (curl_easy_setopt(m_pCurl, CURLOPT_POST, 1L) != CURLE_OK) {
                return Fail("Failed to set CURL option CURLOPT_POST.");
            }
        } else if (curl_easy_setopt(m_pCurl, CURLOPT_FAILONERROR, 1L) != CURLE_OK) {
            return Fail("Failed to Initialize Curl Library");
        }
        if (curl_easy_setopt(m_pCurl, CURLOPT_HTTPHEADER, headers.p) != CURLE_OK)
            return Fail("Failed to set CURL header");
        if (curl_easy_setopt(m_pCurl, CURLOPT_URL, m_strUrl.c_str()) != CURLE_OK) return Fail("http reader GET failed");
        rc = curl_easy_perform(m_pCurl);
        // The list is freed when the lambda returns, while the handle lives until the destructor,
        // so the handle must not keep pointing at it.
        curl_easy_setopt(m_pCurl, CURLOPT_HTTPHEADER, nullptr);
        long status = 0;
        curl_easy_getinfo(m_pCurl, CURLINFO_RESPONSE_CODE, &status);
        // Uploads run without CURLOPT_FAILONERROR so that the refusal's body can be read, hence
        // the status check here. A 403 with a body reports that body; with no body and no libcurl
        // text it reports "HTTP status 403".
        if (rc == CURLE_OK && status < 400) return CWqError::Success();
        std::string text = !m_strResponse.empty() ? m_strResponse : errorText;
        if (text.empty() && status >= 400) text = "HTTP status " + std::to_string(status);
        return Fail(text.empty() ? "http reader GET failed" : text);
    }();
    // The flags are set before the releases below, since a waiter woken earlier would find nothing
    // changed and wait again. After a successful upload the end flag is left to the writer's
    // FlushQueue.
    if (result.IsError()) {
        m_nErrorState = 1001;
    } else if (!IsUpload()) {
        m_bEndOfData = true;
    }
    // Wake both sides: a waiting reader sees the end or the error at once.
    m_freeSlots.release(1);
    m_filledSlots.release(1);
    return result;
}
