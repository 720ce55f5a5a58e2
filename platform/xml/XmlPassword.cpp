/*
 * Stores a password in a text field of a message in sealed form and reads it back, using
 * ChaCha20-Poly1305 from libsodium. The stored text is "5:" followed by the hex digits of nonce,
 * ciphertext and authentication tag, in that order. Both directions start the library and then
 * fetch the key through ReadKey; an unusable key or a failed check gives kXmlErrPassword. The key
 * copy, and the clear buffer when reading, are wiped after use, while the password string stays
 * the caller's to handle.
 */
#include "platform/xml/XmlPassword.h"

#include <sodium.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "platform/config/ZXPlatformInfo.h"
#include "platform/log/EvDebug.h"

namespace ZxXml {
namespace {

const char* const c_hexDigits = "0123456789abcdef";
// The key the message layer's peers share unless the setting names another.
const char* const c_defaultKey = "5a58766d696e666f2d6d7367706173732d747970652d352d6b65792d30303031";

// High half first: the byte 47 gives 47 >> 4 = 2 and 47 & 15 = 15, so "2f".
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

// Empty text succeeds with no bytes. After a failure, bytes may hold the pairs read before the bad
// digit.
bool FromHex(const std::string& text, std::vector<uint8_t>& bytes)
{
    if (text.size() % 2) return false;
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int v = 0;
        for (size_t j = i; j < i + 2; ++j) {
            // A zero character is excluded first because strchr would match it to the terminator,
            // at position 16. The cast is needed since tolower is undefined for negative values.
            const char* p = text[j] ? strchr(c_hexDigits, tolower(static_cast<unsigned char>(text[j]))) : nullptr;
            if (!p) return false;
            v = v * 16 + static_cast<int>(p - c_hexDigits);
        }
        bytes.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

std::atomic<bool> c_defaultKeyWarned{false};

const EvDebug& Log()
{
    static const EvDebug c_log;
    return c_log;
}

std::vector<uint8_t> DefaultKeyBytes()
{
    std::vector<uint8_t> bytes;
    FromHex(c_defaultKey, bytes);
    return bytes;
}

bool ReadKey(uint8_t key[crypto_aead_chacha20poly1305_IETF_KEYBYTES])
{
    std::string text = c_defaultKey;
    ZXPlatformInfo().getString("Platform", "sMessagePasswordKey", text);
    std::vector<uint8_t> bytes;
    // A setting that is not exactly 64 hex digits (32 bytes) fails the call; it does not fall back
    // to the default key.
    const bool usable = FromHex(text, bytes) && bytes.size() == crypto_aead_chacha20poly1305_IETF_KEYBYTES;
    if (usable) memcpy(key, bytes.data(), bytes.size());
    sodium_memzero(bytes.data(), bytes.size());
    sodium_memzero(&text[0], text.size());
    // Must precede the comparison below, since key has not been written in this case.
    if (!usable) return false;
    // The shipped key is known to everyone who has the product: once per
    // process the log says so, never the key itself.
    if (memcmp(key, DefaultKeyBytes().data(), crypto_aead_chacha20poly1305_IETF_KEYBYTES) == 0 &&
        !c_defaultKeyWarned.exchange(true))
        Log().Error(__PRETTY_FUNCTION__,
                    "Warning: message passwords are encrypted with the shipped default key; set "
                    "[Platform] sMessagePasswordKey to a key of this site");
    return true;
}

}  // namespace

int SetEncryptedPassword(CNMessageBase& message, int index, int tag, const std::string& password, int encryptType)
{
    uint8_t key[crypto_aead_chacha20poly1305_IETF_KEYBYTES];
    // sodium_init gives 1 when already started, so only a negative result is a failure. The key is
    // read last, so no earlier refusal leaves one in memory.
    if (encryptType != Annotation::kPasswordEncryptType5 || sodium_init() < 0 || !ReadKey(key)) return kXmlErrPassword;
    const size_t nonceBytes = crypto_aead_chacha20poly1305_IETF_NPUBBYTES;
    // A password of 10 bytes takes 12 + 10 + 16 = 38 bytes, stored as 78 characters with the
    // prefix.
    std::vector<uint8_t> bytes(nonceBytes + password.size() + crypto_aead_chacha20poly1305_IETF_ABYTES);
    // A nonce must not repeat under one key, so each call draws a new one, and the same password
    // gives a different text each time.
    randombytes_buf(bytes.data(), nonceBytes);
    unsigned long long sealed = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(bytes.data() + nonceBytes, &sealed,
                                              reinterpret_cast<const uint8_t*>(password.data()), password.size(),
                                              nullptr, 0, nullptr, bytes.data(), key);
    sodium_memzero(key, sizeof(key));
    return message.setstring(index, tag, "5:" + ToHex(bytes));
}

int GetDecryptedPassword(const CNMessageBase& message, int index, int tag, std::string& password)
{
    const std::string text = message.getstring(index, tag);
    const size_t nonceBytes = crypto_aead_chacha20poly1305_IETF_NPUBBYTES;
    std::vector<uint8_t> bytes;
    uint8_t key[crypto_aead_chacha20poly1305_IETF_KEYBYTES];
    // The prefix test comes first because substr(2) throws on a shorter text. The minimum of 28
    // bytes keeps the subtractions below from wrapping; exactly 28 is an empty password.
    if (text.compare(0, 2, "5:") != 0 || !FromHex(text.substr(2), bytes) ||
        bytes.size() < nonceBytes + crypto_aead_chacha20poly1305_IETF_ABYTES || sodium_init() < 0 || !ReadKey(key))
        return kXmlErrPassword;
    // Has room for the tag too, so opened gives the real length: of 38 bytes, 26 are reserved and
    // 10 used.
    std::vector<uint8_t> clear(bytes.size() - nonceBytes);
    unsigned long long opened = 0;
    // A value changed on the way, or sealed under another key, is refused
    // rather than read as some other password.
    const int rc = crypto_aead_chacha20poly1305_ietf_decrypt(clear.data(), &opened, nullptr, bytes.data() + nonceBytes,
                                                             bytes.size() - nonceBytes, nullptr, 0, bytes.data(), key);
    sodium_memzero(key, sizeof(key));
    // On failure the caller's password keeps its former value.
    if (rc == 0) password.assign(clear.begin(), clear.begin() + static_cast<std::ptrdiff_t>(opened));
    sodium_memzero(clear.data(), clear.size());
    return rc == 0 ? kXmlOk : kXmlErrPassword;
}

// Lets the next ReadKey that meets the default key log its warning again.
void ResetDefaultKeyWarningForTest() { c_defaultKeyWarned = false; }

}  // namespace ZxXml
