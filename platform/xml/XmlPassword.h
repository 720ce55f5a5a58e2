// Passwords in messages of the XML message layer: a password field never
// holds the clear text, only the layer's encrypted form of an encryption
// type (Annotation::PasswordEncryptType). Type 5 is libsodium's
// ChaCha20-Poly1305 (IETF) under the key of setting [Platform]
// sMessagePasswordKey (64 hex digits; the default is the key the layer's
// peers share, and its use is logged once per process), with a fresh 96-bit
// nonce per value; the field holds "5:" and the nonce, cipher text and tag
// in hex. A changed value, or one sealed under another key, is refused.
#pragma once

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

// The next use of the default key logs its warning again.
void ResetDefaultKeyWarningForTest();
}  // namespace ZxXml
