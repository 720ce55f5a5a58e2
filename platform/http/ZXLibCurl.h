// In-house HTTP client over libcurl: one handle, one request at a time, the
// response kept in memory until the next request.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

typedef void CURL;
struct curl_slist;

class ZXLibCurl {
public:
    // Request types.
    enum { ZXLIBCURL_GET = 0 };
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
    // The last response: body (null when none arrived) and its length. The
    // client keeps ownership; the data lives until the next request. With
    // bIncludeHeaders the response headers precede the body.
    void GetHttpResponse(const char*& body, size_t& length, bool bIncludeHeaders);

    // Text of the last failure.
    const std::string& GetLastError() const { return m_strLastError; }

private:
    static size_t OnBody(char* data, size_t size, size_t count, void* self);
    static size_t OnHeader(char* data, size_t size, size_t count, void* self);

    CURL* m_pCurl;
    struct curl_slist* m_pHeaders;
    WriteCallback m_writeCallback;
    std::string m_strBody;
    std::string m_strHeaders;
    std::string m_strWhole;
    std::string m_strLastError;
};
