// The value escapes of VMware configuration lines: a byte that would end the
// quoted value or the line is written as "|" and two hexadecimal digits.
#pragma once

#include <string>

namespace ZxConfigText {
// Encodes every control byte, the double quote, "|" itself and blanks at
// either end of the value.
std::string EncodeValue(const std::string& value);
// Turns every "|" followed by two hexadecimal digits back into its byte; any
// other "|" stays as it is.
std::string DecodeValue(const std::string& value);
// Keys whose values may carry credentials or key material.
bool IsSecretKey(const std::string& key);
// The value as a log line may show it.
std::string LoggableValue(const std::string& key, const std::string& value);
}  // namespace ZxConfigText
