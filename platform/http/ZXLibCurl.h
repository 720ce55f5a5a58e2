// In-house HTTP client over libcurl: one handle, one request at a time, the
// response kept in memory until the next request.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/log/EvDebug.h"

typedef void CURL;
struct curl_slist;

class ZXLibCurl {
public:
    // Request types: a retrieval, or a POST whose body comes from the read
    // callback.
    enum { ZXLIBCURL_GET = 0, ZXLIBCURL_POST = 1 };
    // libcurl's read callback: fills at most size * count bytes of buffer and
    // answers their number (0 ends the body, CURL_READFUNC_ABORT fails it).
    using ReadFunction = size_t (*)(void* buffer, size_t size, size_t count, void* data);
    // Takes each piece of the response body; answers the bytes it consumed
    // (fewer stops the transfer).
    using WriteCallback = std::function<size_t(const char* data, size_t length)>;

    ZXLibCurl();
    ~ZXLibCurl();
    ZXLibCurl(const ZXLibCurl&) = delete;
    ZXLibCurl& operator=(const ZXLibCurl&) = delete;

    // Prepares the handle: extra request headers (null for none), whether the
    // server's certificate and its host name are verified, and an optional
    // callback that takes the body instead of the client's buffer. 1 on
    // success, 0 on failure.
    int ZXLibCurlInit(const std::vector<std::string>* headers, bool bVerifyPeer, bool bVerifyHost,
                      WriteCallback writeCallback);
    // Sends one request of the given type to an http or https URL (other
    // schemes are refused); body must be null for a retrieval. With
    // bFailOnHttpError an HTTP status of 400 or more fails the request. The
    // status is stored in *pnHttpStatus when given. 1 when the whole response
    // arrived, 0 otherwise (an interrupted transfer is a failure).
    int ZXLibCurlSendHttpReq(int requestType, const std::string& url, const char* body, bool bFailOnHttpError,
                             long* pnHttpStatus);
    // Adds one request header line to those of ZXLibCurlInit (kind 0, the
    // only kind). 1 on success, 0 on failure.
    int ZXLibCurlAppendHeader(int kind, const std::string& line);
    // Sets where a POST takes its body from.
    int ZXLibCurlSetReadCallback(ReadFunction readFunction, void* data);
    // Sends one request as ZXLibCurlSendHttpReq does; a POST without an
    // in-memory body sends bodyLength bytes from the read callback. With
    // bLogFailure a failure is logged with its reason.
    int ZXLibCurlSendHttpReqLog(int requestType, const std::string& url, const char* body,
                                unsigned long long bodyLength, bool bFailOnHttpError, bool bLogFailure);
    // The last response: body (null when none arrived) and its length. The
    // client keeps ownership; the data lives until the next request. With
    // bIncludeHeaders the response headers precede the body.
    void GetHttpResponse(const char*& body, size_t& length, bool bIncludeHeaders);

    // Text of the last failure.
    const std::string& GetLastError() const { return m_strLastError; }

private:
    static size_t OnBody(char* data, size_t size, size_t count, void* self);
    static size_t OnRead(char* buffer, size_t size, size_t count, void* self);
    static size_t OnHeader(char* data, size_t size, size_t count, void* self);

    int Perform(const std::string& url, bool bFailOnHttpError, long* pnHttpStatus);

    CURL* m_pCurl;
    ReadFunction m_readFunction = nullptr;
    void* m_pReadData = nullptr;
    struct curl_slist* m_pHeaders;
    WriteCallback m_writeCallback;
    std::string m_strBody;
    std::string m_strHeaders;
    std::string m_strWhole;
    std::string m_strLastError;
    EvDebug m_evDebug;
};
