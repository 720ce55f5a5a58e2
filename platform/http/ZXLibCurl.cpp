/*
 * Runs HTTP requests on one reusable libcurl easy handle. ZXLibCurlInit creates the handle and
 * sets the lasting options; a send call then clears the old response, sets the request type and
 * hands over to Perform, which blocks while libcurl feeds the static callbacks. These get the
 * client as their user pointer and collect headers and body for GetHttpResponse. Before a POST,
 * ZXLibCurlSetReadCallback must have named the body's source.
 */
#include "platform/http/ZXLibCurl.h"

#include <curl/curl.h>

#include <mutex>

namespace {
// curl_global_init is not safe to run from two threads at once.
std::once_flag g_curlGlobalInit;
// Kept globally because the initialisation runs only once: clients created later must still see
// that it failed.
CURLcode g_curlGlobalInitResult = CURLE_OK;

// Limits the connection phase only. No limit is set on the whole transfer, so a long download may
// go on as long as it keeps moving.
const long c_connectTimeoutSeconds = 30;
// A transfer slower than 1 byte per second for a minute counts as stalled.
const long c_lowSpeedSeconds = 60;
}  // namespace

ZXLibCurl::ZXLibCurl() : m_pCurl(nullptr), m_pHeaders(nullptr) {}

ZXLibCurl::~ZXLibCurl() {
    // The handle goes first because it still points to the header list.
    if (m_pCurl) curl_easy_cleanup(m_pCurl);
    if (m_pHeaders) curl_slist_free_all(m_pHeaders);
}

