// Passwords in messages of the XML message layer: a password field never
// holds the clear text, only the layer's encrypted form of an encryption
// type (Annotation::PasswordEncryptType). Type 5 is ChaCha20 (RFC 8439)
// under the key of setting [Platform] sMessagePasswordKey (64 hex digits;
// the default is the key the layer's peers share), with a fresh 96-bit nonce
// per value; the field holds "5:" and the nonce and cipher text in hex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/xml/CNMessageBase.h"

namespace Annotation {
enum PasswordEncryptType { kPasswordEncryptType5 = 5 };
}  // namespace Annotation

namespace ZxXml {
// Writes the password's encrypted form of that type into the text field.
// 0 or an EXmlError code (kXmlErrPassword for an unknown type or an unusable
// key; the field is then unchanged).
int SetEncryptedPassword(CNMessageBase& message, int index, int tag, const std::string& password, int encryptType);
// The clear password of such a field (the peer's side); kXmlErrPassword
// when the field does not hold an encrypted form this layer knows.
int GetDecryptedPassword(const CNMessageBase& message, int index, int tag, std::string& password);

// The ChaCha20 stream applied to the bytes in place: key of 32 bytes, nonce
// of 12, the block counter of the first block.
void ChaCha20Xor(const uint8_t key[32], const uint8_t nonce[12], uint32_t counter, uint8_t* data, size_t length);
}  // namespace ZxXml
