#include "platform/xml/XmlPassword.h"

#include <cstring>
#include <random>
#include <vector>

#include "platform/config/ZXPlatformInfo.h"

namespace ZxXml {
namespace {

const char* const c_hexDigits = "0123456789abcdef";
// The key the message layer's peers share unless the setting names another.
const char* const c_defaultKey = "5a58766d696e666f2d6d7367706173732d747970652d352d6b65792d30303031";

uint32_t Rotl(uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }

void QuarterRound(uint32_t* x, int a, int b, int c, int d)
{
    x[a] += x[b]; x[d] ^= x[a]; x[d] = Rotl(x[d], 16);
    x[c] += x[d]; x[b] ^= x[c]; x[b] = Rotl(x[b], 12);
    x[a] += x[b]; x[d] ^= x[a]; x[d] = Rotl(x[d], 8);
    x[c] += x[d]; x[b] ^= x[c]; x[b] = Rotl(x[b], 7);
}

uint32_t Load32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::string ToHex(const std::vector<uint8_t>& bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += c_hexDigits[b >> 4];
        out += c_hexDigits[b & 15];
    }
    return out;
}

bool FromHex(const std::string& text, std::vector<uint8_t>& bytes)
{
    if (text.size() % 2) return false;
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int v = 0;
        for (size_t j = i; j < i + 2; ++j) {
            const char* p = text[j] ? strchr(c_hexDigits, tolower(static_cast<unsigned char>(text[j]))) : nullptr;
            if (!p) return false;
            v = v * 16 + static_cast<int>(p - c_hexDigits);
        }
        bytes.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

bool ReadKey(uint8_t key[32])
{
    std::string text = c_defaultKey;
    ZXPlatformInfo().getString("Platform", "sMessagePasswordKey", text);
    std::vector<uint8_t> bytes;
    if (!FromHex(text, bytes) || bytes.size() != 32) return false;
    memcpy(key, bytes.data(), 32);
    return true;
}

}  // namespace

void ChaCha20Xor(const uint8_t key[32], const uint8_t nonce[12], uint32_t counter, uint8_t* data, size_t length)
{
    uint32_t state[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; ++i) state[4 + i] = Load32(key + 4 * i);
    state[12] = counter;
    for (int i = 0; i < 3; ++i) state[13 + i] = Load32(nonce + 4 * i);
    for (size_t done = 0; done < length; done += 64) {
        uint32_t x[16];
        memcpy(x, state, sizeof(x));
        for (int round = 0; round < 10; ++round) {
            QuarterRound(x, 0, 4, 8, 12); QuarterRound(x, 1, 5, 9, 13);
            QuarterRound(x, 2, 6, 10, 14); QuarterRound(x, 3, 7, 11, 15);
            QuarterRound(x, 0, 5, 10, 15); QuarterRound(x, 1, 6, 11, 12);
            QuarterRound(x, 2, 7, 8, 13); QuarterRound(x, 3, 4, 9, 14);
        }
        uint8_t block[64];
        for (int i = 0; i < 16; ++i) {
            uint32_t v = x[i] + state[i];
            for (int b = 0; b < 4; ++b) block[4 * i + b] = static_cast<uint8_t>(v >> (8 * b));
        }
        size_t n = length - done < 64 ? length - done : 64;
        for (size_t i = 0; i < n; ++i) data[done + i] ^= block[i];
        ++state[12];
    }
}

int SetEncryptedPassword(CNMessageBase& message, int index, int tag, const std::string& password, int encryptType)
{
    uint8_t key[32];
    if (encryptType != Annotation::kPasswordEncryptType5 || !ReadKey(key)) return kXmlErrPassword;
    std::vector<uint8_t> bytes(12);
    std::random_device random;
    for (size_t i = 0; i < bytes.size(); i += 4) {
        uint32_t v = random();
        for (size_t b = 0; b < 4; ++b) bytes[i + b] = static_cast<uint8_t>(v >> (8 * b));
    }
    bytes.insert(bytes.end(), password.begin(), password.end());
    ChaCha20Xor(key, bytes.data(), 1, bytes.data() + 12, password.size());
    int rc = message.setstring(index, tag, "5:" + ToHex(bytes));
    std::fill(bytes.begin(), bytes.end(), 0);
    memset(key, 0, sizeof(key));
    return rc;
}

int GetDecryptedPassword(const CNMessageBase& message, int index, int tag, std::string& password)
{
    std::string text = message.getstring(index, tag);
    std::vector<uint8_t> bytes;
    uint8_t key[32];
    if (text.compare(0, 2, "5:") != 0 || !FromHex(text.substr(2), bytes) || bytes.size() < 12 || !ReadKey(key))
        return kXmlErrPassword;
    ChaCha20Xor(key, bytes.data(), 1, bytes.data() + 12, bytes.size() - 12);
    password.assign(bytes.begin() + 12, bytes.end());
    std::fill(bytes.begin(), bytes.end(), 0);
    memset(key, 0, sizeof(key));
    return kXmlOk;
}

}  // namespace ZxXml
