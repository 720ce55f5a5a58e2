/*
 * Encodes the data into one unbroken text first and then cuts that into lines. The output is
 * cleared before anything is read, so data must not point into out.
 */
#include "platform/base/ZxBase64.h"

int base64Encode(const void* data, size_t length, std::string& out) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out.clear();
    if (!data && length) return 0;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    std::string plain;
    plain.reserve((length + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < length; i += 3) {
        unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        plain += kAlphabet[(v >> 18) & 63];
        plain += kAlphabet[(v >> 12) & 63];
        plain += kAlphabet[(v >> 6) & 63];
        plain += kAlphabet[v & 63];
    }
    if (i < length) {
        // The missing bytes count as zero bits and become padding: the single byte "M" (0x4D)
        // gives indexes 19 and 16, hence "TQ==".
        unsigned v = p[i] << 16;
        if (i + 1 < length) v |= p[i + 1] << 8;
        plain += kAlphabet[(v >> 18) & 63];
        plain += kAlphabet[(v >> 12) & 63];
        plain += i + 1 < length ? kAlphabet[(v >> 6) & 63] : '=';
        plain += '=';
    }
    const size_t kLine = 76;
    out.reserve(plain.size() + plain.size() / kLine);
    for (size_t at = 0; at < plain.size(); at += kLine) {
        // Feeds go between lines only, so 57 input bytes, exactly 76 characters, get none.
        if (at) out += '\n';
        out.append(plain, at, kLine);
    }
    return 1;
}