// May be called again: the old handle and header list are released and all options set anew, so
// headers added by ZXLibCurlAppendHeader are gone afterwards.
int ZXLibCurl::ZXLibCurlInit(const std::vector<std::string>* headers, bool bVerifyPeer, bool bVerifyHost,
                             WriteCallback writeCallback) {
    std::call_once(g_curlGlobalInit, [] { g_curlGlobalInitResult = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (g_curlGlobalInitResult != CURLE_OK) {
        m_strLastError = curl_easy_strerror(g_curlGlobalInitResult);
        return 0;
    }
    if (m_pCurl) curl_easy_cleanup(m_pCurl);
    if (m_pHeaders) curl_slist_free_all(m_pHeaders);
    m_pHeaders = nullptr;
    m_pCurl = curl_easy_init();
    if (!m_pCurl) {
        m_strLastError = "curl_easy_init failed";
        return 0;
    }
    if (headers) {
        for (const std::string& h : *headers) {
            // On failure curl_slist_append returns null and leaves the old list alone; going
            // through a second pointer keeps that list reachable for freeing.
            curl_slist* grown = curl_slist_append(m_pHeaders, h.c_str());
            if (!grown) {
                m_strLastError = "Cannot add request header";
                return 0;
            }
            m_pHeaders = grown;
        }
    }
    m_writeCallback = std::move(writeCallback);
    CURLcode rc = CURLE_OK;
    // Keeps the first error and ignores later results, so one test after the whole series is
    // enough.
    auto set = [&rc](CURLcode r) {
        if (rc == CURLE_OK) rc = r;
    };
    set(curl_easy_setopt(m_pCurl, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(m_pCurl, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(m_pCurl, CURLOPT_SSL_VERIFYPEER, bVerifyPeer ? 1L : 0L));
    set(curl_easy_setopt(m_pCurl, CURLOPT_SSL_VERIFYHOST, bVerifyHost ? 2L : 0L));
    set(curl_easy_setopt(m_pCurl, CURLOPT_CONNECTTIMEOUT, c_connectTimeoutSeconds));
    set(curl_easy_setopt(m_pCurl, CURLOPT_LOW_SPEED_LIMIT, 1L));
    set(curl_easy_setopt(m_pCurl, CURLOPT_LOW_SPEED_TIME, c_lowSpeedSeconds));
    set(curl_easy_setopt(m_pCurl, CURLOPT_WRITEFUNCTION, &ZXLibCurl::OnBody));
    set(curl_easy_setopt(m_pCurl, CURLOPT_WRITEDATA, this));
    set(curl_easy_setopt(m_pCurl, CURLOPT_HEADERFUNCTION, &ZXLibCurl::OnHeader));
    set(curl_easy_setopt(m_pCurl, CURLOPT_HEADERDATA, this));
    // libcurl stores the pointer and does not copy the list, so m_pHeaders has to live as long as
    // the handle uses it.
    if (m_pHeaders) set(curl_easy_setopt(m_pCurl, CURLOPT_HTTPHEADER, m_pHeaders));
    if (rc != CURLE_OK) {
        m_strLastError = curl_easy_strerror(rc);
        return 0;
    }
    return 1;
}

int ZXLibCurl::ZXLibCurlSendHttpReq(int requestType, const std::string& url, const char* body,
                                    bool bFailOnHttpError, long* pnHttpStatus) {
    // Pointers handed out by GetHttpResponse end here.
    m_strBody.clear();
    m_strHeaders.clear();
    m_strWhole.clear();
    m_strLastError.clear();
    if (pnHttpStatus) *pnHttpStatus = 0;
    if (!m_pCurl) {
        m_strLastError = "Client not initialised";
        return 0;
    }
    if (requestType != ZXLIBCURL_GET || body) {
        m_strLastError = "Unsupported request";
        return 0;
    }
    // Options stay on the handle between requests; this turns it back to GET after an earlier
    // POST.
    curl_easy_setopt(m_pCurl, CURLOPT_HTTPGET, 1L);
    return Perform(url, bFailOnHttpError, pnHttpStatus);
}

int ZXLibCurl::Perform(const std::string& url, bool bFailOnHttpError, long* pnHttpStatus) {
    curl_easy_setopt(m_pCurl, CURLOPT_FAILONERROR, bFailOnHttpError ? 1L : 0L);
    if (curl_easy_setopt(m_pCurl, CURLOPT_URL, url.c_str()) != CURLE_OK) {
        m_strLastError = "Invalid URL";
        return 0;
    }
    CURLcode rc = curl_easy_perform(m_pCurl);
    long status = 0;
    // Read before the result is judged, so a 404 with bFailOnHttpError still reports 404 although
    // the call returns 0. Without any response the status is 0.
    curl_easy_getinfo(m_pCurl, CURLINFO_RESPONSE_CODE, &status);
    if (pnHttpStatus) *pnHttpStatus = status;
    if (rc != CURLE_OK) {
        m_strLastError = curl_easy_strerror(rc);
        return 0;
    }
    return 1;
}

int ZXLibCurl::ZXLibCurlAppendHeader(int kind, const std::string& line) {
    if (!m_pCurl || kind != 0) {
        m_strLastError = m_pCurl ? "Unsupported header kind" : "Client not initialised";
        return 0;
    }
    curl_slist* grown = curl_slist_append(m_pHeaders, line.c_str());
    if (!grown || curl_easy_setopt(m_pCurl, CURLOPT_HTTPHEADER, grown) != CURLE_OK) {
        // The list has already grown, and if it was empty before, this is its only pointer;
        // keeping it lets the destructor free it.
        if (grown) m_pHeaders = grown;
        m_strLastError = "Cannot add request header";
        return 0;
    }
    m_pHeaders = grown;
    return 1;
}

int ZXLibCurl::ZXLibCurlSetReadCallback(ReadFunction readFunction, void* data) {
    m_readFunction = readFunction;
    m_pReadData = data;
    // A null function is stored as well and answers 0; later POSTs are then refused.
    return readFunction ? 1 : 0;
}

// Anything but a POST goes to ZXLibCurlSendHttpReq. A POST is handled here, and only with a null
// body and a read callback set, since its bytes come through OnRead.
int ZXLibCurl::ZXLibCurlSendHttpReqLog(int requestType, const std::string& url, const char* body,
                                       unsigned long long bodyLength, bool bFailOnHttpError, bool bLogFailure) {
    int rc = 0;
    if (requestType != ZXLIBCURL_POST) {
        rc = ZXLibCurlSendHttpReq(requestType, url, body, bFailOnHttpError, nullptr);
    } else {
        m_strBody.clear();
        m_strHeaders.clear();
        m_strWhole.clear();
        m_strLastError.clear();
        if (!m_pCurl) {
            m_strLastError = "Client not initialised";
        } else if (body || !m_readFunction) {
            m_strLastError = "Unsupported request";
        } else {
            CURLcode set = curl_easy_setopt(m_pCurl, CURLOPT_POST, 1L);
            if (set == CURLE_OK) set = curl_easy_setopt(m_pCurl, CURLOPT_READFUNCTION, &ZXLibCurl::OnRead);
            if (set == CURLE_OK) set = curl_easy_setopt(m_pCurl, CURLOPT_READDATA, this);
            // The size is announced to libcurl up front, as a 64-bit value so that bodies over 2
            // GB fit.
            if (set == CURLE_OK)
                set = curl_easy_setopt(m_pCurl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodyLength));
            if (set != CURLE_OK)
                m_strLastError = curl_easy_strerror(set);
            else
                rc = Perform(url, bFailOnHttpError, nullptr);
        }
    }
    if (!rc && bLogFailure)
        m_evDebug.Error(__PRETTY_FUNCTION__, "HTTP request to [%s] failed - %s", url.c_str(), m_strLastError.c_str());
    return rc;
}

void ZXLibCurl::GetHttpResponse(const char*& body, size_t& length, bool bIncludeHeaders) {
    const std::string* source = &m_strBody;
    if (bIncludeHeaders) {
        // The joined copy is a member so that the returned pointer outlives this call; the next
        // call with headers rebuilds it and ends the earlier pointer.
        m_strWhole = m_strHeaders + m_strBody;
        source = &m_strWhole;
    }
    body = source->empty() ? nullptr : source->data();
    length = source->size();
}

size_t ZXLibCurl::OnBody(char* data, size_t size, size_t count, void* self) {
    ZXLibCurl* client = static_cast<ZXLibCurl*>(self);
    size_t length = size * count;
    // With a callback set m_strBody stays empty, so GetHttpResponse then gives a null body. Any
    // count other than length makes libcurl end the transfer with an error.
    if (client->m_writeCallback) return client->m_writeCallback(data, length);
    try {
        client->m_strBody.append(data, length);
    } catch (...) {
        return 0;  // out of memory: stops the transfer
    }
    return length;
}

size_t ZXLibCurl::OnRead(char* buffer, size_t size, size_t count, void* self) {
    ZXLibCurl* client = static_cast<ZXLibCurl*>(self);
    // No null test is needed: OnRead is installed only after m_readFunction was found set.
    return client->m_readFunction(buffer, size, count, client->m_pReadData);
}

size_t ZXLibCurl::OnHeader(char* data, size_t size, size_t count, void* self) {
    ZXLibCurl* client = static_cast<ZXLibCurl*>(self);
    size_t length = size * count;
    // An exception must not pass through libcurl's C code, so it becomes a short count, which
    // stops the transfer.
    try {
        client->m_strHeaders.append(data, length);
    } catch (...) {
        return 0;
    }
    return length;
}
