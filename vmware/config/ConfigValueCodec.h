// The value escapes of VMware configuration lines: a byte that would end the
// quoted value or the line is written as "|" and two hexadecimal digits.
#pragma once

#include <string>

namespace ZxConfigText {
// A NUL byte cannot live in a value (values travel as C texts), so "|00"
// stays encoded: decoding keeps it as the three characters, encoding writes
// them back unchanged, and a NUL byte given to EncodeValue becomes "|00".

// Encodes every other control byte, the double quote, "|" itself and blanks
// at either end of the value.
std::string EncodeValue(const std::string& value);
// Turns every "|" followed by two hexadecimal digits, other than "|00", back
// into its byte; any other "|" stays as it is.
std::string DecodeValue(const std::string& value);
// Keys whose values may carry credentials or key material.
bool IsSecretKey(const std::string& key);
// The value as a log line may show it.
std::string LoggableValue(const std::string& key, const std::string& value);
}  // namespace ZxConfigText
